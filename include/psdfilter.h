/*
 * psdfilter.h - the boundary of the PSD filter module.
 *
 * A host imaging toolkit loads libpsdfilter and calls one of three entry
 * points: fltInfo describes an open file, fltLoad decodes a PSD file into
 * the host's bitmap one row at a time, fltSave writes a host bitmap as a
 * PSD file, fetching one row at a time. Every call takes one request record
 * owned by the host and returns one 32-bit result code. The module keeps no
 * state between calls, starts no threads and takes no locks; it reaches
 * files, memory and palettes only through the toolkit kernel (fltkernel.h).
 *
 * Layout decisions of this standalone build:
 *   - every integer field is exactly 32 bits (int32_t / uint32_t);
 *   - opaque host values (userData, callbackTag*) and handles (palette) are
 *     pointer-sized integers (intptr_t): 32 bits on the 32-bit target, and a
 *     64-bit host can pass a pointer through them;
 *   - the fields the module uses stand in the order given below; fields named
 *     host* belong to the host and are never read or written by the module;
 *   - a PaletteBlock is 8 bytes the module does not read, followed by 4-byte
 *     entries (blue, green, red, unused), entry 0 first;
 *   - FLT_CALL is the calling convention of every entry point and callback:
 *     __stdcall on 32-bit Windows, empty everywhere else.
 *
 * The resulting layout, pinned on every target by interface/record_layout.cpp
 * (byte offsets, then the size; 32-bit target / 64-bit target):
 *   BitmapDescriptor   width 0, height 4, bitsPerPixel 8, bytesPerLine 12,
 *                      colorCount 16, palette 20/24, rowOrder 24/32,
 *                      rowOrderAux 28/36, hostData 32/40; 36/48 bytes
 *   FilterFileInfo     format 0, width 4, height 8, bitsPerPixel 12,
 *                      imageSize 16, compression 20, infoZero1 40,
 *                      infoZero2 44, complete 48; 52 bytes on both
 *   FilterInfoRequest  hostContext 0, fileHandle 4/8, fileInfo 8/16; 12/24
 *   FilterLoadRequest  fileName 0, bitmap 4/8, rowCallback 8/16,
 *                      callbackTag 12/24, hostFields 16/32, userData 32/64;
 *                      36/72
 *   FilterSaveRequest  fileName 0, bitmap 4/8, bitsPerPixel 8/16,
 *                      hostField 12/20, saveFlags 16/24, callbackTag1 20/32,
 *                      callbackTag2 24/40, hostFields 28/48,
 *                      prepareSource 44/80, releaseSource 48/88,
 *                      getRow 52/96; 56/104
 *   PaletteEntry       blue 0, green 1, red 2, unused 3; 4 bytes
 *   PaletteBlock       hostHeader 0, entries 8; 1032 bytes
 * On a 32-bit target every field, handle and pointer is 4 bytes and no
 * record has padding; on a 64-bit target pointers and intptr_t fields are 8
 * bytes, aligned to 8, which puts 4 bytes of padding before
 * FilterInfoRequest.fileInfo, BitmapDescriptor.palette and
 * FilterSaveRequest.callbackTag1.
 *
 * This header compiles as C89-with-stdint and as C++.
 */
#ifndef PSDFILTER_H
#define PSDFILTER_H

#include <stdint.h>

#if defined(_WIN32) && !defined(_WIN64)
#define FLT_CALL __stdcall
#else
#define FLT_CALL
#endif

#if defined(_WIN32)
/* On Windows the module's .def file exports the entry points, undecorated,
 * at their fixed ordinals (DllMain 1, fltInfo 100, fltLoad 101, fltSave 102). */
#define FLT_EXPORT
#else
#define FLT_EXPORT __attribute__((visibility("default")))
#endif

/* The entry points (and the kernel's services) throw nothing: C++ callers
 * see them declared noexcept. The callback types are left without it, so
 * that a C++ host's callbacks need not be declared so. */
#if defined(__cplusplus)
#define FLT_NOEXCEPT noexcept
#else
#define FLT_NOEXCEPT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes. Only FLT_OK means success. FLT_E_DECODE is zero, not
 * negative: treat every result below 1 as a failure. Results of host
 * callbacks pass through unchanged, so an entry point can return any value
 * that the host's callbacks produce. */
