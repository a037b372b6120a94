/*
 * psd_example.c - a small host of the PSD module, as a tutorial.
 *
 *   psd_example IN.psd [OUT.psd]
 *
 * Describes IN.psd (fltInfo), loads its merged image into a bitmap in
 * memory (fltLoad), and, given OUT.psd, saves that bitmap again (fltSave).
 * Every call returns a result code; only FLT_OK (1) is success.
 *
 * Build it against an installed psdfilter, either way:
 *   CMake:      find_package(psdfilter) and link psdfilter::psdfilter
 *   pkg-config: cc psd_example.c $(pkg-config --cflags --libs psdfilter)
 * Both bring libfltkernel along: a host calls the kernel too (it opens the
 * file that fltInfo reads and frees the palettes that fltLoad creates).
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fltkernel.h>
#include <psdfilter.h>

/* Step 0: say what a result code means. The module's codes are listed in
 * psdfilter.h; a host's own callbacks may return others, which come back
 * unchanged. */
static const char* describe(int32_t code) {
  switch (code) {
    case FLT_OK:
      return "done";
    case FLT_E_DECODE:
      return "corrupt image data";
    case FLT_E_MEMORY:
      return "out of memory";
    case FLT_E_SEEK:
      return "cannot seek (truncated file?)";
    case FLT_E_WRITE:
      return "cannot write the output";
    case FLT_E_READ:
      return "truncated or unreadable file";
    case FLT_E_NO_NAME:
      return "no file name";
    case FLT_E_FORMAT:
      return "not a PSD file, or sizes out of range";
    case FLT_E_OPEN:
      return "cannot open the file";
    case FLT_E_COLOR_MODE:
      return "unsupported colour mode";
    case FLT_E_CREATE:
      return "cannot create the output";
    case FLT_E_BITS:
      return "unsupported bits per pixel, or rows larger than this host's";
    default:
      return "a result of this host's callbacks";
  }
}

/* The host's bitmap: rows top-down, bytesPerLine bytes each. */
typedef struct Image {
  BitmapDescriptor descriptor;
  uint8_t* pixels;
} Image;

/* Step 1: fltInfo reads a file the host has opened through the kernel. */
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
  kernelCloseFile(handle); /* the module leaves the handle open */
  return result;
}

/* Step 2: fltLoad hands over one decoded row at a time. This host keeps
 * each row in its bitmap; returning anything but 1 would end the load. */
static int32_t FLT_CALL takeRow(intptr_t userData, BitmapDescriptor* bitmap, uint8_t* row,
                                int32_t rowFlags, int32_t rowIndex, int32_t rowCount,
                                intptr_t callbackTag) {
  Image* image = (Image*)userData;
  (void)bitmap;
  (void)rowFlags;
  (void)rowCount;
  (void)callbackTag;
  if (rowIndex < 0 || rowIndex >= image->descriptor.height) return -2000; /* our own code */
  memcpy(image->pixels + (size_t)rowIndex * (size_t)image->descriptor.bytesPerLine, row,
         (size_t)image->descriptor.bytesPerLine);
  return FLT_OK;
}

/* Loads a file of 8 bits per channel: its rows are the channels' samples
 * interleaved (R, G, B for RGB), and the module sets the palette of
 * Grayscale, Indexed and Bitmap files. */
static int32_t load(const char* path, const FilterFileInfo* fileInfo, Image* image) {
  FilterLoadRequest request;
  BitmapDescriptor* d = &image->descriptor;
  memset(image, 0, sizeof *image);
  d->width = fileInfo->width;
  d->height = fileInfo->height;
  d->bitsPerPixel = fileInfo->bitsPerPixel;
  d->bytesPerLine = ((fileInfo->width * fileInfo->bitsPerPixel + 7) / 8 + 3) / 4 * 4;
  image->pixels = calloc((size_t)d->height, (size_t)d->bytesPerLine);
  if (image->pixels == NULL) return FLT_E_MEMORY;
  memset(&request, 0, sizeof request);
  request.fileName = path;
  request.bitmap = d;
  request.rowCallback = takeRow;
  request.userData = (intptr_t)image;
  return fltLoad(&request);
}

/* Step 3: fltSave asks the host for a bitmap of the bits per pixel it will
 * write (prepareSource), then for every row (getRow), then lets the host
 * free what it prepared (releaseSource). This host saves with the bits it
 * loaded, so the "converted" bitmap is the loaded one. */
typedef struct SaveState {
  Image* image;
  uint8_t* row;
  PaletteBlock palette;
} SaveState;

