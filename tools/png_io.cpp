#include "tools/png_io.h"

#include <png.h>
#include <zlib.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <new>

#include "host/file_io.h"
#include "host/result.h"
#include "tools/png_deflate.h"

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
  int savedErrno = 0;  // errno when libpng reported the error (a failed write's)
};

// Keeps the reason for the caller and jumps to the setjmp of the helper that is running. It must
// not return, as libpng does not expect to go on after an error.
void onError(png_structp png, png_const_charp message) {
  auto* errors = static_cast<PngErrors*>(png_get_error_ptr(png));
  // errno is taken first, since the formatting below may change it.
  errors->savedErrno = errno;
  std::snprintf(errors->message, sizeof errors->message, "%s", message);
  png_longjmp(png, 1);
}

// Swallows warnings; with a null handler libpng would print them to stderr.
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
  // What the PNG says beside its pixels: iCCP as stored, pHYs in pixels
  // per metre (0 unless its unit is the metre).
  std::vector<uint8_t> iccProfile;
  uint32_t pixelsPerMetreX = 0;
  uint32_t pixelsPerMetreY = 0;
  bool interlaced = false;
  int passes = 1;
  size_t rowBytes = 0;
};

bool readHeader(png_structp png, png_infop info, std::FILE* in, PngHeader* h) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_init_io(png, in);
  png_read_info(png, info);
  int interlace = 0;
  png_get_IHDR(png, info, &h->width, &h->height, &h->bitDepth, &h->colorType, &interlace, nullptr,
               nullptr);
  if (psdhost::checkDimensions(h->width, h->height) == psdhost::kHostTooLarge) {
    png_error(png, "larger than 30000 x 30000 pixels, the most a PSD file holds");
  }
  if (h->bitDepth == 16) {
    png_set_strip_16(png);
    h->cutSixteenBits = true;
  }
  h->droppedTransparency = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  png_charp profileName = nullptr;
  int profileCompression = 0;
  png_bytep profile = nullptr;
  png_uint_32 profileLength = 0;
  if (png_get_iCCP(png, info, &profileName, &profileCompression, &profile, &profileLength) != 0 &&
      profile != nullptr) {
    h->iccProfile.assign(profile, profile + profileLength);
  }
  png_uint_32 resX = 0;
  png_uint_32 resY = 0;
  int unit = 0;
  if (png_get_pHYs(png, info, &resX, &resY, &unit) != 0 && unit == PNG_RESOLUTION_METER) {
    h->pixelsPerMetreX = resX;
    h->pixelsPerMetreY = resY;
  }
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
  h->interlaced = interlace != PNG_INTERLACE_NONE;
  h->passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  h->rowBytes = png_get_rowbytes(png, info);
  return true;
}

// Decodes the next row of the current pass. In an interlaced image it changes only the pixels
// belonging to that pass, so the buffer must already hold what earlier passes gave the row. The
// setjmp is renewed on each call because a jump into a function that has returned is undefined.
bool readOneRow(png_structp png, png_bytep row) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_row(png, row, nullptr);
  return true;
}

bool readEnd(png_structp png) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_end(png, nullptr);
  return true;
}

std::vector<std::string> headerWarnings(const PngHeader& h) {
  std::vector<std::string> w;
  if (h.droppedAlpha) w.push_back("alpha channel dropped (PSD output has none)");
  if (h.droppedTransparency) w.push_back("transparency (tRNS) ignored");
  if (h.cutSixteenBits) w.push_back("16-bit samples reduced to 8 bits");
  return w;
}

// A 1-bit image gets the fixed pair black, white, matching PNG grey where a set bit is white. Grey
// and RGB images leave paletteCount at 0 and so get an empty palette.
std::vector<Rgb> headerPalette(const PngHeader& h) {
  if (h.format == PixelFormat::kBit1) return {Rgb{0, 0, 0}, Rgb{255, 255, 255}};
  std::vector<Rgb> p;
  for (int i = 0; i < h.paletteCount; ++i) {
    p.push_back(Rgb{h.palette[i].red, h.palette[i].green, h.palette[i].blue});
  }
  return p;
}

