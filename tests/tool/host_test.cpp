// The host library: the row sink's reading of interleaved rows and the
// source converter's rows and palettes, on their own; the streamed load
// through the module.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <vector>

#include "fltkernel.h"
#include "host/bitmap.h"
#include "host/failure.h"
#include "host/files.h"
#include "host/info_record.h"
#include "host/load.h"
#include "host/module.h"
#include "host/psd_format.h"
#include "host/result.h"
#include "host/save.h"
#include "tests/support/plain_load.h"
#include "tests/support/psd_builder.h"
#include "tests/tool/module_fixture.h"

namespace {

using psdhost::Bitmap;
using psdhost::Conversion;
using psdhost::PixelFormat;
using psdhost::Rgb;
using Bytes = std::vector<uint8_t>;

// The channel count and depth describe the data given to the sink, while `format` describes the
// bitmap it fills, and the two can differ: two channels may go into a kGray8 bitmap, five into
// kRgba8.
struct SinkCase {
  const char* name;
  PixelFormat format;
  int16_t channels;
  int16_t depth;
  int32_t width;
  Bytes row;       // as the loader delivers it
  // Compared with a whole stride of the bitmap, so its length must be exactly that stride. Two
  // kRgb8 pixels take 6 bytes here, with no padding.
  Bytes expected;  // the bitmap's row 0
  // The size the sink must report for one delivered row, rounded up to a multiple of four. Three
  // pixels of two 8-bit channels make 6 bytes, reported as 8. Ten 1-bit pixels make 2 bytes,
  // reported as 4.
  int32_t bytesPerLine;
};

// Test listings show the case's name instead of the record's raw bytes.
void PrintTo(const SinkCase& c, std::ostream* os) {
  *os << c.name;
}

class RowSinkTest : public ::testing::TestWithParam<SinkCase> {};

TEST_P(RowSinkTest, AssemblesTheInterleavedRow) {
  const SinkCase& c = GetParam();
  Bitmap bitmap(c.width, 2, c.format);
  int64_t lastDone = 0;
  psdhosttest::RowSink sink(&bitmap, c.channels, c.depth,
                            [&](int64_t done, int64_t) { lastDone = done; });
  EXPECT_EQ(sink.bytesPerLine(), c.bytesPerLine);
  Bytes row = c.row;
  row.resize(size_t(c.bytesPerLine), 0xEE);  // bytes past the row are never looked at
  EXPECT_EQ(psdhosttest::RowSink::callback(reinterpret_cast<intptr_t>(&sink), nullptr, row.data(),
                                           7, 1, 1, 0),
            FLT_OK);
  EXPECT_EQ(Bytes(bitmap.row(1), bitmap.row(1) + bitmap.stride()), c.expected);
  EXPECT_EQ(Bytes(bitmap.row(0), bitmap.row(0) + bitmap.stride()), Bytes(bitmap.stride(), 0));
  EXPECT_EQ(lastDone, 2);
  EXPECT_EQ(sink.accept(row.data(), 2), psdhost::kHostBadRow);
  EXPECT_EQ(sink.accept(row.data(), -1), psdhost::kHostBadRow);
}

// For 16-bit data a pixel's first bytes for all channels come before its second bytes, so rgba16
// {1,3,5,7,2,4,6,8} becomes {1..8}. The grouping is per pixel, not per row: grey16 has one channel
// and two pixels, and its bytes keep their order.
INSTANTIATE_TEST_SUITE_P(
    Layouts, RowSinkTest,
    ::testing::Values(
        SinkCase{"rgb8", PixelFormat::kRgb8, 3, 8, 2, {1, 5, 9, 2, 6, 10}, {1, 5, 9, 2, 6, 10}, 8},
        // Two bytes of one 16-bit sample lie a stride (3) apart.
        SinkCase{"rgb16",
                 PixelFormat::kRgb16,
                 3,
                 16,
                 1,
                 {0xA1, 0xB1, 0xC1, 0xA2, 0xB2, 0xC2},
                 {0xA1, 0xA2, 0xB1, 0xB2, 0xC1, 0xC2},
                 8},
        SinkCase{"grey with a second channel",
                 PixelFormat::kGray8,
                 2,
                 8,
                 3,
                 {10, 99, 20, 99, 30, 99},
                 {10, 20, 30},
                 8},
        SinkCase{"grey16", PixelFormat::kGray16, 1, 16, 2, {1, 2, 3, 4}, {1, 2, 3, 4}, 4},
        SinkCase{
            "bitmap of 10 pixels", PixelFormat::kBit1, 1, 1, 10, {0xF0, 0xC0}, {0xF0, 0xC0}, 4},
        // Five channels: the loader delivers four.
        SinkCase{
            "rgb with five channels", PixelFormat::kRgba8, 5, 8, 1, {1, 2, 3, 4}, {1, 2, 3, 4}, 4},
        SinkCase{"rgba16",
                 PixelFormat::kRgba16,
                 4,
                 16,
                 1,
                 {1, 3, 5, 7, 2, 4, 6, 8},
                 {1, 2, 3, 4, 5, 6, 7, 8},
                 8}),
    [](const auto& info) {
      // Test names may hold no spaces and must be unique in the suite. "grey with a second
      // channel" becomes "grey_with_a_second_channel"; two case names that differ just in
      // punctuation would collide.
      std::string n = info.param.name;
      // The cast is needed because `isalnum` is undefined for negative values, which a plain
      // `char` can hold.
      for (char& ch : n) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return n;
    });

TEST(LoadFormat, FollowsModeDepthAndChannels) {
  struct Case {
    int16_t mode, depth, channels;
    std::optional<PixelFormat> format;
  };
  const Case cases[] = {
      {0, 1, 1, PixelFormat::kBit1},    {1, 8, 1, PixelFormat::kGray8},
      {1, 16, 2, PixelFormat::kGray16}, {2, 8, 1, PixelFormat::kIndexed8},
      {3, 8, 3, PixelFormat::kRgb8},    {3, 8, 4, PixelFormat::kRgba8},
      {3, 8, 7, PixelFormat::kRgba8},   {3, 16, 3, PixelFormat::kRgb16},
      {3, 16, 4, PixelFormat::kRgba16}, {3, 8, 2, std::nullopt},
      {1, 32, 1, std::nullopt},         {0, 8, 1, std::nullopt},
      {2, 16, 1, std::nullopt},         {1, 8, 0, std::nullopt},
      {1, 8, -3, std::nullopt},         {-1, 8, 1, std::nullopt},
  };
  for (const Case& c : cases) {
    psdhost::PsdDescription d;
    d.file.colorMode = c.mode;
    d.file.depth = c.depth;
    d.file.channels = c.channels;
    EXPECT_EQ(psdhosttest::loadFormat(d), c.format)
        << "mode " << c.mode << " depth " << c.depth << " channels " << c.channels;
  }
}

// ---- the source converter --------------------------------------------------

Bitmap rgbImage(const std::vector<Rgb>& pixels) {
  // Builds a one-row image with a pixel for each colour given. Pixel i occupies bytes 3i to 3i + 2
  // in the order red, green, blue, so pixel 1 fills bytes 3 to 5.
  Bitmap b(int32_t(pixels.size()), 1, PixelFormat::kRgb8);
  for (size_t i = 0; i < pixels.size(); ++i) {
    b.row(0)[3 * i] = pixels[i].red;
    b.row(0)[3 * i + 1] = pixels[i].green;
    b.row(0)[3 * i + 2] = pixels[i].blue;
  }
  return b;
}

// Builds a one-row, 1-bit image. Just the first byte is set, so `width` should not exceed 8 if the
// pixels are to come from `bits`. The highest bit is the leftmost pixel: 0b01100000 with width 3
// reads `zero`, `one`, `one`.
Bitmap bitImage(Rgb zero, Rgb one, uint8_t bits, int32_t width) {
  Bitmap b(width, 1, PixelFormat::kBit1);
  b.row(0)[0] = bits;
  b.palette() = {zero, one};
  return b;
}

// What one `prepare` call gave back. `row` is a copy and stays empty after a failure, while the
// two pointers are the converter's answers, so read them before the converter is released or
// destroyed.
struct Prepared {
  int32_t result;
  Bytes row;
  BitmapDescriptor* converted = nullptr;
  PaletteBlock* palette = nullptr;
};

// Prepares a conversion to `bits` per pixel and, if that works, fetches row 0, so the source needs
// at least one row. `rowBytes` says how much of the row buffer to copy; callers interested in the
// result alone pass 0.
Prepared prepareAndFetch(psdhost::SourceConverter& converter, int32_t bits, size_t rowBytes) {
  Prepared p;
  uint8_t* rowBuffer = reinterpret_cast<uint8_t*>(1);  // the module gives no initial value
  // Address 1 is a marker that must never be dereferenced. It lets the null checks below tell an
  // output that `prepare` cleared from one it left alone.
  p.converted = reinterpret_cast<BitmapDescriptor*>(1);
  p.palette = reinterpret_cast<PaletteBlock*>(1);
  p.result = converter.prepare(bits, &p.converted, &rowBuffer, &p.palette);
  // A refusal must null all three outputs, so that a caller cannot mistake stale pointers for a
  // usable conversion.
  if (p.result != FLT_OK) {
    EXPECT_EQ(p.converted, nullptr);
    EXPECT_EQ(rowBuffer, nullptr);
    EXPECT_EQ(p.palette, nullptr);
    return p;
  }
  // `prepare` hands out the buffer and `fillRow` puts the pixels in it, so the copy has to come
  // after this call.
  EXPECT_EQ(converter.fillRow(0), FLT_OK);
  p.row.assign(rowBuffer, rowBuffer + rowBytes);
  return p;
}

// The red and blue are dark enough to fall below grey level 128, so both turn black at one bit per
// pixel. Compared by red value first, they sort as black, blue, red, white.
const Rgb kBlack{0, 0, 0}, kWhite{255, 255, 255}, kRed{200, 0, 0}, kBlue{0, 0, 180};

// Three sources hold the same levels 7, 0, 250 as 8-bit grey, as RGB with equal components and as
// 16-bit grey. They must give the same row and the same kind of palette.
TEST(SourceConverter, EightBitGreyGetsTheKernelGreyPalette) {
  Bitmap grey(3, 1, PixelFormat::kGray8);
  // Pixel 1 is not written here or in the 16-bit image. Its expected level 0 relies on a new
  // bitmap being zeroed.
  grey.row(0)[0] = 7;
  grey.row(0)[2] = 250;
  const Bitmap greyRgb = rgbImage({{7, 7, 7}, {0, 0, 0}, {250, 250, 250}});
  Bitmap grey16(3, 1, PixelFormat::kGray16);
  grey16.row(0)[0] = 7;
  grey16.row(0)[1] = 0xFF;  // low bytes are dropped
  // A 16-bit pixel takes two bytes with the high one first, so byte 4 is the high byte of pixel 2.
  grey16.row(0)[4] = 250;
  for (const Bitmap* source : std::vector<const Bitmap*>{&grey, &greyRgb, &grey16}) {
    psdhost::SourceConverter converter(*source);
    const Prepared p = prepareAndFetch(converter, 8, 3);
    ASSERT_EQ(p.result, FLT_OK);
    EXPECT_EQ(converter.conversion(), Conversion::kGrey8);
    EXPECT_EQ(kernelIsGrayBitmap(p.converted), 1);
    EXPECT_EQ(p.converted->bitsPerPixel, 8);
    // Three 8-bit pixels are 3 bytes, rounded up to a multiple of four.
    EXPECT_EQ(p.converted->bytesPerLine, 4);
    EXPECT_EQ(p.row, (Bytes{7, 0, 250}));
  }
}

TEST(SourceConverter, FewColoursBecomeAnExactPaletteInAscendingOrder) {
  const Bitmap source = rgbImage({kRed, kBlue, kRed, kWhite});
  psdhost::SourceConverter converter(source);
  const Prepared p = prepareAndFetch(converter, 8, 4);
  ASSERT_EQ(p.result, FLT_OK);
  EXPECT_EQ(converter.conversion(), Conversion::kPalette8);
  EXPECT_EQ(kernelIsGrayBitmap(p.converted), 0);
  // The descriptor counts the colours in use, 3, although the kernel palette behind it has 256
  // entries, as the last check shows.
  EXPECT_EQ(p.converted->colorCount, 3);
  // Entries are numbered by sorted colour, not by first appearance: red comes first in the image
  // but gets index 1.
  EXPECT_EQ(p.row, (Bytes{1, 0, 1, 2}));  // blue < red < white
  const PaletteEntry* e = p.palette->entries;
  EXPECT_EQ((Bytes{e[0].red, e[0].green, e[0].blue}), (Bytes{0, 0, 180}));
  EXPECT_EQ((Bytes{e[1].red, e[1].green, e[1].blue}), (Bytes{200, 0, 0}));
  EXPECT_EQ((Bytes{e[2].red, e[2].green, e[2].blue}), (Bytes{255, 255, 255}));
  EXPECT_EQ(kernelPaletteCount(p.converted->palette), 256);
}

TEST(SourceConverter, MoreThan256ColoursAreRefusedForEightBits) {
  std::vector<Rgb> pixels;
  // All 257 colours differ even though red wraps: i = 256 gives red 0 like i = 0, but green is 128
  // instead of 0. The constant blue of 1 keeps the image from being pure grey, which would take
  // the grey route and need no colour count.
  for (int i = 0; i < 257; ++i) pixels.push_back(Rgb{uint8_t(i), uint8_t(i / 2), 1});
  const Bitmap source = rgbImage(pixels);
  psdhost::SourceConverter converter(source);
  EXPECT_EQ(prepareAndFetch(converter, 8, 0).result, psdhost::kHostTooManyColours);
  // Removing the last colour leaves exactly 256, the largest number that still fits.
  pixels.pop_back();
  const Bitmap fits = rgbImage(pixels);
  psdhost::SourceConverter fitting(fits);
  EXPECT_EQ(prepareAndFetch(fitting, 8, 0).result, FLT_OK);
}

// The same bits 0, 1, 1 go through two palettes. Black and white yield the levels 0, 255, 255,
// while red and blue yield the indices 0, 1, 1.
TEST(SourceConverter, OneBitSourcesToEightBits) {
  // Black and white become grey levels, other colours palette indices.
  const Bitmap mono = bitImage(kBlack, kWhite, 0b01100000, 3);
  psdhost::SourceConverter a(mono);
  Prepared p = prepareAndFetch(a, 8, 3);
  EXPECT_EQ(a.conversion(), Conversion::kGrey8);
  EXPECT_EQ(p.row, (Bytes{0, 255, 255}));
  const Bitmap coloured = bitImage(kRed, kBlue, 0b01100000, 3);
  psdhost::SourceConverter b(coloured);
  p = prepareAndFetch(b, 8, 3);
  EXPECT_EQ(b.conversion(), Conversion::kIndexed8);
  EXPECT_EQ(p.row, (Bytes{0, 1, 1}));
  // The source's own palette order is kept: blue stays entry 1, although the exact palette built
  // from RGB pixels would sort it before red.
  EXPECT_EQ(p.palette->entries[1].blue, 180);
}

// Nine pixels are used so that the row runs into a second byte, which shows both the bit order and
// the unused bits left at zero.
TEST(SourceConverter, OneBitRowsCarryOneForWhiteAndEntryZeroIsBlack) {
  // Grey level 128 and above is white.
  const Bitmap source = rgbImage({kBlack,
                                  kWhite,
                                  {127, 127, 127},
                                  {128, 128, 128},
                                  kRed,
                                  kBlue,
                                  {255, 200, 100},
                                  kWhite,
                                  kWhite});
  psdhost::SourceConverter converter(source);
  const Prepared p = prepareAndFetch(converter, 1, 2);
  ASSERT_EQ(p.result, FLT_OK);
  EXPECT_EQ(p.converted->bytesPerLine, 4);
  // From the highest bit: black 0, white 1, level 127 0, level 128 1, red 0, blue 0, the light
  // orange 1, white 1. The ninth pixel, white, is the top bit of the second byte.
  EXPECT_EQ(p.row, (Bytes{0b01010011, 0b10000000}));
  EXPECT_EQ(p.palette->entries[0].red, 0);
  EXPECT_EQ(p.palette->entries[1].red, 255);
  // A PSD Bitmap (entry 0 white) comes out the same way round.
  const Bitmap psdBitmap = bitImage(kWhite, kBlack, 0b10100000, 3);
  psdhost::SourceConverter again(psdBitmap);
  // Here a set bit means black, so the pixels are black, white, black. With 1 for white the output
  // is 0, 1, 0, the inverse of the stored bits.
  EXPECT_EQ(prepareAndFetch(again, 1, 1).row, (Bytes{0b01000000}));
}

// The three sources all show a blue pixel followed by a red one, so one expected row serves for
// all of them.
TEST(SourceConverter, TwentyFourBitsFromEveryFormat) {
  Bitmap indexed(2, 1, PixelFormat::kIndexed8);
  indexed.palette() = {kRed, kBlue};
  // Index 1 is blue. The second pixel keeps the initial index 0, which is red.
  indexed.row(0)[0] = 1;
  Bitmap rgba(2, 1, PixelFormat::kRgba8);
  // The fourth byte of each pixel, 9, is alpha and must not appear in the 24-bit row.
  const uint8_t rgbaRow[] = {0, 0, 180, 9, 200, 0, 0, 9};
  std::copy(rgbaRow, rgbaRow + 8, rgba.row(0));
  const Bitmap mono = bitImage(kBlue, kRed, 0b01000000, 2);
  for (const Bitmap* source : std::vector<const Bitmap*>{&indexed, &rgba, &mono}) {
    psdhost::SourceConverter converter(*source);
    const Prepared p = prepareAndFetch(converter, 24, 6);
    ASSERT_EQ(p.result, FLT_OK);
    EXPECT_EQ(p.row, (Bytes{0, 0, 180, 200, 0, 0})) << psdhost::formatName(source->format());
    // Colours are stored directly at 24 bits, so the descriptor carries no palette handle.
    EXPECT_EQ(p.converted->palette, 0);
  }
}

TEST(SourceConverter, ReleaseFreesTheKernelPaletteAndRefusesLaterRows) {
  const Bitmap source = rgbImage({kRed, kBlue});
  psdhost::SourceConverter converter(source);
  Prepared p = prepareAndFetch(converter, 8, 2);
  ASSERT_EQ(p.result, FLT_OK);
  // The handle is saved now because the release nulls `p.converted`, and the check that the
  // palette is gone needs it afterwards.
  const intptr_t palette = p.converted->palette;
  ASSERT_EQ(kernelPaletteCount(palette), 256);
  uint8_t* rowBuffer = nullptr;
  BitmapDescriptor descriptor = source.descriptor();
  // The release callback is static and gets the converter's address from this field, so it must be
  // set before the call.
  descriptor.hostData = reinterpret_cast<intptr_t>(&converter);
  psdhost::SourceConverter::releaseCallback(&descriptor, &p.converted, nullptr, &rowBuffer,
                                            &p.palette);
  EXPECT_EQ(converter.releaseCount(), 1);
  // A count of -1 shows that the handle no longer names a palette; it was 256 before the release.
  EXPECT_EQ(kernelPaletteCount(palette), -1);
  EXPECT_EQ(p.converted, nullptr);
  // Row 0 exists in the image, so the refusal comes from the release and not from the row number.
  EXPECT_EQ(converter.fillRow(0), psdhost::kHostBadRow);
}

TEST(SourceConverter, RefusesRowsOutsideTheImageAndOddBits) {
  const Bitmap source = rgbImage({kRed});
  psdhost::SourceConverter converter(source);
  EXPECT_EQ(prepareAndFetch(converter, 4, 0).result, psdhost::kHostBadBits);
  // The same converter is prepared again after refusing 4 bits: a failed `prepare` must not stop a
  // later valid one.
  ASSERT_EQ(prepareAndFetch(converter, 24, 3).result, FLT_OK);
  EXPECT_EQ(converter.fillRow(1), psdhost::kHostBadRow);
  EXPECT_EQ(converter.fillRow(-1), psdhost::kHostBadRow);
}

// ---- the streamed load ------------------------------------------------------

// Keeps what a streamed load hands on; fails on request.
struct Recorder final : psdhost::RowConsumer {
  // Lets a test tell whether the load got as far as `begin`, and lets `row` check that it was
  // called exactly once before the pixels.
  int begins = 0;
  psdhost::LoadedImage image;
  std::vector<Bytes> rows;
  int32_t beginResult = FLT_OK;
  // The default -1 matches no row, since rows are numbered from 0.
  int32_t failAtRow = -1;
  int32_t failWith = FLT_OK;

