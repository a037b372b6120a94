// The run-length row encoder: one channel row in, one coded row out, in the
// packet code of the image data section (literal packets of 1 to 127 bytes,
// run packets of 3 to 127 equal bytes).
#ifndef PSDFILTER_WRITE_RLE_ENCODE_H
#define PSDFILTER_WRITE_RLE_ENCODE_H

#include <cstdint>

namespace psdfilter {

// The largest channel row whose coded row is sure to stay below 32,768 bytes:
// a row of N bytes codes to at most N + ceil(N / 127) bytes, 32,767 for
// N = 32,511.
inline constexpr int32_t kPsdMaxEncodedRowBytes = 32511;

// Codes the n bytes at row into out, which holds capacity bytes, and returns
// the coded length; an n of 0 or less gives an empty coded row. Writes
// nothing at or past out[capacity]: when the coded row would not fit it
// stops and returns -1 (the bytes written so far are then no coded row).
// psdEncodedRowBound(n) bytes always suffice (2 x n is always enough); only
// the n input bytes are read. The packets are part of the files we write and
// are fixed:
//   - three or more equal bytes (at most 127) become a run packet, headers
//     0xFE down to 0x82;
//   - everything else goes into literal packets of at most 127 bytes,
//     headers 0x00 to 0x7E; a pair of equal bytes stays literal;
//   - a literal is closed only before a run, when it is full and another
//     byte comes, or at the end of the row;
//   - the headers 0x7F, 0xFF, 0x81 and 0x80 are never written.
// The 16-bit count of the file is exact for rows of up to
// kPsdMaxEncodedRowBytes bytes.
int32_t psdEncodeRleRow(const uint8_t* row, int32_t n, uint8_t* out, int32_t capacity);

// The longest coded row of n bytes: n + ceil(n / 127), 0 for n of 0 or less.
int32_t psdEncodedRowBound(int32_t n);

}  // namespace psdfilter

#endif  // PSDFILTER_WRITE_RLE_ENCODE_H