#define FLT_OK 1          /* the operation completed */
#define FLT_E_DECODE 0    /* a run-length row did not decode to its length */
#define FLT_E_MEMORY (-1) /* allocating a working buffer failed */
#define FLT_E_SEEK (-4)   /* seeking to the palette of an indexed file failed */
#define FLT_E_WRITE (-5)  /* writing the output file failed, or a row too long to write */
/* FLT_E_READ: a read returned fewer bytes than requested, a seek to the
 * data was refused, or an Indexed file's colour-mode data is shorter than
 * its 768-byte palette. */
#define FLT_E_READ (-7)
#define FLT_E_NO_NAME (-8)     /* the request's file name is null */
#define FLT_E_FORMAT (-9)      /* not "8BPS" v1 (fltInfo); sizes overflow 32 bits (fltLoad) */
#define FLT_E_OPEN (-10)       /* opening the named file for reading failed */
#define FLT_E_COLOR_MODE (-12) /* colour mode greater than 3 */
#define FLT_E_CREATE (-14)     /* creating the output file failed */
/* FLT_E_BITS: unsupported bits per pixel; a host bitmap unfit for the
 * image; a null request, record or callback (see below). */
#define FLT_E_BITS (-27)

/* The format number that fltInfo reports. */
#define FLT_FORMAT_PSD 76

/* Row flags passed to RowCallback: 3 is always set, FLT_ROW_FIRST is added
 * for row 0 and FLT_ROW_LAST for row height - 1. */
#define FLT_ROW_ALWAYS 3
#define FLT_ROW_FIRST 4
#define FLT_ROW_LAST 8

/* The saveFlags bit set by fltSave when both the source and the requested
 * bits per pixel are 24. It is never cleared by the module. */
#define FLT_SAVE_RGB24 0x400u

/* Size of FilterFileInfo.compression, and the text written into it. */
#define FLT_COMPRESSION_SIZE 20
#define FLT_COMPRESSION_RLE "Run Length"

/* A palette entry as the host lays it out. */
typedef struct PaletteEntry {
  uint8_t blue;
  uint8_t green;
  uint8_t red;
  uint8_t unused;
} PaletteEntry;

/* Produced by PrepareSourceCallback, read by fltSave: entry 0's red byte for a
 * 1-bit save, entries 0 to 255 for an indexed save. */
typedef struct PaletteBlock {
  uint8_t hostHeader[8]; /* not read by the module */
  PaletteEntry entries[256];
} PaletteBlock;

/* The host's bitmap record. */
typedef struct BitmapDescriptor {
  int32_t width;        /* pixels per row */
  int32_t height;       /* number of rows */
  int32_t bitsPerPixel; /* 1, 4, 8, 16, 24 or 32 for a load */
  int32_t bytesPerLine; /* bytes in one row of the bitmap */
  int32_t colorCount;   /* palette colours; set by fltLoad */
  intptr_t palette;     /* kernel palette handle; set by fltLoad for palette modes */
  int32_t rowOrder;     /* 2: the bitmap's last row is the image's top row */
  int32_t rowOrderAux;  /* the field after rowOrder; fltLoad sets it to 0 */
  intptr_t hostData;    /* the host's own; never touched by the module */
} BitmapDescriptor;

/* Filled by fltInfo. */
typedef struct FilterFileInfo {
  int32_t format;       /* FLT_FORMAT_PSD */
  int32_t width;        /* pixels per row */
  int32_t height;       /* number of rows */
  int32_t bitsPerPixel; /* 8 for Grayscale, otherwise depth x channels (at most 4) */
  int32_t imageSize;    /* 4-byte aligned row size x height; 0 when it does not fit */
  char compression[FLT_COMPRESSION_SIZE]; /* "Run Length", or left as the host gave it */
  int32_t infoZero1;                      /* set to 0 */
  int32_t infoZero2;                      /* set to 0 */
  int32_t complete;                       /* set to 1 as the last step of a successful query */
} FilterFileInfo;

typedef struct FilterInfoRequest {
  intptr_t hostContext;     /* not read */
  int32_t fileHandle;       /* opened by the host through the kernel; left open */
  FilterFileInfo* fileInfo; /* the record to fill */
} FilterInfoRequest;

