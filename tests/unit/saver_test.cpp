// fltSave: the files it writes byte for byte, the order in which it fetches
// rows, the callback contract, saveFlags, and the release order on every
// failure of the failure table.
#include <cstring>
#include <string>
#include <vector>

#include "fltkernel.h"
#include "psdfilter.h"
#include "tests/support/kernel_test.h"
#include "tests/support/psd_builder.h"
#include "tests/support/save_host.h"
#include "write/rle_encode.h"

namespace {

using fake::Service;
using testpsd::Bytes;
using testsave::SaveHost;
using Trace = std::vector<std::string>;

// Runs saves through a scripted host and a fake kernel, then checks the file left behind, the
// trace that interleaves host callbacks with kernel calls, and the host's own counters. save()
// builds the request and calls fltSave, the file readers fetch the result from the kernel, and
// expectCleanRelease() checks the callback contract and leaks. Tests that loop over cases reset
// the kernel before building each host, so call indices and files start afresh. Offsets follow
// from the layout: 30 bytes up to the palette, 768 palette bytes for Indexed only, 10 more bytes,
// then the table of 2-byte row counts, at 40 or 808.
class SaverTest : public KernelTest {
 protected:
  int32_t save(SaveHost& host) {
    request_ = host.request("out.psd");
    return fltSave(&request_);
  }
  const Bytes& file() { return kernel().file("out.psd"); }
  // A range that passes the end of the file gives an empty result, so a file that is too short
  // fails the caller's comparison instead of being read out of bounds.
  Bytes slice(size_t at, size_t n) {
    const Bytes& f = file();
    if (at + n > f.size()) return {};
    return Bytes(f.begin() + long(at), f.begin() + long(at + n));
  }
  // The coded row of channel c, row r (file order) of a file with the given
  // table offset, channel count and row count, decoded to n bytes.
  Bytes decodedRow(size_t table, int channels, int rows, int c, int r, size_t n) {
    const Bytes& f = file();
    // Coded rows have no offsets of their own: they lie back to back after the table, so a row is
    // found by adding up the counts before it. With 3 channels, 2 rows and the table at 40,
    // channel 1 row 1 is entry 3: its count is at 46 and its bytes start at 52 plus the first
    // three counts.
    size_t data = table + 2 * size_t(channels) * size_t(rows);
    const int entry = c * rows + r;
    for (int k = 0; k < entry; ++k) data += size_t(f[table + 2 * k] << 8 | f[table + 2 * k + 1]);
    const size_t count = size_t(f[table + 2 * entry] << 8 | f[table + 2 * entry + 1]);
    Bytes out;
    EXPECT_LE(data + count, f.size());
    // EXPECT_LE records a failure but does not stop, so this return is what keeps decodeRow from
    // reading past the file when a count is wrong.
    if (data + count > f.size()) return out;
    size_t used = 0;
    EXPECT_TRUE(testpsd::decodeRow(f.data() + data, count, n, &out, &used));
    EXPECT_EQ(used, count) << "coded row " << c << "," << r << " has bytes left over";
    return out;
  }
  // Holds for refused and failed saves as well as good ones: once prepareSource has been called,
  // releaseSource must follow exactly once. The UnsupportedBits test leaves it out because there
  // neither callback runs.
  void expectCleanRelease(const SaveHost& host) {
    EXPECT_EQ(host.prepares, 1);
    EXPECT_EQ(host.releases, 1);
    EXPECT_TRUE(host.pointersNullAtPrepare);
    EXPECT_TRUE(host.sameAddressesAtRelease);
    EXPECT_TRUE(host.argumentsAsExpected);
    expectNoLeaks();
  }

