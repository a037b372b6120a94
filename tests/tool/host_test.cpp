// The host library on its own: the row sink's reading of interleaved rows
// and the source converter's rows and palettes, without the module.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <vector>

#include "fltkernel.h"
#include "host/bitmap.h"
#include "host/load.h"
#include "host/result.h"
#include "host/save.h"

namespace {

using psdhost::Bitmap;
using psdhost::Conversion;
using psdhost::PixelFormat;
using psdhost::Rgb;
using Bytes = std::vector<uint8_t>;

struct SinkCase {
  const char* name;
  PixelFormat format;
  int16_t channels;
  int16_t depth;
  int32_t width;
  Bytes row;       // as the loader delivers it
  Bytes expected;  // the bitmap's row 0
  int32_t bytesPerLine;
};

class RowSinkTest : public ::testing::TestWithParam<SinkCase> {};

TEST_P(RowSinkTest, AssemblesTheInterleavedRow) {
  const SinkCase& c = GetParam();
  Bitmap bitmap(c.width, 2, c.format);
  int64_t lastDone = 0;
  psdhost::RowSink sink(&bitmap, c.channels, c.depth,
                        [&](int64_t done, int64_t) { lastDone = done; });
  EXPECT_EQ(sink.bytesPerLine(), c.bytesPerLine);
  Bytes row = c.row;
  row.resize(size_t(c.bytesPerLine), 0xEE);  // bytes past the row are never looked at
  EXPECT_EQ(psdhost::RowSink::callback(reinterpret_cast<intptr_t>(&sink), nullptr, row.data(), 7, 1,
                                       1, 0),
            FLT_OK);
  EXPECT_EQ(Bytes(bitmap.row(1), bitmap.row(1) + bitmap.stride()), c.expected);
  EXPECT_EQ(Bytes(bitmap.row(0), bitmap.row(0) + bitmap.stride()), Bytes(bitmap.stride(), 0));
  EXPECT_EQ(lastDone, 2);
  EXPECT_EQ(sink.accept(row.data(), 2), psdhost::kHostBadRow);
  EXPECT_EQ(sink.accept(row.data(), -1), psdhost::kHostBadRow);
}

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
      std::string n = info.param.name;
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
    d.colorMode = c.mode;
    d.depth = c.depth;
    d.channels = c.channels;
    EXPECT_EQ(psdhost::loadFormat(d), c.format)
        << "mode " << c.mode << " depth " << c.depth << " channels " << c.channels;
  }
}

// ---- the source converter --------------------------------------------------

Bitmap rgbImage(const std::vector<Rgb>& pixels) {
  Bitmap b(int32_t(pixels.size()), 1, PixelFormat::kRgb8);
  for (size_t i = 0; i < pixels.size(); ++i) {
    b.row(0)[3 * i] = pixels[i].red;
    b.row(0)[3 * i + 1] = pixels[i].green;
    b.row(0)[3 * i + 2] = pixels[i].blue;
  }
  return b;
}

Bitmap bitImage(Rgb zero, Rgb one, uint8_t bits, int32_t width) {
  Bitmap b(width, 1, PixelFormat::kBit1);
  b.row(0)[0] = bits;
  b.palette() = {zero, one};
  return b;
}

struct Prepared {
  int32_t result;
  Bytes row;
  BitmapDescriptor* converted = nullptr;
  PaletteBlock* palette = nullptr;
};

Prepared prepareAndFetch(psdhost::SourceConverter& converter, int32_t bits, size_t rowBytes) {
  Prepared p;
  uint8_t* rowBuffer = reinterpret_cast<uint8_t*>(1);  // the module gives no initial value
  p.converted = reinterpret_cast<BitmapDescriptor*>(1);
  p.palette = reinterpret_cast<PaletteBlock*>(1);
  p.result = converter.prepare(bits, &p.converted, &rowBuffer, &p.palette);
  if (p.result != FLT_OK) {
    EXPECT_EQ(p.converted, nullptr);
    EXPECT_EQ(rowBuffer, nullptr);
    EXPECT_EQ(p.palette, nullptr);
    return p;
  }
  EXPECT_EQ(converter.fillRow(0), FLT_OK);
  p.row.assign(rowBuffer, rowBuffer + rowBytes);
  return p;
}

