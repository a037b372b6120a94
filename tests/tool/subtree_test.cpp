// One node of the layer tree rendered alone (host/subtree.h): against the
// whole document's render where the node is all that shows, against the
// formula for one layer, its area, what it leaves out, and the caps.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <string>
#include <vector>

#include "host/bitmap.h"
#include "host/describe.h"
#include "host/layers.h"
#include "host/render.h"
#include "host/result.h"
#include "host/subtree.h"
#include "psdfilter.h"
#include "tests/support/layer_builder.h"
#include "tests/support/layer_render.h"

namespace {

using psdhost::LayerSet;
using psdhosttest::readOk;
using psdhosttest::Rendered;
using testpsd::Bytes;
using testpsd::LayerSpec;

// The whole document (record < 0) or one node of it.
Rendered render(const Bytes& file, int32_t record, int64_t cap = psdhost::kRenderMemoryCap) {
  const LayerSet set = readOk(file);
  psdhost::MemorySource source(file.data(), file.size());
  Rendered r;
  r.code = record < 0
               ? psdhost::renderLayers(source, set, &r.out, &r.warnings, &r.error)
               : psdhost::renderNode(source, set, record, &r.out, &r.warnings, &r.error, {}, cap);
  return r;
}

// A layer over rect whose samples vary with x and y (alpha too, when
// alpha < 0), at 8 or 16 bits.
LayerSpec pattern(int32_t top, int32_t left, int32_t bottom, int32_t right, int colours, int seed,
                  int alpha = 255, int16_t depth = 8) {
  LayerSpec l;
  l.top = top;
  l.left = left;
  l.bottom = bottom;
  l.right = right;
  const int unit = depth == 16 ? 257 : 1;
  const int32_t rows = bottom - top, columns = right - left;
  l.channels.push_back({-1, testpsd::plane(rows, columns, depth, [&](int x, int y) {
                          return (alpha < 0 ? 120 + 40 * x + 30 * y : alpha) % 256 * unit;
                        })});
  for (int c = 0; c < colours; ++c) {
    l.channels.push_back({int16_t(c), testpsd::plane(rows, columns, depth, [&](int x, int y) {
                            return (seed * (c + 1) + 37 * x + 53 * y) % 256 * unit;
                          })});
  }
  return l;
}

LayerSpec divider(int32_t section, const std::string& key = "") {
  LayerSpec d;
  d.section = section;
  d.sectionKey = key;
  d.name = section == 3 ? "</Layer group>" : "Group";
  return d;
}

// An 8 x 6 document: a background, then a group of a layer, a hidden
// layer over the whole canvas, and a layer with a mode and a mask; the
// group with its own mode, opacity and mask. Records: 0 background, 1 end,
// 2 lower, 3 hidden, 4 upper, 5 group.
std::vector<LayerSpec> groupScene(int colours, int16_t depth, const std::string& groupKey,
                                  const std::string& upperKey, uint8_t backFlags,
                                  uint8_t groupFlags) {
  const int unit = depth == 16 ? 257 : 1;
  LayerSpec back = pattern(0, 0, 6, 8, colours, 11, 255, depth);
  back.flags = backFlags;
  LayerSpec lower = pattern(1, 1, 4, 5, colours, 90, -1, depth);
  LayerSpec hidden = pattern(0, 0, 6, 8, colours, 200, 255, depth);
  hidden.flags = 2;
  LayerSpec upper = pattern(0, 2, 3, 6, colours, 150, 230, depth);
  upper.blendKey = upperKey;
  upper.opacity = 200;
  upper.fillOpacity = 180;
  upper.mask = true;
  upper.maskTop = 0, upper.maskLeft = 2, upper.maskBottom = 2, upper.maskRight = 4;
  upper.maskDefault = 255;
  upper.channels.push_back({-2, testpsd::plane(2, 2, depth, [&](int x, int y) {
                              return (60 + 90 * x + 50 * y) * unit;
                            })});
  LayerSpec group = divider(1, groupKey);
  group.opacity = 190;
  group.flags = groupFlags;
  group.mask = true;
  group.maskTop = 1, group.maskLeft = 0, group.maskBottom = 3, group.maskRight = 3;
  group.maskDefault = 255;
  group.channels.push_back({-2, testpsd::plane(2, 3, depth, [&](int x, int y) {
                              return (255 - 70 * x - 20 * y) * unit;
                            })});
  return {back, divider(3), lower, hidden, upper, group};
}

TEST(RenderNode, AGroupAloneIsTheDocumentWhereItIsAllThatShows) {
  struct Case {
    int16_t mode, depth;
    const char *groupKey, *upperKey;
    uint8_t groupFlags;
  };
  const Case cases[] = {
      {3, 8, "norm", "mul ", 0},  {3, 8, "pass", "scrn", 0}, {3, 8, "scrn", "diss", 0},
      {1, 8, "pass", "over", 0},  {3, 8, "norm", "diff", 2},  // hidden: rendered when asked for
      {3, 16, "norm", "mul ", 0}, {9, 8, "norm", "hLit", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.groupKey) + " " + c.upperKey + " mode " + std::to_string(c.mode) +
                 " depth " + std::to_string(c.depth));
    const int colours = c.mode == 1 ? 1 : 3;
    const bool block = c.depth == 16;
    const Bytes alone = testpsd::layeredFile(
        c.mode, c.depth, 6, 8,
        groupScene(colours, c.depth, c.groupKey, c.upperKey, 0, c.groupFlags), block);
    const Bytes only = testpsd::layeredFile(
        c.mode, c.depth, 6, 8, groupScene(colours, c.depth, c.groupKey, c.upperKey, 2, 0), block);
    // The union of the lower and upper layers', not the hidden one's.
    const psdhost::LayerRect area = psdhost::nodeArea(readOk(alone), 5);
    EXPECT_EQ((std::vector<int32_t>{0, 1, 4, 6}),
              (std::vector<int32_t>{area.top, area.left, area.bottom, area.right}));
    const Rendered node = render(alone, 5);
    ASSERT_EQ(FLT_OK, node.code) << node.error;
    const Rendered whole = render(only, -1);
    ASSERT_EQ(FLT_OK, whole.code) << whole.error;
    ASSERT_EQ(whole.out.image().format, node.out.image().format);
    ASSERT_EQ(5, node.out.image().width);
    ASSERT_EQ(4, int(node.out.rows().size()));
    const size_t pixel = size_t(psdhost::bitsPerPixel(whole.out.image().format) / 8);
    for (int32_t y = 0; y < 4; ++y) {
      const Bytes& w = whole.out.rows()[size_t(y)];
      EXPECT_EQ(Bytes(w.begin() + long(pixel), w.begin() + long(6 * pixel)),
                node.out.rows()[size_t(y)])
          << "row " << y;
    }
    EXPECT_EQ(whole.warnings, node.warnings);
  }
}

