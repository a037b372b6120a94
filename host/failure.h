// The message for a failed description or load of a file: the result code's
// own message (result.h), made specific by what the file's description
// (describe.h) says about it: "unsupported colour mode CMYK", "truncated
// inside the image data".
#ifndef PSDHOST_FAILURE_H
#define PSDHOST_FAILURE_H

#include <cstdint>
#include <string>

#include "host/load.h"
#include "host/result.h"

namespace psdhost {

std::string failureMessage(int32_t code, const PsdDescription& d, Operation operation);

}  // namespace psdhost

#endif  // PSDHOST_FAILURE_H
