// The constant-memory save of psdtool frompng against the plain one: the
// same image, held whole (psdhost::savePsd) or read row by row from a file
// (saveRowFile), gives the same result and the same file, byte for byte.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "host/bitmap.h"
#include "host/file_io.h"
#include "host/module.h"
#include "host/result.h"
#include "host/save.h"
#include "tools/streamed_save.h"

namespace {

using psdhost::Bitmap;
using psdhost::PixelFormat;
using psdhost::Rgb;
using Bytes = std::vector<uint8_t>;

// Runs one generated image through two save paths and compares them: makeSource draws it in
// memory, the fixture's test dumps its rows to a scratch file, and savePsd and saveRowFile then
// write two files that must match in result code and bytes. A SaveCase carries the shape, pixel
// format and colour limit of one such image. Two further tests stand apart from the comparison:
// one checks the results for row files that cannot be read or have refused heights, the other
// checks reads and writes at large file offsets.
struct SaveCase {
  const char* name;
  PixelFormat format;
  int32_t width;
  int32_t height;
  // A modulus, so an upper bound on the colours that occur: a 29 x 11 image reaches k = 83 at
  // most, hence no more than 84 colours. Must not be 0 for indexed or RGB sources; the other
  // formats ignore it.
  int colours;  // distinct colours of an RGB source, or palette entries
  bool grey;    // an RGB source whose pixels are all grey
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in its messages
// instead of the struct's raw bytes.
void PrintTo(const SaveCase& c, std::ostream* os) {
  *os << c.name;
}

Bitmap makeSource(const SaveCase& c) {
  Bitmap b(c.width, c.height, c.format);
  if (c.format == PixelFormat::kBit1) b.palette() = {Rgb{0, 0, 0}, Rgb{255, 255, 255}};
  if (c.format == PixelFormat::kIndexed8) {
    for (int i = 0; i < c.colours; ++i) {
      // Red and blue wrap past 255, but green differs for each i below 256, so no two palette
      // entries are equal.
      b.palette().push_back(Rgb{uint8_t(i * 5), uint8_t(255 - i), uint8_t(i * 11)});
    }
  }
  for (int32_t y = 0; y < c.height; ++y) {
    uint8_t* row = b.row(y);
    for (int32_t x = 0; x < c.width; ++x) {
      // Depends on x and y alone, so a run can be repeated exactly. At x = 4, y = 2 it is 1 + 14 +
      // 3 = 18: an indexed pixel with 200 colours gets 18, and a 1-bit pixel is set because 18
      // divides by 3.
      const int k = x / 3 + y * 7 + (x * y) % 5;  // runs, steps and noise
      switch (c.format) {
        case PixelFormat::kBit1:
          // The leftmost pixel is the highest bit: x = 4 sets 0x08 in byte 0. Bits are only ever
          // set here, so the row has to start out zero.
          if (k % 3 == 0) row[x / 8] |= uint8_t(0x80 >> (x % 8));
          break;
        case PixelFormat::kGray8:
          row[x] = uint8_t(k * 13);
          break;
        case PixelFormat::kIndexed8:
          row[x] = uint8_t(k % c.colours);
          break;
        default: {
          const int v = k % c.colours;
          row[3 * x] = uint8_t(v * 3);
          row[3 * x + 1] = c.grey ? uint8_t(v * 3) : uint8_t(v / 3);
          row[3 * x + 2] = c.grey ? uint8_t(v * 3) : uint8_t(v % 7);
        }
      }
    }
  }
  return b;
}

Bytes slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

// The distinct colours of an RGB bitmap, ascending, up to 257.
std::vector<uint32_t> coloursOf(const Bitmap& b) {
  std::vector<uint32_t> out;
  for (int32_t y = 0; y < b.height(); ++y) {
    // Stops once 257 colours are held, which is enough to tell that there are more than 256; the
    // remaining rows then end at once.
    for (int32_t x = 0; x < b.width() && out.size() <= 256; ++x) {
      const Rgb c = b.colorAt(x, y);
      const uint32_t v = (uint32_t(c.red) << 16) | (uint32_t(c.green) << 8) | c.blue;
      // The search keeps the list sorted and free of duplicates, with red as the most significant
      // part of the key.
      const auto at = std::lower_bound(out.begin(), out.end(), v);
      if (at == out.end() || *at != v) out.insert(at, v);
    }
  }
  return out;
}

class StreamedSaveTest : public ::testing::TestWithParam<SaveCase> {
 protected:
  void SetUp() override {
    std::string error;
    module_ = psdhost::PsdModule::load(PSDHOST_TEST_MODULE, &error);
    ASSERT_NE(module_, nullptr) << error;
    const auto dir = std::filesystem::temp_directory_path();
    // The process id keeps test processes that run at the same time from overwriting each other's
    // files.
    const std::string stem = "psdtool-streamed-" + std::to_string(::getpid());
    whole_ = (dir / (stem + ".whole.psd")).string();
    streamed_ = (dir / (stem + ".streamed.psd")).string();
    rows_ = (dir / (stem + ".rows")).string();
  }
  void TearDown() override {
    for (const std::string& p : {whole_, streamed_, rows_}) std::filesystem::remove(p);
  }

