// The image loader behind fltLoad.
#ifndef PSDFILTER_READ_LOADER_H
#define PSDFILTER_READ_LOADER_H

#include <cstdint>

#include "psdfilter.h"

namespace psdfilter {

int32_t psdLoad(FilterLoadRequest* request);

}  // namespace psdfilter

#endif  // PSDFILTER_READ_LOADER_H
