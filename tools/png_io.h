// PNG files in and out of the host's bitmaps, through libpng. The only place
// in the project that knows PNG.
#ifndef PSDTOOL_PNG_IO_H
#define PSDTOOL_PNG_IO_H

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/bitmap.h"

namespace psdtool {

// Reads a PNG image in constant memory: start() reads the header,
// decodeTo() decodes every row, interlaced images included, into a file of
// rows at y x stride, from which the caller reads them back as often as it
// likes. The file holds width x height x the format's bytes per pixel;
// memory holds a row. The formats:
//   1-bit grey                    -> kBit1, palette black, white
//   2-, 4-, 8-bit grey            -> kGray8
//   palette (any bit depth)       -> kIndexed8 with the PNG's palette
//   RGB                           -> kRgb8
// Alpha channels are dropped, transparency (tRNS) ignored and 16-bit
// samples cut to their high byte, each noted in warnings(), since a PSD file
// written by the module holds none of them. The colour profile (iCCP) and
// the resolution (pHYs) are kept for the caller, who writes them as the PSD
// file's image resources where they fit it.
class PngRowReader {
 public:
  PngRowReader();
  ~PngRowReader();
  PngRowReader(const PngRowReader&) = delete;
  PngRowReader& operator=(const PngRowReader&) = delete;

  // Reads the signature and the header. false with *error when the stream
  // is not a PNG file or its image is larger than a PSD file holds.
  bool start(std::FILE* in, std::string* error);
  int32_t width() const;
  int32_t height() const;
  psdhost::PixelFormat format() const;
  // The palette of a kBit1 (black, white) or kIndexed8 image.
  const std::vector<psdhost::Rgb>& palette() const;
  // Bytes in one row of the file: the Bitmap stride of the format.
  size_t stride() const;
  bool interlaced() const;
  // What the conversion loses, a sentence each.
  std::vector<std::string> warnings() const;
  // The iCCP profile as stored (empty without one), and the pHYs density in
  // pixels per metre (0 without one, or when its unit is not the metre).
  const std::vector<uint8_t>& iccProfile() const;
  uint32_t pixelsPerMetreX() const;
  uint32_t pixelsPerMetreY() const;
  // After a failed decodeTo(): whether the file of rows, not the PNG, failed
  // (a full disk).
  bool rowFileFailed() const;

  // Decodes the image into fd. With colours (for a kRgb8 image), also
  // gathers its distinct colours as 0xRRGGBB, ascending, stopping once
  // there are more than 256. progress(rows done, rows in all passes).
  bool decodeTo(int fd, std::vector<uint32_t>* colours,
                const std::function<void(int64_t, int64_t)>& progress, std::string* error);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Writes a PNG image row by row, so that an image of any height costs a few
// blocks of rows of memory (libpng writes the header chunks, tools/
// png_deflate.h the image data): start() once the format and palette are known, then every
// row top-down, packed as a Bitmap row of the format, then finish(). The
// layout follows the format:
//   kBit1 with palette white, black (a PSD Bitmap) or black, white
//                                 -> 1-bit grey (1 is white in PNG)
//   kBit1 with other colours      -> 1-bit palette
//   kGray8 / kGray16              -> 8- / 16-bit grey
//   kIndexed8                     -> 8-bit palette with every entry given
//   kRgb8 / kRgba8                -> 8-bit RGB / RGBA
//   kRgb16 / kRgba16              -> 16-bit RGB / RGBA
//   kGrayAlpha8 / kGrayAlpha16    -> 8- / 16-bit grey + alpha
// The first failure is final: every later call returns false, and error()
// says what went wrong. The stream is the caller's; it is never closed here.
//
// level kPngRunLength (the default) compresses with deflate's run-length
// strategy after adaptive filters, as libpng chooses them: for photographs both faster and
// smaller than zlib's usual level 6, whose string matching finds little in
// filtered noise. Levels 0 to 9 are zlib's own (0 stores, 9 is slowest),
// for images with repeated patterns (screenshots, text) that the string
// matching shrinks; 0 also leaves the rows unfiltered.
inline constexpr int kPngRunLength = -1;

// What goes into the PNG beside the pixels, written before the image data.
struct PngExtras {
  // An ICC profile for iCCP, as stored. One that does not describe the
  // PNG's colour type (an RGB profile on a grey PNG), or that libpng
  // refuses, is left out with a warning; the write goes on.
  std::vector<uint8_t> iccProfile;
  // An sRGB chunk (relative colorimetric): the host converted the pixels to
  // sRGB (host/colour.h). Not with iccProfile.
  bool srgb = false;
  // pHYs in pixels per metre; left out when either is 0.
  uint32_t pixelsPerMetreX = 0;
  uint32_t pixelsPerMetreY = 0;
  // A palette image's fully transparent entry (tRNS), -1 for none.
  int32_t transparentIndex = -1;
};

class PngRowWriter {
 public:
  // threads: how many threads filter and deflate the rows (see
  // tools/png_deflate.h); 1 keeps the work on the caller's thread.
  explicit PngRowWriter(std::FILE* out, int level = kPngRunLength, int threads = 1);
  ~PngRowWriter();
  PngRowWriter(const PngRowWriter&) = delete;
  PngRowWriter& operator=(const PngRowWriter&) = delete;

  // Writes the header (and palette); palette holds the entries of a kBit1 or
  // kIndexed8 image, at most 256.
  bool start(int32_t width, int32_t height, psdhost::PixelFormat format,
             const std::vector<psdhost::Rgb>& palette, const PngExtras& extras = {});
  // What start() left out, as sentences ("colour profile left out: ...").
  const std::vector<std::string>& warnings() const;
  bool writeRow(const uint8_t* row);
  // Writes the end of the image and flushes the stream.
  bool finish();
  bool failed() const;
  const char* error() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace psdtool

#endif  // PSDTOOL_PNG_IO_H