  int32_t begin(const psdhost::LoadedImage& i) override {
    EXPECT_TRUE(rows.empty()) << "begin after a row";
    ++begins;
    image = i;
    return beginResult;
  }
  int32_t row(const uint8_t* pixels, int32_t y) override {
    EXPECT_EQ(begins, 1);
    // The number of rows kept so far is the next row expected, so a skipped, repeated or reordered
    // row fails here.
    EXPECT_EQ(y, int32_t(rows.size()));
    // The refused row is not stored, so `rows` holds just those accepted before it.
    if (y == failAtRow) return failWith;
    // The bytes are copied out for the comparison after the load. Their extent comes from `image`,
    // which is why `begin` has to run first.
    rows.push_back(psdhosttest::rowBytes(image, pixels));
    return FLT_OK;
  }
};

class StreamTest : public psdhosttest::ModuleFileTest {
 protected:
  // Writes the file, describes it and streams it into *r.
  int32_t stream(const testpsd::PsdFile& f, Recorder* r, int64_t* lastDone = nullptr) {
    psdhost::PsdDescription d;
    const int32_t described = writeAndDescribe(f, &d);
    if (described != FLT_OK) return described;
    return psdhosttest::streamPsd(*module_, path_, d, r, [lastDone](int64_t done, int64_t) {
      if (lastDone != nullptr) *lastDone = done;
    });
  }
};

struct StreamCase {
  const char* name;
  testpsd::PsdFile file;
  PixelFormat format;
  std::vector<Bytes> rows;  // as the consumer gets them
};

// Replaces the pixel planes of a prepared file. A plane holds one channel for the whole image, its
// rows one after another; `colorModeData` is overwritten too, with nothing by default.
testpsd::PsdFile withPlanes(testpsd::PsdFile f, std::vector<Bytes> planes,
                            Bytes colorModeData = {}) {
  f.planes = std::move(planes);
  f.colorModeData = std::move(colorModeData);
  return f;
}

// 256 colours, entry i = (i, 255 - i, i / 2), stored as three planes.
Bytes rampPalette() {
  // The planes are red, green and blue of 256 bytes each. Entry 200 is therefore spread over bytes
  // 200, 456 and 712, with the values 200, 55 and 100.
  Bytes planes(768);
  for (int i = 0; i < 256; ++i) {
    planes[size_t(i)] = uint8_t(i);
    planes[size_t(256 + i)] = uint8_t(255 - i);
    planes[size_t(512 + i)] = uint8_t(i / 2);
  }
  return planes;
}

std::vector<StreamCase> streamCases() {
  using testpsd::shape;
  // The first five arguments of `shape` are mode, depth, channels, rows and columns. The planes
  // list whole channels, while the expected rows are interleaved: planes {1,2}, {3,4}, {5,6},
  // {7,8} for two rows of one pixel give {1,3,5,7} and {2,4,6,8}.
  return {
      // 10 pixels a row: two bytes, the second half used.
      {"bitmap",
       withPlanes(shape(0, 1, 1, 2, 10, 1), {{0xF0, 0xC0, 0x0F, 0x40}}),
       PixelFormat::kBit1,
       {{0xF0, 0xC0}, {0x0F, 0x40}}},
      {"indexed",
       withPlanes(shape(2, 8, 1, 2, 3, 1), {{7, 0, 255, 1, 2, 3}}, rampPalette()),
       PixelFormat::kIndexed8,
       {{7, 0, 255}, {1, 2, 3}}},
      // Only the grey channel of two.
      {"grey with alpha",
       withPlanes(shape(1, 8, 2, 2, 2, 0), {{1, 2, 3, 4}, {9, 9, 9, 9}}),
       PixelFormat::kGray8,
       {{1, 2}, {3, 4}}},
      // High byte first, red, green, blue.
      {"rgb16",
       withPlanes(shape(3, 16, 3, 2, 1, 1),
                  {{0xA1, 0xA2, 0xA3, 0xA4}, {0xB1, 0xB2, 0xB3, 0xB4}, {0xC1, 0xC2, 0xC3, 0xC4}}),
       PixelFormat::kRgb16,
       {{0xA1, 0xA2, 0xB1, 0xB2, 0xC1, 0xC2}, {0xA3, 0xA4, 0xB3, 0xB4, 0xC3, 0xC4}}},
      // Five channels: the fourth is alpha, the fifth never read.
      {"rgba of five channels",
       withPlanes(shape(3, 8, 5, 2, 1, 0), {{1, 2}, {3, 4}, {5, 6}, {7, 8}, {9, 9}}),
       PixelFormat::kRgba8,
       {{1, 3, 5, 7}, {2, 4, 6, 8}}},
  };
}

TEST_F(StreamTest, HandsOnEveryRowInOrderAfterThePalette) {
  for (const StreamCase& c : streamCases()) {
    SCOPED_TRACE(c.name);
    Recorder r;
    int64_t lastDone = 0;
    // A failed load leaves nothing worth comparing, so this assertion ends the test; the trace
    // names the case.
    ASSERT_EQ(stream(c.file, &r, &lastDone), FLT_OK);
    EXPECT_EQ(r.begins, 1);
    EXPECT_EQ(r.image.width, c.file.columns);
    EXPECT_EQ(r.image.height, c.file.rows);
    EXPECT_EQ(r.image.format, c.format);
    EXPECT_EQ(r.rows, c.rows);
    EXPECT_EQ(lastDone, c.file.rows);
    if (c.format == PixelFormat::kBit1) {
      // In a PSD bitmap a 0 bit is white and a 1 bit black, hence white as the first entry.
      EXPECT_EQ(r.image.palette, (std::vector<Rgb>{kWhite, kBlack}));
    } else if (c.format == PixelFormat::kIndexed8) {
      // The size is asserted first because the lines below index up to entry 255.
      ASSERT_EQ(r.image.palette.size(), 256u);
      EXPECT_EQ(r.image.palette[0], (Rgb{0, 255, 0}));
      EXPECT_EQ(r.image.palette[200], (Rgb{200, 55, 100}));
      EXPECT_EQ(r.image.palette[255], (Rgb{255, 0, 127}));
    } else {
      EXPECT_TRUE(r.image.palette.empty());
    }
  }
}

// The consumer's own code must come back unchanged, whether it fails at `begin` or in the middle
// of the rows.
TEST_F(StreamTest, AConsumerFailureEndsTheLoadWithItsResult) {
  const testpsd::PsdFile file = withPlanes(testpsd::shape(1, 8, 1, 3, 2, 1), {{1, 2, 3, 4, 5, 6}});
  Recorder atRow;
  atRow.failAtRow = 1;
  atRow.failWith = psdhost::kHostOutputFailed;
  EXPECT_EQ(stream(file, &atRow), psdhost::kHostOutputFailed);
  // Row 0 is kept and row 1 refused. Had the load gone on, row 2 would have been recorded as {5,
  // 6} and failed this check.
  EXPECT_EQ(atRow.rows, (std::vector<Bytes>{{1, 2}}));
  Recorder atBegin;
  atBegin.beginResult = psdhost::kHostOutOfMemory;
  EXPECT_EQ(stream(file, &atBegin), psdhost::kHostOutOfMemory);
  EXPECT_EQ(atBegin.begins, 1);
  // A failure in `begin` must stop the load before the first row.
  EXPECT_TRUE(atBegin.rows.empty());
}

TEST(DimensionsTest, OneCheckAtTheEdgesOfWhatAFileHolds) {
  struct Case {
    int64_t width;
    int64_t height;
    int32_t expected;
  };
  const int64_t most = psdhost::kMaxDimension;
  for (const Case& c :
       {Case{0, 1, psdhost::kHostEmptyImage}, Case{1, 0, psdhost::kHostEmptyImage},
        Case{-1, 5, psdhost::kHostEmptyImage}, Case{1, 1, FLT_OK}, Case{most, most, FLT_OK},
        Case{most + 1, 1, psdhost::kHostTooLarge}, Case{1, most + 1, psdhost::kHostTooLarge},
        Case{int64_t(1) << 40, 1, psdhost::kHostTooLarge}}) {
    EXPECT_EQ(psdhost::checkDimensions(c.width, c.height), c.expected)
        << c.width << " x " << c.height;
  }
}

TEST_F(StreamTest, RefusalsComeBeforeBeginAndACorruptRowAfterTheRowsBeforeIt) {
  Recorder empty;
  // Three rows of no columns: an image with no pixels is refused even though its mode and depth
  // are supported.
  EXPECT_EQ(stream(testpsd::shape(1, 8, 1, 3, 0, 1), &empty), psdhost::kHostEmptyImage);
  Recorder unsupported;
  // RGB with two channels has no pixel format, the same rule that `loadFormat` follows.
  EXPECT_EQ(stream(withPlanes(testpsd::shape(3, 8, 2, 1, 1, 0), {{1}, {2}}), &unsupported),
            psdhost::kHostUnsupportedLayout);
  EXPECT_EQ(empty.begins + unsupported.begins, 0);
  // Row 2 of 3 ends before it is whole.
  testpsd::PsdFile corrupt = testpsd::shape(1, 8, 1, 3, 4, 1);
  // These are PackBits runs: a control byte of 0xFD repeats the next byte 4 times, 0xFE 3 times.
  // The first two rows fill their 4 columns, and the last yields just 3 bytes.
  corrupt.codedRows = {{{0xFD, 7}, {0xFD, 8}, {0xFE, 9}}};
  Recorder r;
  EXPECT_EQ(stream(corrupt, &r), FLT_E_DECODE);
  EXPECT_EQ(r.begins, 1);
  // Rows decoded before the corrupt one have already been handed on, so a consumer must be ready
  // to discard partial output when the load fails.
  EXPECT_EQ(r.rows, (std::vector<Bytes>{{7, 7, 7, 7}, {8, 8, 8, 8}}));
}

// The info record is what fltInfo reported and nothing the load relies on: a
// description whose record is empty, as a refused query leaves it, loads
// from the file facts alone.
TEST_F(StreamTest, TheLoadTakesTheGeometryFromTheFileFactsNotTheInfoRecord) {
  const testpsd::PsdFile file = withPlanes(testpsd::shape(1, 8, 1, 2, 3, 0), {{1, 2, 3, 4, 5, 6}});
  psdhost::PsdDescription d;
  ASSERT_EQ(writeAndDescribe(file, &d), FLT_OK);
  d.info = FilterFileInfo{};
  Recorder r;
  ASSERT_EQ(psdhosttest::streamPsd(*module_, path_, d, &r), FLT_OK);
  EXPECT_EQ(r.image.width, 3);
  EXPECT_EQ(r.image.height, 2);
  EXPECT_EQ(r.rows, (std::vector<Bytes>{{1, 2, 3}, {4, 5, 6}}));
}

// Raw data by the compression word 0; every other word is read as
// run-length, as the module reads it.
TEST(MinimumImageDataBytes, FollowsTheCompressionWordOfTheFileFacts) {
  psdhost::FileFacts f;
  f.channels = 5;  // four used
  f.depth = 8;
  f.width = 300;
  f.height = 2;
  const struct {
    int32_t word;
    int64_t bytes;
  } cases[] = {
      {0, 4 * 2 * 300},
      // The table (2 bytes per stored channel row), then a 2-byte packet per
      // 128 bytes of each used channel row.
      {1, 2 * 5 * 2 + 4 * 2 * 2 * 3},
      {2, 2 * 5 * 2 + 4 * 2 * 2 * 3},
  };
  for (const auto& c : cases) {
    f.compression = c.word;
    EXPECT_EQ(psdhost::minimumImageDataBytes(f), c.bytes) << "word " << c.word;
  }
  f.compression = 0;
  f.depth = 16;
  EXPECT_EQ(psdhost::minimumImageDataBytes(f), 4 * 2 * 600);
}

// The section scanner learns the same layout whether the fields are pulled
// one at a time or the bytes pass in chunks of any size, and it places the
// compression word after the layer and mask section.
TEST(SectionScanner, PulledOrSeenInChunksGivesTheLayout) {
  testpsd::PsdFile layered = testpsd::shape(3, 8, 3, 1, 1);
  layered.colorModeData = Bytes(5, 7);
  layered.imageResources = testpsd::resource(1005, testpsd::resolutionInfo(72 << 16, 72 << 16));
  layered.layerInfo = testpsd::layerSection(true, 2, {{"Mtrn", {}}});
  layered.planes = {{1}, {2}, {3}};
  testpsd::PsdFile bare = testpsd::shape(1, 8, 1, 1, 1);  // every section empty
  bare.planes = {{9}};
  for (const testpsd::PsdFile& file : {layered, bare}) {
    const Bytes bytes = testpsd::build(file);
    psdhost::SectionScanner pulled;
    while (!pulled.done()) pulled.take(bytes.data() + pulled.fieldAt());
    const psdhost::SectionLayout& l = pulled.layout();
    const int64_t layerAt =
        26 + 4 + int64_t(file.colorModeData.size()) + 4 + int64_t(file.imageResources.size()) + 4;
    EXPECT_EQ(l.colorModeData.begin, 30);
    EXPECT_EQ(l.colorModeData.length, int64_t(file.colorModeData.size()));
    EXPECT_EQ(l.resources.length, int64_t(file.imageResources.size()));
    EXPECT_EQ(l.layerSection.begin, layerAt);
    EXPECT_EQ(l.layerSection.length, int64_t(file.layerInfo.size()));
    EXPECT_EQ(l.compressionOffset, layerAt + int64_t(file.layerInfo.size()));
    EXPECT_EQ(bytes.size(), size_t(l.compressionOffset) + 2 + file.planes.size());
    if (file.layerInfo.empty()) {
      EXPECT_EQ(l.layerInfo.begin, -1);
    } else {
      EXPECT_EQ(l.layerInfo.begin, layerAt + 4);
      EXPECT_EQ(l.layerInfo.length, int64_t(psdhost::be32(bytes.data() + layerAt)));
    }
    for (size_t chunk : {size_t(1), size_t(3), size_t(7), bytes.size()}) {
      SCOPED_TRACE(chunk);
      psdhost::SectionScanner seen;
      for (size_t at = 0; at < bytes.size(); at += chunk) {
        seen.see(bytes.data() + at, std::min(chunk, bytes.size() - at), int64_t(at));
      }
      ASSERT_TRUE(seen.done());
      EXPECT_EQ(seen.layout().layerInfo.begin, l.layerInfo.begin);
      EXPECT_EQ(seen.layout().layerInfo.length, l.layerInfo.length);
      EXPECT_EQ(seen.layout().resources.begin, l.resources.begin);
      EXPECT_EQ(seen.layout().compressionOffset, l.compressionOffset);
    }
  }
}

// The record as psdtool writes it: fields in the order added, text as
// valid UTF-8 and escaped, numbers to ten significant digits, records and
// lists nested.
TEST(InfoRecord, WritesItsFieldsInOrderAsJson) {
  psdhost::InfoRecord inner;
  inner.number("x", 72.0).number("y", 72 + 1 / 65536.0);
  psdhost::InfoRecord r;
  r.text("file", "a \"b\"\\\n\xff.psd")
      .integer("width", -3)
      .flag("composite", false)
      .texts("notes", {"one", "\xc3\xa9"})
      .texts("none", {})
      .record("resolution", std::move(inner));
  EXPECT_EQ(psdhost::toJson(r),
            "{\"file\": \"a \\\"b\\\"\\\\\\u000a\xef\xbf\xbd.psd\", \"width\": -3, "
            "\"composite\": false, \"notes\": [\"one\", \"\xc3\xa9\"], \"none\": [], "
            "\"resolution\": {\"x\": 72, \"y\": 72.00001526}}");
  ASSERT_EQ(r.fields().size(), 6u);
  EXPECT_EQ(r.fields()[0].text, "a \"b\"\\\n\xef\xbf\xbd.psd");
  EXPECT_EQ(r.fields()[5].record->fields()[1].number, 72.00001526);
  // An overlong form, a surrogate and a cut sequence are not UTF-8: each of
  // their seven bytes becomes U+FFFD.
  std::string replaced;
  for (int i = 0; i < 7; ++i) replaced += "\xef\xbf\xbd";
  EXPECT_EQ(psdhost::validUtf8("\xc0\xaf\xed\xa0\x80\xe2\x82"), replaced);
}

// The one table: every code of the module's header is in it, and no two
// entries share a code, a name or a message.
TEST(ResultCodes, OneEntryForEveryCodeWithItsOwnNameAndMessage) {
  // The module's codes, as psdfilter.h defines them.
  const int32_t moduleCodes[] = {FLT_OK,      FLT_E_DECODE,     FLT_E_MEMORY,  FLT_E_SEEK,
                                 FLT_E_WRITE, FLT_E_READ,       FLT_E_NO_NAME, FLT_E_FORMAT,
                                 FLT_E_OPEN,  FLT_E_COLOR_MODE, FLT_E_CREATE,  FLT_E_BITS};
  for (int32_t code : moduleCodes) EXPECT_NE(psdhost::findResultCode(code), nullptr) << code;
  std::set<int32_t> codes;
  std::set<std::string> names;
  std::set<std::string> messages;
  for (const psdhost::ResultCode& c : psdhost::resultCodes()) {
    EXPECT_TRUE(codes.insert(c.code).second) << "shared code: " << c.code;
    EXPECT_TRUE(names.insert(c.name).second) << "shared name: " << c.name;
    EXPECT_TRUE(messages.insert(c.message).second) << "shared message: " << c.message;
    EXPECT_EQ(psdhost::resultMessage(c.code), c.message);
    EXPECT_EQ(c.failure == psdhost::FailureClass::kNone, c.code == FLT_OK) << c.name;
  }
  EXPECT_EQ(psdhost::resultCodes().front().code, FLT_OK);
  EXPECT_EQ(psdhost::findResultCode(42), nullptr);
  EXPECT_EQ(psdhost::resultMessage(42), "unexpected result 42");
  EXPECT_EQ(psdhost::resultClass(42), psdhost::FailureClass::kOther);
  // The load and the save give FLT_E_FORMAT and FLT_E_BITS other meanings.
  using psdhost::Operation;
  EXPECT_NE(psdhost::resultMessage(FLT_E_FORMAT, Operation::kLoad),
            psdhost::resultMessage(FLT_E_FORMAT));
  EXPECT_EQ(psdhost::resultClass(FLT_E_FORMAT), psdhost::FailureClass::kNotPsd);
  EXPECT_EQ(psdhost::resultClass(FLT_E_FORMAT, Operation::kLoad), psdhost::FailureClass::kDamaged);
  EXPECT_NE(psdhost::resultMessage(FLT_E_BITS, Operation::kLoad),
            psdhost::resultMessage(FLT_E_BITS, Operation::kSave));
  EXPECT_EQ(psdhost::resultMessage(FLT_E_READ, Operation::kLoad),
            psdhost::resultMessage(FLT_E_READ));
}

// The walk over the global layer mask info and the tagged blocks that both
// the description and the layer reader make: each way it ends, the padding
// that writers leave uncounted between blocks (up to three bytes) and a
// visit that stops it.
TEST(SectionTailWalk, PassesTheMaskAndFindsPaddedBlocks) {
  using End = psdhost::SectionTailWalk::End;
  const std::string mask0("\0\0\0\0", 4);
  const std::string a("8BIMabcd\0\0\0\2xy", 14);
  const std::string b("8B64efgh\0\0\0\0", 12);
  struct Case {
    const char* name;
    std::string tail;
    int64_t readable;  // reads of bytes past this fail
    bool stopAtFirst;  // the visit asks to stop after the first block
    End end;
    int64_t at;
    std::vector<std::string> keys;
    uint32_t length;  // the length the walk ended on
  };
  const Case cases[] = {
      {"blocks padded by 0 and 3 bytes",
       std::string("\0\0\0\2mm", 6) + a + std::string(3, '\0') + b,
       1000,
       false,
       End::kDone,
       35,
       {"abcd", "efgh"},
       0},
      {"fewer than 4 bytes", std::string("\0\0\0", 3), 1000, false, End::kDone, 0, {}, 0},
      {"a visit that stops", mask0 + a + b, 1000, true, End::kDone, 4, {"abcd"}, 2},
      {"four bytes of padding",
       mask0 + a + std::string(4, '\0') + b,
       1000,
       false,
       End::kTrailing,
       18,
       {"abcd"},
       2},
      {"bytes that are no block",
       mask0 + std::string(12, 'x'),
       1000,
       false,
       End::kTrailing,
       4,
       {},
       0},
      {"a mask past the end",
       std::string("\0\0\0\144", 4) + std::string(16, 'x'),
       1000,
       false,
       End::kMaskTooLong,
       0,
       {},
       100},
      {"a mask length unread", mask0 + a, 0, false, End::kMaskCutShort, 0, {}, 0},
      {"a block past the end",
       mask0 + "8BIMabcd" + std::string("\0\0\0\62", 4),
       1000,
       false,
       End::kBlockTooLong,
       4,
       {},
       50},
      {"a block unread", mask0 + a, 4, false, End::kBlockCutShort, 4, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The tail lies at offset 100 of the file, as it would after the layer info.
    const int64_t base = 100;
    const int64_t end = base + int64_t(c.tail.size());
    const auto read = [&](int64_t at, uint8_t* out, size_t n) {
      if (at < base || int64_t(n) > end - at || at + int64_t(n) - base > c.readable) return false;
      std::memcpy(out, c.tail.data() + (at - base), n);
      return true;
    };
    std::vector<std::string> keys;
    const auto visit = [&](const uint8_t* key, int64_t dataAt, uint32_t length) {
      keys.emplace_back(reinterpret_cast<const char*>(key), 4);
      EXPECT_EQ(c.tail.substr(size_t(dataAt - base) - 12, 4).substr(0, 2), "8B");
      EXPECT_LE(dataAt + int64_t(length), end);
      return !c.stopAtFirst;
    };
    const psdhost::SectionTailWalk w = psdhost::walkLayerSectionTail(read, base, end, visit);
    EXPECT_EQ(int(w.end), int(c.end));
    EXPECT_EQ(w.at, base + c.at);
    EXPECT_EQ(keys, c.keys);
    EXPECT_EQ(w.length, c.length);
    if (c.end == End::kBlockTooLong) {
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(w.key), 4), "abcd");
    }
  }
}

