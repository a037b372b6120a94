/*
 * Streams one layer's pixels or its mask to a consumer, a row at a time. Each public call opens a
 * LayerRows, which checks the request and sets up one cursor per channel, and then runs one of two
 * loops: streamConverted gives display rows, passing through ColourRows where the stored samples
 * will not do, and streamNumbers gives samples in native byte order. The consumer's begin() comes
 * before its rows, and any code from it other than FLT_OK ends the stream and is returned. Running
 * out of memory anywhere inside, the consumer included, becomes a return code.
 */
#include "host/layer_pixels.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <system_error>
#include <vector>

#include "host/colour.h"
#include "host/describe.h"
#include "host/psd_format.h"
#include "host/render.h"
#include "host/result.h"
#include "host/samples.h"
#include "psdfilter.h"

namespace psdhost {

namespace {

// One opaque sample at depth, as stored (big-endian; 1.0 for floats).
void putOpaque(uint8_t* out, size_t samples, int16_t depth) {
  static const uint8_t kOne[4] = {0x3F, 0x80, 0x00, 0x00};
  // At 8 and 16 bits full opacity is all bits set, so one fill value serves both; a float needs
  // its own pattern.
  for (size_t i = 0; i < samples; ++i) {
    if (depth == 32) {
      std::memcpy(out + i * 4, kOne, 4);
    } else {
      std::memset(out + i * size_t(depth / 8), 0xFF, size_t(depth / 8));
    }
  }
}

// The rows of some of one layer's channels (ids), decoded side by side at
// the document's depth, a missing channel as 0 (the transparency as
// opaque).
class LayerRows {
 public:
  // Checks the layer (the mask's channel when mask is set) and the cap on
  // the work; prepares the cursors. False with *error.
  bool open(ByteSource& source, const LayerSet& set, int32_t index, bool mask, std::string* error) {
    // The negative test comes first because the cast to size_t would turn -1 into a huge index.
    if (index < 0 || size_t(index) >= set.layers.size()) {
      *error = "no layer " + std::to_string(index) + " (the file has " +
               std::to_string(set.layers.size()) + ")";
      return false;
    }
    const LayerRecord& r = set.layers[size_t(index)];
    const std::string who = quotedLayer(r, size_t(index));
    if (r.section != SectionType::kNone) {
      *error = who + " is a group divider and has no pixels of its own";
      return false;
    }
    // Has to pass before colorChannels is asked below, which relies on a mode with a fixed count.
    if (const std::string refusal = layerPixelsRefusal(set); !refusal.empty()) {
      *error = refusal;
      return false;
    }
    depth_ = set.depth;
    if (mask) {
      // A mask has a rectangle of its own, taken from its channel; it need not match the layer's.
      const LayerChannel* c = r.channel(kChannelUserMask);
      if (c == nullptr || c->rect.empty()) {
        *error = who + " has no mask pixels";
        return false;
      }
      rect_ = c->rect;
      ids_ = {kChannelUserMask};
    } else {
      rect_ = r.rect;
      if (rect_.empty()) {
        *error = who + " is empty";
        return false;
      }
      // The modes let through above have a fixed count of colour channels:
      // the stored count (1 here) is taken for Multichannel only.
      const int32_t colours = colorChannels(set.colorMode, 1);
      for (int32_t c = 0; c < colours; ++c) ids_.push_back(int16_t(c));
      // The transparency is always last, after the colours. RGB gives ids 0, 1, 2, -1, so its row
      // index equals the number of colours, and the streaming code counts on that.
      ids_.push_back(kChannelTransparency);
    }
    // The same cap on the work as for rendering.
    const int64_t pixels = int64_t(rect_.width()) * rect_.height();
    const int64_t workCap = renderWorkCap(source.size());
    // Tested before the row buffers are allocated, so a layer with huge bounds is refused before
    // it costs memory.
    if (pixels > workCap) {
      *error = who + (mask ? "'s mask" : "") + " has " + std::to_string(pixels / 1000000) +
               " million pixels, more than the " + std::to_string(workCap / 1000000) +
               " million that a file of " + std::to_string(source.size()) + " bytes may ask for";
      return false;
    }
    const size_t rowBytes = size_t(layerRowBytes(depth_, rect_.width()));
    cursors_.resize(ids_.size());
    present_.assign(ids_.size(), false);
    rows_.resize(ids_.size());
    for (size_t i = 0; i < ids_.size(); ++i) {
      // resize fills with zeros. next() never writes to the row of a missing channel, so this one
      // fill, or the opaque one below, holds for every row of the layer.
      rows_[i].resize(rowBytes);
      const LayerChannel* c = r.channel(ids_[i]);
      if (c == nullptr) {
        if (ids_[i] == kChannelTransparency) putOpaque(rows_[i].data(), size_t(width()), depth_);
        continue;
      }
      present_[i] = true;
      cursors_[i].open(&source, *c, depth_, who + ", channel " + std::to_string(ids_[i]));
    }
    return true;
  }