const Rgb kBlack{0, 0, 0}, kWhite{255, 255, 255}, kRed{200, 0, 0}, kBlue{0, 0, 180};

TEST(SourceConverter, EightBitGreyGetsTheKernelGreyPalette) {
  Bitmap grey(3, 1, PixelFormat::kGray8);
  grey.row(0)[0] = 7;
  grey.row(0)[2] = 250;
  const Bitmap greyRgb = rgbImage({{7, 7, 7}, {0, 0, 0}, {250, 250, 250}});
  Bitmap grey16(3, 1, PixelFormat::kGray16);
  grey16.row(0)[0] = 7;
  grey16.row(0)[1] = 0xFF;  // low bytes are dropped
  grey16.row(0)[4] = 250;
  for (const Bitmap* source : std::vector<const Bitmap*>{&grey, &greyRgb, &grey16}) {
    psdhost::SourceConverter converter(*source);
    const Prepared p = prepareAndFetch(converter, 8, 3);
    ASSERT_EQ(p.result, FLT_OK);
    EXPECT_EQ(converter.conversion(), Conversion::kGrey8);
    EXPECT_EQ(kernelIsGrayBitmap(p.converted), 1);
    EXPECT_EQ(p.converted->bitsPerPixel, 8);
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
  EXPECT_EQ(p.converted->colorCount, 3);
  EXPECT_EQ(p.row, (Bytes{1, 0, 1, 2}));  // blue < red < white
  const PaletteEntry* e = p.palette->entries;
  EXPECT_EQ((Bytes{e[0].red, e[0].green, e[0].blue}), (Bytes{0, 0, 180}));
  EXPECT_EQ((Bytes{e[1].red, e[1].green, e[1].blue}), (Bytes{200, 0, 0}));
  EXPECT_EQ((Bytes{e[2].red, e[2].green, e[2].blue}), (Bytes{255, 255, 255}));
  EXPECT_EQ(kernelPaletteCount(p.converted->palette), 256);
}

TEST(SourceConverter, MoreThan256ColoursAreRefusedForEightBits) {
  std::vector<Rgb> pixels;
  for (int i = 0; i < 257; ++i) pixels.push_back(Rgb{uint8_t(i), uint8_t(i / 2), 1});
  const Bitmap source = rgbImage(pixels);
  psdhost::SourceConverter converter(source);
  EXPECT_EQ(prepareAndFetch(converter, 8, 0).result, psdhost::kHostTooManyColours);
  pixels.pop_back();
  const Bitmap fits = rgbImage(pixels);
  psdhost::SourceConverter fitting(fits);
  EXPECT_EQ(prepareAndFetch(fitting, 8, 0).result, FLT_OK);
}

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
  EXPECT_EQ(p.palette->entries[1].blue, 180);
}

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
  EXPECT_EQ(p.row, (Bytes{0b01010011, 0b10000000}));
  EXPECT_EQ(p.palette->entries[0].red, 0);
  EXPECT_EQ(p.palette->entries[1].red, 255);
  // A PSD Bitmap (entry 0 white) comes out the same way round.
  const Bitmap psdBitmap = bitImage(kWhite, kBlack, 0b10100000, 3);
  psdhost::SourceConverter again(psdBitmap);
  EXPECT_EQ(prepareAndFetch(again, 1, 1).row, (Bytes{0b01000000}));
}

TEST(SourceConverter, TwentyFourBitsFromEveryFormat) {
  Bitmap indexed(2, 1, PixelFormat::kIndexed8);
  indexed.palette() = {kRed, kBlue};
  indexed.row(0)[0] = 1;
  Bitmap rgba(2, 1, PixelFormat::kRgba8);
  const uint8_t rgbaRow[] = {0, 0, 180, 9, 200, 0, 0, 9};
  std::copy(rgbaRow, rgbaRow + 8, rgba.row(0));
  const Bitmap mono = bitImage(kBlue, kRed, 0b01000000, 2);
  for (const Bitmap* source : std::vector<const Bitmap*>{&indexed, &rgba, &mono}) {
    psdhost::SourceConverter converter(*source);
    const Prepared p = prepareAndFetch(converter, 24, 6);
    ASSERT_EQ(p.result, FLT_OK);
    EXPECT_EQ(p.row, (Bytes{0, 0, 180, 200, 0, 0})) << psdhost::formatName(source->format());
    EXPECT_EQ(p.converted->palette, 0);
  }
}

