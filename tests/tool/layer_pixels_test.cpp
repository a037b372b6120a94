// One layer's own pixels and mask (host/layer_pixels.h) in every mode and
// depth whose documents hold layers. Each file built here holds the same
// colour samples twice: as its composite and as its layer, so the layer's
// converted colours are checked against what the display load makes of the
// composite through the module; the layer's transparency and its stored
// samples against the samples themselves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "host/colour.h"
#include "host/display.h"
#include "host/layer_pixels.h"
#include "host/layers.h"
#include "host/render.h"
#include "host/result.h"
#include "psdfilter.h"
#include "tests/support/cmyk_profile.h"
#include "tests/support/layer_builder.h"
#include "tests/support/layer_render.h"
#include "tests/support/plain_load.h"
#include "tests/tool/module_fixture.h"

namespace {

using psdhost::PixelFormat;
using psdhosttest::Collect;
using psdhosttest::readSet;
using psdhosttest::sampleOf;
using testpsd::Bytes;
using testpsd::LayerSpec;

// The canvas needs at least six pixels: randomChannel writes fixed values at indices 0 to 4, and
// build takes index 5 for the one-pixel layer. It must also reach row 3 and column 3, where the
// mask's rectangle ends.
constexpr int32_t kWidth = 5;
constexpr int32_t kRows = 3;

// Samples of one channel as numbers (8/16 bits: 0..255 / 0..65535; 32
// bits: floats), and as the file stores them.
struct Channel {
  // Row by row from the top left. A double holds every 8- and 16-bit sample exactly, but a 32-bit
  // sample is narrowed only when plane() stores it, so comparisons at that depth must narrow the
  // expected value too.
  std::vector<double> values;
  Bytes plane(int16_t depth) const {
    Bytes b;
    for (const double v : values) {
      if (depth == 32) {
        const float f = float(v);
        // The bit pattern is copied, not converted, so a NaN or an infinity reaches the file as it
        // is. For example 0.5 becomes 0x3F000000 and is stored as the bytes 3F 00 00 00.
        uint32_t bits;
        std::memcpy(&bits, &f, 4);
        testpsd::putBe32(b, bits);
      } else if (depth == 16) {
        testpsd::putBe16(b, uint16_t(v));
      } else {
        b.push_back(uint8_t(v));
      }
    }
    return b;
  }
};

// Random samples over the whole range (32 bits: -0.25 to 1.5, a NaN and an
// infinity among them); an alpha with 0, partial values and full.
Channel randomChannel(int16_t depth, bool alpha, uint32_t seed) {
  // A fixed seed repeats the same samples in every run. The distributions may still give other
  // numbers with another standard library, so tests compare with the values kept here and
  // hard-code none of them.
  std::mt19937 rng(seed);
  Channel c;
  const double max = depth == 16 ? 65535 : 255;
  for (int32_t i = 0; i < kWidth * kRows; ++i) {
    if (depth == 32) {
      c.values.push_back(std::uniform_real_distribution<double>(-0.25, 1.5)(rng));
    } else {
      c.values.push_back(double(std::uniform_int_distribution<int>(0, int(max))(rng)));
    }
  }
  // Written over the random samples so that the edge cases are there whatever the seed gives. Half
  // is 127 at 8 bits (255 / 2 = 127.5, floored) and 32767 at 16.
  if (alpha) {
    c.values[0] = 0;
    c.values[1] = depth == 32 ? 1 : max;
    c.values[2] = depth == 32 ? 0.5 : std::floor(max / 2);
  }
  // Indices 3 and 4 keep clear of the alpha's fixed values at 0 to 2, so a 32-bit alpha holds both
  // sets.
  if (depth == 32) {
    c.values[3] = std::numeric_limits<double>::quiet_NaN();
    c.values[4] = std::numeric_limits<double>::infinity();
  }
  return c;
}

// One kind of document to build, with the pixel format its converted layer must come out in. A
// 32-bit document is expected at 16 bits a sample, and a CMYK one as RGBA.
struct Case {
  // Numbered as in the PSD header: 1 Grayscale, 3 RGB, 4 CMYK, 8 Duotone, 9 Lab.
  int16_t mode;
  int16_t depth;
  uint16_t coding;  // the layer's channels: 0 raw, 1 run-length, 2 ZIP, 3 ZIP with prediction
  bool profile;     // CMYK: the tests' press profile embedded
  PixelFormat format;
};

// Colour channels as the file stores them, without the transparency. This is not the count after
// conversion: CMYK stores 4 but is shown with 3. Duotone is stored as a single channel, like
// Grayscale.
int32_t coloursOf(int16_t mode) {
  return mode == 3 || mode == 9 ? 3 : mode == 4 ? 4 : 1;
}

// Gathers a stream's samples as doubles, so one set of checks serves all depths. begin() must come
// before the first row(), which takes the row's length and sample type from the layout. Nothing is
// reset between streams, so each stream needs a fresh object.
class Numbers final : public psdhost::StoredConsumer {
 public:
  int32_t begin(const psdhost::StoredLayout& layout) override {
    layout_ = layout;
    return FLT_OK;
  }
  int32_t row(const void* samples, int32_t y) override {
    // Rows must arrive from 0 upwards with no gap or repeat; values_ is simply appended to, so its
    // indices mean something only in that order.
    EXPECT_EQ(y, rows_);
    ++rows_;
    // The samples of a pixel lie side by side: a row of the 5 pixel wide RGB layer with its
    // transparency is 5 * 4 = 20 values.
    const size_t n = size_t(layout_.width) * size_t(layout_.samples);
    for (size_t i = 0; i < n; ++i) {
      if (layout_.depth == 8) {
        values_.push_back(static_cast<const uint8_t*>(samples)[i]);
      } else if (layout_.depth == 16) {
        values_.push_back(static_cast<const uint16_t*>(samples)[i]);
      } else {
        values_.push_back(static_cast<const float*>(samples)[i]);
      }
    }
    return FLT_OK;
  }
  psdhost::StoredLayout layout_;
  int32_t rows_ = 0;
  std::vector<double> values_;
};

// The 32-bit transparency as the conversion gives it: NaN as 0, clamped to
// 0..1, at 16 bits.
uint32_t sixteenOf(double v) {
  if (std::isnan(v)) return 0;
  // 0.5 gives 32767.5, which lround takes away from zero to 32768; -0.25 gives 0 and infinity
  // gives 65535.
  return uint32_t(std::lround(std::min(1.0, std::max(0.0, v)) * 65535));
}

// A NaN is unequal even to itself, so == alone would fail on the NaN that randomChannel puts into
// each 32-bit channel. Infinities of the same sign do compare equal.
bool sameNumber(double a, double b) {
  return a == b || (std::isnan(a) && std::isnan(b));
}

class LayerPixelsTest : public psdhosttest::ModuleFileTest {
 protected:
  // Layer 0: the colours over the whole canvas with a transparency and a
  // 2 x 2 mask at (1, 1); layer 1: one pixel without a transparency
  // channel. The composite: the same colours.
  void build(const Case& c) {
    // The tests call build once per case on the same fixture, so the colours of the case before
    // must go first; the other members are assigned anew below.
    colours_.clear();
    const int32_t n = coloursOf(c.mode);
    // Each channel has its own seed (11 to 14 here, 5 for the transparency, 17 for the mask), so
    // that channels given in the wrong order show up as differing samples.
    for (int32_t i = 0; i < n; ++i) colours_.push_back(randomChannel(c.depth, false, 11 + i));
    alpha_ = randomChannel(c.depth, true, 5);
    LayerSpec l;
    l.bottom = kRows;
    l.right = kWidth;
    l.coding = c.coding;
    l.name = "Known";
    // Id -1 marks the transparency and -2 the mask; colours count from 0. The transparency is
    // stored first here, although the streams hand it over as a pixel's last sample.
    l.channels.push_back({-1, alpha_.plane(c.depth)});
    for (int32_t i = 0; i < n; ++i) l.channels.push_back({int16_t(i), colours_[i].plane(c.depth)});
    l.mask = true;
    l.maskTop = 1;
    l.maskLeft = 1;
    l.maskBottom = 3;
    l.maskRight = 3;
    mask_ = randomChannel(c.depth, true, 17);
    // The 2 x 2 mask keeps the first four samples: 0, full, half, and a random one that is a NaN
    // at 32 bits. The infinity at index 4 is cut off.
    mask_.values.resize(4);
    l.channels.push_back({-2, mask_.plane(c.depth)});
    LayerSpec opaque;
    opaque.bottom = 1;
    opaque.right = 1;
    for (int32_t i = 0; i < n; ++i) {
      // Index 5 is the first sample that randomChannel leaves random at every depth, so this
      // pixel's colours are ordinary numbers.
      opaque.channels.push_back({int16_t(i), Channel{{colours_[i].values[5]}}.plane(c.depth)});
    }
    testpsd::PsdFile f = testpsd::shape(c.mode, c.depth, int16_t(n), kRows, kWidth, 0);
    // Image resource 1039 is where a PSD file keeps its ICC profile.
    if (c.profile) f.imageResources = testpsd::resource(1039, testpsd::cmykPressProfile());
    for (const Channel& ch : colours_) f.planes.push_back(ch.plane(c.depth));
    f.layerInfo = testpsd::layeredSection({l, opaque}, c.depth, c.depth != 8);
    // A failed ASSERT leaves only build, not the test that called it, which is why callers look at
    // HasFatalFailure() before they go on.
    ASSERT_EQ(writeAndDescribe(f, &d_), FLT_OK);
    bytes_ = testpsd::build(f);
    // The source is given a pointer into bytes_, so that buffer is a member too. It is declared
    // before source_ and is therefore destroyed after it.
    source_.emplace(bytes_.data(), bytes_.size());
    std::string error;
    ASSERT_TRUE(psdhost::readLayers(*source_, d_.file, &set_, &error)) << error;
    ASSERT_EQ(2u, set_.layers.size());
  }

