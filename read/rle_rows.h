// The image data section: channel row sizes, the interleaved row, and the
// run-length coded rows (a channel-major table of 16-bit byte counts followed
// by the coded rows in the same order).
//
// The loader holds one coded channel row and one output row at a time; each
// byte count is read from the file just before its row is needed, so the
// byte-count table is never held in memory.
#ifndef PSDFILTER_READ_RLE_ROWS_H
#define PSDFILTER_READ_RLE_ROWS_H

#include <cstdint>

namespace psdfilter {

// Bytes in one row of one channel: (depth x columns + 7) / 8, the product
// taken in 32 bits. Callers pass values for which it does not wrap (the
// loader refuses files for which it would).
int32_t psdRowBytes(int16_t depth, int32_t columns);

// The longest coded row a byte count can announce.
inline constexpr int32_t kPsdMaxCodedRowBytes = 65535;

// The coded-row buffer never starts larger than this. Every width a PSD file
// can have (30,000 pixels at 32 bits: 240,000 bytes) stays below it, and a
// header that claims more gets no buffer proportional to its claim: no byte
// count can ask for more than kPsdMaxCodedRowBytes anyway.
inline constexpr int32_t kPsdCodedRowBufferCap = 256 * 1024;

// The initial size of the coded-row buffer, the one place it is computed:
// (2 x depth x columns + 7) / 8, taken in 64 bits and capped at
// kPsdCodedRowBufferCap; 0 when the product is 0 or negative. It can be
// smaller than a valid coded row (a 1-bit row of 1 to 4 pixels gets 1 byte,
// its shortest coding takes 2), so psdReadRleRow grows the buffer when a
// byte count asks for more.
int32_t psdCodedRowBufferSize(int16_t depth, int32_t columns);

// Where one used channel's next byte count and next coded row lie.
struct RleChannelCursor {
  int32_t countPos;  // file position of the next 2-byte count
  int32_t dataPos;   // file position of the next coded row
};

// The coded-row buffer: a kernelAlloc block and its size. bytes is null
// after a failed growth; whoever owns the struct frees bytes when non-null.
struct CodedRowBuffer {
  uint8_t* bytes = nullptr;
  int32_t size = 0;
};

// Fills cursors[0 .. usedChannels - 1] for a file whose byte-count table
// starts at dataStart and holds channels x rows entries. Reads the counts of
// every used channel but the last, to sum where the next channel's coded rows
// begin. Counts are unsigned 16-bit values. Returns FLT_OK, or FLT_E_READ
// when a count comes short or a position does not fit in 32 bits.
int32_t psdLocateRleChannels(int32_t handle, int32_t dataStart, int32_t channels,
                             int32_t usedChannels, int32_t rows, RleChannelCursor* cursors);

// Reads the channel's next coded row through its cursor into buffer (grown
// through the kernel when the count exceeds it), advances the cursor past it,
// and decodes it to out, one byte every stride bytes. out must have room for
// (rowLength - 1) x stride + 1 bytes. Returns FLT_OK, FLT_E_READ (short
// count or row, or a row past what a 32-bit position reaches), FLT_E_DECODE,
// or FLT_E_MEMORY (the growth failed; buffer is then empty).
int32_t psdReadRleRow(int32_t handle, RleChannelCursor* cursor, CodedRowBuffer* buffer,
                      int32_t rowLength, uint8_t* out, int32_t stride);

// The packet decoder. Decodes coded[0 .. codedLength - 1] into exactly
// rowLength bytes at out, out + stride, ... Returns true when the packets
// complete the row exactly; bytes after the packet that completes it are
// ignored. Returns false when the coded bytes run out first, or a packet
// would carry the row past rowLength; that packet stores nothing. Never reads
// outside the coded bytes nor writes outside the row, and leaves every byte
// between the channel's bytes as it was. Runs the best variant of
// read/row_kernels.h: packets are unpacked into a 2 KiB chunk on the stack
// and each chunk is spread into the row, with the same result as storing
// every byte straight into its place.
bool psdDecodeRleRow(const uint8_t* coded, int32_t codedLength, int32_t rowLength, uint8_t* out,
                     int32_t stride);

// Copies n bytes from src to out, out + stride, ...: byte i of a channel row
// lands at out[i x stride] of the interleaved row.
void psdScatterBytes(uint8_t* out, const uint8_t* src, int32_t n, int32_t stride);

}  // namespace psdfilter

#endif  // PSDFILTER_READ_RLE_ROWS_H
