// The layers of a file (host/layers.h), their channels in every coding
// (host/layer_channels.h), the blend modes (host/blend.h) and the streaming
// compositor (host/render.h), on layered files from the tests' builder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "host/blend.h"
#include "host/colour.h"
#include "host/describe.h"
#include "host/layer_channels.h"
#include "host/layer_pixels.h"
#include "host/layer_record.h"
#include "host/layers.h"
#include "host/render.h"
#include "host/result.h"
#include "psdfilter.h"
#include "tests/support/layer_builder.h"
#include "tests/support/layer_render.h"

namespace {

using psdhost::LayerSet;
using psdhosttest::Collect;
using psdhosttest::readOk;
using psdhosttest::readSet;
using psdhosttest::render;
using psdhosttest::Rendered;
using testpsd::Bytes;
using testpsd::LayerChannelSpec;
using testpsd::LayerSpec;

// A layer of one colour (per channel) over rect, with full or given alpha.
LayerSpec solid(int32_t top, int32_t left, int32_t bottom, int32_t right, std::vector<int> colour,
                int alpha = 255, int16_t depth = 8) {
  // The alpha plane goes in first as channel -1, so colour c sits at channels[c + 1]; tests that
  // erase or replace a plane by position rely on this. With an empty colour and an empty rectangle
  // the layer has one channel and no pixels, the shape the group records below are built from.
  LayerSpec l;
  l.top = top;
  l.left = left;
  l.bottom = bottom;
  l.right = right;
  const int32_t rows = bottom - top, columns = right - left;
  l.channels.push_back({-1, testpsd::plane(rows, columns, depth, [&](int, int) { return alpha; })});
  for (size_t c = 0; c < colour.size(); ++c) {
    const int v = colour[c];
    l.channels.push_back(
        {int16_t(c), testpsd::plane(rows, columns, depth, [&](int, int) { return v; })});
  }
  return l;
}

// ---- Records ---------------------------------------------------------------

TEST(LayerRecords, EveryFieldIsRead) {
  // Rows 2 to 6 and columns 3 to 10 make colour planes 7 wide and 4 high, while the two masks get
  // rectangles of other sizes. The different sizes let the checks at the end show which rectangle
  // sized which channel.
  LayerSpec l = solid(2, 3, 6, 10, {10, 20, 30}, 200);
  l.name = "Pascal \xA5";  // Mac Roman bullet
  l.blendKey = "mul ";
  l.opacity = 128;
  l.clipping = 1;
  // 0x0B is bits 0, 1 and 3 without bit 4. Bit 3 alone must leave pixelDataIrrelevant() false; the
  // shape cases of the next test set both bits, 0x18.
  l.flags = 0x0B;  // protected, hidden, bit 3
  l.mask = true;
  l.maskTop = 1;
  l.maskLeft = 2;
  l.maskBottom = 4;
  l.maskRight = 5;
  l.maskDefault = 255;
  l.maskFlags = 2;
  l.realMask = true;
  l.realTop = 0;
  l.realLeft = 0;
  l.realBottom = 2;
  l.realRight = 2;
  l.realDefault = 7;
  l.realFlags = 1;
  // The planes match their rectangles: the mask spans rows 1 to 4 and columns 2 to 5, so 3 x 3 = 9
  // bytes, and the real mask spans 2 x 2 = 4 bytes. Raw data shorter than its rectangle needs
  // would make the reader refuse the record.
  l.channels.push_back({-2, Bytes(9, 0x80)});
  l.channels.push_back({-3, Bytes(4, 0x40)});
  l.blendingRanges = {0, 0, 0xFF, 0xFF, 0, 0, 0xFF, 0xFF};
  l.fillOpacity = 77;
  l.blocks.push_back({"TySh", Bytes(8, 0)});
  LayerSpec named = solid(0, 0, 1, 1, {1, 2, 3});
  named.unicodeName = "Unicode";
  const LayerSet set = readOk(testpsd::layeredFile(3, 8, 8, 12, {l, named}));
  ASSERT_EQ(2u, set.layers.size());
  const psdhost::LayerRecord& r = set.layers[0];
  // The Mac Roman byte 0xA5 is U+2022, which is E2 80 A2 in UTF-8: the Pascal name is converted
  // rather than copied. The second layer has a Unicode name as well, and that one has to win.
  EXPECT_EQ("Pascal \xE2\x80\xA2", r.name);
  EXPECT_EQ("Unicode", set.layers[1].name);
  EXPECT_EQ(2, r.rect.top);
  EXPECT_EQ(3, r.rect.left);
  EXPECT_EQ(6, r.rect.bottom);
  EXPECT_EQ(10, r.rect.right);
  EXPECT_EQ("mul ", r.blendKey);
  EXPECT_EQ(128, r.opacity);
  EXPECT_TRUE(r.clipped());
  EXPECT_TRUE(r.hidden());
  EXPECT_TRUE(r.transparencyProtected());
  EXPECT_FALSE(r.pixelDataIrrelevant());
  EXPECT_EQ(77, r.fillOpacity);
  EXPECT_EQ(psdhost::LayerKind::kType, r.kind);
  EXPECT_EQ(l.blendingRanges, r.blendingRanges);
  ASSERT_TRUE(r.mask.present);
  EXPECT_EQ(255, r.mask.defaultColor);
  EXPECT_TRUE(r.mask.disabled());
  EXPECT_EQ(4, r.mask.rect.bottom);
  ASSERT_TRUE(r.mask.hasReal);
  EXPECT_EQ(7, r.mask.realDefaultColor);
  EXPECT_EQ(1, r.mask.realFlags);
  EXPECT_EQ(2, r.mask.realRect.right);
  ASSERT_EQ(6u, r.channels.size());
  std::vector<int16_t> ids;
  for (const psdhost::LayerChannel& c : r.channels) ids.push_back(c.id);
  // The channels keep the order in which the file lists them; they are not sorted by id.
  EXPECT_EQ((std::vector<int16_t>{-1, 0, 1, 2, -2, -3}), ids);
  // Each channel is sized by its own rectangle.
  EXPECT_EQ(3, r.channel(-2)->rect.width());
  EXPECT_EQ(2, r.channel(-3)->rect.height());
  EXPECT_EQ(7, r.channel(0)->rect.width());
  // The fill opacity of 77 is itself stored as a block, iOpa, so it is listed too, ahead of the
  // TySh block added by hand.
  EXPECT_EQ(std::vector<std::string>({"iOpa", "TySh"}), r.blockKeys);
}

// The table holds the cases where one block is not enough to decide: SoCo alone is a fill but with
// vmsk a shape, and vmsk on a layer with flags 0 leaves it a plain pixel layer. A new kind needs
// its row here.
TEST(LayerRecords, KindsFollowTheBlocks) {
  struct Case {
    std::vector<const char*> keys;
    uint8_t flags;
    psdhost::LayerKind kind;
  };
  const Case cases[] = {
      {{}, 0, psdhost::LayerKind::kPixel},
      {{"TySh"}, 0, psdhost::LayerKind::kType},
      {{"SoLd"}, 0, psdhost::LayerKind::kSmartObject},
      {{"PlLd"}, 0, psdhost::LayerKind::kSmartObject},
      {{"levl"}, 0, psdhost::LayerKind::kAdjustment},
      {{"curv"}, 0, psdhost::LayerKind::kAdjustment},
      {{"SoCo"}, 0, psdhost::LayerKind::kFill},
      {{"SoCo", "vmsk"}, 0x18, psdhost::LayerKind::kShape},
      {{"vogk"}, 0x18, psdhost::LayerKind::kShape},
      {{"vmsk"}, 0, psdhost::LayerKind::kPixel},
  };
  for (const Case& c : cases) {
    LayerSpec l = solid(0, 0, 1, 1, {0});
    l.flags = c.flags;
    for (const char* k : c.keys) l.blocks.push_back({k, Bytes(4, 0)});
    const LayerSet set = readOk(testpsd::layeredFile(1, 8, 1, 1, {l}));
    ASSERT_EQ(1u, set.layers.size());
    // The names are compared instead of the enum values so that a failure prints readable words;
    // the first block key is added to tell the cases apart.
    EXPECT_EQ(psdhost::layerKindName(c.kind), psdhost::layerKindName(set.layers[0].kind))
        << (c.keys.empty() ? "" : c.keys[0]);
  }
}

// Records are stored bottom to top, so a group begins with its end divider (section 3) and closes
// with the record that carries its name (section 1 or 2). Here record 1 opens what record 6
// closes, and 3 opens what 5 closes, which gives 0, 6 {2, 5 {4}}, 7 as the tree.
TEST(LayerRecords, DividersMakeTheTree) {
  LayerSpec end = solid(0, 0, 0, 0, {});
  end.section = 3;
  end.name = "</Layer group>";
  LayerSpec group = solid(0, 0, 0, 0, {});
  group.section = 1;
  // The key of a group's section block is separate from the blend key in its record.
  // effectiveBlendKey() must answer with the section's key for a group, which is what the "pass"
  // and "scrn" checks below show.
  group.sectionKey = "pass";
  group.name = "Group";
  LayerSpec inner = end;
  LayerSpec innerGroup = group;
  innerGroup.section = 2;
  innerGroup.sectionKey = "scrn";
  const LayerSet set = readOk(
      testpsd::layeredFile(1, 8, 2, 2,
                           {solid(0, 0, 1, 1, {1}), end, solid(0, 0, 1, 1, {2}), inner,
                            solid(0, 0, 1, 1, {3}), innerGroup, group, solid(0, 0, 1, 1, {4})}));
  ASSERT_EQ(3u, set.tree.size());
  EXPECT_EQ(0, set.tree[0].record);
  const psdhost::LayerNode& g = set.tree[1];
  EXPECT_TRUE(g.group);
  // A group node points at its closing record, 6, where the name, opacity and blend key are kept,
  // and not at the divider that opened it.
  EXPECT_EQ(6, g.record);
  EXPECT_EQ("pass", set.layers[6].effectiveBlendKey());
  ASSERT_EQ(2u, g.children.size());
  EXPECT_EQ(2, g.children[0].record);
  EXPECT_TRUE(g.children[1].group);
  EXPECT_EQ("scrn", set.layers[5].effectiveBlendKey());
  ASSERT_EQ(1u, g.children[1].children.size());
  EXPECT_EQ(4, g.children[1].children[0].record);
  EXPECT_EQ(7, set.tree[2].record);
  EXPECT_EQ(psdhost::LayerKind::kGroupEnd, set.layers[1].kind);
  EXPECT_EQ(psdhost::LayerKind::kGroup, set.layers[6].kind);
}

TEST(LayerRecords, SixteenBitLayersComeFromTheirBlock) {
  LayerSpec l = solid(0, 0, 2, 2, {1000, 2000, 3000}, 65535, 16);
  // Both layers are found although they are stored in a tagged block instead of the layer info
  // section; fromBlock tells a caller which of the two places they came from.
  const LayerSet set = readOk(testpsd::layeredFile(3, 16, 2, 2, {l, l}, /*inBlock=*/true));
  EXPECT_TRUE(set.fromBlock);
  EXPECT_EQ(2u, set.layers.size());
}

// ---- Channel codings -------------------------------------------------------

struct CodingCase {
  // Bits per sample, with the channel's compression word after it: 0 raw, 1 run-length, 2 ZIP, 3
  // ZIP with prediction. codingCaseName indexes its table with the coding, so a value above 3
  // would read past that table.
  int16_t depth;
  uint16_t coding;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter; without it a
// failing case would be shown as the raw bytes of the struct.
void PrintTo(const CodingCase& c, std::ostream* os) {
  *os << "coding " << c.coding << " at " << c.depth << " bits";
}

class LayerCodings : public testing::TestWithParam<CodingCase> {};

// Builds one grey channel, lets the reader find it in the file and decodes it row by row against
// the plane it was made from. The layer starts at -3, -7 and is far larger than the 4 x 4 canvas,
// so the cursor has to work on the layer's own rows and columns and not on those of the canvas.
TEST_P(LayerCodings, RowsDecodeToThePlanes) {
  const CodingCase c = GetParam();
  const int32_t rows = 37, columns = 300;
  LayerSpec l;
  l.top = -3;
  l.left = -7;
  l.bottom = l.top + rows;
  l.right = l.left + columns;
  l.coding = c.coding;
  // The largest sample of the depth. It is 64 bits wide because max + 1 is 2^32 at 32 bits, which
  // would wrap to 0 in 32-bit arithmetic and make the modulo below a division by zero.
  const int64_t max = c.depth == 32 ? 0xFFFFFFFFll : c.depth == 16 ? 65535 : 255;
  // Runs, ramps and noise, so that every packet kind and delta appears.
  Bytes plane;
  for (int32_t y = 0; y < rows; ++y) {
    for (int32_t x = 0; x < columns; ++x) {
      // The first hundred columns repeat one value per row, which is a run for PackBits and a zero
      // delta for the prediction. The next hundred rise by y per column. The rest multiplies by a
      // large unsigned constant, where wrapping is well defined, so that neighbouring samples are
      // far apart.
      uint64_t v = x < 100   ? uint64_t(y * 7)
                   : x < 200 ? uint64_t(x * y)
                             : uint64_t(x * 2654435761u);
      v %= uint64_t(max) + 1;
      // Samples are stored high byte first, as the format wants them, whatever the byte order of
      // the machine running the test.
      for (int32_t b = c.depth / 8 - 1; b >= 0; --b) plane.push_back(uint8_t(v >> (8 * b)));
    }
  }
  l.channels.push_back({0, plane});
  const int16_t mode = 1;
  // The last argument puts 16-bit and 32-bit layers in their tagged block and leaves 8-bit ones in
  // the layer info section, as the format has it.
  const Bytes file = testpsd::layeredFile(mode, c.depth, 4, 4, {l}, c.depth != 8);
  const LayerSet set = readOk(file);
  ASSERT_EQ(1u, set.layers.size());
  const psdhost::LayerChannel& ch = set.layers[0].channels[0];
  EXPECT_EQ(c.coding, ch.coding);
  psdhost::MemorySource source(file.data(), file.size());
  psdhost::ChannelRows cursor;
  cursor.open(&source, ch, c.depth, "channel 0");
  const size_t rowLength = size_t(columns * c.depth / 8);
  ASSERT_EQ(int64_t(rowLength), cursor.rowBytes());
  Bytes row(rowLength);
  std::string error;
  // The first rows dropped, as rows above the canvas are.
  ASSERT_TRUE(cursor.skip(3, &error)) << error;
  // Starting at 3 checks the skip as well: with run-length or ZIP data a cursor has to consume
  // exactly the dropped rows, and one row too many or too few would shift every comparison after
  // it.
  for (int32_t y = 3; y < rows; ++y) {
    ASSERT_TRUE(cursor.next(row.data(), &error)) << error;
    ASSERT_EQ(0, std::memcmp(row.data(), plane.data() + size_t(y) * rowLength, rowLength))
        << "row " << y;
  }
  // Asking for a 38th row of 37 must fail with a message instead of decoding whatever bytes follow
  // the channel.
  EXPECT_FALSE(cursor.next(row.data(), &error));
  EXPECT_NE(std::string::npos, error.find("past its last row")) << error;
}

// Raw and run-length data at 32 bits are missing here; the 32-bit rendering test further down runs
// through all four codings and reaches them there.
const CodingCase kCodingCases[] = {{8, 0},  {8, 1},  {8, 2},  {8, 3},  {16, 0},
                                   {16, 1}, {16, 2}, {16, 3}, {32, 2}, {32, 3}};

// GoogleTest accepts only letters, digits and underscores in these names and requires them to be
// unique, hence the words without spaces followed by the depth, such as "zip16".
std::string codingCaseName(const testing::TestParamInfo<CodingCase>& info) {
  const char* names[] = {"raw", "runlength", "zip", "zipprediction"};
  return std::string(names[info.param.coding]) + std::to_string(info.param.depth);
}

INSTANTIATE_TEST_SUITE_P(All, LayerCodings, testing::ValuesIn(kCodingCases), codingCaseName);

// The parameterised suite above is registered as "All/LayerCodings", so this plain test can share
// the name without a clash of fixtures.
TEST(LayerCodings, DamagedDataIsNamed) {
  struct Case {
    uint16_t coding;
    // For run-length data the row byte counts come first, two bytes each. Position 1 is therefore
    // the low byte of row 0's count, and writing 1 there leaves that row with a single byte from
    // which to make 64.
    size_t at;  // a byte of the channel's data after its compression word
    uint8_t value;
    const char* message;
  };
  const Case cases[] = {
      {1, 1, 1, "1 run-length bytes do not make 64 bytes"},  // the first row's byte count
      {2, 0, 0xFF, "ZIP data is damaged"},                   // zlib's header
      {3, 0, 0xFF, "ZIP data is damaged"},
  };
  for (const Case& c : cases) {
    LayerSpec l;
    l.bottom = 4;
    l.right = 64;
    l.coding = c.coding;
    l.channels.push_back({0, testpsd::plane(4, 64, 8, [](int x, int y) { return x * y; })});
    Bytes file = testpsd::layeredFile(1, 8, 4, 64, {l});
    // The file is read while still intact, because the records give the channel's offset and must
    // pass their own checks. The damage comes afterwards, so the failure has to come from the
    // cursor.
    const LayerSet set = readOk(file);
    const psdhost::LayerChannel& ch = set.layers[0].channels[0];
    // ch.offset points at the two-byte compression word, and the 2 steps over it.
    file[size_t(ch.offset) + 2 + c.at] = c.value;
    psdhost::MemorySource source(file.data(), file.size());
    psdhost::ChannelRows cursor;
    cursor.open(&source, ch, 8, "layer 0, channel 0");
    Bytes row(64);
    std::string error;
    bool ok = true;
    // Stops at the first row that fails and keeps its error. The test leaves open which row that
    // is, since a decoder may notice damage at different points; it only asks that the message
    // names the layer, the channel and a row.
    for (int y = 0; y < 4 && ok; ++y) ok = cursor.next(row.data(), &error);
    EXPECT_FALSE(ok);
    EXPECT_NE(std::string::npos, error.find(c.message)) << error;
    EXPECT_NE(std::string::npos, error.find("layer 0, channel 0, row")) << error;
  }
}

// ---- Hostile records -------------------------------------------------------

TEST(LayerHostile, RecordsThatDoNotFitAreRefused) {
  // One grey layer, one raw channel: the record starts at byte 44.
  LayerSpec l = solid(0, 0, 2, 2, {9});
  // Each channel takes 6 bytes in the record, an id and a length. With the alpha channel gone
  // there is one such entry, which puts the blend signature at record + 24, the extra data length
  // at + 36 and the mask length at + 40; all the offsets in the table depend on this.
  l.channels.erase(l.channels.begin());  // channel 0 only
  const Bytes good = testpsd::layeredFile(1, 8, 2, 2, {l});
  // 26 bytes of header, 4 each for the empty colour mode and image resource lengths, 4 for the
  // layer and mask section, 4 for the layer info length (at 38) and 2 for the layer count (at 42)
  // come to 44.
  const size_t record = 44;
  const LayerSet set = readOk(good);
  const size_t data = size_t(set.layers[0].channels[0].offset);
  struct Case {
    const char* what;
    size_t at;
    Bytes bytes;
    const char* message;
  };
  // Each row overwrites one big-endian field. For instance FF FF FF FF makes the bottom -1, above
  // the top of 0; a channel length of 1 cannot hold the two-byte compression word; and a bottom of
  // 0x1000 claims 4096 rows of 2 pixels, 8192 bytes, where 4 are stored.
  const Case cases[] = {
      {"bottom above top", record + 8, {0xFF, 0xFF, 0xFF, 0xFF}, "are no rectangle"},
      {"too wide", record + 12, {0x7F, 0, 0, 0}, "are no rectangle"},
      {"channel count", record + 16, {0, 57}, "57 channels"},
      {"channel length", record + 20, {0x7F, 0, 0, 0}, "left in the layer info"},
      {"channel too short", record + 20, {0, 0, 0, 1}, "too few for its compression word"},
      {"signature", record + 24, {'X'}, "not \"8BIM\""},
      {"extra length", record + 36, {0x7F, 0, 0, 0}, "extra data claims"},
      {"mask length", record + 40, {0, 0, 1, 0}, "mask record claims"},
      {"compression", data, {0, 7}, "compression 7"},
      {"more rows than data", record + 8, {0, 0, 0x10, 0}, "fewer than its coding needs"},
      {"layer info length", 38, {0x7F, 0, 0, 0}, "layer info claims"},
      {"layer count", 42, {0x10, 0}, "cut short"},
  };
  for (const Case& c : cases) {
    // Every case starts from a fresh copy of the good file, so a single field is out of place at a
    // time. Matching the message as well makes sure that it was the intended check that refused
    // it.
    Bytes bad = good;
    std::copy(c.bytes.begin(), c.bytes.end(), bad.begin() + ptrdiff_t(c.at));
    LayerSet out;
    std::string error;
    EXPECT_FALSE(readSet(bad, &out, &error)) << c.what;
    EXPECT_NE(std::string::npos, error.find(c.message)) << c.what << ": " << error;
  }
}

TEST(LayerHostile, GroupsNestedTooDeepAreRefused) {
  // kMaxLayerNesting groups one in another are read (and listed); one more
  // is refused, before any host walks the tree.
  for (const int32_t depth : {psdhost::kMaxLayerNesting, psdhost::kMaxLayerNesting + 1}) {
    std::vector<LayerSpec> layers;
    LayerSpec end;
    end.section = 3;
    LayerSpec open;
    open.section = 1;
    // All the end dividers come first and all the group records last, so the one pixel layer in
    // the middle sits inside every group, depth levels down.
    for (int32_t i = 0; i < depth; ++i) layers.push_back(end);
    layers.push_back(solid(0, 0, 1, 1, {9}));
    for (int32_t i = 0; i < depth; ++i) layers.push_back(open);
    LayerSet set;
    std::string error;
    const bool read = readSet(testpsd::layeredFile(1, 8, 1, 1, layers), &set, &error);
    if (depth == psdhost::kMaxLayerNesting) {
      ASSERT_TRUE(read) << error;
      // Listing the tree walks it to its deepest allowed level, so the limit is tried on a
      // consumer of the tree and not just on the reader.
      EXPECT_NE(std::string::npos, psdhost::layerTreeText(set).find("\"Layer\""));
    } else {
      EXPECT_FALSE(read);
      // The dividers are records 0 to depth - 1, and the last of them opens the group that is one
      // too many. The error names that record, so the limit is noticed on the way in and not when
      // the groups close.
      EXPECT_EQ("layer " + std::to_string(depth - 1) + ": groups nested more than " +
                    std::to_string(psdhost::kMaxLayerNesting) + " deep",
                error);
    }
  }
}

TEST(LayerHostile, ClaimedRowsNeedTheirBytesInEveryCoding) {
  // A layer that claims 100000 x 100000 pixels in a few bytes is refused
  // before anything is allocated for it, whatever its coding says.
  for (uint16_t coding : {0, 1, 2, 3}) {
    LayerSpec l;
    l.bottom = 1;
    l.right = 1;
    l.coding = coding;
    l.channels.push_back({0, Bytes{5}});
    Bytes file = testpsd::layeredFile(1, 8, 2, 2, {l});
    // 100000 is 0x000186A0. It replaces the bottom and right of the first record, at offsets 8 and
    // 12 of the record that starts at byte 44, while the channel still holds what one pixel
    // needed.
    const Bytes big = {0, 1, 0x86, 0xA0};  // 100000
    std::copy(big.begin(), big.end(), file.begin() + 44 + 8);
    std::copy(big.begin(), big.end(), file.begin() + 44 + 12);
    LayerSet out;
    std::string error;
    EXPECT_FALSE(readSet(file, &out, &error)) << coding;
    // The same message is wanted for all four codings: the least a coding could need for 100000
    // rows is compared with the stored length, without decoding anything.
    EXPECT_NE(std::string::npos, error.find("fewer than its coding needs")) << error;
  }
}

// ---- Blend modes -----------------------------------------------------------

double clamp01(double v) {
  return std::min(1.0, std::max(0.0, v));
}

// The formulas, as the W3C text, the PDF reference and the editor state
// them, in double precision, for one RGB pixel.
std::vector<double> expectedBlend(const std::string& key, const double* cb, const double* cs) {
  // The helpers of the four modes that treat a pixel as a whole: hue, saturation, colour and
  // luminosity. They work on the three channels together, unlike the loop further down, which
  // takes one channel at a time.
  auto lum = [](const double* c) { return 0.3 * c[0] + 0.59 * c[1] + 0.11 * c[2]; };
  auto clip = [&](std::vector<double> c) {
    // Luminosity, minimum and maximum are taken before the loop because it overwrites c. Each
    // channel is pulled towards the luminosity until the outlier lands on the limit: (1.2, 0.6, 0)
    // has luminosity 0.714, and its 1.2 becomes 0.714 + 0.486 * 0.286 / 0.486 = 1.
    const double l = lum(c.data());
    const double n = std::min({c[0], c[1], c[2]}), x = std::max({c[0], c[1], c[2]});
    for (double& v : c) {
      if (n < 0) v = l + (v - l) * l / (l - n);
      if (x > 1) v = l + (v - l) * (1 - l) / (x - l);
    }
    return c;
  };
  auto setLum = [&](const double* c, double l) {
    // Adding the same difference to all channels reaches the wanted luminosity exactly but may
    // leave 0..1; clip() brings the colour back into range without changing that luminosity.
    const double d = l - lum(c);
    return clip({c[0] + d, c[1] + d, c[2] + d});
  };
  auto sat = [](const double* c) {
    return std::max({c[0], c[1], c[2]}) - std::min({c[0], c[1], c[2]});
  };
  auto setSat = [](const double* c, double s) {
    std::vector<double> out(3, 0.0);
    // Sorts the channel indices instead of the values, so that the results go back to the right
    // channels. (0.2, 0.8, 0.5) with s = 0.3 gives the order 0, 2, 1: the lowest becomes 0, the
    // middle 0.3 * 0.3 / 0.6 = 0.15 and the highest 0.3.
    int order[3] = {0, 1, 2};
    std::sort(order, order + 3, [&](int a, int b) { return c[a] < c[b]; });
    const double lo = c[order[0]], hi = c[order[2]];
    // A grey has no spread to stretch: it stays at three zeros, which also avoids dividing by
    // zero.
    if (hi > lo) {
      out[size_t(order[1])] = (c[order[1]] - lo) * s / (hi - lo);
      out[size_t(order[2])] = s;
    }
    return out;
  };
  if (key == "hue ") {
    const auto t = setSat(cs, sat(cb));
    return setLum(t.data(), lum(cb));
  }
  if (key == "sat ") {
    const auto t = setSat(cb, sat(cs));
    return setLum(t.data(), lum(cb));
  }
  if (key == "colr") return setLum(cs, lum(cb));
  if (key == "lum ") return setLum(cb, lum(cs));
  // The two colour modes take one whole pixel or the other and never mix channels. Both
  // comparisons are strict, so at equal luminosity the backdrop stays.
  if (key == "dkCl")
    return lum(cs) < lum(cb) ? std::vector<double>(cs, cs + 3) : std::vector<double>(cb, cb + 3);
  if (key == "lgCl")
    return lum(cs) > lum(cb) ? std::vector<double>(cs, cs + 3) : std::vector<double>(cb, cb + 3);
  std::vector<double> out(3);
  for (int i = 0; i < 3; ++i) {
    const double b = cb[i], s = cs[i];
    // The source is the result unless a key below replaces it. That is right for "norm", but an
    // unknown key gets the same answer, which is why the tests also count the pixels a mode
    // changed.
    double v = s;
    // The order of the conditions settles the corners where both limits meet: burning a white
    // backdrop with black gives 1, and dodging a black backdrop with white gives 0. Away from
    // them, burn(0.8, 0.5) is 1 - 0.2 / 0.5 = 0.6.
    auto burn = [](double b, double s) {
      return b >= 1 ? 1 : s <= 0 ? 0 : 1 - std::min(1.0, (1 - b) / s);
    };
    auto dodge = [](double b, double s) {
      return b <= 0 ? 0 : s >= 1 ? 1 : std::min(1.0, b / (1 - s));
    };
    if (key == "dark") v = std::min(b, s);
    if (key == "mul ") v = b * s;
    if (key == "idiv") v = burn(b, s);
    if (key == "lbrn") v = std::max(0.0, b + s - 1);
    if (key == "lite") v = std::max(b, s);
    if (key == "scrn") v = b + s - b * s;
    if (key == "div ") v = dodge(b, s);
    if (key == "lddg") v = std::min(1.0, b + s);
    // This and hard light below share their two formulas and differ in which colour picks the
    // half: the backdrop here, the source there.
    if (key == "over") v = b <= 0.5 ? 2 * b * s : 1 - 2 * (1 - b) * (1 - s);
    if (key == "hLit") v = s <= 0.5 ? 2 * b * s : 1 - 2 * (1 - b) * (1 - s);
    if (key == "sLit")
      v = s <= 0.5 ? 2 * b * s + b * b * (1 - 2 * s) : 2 * b * (1 - s) + std::sqrt(b) * (2 * s - 1);
    // The source is stretched to a full range for each half: 0.25 burns with 0.5, and 0.75 dodges
    // with 0.5, which doubles the backdrop. At exactly 0.5 it burns with 1 and leaves the backdrop
    // as it is.
    if (key == "vLit") v = s <= 0.5 ? burn(b, 2 * s) : dodge(b, 2 * s - 1);
    if (key == "lLit") v = clamp01(b + 2 * s - 1);
    if (key == "pLit") v = s <= 0.5 ? std::min(b, 2 * s) : std::max(b, 2 * s - 1);
    // Exact complements (187 + 68 of 255) count as 1: compared with an
    // allowance, since k / 255.0 + (255 - k) / 255.0 may land a rounding
    // below 1 (with x87's excess precision, on other pixels than SSE's).
    if (key == "hMix") v = b + s >= 1 - 1e-9 ? 1 : 0;
    if (key == "diff") v = std::fabs(b - s);
    if (key == "smud") v = b + s - 2 * b * s;
    if (key == "fsub") v = std::max(0.0, b - s);
    // Division by a zero source is decided by hand: 0 over a black backdrop, 1 over anything
    // brighter.
    if (key == "fdiv") v = s <= 0 ? (b <= 0 ? 0 : 1) : std::min(1.0, b / s);
    out[size_t(i)] = v;
  }
  return out;
}

// Columns vary the backdrop and rows the source, so the grid pairs every backdrop with every
// source. Steps of 17 take x = 0..15 from 0 to 255 exactly, so both end points occur. Channel 1
// falls while channel 0 rises, and channel 2 jumps about, which gives the luminosity modes colours
// in many orders.
int backdropValue(int x, int c) {
  const int v[3] = {x * 17, 255 - x * 17, (x * 37 + 11) % 256};
  return v[c];
}
// Sharing steps of 17 with the backdrop yields exact complements in channel 0: x = 11 is 187 and y
// = 4 is 68, which add up to 255, the edge case of hard mix.
int sourceValue(int y, int c) {
  const int v[3] = {y * 17, (y * 53 + 5) % 256, 255 - y * 17};
  return v[c];
}

// The parameter is an index into the table that blendModes() returns.
class BlendModes : public testing::TestWithParam<int> {};

// Each mode on a 16 x 16 grid of backdrop and source colours: an opaque
// layer over an opaque one gives B(backdrop, source) itself.
TEST_P(BlendModes, OpaqueLayersGiveTheFormula) {
  int count = 0;
  const psdhost::BlendMode* modes = psdhost::blendModes(&count);
  // A mode added to the table changes this count. It then needs a formula in expectedBlend as
  // well, or it would be compared with the plain source colour.
  ASSERT_EQ(27, count);
  const psdhost::BlendMode& mode = modes[GetParam()];
  // Neither layer has a channel -1; a layer without one counts as opaque, which the alpha of 255
  // checked for every pixel confirms.
  LayerSpec back, top;
  back.bottom = top.bottom = 16;
  back.right = top.right = 16;
  top.blendKey = mode.key;
  for (int16_t c = 0; c < 3; ++c) {
    back.channels.push_back(
        {c, testpsd::plane(16, 16, 8, [&](int x, int) { return backdropValue(x, c); })});
    top.channels.push_back(
        {c, testpsd::plane(16, 16, 8, [&](int, int y) { return sourceValue(y, c); })});
  }
  Rendered r;
  render(testpsd::layeredFile(3, 8, 16, 16, {back, top}), &r);
  ASSERT_EQ(FLT_OK, r.code) << r.error;
  int changed = 0;  // pixels where the mode gives other than the source
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x) {
      double cb[3], cs[3];
      for (int c = 0; c < 3; ++c) {
        cb[c] = backdropValue(x, c) / 255.0;
        cs[c] = sourceValue(y, c) / 255.0;
      }
      const std::vector<double> e = expectedBlend(mode.key, cb, cs);
      for (int c = 0; c < 3; ++c) {
        // The formula's result is clamped before it is scaled, as the output has no room beyond
        // 0..255. One level of difference is allowed, since the renderer need not work in double
        // precision.
        const int want = int(std::lround(clamp01(e[size_t(c)]) * 255));
        const int got = r.out.at(x, y, c);
        changed += got != sourceValue(y, c);
        EXPECT_LE(std::abs(want - got), 1) << mode.name << " at " << x << "," << y << " c" << c;
      }
      EXPECT_EQ(255, r.out.at(x, y, 3));
    }
  }
  // expectedBlend answers with the source for a key it does not know. If the renderer did the
  // same, the comparison above would pass for both, so each mode other than normal has to differ
  // from the source somewhere on the grid.
  if (std::string(mode.key) != "norm") {
    EXPECT_GT(changed, 0) << mode.name;
  }
}

