// fltSave against hosts that break what it expects: heights that differ or
// are negative, rows too long for a 16-bit count, missing or short host
// buffers, and a kernel whose seeks do not go where they were sent.
#include <string>
#include <vector>

#include "fltkernel.h"
#include "psdfilter.h"
#include "tests/support/kernel_test.h"
#include "tests/support/psd_builder.h"
#include "tests/support/save_host.h"
#include "write/saver.h"

namespace {

using fake::Service;
using testpsd::Bytes;
using testsave::SaveHost;
using Trace = std::vector<std::string>;

class SaverDecisionTest : public KernelTest {
 protected:
  int32_t save(SaveHost& host) {
    FilterSaveRequest request = host.request("out.psd");
    return fltSave(&request);
  }
};

// A refusal after prepareSource: releaseSource called once, nothing
// allocated, no file created, no row fetched.
struct RefusalCase {
  const char* what;
  int32_t bits, width, height;
  void (*change)(SaveHost&);
  int32_t result;
};

TEST_F(SaverDecisionTest, RefusedBeforeTheFileIsCreated) {
  const RefusalCase cases[] = {
      {"converted taller than the source", 8, 3, 2, [](SaveHost& h) { h.converted.height = 3; },
       FLT_E_BITS},
      {"converted shorter than the source", 24, 3, 2, [](SaveHost& h) { h.converted.height = 1; },
       FLT_E_BITS},
      {"negative source height", 8, 3, 2, [](SaveHost& h) { h.source.height = -1; }, FLT_E_BITS},
      {"negative heights that agree", 1, 3, 2,
       [](SaveHost& h) { h.source.height = h.converted.height = -5; }, FLT_E_BITS},
      {"negative width", 24, 3, 2, [](SaveHost& h) { h.converted.width = -3; }, FLT_E_BITS},
      {"no converted descriptor", 8, 3, 2, [](SaveHost& h) { h.giveConverted = false; },
       FLT_E_BITS},
      {"no row buffer", 24, 3, 2, [](SaveHost& h) { h.giveRowBuffer = false; }, FLT_E_BITS},
      {"no palette block for a Bitmap save", 1, 3, 2, [](SaveHost& h) { h.givePalette = false; },
       FLT_E_BITS},
      {"1-bit bytesPerLine below (width + 7) / 8", 1, 10, 2,
       [](SaveHost& h) { h.converted.bytesPerLine = 1; }, FLT_E_BITS},
      {"8-bit bytesPerLine below width", 8, 5, 2, [](SaveHost& h) { h.converted.bytesPerLine = 4; },
       FLT_E_BITS},
      {"24-bit bytesPerLine below 3 x width", 24, 2, 2,
       [](SaveHost& h) { h.converted.bytesPerLine = 5; }, FLT_E_BITS},
      {"negative bytesPerLine", 8, 1, 1, [](SaveHost& h) { h.converted.bytesPerLine = -4; },
       FLT_E_BITS},
      {"8-bit row of 32,512 bytes", 8, 32512, 1, nullptr, FLT_E_WRITE},
      {"24-bit channel row of 32,512 bytes", 24, 32512, 1, nullptr, FLT_E_WRITE},
      {"1-bit row of 32,512 bytes", 1, 32511 * 8 + 1, 1, nullptr, FLT_E_WRITE},
      {"1-bit width near INT32_MAX, no rows", 1, INT32_MAX, 0, nullptr, FLT_E_WRITE},
      {"table beyond 32-bit file positions", 24, 1, 400000000, nullptr, FLT_E_WRITE},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.what);
    kernel().reset();
    SaveHost host(c.bits, c.width, c.height);
    if (c.change) c.change(host);
    EXPECT_EQ(save(host), c.result);
    EXPECT_EQ(host.trace(), (Trace{"prepare", "release"}));
    EXPECT_FALSE(kernel().hasFile("out.psd"));
    EXPECT_EQ(host.releases, 1);
    expectNoLeaks();
  }
}

TEST_F(SaverDecisionTest, NoSourceDescriptor) {
  // fltSave refuses a null source before any callback (null_request_test);
  // the saver behind it still refuses one after prepareSource.
  SaveHost host(8, 3, 2);
  FilterSaveRequest request = host.request("out.psd");
  request.bitmap = nullptr;
  EXPECT_EQ(psdfilter::psdSave(&request), FLT_E_BITS);
  EXPECT_EQ(host.trace(), (Trace{"prepare", "release"}));
  EXPECT_FALSE(kernel().hasFile("out.psd"));
  expectNoLeaks();
}

