// Files written by fltSave, opened by independent readers: ImageMagick for
// Bitmap, Grayscale and RGB, Pillow for Indexed (ImageMagick 6 does not read
// Indexed PSD files). The saved bytes come from the kernel test double and
// are put in a temporary file for the reader.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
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

constexpr const char* kConvert = "/usr/bin/convert";
constexpr const char* kPython = "/usr/bin/python3";

// Runs a shell command; returns its standard output, or false when it did
// not exit with 0.
bool run(const std::string& command, Bytes* out) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return false;
  out->clear();
  uint8_t chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) out->insert(out->end(), chunk, chunk + n);
  return pclose(pipe) == 0;
}

bool haveConvert() {
  return access(kConvert, X_OK) == 0;
}
bool havePillow() {
  Bytes ignored;
  return access(kPython, X_OK) == 0 &&
         run(std::string(kPython) + " -c 'import PIL.PsdImagePlugin' 2>/dev/null", &ignored);
}

// Skips (or, under CI, fails) when the peer is missing.
#define REQUIRE_PEER(present, package)                                                   \
  do {                                                                                   \
    if (!(present)) {                                                                    \
      if (std::getenv("CI") != nullptr) FAIL() << "install the Debian package " package; \
      GTEST_SKIP() << "peer reader missing: install the Debian package " package;        \
    }                                                                                    \
  } while (0)

class SaverPeerTest : public KernelTest {
 protected:
  void TearDown() override {
    if (!path_.empty()) std::remove(path_.c_str());
  }
  // Saves the host's bitmap and writes the bytes to a temporary file.
  std::string saveToDisk(SaveHost& host) {
    FilterSaveRequest request = host.request("out.psd");
    EXPECT_EQ(fltSave(&request), FLT_OK);
    const Bytes& bytes = kernel().file("out.psd");
    path_ = testing::TempDir() + "saver_peer_" + std::to_string(getpid()) + "_" +
            testing::UnitTest::GetInstance()->current_test_info()->name() + ".psd";
    std::ofstream(path_, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return path_;
  }
  Bytes convert(const std::string& path, const char* format) {
    Bytes out;
    EXPECT_TRUE(run(
        std::string(kConvert) + " '" + path + "[0]' -depth 8 " + format + ":- 2>/dev/null", &out))
        << "convert could not read " << path;
    return out;
  }

  std::string path_;
};

constexpr int32_t kWidth = 13, kHeight = 5;

uint8_t sample(int x, int y, int c) {
  // Runs on the left, varying bytes on the right.
  return x < 5 ? uint8_t(40 * y + c) : uint8_t(x * 17 + y * 31 + c * 71);
}

TEST_F(SaverPeerTest, GrayscaleOpensInImageMagick) {
  REQUIRE_PEER(haveConvert(), "imagemagick");
  SaveHost host(8, kWidth, kHeight);
  host.makeGray();
  Bytes expected;
  for (int y = 0; y < kHeight; ++y) {
    Bytes row;
    for (int x = 0; x < kWidth; ++x) row.push_back(sample(x, y, 0));
    host.setRow(y, row);
    expected.insert(expected.end(), row.begin(), row.end());
  }
  EXPECT_EQ(convert(saveToDisk(host), "gray"), expected);
}

TEST_F(SaverPeerTest, RgbOpensInImageMagick) {
  REQUIRE_PEER(haveConvert(), "imagemagick");
  SaveHost host(24, kWidth, kHeight);
  host.source.rowOrder = 2;  // bottom-up source: row kHeight - 1 is the top
  Bytes expected;
  for (int y = 0; y < kHeight; ++y) {
    Bytes row;
    for (int x = 0; x < kWidth; ++x)
      for (int c = 0; c < 3; ++c) row.push_back(sample(x, y, c));
    host.setRow(kHeight - 1 - y, row);
    expected.insert(expected.end(), row.begin(), row.end());
  }
  EXPECT_EQ(convert(saveToDisk(host), "rgb"), expected);
}

TEST_F(SaverPeerTest, BitmapOpensInImageMagick) {
  REQUIRE_PEER(haveConvert(), "imagemagick");
  SaveHost host(1, kWidth, kHeight);
  // The host's entry 0 is black, so every row is inverted on its way out.
  host.palette.entries[0] = PaletteEntry{0, 0, 0, 0};
  host.palette.entries[1] = PaletteEntry{255, 255, 255, 0};
  Bytes expected;
  for (int y = 0; y < kHeight; ++y) {
    Bytes row(size_t(host.converted.bytesPerLine), 0);
    for (int x = 0; x < kWidth; ++x) {
      const int bit = (x * 3 + y) % 5 < 2;  // host index: 1 white, 0 black
      if (bit) row[size_t(x / 8)] |= uint8_t(0x80 >> (x % 8));
      expected.push_back(bit ? 255 : 0);
    }
    host.setRow(y, row);
  }
  EXPECT_EQ(convert(saveToDisk(host), "gray"), expected);
}

TEST_F(SaverPeerTest, IndexedOpensInPillow) {
  REQUIRE_PEER(havePillow(), "python3-pil");
  SaveHost host(8, kWidth, kHeight);
  for (int i = 0; i < 256; ++i)
    host.palette.entries[i] = PaletteEntry{uint8_t(i * 7), uint8_t(255 - i), uint8_t(i ^ 0xA5), 0};
  Bytes indices;
  for (int y = 0; y < kHeight; ++y) {
    Bytes row;
    for (int x = 0; x < kWidth; ++x) row.push_back(sample(x, y, 1));
    host.setRow(y, row);
    indices.insert(indices.end(), row.begin(), row.end());
  }
  const std::string path = saveToDisk(host);
  // Pillow prints the mode and size, then the index bytes and the palette
  // (red, green, blue per entry).
  Bytes out;
  ASSERT_TRUE(run(std::string(kPython) +
                      " -c 'import sys; from PIL import Image; im = Image.open(sys.argv[1]); "
                      "im.load(); sys.stdout.write(\"%s %dx%d\\n\" % (im.mode, im.size[0], "
                      "im.size[1])); sys.stdout.flush(); "
                      "sys.stdout.buffer.write(im.tobytes() + bytes(im.getpalette()[:768]))' '" +
                      path + "'",
                  &out));
  const std::string head = "P 13x5\n";
  ASSERT_GE(out.size(), head.size());
  EXPECT_EQ(std::string(out.begin(), out.begin() + long(head.size())), head);
  Bytes expected = indices;
  for (int i = 0; i < 256; ++i) {
    const PaletteEntry& e = host.palette.entries[i];
    expected.insert(expected.end(), {e.red, e.green, e.blue});
  }
  EXPECT_EQ(Bytes(out.begin() + long(head.size()), out.end()), expected);
}

}  // namespace
