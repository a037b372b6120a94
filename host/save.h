// Saving a bitmap through the module: the source converter behind
// PrepareSourceCallback, GetRowCallback and ReleaseSourceCallback.
#ifndef PSDHOST_SAVE_H
#define PSDHOST_SAVE_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/bitmap.h"
#include "host/describe.h"
#include "host/load.h"
#include "host/module.h"
#include "psdfilter.h"

namespace psdhost {

// How the source becomes the bits per pixel that the save asks for.
//   24 bits: every format as red, green, blue bytes (palette looked up,
//            grey replicated, alpha dropped, 16-bit samples by their high byte).
//   8 bits:  grey sources as grey levels with the kernel's grey palette (the
//            module writes Grayscale); palette sources as their indices and
//            palette (Indexed); a 1-bit source whose two colours are grey as
//            grey levels, else as indices; an RGB source as grey levels when
//            every pixel is grey, else as an exact palette of its colours in
//            ascending RGB order when it has at most 256, else refused with
//            kHostTooManyColours (no quantisation, nothing is lost silently).
//   1 bit:   the grey level of every pixel against a threshold of 128: 128
//            and above is white. Rows carry 1 for white, and palette entry 0
//            is black, so the module complements the rows into the file's
//            1-for-black.
enum class Conversion : uint8_t { kThreshold1, kGrey8, kIndexed8, kPalette8, kRgb24 };

// Where the saver takes the image's rows from, one at a time as the module
// asks for them: a bitmap held whole (BitmapRows), or any other store of
// rows (psdtool's file of decoded PNG rows), so that memory holds a row.
class RowSource {
 public:
  virtual ~RowSource() = default;
  virtual int32_t width() const = 0;
  virtual int32_t height() const = 0;
  virtual PixelFormat format() const = 0;
  // kBit1 and kIndexed8: the colours the rows index.
  virtual const std::vector<Rgb>& palette() const = 0;
  // Row y, packed as a Bitmap row of the format, valid until the next call;
  // null when it cannot be read (the save then fails with FLT_E_READ).
  virtual const uint8_t* row(int32_t y) = 0;
  // For an RGB image saved with 8 bits: its distinct colours as 0xRRGGBB,
  // ascending, gathered until there are more than 256. The default reads
  // every row; false when a row cannot be read.
  virtual bool colours(std::vector<uint32_t>* out);
};

// A bitmap held whole, as the saver's row source.
class BitmapRows final : public RowSource {
 public:
  explicit BitmapRows(const Bitmap& bitmap) : bitmap_(bitmap) {}
  int32_t width() const override { return bitmap_.width(); }
  int32_t height() const override { return bitmap_.height(); }
  PixelFormat format() const override { return bitmap_.format(); }
  const std::vector<Rgb>& palette() const override { return bitmap_.palette(); }
  const uint8_t* row(int32_t y) override { return bitmap_.row(y); }

 private:
  const Bitmap& bitmap_;
};

class SourceConverter {
 public:
  explicit SourceConverter(RowSource& source, Progress progress = {});
  explicit SourceConverter(const Bitmap& source, Progress progress = {});
  ~SourceConverter();
  SourceConverter(const SourceConverter&) = delete;
  SourceConverter& operator=(const SourceConverter&) = delete;

  // The three callbacks; callbackTag1 is the SourceConverter.
  static int32_t FLT_CALL prepareCallback(BitmapDescriptor* source, BitmapDescriptor** converted,
                                          int32_t bitsPerPixel, uint32_t* saveFlags,
                                          uint8_t** rowBuffer, int32_t one, intptr_t callbackTag1,
                                          intptr_t callbackTag2, PaletteBlock** palette);
  static int32_t FLT_CALL getRowCallback(BitmapDescriptor* source, BitmapDescriptor* converted,
                                         uint8_t* rowBuffer, int32_t rowIndex, int32_t rowCount,
                                         uint32_t saveFlags, intptr_t callbackTag1,
                                         intptr_t callbackTag2, PaletteBlock* palette);
  static int32_t FLT_CALL releaseCallback(BitmapDescriptor* source, BitmapDescriptor** converted,
                                          uint32_t* saveFlags, uint8_t** rowBuffer,
                                          PaletteBlock** palette);

