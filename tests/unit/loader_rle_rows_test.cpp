// The image data layout helpers: row sizes, the packet decoder, locating the
// channels' coded rows and reading one channel row.
#include <cstring>
#include <memory>
#include <random>

#include "psdfilter.h"
#include "read/rle_rows.h"
#include "tests/support/kernel_test.h"
#include "tests/support/psd_builder.h"

namespace {

using psdfilter::CodedRowBuffer;
using psdfilter::RleChannelCursor;
using testpsd::Bytes;

constexpr uint8_t kUnwritten = 0xEE;

TEST(RowSizes, ChannelRowAndCodedRowBuffer) {
  struct Case {
    int16_t depth;
    int32_t columns;
    int32_t rowBytes, bufferSize;
  };
  const Case cases[] = {
      {1, 10, 2, 3}, {8, 10, 10, 20}, {16, 10, 20, 40}, {32, 3, 12, 24}, {1, 1, 1, 1}, {1, 4, 1, 1},
      {1, 5, 1, 2},  {1, 8, 1, 2},    {1, 9, 2, 3},     {8, 0, 0, 0},    {1, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "depth " << c.depth << " columns " << c.columns);
    EXPECT_EQ(psdfilter::psdRowBytes(c.depth, c.columns), c.rowBytes);
    EXPECT_EQ(psdfilter::psdCodedRowBufferSize(c.depth, c.columns), c.bufferSize);
  }
}

TEST(RowSizes, CodedRowBufferIsTakenIn64BitsAndCapped) {
  // Products a 32-bit computation wraps (2 x 32767 x 2^31 - 1), widths a
  // header may claim, the widest a file can have, and nonsense.
  constexpr int32_t kCap = psdfilter::kPsdCodedRowBufferCap;
  struct Case {
    int16_t depth;
    int32_t columns;
    int32_t bufferSize;
  };
  const Case cases[] = {
      {32, 30000, 240000},  {32, 32768, kCap}, {8, 1 << 20, kCap}, {32767, INT32_MAX, kCap},
      {16, 67108864, kCap}, {-8, 100, 0},      {8, -100, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "depth " << c.depth << " columns " << c.columns);
    EXPECT_EQ(psdfilter::psdCodedRowBufferSize(c.depth, c.columns), c.bufferSize);
  }
}

// Runs the decoder on an exact-size heap copy of the coded bytes into an
// exact-size row (rowLength x stride bytes, channel at `offset`), so that
// AddressSanitizer sees any access outside either. Returns the channel's
// bytes and whether the row decoded; *row receives the whole row.
bool decode(const Bytes& coded, int32_t rowLength, int32_t stride, int32_t offset, Bytes* channel,
            Bytes* row = nullptr) {
  std::unique_ptr<uint8_t[]> in(new uint8_t[coded.size()]);
  if (!coded.empty()) std::memcpy(in.get(), coded.data(), coded.size());
  const size_t rowSize = size_t(rowLength) * size_t(stride);
  std::unique_ptr<uint8_t[]> out(new uint8_t[rowSize]);
  std::memset(out.get(), kUnwritten, rowSize);
  const bool ok =
      psdfilter::psdDecodeRleRow(in.get(), int32_t(coded.size()), rowLength,
                                 rowLength > 0 ? out.get() + offset : out.get(), stride);
  channel->clear();
  for (int32_t i = 0; i < rowLength; ++i) channel->push_back(out[size_t(offset + i * stride)]);
  if (row) row->assign(out.get(), out.get() + rowSize);
  return ok;
}

Bytes repeat(size_t n, uint8_t v) {
  return Bytes(n, v);
}

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(DecodeRleRow, PacketCode) {
  Bytes ramp(128);
  for (int i = 0; i < 128; ++i) ramp[size_t(i)] = uint8_t(i * 2 + 1);
  struct Case {
    const char* what;
    Bytes coded;
    Bytes expected;
  };
  const Case cases[] = {
      {"literal of 3", {0x02, 0x0A, 0x0B, 0x0C}, {0x0A, 0x0B, 0x0C}},
      {"run of 3", {0xFE, 0x07}, {7, 7, 7}},
      {"run of 128", {0x81, 0x00}, repeat(128, 0)},
      {"no-op, then a literal", {0x80, 0x00, 0x05}, {5}},
      {"literal of 128", concat({0x7F}, ramp), ramp},
      {"run of 2", {0xFF, 0x42}, {0x42, 0x42}},
      {"literal of 1", {0x00, 0x99}, {0x99}},
      {"mixed", {0x01, 1, 2, 0xFD, 9, 0x80, 0x00, 3}, {1, 2, 9, 9, 9, 9, 3}},
      // Bytes after the packet that completes the row are ignored.
      {"trailing bytes", {0xFB, 4, 0x05, 1, 2, 3, 4, 5, 6}, {4, 4, 4, 4, 4, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes channel;
    EXPECT_TRUE(decode(c.coded, int32_t(c.expected.size()), 1, 0, &channel));
    EXPECT_EQ(channel, c.expected);
  }
}

TEST(DecodeRleRow, StoresEveryStrideIntoItsChannel) {
  // Three interleaved channels: byte 5 of channel 2 lands at 2 + 5 x 3 = 17.
  const Bytes coded = {0x02, 10, 11, 12, 0xFE, 13, 0x00, 14};  // 10 11 12 13 13 13 14
  Bytes channel, row;
  ASSERT_TRUE(decode(coded, 7, 3, 2, &channel, &row));
  EXPECT_EQ(channel, (Bytes{10, 11, 12, 13, 13, 13, 14}));
  EXPECT_EQ(row[17], 13);
  for (size_t i = 0; i < row.size(); ++i)
    if (i % 3 != 2) {
      EXPECT_EQ(row[i], kUnwritten) << "other channel's byte " << i;
    }
}

TEST(DecodeRleRow, BadRowsFailWithoutStrayAccess) {
  struct Case {
    const char* what;
    Bytes coded;
    int32_t rowLength;
    Bytes stored;  // what the channel holds afterwards
  };
  const uint8_t u = kUnwritten;
  const Case cases[] = {
      // The overshooting packet stores nothing; earlier packets stay stored.
      {"run one byte too many", {0x00, 1, 0xFD, 2}, 4, {1, u, u, u}},
      {"literal one byte too many", {0x03, 1, 2, 3, 4}, 3, {u, u, u}},
      {"row of 128 gets a run of 128 too late",
       {0x00, 1, 0x81, 2},
       128,
       concat({1}, repeat(127, u))},
      // The coded bytes run out before the row is complete.
      {"no coded bytes", {}, 2, {u, u}},
      {"only no-ops", {0x80, 0x80}, 1, {u}},
      {"literal cut short", {0x04, 1, 2, 3}, 5, {u, u, u, u, u}},
      {"run without its value", {0x00, 7, 0xFE}, 4, {7, u, u, u}},
      {"packets end early", {0xFE, 3}, 4, {3, 3, 3, u}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (int32_t stride : {1, 4}) {
      Bytes channel;
      EXPECT_FALSE(decode(c.coded, c.rowLength, stride, stride - 1, &channel));
      EXPECT_EQ(channel, c.stored);
    }
  }
}

TEST(DecodeRleRow, EmptyRowDecodesNoPacket) {
  Bytes channel;
  EXPECT_TRUE(decode({}, 0, 1, 0, &channel));
  EXPECT_TRUE(decode({0x05, 1}, 0, 3, 0, &channel));  // a cut literal is never looked at
}

// The decoder against the fixture builder's independent decoder on random
// coded rows: same verdict, and the same bytes when the row decodes.
TEST(DecodeRleRow, AgreesWithAnIndependentDecoder) {
  std::mt19937 random(12345);
  int decoded = 0;
  for (int round = 0; round < 20000; ++round) {
    const int32_t rowLength = int32_t(random() % 40);
    Bytes coded(random() % 24);
    for (uint8_t& b : coded) {
      // Mostly short packets, so that many rows come out exactly right.
      const uint32_t pick = random() % 8;
      b = pick < 3   ? uint8_t(random() % 6)
          : pick < 6 ? uint8_t(256 - random() % 6)
                     : uint8_t(random());
    }
    Bytes expected, channel;
    const bool want = testpsd::decodeRow(coded.data(), coded.size(), size_t(rowLength), &expected);
    const int32_t stride = 1 + round % 4;
    ASSERT_EQ(decode(coded, rowLength, stride, round % stride, &channel), want) << round;
    if (want) {
      ASSERT_EQ(channel, expected) << round;
      ++decoded;
    }
  }
  EXPECT_GT(decoded, 500);  // the comparison covered successful rows too
}

class RleRowsTest : public KernelTest {
 protected:
  // An in-memory file of `lead` filler bytes followed by `data`, opened.
  int32_t open(const Bytes& data, size_t lead) {
    Bytes bytes(lead, 0x5A);
    bytes.insert(bytes.end(), data.begin(), data.end());
    kernel().setFile("data", bytes);
    return kernel().openForHost("data");
  }
};

Bytes counts(std::initializer_list<uint16_t> values) {
  Bytes b;
  for (uint16_t v : values) testpsd::putBe16(b, v);
  return b;
}

TEST_F(RleRowsTest, LocatesEachChannelsCountsAndCodedRows) {
  // Three channels, two rows, counts 3 4 | 2 2 | 5 1: the table takes 12
  // bytes and the channels' coded rows begin at 12, 19 and 23.
  const int32_t start = 40;
  const int32_t h = open(counts({3, 4, 2, 2, 5, 1}), start);
  RleChannelCursor cursors[4] = {};
  ASSERT_EQ(psdfilter::psdLocateRleChannels(h, start, 3, 3, 2, cursors), FLT_OK);
  const int32_t countPos[] = {start, start + 4, start + 8};
  const int32_t dataPos[] = {start + 12, start + 19, start + 23};
  for (int c = 0; c < 3; ++c) {
    EXPECT_EQ(cursors[c].countPos, countPos[c]);
    EXPECT_EQ(cursors[c].dataPos, dataPos[c]);
  }
  // Only channels 0 and 1 were summed: four counts, read one by one.
  EXPECT_EQ(kernel().count(fake::Service::Read), 4);
}

TEST_F(RleRowsTest, CodedRowsFollowTheWholeTable) {
  // Five stored channels of which four are used: the coded rows begin after
  // all five channels' counts, and channel 4's counts are never read.
  const int32_t start = 10, rows = 3;
  const int32_t h = open(counts({1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4, 9, 9, 9}), start);
  RleChannelCursor cursors[4] = {};
  ASSERT_EQ(psdfilter::psdLocateRleChannels(h, start, 5, 4, rows, cursors), FLT_OK);
  EXPECT_EQ(cursors[0].dataPos, start + 10 * rows);
  EXPECT_EQ(cursors[3].dataPos, start + 10 * rows + 3 + 6 + 9);
  EXPECT_EQ(cursors[3].countPos, start + 2 * rows * 3);
  EXPECT_EQ(kernel().count(fake::Service::Read), 3 * rows);
}

TEST_F(RleRowsTest, OneUsedChannelReadsNoCount) {
  const int32_t h = open({}, 0);
  RleChannelCursor cursor{};
  ASSERT_EQ(psdfilter::psdLocateRleChannels(h, 38, 1, 1, 1000, &cursor), FLT_OK);
  EXPECT_EQ(cursor.countPos, 38);
  EXPECT_EQ(cursor.dataPos, 38 + 2000);
  EXPECT_EQ(kernel().count(fake::Service::Read), 0);
}

TEST_F(RleRowsTest, CountsAreUnsignedAndPositionsMustFit) {
  RleChannelCursor cursors[2] = {};
  // 0x8000 and 0xFFFF are 32768 and 65535 bytes, not negative.
  int32_t h = open(counts({0x8000, 0xFFFF, 0, 0}), 0);
  ASSERT_EQ(psdfilter::psdLocateRleChannels(h, 0, 2, 2, 2, cursors), FLT_OK);
  EXPECT_EQ(cursors[1].dataPos, 8 + 32768 + 65535);
  // Counts that sum past the largest 32-bit position cannot be read.
  h = open(counts({0xFFFF, 0xFFFF, 0, 0}), 0);
  EXPECT_EQ(psdfilter::psdLocateRleChannels(h, INT32_MAX - 8 - 65535, 2, 2, 2, cursors),
            FLT_E_READ);
  // A count that comes short.
  h = open(counts({5, 6, 7}), 0);
  EXPECT_EQ(psdfilter::psdLocateRleChannels(h, 0, 2, 2, 2, cursors), FLT_OK);
  h = open(Bytes{0, 5, 0}, 0);
  EXPECT_EQ(psdfilter::psdLocateRleChannels(h, 0, 2, 2, 2, cursors), FLT_E_READ);
}

// A buffer from the kernel, as the loader holds it.
CodedRowBuffer kernelBuffer(int32_t size) {
  CodedRowBuffer b;
  b.bytes = static_cast<uint8_t*>(kernelAlloc(size));
  b.size = size;
  return b;
}

TEST_F(RleRowsTest, ReadsOneRowAndAdvancesBothPositions) {
  // Count 10, but the packets complete the 6-byte row after 2 bytes: the
  // rest is ignored and the next row is read from 10 bytes further on.
  Bytes file = counts({10, 2});
  const Bytes row0 = {0xFB, 8, 1, 1, 1, 1, 1, 1, 1, 1};
  const Bytes row1 = {0xFB, 9};
  file = concat(concat(file, row0), row1);
  const int32_t h = open(file, 0);
  RleChannelCursor cursor{0, 4};
  CodedRowBuffer buffer = kernelBuffer(12);
  uint8_t out[6];
  ASSERT_EQ(psdfilter::psdReadRleRow(h, &cursor, &buffer, 6, out, 1), FLT_OK);
  EXPECT_EQ(Bytes(out, out + 6), repeat(6, 8));
  EXPECT_EQ(cursor.countPos, 2);
  EXPECT_EQ(cursor.dataPos, 14);
  ASSERT_EQ(psdfilter::psdReadRleRow(h, &cursor, &buffer, 6, out, 1), FLT_OK);
  EXPECT_EQ(Bytes(out, out + 6), repeat(6, 9));
  EXPECT_EQ(cursor.dataPos, 16);
  EXPECT_EQ(kernel().count(fake::Service::Alloc), 1);  // no growth needed
  kernelFree(buffer.bytes);
  expectNoLeaks(1);
}

TEST_F(RleRowsTest, GrowsTheBufferForALongerRow) {
  // A 1-bit row of 3 pixels: the buffer formula gives 1 byte, the row takes 2.
  const int32_t h = open(concat(counts({2}), {0x00, 0xA0}), 0);
  RleChannelCursor cursor{0, 2};
  CodedRowBuffer buffer = kernelBuffer(psdfilter::psdCodedRowBufferSize(1, 3));
  ASSERT_EQ(buffer.size, 1);
  uint8_t out = 0;
  ASSERT_EQ(psdfilter::psdReadRleRow(h, &cursor, &buffer, 1, &out, 1), FLT_OK);
  EXPECT_EQ(out, 0xA0);
  EXPECT_EQ(buffer.size, 2);
  const std::vector<fake::Service> services = kernel().services();
  const std::vector<fake::Service> tail(services.end() - 4, services.end());
  EXPECT_EQ(tail, (std::vector<fake::Service>{fake::Service::Free, fake::Service::Alloc,
                                              fake::Service::Seek, fake::Service::Read}));
  EXPECT_EQ(kernel().calls()[kernel().calls().size() - 3].amount, 2);
  kernelFree(buffer.bytes);
  expectNoLeaks(1);
}

TEST_F(RleRowsTest, FailedGrowthLeavesNoBuffer) {
  const int32_t h = open(concat(counts({3}), {0x01, 1, 2}), 0);
  RleChannelCursor cursor{0, 2};
  CodedRowBuffer buffer = kernelBuffer(1);
  kernel().failNth(fake::Service::Alloc, 1);
  uint8_t out[2];
  EXPECT_EQ(psdfilter::psdReadRleRow(h, &cursor, &buffer, 2, out, 1), FLT_E_MEMORY);
  EXPECT_EQ(buffer.bytes, nullptr);
  EXPECT_EQ(buffer.size, 0);
  expectNoLeaks(1);
}

TEST_F(RleRowsTest, ReadAndDecodeFailures) {
  struct Case {
    const char* what;
    Bytes file;  // count at 0, coded row at 2
    int32_t result;
  };
  const Case cases[] = {
      {"count cut short", {0x00}, FLT_E_READ},
      {"coded row cut short", {0x00, 0x03, 0x02, 1}, FLT_E_READ},
      {"one byte too many", {0x00, 0x02, 0xFC, 1}, FLT_E_DECODE},
      // The count ends the row before its packets do: the decoder does not
      // read on into the next row's bytes.
      {"count shorter than the packets", {0x00, 0x02, 0x02, 1, 2, 3}, FLT_E_DECODE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int32_t h = open(c.file, 0);
    RleChannelCursor cursor{0, 2};
    CodedRowBuffer buffer = kernelBuffer(8);
    uint8_t out[3];
    EXPECT_EQ(psdfilter::psdReadRleRow(h, &cursor, &buffer, 3, out, 1), c.result);
    kernelFree(buffer.bytes);
    kernelCloseFile(h);
  }
  expectNoLeaks();
}

TEST_F(RleRowsTest, RowPastTheLargestPositionIsNotRead) {
  const int32_t h = open(counts({0x0100}), 0);
  RleChannelCursor cursor{0, INT32_MAX - 0x80};
  CodedRowBuffer buffer = kernelBuffer(4);
  uint8_t out[4];
  EXPECT_EQ(psdfilter::psdReadRleRow(h, &cursor, &buffer, 4, out, 1), FLT_E_READ);
  EXPECT_EQ(kernel().count(fake::Service::Read), 1);   // the count only
  EXPECT_EQ(kernel().count(fake::Service::Alloc), 1);  // nor grown for it
  kernelFree(buffer.bytes);
}

}  // namespace