TEST(SourceConverter, ReleaseFreesTheKernelPaletteAndRefusesLaterRows) {
  const Bitmap source = rgbImage({kRed, kBlue});
  psdhost::SourceConverter converter(source);
  Prepared p = prepareAndFetch(converter, 8, 2);
  ASSERT_EQ(p.result, FLT_OK);
  const intptr_t palette = p.converted->palette;
  ASSERT_EQ(kernelPaletteCount(palette), 256);
  uint8_t* rowBuffer = nullptr;
  BitmapDescriptor descriptor = source.descriptor();
  descriptor.hostData = reinterpret_cast<intptr_t>(&converter);
  psdhost::SourceConverter::releaseCallback(&descriptor, &p.converted, nullptr, &rowBuffer,
                                            &p.palette);
  EXPECT_EQ(converter.releaseCount(), 1);
  EXPECT_EQ(kernelPaletteCount(palette), -1);
  EXPECT_EQ(p.converted, nullptr);
  EXPECT_EQ(converter.fillRow(0), psdhost::kHostBadRow);
}

TEST(SourceConverter, RefusesRowsOutsideTheImageAndOddBits) {
  const Bitmap source = rgbImage({kRed});
  psdhost::SourceConverter converter(source);
  EXPECT_EQ(prepareAndFetch(converter, 4, 0).result, psdhost::kHostBadBits);
  ASSERT_EQ(prepareAndFetch(converter, 24, 3).result, FLT_OK);
  EXPECT_EQ(converter.fillRow(1), psdhost::kHostBadRow);
  EXPECT_EQ(converter.fillRow(-1), psdhost::kHostBadRow);
}

TEST(ResultMessage, EveryCodeHasItsOwnMessage) {
  const int32_t codes[] = {FLT_E_DECODE,
                           FLT_E_MEMORY,
                           FLT_E_SEEK,
                           FLT_E_WRITE,
                           FLT_E_READ,
                           FLT_E_NO_NAME,
                           FLT_E_FORMAT,
                           FLT_E_OPEN,
                           FLT_E_COLOR_MODE,
                           FLT_E_CREATE,
                           FLT_E_BITS,
                           psdhost::kHostUnsupportedLayout,
                           psdhost::kHostTooManyColours,
                           psdhost::kHostBadRow,
                           psdhost::kHostNoPalette,
                           psdhost::kHostOutOfMemory,
                           psdhost::kHostEmptyImage,
                           psdhost::kHostBadBits,
                           psdhost::kHostTooLarge,
                           psdhost::kHostOutputFailed};
  std::set<std::string> seen;
  for (int32_t code : codes) {
    const std::string m = psdhost::resultMessage(code);
    EXPECT_EQ(m.find("unexpected"), std::string::npos) << code;
    EXPECT_TRUE(seen.insert(m).second) << "shared message: " << m;
  }
  EXPECT_EQ(psdhost::resultMessage(FLT_E_FORMAT), "not a PSD file (bad signature or version)");
  EXPECT_EQ(psdhost::resultMessage(42), "unexpected result 42");
  // The load and the save give FLT_E_FORMAT and FLT_E_BITS other meanings.
  using psdhost::Operation;
  EXPECT_NE(psdhost::resultMessage(FLT_E_FORMAT, Operation::kLoad),
            psdhost::resultMessage(FLT_E_FORMAT));
  EXPECT_NE(psdhost::resultMessage(FLT_E_BITS, Operation::kLoad),
            psdhost::resultMessage(FLT_E_BITS, Operation::kSave));
  EXPECT_EQ(psdhost::resultMessage(FLT_E_READ, Operation::kLoad),
            psdhost::resultMessage(FLT_E_READ));
}

}  // namespace
