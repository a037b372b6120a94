// A host that keeps a whole bitmap in memory and moves it through the
// module's entry points as linked (no run-time loading, no conversion): the
// smallest host there is, shared by the threads test, the interoperability
// driver and the whole-run benchmark.
#ifndef PSDFILTER_TESTS_MEMORY_HOST_H
#define PSDFILTER_TESTS_MEMORY_HOST_H

#include <cstdint>
#include <vector>

#include "psdfilter.h"

namespace memhost {

// A bitmap already in the layout of the requested bits per pixel: 1-bit
// packed rows, 8-bit grey levels or palette indices, 24-bit pixels of three
// bytes. Row r of the image is pixels[r x bytesPerLine], or, with rowOrder 2,
// row r is stored as the (height - 1 - r)-th.
struct SaveSource {
  int32_t bits = 8;  // 1, 8 or 24: requested and converted alike
  int32_t width = 0;
  int32_t height = 0;
  int32_t bytesPerLine = 0;
  int32_t rowOrder = 0;
  intptr_t palette = 0;  // the converted descriptor's kernel palette (grey: a Grayscale file)
  PaletteBlock block{};  // what prepareSource hands out: entry 0 for 1 bit, 256 for Indexed
  const uint8_t* pixels = nullptr;  // height x bytesPerLine bytes
};

// fltSave of the source to path; returns its result.
int32_t save(const SaveSource& source, const char* path);

// What a load gives: every delivered row's first rowBytes bytes, in order.
struct LoadTarget {
  int32_t bitsPerPixel = 8;  // the descriptor's, which the loader only accepts or refuses
  int32_t height = 0;        // rows asked for
  int32_t bytesPerLine = 0;  // the descriptor's row buffer size
  int32_t rowBytes = 0;      // bytes kept of each row (at most bytesPerLine)
  // Results.
  std::vector<uint8_t> pixels;
  BitmapDescriptor bitmap{};  // the descriptor after the load; its palette is the caller's to free
  int32_t rowsDelivered = 0;
  bool rowsAsPromised = true;  // indices 0, 1, ... with the row flags of the boundary
};

// fltLoad of path into target; returns its result.
int32_t load(const char* path, LoadTarget* target);

}  // namespace memhost

#endif  // PSDFILTER_TESTS_MEMORY_HOST_H