  psdhost::PsdDescription d_;
  Bytes bytes_;
  std::optional<psdhost::MemorySource> source_;
  psdhost::LayerSet set_;
  std::vector<Channel> colours_;
  Channel alpha_;
  Channel mask_;
};

// Each of the four codings occurs, and CMYK comes both with and without a profile at each depth.
// Lab, CMYK and Duotone have no 32-bit entry because layer pixels are refused there, as
// ModesAndDepthsWithoutLayersOfTheirOwnAreRefused checks.
const Case kCases[] = {
    {1, 8, 1, false, PixelFormat::kGrayAlpha8},   {1, 16, 2, false, PixelFormat::kGrayAlpha16},
    {1, 32, 3, false, PixelFormat::kGrayAlpha16}, {3, 8, 0, false, PixelFormat::kRgba8},
    {3, 16, 3, false, PixelFormat::kRgba16},      {3, 32, 2, false, PixelFormat::kRgba16},
    {9, 8, 1, false, PixelFormat::kRgba8},        {9, 16, 3, false, PixelFormat::kRgba16},
    {4, 8, 1, false, PixelFormat::kRgba8},        {4, 16, 0, false, PixelFormat::kRgba16},
    {4, 8, 2, true, PixelFormat::kRgba8},         {4, 16, 1, true, PixelFormat::kRgba16},
    {8, 8, 1, false, PixelFormat::kGrayAlpha8},   {8, 16, 2, false, PixelFormat::kGrayAlpha16},
};

std::string nameOf(const Case& c) {
  return psdhost::colorModeName(c.mode) + " " + std::to_string(c.depth) +
         (c.profile ? " with a profile" : "") + ", coding " + std::to_string(c.coding);
}

// The display load of the composite serves as the reference: both ways start from the same stored
// colours, so the results must agree exactly, with no tolerance. The transparency has no
// counterpart in the composite and is checked against alpha_ instead.
TEST_F(LayerPixelsTest, ConvertedAsTheCompositeWithTheTransparencyKept) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(nameOf(c));
    build(c);
    if (HasFatalFailure()) return;
    if (c.mode == 4) {
      // Without this check, a profile ignored by both ways would go unnoticed, as their colours
      // would still match.
      EXPECT_EQ(c.profile, psdhost::colourPlan(d_.file).embeddedProfile);
    }
    psdhost::DisplayOptions none;
    none.matte = psdhost::MatteMode::kNone;
    psdhost::Bitmap composite;
    psdhost::LoadedImage shown;
    ASSERT_EQ(FLT_OK, psdhosttest::displayPsdBitmap(*module_, path_, d_, none, &composite, &shown));
    Collect layer;
    std::string error;
    ASSERT_EQ(FLT_OK, psdhost::streamLayerPixels(*source_, set_, 0, &layer, &error)) << error;
    ASSERT_EQ(c.format, layer.image().format);
    ASSERT_EQ(kWidth, layer.image().width);
    ASSERT_EQ(size_t(kRows), layer.rows().size());
    // The last sample of a pixel is its transparency, which leaves 1 colour for the gray formats
    // and 3 for the RGBA ones. For CMYK that is one fewer than coloursOf gives.
    const int32_t outColours = psdhost::samplesPerPixel(c.format) - 1;
    // The composite is built without a transparency, so its bitmap need not have the layer's
    // format. Each side is therefore read by its own.
    const PixelFormat shownFormat = composite.format();
    for (int32_t y = 0; y < kRows; ++y) {
      const Bytes want = psdhosttest::rowBytes(shown, composite.row(y));
      for (int32_t x = 0; x < kWidth; ++x) {
        for (int32_t k = 0; k < outColours; ++k) {
          ASSERT_EQ(sampleOf(want, shownFormat, x, k), sampleOf(layer.rows()[y], c.format, x, k))
              << x << "," << y << " sample " << k;
        }
        const double a = alpha_.values[size_t(y * kWidth + x)];
        // At 8 and 16 bits the transparency must come through unchanged. Only the 32-bit one is
        // rescaled, so that 0.5 is expected as 32768.
        ASSERT_EQ(c.depth == 32 ? sixteenOf(a) : uint32_t(a),
                  sampleOf(layer.rows()[y], c.format, x, outColours))
            << x << "," << y;
      }
    }
    // No transparency channel: opaque.
    Collect opaque;
    ASSERT_EQ(FLT_OK, psdhost::streamLayerPixels(*source_, set_, 1, &opaque, &error)) << error;
    EXPECT_EQ(psdhost::isSixteenBit(c.format) ? 65535u : 255u,
              sampleOf(opaque.rows()[0], c.format, 0, outColours));
  }
}

