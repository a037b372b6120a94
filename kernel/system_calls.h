// The kernel's system calls, in one table: every call the kernel makes to the
// operating system or the C library's allocator goes through it. The table is
// the kernel's own (hidden, never exported from the shared library); a test
// that links the kernel's static test build replaces entries to make a call
// fail, be interrupted or move fewer bytes, and so walks the kernel's failure
// paths with the real kernel.cpp, as the kernel test double's are walked
// with the module. resetSystemCalls puts the system's own calls back.
//
// Nothing else in the kernel calls the system: kernel.cpp uses the seam in
// system_file.h and kernelAllocate / kernelRelease below.
#ifndef FLTKERNEL_SYSTEM_CALLS_H
#define FLTKERNEL_SYSTEM_CALLS_H

#include <cstddef>
#include <cstdint>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <sys/types.h>
#endif

namespace fltkernel {

struct SystemCalls {
  void* (*allocate)(size_t size);  // malloc: null when memory is short
  void (*release)(void* block);    // free
#ifdef _WIN32
  HANDLE(WINAPI* createFile)
  (LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security, DWORD disposition,
   DWORD attributes, HANDLE pattern);
  BOOL(WINAPI* readFile)(HANDLE file, LPVOID out, DWORD count, LPDWORD done, LPOVERLAPPED at);
  BOOL(WINAPI* writeFile)
  (HANDLE file, LPCVOID in, DWORD count, LPDWORD done, LPOVERLAPPED at);
  BOOL(WINAPI* closeHandle)(HANDLE file);
#else
  int (*open)(const char* name, int flags, mode_t mode);
  int (*fstat)(int fd, struct stat* st);
  ssize_t (*pread)(int fd, void* out, size_t count, off_t offset);
  ssize_t (*pwrite)(int fd, const void* in, size_t count, off_t offset);
  int (*close)(int fd);
#endif
};

// The table in use. Replace entries only while no other thread is in the
// kernel.
SystemCalls& systemCalls();

// Puts the system's own calls back in every entry.
void resetSystemCalls();

// Blocks from the table's allocator: null when memory is short, never an
// exception.
inline void* kernelAllocate(size_t size) {
  return systemCalls().allocate(size);
}
inline void kernelRelease(void* block) {
  systemCalls().release(block);
}

}  // namespace fltkernel

#endif  // FLTKERNEL_SYSTEM_CALLS_H