// Adds the colours of an RGB row to the ascending set, until it holds more
// than 256.
void gatherColours(const uint8_t* row, int32_t width, std::vector<uint32_t>* colours) {
  // No 24-bit colour equals this start value, so the first pixel is never taken for a repeat.
  uint32_t last = 0xFFFFFFFF;
  // Stops at 257 entries, which tells the caller that there are too many for a palette and also
  // bounds the cost of the sorted inserts.
  for (int32_t x = 0; x < width && colours->size() <= 256; ++x) {
    const uint32_t v =
        (uint32_t(row[3 * x]) << 16) | (uint32_t(row[3 * x + 1]) << 8) | row[3 * x + 2];
    // Runs of one colour skip the search.
    if (v == last) continue;
    last = v;
    const auto at = std::lower_bound(colours->begin(), colours->end(), v);
    if (at == colours->end() || *at != v) colours->insert(at, v);
  }
}

struct PngLayout {
  int bitDepth = 8;
  int colorType = PNG_COLOR_TYPE_GRAY;
  // Set when the palette has 0 as white and 1 as black, the reverse of PNG grey; the rows are then
  // flipped instead of storing a palette.
  bool invertMono = false;
  png_color palette[256] = {};
  int paletteCount = 0;
};

// The colour space an ICC profile describes (bytes 16 to 19 of its
// header) fits the PNG's colour type: "GRAY" for grey PNGs, "RGB " for the
// others (a palette's entries are RGB).
bool profileFits(const std::vector<uint8_t>& profile, int colorType) {
  if (profile.size() < 132) return false;  // the 128-byte header and a tag count
  const bool grey = (colorType & PNG_COLOR_MASK_COLOR) == 0;
  return std::memcmp(profile.data() + 16, grey ? "GRAY" : "RGB ", 4) == 0;
}

// Sets iCCP under its own setjmp: libpng checks the profile and may refuse
// it (benign errors are made warnings, an error ends only this step).
bool setProfile(png_structp png, png_infop info, const std::vector<uint8_t>& profile) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_benign_errors(png, 1);
  png_set_iCCP(png, info, "ICC profile", PNG_COMPRESSION_TYPE_BASE, profile.data(),
               png_uint_32(profile.size()));
  // A refusal reported as a benign error does not jump, it just leaves the profile unset. Asking
  // whether it is there catches that case, in which no message is recorded.
  return png_get_valid(png, info, PNG_INFO_iCCP) != 0;
}

// Each step under its own setjmp, so that a libpng error ends the step
// that raised it and nothing else.
bool setHeader(png_structp png, png_infop info, std::FILE* out, int32_t width, int32_t height,
               const PngLayout& layout, const PngExtras& extras) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_init_io(png, out);
  png_set_IHDR(png, info, png_uint_32(width), png_uint_32(height), layout.bitDepth,
               layout.colorType, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (layout.colorType == PNG_COLOR_TYPE_PALETTE) {
    png_set_PLTE(png, info, layout.palette, layout.paletteCount);
    if (extras.transparentIndex >= 0 && extras.transparentIndex < layout.paletteCount) {
      png_byte alpha[256];
      std::memset(alpha, 255, sizeof alpha);
      alpha[extras.transparentIndex] = 0;
      png_set_tRNS(png, info, alpha, extras.transparentIndex + 1, nullptr);
    }
  }
  if (extras.pixelsPerMetreX != 0 && extras.pixelsPerMetreY != 0) {
    png_set_pHYs(png, info, extras.pixelsPerMetreX, extras.pixelsPerMetreY, PNG_RESOLUTION_METER);
  }
  if (extras.srgb) {
    // With the gAMA and cHRM that stand for it, for readers without sRGB.
    png_set_sRGB_gAMA_and_cHRM(png, info, PNG_sRGB_INTENT_RELATIVE);
  }
  return true;
}

bool writeInfo(png_structp png, png_infop info) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_write_info(png, info);
  return true;
}

