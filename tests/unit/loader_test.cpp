// fltLoad: colour modes and both codings, the interleave, row flags, the
// callback contract, the failure table with the clean-up of each row.
#include <cstring>
#include <utility>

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

std::string coding(uint16_t compression) {
  return compression == 0 ? "raw" : "run-length " + std::to_string(compression);
}

bool isGreyRamp(const fake::Palette* p) {
  if (!p || p->entries.size() != 256) return false;
  for (int i = 0; i < 256; ++i) {
    const PaletteEntry& e = p->entries[size_t(i)];
    if (e.blue != i || e.green != i || e.red != i || e.unused != 0) return false;
  }
  return true;
}

TEST_F(LoaderTest, EveryColourModeWithBothCodings) {
  struct Case {
    const char* what;
    int16_t mode, depth, channels;
    int32_t columns;
    int32_t colorCount;
  };
  const Case cases[] = {
      {"Bitmap", 0, 1, 1, 10, 2},
      {"Grayscale", 1, 8, 1, 5, 256},
      {"Grayscale of depth 16", 1, 16, 1, 5, 256},
      {"Indexed", 2, 8, 1, 6, 256},
      {"RGB", 3, 8, 3, 4, 0},
      {"CMYK, loaded as its channels", 4, 8, 4, 3, 0},
      {"Duotone, as grey", 8, 8, 1, 7, 256},
  };
  for (const Case& c : cases) {
    for (uint16_t compression : {kRaw, kRle}) {
      SCOPED_TRACE(testing::Message() << c.what << ", " << coding(compression));
      kernel().reset();
      const PsdFile f = image(c.mode, c.depth, c.channels, 3, c.columns, compression);
      describe(f);
      ASSERT_EQ(load(testpsd::build(f)), FLT_OK);
      expectRows(f);
      EXPECT_EQ(bitmap_.colorCount, c.colorCount);
      EXPECT_EQ(bitmap_.rowOrder, 0);
      EXPECT_EQ(bitmap_.rowOrderAux, 0);
      EXPECT_EQ(bitmap_.hostData, testload::kHostData);
      const fake::Palette* palette = kernel().palette(bitmap_.palette);
      switch (c.mode) {
        case 0:
          ASSERT_NE(palette, nullptr);
          ASSERT_EQ(palette->entries.size(), 2u);
          EXPECT_EQ(std::memcmp(&palette->entries[0], "\xFF\xFF\xFF\x00", 4), 0);  // white
          EXPECT_EQ(std::memcmp(&palette->entries[1], "\x00\x00\x00\x00", 4), 0);  // black
          break;
        case 1:
        case 8:
          EXPECT_TRUE(isGreyRamp(palette));
          break;
        case 2:
          ASSERT_NE(palette, nullptr);
          ASSERT_EQ(palette->entries.size(), 256u);
          for (size_t i = 0; i < 256; ++i) {
            const PaletteEntry& e = palette->entries[i];
            EXPECT_EQ(e.red, f.colorModeData[i]);
            EXPECT_EQ(e.green, f.colorModeData[256 + i]);
            EXPECT_EQ(e.blue, f.colorModeData[512 + i]);
            EXPECT_EQ(e.unused, 0);
          }
          break;
        default:
          EXPECT_EQ(bitmap_.palette, testload::kHostPalette);
      }
      // The palette services are called once, the grey one with 8.
      EXPECT_EQ(kernel().count(Service::CreatePalette), c.mode == 0 || c.mode == 2 ? 1 : 0);
      EXPECT_EQ(kernel().count(Service::CreateGrayPalette), c.mode == 1 || c.mode == 8 ? 1 : 0);
      for (const fake::Call& call : kernel().calls())
        if (call.service == Service::CreateGrayPalette) {
          EXPECT_EQ(call.amount, 8);
        }
      // Opened read-only, bytes untranslated.
      EXPECT_EQ(kernel().calls()[0].mode, 0x8000);
      EXPECT_EQ(kernel().calls()[0].permission, 0x100);
      expectCleanup(true);
    }
  }
}

