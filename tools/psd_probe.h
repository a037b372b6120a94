// The messages psdtool builds from the host's description of a PSD file
// (host/describe.h), to say what a file is when the module cannot load it:
// the module takes every non-zero compression word as run-length and
// reports a file cut short as a short read wherever it ends.
#pragma once

#include <cstdint>
#include <string>

#include "host/load.h"
#include "host/result.h"

namespace psdtool {

// The meaning of a compression word, as the file says it.
std::string compressionName(int32_t word);

// The message for a failed describe or load of a PSD file.
std::string psdFailure(int32_t code, const psdhost::PsdDescription& d,
                       psdhost::Operation operation = psdhost::Operation::kInfo);

}  // namespace psdtool