// Nothing may be converted on this path: the samples must equal those that build wrote, at the
// document's own depth, with only their order changed from whole channels to whole pixels.
TEST_F(LayerPixelsTest, StoredSamplesAndMaskAsTheFileHoldsThem) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(nameOf(c));
    build(c);
    if (HasFatalFailure()) return;
    Numbers stored;
    std::string error;
    ASSERT_EQ(FLT_OK, psdhost::streamStoredLayerPixels(*source_, set_, 0, &stored, &error))
        << error;
    const int32_t n = coloursOf(c.mode);
    ASSERT_EQ(c.depth, stored.layout_.depth);
    ASSERT_EQ(n + 1, stored.layout_.samples);
    EXPECT_TRUE(stored.layout_.alpha);
    // The transparency was the first channel in the file but has to be reported in the last place,
    // after the n colours.
    EXPECT_EQ(-1, stored.layout_.sourceChannel[n]);
    ASSERT_EQ(size_t(kWidth * kRows * (n + 1)), stored.values_.size());
    for (size_t i = 0; i < size_t(kWidth * kRows); ++i) {
      for (int32_t k = 0; k <= n; ++k) {
        const double want = k == n ? alpha_.values[i] : colours_[size_t(k)].values[i];
        // Floats through float32: compared as float.
        const double expected = c.depth == 32 ? double(float(want)) : want;
        // Pixel i starts at i * (n + 1). In an RGB document the transparency of pixel 7 is thus at
        // 7 * 4 + 3 = 31.
        ASSERT_TRUE(sameNumber(expected, stored.values_[i * size_t(n + 1) + size_t(k)]))
            << i << " sample " << k << ": " << expected << " vs "
            << stored.values_[i * size_t(n + 1) + size_t(k)];
      }
    }
    Numbers opaque;
    ASSERT_EQ(FLT_OK, psdhost::streamStoredLayerPixels(*source_, set_, 1, &opaque, &error));
    // Layer 1 is a single pixel, so the last value is its transparency. The file holds none, and
    // the stream fills in full opacity in the scale of the depth.
    EXPECT_EQ(c.depth == 32 ? 1.0 : c.depth == 16 ? 65535.0 : 255.0, opaque.values_.back());
    for (const bool converted : {false, true}) {
      Numbers mask;
      ASSERT_EQ(FLT_OK, psdhost::streamLayerMask(*source_, set_, 0, converted, &mask, &error))
          << error;
      ASSERT_EQ(2, mask.layout_.width);
      ASSERT_EQ(2, mask.layout_.height);
      ASSERT_EQ(1, mask.layout_.samples);
      EXPECT_EQ(-2, mask.layout_.sourceChannel[0]);
      // Conversion alters a mask only at 32 bits, where it becomes 16-bit like the transparency.
      // At 8 and 16 bits both passes of the loop must give the same samples.
      const bool sixteen = converted && c.depth == 32;
      ASSERT_EQ(sixteen ? 16 : c.depth, mask.layout_.depth);
      for (size_t i = 0; i < 4; ++i) {
        const double v = mask_.values[i];
        const double want = sixteen ? sixteenOf(v) : c.depth == 32 ? double(float(v)) : v;
        EXPECT_TRUE(sameNumber(want, mask.values_[i])) << i << ": " << mask.values_[i];
      }
    }
    Numbers none;
    // build gives layer 1 neither a mask nor a name. Asking for the mask is an error, not an empty
    // stream, and the message shows the name as "Layer".
    EXPECT_EQ(psdhost::kHostBadFile,
              psdhost::streamLayerMask(*source_, set_, 1, false, &none, &error));
    EXPECT_EQ("layer 1 \"Layer\" has no mask pixels", error);
  }
}

