#include "read/psd_header.h"

#include "fltkernel.h"
#include "read/byte_order.h"

namespace psdfilter {

PsdHeader psdParseHeader(const uint8_t* p) {
  PsdHeader h{};
  for (int i = 0; i < 4; ++i) h.signature[i] = p[i];
  h.version = asSigned16(loadBe16(p + 4));
  h.channels = asSigned16(loadBe16(p + 12));
  h.rows = asSigned32(loadBe32(p + 14));
  h.columns = asSigned32(loadBe32(p + 18));
  h.depth = asSigned16(loadBe16(p + 22));
  h.colorMode = asSigned16(loadBe16(p + 24));
  h.colorModeDataLength = asSigned32(loadBe32(p + 26));
  return h;
}

void psdStoreHeader(const PsdHeader& h, uint8_t* p) {
  for (int i = 0; i < 4; ++i) p[i] = h.signature[i];
  storeBe16(p + 4, static_cast<uint16_t>(h.version));
  for (int i = 6; i < 12; ++i) p[i] = 0;
  storeBe16(p + 12, static_cast<uint16_t>(h.channels));
  storeBe32(p + 14, static_cast<uint32_t>(h.rows));
  storeBe32(p + 18, static_cast<uint32_t>(h.columns));
  storeBe16(p + 22, static_cast<uint16_t>(h.depth));
  storeBe16(p + 24, static_cast<uint16_t>(h.colorMode));
  storeBe32(p + 26, static_cast<uint32_t>(h.colorModeDataLength));
}

bool psdHasSignature(const PsdHeader& h) {
  return h.signature[0] == '8' && h.signature[1] == 'B' && h.signature[2] == 'P' &&
         h.signature[3] == 'S';
}

bool psdSkipBytes(int32_t handle, int32_t length) {
  if (length == 0) return true;
  // Lengths are unsigned: one of 2 GiB or more cannot lie inside a file that
  // 32-bit positions reach, so it is taken as a truncated file, as is a seek
  // the kernel refuses.
  if (length < 0) return false;
  return kernelSeekFile(handle, length, FLT_SEEK_CUR) != -1;
}

bool psdSkipSection(int32_t handle) {
  uint8_t length[4];
  if (kernelReadFile(handle, length, 4) != 4) return false;
  return psdSkipBytes(handle, asSigned32(loadBe32(length)));
}

}  // namespace psdfilter
