#include "host/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <vector>

#include "host/file_io.h"
#include "host/psd_format.h"
#include "host/result.h"

namespace psdhost {

namespace fs = std::filesystem;

namespace {

// The named temporary files that exist right now, each as its folder's
// descriptor and its name there, for a program's signal handler: a fixed
// table of fixed buffers, so that the handler needs no allocation. Unnamed
// temporaries need no entry: they vanish with the process however it ends.
// No table without prepareOutputFiles(). The handler may run on any thread
// while others change the table (under trackMutex): an entry is written
// before its flag is set (release) and read after the flag is seen
// (acquire), and the flags are lock-free atomics, safe in a handler.
constexpr size_t kMaxName = 256;
struct Pending {
  int folder;
  char name[kMaxName];
};
static_assert(std::atomic<int>::is_always_lock_free, "a flag a signal handler can read");
int maxPending = 0;
Pending* pendingFiles = nullptr;
std::atomic<int>* pendingUsed = nullptr;
std::mutex trackMutex;

void track(int folder, const std::string& name) {
  std::lock_guard<std::mutex> lock(trackMutex);
  if (name.size() >= kMaxName) return;
  for (int i = 0; i < maxPending; ++i) {
    if (pendingUsed[i].load(std::memory_order_relaxed) == 0) {
      pendingFiles[i].folder = folder;
      std::memcpy(pendingFiles[i].name, name.c_str(), name.size() + 1);
      pendingUsed[i].store(1, std::memory_order_release);
      return;
    }
  }
}

void untrack(int folder, const std::string& name) {
  std::lock_guard<std::mutex> lock(trackMutex);
  for (int i = 0; i < maxPending; ++i) {
    if (pendingUsed[i].load(std::memory_order_relaxed) != 0 && pendingFiles[i].folder == folder &&
        name == pendingFiles[i].name) {
      pendingUsed[i].store(0, std::memory_order_relaxed);
    }
  }
}

}  // namespace

std::string temporaryFolder() {
  const char* t = std::getenv("TMPDIR");
  return t != nullptr && *t != '\0' ? t : "/tmp";
}

namespace {

bool namedTemporariesForced() {
  const char* v = std::getenv("PSDTOOL_NAMED_TEMPORARIES");
  return v != nullptr && *v != '\0' && std::strcmp(v, "0") != 0;
}

// The part of a temporary name that comes from the target, cut so that the
// whole stays within what a file name may be (a target name of up to 255
// bytes works).
std::string namePart(const std::string& name) {
  constexpr size_t kMaxNamePart = 200;
  return name.size() > kMaxNamePart ? name.substr(0, kMaxNamePart) : name;
}

bool sameInode(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether the file open at fd is the one named name in folder (not a name
// swapped for another file since), by fstatat without following: a symbolic
// link is never the file.
bool stillNamed(int fd, int folder, const std::string& name) {
  struct stat a;
  struct stat b;
  return ::fstat(fd, &a) == 0 && ::fstatat(folder, name.c_str(), &b, AT_SYMLINK_NOFOLLOW) == 0 &&
         sameInode(a, b);
}

// The lock that a live run holds on each of its temporary files, for as
// long as the file is open: an flock lock belongs to the open file, not to
// a process ID, so it means the same in every PID namespace and, on NFS, on
// every host sharing the folder.
bool lockOwn(int fd) {
  int r;
  do {
    r = ::flock(fd, LOCK_EX);
  } while (r != 0 && errno == EINTR);
  return r == 0;
}

// Whether name is a named temporary's, ".<name>.psdtool-<pid>-XXXXXX" (the
// process ID only tells a reader whose it was).
bool isTemporaryName(const std::string& name) {
  static constexpr char kMark[] = ".psdtool-";
  const size_t mark = name.rfind(kMark);
  if (name.size() < 2 || name[0] != '.' || mark == std::string::npos || mark < 1) return false;
  const char* digits = name.c_str() + mark + sizeof kMark - 1;
  char* rest = nullptr;
  const long pid = std::strtol(digits, &rest, 10);
  return rest != digits && *rest == '-' && std::strlen(rest) == 7 && pid > 0;
}

// The folders swept in this run, by device and inode.
std::mutex sweptMutex;
std::vector<std::pair<dev_t, ino_t>> sweptFolders;

// Removes the named temporaries in the folder open at folder that no run
// holds locked: what runs killed by a signal they could not handle
// (SIGKILL) left behind, of every target name and purpose. Once per folder
// per run: a folder of many files is read once, however many files the run
// writes there. Only this user's regular files are touched, opened
// relative to the folder without following a symbolic link and without
// blocking on a pipe, and removed only while locked here and still under
// the name looked at.
void sweepOnce(int folder) {
  struct stat self;
  if (::fstat(folder, &self) != 0) return;
  {
    std::lock_guard<std::mutex> lock(sweptMutex);
    const std::pair<dev_t, ino_t> key{self.st_dev, self.st_ino};
    if (std::find(sweptFolders.begin(), sweptFolders.end(), key) != sweptFolders.end()) return;
    sweptFolders.push_back(key);
  }
  // Read through a descriptor of its own (closedir closes it), the folder's
  // offset left alone.
  const int reading = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (reading < 0) return;
  DIR* dir = ::fdopendir(reading);
  if (dir == nullptr) {
    ::close(reading);
    return;
  }
  while (const struct dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (!isTemporaryName(name)) continue;
    const int fd =
        ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0 && stillNamed(fd, folder, name)) {
      ::unlinkat(folder, name.c_str(), 0);
    }
    ::close(fd);
  }
  ::closedir(dir);
}

// Six characters for a unique name, as mkstemp picks them.
std::string randomSuffix() {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 generator{std::random_device{}()};
  std::string out(6, 'X');
  for (char& c : out) c = kChars[generator() % (sizeof kChars - 1)];
  return out;
}

// ".<name>.psdtool-<pid>-", to which six characters are added.
std::string namedStem(const std::string& name) {
  // Appended piece by piece: GCC 12 at -O3 takes "." + a temporary string
  // for an overlapping copy (-Wrestrict).
  std::string file = ".";
  file += namePart(name) + ".psdtool-" + std::to_string(::getpid()) + "-";
  return file;
}

// The name by which a writer that opens files by name reaches the file
// open at fd, named name in the folder open at folder whose path is
// folderPath: /proc/self/fd/N, which no swap of a folder on the path can
// redirect, where the system has it; else the folder's path and the name.
std::string reachingPath(int fd, const fs::path& folderPath, const std::string& name) {
  std::string proc = "/proc/self/fd/" + std::to_string(fd);
  struct stat a;
  struct stat b;
  if (::stat(proc.c_str(), &a) == 0 && ::fstat(fd, &b) == 0 && sameInode(a, b)) return proc;
  return (folderPath / name).string();
}

// A new file ".<name>.psdtool-<pid>-XXXXXX" in the folder open at folder,
// created relative to it (O_EXCL, not following a link), locked; its name in
// *created. A sweep of another run may remove the name between the create
// and the lock; then the name is gone once the lock is held, and another is
// made. The name is in the signal handler's table before the file exists,
// so that a signal that comes while the file is being made (on this thread
// or another) leaves nothing behind.
int makeNamedTemp(int folder, const std::string& name, std::string* created) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string candidate = namedStem(name) + randomSuffix();
    track(folder, candidate);
    const int fd = ::openat(folder, candidate.c_str(),
                            O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 && lockOwn(fd) && stillNamed(fd, folder, candidate)) {
      *created = candidate;
      return fd;
    }
    const int code = errno;
    untrack(folder, candidate);
    if (fd < 0 && code != EEXIST) {
      errno = code;
      return -1;
    }
    if (fd >= 0) ::close(fd);
  }
  errno = EEXIST;
  return -1;
}

// An unnamed file in the folder open at folder (O_TMPFILE) and the
// /proc/self/fd path through which a writer that opens files by name
// reaches it; -1 where the file system or a missing /proc does not allow it.
int makeUnnamedTemp(int folder, std::string* procPath) {
#ifdef O_TMPFILE
  if (namedTemporariesForced()) return -1;
  const int fd = ::openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  // Locked from the start, so that once linked beside the target the file
  // is never taken for a stale one.
  if (!lockOwn(fd)) {
    ::close(fd);
    return -1;
  }
  const std::string p = "/proc/self/fd/" + std::to_string(fd);
  struct stat a;
  struct stat b;
  if (::stat(p.c_str(), &a) != 0 || ::fstat(fd, &b) != 0 || a.st_ino != b.st_ino) {
    ::close(fd);
    return -1;
  }
  *procPath = p;
  return fd;
#else
  (void)folder;
  (void)procPath;
  return -1;
#endif
}

// A temporary file in the folder open at folder (whose path is folderPath):
// unnamed where the system allows it, else named after name (its name there
// in *created); *path is how a writer that opens files by name reaches it.
int makeTemp(int folder, const fs::path& folderPath, const std::string& name, std::string* path,
             std::string* created) {
  created->clear();
  sweepOnce(folder);
  int fd = makeUnnamedTemp(folder, path);
  if (fd >= 0) return fd;
  fd = makeNamedTemp(folder, name, created);
  if (fd >= 0) *path = reachingPath(fd, folderPath, *created);
  return fd;
}

// Opens the folder at path for the files made there; -1 with errno.
int openFolder(const fs::path& path) {
  return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// umask can only be read by setting it, which must not happen while other
// threads create files: read once, before the first conversion starts.
mode_t newFileMode() {
  static const mode_t mode = [] {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mode_t(0666 & ~mask);
  }();
  return mode;
}

int syncFile(int fd) {
  int r;
  do {
    r = ::fsync(fd);
  } while (r != 0 && errno == EINTR);
  return r;
}

// Makes a rename in the folder open at folder durable.
bool syncFolder(int folder) {
  return syncFile(folder) == 0 || errno == EINVAL;  // some file systems cannot
}

// Copies the file open at fd, from its start, to the descriptor out
// (standard output, or a device or pipe that was named as the target).
bool copyTo(int fd, int out, std::string* error) {
  if (forEachBlock(fd, [out](const uint8_t* data, size_t n) { return writeAll(out, data, n); })) {
    return true;
  }
  *error = std::strerror(errno);
  return false;
}

// Opens an existing target that is not a regular file, by its name in the
// folder open at folder (a device, a pipe, or a symbolic link to anything),
// for writing into: no create, no truncation, no blocking on a pipe that
// has no reader (ENXIO), no controlling terminal. Returns the descriptor,
// -1 with errno.
int openDirect(int folder, const std::string& name) {
  return ::openat(folder, name.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
}

// Whether the symbolic link with these attributes may be followed to write
// into what it reaches: only a link of the running user or of root (as
// /dev/stdout is). Another user's link is replaced like any other name, so
// that it cannot point a run of root (or of anyone) at a device.
bool followable(const struct stat& link) {
  return link.st_uid == ::geteuid() || link.st_uid == 0;
}

}  // namespace

PendingOutput::PendingOutput(std::string target) : target_(std::move(target)) {}

PendingOutput::~PendingOutput() {
  if (!committed_) discard();
  if (folderFd_ >= 0) ::close(folderFd_);
}

bool PendingOutput::lookAtExistingTarget(int targetFolder, std::string* error) {
  const auto failed = [error](int code) {
    *error = std::strerror(code);
    return false;
  };
  // What the name is, not what it points to: a regular file is replaced by
  // rename and never opened. Anything else that exists (a device, a pipe, a
  // symbolic link of this user or of root) is opened, and what the open
  // reached decides: a device, pipe or socket is written into; a regular
  // file, reached through a link or put there since, is not written
  // through: the name is replaced. Another user's link is replaced unopened.
  struct stat st;
  if (::fstatat(targetFolder, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      S_ISREG(st.st_mode) || (S_ISLNK(st.st_mode) && !followable(st))) {
    return true;
  }
  if (S_ISDIR(st.st_mode)) return failed(EISDIR);
  const int fd = openDirect(targetFolder, name_);
  struct stat reached;
  if (fd < 0) {
    const int code = errno;
    struct stat fifo;
    if (code == ENXIO && ::fstatat(targetFolder, name_.c_str(), &fifo, 0) == 0 &&
        S_ISFIFO(fifo.st_mode)) {
      *error = "a pipe that nothing reads from";
      return false;
    }
    // A link to nothing (or a name gone since) is replaced like a missing file.
    if (code != ENOENT) return failed(code);
  } else if (::fstat(fd, &reached) != 0) {
    const int code = errno;
    ::close(fd);
    return failed(code);
  } else if (!S_ISREG(reached.st_mode)) {
    // Writes wait for a slow reader, as writes to a pipe do.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
      const int code = errno;
      ::close(fd);
      return failed(code);
    }
    directFd_ = fd;
    ownsDirect_ = true;
  } else {
    // A regular file behind the name: standard output's own file (as
    // /dev/stdout reaches it) is written as "-" is; any other is left as
    // it is and the name replaced.
    struct stat out;
    if (::fstat(STDOUT_FILENO, &out) == 0 && sameInode(out, reached)) directFd_ = STDOUT_FILENO;
    ::close(fd);
  }
  return true;
}

bool PendingOutput::create(std::string* error) {
  const auto failed = [error](int code) {
    *error = std::strerror(code);
    return false;
  };
  // Refused before any work: no name, or a directory.
  if (target_.empty()) return failed(ENOENT);
  if (target_.back() == '/') return failed(EISDIR);
  // The target's folder, opened once: every later look at the name, the
  // temporary file, its link, the rename and the sweep are relative to this
  // descriptor, so a folder of the path swapped meanwhile redirects none.
  int targetFolder = -1;
  if (target_ == "-") {
    directFd_ = STDOUT_FILENO;
  } else {
    const fs::path t(target_);
    dir_ = t.has_parent_path() ? t.parent_path() : fs::path(".");
    name_ = t.filename().string();
    targetFolder = openFolder(dir_);
    if (targetFolder < 0) return failed(errno);
  }
  struct Closer {
    int* fd;
    ~Closer() {
      const int code = errno;  // the failure's, for a caller that reads it
      if (*fd >= 0) ::close(*fd);
      errno = code;
    }
  } closeTargetFolder{&targetFolder};
  if (targetFolder >= 0 && !lookAtExistingTarget(targetFolder, error)) return false;
  direct_ = directFd_ >= 0;
  std::string name = name_;
  if (direct_) {
    // The output waits in the temporary directory.
    dir_ = temporaryFolder();
    name = "psdtool-output";
    folderFd_ = openFolder(dir_);
    if (folderFd_ < 0) return failed(errno);
  } else {
    folderFd_ = targetFolder;
    targetFolder = -1;
  }
  fd_ = makeTemp(folderFd_, dir_, name, &tempPath_, &tempName_);
  if (fd_ < 0) return failed(errno);
  return true;
}

std::FILE* PendingOutput::stream() {
  if (stream_ == nullptr && fd_ >= 0) {
    // A second descriptor, so that the file stays reachable by fd_ for the
    // sync, the link and the copy once the stream is closed.
    const int fd = ::dup(fd_);
    stream_ = fd >= 0 ? ::fdopen(fd, "wb") : nullptr;
    if (stream_ == nullptr && fd >= 0) ::close(fd);
  }
  return stream_;
}

bool PendingOutput::commit(std::string* error) {
  const auto failed = [error]() {
    *error = std::strerror(errno);
    return false;
  };
  if (stream_ != nullptr) {
    const bool closed = std::fclose(stream_) == 0;
    stream_ = nullptr;
    if (!closed) return failed();
  }
  if (direct_) {
    if (!copyTo(fd_, directFd_, error)) return false;
    discard();
    committed_ = true;
    return true;
  }
  // The permission bits of the regular file replaced, when it is this
  // user's (never its set-user-ID, set-group-ID or sticky bits), else a new
  // file's: neither a link's target nor a file that another user put at
  // the name gives the mode.
  struct stat st;
  const mode_t mode = ::fstatat(folderFd_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                              S_ISREG(st.st_mode) && st.st_uid == ::geteuid()
                          ? (st.st_mode & 0777)
                          : newFileMode();
  // On disk before it gets the target's name, so that a power loss leaves
  // the old file or the new one, never an empty one.
  if (::fchmod(fd_, mode) != 0 || syncFile(fd_) != 0) return failed();
  if (tempName_.empty()) {
    // linkat will not replace a target, so the file gets a fresh unique
    // name beside it first, then the rename moves it onto the target: the
    // target's name is never missing or held by anything else meanwhile.
    const std::string stem = namedStem(name_);
    std::string linked;
    for (int attempt = 0;; ++attempt) {
      linked = stem + randomSuffix();
      track(folderFd_, linked);  // before the name exists, as makeNamedTemp does
      if (::linkat(AT_FDCWD, tempPath_.c_str(), folderFd_, linked.c_str(), AT_SYMLINK_FOLLOW) ==
          0) {
        break;
      }
      const int code = errno;
      untrack(folderFd_, linked);
      errno = code;
      if (errno != EEXIST || attempt == 100) return failed();
    }
    tempName_ = linked;
  }
  if (::renameat(folderFd_, tempName_.c_str(), folderFd_, name_.c_str()) != 0) return failed();
  untrack(folderFd_, tempName_);
  tempName_.clear();
  tempPath_.clear();
  committed_ = true;
  ::close(fd_);
  fd_ = -1;
  if (!syncFolder(folderFd_)) {
    *error = std::string(std::strerror(errno));
    renamedNotSynced_ = true;
    return false;
  }
  return true;
}

void PendingOutput::discard() {
  if (ownsDirect_ && directFd_ >= 0) ::close(directFd_);
  ownsDirect_ = false;
  directFd_ = -1;
  if (stream_ != nullptr) std::fclose(stream_);
  stream_ = nullptr;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!tempName_.empty()) {
    ::unlinkat(folderFd_, tempName_.c_str(), 0);
    untrack(folderFd_, tempName_);
  }
  tempName_.clear();
  tempPath_.clear();
}

TemporaryFile::~TemporaryFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!name_.empty()) {
    ::unlinkat(folder_, name_.c_str(), 0);
    untrack(folder_, name_);
  }
  if (folder_ >= 0) ::close(folder_);
}

