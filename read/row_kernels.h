// The row decoder's, the raw path's and the saver's inner loops in their
// instruction-set variants. psdDecodeRleRow and psdScatterBytes
// (read/rle_rows.h) and psdGatherBytes pick the
// best variant this processor runs, once; the plain variant is the reference
// every other one must match byte for byte, whatever the input, failures
// included.
//
// The vector variants work in blocks of 16 channel bytes: a block loads the
// stride x 16 bytes of the interleaved row it covers, replaces the channel's
// bytes that the packet stores and writes the others back as they were, so
// that nothing outside the packet's own bytes changes. A block is used only
// where all its bytes lie inside the row ((length - 1) x stride + 1 bytes
// from the output position) and its 16 source bytes inside the coded row;
// the rest is done byte by byte.
#ifndef PSDFILTER_READ_ROW_KERNELS_H
#define PSDFILTER_READ_ROW_KERNELS_H

#include <cstdint>

namespace psdfilter {

enum class RowKernels {
  kPlain,  // byte loops, memcpy and memset: every processor
  kSse2,   // 16-byte blocks; literals at stride 3 stay byte loops (no byte shuffle)
  kSsse3,  // 16-byte blocks at every stride, literals spread with a byte shuffle
};

// Whether this processor (and this build) runs the variant.
bool psdRowKernelsAvailable(RowKernels kernels);

// The variant that psdDecodeRleRow and psdScatterBytes use.
RowKernels psdBestRowKernels();

// psdDecodeRleRow and psdScatterBytes with the given variant, which must be
// available; strides other than 1 to 4 always take the plain loops.
bool psdDecodeRleRowWith(RowKernels kernels, const uint8_t* coded, int32_t codedLength,
                         int32_t rowLength, uint8_t* out, int32_t stride);
void psdScatterBytesWith(RowKernels kernels, uint8_t* out, const uint8_t* src, int32_t n,
                         int32_t stride);

// The saver's gather of one channel from an interleaved row: out[i] =
// src[i x stride] for i below n, src holding (n - 1) x stride + 1 bytes.
// out may lie at or before src, overlapping it (the channel gathered in
// place to the front of its row). psdGatherBytes takes the best variant.
void psdGatherBytes(uint8_t* out, const uint8_t* src, int32_t n, int32_t stride);
void psdGatherBytesWith(RowKernels kernels, uint8_t* out, const uint8_t* src, int32_t n,
                        int32_t stride);

// The variants' entry points, one pair per instruction set, defined in
// read/row_kernels_*.cpp (built with that instruction set enabled) for x86
// processors only. stride is 1 to 4.
bool psdDecodeRleRowSse2(const uint8_t* coded, int32_t codedLength, int32_t rowLength, uint8_t* out,
                         int32_t stride);
void psdScatterBytesSse2(uint8_t* out, const uint8_t* src, int32_t n, int32_t stride);
void psdGatherBytesSse2(uint8_t* out, const uint8_t* src, int32_t n, int32_t stride);
bool psdDecodeRleRowSsse3(const uint8_t* coded, int32_t codedLength, int32_t rowLength,
                          uint8_t* out, int32_t stride);
void psdScatterBytesSsse3(uint8_t* out, const uint8_t* src, int32_t n, int32_t stride);
void psdGatherBytesSsse3(uint8_t* out, const uint8_t* src, int32_t n, int32_t stride);

}  // namespace psdfilter

#endif  // PSDFILTER_READ_ROW_KERNELS_H
