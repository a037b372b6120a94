/*
 * fltkernel.h - the toolkit kernel services the PSD filter module runs on.
 *
 * The module reaches files, memory, palettes and bitmaps only through the
 * eleven services below. libfltkernel (fltkernel.dll on Windows) is this
 * project's standalone implementation of them; the host links against it
 * too, opens the handles it passes to fltInfo with kernelOpenFile, and frees
 * the palettes that fltLoad creates with kernelFreePalette.
 *
 * Calling convention: FLTKERNEL_CALL, which is __cdecl on 32-bit Windows and
 * empty elsewhere. The services are the host's own library functions, called
 * by the module and by the host alike, not callbacks handed across the
 * boundary as the entry points and row callbacks are (those are __stdcall,
 * FLT_CALL): __cdecl is the C default of every 32-bit Windows compiler, so a
 * kernel declared without any keyword matches, the exported names carry no
 * decoration, and spelling it out keeps it so in a host built with another
 * default (/Gz). Only the 14 functions declared here are exported.
 *
 * All arguments and results are 32-bit signed unless stated; handles are
 * small non-negative integers, and a negative handle means failure.
 *
 * Every service is safe to call from several threads at once, as long as
 * one file handle is used by one thread at a time.
 */
#ifndef FLTKERNEL_H
#define FLTKERNEL_H

#include <stdint.h>

#include "psdfilter.h"

#if defined(_WIN32) && !defined(_WIN64)
#define FLTKERNEL_CALL __cdecl
#else
#define FLTKERNEL_CALL
#endif

#if defined(_WIN32)
/* On Windows the kernel's .def file lists the exports. */
#define FLTKERNEL_API
#else
#define FLTKERNEL_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Open flags. Without FLT_OPEN_READWRITE (or 0x0001, write-only) a file is
 * opened read-only. */
#define FLT_OPEN_WRITEONLY 0x0001
#define FLT_OPEN_READWRITE 0x0002
#define FLT_OPEN_CREATE 0x0100
#define FLT_OPEN_TRUNCATE 0x0200
#define FLT_OPEN_BINARY                                                   \
  0x8000 /* bytes pass untranslated (always so: neither the POSIX nor the \
          * Win32 file calls translate) */

/* Permission bits for a created file. Either bit gives the owner read and
 * write access (a file nobody can read back is of no use to a host), and the
 * process umask applies as usual. */
#define FLT_PERM_READ 0x0100
#define FLT_PERM_WRITE 0x0080

/* Seek origins. */
#define FLT_SEEK_SET 0
#define FLT_SEEK_CUR 1

/* Files. kernelReadFile and kernelWriteFile return the number of bytes moved;
 * anything other than count is a failure. kernelWriteFile at a position past
 * the end extends the file, filling the gap with zeros. kernelSeekFile returns
 * the new position, or -1 (also for a position that would not fit in 32 bits
 * or would be negative). */
FLTKERNEL_API int32_t FLTKERNEL_CALL kernelOpenFile(const char* name, int32_t flags,
                                                    int32_t permission) FLT_NOEXCEPT;
FLTKERNEL_API int32_t FLTKERNEL_CALL kernelReadFile(int32_t handle, void* buffer,
                                                    int32_t count) FLT_NOEXCEPT;
FLTKERNEL_API int32_t FLTKERNEL_CALL kernelWriteFile(int32_t handle, const void* buffer,
                                                     int32_t count) FLT_NOEXCEPT;
FLTKERNEL_API int32_t FLTKERNEL_CALL kernelSeekFile(int32_t handle, int32_t offset,
                                                    int32_t origin) FLT_NOEXCEPT;
FLTKERNEL_API void FLTKERNEL_CALL kernelCloseFile(int32_t handle) FLT_NOEXCEPT;

/* Memory. kernelAlloc(0) returns a valid block; a negative size returns null. */
FLTKERNEL_API void* FLTKERNEL_CALL kernelAlloc(int32_t size) FLT_NOEXCEPT;
FLTKERNEL_API void FLTKERNEL_CALL kernelFree(void* block) FLT_NOEXCEPT;

/* Palettes. A palette handle is non-zero; 0 means failure. Entries are
 * 4 bytes each: blue, green, red, 0. kernelCreateGrayPalette(8) gives 256
 * levels, entry i being level i; other bit counts give 2^bits levels spread
 * over 0..255 (1 to 8 bits), or fail. */
FLTKERNEL_API intptr_t FLTKERNEL_CALL kernelCreateGrayPalette(int32_t bitsPerPixel) FLT_NOEXCEPT;
FLTKERNEL_API intptr_t FLTKERNEL_CALL kernelCreatePalette(const void* entries,
                                                          int32_t count) FLT_NOEXCEPT;

/* Bitmaps. kernelReleaseBitmap ends the module's use of a load descriptor;
 * this kernel keeps no per-bitmap state, so it only checks its argument.
 * kernelIsGrayBitmap returns 1 when the descriptor's palette is a palette of
 * this kernel holding the 256-level identity grey ramp, 0 otherwise. */
FLTKERNEL_API void FLTKERNEL_CALL kernelReleaseBitmap(BitmapDescriptor* bitmap) FLT_NOEXCEPT;
FLTKERNEL_API int32_t FLTKERNEL_CALL kernelIsGrayBitmap(const BitmapDescriptor* bitmap)
    FLT_NOEXCEPT;

/* Host-side palette access (not used by the module). kernelPaletteCount
 * returns the number of entries, or -1 for a handle that is not a live
 * palette; kernelPaletteEntries copies at most max entries into out and
 * returns how many it copied; kernelFreePalette releases a palette (0 and
 * unknown handles are ignored). */
FLTKERNEL_API int32_t FLTKERNEL_CALL kernelPaletteCount(intptr_t palette) FLT_NOEXCEPT;
FLTKERNEL_API int32_t FLTKERNEL_CALL kernelPaletteEntries(intptr_t palette, PaletteEntry* out,
                                                          int32_t max) FLT_NOEXCEPT;
FLTKERNEL_API void FLTKERNEL_CALL kernelFreePalette(intptr_t palette) FLT_NOEXCEPT;

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* FLTKERNEL_H */