// Every mode but dissolve, which has its own test.
std::vector<int> opaqueModes() {
  int count = 0;
  const psdhost::BlendMode* modes = psdhost::blendModes(&count);
  std::vector<int> indices;
  for (int i = 0; i < count; ++i) {
    // The indices are those of the full table and dissolve merely leaves a gap, so GetParam() can
    // be used on that table directly.
    if (std::string(modes[i].key) != "diss") indices.push_back(i);
  }
  return indices;
}

INSTANTIATE_TEST_SUITE_P(All, BlendModes, testing::ValuesIn(opaqueModes()),
                         [](const testing::TestParamInfo<int>& info) {
                           int count = 0;
                           std::string name = psdhost::blendModes(&count)[info.param].name;
                           // Mode names such as "colour burn" contain spaces, which GoogleTest
                           // does not accept in a test's name.
                           std::replace(name.begin(), name.end(), ' ', '_');
                           return name;
                         });

// Pass-through has a name to show but no entry among the modes, because it is no formula on two
// colours; code that looks a key up must therefore expect a null pointer for a valid group key.
TEST(BlendModes, KeysAndNames) {
  EXPECT_EQ(nullptr, psdhost::findBlendMode("pass"));
  EXPECT_EQ(nullptr, psdhost::findBlendMode("xxxx"));
  EXPECT_EQ("pass-through", psdhost::blendModeName("pass"));
  EXPECT_EQ("colour burn", psdhost::blendModeName("idiv"));
}