TEST_F(LoaderTest, InterleavesPlanesByteByByte) {
  // 8-bit RGB, 2 x 2 pixels, planes R = 1 2 3 4, G = 5 6 7 8, B = 9 10 11 12.
  for (uint16_t compression : {kRaw, kRle}) {
    SCOPED_TRACE(coding(compression));
    kernel().reset();
    PsdFile f = image(3, 8, 3, 2, 2, compression);
    f.planes = {{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}};
    describe(f);
    ASSERT_EQ(load(testpsd::build(f)), FLT_OK);
    ASSERT_EQ(rows_.size(), 2u);
    EXPECT_EQ(Bytes(rows_[0].row.begin(), rows_[0].row.begin() + 6), (Bytes{1, 5, 9, 2, 6, 10}));
    EXPECT_EQ(Bytes(rows_[1].row.begin(), rows_[1].row.begin() + 6), (Bytes{3, 7, 11, 4, 8, 12}));
  }
}

TEST_F(LoaderTest, InterleaveOfOneThreeAndFourUsedChannels) {
  struct Case {
    int16_t depth, channels;
  };
  // 16-bit samples are interleaved by byte too: a sample's two bytes lie a
  // stride apart.
  const Case cases[] = {{8, 1}, {8, 3}, {8, 4}, {16, 3}, {16, 2}};
  for (const Case& c : cases) {
    for (uint16_t compression : {kRaw, kRle}) {
      SCOPED_TRACE(testing::Message() << c.channels << " channels of depth " << c.depth << ", "
                                      << coding(compression));
      kernel().reset();
      const PsdFile f = image(3, c.depth, c.channels, 4, 5, compression);
      describe(f);
      ASSERT_EQ(load(testpsd::build(f)), FLT_OK);
      expectRows(f);
      expectCleanup(true);
    }
  }
}

TEST_F(LoaderTest, FifthChannelIsNeverRead) {
  for (uint16_t compression : {kRaw, kRle}) {
    SCOPED_TRACE(coding(compression));
    kernel().reset();
    const PsdFile f = image(3, 8, 5, 3, 4, compression);
    Bytes bytes = testpsd::build(f);
    // The fifth channel's plane, or its coded rows, end the file: cut them
    // off. Its byte counts stay, as the table's size counts every channel.
    size_t fifth = 0;
    if (compression == kRaw) {
      fifth = f.planes[4].size();
    } else {
      for (int32_t r = 0; r < f.rows; ++r)
        fifth += testpsd::codeRow(f.planes[4].data() + r * 4, 4).size();
    }
    bytes.resize(bytes.size() - fifth);
    describe(f);
    ASSERT_EQ(load(bytes), FLT_OK);
    expectRows(f);
    EXPECT_EQ(rows_[0].row.size(), 16u);  // 4 used channels x 4 bytes
    expectCleanup(true);
  }
}

TEST_F(LoaderTest, StreamsInConstantMemory) {
  // Two buffers whatever the height; the byte-count table is read one count
  // at a time, each just before its row.
  for (uint16_t compression : {kRaw, kRle}) {
    SCOPED_TRACE(coding(compression));
    std::vector<std::vector<int64_t>> sizes;
    for (int32_t rows : {4, 400}) {
      kernel().reset();
      const PsdFile f = image(3, 8, 3, rows, 5, compression);
      describe(f);
      ASSERT_EQ(load(testpsd::build(f)), FLT_OK);
      expectRows(f);
      sizes.emplace_back();
      bool header = true;
      for (const fake::Call& c : kernel().calls()) {
        if (c.service == Service::Alloc) sizes.back().push_back(c.amount);
        if (c.service != Service::Read || std::exchange(header, false)) continue;
        EXPECT_LE(c.amount, compression == kRaw ? 5 : 7);  // one row, a count or a length
      }
    }
    EXPECT_EQ(sizes[0], sizes[1]);
    EXPECT_EQ(sizes[0].size(), 2u);
  }
}

TEST_F(LoaderTest, RawRowsAreReadPlaneByPlane) {
  // Row r of channel c lies at data start + (c x rows + r) x B: one absolute
  // seek for channel 0, then (rows - 1) x B on from the end of each row.
  const PsdFile f = image(3, 8, 3, 4, 5, kRaw);
  describe(f);
  ASSERT_EQ(load(testpsd::build(f)), FLT_OK);
  std::vector<std::pair<int32_t, int64_t>> seeks;  // origin, offset, after the data start
  bool started = false;
  for (const fake::Call& c : kernel().calls()) {
    if (c.service != Service::Seek) continue;
    if (started) seeks.emplace_back(c.mode, c.amount);
    if (c.mode == FLT_SEEK_CUR && c.amount == 0) started = true;  // the data start
  }
  std::vector<std::pair<int32_t, int64_t>> expected;
  for (int r = 0; r < 4; ++r) {
    expected.emplace_back(FLT_SEEK_SET, 40 + r * 5);
    expected.emplace_back(FLT_SEEK_CUR, 15);
    expected.emplace_back(FLT_SEEK_CUR, 15);
  }
  EXPECT_EQ(seeks, expected);
}