  std::unique_ptr<psdhost::PsdModule> module_;
  std::string whole_, streamed_, rows_;
};

TEST_P(StreamedSaveTest, SameResultAndBytesAsTheWholeImage) {
  const SaveCase& c = GetParam();
  const Bitmap source = makeSource(c);
  {
    std::ofstream f(rows_, std::ios::binary);
    for (int32_t y = 0; y < source.height(); ++y) {
      // Writes the full stride, padding included, so row y starts at y * stride, matching the
      // stride given to the RowFile below.
      f.write(reinterpret_cast<const char*>(source.row(y)), std::streamsize(source.stride()));
    }
  }
  std::FILE* rows = std::fopen(rows_.c_str(), "rb");
  ASSERT_NE(rows, nullptr);
  psdtool::RowFile image;
  // The descriptor still belongs to rows, so rows has to stay open until the last save in the loop
  // is done.
  image.fd = ::fileno(rows);
  image.width = source.width();
  image.height = source.height();
  image.format = source.format();
  image.palette = source.palette();
  image.stride = source.stride();
  if (c.format == PixelFormat::kRgb8) image.colours = coloursOf(source);
  for (int32_t bits : {1, 8, 24}) {
    SCOPED_TRACE(bits);
    // Both files go before each depth, so output left by the previous one cannot be compared by
    // mistake.
    std::filesystem::remove(whole_);
    std::filesystem::remove(streamed_);
    const int32_t expected = psdhost::savePsd(*module_, source, whole_, bits);
    int64_t lastDone = 0, lastTotal = 0;
    const int32_t got =
        psdtool::saveRowFile(*module_, image, streamed_, bits, [&](int64_t done, int64_t total) {
          lastDone = done;
          lastTotal = total;
        });
    EXPECT_EQ(got, expected) << psdhost::resultMessage(got);
    // Where the plain save refuses a depth, matching result codes are all that is asked; there are
    // no files to compare.
    if (expected != FLT_OK) continue;
    EXPECT_EQ(slurp(streamed_), slurp(whole_));
    EXPECT_EQ(lastDone, lastTotal);
    // Progress counts rows, three times over at 24 bits: 9 rows give a total of 27, otherwise 9.
    // This also catches a callback that never ran, since 0 equals 0 in the check above.
    EXPECT_EQ(lastTotal, int64_t(c.height) * (bits == 24 ? 3 : 1));
  }
  std::fclose(rows);
}

// The lambda's names become part of the test names, so they must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(
    Sources, StreamedSaveTest,
    ::testing::Values(SaveCase{"bit1", PixelFormat::kBit1, 37, 9, 2, false},
                      SaveCase{"grey", PixelFormat::kGray8, 40, 7, 0, false},
                      SaveCase{"palette", PixelFormat::kIndexed8, 33, 6, 200, false},
                      SaveCase{"rgb", PixelFormat::kRgb8, 29, 11, 1000, false},
                      SaveCase{"greyRgb", PixelFormat::kRgb8, 29, 11, 80, true},
                      SaveCase{"fewColours", PixelFormat::kRgb8, 31, 5, 6, false},
                      // More colours than pixels in a row: the plan needs many rows.
                      SaveCase{"narrowManyColours", PixelFormat::kRgb8, 2, 300, 256, false},
                      SaveCase{"tooManyColours", PixelFormat::kRgb8, 3, 200, 257, false},
                      SaveCase{"oneColour", PixelFormat::kRgb8, 5, 3, 1, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StreamedSave, AnUnreadableRowFileEndsTheSave) {
  std::string error;
  auto module = psdhost::PsdModule::load(PSDHOST_TEST_MODULE, &error);
  ASSERT_NE(module, nullptr) << error;
  const std::string out =
      (std::filesystem::temp_directory_path() / ("psdtool-short-" + std::to_string(::getpid())))
          .string();
  // Holds no bytes, so even the first 4-byte row cannot be read.
  std::FILE* empty = std::tmpfile();
  ASSERT_NE(empty, nullptr);
  psdtool::RowFile image;
  image.fd = ::fileno(empty);
  image.width = 4;
  image.height = 4;
  image.stride = 4;
  EXPECT_EQ(psdtool::saveRowFile(*module, image, out, 8), FLT_E_READ);
  // The file is still empty, so getting a size error rather than FLT_E_READ shows that the height
  // is judged before any row is read.
  image.height = 0;
  EXPECT_EQ(psdtool::saveRowFile(*module, image, out, 8), psdhost::kHostEmptyImage);
  image.height = 30001;
  EXPECT_EQ(psdtool::saveRowFile(*module, image, out, 8), psdhost::kHostTooLarge);
  std::fclose(empty);
  std::filesystem::remove(out);
}

// Row positions past 4 GiB (a 30000-pixel-wide RGB row file passes 2 GiB),
// on 32-bit builds too: bytes written and read back at such an offset of a
// sparse file, which then has the size the offset gives.
TEST(StreamedSave, RowFileOffsetsPastFourGiB) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  const int fd = ::fileno(f);
  // The casts come before the multiplication because the product, 2699910000, does not fit a
  // 32-bit int. It lies between 2 GiB and 4 GiB; far, at 5368709127, lies beyond both.
  const off_t rowAt = off_t(29999) * off_t(90000);  // the last row of 30000 x 30000 RGB
  const off_t far = (off_t(5) << 30) + 7;
  const uint8_t bytes[5] = {1, 2, 3, 4, 5};
  for (off_t at : {rowAt, far}) {
    SCOPED_TRACE(int64_t(at));
    ASSERT_TRUE(psdhost::writeAllAt(fd, bytes, sizeof bytes, at)) << std::strerror(errno);
    uint8_t back[5] = {};
    ASSERT_TRUE(psdhost::readAllAt(fd, back, sizeof back, at));
    EXPECT_EQ(Bytes(back, back + 5), Bytes(bytes, bytes + 5));
    // Starts non-zero so that a read that stores nothing is noticed; the byte before each block
    // was never written and reads as 0.
    uint8_t gap = 9;
    ASSERT_TRUE(psdhost::readAllAt(fd, &gap, 1, at - 1));
    EXPECT_EQ(gap, 0);
  }
  // An offset cut to 32 bits would turn far into 1073741831, and the file would end after the
  // first block, at 2699910005.
  EXPECT_EQ(::lseek(fd, 0, SEEK_END), far + 5);
  uint8_t past = 0;
  EXPECT_FALSE(psdhost::readAllAt(fd, &past, 1, far + 5));  // the file ends there
  std::fclose(f);
}

}  // namespace
