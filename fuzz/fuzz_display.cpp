// The host's loads of a composite on arbitrary bytes, as every front end
// makes them: describePsd, then displayPsd (any colour mode: the white
// matte's look and un-blending, the CMYK, Lab and 32-bit conversions through
// the file's own profile, Duotone and Multichannel as grey) or loadStored
// (the stored samples unpacked at 8, 16 and 32 bits). The module's objects
// are linked in (PsdModule::linked) and read the file through the kernel
// test double; the same bytes are also written to a file in a private
// temporary folder, since the host takes a file's size from the file system.
//
// Trailing option bytes, read from the end: the matte mode (auto, white,
// none), bit 0x04 loads the stored samples instead, bit 0x08 allows a file
// saved without a composite, bit 0x10 shares the colour conversion between
// two threads. The consumers touch every byte of every row they are given
// and check the rows' order; the kernel double checks that every handle is
// closed and every block freed.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "host/bitmap.h"
#include "host/display.h"
#include "host/load.h"
#include "host/module.h"
#include "host/stored.h"
#include "psdfilter.h"
#include "tests/support/fake_kernel.h"

namespace {

class Rows final : public psdhost::RowConsumer {
 public:
  explicit Rows(const psdhost::FileFacts& f) : facts_(f) {}
  int32_t begin(const psdhost::LoadedImage& image) override {
    if (begun_) fuzz::fail("begin twice");
    begun_ = true;
    if (image.width != facts_.width || image.height != facts_.height)
      fuzz::fail("begin with another size than the file's");
    if (psdhost::hasPalette(image.format) && image.palette.empty())
      fuzz::fail("a palette image without its palette");
    if (image.transparentIndex >= int32_t(image.palette.size())) fuzz::fail("transparent index");
    height_ = image.height;
    stride_ = (size_t(image.width) * size_t(psdhost::bitsPerPixel(image.format)) + 7) / 8;
    return FLT_OK;
  }
  int32_t row(const uint8_t* pixels, int32_t y) override {
    if (!begun_) fuzz::fail("a row before begin");
    if (y != next_++ || y >= height_) fuzz::fail("row out of order");
    for (size_t i = 0; i < stride_; ++i) checksum_ += pixels[i];
    return FLT_OK;
  }
  int32_t rows() const { return next_; }

 private:
  const psdhost::FileFacts& facts_;
  bool begun_ = false;
  int32_t height_ = 0;
  int32_t next_ = 0;
  size_t stride_ = 0;
  uint32_t checksum_ = 0;
};

class Stored final : public psdhost::StoredConsumer {
 public:
  int32_t begin(const psdhost::StoredLayout& layout) override {
    if (begun_) fuzz::fail("begin twice");
    begun_ = true;
    layout_ = layout;
    return FLT_OK;
  }
  int32_t row(const void* samples, int32_t y) override {
    if (!begun_) fuzz::fail("a row before begin");
    if (y != next_++ || y >= layout_.height) fuzz::fail("row out of order");
    const size_t bytes =
        size_t(layout_.width) * size_t(layout_.samples) * size_t(layout_.depth / 8);
    const uint8_t* p = static_cast<const uint8_t*>(samples);
    for (size_t i = 0; i < bytes; ++i) checksum_ += p[i];
    return FLT_OK;
  }
  int32_t rows() const { return next_; }
  const psdhost::StoredLayout& layout() const { return layout_; }

 private:
  psdhost::StoredLayout layout_;
  bool begun_ = false;
  int32_t next_ = 0;
  uint32_t checksum_ = 0;
};

// A folder of this process's own (mode 0700), removed at exit.
const std::string& scratchFile() {
  static const std::string path = [] {
    std::string dir = (std::filesystem::temp_directory_path() / "psdfilter-fuzz.XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) fuzz::fail("no temporary folder");
    static std::string removeAtExit;
    removeAtExit = dir;
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(removeAtExit, ignored);
    });
    return dir + "/in.psd";
  }();
  return path;
}

void writeScratch(const std::string& path, const uint8_t* data, size_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) fuzz::fail("cannot write the temporary file");
  for (size_t at = 0; at < size;) {
    const ssize_t w = ::write(fd, data + at, size - at);
    if (w <= 0) fuzz::fail("cannot write the temporary file");
    at += size_t(w);
  }
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::unique_ptr<psdhost::PsdModule> module =
      psdhost::PsdModule::linked(fltInfo, fltLoad, fltSave);
  fuzz::Input in(data, size);
  const uint8_t options = in.takeBack();
  static const psdhost::MatteMode kMattes[] = {
      psdhost::MatteMode::kAuto, psdhost::MatteMode::kWhite, psdhost::MatteMode::kNone,
      psdhost::MatteMode::kAuto};

  const std::string& path = scratchFile();
  writeScratch(path, in.data(), in.size());
  fake::FakeKernel& kernel = fake::FakeKernel::instance();
  kernel.reset();
  kernel.setFile(path, std::vector<uint8_t>(in.data(), in.data() + in.size()));

  psdhost::PsdDescription d;
  int32_t result = psdhost::describePsd(*module, path, &d);
  if (kernel.openHandles() != 0) fuzz::fail("describePsd left the file open");
  if (result == FLT_OK) {
    const bool allowNoComposite = (options & 0x08) != 0;
    if (options & 0x04) {
      Stored out;
      result = psdhost::loadStored(*module, path, d, allowNoComposite, &out);
      if (result == FLT_OK && out.rows() != d.file.height) fuzz::fail("stored rows missing");
    } else {
      psdhost::DisplayOptions o;
      o.matte = kMattes[options & 3];
      o.allowNoComposite = allowNoComposite;
      o.colourThreads = (options & 0x10) != 0 ? 2 : 1;
      o.cmyk = psdhost::CmykEvaluation::kPerPixel;  // the grid takes a second to build
      Rows out(d.file);
      psdhost::MatteOutcome matte = psdhost::MatteOutcome::kNotApplicable;
      result = psdhost::displayPsd(*module, path, d, o, &out, {}, &matte);
      if (result == FLT_OK && out.rows() != d.file.height) fuzz::fail("rows missing");
    }
  }
  if (kernel.openHandles() != 0) fuzz::fail("file left open");
  if (kernel.liveBlocks() != 0) fuzz::fail("block left allocated");
  if (!kernel.errors().empty()) fuzz::fail(kernel.errors().front().c_str());
  return 0;
}
