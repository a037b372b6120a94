// Whole reads and writes on a descriptor, for every host's own files (the row
// file of a streamed save, a look into a PSD file the module could not load,
// the copies of inputs and outputs): at a file offset, or at the descriptor's
// position for pipes and terminals. Each call moves all n bytes or fails,
// retrying what a signal cut.
#ifndef PSDHOST_FILE_IO_H
#define PSDHOST_FILE_IO_H

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace psdhost {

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

// Reads up to n bytes at offset at, retrying what a signal cut: the count
// read (0 at the end of the file), or -1 with errno.
inline ssize_t readSomeAt(int fd, uint8_t* data, size_t n, off_t at) {
  for (;;) {
    const ssize_t r = ::pread(fd, data, n, at);
    if (r >= 0 || errno != EINTR) return r;
  }
}

// Hands data[0, n) to write(p, k, done), which writes up to k bytes of p
// (done bytes having gone before) and returns how many, until all are
// taken; false on an error, with errno (EIO when nothing was taken).
template <typename Write>
bool writeWhole(const uint8_t* data, size_t n, Write write) {
  for (size_t done = 0; done < n;) {
    const ssize_t w = write(data + done, n - done, done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      if (w == 0) errno = EIO;
      return false;
    }
    done += size_t(w);
  }
  return true;
}

// Writes n bytes at offset at (the file grows, with a hole before them when
// they start past its end); false on an error, with errno (EIO when nothing
// was taken).
inline bool writeAllAt(int fd, const uint8_t* data, size_t n, off_t at) {
  return writeWhole(data, n, [&](const uint8_t* p, size_t k, size_t done) {
    return ::pwrite(fd, p, k, at + off_t(done));
  });
}

// Writes n bytes at the descriptor's position (a pipe, a terminal, a file
// appended to); false on an error, with errno (EIO when nothing was taken).
inline bool writeAll(int fd, const uint8_t* data, size_t n) {
  return writeWhole(data, n, [&](const uint8_t* p, size_t k, size_t) { return ::write(fd, p, k); });
}

// Hands the file open at fd, from its start to its end, to each(data, n)
// in blocks; false when a read fails (errno set) or each returns false.
template <typename Each>
bool forEachBlock(int fd, const Each& each) {
  uint8_t buffer[65536];
  for (off_t at = 0;;) {
    const ssize_t n = readSomeAt(fd, buffer, sizeof buffer, at);
    if (n < 0) return false;
    if (n == 0) return true;
    if (!each(static_cast<const uint8_t*>(buffer), size_t(n))) return false;
    at += n;
  }
}

}  // namespace psdhost

#endif  // PSDHOST_FILE_IO_H
