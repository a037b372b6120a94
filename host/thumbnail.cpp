/*
 * Checks the JPEG thumbnail embedded in a PSD file and hands it out as bytes, without decoding it.
 * embeddedThumbnail goes from cheap checks to costly ones: first the recorded offset and length,
 * then the fixed header, and only then does it allocate and read the JPEG. jpegFrameSize then
 * walks the markers in memory, and its result must equal the header's size. Each refusal writes
 * *why, which must not be null; success leaves it untouched.
 */
#include "host/thumbnail.h"

#include "host/psd_format.h"

namespace psdhost {

namespace {

// The thumbnail resource's header (kThumbnailHeaderBytes bytes): format (1:
// JPEG), width, height, bytes per row, total size, compressed size (4 bytes
// each), bits per pixel and planes (2 bytes each); the JPEG follows.
constexpr uint32_t kJpegFormat = 1;

// 64-bit parameters let the header's unsigned 32-bit sizes and the signed limits both print
// unchanged.
std::string sizeText(int64_t width, int64_t height) {
  return std::to_string(width) + " x " + std::to_string(height);
}

}  // namespace

std::optional<Size> jpegFrameSize(const uint8_t* data, size_t size) {
  if (size < 2 || data[0] != 0xFF || data[1] != 0xD8) return std::nullopt;
  size_t at = 2;
  for (;;) {
    if (at >= size || data[at] != 0xFF) return std::nullopt;
    while (at < size && data[at] == 0xFF) ++at;  // fill bytes
    if (at >= size) return std::nullopt;
    const uint8_t marker = data[at++];
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // TEM, RST: no length
    // A stuffed zero, a second SOI, SOS or EOI before any frame.
    if (marker == 0x00 || marker == 0xD8 || marker == 0xDA || marker == 0xD9) return std::nullopt;
    // Here at <= size holds, so the subtraction cannot wrap, as at + 2 > size could near the top
    // of size_t.
    if (size - at < 2) return std::nullopt;
    // The length counts its own two bytes, so less than 2 is malformed, and adding it to at lands
    // just past the segment: a length of 16 at offset 4 leads to offset 20.
    const size_t length = be16(data + at);
    if (length < 2 || length > size - at) return std::nullopt;
    // SOF0 to SOF15 but for DHT (C4), JPG (C8) and DAC (CC): precision,
    // height, width, components.
    if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
      // Eight bytes cover the length (2), precision (1), height (2), width (2) and component count
      // (1), so the reads at +3 and +5 stay inside the segment.
      if (length < 8) return std::nullopt;
      return Size{int32_t(be16(data + at + 5)), int32_t(be16(data + at + 3))};
    }
    at += length;
  }
}

std::optional<EmbeddedThumbnail> embeddedThumbnail(ByteSource& source, const FileFacts& facts,
                                                   std::string* why) {
  if (facts.thumbnailOffset < 0) {
    *why = "none";
    return std::nullopt;
  }
  // Equality is refused too: the subtraction below then cannot wrap and leaves at least one JPEG
  // byte.
  if (facts.thumbnailLength <= kThumbnailHeaderBytes) {
    *why = "resource " + std::to_string(facts.thumbnailResource) + " is too short for a JPEG";
    return std::nullopt;
  }
  uint8_t header[kThumbnailHeaderBytes];
  if (!source.readAt(facts.thumbnailOffset, header, sizeof header)) {
    *why = "resource " + std::to_string(facts.thumbnailResource) + " cannot be read";
    return std::nullopt;
  }
  const uint32_t format = be32(header);
  const uint32_t width = be32(header + 4);
  const uint32_t height = be32(header + 8);
  const uint32_t jpegBytes = facts.thumbnailLength - kThumbnailHeaderBytes;
  if (format != kJpegFormat) {
    *why = "its format is " + std::to_string(format) + ", not JPEG (1)";
    return std::nullopt;
  }
  // Compared unsigned, before the casts to int32_t, so 0xFFFFFFFF is refused as too large rather
  // than becoming -1.
  if (width < 1 || height < 1 || width > uint32_t(kMaxThumbnailSide) ||
      height > uint32_t(kMaxThumbnailSide)) {
    *why = "the resource says " + sizeText(width, height) + " pixels, more than " +
           sizeText(kMaxThumbnailSide, kMaxThumbnailSide) + " or none";
    return std::nullopt;
  }
  // Must come before the resize below, which allocates this many bytes.
  if (jpegBytes > kMaxThumbnailBytes) {
    *why = "its JPEG is " + std::to_string(jpegBytes) + " bytes, more than " +
           std::to_string(kMaxThumbnailBytes);
    return std::nullopt;
  }
  EmbeddedThumbnail t;
  t.size = Size{int32_t(width), int32_t(height)};
  t.blueGreenRed = facts.thumbnailResource == uint16_t(ResourceId::kThumbnailOld);
  t.jpeg.resize(jpegBytes);
  if (!source.readAt(facts.thumbnailOffset + kThumbnailHeaderBytes, t.jpeg.data(), t.jpeg.size())) {
    *why = "its JPEG cannot be read";
    return std::nullopt;
  }
  const std::optional<Size> frame = jpegFrameSize(t.jpeg.data(), t.jpeg.size());
  if (!frame) {
    *why = "its JPEG has no frame header that a decoder would read";
    return std::nullopt;
  }
  // A frame with a zero side also fails here, since t.size is at least 1 x 1.
  if (!(*frame == t.size)) {
    *why = "its JPEG claims " + sizeText(frame->width, frame->height) +
           " pixels where the resource says " + sizeText(width, height);
    return std::nullopt;
  }
  return t;
}

}  // namespace psdhost
