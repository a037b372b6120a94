// What the host knows of the PSD format, in one place: the header, the
// sections in front of the image data, the image resources a host acts on,
// the colour modes and compression words, and big-endian reads. The
// module's own reading stays in read/; the host reads files independently
// of it.
#ifndef PSDHOST_PSD_FORMAT_H
#define PSDHOST_PSD_FORMAT_H

#include <cstddef>
#include <cstdint>
#include <optional>

namespace psdhost {

// Big-endian loads, byte by byte (no alignment assumed).
inline uint16_t be16(const uint8_t* p) {
  return uint16_t((p[0] << 8) | p[1]);
}
inline uint32_t be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// The header: "8BPS", the version (1; 2 is the large document format), six
// reserved bytes, then the channel count, height, width, depth and colour
// mode.
inline constexpr size_t kHeaderBytes = 26;
inline constexpr char kSignature[] = "8BPS";

// Colour modes as the header numbers them.
inline constexpr int16_t kModeBitmap = 0;
inline constexpr int16_t kModeGrayscale = 1;
inline constexpr int16_t kModeIndexed = 2;
inline constexpr int16_t kModeRgb = 3;
inline constexpr int16_t kModeCmyk = 4;
inline constexpr int16_t kModeMultichannel = 7;
inline constexpr int16_t kModeDuotone = 8;
inline constexpr int16_t kModeLab = 9;

// The bytes of an Indexed file's palette planes (256 red, 256 green, then
// 256 blue) at the start of its colour-mode data.
inline constexpr uint32_t kPalettePlaneBytes = 768;

// The compression word in front of the composite's image data.
inline constexpr int32_t kCompressionRaw = 0;
inline constexpr int32_t kCompressionRunLength = 1;
inline constexpr int32_t kCompressionZip = 2;
inline constexpr int32_t kCompressionZipPrediction = 3;

// Whether the word says ZIP (with or without prediction): data the module
// does not decode.
inline bool isZipCompression(int32_t word) {
  return word == kCompressionZip || word == kCompressionZipPrediction;
}

// Whether the 4 bytes are the signature of a tagged block or of a layer
// record's blend mode: "8BIM", or "8B64" (written by some writers).
inline bool isTaggedSignature(const uint8_t* p) {
  return (p[0] == '8' && p[1] == 'B') &&
         ((p[2] == 'I' && p[3] == 'M') || (p[2] == '6' && p[3] == '4'));
}

// How a walk over the end of the layer and mask section (walkLayerSectionTail)
// ended, and where.
struct SectionTailWalk {
  enum class End : uint8_t {
    kDone,           // every block walked (none when fewer than 4 bytes are left), or visit stopped
    kTrailing,       // bytes from at on that are no tagged block
    kMaskCutShort,   // the global layer mask info's length at at cannot be read
    kMaskTooLong,    // that length (length) runs past the end
    kBlockCutShort,  // the tagged block at at cannot be read
    kBlockTooLong,   // the block at at (key, length) runs past the end
  };
  End end = End::kDone;
  int64_t at = 0;
  uint8_t key[4] = {};
  uint32_t length = 0;
};

// Walks what follows the layer info in the layer and mask section, [at, end):
// the global layer mask info (a 4-byte length and its data), passed over,
// then the tagged blocks (a signature, a key, a 4-byte length and the data),
// each given to visit(key, dataAt, length), which returns whether to go on.
// Writers pad the blocks to 2 or 4 bytes, some without counting the padding
// in the length: where no signature follows a block, one is looked for up
// to three bytes on. read(at, out, n) reads n bytes at the file offset at,
// false when they lie outside [at, end) or cannot be read.
template <typename Read, typename Visit>
SectionTailWalk walkLayerSectionTail(Read read, int64_t at, int64_t end, Visit visit) {
  using End = SectionTailWalk::End;
  SectionTailWalk w;
  const auto stop = [&w](End e, int64_t where) {
    w.end = e;
    w.at = where;
    return w;
  };
  if (end - at < 4) return stop(End::kDone, at);
  uint8_t word[4];
  if (!read(at, word, 4)) return stop(End::kMaskCutShort, at);
  w.length = be32(word);
  if (int64_t(w.length) > end - at - 4) return stop(End::kMaskTooLong, at);
  at += 4 + int64_t(w.length);
  while (end - at >= 12) {
    uint8_t head[12];
    if (!read(at, head, sizeof head)) return stop(End::kBlockCutShort, at);
    if (!isTaggedSignature(head)) {
      bool found = false;
      for (int pad = 1; pad <= 3 && end - at - pad >= 12 && !found; ++pad) {
        uint8_t probe[4];
        if (read(at + pad, probe, 4) && isTaggedSignature(probe)) {
          at += pad;
          found = true;
        }
      }
      if (!found) return stop(End::kTrailing, at);
      continue;
    }
    for (int i = 0; i < 4; ++i) w.key[i] = head[4 + i];
    w.length = be32(head + 8);
    const int64_t dataAt = at + 12;
    if (int64_t(w.length) > end - dataAt) return stop(End::kBlockTooLong, at);
    if (!visit(head + 4, dataAt, w.length)) return stop(End::kDone, at);
    at = dataAt + int64_t(w.length);
  }
  return stop(End::kDone, at);
}

// The image resources a host acts on, by their identifiers.
enum class ResourceId : uint16_t {
  kResolution = 1005,        // 16.16 pixels per inch and units, per axis
  kAlphaNames = 1006,        // Pascal names of the extra channels
  kThumbnailOld = 1033,      // JPEG thumbnail, blue, green, red (older files)
  kThumbnail = 1036,         // JPEG thumbnail
  kIccProfile = 1039,        // the colour profile
  kTransparentIndex = 1047,  // Indexed files: the transparent palette entry
  kAlphaIdentifiers = 1053,  // identifiers of the extra channels
  kVersionInfo = 1057,       // says whether a real composite is stored
};

// The 28 bytes of thumbnail header in front of the JPEG of 1033 and 1036.
inline constexpr uint32_t kThumbnailHeaderBytes = 28;

// The header's fields, read from its 26 bytes.
struct PsdHeader {
  int16_t version = 0;
  int16_t channels = 0;
  int32_t height = 0;
  int32_t width = 0;
  int16_t depth = 0;
  int16_t colorMode = 0;
};

// Whether the bytes begin with the signature.
bool hasSignature(const uint8_t* bytes);
// The header's fields; nothing without the signature (any version is read).
std::optional<PsdHeader> readHeader(const uint8_t bytes[kHeaderBytes]);

// Where the sections in front of the image data lie, as far as they are
// known: the colour-mode data, the image resources and the layer and mask
// section (each a 4-byte length, then that many bytes), the layer info at
// the start of the layer and mask section, and the compression word after
// it. Offsets are from the start of the file; -1 while not known.
struct SectionLayout {
  struct Span {
    int64_t begin = -1;  // the first byte after the length
    int64_t length = -1;
    int64_t end() const { return begin + length; }
  };
  Span colorModeData;
  Span resources;
  Span layerSection;
  // Only when the layer and mask section is long enough for its length.
  Span layerInfo;
  int64_t compressionOffset = -1;
};

// The one walk over the sections in front of the image data, for readers
// that pull the fields they need (the description reader, the copy of an
// input) and for those that see the bytes go by in order (an incremental
// load). It starts after the header, asks for one field at a time (field()
// and its offset and size) and learns the layout from each; it never reads
// a byte itself and trusts no length beyond placing the next field.
class SectionScanner {
 public:
  enum class Field : uint8_t {
    kColorModeDataLength,
    kResourcesLength,
    kLayerSectionLength,
    kLayerInfoLength,  // skipped when the layer and mask section is shorter
    kCompression,      // 2 bytes
    kDone,
  };

  Field field() const { return field_; }
  bool done() const { return field_ == Field::kDone; }
  // Where the field asked for lies, and its size (4 bytes, 2 for the
  // compression word).
  int64_t fieldAt() const { return fieldAt_; }
  size_t fieldSize() const { return field_ == Field::kCompression ? 2 : 4; }
  // Takes the field's bytes (fieldSize() of them) and moves to the next.
  void take(const uint8_t* bytes);
  // Takes the bytes data[0, n) at offset at of the file, after all those
  // before them: the fields among them are taken as they pass.
  void see(const uint8_t* data, size_t n, int64_t at);

  const SectionLayout& layout() const { return layout_; }

 private:
  Field field_ = Field::kColorModeDataLength;
  int64_t fieldAt_ = int64_t(kHeaderBytes);
  uint8_t partial_[4]{};  // see(): the field's bytes so far
  size_t got_ = 0;
  SectionLayout layout_;
};

}  // namespace psdhost

#endif  // PSDHOST_PSD_FORMAT_H
