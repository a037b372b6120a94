// The host's reading of a file's layers on arbitrary bytes, from memory: the
// description (readFileFacts, and the section scanner fed the bytes in
// pieces as an incremental load sees them, which must find the same
// layout), the layer records and their tree (readLayers), the composite
// rendered from the layers (renderLayers) and one layer's own pixels and mask
// (streamLayerPixels, streamStoredLayerPixels, streamLayerMask), one layer or
// group rendered alone (renderNode), every channel
// coding decoded on the way.
//
// Trailing option bytes, read from the end: the layer whose pixels are
// streamed, and the size of the pieces the scanner is fed (1 to 64 bytes).
// The consumers touch every byte of every row they are given, and stop a
// load once it has handed over kBudget bytes, so that a hostile header's
// 30000 x 30000 canvas costs a few rows, not minutes; the renderer's own cap
// on its decoders is checked before any row.
#include <algorithm>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "host/bitmap.h"
#include "host/describe.h"
#include "host/layer_pixels.h"
#include "host/layers.h"
#include "host/psd_format.h"
#include "host/render.h"
#include "host/result.h"
#include "host/subtree.h"
#include "psdfilter.h"

namespace {

constexpr int64_t kBudget = int64_t(4) << 20;
constexpr int32_t kStop = 0x77;

class Rows final : public psdhost::RowConsumer {
 public:
  int32_t begin(const psdhost::LoadedImage& image) override {
    if (begun_) fuzz::fail("begin twice");
    begun_ = true;
    image_ = image;
    stride_ = (size_t(image.width) * size_t(psdhost::bitsPerPixel(image.format)) + 7) / 8;
    return FLT_OK;
  }
  int32_t row(const uint8_t* pixels, int32_t y) override {
    if (!begun_) fuzz::fail("a row before begin");
    if (y != next_++ || y >= image_.height) fuzz::fail("row out of order");
    for (size_t i = 0; i < stride_; ++i) checksum_ += pixels[i];
    handed_ += int64_t(stride_);
    return handed_ >= kBudget ? kStop : FLT_OK;
  }
  bool begun() const { return begun_; }
  int32_t rows() const { return next_; }
  const psdhost::LoadedImage& image() const { return image_; }

 private:
  psdhost::LoadedImage image_;
  size_t stride_ = 0;
  bool begun_ = false;
  int32_t next_ = 0;
  int64_t handed_ = 0;
  uint32_t checksum_ = 0;
};

// The stored samples' consumer, as Rows.
class Numbers final : public psdhost::StoredConsumer {
 public:
  int32_t begin(const psdhost::StoredLayout& layout) override {
    if (begun_) fuzz::fail("begin twice");
    begun_ = true;
    stride_ = size_t(layout.width) * size_t(layout.samples) * size_t(layout.depth / 8);
    height_ = layout.height;
    return FLT_OK;
  }
  int32_t row(const void* samples, int32_t y) override {
    if (!begun_) fuzz::fail("a row before begin");
    if (y != next_++ || y >= height_) fuzz::fail("row out of order");
    const auto* bytes = static_cast<const uint8_t*>(samples);
    for (size_t i = 0; i < stride_; ++i) checksum_ += bytes[i];
    handed_ += int64_t(stride_);
    return handed_ >= kBudget ? kStop : FLT_OK;
  }
  int32_t rows() const { return next_; }