TEST(LayerPixels, ThreadsShareTheConversionWithTheSameResult) {
  // 600 pixels: three pieces of a row for the threads.
  LayerSpec l;
  l.bottom = 2;
  l.right = 600;
  // The transparency (-1) and the four inks. The factor c + 3 runs from 2 to 6, so each channel
  // has a slope of its own: ink 0 at x = 100, y = 1 is (300 + 7) % 256 = 51.
  for (int16_t c = -1; c < 4; ++c) {
    l.channels.push_back(
        {c, testpsd::plane(2, 600, 8, [c](int x, int y) { return (x * (c + 3) + y * 7) % 256; })});
  }
  const Bytes file = testpsd::layeredFile(4, 8, 2, 600, {l}, false,
                                          testpsd::resource(1039, testpsd::cmykPressProfile()));
  psdhost::LayerSet set;
  std::string error;
  ASSERT_TRUE(readSet(file, &set, &error)) << error;
  psdhost::MemorySource source(file.data(), file.size());
  Collect one, three;
  // The last argument is the number of threads: the run with one is the reference for the run with
  // three.
  ASSERT_EQ(FLT_OK, psdhost::streamLayerPixels(source, set, 0, &one, &error, 1)) << error;
  ASSERT_EQ(FLT_OK, psdhost::streamLayerPixels(source, set, 0, &three, &error, 3)) << error;
  // Makes sure that the comparison below is not between two empty results.
  ASSERT_EQ(2u, one.rows().size());
  EXPECT_EQ(one.rows(), three.rows());
}