  // Kept as a member so that a test can look at what fltSave changed in the request, such as
  // saveFlags, after save() returns. Each save() overwrites it.
  FilterSaveRequest request_{};
};

// The twelve bytes that every expected file starts with. The channel count follows at offset 12,
// then height, width, depth and colour mode up to offset 26.
const Bytes kFront8BPS = {0x38, 0x42, 0x50, 0x53, 0x00, 0x01, 0, 0, 0, 0, 0, 0};

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST_F(SaverTest, GrayscaleFileByteForByteAndCallOrder) {
  SaveHost host(8, 3, 2);
  host.makeGray();
  host.setRow(0, {0x07, 0x07, 0x07});
  host.setRow(1, {0x01, 0x02, 0x03});
  ASSERT_EQ(save(host), FLT_OK);
  // The 50 bytes are 12 + 18 + 8 + 2 + 4 + 2 + 4. Row 0 is a run: 0xFE is -2 as a signed byte,
  // which means 3 copies of the next byte. Row 1 is literal: 0x02 announces 3 bytes as they stand.
  // Their coded sizes, 2 and 4, fill the table.
  const Bytes expected = cat({kFront8BPS,
                              {0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x03, 0x00,
                               0x08, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00},
                              Bytes(8, 0),
                              {0x00, 0x01},
                              {0x00, 0x02, 0x00, 0x04},
                              {0xFE, 0x07},
                              {0x02, 0x01, 0x02, 0x03}});
  ASSERT_EQ(expected.size(), 50u);
  EXPECT_EQ(file(), expected);
  // After the front, every row takes the same five steps: getRow, seek to the row's place, write
  // it, seek to its table entry, write the count. The count comes second because it is known only
  // once the row is coded.
  const Trace order = {"prepare", "alloc",    "open",     "isGrayBitmap", "write", "write",
                       "write",   "seek",     "getRow 0", "seek",         "write", "seek",
                       "write",   "getRow 1", "seek",     "write",        "seek",  "write",
                       "close",   "release",  "free"};
  EXPECT_EQ(host.trace(), order);
  // calls() holds kernel calls only, so its indices differ from those in the trace, which also has
  // prepare, getRow and release. Here 3 to 5 are the writes of the front and 6 is the first seek.
  const std::vector<fake::Call>& calls = kernel().calls();
  EXPECT_EQ(calls[0].amount, 6);  // encoding buffer: 2 x width
  EXPECT_EQ(calls[1].name, "out.psd");
  EXPECT_EQ(calls[1].mode, 0x8302);
  EXPECT_EQ(calls[1].permission, 0x80);
  EXPECT_EQ(calls[2].pointer, &host.converted);  // kernelIsGrayBitmap
  // The first coded row goes past the end of the file, then its count fills
  // the table's first entry.
  EXPECT_EQ(calls[6].amount, 0);  // position query
  EXPECT_EQ(calls[6].mode, FLT_SEEK_CUR);
  // The table for one channel of 2 rows takes 4 bytes from offset 40, so the first coded row
  // belongs at 44.
  EXPECT_EQ(calls[7].amount, 44);
  EXPECT_EQ(calls[9].amount, 40);
  EXPECT_EQ(request_.saveFlags, 0u);
  expectCleanRelease(host);
}

TEST_F(SaverTest, RgbFileByteForByte) {
  SaveHost host(24, 1, 1);
  host.setRow(0, {0x10, 0x20, 0x30});
  ASSERT_EQ(save(host), FLT_OK);
  const Bytes expected = cat({kFront8BPS,
                              {0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00,
                               0x08, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00},
                              Bytes(8, 0),
                              {0x00, 0x01},
                              {0x00, 0x02, 0x00, 0x02, 0x00, 0x02},
                              {0x00, 0x10, 0x00, 0x20, 0x00, 0x30}});
  ASSERT_EQ(expected.size(), 52u);
  EXPECT_EQ(file(), expected);
  // The file stores whole channels one after another while the host delivers interleaved pixels,
  // so the single row is fetched again for each of the three channels.
  EXPECT_EQ(host.rowsFetched, (std::vector<int32_t>{0, 0, 0}));
  EXPECT_EQ(kernel().count(Service::IsGrayBitmap), 0);
  expectCleanRelease(host);
}

// Sample x of channel c is byte 3 * x + c of the host's row. Row 1 has different values in each
// channel, so a wrong stride or start shows: channel 0 takes bytes 0, 3, 6 and 9, which are 9, 6,
// 3, 0.
TEST_F(SaverTest, RgbChannelsAreGatheredFromEveryPixel) {
  SaveHost host(24, 4, 2);
  host.setRow(0, {1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3});
  host.setRow(1, {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 0, 0});
  ASSERT_EQ(save(host), FLT_OK);
  EXPECT_EQ(decodedRow(40, 3, 2, 0, 0, 4), (Bytes{1, 1, 1, 1}));
  EXPECT_EQ(decodedRow(40, 3, 2, 1, 0, 4), (Bytes{2, 2, 2, 2}));
  EXPECT_EQ(decodedRow(40, 3, 2, 2, 0, 4), (Bytes{3, 3, 3, 3}));
  EXPECT_EQ(decodedRow(40, 3, 2, 0, 1, 4), (Bytes{9, 6, 3, 0}));
  EXPECT_EQ(decodedRow(40, 3, 2, 1, 1, 4), (Bytes{8, 5, 2, 0}));
  EXPECT_EQ(decodedRow(40, 3, 2, 2, 1, 4), (Bytes{7, 4, 1, 0}));
  expectCleanRelease(host);
}

// The file holds all reds, then all greens, then all blues, 256 bytes each, at 30, 286 and 542,
// while a palette entry stores blue first. Each colour gets its own formula so that swapped planes
// cannot pass, and the fourth byte, 0xEE, must not reach the file.
TEST_F(SaverTest, IndexedFileCarriesThePalettePlanes) {
  SaveHost host(8, 3, 2);  // no grey palette: kernelIsGrayBitmap answers 0
  for (int i = 0; i < 256; ++i)
    host.palette.entries[i] = PaletteEntry{uint8_t(i ^ 0x55), uint8_t(255 - i), uint8_t(i), 0xEE};
  host.setRow(0, {5, 5, 9});
  host.setRow(1, {0, 255, 0});
  ASSERT_EQ(save(host), FLT_OK);
  const Bytes& f = file();
  EXPECT_EQ(slice(24, 6), (Bytes{0x00, 0x02, 0x00, 0x00, 0x03, 0x00}));  // Indexed, 768
  for (int i = 0; i < 256; ++i) {
    ASSERT_EQ(f[30 + i], i);
    ASSERT_EQ(f[286 + i], 255 - i);
    ASSERT_EQ(f[542 + i], i ^ 0x55);
  }
  EXPECT_EQ(f[35], 5);          // entry 5: red
  EXPECT_EQ(f[291], 250);       // green
  EXPECT_EQ(f[547], 5 ^ 0x55);  // blue
  // The palette moves everything behind it by 768 bytes: the section lengths start at 30 + 768 =
  // 798 and the table at 808.
  EXPECT_EQ(slice(798, 10), (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x01}));
  EXPECT_EQ(slice(808, 4), (Bytes{0x00, 0x04, 0x00, 0x04}));
  // Two equal bytes at the start of a row do not become a run here: 5, 5, 9 is coded as one
  // literal group of three, 4 bytes in all.
  EXPECT_EQ(slice(812, 8), (Bytes{0x02, 5, 5, 9, 0x02, 0, 255, 0}));
  EXPECT_EQ(f.size(), 820u);
  // The planes' buffer is freed before the image data is written.
  const Trace t = host.trace();
  // The palette buffer is allocated only after the header is written, and the seek to offset 30
  // puts the planes right behind the header.
  const Trace front = {"prepare", "alloc", "open", "isGrayBitmap", "write", "alloc",
                       "seek",    "write", "free", "write",        "write", "seek"};
  EXPECT_EQ(Trace(t.begin(), t.begin() + long(front.size())), front);
  EXPECT_EQ(kernel().calls()[4].amount, 768);
  EXPECT_EQ(kernel().calls()[5].amount, 30);
  expectCleanRelease(host);
}

