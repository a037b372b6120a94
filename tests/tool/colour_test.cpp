// The colour room (host/colour.h) through the module: CMYK, Lab, 32-bit,
// Duotone and Multichannel files built here, loaded by the display load and
// compared pixel by pixel with LittleCMS called directly on the same samples
// in double precision, without optimisation; the sample gathering against
// its plain reference; the white matte of Lab and 32-bit files; fallbacks.
#include <gtest/gtest.h>
#include <lcms2.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "host/colour.h"
#include "host/display.h"
#include "host/load.h"
#include "host/result.h"
#include "host/samples.h"
#include "host/stored.h"
#include "tests/support/cmyk_profile.h"
#include "tests/support/plain_load.h"
#include "tests/support/psd_builder.h"
#include "tests/tool/module_fixture.h"

namespace {

using psdhost::PixelFormat;
using testpsd::Bytes;

// ---- the gathering of interleaved samples ----------------------------------

TEST(Samples, TheFastGatheringMatchesTheReference) {
  std::mt19937 rng(7);
  for (int32_t stride = 1; stride <= 4; ++stride) {
    for (int32_t width : {1, 2, 7, 37}) {
      for (int16_t depth : {8, 16, 32}) {
        Bytes row(size_t(width) * size_t(stride) * size_t(depth / 8));
        for (uint8_t& b : row) b = uint8_t(rng());
        const size_t n = size_t(width) * size_t(stride);
        if (depth == 32) {
          std::vector<float> fast(n), plain(n);
          psdhost::gatherFloats(row.data(), stride, width, fast.data());
          psdhost::gatherFloatsReference(row.data(), stride, width, plain.data());
          EXPECT_EQ(std::memcmp(fast.data(), plain.data(), n * 4), 0) << stride << " " << width;
        } else {
          std::vector<uint16_t> fast(n), plain(n);
          psdhost::gatherWords(row.data(), stride, depth, width, fast.data());
          psdhost::gatherWordsReference(row.data(), stride, depth, width, plain.data());
          EXPECT_EQ(fast, plain) << stride << " " << width << " " << depth;
        }
      }
    }
  }
}

TEST(Samples, SixteenAndThirtyTwoBitSamplesAreGatheredAStrideApart) {
  // Two channels, two pixels: channel 0 = 0x0102, 0x0304; channel 1 =
  // 0xA0B0, 0xC0D0, interleaved byte by byte.
  const uint8_t words[] = {0x01, 0xA0, 0x02, 0xB0, 0x03, 0xC0, 0x04, 0xD0};
  uint16_t w[4];
  psdhost::gatherWordsReference(words, 2, 16, 2, w);
  EXPECT_EQ(std::vector<uint16_t>(w, w + 4),
            (std::vector<uint16_t>{0x0102, 0xA0B0, 0x0304, 0xC0D0}));
  // One channel of 1.5f (0x3FC00000) and one of -2.0f (0xC0000000).
  const uint8_t floats[] = {0x3F, 0xC0, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00};
  float f[2];
  psdhost::gatherFloatsReference(floats, 2, 1, f);
  EXPECT_EQ(f[0], 1.5f);
  EXPECT_EQ(f[1], -2.0f);
}

// ---- the reference: LittleCMS in double precision --------------------------

struct Profile {
  cmsHPROFILE h;
  explicit Profile(cmsHPROFILE p) : h(p) {}
  ~Profile() { cmsCloseProfile(h); }
};

Bytes profileBytes(cmsHPROFILE p) {
  cmsUInt32Number size = 0;
  cmsSaveProfileToMem(p, nullptr, &size);
  Bytes b(size);
  cmsSaveProfileToMem(p, b.data(), &size);
  return b;
}

cmsHPROFILE linearSrgb() {
  const cmsCIExyY d65 = {0.3127, 0.3290, 1.0};
  const cmsCIExyYTRIPLE primaries = {{0.64, 0.33, 1.0}, {0.30, 0.60, 1.0}, {0.15, 0.06, 1.0}};
  cmsToneCurve* linear = cmsBuildGamma(nullptr, 1.0);
  cmsToneCurve* curves[3] = {linear, linear, linear};
  cmsHPROFILE p = cmsCreateRGBProfile(&d65, &primaries, curves);
  cmsFreeToneCurve(linear);
  return p;
}

cmsHPROFILE greyProfile(bool linear) {
  const cmsFloat64Number params[5] = {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045};
  cmsToneCurve* curve =
      linear ? cmsBuildGamma(nullptr, 1.0) : cmsBuildParametricToneCurve(nullptr, 4, params);
  cmsHPROFILE p = cmsCreateGrayProfile(cmsD50_xyY(), curve);
  cmsFreeToneCurve(curve);
  return p;
}

// A transform of doubles, made with nothing optimised away.
struct Reference {
  cmsHTRANSFORM t;
  Reference(cmsHPROFILE in, cmsUInt32Number inFormat, cmsHPROFILE out, cmsUInt32Number outFormat)
      : t(cmsCreateTransform(
            in, inFormat, out, outFormat, INTENT_RELATIVE_COLORIMETRIC,
            cmsFLAGS_BLACKPOINTCOMPENSATION | cmsFLAGS_NOOPTIMIZE | cmsFLAGS_NOCACHE)) {}
  ~Reference() { cmsDeleteTransform(t); }
};

// ---- fixtures ---------------------------------------------------------------

constexpr int32_t kWidth = 61;
constexpr int32_t kRows = 9;

// Stored samples of every channel: samples[c][y * width + x], in the file's
// own range (0..255, 0..65535) or as floats.
struct Samples {
  std::vector<std::vector<uint32_t>> words;
  std::vector<std::vector<float>> floats;
};

Samples randomSamples(int32_t channels, int16_t depth, uint32_t seed) {
  std::mt19937 rng(seed);
  Samples s;
  const size_t n = size_t(kWidth) * kRows;
  const uint32_t max = depth == 8 ? 255 : 65535;
  for (int32_t c = 0; c < channels; ++c) {
    if (depth == 32) {
      std::vector<float> v(n);
      for (float& x : v) x = std::uniform_real_distribution<float>(0.0f, 1.0f)(rng);
      s.floats.push_back(v);
    } else {
      std::vector<uint32_t> v(n);
      for (uint32_t& x : v) x = rng() % (max + 1);
      // The first row: the extremes and the middle, every channel alike.
      for (int32_t x = 0; x < kWidth; ++x) v[size_t(x)] = std::array{0u, max, max / 2 + 1}[x % 3];
      s.words.push_back(v);
    }
  }
  return s;
}

// LittleCMS's conversion of CMYK samples through a profile to sRGB in double
// precision (Reference): R, G, B on 0..1 a pixel. PSD stores CMYK inverted:
// ink percent = 100 x (1 - stored / max).
std::vector<double> cmykReference(const Bytes& profile, const Samples& s, int16_t depth) {
  Profile cmyk(cmsOpenProfileFromMem(profile.data(), cmsUInt32Number(profile.size())));
  Profile srgb(cmsCreate_sRGBProfile());
  Reference ref(cmyk.h, TYPE_CMYK_DBL, srgb.h, TYPE_RGB_DBL);
  const size_t n = size_t(kWidth) * kRows;
  std::vector<double> expected(n * 3);
  const double max = depth == 8 ? 255 : 65535;
  for (size_t i = 0; i < n; ++i) {
    double ink[4];
    for (int c = 0; c < 4; ++c) ink[c] = 100 * (1 - s.words[size_t(c)][i] / max);
    cmsDoTransform(ref.t, ink, &expected[i * 3], 1);
  }
  return expected;
}

Bytes planeOf(const Samples& s, int32_t c, int16_t depth) {
  Bytes b;
  const size_t n = size_t(kWidth) * kRows;
  for (size_t i = 0; i < n; ++i) {
    if (depth == 8) {
      b.push_back(uint8_t(s.words[size_t(c)][i]));
    } else if (depth == 16) {
      testpsd::putBe16(b, uint16_t(s.words[size_t(c)][i]));
    } else {
      uint32_t bits;
      std::memcpy(&bits, &s.floats[size_t(c)][i], 4);
      testpsd::putBe32(b, bits);
    }
  }
  return b;
}

testpsd::PsdFile fileOf(int16_t mode, int16_t depth, const Samples& s, const Bytes& profile,
                        uint16_t compression = 1) {
  const int32_t channels = int32_t(depth == 32 ? s.floats.size() : s.words.size());
  testpsd::PsdFile f = testpsd::shape(mode, depth, int16_t(channels), kRows, kWidth, compression);
  if (!profile.empty()) f.imageResources = testpsd::resource(1039, profile);
  for (int32_t c = 0; c < channels; ++c) f.planes.push_back(planeOf(s, c, depth));
  return f;
}

// Output sample of pixel i, colour c, on an 8-bit scale.
double outputLevel(const psdhost::Bitmap& b, size_t i, int32_t c) {
  const int32_t samples = psdhost::samplesPerPixel(b.format());
  const size_t x = i % size_t(kWidth), y = i / size_t(kWidth);
  const uint8_t* row = b.row(int32_t(y));
  if (psdhost::isSixteenBit(b.format())) {
    const uint8_t* p = row + (x * size_t(samples) + size_t(c)) * 2;
    return ((p[0] << 8) | p[1]) / 257.0;
  }
  return row[x * size_t(samples) + size_t(c)];
}

class ColourTest : public psdhosttest::ModuleFileTest {
 protected:
  psdhost::Bitmap load(const testpsd::PsdFile& f, psdhost::DisplayOptions options = {},
                       psdhost::LoadedImage* image = nullptr) {
    psdhost::PsdDescription d;
    EXPECT_EQ(writeAndDescribe(f, &d), FLT_OK);
    psdhost::Bitmap b;
    EXPECT_EQ(psdhosttest::displayPsdBitmap(*module_, path_, d, options, &b, image), FLT_OK);
    return b;
  }