// How psdtool deflates the rows (libpng writes the header chunks, psdtool
// the image data): libpng's own choices for the level, adaptive filters for
// images of 8 bits and more (none for palettes, under 8 bits, and level 0),
// and its strategy for filtered rows, or the run-length one by default.
// channels: the samples per pixel, as libpng counts them from the header.
PngCoding pngCoding(const PngLayout& layout, int channels, int level) {
  PngCoding c;
  // The division gives 0 for a 1-bit image, raised to 1 as the filters need a distance of at least
  // one byte. RGB at 16 bits gives 3 * 16 / 8 = 6.
  c.bytesPerPixel = std::max(1, channels * layout.bitDepth / 8);
  c.adaptive = level != 0 && layout.bitDepth >= 8 && layout.colorType != PNG_COLOR_TYPE_PALETTE;
  // kPngRunLength is -1, not a zlib level, so it becomes level 1 with Z_RLE. Level 6 gives
  // Z_FILTERED for RGB and Z_DEFAULT_STRATEGY for a palette, whose rows are not filtered.
  c.level = level == kPngRunLength ? 1 : level;
  c.strategy = level == kPngRunLength ? Z_RLE : c.adaptive ? Z_FILTERED : Z_DEFAULT_STRATEGY;
  return c;
}

png_color toPng(Rgb c) {
  return png_color{c.red, c.green, c.blue};
}

PngLayout pngLayout(PixelFormat format, const std::vector<Rgb>& palette) {
  PngLayout layout;
  // Entries missing from a short palette read as the default Rgb{}, so the lookups below cannot
  // run past its end.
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
      // At least one entry even for an empty palette, since a PNG palette may not be empty, and at
      // most the 256 that a byte can index.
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
    case PixelFormat::kGrayAlpha8:
      layout.colorType = PNG_COLOR_TYPE_GRAY_ALPHA;
      break;
    case PixelFormat::kGrayAlpha16:
      layout.colorType = PNG_COLOR_TYPE_GRAY_ALPHA;
      layout.bitDepth = 16;
      break;
  }
  return layout;
}

}  // namespace

// Lives on the heap, so the address of errors given to libpng stays the same for the reader's
// lifetime.
struct PngRowReader::State {
  PngErrors errors;
  png_structp png = nullptr;
  png_infop info = nullptr;
  PngHeader header;
  std::vector<Rgb> palette;
  size_t stride = 0;
  bool rowFileFailed = false;
};

PngRowReader::PngRowReader() : state_(std::make_unique<State>()) {}

PngRowReader::~PngRowReader() {
  // Also cleans up after a start() that failed halfway, where info may still be null.
  if (state_->png != nullptr) png_destroy_read_struct(&state_->png, &state_->info, nullptr);
}

// To be called once, before the accessors mean anything. Failures leave the libpng structs to the
// destructor.
bool PngRowReader::start(std::FILE* in, std::string* error) {
  State& s = *state_;
  unsigned char signature[8];
  if (std::fread(signature, 1, 8, in) != 8 || png_sig_cmp(signature, 0, 8) != 0) {
    *error = "not a PNG file";
    return false;
  }
  s.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &s.errors, onError, onWarning);
  s.info = s.png ? png_create_info_struct(s.png) : nullptr;
  if (s.info == nullptr) {
    *error = "out of memory";
    return false;
  }
  png_set_sig_bytes(s.png, 8);
  if (!readHeader(s.png, s.info, in, &s.header)) {
    *error = std::string("not a readable PNG file (") + s.errors.message + ")";
    return false;
  }
  s.palette = headerPalette(s.header);
  // Rows are packed and rounded up to whole bytes: 10 pixels of 1 bit take (10 + 7) / 8 = 2 bytes.
  s.stride = size_t((uint64_t(s.header.width) * psdhost::bitsPerPixel(s.header.format) + 7) / 8);
  if (s.header.rowBytes != s.stride) {
    *error = "not a readable PNG file (unexpected row size)";
    return false;
  }
  return true;
}

