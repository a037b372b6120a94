// psdtool: describes PSD files and converts between PSD and PNG through the
// PSD module, which it loads at run time like any host loads a plug-in.
#include <cstdio>
#include <exception>
#include <new>

#include "tools/command.h"

namespace psdtool {
namespace {

int run(int argc, char** argv) {
  Options o;
  const int status = parseCommandLine(argc, argv, &o);
  if (status != kContinue) return status;
  if (o.command.empty()) return usageError("no COMMAND given (info, layers, topng or frompng)");
  if (o.command == "info") {
    installCleanupHandlers();
    return runInfo(o);
  }
  if (o.command == "layers") {
    installCleanupHandlers();
    return runLayers(o);
  }
  if (o.command == "topng") return runConversion(o, convertToPng, ".png", "IN.psd and OUT.png");
  return runConversion(o, convertFromPng, ".psd", "IN.png and OUT.psd");
}

}  // namespace
}  // namespace psdtool

int main(int argc, char** argv) {
  try {
    return psdtool::run(argc, argv);
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "psdtool: out of memory\n");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "psdtool: %s\n", e.what());
  }
  return psdtool::kExitInternal;
}
