// Loading a PSD file through the module: the description that fltInfo and
// the file header give, and what a load hands its consumer (the loads
// themselves are display.h's).
#ifndef PSDHOST_LOAD_H
#define PSDHOST_LOAD_H

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/bitmap.h"
#include "host/describe.h"
#include "host/module.h"
#include "psdfilter.h"

namespace psdhost {

// Called after each row or channel row: done of total units.
using Progress = std::function<void(int64_t done, int64_t total)>;

struct PsdDescription {
  // As fltInfo filled it ("None" when the data is raw); empty when fltInfo
  // refused the file. What it says only: the host takes the file's
  // geometry, depth, colour mode and compression from the file facts.
  FilterFileInfo info{};
  // The file's own description (describe.h), read whatever fltInfo said:
  // the header's geometry, channels, depth and colour mode and the
  // compression word, read once, for every decision of the host.
  FileFacts file;
  // errno of a failed open (the result is then FLT_E_OPEN).
  int openErrno = 0;
  // fltInfo's result: FLT_E_COLOR_MODE for a colour mode the module's query
  // refuses (CMYK, Multichannel, Duotone, Lab and others), which the host
  // still reads through the loader (display.h), and describePsd then
  // returns FLT_OK. info is empty then.
  int32_t infoResult = FLT_OK;
};

// Opens the file through the kernel, reads its description (describe.h) and
// runs fltInfo on it. Returns FLT_OK (also when fltInfo refuses only the
// colour mode of a file whose sections hold together: infoResult says so);
// FLT_E_OPEN; fltInfo's result when it refuses the file otherwise (d->file
// is still filled as far as the reader got); or kHostBadFile when the
// sections do not hold together (d->file.problemText says where).
int32_t describePsd(const PsdModule& module, const std::string& path, PsdDescription* out);

// The fewest bytes of image data a complete file of these facts holds: the
// used channels' planes for raw data (compression word 0); the byte-count
// table and the shortest coding of every used channel row for run-length
// data (any other word, as the module reads it).
int64_t minimumImageDataBytes(const FileFacts& f);

// What became of the white matte in a display load (display.h).
enum class MatteOutcome : uint8_t {
  kNotApplicable,   // the output has no alpha (or is a palette or 1-bit image)
  kUnblended,       // auto: the pixels show a white matte; un-blended
  kStraight,        // auto: a visible sample below 1 - alpha; stored colours kept
  kNoPartialAlpha,  // auto: no pixel with 0 < alpha < 1, so nothing to un-blend
  kForcedWhite,     // MatteMode::kWhite: un-blended
  kForcedNone,      // MatteMode::kNone: stored colours kept
};

// What a streamed load tells its consumer before the first row.
struct LoadedImage {
  int32_t width = 0;
  int32_t height = 0;
  PixelFormat format = PixelFormat::kGray8;
  // The load's palette for kBit1 (entry 0 white, 1 black, as PSD Bitmap
  // files are) and kIndexed8 (all 256 entries of the file); empty otherwise.
  std::vector<Rgb> palette;
  // Display loads (display.h) only: the transparent palette entry of an
  // Indexed image (-1 for none), and what became of the matte.
  int32_t transparentIndex = -1;
  MatteOutcome matte = MatteOutcome::kNotApplicable;
};

// Receives the rows of a streamed load. Both calls run inside the module's
// load, so they must not throw; their results go back to the module as the
// row callback's: FLT_OK goes on, any other value ends the load and becomes
// its result.
class RowConsumer {
 public:
  virtual ~RowConsumer() = default;
  // Once, with the first row, when the load has set the palette.
  virtual int32_t begin(const LoadedImage& image) = 0;
  // Row y (0, 1, ... in order), packed as a Bitmap row of the image's format.
  virtual int32_t row(const uint8_t* pixels, int32_t y) = 0;
  // Display loads with an automatic matte (display.h): row y of the first
  // pass, which only looks, before begin(). A result other than FLT_OK ends
  // the load with it (kHostCancelled for a load its caller gives up), so a
  // consumer can stop a load that has not begun to hand it rows.
  virtual int32_t looking(int32_t y) {
    (void)y;
    return FLT_OK;
  }
};

}  // namespace psdhost

#endif  // PSDHOST_LOAD_H
