// The colour room: how the stored samples of CMYK, Lab and 32-bit files
// become the sRGB samples that every host shows, with LittleCMS 2, and what
// the grey-shown modes (Duotone, Multichannel) show. The module leaves all
// colour to the host and delivers any mode's rows as stored; this is where
// they get their meaning.
//
//   CMYK 8/16     the embedded profile (resource 1039) to sRGB, relative
//                 colorimetric with black-point compensation, through a
//                 16-bit transform (8-bit transforms are optimised into
//                 coarse tables that land far off on press profiles). PSD
//                 stores CMYK inverted (0 is full ink): the input format
//                 says so. Without a usable CMYK profile, the naive formula
//                 R = (1 - C)(1 - K), G = (1 - M)(1 - K), B = (1 - Y)(1 - K),
//                 with a warning. Output at the file's depth.
//   Lab 8/16      CIE L*a*b* (D50) to sRGB with LittleCMS's built-in Lab
//                 profile, in floating point. L 0..100 over the full code
//                 range, a and b -128..127 with 128 (8 bits) or 0x8080
//                 (16 bits, LittleCMS's encoding) for 0. Output at the
//                 file's depth.
//   32-bit        linear light (IEEE floats) through the embedded RGB or
//                 grey profile, or linear sRGB without one, to sRGB or grey
//                 with sRGB's tone curve, in floating point. Before: NaN is
//                 0, +inf 1, -inf 0; after: clamped to 0..1. Output 16 bits.
//   Duotone       the stored tone values as grey; the inks are not rendered.
//   Multichannel  the first channel as grey.
//
// The white matte of a Lab or 32-bit file with transparency is un-blended
// on the stored samples, before conversion, with each channel's own white:
// L = 100 with a and b at their middle code for Lab, 1.0 for floats.
// Transforms are made once per load (one per profile pair) and applied a
// row at a time, so memory stays flat in the image's height. The converted
// picture is sRGB: hosts tag it so (srgbProfile) and never pass the source
// profile on with it.
#ifndef PSDHOST_COLOUR_H
#define PSDHOST_COLOUR_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/bitmap.h"
#include "host/describe.h"

namespace psdhost {

enum class ColourConversion : uint8_t {
  kNone,    // the stored samples are the output's (Duotone, Multichannel included)
  kCmyk,    // CMYK 8/16 -> RGB at the same depth
  kLab,     // Lab 8/16 -> RGB at the same depth
  kLinear,  // 32-bit grey or RGB -> 16-bit grey or RGB
};

// How a CMYK transform runs. kPerPixel evaluates the profile's conversion
// for every pixel (within rounding of LittleCMS's double-precision
// conversion, and slow). kTable evaluates it the same way on a grid of
// 33 x 33 x 33 x 33 stored values, to linear-light sRGB unclamped, and
// interpolates each pixel there (tetrahedral in C, M, Y, linear in K, as
// LittleCMS interpolates CMYK tables) before clipping and sRGB's curve:
// within 0.7 level (8-bit) of LittleCMS's double-precision conversion on
// the tests' press profile and on Krita's files with Ghostscript's CMYK
// profile, 1.85 on Ghostscript's SWOP profile (whose conversion bends
// inside the grid's cells); many times faster, at the cost of building the
// grid (1.2 million evaluations, 14 MiB). kAuto takes the table for images of at least
// kCmykTablePixels pixels.
enum class CmykEvaluation : uint8_t { kAuto, kPerPixel, kTable };
inline constexpr int64_t kCmykTablePixels = 4 * 33 * 33 * 33 * 33;
// The grid's memory: three floats a node and sRGB's curve of 65536 words.
inline constexpr int64_t kCmykTableBytes =
    int64_t(33) * 33 * 33 * 33 * 3 * int64_t(sizeof(float)) + 65536 * 2;

// What the host does with the file's colours, decided from its facts alone.
struct ColourPlan {
  ColourConversion conversion = ColourConversion::kNone;
  // The source is the file's own profile (CMYK and 32-bit), not a fallback.
  bool embeddedProfile = false;
  std::string profileName;  // the embedded profile's description, when it has one
  // What the colours are shown as, one sentence each ("CMYK converted to
  // sRGB from the embedded profile ..."): for info.
  std::vector<std::string> notes;
  // What a conversion falls back on, also said as a warning when converting.
  std::vector<std::string> warnings;
  // Whether the output is sRGB made by the host (to be tagged so).
  bool convertsToSrgb() const { return conversion != ColourConversion::kNone; }
};

ColourPlan colourPlan(const FileFacts& facts);

// The output's profile, made by LittleCMS: sRGB, or for a grey picture a
// grey profile with sRGB's tone curve (D50 white, as ICC grey profiles are).
std::vector<uint8_t> srgbProfile(bool grey);

// Converts the loader's interleaved rows of one load into packed rows of the
// output format (kRgb8/16, kRgba8/16, kGray16, kGrayAlpha16), the
// transparency from stored channel alphaChannel (-1 for none) appended.
class ColourRows {
 public:
  // Throws std::bad_alloc and std::system_error (threads). ready() is
  // false when LittleCMS made no transform that the plan needs. threads:
  // how many threads share each row's transform (the caller's among them),
  // each with its own copy of the transform; 1 keeps the work on the
  // caller's thread. The output is the same for any count.
  ColourRows(const FileFacts& facts, const ColourPlan& plan, PixelFormat output,
             int32_t alphaChannel, int threads = 1, CmykEvaluation cmyk = CmykEvaluation::kAuto);
  ~ColourRows();
  ColourRows(const ColourRows&) = delete;
  ColourRows& operator=(const ColourRows&) = delete;

  bool ready() const { return ready_; }

  // The white-matte look (display.h) on the stored samples of one row:
  // a visible sample outside what a blend over the channel's white can give
  // (by more than one 8-bit level) means straight colours.
  void look(const uint8_t* row);
  bool straight() const { return straight_; }
  int64_t partialPixels() const { return partial_; }

  // One row: gathered, un-blended from the white matte when asked,
  // converted and packed into out.
  void convert(const uint8_t* row, bool unblend, uint8_t* out);

 private:
  struct Transform;
  struct Workers;
  struct Table;
  // Runs the transform over width pixels, in pieces on the workers.
  void transform(const void* in, size_t inPixelBytes, void* out, size_t outPixelBytes);
  ColourConversion conversion_;
  PixelFormat output_;
  int32_t width_;
  int32_t stride_;  // used channel count
  int16_t depth_;
  int32_t colours_;       // colour channels of the stored picture
  int32_t alphaChannel_;  // -1 for none
  bool ready_ = false;
  bool straight_ = false;
  int64_t partial_ = 0;
  std::unique_ptr<Transform> transform_;
  std::unique_ptr<Workers> workers_;
  std::unique_ptr<Table> table_;  // CMYK through the grid (CmykEvaluation::kTable)
  std::vector<uint16_t> words_;   // gathered 8/16-bit samples
  std::vector<float> floats_;     // gathered 32-bit samples, or Lab values
  std::vector<float> rgb_;        // the transform's floating-point output
};

}  // namespace psdhost

#endif  // PSDHOST_COLOUR_H