TEST(LayerPixels, AProfileLittleCmsCannotReadIsRefusedBeforeAnyRow) {
  // The press profile's AToB tables spoiled (their type 'mAB '): it still
  // says CMYK and holds the tags, but they do not read.
  int spoiled = 0;
  const Bytes press = testpsd::unreadablePressProfile(&spoiled);
  // If no table had been changed, the profile would still be readable and the test would not reach
  // the case it is for.
  ASSERT_GE(spoiled, 1);
  LayerSpec l;
  l.bottom = 1;
  l.right = 1;
  for (int16_t c = 0; c < 4; ++c) l.channels.push_back({c, Bytes(1, 9)});
  const Bytes file = testpsd::layeredFile(4, 8, 1, 1, {l}, false, testpsd::resource(1039, press));
  psdhost::LayerSet set;
  std::string error;
  ASSERT_TRUE(readSet(file, &set, &error)) << error;
  psdhost::MemorySource source(file.data(), file.size());
  Collect rows;
  EXPECT_EQ(psdhost::kHostNoTransform, psdhost::streamLayerPixels(source, set, 0, &rows, &error));
  EXPECT_EQ("the layer's colours cannot be converted (LittleCMS made no transform for them)",
            error);
  // The transform has to be found missing before the consumer gets any pixels, so that it is never
  // left with part of a layer.
  EXPECT_TRUE(rows.rows().empty());
  // The stored samples need no transform.
  Numbers stored;
  EXPECT_EQ(FLT_OK, psdhost::streamStoredLayerPixels(source, set, 0, &stored, &error)) << error;
  // The four inks of the one pixel, then 255 because the layer has no transparency channel.
  EXPECT_EQ((std::vector<double>{9, 9, 9, 9, 255}), stored.values_);
}