// The copy of a pipe: the whole of a PSD input up to the limit, the header
// alone of anything else, and a refusal of an input that goes on past the
// limit (the copy itself ending there), for either extent.
TEST(InputCopy, EndsAtTheHeaderOfANonPsdInputAndRefusesOneBeyondTheLimit) {
  constexpr int64_t kLimit = 64;
  // A grey PSD header whose colour-mode data says 1000 bytes.
  std::string psd("8BPS\0\1\0\0\0\0\0\0\0\1\0\0\0\1\0\0\0\1\0\10\0\1\0\0\3\350", 30);
  struct Case {
    const char* name;
    psdhost::InputCopy::Extent extent;
    std::string input;
    bool copied;      // create() succeeds
    size_t copySize;  // the bytes in the copy, the input's first ones
  };
  using E = psdhost::InputCopy::Extent;
  const Case cases[] = {
      {"psd up to the limit", E::kWhole, psd + std::string(kLimit - 30, 'x'), true, kLimit},
      {"psd past the limit", E::kWhole, psd + std::string(kLimit - 29, 'x'), false, kLimit},
      {"zeros", E::kWhole, std::string(1000, '\0'), true, psdhost::kHeaderBytes},
      {"text", E::kWhole, std::string(1000, 'a'), true, psdhost::kHeaderBytes},
      {"shorter than a header", E::kWhole, "8BP", true, 3},
      {"sections past the limit", E::kDescription, psd + std::string(1000, 'x'), false, kLimit},
      {"zeros described", E::kDescription, std::string(1000, '\0'), true, psdhost::kHeaderBytes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], c.input.data(), c.input.size()), ssize_t(c.input.size()));
    ::close(fds[1]);
    psdhost::InputCopy copy;
    std::string error;
    EXPECT_EQ(copy.create("/dev/fd/" + std::to_string(fds[0]), c.extent, &error, kLimit), c.copied)
        << error;
    ::close(fds[0]);
    EXPECT_EQ(copy.tooLarge(), !c.copied);
    EXPECT_FALSE(copy.writeFailed());
    if (!c.copied) {
      EXPECT_EQ(error, psdhost::resultMessage(psdhost::kHostInputTooLarge));
    }
    std::ifstream in(copy.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes, c.input.substr(0, c.copySize));
  }
  EXPECT_EQ(psdhost::resultClass(psdhost::kHostInputTooLarge), psdhost::FailureClass::kUnsupported);
}

