// fltLoad on files and requests the layout does not allow for: every such
// case is refused or loaded without a stray access, and cleans up in full.
// Also every failable kernel call of a load failed in turn.
#include <random>

#include "psdfilter.h"
#include "tests/support/loader_fixture.h"

namespace {

using fake::Service;
using testload::image;
using testload::LoaderTest;
using testpsd::Bytes;
using testpsd::PsdFile;

using testload::kRaw;
using testload::kRle;

std::vector<int64_t> allocationSizes() {
  std::vector<int64_t> sizes;
  for (const fake::Call& c : fake::FakeKernel::instance().calls())
    if (c.service == Service::Alloc) sizes.push_back(c.amount);
  return sizes;
}

TEST_F(LoaderTest, ShortOneBitRowsGrowTheCodedRowBuffer) {
  // 1 to 4 pixels get a 1-byte buffer; their shortest coded row takes 2.
  for (int32_t columns = 1; columns <= 8; ++columns) {
    SCOPED_TRACE(testing::Message() << columns << " pixels");
    kernel().reset();
    const PsdFile f = image(0, 1, 1, 3, columns, kRle);
    describe(f);
    ASSERT_EQ(load(testpsd::build(f)), FLT_OK);
    expectRows(f);
    if (columns <= 4) {
      // Grown once, through the kernel: freed, then allocated at 2 bytes.
      EXPECT_EQ(allocationSizes(), (std::vector<int64_t>{1, 4, 2}));
    } else {
      EXPECT_EQ(allocationSizes(), (std::vector<int64_t>{2, 4}));
    }
    expectCleanup(true);
  }
}

TEST_F(LoaderTest, PaddedCodedRowsLoad) {
  // A valid coding need not be the shortest: no-op packets make this row of
  // 2 bytes 9 bytes long, more than the 4-byte buffer.
  PsdFile f = image(1, 8, 1, 2, 2, kRle);
  f.planes = {{1, 2, 3, 3}};
  f.codedRows = {{{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01, 1, 2}, {0xFF, 3}}};
  describe(f);
  ASSERT_EQ(load(testpsd::build(f)), FLT_OK);
  expectRows(f);
  EXPECT_EQ(allocationSizes(), (std::vector<int64_t>{4, 4, 9}));
  expectCleanup(true);
}

TEST_F(LoaderTest, FailedGrowthIsAMemoryFailure) {
  const PsdFile f = image(0, 1, 1, 3, 3, kRle);
  describe(f);
  kernel().setFile("in.psd", testpsd::build(f));
  kernel().failNth(Service::Alloc, 3);
  EXPECT_EQ(loadNamed("in.psd"), FLT_E_MEMORY);
  EXPECT_TRUE(rows_.empty());
  expectCleanup(true);  // close, release, free the row buffer: no data buffer is held
  EXPECT_EQ(kernel().calls().back().service, Service::Free);
  EXPECT_EQ(kernel().count(Service::Free), 2);
}

TEST_F(LoaderTest, ByteCountsAbove32767AreUnsigned) {
  // Two channels of two noisy rows of 40000 bytes: every coded row is
  // longer than 32767 bytes, so the located second channel and each next
  // row depend on the counts read as unsigned values.
  PsdFile f = image(1, 8, 2, 2, 40000, kRle);
  std::mt19937 random(7);
  for (Bytes& plane : f.planes)
    for (uint8_t& b : plane) b = uint8_t(random());
  const Bytes bytes = testpsd::build(f);
  for (size_t i = 0; i < 4; ++i)
    ASSERT_GE(testpsd::codeRow(f.planes[i / 2].data() + (i % 2) * 40000, 40000).size(), 32768u);
  describe(f);
  ASSERT_EQ(load(bytes), FLT_OK);
  expectRows(f);
  expectCleanup(true);
}

TEST_F(LoaderTest, RowBufferTooShortForTheFilesRowIsRefused) {
  struct Case {
    const char* what;
    int16_t mode, depth, channels;
    int32_t columns, bytesPerLine;
    int32_t colorCount;
  };
  const Case cases[] = {
      // What a host sets up from the information query's 8 bits per pixel.
      {"Grayscale of depth 16", 1, 16, 1, 6, 8, 256},
      {"Grayscale with a second channel", 1, 8, 2, 6, 8, 256},
      {"RGB, one byte short", 3, 8, 3, 3, 8, 0},
      {"no row buffer", 3, 8, 3, 3, 0, 0},
      {"negative bytesPerLine", 0, 1, 1, 8, -4, 2},
  };
  for (const Case& c : cases) {
    for (uint16_t compression : {kRaw, kRle}) {
      SCOPED_TRACE(testing::Message() << c.what << ", compression " << compression);
      kernel().reset();
      const PsdFile f = image(c.mode, c.depth, c.channels, 2, c.columns, compression);
      describe(f);
      bitmap_.bytesPerLine = c.bytesPerLine;
      EXPECT_EQ(load(testpsd::build(f)), FLT_E_BITS);
      EXPECT_TRUE(rows_.empty());
      EXPECT_EQ(bitmap_.colorCount, c.colorCount);  // the colour fields are set
      EXPECT_EQ(kernel().count(Service::Alloc), 0);
      expectCleanup(true);
    }
  }
}

TEST_F(LoaderTest, RowBufferJustLongEnoughLoads) {
  for (uint16_t compression : {kRaw, kRle}) {
    SCOPED_TRACE(compression);
    // Exactly used channels x B bytes.
    kernel().reset();
    PsdFile f = image(3, 8, 3, 2, 3, compression);
    describe(f);
    bitmap_.bytesPerLine = 9;
    ASSERT_EQ(load(testpsd::build(f)), FLT_OK);
    expectRows(f);
    // Width 0: rows of no bytes fit a row buffer of none.
    kernel().reset();
    f = image(1, 8, 1, 2, 0, compression);
    describe(f);
    ASSERT_EQ(bitmap_.bytesPerLine, 0);
    ASSERT_EQ(load(testpsd::build(f)), FLT_OK);
    EXPECT_EQ(rows_.size(), 2u);
    expectCleanup(true);
  }
}

TEST_F(LoaderTest, HeadersWhoseSizesDoNotFitAreRefused) {
  struct Case {
    const char* what;
    int16_t channels, depth;
    int32_t rows, columns;
    uint16_t compression;
    int32_t result;
  };
  const Case cases[] = {
      {"no channels", 0, 8, 1, 1, kRaw, FLT_E_FORMAT},
      {"channels 0xFFFF", -1, 8, 1, 1, kRle, FLT_E_FORMAT},
      {"channels 0x8000", INT16_MIN, 8, 1, 1, kRaw, FLT_E_FORMAT},
      {"depth 0", 1, 0, 1, 1, kRle, FLT_E_FORMAT},
      {"depth 0xFFFF", 1, -1, 1, 1, kRaw, FLT_E_FORMAT},
      {"negative rows", 1, 8, -1, 1, kRle, FLT_E_FORMAT},
      {"negative columns", 1, 8, 1, -1, kRaw, FLT_E_FORMAT},
      {"depth x columns + 7 wraps", 1, 16, 1, 0x7FFFFFF0 / 8, kRaw, FLT_E_FORMAT},
      {"B x used channels wraps", 4, 8, 1, 0x20000000, kRaw, FLT_E_FORMAT},
      {"coded-row buffer size wraps", 1, 8, 1, 0x10000000, kRle, FLT_E_FORMAT},
      {"byte-count table ends past 2 GiB", 1, 8, 0x3FFFFFFC, 1, kRle, FLT_E_FORMAT},
      {"raw planes end past 2 GiB", 1, 8, 0x30000000, 3, kRaw, FLT_E_FORMAT},
      // The same sizes under the other coding fit; the file then comes short.
      {"a table past 2 GiB does not matter raw", 1, 8, 0x3FFFFFFC, 1, kRaw, FLT_E_READ},
      {"raw planes past 2 GiB do not matter coded", 1, 8, 0x30000000, 3, kRle, FLT_E_READ},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kernel().reset();
    PsdFile f;
    f.colorMode = 1;
    f.channels = c.channels;
    f.depth = c.depth;
    f.rows = c.rows;
    f.columns = c.columns;
    f.compression = c.compression;
    f.countTable = {1};  // no image data to speak of
    describe(f);
    bitmap_.height = 1;
    bitmap_.bytesPerLine = 64;
    EXPECT_EQ(load(testpsd::build(f)), c.result);
    EXPECT_TRUE(rows_.empty());
    if (c.result == FLT_E_FORMAT) {
      expectDescriptorUntouched();
      expectCleanup(false);
    } else {
      expectCleanup(true);
    }
  }
}

TEST_F(LoaderTest, HeightBeyondTheFilesRowsEndsAfterItsLastRow) {
  for (uint16_t compression : {kRaw, kRle}) {
    SCOPED_TRACE(compression);
    kernel().reset();
    const PsdFile f = image(3, 8, 2, 3, 4, compression);
    describe(f);
    bitmap_.height = 5;
    EXPECT_EQ(load(testpsd::build(f)), FLT_E_READ);
    expectRows(f);
    std::vector<int32_t> flags;
    for (const testload::Delivered& d : rows_) flags.push_back(d.flags);
    EXPECT_EQ(flags, (std::vector<int32_t>{7, 3, 3}));
    // Nothing of what follows channel 0's last row (or its last count) is read.
    EXPECT_EQ(callsAfterLastRow(), (std::vector<Service>{Service::Close, Service::ReleaseBitmap,
                                                         Service::Free, Service::Free}));
    expectCleanup(true);
  }
}

// Loads f with the n-th failable kernel call failing, for n from 1 until a
// load runs without a failure, and checks the result and the clean-up of
// every one.
class FailEveryCall : public LoaderTest {
 protected:
  void run(const PsdFile& f) {
    const Bytes bytes = testpsd::build(f);
    for (int n = 1;; ++n) {
      SCOPED_TRACE(testing::Message() << "failing failable call " << n);
      kernel().reset();
      describe(f);
      kernel().setFile("in.psd", bytes);
      kernel().failNthCall(n);
      const int32_t result = loadNamed("in.psd");
      const fake::Call* failed = nullptr;
      for (const fake::Call& c : kernel().calls())
        if (c.failed) failed = &c;
      if (failed == nullptr) {
        EXPECT_EQ(result, FLT_OK);
        expectRows(f);
        expectCleanup(true);
        break;
      }
      SCOPED_TRACE(testing::Message() << "failed " << fake::serviceName(failed->service) << "("
                                      << failed->amount << ", " << failed->mode << ")");
      const bool touched = bitmap_.rowOrder != testload::kHostRowOrder;
      if (!touched) expectDescriptorUntouched();
      expectCleanup(touched);
      // Rows delivered before the failure are the file's own.
      expectRows(f, rows_.size());
      switch (failed->service) {
        case Service::Open:
          EXPECT_EQ(result, FLT_E_OPEN);
          break;
        case Service::Read:  // every read is checked
          EXPECT_EQ(result, FLT_E_READ);
          break;
        case Service::Alloc:
          EXPECT_EQ(result, FLT_E_MEMORY);
          break;
        case Service::CreatePalette:
        case Service::CreateGrayPalette:  // stored unchecked
          EXPECT_EQ(result, FLT_OK);
          EXPECT_EQ(bitmap_.palette, 0);
          expectRows(f);
          break;
        case Service::Seek:
          if (failed->mode == FLT_SEEK_SET && failed->amount == 30) {
            EXPECT_EQ(result, FLT_E_SEEK);  // the Indexed palette
            EXPECT_TRUE(touched);
          } else if (failed->mode == FLT_SEEK_CUR && failed->amount == 0) {
            EXPECT_EQ(result, FLT_E_READ);  // the data start query
            EXPECT_FALSE(touched);
          } else {
            // Section skips, the raw rows' seeks and the run-length rows'
            // seeks (to a channel's counts, a row's count, its coded bytes):
            // the bytes that follow would be read from the wrong place.
            EXPECT_EQ(result, FLT_E_READ);
          }
          break;
        default:
          ADD_FAILURE() << "unexpected failed call " << fake::serviceName(failed->service);
      }
      ASSERT_LT(n, 500);
    }
  }
};

TEST_F(FailEveryCall, IndexedRaw) {
  run(image(2, 8, 1, 3, 4, kRaw));
}
TEST_F(FailEveryCall, IndexedRunLength) {
  run(image(2, 8, 1, 3, 4, kRle));
}
TEST_F(FailEveryCall, FiveChannelsRaw) {
  run(image(3, 8, 5, 2, 3, kRaw));
}
TEST_F(FailEveryCall, FiveChannelsRunLength) {
  run(image(3, 8, 5, 2, 3, kRle));
}
TEST_F(FailEveryCall, GrowingBitmapRunLength) {
  run(image(0, 1, 1, 2, 3, kRle));
}
TEST_F(FailEveryCall, GreyRawWithSections) {
  PsdFile f = image(1, 8, 1, 2, 3, kRaw);
  f.imageResources = Bytes(4, 0);
  f.layerInfo = Bytes(2, 0);
  run(f);
}

// Every byte of small good files patched to a few values: whatever comes of
// it, nothing is accessed out of bounds (the sanitizer build checks) and the
// clean-up runs in full.
TEST_F(LoaderTest, BytePatchedFilesCleanUp) {
  for (uint16_t compression : {kRaw, kRle}) {
    PsdFile f = image(3, 8, 3, 2, 3, compression);
    const Bytes good = testpsd::build(f);
    for (size_t at = 0; at < good.size(); ++at) {
      for (uint8_t value : {0x00, 0x01, 0x7F, 0x80, 0xFF}) {
        SCOPED_TRACE(testing::Message()
                     << "compression " << compression << ", byte " << at << " = " << int(value));
        kernel().reset();
        Bytes bytes = good;
        bytes[at] = value;
        describe(f);
        const int32_t result = load(bytes);
        EXPECT_TRUE(result == FLT_OK || result == FLT_E_DECODE || result == FLT_E_MEMORY ||
                    result == FLT_E_READ || result == FLT_E_FORMAT || result == FLT_E_BITS)
            << result;
        EXPECT_LE(rows_.size(), 2u);
        const bool touched = bitmap_.rowOrder != testload::kHostRowOrder;
        expectCleanup(touched);
        if (::testing::Test::HasFailure()) return;
      }
    }
  }
}

}  // namespace