TEST(LayerPixels, DataThatDoesNotDecodeIsRefusedWithTheChannelNamed) {
  // A Lab layer's ZIP channels, their deflate data spoiled after zlib's
  // header (level 9: 78 DA).
  LayerSpec l;
  l.bottom = 4;
  l.right = 4;
  l.coding = 2;
  l.name = "Spoiled";
  for (int16_t c = 0; c < 3; ++c) {
    l.channels.push_back({c, testpsd::plane(4, 4, 8, [](int x, int y) { return x * y; })});
  }
  Bytes file = testpsd::layeredFile(9, 8, 4, 4, {l});
  int spoiled = 0;
  // The bound keeps all four overwritten bytes, i + 2 to i + 5, inside the file.
  for (size_t i = 0; i + 6 < file.size(); ++i) {
    if (file[i] == 0x78 && file[i + 1] == 0xDA) {
      // The two header bytes stay, so the stream still looks like zlib. The low three bits of FF
      // then announce a block of the reserved type 3, which inflate rejects at once.
      std::fill(file.begin() + long(i) + 2, file.begin() + long(i) + 6, uint8_t(0xFF));
      ++spoiled;
    }
  }
  // One match for each channel. Another count would mean that a channel was packed differently or
  // that the pair also turned up in other data, which would then have been damaged too.
  ASSERT_EQ(3, spoiled);
  psdhost::LayerSet set;
  std::string error;
  // Reading the layer list must still succeed, as the damage lies in the channels' data and is met
  // only when the pixels are asked for.
  ASSERT_TRUE(readSet(file, &set, &error)) << error;
  psdhost::MemorySource source(file.data(), file.size());
  Collect rows;
  EXPECT_EQ(psdhost::kHostBadFile, psdhost::streamLayerPixels(source, set, 0, &rows, &error));
  EXPECT_NE(std::string::npos, error.find("layer 0 \"Spoiled\", channel 0")) << error;
  EXPECT_TRUE(rows.rows().empty());
  Numbers stored;
  // Cleared so that the message checked below can only come from the second call.
  error.clear();
  EXPECT_EQ(psdhost::kHostBadFile,
            psdhost::streamStoredLayerPixels(source, set, 0, &stored, &error));
  EXPECT_NE(std::string::npos, error.find("layer 0 \"Spoiled\", channel 0")) << error;
}

