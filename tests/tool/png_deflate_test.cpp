// psdtool's threaded PNG image data against its plain single-thread
// reference: the filters against their plain loops and against PNG's own
// reconstruction, and the IDAT chunks (CRCs, one zlib stream, its checksum)
// inflated to the same filtered rows, for images smaller than a block, rows
// that do not divide a block, rows larger than one, and 1 to 8 threads.
#include "tools/png_deflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using psdtool::PngCoding;

// PNG's reconstruction of one filtered row (type byte first) given the raw
// row above (zeros for the first).
Bytes unfilter(const uint8_t* filtered, size_t rowBytes, const Bytes& above, size_t bpp) {
  // Starts as zeros and fills from the left, so row[i - bpp] is already a reconstructed byte when
  // the byte at i needs it.
  Bytes row(rowBytes);
  const int type = filtered[0];
  for (size_t i = 0; i < rowBytes; ++i) {
    // The left and upper-left neighbours lie one whole pixel back, not one byte, and count as 0
    // within the first pixel.
    const int a = i >= bpp ? row[i - bpp] : 0;
    const int b = above[i];
    const int c = i >= bpp ? above[i - bpp] : 0;
    int predictor = 0;
    if (type == 1) predictor = a;
    if (type == 2) predictor = b;
    // The sum is taken in int and does not wrap at 256: 200 and 100 predict 150.
    if (type == 3) predictor = (a + b) / 2;
    if (type == 4) {
      // Paeth takes the neighbour nearest to a + b - c, and the order of the tests settles ties: a
      // before b before c. For a = 10, b = 20, c = 15, p is 15, the distances are 5, 5 and 0, and
      // c is chosen.
      const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
      predictor = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
    }
    // The cast wraps modulo 256, as the format requires: a filtered byte of 250 with a predictor
    // of 10 gives 4.
    row[i] = uint8_t(filtered[i + 1] + predictor);
  }
  return row;
}

// Rows of a few kinds, so that every filter wins somewhere: noise, ramps
// across (Sub), copies of the row above (Up), smooth slopes both ways
// (Average, Paeth), flat stretches (None).
Bytes makeRows(size_t rowBytes, int32_t height, uint32_t seed) {
  // The generator gives the same sequence for the same seed, so a failing row can be made again
  // from its arguments.
  std::mt19937 rng(seed);
  Bytes rows(rowBytes * size_t(height));
  for (int32_t y = 0; y < height; ++y) {
    uint8_t* row = rows.data() + size_t(y) * rowBytes;
    // Drawn once for each row, so the whole row is of one kind. Kinds 2 and 3 build on the row
    // above, which is already complete.
    const int kind = int(rng() % 5);
    for (size_t i = 0; i < rowBytes; ++i) {
      const uint8_t above = y > 0 ? (row - rowBytes)[i] : 0;
      switch (kind) {
        case 0:
          row[i] = uint8_t(rng());
          break;
        case 1:
          // Neighbouring bytes differ by 6, 7 or 8 modulo 256, so subtracting the left one leaves
          // small values.
          row[i] = uint8_t(i * 7 + (rng() & 1));
          break;
        case 2:
          row[i] = uint8_t(above + (rng() % 8 == 0 ? 1 : 0));
          break;
        case 3:
          row[i] = uint8_t(above + i / 3 + (rng() & 3));
          break;
        default:
          // The half is an integer division: a row of one byte has 0 < 0, which is false, and
          // holds 200.
          row[i] = uint8_t(i < rowBytes / 2 ? 0 : 200);
      }
    }
  }
  return rows;
}