  // The largest difference, in 8-bit levels, of the loaded bitmap from the
  // reference (expected[i * colours + c] on 0..1) over every pixel; the
  // count of samples compared goes to compared.
  static double largestDifference(const psdhost::Bitmap& b, const std::vector<double>& expected,
                                  int32_t colours, size_t* compared) {
    double largest = 0;
    const size_t n = size_t(kWidth) * kRows;
    for (size_t i = 0; i < n; ++i) {
      for (int32_t c = 0; c < colours; ++c) {
        const double want = std::clamp(expected[i * size_t(colours) + size_t(c)], 0.0, 1.0) * 255;
        largest = std::max(largest, std::abs(outputLevel(b, i, c) - want));
        ++*compared;
      }
    }
    return largest;
  }
};

void report(const char* what, size_t compared, double largest) {
  std::printf("[ colour   ] %-32s %6zu samples, largest difference %.3f levels (8-bit)\n", what,
              compared, largest);
}

// ---- CMYK -------------------------------------------------------------------

TEST_F(ColourTest, CmykConvertsThroughTheEmbeddedProfileWithinTwoLevels) {
  const Bytes press = testpsd::cmykPressProfile();
  for (int16_t depth : {8, 16}) {
    const Samples s = randomSamples(4, depth, 11 + uint32_t(depth));
    const psdhost::Bitmap b = load(fileOf(4, depth, s, press));
    ASSERT_EQ(b.format(), depth == 8 ? PixelFormat::kRgb8 : PixelFormat::kRgb16);
    const std::vector<double> expected = cmykReference(press, s, depth);
    size_t compared = 0;
    const double largest = largestDifference(b, expected, 3, &compared);
    report(depth == 8 ? "CMYK 8, press profile" : "CMYK 16, press profile", compared, largest);
    // Within rounding of the profile's own conversion (two levels at most).
    EXPECT_LE(largest, depth == 8 ? 0.51 : 0.01) << depth;
  }
}

// Rows shared among threads, each with its own transform, give the same
// bytes as one thread: CMYK and RGB 32 rows wide enough for several pieces.
TEST_F(ColourTest, ThreadsShareARowWithoutChangingIt) {
  const Bytes press = testpsd::cmykPressProfile();
  std::mt19937 rng(3);
  struct Case {
    int16_t mode, depth, channels;
    Bytes profile;
  };
  for (const Case& c : {Case{4, 8, 4, press}, Case{3, 32, 4, {}}}) {
    const int32_t width = 1000, rows = 3;
    testpsd::PsdFile f = testpsd::shape(c.mode, c.depth, c.channels, rows, width, 1);
    f.imageResources = c.profile.empty() ? Bytes{} : testpsd::resource(1039, c.profile);
    for (int16_t ch = 0; ch < c.channels; ++ch) {
      Bytes plane;
      for (int32_t i = 0; i < width * rows; ++i) {
        if (c.depth == 8) {
          plane.push_back(uint8_t(rng()));
        } else {
          const float v = std::uniform_real_distribution<float>(0.0f, 1.0f)(rng);
          uint32_t bits;
          std::memcpy(&bits, &v, 4);
          testpsd::putBe32(plane, bits);
        }
      }
      f.planes.push_back(plane);
    }
    psdhost::PsdDescription d;
    ASSERT_EQ(writeAndDescribe(f, &d), FLT_OK);
    psdhost::Bitmap one, three;
    psdhost::DisplayOptions options;
    ASSERT_EQ(psdhosttest::displayPsdBitmap(*module_, path_, d, options, &one), FLT_OK);
    options.colourThreads = 3;
    ASSERT_EQ(psdhosttest::displayPsdBitmap(*module_, path_, d, options, &three), FLT_OK);
    for (int32_t y = 0; y < rows; ++y) {
      ASSERT_EQ(std::memcmp(one.row(y), three.row(y), one.stride()), 0) << c.mode << " " << y;
    }
  }
}

// The grid that large CMYK images go through, against the per-pixel
// conversion and LittleCMS's own in double precision, on random samples
// (the worst case: every cell of the grid, dark and out-of-gamut colours).
TEST_F(ColourTest, TheCmykGridStaysWithinALevelOfTheProfilesConversion) {
  const Bytes press = testpsd::cmykPressProfile();
  for (int16_t depth : {8, 16}) {
    const Samples s = randomSamples(4, depth, 71 + uint32_t(depth));
    psdhost::PsdDescription d;
    ASSERT_EQ(writeAndDescribe(fileOf(4, depth, s, press), &d), FLT_OK);
    psdhost::DisplayOptions options;
    options.cmyk = psdhost::CmykEvaluation::kTable;
    options.colourThreads = 2;
    psdhost::Bitmap grid, direct;
    ASSERT_EQ(psdhosttest::displayPsdBitmap(*module_, path_, d, options, &grid), FLT_OK);
    options.cmyk = psdhost::CmykEvaluation::kPerPixel;
    ASSERT_EQ(psdhosttest::displayPsdBitmap(*module_, path_, d, options, &direct), FLT_OK);
    const std::vector<double> expected = cmykReference(press, s, depth);
    double fromDirect = 0;
    for (size_t i = 0; i < size_t(kWidth) * kRows; ++i) {
      for (int c = 0; c < 3; ++c) {
        fromDirect =
            std::max(fromDirect, std::abs(outputLevel(grid, i, c) - outputLevel(direct, i, c)));
      }
    }
    size_t compared = 0;
    const double largest = largestDifference(grid, expected, 3, &compared);
    report(depth == 8 ? "CMYK 8, press profile, grid" : "CMYK 16, press profile, grid", compared,
           largest);
    EXPECT_LE(largest, 1.0) << depth;
    EXPECT_LE(fromDirect, 1.5) << depth;
  }
}

TEST_F(ColourTest, CmykWithoutAUsableProfileTakesTheNaiveFormulaAndSaysSo) {
  Profile srgb(cmsCreate_sRGBProfile());
  const Bytes rgbProfile = profileBytes(srgb.h);
  for (const Bytes& profile : {Bytes{}, rgbProfile}) {
    const Samples s = randomSamples(4, 8, 5);
    const testpsd::PsdFile f = fileOf(4, 8, s, profile);
    psdhost::PsdDescription d;
    ASSERT_EQ(writeAndDescribe(f, &d), FLT_OK);
    const psdhost::ColourPlan plan = psdhost::colourPlan(d.file);
    EXPECT_FALSE(plan.embeddedProfile);
    ASSERT_EQ(plan.warnings.size(), 1u);
    EXPECT_NE(plan.warnings[0].find(profile.empty() ? "no colour profile" : "not a CMYK profile"),
              std::string::npos)
        << plan.warnings[0];
    const psdhost::Bitmap b = load(f);
    for (size_t i = 0; i < size_t(kWidth) * kRows; ++i) {
      for (int c = 0; c < 3; ++c) {
        // (1 - C)(1 - K) with stored = 1 - ink.
        const double want = s.words[size_t(c)][i] * s.words[3][i] / 255.0;
        ASSERT_LE(std::abs(outputLevel(b, i, c) - want), 0.5) << i << " " << c;
      }
    }
  }
}

TEST_F(ColourTest, AProfileLittleCmsCannotReadFailsTheLoad) {
  // The AToB tables' type signature ('mAB ') spoiled: the profile still
  // says CMYK and holds the tags, but they do not read.
  int spoiled = 0;
  const Bytes press = testpsd::unreadablePressProfile(&spoiled);
  ASSERT_GE(spoiled, 1);
  psdhost::PsdDescription d;
  ASSERT_EQ(writeAndDescribe(fileOf(4, 8, randomSamples(4, 8, 3), press), &d), FLT_OK);
  psdhost::Bitmap b;
  EXPECT_EQ(psdhosttest::displayPsdBitmap(*module_, path_, d, {}, &b), psdhost::kHostNoTransform);
}

TEST_F(ColourTest, CmykTransparencyBeyondTheFourChannelsIsDropped) {
  const Samples s = randomSamples(5, 8, 9);
  psdhost::PsdDescription d;
  ASSERT_EQ(writeAndDescribe(fileOf(4, 8, s, {}), &d), FLT_OK);
  ASSERT_EQ(d.file.transparencyChannel, 4);
  const std::optional<psdhost::DisplayLayout> layout = psdhost::displayLayout(d.file);
  ASSERT_TRUE(layout);
  EXPECT_TRUE(layout->transparencyDropped);
  EXPECT_EQ(layout->format, PixelFormat::kRgb8);
}

// ---- Lab --------------------------------------------------------------------

// Lab values of the stored words: L over the full range, a and b with 128
// (8 bits) or 0x8080 (16 bits) for 0.
cmsCIELab labOf(const Samples& s, size_t i, int16_t depth) {
  if (depth == 8) {
    return {s.words[0][i] * 100.0 / 255, s.words[1][i] - 128.0, s.words[2][i] - 128.0};
  }
  return {s.words[0][i] * 100.0 / 65535, s.words[1][i] / 257.0 - 128, s.words[2][i] / 257.0 - 128};
}

TEST_F(ColourTest, LabConvertsWithTheBuiltInD50Profile) {
  Profile lab(cmsCreateLab4Profile(nullptr));
  Profile srgb(cmsCreate_sRGBProfile());
  Reference ref(lab.h, TYPE_Lab_DBL, srgb.h, TYPE_RGB_DBL);
  for (int16_t depth : {8, 16}) {
    const Samples s = randomSamples(3, depth, 21 + uint32_t(depth));
    const psdhost::Bitmap b = load(fileOf(9, depth, s, {}));
    ASSERT_EQ(b.format(), depth == 8 ? PixelFormat::kRgb8 : PixelFormat::kRgb16);
    const size_t n = size_t(kWidth) * kRows;
    std::vector<double> expected(n * 3);
    for (size_t i = 0; i < n; ++i) {
      const cmsCIELab v = labOf(s, i, depth);
      cmsDoTransform(ref.t, &v, &expected[i * 3], 1);
    }
    size_t compared = 0;
    const double largest = largestDifference(b, expected, 3, &compared);
    report(depth == 8 ? "Lab 8" : "Lab 16", compared, largest);
    // Floating point throughout: the rounding of the output only.
    EXPECT_LE(largest, depth == 8 ? 0.51 : 0.01) << depth;
  }
}

TEST_F(ColourTest, LabNeutralIsGreyAndWhiteIsWhite) {
  // L 100, a = b = 0; L 50, a = b = 0; L 0.
  Samples s;
  s.words.assign(3, std::vector<uint32_t>(size_t(kWidth) * kRows, 128));
  for (size_t i = 0; i < s.words[0].size(); ++i) s.words[0][i] = std::array{255u, 128u, 0u}[i % 3];
  const psdhost::Bitmap b = load(fileOf(9, 8, s, {}));
  for (int32_t x = 0; x < 3; ++x) {
    const uint8_t* p = b.row(0) + size_t(x) * 3;
    EXPECT_EQ(p[0], p[1]) << x;
    EXPECT_EQ(p[1], p[2]) << x;
  }
  EXPECT_EQ(b.row(0)[0], 255);
  EXPECT_EQ(b.row(0)[6], 0);
}

// A Lab file with transparency whose colours were blended over white (L =
// 100, a and b at their middle): the automatic matte un-blends them before
// converting, and straight colours are kept.
TEST_F(ColourTest, LabTransparencyUnblendsFromItsOwnWhite) {
  Profile lab(cmsCreateLab4Profile(nullptr));
  Profile srgb(cmsCreate_sRGBProfile());
  Reference ref(lab.h, TYPE_Lab_DBL, srgb.h, TYPE_RGB_DBL);
  Samples straight = randomSamples(4, 16, 31);
  // Alpha from one half to full, so that the un-blend's rounding stays
  // below a level; and colours with a, b within what a blend keeps.
  for (uint32_t& a : straight.words[3]) a = 32768 + a / 2;
  Samples blended = straight;
  const double white[3] = {65535, 0x8080, 0x8080};
  for (size_t i = 0; i < blended.words[0].size(); ++i) {
    const double alpha = straight.words[3][i] / 65535.0;
    for (int c = 0; c < 3; ++c) {
      blended.words[size_t(c)][i] =
          uint32_t(std::lround(straight.words[size_t(c)][i] * alpha + white[c] * (1 - alpha)));
    }
  }
  psdhost::LoadedImage image;
  const psdhost::Bitmap b = load(fileOf(9, 16, blended, {}), {}, &image);
  EXPECT_EQ(image.matte, psdhost::MatteOutcome::kUnblended);
  ASSERT_EQ(b.format(), PixelFormat::kRgba16);
  const size_t n = size_t(kWidth) * kRows;
  std::vector<double> expected(n * 3);
  for (size_t i = 0; i < n; ++i) {
    const cmsCIELab v = labOf(straight, i, 16);
    cmsDoTransform(ref.t, &v, &expected[i * 3], 1);
    EXPECT_EQ(outputLevel(b, i, 3) * 257, straight.words[3][i]) << i;
  }
  size_t compared = 0;
  const double largest = largestDifference(b, expected, 3, &compared);
  report("Lab 16 + alpha, un-blended", compared, largest);
  EXPECT_LE(largest, 1.0);
  // The stored (straight) colours are no blend over white: kept as they are.
  image = {};
  load(fileOf(9, 16, straight, {}), {}, &image);
  EXPECT_EQ(image.matte, psdhost::MatteOutcome::kStraight);
}

// ---- 32 bits -----------------------------------------------------------------

TEST_F(ColourTest, ThirtyTwoBitLinearLightConvertsToSixteenBitSrgb) {
  Profile linear(linearSrgb());
  Profile srgb(cmsCreate_sRGBProfile());
  Profile linearGrey(greyProfile(true));
  Profile srgbGrey(greyProfile(false));
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  for (int32_t colours : {1, 3}) {
    for (bool embedded : {true, false}) {
      Samples s = randomSamples(colours, 32, 41 + uint32_t(colours));
      // The first row: NaN, +inf, -inf, above 1, below 0, 0, 1.
      const float special[] = {nan, inf, -inf, 1.7f, -0.25f, 0.0f, 1.0f};
      for (int32_t c = 0; c < colours; ++c) {
        for (int32_t x = 0; x < kWidth; ++x) s.floats[size_t(c)][size_t(x)] = special[(x + c) % 7];
      }
      const Bytes profile = profileBytes(colours == 1 ? linearGrey.h : linear.h);
      // The reference reads the profile as the file holds it (its matrix in
      // 16.16 fixed point).
      Profile stored(cmsOpenProfileFromMem(profile.data(), cmsUInt32Number(profile.size())));
      psdhost::PsdDescription d;
      const testpsd::PsdFile f = fileOf(colours == 1 ? 1 : 3, 32, s, embedded ? profile : Bytes{});
      ASSERT_EQ(writeAndDescribe(f, &d), FLT_OK);
      EXPECT_EQ(psdhost::colourPlan(d.file).embeddedProfile, embedded);
      EXPECT_EQ(psdhost::colourPlan(d.file).warnings.size(), embedded ? 0u : 1u);
      const psdhost::Bitmap b = load(f);
      ASSERT_EQ(b.format(), colours == 1 ? PixelFormat::kGray16 : PixelFormat::kRgb16);
      Reference ref(embedded       ? stored.h
                    : colours == 1 ? linearGrey.h
                                   : linear.h,
                    colours == 1 ? TYPE_GRAY_DBL : TYPE_RGB_DBL, colours == 1 ? srgbGrey.h : srgb.h,
                    colours == 1 ? TYPE_GRAY_DBL : TYPE_RGB_DBL);
      const size_t n = size_t(kWidth) * kRows;
      std::vector<double> expected(n * size_t(colours));
      for (size_t i = 0; i < n; ++i) {
        double in[3];
        for (int32_t c = 0; c < colours; ++c) {
          const float v = s.floats[size_t(c)][i];
          in[c] = std::isnan(v) ? 0 : std::isinf(v) ? (v > 0 ? 1 : 0) : v;
        }
        cmsDoTransform(ref.t, in, &expected[i * size_t(colours)], 1);
      }
      size_t compared = 0;
      const double largest = largestDifference(b, expected, colours, &compared);
      report(colours == 1 ? "grey 32 (NaN, inf, >1)" : "RGB 32 (NaN, inf, >1)", compared, largest);
      EXPECT_LE(largest, 0.01) << colours << embedded;
    }
  }
}

TEST_F(ColourTest, ThirtyTwoBitTransparencyUnblendsFromOne) {
  Samples s = randomSamples(4, 32, 51);
  for (float& a : s.floats[3]) a = 0.5f + a / 2;
  Samples blended = s;
  for (size_t i = 0; i < s.floats[0].size(); ++i) {
    for (int c = 0; c < 3; ++c) {
      blended.floats[size_t(c)][i] = s.floats[size_t(c)][i] * s.floats[3][i] + (1 - s.floats[3][i]);
    }
  }
  psdhost::LoadedImage image;
  const psdhost::Bitmap un = load(fileOf(3, 32, blended, {}), {}, &image);
  EXPECT_EQ(image.matte, psdhost::MatteOutcome::kUnblended);
  psdhost::DisplayOptions none;
  none.matte = psdhost::MatteMode::kNone;
  const psdhost::Bitmap kept = load(fileOf(3, 32, s, {}), none, &image);
  ASSERT_EQ(un.format(), PixelFormat::kRgba16);
  double largest = 0;
  for (size_t i = 0; i < s.floats[0].size(); ++i) {
    for (int c = 0; c < 4; ++c)
      largest = std::max(largest, std::abs(outputLevel(un, i, c) - outputLevel(kept, i, c)));
  }
  EXPECT_LE(largest, 0.1);
  image = {};
  load(fileOf(3, 32, s, {}), {}, &image);
  EXPECT_EQ(image.matte, psdhost::MatteOutcome::kStraight);
}

// ---- files Krita wrote -----------------------------------------------------------

// The stored samples of a load, every row kept, as doubles on 0..1.
class StoredSamples : public psdhost::StoredConsumer {
 public:
  int32_t begin(const psdhost::StoredLayout& layout) override {
    layout_ = layout;
    return FLT_OK;
  }
  int32_t row(const void* samples, int32_t) override {
    const size_t n = size_t(layout_.width) * size_t(layout_.samples);
    for (size_t i = 0; i < n; ++i) {
      values.push_back(layout_.depth == 8 ? static_cast<const uint8_t*>(samples)[i] / 255.0
                                          : static_cast<const uint16_t*>(samples)[i] / 65535.0);
    }
    return FLT_OK;
  }
  psdhost::StoredLayout layout_;
  std::vector<double> values;
};

// CMYK (with the profiles Krita embeds: Ghostscript's, one of them a table
// per intent) and Lab at 8 and 16 bits, Krita's colour charts: psdtool's
// conversion (per pixel and through the grid) against LittleCMS in double
// precision on the stored samples.
TEST_F(ColourTest, KritasFilesConvertWithinALevel) {
  Profile srgb(cmsCreate_sRGBProfile());
  Profile lab(cmsCreateLab4Profile(nullptr));
  // The folder's CMYK and Lab files, as its expected.txt lists them.
  std::vector<std::string> names;
  std::ifstream expectations(std::string(PSDHOST_PEER_FIXTURES) + "/expected.txt");
  for (std::string line; std::getline(expectations, line);) {
    std::istringstream words(line);
    std::string name, check;
    if (line[0] != '#' && words >> name >> check && (check == "cmyk" || check == "lab")) {
      names.push_back(name);
    }
  }
  ASSERT_FALSE(names.empty()) << PSDHOST_PEER_FIXTURES << "/expected.txt";
  for (const std::string& name : names) {
    const std::string file = std::string(PSDHOST_PEER_FIXTURES) + "/" + name;
    psdhost::PsdDescription d;
    ASSERT_EQ(psdhost::describePsd(*module_, file, &d), FLT_OK) << name;
    StoredSamples stored;
    ASSERT_EQ(psdhost::loadStored(*module_, file, d, false, &stored), FLT_OK) << name;
    const bool cmyk = d.file.colorMode == psdhost::kModeCmyk;
    ASSERT_EQ(psdhost::colourPlan(d.file).embeddedProfile, cmyk) << name;
    std::optional<Profile> embedded;
    if (cmyk) {
      embedded.emplace(cmsOpenProfileFromMem(d.file.iccProfile.data(),
                                             cmsUInt32Number(d.file.iccProfile.size())));
    }
    Reference ref(cmyk ? embedded->h : lab.h, cmyk ? TYPE_CMYK_DBL : TYPE_Lab_DBL, srgb.h,
                  TYPE_RGB_DBL);
    const size_t n = size_t(d.file.width) * size_t(d.file.height);
    const size_t samples = size_t(stored.layout_.samples);
    std::vector<double> expected(n * 3);
    for (size_t i = 0; i < n; ++i) {
      const double* v = &stored.values[i * samples];
      double in[4];
      if (cmyk) {
        for (int c = 0; c < 4; ++c) in[c] = 100 * (1 - v[c]);
      } else {
        const double top = d.file.depth == 8 ? 255 : 65535;
        const double step = d.file.depth == 8 ? 1 : 257;
        in[0] = v[0] * 100;
        in[1] = v[1] * top / step - 128;
        in[2] = v[2] * top / step - 128;
      }
      cmsDoTransform(ref.t, in, &expected[i * 3], 1);
    }
    for (psdhost::CmykEvaluation how :
         {psdhost::CmykEvaluation::kPerPixel, psdhost::CmykEvaluation::kTable}) {
      if (!cmyk && how == psdhost::CmykEvaluation::kTable) continue;
      psdhost::DisplayOptions options;
      options.cmyk = how;
      psdhost::Bitmap b;
      ASSERT_EQ(psdhosttest::displayPsdBitmap(*module_, file, d, options, &b), FLT_OK) << name;
      double largest = 0;
      for (size_t i = 0; i < n; ++i) {
        const size_t x = i % size_t(d.file.width), y = i / size_t(d.file.width);
        for (int c = 0; c < 3; ++c) {
          const uint8_t* p = b.row(int32_t(y));
          const double got =
              psdhost::isSixteenBit(b.format())
                  ? ((p[(x * 3 + size_t(c)) * 2] << 8) | p[(x * 3 + size_t(c)) * 2 + 1]) / 257.0
                  : p[x * 3 + size_t(c)];
          largest = std::max(
              largest, std::abs(got - std::clamp(expected[i * 3 + size_t(c)], 0.0, 1.0) * 255));
        }
      }
      const std::string what = name + (how == psdhost::CmykEvaluation::kTable ? ", grid" : "");
      report(what.c_str(), n * 3, largest);
      // The grid: within the two levels asked of any conversion (1.85 on
      // the SWOP profile, whose conversion bends inside the grid's cells).
      EXPECT_LE(largest, how == psdhost::CmykEvaluation::kTable ? 2.0 : 0.51) << what;
    }
  }
}

// ---- grey-shown modes ---------------------------------------------------------

TEST_F(ColourTest, DuotoneAndMultichannelShowTheirFirstChannelAsGrey) {
  struct Case {
    int16_t mode;
    int16_t depth;
    int32_t channels;
    PixelFormat format;
  };
  for (const Case& c : {Case{8, 8, 1, PixelFormat::kGray8}, Case{8, 16, 1, PixelFormat::kGray16},
                        Case{7, 8, 3, PixelFormat::kGray8}, Case{7, 16, 2, PixelFormat::kGray16}}) {
    const Samples s = randomSamples(c.channels, c.depth, 61);
    psdhost::PsdDescription d;
    const testpsd::PsdFile f = fileOf(c.mode, c.depth, s, {});
    ASSERT_EQ(writeAndDescribe(f, &d), FLT_OK);
    EXPECT_EQ(d.infoResult, c.mode == 8 || c.mode == 7 ? FLT_E_COLOR_MODE : FLT_OK);
    const psdhost::ColourPlan plan = psdhost::colourPlan(d.file);
    EXPECT_FALSE(plan.convertsToSrgb());
    ASSERT_EQ(plan.notes.size(), 1u);
    EXPECT_NE(plan.notes[0].find(c.mode == 8 ? "inks are not rendered" : "first channel"),
              std::string::npos);
    const psdhost::Bitmap b = load(f);
    ASSERT_EQ(b.format(), c.format);
    for (size_t i = 0; i < size_t(kWidth) * kRows; ++i) {
      ASSERT_EQ(outputLevel(b, i, 0) * (c.depth == 8 ? 1 : 257), s.words[0][i]) << i;
    }
  }
}

// ---- what the output is tagged with -------------------------------------------

TEST(ColourOutput, TheOutputProfilesAreSrgbAndGrey) {
  for (bool grey : {false, true}) {
    const std::vector<uint8_t> bytes = psdhost::srgbProfile(grey);
    ASSERT_FALSE(bytes.empty());
    Profile p(cmsOpenProfileFromMem(bytes.data(), cmsUInt32Number(bytes.size())));
    ASSERT_NE(p.h, nullptr);
    EXPECT_EQ(cmsGetColorSpace(p.h), grey ? cmsSigGrayData : cmsSigRgbData);
  }
}

}  // namespace
