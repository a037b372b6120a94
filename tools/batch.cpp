// psdtool topng/frompng -o DIR: many conversions, several at once, with one
// progress line for them all.
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "tools/command.h"

namespace psdtool {

unsigned usableCores() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return unsigned(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

size_t conversionsAtOnce(const Options& o) {
  if (!o.batch()) return 1;
  return std::min(o.files.size(), o.jobs > 0 ? size_t(o.jobs) : size_t(usableCores()));
}

namespace {

// The batch's line on a terminal: files done of all, failures so far.
void drawBatchLine(const std::string& command, size_t done, size_t total, size_t failed) {
  drawProgressLine("\r" + command + ": " + std::to_string(done) + " of " + std::to_string(total) +
                   " files" + (failed == 0 ? "" : ", " + std::to_string(failed) + " failed"));
}

// The output folder, which must be there: kExitOk, or kExitOutput reported.
int checkOutputFolder(const Options& o) {
  struct stat st;
  const int dirError = ::stat(o.outputDir.c_str(), &st) != 0 ? errno
                       : S_ISDIR(st.st_mode)                 ? 0
                                                             : ENOTDIR;
  if (dirError == 0) return kExitOk;
  fail(o.outputDir, std::string("cannot write into (") + std::strerror(dirError) + ")");
  return kExitOutput;
}

// The output of each input in the output folder: its name with the
// extension. kContinue, or the usage error for an input that names no file
// or two inputs that would become one output.
int outputNames(const Options& o, const char* extension, std::vector<std::string>* outputs) {
  namespace fs = std::filesystem;
  for (const std::string& in : o.files) {
    if (in == "-") return usageError(o.command + ": - is not a file name with -o");
    fs::path name = fs::path(in).filename();
    if (name.empty() || name == "." || name == "..") {
      return usageError(o.command + ": '" + in + "' names no file");
    }
    name.replace_extension(extension);
    outputs->push_back((fs::path(o.outputDir) / name).string());
  }
  for (size_t i = 0; i < outputs->size(); ++i) {
    for (size_t k = 0; k < i; ++k) {
      if ((*outputs)[k] == (*outputs)[i]) {
        return usageError("'" + o.files[k] + "' and '" + o.files[i] + "' would both become '" +
                          (*outputs)[i] + "'");
      }
    }
  }
  return kContinue;
}

// What became of each file of a batch: its exit status and, when it failed,
// the reason its conversion gave.
struct Outcomes {
  std::vector<int> status;
  std::vector<std::string> reasons;
  size_t failed = 0;
};

// Converts every file, conversionsAtOnce(o) at once, each in a thread of its
// own, drawing the batch's line on a terminal.
Outcomes convertAll(const Options& o, Converter convert, const std::vector<std::string>& outputs) {
  const size_t total = o.files.size();
  const size_t jobs = conversionsAtOnce(o);
  installCleanupHandlers(int(jobs));
  ModuleSource modules(o);
  Outcomes out;
  out.status.assign(total, kExitOk);
  out.reasons.resize(total);
  std::atomic<size_t> next{0};
  std::mutex countMutex;
  size_t done = 0;
  const bool line = !o.quiet && ::isatty(STDERR_FILENO) == 1;
  if (line) drawBatchLine(o.command, 0, total, 0);
  const auto work = [&]() {
    for (size_t i; (i = next++) < total;) {
      takeFailureReason();
      int& status = out.status[i];
      try {
        status = convert(o, modules, o.files[i], outputs[i]);
      } catch (const std::bad_alloc&) {
        fail(o.files[i], "out of memory");
        status = kExitInternal;
      } catch (const std::exception& e) {
        fail(o.files[i], e.what());
        status = kExitInternal;
      }
      if (status != kExitOk) out.reasons[i] = takeFailureReason();
      if (out.reasons[i].empty() && status == kExitModule) {
        out.reasons[i] = "the PSD module could not be loaded";
      }
      // Counted and drawn under one lock, so that a line drawn after
      // another never shows fewer files.
      std::lock_guard<std::mutex> lock(countMutex);
      if (status != kExitOk) ++out.failed;
      ++done;
      if (line) drawBatchLine(o.command, done, total, out.failed);
    }
  };
  std::vector<std::thread> threads;
  for (size_t t = 1; t < jobs; ++t) threads.emplace_back(work);
  work();
  for (std::thread& t : threads) t.join();
  clearProgressLine();
  return out;
}

// The batch's summary: under each reason, in the order the reasons first
// come up, the files that failed for it, one a line.
void printSummary(const Options& o, const Outcomes& outcomes) {
  std::vector<std::pair<std::string, std::vector<std::string>>> groups;
  for (size_t i = 0; i < o.files.size(); ++i) {
    if (outcomes.status[i] == kExitOk) continue;
    const std::string reason = outcomes.reasons[i].empty() ? "failed" : outcomes.reasons[i];
    auto group = std::find_if(groups.begin(), groups.end(),
                              [&reason](const auto& g) { return g.first == reason; });
    if (group == groups.end()) group = groups.insert(groups.end(), {reason, {}});
    group->second.push_back(o.files[i]);
  }
  std::string summary = "psdtool: " + std::to_string(outcomes.failed) + " of " +
                        std::to_string(o.files.size()) + " files failed:\n";
  for (const auto& [reason, files] : groups) {
    summary += "  " + reason + ":\n";
    for (const std::string& file : files) summary += "    " + file + "\n";
  }
  std::fputs(summary.c_str(), stderr);
}

// Converts every file into o.outputDir. The status is 0 when every file
// converted, else that of the first file (in the order given) that failed.
int runBatch(const Options& o, Converter convert, const char* extension) {
  if (const int status = checkOutputFolder(o); status != kExitOk) return status;
  std::vector<std::string> outputs;
  if (const int status = outputNames(o, extension, &outputs); status != kContinue) return status;
  const Outcomes outcomes = convertAll(o, convert, outputs);
  for (const int status : outcomes.status) {
    if (status != kExitOk) {
      printSummary(o, outcomes);
      return status;
    }
  }
  return kExitOk;
}

// The format that the output name's extension names when it is another
// image format than extension's (".png" or ".psd"), case aside; else null.
const char* otherFormat(const std::string& name, const char* extension) {
  static constexpr struct {
    const char* extension;
    const char* format;
  } kFormats[] = {{".jpg", "JPEG"},  {".jpeg", "JPEG"}, {".tif", "TIFF"},
                  {".tiff", "TIFF"}, {".webp", "WebP"}, {".gif", "GIF"},
                  {".bmp", "BMP"},   {".png", "PNG"},   {".psd", "PSD"}};
  if (name == "-") return nullptr;
  std::string ext = std::filesystem::path(name).extension().string();
  for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& f : kFormats) {
    if (ext == f.extension && ext != extension) return f.format;
  }
  return nullptr;
}

}  // namespace

int runConversion(const Options& o, Converter convert, const char* extension, const char* usage) {
  if (o.batch()) {
    if (o.files.empty()) return usageError(o.command + ": no input given");
    return runBatch(o, convert, extension);
  }
  if (o.files.size() != 2) return usageError(o.command + ": needs " + usage + " (or -o DIR)");
  // (An output that is the input itself is refused as such, by the conversion.)
  if (const char* other = otherFormat(o.files[1], extension);
      other != nullptr && !psdhost::sameFile(o.files[0], o.files[1])) {
    return usageError(o.files[1] + ": " + o.command + " writes " +
                      (std::string(extension) == ".png" ? "PNG" : "PSD") + ", not " + other +
                      " (name the output *" + extension + ")");
  }
  installCleanupHandlers();
  ModuleSource modules(o);
  return convert(o, modules, o.files[0], o.files[1]);
}

}  // namespace psdtool
