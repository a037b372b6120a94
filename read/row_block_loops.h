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
  if (K<S>::kSpreads) {
    // Whole blocks first, two at a time, then at most one masked block.
    const int32_t lastWhole = n - 16 < lastBlock ? n - 16 : lastBlock;
    for (; i + 16 <= lastWhole; i += 32) {
      K<S>::literal(out + static_cast<size_t>(i) * S, src + i, 16);
      K<S>::literal(out + static_cast<size_t>(i + 16) * S, src + i + 16, 16);
    }
    for (; i <= lastWhole; i += 16) K<S>::literal(out + static_cast<size_t>(i) * S, src + i, 16);
    if (i < n && i <= lastBlock) {
      K<S>::literal(out + static_cast<size_t>(i) * S, src + i, n - i);
      i += 16;
    }
  }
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

// The longest packet's bytes, and the coded bytes from a packet's header
// that the fast loop may read: the header, 128 source bytes, and the rest of
// the last 16-byte load.
constexpr int32_t kLongestPacket = 128;
constexpr int32_t kFastCodedBytes = 1 + kLongestPacket + 16;

// Unpacks packets from *in to to while *in <= inLast and to <= toLast, both
// checked before each packet; the caller makes sure that from every such
// place the packet's source bytes (and 16 more) lie inside the coded row and
// its length inside the row and the chunk. A literal is stored as 4, 6 or 8
// whole blocks (up to 64, 96 or 128 bytes), a run as 1, 4 or 8, so that the
// number of stores depends on the length only through branches that are
// well predicted on real rows (literals of a few to 20 bytes would make a
// branch at 16 bytes a coin toss). A literal's next header lies h + 2 bytes
// on, a run's 2: the chain of dependent loads from header to header is one
// load and one add long.
inline uint8_t* fastPackets(uint8_t* to, const uint8_t** inOut, const uint8_t* inLast,
                            const uint8_t* toLast) {
  const uint8_t* in = *inOut;
  do {
    const ptrdiff_t h = static_cast<int8_t>(in[0]);
    if (h >= 0) {
      storeBlock(to, loadBlock(in + 1));
      storeBlock(to + 16, loadBlock(in + 17));
      storeBlock(to + 32, loadBlock(in + 33));
      storeBlock(to + 48, loadBlock(in + 49));
      if (h >= 64) {
        storeBlock(to + 64, loadBlock(in + 65));
        storeBlock(to + 80, loadBlock(in + 81));
        if (h >= 96) {
          storeBlock(to + 96, loadBlock(in + 97));
          storeBlock(to + 112, loadBlock(in + 113));
        }
      }
      to += h + 1;
      in += h + 2;
    } else if (h != -128) {
      const __m128i v = _mm_set1_epi8(static_cast<char>(in[1]));
      storeBlock(to, v);
      if (h < -15) {
        storeBlock(to + 16, v);
        storeBlock(to + 32, v);
        storeBlock(to + 48, v);
        if (h < -63) {
          storeBlock(to + 64, v);
          storeBlock(to + 80, v);
          storeBlock(to + 96, v);
          storeBlock(to + 112, v);
        }
      }
      to += 1 - h;
      in += 2;
    } else {
      ++in;  // no operation
    }
  } while (in <= inLast && to <= toLast);
  *inOut = in;
  return to;
}

// psdDecodeRleRow's packet loop with the same checks in the same order.
// Packets are unpacked into a chunk on the stack with whole 16-byte stores
// (a short packet's store runs past it, into bytes the next packets
// overwrite), and every full chunk, the last one, and a failed row's bytes
// up to the failing packet are spread into the row: the row ends up exactly
// as the plain loop leaves it.
template <int S, template <int> class K>
bool decodeRowInBlocks(const uint8_t* coded, int32_t codedLength, int32_t rowLength, uint8_t* out) {
  alignas(16) uint8_t chunk[kChunkBytes + 16];
  uint8_t* const chunkEnd = chunk + kChunkBytes;
  uint8_t* to = chunk;     // the next decoded byte's place in the chunk
  int32_t chunkStart = 0;  // the row position of chunk[0]
  auto flush = [&]() {
    const int32_t used = static_cast<int32_t>(to - chunk);
    if (used == 0) return;  // an empty row may come without a buffer
    uint8_t* at = out + static_cast<size_t>(chunkStart) * S;
    if (S == 1)
      std::memcpy(at, chunk, static_cast<size_t>(used));
    else
      spreadChunk<S, K>(at, chunk, used, lastBlockStart<S>(rowLength - chunkStart));
    chunkStart += used;
    to = chunk;
  };
  // Pointers and what is left, so that few values stay live in the loop.
  const uint8_t* in = coded;
  const uint8_t* const end = coded + codedLength;
  int32_t left = rowLength;  // row bytes still to decode
  bool ok = true;
  while (left > 0) {
    if (chunkEnd - to < kLongestPacket) flush();
    if (end - in >= kFastCodedBytes && left >= kLongestPacket) {
      // Wherever the coded bytes, the row and the chunk all have room for the
      // longest packet, no packet can fail: the packets go through the fast
      // loop with two bound checks per packet.
      uint8_t* const from = to;
      to = fastPackets(to, &in, end - kFastCodedBytes,
                       to + ((chunkEnd - to < left ? chunkEnd - to : left) - kLongestPacket));
      left -= static_cast<int32_t>(to - from);
      continue;
    }
    if (in >= end) {
      ok = false;  // the row ran out of coded bytes
      break;
    }
    const int32_t h = static_cast<int8_t>(*in++);
    if (h == -128) continue;
    const int32_t length = h >= 0 ? h + 1 : 1 - h;
    const int32_t source = h >= 0 ? length : 1;
    if (source > end - in || length > left) {
      ok = false;  // nothing of this packet is stored
      break;
    }
    if (length > chunkEnd - to) flush();
    if (h >= 0) {
      if (end - in >= length + 15)
        copyBlocks(to, in, length);
      else
        std::memcpy(to, in, static_cast<size_t>(length));
    } else {
      fillBlocks(to, *in, length);
    }
    to += length;
    in += source;
    left -= length;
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
