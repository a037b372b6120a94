// The SSSE3 variant of the row loops (read/row_kernels.h): literals spread
// to every stride by a byte shuffle. Built with SSSE3 enabled; called only
// when the processor has it.
#if defined(__i386__) || defined(__x86_64__)

#include <tmmintrin.h>

#include "read/row_block_loops.h"
#include "read/row_kernels.h"

namespace psdfilter {

namespace {

// The shuffle table holds -128 where another channel's byte lies, and the shuffle turns that into
// 0, so its result can go to mergeFullVector without masking. At stride 3, vector 1 takes src[6]
// to src[10] at its bytes 2, 5, 8, 11 and 14.
template <int S>
struct Ssse3 {
  static constexpr bool kSpreads = true;
  static void literal(uint8_t* at, const uint8_t* src, int32_t count) {
    const __m128i v = loadBlock(src);
    if (S == 1 && count >= 16) {
      storeBlock(at, v);
      return;
    }
    if (count >= 16) {
#pragma GCC unroll 4
      for (int k = 0; k < S; ++k)
        mergeFullVector<S>(at, k, _mm_shuffle_epi8(v, loadBlock(kBlockTables.shuffle[S][k])));
      return;
    }
    // With count 5 at stride 3, vector 1's lowest index is 6, so none of its bytes are taken and
    // it is written back unchanged.
    const __m128i n = countVector(count);
#pragma GCC unroll 4
    for (int k = 0; k < S; ++k)
      mergeVector<S>(at, k, _mm_shuffle_epi8(v, loadBlock(kBlockTables.shuffle[S][k])), n);
  }
  static constexpr bool kGathers = S > 1;
  static void gather(uint8_t* out, const uint8_t* src) {
    __m128i v = _mm_setzero_si128();
#pragma GCC unroll 4
    // The vectors fill disjoint bytes of v: at stride 3, bytes 0 to 5, 6 to 10 and 11 to 15.
    // Storing only after the last load permits gathering in place.
    for (int k = 0; k < S; ++k)
      v = _mm_or_si128(
          v, _mm_shuffle_epi8(loadBlock(src + 16 * k), loadBlock(kBlockTables.gather[S][k])));
    storeBlock(out, v);
  }
};

}  // namespace

bool psdDecodeRleRowSsse3(const uint8_t* coded, int32_t codedLength, int32_t rowLength,
                          uint8_t* out, int32_t stride) {
  return decodeRowForStride<Ssse3>(coded, codedLength, rowLength, out, stride);
}

void psdScatterBytesSsse3(uint8_t* out, const uint8_t* src, int32_t n, int32_t stride) {
  scatterForStride<Ssse3>(out, src, n, stride);
}

void psdGatherBytesSsse3(uint8_t* out, const uint8_t* src, int32_t n, int32_t stride) {
  gatherForStride<Ssse3>(out, src, n, stride);
}

}  // namespace psdfilter

#endif
