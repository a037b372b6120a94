// The area-averaging reduction: the row-by-row reducer against the plain
// whole-image reference, and values that follow from area averaging alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <random>
#include <vector>

#include "host/scale.h"

namespace {

using psdhost::AreaReducer;
using psdhost::Size;
using Bytes = std::vector<uint8_t>;

// The length that the intervals [a0, a1) and [b0, b1) share.
int64_t overlap(int64_t a0, int64_t a1, int64_t b0, int64_t b1) {
  return std::max<int64_t>(0, std::min(a1, b1) - std::max(a0, b0));
}

// The plain reference of the area reducer: the whole image at once, each
// output pixel summed directly over the source pixels that overlap it.
std::vector<uint8_t> reduceReference(const std::vector<uint8_t>& pixels, Size source, Size target,
                                     int32_t channels, bool alpha) {
  const size_t n = size_t(channels);
  std::vector<uint8_t> out(size_t(target.width) * size_t(target.height) * n);
  const uint64_t area = uint64_t(source.width) * uint64_t(source.height);
  for (int64_t k = 0; k < target.height; ++k) {
    for (int64_t j = 0; j < target.width; ++j) {
      std::vector<uint64_t> sum(n, 0);
      for (int64_t y = 0; y < source.height; ++y) {
        const int64_t wy = overlap(y * target.height, (y + 1) * target.height, k * source.height,
                                   (k + 1) * source.height);
        if (wy == 0) continue;
        for (int64_t x = 0; x < source.width; ++x) {
          const int64_t wx = overlap(x * target.width, (x + 1) * target.width, j * source.width,
                                     (j + 1) * source.width);
          if (wx == 0) continue;
          const uint8_t* p = &pixels[(size_t(y) * size_t(source.width) + size_t(x)) * n];
          const uint64_t weight = uint64_t(wx) * uint64_t(wy);
          const uint64_t a = alpha ? p[n - 1] : 1;
          for (size_t c = 0; c < n; ++c) {
            const bool isAlpha = alpha && c == n - 1;
            sum[c] += weight * (isAlpha ? a : uint64_t(p[c]) * a);
          }
        }
      }
      uint8_t* o = &out[(size_t(k) * size_t(target.width) + size_t(j)) * n];
      for (size_t c = 0; c < n; ++c) {
        const bool isColourOverAlpha = alpha && c != n - 1;
        const uint64_t d = isColourOverAlpha ? sum[n - 1] : area;
        o[c] = d == 0 ? 0 : uint8_t((sum[c] + d / 2) / d);
      }
    }
  }
  return out;
}

// Feeds every source row through the reducer and checks that each output
// row comes exactly once, in order, the last with the last source row.
Bytes reduceByRows(const Bytes& pixels, Size source, Size target, int32_t channels, bool alpha) {
  AreaReducer reducer(source, target, channels, alpha);
  const size_t in = size_t(source.width) * size_t(channels);
  const size_t out = size_t(target.width) * size_t(channels);
  Bytes result;
  int32_t rows = 0;
  for (int32_t y = 0; y < source.height; ++y) {
    const uint8_t* row = reducer.push(&pixels[size_t(y) * in]);
    if (row == nullptr) continue;
    EXPECT_EQ(reducer.lastRow(), rows);
    result.insert(result.end(), row, row + out);
    ++rows;
  }
  EXPECT_EQ(rows, target.height);
  EXPECT_EQ(reducer.push(pixels.data()), nullptr) << "a row past the source's last";
  return result;
}

Bytes noise(Size s, int32_t channels, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(size_t(s.width) * size_t(s.height) * size_t(channels));
  for (auto& v : b) v = uint8_t(rng());
  return b;
}

struct ReduceCase {
  const char* name;
  Size source;
  Size target;
  int32_t channels;
  bool alpha;
};

void PrintTo(const ReduceCase& c, std::ostream* os) {
  *os << c.name;
}

class ReducerTest : public ::testing::TestWithParam<ReduceCase> {};

TEST_P(ReducerTest, RowsMatchTheWholeImageReference) {
  const ReduceCase& c = GetParam();
  const Bytes pixels = noise(c.source, c.channels, uint32_t(c.source.width * 31 + c.target.width));
  EXPECT_EQ(reduceByRows(pixels, c.source, c.target, c.channels, c.alpha),
            reduceReference(pixels, c.source, c.target, c.channels, c.alpha));
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, ReducerTest,
    ::testing::Values(ReduceCase{"grey_7x5_to_3x2", {7, 5}, {3, 2}, 1, false},
                      ReduceCase{"rgb_100x37_to_9x4", {100, 37}, {9, 4}, 3, false},
                      ReduceCase{"rgb_same_size", {13, 11}, {13, 11}, 3, false},
                      ReduceCase{"rgb_one_side_only", {40, 6}, {11, 6}, 3, false},
                      ReduceCase{"rgb_to_one_pixel", {29, 31}, {1, 1}, 3, false},
                      ReduceCase{"rgba_64x48_to_10x7", {64, 48}, {10, 7}, 4, true},
                      ReduceCase{"grey_alpha_9x9_to_4x4", {9, 9}, {4, 4}, 2, true},
                      ReduceCase{"rgb_almost_same", {256, 3}, {255, 2}, 3, false},
                      // Many pixels to an output column: the four-pixel sums,
                      // their 256-group limit and the leftover pixels.
                      ReduceCase{"rgb_wide_columns", {2100, 2}, {2, 1}, 3, false},
                      ReduceCase{"rgb_31_to_a_column", {250, 5}, {8, 2}, 3, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Reducer, SameSizeIsTheSourceAndFlatStaysFlat) {
  const Size s{17, 9};
  const Bytes pixels = noise(s, 3, 7);
  EXPECT_EQ(reduceByRows(pixels, s, s, 3, false), pixels);
  for (const Size t : {Size{5, 3}, Size{1, 1}, Size{16, 8}}) {
    const Bytes flat(size_t(s.width * s.height) * 3, 201);
    EXPECT_EQ(reduceByRows(flat, s, t, 3, false), Bytes(size_t(t.width * t.height) * 3, 201));
  }
}

TEST(Reducer, HalvingAveragesPairsAndAlphaWeightsColour) {
  // 4x2 -> 2x1: each output pixel is the mean of a 2x2 block, rounded.
  const Bytes grey = {0, 10, 100, 255, 1, 2, 100, 254};
  EXPECT_EQ(reduceByRows(grey, {4, 2}, {2, 1}, 1, false), (Bytes{3, 177}));
  // A transparent red pixel beside an opaque blue one gives blue at half
  // alpha, not purple; all transparent gives black at alpha 0.
  const Bytes rgba = {255, 0, 0, 0, 0, 0, 255, 255, 9, 9, 9, 0, 9, 9, 9, 0};
  EXPECT_EQ(reduceByRows(rgba, {4, 1}, {2, 1}, 4, true), (Bytes{0, 0, 255, 128, 0, 0, 0, 0}));
  // Thirds: 3 -> 2 splits the middle pixel between both outputs.
  EXPECT_EQ(reduceByRows(Bytes{0, 90, 255}, {3, 1}, {2, 1}, 1, false), (Bytes{30, 200}));
}

TEST(Reducer, LargestSumsDoNotOverflow) {
  // The widest and highest image a PSD file holds, all white, alpha
  // opaque: the sums reach their maximum.
  const Size source{30000, 3};
  const Bytes row(size_t(source.width) * 4, 255);
  for (const Size t : {Size{1, 1}, Size{7, 2}}) {
    AreaReducer reducer(source, t, 4, true);
    const uint8_t* out = nullptr;
    for (int32_t y = 0; y < source.height; ++y) out = reducer.push(row.data());
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(Bytes(out, out + size_t(t.width) * 4), Bytes(size_t(t.width) * 4, 255));
  }
  // Height: sums over many rows, one column.
  const Size tall{2, 30000};
  AreaReducer reducer(tall, {1, 1}, 1, false);
  const Bytes white(2, 255);
  const uint8_t* out = nullptr;
  for (int32_t y = 0; y < tall.height; ++y) out = reducer.push(white.data());
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out[0], 255);
}

TEST(FitWithin, LongestSideBecomesTheLimit) {
  struct {
    Size in;
    int32_t longest;
    Size out;
  } cases[] = {{{8000, 8000}, 256, {256, 256}}, {{8000, 6000}, 256, {256, 192}},
               {{100, 7}, 10, {10, 1}},         {{3000, 1}, 256, {256, 1}},
               {{200, 100}, 256, {200, 100}},   {{1, 30000}, 128, {1, 128}},
               {{999, 1000}, 100, {100, 100}}};
  for (const auto& c : cases) {
    EXPECT_EQ(psdhost::fitWithin(c.in.width, c.in.height, c.longest), c.out)
        << c.in.width << "x" << c.in.height << " within " << c.longest;
  }
}

TEST(ScaledDensity, KeepsThePhysicalSizeRounded) {
  struct {
    uint32_t density;
    int32_t from;
    int32_t to;
    uint32_t out;
  } cases[] = {
      {11811, 8000, 256, 378},                   // 300 ppi: 377.952 per metre
      {2835, 6000, 192, 91},                     // 72 ppi: 90.72
      {2835, 3, 2, 1890},                        // an exact fraction
      {5, 10, 1, 1},                             // 0.5 rounds up
      {4, 10, 1, 0},                             // 0.4 rounds to nothing
      {0xFFFFFFFFu, 30000, 29999, 4294824129u},  // no overflow in the product
      {11811, 100, 100, 11811},                  // not reduced
      {11811, 0, 100, 0},                        // no source size
  };
  for (const auto& c : cases) {
    EXPECT_EQ(psdhost::scaledDensity(c.density, c.from, c.to), c.out)
        << c.density << " from " << c.from << " to " << c.to;
  }
}

TEST(EightBitLayout, EachLoadFormatsSamplesAndTheirFormat) {
  using psdhost::PixelFormat;
  struct {
    PixelFormat in;
    int32_t transparentIndex;
    int32_t channels;
    bool alpha;
    PixelFormat out;
  } cases[] = {
      {PixelFormat::kGray16, -1, 1, false, PixelFormat::kGray8},
      {PixelFormat::kGrayAlpha8, -1, 2, true, PixelFormat::kGrayAlpha8},
      {PixelFormat::kRgb16, -1, 3, false, PixelFormat::kRgb8},
      {PixelFormat::kRgba8, -1, 4, true, PixelFormat::kRgba8},
      {PixelFormat::kIndexed8, -1, 3, false, PixelFormat::kRgb8},
      {PixelFormat::kIndexed8, 5, 4, true, PixelFormat::kRgba8},
      {PixelFormat::kBit1, -1, 3, false, PixelFormat::kRgb8},
  };
  for (const auto& c : cases) {
    psdhost::LoadedImage image;
    image.format = c.in;
    image.transparentIndex = c.transparentIndex;
    const psdhost::EightBitLayout layout = psdhost::eightBitLayout(image);
    EXPECT_EQ(layout.channels, c.channels) << int(c.in);
    EXPECT_EQ(layout.alpha, c.alpha) << int(c.in);
    EXPECT_EQ(layout.format(), c.out) << int(c.in);
  }
}

}  // namespace
