#include "read/rle_rows.h"

#include <cstddef>
#include <cstring>

#include "fltkernel.h"
#include "read/byte_order.h"

namespace psdfilter {

int32_t psdRowBytes(int16_t depth, int32_t columns) {
  const uint32_t bits = static_cast<uint32_t>(wrapAdd(wrapMul(depth, columns), 7));
  return static_cast<int32_t>(bits >> 3);
}

int32_t psdCodedRowBufferSize(int16_t depth, int32_t columns) {
  const uint32_t bits = static_cast<uint32_t>(wrapAdd(wrapMul(wrapMul(2, depth), columns), 7));
  return static_cast<int32_t>(bits >> 3);
}

void psdScatterBytes(uint8_t* out, const uint8_t* src, int32_t n, int32_t stride) {
  if (stride == 1) {
    std::memcpy(out, src, static_cast<size_t>(n));
    return;
  }
  for (size_t i = 0; i < static_cast<size_t>(n); ++i) out[i * static_cast<size_t>(stride)] = src[i];
}

namespace {

void fillStrided(uint8_t* out, uint8_t value, int32_t n, int32_t stride) {
  if (stride == 1) {
    std::memset(out, value, static_cast<size_t>(n));
    return;
  }
  for (size_t i = 0; i < static_cast<size_t>(n); ++i) out[i * static_cast<size_t>(stride)] = value;
}

// Reads one big-endian byte count at the current file position.
bool readCount(int32_t handle, int32_t* count) {
  uint8_t bytes[2];
  if (kernelReadFile(handle, bytes, 2) != 2) return false;
  *count = loadBe16(bytes);  // unsigned: 0 to 65535
  return true;
}

bool fitsPosition(int64_t position) {
  return position >= INT32_MIN && position <= INT32_MAX;
}

}  // namespace

bool psdDecodeRleRow(const uint8_t* coded, int32_t codedLength, int32_t rowLength, uint8_t* out,
                     int32_t stride) {
  // Every packet is checked once against both what is left of the coded
  // bytes and what is left of the row, then stored in one go.
  int32_t in = 0;
  int32_t total = 0;
  while (total < rowLength) {
    if (in >= codedLength) return false;  // the row ran out of coded bytes
    const int32_t h = static_cast<int8_t>(coded[in++]);
    if (h == -128) continue;  // no operation
    const int32_t length = h >= 0 ? h + 1 : 1 - h;
    const int32_t source = h >= 0 ? length : 1;  // bytes that follow the header
    if (source > codedLength - in) return false;
    if (length > rowLength - total) return false;  // overshoot: nothing of it is stored
    uint8_t* at = out + static_cast<size_t>(total) * static_cast<size_t>(stride);
    if (h >= 0)
      psdScatterBytes(at, coded + in, length, stride);
    else
      fillStrided(at, coded[in], length, stride);
    in += source;
    total += length;
  }
  return true;
}

int32_t psdLocateRleChannels(int32_t handle, int32_t dataStart, int32_t channels,
                             int32_t usedChannels, int32_t rows, RleChannelCursor* cursors) {
  // Channel c's counts start 2 x rows x c into the table; the coded rows
  // follow the whole table, whose size counts every channel of the file.
  const int64_t tableRow = int64_t{2} * rows;
  int64_t dataPos = dataStart + tableRow * channels;
  for (int32_t c = 0; c < usedChannels; ++c) {
    const int64_t countPos = dataStart + tableRow * c;
    if (!fitsPosition(countPos) || !fitsPosition(dataPos)) return FLT_E_READ;
    cursors[c].countPos = static_cast<int32_t>(countPos);
    cursors[c].dataPos = static_cast<int32_t>(dataPos);
    if (c == usedChannels - 1) break;  // the last used channel's counts are not summed
    kernelSeekFile(handle, cursors[c].countPos, FLT_SEEK_SET);
    for (int32_t r = 0; r < rows; ++r) {
      int32_t count;
      if (!readCount(handle, &count)) return FLT_E_READ;
      dataPos += count;
    }
  }
  return FLT_OK;
}

int32_t psdReadRleRow(int32_t handle, RleChannelCursor* cursor, CodedRowBuffer* buffer,
                      int32_t rowLength, uint8_t* out, int32_t stride) {
  kernelSeekFile(handle, cursor->countPos, FLT_SEEK_SET);
  int32_t count;
  if (!readCount(handle, &count)) return FLT_E_READ;
  cursor->countPos = wrapAdd(cursor->countPos, 2);
  // A row ending past what a 32-bit position reaches cannot be read, as if
  // the file ended before it.
  if (int64_t{cursor->dataPos} + count > INT32_MAX) return FLT_E_READ;

  if (count > buffer->size) {
    // Valid rows can exceed the initial size (short 1-bit rows, padded
    // codings): grow to the count rather than refuse the row.
    if (buffer->bytes != nullptr) kernelFree(buffer->bytes);
    buffer->bytes = nullptr;
    buffer->size = 0;
    buffer->bytes = static_cast<uint8_t*>(kernelAlloc(count));
    if (buffer->bytes == nullptr) return FLT_E_MEMORY;
    buffer->size = count;
  }

  kernelSeekFile(handle, cursor->dataPos, FLT_SEEK_SET);
  if (kernelReadFile(handle, buffer->bytes, count) != count) return FLT_E_READ;
  cursor->dataPos += count;  // whatever the decoder consumes
  return psdDecodeRleRow(buffer->bytes, count, rowLength, out, stride) ? FLT_OK : FLT_E_DECODE;
}

}  // namespace psdfilter
