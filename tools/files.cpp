#include "tools/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

namespace psdtool {

namespace fs = std::filesystem;

namespace {

// Paths of the temporary files that exist right now, for the signal handler:
// a fixed table of fixed buffers, so that the handler needs no allocation.
constexpr int kMaxPending = 4;
constexpr size_t kMaxPath = 4096;
char pendingPaths[kMaxPending][kMaxPath];
volatile std::sig_atomic_t pendingUsed[kMaxPending];

int track(const std::string& path) {
  if (path.size() >= kMaxPath) return -1;
  for (int i = 0; i < kMaxPending; ++i) {
    if (!pendingUsed[i]) {
      std::memcpy(pendingPaths[i], path.c_str(), path.size() + 1);
      pendingUsed[i] = 1;
      return i;
    }
  }
  return -1;
}

void untrack(const std::string& path) {
  for (int i = 0; i < kMaxPending; ++i) {
    if (pendingUsed[i] && path == pendingPaths[i]) pendingUsed[i] = 0;
  }
}

void onSignal(int sig) {
  for (int i = 0; i < kMaxPending; ++i) {
    if (pendingUsed[i]) ::unlink(pendingPaths[i]);
  }
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

std::string tempDir() {
  const char* t = std::getenv("TMPDIR");
  return t != nullptr && *t != '\0' ? t : "/tmp";
}

// mkstemp on "<dir>/.<name>.XXXXXX", the name cut so that the whole stays
// within what a file name may be (a target name of up to 255 bytes works).
int makeTemp(const fs::path& dir, const std::string& name, std::string* path) {
  constexpr size_t kMaxNamePart = 200;
  const std::string part = name.size() > kMaxNamePart ? name.substr(0, kMaxNamePart) : name;
  std::string pattern = (dir / ("." + part + ".XXXXXX")).string();
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  const int fd = ::mkstemp(buffer.data());
  if (fd >= 0) {
    *path = buffer.data();
    track(*path);
  }
  return fd;
}

mode_t newFileMode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

// Copies the file at path to out (standard output, or a device or pipe that
// was named as the target).
bool copyTo(const std::string& path, std::FILE* out, std::string* error) {
  std::FILE* in = std::fopen(path.c_str(), "rb");
  if (in == nullptr) {
    *error = std::strerror(errno);
    return false;
  }
  char buffer[65536];
  size_t n;
  bool ok = true;
  while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0) {
    if (std::fwrite(buffer, 1, n, out) != n) {
      ok = false;
      break;
    }
  }
  ok = ok && !std::ferror(in) && std::fflush(out) == 0;
  if (!ok) *error = std::strerror(errno);
  std::fclose(in);
  return ok;
}

}  // namespace

PendingOutput::PendingOutput(std::string target) : target_(std::move(target)) {}

PendingOutput::~PendingOutput() {
  if (!committed_) discard();
}

bool PendingOutput::create(std::string* error) {
  fs::path dir;
  std::string name = "psdtool-output";
  // Refused before any work: no name, or a directory.
  if (target_.empty()) {
    *error = std::strerror(ENOENT);
    return false;
  }
  struct stat st;
  const bool exists = target_ != "-" && ::stat(target_.c_str(), &st) == 0;
  if (target_.back() == '/' || (exists && S_ISDIR(st.st_mode))) {
    *error = std::strerror(EISDIR);
    return false;
  }
  // A device, pipe or socket (/dev/null, a FIFO, /dev/stdout) is written
  // into, not replaced: the output waits in the temporary directory.
  direct_ = target_ == "-" || (exists && !S_ISREG(st.st_mode));
  if (direct_) {
    dir = tempDir();
  } else {
    const fs::path t(target_);
    dir = t.has_parent_path() ? t.parent_path() : fs::path(".");
    name = t.filename().string();
  }
  fd_ = makeTemp(dir, name, &tempPath_);
  if (fd_ < 0) {
    *error = std::strerror(errno);
    return false;
  }
  return true;
}

std::FILE* PendingOutput::stream() {
  if (stream_ == nullptr && fd_ >= 0) {
    stream_ = ::fdopen(fd_, "wb");
    if (stream_ != nullptr) fd_ = -1;
  }
  return stream_;
}

bool PendingOutput::commit(std::string* error) {
  bool ok = true;
  if (stream_ != nullptr) {
    ok = std::fclose(stream_) == 0;
    stream_ = nullptr;
  }
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (!ok) {
    *error = std::strerror(errno);
    return false;
  }
  if (direct_) {
    std::FILE* out = target_ == "-" ? stdout : std::fopen(target_.c_str(), "wb");
    if (out == nullptr) {
      *error = std::strerror(errno);
      return false;
    }
    ok = copyTo(tempPath_, out, error);
    if (out != stdout && std::fclose(out) != 0 && ok) {
      *error = std::strerror(errno);
      ok = false;
    }
    if (!ok) return false;
    discard();
    committed_ = true;
    return true;
  }
  // The permission bits of the file replaced (never its set-user-ID, set-
  // group-ID or sticky bits: the new file is this user's), or a new file's.
  struct stat st;
  const mode_t mode = ::stat(target_.c_str(), &st) == 0 ? (st.st_mode & 0777) : newFileMode();
  if (::chmod(tempPath_.c_str(), mode) != 0 || ::rename(tempPath_.c_str(), target_.c_str()) != 0) {
    *error = std::strerror(errno);
    return false;
  }
  untrack(tempPath_);
  committed_ = true;
  return true;
}

void PendingOutput::discard() {
  if (stream_ != nullptr) std::fclose(stream_);
  stream_ = nullptr;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!tempPath_.empty()) {
    ::unlink(tempPath_.c_str());
    untrack(tempPath_);
    tempPath_.clear();
  }
}

StdinCopy::~StdinCopy() {
  if (!path_.empty()) {
    ::unlink(path_.c_str());
    untrack(path_);
  }
}

bool StdinCopy::create(std::string* error) {
  const int fd = makeTemp(tempDir(), "psdtool-stdin", &path_);
  if (fd < 0) {
    *error = std::strerror(errno);
    return false;
  }
  char buffer[65536];
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(fd, buffer + done, size_t(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        ok = false;
        break;
      }
      done += w;
    }
    if (!ok) break;
  }
  if (!ok) *error = std::strerror(errno);
  ::close(fd);
  return ok;
}

bool sameFile(const std::string& in, const std::string& out) {
  struct stat a;
  struct stat b;
  const bool haveIn = in == "-" ? ::fstat(STDIN_FILENO, &a) == 0 : ::stat(in.c_str(), &a) == 0;
  const bool haveOut = out == "-" ? ::fstat(STDOUT_FILENO, &b) == 0 : ::stat(out.c_str(), &b) == 0;
  return haveIn && haveOut && S_ISREG(a.st_mode) && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

void installCleanupHandlers() {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) std::signal(sig, onSignal);
  // A reader that goes away makes writes fail with EPIPE instead of killing
  // the tool, so the failure is reported and the temporary files removed.
  std::signal(SIGPIPE, SIG_IGN);
}

}  // namespace psdtool