// A row of 10 pixels needs (10 + 7) / 8 = 2 bytes, so the other 2 of the host's 4 bytes per line
// must not be coded. Complementing works on whole bytes, unused bits included: 0xC0 becomes 0x3F.
// Entries list blue, green, red, and a red of 254 already counts as not white.
TEST_F(SaverTest, BitmapRowsAreInvertedUnlessEntryZeroIsWhite) {
  struct Case {
    const char* what;
    PaletteEntry entry0;
    Bytes coded;
  };
  const Case cases[] = {
      {"red 255: white first, as stored", {0, 0, 255, 0}, {0x01, 0xFF, 0xC0}},
      {"red 0: complemented", {0, 0, 0, 0}, {0x01, 0x00, 0x3F}},
      {"only red counts", {255, 255, 254, 255}, {0x01, 0x00, 0x3F}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kernel().reset();
    SaveHost host(1, 10, 1);
    ASSERT_EQ(host.converted.bytesPerLine, 4);
    host.palette.entries[0] = c.entry0;
    host.setRow(0, {0xFF, 0xC0, 0x00, 0x00});
    ASSERT_EQ(save(host), FLT_OK);
    EXPECT_EQ(slice(12, 14), (Bytes{0x00, 0x01, 0, 0, 0, 1, 0, 0, 0, 10, 0x00, 0x01, 0x00, 0x00}));
    EXPECT_EQ(slice(40, 2), (Bytes{0x00, 0x03}));
    EXPECT_EQ(slice(42, 3), c.coded);
    EXPECT_EQ(file().size(), 45u);
    EXPECT_EQ(kernel().calls()[0].amount, 4);  // (2 x (10 + 7)) / 8
    expectCleanRelease(host);
  }
}

// Rows without a run code as literals only, the longest coded rows there
// are: the saver lets a coded row take what the encoder promises
// (psdEncodedRowBound), and every such row fits, for 1-bit rows of 1 to 4
// pixels (a 2-byte buffer) as for long ones.
TEST_F(SaverTest, RowsOfOnlyLiteralsTakeTheEncodersBound) {
  for (int32_t bits : {1, 8}) {
    for (int32_t n : {1, 2, 127, 128, 255, 300}) {
      SCOPED_TRACE(std::to_string(bits) + " bits, " + std::to_string(n) + " bytes");
      kernel().reset();
      // 8 * n - 7 is the smallest width that needs n bytes: n = 2 gives 9 pixels, and (9 + 7) / 8
      // = 2. The last byte then carries a single pixel.
      SaveHost host(bits, bits == 1 ? 8 * n - 7 : n, 1);
      if (bits == 8) host.makeGray();
      Bytes row(size_t(host.converted.bytesPerLine), 0);
      // 0xAA and 0x55 are complements of each other, so the row has no equal neighbours before or
      // after a 1-bit row is inverted.
      for (int32_t i = 0; i < n; ++i) row[size_t(i)] = i % 2 != 0 ? 0x55 : 0xAA;
      host.setRow(0, row);
      ASSERT_EQ(save(host), FLT_OK);
      const int32_t bound = psdfilter::psdEncodedRowBound(n);
      // The count must equal the bound, not merely stay within it, which shows that the bound is
      // reached. Counts are stored high byte first.
      EXPECT_EQ(slice(40, 2), (Bytes{uint8_t(bound >> 8), uint8_t(bound)}));
      Bytes stored(row.begin(), row.begin() + n);
      // 1-bit rows are complemented: palette entry 0 is not white here.
      if (bits == 1) {
        for (uint8_t& b : stored) b = uint8_t(~b);
      }
      EXPECT_EQ(decodedRow(40, 1, 1, 0, 0, size_t(n)), stored);
      expectCleanRelease(host);
    }
  }
}

// Only a rowOrder of exactly 2 fetches the rows from last to first; 0, 1, 3 and -2 all fetch
// upwards from row 0. Both rows are fetched for one channel before the next begins, hence three
// repeats of the pair.
TEST_F(SaverTest, RowOrderFollowsTheSourceDescriptor) {
  struct Case {
    int32_t rowOrder;
    std::vector<int32_t> fetched;
  };
  const Case cases[] = {{2, {1, 0, 1, 0, 1, 0}},
                        {0, {0, 1, 0, 1, 0, 1}},
                        {1, {0, 1, 0, 1, 0, 1}},
                        {3, {0, 1, 0, 1, 0, 1}},
                        {-2, {0, 1, 0, 1, 0, 1}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rowOrder);
    kernel().reset();
    SaveHost host(24, 1, 2);
    host.source.rowOrder = c.rowOrder;
    // For 2 and 0 this gives the two descriptors opposite orders, so a saver that read the wrong
    // one would fetch the rows the wrong way round.
    host.converted.rowOrder = 2 - c.rowOrder;  // the converted descriptor's is not looked at
    host.setRow(0, {0x10, 0x11, 0x12});
    host.setRow(1, {0x20, 0x21, 0x22});
    ASSERT_EQ(save(host), FLT_OK);
    EXPECT_EQ(host.rowsFetched, c.fetched);
    // The file's first row of every channel is the first row fetched.
    const uint8_t top = c.rowOrder == 2 ? 0x20 : 0x10, next = c.rowOrder == 2 ? 0x10 : 0x20;
    for (int ch = 0; ch < 3; ++ch) {
      EXPECT_EQ(decodedRow(40, 3, 2, ch, 0, 1), Bytes{uint8_t(top + ch)});
      EXPECT_EQ(decodedRow(40, 3, 2, ch, 1, 1), Bytes{uint8_t(next + ch)});
    }
    expectCleanRelease(host);
  }
}

// The bit is set only if source and request are both 24-bit; other bits pass through unchanged.
// The request is built here and not by save(), because saveFlags needs its starting value before
// the call.
TEST_F(SaverTest, Rgb24BitOfSaveFlags) {
  struct Case {
    int32_t sourceBits, requestBits;
    uint32_t flagsBefore, flagsAfter;
  };
  const Case cases[] = {
      {24, 24, 0, FLT_SAVE_RGB24},
      {24, 24, 0x11, 0x11 | FLT_SAVE_RGB24},
      {24, 8, 0, 0},
      {8, 24, 0x3, 0x3},
      {32, 24, 0, 0},
      {1, 1, FLT_SAVE_RGB24, FLT_SAVE_RGB24},  // never cleared
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sourceBits << " -> " << c.requestBits);
    kernel().reset();
    SaveHost host(c.requestBits, 2, 2);
    host.source.bitsPerPixel = c.sourceBits;
    FilterSaveRequest request = host.request("out.psd");
    request.saveFlags = c.flagsBefore;
    ASSERT_EQ(fltSave(&request), FLT_OK);
    EXPECT_EQ(request.saveFlags, c.flagsAfter);
    // getRow sees the bit already set.
    for (uint32_t seen : host.flagsSeen) EXPECT_EQ(seen, c.flagsAfter);
    expectCleanRelease(host);
  }
}

