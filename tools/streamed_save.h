// Saving an image whose rows lie in a file, in constant memory: the host's
// source converter works on a window bitmap, whose first row receives each
// row as the module asks for it.
#ifndef PSDTOOL_STREAMED_SAVE_H
#define PSDTOOL_STREAMED_SAVE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host/bitmap.h"
#include "host/load.h"
#include "host/module.h"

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

// Saves the image as psdhost::savePsd saves the same image held whole, to
// the byte: the same conversions, the same result codes.
int32_t saveRowFile(const psdhost::PsdModule& module, const RowFile& image, const std::string& path,
                    int32_t bits, const psdhost::Progress& progress = {});

}  // namespace psdtool

#endif  // PSDTOOL_STREAMED_SAVE_H
