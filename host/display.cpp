/*
 * Turns the composite of a PSD into rows of displayable pixels for a consumer, loading it through
 * the module once or twice. displayLayout picks the pixel format and the stored channels that feed
 * it, and displayRefusal turns down files that cannot be shown. With a transparency channel and
 * the auto matte, a first load only looks for colours too dark to have been blended over white.
 * That verdict sets up the second load, where each row is un-blended or left alone and handed on.
 * One DisplaySink serves both loads, so it has to be switched with startLooking or startConverting
 * before each.
 */
#include "host/display.h"

#include <cstring>
#include <new>
#include <system_error>

#include "host/load_internal.h"
#include "host/result.h"

namespace psdhost {

namespace {

bool hasAlpha(PixelFormat f) {
  return f == PixelFormat::kRgba8 || f == PixelFormat::kRgba16 || f == PixelFormat::kGrayAlpha8 ||
         f == PixelFormat::kGrayAlpha16;
}

// 16-bit samples are read high byte first, the order in which unblendRowReference writes them
// back.
uint32_t sampleAt(const uint8_t* p, bool sixteen) {
  return sixteen ? (uint32_t(p[0]) << 8) | p[1] : p[0];
}

// The row callback of a display load: takes the layout's channels out of the
// module's interleaved row, then either looks at the row (the first pass) or
// un-blends it as decided and hands it on (the second).
class DisplaySink : public SinkRows {
 public:
  // The sink copies the layout but only refers to colour and progress, so both must outlive it.
  DisplaySink(const PsdDescription& d, const DisplayLayout& layout, const Progress& progress,
              int64_t progressTotal, ColourRows* colour)
      : SinkRows(d, layout.format),
        layout_(layout),
        colour_(colour),
        progress_(progress),
        progressTotal_(progressTotal),
        scan_(layout.format) {
    image_.transparentIndex = layout.transparentIndex;
  }

  // Partly transparent pixels that the look pass saw.
  int64_t partialPixels() const {
    // With a colour conversion the look pass feeds colour_ and leaves scan_ untouched, so the
    // count has to come from whichever of the two saw the rows.
    return colour_ != nullptr ? colour_->partialPixels() : scan_.partialPixels();
  }
  LoadedImage& image() { return image_; }

  // The first pass: rows are looked at, nothing is handed on (consumer is
  // asked at each row whether to go on).
  void startLooking(RowConsumer* consumer) {
    // Only the row count starts afresh here; what scan_ has gathered is kept, so a sink is good
    // for one look pass.
    looking_ = true;
    consumer_ = consumer;
    rowsReceived_ = 0;
  }
  // The second: rows are handed to consumer, un-blended when unblend is set
  // (through unblender, or by the colour conversion).
  void startConverting(RowConsumer* consumer, bool unblend, const Unblender* unblender) {
    looking_ = false;
    consumer_ = consumer;
    unblend_ = unblend;
    unblender_ = unblender;
    rowsReceived_ = 0;
    // For a height of 100 the total is 200 with a look pass and 100 without, so the count resumes
    // at 100 or starts at 0.
    progressDone_ = progressTotal_ - image_.height;  // a look pass that stopped early counts whole
  }

  // userData is the sink's address, as runLoad passed it.
  static int32_t FLT_CALL callback(intptr_t userData, BitmapDescriptor* bitmap, uint8_t* row,
                                   int32_t, int32_t rowIndex, int32_t, intptr_t) {
    return reinterpret_cast<DisplaySink*>(userData)->accept(bitmap, row, rowIndex);
  }

