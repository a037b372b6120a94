/*
 * Takes the rows the module delivers and turns them from interleaved channel bytes into pixels,
 * keeping the stored channel order. streamPsd checks the description, builds a StreamSink and runs
 * the module, whose callbacks reach the sink through userData; the sink begins the consumer at row
 * 0 and then passes it unpacked rows. RowSink does the same unpacking straight into a bitmap that
 * the caller has already sized. displayPsdBitmap takes another route: displayPsd drives a
 * BitmapConsumer, which creates the bitmap in begin and copies rows into it.
 */
#include "tests/support/plain_load.h"

#include <cstring>
#include <new>

#include "host/load_internal.h"
#include "host/psd_format.h"
#include "host/result.h"

namespace psdhosttest {

using namespace psdhost;  // the host library's internals, as load.cpp uses them

namespace {

// The channel of each sample in a plain load: the stored order.
constexpr int32_t kStoredOrder[4] = {0, 1, 2, 3};

// What both loads refuse before they allocate anything; FLT_OK with *format
// set otherwise.
int32_t checkLoadable(const std::string& path, const PsdDescription& d, PixelFormat* format) {
  const std::optional<PixelFormat> f = loadFormat(d);
  if (!f) return kHostUnsupportedLayout;
  // *format is written only once both checks have passed, so a refused file leaves the caller's
  // variable untouched.
  const int32_t result = checkImageSize(path, d);
  if (result != FLT_OK) return result;
  *format = *f;
  return FLT_OK;
}

// The row callback of a streamed load: unpacks each row into one row's
// buffer and passes it on.
class StreamSink : public SinkRows {
 public:
  // Only a reference to progress is kept, so the callable must outlive the sink.
  StreamSink(const PsdDescription& d, PixelFormat format, RowConsumer* consumer,
             const Progress& progress)
      : SinkRows(d, format), consumer_(consumer), progress_(progress) {}

  static int32_t FLT_CALL callback(intptr_t userData, BitmapDescriptor* bitmap, uint8_t* row,
                                   int32_t, int32_t rowIndex, int32_t, intptr_t) {
    return reinterpret_cast<StreamSink*>(userData)->accept(bitmap, row, rowIndex);
  }

 private:
  int32_t accept(const BitmapDescriptor* bitmap, const uint8_t* row, int32_t rowIndex) {
    if (!due(rowIndex)) return kHostBadRow;
    // The consumer is begun here and not in streamPsd because beginImage needs the descriptor that
    // arrives with the row. A load that fails before its first row therefore never begins the
    // consumer.
    if (rowIndex == 0) {
      const int32_t result = beginImage(bitmap, &image_, consumer_);
      if (result != FLT_OK) return result;
    }
    unpackRow(row, size_t(stride_), channelRow_, image_.format, kStoredOrder, image_.width,
              pixels_.data());
    const int32_t result = consumer_->row(pixels_.data(), rowIndex);
    if (result != FLT_OK) return result;
    // Counted only after the consumer has taken the row, so a refused row cannot complete the
    // count that streamPsd compares with the height.
    ++rowsReceived_;
    if (progress_) progress_(rowIndex + 1, image_.height);
    return FLT_OK;
  }