// ---- Compositing ------------------------------------------------------------

// Source-over with the source alpha a: what a normal layer does.
int over(int cb, int cs, double a) {
  // Holds for an opaque backdrop: a = 0 leaves cb and a = 1 gives cs. Over 200, a source of 100 at
  // 128 / 255 comes to 200 - 50.2, rounded to 150.
  return int(std::lround(cb + (cs - cb) * a));
}

TEST(Render, OpacityFillAndTransparencyMultiply) {
  LayerSpec back = solid(0, 0, 2, 4, {0, 100, 200});
  struct Case {
    int alpha, opacity, fill;
  };
  const Case cases[] = {{255, 255, 255}, {128, 255, 255}, {255, 128, 255},
                        {255, 255, 64},  {128, 128, 128}, {0, 255, 255}};
  for (const Case& c : cases) {
    LayerSpec top = solid(0, 0, 2, 4, {250, 50, 0}, c.alpha);
    top.opacity = uint8_t(c.opacity);
    top.fillOpacity = c.fill;
    Rendered r;
    render(testpsd::layeredFile(3, 8, 2, 4, {back, top}), &r);
    ASSERT_EQ(FLT_OK, r.code) << r.error;
    // The three factors are independent and simply multiply. With 128 for each, a is 0.502 cubed,
    // about 0.126, so red goes from 0 to about 32 of the layer's 250. An alpha of 0 must leave the
    // backdrop whatever the other two are.
    const double a = c.alpha / 255.0 * c.opacity / 255.0 * c.fill / 255.0;
    EXPECT_NEAR(over(0, 250, a), r.out.at(1, 1, 0), 1)
        << c.alpha << " " << c.opacity << " " << c.fill;
    EXPECT_NEAR(over(100, 50, a), r.out.at(1, 1, 1), 1);
    EXPECT_NEAR(over(200, 0, a), r.out.at(1, 1, 2), 1);
  }
}

