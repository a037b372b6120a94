// fltInfo: the header checks, the reported values and what a failure leaves.
#include <cstring>

#include "psdfilter.h"
#include "read/info.h"
#include "tests/support/kernel_test.h"
#include "tests/support/psd_builder.h"

namespace {

using testpsd::Bytes;
using testpsd::PsdFile;

constexpr uint8_t kUntouched = 0xAB;

class InfoTest : public KernelTest {
 protected:
  // Runs fltInfo on the bytes; info starts filled with kUntouched.
  int32_t query(const Bytes& bytes) {
    kernel().setFile("in.psd", bytes);
    handle_ = kernel().openForHost("in.psd");
    std::memset(&info_, kUntouched, sizeof info_);
    FilterInfoRequest request{};
    request.fileHandle = handle_;
    request.fileInfo = &info_;
    return fltInfo(&request);
  }
  bool untouched(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    for (size_t i = 0; i < n; ++i)
      if (b[i] != kUntouched) return false;
    return true;
  }
  bool recordUntouched() { return untouched(&info_, sizeof info_); }

  int32_t handle_ = -1;
  FilterFileInfo info_{};
};

PsdFile header(int16_t mode, int16_t depth, int16_t channels, int32_t rows, int32_t cols) {
  return testpsd::shape(mode, depth, channels, rows, cols);
}

TEST_F(InfoTest, ReportsTheHeaderOfAGoodFile) {
  PsdFile f = header(3, 8, 3, 2, 3);
  f.compression = 1;
  EXPECT_EQ(query(testpsd::build(f)), FLT_OK);
  EXPECT_EQ(info_.format, FLT_FORMAT_PSD);
  EXPECT_EQ(info_.width, 3);
  EXPECT_EQ(info_.height, 2);
  EXPECT_EQ(info_.bitsPerPixel, 24);
  EXPECT_EQ(info_.imageSize, 24);
  EXPECT_STREQ(info_.compression, "Run Length");
  EXPECT_EQ(info_.infoZero1, 0);
  EXPECT_EQ(info_.infoZero2, 0);
  EXPECT_EQ(info_.complete, 1);
  // The handle stays open, positioned behind the compression word.
  EXPECT_EQ(kernel().count(fake::Service::Close), 0);
  EXPECT_EQ(kernelSeekFile(handle_, 0, FLT_SEEK_CUR), 40);
  EXPECT_EQ(kernel().liveBlocks(), 0u);
}

struct BitsCase {
  int16_t mode, depth, channels;
  int32_t width, height;
  int32_t bits, size;
};

TEST_F(InfoTest, BitsPerPixelAndImageSize) {
  const BitsCase cases[] = {
      {0, 1, 1, 10, 5, 1, 20},                  // Bitmap: 4 bytes a row
      {1, 8, 1, 3, 1, 8, 4},                    // Grayscale
      {1, 16, 1, 3, 1, 8, 4},                   // Grayscale of depth 16 still reports 8
      {1, 8, 2, 3, 1, 8, 4},                    // ... and so with a second channel
      {1, 8, 0, 3, 1, 8, 4},                    // ... and with none
      {2, 8, 1, 5, 2, 8, 16},                   // Indexed
      {3, 8, 3, 3, 2, 24, 24},                  // RGB
      {3, 8, 4, 1, 1, 32, 4},                   // RGB with alpha
      {3, 8, 7, 1, 1, 32, 4},                   // more than 4 channels count as 4
      {3, 16, 3, 1, 1, 48, 8},                  // RGB of depth 16
      {3, 8, 0, 9, 9, 0, 0},                    // no channels
      {3, 8, 3, 0, 7, 24, 0},                   // width 0
      {3, 8, 3, 7, 0, 24, 0},                   // height 0
      {-1, 8, 2, 4, 1, 16, 8},                  // mode 0xFFFF is negative: general rule
      {3, 8, -2, 4, 1, -16, 0},                 // channels 0xFFFE stays negative, not 4
      {3, 8, 3, 30000, 30000, 24, 0},           // 2.7e9 bytes: does not fit, 0
      {3, 8, 3, 50000, 15000, 24, 0},           // row fits, size does not
      {3, 8, 3, 20000, 20000, 24, 1200000000},  // fits
      {3, 8, 3, -5, 2, 24, 0},                  // negative width
      {3, 8, 3, 5, -2, 24, 0},                  // negative height
  };
  for (const BitsCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << " depth " << c.depth << " channels "
                                    << c.channels << " " << c.width << "x" << c.height);
    ASSERT_EQ(query(testpsd::build(header(c.mode, c.depth, c.channels, c.height, c.width))),
              FLT_OK);
    EXPECT_EQ(info_.bitsPerPixel, c.bits);
    EXPECT_EQ(info_.imageSize, c.size);
  }
}

