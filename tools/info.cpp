// psdtool info: what the module reports about each file, as text or JSON.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "host/describe.h"
#include "host/failure.h"
#include "host/files.h"
#include "host/info_record.h"
#include "host/load.h"
#include "psdfilter.h"
#include "tools/command.h"

namespace psdtool {

using psdhost::PsdDescription;
using psdhost::PsdModule;

int runInfo(const Options& o) {
  if (o.files.empty()) return usageError("info: no FILE given");
  const PsdModule* module = loadModule(o);
  if (!module) return kExitModule;
  int status = kExitOk;
  std::string json = "[";
  for (size_t i = 0; i < o.files.size(); ++i) {
    const std::string& file = o.files[i];
    const std::string name = displayName(file);
    InputCopy copy;
    std::string path = file;
    std::string error;
    PsdDescription d;
    int32_t code = FLT_OK;
    int fileStatus = kExitOk;
    if (InputCopy::needed(file)) {
      // Only what describing the file needs is read of standard input or
      // a pipe: not the image data.
      fileStatus = copyInput(file, InputCopy::Extent::kDescription, &copy, &error);
      if (fileStatus == kExitOk) {
        path = copy.path();
      } else {
        code = FLT_E_OPEN;
      }
    }
    // A PSD file whose colour mode the module refuses (CMYK, Lab,
    // Multichannel, Duotone) is still described from its own header and
    // resources, with the refusal beside it: not a failure.
    bool refused = false;
    if (code == FLT_OK) {
      code = psdhost::describePsd(*module, path, &d);
      if (code == FLT_OK && d.infoResult != FLT_OK) code = d.infoResult;
      if (code != FLT_OK) {
        error = psdhost::failureMessage(code, d, psdhost::Operation::kInfo);
        refused = code == FLT_E_COLOR_MODE && d.file.problem == psdhost::FileProblem::kNone;
        if (!refused) {
          fail(name, error);
          fileStatus = kExitInput;
        }
      }
    }
    if (status == kExitOk) status = fileStatus;
    if (refused) {
      if (o.json) {
        json += i == 0 ? "\n  " : ",\n  ";
        json += psdhost::toJson(psdhost::refusedRecord(file, d, error, code));
      } else {
        std::printf("%s%s:\n", i == 0 ? "" : "\n", name.c_str());
        std::fputs(psdhost::refusedText(d, error).c_str(), stdout);
      }
      continue;
    }
    if (o.json) {
      json += i == 0 ? "\n  " : ",\n  ";
      json += psdhost::toJson(code != FLT_OK ? psdhost::failedRecord(file, error, code)
                                             : psdhost::describedRecord(file, d));
    } else if (code == FLT_OK) {
      std::printf("%s%s:\n", i == 0 ? "" : "\n", name.c_str());
      std::fputs(psdhost::describedText(d).c_str(), stdout);
    }
  }
  if (o.json) std::printf("%s\n]\n", json.c_str());
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "psdtool: stdout: write error (%s)\n", std::strerror(errno));
    return kExitOutput;
  }
  return status;
}

}  // namespace psdtool