TEST_F(LoaderTest, RowBufferIsTheLoadersOwnAndItsTailIsNeverWritten) {
  for (uint16_t compression : {kRaw, kRle}) {
    SCOPED_TRACE(coding(compression));
    kernel().reset();
    const PsdFile f = image(3, 8, 3, 3, 3, compression);
    describe(f);
    bitmap_.bytesPerLine = 9 + 5;
    ASSERT_EQ(load(testpsd::build(f)), FLT_OK);
    expectRows(f);
    for (const testload::Delivered& d : rows_) {
      EXPECT_EQ(d.buffer, rows_[0].buffer);  // one buffer for every row
      EXPECT_EQ(Bytes(d.row.begin() + 9, d.row.end()), Bytes(5, testload::kFreshBlock));
    }
    // The row buffer has bytesPerLine bytes.
    const fake::Call* rowAlloc = nullptr;
    for (const fake::Call& c : kernel().calls())
      if (c.service == Service::Alloc && c.pointer == rows_[0].buffer) rowAlloc = &c;
    ASSERT_NE(rowAlloc, nullptr);
    EXPECT_EQ(rowAlloc->amount, 14);
  }
}

TEST_F(LoaderTest, RowFlags) {
  struct Case {
    int32_t rows, height;
    std::vector<int32_t> flags;
  };
  const Case cases[] = {
      {1, 1, {15}},
      {3, 3, {7, 3, 11}},
      {4, 4, {7, 3, 3, 11}},
      {4, 2, {7, 11}},  // a shorter descriptor: its last row is flagged
  };
  for (const Case& c : cases) {
    for (uint16_t compression : {kRaw, kRle}) {
      SCOPED_TRACE(testing::Message()
                   << c.rows << " rows, height " << c.height << ", " << coding(compression));
      kernel().reset();
      const PsdFile f = image(1, 8, 1, c.rows, 3, compression);
      describe(f);
      bitmap_.height = c.height;
      ASSERT_EQ(load(testpsd::build(f)), FLT_OK);
      expectRows(f, size_t(c.height));
      std::vector<int32_t> flags;
      for (const testload::Delivered& d : rows_) flags.push_back(d.flags);
      EXPECT_EQ(flags, c.flags);
      expectCleanup(true);
    }
  }
}

TEST_F(LoaderTest, HeightIsReadAfreshAtEveryRow) {
  for (uint16_t compression : {kRaw, kRle}) {
    SCOPED_TRACE(coding(compression));
    kernel().reset();
    const PsdFile f = image(1, 8, 1, 5, 3, compression);
    describe(f);
    onRow_ = [this](int32_t index) {
      if (index == 0) bitmap_.height = 2;
    };
    ASSERT_EQ(load(testpsd::build(f)), FLT_OK);
    expectRows(f, 2);
    EXPECT_EQ(rows_[1].flags, 11);
    expectCleanup(true);
  }
}

TEST_F(LoaderTest, CallbackResultOtherThanOneEndsTheLoad) {
  struct Case {
    int32_t row, value;
  };
  const Case cases[] = {{3, 5}, {2, 0}, {0, -7}, {1, 2}};
  for (const Case& c : cases) {
    for (uint16_t compression : {kRaw, kRle}) {
      SCOPED_TRACE(testing::Message()
                   << "row " << c.row << " returns " << c.value << ", " << coding(compression));
      kernel().reset();
      const PsdFile f = image(3, 8, 3, 6, 2, compression);
      describe(f);
      returns_ = {{c.row, c.value}};
      EXPECT_EQ(load(testpsd::build(f)), c.value);
      expectRows(f, size_t(c.row) + 1);
      // Nothing more is read after the refusing row.
      for (Service s : callsAfterLastRow())
        EXPECT_TRUE(s == Service::Close || s == Service::ReleaseBitmap || s == Service::Free)
            << fake::serviceName(s);
      expectCleanup(true);
    }
  }
  returns_.clear();
}

