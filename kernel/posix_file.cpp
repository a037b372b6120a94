// The kernel's file calls on POSIX: pread and pwrite at the kernel's own
// position, so a seek costs no system call. Bytes always pass untranslated.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "fltkernel.h"
#include "kernel/system_file.h"

namespace fltkernel {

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
    fd = ::open(name, oflags, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return kNoSystemFile;
  // A directory opens read-only on POSIX, but it is no file to read or write.
  struct stat st;
  const bool statted = ::fstat(fd, &st) == 0;
  if (!statted || S_ISDIR(st.st_mode)) {
    const int error = statted ? EISDIR : errno;
    ::close(fd);
    errno = error;  // for hosts that report why
    return kNoSystemFile;
  }
  return fd;
}

int64_t systemReadAt(SystemFile file, uint8_t* out, int64_t count, int64_t offset) {
  const int fd = static_cast<int>(file);
  int64_t done = 0;
  while (done < count) {
    const ssize_t n = ::pread(fd, out + done, size_t(count - done), off_t(offset + done));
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
    const ssize_t n = ::pwrite(fd, in + done, size_t(count - done), off_t(offset + done));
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
  ::close(static_cast<int>(file));
}

}  // namespace fltkernel