bool TemporaryFile::create(const fs::path& dir, const std::string& purpose, std::string* error) {
  folder_ = openFolder(dir);
  if (folder_ >= 0) fd_ = makeTemp(folder_, dir, purpose, &path_, &name_);
  if (fd_ >= 0) return true;
  *error = std::strerror(errno);
  return false;
}

bool InputCopy::needed(const std::string& file) {
  struct stat st;
  return file == "-" ||
         (::stat(file.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode));
}

std::string InputCopy::folder() const {
  return temporaryFolder();
}

namespace {

// Copies up to n bytes (all that come, for n < 0) from in to the end of out;
// returns how many (a block whose write failed not counted). A failed read sets *readErrno, a
// failed write *writeErrno; either ends the copy.
int64_t copyBytes(int in, int out, int64_t n, int* readErrno, int* writeErrno) {
  uint8_t buffer[65536];
  int64_t done = 0;
  while (n < 0 || done < n) {
    const size_t want = n < 0 ? sizeof buffer : size_t(std::min<int64_t>(n - done, sizeof buffer));
    const ssize_t r = ::read(in, buffer, want);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      *readErrno = errno;
      break;
    }
    if (r == 0) break;
    if (!writeAll(out, buffer, size_t(r))) {
      *writeErrno = errno;
      break;
    }
    done += r;
  }
  return done;
}

}  // namespace

