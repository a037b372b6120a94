// The packet loop and the raw scatter in 16-byte blocks, shared by the
// vector variants of read/row_kernels.h. Included only by the files that
// build one variant each (with its instruction set enabled), after the
// intrinsics headers; everything here has internal linkage, so no code
// built for one instruction set can stand in for another file's.
//
// A variant is a class template K<S> for strides S of 1 to 4 with
//   static constexpr bool kSpreads: whether it spreads bytes at stride S;
//   static void literal(uint8_t* at, const uint8_t* src, int32_t count):
//     stores src[0 .. min(count, 16) - 1] to at[0], at[S], ..., reading the
//     16 bytes src[0 .. 15] and rewriting the S x 16 bytes at[0 .. 16S - 1]
//     (the other channels' bytes as they were);
//   static constexpr bool kGathers: whether it gathers bytes at stride S;
//   static void gather(uint8_t* out, const uint8_t* src): stores src[0],
//     src[S], ..., src[15 S] to out[0 .. 15], reading src[0 .. 16S - 1]
//     before it stores anything.
#ifndef PSDFILTER_READ_ROW_BLOCK_LOOPS_H
#define PSDFILTER_READ_ROW_BLOCK_LOOPS_H

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace psdfilter {
namespace {

// For stride S and the S vectors of one block: index[S][k][j] is the channel
// byte that lands at byte j of vector k (127 where another channel's byte
// lies), shuffle[S][k][j] the block byte a shuffle brings there (-128, which
// a shuffle turns into 0, where another channel's byte lies), channel[S][k][j]
// -1 where the channel's bytes lie and 0 elsewhere.
struct BlockTables {
  alignas(16) int8_t index[5][4][16];
  alignas(16) int8_t shuffle[5][4][16];
  alignas(16) int8_t channel[5][4][16];
  alignas(16) int8_t gather[5][4][16];  // the inverse shuffle: byte j of vector k from S x j - 16k
};

constexpr BlockTables makeBlockTables() {
  BlockTables t{};
  for (int s = 1; s <= 4; ++s)
    for (int k = 0; k < s; ++k)
      for (int j = 0; j < 16; ++j) {
        const int at = 16 * k + j;
        t.index[s][k][j] = static_cast<int8_t>(at % s == 0 ? at / s : 127);
        t.shuffle[s][k][j] = static_cast<int8_t>(at % s == 0 ? at / s : -128);
        t.channel[s][k][j] = static_cast<int8_t>(at % s == 0 ? -1 : 0);
        const int from = s * j - 16 * k;
        t.gather[s][k][j] = static_cast<int8_t>(from >= 0 && from < 16 ? from : -128);
      }
  return t;
}

constexpr BlockTables kBlockTables = makeBlockTables();

inline __m128i loadBlock(const void* p) {
  return _mm_loadu_si128(static_cast<const __m128i*>(p));
}

inline void storeBlock(void* p, __m128i v) {
  _mm_storeu_si128(static_cast<__m128i*>(p), v);
}

// Vector k of a block at stride S: the bytes of spread where the block's
// first count channel bytes lie, at's own bytes elsewhere.
template <int S>
inline void mergeVector(uint8_t* at, int k, __m128i spread, __m128i count) {
  uint8_t* p = at + 16 * k;
  const __m128i take = _mm_cmpgt_epi8(count, loadBlock(kBlockTables.index[S][k]));
  const __m128i kept = _mm_andnot_si128(take, loadBlock(p));
  storeBlock(p, _mm_or_si128(kept, _mm_and_si128(take, spread)));
}

// Vector k of a full block: spread holds the channel's bytes and zeros.
template <int S>
inline void mergeFullVector(uint8_t* at, int k, __m128i spread) {
  uint8_t* p = at + 16 * k;
  const __m128i kept = _mm_andnot_si128(loadBlock(kBlockTables.channel[S][k]), loadBlock(p));
  storeBlock(p, _mm_or_si128(kept, spread));
}

inline __m128i countVector(int32_t count) {
  return _mm_set1_epi8(static_cast<char>(count < 16 ? count : 16));
}

inline void scatterPlain(uint8_t* out, const uint8_t* src, int32_t n, size_t stride) {
  for (size_t i = 0; i < static_cast<size_t>(n); ++i) out[i * stride] = src[i];
}

inline void fillPlain(uint8_t* out, uint8_t value, int32_t n, size_t stride) {
  for (size_t i = 0; i < static_cast<size_t>(n); ++i) out[i * stride] = value;
}

// The last channel position at which a block of stride S still lies inside
// a row of length channel bytes ((length - 1) x S + 1 bytes).
template <int S>
constexpr int32_t lastBlockStart(int32_t length) {
  return S == 1 ? length - 16 : length - 17;
}

// Spreads n channel bytes from src to out at stride S: whole blocks while
// they lie inside the row, whose last byte is at (rowEnd - 1) x S from out's
// channel position 0 (rowEnd counted in channel bytes from out), then a
// masked last block if it fits, else byte by byte.
template <int S, template <int> class K>
void spreadChunk(uint8_t* out, const uint8_t* src, int32_t n, int32_t lastBlock) {
  int32_t i = 0;
  if (K<S>::kSpreads)
    for (; i < n && i <= lastBlock; i += 16)
      K<S>::literal(out + static_cast<size_t>(i) * S, src + i, n - i);
  if (i < n) scatterPlain(out + static_cast<size_t>(i) * S, src + i, n - i, S);
}

// Whole 16-byte blocks, as many as length asks for. The empty asm keeps the
// compiler from turning the loops into calls of memcpy or memset (or a
// string instruction), far slower for the few blocks of a packet.
inline void copyBlocks(uint8_t* to, const uint8_t* src, int32_t length) {
  for (int32_t k = 0; k < length; k += 16) {
    storeBlock(to + k, loadBlock(src + k));
    __asm__("" : "+r"(k));
  }
}

inline void fillBlocks(uint8_t* to, uint8_t value, int32_t length) {
  const __m128i v = _mm_set1_epi8(static_cast<char>(value));
  for (int32_t k = 0; k < length; k += 16) {
    storeBlock(to + k, v);
    __asm__("" : "+r"(k));
  }
}

// The channel bytes decoded but not yet stored in the interleaved row.
constexpr int32_t kChunkBytes = 2048;

// psdDecodeRleRow's packet loop with the same checks in the same order.
// Packets are unpacked into a chunk on the stack with whole 16-byte stores
// (a short packet's store runs past it, into bytes the next packets
// overwrite), and every full chunk, the last one, and a failed row's bytes
// up to the failing packet are spread into the row: the row ends up exactly
// as the plain loop leaves it.
template <int S, template <int> class K>
bool decodeRowInBlocks(const uint8_t* coded, int32_t codedLength, int32_t rowLength, uint8_t* out) {
  alignas(16) uint8_t chunk[kChunkBytes + 16];
  int32_t chunkStart = 0;  // the row position of chunk[0]
  int32_t used = 0;        // decoded bytes in the chunk
  auto flush = [&]() {
    if (used == 0) return;  // an empty row may come without a buffer
    uint8_t* at = out + static_cast<size_t>(chunkStart) * S;
    if (S == 1)
      std::memcpy(at, chunk, static_cast<size_t>(used));
    else
      spreadChunk<S, K>(at, chunk, used, lastBlockStart<S>(rowLength - chunkStart));
    chunkStart += used;
    used = 0;
  };
  int32_t in = 0;
  int32_t total = 0;
  bool ok = true;
  while (total < rowLength) {
    if (in >= codedLength) {
      ok = false;  // the row ran out of coded bytes
      break;
    }
    const int32_t h = static_cast<int8_t>(coded[in++]);
    if (h == -128) continue;
    const int32_t length = h >= 0 ? h + 1 : 1 - h;
    const int32_t source = h >= 0 ? length : 1;
    if (source > codedLength - in || length > rowLength - total) {
      ok = false;  // nothing of this packet is stored
      break;
    }
    if (used + length > kChunkBytes) flush();
    uint8_t* to = chunk + used;
    if (h >= 0) {
      const uint8_t* src = coded + in;
      if (in + length + 15 <= codedLength) {
        copyBlocks(to, src, length);
      } else {
        std::memcpy(to, src, static_cast<size_t>(length));
      }
    } else {
      fillBlocks(to, coded[in], length);
    }
    used += length;
    in += source;
    total += length;
  }
  flush();
  return ok;
}

template <int S, template <int> class K>
void scatterInBlocks(uint8_t* out, const uint8_t* src, int32_t n) {
  int32_t i = 0;
  if (K<S>::kSpreads) {
    const int32_t lastBlock = lastBlockStart<S>(n);
    for (; i <= lastBlock; i += 16) K<S>::literal(out + static_cast<size_t>(i) * S, src + i, 16);
  }
  scatterPlain(out + static_cast<size_t>(i) * S, src + i, n - i, S);
}

// out[i] = src[i x S] for i below n; out may lie at or before src (a
// channel gathered in place in its interleaved row): each block reads its
// bytes before it stores, and stores only below where later blocks read.
template <int S, template <int> class K>
void gatherInBlocks(uint8_t* out, const uint8_t* src, int32_t n) {
  int32_t i = 0;
  if (K<S>::kGathers) {
    const int32_t lastBlock = lastBlockStart<S>(n);
    for (; i <= lastBlock; i += 16) K<S>::gather(out + i, src + static_cast<size_t>(i) * S);
  }
  for (; i < n; ++i) out[i] = src[static_cast<size_t>(i) * S];
}

template <template <int> class K>
void gatherForStride(uint8_t* out, const uint8_t* src, int32_t n, int32_t stride) {
  switch (stride) {
    case 1:
      std::memmove(out, src, static_cast<size_t>(n));
      return;
    case 2:
      return gatherInBlocks<2, K>(out, src, n);
    case 3:
      return gatherInBlocks<3, K>(out, src, n);
    default:
      return gatherInBlocks<4, K>(out, src, n);
  }
}

template <template <int> class K>
bool decodeRowForStride(const uint8_t* coded, int32_t codedLength, int32_t rowLength, uint8_t* out,
                        int32_t stride) {
  switch (stride) {
    case 1:
      return decodeRowInBlocks<1, K>(coded, codedLength, rowLength, out);
    case 2:
      return decodeRowInBlocks<2, K>(coded, codedLength, rowLength, out);
    case 3:
      return decodeRowInBlocks<3, K>(coded, codedLength, rowLength, out);
    default:
      return decodeRowInBlocks<4, K>(coded, codedLength, rowLength, out);
  }
}

template <template <int> class K>
void scatterForStride(uint8_t* out, const uint8_t* src, int32_t n, int32_t stride) {
  switch (stride) {
    case 1:
      std::memcpy(out, src, static_cast<size_t>(n));
      return;
    case 2:
      return scatterInBlocks<2, K>(out, src, n);
    case 3:
      return scatterInBlocks<3, K>(out, src, n);
    default:
      return scatterInBlocks<4, K>(out, src, n);
  }
}

}  // namespace
}  // namespace psdfilter

#endif  // PSDFILTER_READ_ROW_BLOCK_LOOPS_H
