// The image saver behind fltSave.
#ifndef PSDFILTER_WRITE_SAVER_H
#define PSDFILTER_WRITE_SAVER_H

#include <cstdint>

#include "psdfilter.h"

namespace psdfilter {

// Writes the host's bitmap as a run-length coded PSD file: 1-bit requests as
// Bitmap, 8-bit as Grayscale or Indexed (by kernelIsGrayBitmap), 24-bit as
// RGB. Returns FLT_OK, FLT_E_BITS, FLT_E_MEMORY, FLT_E_CREATE, FLT_E_WRITE or
// a host callback's refusal (prepareSource's result below 1, getRow's other
// than 1); a source without rows returns prepareSource's result. A file
// left behind by a failure stays on disk as far as it was written.
int32_t psdSave(FilterSaveRequest* request);

}  // namespace psdfilter

#endif  // PSDFILTER_WRITE_SAVER_H
