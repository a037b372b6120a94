#include "tools/png_io.h"

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <new>

namespace psdtool {

using psdhost::Bitmap;
using psdhost::PixelFormat;
using psdhost::Rgb;

namespace {

// libpng reports errors by longjmp. The functions that call into libpng
// under setjmp keep only trivially destructible locals, so the jump skips no
// destructor; everything owned lives in their callers.
struct PngErrors {
  char message[200] = "";
};

void onError(png_structp png, png_const_charp message) {
  auto* errors = static_cast<PngErrors*>(png_get_error_ptr(png));
  std::snprintf(errors->message, sizeof errors->message, "%s", message);
  png_longjmp(png, 1);
}

void onWarning(png_structp, png_const_charp) {}

struct PngHeader {
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  int bitDepth = 0;
  int colorType = 0;
  PixelFormat format = PixelFormat::kGray8;
  png_color palette[256] = {};
  int paletteCount = 0;
  bool droppedAlpha = false;
  bool droppedTransparency = false;
  bool cutSixteenBits = false;
  size_t rowBytes = 0;
};

bool readHeader(png_structp png, png_infop info, std::FILE* in, PngHeader* h) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_init_io(png, in);
  png_read_info(png, info);
  int interlace = 0;
  png_get_IHDR(png, info, &h->width, &h->height, &h->bitDepth, &h->colorType, &interlace, nullptr,
               nullptr);
  if (h->width > png_uint_32(psdhost::kMaxDimension) ||
      h->height > png_uint_32(psdhost::kMaxDimension)) {
    png_error(png, "larger than 30000 x 30000 pixels, the most a PSD file holds");
  }
  if (h->bitDepth == 16) {
    png_set_strip_16(png);
    h->cutSixteenBits = true;
  }
  h->droppedTransparency = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  switch (h->colorType) {
    case PNG_COLOR_TYPE_GRAY:
      if (h->bitDepth == 1) {
        h->format = PixelFormat::kBit1;
      } else {
        png_set_expand_gray_1_2_4_to_8(png);
        h->format = PixelFormat::kGray8;
      }
      break;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
      png_set_strip_alpha(png);
      h->droppedAlpha = true;
      h->format = PixelFormat::kGray8;
      break;
    case PNG_COLOR_TYPE_PALETTE: {
      png_set_packing(png);
      png_colorp palette = nullptr;
      int count = 0;
      if (png_get_PLTE(png, info, &palette, &count) != 0) {
        h->paletteCount = std::min(count, 256);
        std::copy(palette, palette + h->paletteCount, h->palette);
      }
      h->format = PixelFormat::kIndexed8;
      break;
    }
    case PNG_COLOR_TYPE_RGB:
      h->format = PixelFormat::kRgb8;
      break;
    case PNG_COLOR_TYPE_RGB_ALPHA:
      png_set_strip_alpha(png);
      h->droppedAlpha = true;
      h->format = PixelFormat::kRgb8;
      break;
    default:
      png_error(png, "unknown colour type");
  }
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  h->rowBytes = png_get_rowbytes(png, info);
  return true;
}

bool readRows(png_structp png, png_bytepp rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_image(png, rows);
  png_read_end(png, nullptr);
  return true;
}

struct PngLayout {
  int bitDepth = 8;
  int colorType = PNG_COLOR_TYPE_GRAY;
  bool invertMono = false;
  png_color palette[256] = {};
  int paletteCount = 0;
};

// Each step under its own setjmp, so that a libpng error ends the step
// that raised it and nothing else.
bool writeHeader(png_structp png, png_infop info, std::FILE* out, int32_t width, int32_t height,
                 const PngLayout& layout, int level) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_init_io(png, out);
  if (level == kPngRunLength) {
    png_set_compression_strategy(png, Z_RLE);
    png_set_compression_level(png, 1);
  } else {
    png_set_compression_level(png, level);
    if (level == 0) png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
  }
  png_set_IHDR(png, info, png_uint_32(width), png_uint_32(height), layout.bitDepth,
               layout.colorType, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (layout.colorType == PNG_COLOR_TYPE_PALETTE) {
    png_set_PLTE(png, info, layout.palette, layout.paletteCount);
  }
  png_write_info(png, info);
  if (layout.invertMono) png_set_invert_mono(png);
  return true;
}

bool writeOneRow(png_structp png, const uint8_t* row) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_write_row(png, row);
  return true;
}

bool writeEnd(png_structp png, png_infop info) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_write_end(png, info);
  return true;
}

png_color toPng(Rgb c) {
  return png_color{c.red, c.green, c.blue};
}