 private:
  // Handles one row for either pass. Whatever it returns other than FLT_OK comes back to
  // displayPsd as the result of the load, which is how a consumer's refusal or an early stop gets
  // out.
  int32_t accept(const BitmapDescriptor* bitmap, const uint8_t* row, int32_t rowIndex) {
    if (!due(rowIndex)) return kHostBadRow;
    // Without a conversion the wanted samples are gathered in pixels_ for both passes. With one,
    // colour_ works on the module's row itself and pixels_ is filled only by convert.
    if (colour_ == nullptr) {
      unpackRow(row, size_t(stride_), channelRow_, layout_.format, layout_.sourceChannel,
                image_.width, pixels_.data());
    }
    if (looking_) {
      // The consumer is asked before the row is scanned, so it can cancel during a pass that hands
      // it nothing.
      const int32_t asked = consumer_->looking(rowIndex);
      if (asked != FLT_OK) return asked;
      if (colour_ != nullptr) {
        colour_->look(row);
        // One straight sample settles the question for the whole image, so the rest of the rows
        // need not be loaded.
        if (colour_->straight()) return kHostStopped;
      } else {
        scan_.look(pixels_.data(), image_.width);
        if (scan_.straight()) return kHostStopped;
      }
    } else {
      // The image is announced in the converting pass only, ahead of its first row; a look pass
      // must leave the consumer without a begun image.
      if (rowIndex == 0) {
        const int32_t result = beginImage(bitmap, &image_, consumer_);
        if (result != FLT_OK) return result;
      }
      if (colour_ != nullptr) {
        // convert does the un-blending itself, which is why displayPsd builds no Unblender when
        // there is a conversion.
        colour_->convert(row, unblend_, pixels_.data());
      } else if (unblender_ != nullptr) {
        unblender_->apply(pixels_.data(), image_.width);
      }
      const int32_t result = consumer_->row(pixels_.data(), rowIndex);
      if (result != FLT_OK) return result;
    }
    // Counted only once the row is fully dealt with; displayPsd compares the count with the file's
    // height to detect a load that ended short.
    ++rowsReceived_;
    ++progressDone_;
    if (progress_) progress_(progressDone_, progressTotal_);
    return FLT_OK;
  }