  RowConsumer* consumer_;
  const Progress& progress_;
};

}  // namespace

std::optional<PixelFormat> loadFormat(const PsdDescription& d) {
  if (d.file.channels < 1) return std::nullopt;
  switch (d.file.colorMode) {
    case kModeBitmap:
      if (d.file.depth == 1) return PixelFormat::kBit1;
      break;
    case kModeGrayscale:
      if (d.file.depth == 8) return PixelFormat::kGray8;
      if (d.file.depth == 16) return PixelFormat::kGray16;
      break;
    case kModeIndexed:
      if (d.file.depth == 8) return PixelFormat::kIndexed8;
      break;
    case kModeRgb:
      // Fewer than three channels cannot form RGB and end at nullopt; five channels at depth 8
      // give kRgba8.
      if (d.file.channels < 3) break;
      if (d.file.depth == 8) return d.file.channels == 3 ? PixelFormat::kRgb8 : PixelFormat::kRgba8;
      if (d.file.depth == 16)
        return d.file.channels == 3 ? PixelFormat::kRgb16 : PixelFormat::kRgba16;
      break;
    default:
      break;
  }
  return std::nullopt;
}

RowSink::RowSink(Bitmap* target, int16_t channels, int16_t depth, Progress progress)
    : target_(target),
      stride_(usedChannels(channels)),
      channelRow_(channelRowBytes(depth, target->width())),
      progress_(std::move(progress)) {}

int32_t RowSink::bytesPerLine() const {
  return interleavedRowBytes(channelRow_, stride_);
}

int32_t RowSink::accept(const uint8_t* row, int32_t rowIndex) {
  // Only the range is checked, not the order: rowsReceived() counts accepted calls, so a row
  // delivered twice counts twice.
  if (rowIndex < 0 || rowIndex >= target_->height()) return kHostBadRow;
  unpackRow(row, size_t(stride_), channelRow_, target_->format(), kStoredOrder, target_->width(),
            target_->row(rowIndex));
  ++rowsReceived_;
  if (progress_) progress_(rowIndex + 1, target_->height());
  return FLT_OK;
}

int32_t FLT_CALL RowSink::callback(intptr_t userData, BitmapDescriptor*, uint8_t* row, int32_t,
                                   int32_t rowIndex, int32_t, intptr_t) {
  return reinterpret_cast<RowSink*>(userData)->accept(row, rowIndex);
}

int32_t streamPsd(const PsdModule& module, const std::string& path, const PsdDescription& d,
                  RowConsumer* consumer, const Progress& progress) {
  PixelFormat format;
  int32_t result = checkLoadable(path, d, &format);
  if (result != FLT_OK) return result;
  std::optional<StreamSink> sink;
  try {
    // The optional lets the sink be built inside the try and live on after it; its address goes to
    // the module as userData and must stay valid until runModuleLoad returns.
    sink.emplace(d, format, consumer, progress);
  } catch (const std::bad_alloc&) {
    return kHostOutOfMemory;
  }
  if (sink->bytesPerLine() < 0) return kHostOutOfMemory;
  result = runModuleLoad(module, path, d, format, sink->bytesPerLine(), &StreamSink::callback,
                         reinterpret_cast<intptr_t>(&*sink));
  // Catches a module that reports success after too few rows, say 8 of 9; a load that already
  // failed keeps its own code.
  if (result == FLT_OK && sink->rowsReceived() != d.file.height) result = kHostBadRow;
  return result;
}

namespace {

// The whole-bitmap consumer.
class BitmapConsumer final : public RowConsumer {
 public:
  BitmapConsumer(Bitmap* out, LoadedImage* image) : out_(out), image_(image) {}
  int32_t begin(const LoadedImage& image) override {
    try {
      *out_ = Bitmap(image.width, image.height, image.format);
      out_->palette() = image.palette;
    } catch (const std::bad_alloc&) {
      return kHostOutOfMemory;
    }
    // Filled in after the allocation, so running out of memory leaves *image_ as it was.
    if (image_ != nullptr) *image_ = image;
    return FLT_OK;
  }
  int32_t row(const uint8_t* pixels, int32_t y) override {
    // Copies a full stride, so the row handed in must be at least that long.
    std::memcpy(out_->row(y), pixels, out_->stride());
    return FLT_OK;
  }

 private:
  Bitmap* out_;
  LoadedImage* image_;
};

}  // namespace

int32_t displayPsdBitmap(const PsdModule& module, const std::string& path, const PsdDescription& d,
                         const DisplayOptions& options, Bitmap* out, LoadedImage* image,
                         const Progress& progress) {
  // Only this consumer writes to *out: a failure before begin leaves the caller's bitmap alone, a
  // later one leaves it partly filled.
  BitmapConsumer consumer(out, image);
  return displayPsd(module, path, d, options, &consumer, progress);
}

}  // namespace psdhosttest
