/*
 * Assembles PSD files as byte vectors, appending big-endian fields in file order. The small
 * builders make the contents of the sections, the caller stores them in a PsdFile, and build puts
 * the length in front of each section and adds the image data, coding the planes with codeRow when
 * no coded rows are given. Header fields go out as they stand, without being checked against the
 * planes. decodeRow reverses codeRow and rejects rows that do not come out at the exact length.
 */
#include "tests/support/psd_builder.h"

#include <algorithm>
#include <cstring>

namespace testpsd {

void putBe16(Bytes& b, uint16_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}

void putBe32(Bytes& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
}

PsdFile shape(int16_t mode, int16_t depth, int16_t channels, int32_t rows, int32_t columns,
              uint16_t compression) {
  PsdFile f;
  f.colorMode = mode;
  f.depth = depth;
  f.channels = channels;
  f.rows = rows;
  f.columns = columns;
  f.compression = compression;
  return f;
}

int32_t rowBytes(int16_t depth, int32_t columns) {
  // Rounds up to whole bytes: 17 columns at depth 1 give (17 + 7) / 8 = 3. The product is taken in
  // 64 bits so that it cannot overflow before the division.
  return int32_t((int64_t(depth) * columns + 7) / 8);
}

Bytes codeRow(const uint8_t* row, size_t n) {
  Bytes out;
  size_t i = 0;
  while (i < n) {
    size_t run = 1;
    while (i + run < n && run < 128 && row[i + run] == row[i]) ++run;
    if (run >= 2) {
      // A run of 3 is stored as 254, which is -2 signed. Runs of 2 to 128 give 255 down to 129, so
      // the no-op header 128 never appears.
      out.push_back(uint8_t(257 - run));  // 1 - run as a signed byte
      out.push_back(row[i]);
      i += run;
      continue;
    }
    size_t start = i, len = 0;
    // The literal stops in front of the next equal pair, leaving it to the run branch: A B B
    // becomes a literal of A, then a run of two B.
    while (i < n && len < 128 && !(i + 1 < n && row[i + 1] == row[i])) {
      ++i;
      ++len;
    }
    if (len == 0) {  // a pair starts here but the literal is full: take one byte
      ++i;
      len = 1;
    }
    out.push_back(uint8_t(len - 1));
    out.insert(out.end(), row + start, row + start + len);
  }
  return out;
}

bool decodeRow(const uint8_t* coded, size_t codedLength, size_t n, Bytes* out) {
  size_t consumed = 0;
  return decodeRow(coded, codedLength, n, out, &consumed);
}

bool decodeRow(const uint8_t* coded, size_t codedLength, size_t n, Bytes* out, size_t* consumed) {
  // Cleared first because the loop measures its progress by out's size; earlier contents would
  // count as decoded bytes.
  out->clear();
  *consumed = 0;
  size_t p = 0;
  while (out->size() < n) {
    if (p >= codedLength) return false;
    // Read as signed: 0 to 127 announces h + 1 literal bytes, -1 to -127 repeats the next byte 1 -
    // h times (-2 gives three), and -128 is skipped without output.
    const int h = int8_t(coded[p++]);
    if (h >= 0) {
      if (p + size_t(h) + 1 > codedLength) return false;
      out->insert(out->end(), coded + p, coded + p + h + 1);
      p += size_t(h) + 1;
    } else if (h != -128) {
      if (p >= codedLength) return false;
      out->insert(out->end(), size_t(1 - h), coded[p++]);
    }
    *consumed = p;
  }
  // The last packet may overshoot n, which ends the loop but fails here.
  return out->size() == n;
}

Bytes build(const PsdFile& f) {
  Bytes b(f.signature, f.signature + 4);
  putBe16(b, uint16_t(f.version));
  b.insert(b.end(), 6, 0);
  putBe16(b, uint16_t(f.channels));
  putBe32(b, uint32_t(f.rows));
  putBe32(b, uint32_t(f.columns));
  putBe16(b, uint16_t(f.depth));
  putBe16(b, uint16_t(f.colorMode));
  putBe32(b, uint32_t(f.colorModeData.size()));
  b.insert(b.end(), f.colorModeData.begin(), f.colorModeData.end());
  putBe32(b, uint32_t(f.imageResources.size()));
  b.insert(b.end(), f.imageResources.begin(), f.imageResources.end());
  putBe32(b, uint32_t(f.layerInfo.size()));
  b.insert(b.end(), f.layerInfo.begin(), f.layerInfo.end());
  putBe16(b, f.compression);

  // Given codedRows win even over compression 0: they take the path below, with a count table in
  // front.
  if (f.compression == 0 && f.codedRows.empty()) {
    for (const Bytes& plane : f.planes) b.insert(b.end(), plane.begin(), plane.end());
    return b;
  }
  std::vector<std::vector<Bytes>> coded = f.codedRows;
  if (coded.empty()) {
    // Negative columns give a row size of 0 here, not a huge size_t. Otherwise each plane must
    // hold rows x rb bytes, since codeRow reads through a bare pointer.
    const size_t rb = size_t(std::max(0, rowBytes(f.depth, f.columns)));
    for (const Bytes& plane : f.planes) {
      std::vector<Bytes> rows;
      for (int32_t r = 0; r < f.rows; ++r) rows.push_back(codeRow(plane.data() + r * rb, rb));
      coded.push_back(rows);
    }
  }
  // The table is written as given, even when its entries disagree with the rows that follow.
  if (!f.countTable.empty()) {
    for (uint16_t c : f.countTable) putBe16(b, c);
  } else {
    for (const auto& rows : coded)
      for (const Bytes& row : rows) putBe16(b, uint16_t(row.size()));
  }
  // Row data starts only after the whole table, in the same order: all rows of channel 0, then
  // channel 1.
  for (const auto& rows : coded)
    for (const Bytes& row : rows) b.insert(b.end(), row.begin(), row.end());
  return b;
}

Bytes resource(uint16_t id, const Bytes& data, const char* name) {
  Bytes b = {'8', 'B', 'I', 'M'};
  putBe16(b, id);
  const size_t n = std::strlen(name);
  b.push_back(uint8_t(n));
  b.insert(b.end(), name, name + n);
  // The length byte counts towards the padding, so an empty name takes two zero bytes.
  if ((n + 1) % 2 != 0) b.push_back(0);
  // The length excludes the padding: 3 data bytes are recorded as 3 but occupy 4.
  putBe32(b, uint32_t(data.size()));
  b.insert(b.end(), data.begin(), data.end());
  if (data.size() % 2 != 0) b.push_back(0);
  return b;
}

// The result is 17 bytes long, so resource() adds a padding byte after it.
Bytes versionInfo(bool hasRealMergedData) {
  Bytes b;
  putBe32(b, 1);
  b.push_back(hasRealMergedData ? 1 : 0);
  putBe32(b, 0);  // writer name: no characters
  putBe32(b, 0);  // reader name
  putBe32(b, 1);
  return b;
}

// The arguments are already in fixed point: 72 pixels per inch is passed as 72 << 16, or
// 0x00480000.
Bytes resolutionInfo(uint32_t horizontal, uint32_t vertical) {
  Bytes b;
  putBe32(b, horizontal);
  putBe16(b, 1);
  putBe16(b, 1);
  putBe32(b, vertical);
  putBe16(b, 1);
  putBe16(b, 1);
  return b;
}

// The key must have at least four characters, of which the first four are used. Unlike in
// resource(), odd data is not padded.
Bytes taggedBlock(const TaggedBlock& block) {
  Bytes b = {'8',
             'B',
             'I',
             'M',
             uint8_t(block.key[0]),
             uint8_t(block.key[1]),
             uint8_t(block.key[2]),
             uint8_t(block.key[3])};
  putBe32(b, uint32_t(block.data.size()));
  b.insert(b.end(), block.data.begin(), block.data.end());
  return b;
}

Bytes layerSection(bool hasLayerInfo, int16_t layerCount, const std::vector<TaggedBlock>& blocks) {
  Bytes b;
  if (hasLayerInfo) {
    // The 4 covers the count and the two zero bytes after it. A negative count keeps its two's
    // complement bits, so -1 is written as FF FF.
    putBe32(b, 4);
    putBe16(b, uint16_t(layerCount));
    putBe16(b, 0);
  } else {
    putBe32(b, 0);
  }
  putBe32(b, 0);  // global layer mask info
  for (const TaggedBlock& block : blocks) {
    const Bytes t = taggedBlock(block);
    b.insert(b.end(), t.begin(), t.end());
  }
  return b;
}

}  // namespace testpsd