int32_t PngRowReader::width() const {
  return int32_t(state_->header.width);
}
int32_t PngRowReader::height() const {
  return int32_t(state_->header.height);
}
PixelFormat PngRowReader::format() const {
  return state_->header.format;
}
const std::vector<Rgb>& PngRowReader::palette() const {
  return state_->palette;
}
size_t PngRowReader::stride() const {
  return state_->stride;
}
bool PngRowReader::interlaced() const {
  return state_->header.interlaced;
}
bool PngRowReader::rowFileFailed() const {
  return state_->rowFileFailed;
}
std::vector<std::string> PngRowReader::warnings() const {
  return headerWarnings(state_->header);
}
const std::vector<uint8_t>& PngRowReader::iccProfile() const {
  return state_->header.iccProfile;
}
uint32_t PngRowReader::pixelsPerMetreX() const {
  return state_->header.pixelsPerMetreX;
}
uint32_t PngRowReader::pixelsPerMetreY() const {
  return state_->header.pixelsPerMetreY;
}

bool PngRowReader::decodeTo(int fd, std::vector<uint32_t>* colours,
                            const std::function<void(int64_t, int64_t)>& progress,
                            std::string* error) {
  State& s = *state_;
  const int passes = s.header.passes;
  const int64_t height = int64_t(s.header.height);
  std::vector<uint8_t> row;
  try {
    row.resize(s.stride);
  } catch (const std::bad_alloc&) {
    *error = "out of memory";
    return false;
  }
  for (int pass = 0; pass < passes; ++pass) {
    for (int64_t y = 0; y < height; ++y) {
      const off_t at = off_t(y) * off_t(s.stride);
      // A later pass of an interlaced image fills in the pixels of rows
      // that earlier passes began.
      if (pass > 0 && !psdhost::readAllAt(fd, row.data(), row.size(), at)) {
        *error = std::string("cannot read back the decoded rows (") + std::strerror(errno) + ")";
        s.rowFileFailed = true;
        return false;
      }
      if (!readOneRow(s.png, row.data())) {
        *error = std::string("not a readable PNG file (") + s.errors.message + ")";
        return false;
      }
      if (!psdhost::writeAllAt(fd, row.data(), row.size(), at)) {
        *error = std::string("cannot store the decoded rows (") + std::strerror(errno) + ")";
        s.rowFileFailed = true;
        return false;
      }
      if (colours != nullptr && pass == passes - 1) {
        gatherColours(row.data(), int32_t(s.header.width), colours);
      }
      if (progress) progress(pass * height + y + 1, passes * height);
    }
  }
  if (!readEnd(s.png)) {
    *error = std::string("not a readable PNG file (") + s.errors.message + ")";
    return false;
  }
  return true;
}

struct PngRowWriter::State {
  std::FILE* out = nullptr;
  PngErrors errors;
  png_structp png = nullptr;
  png_infop info = nullptr;
  // Keeps kPngRunLength as given; pngCoding translates it for zlib.
  int level = kPngRunLength;
  int threads = 1;
  bool invertMono = false;
  std::vector<uint8_t> inverted;  // a 1-bit row with 1 as black, flipped
  // Null until start() succeeds, which is how writeRow and finish tell that no header was written.
  std::unique_ptr<PngIdatWriter> idat;
  bool failed = false;
  std::vector<std::string> warnings;

  // Records the failure: message, else libpng's. The system's reason is
  // code, the errno of the failed call taken where it failed (libpng's on
  // the thread that called libpng, in onError); never errno read here,
  // which another call, or another thread's write, has made meaningless.
  bool fail(const char* message, int code = 0) {
    if (message == nullptr) {
      code = out != nullptr && std::ferror(out) ? errors.savedErrno : 0;
    } else {
      std::snprintf(errors.message, sizeof errors.message, "%s", message);
    }
    if (code != 0) {
      const std::string text = std::string(errors.message) + ": " + std::strerror(code);
      std::snprintf(errors.message, sizeof errors.message, "%s", text.c_str());
    }
    failed = true;
    return false;
  }
};

