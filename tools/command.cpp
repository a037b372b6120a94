#include "tools/command.h"

#include <cstdio>

#include "host/load.h"

namespace psdtool {

using psdhost::PsdModule;

int usageError(const std::string& message) {
  std::fprintf(stderr, "psdtool: %s\nTry 'psdtool --help'.\n", message.c_str());
  return kExitUsage;
}

namespace {

// Messages of conversions running at once, and the batch's progress line,
// share standard error.
std::mutex messageMutex;
std::string progressLine;  // the batch's line as drawn, empty when none

}  // namespace

void fail(const std::string& file, const std::string& message) {
  std::lock_guard<std::mutex> lock(messageMutex);
  if (!progressLine.empty()) std::fputs("\r\033[K", stderr);
  std::fprintf(stderr, "%s: %s\n", file.c_str(), message.c_str());
  if (!progressLine.empty()) std::fputs(progressLine.c_str(), stderr);
  std::fflush(stderr);
}

std::string displayName(const std::string& file) {
  return file == "-" ? "stdin" : file;
}

void drawProgressLine(const std::string& line) {
  std::lock_guard<std::mutex> lock(messageMutex);
  progressLine = line;
  std::fputs(progressLine.c_str(), stderr);
  std::fflush(stderr);
}

void clearProgressLine() {
  std::lock_guard<std::mutex> lock(messageMutex);
  if (progressLine.empty()) return;
  std::fputs("\r\033[K", stderr);
  std::fflush(stderr);
  progressLine.clear();
}

namespace {

std::mutex noCompositeMutex;
std::vector<std::string> noComposite;

}  // namespace

void noteNoComposite(const std::string& file) {
  std::lock_guard<std::mutex> lock(noCompositeMutex);
  noComposite.push_back(file);
}

std::vector<std::string> noCompositeFiles() {
  std::lock_guard<std::mutex> lock(noCompositeMutex);
  return noComposite;
}

std::unique_ptr<PsdModule> loadModule(const Options& o) {
  const std::string path = psdhost::findModule(o.modulePath);
  std::string error;
  std::unique_ptr<PsdModule> m = PsdModule::load(path, &error);
  if (!m) {
    std::fprintf(stderr,
                 "psdtool: cannot load the PSD module: %s\n"
                 "(set PSDFILTER_MODULE or use --module PATH)\n",
                 error.c_str());
  }
  return m;
}

}  // namespace psdtool
