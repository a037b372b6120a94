// CMYK and Duotone documents rendered from their layers (host/render.h):
// blended on the stored samples (CMYK inverted, 1 for no ink) against the
// formulas computed here, then converted as the composite of such a file is
// (the naive formula without a profile, the profile with one), which the
// display load of the same pixels as a composite checks. And two advanced
// blending options, in RGB and CMYK documents: channel restrictions and
// "blend clipped layers as group" off.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host/colour.h"
#include "host/describe.h"
#include "host/display.h"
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

using psdhost::LayerSet;
using psdhost::PixelFormat;
using psdhosttest::Collect;
using psdhosttest::readSet;
using psdhosttest::render;
using psdhosttest::Rendered;
using testpsd::Bytes;
using testpsd::LayerSpec;

constexpr int32_t kWidth = 16;
constexpr int32_t kRows = 4;

// Stored sample v(x, y, c) of a layer over the whole canvas, with alpha
// a(x, y), both on the depth's scale.
using Sample = std::function<int(int32_t x, int32_t y, int32_t c)>;
LayerSpec layerOf(int32_t colours, int16_t depth, const Sample& v,
                  const std::function<int(int32_t, int32_t)>& a) {
  LayerSpec l;
  l.bottom = kRows;
  l.right = kWidth;
  l.channels.push_back({-1, testpsd::plane(kRows, kWidth, depth, a)});
  for (int32_t c = 0; c < colours; ++c) {
    l.channels.push_back({int16_t(c), testpsd::plane(kRows, kWidth, depth,
                                                     [&](int x, int y) { return v(x, y, c); })});
  }
  return l;
}

int maxOf(int16_t depth) {
  return depth == 8 ? 255 : 65535;
}

// Patterns that cross every level: the backdrop and the source.
Sample backdropSamples(int16_t depth) {
  return [depth](int32_t x, int32_t y, int32_t c) {
    return int(std::lround((0.05 + 0.9 * ((x * 7 + y * 3 + c * 5) % 16) / 15.0) * maxOf(depth)));
  };
}
Sample sourceSamples(int16_t depth) {
  return [depth](int32_t x, int32_t y, int32_t c) {
    return int(std::lround((((x * 5 + y * 11 + c * 3) % 16) / 15.0) * maxOf(depth)));
  };
}
int sourceAlpha(int16_t depth, int32_t x, int32_t y) {
  return (x + y) % 4 == 0 ? maxOf(depth) : int(std::lround((0.25 + 0.05 * x) * maxOf(depth)));
}

// The naive conversion of stored CMYK words as colour.h makes it:
// (1 - C)(1 - K) on inverted samples is sC x sK, at the output's depth.
int naive(double sC, double sK, int16_t depth) {
  const int max = maxOf(depth);
  const uint32_t wc = uint32_t(std::lround(sC * max)) * (depth == 8 ? 257 : 1);
  const uint32_t wk = uint32_t(std::lround(sK * max)) * (depth == 8 ? 257 : 1);
  const uint32_t v = (wc * wk + 32767) / 65535;
  return int(depth == 8 ? (v * 255 + 32767) / 65535 : v);
}

double lum(const double* c) {
  return 0.3 * c[0] + 0.59 * c[1] + 0.11 * c[2];
}

// The PDF reference's SetLum with its ClipColor.
void setLum(const double* c, double l, double* out) {
  const double d = l - lum(c);
  for (int i = 0; i < 3; ++i) out[i] = c[i] + d;
  const double m = lum(out);
  const double lo = std::min({out[0], out[1], out[2]});
  const double hi = std::max({out[0], out[1], out[2]});
  for (int i = 0; i < 3; ++i) {
    if (lo < 0) out[i] = m + (out[i] - m) * m / (m - lo);
    if (hi > 1) out[i] = m + (out[i] - m) * (1 - m) / (hi - m);
  }
}

struct ModeCase {
  const char* key;
  // B(cb, cs) per channel; nullptr for luminosity.
  double (*blend)(double cb, double cs);
};

