/*
 * Runs PSD bytes held in memory through the host library's layer reader and renderer and keeps the
 * outcome for assertions. readSet parses the file facts and then the layers; readOk and render
 * turn its failure into a test failure. Collect relies on begin coming before row, since the
 * stored image gives the row length.
 */
#include "tests/support/layer_render.h"

#include <gtest/gtest.h>

#include "host/render.h"
#include "psdfilter.h"

namespace psdhosttest {

bool readSet(const std::vector<uint8_t>& file, psdhost::LayerSet* set, std::string* error) {
  psdhost::MemorySource source(file.data(), file.size());
  psdhost::FileFacts facts;
  if (!psdhost::readFileFacts(source, &facts)) {
    *error = "facts: " + facts.problemText;
    return false;
  }
  return psdhost::readLayers(source, facts, set, error);
}

psdhost::LayerSet readOk(const std::vector<uint8_t>& file) {
  psdhost::LayerSet set;
  std::string error;
  EXPECT_TRUE(readSet(file, &set, &error)) << error;
  return set;
}

uint32_t sampleOf(const std::vector<uint8_t>& row, psdhost::PixelFormat format, int32_t x,
                  int32_t c) {
  // In a 16-bit format with three samples per pixel, x 2 and c 1 give sample 7, at bytes 14 and
  // 15.
  const size_t at = size_t(x) * size_t(psdhost::samplesPerPixel(format)) + size_t(c);
  return psdhost::isSixteenBit(format) ? uint32_t((row[at * 2] << 8) | row[at * 2 + 1]) : row[at];
}

int32_t Collect::begin(const psdhost::LoadedImage& image) {
  begun_ = true;
  image_ = image;
  return FLT_OK;
}

int32_t Collect::row(const uint8_t* pixels, int32_t y) {
  rows_.emplace_back(pixels, pixels + psdhost::packedRowBytes(image_.width, image_.format));
  // A skipped or repeated row fails the test here, but the row is kept.
  EXPECT_EQ(size_t(y) + 1, rows_.size());
  return FLT_OK;
}

void render(const std::vector<uint8_t>& file, Rendered* r) {
  psdhost::LayerSet set;
  // The assertion returns from render on failure, so code keeps its initial -1.
  ASSERT_TRUE(readSet(file, &set, &r->error)) << r->error;
  psdhost::MemorySource source(file.data(), file.size());
  r->code = psdhost::renderLayers(source, set, &r->out, &r->warnings, &r->error);
}

}  // namespace psdhosttest
