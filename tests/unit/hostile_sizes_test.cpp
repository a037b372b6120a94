// Files that claim enormous sizes, or whose lengths point past the end or
// wrap around: each is refused or fails quickly, with no allocation and no
// number of kernel calls proportional to what the file claims.
#include <algorithm>

#include "read/psd_header.h"
#include "read/rle_rows.h"
#include "tests/support/loader_fixture.h"

namespace {

using testload::Bytes;
using testload::LoaderTest;
using testload::PsdFile;

// Only the front of a file that claims channels x rows x columns of depth
// bits: the header, empty sections, the compression word and `extra` bytes.
Bytes claim(int16_t mode, int16_t depth, int16_t channels, int32_t rows, int32_t columns,
            uint16_t compression, size_t extra) {
  Bytes b = testpsd::build(testpsd::shape(mode, depth, channels, rows, columns, compression));
  b.insert(b.end(), extra, 0x11);
  return b;
}

class HostileSizesTest : public LoaderTest {
 protected:
  int64_t largestAlloc() {
    int64_t largest = 0;
    for (const fake::Call& c : kernel().calls())
      if (c.service == fake::Service::Alloc) largest = std::max(largest, c.amount);
    return largest;
  }
};

TEST_F(HostileSizesTest, EnormousClaimsFailQuicklyWithBoundedAllocations) {
  struct Case {
    const char* what;
    Bytes bytes;
    int32_t result;
  };
  const Case cases[] = {
      {"RGB 30000 x 30000, run-length, table cut short", claim(3, 8, 3, 30000, 30000, 1, 1000),
       FLT_E_READ},
      {"RGB 20000 x 30000, raw, planes missing", claim(3, 8, 3, 30000, 20000, 0, 1000), FLT_E_READ},
      {"56 channels of depth 32, 30000 x 30000", claim(3, 32, 56, 30000, 30000, 1, 64), FLT_E_READ},
      {"Grayscale 1 x 2^31-1 rows", claim(1, 8, 1, INT32_MAX, 1, 1, 10), FLT_E_FORMAT},
      {"width 2^31-1 at depth 8", claim(1, 8, 1, 1, INT32_MAX, 1, 10), FLT_E_FORMAT},
      {"70000 pixels at depth 32, run-length, rows cut short", claim(1, 32, 1, 2, 70000, 1, 10),
       FLT_E_READ},
      {"raw planes ending past 2 GiB", claim(3, 8, 4, 30000, 30000, 0, 10), FLT_E_FORMAT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kernel().reset();
    rows_.clear();
    const psdfilter::PsdHeader h = psdfilter::psdParseHeader(c.bytes.data());
    // The host sizes its row from the header, capped where the row does not fit.
    const int64_t row = (int64_t{h.depth} * h.columns + 7) / 8 * std::min<int>(h.channels, 4);
    bitmap_ = BitmapDescriptor{};
    bitmap_.bitsPerPixel = 8;
    bitmap_.height = h.rows;
    bitmap_.bytesPerLine = int32_t(std::min<int64_t>(row, 1 << 20));
    EXPECT_EQ(load(c.bytes), c.result);
    EXPECT_TRUE(rows_.empty());
    // At most the host's own row and the capped coded-row buffer.
    EXPECT_LE(largestAlloc(),
              std::max<int64_t>(bitmap_.bytesPerLine, psdfilter::kPsdCodedRowBufferCap));
    // The work is bounded by the bytes the file has, not by what it claims.
    EXPECT_LT(kernel().calls().size(), 1200u);
    expectNoLeaks();
  }
}

TEST_F(HostileSizesTest, WidthsAPsdFileCanHaveKeepTheUsualCodedRowBuffer) {
  // 8192 and 16000 pixels at depth 32: (2 x 32 x columns + 7) / 8 bytes, below the cap.
  for (int32_t columns : {8192, 16000}) {
    SCOPED_TRACE(columns);
    kernel().reset();
    const PsdFile f = testload::image(1, 32, 1, 1, columns, 1);
    describe(f);
    EXPECT_EQ(load(testpsd::build(f)), FLT_OK);
    expectRows(f);
    std::vector<int64_t> allocs;
    for (const fake::Call& c : kernel().calls())
      if (c.service == fake::Service::Alloc) allocs.push_back(c.amount);
    ASSERT_FALSE(allocs.empty());
    EXPECT_EQ(allocs.front(), 8 * int64_t{columns});
  }
}

TEST_F(HostileSizesTest, ByteCountsSummingPast2GiBFailAsATruncatedFile) {
  // Four channels of 20000 rows, every count 65535: channel 1's coded rows
  // would begin at 1.3 GB and channel 2's past 2^31.
  PsdFile f = testpsd::shape(3, 8, 4, 20000, 30000, 1);
  f.countTable.assign(size_t(4) * 20000, 0xFFFF);
  f.codedRows = {{}};  // counts only: no coded bytes follow
  describe(f);
  EXPECT_EQ(load(testpsd::build(f)), FLT_E_READ);
  EXPECT_TRUE(rows_.empty());
  EXPECT_LE(largestAlloc(),
            std::max<int64_t>(bitmap_.bytesPerLine, psdfilter::kPsdCodedRowBufferCap));
  expectNoLeaks();
}

TEST_F(HostileSizesTest, SectionLengthsPastTheEndOrWrappingFailAsShortReads) {
  // Past the end; past what a 32-bit position reaches; 2 GiB and more
  // (negative as a signed length, which would move backwards).
  for (uint32_t length : {0x00100000u, 0x7FFFFFF0u, 0xFFFFFFF0u, 0x80000000u}) {
    SCOPED_TRACE(length);
    kernel().reset();
    PsdFile f = testload::image(1, 8, 1, 2, 3, 1);
    Bytes b = testpsd::build(f);
    for (size_t at : {size_t(26), size_t(34)}) {  // colour-mode data, image resources
      Bytes patched = b;
      for (int i = 0; i < 4; ++i) patched[at + size_t(i)] = uint8_t(length >> (24 - 8 * i));
      describe(f);
      EXPECT_EQ(load(patched), FLT_E_READ);
      EXPECT_TRUE(rows_.empty());
      EXPECT_LT(kernel().calls().size(), 100u);
      expectNoLeaks();
    }
  }
}

}  // namespace