TEST_F(SaverDecisionTest, EightBitSaveWithoutPaletteBlock) {
  // Indexed needs the palette: refused. The kernel is asked before anything
  // is allocated or written.
  SaveHost indexed(8, 3, 2);
  indexed.givePalette = false;
  EXPECT_EQ(save(indexed), FLT_E_BITS);
  EXPECT_EQ(indexed.trace(), (Trace{"prepare", "isGrayBitmap", "release"}));
  EXPECT_FALSE(kernel().hasFile("out.psd"));
  expectNoLeaks();

  // Grayscale does not read the palette block: saved, with the same bytes,
  // and the kernel asked once.
  kernel().reset();
  SaveHost gray(8, 3, 2);
  gray.makeGray();
  gray.setRow(0, {7, 7, 7});
  gray.givePalette = false;
  EXPECT_EQ(save(gray), FLT_OK);
  const Trace t = gray.trace();
  EXPECT_EQ(Trace(t.begin(), t.begin() + 4), (Trace{"prepare", "isGrayBitmap", "alloc", "open"}));
  EXPECT_EQ(kernel().count(Service::IsGrayBitmap), 1);
  const Bytes& f = kernel().file("out.psd");
  EXPECT_EQ(f[25], 1);  // Grayscale
  EXPECT_EQ(f.size(), 40u + 4 + 2 + 2);
  expectNoLeaks();
}

TEST_F(SaverDecisionTest, RowsAtTheLimitsAreSaved) {
  struct Case {
    const char* what;
    int32_t bits, width;
  };
  const Case cases[] = {
      {"8-bit row of 32,511 bytes", 8, 32511},
      {"24-bit channel rows of 32,511 bytes", 24, 32511},
      {"1-bit row of 32,511 bytes", 1, 32511 * 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kernel().reset();
    SaveHost host(c.bits, c.width, 1);
    if (c.bits == 8) host.makeGray();
    // No two equal neighbours in any channel: the longest coded row, 32,767.
    Bytes row(size_t(host.converted.bytesPerLine));
    for (size_t i = 0; i < row.size(); ++i) row[i] = uint8_t(i % 251);
    host.setRow(0, row);
    host.palette.entries[0].red = 255;
    ASSERT_EQ(save(host), FLT_OK);
    const Bytes& f = kernel().file("out.psd");
    const int channels = c.bits == 24 ? 3 : 1;
    for (int ch = 0; ch < channels; ++ch)
      EXPECT_EQ(f[40 + 2 * ch] << 8 | f[41 + 2 * ch], 32767) << "channel " << ch;
    EXPECT_EQ(f.size(), 40u + 2 * channels + 32767u * channels);
    expectNoLeaks();
  }
}

TEST_F(SaverDecisionTest, RowBuffersOfExactlyTheNeededSize) {
  // The host's row buffer is exactly bytesPerLine bytes (ASan sees any byte
  // beyond), and bytesPerLine is the least the saver accepts.
  struct Case {
    int32_t bits, width, bytesPerLine;
  };
  const Case cases[] = {{1, 10, 2}, {1, 1, 1}, {8, 5, 5}, {24, 3, 9}, {24, 1, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bits << "-bit width " << c.width);
    kernel().reset();
    SaveHost host(c.bits, c.width, 2);
    host.converted.bytesPerLine = c.bytesPerLine;
    for (int r = 0; r < 2; ++r) {
      Bytes row(size_t(c.bytesPerLine));
      for (size_t i = 0; i < row.size(); ++i) row[i] = uint8_t(r * 7 + i);
      host.rows[size_t(r)] = row;
    }
    EXPECT_EQ(save(host), FLT_OK);
    EXPECT_EQ(host.releases, 1);
    expectNoLeaks();
  }
}

TEST_F(SaverDecisionTest, WidthZeroWritesEmptyRows) {
  SaveHost host(24, 0, 2);
  EXPECT_EQ(save(host), FLT_OK);
  const Bytes& f = kernel().file("out.psd");
  EXPECT_EQ(f.size(), 40u + 12);  // the table of six zero counts, no coded bytes
  for (size_t i = 40; i < f.size(); ++i) EXPECT_EQ(f[i], 0);
  EXPECT_EQ(host.rowsFetched.size(), 6u);
  expectNoLeaks();
}

TEST_F(SaverDecisionTest, HeightZeroNeedsNoRowBuffer) {
  SaveHost host(8, 3, 0);
  host.makeGray();
  host.giveRowBuffer = false;
  host.prepareResult = 3;
  EXPECT_EQ(save(host), 3);
  EXPECT_EQ(kernel().file("out.psd").size(), 40u);
  expectNoLeaks();
}

// Seeks whose result is not the position asked for would send counts and
// rows to the wrong place; each is a write failure.
TEST_F(SaverDecisionTest, SeeksThatMissAreWriteFailures) {
  struct Case {
    const char* what;
    int nth;
  };
  const Case cases[] = {{"position query", 1},
                        {"to the first coded row", 2},
                        {"to the first count", 3},
                        {"to the last count", 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kernel().reset();
    SaveHost host(8, 3, 2);
    host.makeGray();
    kernel().failNth(Service::Seek, c.nth);
    EXPECT_EQ(save(host), FLT_E_WRITE);
    EXPECT_EQ(host.cleanup(), (Trace{"close", "release", "free"}));
    // Nothing landed outside the table and the rows.
    const Bytes& f = kernel().file("out.psd");
    EXPECT_EQ(f[0], 0x38);
    EXPECT_LE(f.size(), 40u + 4 + 4);
    expectNoLeaks();
  }
}

}  // namespace