TEST(PngFilter, MatchesThePlainLoopsAndUndoes) {
  // Gathers the filter types used over all the combinations. Without the check on it at the end,
  // the test could pass with some filters never compared.
  std::set<int> chosen;
  // The widths include rows shorter than a pixel (1 byte at bpp 8), where no byte has a left
  // neighbour, and lengths on both sides of 16 and 32.
  for (int bpp : {1, 2, 3, 4, 6, 8})
    for (size_t rowBytes : {size_t(1), size_t(2), size_t(3), size_t(15), size_t(16), size_t(17),
                            size_t(31), size_t(33), size_t(100), size_t(1001)})
      for (bool adaptive : {true, false}) {
        PngCoding coding;
        coding.bytesPerPixel = bpp;
        coding.adaptive = adaptive;
        const int32_t height = 12;
        // The seed leaves adaptive out, so both settings filter the same rows: 100 bytes at bpp 3
        // gives 1003 for each.
        const Bytes rows = makeRows(rowBytes, height, uint32_t(rowBytes * 10 + size_t(bpp)));
        Bytes above(rowBytes, 0);
        for (int32_t y = 0; y < height; ++y) {
          const uint8_t* row = rows.data() + size_t(y) * rowBytes;
          // The filters take null for the missing row above the first, while unfilter is handed
          // zeros; the round trip holds only if both mean the same.
          const uint8_t* prev = y > 0 ? row - rowBytes : nullptr;
          Bytes fast(rowBytes + 1), plain(rowBytes + 1);
          psdtool::pngFilterRow(prev, row, rowBytes, coding, fast.data());
          psdtool::pngFilterRowPlain(prev, row, rowBytes, coding, plain.data());
          const std::string where = "bpp " + std::to_string(bpp) + ", " + std::to_string(rowBytes) +
                                    " bytes, row " + std::to_string(y);
          // The type byte is part of the comparison, so both functions must choose the same
          // filter, not just produce rows that can be undone.
          ASSERT_EQ(fast, plain) << where;
          if (!adaptive) {
            EXPECT_EQ(fast[0], 0) << where;
          }
          ASSERT_EQ(unfilter(fast.data(), rowBytes, above, size_t(bpp)), Bytes(row, row + rowBytes))
              << where;
          chosen.insert(fast[0]);
          // Prediction uses the raw row above, never its filtered form.
          above.assign(row, row + rowBytes);
        }
      }
  // Type 0 is sure to come from the passes with adaptive off; 1 to 4 have to come from the
  // adaptive choice.
  EXPECT_EQ(chosen, (std::set<int>{0, 1, 2, 3, 4}));
}

// One PNG chunk without its length and CRC, which readChunks uses up in checking it.
struct Chunk {
  std::string type;
  Bytes data;
};

// The chunks of a stream written from the start, each CRC checked.
std::vector<Chunk> readChunks(const Bytes& file) {
  std::vector<Chunk> chunks;
  size_t at = 0;
  // A chunk with no data takes 12 bytes: 4 each for length, type and CRC. Reading starts at offset
  // 0, so no PNG signature is expected in front.
  while (at + 12 <= file.size()) {
    const uint32_t length = uint32_t(file[at]) << 24 | uint32_t(file[at + 1]) << 16 |
                            uint32_t(file[at + 2]) << 8 | file[at + 3];
    EXPECT_LE(at + 12 + length, file.size());
    // EXPECT_LE only records the failure and goes on; the break keeps the CRC and data from being
    // read past the end of the file.
    if (at + 12 + length > file.size()) break;
    const uint8_t* typeAndData = file.data() + at + 4;
    const uint8_t* crc = typeAndData + 4 + length;
    const uint32_t stored =
        uint32_t(crc[0]) << 24 | uint32_t(crc[1]) << 16 | uint32_t(crc[2]) << 8 | crc[3];
    // The CRC covers the type and the data but not the length field, hence 4 + length.
    EXPECT_EQ(stored, uint32_t(crc32(0, typeAndData, 4 + length)));
    chunks.push_back({std::string(reinterpret_cast<const char*>(typeAndData), 4),
                      Bytes(typeAndData + 4, typeAndData + 4 + length)});
    at += 12 + length;
  }
  // Fails for leftover bytes too few to form a chunk, and for a chunk that was cut off.
  EXPECT_EQ(at, file.size());
  return chunks;
}

