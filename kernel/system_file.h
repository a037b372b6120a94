// The kernel's seam to the operating system: open, positional read and
// write, close. kernel.cpp holds everything the systems share (handles,
// positions, read-ahead windows, memory, palettes); posix_file.cpp and
// win32_file.cpp each hold only their own system's calls.
#ifndef FLTKERNEL_SYSTEM_FILE_H
#define FLTKERNEL_SYSTEM_FILE_H

#include <cstdint>

namespace fltkernel {

// A file descriptor on POSIX, a HANDLE on Windows.
using SystemFile = intptr_t;
constexpr SystemFile kNoSystemFile = -1;

// Opens name with the kernel's open flags and permission bits
// (FLT_OPEN_*, FLT_PERM_*). A directory is no file: it is refused. On failure
// returns kNoSystemFile with errno saying why (ENOENT, EACCES, EISDIR, ...).
SystemFile systemOpen(const char* name, int32_t flags, int32_t permission);

// Reads at offset until count bytes, the end of the file or an error; returns
// the bytes read, or -1 for an error before any byte was read.
int64_t systemReadAt(SystemFile file, uint8_t* out, int64_t count, int64_t offset);

// Writes at offset until count bytes or an error (a position past the end
// extends the file with zeros); returns the bytes written.
int64_t systemWriteAt(SystemFile file, const uint8_t* in, int64_t count, int64_t offset);

void systemClose(SystemFile file);

}  // namespace fltkernel

#endif  // FLTKERNEL_SYSTEM_FILE_H