/* Receives one decoded row. Return 1 to go on; any other value ends the load
 * and becomes fltLoad's result. The row buffer is valid only during the call. */
typedef int32_t(FLT_CALL* RowCallback)(intptr_t userData, BitmapDescriptor* bitmap, uint8_t* row,
                                       int32_t rowFlags, int32_t rowIndex, int32_t rowCount,
                                       intptr_t callbackTag);

typedef struct FilterLoadRequest {
  const char* fileName;     /* path of the file to read; null gives FLT_E_NO_NAME */
  BitmapDescriptor* bitmap; /* the host's descriptor of the bitmap to fill */
  RowCallback rowCallback;
  intptr_t callbackTag;   /* last argument of rowCallback */
  intptr_t hostFields[4]; /* not touched */
  intptr_t userData;      /* first argument of rowCallback */
} FilterLoadRequest;

/* Sets *converted, *rowBuffer and *palette for the requested bits per pixel.
 * A result of 1 or more lets the save go on; below 1 ends it with that value. */
typedef int32_t(FLT_CALL* PrepareSourceCallback)(BitmapDescriptor* source,
                                                 BitmapDescriptor** converted, int32_t bitsPerPixel,
                                                 uint32_t* saveFlags, uint8_t** rowBuffer,
                                                 int32_t one, intptr_t callbackTag1,
                                                 intptr_t callbackTag2, PaletteBlock** palette);

/* Releases whatever PrepareSourceCallback produced. Its result is not used. */
typedef int32_t(FLT_CALL* ReleaseSourceCallback)(BitmapDescriptor* source,
                                                 BitmapDescriptor** converted, uint32_t* saveFlags,
                                                 uint8_t** rowBuffer, PaletteBlock** palette);

/* Fills rowBuffer with row rowIndex (source numbering) of the converted bitmap.
 * Return 1 to go on; any other value ends the save and becomes its result. */
typedef int32_t(FLT_CALL* GetRowCallback)(BitmapDescriptor* source, BitmapDescriptor* converted,
                                          uint8_t* rowBuffer, int32_t rowIndex, int32_t rowCount,
                                          uint32_t saveFlags, intptr_t callbackTag1,
                                          intptr_t callbackTag2, PaletteBlock* palette);

typedef struct FilterSaveRequest {
  const char* fileName;     /* path of the file to create */
  BitmapDescriptor* bitmap; /* the source bitmap */
  int32_t bitsPerPixel;     /* 1, 8 or 24 */
  int32_t hostField;        /* not read */
  uint32_t saveFlags;       /* FLT_SAVE_RGB24 may be set by the module */
  intptr_t callbackTag1;
  intptr_t callbackTag2;
  intptr_t hostFields[4]; /* not touched */
  PrepareSourceCallback prepareSource;
  ReleaseSourceCallback releaseSource;
  GetRowCallback getRow;
} FilterSaveRequest;

/* The exported entry points. A null request, and in it a null fileInfo
 * (fltInfo), bitmap or rowCallback (fltLoad), bitmap, prepareSource,
 * releaseSource or getRow (fltSave), is refused with FLT_E_BITS before
 * anything else: no kernel call, no callback, no field written. A null
 * fileName keeps its designed result: FLT_E_NO_NAME from fltLoad (after the
 * bits-per-pixel check), FLT_E_CREATE from fltSave (the file cannot be
 * created, after prepareSource). */
FLT_EXPORT int32_t FLT_CALL DllMain(void* instance, uint32_t reason, void* reserved) FLT_NOEXCEPT;
FLT_EXPORT int32_t FLT_CALL fltInfo(FilterInfoRequest* request) FLT_NOEXCEPT;
FLT_EXPORT int32_t FLT_CALL fltLoad(FilterLoadRequest* request) FLT_NOEXCEPT;
FLT_EXPORT int32_t FLT_CALL fltSave(FilterSaveRequest* request) FLT_NOEXCEPT;

typedef int32_t(FLT_CALL* FltInfoFn)(FilterInfoRequest*);
typedef int32_t(FLT_CALL* FltLoadFn)(FilterLoadRequest*);
typedef int32_t(FLT_CALL* FltSaveFn)(FilterSaveRequest*);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* PSDFILTER_H */