// A prepare result below 1 ends the save and is returned as it is, before any kernel call. From 1
// upwards the save goes on, and the value returned is that of the last step: with rows it is 1, so
// a prepare result of 99 is lost, but with height 0 no getRow follows and prepare's 2 comes back.
TEST_F(SaverTest, PrepareResults) {
  struct Case {
    int32_t prepare;
    int32_t height;
    int32_t result;
  };
  const Case cases[] = {{0, 2, 0}, {-1, 2, -1}, {-27, 2, -27}, {INT32_MIN, 2, INT32_MIN},
                        {2, 2, 1}, {99, 1, 1},  {2, 0, 2},     {1, 0, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "prepare " << c.prepare << " height " << c.height);
    kernel().reset();
    SaveHost host(8, 3, c.height);
    host.makeGray();
    host.prepareResult = c.prepare;
    EXPECT_EQ(save(host), c.result);
    if (c.prepare < 1) {
      EXPECT_EQ(host.trace(), (Trace{"prepare", "release"}));
      EXPECT_FALSE(kernel().hasFile("out.psd"));
    } else if (c.height == 0) {
      EXPECT_EQ(file().size(), 40u);  // the front and nothing else
      EXPECT_TRUE(host.rowsFetched.empty());
      EXPECT_EQ(host.cleanup(), (Trace{"close", "release", "free"}));
    } else {
      EXPECT_EQ(host.rowsFetched.size(), size_t(c.height));
    }
    expectCleanRelease(host);
  }
}

