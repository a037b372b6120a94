// Layered PSD files for tests: layer records with their channels coded raw,
// run-length, ZIP or ZIP with prediction, masks, group dividers and tagged
// blocks, laid out as the layer and mask section of psd_builder.h's files.
// The codings here are the tests' own (zlib's compress2 for ZIP, a plain
// delta pass for the prediction, psd_builder's run-length coder).
#ifndef PSDFILTER_TESTS_LAYER_BUILDER_H
#define PSDFILTER_TESTS_LAYER_BUILDER_H

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/psd_builder.h"

namespace testpsd {

struct LayerChannelSpec {
  int16_t id = 0;
  Bytes plane;  // rows x rowBytes of the channel's rectangle, samples big-endian
};

struct LayerSpec {
  int32_t top = 0, left = 0, bottom = 0, right = 0;
  std::vector<LayerChannelSpec> channels;
  uint16_t coding = 0;  // for every channel: 0 raw, 1 run-length, 2 ZIP, 3 ZIP with prediction
  std::string blendKey = "norm";
  uint8_t opacity = 255;
  uint8_t clipping = 0;
  uint8_t flags = 0;
  std::string name = "Layer";  // the Pascal name
  std::string unicodeName;     // a luni block when non-empty (ASCII here)
  // The mask record (20 bytes, or 36 with the real mask).
  bool mask = false;
  int32_t maskTop = 0, maskLeft = 0, maskBottom = 0, maskRight = 0;
  uint8_t maskDefault = 0;
  uint8_t maskFlags = 0;
  bool realMask = false;
  int32_t realTop = 0, realLeft = 0, realBottom = 0, realRight = 0;
  uint8_t realDefault = 0;
  uint8_t realFlags = 0;
  // The mask's parameters (flags bit 4), after the real mask: a byte of
  // flags, then the values it announces.
  Bytes maskParameters;
  Bytes blendingRanges;
  // A divider: -1 none, else lsct with this type (1 open, 2 closed, 3 end)
  // and, when sectionKey is set, that blend key.
  int32_t section = -1;
  std::string sectionKey;
  int32_t fillOpacity = -1;  // an iOpa block when 0..255
  std::vector<TaggedBlock> blocks;
};

// A channel's coded data after its compression word.
Bytes codeChannel(const Bytes& plane, int32_t rows, int32_t columns, int16_t depth,
                  uint16_t coding);

// The layer info's body: the count, the records and the channel data (no
// length in front). negativeCount stores -count.
Bytes layerInfoBody(const std::vector<LayerSpec>& layers, int16_t depth,
                    bool negativeCount = false);

// The whole layer and mask section for PsdFile::layerInfo: the layer info
// (its length padded to even), an empty global layer mask info and blocks;
// for depth 16 and 32, with inLr block true, the layer info is empty and the
// body is an Lr16 / Lr32 block.
Bytes layeredSection(const std::vector<LayerSpec>& layers, int16_t depth, bool inBlock = false,
                     bool negativeCount = false);

// A whole file: a composite of 0s of the given shape (raw) with the layers.
Bytes layeredFile(int16_t mode, int16_t depth, int32_t rows, int32_t columns,
                  const std::vector<LayerSpec>& layers, bool inBlock = false,
                  const Bytes& resources = {});

// A plane of rows x columns samples at depth 8 or 16, filled by f(x, y)
// (0..255 or 0..65535).
template <typename F>
Bytes plane(int32_t rows, int32_t columns, int16_t depth, F f) {
  Bytes b;
  for (int32_t y = 0; y < rows; ++y) {
    for (int32_t x = 0; x < columns; ++x) {
      const uint32_t v = uint32_t(f(x, y));
      if (depth == 16) b.push_back(uint8_t(v >> 8));
      b.push_back(uint8_t(v));
    }
  }
  return b;
}

}  // namespace testpsd

#endif  // PSDFILTER_TESTS_LAYER_BUILDER_H