TEST_F(LoaderTest, HeightOfZeroOrLessDeliversNothing) {
  for (int32_t height : {0, -1, INT32_MIN}) {
    for (uint16_t compression : {kRaw, kRle}) {
      SCOPED_TRACE(testing::Message() << "height " << height << ", " << coding(compression));
      kernel().reset();
      const PsdFile f = image(3, 8, 3, 2, 2, compression);
      describe(f);
      bitmap_.height = height;
      EXPECT_EQ(load(testpsd::build(f)), FLT_OK);
      EXPECT_TRUE(rows_.empty());
      EXPECT_EQ(bitmap_.colorCount, 0);
      expectCleanup(true);
    }
  }
  // Run-length: the channels are still located, so a file that ends inside
  // channel 0's byte counts fails.
  PsdFile f = image(3, 8, 2, 4, 2, kRle);
  Bytes bytes = testpsd::build(f);
  bytes.resize(40 + 3);  // three bytes into the table
  describe(f);
  bitmap_.height = 0;
  kernel().reset();
  EXPECT_EQ(load(bytes), FLT_E_READ);
  expectCleanup(true);
  // No row is written, so a row buffer too short for one is no reason to
  // refuse: the load runs as for any height of 0.
  for (uint16_t compression : {kRaw, kRle}) {
    SCOPED_TRACE(coding(compression));
    kernel().reset();
    const PsdFile g = image(1, 8, 1, 3, 4, compression);
    describe(g);
    bitmap_.height = 0;
    bitmap_.bytesPerLine = 2;
    EXPECT_EQ(load(testpsd::build(g)), FLT_OK);
    EXPECT_TRUE(rows_.empty());
    expectCleanup(true);
  }
}

TEST_F(LoaderTest, BitsPerPixelIsCheckedFirst) {
  const PsdFile f = image(1, 8, 1, 1, 1, kRaw);
  for (int32_t bits : {1, 4, 8, 16, 24, 32}) {
    SCOPED_TRACE(bits);
    kernel().reset();
    describe(f);
    bitmap_.bitsPerPixel = bits;
    EXPECT_EQ(load(testpsd::build(f)), FLT_OK);
  }
  for (int32_t bits : {0, 2, 3, 33, -8, 48}) {
    SCOPED_TRACE(bits);
    kernel().reset();
    describe(f);
    bitmap_.bitsPerPixel = bits;
    EXPECT_EQ(load(testpsd::build(f)), FLT_E_BITS);
    EXPECT_TRUE(kernel().calls().empty());
    expectDescriptorUntouched();
  }
  // Before the name: 2 bits and no name is a bits-per-pixel refusal.
  kernel().reset();
  describe(f);
  bitmap_.bitsPerPixel = 2;
  EXPECT_EQ(loadNamed(nullptr), FLT_E_BITS);
  bitmap_.bitsPerPixel = 8;
  EXPECT_EQ(loadNamed(nullptr), FLT_E_NO_NAME);
  EXPECT_TRUE(kernel().calls().empty());
  expectDescriptorUntouched();
}

TEST_F(LoaderTest, OpenFailureTouchesNothing) {
  describe(image(1, 8, 1, 1, 1, kRaw));
  EXPECT_EQ(loadNamed("missing.psd"), FLT_E_OPEN);
  EXPECT_EQ(kernel().services(), std::vector<Service>{Service::Open});
  EXPECT_EQ(kernel().calls()[0].name, "missing.psd");
  expectDescriptorUntouched();
  expectCleanup(false);
  // An empty name goes to the kernel like any other.
  kernel().reset();
  EXPECT_EQ(loadNamed(""), FLT_E_OPEN);
  EXPECT_EQ(kernel().count(Service::Open), 1);
}

