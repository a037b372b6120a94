/*
 * Converts interleaved rows of big-endian samples into native numbers. gatherWords and
 * gatherFloats choose a template instance by stride, so that the channel loop has a constant
 * length; the reference versions find each byte through storedByte and give the same values for
 * strides 1 to 4. There is no state: the caller provides room for width * stride results.
 */
#include "host/samples.h"

#include <cstddef>
#include <cstring>

namespace psdhost {

namespace {

// The byte of sample x of channel c, byte k of it.
uint8_t storedByte(const uint8_t* row, int32_t stride, int32_t bytes, int32_t x, int32_t c,
                   int32_t k) {
  // With stride 3 and 2 bytes, sample 1 of channel 2 has its high byte at 2 + (2 + 0) * 3 = 8 and
  // its low byte at 2 + (2 + 1) * 3 = 11.
  return row[size_t(c) + (size_t(x) * size_t(bytes) + size_t(k)) * size_t(stride)];
}

template <int32_t Stride>
void wordsOf16(const uint8_t* row, int32_t width, uint16_t* out) {
  const size_t n = size_t(width);
  for (size_t x = 0; x < n; ++x) {
    const uint8_t* p = row + x * 2 * Stride;
    for (int32_t c = 0; c < Stride; ++c) out[c] = uint16_t((p[c] << 8) | p[c + Stride]);
    out += Stride;
  }
}

template <int32_t Stride>
void floatsOf(const uint8_t* row, int32_t width, float* out) {
  const size_t n = size_t(width);
  for (size_t x = 0; x < n; ++x) {
    const uint8_t* p = row + x * 4 * Stride;
    for (int32_t c = 0; c < Stride; ++c) {
      // The casts come before the shifts because a promoted uint8_t is a signed int, which a shift
      // by 24 could overflow.
      const uint32_t bits = (uint32_t(p[c]) << 24) | (uint32_t(p[c + Stride]) << 16) |
                            (uint32_t(p[c + 2 * Stride]) << 8) | p[c + 3 * Stride];
      std::memcpy(out + c, &bits, 4);
    }
    out += Stride;
  }
}

}  // namespace

void gatherWords(const uint8_t* row, int32_t stride, int16_t depth, int32_t width, uint16_t* out) {
  if (depth == 8) {
    // The row is already the samples, one byte each, in the stored order.
    const size_t n = size_t(width) * size_t(stride);
    // The factor 257 repeats the byte in both halves: 0 stays 0, 128 becomes 32896 and 255 becomes
    // 65535.
    for (size_t i = 0; i < n; ++i) out[i] = uint16_t(row[i] * 257);
    return;
  }
  switch (stride) {
    case 1:
      return wordsOf16<1>(row, width, out);
    case 2:
      return wordsOf16<2>(row, width, out);
    case 3:
      return wordsOf16<3>(row, width, out);
    // Strides other than 1 to 3 are read as 4, so the caller must keep stride within 1 to 4.
    default:
      return wordsOf16<4>(row, width, out);
  }
}

void gatherWordsReference(const uint8_t* row, int32_t stride, int16_t depth, int32_t width,
                          uint16_t* out) {
  for (int32_t x = 0; x < width; ++x) {
    for (int32_t c = 0; c < stride; ++c) {
      uint16_t& v = out[size_t(x) * size_t(stride) + size_t(c)];
      if (depth == 8) {
        v = uint16_t(storedByte(row, stride, 1, x, c, 0) * 257);
      } else {
        v = uint16_t(storedByte(row, stride, 2, x, c, 0) << 8 |
                     storedByte(row, stride, 2, x, c, 1));
      }
    }
  }
}

void gatherFloats(const uint8_t* row, int32_t stride, int32_t width, float* out) {
  switch (stride) {
    case 1:
      return floatsOf<1>(row, width, out);
    case 2:
      return floatsOf<2>(row, width, out);
    case 3:
      return floatsOf<3>(row, width, out);
    default:
      return floatsOf<4>(row, width, out);
  }
}

void gatherFloatsReference(const uint8_t* row, int32_t stride, int32_t width, float* out) {
  for (int32_t x = 0; x < width; ++x) {
    for (int32_t c = 0; c < stride; ++c) {
      uint32_t bits = 0;
      for (int32_t k = 0; k < 4; ++k) bits = bits << 8 | storedByte(row, stride, 4, x, c, k);
      std::memcpy(out + size_t(x) * size_t(stride) + size_t(c), &bits, 4);
    }
  }
}

}  // namespace psdhost
