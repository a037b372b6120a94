// The host's bitmap: an image held whole in memory, rows top-down, in one of
// the pixel formats that the module's loads deliver and its saves accept.
#ifndef PSDHOST_BITMAP_H
#define PSDHOST_BITMAP_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "psdfilter.h"

namespace psdhost {

// Samples are packed, rows unpadded. 1-bit rows hold 8 pixels a byte, the
// first pixel in the high bit, and each bit indexes the palette. 16-bit
// samples are stored high byte first, as PSD and PNG store them.
enum class PixelFormat : uint8_t {
  kBit1,      // 1 bit per pixel, 2-entry palette
  kGray8,     // grey levels
  kIndexed8,  // palette indices, palette of up to 256 entries
  kRgb8,      // red, green, blue
  kRgba8,     // red, green, blue, alpha
  kGray16,
  kRgb16,
  kRgba16,
  kGrayAlpha8,  // grey, alpha
  kGrayAlpha16,
};

struct Rgb {
  uint8_t red = 0;
  uint8_t green = 0;
  uint8_t blue = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

int32_t bitsPerPixel(PixelFormat format);
int32_t samplesPerPixel(PixelFormat format);
bool isSixteenBit(PixelFormat format);
bool hasPalette(PixelFormat format);
const char* formatName(PixelFormat format);

// The grey level of a colour: 0.299 R + 0.587 G + 0.114 B, rounded.
uint8_t greyLevel(Rgb c);

// The colour of pixel x of a packed row of the format, whatever the format
// (16-bit samples by their high byte, alpha ignored, an index outside the
// palette as black).
Rgb colourOf(const uint8_t* row, PixelFormat format, const std::vector<Rgb>& palette, int32_t x);

// The largest width and height a PSD file (version 1) holds; the host
// refuses larger images before allocating anything.
inline constexpr int32_t kMaxDimension = 30000;

// Whether an image of width x height pixels is one a PSD file holds: FLT_OK,
// or kHostEmptyImage for a side of 0 or less, kHostTooLarge for one over
// kMaxDimension. Loads and saves ask it before they allocate or open
// anything; so do the front ends that refuse a size early (a PNG's header,
// a NumPy array, the header a loader sniffs).
int32_t checkDimensions(int64_t width, int64_t height);

class Bitmap {
 public:
  Bitmap() = default;
  // Zero-filled pixels, from calloc: pages are touched only as rows are
  // written, so a truncated file that claims a large image costs little.
  // Throws std::bad_alloc when the image does not fit in memory,
  // std::length_error for a negative size.
  Bitmap(int32_t width, int32_t height, PixelFormat format);
  Bitmap(Bitmap&&) = default;
  Bitmap& operator=(Bitmap&&) = default;

  int32_t width() const { return width_; }
  int32_t height() const { return height_; }
  PixelFormat format() const { return format_; }
  // Bytes in one row: (width x bits per pixel + 7) / 8.
  size_t stride() const { return stride_; }
  uint8_t* row(int32_t y) { return pixels_.get() + size_t(y) * stride_; }
  const uint8_t* row(int32_t y) const { return pixels_.get() + size_t(y) * stride_; }

  std::vector<Rgb>& palette() { return palette_; }
  const std::vector<Rgb>& palette() const { return palette_; }

  // The pixel's colour (colourOf).
  Rgb colorAt(int32_t x, int32_t y) const { return colourOf(row(y), format_, palette_, x); }

  // Describes this bitmap to the module: width, height, bits per pixel, rows
  // padded to 4 bytes (bytesPerLine), no palette handle, top row first.
  BitmapDescriptor descriptor() const;

 private:
  int32_t width_ = 0;
  int32_t height_ = 0;
  PixelFormat format_ = PixelFormat::kGray8;
  size_t stride_ = 0;
  struct Free {
    void operator()(uint8_t* p) const { std::free(p); }
  };
  std::unique_ptr<uint8_t[], Free> pixels_;
  std::vector<Rgb> palette_;
};

// Bytes in a packed row of width pixels of the format (a Bitmap row).
size_t packedRowBytes(int32_t width, PixelFormat format);

// Bytes in a row of width pixels at the given bits per pixel, rounded up to a
// multiple of 4: the bytesPerLine of a descriptor. -1 when it does not fit.
int32_t paddedRowBytes(int64_t width, int64_t bitsPerPixel);

}  // namespace psdhost

#endif  // PSDHOST_BITMAP_H
