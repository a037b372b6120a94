// The SSE2 variant of the row loops (read/row_kernels.h). Built with SSE2
// enabled; called only when the processor has it (a 32-bit build cannot
// assume it).
#if defined(__i386__) || defined(__x86_64__)

#include <emmintrin.h>

#include "read/row_block_loops.h"
#include "read/row_kernels.h"

namespace psdfilter {

namespace {

// Unpacking a block with itself doubles every byte: at stride 2 byte i lands
// at 2i, doubling twice puts it at 4i. Stride 3 has no such spread.
template <int S>
struct Sse2 {
  static constexpr bool kSpreads = S != 3;
  static void literal(uint8_t* at, const uint8_t* src, int32_t count) {
    const __m128i v = loadBlock(src);
    if (S == 1) {
      if (count >= 16)
        storeBlock(at, v);
      else
        mergeVector<1>(at, 0, v, countVector(count));
      return;
    }
    const __m128i lo = _mm_unpacklo_epi8(v, v);
    const __m128i hi = _mm_unpackhi_epi8(v, v);
    __m128i spread[S];
    if (S == 2) {
      spread[0] = lo;
      spread[1] = hi;
    } else {
      spread[0] = _mm_unpacklo_epi16(lo, lo);
      spread[1] = _mm_unpackhi_epi16(lo, lo);
      spread[2 % S] = _mm_unpacklo_epi16(hi, hi);
      spread[3 % S] = _mm_unpackhi_epi16(hi, hi);
    }
    if (count >= 16) {
#pragma GCC unroll 4
      for (int k = 0; k < S; ++k)
        mergeFullVector<S>(at, k, _mm_and_si128(spread[k], loadBlock(kBlockTables.channel[S][k])));
      return;
    }
    const __m128i n = countVector(count);
#pragma GCC unroll 4
    for (int k = 0; k < S; ++k) mergeVector<S>(at, k, spread[k], n);
  }
  // Masking each 16- or 32-bit lane to its low byte and packing twice (or
  // once) leaves every S-th byte. Stride 3 has no such gather.
  static constexpr bool kGathers = S == 2 || S == 4;
  static void gather(uint8_t* out, const uint8_t* src) {
    __m128i v[S];
    const __m128i low = S == 2 ? _mm_set1_epi16(0xFF) : _mm_set1_epi32(0xFF);
#pragma GCC unroll 4
    for (int k = 0; k < S; ++k) v[k] = _mm_and_si128(loadBlock(src + 16 * k), low);
    if (S == 2) {
      storeBlock(out, _mm_packus_epi16(v[0], v[1 % S]));
    } else {
      const __m128i a = _mm_packs_epi32(v[0], v[1 % S]);
      const __m128i b = _mm_packs_epi32(v[2 % S], v[3 % S]);
      storeBlock(out, _mm_packus_epi16(a, b));
    }
  }
};

}  // namespace

bool psdDecodeRleRowSse2(const uint8_t* coded, int32_t codedLength, int32_t rowLength, uint8_t* out,
                         int32_t stride) {
  return decodeRowForStride<Sse2>(coded, codedLength, rowLength, out, stride);
}

void psdScatterBytesSse2(uint8_t* out, const uint8_t* src, int32_t n, int32_t stride) {
  scatterForStride<Sse2>(out, src, n, stride);
}

void psdGatherBytesSse2(uint8_t* out, const uint8_t* src, int32_t n, int32_t stride) {
  gatherForStride<Sse2>(out, src, n, stride);
}

}  // namespace psdfilter

#endif