TEST(Render, LayersOnTransparencyLeaveTheirAlpha) {
  // Two half-transparent layers on nothing: alpha 1 - (1 - a1)(1 - a2),
  // colour weighted by each layer's share.
  Rendered r;
  // The first layer covers x 0 and 1 and the second x 1 and 2, so pixel 1 has both and the outer
  // ones a single layer each. There the colour must come out unweighted, 200 and 40, next to an
  // alpha of 128: colours are not stored multiplied by their alpha.
  render(testpsd::layeredFile(1, 8, 1, 3,
                              {solid(0, 0, 1, 2, {200}, 128), solid(0, 1, 1, 3, {40}, 128)}),
         &r);
  ASSERT_EQ(FLT_OK, r.code) << r.error;
  EXPECT_EQ(psdhost::PixelFormat::kGrayAlpha8, r.out.image().format);
  const double a = 128 / 255.0;
  EXPECT_EQ(200, r.out.at(0, 0, 0));
  EXPECT_EQ(128, r.out.at(0, 0, 1));
  // With a = 0.502 the alpha is about 0.752, or 192. The colour is (0.502 * 40 + 0.498 * 0.502 *
  // 200) / 0.752, about 93; without the division by the joint alpha it would come out too dark.
  const double ao = a + a * (1 - a);
  EXPECT_NEAR(std::lround(255 * ao), r.out.at(1, 0, 1), 1);
  EXPECT_NEAR((a * 40 + (1 - a) * a * 200) / ao, r.out.at(1, 0, 0), 1);
  EXPECT_EQ(40, r.out.at(2, 0, 0));
  EXPECT_EQ(128, r.out.at(2, 0, 1));
}

TEST(Render, MasksWithTheirDefaultAndDisabledFlag) {
  // A mask of 0s over x 0..1 (or an empty rectangle, as an all-black or
  // all-white mask is stored), its default colour beyond.
  struct Case {
    uint8_t flags;
    uint8_t defaultColor;
    int32_t right;        // the mask's rectangle: x 0 to right
    Bytes parameters;     // after flags bit 4
    int inside, outside;  // the layer's weight inside and outside the mask's rectangle
    const char* warning;  // or nullptr
  };
  // The first byte says which parameter follows: 1 for a density of one byte, 2 for a feather
  // stored as a big-endian double, whose bytes 40 10 00 ... are 4.0.
  const Bytes feather4 = {2, 0x40, 0x10, 0, 0, 0, 0, 0, 0};  // 4.0
  // Density limits how much the mask can hide. With 128 a mask value of 0 still leaves 255 - 128 =
  // 127 of the layer, and with 64 it leaves 191. A mask value of 255 hides nothing at any density.
  const Case cases[] = {
      {0, 255, 2, {}, 0, 255, nullptr},    // masked out inside, shown outside
      {0, 0, 2, {}, 0, 0, nullptr},        // black default: hidden outside too
      {2, 0, 2, {}, 255, 255, nullptr},    // disabled: the mask does nothing
      {0, 0, 0, {}, 0, 0, nullptr},        // all black: hidden everywhere
      {0, 255, 0, {}, 255, 255, nullptr},  // all white
      // Density: the mask hides density x (1 - m).
      {0x10, 255, 2, {1, 128}, 127, 255, nullptr},
      {0x10, 0, 0, {1, 64}, 191, 191, nullptr},
      {0x10, 255, 2, feather4, 0, 255,
       "layer 1 \"Layer\": its mask's feather (4 pixels) is not applied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.flags) + " " + std::to_string(c.defaultColor) + " " +
                 std::to_string(c.right) + " " + std::to_string(c.parameters.size()));
    LayerSpec top = solid(0, 0, 1, 4, {200});
    top.mask = true;
    top.maskLeft = 0;
    top.maskRight = c.right;
    // With right = 0 the height is 0 too, so the rectangle is empty and the mask channel has no
    // bytes. Both sampled pixels then lie outside it and take their weight from the default colour
    // alone.
    top.maskBottom = c.right > 0 ? 1 : 0;
    top.maskFlags = c.flags;
    top.maskDefault = c.defaultColor;
    top.maskParameters = c.parameters;
    top.channels.push_back({-2, Bytes(size_t(c.right), 0)});
    Rendered r;
    render(testpsd::layeredFile(1, 8, 1, 4, {solid(0, 0, 1, 4, {0}), top}), &r);
    ASSERT_EQ(FLT_OK, r.code) << r.error;
    // The layer lies over black, so the output is its own 200 times the weight: 127 gives about
    // 100. x = 1 is inside the two-pixel masks and x = 3 outside them.
    EXPECT_NEAR(over(0, 200, c.inside / 255.0), r.out.at(1, 0, 0), 1);
    EXPECT_NEAR(over(0, 200, c.outside / 255.0), r.out.at(3, 0, 0), 1);
    // The whole list is compared, so an unexpected warning fails a case just as a missing one
    // does.
    EXPECT_EQ(
        c.warning != nullptr ? std::vector<std::string>{c.warning} : std::vector<std::string>{},
        r.warnings);
  }
}

TEST(Render, ClippedLayersKeepToTheirBase) {
  // A layer with clipping set belongs to the nearest layer below it without clipping. Both clipped
  // layers here are 4 pixels wide over a base of 2, so anything seen at x = 3 would have leaked
  // out of the base.
  LayerSpec base = solid(0, 0, 1, 2, {100});  // covers x 0..1
  LayerSpec clipped = solid(0, 0, 1, 4, {220});
  clipped.clipping = 1;
  LayerSpec multiplied = solid(0, 0, 1, 4, {128});
  multiplied.clipping = 1;
  multiplied.blendKey = "mul ";
  base.opacity = 255;
  {
    Rendered r;
    render(testpsd::layeredFile(1, 8, 1, 4, {base, clipped}), &r);
    ASSERT_EQ(FLT_OK, r.code) << r.error;
    EXPECT_EQ(220, r.out.at(0, 0, 0));
    EXPECT_EQ(255, r.out.at(0, 0, 1));
    EXPECT_EQ(0, r.out.at(3, 0, 1));  // outside the base: nothing
  }
  {
    // The clipped multiply works on the base's colour; the base's opacity
    // applies to the whole clipping group.
    LayerSpec half = base;
    half.opacity = 128;
    Rendered r;
    render(testpsd::layeredFile(1, 8, 1, 4, {solid(0, 0, 1, 4, {0}), half, clipped, multiplied}),
           &r);
    ASSERT_EQ(FLT_OK, r.code) << r.error;
    // The clipped 220 replaces the base's 100, the multiply makes 220 * 128 / 255 = 110 of it, and
    // the base's half opacity then mixes that with the black below to about 55. Applying the
    // opacity to the base before the clipped layers would give another value.
    EXPECT_NEAR(over(0, int(std::lround(220 * 128 / 255.0)), 128 / 255.0), r.out.at(0, 0, 0), 1);
    EXPECT_EQ(0, r.out.at(3, 0, 0));
  }
  {
    // A hidden base hides what is clipped to it.
    LayerSpec hidden = base;
    hidden.flags = 2;
    Rendered r;
    render(testpsd::layeredFile(1, 8, 1, 4, {hidden, clipped}), &r);
    ASSERT_EQ(FLT_OK, r.code) << r.error;
    EXPECT_EQ(0, r.out.at(0, 0, 1));
  }
}

TEST(Render, ClippingKeepsTheBasesCoverage) {
  // A base of alpha 96 and fill f, a clipped opaque layer over it: the
  // result keeps the base's coverage; with full fill the clipped colour
  // replaces the base's there (source-atop), with no fill it shows in the
  // base's shape.
  struct Case {
    int fill;
    int alpha;   // expected
    int colour;  // expected
  };
  // The expected result is the same for every fill. The fill fades the base's own colour and not
  // the shape it lends to the layers above, so coverage stays 96 and an opaque clipped layer sets
  // the colour alone.
  const Case cases[] = {{255, 96, 20}, {0, 96, 20}, {128, 96, 20}};
  for (const Case& c : cases) {
    LayerSpec base = solid(0, 0, 1, 1, {200}, 96);
    base.fillOpacity = c.fill;
    LayerSpec clipped = solid(0, 0, 1, 1, {20});
    clipped.clipping = 1;
    Rendered r;
    render(testpsd::layeredFile(1, 8, 1, 1, {base, clipped}), &r);
    ASSERT_EQ(FLT_OK, r.code) << r.error;
    EXPECT_EQ(c.alpha, r.out.at(0, 0, 1)) << c.fill;
    EXPECT_EQ(c.colour, r.out.at(0, 0, 0)) << c.fill;
  }
  // Half-transparent clipped layer over a full base: blended onto the
  // base's colour, the base's alpha kept.
  LayerSpec base = solid(0, 0, 1, 1, {200}, 96);
  // The clipped layer is mixed with the base's colour at 128 / 255, 200 - 180 * 0.502, about 110.
  // Its own alpha must not add to the result's, which stays at 96.
  LayerSpec clipped = solid(0, 0, 1, 1, {20}, 128);
  clipped.clipping = 1;
  Rendered r;
  render(testpsd::layeredFile(1, 8, 1, 1, {base, clipped}), &r);
  ASSERT_EQ(FLT_OK, r.code) << r.error;
  EXPECT_EQ(96, r.out.at(0, 0, 1));
  EXPECT_NEAR(over(200, 20, 128 / 255.0), r.out.at(0, 0, 0), 1);
}

