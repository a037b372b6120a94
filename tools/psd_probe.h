// What the tool reads of a PSD file itself, to say what a file is when the
// module cannot load it, and the messages built on it.
#pragma once

#include <cstdint>
#include <string>

#include "host/load.h"
#include "host/result.h"

namespace psdtool {

// What the tool reads of a PSD file itself, to say what a file is when the
// module cannot load it: the module takes every non-zero compression word as
// run-length and reports a file cut short as a short read wherever it ends.
struct PsdProbe {
  bool opened = false;
  bool shortHeader = false;    // the file ends inside the 26-byte header
  bool shortSections = false;  // it ends inside the sections before the image data
  int16_t colorMode = -1;
  int32_t compressionWord = -1;  // -1 when the file ends before it
  int readErrno = 0;             // a read that failed (not one that found the end)
};

PsdProbe probePsd(const std::string& path);

// The meaning of a compression word, as the file says it.
std::string compressionName(int32_t word);

bool isZip(const PsdProbe& p);

// Colour modes by name, those the module does not read included.
std::string modeName(int16_t colorMode);

// The message for a failed describe or load of a PSD file.
std::string psdFailure(int32_t code, const psdhost::PsdDescription& d, const std::string& path,
                       psdhost::Operation operation = psdhost::Operation::kInfo);

}  // namespace psdtool