PngRowWriter::PngRowWriter(std::FILE* out, int level, int threads)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.out = out;
  s.level = level;
  s.threads = std::max(1, threads);
  s.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &s.errors, onError, onWarning);
  s.info = s.png ? png_create_info_struct(s.png) : nullptr;
  // A constructor has no result to return, so the failure is recorded and start() reports it.
  if (s.info == nullptr) s.fail("out of memory");
}

PngRowWriter::~PngRowWriter() {
  png_destroy_write_struct(&state_->png, &state_->info);
}

// Sends out the header chunks, then creates the block writer for the rows. A profile that does not
// fit or is refused costs only a warning; the other failures are final.
bool PngRowWriter::start(int32_t width, int32_t height, PixelFormat format,
                         const std::vector<Rgb>& palette, const PngExtras& extras) {
  State& s = *state_;
  if (s.failed) return false;
  const PngLayout layout = pngLayout(format, palette);
  // The profile is checked against the header's colour type, so it comes
  // after it, and all of it before the image data.
  if (!setHeader(s.png, s.info, s.out, width, height, layout, extras)) return s.fail(nullptr);
  if (!extras.iccProfile.empty()) {
    if (!profileFits(extras.iccProfile, layout.colorType)) {
      s.warnings.push_back(std::string("colour profile left out: it does not describe a ") +
                           ((layout.colorType & PNG_COLOR_MASK_COLOR) == 0 ? "grey" : "colour") +
                           " PNG");
    } else if (!setProfile(s.png, s.info, extras.iccProfile)) {
      s.warnings.push_back(
          std::string("colour profile left out: libpng refuses it") +
          (s.errors.message[0] != 0 ? std::string(" (") + s.errors.message + ")" : std::string()));
      // Cleared because the write goes on, and error() must not report a refusal that was no
      // failure.
      s.errors.message[0] = 0;
    }
  }
  if (!writeInfo(s.png, s.info)) return s.fail(nullptr);
  // The header chunks are libpng's; the image data and the end are
  // written here, after them.
  const int channels = png_get_channels(s.png, s.info);
  // Computed in 64 bits and rounded up to whole bytes: 10 pixels of 16-bit RGB take 10 * 3 * 16 /
  // 8 = 60.
  const size_t rowBytes = size_t((uint64_t(width) * uint64_t(channels) * layout.bitDepth + 7) / 8);
  s.invertMono = layout.invertMono;
  try {
    if (s.invertMono) s.inverted.resize(rowBytes);
    // Writes to the same FILE as libpng, so its chunks follow the header in order.
    s.idat = std::make_unique<PngIdatWriter>(s.out, rowBytes, height,
                                             pngCoding(layout, channels, s.level), s.threads);
  } catch (const std::bad_alloc&) {
    return s.fail("out of memory");
  }
  return true;
}

const std::vector<std::string>& PngRowWriter::warnings() const {
  return state_->warnings;
}

bool PngRowWriter::writeRow(const uint8_t* row) {
  State& s = *state_;
  if (s.failed) return false;
  if (s.idat == nullptr) return s.fail("no header written");
  if (s.invertMono) {
    // Flips into a separate buffer, as the caller's row is const. Unused bits at the end of the
    // last byte are flipped too, which is harmless because decoders ignore them.
    for (size_t i = 0; i < s.inverted.size(); ++i) s.inverted[i] = uint8_t(~row[i]);
    row = s.inverted.data();
  }
  return s.idat->writeRow(row) || s.fail(s.idat->error());
}

bool PngRowWriter::finish() {
  State& s = *state_;
  if (s.failed) return false;
  if (s.idat == nullptr) return s.fail("no header written");
  if (!s.idat->finish()) return s.fail(s.idat->error());
  if (!writePngChunk(s.out, "IEND", nullptr, 0)) return s.fail("write error", errno);
  // (Every earlier write failed where it was made, and was said there.)
  if (std::fflush(s.out) != 0) return s.fail("write error", errno);
  return true;
}

bool PngRowWriter::failed() const {
  return state_->failed;
}

// Empty as long as nothing has failed. The text belongs to the writer and is gone with it.
const char* PngRowWriter::error() const {
  return state_->errors.message;
}

}  // namespace psdtool
