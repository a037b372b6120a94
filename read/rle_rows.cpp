#include "read/rle_rows.h"

#include <atomic>
#include <cstddef>
#include <cstring>

#include "fltkernel.h"
#include "read/byte_order.h"
#include "read/row_kernels.h"

#if defined(__i386__) || defined(__x86_64__)
#define PSDFILTER_ROW_KERNELS_X86 1
#else
#define PSDFILTER_ROW_KERNELS_X86 0
#endif

namespace psdfilter {

int32_t psdRowBytes(int16_t depth, int32_t columns) {
  const uint32_t bits = static_cast<uint32_t>(wrapAdd(wrapMul(depth, columns), 7));
  return static_cast<int32_t>(bits >> 3);
}

int32_t psdCodedRowBufferSize(int16_t depth, int32_t columns) {
  // Taken in 64 bits, so that no header wraps it, and capped, so that a
  // header claiming an enormous width gets no buffer proportional to it.
  const int64_t designed = (2 * int64_t{depth} * columns + 7) / 8;
  if (designed <= 0) return 0;
  return static_cast<int32_t>(designed < kPsdCodedRowBufferCap ? designed : kPsdCodedRowBufferCap);
}

namespace {

// The plain variant: the reference for the others.
void scatterPlain(uint8_t* out, const uint8_t* src, int32_t n, int32_t stride) {
  if (stride == 1) {
    std::memcpy(out, src, static_cast<size_t>(n));
    return;
  }
  for (size_t i = 0; i < static_cast<size_t>(n); ++i) out[i * static_cast<size_t>(stride)] = src[i];
}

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

bool decodePlain(const uint8_t* coded, int32_t codedLength, int32_t rowLength, uint8_t* out,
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
      scatterPlain(at, coded + in, length, stride);
    else
      fillStrided(at, coded[in], length, stride);
    in += source;
    total += length;
  }
  return true;
}

// The most capable variant this processor runs; a test build may force one
// (PSDFILTER_ROW_KERNELS_FORCED, set by the CMake option
// PSDFILTER_ROW_KERNELS), taken where the processor runs it.
RowKernels pickRowKernels() {
#ifdef PSDFILTER_ROW_KERNELS_FORCED
  constexpr auto kForced = static_cast<RowKernels>(PSDFILTER_ROW_KERNELS_FORCED);
  return psdRowKernelsAvailable(kForced) ? kForced : RowKernels::kPlain;
#else
  if (psdRowKernelsAvailable(RowKernels::kSsse3)) return RowKernels::kSsse3;
  if (psdRowKernelsAvailable(RowKernels::kSse2)) return RowKernels::kSse2;
  return RowKernels::kPlain;
#endif
}

}  // namespace

bool psdRowKernelsAvailable(RowKernels kernels) {
  switch (kernels) {
    case RowKernels::kPlain:
      return true;
#if PSDFILTER_ROW_KERNELS_X86
    case RowKernels::kSse2:
      __builtin_cpu_init();
      return __builtin_cpu_supports("sse2");
    case RowKernels::kSsse3:
      __builtin_cpu_init();
      return __builtin_cpu_supports("ssse3");
#endif
    default:
      return false;
  }
}

// The choice is made once and kept in an atomic, without a lock or a guarded
// static: threads that race to make it make the same one.
namespace {
std::atomic<int> gBestRowKernels{-1};
}  // namespace

RowKernels psdBestRowKernels() {
  int best = gBestRowKernels.load(std::memory_order_relaxed);
  if (best < 0) {
    best = static_cast<int>(pickRowKernels());
    gBestRowKernels.store(best, std::memory_order_relaxed);
  }
  return static_cast<RowKernels>(best);
}

bool psdDecodeRleRowWith(RowKernels kernels, const uint8_t* coded, int32_t codedLength,
                         int32_t rowLength, uint8_t* out, int32_t stride) {
  if (stride >= 1 && stride <= 4) {
#if PSDFILTER_ROW_KERNELS_X86
    if (kernels == RowKernels::kSsse3)
      return psdDecodeRleRowSsse3(coded, codedLength, rowLength, out, stride);
    if (kernels == RowKernels::kSse2)
      return psdDecodeRleRowSse2(coded, codedLength, rowLength, out, stride);
#endif
  }
  return decodePlain(coded, codedLength, rowLength, out, stride);
}

void psdScatterBytesWith(RowKernels kernels, uint8_t* out, const uint8_t* src, int32_t n,
                         int32_t stride) {
  if (stride >= 1 && stride <= 4 && n > 0) {
#if PSDFILTER_ROW_KERNELS_X86
    if (kernels == RowKernels::kSsse3) return psdScatterBytesSsse3(out, src, n, stride);
    if (kernels == RowKernels::kSse2) return psdScatterBytesSse2(out, src, n, stride);
#endif
  }
  scatterPlain(out, src, n, stride);
}

void psdGatherBytesWith(RowKernels kernels, uint8_t* out, const uint8_t* src, int32_t n,
                        int32_t stride) {
  if (stride >= 1 && stride <= 4 && n > 0) {
#if PSDFILTER_ROW_KERNELS_X86
    if (kernels == RowKernels::kSsse3) return psdGatherBytesSsse3(out, src, n, stride);
    if (kernels == RowKernels::kSse2) return psdGatherBytesSse2(out, src, n, stride);
#endif
  }
  // The plain loop, forward: in place, byte i takes byte i x stride, never
  // behind i.
  for (size_t i = 0; i < static_cast<size_t>(n > 0 ? n : 0); ++i)
    out[i] = src[i * static_cast<size_t>(stride)];
}

void psdGatherBytes(uint8_t* out, const uint8_t* src, int32_t n, int32_t stride) {
  psdGatherBytesWith(psdBestRowKernels(), out, src, n, stride);
}

bool psdDecodeRleRow(const uint8_t* coded, int32_t codedLength, int32_t rowLength, uint8_t* out,
                     int32_t stride) {
  return psdDecodeRleRowWith(psdBestRowKernels(), coded, codedLength, rowLength, out, stride);
}

void psdScatterBytes(uint8_t* out, const uint8_t* src, int32_t n, int32_t stride) {
  psdScatterBytesWith(psdBestRowKernels(), out, src, n, stride);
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
    if (kernelSeekFile(handle, cursors[c].countPos, FLT_SEEK_SET) == -1) return FLT_E_READ;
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
  // A refused seek would read another row's bytes: the row cannot be read.
  if (kernelSeekFile(handle, cursor->countPos, FLT_SEEK_SET) == -1) return FLT_E_READ;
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

  if (kernelSeekFile(handle, cursor->dataPos, FLT_SEEK_SET) == -1) return FLT_E_READ;
  if (kernelReadFile(handle, buffer->bytes, count) != count) return FLT_E_READ;
  cursor->dataPos += count;  // whatever the decoder consumes
  return psdDecodeRleRow(buffer->bytes, count, rowLength, out, stride) ? FLT_OK : FLT_E_DECODE;
}

}  // namespace psdfilter
