// psdtool layers: the layer tree of a PSD file, as text or JSON.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "host/describe.h"
#include "host/files.h"
#include "host/layer_record.h"
#include "host/render.h"
#include "tools/command.h"

namespace psdtool {

// Lists the layers of exactly one PSD file on standard output, using the host readers and never
// loading the module. The steps build on each other: path, source, file facts, layer set, then the
// finished text. Output starts only after the last of them, so input that fails leaves standard
// output empty and returns its status.
int runLayers(const Options& o) {
  if (o.files.size() != 1) return usageError("layers: give one FILE");
  const std::string& file = o.files[0];
  const std::string name = displayName(file);
  // Declared outside the block below because path may name this copy for as long as source reads
  // it.
  InputCopy copy;
  std::string path = file;
  if (InputCopy::needed(file)) {
    // The description's bytes hold the layer and mask section: enough.
    if (const int status = copyInput(file, InputCopy::Extent::kDescription, &copy);
        status != kExitOk) {
      return status;
    }
    path = copy.path();
  }
  psdhost::KernelFileSource source;
  int openErrno = 0;
  if (!source.open(path, &openErrno)) {
    fail(name, std::string("cannot open (") + std::strerror(openErrno) + ")");
    return kExitInput;
  }
  psdhost::FileFacts facts;
  if (!psdhost::readFileFacts(source, &facts)) {
    fail(name, facts.problemText);
    return kExitInput;
  }
  psdhost::LayerSet set;
  std::string error;
  if (!psdhost::readLayers(source, facts, &set, &error)) {
    fail(name, error);
    return kExitInput;
  }
  std::string out = o.json ? psdhost::layerTreeJson(set) + "\n" : psdhost::layerTreeText(set);
  if (!o.json && set.layers.empty()) out = "no layers\n";
  if (!o.quiet) {
    for (const std::string& note : set.notes) fail(name, "note: " + note);
  }
  std::fputs(out.c_str(), stdout);
  // fputs may only fill stdio's buffer, so a full disk can show first at this flush.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    fail("stdout", std::string("write error (") + std::strerror(errno) + ")");
    return kExitOutput;
  }
  return kExitOk;
}

}  // namespace psdtool