  DisplayLayout layout_;
  ColourRows* colour_;  // converts the samples of a CMYK, Lab or 32-bit file
  const Progress& progress_;
  int64_t progressTotal_;
  int64_t progressDone_ = 0;
  bool looking_ = false;
  RowConsumer* consumer_ = nullptr;
  bool unblend_ = false;
  const Unblender* unblender_ = nullptr;
  MatteScan scan_;
};

int32_t runLoad(const PsdModule& module, const std::string& path, const PsdDescription& d,
                PixelFormat format, DisplaySink* sink) {
  return runModuleLoad(module, path, d, format, sink->bytesPerLine(), &DisplaySink::callback,
                       reinterpret_cast<intptr_t>(sink));
}

}  // namespace

std::optional<MatteMode> matteModeFromName(const std::string& name) {
  if (name == "auto") return MatteMode::kAuto;
  if (name == "white") return MatteMode::kWhite;
  if (name == "none") return MatteMode::kNone;
  return std::nullopt;
}

const char* matteModeName(MatteMode mode) {
  switch (mode) {
    case MatteMode::kAuto:
      return "auto";
    case MatteMode::kWhite:
      return "white";
    case MatteMode::kNone:
      return "none";
  }
  return "?";
}

const char* matteOutcomeText(MatteOutcome outcome) {
  switch (outcome) {
    case MatteOutcome::kNotApplicable:
      return "no transparency";
    case MatteOutcome::kUnblended:
      return "un-blended from white";
    case MatteOutcome::kStraight:
      return "straight colours, kept";
    case MatteOutcome::kNoPartialAlpha:
      return "no partly transparent pixel";
    case MatteOutcome::kForcedWhite:
      return "un-blended from white (forced)";
    case MatteOutcome::kForcedNone:
      return "stored colours kept (forced)";
  }
  return "?";
}

// Bitmap, Indexed, Multichannel and CMYK return early without alpha; the other modes share the
// end, where the transparency channel is added after the colours. An 8-bit RGB file with
// transparency in channel 3 gets sources 0, 1, 2, 3, four samples and kRgba8. No value means that
// the combination of mode, depth and channel count cannot be shown.
std::optional<DisplayLayout> displayLayout(const FileFacts& f) {
  DisplayLayout l;
  const bool eightOrSixteen = f.depth == 8 || f.depth == 16;
  // 32-bit floats are shown at 16 bits.
  const bool sixteen = f.depth == 16 || f.depth == 32;
  if (f.channels < 1) return std::nullopt;
  int32_t colours = 0;
  switch (f.colorMode) {
    case kModeBitmap:
      if (f.depth != 1) return std::nullopt;
      l.format = PixelFormat::kBit1;
      l.samples = 1;
      return l;
    case kModeIndexed:
      if (f.depth != 8) return std::nullopt;
      l.format = PixelFormat::kIndexed8;
      l.samples = 1;
      if (f.transparentIndex) l.transparentIndex = *f.transparentIndex;
      return l;
    case kModeGrayscale:
    case kModeDuotone:
      // 32 bits are accepted for Grayscale but not for Duotone.
      if (!eightOrSixteen && !(f.depth == 32 && f.colorMode == kModeGrayscale)) return std::nullopt;
      colours = 1;
      break;
    case kModeMultichannel:
      // The first channel as grey: every channel is a colour channel
      // (describe.h), so there is no transparency.
      if (!eightOrSixteen) return std::nullopt;
      l.format = sixteen ? PixelFormat::kGray16 : PixelFormat::kGray8;
      l.samples = 1;
      return l;
    case kModeRgb:
      if ((!eightOrSixteen && f.depth != 32) || f.channels < 3) return std::nullopt;
      colours = 3;
      break;
    case kModeCmyk:
      if (!eightOrSixteen || f.channels < 4) return std::nullopt;
      l.conversion = ColourConversion::kCmyk;
      l.format = sixteen ? PixelFormat::kRgb16 : PixelFormat::kRgb8;
      l.samples = 3;
      // CMYK is shown as plain RGB, so a transparency channel is reported as dropped instead of
      // being carried along.
      l.transparencyDropped = f.transparencyChannel >= 0;
      return l;
    case kModeLab:
      if (!eightOrSixteen || f.channels < 3) return std::nullopt;
      l.conversion = ColourConversion::kLab;
      colours = 3;
      break;
    default:
      return std::nullopt;
  }
  // Only Grayscale and RGB get here with 32 bits, so this never replaces the Lab conversion.
  if (f.depth == 32) l.conversion = ColourConversion::kLinear;
  for (int32_t c = 0; c < colours; ++c) l.sourceChannel[c] = c;
  l.samples = colours;
  const int32_t t = f.transparencyChannel;
  // Only a channel index below 4 is used as alpha. A grey file with transparency in channel 2 gets
  // sources 0 and 2; an RGB file with it in channel 4 loses it and is marked so.
  if (t >= colours && t < 4 && t < f.channels) {
    l.alpha = true;
    l.sourceChannel[colours] = t;
    l.samples = colours + 1;
  } else if (t >= 0) {
    l.transparencyDropped = true;
  }
  if (colours == 1) {
    l.format = l.alpha ? (sixteen ? PixelFormat::kGrayAlpha16 : PixelFormat::kGrayAlpha8)
                       : (sixteen ? PixelFormat::kGray16 : PixelFormat::kGray8);
  } else {
    l.format = l.alpha ? (sixteen ? PixelFormat::kRgba16 : PixelFormat::kRgba8)
                       : (sixteen ? PixelFormat::kRgb16 : PixelFormat::kRgb8);
  }
  return l;
}

MatteScan::MatteScan(PixelFormat format)
    : colours_(hasAlpha(format) ? samplesPerPixel(format) - 1 : 0),
      sixteen_(isSixteenBit(format)) {}

// Blending over white gives at least max - alpha, even for black, so a clearly lower sample proves
// that the colours are straight. With alpha 100 the floor is 155 and the limit 154: a sample of
// 153 is straight, 154 is still put down to rounding.
void MatteScan::look(const uint8_t* row, int32_t width) {
  if (colours_ == 0 || straight_) return;
  if (sixteen_) {
    lookReference(row, width);
    return;
  }
  // 8 bits: a sample is straight when it lies below 255 - alpha - 1, that
  // is below limit[alpha] = 254 - alpha for 0 < alpha < 255 (0 otherwise,
  // which no sample is below). One pass without branches per pixel.
  static const auto tables = [] {
    struct {
      uint8_t limit[256];
      uint8_t partial[256];
    } t{};
    // Alpha 0 and 255 keep zeros in both tables, so such pixels neither count as partial nor prove
    // anything.
    for (int a = 1; a < 255; ++a) {
      t.limit[a] = uint8_t(254 - a);
      t.partial[a] = 1;
    }
    return t;
  }();
  const size_t pixelBytes = size_t(colours_) + 1;
  const uint8_t* p = row;
  const uint8_t* const end = row + size_t(width) * pixelBytes;
  uint32_t below = 0;
  int64_t partial = 0;
  if (colours_ == 3) {
    for (; p != end; p += 4) {
      const uint8_t limit = tables.limit[p[3]];
      below |= uint32_t(p[0] < limit) | uint32_t(p[1] < limit) | uint32_t(p[2] < limit);
      partial += tables.partial[p[3]];
    }
  } else {
    for (; p != end; p += 2) {
      below |= uint32_t(p[0] < tables.limit[p[1]]);
      partial += tables.partial[p[1]];
    }
  }
  // The whole row is counted even when it holds a straight sample, whereas lookReference stops at
  // that pixel. The difference does not show, since displayPsd asks for the count only when
  // nothing straight was found.
  partial_ += partial;
  straight_ = below != 0;
}

// The same test written pixel by pixel for both depths; look uses it for 16-bit rows. The limits
// in look must keep agreeing with it.
void MatteScan::lookReference(const uint8_t* row, int32_t width) {
  if (colours_ == 0 || straight_) return;
  const uint32_t max = sixteen_ ? 65535 : 255;
  const uint32_t slack = sixteen_ ? 257 : 1;  // one 8-bit level
  const size_t bytes = sixteen_ ? 2 : 1;
  const size_t pixelBytes = size_t(colours_ + 1) * bytes;
  for (int32_t x = 0; x < width; ++x) {
    const uint8_t* p = row + size_t(x) * pixelBytes;
    const uint32_t alpha = sampleAt(p + size_t(colours_) * bytes, sixteen_);
    if (alpha == 0 || alpha == max) continue;
    ++partial_;
    const uint32_t floor = max - alpha;  // where a colour blended over white starts
    for (int32_t c = 0; c < colours_; ++c) {
      // The slack is added to the sample because floor - slack could wrap: at 16 bits an alpha of
      // 65500 gives a floor of 35, less than the slack of 257.
      if (sampleAt(p + size_t(c) * bytes, sixteen_) + slack < floor) {
        straight_ = true;
        return;
      }
    }
  }
}

// Undoes a blend over white: colour = (stored - (max - alpha)) * max / alpha, rounded to nearest.
// For stored 205, alpha 100 and max 255, 50 lies above the floor of 155, and (50 * 255 * 2 + 100)
// / 200 gives 128.
uint16_t unblendSample(uint32_t stored, uint32_t alpha, uint32_t max) {
  // An opaque sample has no white in it, and alpha 0 would divide by zero; both keep the stored
  // value.
  if (alpha == 0 || alpha >= max) return uint16_t(stored);
  const int64_t above = int64_t(stored) - int64_t(max - alpha);
  // Samples under the floor, which rounding or a forced un-blend can bring, become 0 instead of
  // going negative.
  if (above <= 0) return 0;
  const int64_t colour = (above * int64_t(max) * 2 + alpha) / (2 * int64_t(alpha));
  return uint16_t(colour > int64_t(max) ? max : colour);
}

// Works in place and changes only the colour samples; alpha is the last sample of the pixel and
// stays as stored.
void unblendRowReference(PixelFormat format, uint8_t* row, int32_t width) {
  if (!hasAlpha(format)) return;
  const bool sixteen = isSixteenBit(format);
  const uint32_t max = sixteen ? 65535 : 255;
  const size_t bytes = sixteen ? 2 : 1;
  const int32_t colours = samplesPerPixel(format) - 1;
  for (int32_t x = 0; x < width; ++x) {
    uint8_t* p = row + size_t(x) * size_t(colours + 1) * bytes;
    const uint32_t alpha = sampleAt(p + size_t(colours) * bytes, sixteen);
    for (int32_t c = 0; c < colours; ++c) {
      uint8_t* s = p + size_t(c) * bytes;
      const uint16_t v = unblendSample(sampleAt(s, sixteen), alpha, max);
      if (sixteen) {
        s[0] = uint8_t(v >> 8);
        s[1] = uint8_t(v);
      } else {
        s[0] = uint8_t(v);
      }
    }
  }
}

Unblender::Unblender(PixelFormat format)
    : colours_(hasAlpha(format) ? samplesPerPixel(format) - 1 : 0), sixteen_(isSixteenBit(format)) {
  // Only 8-bit formats get a table, 64 KiB indexed by alpha * 256 + stored sample. The allocation
  // can throw, which displayPsd catches.
  if (colours_ == 0 || sixteen_) return;
  table_.resize(256 * 256);
  for (uint32_t a = 0; a < 256; ++a) {
    for (uint32_t s = 0; s < 256; ++s) table_[a * 256 + s] = uint8_t(unblendSample(s, a, 255));
  }
}

void Unblender::apply(uint8_t* row, int32_t width) const {
  if (colours_ == 0) return;
  if (sixteen_) {
    // The format can be rebuilt from the colour count because 16-bit formats with alpha have
    // either three colours or one.
    unblendRowReference(colours_ == 3 ? PixelFormat::kRgba16 : PixelFormat::kGrayAlpha16, row,
                        width);
    return;
  }
  const uint8_t* table = table_.data();
  const size_t pixelBytes = size_t(colours_) + 1;
  uint8_t* p = row;
  uint8_t* const end = row + size_t(width) * pixelBytes;
  if (colours_ == 3) {
    for (; p != end; p += 4) {
      const uint8_t alpha = p[3];
      if (alpha == 0 || alpha == 255) continue;
      const uint8_t* t = table + size_t(alpha) * 256;
      p[0] = t[p[0]];
      p[1] = t[p[1]];
      p[2] = t[p[2]];
    }
  } else {
    // No test for alpha 0 or 255 is needed: unblendSample returns the sample itself there, so
    // those table rows change nothing.
    for (; p != end; p += 2) p[0] = table[size_t(p[1]) * 256 + p[0]];
  }
}

// The order decides which reason is given when several apply. displayPsd calls this first and
// relies on it when it uses the layout without checking it again.
int32_t displayRefusal(const PsdDescription& d, const DisplayOptions& options) {
  if (!d.file.compositePresent() && !options.allowNoComposite) return kHostNoComposite;
  if (isZipCompression(d.file.compression)) return kHostCompressedData;
  if (!displayLayout(d.file)) return kHostUnsupportedLayout;
  return FLT_OK;
}

int32_t displayPsd(const PsdModule& module, const std::string& path, const PsdDescription& d,
                   const DisplayOptions& options, RowConsumer* consumer, const Progress& progress,
                   MatteOutcome* outcome) {
  int32_t result = displayRefusal(d, options);
  if (result != FLT_OK) return result;
  const std::optional<DisplayLayout> layout = displayLayout(d.file);
  result = checkImageSize(path, d);
  if (result != FLT_OK) return result;

  // Only an auto matte with alpha has something to find out; it costs a second load, so the
  // progress total doubles.
  const bool look = layout->alpha && options.matte == MatteMode::kAuto;
  // One conversion (and so one transform) for both passes of the load.
  std::optional<ColourRows> colour;
  // Declared after colour, to which it keeps a pointer, so that it is destroyed first.
  std::optional<DisplaySink> sink;
  std::optional<Unblender> unblender;
  try {
    if (layout->conversion != ColourConversion::kNone) {
      // Alpha is the last of the layout's samples, so its stored channel is the last source; -1
      // tells the conversion that there is none.
      colour.emplace(d.file, colourPlan(d.file), layout->format,
                     layout->alpha ? layout->sourceChannel[layout->samples - 1] : -1,
                     options.colourThreads, options.cmyk);
      if (!colour->ready()) return kHostNoTransform;
    }
    sink.emplace(d, *layout, progress, int64_t(d.file.height) * (look ? 2 : 1),
                 colour ? &*colour : nullptr);
  } catch (const std::bad_alloc&) {
    return kHostOutOfMemory;
  } catch (const std::system_error&) {
    return kHostOutOfMemory;  // no thread could be started
  }
  if (sink->bytesPerLine() < 0) return kHostOutOfMemory;

  MatteOutcome matte = MatteOutcome::kNotApplicable;
  if (layout->alpha) {
    switch (options.matte) {
      case MatteMode::kWhite:
        matte = MatteOutcome::kForcedWhite;
        break;
      case MatteMode::kNone:
        matte = MatteOutcome::kForcedNone;
        break;
      case MatteMode::kAuto:
        sink->startLooking(consumer);
        result = runLoad(module, path, d, layout->format, &*sink);
        // Here kHostStopped is an answer, not a failure: accept returns it once a straight sample
        // turns up.
        if (result == kHostStopped) {
          matte = MatteOutcome::kStraight;
        } else if (result != FLT_OK) {
          // A load that failed or came up short has not shown every row, so no matte is concluded
          // from it.
          return result;
        } else if (sink->rowsReceived() != d.file.height) {
          return kHostBadRow;
        } else {
          matte =
              sink->partialPixels() == 0 ? MatteOutcome::kNoPartialAlpha : MatteOutcome::kUnblended;
        }
        break;
    }
  }
  // Set before the second load, so the caller has the outcome even if that load fails; the returns
  // above leave it untouched.
  if (outcome != nullptr) *outcome = matte;
  // kNoPartialAlpha needs no un-blending, since samples under alpha 0 or full alpha would come out
  // unchanged.
  const bool unblend = matte == MatteOutcome::kUnblended || matte == MatteOutcome::kForcedWhite;
  if (unblend && !colour) {
    try {
      unblender.emplace(layout->format);
    } catch (const std::bad_alloc&) {
      return kHostOutOfMemory;
    }
  }
  // Has to precede the second load, whose first row passes the image to beginImage.
  sink->image().matte = matte;
  sink->startConverting(consumer, unblend, unblender ? &*unblender : nullptr);
  result = runLoad(module, path, d, layout->format, &*sink);
  // The consumer may already hold rows when this fails, so only FLT_OK means that it received the
  // whole picture.
  if (result == FLT_OK && sink->rowsReceived() != d.file.height) result = kHostBadRow;
  return result;
}

}  // namespace psdhost
