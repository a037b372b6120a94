#include "write/rle_encode.h"

#include <cstring>

namespace psdfilter {

namespace {

constexpr int32_t kMaxRunPairs = 126;  // equal adjacent pairs: a run of 127 bytes
constexpr int32_t kMaxLiteral = 127;

}  // namespace

// The packet rules, byte by byte: at position i, r counts the equal adjacent
// pairs that follow (at most 126, and the row's last byte starts no scan).
// r of 2 or more (three equal bytes) writes a run of r + 1 bytes and closes
// the open literal; otherwise byte i joins the literal, which is closed first
// when it already holds 127 bytes.
//
// A byte joins the literal exactly when no three equal bytes start at it, so
// the loop finds the next such place once and moves the whole stretch before
// it with memcpy, cut into literals of 127: the same packets, without the
// per-byte decisions.
uint16_t psdEncodeRleRow(const uint8_t* row, int32_t n, uint8_t* out) {
  int32_t i = 0;           // next input byte
  int32_t o = 0;           // bytes written
  int32_t pending = 0;     // bytes of the open literal, already in place after its header
  int32_t literalAt = -1;  // where the open literal's header goes
  const int32_t last = n - 1;
  // True when a run of three or more equal bytes starts at j.
  auto runStarts = [&](int32_t j) {
    return j + 2 <= last && row[j] == row[j + 1] && row[j + 1] == row[j + 2];
  };
  while (i < n) {
    if (runStarts(i)) {
      if (pending > 0) {
        out[literalAt] = static_cast<uint8_t>(pending - 1);
        pending = 0;
      }
      int32_t r = 2;
      while (r < kMaxRunPairs && i + r < last && row[i + r + 1] == row[i + r]) ++r;
      out[o++] = static_cast<uint8_t>(256 - r);  // 1 - (r + 1) as a signed byte
      out[o++] = row[i];
      i += r + 1;
      continue;
    }
    int32_t end = i + 1;
    while (end < n && !runStarts(end)) ++end;
    while (i < end) {
      if (pending == kMaxLiteral) {
        out[literalAt] = static_cast<uint8_t>(pending - 1);
        pending = 0;
      }
      if (pending == 0) literalAt = o++;
      int32_t take = end - i;
      if (take > kMaxLiteral - pending) take = kMaxLiteral - pending;
      std::memcpy(out + o, row + i, static_cast<size_t>(take));
      o += take;
      i += take;
      pending += take;
    }
  }
  if (pending > 0) out[literalAt] = static_cast<uint8_t>(pending - 1);
  return static_cast<uint16_t>(o);
}

}  // namespace psdfilter
