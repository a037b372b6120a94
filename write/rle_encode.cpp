#include "write/rle_encode.h"

namespace psdfilter {

namespace {

constexpr int32_t kMaxRunPairs = 126;  // equal adjacent pairs: a run of 127 bytes
constexpr int32_t kMaxLiteral = 127;

}  // namespace

uint16_t psdEncodeRleRow(const uint8_t* row, int32_t n, uint8_t* out) {
  int32_t i = 0;           // next input byte
  int32_t o = 0;           // bytes written
  int32_t pending = 0;     // bytes of the open literal, already in place after its header
  int32_t literalAt = -1;  // where the open literal's header goes
  const int32_t last = n - 1;
  while (i < n) {
    // r counts equal adjacent pairs from i; the row's last byte starts no scan.
    int32_t r = 0;
    while (r < kMaxRunPairs && i + r < last && row[i + r + 1] == row[i + r]) ++r;
    const bool run = r >= 2;
    if (run || pending == kMaxLiteral) {
      if (pending > 0) {
        out[literalAt] = static_cast<uint8_t>(pending - 1);
        pending = 0;
      }
      if (run) {
        out[o++] = static_cast<uint8_t>(256 - r);  // 1 - (r + 1) as a signed byte
        out[o++] = row[i];
        i += r + 1;
        continue;
      }
    }
    if (pending == 0) literalAt = o++;
    out[o++] = row[i++];
    ++pending;
  }
  if (pending > 0) out[literalAt] = static_cast<uint8_t>(pending - 1);
  return static_cast<uint16_t>(o);
}

}  // namespace psdfilter