TEST(RenderNode, ALayerWithItsOpacityFillAndMaskOverItsBounds) {
  // Bounds reaching two columns beyond the canvas's left edge: the area is
  // the bounds, all of them. Alpha 200 x opacity 128 x fill 200 x the mask
  // (inside its rectangle; its default 255 outside), colours as stored.
  LayerSpec l = pattern(1, -2, 3, 3, 3, 40, 200);
  l.opacity = 128;
  l.fillOpacity = 200;
  l.mask = true;
  l.maskTop = 1, l.maskLeft = 0, l.maskBottom = 3, l.maskRight = 2;
  l.maskDefault = 255;
  const int mask[2][2] = {{0, 255}, {128, 64}};
  l.channels.push_back({-2, Bytes{0, 255, 128, 64}});
  const Bytes file = testpsd::layeredFile(3, 8, 4, 4, {pattern(0, 0, 4, 4, 3, 7), l});
  const Rendered r = render(file, 1);
  ASSERT_EQ(FLT_OK, r.code) << r.error;
  EXPECT_TRUE(r.warnings.empty());
  ASSERT_EQ(psdhost::PixelFormat::kRgba8, r.out.image().format);
  ASSERT_EQ(5, r.out.image().width);
  ASSERT_EQ(2, int(r.out.rows().size()));
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 5; ++x) {
      const int docX = x - 2;
      const double m = docX >= 0 && docX < 2 ? mask[y][docX] / 255.0 : 1.0;
      const double a = 200 / 255.0 * 128 / 255.0 * 200 / 255.0 * m;
      const uint8_t* p = r.out.rows()[size_t(y)].data() + 4 * x;
      EXPECT_EQ(int(std::lround(255 * a)), p[3]) << x << " " << y;
      for (int c = 0; c < 3 && a > 0; ++c) EXPECT_EQ((40 * (c + 1) + 37 * x + 53 * y) % 256, p[c]);
    }
  }
}

