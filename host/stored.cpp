/*
 * Streams a composite's samples from the module to a consumer without converting their colour.
 * loadStored makes the checks that need no pixels, derives the layout and runs the module's load
 * with a StoredSink as the row callback. For each row the sink gathers the interleaved channels
 * into native numbers, picks those the layout names and passes them on. Rows must arrive in order
 * from 0, and an error from the consumer goes back to the module as the callback's result.
 */
#include "host/stored.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>
#include <vector>

#include "host/display.h"
#include "host/load_internal.h"
#include "host/result.h"
#include "host/samples.h"

namespace psdhost {

namespace {

// The row callback: gathers the used channels' samples, then picks the
// layout's.
class StoredSink {
 public:
  // Just the buffer for the file's depth is sized; 8-bit rows are picked straight from the
  // module's row. out_ is counted in bytes, whatever the sample type.
  StoredSink(const FileFacts& f, const StoredLayout& layout, StoredConsumer* consumer)
      : layout_(layout),
        consumer_(consumer),
        stride_(usedChannels(f.channels)),
        channelRow_(channelRowBytes(f.depth, f.width)) {
    const size_t n = size_t(layout.width) * size_t(stride_);
    if (layout.depth == 16) words_.resize(n);
    if (layout.depth == 32) floats_.resize(n);
    out_.resize(size_t(layout.width) * size_t(layout.samples) * size_t(layout.depth / 8));
  }

  int32_t bytesPerLine() const { return interleavedRowBytes(channelRow_, stride_); }
  int32_t rowsReceived() const { return rows_; }

  static int32_t FLT_CALL callback(intptr_t userData, BitmapDescriptor*, uint8_t* row, int32_t,
                                   int32_t rowIndex, int32_t, intptr_t) {
    return reinterpret_cast<StoredSink*>(userData)->accept(row, rowIndex);
  }

 private:
  template <typename T>
  void pick(const T* all) {
    T* out = reinterpret_cast<T*>(out_.data());
    const size_t stride = size_t(stride_), samples = size_t(layout_.samples);
    for (size_t x = 0; x < size_t(layout_.width); ++x) {
      for (size_t s = 0; s < samples; ++s) {
        // stride_ counts the channels the module delivers, samples those kept. With three
        // delivered and sourceChannel {0, 2}, pixel x takes all[3x] and all[3x + 2].
        out[x * samples + s] = all[x * stride + size_t(layout_.sourceChannel[s])];
      }
    }
  }

  int32_t accept(const uint8_t* row, int32_t rowIndex) {
    // rows_ advances only once the consumer has taken a row, so it is also the index expected
    // next; a skipped, repeated or surplus row is refused.
    if (rowIndex != rows_ || rowIndex >= layout_.height) return kHostBadRow;
    // begin waits for the first row, so a load that fails before delivering one never reaches the
    // consumer.
    if (rowIndex == 0) {
      const int32_t result = consumer_->begin(layout_);
      if (result != FLT_OK) return result;
    }
    if (layout_.depth == 8) {
      pick(row);
    } else if (layout_.depth == 16) {
      gatherWords(row, stride_, 16, layout_.width, words_.data());
      pick(words_.data());
    } else {
      gatherFloats(row, stride_, layout_.width, floats_.data());
      pick(floats_.data());
    }
    const int32_t result = consumer_->row(out_.data(), rowIndex);
    if (result != FLT_OK) return result;
    ++rows_;
    return FLT_OK;
  }

  StoredLayout layout_;
  StoredConsumer* consumer_;
  int32_t stride_;
  int64_t channelRow_;
  std::vector<uint16_t> words_;
  std::vector<float> floats_;
  std::vector<uint8_t> out_;
  int32_t rows_ = 0;
};

}  // namespace

std::optional<StoredLayout> storedLayout(const FileFacts& f) {
  if (f.channels < 1 || (f.depth != 8 && f.depth != 16 && f.depth != 32)) return std::nullopt;
  StoredLayout l;
  l.width = f.width;
  l.height = f.height;
  l.depth = f.depth;
  const int32_t used = usedChannels(f.channels);
  const int32_t colours = std::min(colorChannels(f.colorMode, f.channels), used);
  for (int32_t c = 0; c < colours; ++c) l.sourceChannel[c] = c;
  l.samples = colours;
  const int32_t t = f.transparencyChannel;
  // Transparency is kept only when it lies after the colour channels and among those delivered. An
  // index below colours, negative ones included, adds no alpha sample.
  if (t >= colours && t < used) {
    l.alpha = true;
    l.sourceChannel[colours] = t;
    l.samples = colours + 1;
  }
  return l;
}

int32_t loadStored(const PsdModule& module, const std::string& path, const PsdDescription& d,
                   bool allowNoComposite, StoredConsumer* consumer) {
  if (!d.file.compositePresent() && !allowNoComposite) return kHostNoComposite;
  if (isZipCompression(d.file.compression)) return kHostCompressedData;
  const std::optional<StoredLayout> layout = storedLayout(d.file);
  if (!layout) return kHostUnsupportedLayout;
  int32_t result = checkImageSize(path, d);
  if (result != FLT_OK) return result;
  // The optional lets the sink be built inside the try and still outlive it, as the module holds
  // its address throughout the load.
  std::optional<StoredSink> sink;
  try {
    sink.emplace(d.file, *layout, consumer);
  } catch (const std::bad_alloc&) {
    return kHostOutOfMemory;
  }
  if (sink->bytesPerLine() < 0) return kHostOutOfMemory;
  // The load descriptor's bits per pixel is only checked by the loader.
  result = runModuleLoad(module, path, d, PixelFormat::kGray8, sink->bytesPerLine(),
                         &StoredSink::callback, reinterpret_cast<intptr_t>(&*sink));
  // A load that reports success after delivering too few rows still counts as a failure.
  if (result == FLT_OK && sink->rowsReceived() != d.file.height) result = kHostBadRow;
  return result;
}

}  // namespace psdhost