PngLayout pngLayout(PixelFormat format, const std::vector<Rgb>& palette) {
  PngLayout layout;
  const auto entry = [&palette](size_t i) { return i < palette.size() ? palette[i] : Rgb{}; };
  switch (format) {
    case PixelFormat::kBit1: {
      const Rgb zero = entry(0);
      const Rgb one = entry(1);
      const Rgb white{255, 255, 255};
      layout.bitDepth = 1;
      if (zero == Rgb{} && one == white) {
        layout.colorType = PNG_COLOR_TYPE_GRAY;
      } else if (zero == white && one == Rgb{}) {
        layout.colorType = PNG_COLOR_TYPE_GRAY;
        layout.invertMono = true;
      } else {
        layout.colorType = PNG_COLOR_TYPE_PALETTE;
        layout.palette[0] = toPng(zero);
        layout.palette[1] = toPng(one);
        layout.paletteCount = 2;
      }
      break;
    }
    case PixelFormat::kGray8:
      break;
    case PixelFormat::kGray16:
      layout.bitDepth = 16;
      break;
    case PixelFormat::kIndexed8:
      // The rows are not known yet, so every entry goes in, even those no
      // pixel uses: an index past the palette would make the file invalid.
      layout.colorType = PNG_COLOR_TYPE_PALETTE;
      layout.paletteCount = int(std::clamp<size_t>(palette.size(), 1, 256));
      for (int i = 0; i < layout.paletteCount; ++i) layout.palette[i] = toPng(entry(size_t(i)));
      break;
    case PixelFormat::kRgb8:
      layout.colorType = PNG_COLOR_TYPE_RGB;
      break;
    case PixelFormat::kRgba8:
      layout.colorType = PNG_COLOR_TYPE_RGB_ALPHA;
      break;
    case PixelFormat::kRgb16:
      layout.colorType = PNG_COLOR_TYPE_RGB;
      layout.bitDepth = 16;
      break;
    case PixelFormat::kRgba16:
      layout.colorType = PNG_COLOR_TYPE_RGB_ALPHA;
      layout.bitDepth = 16;
      break;
  }
  return layout;
}

}  // namespace

bool readPng(std::FILE* in, Bitmap* out, std::vector<std::string>* warnings, std::string* error) {
  unsigned char signature[8];
  if (std::fread(signature, 1, 8, in) != 8 || png_sig_cmp(signature, 0, 8) != 0) {
    *error = "not a PNG file";
    return false;
  }
  PngErrors errors;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &errors, onError, onWarning);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    *error = "out of memory";
    return false;
  }
  png_set_sig_bytes(png, 8);
  PngHeader header;
  bool ok = readHeader(png, info, in, &header);
  if (ok) {
    try {
      *out = Bitmap(int32_t(header.width), int32_t(header.height), header.format);
      if (header.rowBytes != out->stride()) {
        std::snprintf(errors.message, sizeof errors.message, "unexpected row size");
        ok = false;
      }
      for (int i = 0; i < header.paletteCount; ++i) {
        const png_color& c = header.palette[i];
        out->palette().push_back(Rgb{c.red, c.green, c.blue});
      }
      if (header.format == PixelFormat::kBit1) out->palette() = {Rgb{0, 0, 0}, Rgb{255, 255, 255}};
      if (ok) {
        std::vector<png_bytep> rows(size_t(out->height()));
        for (int32_t y = 0; y < out->height(); ++y) rows[size_t(y)] = out->row(y);
        ok = readRows(png, rows.data());
      }
    } catch (const std::bad_alloc&) {
      std::snprintf(errors.message, sizeof errors.message, "image too large for memory");
      ok = false;
    }
  }
  png_destroy_read_struct(&png, &info, nullptr);
  if (!ok) {
    *error = std::string("not a readable PNG file (") + errors.message + ")";
    return false;
  }
  if (header.droppedAlpha) warnings->push_back("alpha channel dropped (PSD output has none)");
  if (header.droppedTransparency) warnings->push_back("transparency (tRNS) ignored");
  if (header.cutSixteenBits) warnings->push_back("16-bit samples reduced to 8 bits");
  return true;
}

struct PngRowWriter::State {
  std::FILE* out = nullptr;
  PngErrors errors;
  png_structp png = nullptr;
  png_infop info = nullptr;
  int level = kPngRunLength;
  bool failed = false;

  bool fail(const char* message) {
    if (message != nullptr) std::snprintf(errors.message, sizeof errors.message, "%s", message);
    failed = true;
    return false;
  }
};

PngRowWriter::PngRowWriter(std::FILE* out, int level) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.out = out;
  s.level = level;
  s.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &s.errors, onError, onWarning);
  s.info = s.png ? png_create_info_struct(s.png) : nullptr;
  if (s.info == nullptr) s.fail("out of memory");
}

PngRowWriter::~PngRowWriter() {
  png_destroy_write_struct(&state_->png, &state_->info);
}

bool PngRowWriter::start(int32_t width, int32_t height, PixelFormat format,
                         const std::vector<Rgb>& palette) {
  State& s = *state_;
  if (s.failed) return false;
  const PngLayout layout = pngLayout(format, palette);
  return writeHeader(s.png, s.info, s.out, width, height, layout, s.level) || s.fail(nullptr);
}

bool PngRowWriter::writeRow(const uint8_t* row) {
  State& s = *state_;
  if (s.failed) return false;
  return writeOneRow(s.png, row) || s.fail(nullptr);
}

bool PngRowWriter::finish() {
  State& s = *state_;
  if (s.failed) return false;
  if (!writeEnd(s.png, s.info)) return s.fail(nullptr);
  if (std::fflush(s.out) != 0 || std::ferror(s.out)) return s.fail("write error");
  return true;
}

bool PngRowWriter::failed() const {
  return state_->failed;
}

const char* PngRowWriter::error() const {
  return state_->errors.message;
}

}  // namespace psdtool