// Inflates a zlib stream whole; false unless it ends, checksum included,
// exactly at its last byte.
bool inflateAll(const Bytes& stream, Bytes* out) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return false;
  out->clear();
  z.next_in = const_cast<Bytef*>(stream.data());
  z.avail_in = uInt(stream.size());
  int result = Z_OK;
  uint8_t buffer[1 << 14];
  // A truncated stream cannot loop forever: once inflate can make no progress it returns
  // Z_BUF_ERROR.
  while (result == Z_OK) {
    z.next_out = buffer;
    z.avail_out = sizeof buffer;
    result = inflate(&z, Z_NO_FLUSH);
    // Appended before the result is looked at, so the last, partly filled buffer is kept as well.
    // avail_out counts the bytes left unused.
    out->insert(out->end(), buffer, buffer + (sizeof buffer - z.avail_out));
  }
  // zlib returns Z_STREAM_END only after the Adler-32 has matched; the second condition refuses
  // bytes that follow the stream.
  const bool ended = result == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  return ended;
}

// Writes rows through the threaded writer into memory.
bool writeIdat(const Bytes& rows, size_t rowBytes, int32_t height, const PngCoding& coding,
               int threads, size_t blockBytes, Bytes* file) {
  char* data = nullptr;
  size_t size = 0;
  std::FILE* out = open_memstream(&data, &size);
  if (out == nullptr) return false;
  bool ok;
  {
    // The inner scope ends the writer's life while out is still open.
    psdtool::PngIdatWriter writer(out, rowBytes, height, coding, threads, blockBytes);
    ok = true;
    for (int32_t y = 0; y < height && ok; ++y)
      ok = writer.writeRow(rows.data() + size_t(y) * rowBytes);
    ok = ok && writer.finish();
  }
  std::fclose(out);
  // open_memstream settles data and size at a flush or close, so they are read only after fclose.
  // The buffer then belongs to the caller, who frees it.
  file->assign(data, data + size);
  std::free(data);
  return ok;
}

