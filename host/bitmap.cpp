/*
 * Turns a pixel format into numbers (bits, samples and row lengths) and reads the colour of one
 * pixel from a packed row. Bitmap builds on these: its constructor sizes the buffer by
 * packedRowBytes, and colorAt hands a row, the format and the palette to colourOf. Two row lengths
 * exist side by side, the packed stride in memory and the 4-byte-padded length that descriptor()
 * reports, so code that copies rows between the two must step each by its own length.
 */
#include "host/bitmap.h"

#include <cstdlib>
#include <limits>
#include <new>
#include <stdexcept>

#include "host/result.h"

namespace psdhost {

int32_t bitsPerPixel(PixelFormat format) {
  switch (format) {
    case PixelFormat::kBit1:
      return 1;
    case PixelFormat::kGray8:
    case PixelFormat::kIndexed8:
      return 8;
    case PixelFormat::kRgb8:
      return 24;
    case PixelFormat::kRgba8:
      return 32;
    case PixelFormat::kGray16:
    case PixelFormat::kGrayAlpha8:
      return 16;
    case PixelFormat::kGrayAlpha16:
      return 32;
    case PixelFormat::kRgb16:
      return 48;
    case PixelFormat::kRgba16:
      return 64;
  }
  // The switch has no default, so a compiler can warn when a new format is left out; this line
  // serves a value outside the enumerators.
  return 8;
}

int32_t samplesPerPixel(PixelFormat format) {
  switch (format) {
    case PixelFormat::kRgb8:
    case PixelFormat::kRgb16:
      return 3;
    case PixelFormat::kRgba8:
    case PixelFormat::kRgba16:
      return 4;
    case PixelFormat::kGrayAlpha8:
    case PixelFormat::kGrayAlpha16:
      return 2;
    default:
      return 1;
  }
}

bool isSixteenBit(PixelFormat format) {
  return format == PixelFormat::kGray16 || format == PixelFormat::kRgb16 ||
         format == PixelFormat::kRgba16 || format == PixelFormat::kGrayAlpha16;
}

bool hasPalette(PixelFormat format) {
  return format == PixelFormat::kBit1 || format == PixelFormat::kIndexed8;
}

const char* formatName(PixelFormat format) {
  switch (format) {
    case PixelFormat::kBit1:
      return "1-bit";
    case PixelFormat::kGray8:
      return "8-bit grey";
    case PixelFormat::kIndexed8:
      return "8-bit palette";
    case PixelFormat::kRgb8:
      return "RGB";
    case PixelFormat::kRgba8:
      return "RGBA";
    case PixelFormat::kGray16:
      return "16-bit grey";
    case PixelFormat::kRgb16:
      return "16-bit RGB";
    case PixelFormat::kRgba16:
      return "16-bit RGBA";
    case PixelFormat::kGrayAlpha8:
      return "8-bit grey + alpha";
    case PixelFormat::kGrayAlpha16:
      return "16-bit grey + alpha";
  }
  return "?";
}

uint8_t greyLevel(Rgb c) {
  // The weights sum to 1000 and the 500 rounds to nearest: white gives 255500 / 1000 = 255, pure
  // red 76745 / 1000 = 76.
  return static_cast<uint8_t>((299 * c.red + 587 * c.green + 114 * c.blue + 500) / 1000);
}

int32_t paddedRowBytes(int64_t width, int64_t bits) {
  if (width < 0 || bits < 0) return -1;
  // Rounds the bits up to whole 32-bit words: 3 pixels of 24 bits are 72 bits, (72 + 31) / 32 = 3
  // words, 12 bytes.
  const int64_t bytes = (width * bits + 31) / 32 * 4;
  return bytes > std::numeric_limits<int32_t>::max() ? -1 : static_cast<int32_t>(bytes);
}

int32_t checkDimensions(int64_t width, int64_t height) {
  // Tested before the upper limit, so 0 x 40000 is reported as empty, not as too large.
  if (width <= 0 || height <= 0) return kHostEmptyImage;
  if (width > kMaxDimension || height > kMaxDimension) return kHostTooLarge;
  return FLT_OK;
}

size_t packedRowBytes(int32_t width, PixelFormat format) {
  return (size_t(width) * size_t(bitsPerPixel(format)) + 7) / 8;
}

Bitmap::Bitmap(int32_t width, int32_t height, PixelFormat format)
    : width_(width), height_(height), format_(format) {
  // Must precede the stride: packedRowBytes casts the width to size_t, where a negative one
  // becomes huge.
  if (width < 0 || height < 0) throw std::length_error("negative bitmap size");
  stride_ = packedRowBytes(width, format);
  // One byte at least, so that an empty bitmap still has a buffer.
  pixels_.reset(static_cast<uint8_t*>(std::calloc(stride_ * size_t(height) + 1, 1)));
  if (!pixels_) throw std::bad_alloc();
}

Rgb colourOf(const uint8_t* r, PixelFormat format, const std::vector<Rgb>& palette, int32_t x) {
  const auto fromPalette = [&palette](size_t index) {
    return index < palette.size() ? palette[index] : Rgb{};
  };
  switch (format) {
    case PixelFormat::kBit1:
      // Pixel 10 lies in byte 10 >> 3 = 1, shifted down by 7 - 2 = 5.
      return fromPalette((r[x >> 3] >> (7 - (x & 7))) & 1);
    case PixelFormat::kIndexed8:
      return fromPalette(r[x]);
    case PixelFormat::kGray8:
      return Rgb{r[x], r[x], r[x]};
    case PixelFormat::kGray16:
      return Rgb{r[2 * x], r[2 * x], r[2 * x]};
    case PixelFormat::kRgb8:
      return Rgb{r[3 * x], r[3 * x + 1], r[3 * x + 2]};
    case PixelFormat::kRgba8:
      return Rgb{r[4 * x], r[4 * x + 1], r[4 * x + 2]};
    case PixelFormat::kRgb16:
      // Offsets step by 2 to take the high byte of each sample: pixel 1 reads bytes 6, 8 and 10.
      return Rgb{r[6 * x], r[6 * x + 2], r[6 * x + 4]};
    case PixelFormat::kRgba16:
      return Rgb{r[8 * x], r[8 * x + 2], r[8 * x + 4]};
    case PixelFormat::kGrayAlpha8:
      return Rgb{r[2 * x], r[2 * x], r[2 * x]};
    case PixelFormat::kGrayAlpha16:
      return Rgb{r[4 * x], r[4 * x], r[4 * x]};
  }
  return Rgb{};
}

BitmapDescriptor Bitmap::descriptor() const {
  BitmapDescriptor d{};
  d.width = width_;
  d.height = height_;
  d.bitsPerPixel = bitsPerPixel(format_);
  d.bytesPerLine = paddedRowBytes(width_, d.bitsPerPixel);
  d.colorCount = hasPalette(format_) ? static_cast<int32_t>(palette_.size()) : 0;
  d.palette = 0;
  d.rowOrder = 0;
  d.rowOrderAux = 0;
  // This object's address, so the descriptor holds good only while the bitmap stays alive and is
  // not moved.
  d.hostData = reinterpret_cast<intptr_t>(this);
  return d;
}

}  // namespace psdhost
