#include "write/rle_encode.h"

#include <cstring>

namespace psdfilter {

namespace {

constexpr int32_t kMaxRunPairs = 126;  // equal adjacent pairs: a run of 127 bytes
constexpr int32_t kMaxLiteral = 127;

constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighs = 0x8080808080808080ull;

// Eight row bytes as one word, byte 0 lowest whatever the byte order.
uint64_t load8(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap64(v);
#endif
  return v;
}

// The lowest zero byte of v, as a byte index (0 to 7), when v has one. The
// borrow of the subtraction can mark bytes above a zero byte, never below.
bool lowestZeroByte(uint64_t v, int32_t* index) {
  const uint64_t z = (v - kOnes) & ~v & kHighs;
  if (z == 0) return false;
  *index = __builtin_ctzll(z) >> 3;
  return true;
}

// The first j from `from` on at which three equal bytes start (row[j] ==
// row[j + 1] == row[j + 2], j + 2 < n), or n: eight places at a time.
int32_t nextRunStart(const uint8_t* row, int32_t from, int32_t n) {
  int32_t j = from;
  for (; j + 10 <= n; j += 8) {
    const uint64_t b = load8(row + j + 1);
    int32_t k;
    if (lowestZeroByte((load8(row + j) ^ b) | (b ^ load8(row + j + 2)), &k)) return j + k;
  }
  for (; j + 2 < n; ++j)
    if (row[j] == row[j + 1] && row[j + 1] == row[j + 2]) return j;
  return n;
}

// The first p in [from, end) with row[p] != value, or end: eight at a time.
int32_t runEnd(const uint8_t* row, int32_t from, int32_t end, uint8_t value) {
  const uint64_t splat = kOnes * value;
  int32_t p = from;
  for (; p + 8 <= end; p += 8) {
    const uint64_t x = load8(row + p) ^ splat;
    if (x != 0) return p + (__builtin_ctzll(x) >> 3);
  }
  while (p < end && row[p] == value) ++p;
  return p;
}

}  // namespace

// The packet rules, byte by byte: at position i, r counts the equal adjacent
// pairs that follow (at most 126, and the row's last byte starts no scan).
// r of 2 or more (three equal bytes) writes a run of r + 1 bytes and closes
// the open literal; otherwise byte i joins the literal, which is closed first
// when it already holds 127 bytes.
//
// A byte joins the literal exactly when no three equal bytes start at it, so
// the loop finds the next such place once (a word at a time) and moves the
// whole stretch before it with memcpy, cut into literals of 127; a run's end
// is found a word at a time too. The same packets, without the per-byte
// decisions.
int32_t psdEncodeRleRow(const uint8_t* row, int32_t n, uint8_t* out, int32_t capacity) {
  int32_t i = 0;           // next input byte
  int32_t o = 0;           // bytes written
  int32_t pending = 0;     // bytes of the open literal, already in place after its header
  int32_t literalAt = -1;  // where the open literal's header goes
  while (i < n) {
    const int32_t next = i + 2 < n ? nextRunStart(row, i, n) : n;
    if (next == i) {
      if (pending > 0) {
        out[literalAt] = static_cast<uint8_t>(pending - 1);
        pending = 0;
      }
      // The run covers i .. end - 1: at most 127 bytes, and the row's last
      // byte ends any scan.
      const int32_t limit = i + kMaxRunPairs + 1 < n ? i + kMaxRunPairs + 1 : n;
      const int32_t r = runEnd(row, i + 3, limit, row[i]) - i - 1;
      if (o + 2 > capacity) return -1;
      out[o++] = static_cast<uint8_t>(256 - r);  // 1 - (r + 1) as a signed byte
      out[o++] = row[i];
      i += r + 1;
      continue;
    }
    while (i < next) {
      if (pending == kMaxLiteral) {
        out[literalAt] = static_cast<uint8_t>(pending - 1);
        pending = 0;
      }
      if (pending == 0) {
        if (o + 1 > capacity) return -1;
        literalAt = o++;
      }
      int32_t take = next - i;
      if (take > kMaxLiteral - pending) take = kMaxLiteral - pending;
      if (take > capacity - o) return -1;
      std::memcpy(out + o, row + i, static_cast<size_t>(take));
      o += take;
      i += take;
      pending += take;
    }
  }
  if (pending > 0) out[literalAt] = static_cast<uint8_t>(pending - 1);
  return o;
}

int32_t psdEncodedRowBound(int32_t n) {
  return n > 0 ? n + (n + kMaxLiteral - 1) / kMaxLiteral : 0;
}

}  // namespace psdfilter
