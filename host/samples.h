// The samples of the loader's interleaved row as numbers. The module
// interleaves its (at most four) used channels byte by byte whatever the
// depth: byte k of sample x of channel c lies at c + (x * bytes + k) *
// stride, so the two bytes of a 16-bit sample and the four of a 32-bit one
// lie a stride apart, high byte first. Each call has a fast loop and a plain
// reference beside it that a test compares it with.
#ifndef PSDHOST_SAMPLES_H
#define PSDHOST_SAMPLES_H

#include <cstdint>
#include <cstring>

namespace psdhost {

// A 32-bit sample as stored: big-endian IEEE single precision.
inline float storedFloat(const uint8_t* p) {
  const uint32_t bits =
      (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
  float v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

// v in 0..1: NaN as 0, the rest clipped.
inline float unitSample(float v) {
  return v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f;  // NaN fails both tests
}

// The nearest integer to a value that is never negative (+ 0.5, then
// truncated: the row loops' rounding, cheaper than lround).
inline uint32_t nearestNonNegative(float v) {
  return uint32_t(v + 0.5f);  // NOLINT(bugprone-incorrect-roundings): v >= 0
}

// 8- or 16-bit samples of all stride channels of width pixels, as 16-bit
// numbers in the stored order (out[x * stride + c]); 8-bit samples are
// scaled to 0..65535 (v x 257).
void gatherWords(const uint8_t* row, int32_t stride, int16_t depth, int32_t width, uint16_t* out);
void gatherWordsReference(const uint8_t* row, int32_t stride, int16_t depth, int32_t width,
                          uint16_t* out);

// 32-bit samples (IEEE 754 single precision, big-endian) of all stride
// channels, as they are (NaN and infinities included).
void gatherFloats(const uint8_t* row, int32_t stride, int32_t width, float* out);
void gatherFloatsReference(const uint8_t* row, int32_t stride, int32_t width, float* out);

}  // namespace psdhost

#endif  // PSDHOST_SAMPLES_H
