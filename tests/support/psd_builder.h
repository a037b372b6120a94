// Hand-built PSD files for tests: a header, the three sections and the image
// data, raw or run-length coded, from per-channel planes. The run-length coder
// here is deliberately independent of the module's encoder (literal packets
// and runs of any length from 2 to 128), so loader tests do not lean on it.
#ifndef PSDFILTER_TESTS_PSD_BUILDER_H
#define PSDFILTER_TESTS_PSD_BUILDER_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace testpsd {

using Bytes = std::vector<uint8_t>;

struct PsdFile {
  char signature[4] = {'8', 'B', 'P', 'S'};
  int16_t version = 1;
  int16_t channels = 1;
  int32_t rows = 1;
  int32_t columns = 1;
  int16_t depth = 8;
  int16_t colorMode = 1;
  Bytes colorModeData;       // its length is written in front of it
  Bytes imageResources;      // resource blocks, see resource()
  Bytes layerInfo;           // the whole layer and mask section, see layerSection()
  uint16_t compression = 0;  // 0 raw, anything else run-length
  // planes[c] holds rows x rowBytes bytes of channel c.
  std::vector<Bytes> planes;
  // When non-empty, used as the coded rows instead of coding planes:
  // codedRows[c][r] is channel c's row r, counts taken from their sizes.
  std::vector<std::vector<Bytes>> codedRows;
  // When non-empty, replaces the byte-count table (channel-major entries).
  std::vector<uint16_t> countTable;
};

// A file of this shape with no image data yet (no planes, no coded rows).
PsdFile shape(int16_t mode, int16_t depth, int16_t channels, int32_t rows, int32_t columns,
              uint16_t compression = 0);

// (depth x columns + 7) / 8.
int32_t rowBytes(int16_t depth, int32_t columns);

// A simple, valid run-length coding of one row.
Bytes codeRow(const uint8_t* row, size_t n);

// Decodes a coded row (for checking files the module writes). Returns false
// when the packets do not add up to exactly n bytes or run out.
bool decodeRow(const uint8_t* coded, size_t codedLength, size_t n, Bytes* out);
// The same, also reporting how many coded bytes the packets took (the rest of
// codedLength was ignored).
bool decodeRow(const uint8_t* coded, size_t codedLength, size_t n, Bytes* out, size_t* consumed);

Bytes build(const PsdFile& f);

// One image resource block: "8BIM", the identifier, a Pascal name padded to
// an even length, the data length and the data padded to an even length.
Bytes resource(uint16_t id, const Bytes& data, const char* name = "");
// Resource 1057's data: version 1, the "has real merged data" byte, two
// empty Unicode strings and a file version of 1.
Bytes versionInfo(bool hasRealMergedData);
// Resource 1005's data: 16.16 pixels per inch across and down, shown in
// pixels per inch.
Bytes resolutionInfo(uint32_t horizontal, uint32_t vertical);

// A tagged block of the layer and mask section: "8BIM", the key, the data
// length and the data.
struct TaggedBlock {
  const char* key;
  Bytes data;
};
Bytes taggedBlock(const TaggedBlock& block);
// A layer and mask section: layer info holding only the layer count (none
// at all, length 0, when hasLayerInfo is false), an empty global layer mask
// info, then the tagged blocks.
Bytes layerSection(bool hasLayerInfo, int16_t layerCount,
                   const std::vector<TaggedBlock>& blocks = {});

void putBe16(Bytes& b, uint16_t v);
void putBe32(Bytes& b, uint32_t v);

}  // namespace testpsd

#endif  // PSDFILTER_TESTS_PSD_BUILDER_H
