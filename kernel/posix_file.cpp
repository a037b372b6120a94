// The kernel's file calls on POSIX: pread and pwrite at the kernel's own
// position, so a seek costs no system call. Bytes always pass untranslated.
// Every call goes through the kernel's system-call table (system_calls.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "fltkernel.h"
#include "kernel/system_calls.h"
#include "kernel/system_file.h"

namespace fltkernel {
namespace {

// open is variadic; the table's entry takes the mode always.
int openFile(const char* name, int flags, mode_t mode) {
  return ::open(name, flags, mode);
}

constexpr SystemCalls kSystemCalls = {std::malloc, std::free, openFile, ::fstat,
                                      ::pread,     ::pwrite,  ::close};
SystemCalls gSystemCalls = kSystemCalls;

}  // namespace

SystemCalls& systemCalls() {
  return gSystemCalls;
}

void resetSystemCalls() {
  gSystemCalls = kSystemCalls;
}

SystemFile systemOpen(const char* name, int32_t flags, int32_t permission) {
  int oflags = O_CLOEXEC;
  if (flags & FLT_OPEN_READWRITE) {
    oflags |= O_RDWR;
  } else if (flags & FLT_OPEN_WRITEONLY) {
    oflags |= O_WRONLY;
  } else {
    oflags |= O_RDONLY;
  }
  if (flags & FLT_OPEN_CREATE) oflags |= O_CREAT;
  if (flags & FLT_OPEN_TRUNCATE) oflags |= O_TRUNC;
  // Either permission bit makes a file its owner can read and write; the
  // umask trims the rest as for any file a program creates.
  const mode_t mode = (permission & (FLT_PERM_READ | FLT_PERM_WRITE)) ? 0666 : 0600;
  int fd;
  do {
    fd = gSystemCalls.open(name, oflags, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return kNoSystemFile;
  // A directory opens read-only on POSIX, but it is no file to read or write.
  struct stat st;
  const bool statted = gSystemCalls.fstat(fd, &st) == 0;
  if (!statted || S_ISDIR(st.st_mode)) {
    const int error = statted ? EISDIR : errno;
    gSystemCalls.close(fd);
    errno = error;  // for hosts that report why
    return kNoSystemFile;
  }
  return fd;
}

int64_t systemReadAt(SystemFile file, uint8_t* out, int64_t count, int64_t offset) {
  const int fd = static_cast<int>(file);
  int64_t done = 0;
  while (done < count) {
    const ssize_t n =
        gSystemCalls.pread(fd, out + done, size_t(count - done), off_t(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return done > 0 ? done : -1;
    }
    if (n == 0) break;
    done += n;
  }
  return done;
}

int64_t systemWriteAt(SystemFile file, const uint8_t* in, int64_t count, int64_t offset) {
  const int fd = static_cast<int>(file);
  int64_t done = 0;
  while (done < count) {
    const ssize_t n =
        gSystemCalls.pwrite(fd, in + done, size_t(count - done), off_t(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) break;
    done += n;
  }
  return done;
}

void systemClose(SystemFile file) {
  gSystemCalls.close(static_cast<int>(file));
}

}  // namespace fltkernel