// A backdrop of 200 and, above it, a group with one multiply layer of 100, in file order from the
// bottom: divider, content, group record. The group's opacity, flags and key sit on the closing
// record, so each case changes how the group is composited and leaves the content alone.
std::vector<LayerSpec> groupScene(const std::string& groupKey, uint8_t opacity, uint8_t flags) {
  LayerSpec end = solid(0, 0, 0, 0, {});
  end.section = 3;
  LayerSpec group = solid(0, 0, 0, 0, {});
  group.section = 1;
  group.sectionKey = groupKey;
  group.opacity = opacity;
  group.flags = flags;
  LayerSpec inner = solid(0, 0, 1, 2, {100});
  inner.blendKey = "mul ";
  return {solid(0, 0, 1, 2, {200}), end, inner, group};
}

TEST(Render, GroupsIsolatedOrPassThrough) {
  struct Case {
    const char* key;
    uint8_t opacity;
    uint8_t flags;
    int expected;
  };
  const int product = int(std::lround(200 * 100 / 255.0));
  // The product is 78. Passed through at half opacity it is mixed with the untouched 200 to about
  // 139. An isolated group starts from nothing, so its multiply layer stays 100 and only that
  // result meets the backdrop, giving 150 at half opacity and about 222 with screen.
  const Case cases[] = {
      {"pass", 255, 0, product},                          // multiply reaches the backdrop
      {"norm", 255, 0, 100},                              // isolated: nothing to multiply
      {"pass", 128, 0, over(200, product, 128 / 255.0)},  // mixed with the backdrop
      {"norm", 128, 0, over(200, 100, 128 / 255.0)},
      {"scrn", 255, 0, int(std::lround(255 * (1 - (1 - 200 / 255.0) * (1 - 100 / 255.0))))},
      {"pass", 255, 2, 200},  // a hidden group
  };
  for (const Case& c : cases) {
    Rendered r;
    render(testpsd::layeredFile(1, 8, 1, 2, groupScene(c.key, c.opacity, c.flags)), &r);
    ASSERT_EQ(FLT_OK, r.code) << r.error;
    EXPECT_NEAR(c.expected, r.out.at(1, 0, 0), 1) << c.key << " " << int(c.opacity);
  }
}

TEST(Render, LayersBeyondTheCanvasInEveryCoding) {
  for (uint16_t coding : {0, 1, 2, 3}) {
    LayerSpec l;
    l.top = -5;
    l.left = -3;
    l.bottom = 6;
    l.right = 9;
    l.coding = coding;
    // The plane encodes its own position, x * 10 + y, with 120 as its highest value, so it fits a
    // byte and an error of one row or column changes the sample.
    l.channels.push_back({0, testpsd::plane(11, 12, 8, [](int x, int y) { return x * 10 + y; })});
    Rendered r;
    render(testpsd::layeredFile(1, 8, 4, 5, {l}), &r);
    ASSERT_EQ(FLT_OK, r.code) << r.error;
    for (int y = 0; y < 4; ++y) {
      // Canvas pixel 0, 0 is column 3, row 5 of the layer and must read 35. Five rows have to be
      // skipped above the canvas and three samples dropped at the left of each row, however the
      // channel is coded.
      for (int x = 0; x < 5; ++x) EXPECT_EQ((x + 3) * 10 + y + 5, r.out.at(x, y, 0)) << coding;
    }
  }
}

TEST(Render, SixteenBitDocuments) {
  LayerSpec back = solid(0, 0, 1, 2, {0, 30000, 65535}, 65535, 16);
  LayerSpec top = solid(0, 0, 1, 2, {65535, 1000, 0}, 65535, 16);
  // 51 / 255 is exactly 0.2, so the opacity keeps its 8-bit scale while the samples run to 65535.
  // Green goes from 30000 by a fifth of the way to 1000, which is 24200.
  top.opacity = 51;  // 20 %
  Rendered r;
  render(testpsd::layeredFile(3, 16, 1, 2, {back, top}, true), &r);
  ASSERT_EQ(FLT_OK, r.code) << r.error;
  ASSERT_EQ(psdhost::PixelFormat::kRgba16, r.out.image().format);
  const Bytes& row = r.out.rows()[0];
  // Output rows hold interleaved RGBA with each sample as two bytes, high byte first; this reads
  // the samples of pixel 0.
  auto sample = [&](int c) { return (row[size_t(2 * c)] << 8) | row[size_t(2 * c + 1)]; };
  EXPECT_NEAR(65535 * 0.2, sample(0), 2);
  EXPECT_NEAR(30000 + (1000 - 30000) * 0.2, sample(1), 2);
  EXPECT_NEAR(65535 * 0.8, sample(2), 2);
  EXPECT_EQ(65535, sample(3));
}

// A 32-bit plane: big-endian floats f(x, y).
template <typename F>
Bytes floatPlane(int32_t rows, int32_t columns, F f) {
  Bytes b;
  for (int32_t y = 0; y < rows; ++y) {
    for (int32_t x = 0; x < columns; ++x) {
      const float v = f(x, y);
      uint32_t bits;
      // Copying the bits avoids reading a float through a pointer of another type, which is
      // undefined. The shifts below then take the high byte first on any machine: 0.25f is
      // 0x3E800000 and is stored as 3E 80 00 00.
      std::memcpy(&bits, &v, sizeof bits);
      for (int k = 0; k < 4; ++k) b.push_back(uint8_t(bits >> (24 - 8 * k)));
    }
  }
  return b;
}

// A single row of right pixels starting at column 0. As in solid(), alpha is channels[0] and the
// colours follow; the 32-bit test replaces channels[1] to get at red.
LayerSpec floatSolid(int32_t right, std::vector<float> colour, float alpha) {
  LayerSpec l;
  l.right = right;
  l.bottom = 1;
  l.channels.push_back({-1, floatPlane(1, right, [&](int, int) { return alpha; })});
  for (size_t c = 0; c < colour.size(); ++c) {
    const float v = colour[c];
    l.channels.push_back({int16_t(c), floatPlane(1, right, [&](int, int) { return v; })});
  }
  return l;
}

// Linear light to sRGB's tone curve, in 16-bit levels.
double srgb16(double v) {
  // A straight line up to 0.0031308 and a power curve above it. A linear 0.25 becomes about 0.537
  // of full scale, so a result that missed the curve, or was blended after it, is far outside the
  // tolerance of 3 levels.
  return 65535 * (v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055);
}

TEST(Render, ThirtyTwoBitDocumentsBlendInLinearLightAndComeAsSixteenBitSrgb) {
  // Pixel 0 and 1 covered by both layers; pixel 2 by the background only,
  // whose pixel 3 is a NaN (0); pixel 4 by nothing.
  LayerSpec back = floatSolid(4, {0.25f, 0.5f, 1.0f}, 1.0f);
  // Replaces the red plane, with a NaN in the last of the background's four columns. It must come
  // out as 0 and not spread into the pixels around it.
  back.channels[1].plane = floatPlane(
      1, 4, [](int x, int) { return x == 3 ? std::numeric_limits<float>::quiet_NaN() : 0.25f; });
  LayerSpec top = floatSolid(2, {0.5f, 2.0f, 0.1f}, 0.5f);  // 2.0 clipped to 1
  top.blendKey = "mul ";
  top.opacity = 204;  // 80 %
  for (uint16_t coding : {0, 1, 2, 3}) {
    SCOPED_TRACE("coding " + std::to_string(coding));
    back.coding = top.coding = coding;
    Rendered r;
    render(testpsd::layeredFile(3, 32, 1, 5, {back, top}, true), &r);
    ASSERT_EQ(FLT_OK, r.code) << r.error;
    ASSERT_EQ(psdhost::PixelFormat::kRgba16, r.out.image().format);
    const Bytes& row = r.out.rows()[0];
    auto sample = [&](int x, int c) {
      return (row[size_t(8 * x + 2 * c)] << 8) | row[size_t(8 * x + 2 * c + 1)];
    };
    // The layer's alpha times its opacity, 0.4. For red, multiply gives 0.25 * 0.5 = 0.125, and
    // 0.4 of the way from 0.25 to that is 0.2 in linear light; the tone curve is applied to this
    // mixed value and not to the inputs.
    const double a = 0.5 * 0.8;
    // The layer's green is given as 1.0 here although it is stored as 2.0: samples above 1 are cut
    // before they are blended, so multiplying leaves the backdrop's 0.5.
    const double backdrop[3] = {0.25, 0.5, 1.0}, source[3] = {0.5, 1.0, 0.1};
    for (int c = 0; c < 3; ++c) {
      const double mixed = backdrop[c] + (backdrop[c] * source[c] - backdrop[c]) * a;
      EXPECT_NEAR(srgb16(mixed), sample(0, c), 3) << c;
      EXPECT_NEAR(srgb16(backdrop[c]), sample(2, c), 3) << c;
    }
    EXPECT_EQ(65535, sample(0, 3));
    EXPECT_EQ(0, sample(3, 0));
    EXPECT_EQ(0, sample(4, 3));
  }
  // Grey.
  Rendered grey;
  LayerSpec half = floatSolid(2, {0.5f}, 0.5f);
  // Half-covering 0.5 over black is 0.25 in linear light. Grey output has two 16-bit samples per
  // pixel, so the first two bytes are the grey and the next two the alpha.
  render(testpsd::layeredFile(1, 32, 1, 2, {floatSolid(2, {0.0f}, 1.0f), half}, true), &grey);
  ASSERT_EQ(FLT_OK, grey.code) << grey.error;
  ASSERT_EQ(psdhost::PixelFormat::kGrayAlpha16, grey.out.image().format);
  const Bytes& row = grey.out.rows()[0];
  EXPECT_NEAR(srgb16(0.25), (row[0] << 8) | row[1], 3);
  EXPECT_EQ(65535, (row[2] << 8) | row[3]);
}

