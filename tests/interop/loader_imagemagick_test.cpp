// fltLoad on PSD files written by ImageMagick, an independent writer: the
// rows equal ImageMagick's own decoding of the same files, byte for byte.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "psdfilter.h"
#include "tests/support/loader_fixture.h"

namespace {

using testload::LoaderTest;
using testpsd::Bytes;

// Runs a shell command; returns its exit status and, in *out, its stdout.
int run(const std::string& command, Bytes* out = nullptr) {
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return -1;
  Bytes bytes;
  uint8_t buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
    bytes.insert(bytes.end(), buffer, buffer + n);
  const int status = pclose(pipe);
  if (out) *out = bytes;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Bytes readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A fresh directory under the system's temporary directory, removed with
// everything in it when the test ends, however it ends.
struct TempDir {
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "psdfilter-im-XXXXXX").string();
    if (mkdtemp(pattern.data())) path = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
  std::filesystem::path path;
};

TEST_F(LoaderTest, LoadsWhatImageMagickWritesAsImageMagickReadsIt) {
  Bytes version;
  const bool present =
      run("/usr/bin/convert -version 2>/dev/null", &version) == 0 &&
      std::string(version.begin(), version.end()).find("ImageMagick") != std::string::npos;
  if (!present) {
    if (std::getenv("CI")) FAIL() << "ImageMagick's convert is needed: install package imagemagick";
    GTEST_SKIP() << "ImageMagick's convert is missing: install package imagemagick";
  }

  const TempDir temp;
  ASSERT_FALSE(temp.path.empty());
  const std::filesystem::path& dir = temp.path;
  struct Coding {
    const char* option;
    uint16_t word;  // the compression word ImageMagick is expected to write
  };
  for (const Coding& coding : {Coding{"RLE", 1}, Coding{"None", 0}}) {
    SCOPED_TRACE(coding.option);
    const std::filesystem::path psd = dir / (std::string("rose-") + coding.option + ".psd");
    ASSERT_EQ(run("/usr/bin/convert rose: -compress " + std::string(coding.option) + " '" +
                  psd.string() + "'"),
              0);
    Bytes expected;  // the merged image, 8-bit RGB, as ImageMagick decodes it
    ASSERT_EQ(run("/usr/bin/convert '" + psd.string() + "[0]' -depth 8 rgb:-", &expected), 0);
    const Bytes file = readFile(psd);
    ASSERT_GE(file.size(), 30u);

    // The rose is 70 x 46 RGB; a host's 24-bit rows are rounded up to 4 bytes.
    kernel().reset();
    bitmap_ = BitmapDescriptor{};
    bitmap_.width = 70;
    bitmap_.height = 46;
    bitmap_.bitsPerPixel = 24;
    bitmap_.bytesPerLine = 212;
    bitmap_.rowOrder = testload::kHostRowOrder;
    ASSERT_EQ(load(file), FLT_OK);
    ASSERT_EQ(rows_.size(), 46u);
    ASSERT_EQ(expected.size(), 46u * 210);
    for (size_t r = 0; r < rows_.size(); ++r) {
      ASSERT_EQ(Bytes(rows_[r].row.begin(), rows_[r].row.begin() + 210),
                Bytes(expected.begin() + long(r * 210), expected.begin() + long((r + 1) * 210)))
          << "row " << r;
    }
    EXPECT_EQ(bitmap_.colorCount, 0);
    expectCleanup(true);

    // Both codings were really exercised: the compression word behind the
    // three length-prefixed sections.
    size_t at = 26;
    for (int section = 0; section < 3; ++section) {
      ASSERT_LE(at + 4, file.size());
      at += 4 + ((size_t(file[at]) << 24) | (size_t(file[at + 1]) << 16) |
                 (size_t(file[at + 2]) << 8) | file[at + 3]);
    }
    ASSERT_LE(at + 2, file.size());
    EXPECT_EQ((file[at] << 8) | file[at + 1], coding.word);
  }
}

}  // namespace