TEST(RenderNode, ABaseComesWithItsClippedLayersAndAClippedLayerAlone) {
  LayerSpec base = pattern(0, 0, 1, 2, 1, 100);
  LayerSpec clipped = pattern(0, 0, 1, 4, 1, 220);
  clipped.clipping = 1;
  clipped.blendKey = "mul ";
  LayerSpec above = pattern(0, 0, 1, 4, 1, 30);
  const Bytes file = testpsd::layeredFile(1, 8, 1, 4, {base, clipped, above});
  const Rendered b = render(file, 0);
  ASSERT_EQ(FLT_OK, b.code) << b.error;
  ASSERT_EQ(2, b.out.image().width);
  for (int x = 0; x < 2; ++x) {
    const int cb = (100 + 37 * x) % 256, cs = (220 + 37 * x) % 256;
    EXPECT_NEAR(cb * cs / 255.0, b.out.rows()[0][size_t(2 * x)], 1) << x;
    EXPECT_EQ(255, b.out.rows()[0][size_t(2 * x + 1)]);
  }
  // Alone: unclipped, its own pixels over its own bounds.
  const Rendered c = render(file, 1);
  ASSERT_EQ(FLT_OK, c.code) << c.error;
  ASSERT_EQ(4, c.out.image().width);
  for (int x = 0; x < 4; ++x) {
    EXPECT_EQ((220 + 37 * x) % 256, c.out.rows()[0][size_t(2 * x)]);
    EXPECT_EQ(255, c.out.rows()[0][size_t(2 * x + 1)]);
  }
}

TEST(RenderNode, WhatCannotBeRenderedAloneIsRefused) {
  LayerSpec far = pattern(0, 299990, 1, 300000, 1, 5);
  LayerSpec near = pattern(0, -10, 1, 0, 1, 5);
  LayerSpec hidden = pattern(0, 0, 1, 2, 1, 5);
  hidden.flags = 2;
  // A layer far to the right whose mask lies far to the left.
  LayerSpec masked = pattern(0, 2000000000, 1, 2000000001, 1, 5);
  masked.mask = true;
  masked.maskTop = 0, masked.maskLeft = -2000000000, masked.maskBottom = 1,
  masked.maskRight = -1999999999;
  masked.channels.push_back({-2, Bytes{255}});
  const Bytes file = testpsd::layeredFile(
      1, 8, 1, 4,
      {divider(3), far, near, divider(1), divider(3), hidden, divider(1), LayerSpec{}, masked});
  struct Case {
    int32_t record;
    const char* error;
  };
  const Case cases[] = {
      {-1, "no layer -1 (the file has 9)"},
      {9, "no layer 9 (the file has 9)"},
      {0, "layer 0 \"</Layer group>\" is the end of a group, not a layer or group"},
      {3,
       "layer 3 \"Group\" spans 300010 x 1 pixels, more than the 300000 a side that are "
       "rendered"},
      {6, "layer 6 \"Group\" has nothing to render (no visible member with pixels)"},
      {7, "layer 7 \"Layer\" has nothing to render (empty bounds)"},
      {8, "layer 8 \"Layer\" lies too far from layer 8 \"Layer\"'s area to be rendered with it"},
  };
  for (const Case& c : cases) {
    const Rendered r = c.record < 0 ? Rendered{} : render(file, c.record);
    if (c.record < 0) {
      const LayerSet set = readOk(file);
      LayerSet out;
      std::string error;
      EXPECT_FALSE(psdhost::nodeSet(set, c.record, &out, &error));
      EXPECT_EQ(c.error, error);
      EXPECT_TRUE(psdhost::nodeArea(set, c.record).empty());
      continue;
    }
    EXPECT_EQ(psdhost::kHostBadFile, r.code) << c.record;
    EXPECT_EQ(c.error, r.error);
    EXPECT_FALSE(r.out.begun());
  }
}

TEST(RenderNode, TheRenderersCapsHoldForOneNode) {
  // A group of 200 records without channels, each claiming 30000 x 30000
  // pixels, in a file of a few kilobytes: refused before any row, as the
  // document would be.
  std::vector<LayerSpec> layers{divider(3)};
  LayerSpec claim;
  claim.bottom = 30000;
  claim.right = 30000;
  layers.insert(layers.end(), 200, claim);
  layers.push_back(divider(1));
  testpsd::PsdFile f = testpsd::shape(1, 8, 1, 30000, 30000, 1);
  f.layerInfo = testpsd::layeredSection(layers, 8);
  const Bytes file = testpsd::build(f);
  const Rendered work = render(file, 201);
  EXPECT_EQ(psdhost::kHostBadFile, work.code);
  EXPECT_NE(std::string::npos, work.error.find("million pixel passes, more than the 268 million"))
      << work.error;
  EXPECT_FALSE(work.out.begun());
  // Memory: the group's rows and decoders under a cap too small for them.
  const Bytes scene = testpsd::layeredFile(3, 8, 6, 8, groupScene(3, 8, "norm", "mul ", 0, 0));
  const Rendered memory = render(scene, 5, 256);
  EXPECT_EQ(psdhost::kHostBadFile, memory.code);
  EXPECT_NE(std::string::npos, memory.error.find("more than the 0 MiB that rendering may take"))
      << memory.error;
  EXPECT_FALSE(memory.out.begun());
}

}  // namespace