TEST(LayerPixels, ModesAndDepthsWithoutLayersOfTheirOwnAreRefused) {
  struct Refused {
    int16_t mode;
    int16_t depth;
    const char* error;
  };
  for (const Refused& r : {
           Refused{0, 1,
                   "layer pixels are read from Grayscale, RGB, CMYK, Lab and Duotone "
                   "documents, not from Bitmap ones"},
           Refused{2, 8,
                   "layer pixels are read from Grayscale, RGB, CMYK, Lab and Duotone "
                   "documents, not from Indexed ones"},
           Refused{7, 8,
                   "layer pixels are read from Grayscale, RGB, CMYK, Lab and Duotone "
                   "documents, not from Multichannel ones"},
           Refused{9, 32, "layer pixels of Lab documents are read at 8 and 16 bits, not 32"},
           Refused{4, 32, "layer pixels of CMYK documents are read at 8 and 16 bits, not 32"},
           Refused{8, 32, "layer pixels of Duotone documents are read at 8 and 16 bits, not 32"},
           Refused{1, 1,
                   "layer pixels of Grayscale documents are read at 8, 16 and 32 bits, not 1"},
       }) {
    // The set is filled in by hand, since no file is needed to reach the refusal. Its layer has
    // one pixel, so it cannot be turned down for being empty.
    psdhost::LayerSet set;
    set.colorMode = r.mode;
    set.depth = r.depth;
    set.layers.resize(1);
    set.layers[0].rect.bottom = 1;
    set.layers[0].rect.right = 1;
    EXPECT_EQ(r.error, psdhost::layerPixelsRefusal(set));
    // A single byte holds no channel data. The exact message expected below shows that mode and
    // depth are judged before any samples are looked for.
    const Bytes nothing(1, 0);
    psdhost::MemorySource source(nothing.data(), nothing.size());
    Collect rows;
    Numbers numbers;
    std::string error;
    EXPECT_EQ(psdhost::kHostBadFile, psdhost::streamLayerPixels(source, set, 0, &rows, &error));
    EXPECT_EQ(r.error, error);
    EXPECT_EQ(psdhost::kHostBadFile,
              psdhost::streamStoredLayerPixels(source, set, 0, &numbers, &error));
    EXPECT_EQ(r.error, error);
    EXPECT_TRUE(rows.rows().empty());
    EXPECT_EQ(0, numbers.rows_);
  }
}

TEST(LayerPixels, AMaskWithinTheCapOnWork) {
  // A mask claiming 300000 x 300000 pixels in a file of one byte.
  psdhost::LayerSet set;
  set.colorMode = 1;
  set.layers.resize(1);
  psdhost::LayerRecord& r = set.layers[0];
  r.name = "Big";
  r.rect.bottom = 1;
  r.rect.right = 1;
  psdhost::LayerChannel mask;
  mask.id = psdhost::kChannelUserMask;
  // A mask has a rectangle of its own, so its size is not limited by the layer's single pixel.
  // 300000 * 300000 is 90000 million, and the request must be refused from these numbers alone,
  // before any row is produced.
  mask.rect.bottom = 300000;
  mask.rect.right = 300000;
  r.channels.push_back(mask);
  const Bytes nothing(1, 0);
  psdhost::MemorySource source(nothing.data(), nothing.size());
  Numbers out;
  std::string error;
  EXPECT_EQ(psdhost::kHostBadFile, psdhost::streamLayerMask(source, set, 0, false, &out, &error));
  EXPECT_EQ(
      "layer 0 \"Big\"'s mask has 90000 million pixels, more than the 268 million that a file of "
      "1 bytes may ask for",
      error);
  EXPECT_EQ(0, out.rows_);
}

}  // namespace
