// What the host library's layer tests share: the layers of a file held in
// memory, a consumer that keeps every row it is handed, and a file rendered
// from its layers into such a consumer (host/render.h).
#ifndef PSDFILTER_TESTS_LAYER_RENDER_H
#define PSDFILTER_TESTS_LAYER_RENDER_H

#include <cstdint>
#include <string>
#include <vector>

#include "host/bitmap.h"
#include "host/layers.h"
#include "host/load.h"

namespace psdhosttest {

// Reads the layers of the whole file: true, or false with *error (the
// facts' problem after "facts: ", or readLayers' sentence).
bool readSet(const std::vector<uint8_t>& file, psdhost::LayerSet* set, std::string* error);

// The layers of the whole file; layers that do not read fail the test (and
// give the set as far as it was read).
psdhost::LayerSet readOk(const std::vector<uint8_t>& file);

// Sample c of pixel x in a packed row of the format, at the format's depth.
uint32_t sampleOf(const std::vector<uint8_t>& row, psdhost::PixelFormat format, int32_t x,
                  int32_t c);

// Keeps the rows as they come, and checks that they come in order.
class Collect final : public psdhost::RowConsumer {
 public:
  int32_t begin(const psdhost::LoadedImage& image) override;
  int32_t row(const uint8_t* pixels, int32_t y) override;
  // Whether begin came (a refusal comes before it).
  bool begun() const { return begun_; }
  const psdhost::LoadedImage& image() const { return image_; }
  const std::vector<std::vector<uint8_t>>& rows() const { return rows_; }
  // Sample c of pixel x in row y, at the image's depth.
  int at(int32_t x, int32_t y, int32_t c) const {
    return int(sampleOf(rows_[size_t(y)], image_.format, x, c));
  }

 private:
  bool begun_ = false;
  psdhost::LoadedImage image_;
  std::vector<std::vector<uint8_t>> rows_;
};

// What renderLayers gave: the rows, its warnings, its error and its result
// (-1, which is no result, when the file's layers did not read).
struct Rendered {
  Collect out;
  std::vector<std::string> warnings;
  std::string error;
  int32_t code = -1;
};

// Renders the file's layers into *r; layers that do not read fail the test.
void render(const std::vector<uint8_t>& file, Rendered* r);

}  // namespace psdhosttest

#endif  // PSDFILTER_TESTS_LAYER_RENDER_H
