#include "host/scale.h"

#include <algorithm>
#include <cstring>

namespace psdhost {

Size fitWithin(int32_t width, int32_t height, int32_t longest) {
  if (width <= longest && height <= longest) return {width, height};
  const int64_t side = std::max(width, height);
  auto scaled = [&](int64_t v) {
    return static_cast<int32_t>(std::max<int64_t>(1, (v * longest + side / 2) / side));
  };
  return {scaled(width), scaled(height)};
}

// Coordinates are scaled so that a source pixel is target units long and a
// target pixel source units long: both are then whole numbers.
AreaReducer::AreaReducer(Size source, Size target, int32_t channels, bool alpha)
    : source_(source), target_(target), channels_(channels), alpha_(alpha) {
  first_.resize(size_t(source.width));
  share_.resize(size_t(source.width));
  for (int32_t x = 0; x < source.width; ++x) {
    const int64_t start = int64_t(x) * target.width;
    const int64_t j = start / source.width;
    const int64_t edge = (j + 1) * source.width;
    first_[size_t(x)] = static_cast<int32_t>(j);
    share_[size_t(x)] =
        static_cast<uint32_t>(std::min<int64_t>(start + target.width, edge) - start);
  }
  // One spare column, so that a pixel's second part never needs a branch.
  const size_t values = size_t(target.width + 1) * size_t(channels);
  across_.resize(values);
  current_.resize(values);
  next_.resize(values);
  out_.resize(size_t(target.width) * size_t(channels));
}

const uint8_t* AreaReducer::push(const uint8_t* row) {
  if (rowsIn_ >= source_.height) return nullptr;
  std::fill(across_.begin(), across_.end(), 0u);
  const size_t n = size_t(channels_);
  const uint32_t width = uint32_t(target_.width);
  for (int32_t x = 0; x < source_.width; ++x) {
    const uint8_t* p = row + size_t(x) * n;
    uint32_t* a = &across_[size_t(first_[size_t(x)]) * n];
    const uint32_t w0 = share_[size_t(x)];
    const uint32_t w1 = width - w0;
    if (alpha_) {
      const uint32_t alpha = p[n - 1];
      for (size_t c = 0; c + 1 < n; ++c) {
        const uint32_t v = uint32_t(p[c]) * alpha;
        a[c] += v * w0;
        a[c + n] += v * w1;
      }
      a[n - 1] += alpha * w0;
      a[2 * n - 1] += alpha * w1;
    } else {
      for (size_t c = 0; c < n; ++c) {
        a[c] += uint32_t(p[c]) * w0;
        a[c + n] += uint32_t(p[c]) * w1;
      }
    }
  }
  const int64_t start = int64_t(rowsIn_) * target_.height;
  const int64_t k = start / source_.height;
  const int64_t edge = (k + 1) * source_.height;
  const uint64_t v0 = uint64_t(std::min<int64_t>(start + target_.height, edge) - start);
  const uint64_t v1 = uint64_t(target_.height) - v0;
  const size_t values = size_t(target_.width) * n;
  for (size_t i = 0; i < values; ++i) {
    current_[i] += v0 * across_[i];
    next_[i] += v1 * across_[i];
  }
  ++rowsIn_;
  if (start + target_.height < edge) return nullptr;
  finish();
  current_.swap(next_);
  std::fill(next_.begin(), next_.end(), uint64_t{0});
  ++nextOut_;
  return out_.data();
}

void AreaReducer::finish() {
  const uint64_t area = uint64_t(source_.width) * uint64_t(source_.height);
  const size_t n = size_t(channels_);
  for (size_t x = 0; x < size_t(target_.width); ++x) {
    const uint64_t* s = &current_[x * n];
    uint8_t* o = &out_[x * n];
    if (alpha_) {
      const uint64_t alpha = s[n - 1];
      for (size_t c = 0; c + 1 < n; ++c) o[c] = alpha ? uint8_t((s[c] + alpha / 2) / alpha) : 0;
      o[n - 1] = uint8_t((alpha + area / 2) / area);
    } else {
      for (size_t c = 0; c < n; ++c) o[c] = uint8_t((s[c] + area / 2) / area);
    }
  }
}

namespace {

// The length that the intervals [a0, a1) and [b0, b1) share.
int64_t overlap(int64_t a0, int64_t a1, int64_t b0, int64_t b1) {
  return std::max<int64_t>(0, std::min(a1, b1) - std::max(a0, b0));
}

}  // namespace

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

}  // namespace psdhost