TEST(Render, LabDocumentsBlendTheirSamplesAndComeAsSrgb) {
  for (int16_t depth : {8, 16}) {
    SCOPED_TRACE("depth " + std::to_string(depth));
    // 255 * 257 = 65535, so multiplying an 8-bit value by 257 gives the same fraction of the
    // 16-bit range. One set of numbers, and a tolerance scaled alike, serves both depths.
    const int unit = depth == 16 ? 257 : 1;
    // Pixel 0 under both layers, pixel 1 under the background only, pixel 2
    // under nothing.
    LayerSpec back = solid(0, 0, 1, 2, {200 * unit, 100 * unit, 160 * unit}, 255 * unit, depth);
    LayerSpec top = solid(0, 0, 1, 1, {100 * unit, 128 * unit, 60 * unit}, 255 * unit, depth);
    top.blendKey = "mul ";
    top.opacity = 128;
    // Lies over pixel 2 with an alpha of 0, so it adds nothing to the image. It is there for its
    // blend mode, which must be reported even though no pixel shows it.
    LayerSpec hue = solid(0, 2, 1, 3, {0, 0, 0}, 0, depth);
    hue.blendKey = "hue ";
    hue.name = "Hue";
    Rendered r;
    render(testpsd::layeredFile(9, depth, 1, 3, {back, top, hue}, depth == 16), &r);
    ASSERT_EQ(FLT_OK, r.code) << r.error;
    ASSERT_EQ(depth == 16 ? psdhost::PixelFormat::kRgba16 : psdhost::PixelFormat::kRgba8,
              r.out.image().format);
    EXPECT_EQ(std::vector<std::string>{"layer 2 \"Hue\": its blend mode hue is computed on the "
                                       "Lab samples with the RGB formula"},
              r.warnings);
    // What the colour room makes of the expected Lab samples.
    const double t = 128 / 255.0;
    const double b[3] = {200, 100, 160}, src[3] = {100, 128, 60};
    Bytes lab;
    for (int x = 0; x < 2; ++x) {
      for (int k = 0; k < (depth == 16 ? 2 : 1); ++k) {
        for (int c = 0; c < 3; ++c) {
          // The expected mixture is worked out on the stored samples before any conversion. For
          // the first channel of pixel 0, 200 * 100 / 255 is 78.4, and half opacity takes 200 to
          // about 139.
          const double v = x == 0 ? b[c] + (b[c] * src[c] / 255 - b[c]) * t : b[c];
          const long q = std::lround(v * unit);
          lab.push_back(uint8_t(depth == 16 && k == 0 ? q >> 8 : q));
        }
      }
    }
    psdhost::FileFacts f;
    f.width = 2;
    f.height = 1;
    f.depth = depth;
    f.colorMode = 9;
    f.channels = 3;
    // The expected samples go through the same conversion class that the host uses for composites,
    // so this test checks the blending and its order before the conversion and not the colour
    // formulas themselves.
    psdhost::ColourRows rows(
        f, psdhost::colourPlan(f),
        depth == 16 ? psdhost::PixelFormat::kRgb16 : psdhost::PixelFormat::kRgb8, -1);
    ASSERT_TRUE(rows.ready());
    Bytes want(size_t(2 * 3 * (depth / 8)));
    rows.convert(lab.data(), false, want.data());
    const Bytes& got = r.out.rows()[0];
    const int bytes = depth / 8;
    // The two rows have different strides: the converted one holds 3 samples per pixel and the
    // rendered one 4, because of its alpha. The caller passes the number, and 16-bit samples are
    // put together high byte first.
    auto sample = [&](const Bytes& row, int x, int c, int samples) {
      const size_t at = size_t((x * samples + c) * bytes);
      return bytes == 2 ? (row[at] << 8) | row[at + 1] : row[at];
    };
    for (int x = 0; x < 2; ++x) {
      for (int c = 0; c < 3; ++c)
        EXPECT_NEAR(sample(want, x, c, 3), sample(got, x, c, 4), 2 * unit) << x << " " << c;
      EXPECT_EQ(255 * unit, sample(got, x, 3, 4));
    }
    EXPECT_EQ(0, sample(got, 2, 3, 4));
  }
  Rendered deep;
  // At 32 bits a Lab document gets an error naming the depths that work; the size and the layers
  // are otherwise ordinary, so nothing else can be the cause.
  render(testpsd::layeredFile(9, 32, 1, 1, {floatSolid(1, {0.5f, 0.5f, 0.5f}, 1.0f)}, true), &deep);
  EXPECT_EQ(psdhost::kHostBadFile, deep.code);
  EXPECT_EQ("layers of Lab documents are rendered at 8 and 16 bits only, not 32", deep.error);
}

TEST(Render, DissolveKeepsOrDropsWholePixels) {
  LayerSpec top = solid(0, 0, 64, 64, {255});
  top.blendKey = "diss";
  top.opacity = 128;
  Rendered r;
  render(testpsd::layeredFile(1, 8, 64, 64, {top}), &r);
  ASSERT_EQ(FLT_OK, r.code) << r.error;
  int kept = 0;
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 64; ++x) {
      const int a = r.out.at(x, y, 1);
      // Dissolve turns partial coverage into a choice for each pixel, so a value between 0 and 255
      // would mean that the opacity was blended as in a normal layer.
      ASSERT_TRUE(a == 0 || a == 255) << a;
      kept += a == 255;
    }
  }
  // Half of the 4096 pixels, give or take 409. Independent choices would stray by about 32, so the
  // margin accepts any reasonable pattern and still rejects one that ignores the opacity.
  EXPECT_NEAR(64 * 64 / 2, kept, 64 * 64 / 10);
}

TEST(Render, WhatIsNotRenderedIsNamed) {
  LayerSpec adjustment = solid(0, 0, 1, 1, {0});
  adjustment.name = "Curves 1";
  adjustment.blocks.push_back({"curv", Bytes(4, 0)});
  LayerSpec effects = solid(0, 0, 1, 1, {0});
  effects.name = "Shadowed";
  effects.blocks.push_back({"lfx2", Bytes(4, 0)});
  LayerSpec vector = solid(0, 0, 1, 1, {0});
  vector.name = "Vector";
  vector.blocks.push_back({"vmsk", Bytes(4, 0)});
  // A hidden layer draws nothing, so its adjustment is not worth a warning; the list is expected
  // to hold four entries and not five.
  LayerSpec hiddenAdjustment = adjustment;
  hiddenAdjustment.flags = 2;
  LayerSpec ranges = solid(0, 0, 1, 1, {0});
  ranges.name = "Blend if";
  // The second group of eight bytes has a 40 where the default has 0, which makes this layer
  // depend on the values below it. The defaults layer has a range record too, but one that covers
  // everything, and must not be reported.
  ranges.blendingRanges = {0, 0, 0xFF, 0xFF, 0, 0, 0xFF, 0xFF, 0, 40, 0xFF, 0xFF, 0, 0, 0xFF, 0xFF};
  LayerSpec defaults = solid(0, 0, 1, 1, {0});
  defaults.blendingRanges = {0, 0, 0xFF, 0xFF, 0, 0, 0xFF, 0xFF};
  Rendered r;
  render(testpsd::layeredFile(1, 8, 1, 1,
                              {adjustment, effects, vector, hiddenAdjustment, ranges, defaults}),
         &r);
  ASSERT_EQ(FLT_OK, r.code) << r.error;
  // Asserted before the entries are read, since indexing a shorter vector would be undefined.
  ASSERT_EQ(4u, r.warnings.size());
  EXPECT_EQ("layer 4 \"Blend if\": its blending ranges (blend if) are not applied", r.warnings[3]);
  EXPECT_EQ("layer 0 \"Curves 1\": adjustment layers are not rendered", r.warnings[0]);
  EXPECT_EQ("layer 1 \"Shadowed\": its layer effects are not rendered", r.warnings[1]);
  EXPECT_EQ("layer 2 \"Vector\": its vector mask is not rendered (no pixels stored)",
            r.warnings[2]);
}

// Pairs each option that earns a warning with a neighbour that must stay silent: fill on colour
// dodge against full fill and against fill on a normal layer, visible against hidden. The record
// numbers in the comments beside the list below are the ones that the messages carry.
TEST(Render, AdvancedBlendingThatIsNotAppliedIsNamed) {
  auto named = [](LayerSpec l, const char* name) {
    l.name = name;
    return l;
  };
  // The setting is the first byte and three zeros follow it, so the block's data is four bytes
  // long.
  auto byte = [](uint8_t v) { return Bytes{v, 0, 0, 0}; };
  const LayerSpec pixel = solid(0, 0, 2, 2, {10, 20, 30});
  LayerSpec base = named(pixel, "Base");
  base.blocks.push_back({"clbl", byte(0)});
  LayerSpec clipped = named(pixel, "Clipped");
  clipped.clipping = 1;
  LayerSpec knockout = named(pixel, "Knockout");
  knockout.blocks.push_back({"knko", byte(1)});
  LayerSpec restricted = named(pixel, "Restricted");
  // Three big-endian 32-bit channel numbers: 0, 2 and 7. The block has no count, so how many there
  // are follows from its length.
  restricted.blocks.push_back({"brst", Bytes{0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 7}});
  LayerSpec dodge = named(pixel, "Dodge");
  dodge.blendKey = "div ";
  dodge.fillOpacity = 128;
  LayerSpec fullDodge = dodge;
  fullDodge.fillOpacity = 255;
  LayerSpec normalFill = named(pixel, "Normal fill");
  normalFill.fillOpacity = 128;
  // Options for effects, which change nothing without them.
  LayerSpec quiet = named(pixel, "Quiet");
  for (const char* key : {"infx", "lmgm", "vmgm"}) quiet.blocks.push_back({key, byte(1)});
  quiet.blocks.push_back({"tsly", byte(0)});
  LayerSpec end = solid(0, 0, 0, 0, {});
  end.section = 3;
  LayerSpec through = solid(0, 0, 0, 0, {});
  through.section = 1;
  through.sectionKey = "pass";
  through.name = "Through";
  // Clipped to "Base 2" at record 12, while "Through" at record 10 is the base of record 11. A
  // pass-through group blends straight into what lies below it, which leaves no result of its own
  // to clip or to clip to, so both are expected as isolated groups.
  LayerSpec clippedThrough = through;
  clippedThrough.name = "Clipped through";
  clippedThrough.clipping = 1;
  // The last three records repeat an option that was reported above and a clipping pair, this time
  // hidden; they must add no warning.
  LayerSpec hidden = named(knockout, "Hidden");
  hidden.flags = 2;
  LayerSpec hiddenBase = named(base, "Hidden base");
  hiddenBase.flags = 2;
  const Bytes file = testpsd::layeredFile(
      3, 8, 2, 2,
      {base, clipped, knockout, restricted, dodge, fullDodge, normalFill, quiet,  // 0-7
       end, pixel, through, clipped,                                              // 8-11
       named(pixel, "Base 2"), end, pixel, clippedThrough,                        // 12-15
       hidden, hiddenBase, clipped});                                             // 16-18
  const LayerSet set = readOk(file);
  ASSERT_EQ(19u, set.layers.size());
  EXPECT_FALSE(set.layers[0].blendClipped);
  EXPECT_TRUE(set.layers[1].blendClipped);
  EXPECT_EQ(1, set.layers[2].knockout);
  EXPECT_EQ((std::vector<uint32_t>{0, 2, 7}), set.layers[3].restrictedChannels);
  EXPECT_TRUE(set.layers[7].blendInterior);
  EXPECT_TRUE(set.layers[7].maskHidesEffects);
  EXPECT_TRUE(set.layers[7].vectorMaskHidesEffects);
  EXPECT_FALSE(set.layers[7].transparencyShapes);
  // Layer 6 has no tsly block, so true is the value a layer gets without one; the 0 stored in
  // layer 7 switches it off.
  EXPECT_TRUE(set.layers[6].transparencyShapes);
  Rendered r;
  render(file, &r);
  ASSERT_EQ(FLT_OK, r.code) << r.error;
  const std::vector<std::string> want = {
      "layer 2 \"Knockout\": its knockout is not applied (composited as without)",
      "layer 4 \"Dodge\": its fill opacity with colour dodge is applied as opacity (the editor "
      "mixes fill apart for this mode)",
      "layer 10 \"Through\": a pass-through group that is a clipping base is composited as an "
      "isolated one",
      "layer 15 \"Clipped through\": a clipped pass-through group is composited as an isolated "
      "one",
  };
  // Comparing the complete list also proves the silence: the restricted channels, the effect
  // options without effects and the clbl block bring no message.
  EXPECT_EQ(want, r.warnings);

  // In a Grayscale document only channel 0 can be restricted (2 and 7 are
  // no channels of it): the grey stays the backdrop's.
  Rendered grey;
  render(testpsd::layeredFile(1, 8, 2, 2,
                              {named(solid(0, 0, 2, 2, {10}), "Grey"),
                               [&] {
                                 LayerSpec l = named(solid(0, 0, 2, 2, {200}), "R");
                                 // Takes over just the list 0, 2, 7. With the one grey channel
                                 // restricted, an opaque 200 over 10 must leave 10.
                                 l.blocks = restricted.blocks;
                                 return l;
                               }()}),
         &grey);
  ASSERT_EQ(FLT_OK, grey.code) << grey.error;
  EXPECT_TRUE(grey.warnings.empty());
  EXPECT_EQ(10, grey.out.at(0, 0, 0));
}