  // Moves all the present channels on by one row together. If one fails, those before it have
  // already advanced, so the rows no longer belong together and the caller has to stop.
  bool next(std::string* error) {
    for (size_t i = 0; i < ids_.size(); ++i) {
      if (present_[i] && !cursors_[i].next(rows_[i].data(), error)) return false;
    }
    return true;
  }

  int32_t width() const { return rect_.width(); }
  int32_t height() const { return rect_.height(); }
  int16_t depth() const { return depth_; }
  size_t channels() const { return ids_.size(); }
  int16_t id(size_t i) const { return ids_[i]; }
  // Points into a buffer that the next call of next() overwrites.
  const uint8_t* row(size_t i) const { return rows_[i].data(); }

 private:
  LayerRect rect_;
  int16_t depth_ = 8;
  std::vector<int16_t> ids_;
  std::vector<ChannelRows> cursors_;
  std::vector<bool> present_;
  std::vector<std::vector<uint8_t>> rows_;
};

// Packs the channel rows pixel by pixel, each sample's bytes as stored.
void interleave(const LayerRows& in, size_t bytes, uint8_t* out) {
  const size_t n = in.channels();
  const size_t w = size_t(in.width());
  for (size_t c = 0; c < n; ++c) {
    const uint8_t* row = in.row(c);
    // With 4 channels of 2 bytes, sample 3 of channel 1 goes to byte (3 x 4 + 1) x 2 = 26.
    for (size_t x = 0; x < w; ++x) std::memcpy(out + (x * n + c) * bytes, row + x * bytes, bytes);
  }
}

// The channel rows as the module's loader interleaves its rows (samples.h):
// byte k of sample x of channel c at c + (x x bytes + k) x stride.
void interleaveBytes(const LayerRows& in, size_t channels, uint8_t* out) {
  const size_t bytes = size_t(layerRowBytes(in.depth(), in.width()));
  for (size_t c = 0; c < channels; ++c) {
    const uint8_t* row = in.row(c);
    for (size_t i = 0; i < bytes; ++i) out[c + i * channels] = row[i];
  }
}

// Keeps the cursor's message, which names the channel and row, and fills in a general one only
// where none was left.
int32_t badFile(std::string* error) {
  if (error->empty()) *error = "the layer's data does not decode";
  return kHostBadFile;
}

// The rows converted by ColourRows as a composite's are: Lab and 32-bit
// with their transparency, not un-blended; CMYK's colours alone, its
// transparency put beside them.
int32_t streamConverted(const LayerSet& set, LayerRows& in, RowConsumer* consumer,
                        std::string* error, int threads) {
  const int32_t w = in.width();
  const int32_t colours = colorChannels(set.colorMode, 1);  // as LayerRows::open took them
  const bool cmyk = set.colorMode == kModeCmyk;
  // 32-bit documents count as sixteen too, since their output is 16-bit.
  const bool sixteen = set.depth != 8;
  const size_t outBytes = sixteen ? 2 : 1;
  LoadedImage image;
  image.width = w;
  image.height = in.height();
  const bool grey = colours == 1;
  image.format = grey ? (sixteen ? PixelFormat::kGrayAlpha16 : PixelFormat::kGrayAlpha8)
                      : (sixteen ? PixelFormat::kRgba16 : PixelFormat::kRgba8);
  const size_t outSamples = grey ? 2 : 4;
  std::vector<uint8_t> out(size_t(w) * outSamples * outBytes);
  // For these modes the samples can be shown as they are, so no ColourRows is made and the rows
  // are only interleaved. CMYK, Lab and everything at 32 bits need a conversion.
  const bool stored = (set.colorMode == kModeGrayscale || set.colorMode == kModeRgb ||
                       set.colorMode == kModeDuotone) &&
                      set.depth != 32;
  std::unique_ptr<ColourRows> colour;
  std::vector<uint8_t> loaderRow;
  std::vector<uint8_t> rgb;
  if (!stored) {
    // Describes the layer to ColourRows as if it were a small document of the layer's size, with
    // the real document's mode, depth and profile.
    FileFacts f;
    f.width = w;
    f.height = in.height();
    f.depth = set.depth;
    f.colorMode = set.colorMode;
    // Must match the number of rows interleaved into loaderRow below: four for CMYK, whose
    // transparency is left out, otherwise the colours and the transparency.
    f.channels = int16_t(cmyk ? 4 : colours + 1);
    f.iccProfile = set.iccProfile;
    const PixelFormat format =
        cmyk ? (sixteen ? PixelFormat::kRgb16 : PixelFormat::kRgb8) : image.format;
    // The transparency's place in the interleaved row is passed as colours, being the channel
    // after them; -1 goes with CMYK, whose converted rows carry none.
    colour = std::make_unique<ColourRows>(f, colourPlan(f), format, cmyk ? -1 : colours, threads);
    if (!colour->ready()) {
      *error = "the layer's colours cannot be converted (LittleCMS made no transform for them)";
      return kHostNoTransform;
    }
    loaderRow.resize(size_t(layerRowBytes(set.depth, w)) * size_t(f.channels));
    if (cmyk) rgb.resize(size_t(w) * 3 * outBytes);
  }
  // Called only once the transform is known to exist, so a layer that cannot be converted never
  // starts the consumer. A row that fails to decode later does leave it with the rows before it.
  const int32_t code = consumer->begin(image);
  if (code != FLT_OK) return code;
  for (int32_t y = 0; y < in.height(); ++y) {
    if (!in.next(error)) return badFile(error);
    if (stored) {
      interleave(in, outBytes, out.data());
    } else if (cmyk) {
      interleaveBytes(in, 4, loaderRow.data());
      colour->convert(loaderRow.data(), false, rgb.data());
      // Row 4 is the transparency, after the four inks.
      const uint8_t* alpha = in.row(4);
      for (size_t x = 0; x < size_t(w); ++x) {
        // Widens three samples to four, with the transparency in the fourth: at 16 bits, pixel 1
        // takes bytes 6 to 11 of rgb to bytes 8 to 13 of out, and its alpha goes to 14 and 15.
        std::memcpy(out.data() + x * 4 * outBytes, rgb.data() + x * 3 * outBytes, 3 * outBytes);
        std::memcpy(out.data() + (x * 4 + 3) * outBytes, alpha + x * outBytes, outBytes);
      }
    } else {
      interleaveBytes(in, size_t(colours) + 1, loaderRow.data());
      colour->convert(loaderRow.data(), false, out.data());
    }
    const int32_t rowCode = consumer->row(out.data(), y);
    if (rowCode != FLT_OK) return rowCode;
  }
  return FLT_OK;
}

// The rows as native numbers, in the layout's order.
int32_t streamNumbers(LayerRows& in, const StoredLayout& layout, StoredConsumer* consumer,
                      std::string* error) {
  const size_t w = size_t(in.width());
  const size_t n = in.channels();
  const int16_t depth = in.depth();
  // Sized by the layout's depth, not the rows': the two differ when a 32-bit mask is given at 16
  // bits.
  std::vector<uint8_t> out(w * n * size_t(layout.depth / 8));
  const int32_t code = consumer->begin(layout);
  if (code != FLT_OK) return code;
  for (int32_t y = 0; y < in.height(); ++y) {
    if (!in.next(error)) return badFile(error);
    for (size_t c = 0; c < n; ++c) {
      const uint8_t* row = in.row(c);
      for (size_t x = 0; x < w; ++x) {
        // Steps by the stored sample size, while at counts output samples; each branch below
        // scales at by its own output size.
        const uint8_t* s = row + x * size_t(depth / 8);
        const size_t at = x * n + c;
        if (depth == 8) {
          out[at] = s[0];
        } else if (depth == 16) {
          const uint16_t v = be16(s);
          // memcpy, because out is a plain byte buffer and is not written through a wider pointer.
          std::memcpy(out.data() + at * 2, &v, 2);
        } else {
          const float v = storedFloat(s);
          if (layout.depth == 16) {
            // Converted as the transparency is: NaN as 0, clamped to 0..1.
            const uint16_t q = uint16_t(nearestNonNegative(unitSample(v) * 65535));
            std::memcpy(out.data() + at * 2, &q, 2);
          } else {
            std::memcpy(out.data() + at * 4, &v, 4);
          }
        }
      }
    }
    const int32_t rowCode = consumer->row(out.data(), y);
    if (rowCode != FLT_OK) return rowCode;
  }
  return FLT_OK;
}

// Describes rows in the order LayerRows holds them, since streamNumbers writes them in that order.
// alpha is left for the caller to set.
StoredLayout layoutOf(const LayerRows& in, int16_t depth) {
  StoredLayout l;
  l.width = in.width();
  l.height = in.height();
  l.depth = depth;
  l.samples = int32_t(in.channels());
  // At most five ids are recorded, which is what CMYK with its transparency needs.
  for (size_t i = 0; i < in.channels() && i < 5; ++i) l.sourceChannel[i] = in.id(i);
  return l;
}

}  // namespace

// The mode is tested before the depth, so an unsupported mode is named even if its depth is wrong
// as well. An empty string means the layers can be read, and LayerRows::open() tests for just
// that.
std::string layerPixelsRefusal(const LayerSet& set) {
  const int16_t m = set.colorMode;
  if (m != kModeGrayscale && m != kModeRgb && m != kModeCmyk && m != kModeLab &&
      m != kModeDuotone) {
    return "layer pixels are read from Grayscale, RGB, CMYK, Lab and Duotone documents, not from " +
           colorModeName(m) + " ones";
  }
  const bool deep = m == kModeGrayscale || m == kModeRgb;
  // 32 bits pass only for Grayscale and RGB; CMYK, Lab and Duotone stop at 16.
  if (set.depth != 8 && set.depth != 16 && !(deep && set.depth == 32)) {
    return "layer pixels of " + colorModeName(m) + " documents are read at 8" +
           (deep ? ", 16 and 32" : " and 16") + " bits, not " + std::to_string(set.depth);
  }
  return "";
}

int32_t streamLayerPixels(ByteSource& source, const LayerSet& set, int32_t index,
                          RowConsumer* consumer, std::string* error, int colourThreads) {
  // Thread failures are caught here and not in the two calls below, because only this path uses
  // ColourRows and its threads.
  try {
    LayerRows in;
    if (!in.open(source, set, index, false, error)) return kHostBadFile;
    return streamConverted(set, in, consumer, error, colourThreads);
  } catch (const std::bad_alloc&) {
    *error = "out of memory while reading the layer";
    return kHostOutOfMemory;
  } catch (const std::system_error&) {
    *error = "no thread could be started for the layer's colours";
    return kHostOutOfMemory;
  }
}

int32_t streamStoredLayerPixels(ByteSource& source, const LayerSet& set, int32_t index,
                                StoredConsumer* consumer, std::string* error) {
  try {
    LayerRows in;
    if (!in.open(source, set, index, false, error)) return kHostBadFile;
    StoredLayout layout = layoutOf(in, set.depth);
    // Holds for every layer, as LayerRows always appends a transparency row, made opaque where the
    // file has none.
    layout.alpha = true;
    return streamNumbers(in, layout, consumer, error);
  } catch (const std::bad_alloc&) {
    *error = "out of memory while reading the layer";
    return kHostOutOfMemory;
  }
}

int32_t streamLayerMask(ByteSource& source, const LayerSet& set, int32_t index, bool converted,
                        StoredConsumer* consumer, std::string* error) {
  try {
    LayerRows in;
    if (!in.open(source, set, index, true, error)) return kHostBadFile;
    // converted changes only 32-bit masks; at 8 and 16 bits the samples come out the same either
    // way.
    const int16_t depth = converted && set.depth == 32 ? 16 : set.depth;
    return streamNumbers(in, layoutOf(in, depth), consumer, error);
  } catch (const std::bad_alloc&) {
    *error = "out of memory while reading the layer's mask";
    return kHostOutOfMemory;
  }
}

}  // namespace psdhost
