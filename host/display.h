// What a file means, as a host shows it: the composite with its transparency
// (when the file has one, see describe.h), its colours un-blended from the
// white matte that the defining editor and GIMP blend them over, and the
// outcome "no composite" for files saved without one. Every host of the
// project (psdtool, the desktop loader, the Python binding) loads through
// these calls, so that each file means the same everywhere.
//
// The white matte. A composite with transparency may store its colours
// blended over white: stored = colour x alpha + (1 - alpha), per sample, in
// the sample's own range (0..255 or 0..65535). Un-blending gives colour =
// (stored - (1 - alpha)) / alpha for 0 < alpha < 1, rounded and clamped;
// alpha 0 and alpha 1 are left alone. Other writers store straight colours,
// which un-blending would ruin. A composite blended over white never has a
// visible sample below 1 - alpha (beyond one 8-bit level of rounding), so
// MatteMode::kAuto looks at the whole composite first (a pass through the
// module that only looks, and stops at the first straight sample), then
// converts in a second pass; memory stays at a few rows.
#ifndef PSDHOST_DISPLAY_H
#define PSDHOST_DISPLAY_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/bitmap.h"
#include "host/colour.h"
#include "host/describe.h"
#include "host/load.h"
#include "host/module.h"

namespace psdhost {

enum class MatteMode : uint8_t {
  kAuto,   // un-blend when the pixels show a white matte
  kWhite,  // always un-blend
  kNone,   // never: the stored colours as they are
};

// "auto", "white", "none"; nothing for any other name.
std::optional<MatteMode> matteModeFromName(const std::string& name);
const char* matteModeName(MatteMode mode);

// "un-blended from white", "straight colours kept", ...
const char* matteOutcomeText(MatteOutcome outcome);

struct DisplayOptions {
  MatteMode matte = MatteMode::kAuto;
  // Files saved without a composite (resource 1057) are refused with
  // kHostNoComposite unless this is set; the stored placeholder is then
  // converted like any composite.
  bool allowNoComposite = false;
  // Threads that share the colour conversion of each row (colour.h), the
  // caller's among them.
  int colourThreads = 1;
  // How CMYK transforms run (colour.h).
  CmykEvaluation cmyk = CmykEvaluation::kAuto;
};

// How the stored channels become the output's samples, decided from the
// file's facts alone:
//   Bitmap 1-bit               -> kBit1 (palette white, black)
//   Grayscale 8/16             -> kGray*, or kGrayAlpha* with the transparency
//   Indexed 8                  -> kIndexed8, transparentIndex from 1047
//   RGB 8/16 (3 or more)       -> kRgb*, or kRgba* with the transparency
//   Duotone 8/16               -> kGray*, or kGrayAlpha* (the tone values)
//   Multichannel 8/16          -> kGray* (the first channel)
//   CMYK 8/16 (4 or more)      -> kRgb* converted (colour.h); its
//                                 transparency, the fifth channel, is dropped
//   Lab 8/16 (3 or more)       -> kRgb*, or kRgba*, converted
//   Grayscale and RGB 32       -> kGray16 / kRgb16 (or with alpha) converted
// Extra channels that are not the transparency are left out. The module
// delivers the first four stored channels only: a transparency channel
// beyond them cannot be shown, and transparencyDropped says so.
struct DisplayLayout {
  PixelFormat format = PixelFormat::kGray8;
  int32_t samples = 1;            // samples per output pixel
  int32_t sourceChannel[4] = {};  // the stored channel of each sample
  bool alpha = false;             // the last sample is the transparency
  int32_t transparentIndex = -1;  // Indexed: the transparent palette entry
  bool transparencyDropped = false;
  // How the stored samples become the output's (colour.h); kNone: they are
  // the output's, as sourceChannel says.
  ColourConversion conversion = ColourConversion::kNone;
};

// The layout, or nothing for a mode, depth or channel count that the host
// does not show (kHostUnsupportedLayout).
std::optional<DisplayLayout> displayLayout(const FileFacts& facts);

// What a display load refuses from the description alone, before anything
// is allocated or any output made (displayPsd refuses the same first):
// kHostNoComposite for a file saved without a composite (unless options
// allow it), kHostCompressedData for ZIP-coded image data,
// kHostUnsupportedLayout for a mode, depth or channel count not shown;
// FLT_OK otherwise.
int32_t displayRefusal(const PsdDescription& d, const DisplayOptions& options);

// ---- Row-level matte work, on packed rows of kGrayAlpha8/16 or kRgba8/16
// (the alpha sample last, 16-bit samples high byte first). -----------------

// Looks at rows for signs of straight colours.
class MatteScan {
 public:
  explicit MatteScan(PixelFormat format);
  void look(const uint8_t* row, int32_t width);
  // The same, pixel by pixel, as the plain statement of the rule that the
  // 8-bit loop of look() is checked against. It stops counting partly
  // transparent pixels at the first straight one; look() counts the row.
  void lookReference(const uint8_t* row, int32_t width);
  // A visible colour sample below 1 - alpha by more than one 8-bit level was
  // seen: the colours are straight.
  bool straight() const { return straight_; }
  // Pixels seen so far with 0 < alpha < 1.
  int64_t partialPixels() const { return partial_; }

 private:
  int32_t colours_;
  bool sixteen_;
  bool straight_ = false;
  int64_t partial_ = 0;
};

// Un-blends rows from white in place. 8-bit rows go through a 64 KiB table
// made once; 16-bit rows are computed sample by sample.
class Unblender {
 public:
  explicit Unblender(PixelFormat format);
  void apply(uint8_t* row, int32_t width) const;

 private:
  int32_t colours_;
  bool sixteen_;
  std::vector<uint8_t> table_;  // [alpha][stored], 8-bit rows only
};

// The plain computation that the table and the row loop are checked
// against: round((stored - (max - alpha)) x max / alpha), clamped to 0..max,
// for 0 < alpha < max; stored itself for alpha 0 and max.
uint16_t unblendSample(uint32_t stored, uint32_t alpha, uint32_t max);
// A whole packed row, sample by sample through unblendSample.
void unblendRowReference(PixelFormat format, uint8_t* row, int32_t width);

// ---- Loads ----------------------------------------------------------------

// Streams the described file to the consumer as the host shows it: rows in
// displayLayout(d.file).format, un-blended as options.matte and the pixels
// say. Before anything is loaded: displayRefusal()'s refusals, then
// kHostEmptyImage, kHostTooLarge and FLT_E_READ for a file far shorter
// than its image (checkImageSize). begin() receives the image with its palette, transparentIndex
// and matte outcome, once the look pass (if any) is over; during the look
// pass, consumer->looking() is asked at each row. progress counts the rows
// of both passes. A matte outcome is also stored in *outcome when
// given, even when the load fails later.
int32_t displayPsd(const PsdModule& module, const std::string& path, const PsdDescription& d,
                   const DisplayOptions& options, RowConsumer* consumer,
                   const Progress& progress = {}, MatteOutcome* outcome = nullptr);

}  // namespace psdhost

#endif  // PSDHOST_DISPLAY_H