static int32_t FLT_CALL prepare(BitmapDescriptor* source, BitmapDescriptor** converted,
                                int32_t bitsPerPixel, uint32_t* saveFlags, uint8_t** rowBuffer,
                                int32_t one, intptr_t tag1, intptr_t tag2, PaletteBlock** palette) {
  SaveState* s = (SaveState*)tag1;
  (void)source;
  (void)bitsPerPixel;
  (void)saveFlags;
  (void)one;
  (void)tag2;
  s->row = malloc((size_t)s->image->descriptor.bytesPerLine);
  if (s->row == NULL) return FLT_E_MEMORY;
  /* The module reads the palette entries from the block; it recognises a
   * Grayscale image by the kernel's grey palette in the descriptor. */
  memset(&s->palette, 0, sizeof s->palette);
  if (s->image->descriptor.palette != 0) {
    kernelPaletteEntries(s->image->descriptor.palette, s->palette.entries, 256);
  }
  *converted = &s->image->descriptor;
  *rowBuffer = s->row;
  *palette = &s->palette;
  return FLT_OK;
}

static int32_t FLT_CALL getRow(BitmapDescriptor* source, BitmapDescriptor* converted,
                               uint8_t* rowBuffer, int32_t rowIndex, int32_t rowCount,
                               uint32_t saveFlags, intptr_t tag1, intptr_t tag2,
                               PaletteBlock* palette) {
  SaveState* s = (SaveState*)tag1;
  (void)source;
  (void)converted;
  (void)rowCount;
  (void)saveFlags;
  (void)tag2;
  (void)palette;
  memcpy(rowBuffer, s->image->pixels + (size_t)rowIndex * (size_t)s->image->descriptor.bytesPerLine,
         (size_t)s->image->descriptor.bytesPerLine);
  return FLT_OK;
}

static int32_t FLT_CALL release(BitmapDescriptor* source, BitmapDescriptor** converted,
                                uint32_t* saveFlags, uint8_t** rowBuffer, PaletteBlock** palette) {
  (void)source;
  (void)saveFlags;
  free(*rowBuffer);
  *rowBuffer = NULL;
  *converted = NULL;
  *palette = NULL;
  return FLT_OK;
}

static int32_t save(const char* path, Image* image) {
  FilterSaveRequest request;
  SaveState state;
  memset(&request, 0, sizeof request);
  memset(&state, 0, sizeof state);
  state.image = image;
  request.fileName = path;
  request.bitmap = &image->descriptor;
  request.bitsPerPixel = image->descriptor.bitsPerPixel;
  request.callbackTag1 = (intptr_t)&state;
  request.prepareSource = prepare;
  request.getRow = getRow;
  request.releaseSource = release;
  return fltSave(&request);
}

int main(int argc, char** argv) {
  FilterFileInfo fileInfo;
  Image image;
  int32_t result;
  if (argc < 2 || argc > 3) {
    fprintf(stderr, "usage: psd_example IN.psd [OUT.psd]\n");
    return 2;
  }
  result = info(argv[1], &fileInfo);
  if (result != FLT_OK) {
    fprintf(stderr, "%s: fltInfo: %s (%d)\n", argv[1], describe(result), (int)result);
    return 3;
  }
  printf("%s: %d x %d, %d bits per pixel, %s\n", argv[1], (int)fileInfo.width, (int)fileInfo.height,
         (int)fileInfo.bitsPerPixel, fileInfo.compression);

  result = load(argv[1], &fileInfo, &image);
  if (result != FLT_OK) {
    fprintf(stderr, "%s: fltLoad: %s (%d)\n", argv[1], describe(result), (int)result);
    free(image.pixels);
    kernelFreePalette(image.descriptor.palette);
    return 3;
  }
  printf("loaded %d rows; first pixel bytes %d %d %d\n", (int)image.descriptor.height,
         image.pixels[0], image.pixels[1], image.pixels[2]);

  if (argc == 3) {
    if (image.descriptor.bitsPerPixel != 8 && image.descriptor.bitsPerPixel != 24 &&
        image.descriptor.bitsPerPixel != 1) {
      fprintf(stderr, "%s: this example saves 1, 8 and 24 bits per pixel only\n", argv[2]);
      result = FLT_E_BITS;
    } else {
      result = save(argv[2], &image);
      if (result != FLT_OK) {
        fprintf(stderr, "%s: fltSave: %s (%d)\n", argv[2], describe(result), (int)result);
      } else {
        printf("saved %s\n", argv[2]);
      }
    }
  }
  /* The palette that fltLoad created is the host's to free. */
  kernelFreePalette(image.descriptor.palette);
  free(image.pixels);
  return result == FLT_OK ? 0 : 4;
}