TEST(PngIdatWriter, InflatesToTheReferenceRows) {
  struct Case {
    const char* what;
    size_t rowBytes;
    int32_t height;
    int bpp;
    size_t blockBytes;
  };
  // A filtered row takes rowBytes + 1 bytes. So 40 rows of 302 make 12080, below the 32768 of a
  // block; 3002 does not divide 32768; and 40002 exceeds it.
  const Case cases[] = {
      {"one row", 7, 1, 1, 32 * 1024},
      {"smaller than one block", 301, 40, 3, 32 * 1024},
      {"rows that do not divide the block", 3001, 60, 3, 32 * 1024},
      {"the pigz block size", 9003, 50, 3, psdtool::kPngBlockBytes},
      {"rows larger than a block", 40001, 5, 4, 32 * 1024},
      {"16-bit pixels", 1206, 90, 6, 32 * 1024},
  };
  struct Coding {
    int level;
    int strategy;
    bool adaptive;
  };
  // Level 0 stores the data uncompressed, Z_RLE matches only at distance 1 and Z_HUFFMAN_ONLY
  // finds no matches, so the blocks being joined differ widely in form.
  const Coding codings[] = {{1, Z_RLE, true},         {0, Z_DEFAULT_STRATEGY, false},
                            {1, Z_FILTERED, true},    {6, Z_FILTERED, true},
                            {9, Z_FILTERED, true},    {6, Z_DEFAULT_STRATEGY, false},
                            {2, Z_HUFFMAN_ONLY, true}};
  for (const Case& c : cases)
    for (const Coding& k : codings) {
      PngCoding coding;
      coding.level = k.level;
      coding.strategy = k.strategy;
      coding.adaptive = k.adaptive;
      coding.bytesPerPixel = c.bpp;
      const Bytes rows = makeRows(c.rowBytes, c.height, uint32_t(c.rowBytes));
      Bytes reference, expected;
      ASSERT_TRUE(
          psdtool::pngImageDataPlain(rows.data(), c.rowBytes, c.height, coding, &reference));
      ASSERT_TRUE(inflateAll(reference, &expected));
      // Guards the reference itself: each row has its type byte in front, so the single row of 7
      // bytes must inflate to 8.
      ASSERT_EQ(expected.size(), size_t(c.height) * (c.rowBytes + 1));
      Bytes oneThread;
      // 1 has to stay first, because its file is what the other thread counts are compared with.
      for (int threads : {1, 2, 3, 8}) {
        const std::string where = std::string(c.what) + ", level " + std::to_string(k.level) +
                                  ", strategy " + std::to_string(k.strategy) + ", " +
                                  std::to_string(threads) + " threads";
        Bytes file;
        ASSERT_TRUE(writeIdat(rows, c.rowBytes, c.height, coding, threads, c.blockBytes, &file))
            << where;
        Bytes stream;
        for (const Chunk& chunk : readChunks(file)) {
          ASSERT_EQ(chunk.type, "IDAT") << where;
          stream.insert(stream.end(), chunk.data.begin(), chunk.data.end());
        }
        // A zlib stream has at least its 2-byte header and 4-byte Adler-32. The assertion also
        // keeps the two index reads below in range.
        ASSERT_GE(stream.size(), 6u) << where;
        EXPECT_EQ(stream[0], reference[0]) << where;  // one zlib header, as zlib writes it
        EXPECT_EQ(stream[1], reference[1]) << where;
        Bytes inflated;
        EXPECT_TRUE(inflateAll(stream, &inflated)) << where;
        EXPECT_TRUE(inflated == expected) << where;
        // The blocks do not depend on the threads: the same bytes on each.
        if (threads == 1) oneThread = file;
        EXPECT_TRUE(file == oneThread) << where;
      }
    }
}

TEST(PngIdatWriter, RefusesRowsAndReportsWriteErrors) {
  PngCoding coding;
  const Bytes rows = makeRows(100, 4, 1);
  for (int threads : {1, 4}) {
    {
      std::FILE* out = std::tmpfile();
      ASSERT_NE(out, nullptr);
      psdtool::PngIdatWriter writer(out, 100, 3, coding, threads);
      EXPECT_TRUE(writer.writeRow(rows.data()));
      EXPECT_FALSE(writer.finish());
      EXPECT_STREQ(writer.error(), "fewer rows than the image has");
      EXPECT_FALSE(writer.writeRow(rows.data()));  // the first failure is final
      std::fclose(out);
    }
    {
      std::FILE* out = std::tmpfile();
      ASSERT_NE(out, nullptr);
      psdtool::PngIdatWriter writer(out, 100, 1, coding, threads);
      EXPECT_TRUE(writer.writeRow(rows.data()));
      EXPECT_FALSE(writer.writeRow(rows.data()));
      EXPECT_STREQ(writer.error(), "more rows than the image has");
      std::fclose(out);
    }
    {
      // A full device takes nothing: the error shows by finish at the
      // latest, whatever the buffering, with the reason of the write that
      // failed, on whichever thread made it.
      std::FILE* out = std::fopen("/dev/full", "wb");
      if (out == nullptr) GTEST_SKIP() << "no /dev/full";
      std::setvbuf(out, nullptr, _IONBF, 0);
      const Bytes big = makeRows(5000, 40, 2);
      psdtool::PngIdatWriter writer(out, 5000, 40, coding, threads, 32 * 1024);
      bool ok = true;
      for (int32_t y = 0; y < 40 && ok; ++y) ok = writer.writeRow(big.data() + size_t(y) * 5000);
      EXPECT_FALSE(ok && writer.finish());
      EXPECT_STREQ(writer.error(), "write error: No space left on device");
      std::fclose(out);
    }
  }
}

}  // namespace
