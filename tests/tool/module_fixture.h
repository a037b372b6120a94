// What the host library's tests through the module share: the module loaded
// for each test, a file of the test's own, and the bytes of a row as a
// consumer receives it.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "host/bitmap.h"
#include "host/load.h"
#include "host/module.h"
#include "psdfilter.h"
#include "tests/support/psd_builder.h"

namespace psdhosttest {

class ModuleFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    module_ = psdhost::PsdModule::load(PSDHOST_TEST_MODULE, &error);
    ASSERT_NE(module_, nullptr) << error;
    path_ = (std::filesystem::temp_directory_path() /
             ("psdhost-test-" + std::to_string(::getpid()) + ".psd"))
                .string();
  }
  void TearDown() override { std::filesystem::remove(path_); }

  // Writes the built file to the test's path and describes it.
  int32_t writeAndDescribe(const testpsd::PsdFile& f, psdhost::PsdDescription* d) {
    const std::vector<uint8_t> bytes = testpsd::build(f);
    std::ofstream(path_, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return psdhost::describePsd(*module_, path_, d);
  }

  std::unique_ptr<psdhost::PsdModule> module_;
  std::string path_;
};

// One row of image as a RowConsumer is handed it.
inline std::vector<uint8_t> rowBytes(const psdhost::LoadedImage& image, const uint8_t* pixels) {
  const size_t stride = (size_t(image.width) * size_t(psdhost::bitsPerPixel(image.format)) + 7) / 8;
  return std::vector<uint8_t>(pixels, pixels + stride);
}

}  // namespace psdhosttest
