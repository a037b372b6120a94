/*
 * msvc_host.c - a host built as Microsoft's compiler and linker build one
 * (clang --target=i686-pc-windows-msvc, lld-link), against the Windows
 * archive's include/ and its MSVC import libraries. It calls fltInfo,
 * fltLoad and fltSave by name (_fltInfo@4 and so on, through psdfilter.lib)
 * and the kernel through fltkernel.lib.
 *
 * There are no MSVC headers or C runtime here, so the program is
 * freestanding: it imports only kernel32 (output, heap, exit) and brings its
 * own memset and memcpy, which the compiler may call.
 *
 * In the current folder it reads rose.psd, saves it as msvc_out.psd, loads
 * that again and tries missing.psd. It prints the example host's lines for
 * rose.psd (description, first pixel), so that the test compares them with
 * what the example prints, and ends with "msvc host: every check passed"
 * and status 0, or names the failed check and exits with 1.
 */
#include <stddef.h>
#include <stdint.h>

#include <fltkernel.h>
#include <psdfilter.h>

#define WINAPI __stdcall
__declspec(dllimport) void* WINAPI GetStdHandle(uint32_t which);
__declspec(dllimport) int WINAPI
    WriteFile(void* file, const void* data, uint32_t size, uint32_t* written, void* overlapped);
__declspec(dllimport) void WINAPI ExitProcess(uint32_t code);
__declspec(dllimport) void* WINAPI GetProcessHeap(void);
__declspec(dllimport) void* WINAPI HeapAlloc(void* heap, uint32_t flags, size_t size);
__declspec(dllimport) int WINAPI HeapFree(void* heap, uint32_t flags, void* block);
#define STD_OUTPUT_HANDLE ((uint32_t)-11)
#define HEAP_ZERO_MEMORY 0x8u

void* memset(void* to, int value, size_t size) {
  volatile uint8_t* p = (volatile uint8_t*)to;
  while (size--) *p++ = (uint8_t)value;
  return to;
}

void* memcpy(void* to, const void* from, size_t size) {
  volatile uint8_t* p = (volatile uint8_t*)to;
  const uint8_t* q = (const uint8_t*)from;
  while (size--) *p++ = *q++;
  return to;
}

static void put(const char* text) {
  uint32_t length = 0, written = 0;
  while (text[length] != 0) ++length;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, length, &written, NULL);
}

static void putNumber(int32_t value) {
  char digits[12];
  int i = 11;
  uint32_t magnitude = value < 0 ? 0u - (uint32_t)value : (uint32_t)value;
  digits[i] = 0;
  do {
    digits[--i] = (char)('0' + magnitude % 10u);
    magnitude /= 10u;
  } while (magnitude != 0);
  if (value < 0) digits[--i] = '-';
  put(digits + i);
}

static int failures = 0;

static void check(int ok, const char* what, int32_t got) {
  if (ok) return;
  put("msvc host: failed: ");
  put(what);
  put(" (got ");
  putNumber(got);
  put(")\n");
  ++failures;
}

static int sameText(const char* a, const char* b) {
  while (*a != 0 && *a == *b) ++a, ++b;
  return *a == *b;
}

typedef struct Image {
  BitmapDescriptor descriptor;
  uint8_t* pixels;
  int32_t rows;    /* rows delivered by fltLoad */
  int32_t badRows; /* rows delivered out of order, or with wrong flags */
  uint8_t* row;    /* the save's row buffer */
  PaletteBlock palette;
} Image;

static int32_t info(const char* path, FilterFileInfo* out) {
  FilterInfoRequest request;
  int32_t result;
  const int32_t handle = kernelOpenFile(path, FLT_OPEN_BINARY, FLT_PERM_READ);
  if (handle < 0) return FLT_E_OPEN;
  memset(&request, 0, sizeof request);
  memset(out, 0, sizeof *out);
  request.fileHandle = handle;
  request.fileInfo = out;
  result = fltInfo(&request);
  kernelCloseFile(handle);
  return result;
}

static int32_t FLT_CALL takeRow(intptr_t userData, BitmapDescriptor* bitmap, uint8_t* row,
                                int32_t rowFlags, int32_t rowIndex, int32_t rowCount,
                                intptr_t callbackTag) {
  Image* image = (Image*)userData;
  int32_t flags = FLT_ROW_ALWAYS;
  (void)bitmap;
  (void)callbackTag;
  if (rowIndex == 0) flags |= FLT_ROW_FIRST;
  if (rowIndex == image->descriptor.height - 1) flags |= FLT_ROW_LAST;
  /* One row per call, top row first. */
  if (rowIndex != image->rows || rowFlags != flags || rowCount != 1) {
    ++image->badRows;
    return -2000;
  }
  memcpy(image->pixels + (size_t)rowIndex * (size_t)image->descriptor.bytesPerLine, row,
         (size_t)image->descriptor.bytesPerLine);
  ++image->rows;
  return FLT_OK;
}

static int32_t load(const char* path, const FilterFileInfo* fileInfo, Image* image) {
  FilterLoadRequest request;
  BitmapDescriptor* d = &image->descriptor;
  memset(image, 0, sizeof *image);
  d->width = fileInfo->width;
  d->height = fileInfo->height;
  d->bitsPerPixel = fileInfo->bitsPerPixel;
  d->bytesPerLine = ((fileInfo->width * fileInfo->bitsPerPixel + 7) / 8 + 3) / 4 * 4;
  image->pixels = (uint8_t*)HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY,
                                      (size_t)d->height * (size_t)d->bytesPerLine);
  if (image->pixels == NULL) return FLT_E_MEMORY;
  memset(&request, 0, sizeof request);
  request.fileName = path;
  request.bitmap = d;
  request.rowCallback = takeRow;
  request.userData = (intptr_t)image;
  return fltLoad(&request);
}

