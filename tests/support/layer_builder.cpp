/*
 * Serialises layer descriptions into the layer and mask section of a PSD file, and on request into
 * a whole file around it. codeChannel compresses one plane; layerInfoBody collects records and
 * coded channels in separate buffers and joins them; layeredSection wraps the result as plain
 * layer info or as a tagged block. Length fields are taken from finished buffers, so a nested part
 * must be complete before its length is written. Input is not validated: a plane must fill its
 * channel's rectangle.
 */
#include "tests/support/layer_builder.h"

#include <zlib.h>

#include <stdexcept>

namespace testpsd {

namespace {

// The casts keep the two's complement bits, so negative coordinates, for layers reaching past the
// canvas, are stored correctly.
void putRect(Bytes& b, int32_t top, int32_t left, int32_t bottom, int32_t right) {
  putBe32(b, uint32_t(top));
  putBe32(b, uint32_t(left));
  putBe32(b, uint32_t(bottom));
  putBe32(b, uint32_t(right));
}

void append(Bytes& b, const Bytes& more) {
  b.insert(b.end(), more.begin(), more.end());
}

Bytes zip(const Bytes& data) {
  // compressBound gives the worst-case size, so the buffer cannot be too small; compress2 then
  // sets n to the length really used.
  uLongf n = compressBound(uLong(data.size()));
  Bytes out(n);
  if (compress2(out.data(), &n, data.data(), uLong(data.size()), 9) != Z_OK)
    throw std::runtime_error("compress2 failed");
  out.resize(n);
  return out;
}

// The channel's rectangle: the mask's for -2, the real mask's for -3.
void channelRect(const LayerSpec& l, int16_t id, int32_t* rows, int32_t* columns) {
  // Mask channels are sized by their own rectangles, which can differ from the layer's; other ids
  // use the layer's bounds.
  if (id == -2) {
    *rows = l.maskBottom - l.maskTop;
    *columns = l.maskRight - l.maskLeft;
  } else if (id == -3) {
    *rows = l.realBottom - l.realTop;
    *columns = l.realRight - l.realLeft;
  } else {
    *rows = l.bottom - l.top;
    *columns = l.right - l.left;
  }
}

}  // namespace

Bytes codeChannel(const Bytes& p, int32_t rows, int32_t columns, int16_t depth, uint16_t coding) {
  const size_t rowLength = size_t(rowBytes(depth, columns));
  if (coding == 0) return p;
  if (coding == 1) {
    // The row lengths of the whole channel come before the first row's data: two rows coded to 5
    // and 3 bytes give 00 05 00 03, then 8 bytes.
    Bytes counts, data;
    for (int32_t y = 0; y < rows; ++y) {
      const Bytes row = codeRow(p.data() + size_t(y) * rowLength, rowLength);
      putBe16(counts, uint16_t(row.size()));
      append(data, row);
    }
    append(counts, data);
    return counts;
  }
  if (coding == 2) return zip(p);
  // Prediction: each sample less the one before it in its row; 32-bit rows
  // as four byte planes first.
  Bytes d = p;
  for (int32_t y = 0; y < rows; ++y) {
    uint8_t* row = d.data() + size_t(y) * rowLength;
    if (depth == 8) {
      // Runs from right to left so that the left neighbour still holds its original value: 10, 12,
      // 15 becomes 10, 2, 3. Differences wrap modulo 256, so 5 after 250 is stored as 11.
      for (int32_t x = columns - 1; x > 0; --x) row[x] = uint8_t(row[x] - row[x - 1]);
    } else if (depth == 16) {
      for (int32_t x = columns - 1; x > 0; --x) {
        // The difference is taken on whole big-endian samples so that borrows cross the bytes:
        // 0x0100 after 0x00FF gives 0x0001, where bytewise subtraction would give 0x0101.
        const uint16_t v = uint16_t((row[2 * x] << 8) | row[2 * x + 1]);
        const uint16_t u = uint16_t((row[2 * x - 2] << 8) | row[2 * x - 1]);
        const uint16_t delta = uint16_t(v - u);
        row[2 * x] = uint8_t(delta >> 8);
        row[2 * x + 1] = uint8_t(delta);
      }
    } else {
      // Groups bytes by significance: samples a and b become a0 b0 a1 b1 a2 b2 a3 b3.
      Bytes planes(rowLength);
      for (int32_t x = 0; x < columns; ++x) {
        for (int32_t k = 0; k < 4; ++k) planes[size_t(k * columns + x)] = row[4 * x + k];
      }
      // The delta runs over the whole row, across the plane boundaries, so only the row's first
      // byte stays as it was.
      for (size_t i = rowLength - 1; i > 0; --i) planes[i] = uint8_t(planes[i] - planes[i - 1]);
      std::copy(planes.begin(), planes.end(), row);
    }
  }
  return zip(d);
}

Bytes layerInfoBody(const std::vector<LayerSpec>& layers, int16_t depth, bool negativeCount) {
  // The format puts the records of all layers before the channel data of the first, so the two
  // grow separately, in the same layer and channel order.
  Bytes records, data;
  for (const LayerSpec& l : layers) {
    putRect(records, l.top, l.left, l.bottom, l.right);
    putBe16(records, uint16_t(l.channels.size()));
    std::vector<Bytes> coded;
    for (const LayerChannelSpec& c : l.channels) {
      int32_t rows = 0, columns = 0;
      channelRect(l, c.id, &rows, &columns);
      Bytes body;
      putBe16(body, l.coding);
      append(body, codeChannel(c.plane, rows, columns, depth, l.coding));
      putBe16(records, uint16_t(c.id));
      // The recorded length includes the two-byte compression word: a raw plane of 100 bytes is
      // recorded as 102.
      putBe32(records, uint32_t(body.size()));
      append(data, body);
    }
    records.insert(records.end(), {'8', 'B', 'I', 'M'});
    records.insert(records.end(), l.blendKey.begin(), l.blendKey.end());
    records.push_back(l.opacity);
    records.push_back(l.clipping);
    records.push_back(l.flags);
    records.push_back(0);
    Bytes extra;
    if (l.mask) {
      Bytes m;
      putRect(m, l.maskTop, l.maskLeft, l.maskBottom, l.maskRight);
      m.push_back(l.maskDefault);
      m.push_back(l.maskFlags);
      if (l.realMask) {
        // Here flags come before the default colour, the reverse of the user mask's order above.
        m.push_back(l.realFlags);
        m.push_back(l.realDefault);
        putRect(m, l.realTop, l.realLeft, l.realBottom, l.realRight);
      }
      append(m, l.maskParameters);
      while (m.size() < 20) m.push_back(0);  // the padding of a 20-byte record
      putBe32(extra, uint32_t(m.size()));
      append(extra, m);
    } else {
      // A layer without a mask still needs the length field, as the blending ranges follow it.
      putBe32(extra, 0);
    }
    putBe32(extra, uint32_t(l.blendingRanges.size()));
    append(extra, l.blendingRanges);
    Bytes name;
    // The length byte counts towards the padding: "Layer" takes 1 + 5 bytes and is filled up to 8.
    // One byte holds the length, so names are limited to 255 characters.
    name.push_back(uint8_t(l.name.size()));
    name.insert(name.end(), l.name.begin(), l.name.end());
    while (name.size() % 4 != 0) name.push_back(0);
    append(extra, name);
    std::vector<TaggedBlock> blocks;
    if (!l.unicodeName.empty()) {
      Bytes u;
      putBe32(u, uint32_t(l.unicodeName.size()));
      // Going through uint8_t prevents sign extension of characters above 127. The stored count
      // leaves out the padding: "abc" takes 4 + 6 bytes, then 2 of padding.
      for (char ch : l.unicodeName) putBe16(u, uint16_t(uint8_t(ch)));
      if (u.size() % 4 != 0) putBe16(u, 0);
      blocks.push_back({"luni", u});
    }
    if (l.section >= 0) {
      Bytes s;
      // The block is 4 bytes long without a blend key and 12 with a four-character one.
      putBe32(s, uint32_t(l.section));
      if (!l.sectionKey.empty()) {
        s.insert(s.end(), {'8', 'B', 'I', 'M'});
        s.insert(s.end(), l.sectionKey.begin(), l.sectionKey.end());
      }
      blocks.push_back({"lsct", s});
    }
    if (l.fillOpacity >= 0) blocks.push_back({"iOpa", Bytes{uint8_t(l.fillOpacity), 0, 0, 0}});
    // The caller's blocks follow the generated ones, so a test can add a second block with the
    // same key after them.
    for (const TaggedBlock& b : l.blocks) blocks.push_back(b);
    for (const TaggedBlock& b : blocks) append(extra, taggedBlock(b));
    putBe32(records, uint32_t(extra.size()));
    append(records, extra);
  }
  Bytes body;
  const int16_t count = int16_t(layers.size());
  // Two layers are stored as 0xFFFE when negated; in PSD the sign says that the first alpha
  // channel holds the merged image's transparency.
  putBe16(body, uint16_t(negativeCount ? -count : count));
  append(body, records);
  append(body, data);
  return body;
}

Bytes layeredSection(const std::vector<LayerSpec>& layers, int16_t depth, bool inBlock,
                     bool negativeCount) {
  Bytes body = layerInfoBody(layers, depth, negativeCount);
  if (body.size() % 2 != 0) body.push_back(0);
  Bytes b;
  if (inBlock) {
    // This first zero is the length of the empty layer info; the layers follow in the tagged block
    // instead.
    putBe32(b, 0);
    putBe32(b, 0);  // global layer mask info
    while (body.size() % 4 != 0) body.push_back(0);
    append(b, taggedBlock({depth == 32 ? "Lr32" : "Lr16", body}));
  } else {
    putBe32(b, uint32_t(body.size()));
    append(b, body);
    putBe32(b, 0);
  }
  return b;
}

Bytes layeredFile(int16_t mode, int16_t depth, int32_t rows, int32_t columns,
                  const std::vector<LayerSpec>& layers, bool inBlock, const Bytes& resources) {
  // Mode 3 is RGB and gets three composite planes; other modes get one.
  const int16_t channels = mode == 3 ? 3 : 1;
  PsdFile f = shape(mode, depth, channels, rows, columns, 0);
  f.imageResources = resources;
  f.layerInfo = layeredSection(layers, depth, inBlock);
  for (int16_t c = 0; c < channels; ++c)
    f.planes.emplace_back(size_t(rows) * size_t(rowBytes(depth, columns)), 0);
  return build(f);
}

}  // namespace testpsd