TEST_F(SaverTest, GetRowRefusalEndsTheSave) {
  // Only 1 from getRow means success. Positive values such as 2 and 7 end the save too and reach
  // the caller unchanged, as do 0 and -5.
  for (int32_t refusal : {0, -5, 2, 7}) {
    SCOPED_TRACE(refusal);
    kernel().reset();
    SaveHost host(8, 3, 3);
    host.makeGray();
    host.setRow(0, {0x07, 0x07, 0x07});
    host.refuseGetRowAt = 1;
    host.refuseResult = refusal;
    EXPECT_EQ(save(host), refusal);
    EXPECT_EQ(host.rowsFetched, (std::vector<int32_t>{0, 1}));
    // The front, the first coded row and its count: the table's other entries
    // were never written, so the file ends with row 0.
    EXPECT_EQ(slice(40, 2), (Bytes{0x00, 0x02}));
    // The table for 3 rows takes 6 bytes, so row 0 starts at 46 and its 2 coded bytes end the file
    // at 48. The seek to 46 is what leaves room for the entries not yet filled.
    EXPECT_EQ(file().size(), 48u);
    EXPECT_EQ(slice(46, 2), (Bytes{0xFE, 0x07}));
    EXPECT_EQ(host.cleanup(), (Trace{"close", "release", "free"}));
    expectCleanRelease(host);
  }
}

