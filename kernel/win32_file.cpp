// The kernel's file calls on Windows: CreateFileA, and ReadFile / WriteFile
// at an explicit offset (an OVERLAPPED position on a synchronous handle), so
// the kernel keeps its own position as on POSIX. The Win32 file API has no
// text mode: bytes always pass untranslated, FLT_OPEN_BINARY or not.
//
// What differs from POSIX: names are in the ANSI code page; a created file
// is an ordinary file whatever the permission bits (Windows has no owner
// bits; it inherits the folder's access rights); files stay shared for
// reading, writing and deleting while open, as POSIX files are. Every call
// goes through the kernel's system-call table (system_calls.h).
#include <windows.h>

#include <cerrno>
#include <cstdlib>

#include "fltkernel.h"
#include "kernel/system_calls.h"
#include "kernel/system_file.h"

namespace fltkernel {
namespace {

const SystemCalls kSystemCalls = {std::malloc, std::free, CreateFileA,
                                  ReadFile,    WriteFile, CloseHandle};
SystemCalls gSystemCalls = kSystemCalls;

HANDLE toHandle(SystemFile file) {
  return reinterpret_cast<HANDLE>(file);
}

OVERLAPPED at(int64_t offset) {
  OVERLAPPED o{};
  o.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset) & 0xffffffffu);
  o.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
  return o;
}

// errno for the last failed open, for hosts that report why.
int openErrno(const char* name) {
  const DWORD error = GetLastError();
  const DWORD attributes = GetFileAttributesA(name);
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
    return EISDIR;
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_WRITE_PROTECT:
      return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    default:
      return EIO;
  }
}

}  // namespace

SystemCalls& systemCalls() {
  return gSystemCalls;
}

void resetSystemCalls() {
  gSystemCalls = kSystemCalls;
}

SystemFile systemOpen(const char* name, int32_t flags, int32_t /*permission*/) {
  DWORD access = GENERIC_READ;
  if (flags & FLT_OPEN_READWRITE) {
    access = GENERIC_READ | GENERIC_WRITE;
  } else if (flags & FLT_OPEN_WRITEONLY) {
    access = GENERIC_WRITE;
  }
  const bool create = (flags & FLT_OPEN_CREATE) != 0;
  const bool truncate = (flags & FLT_OPEN_TRUNCATE) != 0;
  const DWORD disposition = create && truncate ? CREATE_ALWAYS
                            : create           ? OPEN_ALWAYS
                            : truncate         ? TRUNCATE_EXISTING
                                               : OPEN_EXISTING;
  // Without FILE_FLAG_BACKUP_SEMANTICS a directory does not open.
  const HANDLE h =
      gSystemCalls.createFile(name, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    errno = openErrno(name);
    return kNoSystemFile;
  }
  return reinterpret_cast<SystemFile>(h);
}

int64_t systemReadAt(SystemFile file, uint8_t* out, int64_t count, int64_t offset) {
  int64_t done = 0;
  while (done < count) {
    OVERLAPPED o = at(offset + done);
    const DWORD ask = static_cast<DWORD>(count - done);
    DWORD n = 0;
    if (!gSystemCalls.readFile(toHandle(file), out + done, ask, &n, &o)) {
      if (GetLastError() == ERROR_HANDLE_EOF) break;
      return done > 0 ? done : -1;
    }
    if (n == 0) break;
    done += n;
  }
  return done;
}

int64_t systemWriteAt(SystemFile file, const uint8_t* in, int64_t count, int64_t offset) {
  int64_t done = 0;
  while (done < count) {
    OVERLAPPED o = at(offset + done);
    const DWORD ask = static_cast<DWORD>(count - done);
    DWORD n = 0;
    if (!gSystemCalls.writeFile(toHandle(file), in + done, ask, &n, &o) || n == 0) break;
    done += n;
  }
  return done;
}

void systemClose(SystemFile file) {
  gSystemCalls.closeHandle(toHandle(file));
}

}  // namespace fltkernel
