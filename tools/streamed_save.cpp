/*
 * Feeds rows stored in a file to the host's saver through a single row buffer.
 */
#include "tools/streamed_save.h"

#include <new>

#include "host/file_io.h"
#include "host/result.h"

namespace psdtool {

// Each call overwrites the buffer returned by the last; null means y is out of range or the read
// failed.
const uint8_t* RowFileSource::row(int32_t y) {
  if (y < 0 || y >= image_.height) return nullptr;
  return psdhost::readAllAt(image_.fd, row_.data(), image_.stride, off_t(y) * off_t(image_.stride))
             ? row_.data()
             : nullptr;
}

bool RowFileSource::colours(std::vector<uint32_t>* out) {
  *out = image_.colours;
  return true;
}

int32_t saveRowFile(const psdhost::PsdModule& module, const RowFile& image, const std::string& path,
                    int32_t bits, const psdhost::Progress& progress,
                    const psdhost::ImageResources& resources) {
  // The source allocates its row buffer when constructed, so it is built inside the try.
  try {
    RowFileSource source(image);
    return psdhost::savePsd(module, source, path, bits, progress, resources);
  } catch (const std::bad_alloc&) {
    return psdhost::kHostOutOfMemory;
  }
}

}  // namespace psdtool