TEST_F(SaverTest, UnsupportedBitsCallNothing) {
  for (int32_t bits : {0, 2, 4, 16, 32, -24}) {
    SCOPED_TRACE(bits);
    kernel().reset();
    SaveHost host(8, 3, 2);
    FilterSaveRequest request = host.request("out.psd");
    // Changed after the host was built for 8 bits, so the descriptors stay valid and the request's
    // depth alone causes the refusal, before even prepareSource is called.
    request.bitsPerPixel = bits;
    EXPECT_EQ(fltSave(&request), FLT_E_BITS);
    EXPECT_TRUE(host.trace().empty());
    EXPECT_EQ(request.saveFlags, 0u);
  }
}

// Each failure of the failure table, with what the kernel was asked to fail.
TEST_F(SaverTest, FailureTableAndReleaseOrder) {
  enum Kind { kGray, kIndexed };
  struct Case {
    const char* what;
    Kind kind;
    Service service;
    int nth;
    int32_t result;
    Trace cleanup;  // from the first close or release on
  };
  const Trace full = {"close", "release", "free"};
  // nth counts calls of one service, so it depends on the kind. A gray save writes header, section
  // lengths, compression word, then row and count twice: 7 writes. Indexed adds the palette planes
  // as write 2, which makes its last count write 8. A failed palette buffer is reported as a write
  // error, not as a memory error. The one "free" in each full cleanup is the encoding buffer; a
  // palette buffer has to be freed before the close.
  const Case cases[] = {
      {"encoding buffer", kGray, Service::Alloc, 1, FLT_E_MEMORY, {"release"}},
      {"create", kGray, Service::Open, 1, FLT_E_CREATE, {"release", "free"}},
      {"header", kGray, Service::Write, 1, FLT_E_WRITE, full},
      {"palette buffer", kIndexed, Service::Alloc, 2, FLT_E_WRITE, full},
      {"seek to the palette", kIndexed, Service::Seek, 1, FLT_E_WRITE, full},
      {"palette planes", kIndexed, Service::Write, 2, FLT_E_WRITE, full},
      {"section lengths", kGray, Service::Write, 2, FLT_E_WRITE, full},
      {"compression word", kGray, Service::Write, 3, FLT_E_WRITE, full},
      {"first coded row", kGray, Service::Write, 4, FLT_E_WRITE, full},
      {"first count", kGray, Service::Write, 5, FLT_E_WRITE, full},
      {"second coded row", kGray, Service::Write, 6, FLT_E_WRITE, full},
      {"last count", kIndexed, Service::Write, 8, FLT_E_WRITE, full},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kernel().reset();
    SaveHost host(8, 3, 2);
    if (c.kind == kGray) host.makeGray();
    host.setRow(0, {1, 2, 3});
    host.setRow(1, {4, 4, 4});
    kernel().failNth(c.service, c.nth);
    EXPECT_EQ(save(host), c.result);
    EXPECT_TRUE(kernel().anyFailed());
    EXPECT_EQ(host.cleanup(), c.cleanup);
    // A file once created stays, as far as it was written.
    EXPECT_EQ(kernel().hasFile("out.psd"), c.result != FLT_E_MEMORY && c.result != FLT_E_CREATE);
    if (c.service == Service::Alloc && c.nth == 1) {
      EXPECT_EQ(host.trace(), (Trace{"prepare", "alloc", "release"}));
    }
    expectCleanRelease(host);
  }
}

// A failed save does not delete the file or undo earlier writes. Each count is written right after
// its row, so row 0 is complete at 44, behind the 4-byte table, when row 1 fails.
TEST_F(SaverTest, PartlyWrittenFileKeepsWhatWasWritten) {
  SaveHost host(8, 3, 2);
  host.makeGray();
  host.setRow(0, {7, 7, 7});
  kernel().failNth(Service::Write, 6);  // the second coded row
  EXPECT_EQ(save(host), FLT_E_WRITE);
  // The front, the table's first entry and the first coded row; the failed
  // write moved one byte short.
  EXPECT_EQ(slice(0, 4), (Bytes{0x38, 0x42, 0x50, 0x53}));
  EXPECT_EQ(slice(40, 2), (Bytes{0x00, 0x02}));
  EXPECT_EQ(slice(44, 2), (Bytes{0xFE, 0x07}));
  expectNoLeaks();
}

}  // namespace
