// What a host says of a PSD file when asked to describe it (psdtool's info,
// the Python binding's info()), from the host's description of it
// (host/describe.h). The messages for files that fail are the host's
// (host/failure.h), which every host gives.
#pragma once

#include <cstdint>
#include <string>

#include "host/load.h"
#include "host/result.h"

namespace psdhost {

// The meaning of a compression word, as the file says it.
std::string compressionName(int32_t word);

// A JSON string: control characters escaped, bytes that are not UTF-8 (a
// file name in another encoding) replaced by U+FFFD, so the output always
// parses.
std::string jsonString(const std::string& s);

// What info says of the file's own description (transparency and why,
// composite, layers, extra channels, transparent entry, profile size,
// resolution, notes): as JSON members (", \"name\": value" pairs) and as
// lines of text.
std::string factsJson(const psdhost::FileFacts& f);
std::string factsText(const psdhost::FileFacts& f);

// Everything info says of a file that was described: what fltInfo reports,
// the header's mode, depth and channels, then factsJson / factsText. The
// Python binding's info() is this record too.
std::string describedJson(const psdhost::PsdDescription& d);
std::string describedText(const psdhost::PsdDescription& d);

// What info says of a file whose colour mode the module refuses: the
// header's fields, factsJson, then "refused" (the message) and "result"
// (the module's code).
std::string refusedJson(const psdhost::PsdDescription& d, const std::string& refusal, int32_t code);
// The same as lines of text, the refusal last.
std::string refusedText(const psdhost::PsdDescription& d, const std::string& refusal);

}  // namespace psdhost
