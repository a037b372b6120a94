// Whole reads and writes, at a file offset for the tool's own files (the
// row file of frompng, the look into a PSD file that the module could not
// load) or at a descriptor's position for copies: each call moves all n
// bytes or fails, retrying what a signal cut.
#ifndef PSDTOOL_FD_IO_H
#define PSDTOOL_FD_IO_H

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace psdtool {

// Row positions (row x stride) pass 4 GiB for wide images: offsets are 64 bits
// on every build (_FILE_OFFSET_BITS=64 on 32-bit systems).
static_assert(sizeof(off_t) == 8, "file offsets must be 64 bits");

// Reads n bytes at offset at; false on an error or when the file ends first.
inline bool readAllAt(int fd, uint8_t* data, size_t n, off_t at) {
  while (n > 0) {
    const ssize_t r = ::pread(fd, data, n, at);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    data += r;
    n -= size_t(r);
    at += r;
  }
  return true;
}

// Writes n bytes at offset at; false on an error.
inline bool writeAllAt(int fd, const uint8_t* data, size_t n, off_t at) {
  while (n > 0) {
    const ssize_t w = ::pwrite(fd, data, n, at);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= size_t(w);
    at += w;
  }
  return true;
}

// Writes n bytes at the descriptor's position (a pipe, a terminal, a file
// appended to); false on an error, with errno (EIO when nothing was taken).
inline bool writeAll(int fd, const uint8_t* data, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      if (w == 0) errno = EIO;
      return false;
    }
    data += w;
    n -= size_t(w);
  }
  return true;
}

}  // namespace psdtool

#endif  // PSDTOOL_FD_IO_H
