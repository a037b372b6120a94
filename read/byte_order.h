// Big-endian loads and stores on byte pointers. PSD fields are read and
// written one by one through these; no struct is ever overlaid on file bytes.
#ifndef PSDFILTER_READ_BYTE_ORDER_H
#define PSDFILTER_READ_BYTE_ORDER_H

#include <cstdint>

namespace psdfilter {

inline uint16_t loadBe16(const uint8_t* p) {
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

inline uint32_t loadBe32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

inline void storeBe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

inline void storeBe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Two's-complement reinterpretations, defined behaviour in C++20.
inline int16_t asSigned16(uint16_t v) {
  return static_cast<int16_t>(v);
}
inline int32_t asSigned32(uint32_t v) {
  return static_cast<int32_t>(v);
}

// 32-bit wrap-around arithmetic on signed values, as the file layout
// computes positions and products: never signed-overflow undefined behaviour.
inline int32_t wrapAdd(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
inline int32_t wrapMul(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}

}  // namespace psdfilter

#endif  // PSDFILTER_READ_BYTE_ORDER_H