TEST_F(InfoTest, RefusalsLeaveTheRecordUntouched) {
  Bytes good = testpsd::build(header(3, 8, 3, 1, 1));
  struct Case {
    const char* what;
    Bytes bytes;
    int32_t result;
  };
  Bytes lower = good;
  std::memcpy(lower.data(), "8bps", 4);
  Bytes version2 = good;
  version2[5] = 2;
  Bytes mode4 = good;
  mode4[25] = 4;
  Bytes mode9 = good;
  mode9[25] = 9;
  const Case cases[] = {
      {"empty file", {}, FLT_E_READ},
      {"29 bytes", Bytes(good.begin(), good.begin() + 29), FLT_E_READ},
      {"lower-case signature", lower, FLT_E_FORMAT},
      {"version 2 (large document)", version2, FLT_E_FORMAT},
      {"colour mode 4 (CMYK)", mode4, FLT_E_COLOR_MODE},
      {"colour mode 9 (Lab)", mode9, FLT_E_COLOR_MODE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(query(c.bytes), c.result);
    EXPECT_TRUE(recordUntouched());
  }
}

TEST_F(InfoTest, ShortSectionsFailAfterTheDimensionsAreFilled) {
  PsdFile f = header(1, 8, 1, 4, 6);
  f.colorModeData = Bytes(5, 1);
  f.imageResources = Bytes(3, 2);
  f.layerInfo = Bytes(7, 3);
  const Bytes full = testpsd::build(f);
  // Cut right after each section length, and one byte into the compression word.
  const size_t lengthsEnd[] = {30 + 5 + 2, 30 + 5 + 4 + 3 + 2, full.size() - 1};
  for (size_t cut : lengthsEnd) {
    SCOPED_TRACE(cut);
    EXPECT_EQ(query(Bytes(full.begin(), full.begin() + long(cut))), FLT_E_READ);
    EXPECT_EQ(info_.format, FLT_FORMAT_PSD);
    EXPECT_EQ(info_.width, 6);
    EXPECT_EQ(info_.height, 4);
    EXPECT_EQ(info_.bitsPerPixel, 8);
    EXPECT_EQ(info_.imageSize, 32);
    EXPECT_EQ(info_.infoZero1, 0);
    EXPECT_EQ(info_.infoZero2, 0);
    EXPECT_TRUE(untouched(info_.compression, sizeof info_.compression));
    EXPECT_TRUE(untouched(&info_.complete, sizeof info_.complete));
  }
  EXPECT_EQ(query(full), FLT_OK);
  EXPECT_TRUE(untouched(info_.compression, sizeof info_.compression));  // raw: left as given
}

TEST_F(InfoTest, SkipsSectionsAndNamesEveryNonZeroCompression) {
  for (uint16_t compression : {1, 2, 3, 0x8000}) {
    PsdFile f = header(2, 8, 1, 1, 1);
    f.colorModeData = Bytes(768, 9);
    f.imageResources = Bytes(12, 0);
    f.layerInfo = Bytes(1, 0);
    f.compression = compression;
    EXPECT_EQ(query(testpsd::build(f)), FLT_OK);
    EXPECT_STREQ(info_.compression, "Run Length");
    EXPECT_EQ(kernelSeekFile(handle_, 0, FLT_SEEK_CUR), 40 + 768 + 12 + 1);
  }
}

TEST_F(InfoTest, EmptySectionsAreNotSeeked) {
  ASSERT_EQ(query(testpsd::build(header(1, 8, 1, 1, 1))), FLT_OK);
  // One seek to the start, then reads only: header, two lengths, compression word.
  std::vector<fake::Service> expected = {fake::Service::Open, fake::Service::Seek,
                                         fake::Service::Read, fake::Service::Read,
                                         fake::Service::Read, fake::Service::Read};
  EXPECT_EQ(kernel().services(), expected);
  EXPECT_EQ(kernel().calls().back().amount, 2);
}

TEST_F(InfoTest, SectionLengthPastTheEndIsNoticedAsAShortRead) {
  PsdFile f = header(1, 8, 1, 1, 1);
  Bytes bytes = testpsd::build(f);
  for (uint8_t top : {0x7F, 0x80, 0xFF}) {  // about 2 GiB; 2 GiB and more (negative if signed)
    bytes[26] = top;
    EXPECT_EQ(query(bytes), FLT_E_READ);
    EXPECT_EQ(info_.width, 1);
    EXPECT_TRUE(untouched(&info_.complete, sizeof info_.complete));
  }
}

}  // namespace
