#include "tools/command.h"

#include <csignal>
#include <cstdio>
#include <utility>

#include "host/load.h"

namespace psdtool {

using psdhost::PsdModule;

int usageError(const std::string& message) {
  std::fprintf(stderr, "psdtool: %s\nTry 'psdtool --help'.\n", message.c_str());
  return kExitUsage;
}

namespace {

void onSignal(int sig) {
  psdhost::removeNamedTemporaries();
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

}  // namespace

void installCleanupHandlers(int conversions) {
  psdhost::prepareOutputFiles(conversions);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) std::signal(sig, onSignal);
  // A reader that goes away makes writes fail with EPIPE instead of killing
  // the tool, so the failure is reported and the temporary files removed.
  std::signal(SIGPIPE, SIG_IGN);
}

namespace {

// Messages of conversions running at once, and the batch's progress line,
// share standard error.
std::mutex messageMutex;
// Kept so that fail() can put the same text back after its message; read and written only under
// messageMutex.
std::string progressLine;  // the batch's line as drawn, empty when none

}  // namespace

namespace {

// The first failure said on this thread since takeFailureReason(): what a
// batch's summary files a failed conversion under.
thread_local std::string failureReason;

}  // namespace

std::string takeFailureReason() {
  return std::exchange(failureReason, std::string());
}

void fail(const std::string& file, const std::string& message) {
  if (failureReason.empty() && message.rfind("warning: ", 0) != 0) failureReason = message;
  std::lock_guard<std::mutex> lock(messageMutex);
  if (!progressLine.empty()) std::fputs("\r\033[K", stderr);
  std::fprintf(stderr, "psdtool: %s: %s\n", file.c_str(), message.c_str());
  if (!progressLine.empty()) std::fputs(progressLine.c_str(), stderr);
  std::fflush(stderr);
}

std::string displayName(const std::string& file) {
  return file == "-" ? "stdin" : file;
}

std::string outputName(const std::string& file) {
  return file == "-" ? "stdout" : file;
}

bool refusedAsSameFile(const std::string& in, const std::string& out) {
  if (!psdhost::sameFile(in, out)) return false;
  fail(outputName(out), "input and output are the same file");
  return true;
}

void drawProgressLine(const std::string& line) {
  std::lock_guard<std::mutex> lock(messageMutex);
  progressLine = line;
  std::fputs(progressLine.c_str(), stderr);
  std::fflush(stderr);
}

void clearProgressLine() {
  std::lock_guard<std::mutex> lock(messageMutex);
  // With no line drawn, nothing is written, which keeps escape codes out of a redirected standard
  // error.
  if (progressLine.empty()) return;
  std::fputs("\r\033[K", stderr);
  std::fflush(stderr);
  // From here on fail() prints plain messages and redraws nothing.
  progressLine.clear();
}

std::string temporaryName(const PendingOutput& output, const std::string& outName) {
  return output.direct() ? output.folder().string() + " (the output for " + outName + ")" : outName;
}

int createOutput(PendingOutput& output, const std::string& outName) {
  std::string error;
  if (output.create(&error)) return kExitOk;
  if (output.direct()) {
    // Standard output's (or a device's) temporary file: the folder it is
    // made in ($TMPDIR, else /tmp) is named, with the reason.
    fail(temporaryName(output, outName), "cannot create a temporary file (" + error + ")");
  } else {
    fail(outName, "cannot create (" + error + ")");
  }
  return kExitOutput;
}

int commitOutput(PendingOutput& output, const std::string& outName) {
  std::string error;
  if (output.commit(&error)) return kExitOk;
  // The rename has happened here, yet the status is still kExitOutput.
  if (output.renamedNotSynced()) {
    fail(outName, "complete, but its folder could not be synced (" + error +
                      "): the rename may not be on disk yet");
  } else {
    fail(outName, "cannot write (" + error + ")");
  }
  return kExitOutput;
}

int copyInput(const std::string& file, InputCopy::Extent extent, InputCopy* copy,
              std::string* message) {
  std::string error;
  if (copy->create(file, extent, &error)) return kExitOk;
  std::string where = displayName(file);
  std::string text;
  if (copy->writeFailed()) {
    where = copy->folder();
    text = "cannot write the copy of " + displayName(file) + " (" + error + ")";
  } else if (copy->tooLarge()) {
    text = error;
  } else {
    text = (file == "-" ? "cannot read standard input (" : "cannot read (") + error + ")";
  }
  fail(where, text);
  if (message != nullptr) *message = text;
  return copy->writeFailed() ? kExitOutput : kExitInput;
}

const PsdModule* loadModule(const Options& o) {
  const psdhost::SharedModule& m = psdhost::sharedModule(psdhost::moduleCandidates(o.modulePath));
  if (m.module == nullptr) {
    // The loader's message names the file first; the message form does.
    std::string error = m.error;
    if (error.rfind(m.path + ": ", 0) == 0) error.erase(0, m.path.size() + 2);
    std::fprintf(stderr,
                 "psdtool: %s: cannot load the PSD module (%s)\n"
                 "(set PSDFILTER_MODULE or use --module PATH)\n",
                 m.path.c_str(), error.c_str());
  }
  return m.module;
}

}  // namespace psdtool
