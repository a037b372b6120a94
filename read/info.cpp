/*
 * Answers an information query from the front of a PSD file, without reading pixel rows. psdInfo
 * checks the header, fills in dimensions and sizes, then walks the sections to the compression
 * word. The caller's handle is neither opened nor closed here, but its position moves.
 */
#include "read/info.h"

#include <cstring>

#include "fltkernel.h"
#include "read/byte_order.h"
#include "read/psd_header.h"

namespace psdfilter {

int32_t psdReportedBitsPerPixel(int16_t colorMode, int16_t depth, int16_t channels) {
  if (colorMode == kPsdGrayscale) return 8;
  // |depth x channels| <= 2^30: the product always fits.
  return int32_t{depth} * psdUsedChannels(channels);
}

int32_t psdImageSize(int32_t width, int32_t height, int32_t bitsPerPixel) {
  if (width < 0 || height < 0 || bitsPerPixel < 0) return 0;
  const uint64_t rowBits = uint64_t(uint32_t(width)) * uint32_t(bitsPerPixel);
  // Ten 1-bit pixels give (10 + 31) / 32 = 1 word, so 4 bytes a row.
  const uint64_t rowBytes = (rowBits + 31) / 32 * 4;
  const uint64_t size = rowBytes * uint32_t(height);  // < 2^62 + 2^31 x 2^31: no wrap
  if (rowBytes > INT32_MAX || size > INT32_MAX) return 0;
  return static_cast<int32_t>(size);
}

int32_t psdInfo(FilterInfoRequest* request) {
  const int32_t handle = request->fileHandle;
  FilterFileInfo* info = request->fileInfo;

  kernelSeekFile(handle, 0, FLT_SEEK_SET);
  uint8_t bytes[kPsdHeaderSize];
  if (kernelReadFile(handle, bytes, kPsdHeaderSize) != kPsdHeaderSize) return FLT_E_READ;
  const PsdHeader header = psdParseHeader(bytes);
  if (!psdHasSignature(header)) return FLT_E_FORMAT;
  if (header.version != 1) return FLT_E_FORMAT;
  if (header.colorMode > 3) return FLT_E_COLOR_MODE;

  // Filled before the sections are walked: a read error further down returns with these fields set
  // but complete not written.
  info->format = FLT_FORMAT_PSD;
  info->width = header.columns;
  info->height = header.rows;
  info->bitsPerPixel = psdReportedBitsPerPixel(header.colorMode, header.depth, header.channels);
  info->imageSize = psdImageSize(header.columns, header.rows, info->bitsPerPixel);
  info->infoZero1 = 0;
  info->infoZero2 = 0;

  // The header read already took this section's length and stopped where its data begins, hence no
  // psdSkipSection here.
  if (!psdSkipBytes(handle, header.colorModeDataLength)) return FLT_E_READ;
  if (!psdSkipSection(handle)) return FLT_E_READ;  // image resources
  if (!psdSkipSection(handle)) return FLT_E_READ;  // layer and mask information
  uint8_t compression[2];
  if (kernelReadFile(handle, compression, 2) != 2) return FLT_E_READ;
  // A zero word means raw rows and leaves compression as the caller passed it.
  if (loadBe16(compression) != 0) {
    static_assert(sizeof(FLT_COMPRESSION_RLE) <= FLT_COMPRESSION_SIZE);
    std::memcpy(info->compression, FLT_COMPRESSION_RLE, sizeof(FLT_COMPRESSION_RLE));
  }
  info->complete = 1;
  return FLT_OK;
}

}  // namespace psdfilter
