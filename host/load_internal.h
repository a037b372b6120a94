// Pieces of the module's row delivery that both kinds of load share (the
// plain streamed load of load.h and the display load of display.h). Not for
// hosts.
#ifndef PSDHOST_LOAD_INTERNAL_H
#define PSDHOST_LOAD_INTERNAL_H

#include <cstdint>
#include <string>
#include <vector>

#include "host/bitmap.h"
#include "host/load.h"
#include "psdfilter.h"

namespace psdhost {

// The bits per pixel that fltLoad accepts.
bool loaderAccepts(int32_t bits);
// The loader interleaves at most four channel rows.
int32_t usedChannels(int16_t channels);
// (depth x width + 7) / 8.
int64_t channelRowBytes(int16_t depth, int32_t width);
// The whole interleaved row, rounded up to 4 bytes; -1 when it does not fit
// in 32 bits.
int32_t interleavedRowBytes(int64_t channelRow, int32_t stride);
// Takes the output's samples out of the loader's interleaved row (stride
// channel rows of channelRow bytes) into a packed row of format: sample j of
// pixel x, byte k of it, comes from stored channel sourceChannel[j], byte
// x * sampleBytes + k of its row. A kBit1 row is channel 0's bytes.
void unpackRow(const uint8_t* row, size_t stride, int64_t channelRow, PixelFormat format,
               const int32_t* sourceChannel, int32_t width, uint8_t* out);
// Refusals made before anything is allocated: an empty or too large image,
// a file far shorter than the image it claims (FLT_E_READ).
int32_t checkImageSize(const std::string& path, const PsdDescription& d);
// The descriptor handed to fltLoad. The loader takes bitsPerPixel only to
// accept the call; a 16-bit RGB bitmap (48 or 64 bits) is announced as 32.
BitmapDescriptor loadDescriptor(int32_t width, int32_t height, PixelFormat format,
                                int32_t bytesPerLine, intptr_t hostData);
// The entries of the kernel palette that a load set; false when it set none.
bool readPalette(intptr_t palette, std::vector<Rgb>* out);
// What a load does at its first row: reads the palette into image (the
// loader has set it before it decodes that row), drops a transparent entry
// past its end, and starts the consumer. FLT_OK, kHostNoPalette, or what
// the consumer's begin() returned.
int32_t beginImage(const BitmapDescriptor* bitmap, LoadedImage* image, RowConsumer* consumer);
// One fltLoad of path as format, rows of bytesPerLine bytes handed to
// callback with userData; frees the palette the load set. The module's
// result.
int32_t runModuleLoad(const PsdModule& module, const std::string& path, const PsdDescription& d,
                      PixelFormat format, int32_t bytesPerLine, RowCallback callback,
                      intptr_t userData);

// What the row callbacks of both loads keep: the image as the consumer is
// given it, one unpacked row, the loader's interleave, and the count of rows
// received (a row out of order is refused).
class SinkRows {
 public:
  SinkRows(const PsdDescription& d, PixelFormat format)
      : stride_(usedChannels(d.file.channels)),
        channelRow_(channelRowBytes(d.file.depth, d.file.width)) {
    image_.width = d.file.width;
    image_.height = d.file.height;
    image_.format = format;
    image_.palette.reserve(256);
    pixels_.resize((size_t(image_.width) * size_t(bitsPerPixel(format)) + 7) / 8);
  }

  int32_t bytesPerLine() const { return interleavedRowBytes(channelRow_, stride_); }
  int32_t rowsReceived() const { return rowsReceived_; }

 protected:
  // Whether rowIndex is the row due next.
  bool due(int32_t rowIndex) const { return rowIndex == rowsReceived_ && rowIndex < image_.height; }

  int32_t stride_;      // used channel count, the interleave stride
  int64_t channelRow_;  // bytes of one channel row
  LoadedImage image_;
  std::vector<uint8_t> pixels_;  // the unpacked row
  int32_t rowsReceived_ = 0;
};

}  // namespace psdhost

#endif  // PSDHOST_LOAD_INTERNAL_H