TEST(Render, OtherModesAndDepthsAreRefused) {
  Rendered r;
  render(testpsd::layeredFile(7, 8, 1, 1, {solid(0, 0, 1, 1, {0, 0, 0})}), &r);
  EXPECT_EQ(psdhost::kHostBadFile, r.code);
  EXPECT_NE(std::string::npos,
            r.error.find("CMYK, Lab and Duotone documents only, not Multichannel"))
      << r.error;
}

TEST(Render, ManyLayersOnOneRowRenderInPasses) {
  // 1600 one-pixel layers of four ZIP channels on one row: zlib's state for
  // each cursor, together more than the cap, so they are rendered in
  // passes; inside one group, which cannot be split, they are refused.
  std::vector<LayerSpec> layers;
  // Four channels each, alpha and three colours, make 6400 ZIP streams that would all be open on
  // the same row.
  for (int i = 0; i < 1600; ++i) {
    LayerSpec l = solid(0, 0, 1, 1, {i % 256, 2, 3});
    l.coding = 2;
    l.opacity = 128;
    layers.push_back(l);
  }
  const Bytes file = testpsd::layeredFile(3, 8, 1, 1, layers);
  // Shows the imbalance that the cap is for: a file of less than 250 KB would need far more memory
  // than its size suggests.
  EXPECT_LT(file.size(), size_t(250000));
  const LayerSet set = readOk(file);
  psdhost::MemorySource source(file.data(), file.size());
  psdhost::LayerRenderer renderer(&source, &set);
  std::string error;
  ASSERT_TRUE(renderer.start(&error)) << error;
  EXPECT_GT(renderer.passCount(), 1);
  EXPECT_LE(renderer.plannedBytes(), psdhost::kRenderMemoryCap);
  // The rows between passes need a temporary file.
  const char* tmpdir = std::getenv("TMPDIR");
  // Copied into a string because the pointer from getenv may no longer be valid after setenv
  // changes the variable.
  const std::string saved = tmpdir != nullptr ? tmpdir : "";
  setenv("TMPDIR", "/nonexistent/folder", 1);
  Rendered nowhere;
  render(file, &nowhere);
  // Puts the variable back as it was, or removes it if it was unset, before the next render, which
  // needs a folder that exists.
  if (tmpdir != nullptr) {
    setenv("TMPDIR", saved.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
  EXPECT_EQ(psdhost::kHostBadFile, nowhere.code);
  EXPECT_NE(std::string::npos,
            nowhere.error.find("cannot create a temporary file for rendering in passes"))
      << nowhere.error;
  Rendered r;
  render(file, &r);
  ASSERT_EQ(FLT_OK, r.code) << r.error;
  // Each layer at half opacity over the last: the top layer's colour
  // (1599 % 256 = 63) holds half the result, the one below a quarter, ...
  double want = 0;
  // The same source-over step as in the renderer, from a start of 0. What the start contributes
  // shrinks by about half with every layer and is gone long before the last, so it makes no
  // difference that the real backdrop is transparent and not black.
  for (int i = 0; i < 1600; ++i) want += (i % 256 - want) * (128 / 255.0);
  EXPECT_NEAR(want, r.out.at(0, 0, 0), 1);
  EXPECT_EQ(255, r.out.at(0, 0, 3));

  LayerSpec end = solid(0, 0, 0, 0, {});
  end.section = 3;
  LayerSpec group = solid(0, 0, 0, 0, {});
  group.section = 1;
  group.name = "Everything";
  // The divider in front moves the 1600 layers to records 1 to 1600, so the group record is number
  // 1601, the one the error has to name.
  layers.insert(layers.begin(), end);
  layers.push_back(group);
  Rendered grouped;
  render(testpsd::layeredFile(3, 8, 1, 1, layers), &grouped);
  EXPECT_EQ(psdhost::kHostBadFile, grouped.code);
  EXPECT_NE(std::string::npos, grouped.error.find("layer 1601 \"Everything\" needs "))
      << grouped.error;
  EXPECT_NE(std::string::npos, grouped.error.find("MiB that rendering may take")) << grouped.error;
}

// The smallest memory cap, searched upwards from 1 KB by steps of 1 / step of
// the cap, under which the renderer starts in at most maxPasses passes;
// *passes gets that cap's pass count, 0 where none is found below 1 GB.
int64_t smallestCap(psdhost::MemorySource& source, const LayerSet& set, int64_t step,
                    int32_t maxPasses, int32_t* passes) {
  *passes = 0;
  // Growing by a fraction of itself, the search covers 1 KB to 1 GB in few tries and ends at most
  // 1 / step above the true minimum. step must not exceed 1024, or cap / step would be 0 at the
  // start and the loop would not advance.
  int64_t cap = 1024;
  for (; cap < (int64_t(1) << 30); cap += cap / step) {
    // A fresh renderer for every cap, so that no plan of an earlier try carries over. Failing to
    // start just means that the cap is too small, and its error is dropped.
    psdhost::LayerRenderer renderer(&source, &set, cap);
    std::string error;
    if (renderer.start(&error) && renderer.passCount() <= maxPasses) {
      *passes = renderer.passCount();
      break;
    }
  }
  return cap;
}

TEST(Render, PassesGiveTheSameRows) {
  // Every kind of top-level node, rendered at once and in passes under a
  // small cap: the same bytes.
  LayerSpec end = solid(0, 0, 0, 0, {});
  end.section = 3;
  LayerSpec pass = solid(0, 0, 0, 0, {});
  pass.section = 1;
  pass.sectionKey = "pass";
  pass.opacity = 200;
  // Copies the pass-through group with its opacity of 200 and changes the key alone, so the scene
  // holds the same content once passed through and once isolated.
  LayerSpec isolated = pass;
  isolated.sectionKey = "scrn";
  LayerSpec inner = solid(2, 3, 20, 30, {90, 200, 10}, 200);
  inner.blendKey = "mul ";
  LayerSpec clipped = solid(0, 0, 24, 40, {250, 20, 120});
  clipped.clipping = 1;
  clipped.blendKey = "over";
  LayerSpec masked = solid(5, 5, 24, 40, {30, 60, 90});
  masked.mask = true;
  masked.maskTop = 8;
  masked.maskLeft = 8;
  masked.maskBottom = 16;
  masked.maskRight = 30;
  // The plane fits the mask's rectangle, rows 8 to 16 and columns 8 to 30, so 8 x 22. Its ramp up
  // to 231 gives partial weights, which would show any rounding between passes.
  masked.channels.push_back({-2, testpsd::plane(8, 22, 8, [](int x, int) { return x * 11; })});
  std::vector<LayerSpec> layers = {solid(0, 0, 24, 40, {10, 120, 230}),
                                   end,
                                   inner,
                                   pass,
                                   solid(4, 4, 14, 24, {200, 200, 200}, 150),
                                   clipped,
                                   masked,
                                   end,
                                   inner,
                                   isolated,
                                   solid(10, 10, 24, 40, {5, 5, 5}, 99)};
  for (LayerSpec& l : layers) l.coding = 1;
  const Bytes file = testpsd::layeredFile(3, 8, 24, 40, layers);
  const LayerSet set = readOk(file);
  psdhost::MemorySource source(file.data(), file.size());
  Rendered once;
  render(file, &once);
  ASSERT_EQ(FLT_OK, once.code) << once.error;
  // The smallest cap that takes each node on its own.
  int32_t passes = 0;
  // With no limit on the passes this finds the smallest cap that works at all, hence the most
  // splits. A clipped layer stays with its base and a group with its content, so the cuts fall
  // between six top-level nodes.
  const int64_t cap = smallestCap(source, set, 8, std::numeric_limits<int32_t>::max(), &passes);
  EXPECT_GE(passes, 3);
  Collect split;
  std::string error;
  ASSERT_EQ(FLT_OK, psdhost::renderLayers(source, set, &split, nullptr, &error, {}, cap)) << error;
  // Exact equality and no tolerance: rows that are stored after one pass and read back by the next
  // must not lose anything that reaches the output.
  EXPECT_EQ(once.out.rows(), split.rows());
}

// The temporary store, failing its nth read or write with an errno; the
// temporary folder's entries at the moment it fails.
class FailingPassRows final : public psdhost::PassRows {
 public:
  // Fails one call only, the nth of the chosen kind; calls before and after it, and those of the
  // other kind, go to a real temporary store, so the render up to that point is genuine.
  FailingPassRows(bool reads, int nth, int code) : reads_(reads), nth_(nth), code_(code) {}
  bool create(std::string* error) override { return real_.create(error); }
  bool write(const uint8_t* data, size_t n, int64_t at) override {
    return !reached(false) && real_.write(data, n, at);
  }
  bool read(uint8_t* data, size_t n, int64_t at) override {
    return !reached(true) && real_.read(data, n, at);
  }
  // Stays -1 if the chosen call never comes, so a test that expects a count also learns that the
  // failure happened.
  int entriesAtTheFault = -1;

 private:
  bool reached(bool read) {
    // The kind is tested first, and the short circuit keeps calls of the other kind from being
    // counted.
    if (read != reads_ || ++calls_ != nth_) return false;
    entriesAtTheFault = 0;
    for (const auto& e : std::filesystem::directory_iterator(psdhost::temporaryFolder())) {
      (void)e;
      ++entriesAtTheFault;
    }
    // Set last, because walking the folder may change errno, and the caller builds its message
    // from the value it finds after the failed call.
    errno = code_;
    return true;
  }
  psdhost::TemporaryPassRows real_;
  bool reads_;
  int nth_, code_, calls_ = 0;
};

TEST(Render, RowsBetweenPassesThatCannotBeStoredOrReadBack) {
  const int32_t h = 6;
  std::vector<LayerSpec> layers;
  for (int i = 0; i < 6; ++i) {
    LayerSpec l = solid(0, i, h, 8, {40 * i, 10, 200}, 200);
    l.coding = 2;
    layers.push_back(l);
  }
  const Bytes file = testpsd::layeredFile(3, 8, h, 8, layers);
  const LayerSet set = readOk(file);
  psdhost::MemorySource source(file.data(), file.size());
  Rendered once;
  render(file, &once);
  ASSERT_EQ(FLT_OK, once.code) << once.error;
  // A cap under which each pass takes two layers: three passes.
  int32_t passes = 0;
  const int64_t cap = smallestCap(source, set, 16, 3, &passes);
  // The call numbers in the table hold for exactly three passes: each of the first two writes h
  // rows, and each of the last two reads h, which makes 12 writes and 12 reads.
  ASSERT_EQ(3, passes);
  // Named temporaries in a folder of the test's own, to see them go.
  char folder[] = "/tmp/psdhost-passes-XXXXXX";
  // mkdtemp writes the final name into its argument, so this has to be an array of the test's own
  // and not a string literal.
  ASSERT_NE(nullptr, mkdtemp(folder));
  const char* tmpdir = std::getenv("TMPDIR");
  const std::string saved = tmpdir != nullptr ? tmpdir : "";
  setenv("TMPDIR", folder, 1);
  // Gives the temporary file a name in the folder. Without an entry there, neither its presence
  // during the render nor its removal afterwards could be seen.
  setenv("PSDTOOL_NAMED_TEMPORARIES", "1", 1);
  struct Case {
    bool reads;
    int nth;  // counted over every pass
    int code;
    const char* message;
    size_t rowsOut;  // before the failure, all of the last pass
  } cases[] = {
      {false, 1, ENOSPC, "cannot write the rows between passes (No space left on device)", 0},
      {false, 2 * h, EFBIG, "cannot write the rows between passes (File too large)", 0},
      {true, 1, EIO, "cannot read back the rows between passes (Input/output error)", 0},
      {true, 2 * h - 2, EIO, "cannot read back the rows between passes (Input/output error)",
       size_t(h - 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message + std::string(" at call ") + std::to_string(c.nth));
    Collect out;
    std::string error;
    {
      // The inner scope ends the store's life before the folder is checked, since closing it is
      // what may remove the file.
      FailingPassRows rows(c.reads, c.nth, c.code);
      EXPECT_EQ(psdhost::kHostBadFile,
                psdhost::renderLayers(source, set, &out, nullptr, &error, {}, cap, &rows));
      EXPECT_EQ(1, rows.entriesAtTheFault);  // the named temporary file
    }
    EXPECT_EQ(c.message, error);
    // Asserted because the loop below indexes both lists with this count. The rows delivered
    // before the failure must already be final, equal to those of an undisturbed render.
    ASSERT_EQ(c.rowsOut, out.rows().size());
    for (size_t y = 0; y < c.rowsOut; ++y) EXPECT_EQ(once.out.rows()[y], out.rows()[y]);
    EXPECT_TRUE(std::filesystem::is_empty(folder)) << "left behind in " << folder;
  }
  // The temporary file read past what was written: the file ends first.
  {
    psdhost::TemporaryPassRows rows;
    std::string error;
    ASSERT_TRUE(rows.create(&error)) << error;
    const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    uint8_t back[8] = {};
    ASSERT_TRUE(rows.write(data, 8, 16));
    EXPECT_TRUE(rows.read(back, 8, 16));
    EXPECT_EQ(0, std::memcmp(data, back, 8));
    errno = 0;
    // The file ends at byte 24, so a read of 8 from 20 finds 4. A short read sets no errno of its
    // own; the store has to report EIO for it, and clearing errno first shows that the value came
    // from this call.
    EXPECT_FALSE(rows.read(back, 8, 20));
    EXPECT_EQ(EIO, errno);
  }
  EXPECT_TRUE(std::filesystem::is_empty(folder));
  // The environment belongs to the whole test process, so both variables are put back for the
  // tests that follow. The folder can be removed with rmdir because it has to be empty by now.
  unsetenv("PSDTOOL_NAMED_TEMPORARIES");
  if (tmpdir != nullptr) {
    setenv("TMPDIR", saved.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
  rmdir(folder);
}

TEST(Render, TheCapOnWorkRefusesRecordsThatClaimTheCanvas) {
  // Layers without channels, each a record of a few dozen bytes, over the
  // whole of a 30000 x 30000 canvas: 200 of them would take 1.8 x 10^11
  // pixel passes (hours), so the plan refuses them before any row.
  std::vector<LayerSpec> layers(200);
  for (LayerSpec& l : layers) {
    l.bottom = 30000;
    l.right = 30000;
  }
  testpsd::PsdFile f = testpsd::shape(3, 8, 3, 30000, 30000, 1);
  f.layerInfo = testpsd::layeredSection(layers, 8);
  const Bytes file = testpsd::build(f);
  EXPECT_LT(file.size(), size_t(20000));
  const LayerSet set = readOk(file);
  psdhost::MemorySource source(file.data(), file.size());
  psdhost::LayerRenderer renderer(&source, &set);
  std::string error;
  EXPECT_FALSE(renderer.start(&error));
  EXPECT_NE(std::string::npos, error.find("million pixel passes, more than the 268 million"))
      << error;
  // The plan's figure can be read even after a refused start: 200 layers and the output, each 9 x
  // 10^8. The first factor is 64 bits wide, as the product, about 1.8 x 10^11, does not fit an
  // int.
  EXPECT_EQ(int64_t(201) * 30000 * 30000, renderer.plannedWork());

  // One pixel of a layer: the output's rows alone are 9 x 10^8 pixels, more
  // than a file of a few hundred bytes may ask for.
  testpsd::PsdFile one = testpsd::shape(3, 8, 3, 30000, 30000, 1);
  one.layerInfo = testpsd::layeredSection({solid(0, 0, 1, 1, {1, 2, 3})}, 8);
  const Bytes small = testpsd::build(one);
  const LayerSet oneSet = readOk(small);
  psdhost::MemorySource smallSource(small.data(), small.size());
  psdhost::LayerRenderer oneRenderer(&smallSource, &oneSet);
  EXPECT_FALSE(oneRenderer.start(&error));
  // The layer adds its single pixel to the 9 x 10^8 of the output, so a refusal here cannot be
  // blamed on the layers.
  EXPECT_EQ(int64_t(30000) * 30000 + 1, oneRenderer.plannedWork());
}

TEST(Render, TheCapCountsTheWorkRowsWithoutLayers) {
  // No layer at all: the work rows (four of 1000 x 4 floats) are over a cap
  // of 32 KiB all the same.
  testpsd::PsdFile f = testpsd::shape(1, 8, 1, 1, 1000, 1);
  f.layerInfo = testpsd::layeredSection({}, 8);
  const Bytes file = testpsd::build(f);
  const LayerSet set = readOk(file);
  ASSERT_TRUE(set.layers.empty());
  psdhost::MemorySource source(file.data(), file.size());
  std::string error;
  // Four rows of 4000 floats of 4 bytes are 64000 bytes, against a cap of 32768.
  psdhost::LayerRenderer capped(&source, &set, 32 << 10);
  EXPECT_FALSE(capped.start(&error));
  // 64000 bytes is less than one MiB and is shown as 0, as the message counts whole ones.
  EXPECT_NE(std::string::npos, error.find("1000 pixels wide needs 0 MiB of work rows")) << error;
  psdhost::LayerRenderer renderer(&source, &set);
  EXPECT_TRUE(renderer.start(&error)) << error;
}

TEST(Render, OneLayersPixelsWithinTheCapOnWork) {
  // A record of no channels claiming 300000 x 300000 pixels: 9 x 10^10
  // pixels of output from a few dozen bytes.
  LayerSpec l;
  l.bottom = 300000;
  l.right = 300000;
  // The document itself is a single pixel. Streaming one layer goes by that layer's own rectangle,
  // so a small canvas does not limit what it may ask for.
  testpsd::PsdFile f = testpsd::shape(3, 8, 3, 1, 1, 0);
  f.planes.assign(3, Bytes(1, 0));
  f.layerInfo = testpsd::layeredSection({l}, 8);
  const Bytes file = testpsd::build(f);
  const LayerSet set = readOk(file);
  psdhost::MemorySource source(file.data(), file.size());
  Collect out;
  std::string error;
  EXPECT_EQ(psdhost::kHostBadFile, psdhost::streamLayerPixels(source, set, 0, &out, &error));
  EXPECT_NE(std::string::npos, error.find("has 90000 million pixels, more than the 268 million"))
      << error;
  // The refusal has to come before the sink receives a row, so that a caller never holds part of
  // an image that was turned down.
  EXPECT_TRUE(out.rows().empty());
}

TEST(Render, TheCapsComeBeforeTheConversionsBuffers) {
  // A 32-bit and a Lab document a billion pixels wide: refused for its
  // size, as its composite is, before the colour conversion sizes its rows
  // (16 GiB); one 30000 wide under a cap of 1 MiB: refused by the cap on
  // the work rows, also before.
  for (const int16_t mode : {int16_t(3), int16_t(9)}) {
    for (const int32_t width : {1 << 30, psdhost::kMaxDimension}) {
      SCOPED_TRACE(std::to_string(mode) + " " + std::to_string(width));
      const int16_t depth = mode == 3 ? 32 : 8;
      testpsd::PsdFile f = testpsd::shape(mode, depth, 3, 1, width, 1);
      f.layerInfo = testpsd::layeredSection({LayerSpec{}}, depth, depth == 32);
      const Bytes file = testpsd::build(f);
      const LayerSet set = readOk(file);
      psdhost::MemorySource source(file.data(), file.size());
      // The two widths fail for different reasons. The legal one passes the size check and needs a
      // small cap to be refused; the other has the normal cap, so the error can only be about its
      // size.
      const bool legal = width == psdhost::kMaxDimension;
      psdhost::LayerRenderer renderer(&source, &set,
                                      legal ? int64_t(1) << 20 : psdhost::kRenderMemoryCap);
      std::string error;
      EXPECT_FALSE(renderer.start(&error));
      EXPECT_NE(std::string::npos, error.find(legal ? "MiB of work rows" : "image too large"))
          << error;
      Collect out;
      std::vector<std::string> warnings;
      if (!legal) {
        // Being too large has its own result code, separate from the one for a bad file, and it
        // must survive the way through renderLayers.
        EXPECT_EQ(psdhost::kHostTooLarge,
                  psdhost::renderLayers(source, set, &out, &warnings, &error));
      }
    }
  }
}

TEST(Render, TheWorkCountsWhatTheRowLoopsPassOver) {
  // On a 10 x 10 canvas: a 2 x 3 layer (6) and one partly off the canvas
  // (4 x 4 of it shown: 16) inside an isolated group (the canvas: 100); a
  // layer clipped to the group (its own 6, and the canvas again for the
  // clipping's rows: 106); a hidden layer (0); the output's rows (100).
  LayerSpec end;
  end.section = 3;
  LayerSpec group;
  group.section = 1;
  group.sectionKey = "norm";
  LayerSpec clipped = solid(0, 0, 2, 3, {1, 2, 3});
  clipped.clipping = 1;
  LayerSpec hidden = solid(0, 0, 10, 10, {1, 2, 3});
  hidden.flags = 2;
  // The second layer spans rows -3 to 4 and columns 6 to 20; rows 0 to 3 and columns 6 to 9 of it
  // are on the canvas, which makes the 16.
  const Bytes file = testpsd::layeredFile(
      3, 8, 10, 10,
      {end, solid(1, 1, 3, 4, {1, 2, 3}), solid(-3, 6, 4, 20, {1, 2, 3}), group, clipped, hidden});
  const LayerSet set = readOk(file);
  psdhost::MemorySource source(file.data(), file.size());
  psdhost::LayerRenderer renderer(&source, &set);
  std::string error;
  ASSERT_TRUE(renderer.start(&error)) << error;
  // 328 in all. Counting the layers' full rectangles would give more, and leaving out the group's
  // or the clipping's own canvas-wide rows would give less than the loops really do.
  EXPECT_EQ(6 + 16 + 100 + 106 + 100, renderer.plannedWork());
}

TEST(Render, OneLayersPixels) {
  // Rows -2 to 3 and columns 1 to 4 make a layer 3 wide and 5 high that leaves the 2 x 2 canvas on
  // three sides; all of its pixels are wanted, not the part that the canvas shows.
  LayerSpec l = solid(-2, 1, 3, 4, {10, 20, 30}, 99);
  l.coding = 1;
  const Bytes file = testpsd::layeredFile(3, 8, 2, 2, {solid(0, 0, 1, 1, {0, 0, 0}), l});
  const LayerSet set = readOk(file);
  psdhost::MemorySource source(file.data(), file.size());
  Collect out;
  std::string error;
  ASSERT_EQ(FLT_OK, psdhost::streamLayerPixels(source, set, 1, &out, &error)) << error;
  EXPECT_EQ(3, out.image().width);
  EXPECT_EQ(5, out.image().height);
  ASSERT_EQ(5u, out.rows().size());
  // Row 4 lies below the canvas and still has its colour, and the layer's alpha of 99 follows as
  // the fourth sample.
  EXPECT_EQ((Bytes{10, 20, 30, 99}), Bytes(out.rows()[4].begin(), out.rows()[4].begin() + 4));
  // The file has layers 0 and 1, so index 2 is the first one out of range and must give an error
  // and not an access past the end.
  EXPECT_EQ(psdhost::kHostBadFile, psdhost::streamLayerPixels(source, set, 2, &out, &error));
  EXPECT_NE(std::string::npos, error.find("no layer 2")) << error;
}

}  // namespace
