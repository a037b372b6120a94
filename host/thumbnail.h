// The JPEG thumbnail a PSD file embeds (image resource 1036, or 1033 of
// older files), judged before anything decodes it: a decoder allocates what
// the JPEG's frame header claims, so a few hundred bytes claiming
// 26000 x 26000 pixels would cost gigabytes. A thumbnail is fit to decode
// only when its resource says it is a JPEG of at most
// kMaxThumbnailSide x kMaxThumbnailSide pixels in at most kMaxThumbnailBytes,
// and the JPEG's own frame header says the same size.
#ifndef PSDHOST_THUMBNAIL_H
#define PSDHOST_THUMBNAIL_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/describe.h"
#include "host/scale.h"

namespace psdhost {

// The defining editor's own thumbnails have at most 160 pixels on a side.
inline constexpr int32_t kMaxThumbnailSide = 1024;
inline constexpr uint32_t kMaxThumbnailBytes = 4u << 20;

struct EmbeddedThumbnail {
  Size size;                  // the resource's width and height, which the JPEG's frame has
  std::vector<uint8_t> jpeg;  // the JPEG stream, whole
  bool blueGreenRed = false;  // 1033: the JPEG holds blue, green, red
};

// The size in a JPEG's first frame header (SOF0 to SOF15), reached through
// a well-formed marker sequence from the start-of-image marker: each marker
// (after any fill bytes) either stands alone (RST, TEM) or carries a length
// that fits in the bytes. nullopt when the bytes end, break the sequence or
// reach the scan (SOS) or the end (EOI) first: a decoder would then see no
// frame, or not the same one.
std::optional<Size> jpegFrameSize(const uint8_t* data, size_t size);

// The file's embedded thumbnail when it is fit to decode (above), read
// through source; else nullopt, with *why saying what was wrong ("none",
// "its JPEG claims 26000 x 26000 pixels where the resource says 160 x 120").
std::optional<EmbeddedThumbnail> embeddedThumbnail(ByteSource& source, const FileFacts& facts,
                                                   std::string* why);

}  // namespace psdhost

#endif  // PSDHOST_THUMBNAIL_H
