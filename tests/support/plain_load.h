// The plain loads of the host library, which only tests use: the format a
// load gives in the stored channel order, a sink that assembles the
// module's rows into a whole bitmap, and the streamed load without the
// display rules (host/display.h), against which the tests check the module's
// row delivery and the display load; and the display load into a whole
// bitmap.
#ifndef PSDFILTER_TESTS_PLAIN_LOAD_H
#define PSDFILTER_TESTS_PLAIN_LOAD_H

#include <cstdint>
#include <optional>
#include <string>

#include "host/bitmap.h"
#include "host/display.h"
#include "host/load.h"
#include "host/module.h"
#include "psdfilter.h"

namespace psdhosttest {

using psdhost::Bitmap;
using psdhost::LoadedImage;
using psdhost::PixelFormat;
using psdhost::Progress;
using psdhost::PsdDescription;
using psdhost::PsdModule;
using psdhost::RowConsumer;

// The format that a load of the described file gives, or nothing when the
// host does not handle its colour mode, depth and channel count:
// Bitmap (depth 1) -> kBit1; Grayscale 8/16 -> kGray8/kGray16 (channel 0);
// Indexed 8 -> kIndexed8; RGB 8/16 with 3 channels -> kRgb*, with 4 or more
// -> kRgba* (channel 3 as alpha, further channels are never delivered).
std::optional<PixelFormat> loadFormat(const PsdDescription& d);

// Assembles the interleaved rows of fltLoad into a bitmap. The loader's row
// holds min(channels, 4) channel rows of (depth x width + 7) / 8 bytes each,
// interleaved byte by byte (so the two bytes of a 16-bit sample lie a stride
// apart); the sink takes the channels its bitmap's format has.
class RowSink {
 public:
  RowSink(Bitmap* target, int16_t channels, int16_t depth, Progress progress = {});

  // The bytesPerLine for the load descriptor: the whole interleaved row,
  // rounded up to 4 bytes; -1 when it does not fit in 32 bits.
  int32_t bytesPerLine() const;
  // Takes one row; returns 1, or psdhost::kHostBadRow for an index outside the image.
  int32_t accept(const uint8_t* row, int32_t rowIndex);
  int32_t rowsReceived() const { return rowsReceived_; }

  // The RowCallback: userData is the RowSink.
  static int32_t FLT_CALL callback(intptr_t userData, BitmapDescriptor* bitmap, uint8_t* row,
                                   int32_t rowFlags, int32_t rowIndex, int32_t rowCount,
                                   intptr_t callbackTag);

 private:
  Bitmap* target_;
  int32_t stride_;      // used channel count, the interleave stride
  int64_t channelRow_;  // bytes of one channel row
  Progress progress_;
  int32_t rowsReceived_ = 0;
};

// Loads the described file and hands every row to the consumer as the module
// delivers it, so the host holds one row whatever the image's height (a host
// that wants the whole bitmap can pass RowSink::callback to fltLoad instead). A row out of order,
// or missing at the end, gives psdhost::kHostBadRow; a palette image without palette
// psdhost::kHostNoPalette, before begin. FLT_OK means every row was consumed; finishing the output
// (and undoing it on failure) is the consumer's owner's job.
int32_t streamPsd(const PsdModule& module, const std::string& path, const PsdDescription& d,
                  RowConsumer* consumer, const Progress& progress = {});

// displayPsd (host/display.h) into a whole bitmap (of the layout's format, with the palette of
// a palette image); *image (when given) receives what begin() did.
int32_t displayPsdBitmap(const PsdModule& module, const std::string& path, const PsdDescription& d,
                         const psdhost::DisplayOptions& options, Bitmap* out,
                         LoadedImage* image = nullptr, const Progress& progress = {});

}  // namespace psdhosttest

#endif  // PSDFILTER_TESTS_PLAIN_LOAD_H