static int32_t FLT_CALL prepare(BitmapDescriptor* source, BitmapDescriptor** converted,
                                int32_t bitsPerPixel, uint32_t* saveFlags, uint8_t** rowBuffer,
                                int32_t one, intptr_t tag1, intptr_t tag2, PaletteBlock** palette) {
  Image* image = (Image*)tag1;
  (void)source;
  (void)bitsPerPixel;
  (void)saveFlags;
  (void)one;
  (void)tag2;
  image->row = (uint8_t*)HeapAlloc(GetProcessHeap(), 0, (size_t)image->descriptor.bytesPerLine);
  if (image->row == NULL) return FLT_E_MEMORY;
  memset(&image->palette, 0, sizeof image->palette);
  *converted = &image->descriptor;
  *rowBuffer = image->row;
  *palette = &image->palette;
  return FLT_OK;
}

static int32_t FLT_CALL getRow(BitmapDescriptor* source, BitmapDescriptor* converted,
                               uint8_t* rowBuffer, int32_t rowIndex, int32_t rowCount,
                               uint32_t saveFlags, intptr_t tag1, intptr_t tag2,
                               PaletteBlock* palette) {
  Image* image = (Image*)tag1;
  (void)source;
  (void)converted;
  (void)rowCount;
  (void)saveFlags;
  (void)tag2;
  (void)palette;
  memcpy(rowBuffer, image->pixels + (size_t)rowIndex * (size_t)image->descriptor.bytesPerLine,
         (size_t)image->descriptor.bytesPerLine);
  return FLT_OK;
}

static int32_t FLT_CALL release(BitmapDescriptor* source, BitmapDescriptor** converted,
                                uint32_t* saveFlags, uint8_t** rowBuffer, PaletteBlock** palette) {
  (void)source;
  (void)saveFlags;
  HeapFree(GetProcessHeap(), 0, *rowBuffer);
  *rowBuffer = NULL;
  *converted = NULL;
  *palette = NULL;
  return FLT_OK;
}

static int32_t save(const char* path, Image* image) {
  FilterSaveRequest request;
  memset(&request, 0, sizeof request);
  request.fileName = path;
  request.bitmap = &image->descriptor;
  request.bitsPerPixel = image->descriptor.bitsPerPixel;
  request.callbackTag1 = (intptr_t)image;
  request.prepareSource = prepare;
  request.getRow = getRow;
  request.releaseSource = release;
  return fltSave(&request);
}

/* The image of rose.psd, and of what was saved from it, as the example host
 * and the Linux build see it: 70 x 46, RGB, 8 bits per channel, run-length
 * coded. */
static void checkRose(const char* path, Image* image) {
  FilterFileInfo fileInfo;
  int32_t result = info(path, &fileInfo);
  check(result == FLT_OK, "fltInfo", result);
  check(fileInfo.format == FLT_FORMAT_PSD, "format", fileInfo.format);
  check(fileInfo.width == 70, "width", fileInfo.width);
  check(fileInfo.height == 46, "height", fileInfo.height);
  check(fileInfo.bitsPerPixel == 24, "bits per pixel", fileInfo.bitsPerPixel);
  check(sameText(fileInfo.compression, FLT_COMPRESSION_RLE), "compression", 0);
  check(fileInfo.complete == 1, "complete", fileInfo.complete);
  put(path);
  put(": ");
  putNumber(fileInfo.width);
  put(" x ");
  putNumber(fileInfo.height);
  put(", ");
  putNumber(fileInfo.bitsPerPixel);
  put(" bits per pixel, ");
  put(fileInfo.compression);
  put("\n");
  result = load(path, &fileInfo, image);
  check(result == FLT_OK, "fltLoad", result);
  check(image->rows == 46 && image->badRows == 0, "rows delivered in order", image->rows);
  check(image->descriptor.palette == 0, "no palette for RGB", (int32_t)image->descriptor.palette);
  if (result != FLT_OK) return;
  put("loaded ");
  putNumber(image->descriptor.height);
  put(" rows; first pixel bytes ");
  putNumber(image->pixels[0]);
  put(" ");
  putNumber(image->pixels[1]);
  put(" ");
  putNumber(image->pixels[2]);
  put("\n");
}

void __cdecl start(void) {
  Image rose, again;
  int32_t result;
  size_t i, size;
  FilterLoadRequest missing;

  checkRose("rose.psd", &rose);
  if (rose.pixels != NULL) {
    result = save("msvc_out.psd", &rose);
    check(result == FLT_OK, "fltSave", result);
    checkRose("msvc_out.psd", &again);
    if (again.pixels != NULL) {
      size = (size_t)rose.descriptor.height * (size_t)rose.descriptor.bytesPerLine;
      for (i = 0; i < size && rose.pixels[i] == again.pixels[i]; ++i) {
      }
      check(i == size, "the saved file loads the same pixels; first other byte", (int32_t)i);
    }
  }

  /* A file that does not exist: the module's own open fails. */
  memset(&missing, 0, sizeof missing);
  memset(&again, 0, sizeof again);
  again.descriptor.width = 70;
  again.descriptor.height = 46;
  again.descriptor.bitsPerPixel = 24;
  again.descriptor.bytesPerLine = 212;
  missing.fileName = "missing.psd";
  missing.bitmap = &again.descriptor;
  missing.rowCallback = takeRow;
  missing.userData = (intptr_t)&again;
  result = fltLoad(&missing);
  check(result == FLT_E_OPEN, "fltLoad of a missing file", result);
  check(again.rows == 0, "rows of a missing file", again.rows);

  if (failures == 0) put("msvc host: every check passed\n");
  ExitProcess(failures == 0 ? 0 : 1);
}
