// Whole-file timings of the module for bench/compare.py:
//   psdbench load FILE        decode the merged image into memory, as a host does
//   psdbench save FILE OUT    decode FILE, then time saving it (1, 8 or 24 bits)
//   psdbench fromraw RAW W H C OUT   save interleaved 8-bit pixels (C = 1 or 3)
// Prints the elapsed milliseconds of the timed part on standard output.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fltkernel.h"
#include "psdfilter.h"

namespace {

struct Image {
  int32_t width = 0, height = 0, channels = 0, depth = 0, mode = 0, rowBytes = 0;
  std::vector<uint8_t> pixels;
};

int32_t FLT_CALL storeRow(intptr_t user, BitmapDescriptor*, uint8_t* row, int32_t, int32_t index,
                          int32_t, intptr_t) {
  Image* image = reinterpret_cast<Image*>(user);
  std::memcpy(image->pixels.data() + size_t(index) * size_t(image->rowBytes), row,
              size_t(image->rowBytes));
  return 1;
}

bool readHeader(const char* path, Image* image) {
  FILE* f = std::fopen(path, "rb");
  if (!f) return false;
  uint8_t h[26];
  const bool ok = std::fread(h, 1, 26, f) == 26;
  std::fclose(f);
  if (!ok) return false;
  image->channels = (h[12] << 8) | h[13];
  image->height = int32_t((uint32_t(h[14]) << 24) | (h[15] << 16) | (h[16] << 8) | h[17]);
  image->width = int32_t((uint32_t(h[18]) << 24) | (h[19] << 16) | (h[20] << 8) | h[21]);
  image->depth = (h[22] << 8) | h[23];
  image->mode = (h[24] << 8) | h[25];
  const int32_t used = image->channels > 4 ? 4 : image->channels;
  image->rowBytes = (image->depth * image->width + 7) / 8 * used;
  return true;
}

int32_t load(const char* path, Image* image) {
  if (!readHeader(path, image)) return FLT_E_OPEN;
  image->pixels.assign(size_t(image->rowBytes) * size_t(image->height), 0);
  BitmapDescriptor bitmap{};
  bitmap.width = image->width;
  bitmap.height = image->height;
  bitmap.bitsPerPixel = 8;
  bitmap.bytesPerLine = image->rowBytes;
  FilterLoadRequest request{};
  request.fileName = path;
  request.bitmap = &bitmap;
  request.rowCallback = storeRow;
  request.userData = reinterpret_cast<intptr_t>(image);
  const int32_t result = fltLoad(&request);
  if (bitmap.palette) kernelFreePalette(bitmap.palette);
  return result;
}

struct SaveHost {
  Image* image = nullptr;
  BitmapDescriptor converted{};
  std::vector<uint8_t> row;
  PaletteBlock palette{};
};

int32_t FLT_CALL prepare(BitmapDescriptor*, BitmapDescriptor** converted, int32_t, uint32_t*,
                         uint8_t** rowBuffer, int32_t, intptr_t tag, intptr_t,
                         PaletteBlock** palette) {
  SaveHost* host = reinterpret_cast<SaveHost*>(tag);
  *converted = &host->converted;
  *rowBuffer = host->row.data();
  *palette = &host->palette;
  return 1;
}

int32_t FLT_CALL release(BitmapDescriptor*, BitmapDescriptor**, uint32_t*, uint8_t**,
                         PaletteBlock**) {
  return 0;
}

int32_t FLT_CALL getRow(BitmapDescriptor*, BitmapDescriptor*, uint8_t* rowBuffer, int32_t index,
                        int32_t, uint32_t, intptr_t tag, intptr_t, PaletteBlock*) {
  SaveHost* host = reinterpret_cast<SaveHost*>(tag);
  std::memcpy(rowBuffer, host->image->pixels.data() + size_t(index) * host->row.size(),
              host->row.size());
  return 1;
}

int32_t save(Image* image, const char* out) {
  int32_t bits = image->mode == 0 ? 1 : image->channels >= 3 ? 24 : 8;
  if (image->depth != 8 && bits != 1) return FLT_E_BITS;
  SaveHost host;
  host.image = image;
  host.converted.width = image->width;
  host.converted.height = image->height;
  host.converted.bitsPerPixel = bits;
  host.converted.bytesPerLine = image->rowBytes;
  if (bits == 24 && image->channels != 3) return FLT_E_BITS;  // keep the row layout simple
  host.converted.palette = bits == 8 ? kernelCreateGrayPalette(8) : 0;
  host.palette.entries[0].red = 255;
  host.row.assign(size_t(image->rowBytes), 0);
  BitmapDescriptor source = host.converted;
  FilterSaveRequest request{};
  request.fileName = out;
  request.bitmap = &source;
  request.bitsPerPixel = bits;
  request.callbackTag1 = reinterpret_cast<intptr_t>(&host);
  request.prepareSource = prepare;
  request.releaseSource = release;
  request.getRow = getRow;
  const int32_t result = fltSave(&request);
  kernelFreePalette(host.converted.palette);
  return result;
}

double millisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: psdbench load FILE | psdbench save FILE OUT\n");
    return 2;
  }
  Image image;
  if (std::strcmp(argv[1], "fromraw") == 0 && argc > 6) {
    image.width = std::atoi(argv[3]);
    image.height = std::atoi(argv[4]);
    image.channels = std::atoi(argv[5]);
    image.depth = 8;
    image.mode = image.channels == 3 ? 3 : 1;
    image.rowBytes = image.width * image.channels;
    image.pixels.assign(size_t(image.rowBytes) * size_t(image.height), 0);
    FILE* f = std::fopen(argv[2], "rb");
    if (!f || std::fread(image.pixels.data(), 1, image.pixels.size(), f) != image.pixels.size()) {
      std::fprintf(stderr, "%s: cannot read %zu bytes\n", argv[2], image.pixels.size());
      return 1;
    }
    std::fclose(f);
    const auto saveStart = std::chrono::steady_clock::now();
    const int32_t result = save(&image, argv[6]);
    if (result != FLT_OK) {
      std::fprintf(stderr, "%s: save result %d\n", argv[6], result);
      return 1;
    }
    std::printf("%.3f\n", millisecondsSince(saveStart));
    return 0;
  }
  const auto start = std::chrono::steady_clock::now();
  int32_t result = load(argv[2], &image);
  if (result != FLT_OK) {
    std::fprintf(stderr, "%s: load result %d\n", argv[2], result);
    return 1;
  }
  if (std::strcmp(argv[1], "load") == 0) {
    std::printf("%.3f\n", millisecondsSince(start));
    return 0;
  }
  if (std::strcmp(argv[1], "save") == 0 && argc > 3) {
    const auto saveStart = std::chrono::steady_clock::now();
    result = save(&image, argv[3]);
    if (result != FLT_OK) {
      std::fprintf(stderr, "%s: save result %d\n", argv[3], result);
      return 1;
    }
    std::printf("%.3f\n", millisecondsSince(saveStart));
    return 0;
  }
  std::fprintf(stderr, "unknown command %s\n", argv[1]);
  return 2;
}
