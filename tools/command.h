// What psdtool's commands share: the exit statuses, the parsed command line,
// messages on standard error and the module, loaded once.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/display.h"
#include "host/files.h"
#include "host/module.h"
#include "tools/png_io.h"

namespace psdtool {

using psdhost::InputCopy;
using psdhost::PendingOutput;
using psdhost::ScratchFile;

// Exit codes.
constexpr int kExitOk = 0;
constexpr int kExitInternal = 1;  // out of memory or another unexpected failure
constexpr int kExitUsage = 2;     // bad command line
constexpr int kExitInput = 3;     // an input file is missing, unreadable or not supported
constexpr int kExitOutput = 4;    // the output could not be written
constexpr int kExitModule = 5;    // the PSD module could not be loaded

struct Options {
  std::string modulePath;
  bool quiet = false;
  bool json = false;
  int bits = 0;  // 0: follow the source
  int pngLevel = kPngRunLength;
  psdhost::MatteMode matte = psdhost::MatteMode::kAuto;  // topng --matte
  bool allowNoComposite = false;                         // topng --allow-no-composite
  bool fromLayers = false;  // topng --from-layers: rendered from the layers
  int layerIndex = -1;      // topng --layer N: that layer's own pixels
  bool composited = false;  // topng --layer N --composited: layer or group N rendered alone
  int thumbnailSize = 0;    // --size: the longest side of a thumbnail; 0: full size
  std::string outputDir;    // -o: every file is an input, converted into this folder
  int jobs = 0;             // -j: conversions at once; 0: one per core
  std::string command;
  std::vector<std::string> files;

  // -o given: one progress line for all files.
  bool batch() const { return !outputDir.empty(); }
};

// Removes every named temporary file on SIGINT, SIGTERM and SIGHUP, then
// dies of the signal; ignores SIGPIPE, so that a closed pipe is an ordinary
// write failure. conversions: how many conversions may run at once, each
// in its own thread. Called once, before the first temporary file.
void installCleanupHandlers(int conversions = 1);

// Prints a command-line error with the hint to --help; returns kExitUsage.
int usageError(const std::string& message);

// Prints "FILE: message" on standard error, around the batch's progress
// line when one is drawn. Safe from several conversions at once.
void fail(const std::string& file, const std::string& message);

// Draws line (which starts with "\r") as the batch's progress line, or
// clears the line drawn, under the lock that fail() takes.
void drawProgressLine(const std::string& line);
void clearProgressLine();

// The name under which a failed write of output's temporary file is
// reported: the target's, or for a target written into (standard output, a
// device, a pipe) the folder the temporary file lies in, with what it is for.
std::string temporaryName(const PendingOutput& output, const std::string& outName);

// Creates output (see PendingOutput::create), reporting a failure under
// outName, or under the temporary folder where the output waits there;
// kExitOk or kExitOutput.
int createOutput(PendingOutput& output, const std::string& outName);

// Commits output (see PendingOutput::commit), reporting a failure under
// outName; returns the exit status.
int commitOutput(PendingOutput& output, const std::string& outName);

// Copies the input file into *copy (see InputCopy), reporting a failure:
// status 3 when the input cannot be read or goes on past 2 GiB (the copy's
// limit), 4 naming the folder when the copy
// cannot be written. *message, when given, gets the message reported.
int copyInput(const std::string& file, InputCopy::Extent extent, InputCopy* copy,
              std::string* message = nullptr);

// "stdin" for "-", else the name itself.
std::string displayName(const std::string& file);
// "stdout" for "-", else the name itself.
std::string outputName(const std::string& file);

// A conversion whose output is its input (by name, link or descriptor):
// reported, and true, so that the caller stops before any work.
bool refusedAsSameFile(const std::string& in, const std::string& out);

// The cores this process may run on (as nproc counts them: taskset and
// container limits included).
unsigned usableCores();

// How many conversions run at once: one without -o, else -j's count or one
// per usable core, at most one per file.
size_t conversionsAtOnce(const Options& o);

// The module that the options name, loaded once for the process
// (host/module.h), or null after printing why it cannot be loaded.
const psdhost::PsdModule* loadModule(const Options& o);

// The module, loaded on first use (after the input has been looked at, so
// that a bad input is reported as such), once for all conversions.
class ModuleSource {
 public:
  explicit ModuleSource(const Options& o) : options_(o) {}
  const psdhost::PsdModule* get() {
    std::call_once(once_, [this] { module_ = loadModule(options_); });
    return module_;
  }

 private:
  const Options& options_;
  std::once_flag once_;
  const psdhost::PsdModule* module_ = nullptr;
};

// The first message fail() printed on this thread (warnings aside) since
// the last call, which clears it: the reason a batch's summary gives for a
// failed conversion.
std::string takeFailureReason();

// One conversion of file in into file out; returns the exit status.
using Converter = int (*)(const Options&, ModuleSource&, const std::string&, const std::string&);

// The commands.
int runInfo(const Options& o);
int runLayers(const Options& o);
int convertToPng(const Options& o, ModuleSource& modules, const std::string& in,
                 const std::string& out);
int convertFromPng(const Options& o, ModuleSource& modules, const std::string& in,
                   const std::string& out);
// One conversion (IN OUT), or with -o every file into the output folder.
int runConversion(const Options& o, Converter convert, const char* extension, const char* usage);

// Parses the command line into *o. Returns kContinue when the command is to
// run, else the exit status (a usage error, or --help and --version done).
constexpr int kContinue = -1;
int parseCommandLine(int argc, char** argv, Options* o);

}  // namespace psdtool
