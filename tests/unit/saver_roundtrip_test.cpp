// Files written by fltSave read back through fltLoad: every kind gives back
// the rows and the colours that were saved.
#include <string>
#include <vector>

#include "fltkernel.h"
#include "psdfilter.h"
#include "tests/support/kernel_test.h"
#include "tests/support/psd_builder.h"
#include "tests/support/save_host.h"

namespace {

using testpsd::Bytes;
using testsave::SaveHost;

// What one load delivered. The loader gets the address of the whole struct as userData and the
// address of its bitmap member, so the object has to stay where it is until fltLoad returns.
struct Loaded {
  std::vector<Bytes> rows;
  BitmapDescriptor bitmap{};
  int32_t result = 0;
};

// Copies bytesPerLine bytes, so a row's padding is collected as well; the tests compare just the
// leading bytes that carry pixels.
int32_t FLT_CALL collectRow(intptr_t userData, BitmapDescriptor* bitmap, uint8_t* row, int32_t,
                            int32_t, int32_t, intptr_t) {
  auto* loaded = reinterpret_cast<Loaded*>(userData);
  loaded->rows.emplace_back(row, row + bitmap->bytesPerLine);
  return 1;
}

class SaverRoundTripTest : public KernelTest {
 protected:
  // Saves the host's bitmap, then loads the file into a descriptor of the
  // same size and bits per pixel.
  Loaded saveAndLoad(SaveHost& host) {
    FilterSaveRequest save = host.request("out.psd");
    EXPECT_EQ(fltSave(&save), FLT_OK);
    Loaded loaded;
    loaded.bitmap.width = host.converted.width;
    loaded.bitmap.height = host.converted.height;
    loaded.bitmap.bitsPerPixel = host.converted.bitsPerPixel;
    loaded.bitmap.bytesPerLine = host.converted.bytesPerLine;
    loaded.bitmap.rowOrder = 2;  // the loader sets it to 0
    FilterLoadRequest load{};
    load.fileName = "out.psd";
    load.bitmap = &loaded.bitmap;
    load.rowCallback = collectRow;
    load.userData = reinterpret_cast<intptr_t>(&loaded);
    loaded.result = fltLoad(&load);
    EXPECT_EQ(loaded.result, FLT_OK);
    // The field went in as 2, so finding 0 shows that the loader wrote it and did not merely leave
    // it alone.
    EXPECT_EQ(loaded.bitmap.rowOrder, 0);
    expectNoLeaks();
    return loaded;
  }
  // Looks the handle up in the fake kernel after the load. A handle it does not know gives an
  // empty vector, so the size assertions in the tests stop them before they index into it.
  std::vector<PaletteEntry> paletteOf(const Loaded& loaded) {
    const fake::Palette* p = kernel().palette(loaded.bitmap.palette);
    return p ? p->entries : std::vector<PaletteEntry>{};
  }
};

// 11 pixels take 2 bytes at 1 bit (with 5 bits to spare), 11 bytes at 8 bits and 33 at 24 bits.
// None of these is a multiple of four, so a mix-up between pixel bytes and padded row length
// shows.
constexpr int32_t kWidth = 11, kHeight = 4;

// Columns 0 to 3 hold one value, which gives the coder a run; from column 4 on neighbours differ
// by 29, which gives literals. For row 1, channel 2 the run is 52, then x = 4 gives 331, stored as
// 75, and x = 5 gives 104.
uint8_t sample(int x, int y, int c) {
  return x < 4 ? uint8_t(50 * y + c) : uint8_t(x * 29 + y * 13 + c * 101);
}

// Fills an 8-bit host's rows with the samples of channel c.
void fillRows(SaveHost& host, int c) {
  for (int y = 0; y < kHeight; ++y) {
    Bytes row(size_t(host.converted.bytesPerLine), 0);
    for (int x = 0; x < kWidth; ++x) row[size_t(x)] = sample(x, y, c);
    host.setRow(y, row);
  }
}

// The first n bytes of each loaded row equal those of the saved row.
void expectSameRows(const Loaded& loaded, const SaveHost& host, size_t n) {
  // A failed assertion leaves this helper only, before the loop can index rows that were never
  // delivered; the calling test carries on with its other checks.
  ASSERT_EQ(loaded.rows.size(), size_t(kHeight));
  for (size_t y = 0; y < size_t(kHeight); ++y)
    EXPECT_EQ(Bytes(loaded.rows[y].begin(), loaded.rows[y].begin() + long(n)),
              Bytes(host.rows[y].begin(), host.rows[y].begin() + long(n)))
        << "row " << y;
}

// The fourth member of an entry does not take part in the comparison.
bool sameColour(const PaletteEntry& a, const PaletteEntry& b) {
  return a.red == b.red && a.green == b.green && a.blue == b.blue;
}

TEST_F(SaverRoundTripTest, Grayscale) {
  SaveHost host(8, kWidth, kHeight);
  host.makeGray();
  fillRows(host, 0);
  const Loaded loaded = saveAndLoad(host);
  expectSameRows(loaded, host, kWidth);
  EXPECT_EQ(loaded.bitmap.colorCount, 256);
  EXPECT_EQ(kernelIsGrayBitmap(&loaded.bitmap), 1);
}

TEST_F(SaverRoundTripTest, Indexed) {
  SaveHost host(8, kWidth, kHeight);
  // Each colour takes 256 different values and the three sequences differ, so swapped planes or
  // shifted entries cannot go unnoticed: entry 0 is 0, 60, 200 and entry 1 is 3, 61, 199.
  for (int i = 0; i < 256; ++i)
    host.palette.entries[i] = PaletteEntry{uint8_t(i * 3), uint8_t(i ^ 0x3C), uint8_t(200 - i), 0};
  fillRows(host, 2);
  const Loaded loaded = saveAndLoad(host);
  expectSameRows(loaded, host, kWidth);
  EXPECT_EQ(loaded.bitmap.colorCount, 256);
  const std::vector<PaletteEntry> palette = paletteOf(loaded);
  ASSERT_EQ(palette.size(), 256u);
  for (int i = 0; i < 256; ++i)
    EXPECT_TRUE(sameColour(palette[size_t(i)], host.palette.entries[i])) << "entry " << i;
}

TEST_F(SaverRoundTripTest, Rgb) {
  SaveHost host(24, kWidth, kHeight);
  host.source.bitsPerPixel = 24;
  host.source.rowOrder = 2;  // bottom-up: the loader delivers top-down
  for (int y = 0; y < kHeight; ++y) {
    Bytes row(size_t(host.converted.bytesPerLine), 0);
    for (int x = 0; x < kWidth; ++x)
      for (int c = 0; c < 3; ++c) row[size_t(3 * x + c)] = sample(x, y, c);
    host.setRow(y, row);
  }
  const Loaded loaded = saveAndLoad(host);
  ASSERT_EQ(loaded.rows.size(), size_t(kHeight));
  for (int y = 0; y < kHeight; ++y) {
    // The source is bottom-up, so the host's last row is the image's top: loaded row 0 is compared
    // with saved row 3.
    const Bytes& saved = host.rows[size_t(kHeight - 1 - y)];
    EXPECT_EQ(Bytes(loaded.rows[size_t(y)].begin(), loaded.rows[size_t(y)].begin() + 3 * kWidth),
              Bytes(saved.begin(), saved.begin() + 3 * kWidth))
        << "row " << y;
  }
}

// Bitmap rows keep their colours whichever way round the host's palette
// is: pixel by pixel, the loaded colour is the saved colour.
TEST_F(SaverRoundTripTest, Bitmap) {
  for (const uint8_t entry0 : {uint8_t(255), uint8_t(0)}) {
    SCOPED_TRACE(testing::Message() << "entry 0 red " << int(entry0));
    // Starts the second pass with a fresh fake kernel, so the out.psd of the first pass cannot be
    // mistaken for its result.
    kernel().reset();
    SaveHost host(1, kWidth, kHeight);
    host.palette.entries[0] = PaletteEntry{entry0, entry0, entry0, 0};
    host.palette.entries[1] =
        PaletteEntry{uint8_t(255 - entry0), uint8_t(255 - entry0), uint8_t(255 - entry0), 0};
    for (int y = 0; y < kHeight; ++y) {
      Bytes row(size_t(host.converted.bytesPerLine), 0);
      // Sets every third pixel, shifted by two per row, highest bit first. Row 0 has x = 0, 3, 6
      // and 9, which gives the bytes 0x92 and 0x40.
      for (int x = 0; x < kWidth; ++x)
        if ((x + 2 * y) % 3 == 0) row[size_t(x / 8)] |= uint8_t(0x80 >> (x % 8));
      host.setRow(y, row);
    }
    const Loaded loaded = saveAndLoad(host);
    ASSERT_EQ(loaded.rows.size(), size_t(kHeight));
    EXPECT_EQ(loaded.bitmap.colorCount, 2);
    const std::vector<PaletteEntry> palette = paletteOf(loaded);
    ASSERT_EQ(palette.size(), 2u);
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        const int savedBit = (x + 2 * y) % 3 == 0;
        const int loadedBit = (loaded.rows[size_t(y)][size_t(x / 8)] >> (7 - x % 8)) & 1;
        // Colours are compared, not bits: when entry 0 is black the saver complements the rows, so
        // a saved 0 may come back as a 1 with the palette turned round to match.
        EXPECT_TRUE(sameColour(palette[size_t(loadedBit)], host.palette.entries[savedBit]))
            << "pixel " << x << "," << y;
      }
    }
  }
}

}  // namespace
