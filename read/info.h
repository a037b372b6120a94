// The file information query behind fltInfo.
#ifndef PSDFILTER_READ_INFO_H
#define PSDFILTER_READ_INFO_H

#include <cstdint>

#include "psdfilter.h"

namespace psdfilter {

// Bits per pixel as the query reports them: 8 for Grayscale whatever the
// depth and channels, otherwise depth x channels (channels above 4 count as 4).
int32_t psdReportedBitsPerPixel(int16_t colorMode, int16_t depth, int16_t channels);

// The unpacked size: rows of width x bitsPerPixel bits rounded up to whole
// 32-bit words, times height. Computed exactly; 0 when width, height or
// bitsPerPixel is negative or the size does not fit in a signed 32-bit value.
int32_t psdImageSize(int32_t width, int32_t height, int32_t bitsPerPixel);

int32_t psdInfo(FilterInfoRequest* request);

}  // namespace psdfilter

#endif  // PSDFILTER_READ_INFO_H