const ModeCase kModes[] = {
    {"norm", [](double, double cs) { return cs; }},
    {"mul ", [](double cb, double cs) { return cb * cs; }},
    {"scrn", [](double cb, double cs) { return cb + cs - cb * cs; }},
    {"dark", [](double cb, double cs) { return std::min(cb, cs); }},
    {"lite", [](double cb, double cs) { return std::max(cb, cs); }},
    {"diff", [](double cb, double cs) { return std::fabs(cb - cs); }},
    {"lbrn", [](double cb, double cs) { return std::max(0.0, cb + cs - 1); }},
    {"over",
     [](double cb, double cs) {
       return cb <= 0.5 ? 2 * cb * cs : 1 - 2 * (1 - cb) * (1 - cs);  // hard light, swapped
     }},
    {"lum ", nullptr},
};

class CmykModes : public testing::TestWithParam<int16_t> {};

TEST_P(CmykModes, BlendTheStoredSamplesAsRgbAndConvertByTheFormula) {
  const int16_t depth = GetParam();
  const int max = maxOf(depth);
  const Sample cb = backdropSamples(depth), cs = sourceSamples(depth);
  for (const ModeCase& m : kModes) {
    SCOPED_TRACE(m.key);
    LayerSpec top = layerOf(4, depth, cs, [&](int x, int y) { return sourceAlpha(depth, x, y); });
    top.blendKey = m.key;
    top.opacity = 204;
    top.coding = 1;
    const std::vector<LayerSpec> layers = {layerOf(4, depth, cb, [&](int, int) { return max; }),
                                           top};
    Rendered r;
    render(testpsd::layeredFile(4, depth, kRows, kWidth, layers, depth == 16), &r);
    ASSERT_EQ(FLT_OK, r.code) << r.error;
    ASSERT_EQ(r.out.image().format, depth == 8 ? PixelFormat::kRgba8 : PixelFormat::kRgba16);
    ASSERT_EQ(size_t(kRows), r.out.rows().size());
    if (m.blend == nullptr) {
      EXPECT_EQ(std::vector<std::string>{"layer 1 \"Layer\": its blend mode luminosity is computed "
                                         "with the RGB formula on the stored cyan, magenta and "
                                         "yellow, black blended as normal"},
                r.warnings);
    } else {
      EXPECT_TRUE(r.warnings.empty());
    }
    for (int32_t y = 0; y < kRows; ++y) {
      for (int32_t x = 0; x < kWidth; ++x) {
        double b[4], s[4], blended[4], out[4];
        for (int32_t c = 0; c < 4; ++c) {
          b[c] = cb(x, y, c) / double(max);
          s[c] = cs(x, y, c) / double(max);
        }
        if (m.blend != nullptr) {
          for (int32_t c = 0; c < 4; ++c) blended[c] = m.blend(b[c], s[c]);
        } else {
          setLum(b, lum(s), blended);
          blended[3] = s[3];
        }
        // Over an opaque backdrop: the blend mixed in by the source's alpha.
        const double a = sourceAlpha(depth, x, y) / double(max) * (204 / 255.0);
        for (int32_t c = 0; c < 4; ++c) out[c] = b[c] + (blended[c] - b[c]) * a;
        for (int32_t c = 0; c < 3; ++c) {
          // One level either way: a stored sample on a rounding edge.
          EXPECT_NEAR(naive(out[c], out[3], depth), r.out.at(x, y, c), depth == 8 ? 1 : 2)
              << x << "," << y << " colour " << c;
        }
        EXPECT_EQ(max, r.out.at(x, y, 3));
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Depths, CmykModes, testing::Values(int16_t(8), int16_t(16)),
                         [](const testing::TestParamInfo<int16_t>& info) {
                           return std::to_string(info.param) + "bit";
                         });

TEST(CmykLayers, MaskClippingAndTransparencyAsForRgb) {
  // A backdrop; a base half transparent with a mask smaller than it (0
  // outside); a multiply layer clipped to the base; the bottom-right
  // quarter of the canvas covered by nothing but the backdrop's hole.
  for (const int16_t depth : {int16_t(8), int16_t(16)}) {
    SCOPED_TRACE(depth);
    const int max = maxOf(depth);
    const Sample cb = backdropSamples(depth), cs = sourceSamples(depth);
    const auto backdropAlpha = [&](int x, int y) { return x >= 12 && y >= 2 ? 0 : max; };
    LayerSpec base = layerOf(4, depth, cs, [&](int, int) { return max / 2; });
    base.mask = true;
    base.maskTop = 1;
    base.maskLeft = 2;
    base.maskBottom = 3;
    base.maskRight = 10;
    base.maskDefault = 0;
    const auto maskValue = [&](int x, int) { return x * max / 7; };
    base.channels.push_back({-2, testpsd::plane(2, 8, depth, maskValue)});
    const Sample clippedSamples = [&](int32_t x, int32_t y, int32_t c) {
      return cb(kWidth - 1 - x, y, 3 - c);
    };
    LayerSpec clipped = layerOf(4, depth, clippedSamples, [&](int, int) { return max; });
    clipped.blendKey = "mul ";
    clipped.clipping = 1;
    const std::vector<LayerSpec> layers = {layerOf(4, depth, cb, backdropAlpha), base, clipped};
    Rendered r;
    render(testpsd::layeredFile(4, depth, kRows, kWidth, layers), &r);
    ASSERT_EQ(FLT_OK, r.code) << r.error;
    EXPECT_TRUE(r.warnings.empty());
    for (int32_t y = 0; y < kRows; ++y) {
      for (int32_t x = 0; x < kWidth; ++x) {
        const bool inMask = y >= 1 && y < 3 && x >= 2 && x < 10;
        const double m = inMask ? maskValue(x - 2, 0) / double(max) : 0.0;
        // The base's coverage; the clipped layer multiplies its colour
        // within it; the group goes over the backdrop.
        const double k = (max / 2) / double(max) * m;
        const double ab = backdropAlpha(x, y) / double(max);
        const double ao = k + ab * (1 - k);
        double out[4];
        for (int32_t c = 0; c < 4; ++c) {
          const double group = cs(x, y, c) / double(max) * clippedSamples(x, y, c) / double(max);
          const double back = cb(x, y, c) / double(max);
          out[c] = ao > 0 ? (k * group + (1 - k) * ab * back) / ao : 0;
        }
        const int alpha = int(std::lround(ao * max));
        EXPECT_NEAR(alpha, r.out.at(x, y, 3), 1) << x << "," << y;
        if (alpha == 0) continue;
        for (int32_t c = 0; c < 3; ++c) {
          EXPECT_NEAR(naive(out[c], out[3], depth), r.out.at(x, y, c), depth == 8 ? 1 : 2)
              << x << "," << y << " colour " << c;
        }
      }
    }
  }
}

TEST(DuotoneLayers, BlendTheToneValuesAsGrey) {
  for (const int16_t depth : {int16_t(8), int16_t(16)}) {
    SCOPED_TRACE(depth);
    const int max = maxOf(depth);
    const Sample cb = backdropSamples(depth), cs = sourceSamples(depth);
    LayerSpec screen = layerOf(1, depth, cs, [&](int x, int) { return x < 8 ? max : 0; });
    screen.blendKey = "scrn";
    const std::vector<LayerSpec> layers = {layerOf(1, depth, cb, [&](int, int) { return max; }),
                                           screen};
    Rendered r;
    render(testpsd::layeredFile(8, depth, kRows, kWidth, layers), &r);
    ASSERT_EQ(FLT_OK, r.code) << r.error;
    ASSERT_EQ(r.out.image().format,
              depth == 8 ? PixelFormat::kGrayAlpha8 : PixelFormat::kGrayAlpha16);
    for (int32_t y = 0; y < kRows; ++y) {
      for (int32_t x = 0; x < kWidth; ++x) {
        const double b = cb(x, y, 0) / double(max), s = cs(x, y, 0) / double(max);
        const double want = x < 8 ? b + s - b * s : b;
        EXPECT_NEAR(want * max, r.out.at(x, y, 0), 0.51) << x << "," << y;
        EXPECT_EQ(max, r.out.at(x, y, 1));
      }
    }
  }
}

TEST(CmykLayers, ThirtyTwoBitsAndOtherModesAreRefused) {
  for (const int16_t mode : {int16_t(4), int16_t(8)}) {
    Rendered r;
    LayerSpec l;
    l.right = 1;
    l.bottom = 1;
    render(testpsd::layeredFile(mode, 32, 1, 1, {l}, true), &r);
    EXPECT_EQ(psdhost::kHostBadFile, r.code);
    EXPECT_NE(std::string::npos, r.error.find("documents are rendered at 8 and 16 bits only"))
        << r.error;
  }
  Rendered multichannel;
  render(testpsd::layeredFile(7, 8, 1, 1, {}), &multichannel);
  EXPECT_EQ(psdhost::kHostBadFile, multichannel.code);
  EXPECT_NE(std::string::npos,
            multichannel.error.find("Grayscale, RGB, CMYK, Lab and Duotone documents only, not "
                                    "Multichannel"))
      << multichannel.error;
}

// ---- advanced blending ---------------------------------------------------------

TEST(CmykLayers, TheConversionGridCountsInTheCap) {
  // A canvas of kCmykTablePixels or more converts through the grid, whose
  // memory the plan counts (and the cap refuses); a smaller one does not.
  for (const int32_t side : {2000, 2200}) {
    SCOPED_TRACE(side);
    const bool grid = int64_t(side) * side >= psdhost::kCmykTablePixels;
    LayerSpec dot = layerOf(4, 8, sourceSamples(8), [](int, int) { return 255; });
    dot.bottom = 1;
    dot.right = 1;
    for (auto& c : dot.channels) c.plane.resize(1);
    const Bytes file = testpsd::layeredFile(4, 8, side, side, {dot});
    LayerSet set;
    std::string error;
    ASSERT_TRUE(readSet(file, &set, &error)) << error;
    psdhost::MemorySource source(file.data(), file.size());
    psdhost::LayerRenderer renderer(&source, &set);
    ASSERT_TRUE(renderer.start(&error)) << error;
    EXPECT_EQ(grid, renderer.plannedBytes() >= psdhost::kCmykTableBytes);
    psdhost::LayerRenderer capped(&source, &set, psdhost::kCmykTableBytes);
    EXPECT_EQ(!grid, capped.start(&error)) << error;
    if (grid) {
      EXPECT_NE(std::string::npos, error.find("and CMYK conversion grid")) << error;
    }
  }
}

// Checks pixel (x, y) of an 8-bit RGB or CMYK rendering against stored
// samples out[] (0..1, colours then alpha).
void expectPixel(const Collect& got, int32_t colours, const double* out, int32_t x, int32_t y) {
  const double alpha = out[colours];
  EXPECT_NEAR(alpha * 255, got.at(x, y, 3), 0.51) << x << "," << y;
  if (alpha <= 0) return;
  for (int32_t c = 0; c < 3; ++c) {
    const int want = colours == 4 ? naive(out[c], out[3], 8) : int(std::lround(out[c] * 255));
    EXPECT_NEAR(want, got.at(x, y, c), 1) << x << "," << y << " colour " << c;
  }
}

Bytes channelList(std::vector<uint32_t> channels) {
  Bytes b;
  for (uint32_t c : channels) {
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(uint8_t(c >> shift));
  }
  return b;
}

TEST(AdvancedBlending, RestrictedChannelsKeepTheBackdrops) {
  // A multiply layer at 204 over a backdrop whose alpha falls to 0 across
  // the canvas, its restrictions leaving out green (RGB) or cyan and black
  // (CMYK): B of those channels is the backdrop's, so where the backdrop is
  // opaque they keep its value, and where it is clear the source's shows.
  for (const int32_t colours : {3, 4}) {
    SCOPED_TRACE(colours);
    const std::vector<uint32_t> restricted =
        colours == 3 ? std::vector<uint32_t>{1} : std::vector<uint32_t>{0, 3, 9};
    const Sample cb = backdropSamples(8), cs = sourceSamples(8);
    const auto backdropAlpha = [](int x, int) { return 255 - 17 * x; };
    LayerSpec top = layerOf(colours, 8, cs, [](int x, int y) { return sourceAlpha(8, x, y); });
    top.blendKey = "mul ";
    top.opacity = 204;
    top.blocks.push_back({"brst", channelList(restricted)});
    Rendered r;
    render(testpsd::layeredFile(int16_t(colours == 3 ? 3 : 4), 8, kRows, kWidth,
                                {layerOf(colours, 8, cb, backdropAlpha), top}),
           &r);
    ASSERT_EQ(FLT_OK, r.code) << r.error;
    EXPECT_TRUE(r.warnings.empty());
    for (int32_t y = 0; y < kRows; ++y) {
      for (int32_t x = 0; x < kWidth; ++x) {
        const double ab = backdropAlpha(x, y) / 255.0;
        const double as = sourceAlpha(8, x, y) / 255.0 * (204 / 255.0);
        const double ao = as + ab * (1 - as);
        double out[5];
        for (int32_t c = 0; c < colours; ++c) {
          const double b = cb(x, y, c) / 255.0, s = cs(x, y, c) / 255.0;
          const bool kept =
              std::find(restricted.begin(), restricted.end(), uint32_t(c)) != restricted.end();
          const double blended = kept ? b : b * s;
          const double mixed = (1 - ab) * s + ab * blended;
          out[c] = (as * mixed + (1 - as) * ab * b) / ao;
        }
        out[colours] = ao;
        expectPixel(r.out, colours, out, x, y);
      }
    }
  }
  // A pass-through group's restrictions are not applied, and said so.
  LayerSpec end;
  end.section = 3;
  LayerSpec group;
  group.section = 1;
  group.sectionKey = "pass";
  group.name = "Through";
  group.blocks.push_back({"brst", channelList({0, 2})});
  // The channels by the document's names for them (RGB, Lab).
  for (const auto& [mode, names] : {std::pair<int16_t, const char*>{3, "red, blue"},
                                    std::pair<int16_t, const char*>{9, "lightness, b"}}) {
    Rendered through;
    render(testpsd::layeredFile(
               mode, 8, kRows, kWidth,
               {end, layerOf(3, 8, sourceSamples(8), [](int, int) { return 255; }), group}),
           &through);
    ASSERT_EQ(FLT_OK, through.code) << through.error;
    EXPECT_EQ(std::vector<std::string>{"layer 2 \"Through\": its channel restrictions are not "
                                       "applied to a pass-through group (" +
                                       std::string(names) + ")"},
              through.warnings);
  }
}

TEST(AdvancedBlending, ClippedLayersBlendedOneByOneWhenNotAsAGroup) {
  // A backdrop; a base at opacity 128 whose alpha varies, with "blend
  // clipped layers as group" off; a multiply layer at 230 clipped to it.
  // Off: the base goes onto the backdrop first, then the clipped layer onto
  // that, its alpha times the base's coverage (not the base's opacity). On
  // (the same file with the option on): multiplied onto the base, then
  // together onto the backdrop at the base's opacity; the two differ.
  for (const int32_t colours : {3, 4}) {
    for (const bool asGroup : {false, true}) {
      SCOPED_TRACE(std::to_string(colours) + (asGroup ? " as a group" : " one by one"));
      const Sample cb = backdropSamples(8), cs = sourceSamples(8);
      const Sample cc = [&](int32_t x, int32_t y, int32_t c) { return cb(kWidth - 1 - x, y, c); };
      const auto baseAlpha = [](int x, int y) { return (x * 16 + y * 40) % 256; };
      LayerSpec base = layerOf(colours, 8, cs, baseAlpha);
      base.opacity = 128;
      if (!asGroup) base.blocks.push_back({"clbl", Bytes{0, 0, 0, 0}});
      LayerSpec clipped =
          layerOf(colours, 8, cc, [](int x, int y) { return sourceAlpha(8, x, y); });
      clipped.blendKey = "mul ";
      clipped.opacity = 230;
      clipped.clipping = 1;
      Rendered r;
      render(testpsd::layeredFile(
                 int16_t(colours == 3 ? 3 : 4), 8, kRows, kWidth,
                 {layerOf(colours, 8, cb, [](int, int) { return 255; }), base, clipped}),
             &r);
      ASSERT_EQ(FLT_OK, r.code) << r.error;
      EXPECT_TRUE(r.warnings.empty());
      int32_t differing = 0;
      for (int32_t y = 0; y < kRows; ++y) {
        for (int32_t x = 0; x < kWidth; ++x) {
          const double k = baseAlpha(x, y) / 255.0;
          const double ac = sourceAlpha(8, x, y) / 255.0 * (230 / 255.0);
          double off[5], on[5];
          for (int32_t c = 0; c < colours; ++c) {
            const double b = cb(x, y, c) / 255.0, s = cs(x, y, c) / 255.0;
            const double m = cc(x, y, c) / 255.0;
            const double first = b + (s - b) * k * (128 / 255.0);
            off[c] = first + (first * m - first) * ac * k;
            on[c] = b + (s + (s * m - s) * ac - b) * k * (128 / 255.0);
          }
          off[colours] = on[colours] = 1.0;
          expectPixel(r.out, colours, asGroup ? on : off, x, y);
          differing += std::fabs(off[0] - on[0]) * 255 > 3;
        }
      }
      EXPECT_GT(differing, kWidth * kRows / 4);
    }
  }
}

// ---- against the composite's own conversion --------------------------------

class LayersAsTheComposite : public psdhosttest::ModuleFileTest {};

TEST_F(LayersAsTheComposite, OneOpaqueLayerShowsAsTheSameCompositeDoes) {
  // One opaque normal layer whose pixels are the composite's: the layers
  // give the colours that the display load gives the composite, to the
  // level (CMYK with the press profile and without a profile, Duotone).
  struct Case {
    int16_t mode, depth;
    bool profile;
  };
  const Bytes press = testpsd::cmykPressProfile();
  for (const Case& c : {Case{4, 8, false}, Case{4, 16, false}, Case{4, 8, true}, Case{4, 16, true},
                        Case{8, 8, false}, Case{8, 16, false}}) {
    SCOPED_TRACE(std::to_string(c.mode) + "/" + std::to_string(c.depth) +
                 (c.profile ? " profile" : ""));
    const int32_t colours = c.mode == 4 ? 4 : 1;
    const int max = maxOf(c.depth);
    const Sample v = [&](int32_t x, int32_t y, int32_t ch) {
      return int((uint32_t(x * 2654435761u) ^ uint32_t((y * 16 + ch) * 40503u)) %
                 uint32_t(max + 1));
    };
    testpsd::PsdFile f = testpsd::shape(c.mode, c.depth, int16_t(colours), kRows, kWidth, 1);
    for (int32_t ch = 0; ch < colours; ++ch) {
      f.planes.push_back(
          testpsd::plane(kRows, kWidth, c.depth, [&](int x, int y) { return v(x, y, ch); }));
    }
    if (c.profile) f.imageResources = testpsd::resource(1039, press);
    f.layerInfo = testpsd::layeredSection(
        {layerOf(colours, c.depth, v, [&](int, int) { return max; })}, c.depth, c.depth == 16);
    psdhost::PsdDescription d;
    ASSERT_EQ(writeAndDescribe(f, &d), FLT_OK);
    psdhost::Bitmap composite;
    ASSERT_EQ(psdhosttest::displayPsdBitmap(*module_, path_, d, {}, &composite), FLT_OK);
    Rendered r;
    render(testpsd::build(f), &r);
    ASSERT_EQ(FLT_OK, r.code) << r.error;
    const int32_t shown = colours == 4 ? 3 : 1;
    ASSERT_EQ(psdhost::samplesPerPixel(composite.format()), shown);
    ASSERT_EQ(psdhost::isSixteenBit(composite.format()), c.depth == 16);
    int64_t compared = 0;
    for (int32_t y = 0; y < kRows; ++y) {
      const uint8_t* row = composite.row(y);
      for (int32_t x = 0; x < kWidth; ++x) {
        for (int32_t ch = 0; ch < shown; ++ch) {
          const size_t i = size_t(x * shown + ch);
          const int want = c.depth == 16 ? (row[2 * i] << 8) | row[2 * i + 1] : row[i];
          ASSERT_EQ(want, r.out.at(x, y, ch)) << x << "," << y << " colour " << ch;
          ++compared;
        }
        ASSERT_EQ(max, r.out.at(x, y, shown));
      }
    }
    EXPECT_EQ(compared, int64_t(kRows) * kWidth * shown);
  }
}

}  // namespace