  // Sets up the converted descriptor, row buffer and palette block for the
  // requested bits per pixel and points the three pointers at them (all
  // three are set, to null on failure). Returns 1 or a host result code.
  int32_t prepare(int32_t bits, BitmapDescriptor** converted, uint8_t** rowBuffer,
                  PaletteBlock** palette);
  // Fills the row buffer with row rowIndex of the converted bitmap.
  int32_t fillRow(int32_t rowIndex);
  // Frees what prepare made, the kernel palette included.
  void release();

  Conversion conversion() const { return conversion_; }
  const BitmapDescriptor& converted() const { return converted_; }
  const PaletteBlock& paletteBlock() const { return paletteBlock_; }
  const uint8_t* rowBuffer() const { return rowBuffer_.data(); }
  int32_t releaseCount() const { return releaseCount_; }

 private:
  // The conversion for the bits per pixel asked for.
  int32_t plan(int32_t bits);
  int32_t planEightBit();
  // The palette block and the kernel palette for the conversion planned.
  void fillPalette();

  std::optional<BitmapRows> bitmapRows_;  // the source, for a bitmap
  RowSource& source_;
  Progress progress_;
  Conversion conversion_ = Conversion::kRgb24;
  BitmapDescriptor converted_{};
  std::vector<uint8_t> rowBuffer_;
  PaletteBlock paletteBlock_{};
  std::vector<uint32_t> colours_;  // kPalette8: 0xRRGGBB, ascending
  int64_t rowsFetched_ = 0;
  int64_t rowsTotal_ = 0;
  int32_t releaseCount_ = 0;
};

// The bits per pixel a source format is saved with unless asked otherwise:
// 1 for 1-bit, 24 for RGB and RGBA, 8 for the rest.
int32_t defaultSaveBits(PixelFormat format);

// Image resources that the host writes into a saved file, beside what the
// module writes (it writes an empty resource section): the colour profile
// and the resolution that a read of the file gives back.
struct ImageResources {
  std::vector<uint8_t> iccProfile;       // 1039, written when not empty
  std::optional<Resolution> resolution;  // 1005, its units pixels per inch
  bool empty() const { return iccProfile.empty() && !resolution; }
};

// The resource section's blocks for them, in resource-number order: each
// "8BIM", the number, an empty name, the length and the data, padded to an
// even length.
std::vector<uint8_t> imageResourceBlocks(const ImageResources& resources);

// Writes the blocks into the PSD file at path, which the module saved (its
// resource section empty), moving the rest of the file up in place. Returns
// FLT_OK, or FLT_E_WRITE with *error set to errno (0 for a file too short
// for its sections, or whose resource section is not the empty one the
// module writes).
int32_t addImageResources(const std::string& path, const ImageResources& resources, int* error);

// Saves source as a PSD file at path with the given bits per pixel (1, 8 or
// 24), and then the resources into it (addImageResources). Returns FLT_OK
// or the result code of the failure (*resourceErrno, when given, the errno
// of a failure to add the resources). The module leaves a partly written
// file in place on failure; the caller decides about it.
int32_t savePsd(const PsdModule& module, const Bitmap& source, const std::string& path,
                int32_t bits, const Progress& progress = {}, const ImageResources& resources = {},
                int* resourceErrno = nullptr);
// The same for the rows of any source: one save, the same conversions and
// result codes whether the image is held whole or row by row.
int32_t savePsd(const PsdModule& module, RowSource& source, const std::string& path, int32_t bits,
                const Progress& progress = {}, const ImageResources& resources = {},
                int* resourceErrno = nullptr);

}  // namespace psdhost

#endif  // PSDHOST_SAVE_H
