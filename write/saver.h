// The image saver behind fltSave.
#ifndef PSDFILTER_WRITE_SAVER_H
#define PSDFILTER_WRITE_SAVER_H

#include <cstdint>

#include "psdfilter.h"

namespace psdfilter {

int32_t psdSave(FilterSaveRequest* request);

}  // namespace psdfilter

#endif  // PSDFILTER_WRITE_SAVER_H
