// The file's own description, read in one place: the header, the colour-mode
// data length, the image resources a host acts on (resolution, colour
// profile, transparency index, alpha identifiers, version info, thumbnail),
// and from the layer and mask section the layer count and the keys of its
// tagged blocks; from these, which stored channel (if any) is the
// transparency of the composite, and why.
//
// The reader never trusts a length: every block is checked against the
// section that holds it and every section against the file, before anything
// is allocated for it, so a few hostile bytes cannot make a host allocate
// more than the file holds. What it keeps is small (the profile bytes, a few
// identifiers and names); the image data is never read.
#ifndef PSDHOST_DESCRIBE_H
#define PSDHOST_DESCRIBE_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/psd_format.h"

namespace psdhost {

// Where the reader gets its bytes from.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // The number of bytes the source holds.
  virtual int64_t size() const = 0;
  // Copies n bytes from offset into out; false when they are not all there
  // or cannot be read.
  virtual bool readAt(int64_t offset, void* out, size_t n) = 0;
  // errno of the last read that failed for another reason than the end of
  // the source, 0 when none did.
  virtual int readErrno() const { return 0; }
};

// Bytes held by the caller, who keeps them alive while the source is used.
class MemorySource final : public ByteSource {
 public:
  MemorySource(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  int64_t size() const override { return int64_t(size_); }
  bool readAt(int64_t offset, void* out, size_t n) override;

 private:
  const uint8_t* data_;
  size_t size_;
};

// A file, read through the toolkit kernel (kernelOpenFile, kernelSeekFile,
// kernelReadFile), so that the host reads it as the module does. Files of
// 2 GiB or more are beyond the kernel's 32-bit positions: size() reports
// them, but reads past that limit fail.
class KernelFileSource final : public ByteSource {
 public:
  KernelFileSource() = default;
  ~KernelFileSource() override;
  KernelFileSource(const KernelFileSource&) = delete;
  KernelFileSource& operator=(const KernelFileSource&) = delete;

  // Opens path; false with *openErrno (errno of the failed open) otherwise.
  bool open(const std::string& path, int* openErrno);
  int64_t size() const override { return size_; }
  bool readAt(int64_t offset, void* out, size_t n) override;
  int readErrno() const override { return readErrno_; }
  // The kernel's handle, for the module's information query.
  int32_t handle() const { return handle_; }

 private:
  int32_t handle_ = -1;
  int64_t size_ = 0;
  int readErrno_ = 0;
};

// "Bitmap", "Grayscale", "Indexed", "RGB", "CMYK", "Multichannel",
// "Duotone", "Lab", or "mode N" for any other value.
std::string colorModeName(int16_t colorMode);

// The channels that make up a colour in the mode (1 for Bitmap, Grayscale,
// Indexed and Duotone, 3 for RGB and Lab, 4 for CMYK); every stored channel
// for Multichannel and unknown modes, which therefore have no extra channel.
int32_t colorChannels(int16_t colorMode, int16_t channels);

// Resource 1005. Both values are 16.16 fixed-point pixels per inch, whatever
// unit the file displays them in (the units say only that).
struct Resolution {
  uint32_t horizontal = 0;  // 16.16 pixels per inch
  uint32_t vertical = 0;
  int16_t horizontalUnit = 1;  // 1 pixels per inch, 2 pixels per centimetre
  int16_t verticalUnit = 1;
};

// round(value / 65536 / 0.0254): what a PNG's pHYs holds.
uint32_t pixelsPerMetre(uint32_t fixedPixelsPerInch);

// Why the composite has, or has not, a transparency channel. The rules are
// tried in this order; the first that applies decides:
//   kNoExtraChannel        no channel beyond the mode's colour channels: none
//   kMergedTransparency    a tagged block Mtrn, Mt16 or Mt32: the first extra
//                          channel
//   kNegativeLayerCount    a negative layer count: the first extra channel
//   kAlphaIdentifier       resource 1053 names a channel with identifier 0:
//                          that channel, counted from the end (channels -
//                          number of identifiers + its position)
//   kNoZeroIdentifier      resource 1053 has no identifier 0 (or names more
//                          channels than there are extra ones): none
//   kLayers                a positive layer count: none, the extra channels
//                          are saved selections
//   kNoLayers              otherwise: the first extra channel
enum class TransparencyReason : uint8_t {
  kNoExtraChannel,
  kMergedTransparency,
  kNegativeLayerCount,
  kAlphaIdentifier,
  kNoZeroIdentifier,
  kLayers,
  kNoLayers,
};

// A sentence for the reason: "a merged-transparency block (Mtrn)".
const char* transparencyReasonText(TransparencyReason reason);

// Where the file stops making sense. The reader fills the description as far
// as it got.
enum class FileProblem : uint8_t {
  kNone,
  kShortHeader,   // fewer than the 26 bytes of the header
  kBadSignature,  // not "8BPS"
  kBadVersion,    // a version other than 1 (2 is the large document format)
  kTruncated,     // the file ends inside the sections before the image data
  kBadSection,    // a block's length does not fit in the section that holds it
  kUnreadable,    // a read failed (an I/O error, not the end of the file)
};

// The header's fields (PsdHeader), then what the sections say.
struct FileFacts : PsdHeader {
  // The three sections' lengths, as stored.
  uint32_t colorModeDataLength = 0;
  uint32_t resourcesLength = 0;
  uint32_t layerSectionLength = 0;
  // Indexed files: the palette from the colour-mode data, 256 red, 256
  // green, then 256 blue bytes, as the module's load gives it; empty when
  // the section is shorter (the module then refuses the load).
  std::vector<uint8_t> palettePlanes;
  // The compression word (0 raw, 1 run-length, 2 and 3 ZIP) and its
  // offset; -1 when the file ends before it.
  int32_t compression = -1;
  int64_t compressionOffset = -1;

