// The embedded thumbnail's check on arbitrary bytes, from memory: the
// description's thumbnail resource (1036 or 1033), then embeddedThumbnail,
// which reads the JPEG only when its resource and its own frame header agree
// on a size a decoder can afford. The last byte chooses the input's meaning:
// odd, the bytes are a JPEG stream for jpegFrameSize alone; even, a PSD file.
#include <string>

#include "fuzz/fuzz_input.h"
#include "host/describe.h"
#include "host/thumbnail.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t mode = in.takeBack();
  if (mode & 1) {
    const std::optional<psdhost::Size> s = psdhost::jpegFrameSize(in.data(), in.size());
    if (s && (s->width < 0 || s->height < 0)) fuzz::fail("a negative frame size");
    return 0;
  }
  psdhost::MemorySource source(in.data(), in.size());
  psdhost::FileFacts facts;
  const bool readable = psdhost::readFileFacts(source, &facts);
  if (readable && facts.thumbnailOffset >= 0 &&
      facts.thumbnailOffset + int64_t(facts.thumbnailLength) > int64_t(in.size()))
    fuzz::fail("the thumbnail resource lies outside the file");
  // Hosts ask for the thumbnail of files whose description stopped early too.
  std::string why;
  const std::optional<psdhost::EmbeddedThumbnail> t =
      psdhost::embeddedThumbnail(source, facts, &why);
  if (!t) {
    if (why.empty()) fuzz::fail("no thumbnail, and no reason");
    return 0;
  }
  if (t->size.width < 1 || t->size.height < 1 || t->size.width > psdhost::kMaxThumbnailSide ||
      t->size.height > psdhost::kMaxThumbnailSide)
    fuzz::fail("a thumbnail of a size beyond the limit");
  if (t->jpeg.size() > psdhost::kMaxThumbnailBytes) fuzz::fail("a thumbnail beyond its bytes");
  const std::optional<psdhost::Size> frame = psdhost::jpegFrameSize(t->jpeg.data(), t->jpeg.size());
  if (!frame || !(*frame == t->size)) fuzz::fail("the JPEG's frame says another size");
  return 0;
}
