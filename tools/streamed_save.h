// Saving an image whose rows lie in a file, in constant memory: the file is
// a row source of the host's saver (host/save.h), which asks for each row
// as the module does.
#ifndef PSDTOOL_STREAMED_SAVE_H
#define PSDTOOL_STREAMED_SAVE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host/bitmap.h"
#include "host/load.h"
#include "host/module.h"
#include "host/save.h"

namespace psdtool {

// Rows top-down at y x stride in the file open at fd, packed as Bitmap rows
// of the format.
struct RowFile {
  int fd = -1;
  int32_t width = 0;
  int32_t height = 0;
  psdhost::PixelFormat format = psdhost::PixelFormat::kGray8;
  std::vector<psdhost::Rgb> palette;  // kBit1, kIndexed8
  size_t stride = 0;
  // kRgb8 saved with 8 bits: the image's distinct colours, 0xRRGGBB
  // ascending; more than 256 entries means more than 256 colours.
  std::vector<uint32_t> colours;
};

// The rows of a RowFile, read one at a time; its colours are those gathered
// while the file was written, not read again.
class RowFileSource final : public psdhost::RowSource {
 public:
  explicit RowFileSource(const RowFile& image) : image_(image), row_(image.stride) {}
  int32_t width() const override { return image_.width; }
  int32_t height() const override { return image_.height; }
  psdhost::PixelFormat format() const override { return image_.format; }
  const std::vector<psdhost::Rgb>& palette() const override { return image_.palette; }
  const uint8_t* row(int32_t y) override;
  bool colours(std::vector<uint32_t>* out) override;

 private:
  const RowFile& image_;
  std::vector<uint8_t> row_;
};

// Saves the image as psdhost::savePsd saves the same image held whole, to
// the byte: the same saver, its conversions, resources and result codes.
int32_t saveRowFile(const psdhost::PsdModule& module, const RowFile& image, const std::string& path,
                    int32_t bits, const psdhost::Progress& progress = {},
                    const psdhost::ImageResources& resources = {});

}  // namespace psdtool

#endif  // PSDTOOL_STREAMED_SAVE_H
