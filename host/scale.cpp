/*
 * Shrinks an image row by row by area averaging, and turns stored rows into the 8-bit samples that
 * the averaging takes. A caller picks the target with fitWithin, asks eightBitLayout for the
 * channel count, then converts each row with toEightBit and hands it to AreaReducer::push from top
 * to bottom. The reducer keeps its weights as whole numbers: the constructor works out the
 * horizontal ones once, push derives the vertical ones for each row, and finish divides by their
 * total only when an output row is complete.
 */
#include "host/scale.h"

#include <algorithm>
#include <cstring>

namespace psdhost {

// Both sides are scaled by longest / side with half of side added for rounding: 4000 x 3000 into
// 256 gives 256 x 192. The clamp to 1 keeps very thin images alive: 10000 x 10 into 100 would
// otherwise get height (1000 + 5000) / 10000 = 0.
Size fitWithin(int32_t width, int32_t height, int32_t longest) {
  if (width <= longest && height <= longest) return {width, height};
  const int64_t side = std::max(width, height);
  auto scaled = [&](int64_t v) {
    return static_cast<int32_t>(std::max<int64_t>(1, (v * longest + side / 2) / side));
  };
  return {scaled(width), scaled(height)};
}

uint32_t scaledDensity(uint32_t perLength, int32_t from, int32_t to) {
  if (from <= 0 || to <= 0) return 0;
  // Doubling both terms lets half of from be added without a fraction: 11811 from 4000 to 256
  // pixels is (6047232 + 4000) / 8000 = 756.
  return static_cast<uint32_t>((uint64_t(perLength) * uint64_t(to) * 2 + uint64_t(from)) /
                               (2 * uint64_t(from)));
}

// Coordinates are scaled so that a source pixel is target units long and a
// target pixel source units long: both are then whole numbers.
AreaReducer::AreaReducer(Size source, Size target, int32_t channels, bool alpha)
    : source_(source), target_(target), channels_(channels), alpha_(alpha) {
  whole_.assign(size_t(target.width), 0);
  split_.assign(size_t(target.width), 0);
  for (int32_t x = 0; x < source.width; ++x) {
    const int64_t start = int64_t(x) * target.width;
    const int64_t j = start / source.width;
    const int64_t edge = (j + 1) * source.width;
    // In these units an output column is source.width long and a source pixel target.width, so
    // with a target no wider than the source a pixel touches at most two columns. Reducing 5 to 2
    // gives whole_ = {2, 2} and split_ = {1, 0}: column 0 gets 2 + 2 + 1 = 5, and column 1 gets
    // the remaining 1 of the middle pixel plus 2 + 2. The last column's edge is the row's end, so
    // its split is 0.
    if (start + target.width <= edge) {
      ++whole_[size_t(j)];
    } else {
      split_[size_t(j)] = static_cast<uint32_t>(edge - start);
    }
  }
  // One spare column, so that a pixel's second part never needs a branch.
  const size_t values = size_t(target.width + 1) * size_t(channels);
  across_.resize(values);
  current_.resize(values);
  next_.resize(values);
  out_.resize(size_t(target.width) * size_t(channels));
}

// One source row into across_: the whole pixels of an output column are
// summed plainly and weighted once; only the pixel cut by the column's edge
// is weighted on its own. With alpha, colours are summed times alpha.
template <int N, bool Alpha>
void AreaReducer::reduceAcross(const uint8_t* p) {
  const uint32_t width = uint32_t(target_.width);
  uint32_t* a = across_.data();
  // The value a pixel adds for channel c: the sample, or with alpha the
  // colour times alpha.
  auto value = [](const uint8_t* q, int c) -> uint32_t {
    // The last channel is alpha itself and is summed unmultiplied, since finish divides the colour
    // sums by it.
    if constexpr (Alpha) return c + 1 < N ? uint32_t(q[c]) * q[N - 1] : q[N - 1];
    return q[c];
  };
  for (size_t j = 0; j < size_t(target_.width); ++j, a += N) {
    // Separate sums, held in registers (an array of them was kept in memory).
    uint32_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    for (int32_t k = whole_[j]; k > 0; --k, p += N) {
      s0 += value(p, 0);
      if constexpr (N > 1) s1 += value(p, 1);
      if constexpr (N > 2) s2 += value(p, 2);
      if constexpr (N > 3) s3 += value(p, 3);
    }
    const uint32_t sums[4] = {s0, s1, s2, s3};
    // Added rather than assigned: the column may already hold the rest of the pixel cut at the
    // previous edge.
    for (int c = 0; c < N; ++c) a[c] += sums[c] * width;
    const uint32_t w0 = split_[j];
    if (w0 != 0) {
      for (int c = 0; c < N; ++c) {
        const uint32_t v = value(p, c);
        a[c] += v * w0;
        a[c + N] += v * (width - w0);
      }
      p += N;
    }
  }
}

// Rows past the source height return null and change nothing. The row is first reduced across,
// then spread over at most two output rows.
const uint8_t* AreaReducer::push(const uint8_t* row) {
  if (rowsIn_ >= source_.height) return nullptr;
  std::fill(across_.begin(), across_.end(), 0u);
  // The key is twice the channel count plus one for alpha, so 7 is three channels with the last as
  // alpha. One channel with alpha has key 3 and falls to the default, which returns before the row
  // is counted.
  switch (channels_ * 2 + (alpha_ ? 1 : 0)) {
    case 2:
      reduceAcross<1, false>(row);
      break;
    case 4:
      reduceAcross<2, false>(row);
      break;
    case 5:
      reduceAcross<2, true>(row);
      break;
    case 6:
      reduceAcross<3, false>(row);
      break;
    case 7:
      reduceAcross<3, true>(row);
      break;
    case 8:
      reduceAcross<4, false>(row);
      break;
    case 9:
      reduceAcross<4, true>(row);
      break;
    default:
      return nullptr;  // no such layout
  }
  const int64_t start = int64_t(rowsIn_) * target_.height;
  const int64_t k = start / source_.height;
  const int64_t edge = (k + 1) * source_.height;
  // v0 is the part of this row above the output row's edge and v1 the part below it. Reducing
  // height 5 to 2, row 2 starts at 4 with the edge at 5, so each output row gets weight 1 from it.
  const uint64_t v0 = uint64_t(std::min<int64_t>(start + target_.height, edge) - start);
  const uint64_t v1 = uint64_t(target_.height) - v0;
  const size_t values = size_t(target_.width) * size_t(channels_);
  for (size_t i = 0; i < values; ++i) current_[i] += v0 * across_[i];
  if (v1 != 0) {
    for (size_t i = 0; i < values; ++i) next_[i] += v1 * across_[i];
  }
  ++rowsIn_;
  if (start + target_.height < edge) return nullptr;
  finish();
  // next_ already holds the lower part of the cut row, so it becomes the new running sum; the
  // finished buffer must be cleared before it collects the following output row.
  current_.swap(next_);
  std::fill(next_.begin(), next_.end(), uint64_t{0});
  ++nextOut_;
  return out_.data();
}

void AreaReducer::finish() {
  // The weights of an output pixel sum to source.width across and source.height down, so their
  // product is the divisor for a plain mean.
  const uint64_t area = uint64_t(source_.width) * uint64_t(source_.height);
  const size_t n = size_t(channels_);
  for (size_t x = 0; x < size_t(target_.width); ++x) {
    const uint64_t* s = &current_[x * n];
    uint8_t* o = &out_[x * n];
    if (alpha_) {
      const uint64_t alpha = s[n - 1];
      // Colour is divided by the summed alpha, not by the area. Averaging one opaque pixel of
      // value 255 with one fully transparent pixel gives colour 65025 / 255 = 255 and alpha 255 /
      // 2, rounded to 128. Where the alpha sum is 0 the colour is set to 0, which also avoids
      // dividing by zero.
      for (size_t c = 0; c + 1 < n; ++c) o[c] = alpha ? uint8_t((s[c] + alpha / 2) / alpha) : 0;
      o[n - 1] = uint8_t((alpha + area / 2) / area);
    } else {
      for (size_t c = 0; c < n; ++c) o[c] = uint8_t((s[c] + area / 2) / area);
    }
  }
}

PixelFormat EightBitLayout::format() const {
  switch (channels) {
    case 1:
      return PixelFormat::kGray8;
    case 2:
      return PixelFormat::kGrayAlpha8;
    case 4:
      return PixelFormat::kRgba8;
    default:
      return PixelFormat::kRgb8;
  }
}

EightBitLayout eightBitLayout(const LoadedImage& image) {
  switch (image.format) {
    case PixelFormat::kGray8:
    case PixelFormat::kGray16:
      return {1, false};
    case PixelFormat::kGrayAlpha8:
    case PixelFormat::kGrayAlpha16:
      return {2, true};
    case PixelFormat::kRgba8:
    case PixelFormat::kRgba16:
      return {4, true};
    case PixelFormat::kBit1:
    case PixelFormat::kIndexed8:
      // This test must agree with the one in toEightBit, which writes four samples per pixel under
      // the same condition.
      return image.transparentIndex >= 0 ? EightBitLayout{4, true} : EightBitLayout{3, false};
    case PixelFormat::kRgb8:
    case PixelFormat::kRgb16:
      break;
  }
  return {3, false};
}

namespace {

// A 16-bit sample (high byte first) rounded to 8 bits: round(v / 257).
uint8_t eightBit(const uint8_t* sample) {
  // 257 is 65535 / 255, so both ends map exactly; 0x00FF becomes (255 + 128) / 257 = 1, where
  // keeping just the high byte would give 0.
  return uint8_t(((unsigned(sample[0]) << 8 | sample[1]) + 128) / 257);
}

}  // namespace

void toEightBit(const LoadedImage& image, const uint8_t* in, uint8_t* out) {
  const size_t w = size_t(image.width);
  const bool transparent = image.transparentIndex >= 0;
  auto lookUp = [&](size_t index, uint8_t* o) {
    // An index beyond the palette gets a default Rgb instead of reading past its end.
    const Rgb c = index < image.palette.size() ? image.palette[index] : Rgb{};
    o[0] = c.red;
    o[1] = c.green;
    o[2] = c.blue;
    if (transparent) o[3] = int32_t(index) == image.transparentIndex ? 0 : 255;
  };
  const size_t step = transparent ? 4 : 3;
  switch (image.format) {
    case PixelFormat::kBit1:
      // Pixels are packed from the highest bit down: x = 10 reads bit 5 of in[1].
      for (size_t x = 0; x < w; ++x) lookUp((in[x / 8] >> (7 - x % 8)) & 1, out + step * x);
      break;
    case PixelFormat::kIndexed8:
      for (size_t x = 0; x < w; ++x) lookUp(in[x], out + step * x);
      break;
    case PixelFormat::kGray8:
    case PixelFormat::kGrayAlpha8:
    case PixelFormat::kRgb8:
    case PixelFormat::kRgba8:
      std::memcpy(out, in, w * size_t(samplesPerPixel(image.format)));
      break;
    case PixelFormat::kGray16:
    case PixelFormat::kGrayAlpha16:
    case PixelFormat::kRgb16:
    case PixelFormat::kRgba16:
      for (size_t i = 0; i < w * size_t(samplesPerPixel(image.format)); ++i) {
        out[i] = eightBit(in + 2 * i);
      }
      break;
  }
}

}  // namespace psdhost