TEST_F(LoaderTest, ShortFrontOnlyClosesTheFile) {
  PsdFile f = image(1, 8, 1, 2, 2, kRle);
  f.imageResources = Bytes(6, 1);
  f.layerInfo = Bytes(3, 2);
  const Bytes full = testpsd::build(f);
  struct Case {
    const char* what;
    size_t size;
  };
  const Case cases[] = {
      {"no bytes", 0},
      {"29 bytes of header", 29},
      {"image resources length", 30 + 3},
      {"layer and mask information length", 30 + 4 + 6 + 2},
      {"compression word", 30 + 4 + 6 + 4 + 3 + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kernel().reset();
    describe(f);
    EXPECT_EQ(load(Bytes(full.begin(), full.begin() + long(c.size))), FLT_E_READ);
    EXPECT_TRUE(rows_.empty());
    expectDescriptorUntouched();
    expectCleanup(false);
  }
}

TEST_F(LoaderTest, SignatureAndVersionAreNotExamined) {
  for (uint16_t compression : {kRaw, uint16_t(2), uint16_t(0x8000)}) {
    SCOPED_TRACE(coding(compression));
    kernel().reset();
    PsdFile f = image(3, 8, 3, 2, 3, compression);
    std::memcpy(f.signature, "8bps", 4);
    f.version = 2;
    describe(f);
    ASSERT_EQ(load(testpsd::build(f)), FLT_OK);
    expectRows(f);
  }
}

TEST_F(LoaderTest, IndexedPaletteIsTakenFromOffset30) {
  PsdFile f = image(2, 8, 1, 1, 2, kRle);
  f.colorModeData = Bytes(768, 0);
  f.colorModeData[1] = 200;
  f.colorModeData[257] = 100;
  f.colorModeData[513] = 50;
  describe(f);
  ASSERT_EQ(load(testpsd::build(f)), FLT_OK);
  EXPECT_EQ(bitmap_.colorCount, 256);
  const fake::Palette* p = kernel().palette(bitmap_.palette);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::memcmp(&p->entries[1], "\x32\x64\xC8\x00", 4), 0);  // blue 50, green 100, red 200
  bool sought = false;
  for (const fake::Call& c : kernel().calls())
    if (c.service == Service::Seek && c.mode == FLT_SEEK_SET && c.amount == 30) sought = true;
  EXPECT_TRUE(sought);
}

TEST_F(LoaderTest, IndexedPaletteFailuresReleaseTheDescriptor) {
  // The third seek is the one to offset 30: after skipping the colour-mode
  // data and taking the data start.
  PsdFile f = image(2, 8, 1, 2, 2, kRaw);
  describe(f);
  kernel().setFile("in.psd", testpsd::build(f));
  kernel().failNth(Service::Seek, 3);
  EXPECT_EQ(loadNamed("in.psd"), FLT_E_SEEK);
  const fake::Call* failed = nullptr;
  for (const fake::Call& c : kernel().calls())
    if (c.failed) failed = &c;
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->amount, 30);
  EXPECT_EQ(failed->mode, FLT_SEEK_SET);
  EXPECT_EQ(bitmap_.colorCount, 0);
  EXPECT_EQ(bitmap_.rowOrder, 0);
  EXPECT_EQ(bitmap_.palette, testload::kHostPalette);
  expectCleanup(true);

  // Fewer than 768 palette bytes: the file ends inside them.
  kernel().reset();
  f.colorModeData = Bytes(10, 1);
  f.planes = {{}};
  f.rows = 0;
  describe(f);
  EXPECT_EQ(load(testpsd::build(f)), FLT_E_READ);
  EXPECT_EQ(kernel().count(Service::CreatePalette), 0);
  expectCleanup(true);
}

TEST_F(LoaderTest, IndexedColourModeDataShorterThanThePaletteIsAShortRead) {
  // The image data behind the short colour-mode data is long enough for a
  // 768-byte read from offset 30 to succeed: it would give a palette made of
  // section lengths and pixels. Only the length decides.
  struct Length {
    size_t bytes;
    int32_t result;
  };
  for (const Length& length : {Length{0, FLT_E_READ}, Length{10, FLT_E_READ},
                               Length{767, FLT_E_READ}, Length{768, FLT_OK}, Length{800, FLT_OK}}) {
    for (uint16_t compression : {kRaw, kRle}) {
      SCOPED_TRACE(testing::Message() << length.bytes << " bytes, " << coding(compression));
      kernel().reset();
      PsdFile f = image(2, 8, 1, 16, 120, compression);
      Bytes data(length.bytes);
      for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 + 3);
      f.colorModeData = data;
      describe(f);
      const Bytes bytes = testpsd::build(f);
      ASSERT_GT(bytes.size(), 30u + 768u);
      ASSERT_EQ(load(bytes), length.result);
      if (length.result == FLT_OK) {
        expectRows(f);
        EXPECT_EQ(bitmap_.colorCount, 256);
        const fake::Palette* p = kernel().palette(bitmap_.palette);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->entries[255].red, data[255]);
        EXPECT_EQ(p->entries[255].blue, data[767]);
      } else {
        // As a palette read that comes up short: no palette, the colour
        // fields cleared, the file closed, then the descriptor released.
        EXPECT_TRUE(rows_.empty());
        EXPECT_EQ(kernel().count(Service::CreatePalette), 0);
        EXPECT_EQ(kernel().count(Service::Alloc), 0);
        EXPECT_EQ(bitmap_.colorCount, 0);
        EXPECT_EQ(bitmap_.rowOrder, 0);
        EXPECT_EQ(bitmap_.palette, testload::kHostPalette);
        expectCleanup(true);
      }

      // The information query does not read the palette: unchanged.
      kernel().reset();
      kernel().setFile("in.psd", bytes);
      FilterFileInfo info{};
      FilterInfoRequest request{};
      request.fileHandle = kernel().openForHost("in.psd");
      request.fileInfo = &info;
      EXPECT_EQ(fltInfo(&request), FLT_OK);
      EXPECT_EQ(info.bitsPerPixel, 8);
      EXPECT_EQ(info.complete, 1);
    }
  }
}