// The copy of an input already open (the gdk-pixbuf loader's device): read
// from where the descriptor stands, left open, with the same header stop
// and limit as the copy of a name. /dev/zero is a device that never ends.
TEST(InputCopy, CopiesADescriptorFromWhereItStands) {
  constexpr int64_t kLimit = 64;
  const std::string psd("8BPS\0\1\0\0\0\0\0\0\0\1\0\0\0\1\0\0\0\1\0\10\0\1", 26);
  struct Case {
    const char* name;
    std::string skipped;  // read before the copy starts
    std::string input;
    bool copied;
    std::string copy;
  };
  const std::string more(100, 'x');
  const Case cases[] = {
      {"a psd file after what was read", "ab", psd + "tail", true, psd + "tail"},
      {"past the limit", "", psd + more, false, (psd + more).substr(0, kLimit)},
      {"no psd header", "", more, true, more.substr(0, psdhost::kHeaderBytes)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const std::string all = c.skipped + c.input;
    ASSERT_EQ(::write(fds[1], all.data(), all.size()), ssize_t(all.size()));
    ::close(fds[1]);
    char skipped[8];
    ASSERT_EQ(::read(fds[0], skipped, c.skipped.size()), ssize_t(c.skipped.size()));
    psdhost::InputCopy copy;
    std::string error;
    EXPECT_EQ(copy.create(fds[0], psdhost::InputCopy::Extent::kWhole, &error, kLimit), c.copied)
        << error;
    EXPECT_EQ(copy.tooLarge(), !c.copied);
    EXPECT_NE(::fcntl(fds[0], F_GETFD), -1) << "the descriptor is left open";
    ::close(fds[0]);
    std::ifstream in(copy.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes, c.copy);
  }
  const int zero = ::open("/dev/zero", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(zero, 0);
  psdhost::InputCopy copy;
  std::string error;
  EXPECT_TRUE(copy.create(zero, psdhost::InputCopy::Extent::kWhole, &error)) << error;
  ::close(zero);
  EXPECT_EQ(std::filesystem::file_size(copy.path()), psdhost::kHeaderBytes);
}

// makeUnnamedFile's roads: the memory file; the temporary folder's unnamed
// file (O_TMPFILE) where the system has no memory file (ENOSYS) or refuses
// its flags (EINVAL); the failure itself for any other reason, and where the
// folder's file cannot be made either. Each file made reads back what was
// written, is reopened by the name the module is given, and leaves no name
// in the folder.
int gMemoryFileCalls = 0;
int gMemoryFileErrno = 0;
int failingMemoryFile(const char*, unsigned) {
  ++gMemoryFileCalls;
  errno = gMemoryFileErrno;
  return -1;
}

TEST(UnnamedFile, TheMemoryFileElseTheTemporaryFoldersUnnamedFile) {
  namespace fs = std::filesystem;
  const fs::path folder =
      fs::temp_directory_path() / ("psdhost-unnamed-" + std::to_string(::getpid()));
  fs::create_directory(folder);
  const char* kept = std::getenv("TMPDIR");
  const std::string keptValue = kept != nullptr ? kept : "";
  struct Case {
    const char* name;
    int memoryErrno;  // 0: the system's memfd_create
    fs::path tmpdir;
    int error;         // 0: a file is made
    const char* road;  // what the descriptor's link begins with
  };
  const std::string inFolder = (fs::canonical(folder) / "").string();
  const Case cases[] = {
      {"memory file", 0, folder, 0, "/memfd:psdfilter"},
      {"no memfd_create", ENOSYS, folder, 0, inFolder.c_str()},
      {"flags refused", EINVAL, folder, 0, inFolder.c_str()},
      {"no descriptors left", EMFILE, folder, EMFILE, ""},
      {"neither", ENOSYS, folder / "missing", ENOENT, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::setenv("TMPDIR", c.tmpdir.c_str(), 1);
    gMemoryFileCalls = 0;
    gMemoryFileErrno = c.memoryErrno;
    errno = 0;
    const int fd = c.memoryErrno == 0 ? psdhost::makeUnnamedFile()
                                      : psdhost::makeUnnamedFile(&failingMemoryFile);
    const int error = errno;
    EXPECT_EQ(gMemoryFileCalls, c.memoryErrno == 0 ? 0 : 1);
    if (c.error != 0) {
      EXPECT_EQ(fd, -1);
      EXPECT_EQ(error, c.error);
    } else {
      ASSERT_GE(fd, 0) << std::strerror(error);
      char link[4096] = {};
      ASSERT_GT(::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link - 1),
                0);
      EXPECT_EQ(std::string(link).rfind(c.road, 0), 0u) << link;
      EXPECT_EQ(::fcntl(fd, F_GETFD), FD_CLOEXEC);
      const std::string text = "written by descriptor, read by name";
      ASSERT_EQ(::write(fd, text.data(), text.size()), ssize_t(text.size()));
      const std::string path = psdhost::reopenablePath(fd);
      ASSERT_FALSE(path.empty());
      std::ifstream in(path, std::ios::binary);
      const std::string back((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
      EXPECT_EQ(back, text);
      ::close(fd);
    }
    EXPECT_TRUE(fs::is_empty(folder)) << "a name was left in the folder";
  }
  if (kept != nullptr) {
    ::setenv("TMPDIR", keptValue.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  fs::remove_all(folder);
}

// Hosts other than psdtool have no --bits option: no host's message names it.
TEST(ResultCodes, NoMessageNamesAnOptionOfOneHost) {
  for (const psdhost::ResultCode& c : psdhost::resultCodes()) {
    EXPECT_EQ(std::string(c.message).find("--"), std::string::npos) << c.message;
  }
}

// A save's failure with the errno of the call that failed.
TEST(PlainFailure, CarriesTheErrnoInTheFailureAndItsMessage) {
  const psdhost::Failure f = psdhost::plainFailure(FLT_E_WRITE, psdhost::Operation::kSave, ENOSPC);
  EXPECT_EQ(f.failure, psdhost::FailureClass::kCannotWrite);
  EXPECT_EQ(f.error, ENOSPC);
  EXPECT_EQ(f.message, "cannot write the output file (disk full?) (" +
                           std::string(std::strerror(ENOSPC)) + ")");
  EXPECT_EQ(psdhost::plainFailure(psdhost::kHostTooManyColours, psdhost::Operation::kSave).message,
            "more than 256 colours do not fit in 8 bits");
}

// The sentence every host (psdtool, the pixbuf loader, the Python binding)
// gives for a failed describe or load: the reader's facts before the
// module's code, each row a rule that wins over the rows below it.
TEST(FailureMessage, TheFileFactsBeforeTheResultCode) {
  using psdhost::FileProblem;
  using psdhost::Operation;
  struct Case {
    const char* name;
    int32_t code;
    Operation operation;
    FileProblem problem;
    const char* problemText;
    int32_t compression;
    int16_t colorMode;
    int openErrno;
    const char* expected;
    psdhost::FailureClass failure;
  };
  using F = psdhost::FailureClass;
  const Case cases[] = {
      {"open with errno", FLT_E_OPEN, Operation::kInfo, FileProblem::kNone, "", 1, 3, ENOENT,
       "cannot open (No such file or directory)", F::kCannotOpen},
      {"open without errno", FLT_E_OPEN, Operation::kInfo, FileProblem::kNone, "", 1, 3, 0,
       "cannot open the file for reading", F::kCannotOpen},
      {"unreadable beats the code", FLT_E_FORMAT, Operation::kInfo, FileProblem::kUnreadable,
       "cannot read (Input/output error)", 1, 3, 0, "cannot read (Input/output error)",
       F::kCannotOpen},
      {"too short", FLT_E_READ, Operation::kLoad, FileProblem::kShortHeader,
       "not a PSD file (too short)", 0, 0, 0, "not a PSD file (too short)", F::kNotPsd},
      {"bad signature", FLT_E_FORMAT, Operation::kInfo, FileProblem::kBadSignature,
       "not a PSD file (bad signature)", 0, 0, 0, "not a PSD file (bad signature or version)",
       F::kNotPsd},
      {"version 2", FLT_E_FORMAT, Operation::kInfo, FileProblem::kBadVersion,
       "not a PSD file: a large document (version 2), which is not read", 1, 3, 0,
       "not a PSD file: a large document (version 2), which is not read", F::kNotPsd},
      {"sections", psdhost::kHostBadFile, Operation::kInfo, FileProblem::kBadSection,
       "image resource 1039 claims 9 bytes, 4 left in the section", 1, 3, 0,
       "inconsistent PSD sections: image resource 1039 claims 9 bytes, 4 left in the section",
       F::kDamaged},
      {"colour mode the host reads", FLT_E_COLOR_MODE, Operation::kInfo, FileProblem::kNone, "", 1,
       4, 0,
       "unsupported colour mode CMYK in its information query; the host reads the file through "
       "the loader",
       F::kUnsupported},
      {"colour mode nobody reads", FLT_E_COLOR_MODE, Operation::kInfo, FileProblem::kNone, "", 1, 5,
       0,
       "unsupported colour mode 5 (Bitmap, Grayscale, Indexed, RGB, CMYK, Multichannel, "
       "Duotone and Lab are read)",
       F::kUnsupported},
      {"colour mode of a broken file", FLT_E_COLOR_MODE, Operation::kInfo, FileProblem::kTruncated,
       "truncated before the image data (no compression word)", 1, 4, 0,
       "truncated before the image data (no compression word)", F::kDamaged},
      {"layout of an unknown mode", psdhost::kHostUnsupportedLayout, Operation::kLoad,
       FileProblem::kNone, "", 1, 6, 0,
       "unsupported colour mode 6 (Bitmap, Grayscale, Indexed, RGB, CMYK, Multichannel, "
       "Duotone and Lab are read)",
       F::kUnsupported},
      {"layout of a known mode not read", psdhost::kHostUnsupportedLayout, Operation::kLoad,
       FileProblem::kNone, "", 1, 4, 0, "unsupported PSD layout (CMYK, depth 8, 3 channels)",
       F::kUnsupported},
      {"ZIP whatever the code", FLT_E_DECODE, Operation::kLoad, FileProblem::kNone, "", 3, 3, 0,
       "ZIP-compressed image data is not supported", F::kUnsupported},
      {"cut before the image data", FLT_E_READ, Operation::kLoad, FileProblem::kTruncated,
       "truncated before the image data (no compression word)", 1, 3, 0,
       "truncated before the image data (no compression word)", F::kDamaged},
      {"cut inside the image data", FLT_E_READ, Operation::kLoad, FileProblem::kNone, "", 1, 3, 0,
       "truncated inside the image data (short read)", F::kDamaged},
      {"rows not written", psdhost::kHostOutputFailed, Operation::kLoad, FileProblem::kNone, "", 2,
       3, 0, "the rows could not be written out", F::kCannotWrite},
      {"the code's own", FLT_E_DECODE, Operation::kLoad, FileProblem::kNone, "", 1, 3, 0,
       "corrupt image data (a run-length row does not decode)", F::kDamaged},
  };
  for (const Case& c : cases) {
    psdhost::PsdDescription d;
    d.file.colorMode = c.colorMode;
    d.file.depth = 8;
    d.file.channels = 3;
    d.openErrno = c.openErrno;
    d.file.problem = c.problem;
    d.file.problemText = c.problemText;
    d.file.compression = c.compression;
    d.file.colorMode = c.colorMode;
    EXPECT_EQ(psdhost::failureMessage(c.code, d, c.operation), c.expected) << c.name;
    const psdhost::Failure f = psdhost::classifyFailure(c.code, d, c.operation);
    EXPECT_EQ(f.failure, c.failure) << c.name;
    EXPECT_EQ(f.code, c.code) << c.name;
    EXPECT_EQ(f.error, c.openErrno) << c.name;
  }
  // The errno of a read that failed travels with the failure.
  psdhost::PsdDescription unreadable;
  unreadable.file.problem = FileProblem::kUnreadable;
  unreadable.file.problemText = "cannot read (Input/output error)";
  unreadable.file.readErrno = EIO;
  EXPECT_EQ(psdhost::classifyFailure(FLT_E_READ, unreadable, Operation::kInfo).error, EIO);
  // Saved without a composite, whatever its compression.
  psdhost::PsdDescription zip;
  zip.file.compression = 2;
  EXPECT_EQ(psdhost::classifyFailure(psdhost::kHostNoComposite, zip, Operation::kLoad).failure,
            F::kNoComposite);
}

}  // namespace

// ---- image resources added to the module's output -------------------------------

class ResourcesTest : public psdhosttest::ModuleFileTest {};

TEST_F(ResourcesTest, ASavedFileGetsTheProfileAndResolutionBackFromItsDescription) {
  psdhost::Bitmap source(300, 5, PixelFormat::kRgb8);  // more than one row of the module's
  for (int32_t y = 0; y < source.height(); ++y)
    for (size_t i = 0; i < source.stride(); ++i) source.row(y)[i] = uint8_t(i * 7 + size_t(y));
  psdhost::ImageResources resources;
  resources.iccProfile = {1, 2, 3, 4, 5};  // odd: padded
  resources.resolution = psdhost::Resolution{300u << 16, (72u << 16) + 32768, 1, 1};
  int error = -1;
  ASSERT_EQ(psdhost::savePsd(*module_, source, path_, 24, {}, resources, &error), FLT_OK);
  EXPECT_EQ(error, 0);
  psdhost::PsdDescription d;
  ASSERT_EQ(psdhost::describePsd(*module_, path_, &d), FLT_OK);
  EXPECT_EQ(d.file.iccProfile, resources.iccProfile);
  ASSERT_TRUE(d.file.resolution.has_value());
  EXPECT_EQ(d.file.resolution->horizontal, 300u << 16);
  EXPECT_EQ(d.file.resolution->vertical, (72u << 16) + 32768);
  EXPECT_EQ(d.file.resourcesLength, psdhost::imageResourceBlocks(resources).size());
  // The image data moved up whole: the pixels are those of a save without
  // the resources.
  psdhost::Bitmap loaded;
  ASSERT_EQ(psdhosttest::displayPsdBitmap(*module_, path_, d, {}, &loaded), FLT_OK);
  for (int32_t y = 0; y < source.height(); ++y)
    EXPECT_EQ(0, std::memcmp(loaded.row(y), source.row(y), source.stride())) << y;
}

TEST(ImageResources, BlocksInNumberOrderPaddedToEvenLengths) {
  psdhost::ImageResources r;
  EXPECT_TRUE(r.empty());
  EXPECT_TRUE(psdhost::imageResourceBlocks(r).empty());
  r.iccProfile = {9};
  r.resolution = psdhost::Resolution{0x00010000, 0x00020000, 1, 1};
  const std::vector<uint8_t> expected = {
      '8', 'B', 'I', 'M', 0x03, 0xED, 0, 0, 0, 0, 0, 16,              // 1005, empty name, 16 bytes
      0,   1,   0,   0,   0,    1,    0, 1, 0, 2, 0, 0,  0, 1, 0, 1,  // 1.0 ppi, 2.0 ppi, inches
      '8', 'B', 'I', 'M', 0x04, 0x0F, 0, 0, 0, 0, 0, 1,               // 1039, 1 byte
      9,   0};
  EXPECT_EQ(psdhost::imageResourceBlocks(r), expected);
}

TEST(ImageResources, FailuresSayWhy) {
  psdhost::ImageResources r;
  r.iccProfile = {1, 2};
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("psdhost-resources-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto file = [&](const char* name, const std::vector<uint8_t>& bytes) {
    const std::string path = (dir / name).string();
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return path;
  };
  std::vector<uint8_t> header(26, 0);
  std::vector<uint8_t> withResources = header;
  withResources.insert(withResources.end(), {0, 0, 0, 0, 0, 0, 0, 2, 0, 0});
  struct Case {
    const char* name;
    std::string path;
    int error;
  } cases[] = {
      {"missing", (dir / "missing.psd").string(), ENOENT},
      {"a folder", dir.string(), EISDIR},
      {"shorter than a header", file("short.psd", {'8', 'B'}), 0},
      {"a colour-mode length past the end",
       file("long.psd",
            [&] {
              std::vector<uint8_t> b = header;
              b.insert(b.end(), {0, 0, 1, 0, 0, 0, 0, 0});
              return b;
            }()),
       0},
      {"resources already there", file("has.psd", withResources), 0},
  };
  for (const Case& c : cases) {
    int error = -1;
    EXPECT_EQ(psdhost::addImageResources(c.path, r, &error), FLT_E_WRITE) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
  }
  // Nothing to add: the file is not even opened.
  int error = -1;
  EXPECT_EQ(psdhost::addImageResources((dir / "missing.psd").string(), {}, &error), FLT_OK);
  EXPECT_EQ(error, 0);
  std::filesystem::remove_all(dir);
}
