// The host library's reading of what a file means: its own description
// (header, resources, layer section) and the transparency rule on it, the
// white-matte detection and un-blend, and the display load through the
// module, checked pixel by pixel on small built files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "host/describe.h"
#include "host/display.h"
#include "host/load.h"
#include "host/module.h"
#include "host/result.h"
#include "host/thumbnail.h"
#include "tests/support/plain_load.h"
#include "tests/support/psd_builder.h"
#include "tests/tool/module_fixture.h"

namespace {

using psdhost::FileFacts;
using psdhost::FileProblem;
using psdhost::MatteMode;
using psdhost::MatteOutcome;
using psdhost::PixelFormat;
using psdhost::TransparencyReason;
using testpsd::Bytes;
using testpsd::layerSection;
using testpsd::resource;
using testpsd::shape;

// Runs the reader over an in-memory copy of a built file. The facts come back even when the read
// fails, so a test can still look at problem and problemText; ok carries the reader's own verdict
// for callers that want it.
FileFacts factsOf(const Bytes& file, bool* ok = nullptr) {
  psdhost::MemorySource source(file.data(), file.size());
  FileFacts f;
  const bool read = psdhost::readFileFacts(source, &f);
  if (ok != nullptr) *ok = read;
  return f;
}

// Concatenates in the order given and adds no padding, so a caller that needs a pad byte between
// parts must pass it as a part of its own.
Bytes joined(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

// Packs each value as four big-endian bytes. Used for the identifier lists of resource 1053 and
// for the number fields of a thumbnail header.
Bytes be32s(std::initializer_list<uint32_t> values) {
  Bytes b;
  for (uint32_t v : values) testpsd::putBe32(b, v);
  return b;
}

// ---- the transparency rule ------------------------------------------------

struct RuleCase {
  // Shown by PrintTo when a case fails, so it should say what sets the case apart.
  const char* name;
  int16_t mode;
  int16_t depth;
  int16_t channels;
  // The image resources section without its length; left empty, the file has no resources.
  Bytes resources;
  // The content of the layer and mask section, handed to the builder as it stands. Empty means the
  // section states no layer count at all, which differs from a stated count of 0.
  Bytes layers;
  int32_t channel;  // the transparency, -1 for none
  TransparencyReason reason;
};

// googletest finds this overload by argument lookup and prints the case by name; without it a
// failure would dump the struct's raw bytes.
void PrintTo(const RuleCase& c, std::ostream* os) {
  *os << c.name;
}

class TransparencyRule : public ::testing::TestWithParam<RuleCase> {};

// Builds a one-pixel file from the case and checks both the channel chosen and the reason given.
// The reason matters because different rules can lead to the same channel.
TEST_P(TransparencyRule, PicksTheChannelInTheRulesOrder) {
  const RuleCase& c = GetParam();
  testpsd::PsdFile f = shape(c.mode, c.depth, c.channels, 1, 1);
  f.imageResources = c.resources;
  f.layerInfo = c.layers;
  // The pixel values play no part in the rule, so the planes are zeros. Their size must still
  // follow the depth, since a 16-bit pixel takes two bytes and a 32-bit one four.
  f.planes.assign(size_t(c.channels), Bytes(size_t(testpsd::rowBytes(c.depth, 1)), 0));
  bool ok = false;
  const FileFacts facts = factsOf(testpsd::build(f), &ok);
  ASSERT_TRUE(ok) << facts.problemText;
  EXPECT_EQ(facts.transparencyChannel, c.channel);
  // Compared as ints so that a mismatch prints as numbers, with the reason's text added for the
  // reader.
  EXPECT_EQ(int(facts.transparencyReason), int(c.reason))
      << psdhost::transparencyReasonText(facts.transparencyReason);
}

// Stands for a file that says nothing about layers. It must give the same answer as a section with
// a count of 0: the first extra channel is the transparency.
const Bytes kNoLayers;
// Two layers and a positive count, which alone would rule transparency out. The Mtrn block has to
// overrule that count.
const Bytes kMtrn = layerSection(true, 2, {{"Mtrn", {0, 0, 0, 1}}});

// Channels count from 0, so the first one after RGB is 3 and after grey is 1. The cases fix the
// precedence: a merged-transparency block beats a positive count, a negative count beats
// identifiers, and identifiers beat a positive count. At 16 and 32 bits the count is the first two
// bytes of Lr16 or Lr32, read as signed: {0, 3} is 3 and {0xFF, 0xFF} is -1. Three identifiers in
// a two-channel file would put the zero at 2 - 3 + 0 = -1, so no channel is named.
INSTANTIATE_TEST_SUITE_P(
    Cases, TransparencyRule,
    ::testing::Values(
        RuleCase{"rgb, no extra channel", 3, 8, 3, {}, {}, -1, TransparencyReason::kNoExtraChannel},
        RuleCase{"grey, no extra channel, negative count",
                 1,
                 8,
                 1,
                 {},
                 layerSection(true, -1),
                 -1,
                 TransparencyReason::kNoExtraChannel},
        RuleCase{
            "rgba, no layer section", 3, 8, 4, {}, kNoLayers, 3, TransparencyReason::kNoLayers},
        RuleCase{"rgba, zero layers",
                 3,
                 8,
                 4,
                 {},
                 layerSection(true, 0),
                 3,
                 TransparencyReason::kNoLayers},
        RuleCase{"rgb + selection, two layers",
                 3,
                 8,
                 4,
                 {},
                 layerSection(true, 2),
                 -1,
                 TransparencyReason::kLayers},
        RuleCase{"rgba, negative layer count",
                 3,
                 8,
                 5,
                 {},
                 layerSection(true, -2),
                 3,
                 TransparencyReason::kNegativeLayerCount},
        RuleCase{"layers and a merged-transparency block",
                 3,
                 8,
                 5,
                 {},
                 kMtrn,
                 3,
                 TransparencyReason::kMergedTransparency},
        RuleCase{"16 bits: Mt16 beats the Lr16 count",
                 3,
                 16,
                 4,
                 {},
                 layerSection(false, 0, {{"Lr16", {0, 3}}, {"Mt16", {}}}),
                 3,
                 TransparencyReason::kMergedTransparency},
        RuleCase{"16 bits: layers counted in Lr16",
                 3,
                 16,
                 4,
                 {},
                 layerSection(false, 0, {{"Lr16", {0, 3, 0, 0}}}),
                 -1,
                 TransparencyReason::kLayers},
        RuleCase{"32 bits: a negative count in Lr32",
                 1,
                 32,
                 2,
                 {},
                 layerSection(false, 0, {{"Lr32", {0xFF, 0xFF}}}),
                 1,
                 TransparencyReason::kNegativeLayerCount},
        // Identifiers name the last channels: 6 - 3 + 1 = 4, layers or not.
        RuleCase{"alpha identifiers name channel 4", 3, 8, 6, resource(1053, be32s({5, 0, 7})),
                 layerSection(true, 1), 4, TransparencyReason::kAlphaIdentifier},
        RuleCase{"alpha identifiers without a zero", 3, 8, 5, resource(1053, be32s({3, 4})),
                 kNoLayers, -1, TransparencyReason::kNoZeroIdentifier},
        RuleCase{"more identifiers than extra channels", 1, 8, 2, resource(1053, be32s({0, 1, 2})),
                 kNoLayers, -1, TransparencyReason::kNoZeroIdentifier},
        RuleCase{"a negative count beats identifiers", 3, 8, 4, resource(1053, be32s({5})),
                 layerSection(true, -1), 3, TransparencyReason::kNegativeLayerCount},
        RuleCase{
            "grey + alpha, no layers", 1, 8, 2, {}, kNoLayers, 1, TransparencyReason::kNoLayers},
        RuleCase{"indexed has one colour channel",
                 2,
                 8,
                 2,
                 {},
                 kNoLayers,
                 1,
                 TransparencyReason::kNoLayers},
        RuleCase{"multichannel has no extra channel",
                 7,
                 8,
                 3,
                 {},
                 kNoLayers,
                 -1,
                 TransparencyReason::kNoExtraChannel},
        RuleCase{"cmyk + alpha", 4, 8, 5, {}, kNoLayers, 4, TransparencyReason::kNoLayers}));

// ---- resources and the layer section --------------------------------------

TEST(FileFacts, ReadsTheResourcesAHostActsOn) {
  // One indexed pixel, so that the colour table, the resources and the image data can all be
  // checked at known places.
  testpsd::PsdFile f = shape(2, 8, 1, 1, 1);
  // An indexed file's table is 256 entries of three bytes, 768 in all.
  f.colorModeData.assign(768, 7);
  const Bytes profile = {'a', 'c', 's', 'p', 1, 2, 3};  // odd: padded in the file
  // The unknown resource goes first on purpose: the walk has to step over its name and its padded
  // odd-length data correctly, or nothing after it would be found.
  f.imageResources = joined({
      resource(1000, {1, 2, 3}, "odd"),  // unknown, with a name and odd data
      resource(1005, testpsd::resolutionInfo(300u << 16, 72u << 16)),
      resource(1039, profile),
      resource(1047, {0, 9}),
      resource(1006, {5, 'A', 'l', 'p', 'h', 'a', 3, 'S', 'e', 'l'}),
      resource(1036, Bytes(40, 1)),
      resource(1057, testpsd::versionInfo(false)),
  });
  // A single raw byte of image data, which makes the end of the file easy to compute below.
  f.planes = {{0}};
  const Bytes file = testpsd::build(f);
  bool ok = false;
  const FileFacts facts = factsOf(file, &ok);
  ASSERT_TRUE(ok) << facts.problemText;
  EXPECT_EQ(facts.colorModeDataLength, 768u);
  ASSERT_TRUE(facts.resolution);
  EXPECT_EQ(facts.resolution->horizontal, 300u << 16);
  EXPECT_EQ(facts.resolution->vertical, 72u << 16);
  // All 7 bytes and no eighth: the pad byte after odd data must not end up in the profile.
  EXPECT_EQ(facts.iccProfile, profile);
  // The resource holds a big-endian 16-bit number, so {0, 9} is entry 9.
  EXPECT_EQ(facts.transparentIndex, 9);
  // Resource 1006 is a run of length-prefixed strings: 5 and five letters, then 3 and three
  // letters.
  EXPECT_EQ(facts.alphaNames, (std::vector<std::string>{"Alpha", "Sel"}));
  EXPECT_EQ(facts.hasRealMergedData, false);
  EXPECT_FALSE(facts.compositePresent());
  EXPECT_EQ(facts.thumbnailResource, 1036);
  EXPECT_EQ(facts.thumbnailLength, 40u);
  // Must stop the test on failure, because the next checks use the offset as an index and one of
  // them steps back a byte from it.
  ASSERT_GT(facts.thumbnailOffset, 0);
  // The thumbnail data was filled with ones and its length is 40. A 1 at the offset with a 40 just
  // before it shows that the offset points at the data itself, past the resource's own header.
  EXPECT_EQ(file[size_t(facts.thumbnailOffset)], 1);
  EXPECT_EQ(file[size_t(facts.thumbnailOffset) - 1], 40);  // the length's last byte
  EXPECT_EQ(facts.compression, 0);
  EXPECT_EQ(file[size_t(facts.compressionOffset) + 2], 0);  // the one pixel
  // Two bytes of compression and one pixel byte reach exactly the end, so the offset names the
  // compression word and not the pixels.
  EXPECT_EQ(size_t(facts.compressionOffset) + 3, file.size());
}

// --- the embedded thumbnail ----------------------------------------------------

// A JPEG's marker sequence up to its frame header (no scan): SOI, then the
// segments given as (marker, payload), each with its length.
Bytes jpegOf(std::initializer_list<std::pair<uint8_t, Bytes>> segments) {
  // Start of image, the two bytes a JPEG opens with. The remaining segments follow with no end
  // marker unless a caller lists one.
  Bytes out = {0xFF, 0xD8};
  for (const auto& [marker, payload] : segments) {
    out.push_back(0xFF);
    out.push_back(marker);
    // TEM and the restart markers stand alone in a JPEG, with neither length nor data, so any
    // payload given for them is dropped. Other markers get a length here, including a second 0xD8
    // or a 0xD9.
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;
    // A JPEG segment's length counts its own two bytes: a 65-byte table is written as 67, or 0x00
    // 0x43. The payload may be at most 65533 bytes, as a longer one would wrap the 16-bit field.
    const size_t length = payload.size() + 2;
    out.push_back(uint8_t(length >> 8));
    out.push_back(uint8_t(length));
    out.insert(out.end(), payload.begin(), payload.end());
  }
  return out;
}

// A frame header's payload: precision 8, height, width, 3 components.
Bytes frame(uint16_t width, uint16_t height) {
  // The arguments come width first but the bytes go height first, as JPEG lays them out: frame(40,
  // 20) starts 8, 0, 20, 0, 40. The whole payload is 15 bytes, nine of them for the three
  // components.
  return {8,
          uint8_t(height >> 8),
          uint8_t(height),
          uint8_t(width >> 8),
          uint8_t(width),
          3,
          1,
          0x22,
          0,
          2,
          0x11,
          1,
          3,
          0x11,
          1};
}

// Checks that the size comes from walking segment by segment and stopping at the first frame
// header. Anything that breaks the walk before that gives no size.
TEST(Thumbnail, JpegFrameSizeFollowsTheMarkersAsADecoderDoes) {
  const Bytes app0 = {'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0};
  const Bytes table(65, 1);
  const Bytes frameOnly = jpegOf({{0xC0, frame(40, 20)}});
  // Serves twice: as a refused input of its own, and as the tail joined to withFill, which already
  // has its start marker.
  const Bytes noSoi(frameOnly.begin() + 2, frameOnly.end());
  Bytes withFill = jpegOf({{0xDB, table}});
  withFill.push_back(0xFF);  // a fill byte before the next marker
  withFill.insert(withFill.end(), noSoi.begin(), noSoi.end());
  Bytes cut = jpegOf({{0xE0, app0}, {0xC0, frame(40, 20)}});
  // Takes off the last 6 of the frame payload's 15 bytes while the segment's length still says 17,
  // so the segment claims more than the data holds.
  cut.resize(cut.size() - 6);  // the frame header's width and components missing
  Bytes garbage = jpegOf({{0xE0, app0}});
  garbage.push_back(0x00);  // a byte that is no marker where one must be
  // The 9999 x 9999 header sits inside an APP1 payload. A search for the bytes 0xFF 0xC0 would
  // find it first; a walk that skips by segment length reaches the 64 x 48 frame instead.
  const Bytes inAppData =
      jpegOf({{0xE1, jpegOf({{0xC0, frame(9999, 9999)}})}, {0xC2, frame(64, 48)}});
  // An empty size means the data must be refused. A length of 1 fails because it cannot cover its
  // own two bytes, and a five-byte frame fails although its height and width could be read. The
  // 65535 x 65535 case passes here, since the limit on size is tested separately through
  // embeddedThumbnail.
  const struct {
    const char* name;
    Bytes jpeg;
    std::optional<psdhost::Size> size;
  } cases[] = {
      {"baseline", jpegOf({{0xE0, app0}, {0xDB, table}, {0xC0, frame(40, 20)}}),
       psdhost::Size{40, 20}},
      {"progressive", jpegOf({{0xC2, frame(160, 120)}}), psdhost::Size{160, 120}},
      {"DHT, JPG and DAC are no frames",
       jpegOf({{0xC4, table}, {0xCC, {1, 2}}, {0xC1, frame(7, 5)}}), psdhost::Size{7, 5}},
      {"after a restart marker", jpegOf({{0xD3, {}}, {0xC0, frame(3, 2)}}), psdhost::Size{3, 2}},
      {"after a fill byte", withFill, psdhost::Size{40, 20}},
      {"a frame inside APP1 data is skipped with it", inAppData, psdhost::Size{64, 48}},
      {"claims 65535 x 65535", jpegOf({{0xC0, frame(65535, 65535)}}), psdhost::Size{65535, 65535}},
      {"no SOI", noSoi, std::nullopt},
      {"the scan before any frame", jpegOf({{0xDA, {1, 1, 0, 0, 0x3F, 0}}, {0xC0, frame(40, 20)}}),
       std::nullopt},
      {"the end before any frame", jpegOf({{0xD9, {}}}), std::nullopt},
      {"a second SOI", jpegOf({{0xD8, {}}}), std::nullopt},
      {"cut inside the frame header", cut, std::nullopt},
      {"a segment longer than the bytes", Bytes{0xFF, 0xD8, 0xFF, 0xE0, 0x40, 0x00, 1, 2},
       std::nullopt},
      {"a length below 2", Bytes{0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x01, 0xFF, 0xC0}, std::nullopt},
      {"no marker where one must be", garbage, std::nullopt},
      {"a frame header too short", jpegOf({{0xC0, {8, 0, 20, 0, 40}}}), std::nullopt},
      {"nothing", Bytes{}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(psdhost::jpegFrameSize(c.jpeg.data(), c.jpeg.size()), c.size) << c.name;
  }
}

// A file whose thumbnail resource (id) holds the 28-byte header (format,
// width, height) and jpeg.
FileFacts withThumbnail(uint16_t id, uint32_t format, uint32_t width, uint32_t height,
                        const Bytes& jpeg, Bytes* file) {
  // The host picture is a single RGB pixel, there just to make the file valid; the resource is
  // what is tested.
  testpsd::PsdFile f = shape(3, 8, 3, 1, 1);
  f.planes.assign(3, {0});
  // Six 4-byte numbers and two 2-byte ones make the 28-byte header. The fourth is the row size of
  // a 24-bit bitmap rounded up to 4 bytes: width 40 gives 991 / 32 * 4 = 120. The fifth stays 0
  // and the sound cases must still pass, so the reader may not insist on it.
  f.imageResources = resource(
      id,
      joined({be32s({format, width, height, (width * 24 + 31) / 32 * 4, 0, uint32_t(jpeg.size())}),
              Bytes{0, 24, 0, 1}, jpeg}));
  *file = testpsd::build(f);
  // The facts hold offsets into the bytes just stored in *file, so the two have to be used
  // together.
  return factsOf(*file);
}

// Pins down which thumbnails may go to a decoder and the exact message for those that may not. The
// size is checked in both places that state it, the resource's header and the JPEG's own frame.
TEST(Thumbnail, OnlyAJpegOfTheResourcesOwnBoundedSizeIsFitToDecode) {
  const Bytes sound = jpegOf({{0xC0, frame(40, 20)}});
  const struct {
    const char* name;
    uint16_t id;
    // What the resource's header states, which a case may set apart from what the JPEG says.
    uint32_t format, width, height;
    Bytes jpeg;
    // Compared word for word, so changing a message in embeddedThumbnail means changing it here
    // too.
    const char* why;  // nullptr: fit
  } cases[] = {
      {"sound", 1036, 1, 40, 20, sound, nullptr},
      {"older, blue green red", 1033, 1, 40, 20, sound, nullptr},
      {"at the bound", 1036, 1, 1024, 1024, jpegOf({{0xC0, frame(1024, 1024)}}), nullptr},
      {"over the bound", 1036, 1, 1025, 20, jpegOf({{0xC0, frame(1025, 20)}}),
       "the resource says 1025 x 20 pixels, more than 1024 x 1024 or none"},
      {"claims 26000", 1036, 1, 26000, 26000, jpegOf({{0xC0, frame(26000, 26000)}}),
       "the resource says 26000 x 26000 pixels, more than 1024 x 1024 or none"},
      {"lies", 1036, 1, 40, 20, jpegOf({{0xC0, frame(26000, 26000)}}),
       "its JPEG claims 26000 x 26000 pixels where the resource says 40 x 20"},
      {"no pixels", 1036, 1, 0, 20, sound,
       "the resource says 0 x 20 pixels, more than 1024 x 1024 or none"},
      {"raw", 1036, 0, 40, 20, sound, "its format is 0, not JPEG (1)"},
      {"no frame", 1036, 1, 40, 20, jpegOf({{0xD9, {}}}),
       "its JPEG has no frame header that a decoder would read"},
      {"header only", 1036, 1, 40, 20, Bytes{}, "resource 1036 is too short for a JPEG"},
  };
  for (const auto& c : cases) {
    Bytes file;
    const FileFacts facts = withThumbnail(c.id, c.format, c.width, c.height, c.jpeg, &file);
    // Created after withThumbnail, which is what fills file; a source made earlier would see an
    // empty buffer.
    psdhost::MemorySource source(file.data(), file.size());
    std::string why;
    const auto t = psdhost::embeddedThumbnail(source, facts, &why);
    if (c.why == nullptr) {
      // Stops here on failure because the lines below dereference the result.
      ASSERT_TRUE(t) << c.name << ": " << why;
      EXPECT_EQ(t->size, (psdhost::Size{int32_t(c.width), int32_t(c.height)})) << c.name;
      EXPECT_EQ(t->jpeg, c.jpeg) << c.name;
      // Resource 1033 is the older form whose colours are stored blue first; 1036 is in the usual
      // order.
      EXPECT_EQ(t->blueGreenRed, c.id == 1033) << c.name;
    } else {
      EXPECT_FALSE(t) << c.name;
      EXPECT_EQ(why, c.why) << c.name;
    }
  }
  // A JPEG of more than 4 MiB, and a file without a thumbnail.
  Bytes big = sound;
  // Grows the sound JPEG with zeros to one byte over the limit. Its frame header stays valid, so
  // the byte count is the one thing left to refuse it for.
  big.resize(psdhost::kMaxThumbnailBytes + 1);
  Bytes file;
  FileFacts facts = withThumbnail(1036, 1, 40, 20, big, &file);
  psdhost::MemorySource source(file.data(), file.size());
  std::string why;
  EXPECT_FALSE(psdhost::embeddedThumbnail(source, facts, &why));
  EXPECT_EQ(why, "its JPEG is 4194305 bytes, more than 4194304");
  // An offset of -1 is how the facts say that there is no thumbnail, and it must be answered
  // before any reading.
  facts.thumbnailOffset = -1;
  EXPECT_FALSE(psdhost::embeddedThumbnail(source, facts, &why));
  EXPECT_EQ(why, "none");
  // A resource whose data lies past the bytes there are.
  facts = withThumbnail(1036, 1, 40, 20, sound, &file);
  // Ten bytes are less than the 28-byte header, so the first read has to fail. A new source is
  // needed because file was rebuilt just above.
  psdhost::MemorySource cut(file.data(), size_t(facts.thumbnailOffset) + 10);
  EXPECT_FALSE(psdhost::embeddedThumbnail(cut, facts, &why));
  EXPECT_EQ(why, "resource 1036 cannot be read");
  // Thirty bytes hold the header and two bytes of the JPEG, so the header read succeeds and the
  // failure moves on to the JPEG, with its own message.
  psdhost::MemorySource cutJpeg(file.data(), size_t(facts.thumbnailOffset) + 30);
  EXPECT_FALSE(psdhost::embeddedThumbnail(cutJpeg, facts, &why));
  EXPECT_EQ(why, "its JPEG cannot be read");
}

// Covers a missing resource 1057 and one that says yes. The one that says no is checked in
// ReadsTheResourcesAHostActsOn.
TEST(FileFacts, ACompositeIsAssumedWithoutVersionInfo) {
  testpsd::PsdFile f = shape(3, 8, 3, 1, 1);
  f.planes.assign(3, {0});
  EXPECT_TRUE(factsOf(testpsd::build(f)).compositePresent());
  f.imageResources = resource(1057, testpsd::versionInfo(true));
  EXPECT_TRUE(factsOf(testpsd::build(f)).compositePresent());
}

TEST(FileFacts, TaggedBlocksAreFoundPastPaddingAndAfterTheLayerInfo) {
  testpsd::PsdFile f = shape(3, 8, 4, 1, 1);
  // Layer info of 6 bytes (count and four more), a 4-byte global mask, a
  // block of 3 bytes whose padding byte the length leaves out, then Mtrn.
  Bytes layers;
  // The layer info's length, covering the six bytes of the next line. Their first two are the
  // layer count, 2, and the four nines are filler to be skipped.
  testpsd::putBe32(layers, 6);
  layers.insert(layers.end(), {0, 2, 9, 9, 9, 9});
  testpsd::putBe32(layers, 4);
  layers.insert(layers.end(), {1, 1, 1, 1});
  // The lone {0} is the pad byte after the three bytes of luni. A reader that went by the stated
  // length alone would look for the next block one byte early and miss Mtrn.
  layers = joined(
      {layers, testpsd::taggedBlock({"luni", {1, 2, 3}}), {0}, testpsd::taggedBlock({"Mtrn", {}})});
  f.layerInfo = layers;
  f.planes.assign(4, {0});
  bool ok = false;
  const FileFacts facts = factsOf(testpsd::build(f), &ok);
  ASSERT_TRUE(ok) << facts.problemText;
  EXPECT_EQ(facts.layerCount, 2);
  EXPECT_EQ(facts.taggedBlockKeys, (std::vector<std::string>{"luni", "Mtrn"}));
  // With two layers the answer would be -1, so channel 3 proves that Mtrn was found and acted on.
  EXPECT_EQ(facts.transparencyChannel, 3);
}

// The input is 16.16 fixed-point pixels per inch, and an inch is 0.0254 m: 72 / 0.0254 = 2834.65,
// which rounds to 2835, and 300 / 0.0254 = 11811.02, which rounds to 11811.
TEST(PixelsPerMetre, RoundsTheFixedPointValue) {
  struct {
    uint32_t fixed;
    uint32_t expected;
  } cases[] = {{72u << 16, 2835},
               {300u << 16, 11811},
               {96u << 16, 3780},
               {0, 0},
               // 72.5 pixels per inch: 2854.33 per metre.
               {(72u << 16) + 0x8000, 2854},
               // 1 / 65536 pixel per inch: 0.0006 per metre.
               {1, 0}};
  for (const auto& c : cases) EXPECT_EQ(psdhost::pixelsPerMetre(c.fixed), c.expected) << c.fixed;
}

// ---- hostile and cut-short files -------------------------------------------

// A file with every part the reader walks: resources and a layer section
// with tagged blocks.
testpsd::PsdFile fullFile() {
  // The offset functions further down rely on this layout: no colour-mode data, a first resource
  // with an empty name, an empty global mask, and Mtrn as the first tagged block. Changing any of
  // these moves the bytes that the hostile cases patch.
  testpsd::PsdFile f = shape(3, 8, 4, 2, 2);
  f.imageResources = joined({resource(1005, testpsd::resolutionInfo(72u << 16, 72u << 16)),
                             resource(1039, Bytes(10, 3))});
  f.layerInfo = layerSection(true, 1, {{"Mtrn", {}}, {"Patt", {1, 2, 3, 4}}});
  f.planes.assign(4, Bytes(4, 5));
  return f;
}

// Tries each length from 0 to the whole file. The facts need everything up to and including the
// compression word but none of the pixels, so a file that lacks just pixel data still reads well.
TEST(FileFacts, EveryCutBeforeTheImageDataIsRefusedWithAProblem) {
  const Bytes file = testpsd::build(fullFile());
  const FileFacts whole = factsOf(file);
  ASSERT_EQ(whole.problem, FileProblem::kNone) << whole.problemText;
  // The first offset past the two-byte compression word, and so the shortest length that must be
  // accepted.
  const size_t imageData = size_t(whole.compressionOffset) + 2;
  for (size_t n = 0; n <= file.size(); ++n) {
    const Bytes cut(file.begin(), file.begin() + std::ptrdiff_t(n));
    // Starts as true so that a refusal has to come from the reader and not from the initial value.
    bool ok = true;
    const FileFacts f = factsOf(cut, &ok);
    EXPECT_EQ(ok, n >= imageData) << n;
    // 26 bytes is the fixed header. Below that the problem is a short header; from there up to the
    // image data it is a truncation.
    if (n < 26) {
      EXPECT_EQ(f.problem, FileProblem::kShortHeader) << n;
    } else if (n < imageData) {
      EXPECT_EQ(f.problem, FileProblem::kTruncated) << n;
      EXPECT_NE(f.problemText.find("truncated"), std::string::npos) << f.problemText;
    }
  }
}

struct PatchCase {
  const char* name;
  // Where to write the 4-byte value: an offset found from the whole file's
  // layout.
  size_t (*at)(const Bytes& file);
  // Written big-endian over the length field that at() finds.
  uint32_t value;
  FileProblem problem;
  const char* says;  // a part of the message
};

void PrintTo(const PatchCase& c, std::ostream* os) {
  *os << c.name;
}

// Offsets in fullFile(): header 26, colour-mode length 4, resources length 4.
size_t resourcesLength(const Bytes&) {
  // 26 for the header plus 4 for the colour-mode length, whose data is empty in an RGB file.
  return 30;
}
size_t firstResourceLength(const Bytes&) {
  // Gives 42, where the 4-byte length of resource 1005 starts; the section's content begins at 34.
  return 34 + 4 + 2 + 2;  // signature, identifier, empty name padded
}
size_t layerSectionLength(const Bytes& f) {
  // Reads the resources length stored at 30 to 33 and skips that many bytes from 34, so it must
  // run on the file before any patch is applied.
  return 34 + size_t(f[30] << 24 | f[31] << 16 | f[32] << 8 | f[33]);
}
size_t layerInfoLength(const Bytes& f) {
  // Steps over the section's own 4-byte length; the layer info comes first inside it.
  return layerSectionLength(f) + 4;
}
size_t globalMaskLength(const Bytes& f) {
  // Past the layer info's 4-byte length and its 4 bytes of content, which is what layerSection
  // writes for this file.
  return layerInfoLength(f) + 4 + 4;
}
size_t firstBlockLength(const Bytes& f) {
  // Past the 4-byte length of the empty mask, then the block's 4-byte signature and 4-byte key.
  return globalMaskLength(f) + 4 + 8;
}

class HostileSections : public ::testing::TestWithParam<PatchCase> {};

// Overwrites one length in an otherwise good file and expects a refusal that names the section and
// the number claimed.
TEST_P(HostileSections, AreRefusedWithoutReadingOrAllocatingWhatTheyClaim) {
  const PatchCase& c = GetParam();
  Bytes file = testpsd::build(fullFile());
  const size_t at = c.at(file);
  // Checks that the computed offset is inside the file before four bytes are written there.
  ASSERT_LE(at + 4, file.size());
  file[at] = uint8_t(c.value >> 24);
  file[at + 1] = uint8_t(c.value >> 16);
  file[at + 2] = uint8_t(c.value >> 8);
  file[at + 3] = uint8_t(c.value);
  bool ok = true;
  const FileFacts f = factsOf(file, &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(int(f.problem), int(c.problem)) << f.problemText;
  EXPECT_NE(f.problemText.find(c.says), std::string::npos) << f.problemText;
  // Had the reader sized the profile by a false claim, it would be larger than the file that was
  // supposed to hold it.
  EXPECT_TRUE(f.iccProfile.size() <= file.size());
}

// The problem depends on what is overrun. A section that claims more than the file has left is
// kTruncated, since a cut file looks the same; a part that claims more than the section around it
// is kBadSection, even if the number is as small as 500.
INSTANTIATE_TEST_SUITE_P(
    Patches, HostileSections,
    ::testing::Values(
        PatchCase{"resources beyond the file", resourcesLength, 0x7FFFFFF0, FileProblem::kTruncated,
                  "image resources claims 2147483632 bytes"},
        PatchCase{"a resource beyond its section", firstResourceLength, 0xFFFFFFF0,
                  FileProblem::kBadSection, "image resource 1005 claims 4294967280 bytes"},
        PatchCase{"layer section beyond the file", layerSectionLength, 1000,
                  FileProblem::kTruncated, "layer and mask section claims 1000 bytes"},
        PatchCase{"layer info beyond its section", layerInfoLength, 0x40000000,
                  FileProblem::kBadSection, "layer info claims"},
        PatchCase{"global mask beyond its section", globalMaskLength, 500, FileProblem::kBadSection,
                  "global layer mask info claims 500 bytes"},
        PatchCase{"tagged block beyond its section", firstBlockLength, 0x7FFFFFFF,
                  FileProblem::kBadSection, "tagged block Mtrn claims 2147483647 bytes"}));

TEST(FileFacts, ForeignHeadersAreNamed) {
  Bytes file = testpsd::build(fullFile());
  Bytes v2 = file;
  // The version is the big-endian 16-bit number after the 4-byte signature, so byte 5 is its low
  // half.
  v2[5] = 2;
  EXPECT_EQ(factsOf(v2).problem, FileProblem::kBadVersion);
  Bytes png = file;
  // One wrong byte in the signature is enough; the rest of the file is untouched.
  png[0] = 0x89;
  EXPECT_EQ(factsOf(png).problem, FileProblem::kBadSignature);
}

// The fuzz corpus of the information query and the loader: every file is
// read without a crash (the ASan build watches), and whatever it keeps fits
// in the file.
TEST(FileFacts, TheFuzzCorpusReadsWithinItsBytes) {
  int files = 0;
  int refused = 0;
  for (const char* folder : {"info", "load"}) {
    for (const auto& entry :
         std::filesystem::directory_iterator(std::string(PSDHOST_FUZZ_CORPUS) + "/" + folder)) {
      std::ifstream in(entry.path(), std::ios::binary);
      // The extra parentheses keep this from being parsed as a function declaration.
      const Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      bool ok = false;
      const FileFacts f = factsOf(file, &ok);
      ++files;
      refused += ok ? 0 : 1;
      // The return value, the problem code and the text must agree: success means no problem and
      // no text, failure means both are set.
      EXPECT_EQ(ok, f.problem == FileProblem::kNone) << entry.path();
      EXPECT_EQ(ok, f.problemText.empty()) << entry.path();
      EXPECT_LE(f.iccProfile.size(), file.size()) << entry.path();
      if (f.alphaIdentifiers) {
        // An identifier takes 4 bytes in the file, so the list can never need more bytes than the
        // file has.
        EXPECT_LE(f.alphaIdentifiers->size() * 4, file.size()) << entry.path();
      }
      if (ok) {
        EXPECT_LE(size_t(f.compressionOffset) + 2, file.size()) << entry.path();
      }
    }
  }
  // The corpus holds both kinds.
  EXPECT_GT(files, 100);
  // Without both good and refused files in the corpus, one side of the checks above would pass
  // without having tested anything.
  EXPECT_GT(refused, 0);
  EXPECT_LT(refused, files);
}

// ---- the white matte, row by row ------------------------------------------

TEST(Unblend, TheIssuesExampleAndTheEnds) {
  // 255, 0, 0 at alpha 204 over white is stored as 255, 51, 51.
  EXPECT_EQ(psdhost::unblendSample(255, 204, 255), 255);
  // Unblending is (stored - (max - alpha)) * max / alpha. With alpha 204 white adds 51, so a
  // stored 51 goes back to 0 and a stored 255 to 204 * 255 / 204 = 255.
  EXPECT_EQ(psdhost::unblendSample(51, 204, 255), 0);
  // Alpha 0 and 1 are left alone; below 1 - alpha clamps to 0.
  EXPECT_EQ(psdhost::unblendSample(17, 0, 255), 17);
  // At full alpha white adds nothing, so the stored value is already the colour.
  EXPECT_EQ(psdhost::unblendSample(17, 255, 255), 17);
  // White alone would add 255 - 128 = 127, more than the stored 10, so the difference is negative
  // and must not wrap round.
  EXPECT_EQ(psdhost::unblendSample(10, 128, 255), 0);
  // 16 bits: (49151 - 32767) x 65535 / 32768 = 32767.5, rounded up.
  EXPECT_EQ(psdhost::unblendSample(49151, 32768, 65535), 32768);
}

TEST(Unblend, TheTableAgreesWithTheReferenceForEverySampleAndAlpha) {
  // One RGBA pixel per (stored, alpha) pair, the stored value in all three
  // colours.
  Bytes fast;
  // Alpha in the outer loop and the stored value in the inner one; the grey rows below use the
  // same order so that pixel i means the same pair in both.
  for (int a = 0; a < 256; ++a) {
    for (int s = 0; s < 256; ++s)
      fast.insert(fast.end(), {uint8_t(s), uint8_t(s), uint8_t(s), uint8_t(a)});
  }
  Bytes reference = fast;
  // All 256 x 256 pairs go through as a single row of 65536 pixels, which leaves no combination
  // untested.
  psdhost::Unblender(PixelFormat::kRgba8).apply(fast.data(), 65536);
  psdhost::unblendRowReference(PixelFormat::kRgba8, reference.data(), 65536);
  EXPECT_EQ(fast, reference);
  // Grey + alpha takes the same table.
  Bytes grey;
  for (int a = 0; a < 256; ++a)
    for (int s = 0; s < 256; ++s) grey.insert(grey.end(), {uint8_t(s), uint8_t(a)});
  Bytes greyReference = grey;
  psdhost::Unblender(PixelFormat::kGrayAlpha8).apply(grey.data(), 65536);
  psdhost::unblendRowReference(PixelFormat::kGrayAlpha8, greyReference.data(), 65536);
  EXPECT_EQ(grey, greyReference);
  // Compares the grey sample with the green one for the same pair, tying the two formats to one
  // result.
  for (size_t i = 0; i < 65536; ++i) ASSERT_EQ(grey[2 * i], fast[4 * i + 1]) << i;
}

TEST(Unblend, UndoesABlendOverWhiteWithinItsRounding) {
  for (const uint32_t max : {255u, 65535u}) {
    // A fixed seed, so a failure comes back on the next run with the same values.
    std::mt19937 random(7);
    for (int i = 0; i < 20000; ++i) {
      const uint32_t colour = random() % (max + 1);
      // Gives 1 to max - 1. Alpha 0 is left out because the colour is lost there, and full alpha
      // because nothing is blended.
      const uint32_t alpha = 1 + random() % (max - 1);
      const double a = double(alpha) / max;
      const auto stored = uint32_t(std::lround(colour * a + (1 - a) * max));
      const uint16_t back = psdhost::unblendSample(stored, alpha, max);
      // The stored rounding (half a level) grows by 1 / alpha.
      const double bound = 0.5 / a + 0.5;
      // The added half level is the rounding of the result itself. At an 8-bit alpha of 1 the
      // bound is 0.5 * 255 + 0.5 = 128 levels, so faint pixels come back very roughly.
      EXPECT_LE(std::abs(double(back) - colour), bound) << max << " " << colour << " " << alpha;
    }
  }
}

struct ScanCase {
  const char* name;
  PixelFormat format;
  Bytes row;
  // True when some colour is too dark to have been blended over white at its alpha.
  bool straight;
  // How many pixels have an alpha strictly between none and full, the ones that can tell the two
  // apart.
  int64_t partial;
};

void PrintTo(const ScanCase& c, std::ostream* os) {
  *os << c.name;
}

class MatteScanTest : public ::testing::TestWithParam<ScanCase> {};

TEST_P(MatteScanTest, TellsStraightColoursFromAWhiteMatte) {
  const ScanCase& c = GetParam();
  psdhost::MatteScan scan(c.format);
  const int32_t pixelBytes = psdhost::bitsPerPixel(c.format) / 8;
  // The scan takes a width in pixels, so the row's byte count is divided by the bytes per pixel.
  scan.look(c.row.data(), int32_t(c.row.size()) / pixelBytes);
  EXPECT_EQ(scan.straight(), c.straight);
  EXPECT_EQ(scan.partialPixels(), c.partial);
}

// A colour over white cannot be darker than 1 - alpha, so a sample clearly below it proves
// straight colours. In the 16-bit rows the limit is 0x4000 - 0x101 = 0x3EFF: 0x3F00 is above it
// and counts as matted, 0x3EFE is below it and counts as straight.
INSTANTIATE_TEST_SUITE_P(
    Rows, MatteScanTest,
    ::testing::Values(
        ScanCase{"matted red", PixelFormat::kRgba8, {255, 51, 51, 204}, false, 1},
        ScanCase{"straight red", PixelFormat::kRgba8, {255, 0, 0, 204}, true, 1},
        // One level below 1 - alpha is rounding; two are not.
        ScanCase{"one level below", PixelFormat::kRgba8, {255, 50, 51, 204}, false, 1},
        ScanCase{"two levels below", PixelFormat::kRgba8, {255, 51, 49, 204}, true, 1},
        // Invisible and opaque pixels say nothing.
        ScanCase{
            "dark at alpha 0 and 1", PixelFormat::kRgba8, {0, 0, 0, 0, 0, 0, 0, 255}, false, 0},
        ScanCase{"grey matted", PixelFormat::kGrayAlpha8, {200, 100, 128, 127}, false, 2},
        ScanCase{"grey straight", PixelFormat::kGrayAlpha8, {200, 100, 126, 127}, true, 2},
        // 16 bits: 1 - alpha = 0x4000; one 8-bit level (257) of slack.
        ScanCase{"16-bit matted", PixelFormat::kGrayAlpha16, {0x3F, 0x00, 0xBF, 0xFF}, false, 1},
        ScanCase{"16-bit straight", PixelFormat::kGrayAlpha16, {0x3E, 0xFE, 0xBF, 0xFF}, true, 1},
        ScanCase{"16-bit rgba straight",
                 PixelFormat::kRgba16,
                 {0xFF, 0xFF, 0, 0, 0xFF, 0xFF, 0x80, 0},
                 true,
                 1}));

TEST(MatteScanLoop, AgreesWithTheReferenceAtEightBits) {
  std::mt19937 random(3);
  for (const PixelFormat format : {PixelFormat::kRgba8, PixelFormat::kGrayAlpha8}) {
    const int32_t samples = psdhost::samplesPerPixel(format);
    int straightRows = 0;
    for (int trial = 0; trial < 2000; ++trial) {
      // Colours blended over white, with now and then one nudged below
      // 1 - alpha by 0 to 3 levels, and alpha 0 and 255 now and then.
      const int32_t width = 1 + int32_t(random() % 40);
      Bytes row(size_t(width * samples));
      for (int32_t x = 0; x < width; ++x) {
        uint8_t* p = row.data() + x * samples;
        const uint32_t pick = random() % 10;
        // One pixel in ten is transparent and one in ten opaque; the others get 1 to 254.
        const uint32_t a = pick == 0 ? 0 : pick == 1 ? 255 : 1 + random() % 254;
        p[samples - 1] = uint8_t(a);
        for (int32_t c = 0; c + 1 < samples; ++c) {
          const uint32_t floor = 255 - a;
          // Lies between 255 - a and 255, the range that blending over white can give.
          uint32_t v = floor + random() % (a + 1);
          // About one sample in 200 drops by 0 to 3 levels, on both sides of the one level allowed
          // for rounding. The test on floor avoids wrapping below zero.
          if (random() % 200 == 0) v = floor >= 3 ? floor - random() % 4 : 0;
          p[c] = uint8_t(v);
        }
      }
      psdhost::MatteScan fast(format);
      psdhost::MatteScan reference(format);
      fast.look(row.data(), width);
      reference.lookReference(row.data(), width);
      ASSERT_EQ(fast.straight(), reference.straight()) << trial;
      // Once a row is known to be straight the count no longer decides anything, so the two scans
      // may differ in it.
      if (!fast.straight()) {
        ASSERT_EQ(fast.partialPixels(), reference.partialPixels()) << trial;
      }
      straightRows += fast.straight() ? 1 : 0;
    }
    // Both outcomes were seen.
    EXPECT_GT(straightRows, 20);
    // Between 1 and 99 percent of the 2000 rows are straight; outside that, the agreement would
    // rest on one outcome.
    EXPECT_LT(straightRows, 1980);
  }
}

// ---- display loads through the module -------------------------------------

struct Recorder final : psdhost::RowConsumer {
  // Kept from begin() because row() needs it to know how many bytes to copy.
  psdhost::LoadedImage image;
  int begins = 0;
  std::vector<Bytes> rows;
  int32_t begin(const psdhost::LoadedImage& i) override {
    image = i;
    ++begins;
    return FLT_OK;
  }
  int32_t row(const uint8_t* pixels, int32_t) override {
    // Copies the pixels, as the pointer is the loader's. Rows are stored in order of arrival, so
    // comparing the list also checks their order.
    rows.push_back(psdhosttest::rowBytes(image, pixels));
    return FLT_OK;
  }
};

class DisplayTest : public psdhosttest::ModuleFileTest {
 protected:
  // Writes the file, describes it through the module and displays it. A failed description is
  // returned at once and the recorder stays untouched, so a test sees one code whichever step
  // refused.
  int32_t display(const testpsd::PsdFile& f, Recorder* r, psdhost::DisplayOptions options = {},
                  MatteOutcome* outcome = nullptr, int64_t* lastDone = nullptr,
                  int64_t* lastTotal = nullptr) {
    psdhost::PsdDescription d;
    const int32_t described = writeAndDescribe(f, &d);
    if (described != FLT_OK) return described;
    return psdhost::displayPsd(
        *module_, path_, d, options, r,
        [&](int64_t done, int64_t total) {
          // Keeps just the latest progress call, which after a full load is the final one.
          if (lastDone != nullptr) *lastDone = done;
          if (lastTotal != nullptr) *lastTotal = total;
        },
        outcome);
  }
};

testpsd::PsdFile planes(testpsd::PsdFile f, std::vector<Bytes> p) {
  f.planes = std::move(p);
  return f;
}

struct DisplayCase {
  const char* name;
  testpsd::PsdFile file;
  psdhost::DisplayOptions options;
  PixelFormat format;
  MatteOutcome matte;
  std::vector<Bytes> rows;
};

void PrintTo(const DisplayCase& c, std::ostream* os) {
  *os << c.name;
}

// Replaces the resources as well as the layers, so calling it without resources clears any that
// were set before.
testpsd::PsdFile withLayers(testpsd::PsdFile f, Bytes layers, Bytes resources = {}) {
  f.layerInfo = std::move(layers);
  f.imageResources = std::move(resources);
  return f;
}

std::vector<DisplayCase> displayCases() {
  // The default options, under which the matte is detected from the pixels.
  const psdhost::DisplayOptions automatic;
  // The second member, when true, permits loading a file that says it has no composite.
  const psdhost::DisplayOptions white{MatteMode::kWhite, false};
  const psdhost::DisplayOptions none{MatteMode::kNone, false};
  // Two RGBA pixels a row, two rows: red at alpha 204 blended over white
  // (255, 51, 51), transparent, opaque blue, half-transparent grey 0.5 over
  // white (191 at alpha 128: (191 - 127) x 255 / 128 = 127.5 -> 128).
  const std::vector<Bytes> matted = {
      {255, 0, 0, 191}, {51, 0, 0, 191}, {51, 0, 255, 191}, {204, 0, 255, 128}};
  // The same with straight colours: red stays 255, 0, 0.
  const std::vector<Bytes> straight = {
      {255, 0, 0, 128}, {0, 0, 0, 128}, {0, 0, 255, 128}, {204, 0, 255, 128}};
  // Inputs are listed by channel and expected rows by pixel: the first entries of the four matted
  // planes, 255, 51, 51 and 204, form the first pixel. In the last case the two identifiers of a
  // six-channel file put the zero at 6 - 2 + 0 = 4, the fifth channel.
  return {
      {"rgba matted, auto",
       planes(shape(3, 8, 4, 2, 2, 1), matted),
       automatic,
       PixelFormat::kRgba8,
       MatteOutcome::kUnblended,
       {{255, 0, 0, 204, 0, 0, 0, 0}, {0, 0, 255, 255, 128, 128, 128, 128}}},
      {"rgba matted, none",
       planes(shape(3, 8, 4, 2, 2, 0), matted),
       none,
       PixelFormat::kRgba8,
       MatteOutcome::kForcedNone,
       {{255, 51, 51, 204, 0, 0, 0, 0}, {0, 0, 255, 255, 191, 191, 191, 128}}},
      {"rgba straight, auto",
       planes(shape(3, 8, 4, 2, 2, 1), straight),
       automatic,
       PixelFormat::kRgba8,
       MatteOutcome::kStraight,
       {{255, 0, 0, 204, 0, 0, 0, 0}, {0, 0, 255, 255, 128, 128, 128, 128}}},
      // Forced on straight colours: 0 at alpha 204 clamps to 0, 128 at 128
      // becomes (128 - 127) x 255 / 128 = 2.
      {"rgba straight, white",
       planes(shape(3, 8, 4, 2, 2, 1), straight),
       white,
       PixelFormat::kRgba8,
       MatteOutcome::kForcedWhite,
       {{255, 0, 0, 204, 0, 0, 0, 0}, {0, 0, 255, 255, 2, 2, 2, 128}}},
      {"rgb + selection with layers",
       withLayers(planes(shape(3, 8, 4, 2, 2, 1), matted), layerSection(true, 3)),
       automatic,
       PixelFormat::kRgb8,
       MatteOutcome::kNotApplicable,
       {{255, 51, 51, 0, 0, 0}, {0, 0, 255, 191, 191, 191}}},
      {"rgba of alpha 0 and 1 only",
       planes(shape(3, 8, 4, 1, 2, 0), {{9, 8}, {7, 6}, {5, 4}, {0, 255}}),
       automatic,
       PixelFormat::kRgba8,
       MatteOutcome::kNoPartialAlpha,
       {{9, 7, 5, 0, 8, 6, 4, 255}}},
      // Grey + alpha at 8 bits: 191 at alpha 128 -> 128, 255 stays, alpha 0
      // is left alone.
      {"grey + alpha 8",
       planes(shape(1, 8, 2, 1, 3, 1), {{191, 255, 100}, {128, 204, 0}}),
       automatic,
       PixelFormat::kGrayAlpha8,
       MatteOutcome::kUnblended,
       {{128, 128, 255, 204, 100, 0}}},
      {"grey, identifiers pick the third channel",
       withLayers(planes(shape(1, 8, 3, 1, 2, 0), {{191, 40}, {128, 204}, {0, 255}}), {},
                  resource(1053, be32s({7, 0}))),
       automatic,
       PixelFormat::kGrayAlpha8,
       MatteOutcome::kNoPartialAlpha,
       {{191, 0, 40, 255}}},
      // Grey + alpha at 16 bits: 0xBFFF at 0x8000 -> 0x8000 (32767.5).
      {"grey + alpha 16",
       planes(shape(1, 16, 2, 1, 1, 1), {{0xBF, 0xFF}, {0x80, 0x00}}),
       automatic,
       PixelFormat::kGrayAlpha16,
       MatteOutcome::kUnblended,
       {{0x80, 0x00, 0x80, 0x00}}},
      // RGB of six channels whose identifiers name channel 4, beyond the four
      // the module delivers: shown without alpha.
      {"transparency beyond the fourth channel",
       withLayers(planes(shape(3, 8, 6, 1, 1, 0), {{1}, {2}, {3}, {4}, {5}, {6}}), {},
                  resource(1053, be32s({0, 9}))),
       automatic,
       PixelFormat::kRgb8,
       MatteOutcome::kNotApplicable,
       {{1, 2, 3}}},
  };
}

class DisplayCases : public DisplayTest, public ::testing::WithParamInterface<DisplayCase> {};

TEST_P(DisplayCases, GiveThePictureTheFileMeans) {
  const DisplayCase& c = GetParam();
  Recorder r;
  MatteOutcome outcome = MatteOutcome::kNotApplicable;
  int64_t lastDone = 0;
  int64_t lastTotal = 0;
  ASSERT_EQ(display(c.file, &r, c.options, &outcome, &lastDone, &lastTotal), FLT_OK);
  // Exactly one begin, even when automatic detection has to read the file once before the rows are
  // delivered.
  EXPECT_EQ(r.begins, 1);
  EXPECT_EQ(r.image.format, c.format) << psdhost::formatName(r.image.format);
  EXPECT_EQ(int(r.image.matte), int(c.matte)) << psdhost::matteOutcomeText(r.image.matte);
  // The outcome is reported twice, in the image given to the consumer and through the pointer, and
  // both must match.
  EXPECT_EQ(int(outcome), int(c.matte));
  EXPECT_EQ(r.rows, c.rows);
  // A look pass doubles the rows counted, and the count ends whole.
  const bool looked =
      c.options.matte == MatteMode::kAuto && c.matte != MatteOutcome::kNotApplicable;
  // A two-row file ends at 4 when it was looked at first and at 2 otherwise. A file without
  // partial alpha still counts double, since the look is what found that out.
  EXPECT_EQ(lastTotal, int64_t(c.file.rows) * (looked ? 2 : 1));
  EXPECT_EQ(lastDone, lastTotal);
}

INSTANTIATE_TEST_SUITE_P(Files, DisplayCases, ::testing::ValuesIn(displayCases()));

TEST_F(DisplayTest, AnIndexedFileNamesItsTransparentEntry) {
  testpsd::PsdFile f = shape(2, 8, 1, 1, 3, 1);
  // The table holds 256 reds, then the greens, then the blues, so index 5 sets a single component
  // of entry 5.
  f.colorModeData.assign(768, 0);
  f.colorModeData[5] = 200;  // entry 5's red
  f.imageResources = resource(1047, {0, 5});
  f.planes = {{5, 0, 5}};
  Recorder r;
  ASSERT_EQ(display(f, &r), FLT_OK);
  EXPECT_EQ(r.image.format, PixelFormat::kIndexed8);
  EXPECT_EQ(r.image.transparentIndex, 5);
  EXPECT_EQ(r.image.palette.at(5), (psdhost::Rgb{200, 0, 0}));
  EXPECT_EQ(r.rows, (std::vector<Bytes>{{5, 0, 5}}));
  // An index past the palette's end names no entry.
  Recorder none;
  // Big-endian 256, one past the last entry, 255.
  f.imageResources = resource(1047, {1, 0});
  ASSERT_EQ(display(f, &none), FLT_OK);
  EXPECT_EQ(none.image.transparentIndex, -1);
}

// Refused by default with its own code and without a begin; the same file loads when the options
// permit it.
TEST_F(DisplayTest, AFileWithoutACompositeIsItsOwnOutcome) {
  testpsd::PsdFile f = planes(shape(3, 8, 3, 1, 1, 1), {{250}, {251}, {252}});
  f.imageResources = resource(1057, testpsd::versionInfo(false));
  Recorder refused;
  EXPECT_EQ(display(f, &refused), psdhost::kHostNoComposite);
  EXPECT_EQ(refused.begins, 0);
  Recorder allowed;
  ASSERT_EQ(display(f, &allowed, {MatteMode::kAuto, true}), FLT_OK);
  EXPECT_EQ(allowed.rows, (std::vector<Bytes>{{250, 251, 252}}));
}

TEST_F(DisplayTest, RefusalsComeBeforeAnyRow) {
  Recorder zip;
  // The last argument is the compression, and 2 means zip. The description may succeed, yet
  // nothing may reach the consumer.
  testpsd::PsdFile z = planes(shape(3, 8, 3, 1, 1, 2), {{1}, {2}, {3}});
  EXPECT_EQ(display(z, &zip), psdhost::kHostCompressedData);
  Recorder hostile;
  testpsd::PsdFile h = fullFile();
  h.imageResources = joined({resource(1039, Bytes(4, 0))});
  // The length field takes bytes 8 to 11, after signature, identifier and empty name. Setting the
  // low byte makes it claim 127 bytes where 4 follow.
  h.imageResources[11] = 0x7F;  // the profile's length, far past the section
  EXPECT_EQ(display(h, &hostile), psdhost::kHostBadFile);
  EXPECT_EQ(zip.begins + hostile.begins, 0);
}

// Writes and describes the file by itself instead of calling display(), because it needs the
// description to pass on to the bitmap variant.
TEST_F(DisplayTest, TheWholeBitmapVariantHoldsTheSameRows) {
  const testpsd::PsdFile f = planes(shape(1, 8, 2, 2, 1, 1), {{191, 10}, {128, 255}});
  const Bytes bytes = testpsd::build(f);
  // The stream is a temporary that closes at the end of this statement, so the bytes are on disk
  // before describePsd opens the path.
  std::ofstream(path_, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  psdhost::PsdDescription d;
  ASSERT_EQ(psdhost::describePsd(*module_, path_, &d), FLT_OK);
  psdhost::Bitmap bitmap;
  psdhost::LoadedImage image;
  ASSERT_EQ(psdhosttest::displayPsdBitmap(*module_, path_, d, {}, &bitmap, &image), FLT_OK);
  EXPECT_EQ(bitmap.format(), PixelFormat::kGrayAlpha8);
  EXPECT_EQ(int(image.matte), int(MatteOutcome::kUnblended));
  // One pixel a row, grey then alpha: 191 at 128 unblends to 128, while 10 at full alpha stays as
  // it is.
  EXPECT_EQ(Bytes(bitmap.row(0), bitmap.row(0) + 2), (Bytes{128, 128}));
  EXPECT_EQ(Bytes(bitmap.row(1), bitmap.row(1) + 2), (Bytes{10, 255}));
}

}  // namespace