TEST_F(LoaderTest, AllocationFailures) {
  for (uint16_t compression : {kRaw, kRle}) {
    for (int nth : {1, 2}) {
      SCOPED_TRACE(testing::Message() << coding(compression) << ", allocation " << nth);
      kernel().reset();
      const PsdFile f = image(3, 8, 3, 2, 5, compression);
      describe(f);
      kernel().setFile("in.psd", testpsd::build(f));
      kernel().failNth(Service::Alloc, nth);
      EXPECT_EQ(loadNamed("in.psd"), FLT_E_MEMORY);
      EXPECT_TRUE(rows_.empty());
      EXPECT_EQ(kernel().count(Service::Free), nth - 1);  // the data buffer only
      // The coded-row buffer (2 x B) or one raw row (B) first, then bytesPerLine.
      const int64_t sizes[] = {compression == kRaw ? 5 : 10, bitmap_.bytesPerLine};
      for (const fake::Call& call : kernel().calls())
        if (call.failed) {
          EXPECT_EQ(call.amount, sizes[nth - 1]);
        }
      expectCleanup(true);
    }
  }
}

TEST_F(LoaderTest, ShortImageDataEndsTheLoadAfterTheRowsThatCame) {
  struct Case {
    const char* what;
    uint16_t compression;
    size_t cut;  // bytes cut off the end
    size_t delivered;
  };
  // Three rows of 8-bit grey, 4 pixels: raw rows are 4 bytes; coded rows of
  // the fixture are 4 or 5 bytes.
  const Case cases[] = {
      {"raw: the last row is short", kRaw, 1, 2},
      {"raw: no image data", kRaw, 12, 0},
      {"run-length: the last coded row is short", kRle, 1, 2},
      {"run-length: the table ends early", kRle, 100, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kernel().reset();
    const PsdFile f = image(1, 8, 1, 3, 4, c.compression);
    Bytes bytes = testpsd::build(f);
    bytes.resize(std::max<size_t>(40 + 1, bytes.size() - std::min(c.cut, bytes.size())));
    describe(f);
    EXPECT_EQ(load(bytes), FLT_E_READ);
    expectRows(f, c.delivered);
    expectCleanup(true);
  }
}

TEST_F(LoaderTest, RowThatDoesNotDecodeIsNotDelivered) {
  struct Case {
    const char* what;
    Bytes badRow;  // channel 0, row 1 of a 3-pixel grey image
  };
  const Case cases[] = {
      {"one byte too many", {0xFD, 7}},
      {"packets end one byte early", {0x01, 7, 8}},
      {"coded row runs out inside a literal", {0x02, 7, 8}},
      {"coded row runs out before a run's value", {0x00, 7, 0xFF}},
  };
  for (const Case& c : cases) {
    for (bool twoChannels : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.what << (twoChannels ? ", two channels" : ""));
      kernel().reset();
      PsdFile f = image(1, 8, twoChannels ? 2 : 1, 3, 3, kRle);
      for (const Bytes& plane : f.planes) {
        std::vector<Bytes> rows;
        for (int r = 0; r < 3; ++r) rows.push_back(testpsd::codeRow(plane.data() + r * 3, 3));
        f.codedRows.push_back(rows);
      }
      f.codedRows.back()[1] = c.badRow;  // the last used channel of row 1
      describe(f);
      EXPECT_EQ(load(testpsd::build(f)), FLT_E_DECODE);
      expectRows(f, 1);
      expectCleanup(true);
    }
  }
}

}  // namespace