  // Image resources.
  std::optional<Resolution> resolution;                   // 1005
  std::vector<uint8_t> iccProfile;                        // 1039, empty when absent
  std::optional<uint16_t> transparentIndex;               // 1047 (Indexed files)
  std::optional<std::vector<uint32_t>> alphaIdentifiers;  // 1053
  std::vector<std::string> alphaNames;                    // 1006, the extra channels' names
  // 1057: whether the file holds a real composite. Files without the
  // resource (older writers, other programs) are taken to have one.
  std::optional<bool> hasRealMergedData;
  // The JPEG thumbnail (1036, or 1033 of older files): where its resource
  // data lies in the file (28 bytes of thumbnail header, then the JPEG).
  int64_t thumbnailOffset = -1;
  uint32_t thumbnailLength = 0;
  uint16_t thumbnailResource = 0;

  // The layer and mask section. The layer count of 16- and 32-bit files
  // comes from their Lr16 or Lr32 block, when the layer info proper is empty.
  int32_t layerCount = 0;
  bool layerCountFromBlock = false;
  std::vector<std::string> taggedBlockKeys;  // in file order, e.g. "Mtrn"

  // Derived by decideTransparency: the index of the stored channel that is
  // the composite's transparency, -1 for none, and why.
  int32_t transparencyChannel = -1;
  TransparencyReason transparencyReason = TransparencyReason::kNoExtraChannel;

  FileProblem problem = FileProblem::kNone;
  std::string problemText;  // a sentence naming the place, empty without a problem
  int readErrno = 0;        // kUnreadable: errno of the read that failed
  // Odd but harmless findings, each a sentence ("resource 1005 is 12 bytes,
  // 16 expected; ignored").
  std::vector<std::string> notes;

  bool hasTaggedBlock(const char* key) const;
  // Whether the composite image stands for the picture: false only when
  // resource 1057 says that the file was saved without one.
  bool compositePresent() const { return hasRealMergedData.value_or(true); }
  int32_t extraChannels() const;
};

// Reads the description from source into *out. Returns true when the file
// reads up to the compression word without a problem; false with
// out->problem and out->problemText set otherwise (the fields before the
// problem are filled, and the transparency decided from them).
bool readFileFacts(ByteSource& source, FileFacts* out);

// From the image resources section's bytes alone (for a reader that sees
// the file go by, before the layer and mask section arrives): whether the
// file holds a real composite, as FileFacts::compositePresent() says.
bool resourcesSayComposite(const uint8_t* data, size_t size);

// Applies the rules above to the facts.
void decideTransparency(FileFacts* facts);

}  // namespace psdhost

#endif  // PSDHOST_DESCRIBE_H