 private:
  size_t stride_ = 0;
  int32_t height_ = 0;
  bool begun_ = false;
  int32_t next_ = 0;
  int64_t handed_ = 0;
  uint32_t checksum_ = 0;
};

// The scanner fed the bytes in pieces of step bytes must lay the sections
// out as the description reader found them.
void checkScanner(const uint8_t* data, size_t size, size_t step, const psdhost::FileFacts& facts,
                  bool readable) {
  if (size < psdhost::kHeaderBytes) return;
  psdhost::SectionScanner scanner;
  for (size_t at = 0; at < size && !scanner.done(); at += step) {
    scanner.see(data + at, std::min(step, size - at), int64_t(at));
  }
  const psdhost::SectionLayout& l = scanner.layout();
  if (readable && facts.compressionOffset >= 0 &&
      (!scanner.done() || l.compressionOffset != facts.compressionOffset))
    fuzz::fail("the scanner and the reader disagree on the compression word");
  if (readable && l.colorModeData.length != int64_t(facts.colorModeDataLength))
    fuzz::fail("the scanner and the reader disagree on the colour-mode data");
}

void checkLayers(const psdhost::LayerSet& set, size_t size) {
  for (const psdhost::LayerRecord& r : set.layers) {
    if (r.channels.size() > size_t(psdhost::kMaxLayerChannels)) fuzz::fail("too many channels");
    for (const psdhost::LayerChannel& c : r.channels) {
      if (c.offset < 0 || c.offset + int64_t(c.length) > int64_t(size))
        fuzz::fail("a channel's data lies outside the file");
      if (c.rect.width() > psdhost::kMaxLayerSide || c.rect.height() > psdhost::kMaxLayerSide)
        fuzz::fail("a channel larger than the largest side");
    }
  }
  // Every record is in the tree at most once.
  std::vector<int> seen(set.layers.size(), 0);
  std::vector<const psdhost::LayerNode*> todo;
  for (const psdhost::LayerNode& n : set.tree) todo.push_back(&n);
  while (!todo.empty()) {
    const psdhost::LayerNode* n = todo.back();
    todo.pop_back();
    if (n->record >= 0) {
      if (size_t(n->record) >= set.layers.size()) fuzz::fail("a tree node outside the records");
      if (++seen[size_t(n->record)] > 1) fuzz::fail("a record twice in the tree");
    }
    for (const psdhost::LayerNode& c : n->children) todo.push_back(&c);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t layerChoice = in.takeBack();
  const size_t step = size_t(in.takeBack() % 64) + 1;
  const uint8_t* bytes = in.data();
  const size_t n = in.size();

  psdhost::MemorySource source(bytes, n);
  psdhost::FileFacts facts;
  const bool readable = psdhost::readFileFacts(source, &facts);
  if (!readable && facts.problemText.empty()) fuzz::fail("a problem without its sentence");
  checkScanner(bytes, n, step, facts, readable);
  if (!readable) return 0;

  psdhost::LayerSet set;
  std::string error;
  if (!psdhost::readLayers(source, facts, &set, &error)) {
    if (error.empty()) fuzz::fail("readLayers failed without a sentence");
    return 0;
  }
  checkLayers(set, n);

  {
    psdhost::LayerRenderer renderer(&source, &set);
    std::string why;
    if (renderer.start(&why) && renderer.plannedBytes() > psdhost::kRenderMemoryCap)
      fuzz::fail("the plan passes the renderer's cap");
  }
  Rows rendered;
  std::vector<std::string> warnings;
  error.clear();
  const int32_t code = psdhost::renderLayers(source, set, &rendered, &warnings, &error);
  if (code == psdhost::kHostBadFile && error.empty()) fuzz::fail("a refusal without its sentence");
  if (code == FLT_OK && rendered.rows() != rendered.image().height) fuzz::fail("rows missing");

  if (!set.layers.empty()) {
    Rows layer;
    error.clear();
    const int32_t index = int32_t(layerChoice % set.layers.size());
    const int32_t result = psdhost::streamLayerPixels(source, set, index, &layer, &error);
    if (result == FLT_OK && layer.rows() != set.layers[size_t(index)].rect.height())
      fuzz::fail("layer rows missing");
    Numbers stored;
    error.clear();
    const int32_t storedResult =
        psdhost::streamStoredLayerPixels(source, set, index, &stored, &error);
    if (storedResult == FLT_OK && stored.rows() != set.layers[size_t(index)].rect.height())
      fuzz::fail("stored layer rows missing");
    if (storedResult == psdhost::kHostBadFile && error.empty())
      fuzz::fail("a refusal without its sentence");
    Numbers mask;
    error.clear();
    const int32_t maskResult =
        psdhost::streamLayerMask(source, set, index, (layerChoice & 1) != 0, &mask, &error);
    if (maskResult == psdhost::kHostBadFile && error.empty())
      fuzz::fail("a refusal without its sentence");
    // The layer or group rendered alone, over its area.
    Rows alone;
    std::vector<std::string> aloneWarnings;
    error.clear();
    const int32_t aloneResult =
        psdhost::renderNode(source, set, index, &alone, &aloneWarnings, &error);
    if (aloneResult == psdhost::kHostBadFile && error.empty())
      fuzz::fail("a refusal without its sentence");
    if (aloneResult == FLT_OK && alone.rows() != psdhost::nodeArea(set, index).height())
      fuzz::fail("rows of the node alone missing");
  }
  return 0;
}
