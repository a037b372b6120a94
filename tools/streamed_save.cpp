#include "tools/streamed_save.h"

#include <algorithm>
#include <new>

#include "host/file_io.h"
#include "host/result.h"
#include "host/save.h"
#include "psdfilter.h"

namespace psdtool {

using psdhost::Bitmap;
using psdhost::PixelFormat;
using psdhost::SourceConverter;

namespace {

// What the three callbacks share.
struct Session {
  const RowFile& image;
  Bitmap& window;
  SourceConverter& converter;
  const psdhost::Progress& progress;
  int64_t rowsTotal = 0;
  int64_t rowsFetched = 0;
};

Session& session(intptr_t tag) {
  return *reinterpret_cast<Session*>(tag);
}

int32_t FLT_CALL prepare(BitmapDescriptor*, BitmapDescriptor** converted, int32_t bitsPerPixel,
                         uint32_t*, uint8_t** rowBuffer, int32_t, intptr_t tag, intptr_t,
                         PaletteBlock** palette) {
  Session& s = session(tag);
  const int32_t result = s.converter.prepare(bitsPerPixel, converted, rowBuffer, palette);
  // The converter planned on the window; the converted image is the file's.
  if (result == FLT_OK) (*converted)->height = s.image.height;
  s.rowsTotal = int64_t(s.image.height) * (bitsPerPixel == 24 ? 3 : 1);
  return result;
}

int32_t FLT_CALL getRow(BitmapDescriptor*, BitmapDescriptor*, uint8_t*, int32_t rowIndex, int32_t,
                        uint32_t, intptr_t tag, intptr_t, PaletteBlock*) {
  Session& s = session(tag);
  if (rowIndex < 0 || rowIndex >= s.image.height) return psdhost::kHostBadRow;
  if (!psdhost::readAllAt(s.image.fd, s.window.row(0), s.image.stride,
                          off_t(rowIndex) * off_t(s.image.stride))) {
    return FLT_E_READ;  // the file of rows, not the module's input
  }
  const int32_t result = s.converter.fillRow(0);
  ++s.rowsFetched;
  if (s.progress) s.progress(std::min(s.rowsFetched, s.rowsTotal), s.rowsTotal);
  return result;
}

int32_t FLT_CALL release(BitmapDescriptor* source, BitmapDescriptor** converted, uint32_t*,
                         uint8_t** rowBuffer, PaletteBlock** palette) {
  // The source descriptor's hostData is the session (see saveRowFile).
  session(source->hostData).converter.release();
  *converted = nullptr;
  *rowBuffer = nullptr;
  *palette = nullptr;
  return FLT_OK;
}

// The bitmap the converter plans on and converts from: one row, the
// image's width and palette; for an RGB image saved with 8 bits, as many
// rows as it takes to hold each of the image's colours once, so that the
// plan (grey, an exact palette, or too many colours) is the whole image's.
Bitmap windowFor(const RowFile& image, int32_t bits) {
  int32_t rows = 1;
  const bool planOnColours = image.format == PixelFormat::kRgb8 && bits == 8;
  if (planOnColours) {
    rows = int32_t(std::max<size_t>(
        1, (image.colours.size() + size_t(image.width) - 1) / size_t(image.width)));
  }
  Bitmap window(image.width, rows, image.format);
  window.palette() = image.palette;
  if (planOnColours && !image.colours.empty()) {
    const size_t pixels = size_t(image.width) * size_t(rows);
    for (size_t i = 0; i < pixels; ++i) {
      const uint32_t v = image.colours[i < image.colours.size() ? i : 0];
      uint8_t* p = window.row(int32_t(i / size_t(image.width))) + 3 * (i % size_t(image.width));
      p[0] = uint8_t(v >> 16);
      p[1] = uint8_t(v >> 8);
      p[2] = uint8_t(v);
    }
  }
  return window;
}

}  // namespace

int32_t saveRowFile(const psdhost::PsdModule& module, const RowFile& image, const std::string& path,
                    int32_t bits, const psdhost::Progress& progress) {
  if (image.width <= 0 || image.height <= 0) return psdhost::kHostEmptyImage;
  if (image.width > psdhost::kMaxDimension || image.height > psdhost::kMaxDimension) {
    return psdhost::kHostTooLarge;
  }
  try {
    Bitmap window = windowFor(image, bits);
    SourceConverter converter(window);
    Session s{image, window, converter, progress};
    BitmapDescriptor descriptor = window.descriptor();
    descriptor.height = image.height;
    descriptor.hostData = reinterpret_cast<intptr_t>(&s);
    FilterSaveRequest request{};
    request.fileName = path.c_str();
    request.bitmap = &descriptor;
    request.bitsPerPixel = bits;
    request.callbackTag1 = reinterpret_cast<intptr_t>(&s);
    request.prepareSource = &prepare;
    request.releaseSource = &release;
    request.getRow = &getRow;
    return module.save(&request);
  } catch (const std::bad_alloc&) {
    return psdhost::kHostOutOfMemory;
  }
}

}  // namespace psdtool