bool InputCopy::create(const std::string& file, Extent extent, std::string* error, int64_t limit) {
  int in = STDIN_FILENO;
  if (file != "-") {
    in = ::open(file.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (in < 0) {
      *error = std::strerror(errno);
      return false;
    }
  }
  struct Closer {
    int fd;
    ~Closer() {
      if (fd != STDIN_FILENO) ::close(fd);
    }
  } closer{in};
  return create(in, extent, error, limit);
}

bool InputCopy::create(int in, Extent extent, std::string* error, int64_t limit) {
  if (!file_.create(temporaryFolder(), "psdtool-stdin", error)) {
    writeFailed_ = true;
    return false;
  }
  const int out = file_.fd();
  int readErrno = 0;
  int writeErrno = 0;
  int64_t copied = 0;
  // Copies up to n more bytes (all that come, for n < 0), no further than
  // limit: where the copy reaches it with more asked for, one more byte is
  // read to tell an input that ends there from one that goes on (tooLarge_).
  // Returns how many bytes were copied.
  const auto copy = [&](int64_t n) {
    const int64_t room = limit - copied;
    const int64_t want = n < 0 || n > room ? room : n;
    const int64_t done = copyBytes(in, out, want, &readErrno, &writeErrno);
    copied += done;
    if (done == want && want != n && readErrno == 0 && writeErrno == 0) {
      uint8_t probe;
      ssize_t r;
      do {
        r = ::read(in, &probe, 1);
      } while (r < 0 && errno == EINTR);
      if (r < 0) readErrno = errno;
      if (r > 0) tooLarge_ = true;
    }
    return done;
  };
  if (extent == Extent::kWhole) {
    // The header first: the module refuses an input without the signature
    // from it, and says so, so nothing after it is copied.
    uint8_t bytes[kHeaderBytes];
    const int64_t header = int64_t(kHeaderBytes);
    if (copy(header) == header && readAllAt(out, bytes, kHeaderBytes, 0) && hasSignature(bytes)) {
      copy(-1);
    }
  } else {
    // The header, then the sections up to the compression word, as the
    // section scanner asks for their lengths. Each field is read from the
    // copy just written, so nothing is held but the copy itself.
    uint8_t bytes[kHeaderBytes];
    const int64_t header = int64_t(kHeaderBytes);
    bool more = copy(header) == header && readAllAt(out, bytes, kHeaderBytes, 0);
    if (more) {
      const std::optional<PsdHeader> h = readHeader(bytes);
      more = h && h->version == 1;
    }
    SectionScanner scan;
    for (; more && !scan.done() && !tooLarge_;) {
      const int64_t n = scan.fieldAt() + int64_t(scan.fieldSize()) - copied;
      more = copy(n) == n && readAllAt(out, bytes, scan.fieldSize(), off_t(scan.fieldAt()));
      if (more) scan.take(bytes);
    }
  }
  if (writeErrno != 0) {
    *error = std::strerror(writeErrno);
    writeFailed_ = true;
    return false;
  }
  if (readErrno != 0) {
    *error = std::strerror(readErrno);
    return false;
  }
  if (tooLarge_) {
    *error = resultMessage(kHostInputTooLarge);
    return false;
  }
  return true;
}

ScratchFile::~ScratchFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool ScratchFile::create(int folder, const fs::path& dir, std::string* error) {
  std::string path;
  std::string name;
  fd_ = makeTemp(folder, dir, "psdtool-rows", &path, &name);
  if (fd_ < 0) {
    *error = std::strerror(errno);
    return false;
  }
  if (!name.empty()) {
    // Named only where the system gives no unnamed file: unnamed at once.
    ::unlinkat(folder, name.c_str(), 0);
    untrack(folder, name);
  }
  return true;
}

bool sameFile(const std::string& in, const std::string& out) {
  struct stat a;
  struct stat b;
  const bool haveIn = in == "-" ? ::fstat(STDIN_FILENO, &a) == 0 : ::stat(in.c_str(), &a) == 0;
  const bool haveOut = out == "-" ? ::fstat(STDOUT_FILENO, &b) == 0 : ::stat(out.c_str(), &b) == 0;
  return haveIn && haveOut && S_ISREG(a.st_mode) && sameInode(a, b);
}

int makeUnnamedFile() {
#ifdef MFD_CLOEXEC
  return makeUnnamedFile(
      [](const char* name, unsigned flags) { return ::memfd_create(name, flags); });
#else
  return makeUnnamedFile([](const char*, unsigned) {
    errno = ENOSYS;
    return -1;
  });
#endif
}

int makeUnnamedFile(MemoryFileCall memoryFile) {
#ifdef MFD_CLOEXEC
  const unsigned flags = MFD_CLOEXEC;
#else
  const unsigned flags = 0;
#endif
  const int fd = memoryFile("psdfilter", flags);
  // A kernel without memfd_create (ENOSYS), or one that refuses the flags
  // (EINVAL): the temporary folder's unnamed file. Any other failure (no
  // descriptors left, no memory) would meet O_TMPFILE too: returned as it is.
  if (fd >= 0 || (errno != ENOSYS && errno != EINVAL)) return fd;
#ifdef O_TMPFILE
  return ::open(temporaryFolder().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
#else
  errno = ENOTSUP;
  return -1;
#endif
}

std::string reopenablePath(int fd) {
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return {};
  std::string path = "/proc/self/fd/" + std::to_string(fd);
  struct stat reached;
  if (::stat(path.c_str(), &reached) != 0 || !sameInode(st, reached)) return {};
  return path;
}

void prepareOutputFiles(int conversions) {
  newFileMode();
  std::lock_guard<std::mutex> lock(trackMutex);
  if (maxPending == 0) {
    // Never freed: a signal handler may use it until the process ends. Each
    // conversion holds at most three named files at once (its output, the
    // copy of standard input, a link on its way to the target).
    const int n = (conversions < 1 ? 1 : conversions) * 3;
    pendingFiles = new Pending[size_t(n)];
    pendingUsed = new std::atomic<int>[size_t(n)]();
    maxPending = n;
  }
}

void removeNamedTemporaries() {
  for (int i = 0; i < maxPending; ++i) {
    if (pendingUsed[i].load(std::memory_order_acquire) != 0) {
      ::unlinkat(pendingFiles[i].folder, pendingFiles[i].name, 0);
    }
  }
}

}  // namespace psdhost
