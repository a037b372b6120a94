// The layers of a PSD file, read from its layer and mask section beside the
// module (which reads the composite only): each layer's record (bounds,
// channels, blend mode, opacity, clipping, flags, mask, blending ranges,
// name), what its tagged blocks say (the Unicode name luni, the section
// dividers lsct and lsdk, the fill opacity iOpa, the layer's kind), and where
// each channel's image data lies; then the layer tree that the records'
// dividers make.
//
// The section, as a file lays it out (lengths big-endian):
//   layer info:   length (4), layer count (2, signed: negative when the first
//                 extra channel of the composite is its transparency), the
//                 records, then every layer's channels' image data in record
//                 order, each a compression word (2) and its coded rows.
//   a record:     top, left, bottom, right (4 each); channel count (2); per
//                 channel its id (2) and data length (4, the compression word
//                 included); "8BIM"; the blend mode key (4); opacity,
//                 clipping (0 base, 1 clipped to the layer below), flags and
//                 a filler (1 each); the extra data's length (4), then the
//                 mask record (a length, 0, 20, 36 or more), the blending
//                 ranges (a length and the data), the name (a Pascal string
//                 padded to 4 bytes), and tagged blocks to the extra data's end.
//   global layer mask info: a length and its data (for the editor's display;
//                 not applied when rendering).
//   tagged blocks: in 16- and 32-bit files the whole layer info is the data of
//                 an Lr16 or Lr32 block, and the layer info proper is empty.
//
// The reader checks every length against what holds it, and every channel's
// data against the rows it must code, before anything is allocated for it,
// so a hostile record cannot make a host allocate more than the file holds.
#ifndef PSDHOST_LAYERS_H
#define PSDHOST_LAYERS_H

#include <cstdint>
#include <string>
#include <vector>

#include "host/describe.h"

namespace psdhost {

// Channel ids beside the colour channels 0, 1, 2, ...
inline constexpr int16_t kChannelTransparency = -1;
inline constexpr int16_t kChannelUserMask = -2;  // sized by the mask's rectangle
inline constexpr int16_t kChannelRealMask = -3;  // sized by the real mask's rectangle

// The most channels one record may list (the format allows 56).
inline constexpr int32_t kMaxLayerChannels = 56;
// The widest and highest layer or mask rectangle accepted (the large
// document format's limit).
inline constexpr int32_t kMaxLayerSide = 300000;
// The deepest nesting of groups read: far beyond what editors write, and
// shallow enough for every host to walk the tree (psdtool's listing, the
// binding's and Python's nodes) without running out of stack.
inline constexpr int32_t kMaxLayerNesting = 200;

struct LayerRect {
  int32_t top = 0;
  int32_t left = 0;
  int32_t bottom = 0;
  int32_t right = 0;
  int32_t width() const { return right - left; }
  int32_t height() const { return bottom - top; }
  bool empty() const { return right <= left || bottom <= top; }
};

struct LayerChannel {
  int16_t id = 0;
  uint32_t length = 0;  // as stored: the compression word and the coded rows
  int64_t offset = 0;   // where its compression word lies in the file
  uint16_t coding = 0;  // the compression word
  LayerRect rect;       // the rows and columns it codes
};

// The mask record. Flags: bit 0 position relative to the layer, bit 1 the
// mask is disabled, bit 2 invert when blending (obsolete), bit 3 the mask
// comes from rendering other data (a vector mask), bit 4 parameters follow.
struct LayerMask {
  bool present = false;
  LayerRect rect;
  uint8_t defaultColor = 0;  // the mask's value outside its rectangle
  uint8_t flags = 0;
  // The real user mask (the record's second rectangle, of 36 or more bytes).
  bool hasReal = false;
  LayerRect realRect;
  uint8_t realDefaultColor = 0;
  uint8_t realFlags = 0;
  // The parameters (flags bit 4): the user mask's density (255: the mask
  // as it is; lower: it hides less) and feather radius in pixels.
  uint8_t userDensity = 255;
  double userFeather = 0.0;
  bool disabled() const { return (flags & 2) != 0; }
};

// What a layer is, as far as its blocks tell; the names are psd-tools'.
enum class LayerKind : uint8_t {
  kPixel,
  kGroup,
  kGroupEnd,  // the bounding divider that closes a group (never listed as a layer)
  kType,
  kSmartObject,
  kShape,
  kFill,
  kAdjustment,
};
// "pixel", "group", "group-end", "type", "smartobject", "shape", "fill",
// "adjustment".
const char* layerKindName(LayerKind kind);

// lsct / lsdk: 0 any other layer, 1 an open group, 2 a closed group, 3 the
// bounding divider at the group's end.
enum class SectionType : uint8_t { kNone = 0, kOpenGroup = 1, kClosedGroup = 2, kGroupEnd = 3 };

struct LayerRecord {
  LayerRect rect;
  std::vector<LayerChannel> channels;
  std::string blendKey = "norm";  // the record's key; "pass" only through the divider
  uint8_t opacity = 255;
  uint8_t clipping = 0;  // 0 base, 1 clipped to the layer below
  // Bit 0 transparency protected (an editing lock, no change to rendering),
  // bit 1 hidden, bit 3 says bit 4 is useful, bit 4 pixel data irrelevant.
  uint8_t flags = 0;
  LayerMask mask;
  std::vector<uint8_t> blendingRanges;  // kept as stored
  std::string name;                     // UTF-8: from luni when present
  std::string pascalName;               // the record's own name, its bytes as stored
  uint8_t fillOpacity = 255;            // iOpa
  SectionType section = SectionType::kNone;
  std::string sectionBlendKey;  // the divider's key, "pass" for pass-through
  LayerKind kind = LayerKind::kPixel;
  std::vector<std::string> blockKeys;  // the record's tagged blocks, in order
  bool hasEffects = false;             // lrFX, lfx2 or their relatives
  bool hasVectorMask = false;          // vmsk or vsms
  // The advanced blending options, from their blocks (each a byte padded to
  // four, brst a list of channel numbers): knko knockout (0 none); infx
  // blend interior effects as group; clbl blend clipped layers as group (on
  // unless the block says off); tsly transparency shapes layer (on unless
  // off); lmgm and vmgm the layer mask and vector mask hide the effects;
  // brst the colour channels that the layer leaves as they were.
  uint8_t knockout = 0;
  bool blendInterior = false;
  bool blendClipped = true;
  bool transparencyShapes = true;
  bool maskHidesEffects = false;
  bool vectorMaskHidesEffects = false;
  std::vector<uint32_t> restrictedChannels;

  bool hidden() const { return (flags & 2) != 0; }
  bool transparencyProtected() const { return (flags & 1) != 0; }
  bool pixelDataIrrelevant() const { return (flags & 0x18) == 0x18; }
  bool clipped() const { return clipping != 0; }
  // The channel with this id, or nullptr.
  const LayerChannel* channel(int16_t id) const;
  // The blend key the layer is composited with: a group's divider key when
  // it has one.
  const std::string& effectiveBlendKey() const {
    return sectionBlendKey.empty() ? blendKey : sectionBlendKey;
  }
};

// A node of the layer tree: a layer, or a group with its children, bottom
// first, as the file stores them.
struct LayerNode {
  int32_t record = -1;  // index into LayerSet::layers
  std::vector<LayerNode> children;
  bool group = false;
};

struct LayerSet {
  // In file order: the bottom layer first. Group dividers are records too.
  std::vector<LayerRecord> layers;
  // A negative layer count: the composite's first extra channel is its
  // transparency.
  bool mergedTransparency = false;
  // The records came from an Lr16 or Lr32 block.
  bool fromBlock = false;
  int16_t depth = 8;
  int16_t colorMode = 0;
  int32_t width = 0;
  int32_t height = 0;
  // The canvas's top left corner in the document's coordinates: 0, 0 but
  // for one node rendered alone (subtree.h), whose canvas is its area.
  int32_t left = 0;
  int32_t top = 0;
  // The file's embedded profile (resource 1039), for the colour room.
  std::vector<uint8_t> iccProfile;
  // The tree: the document's top level, bottom first.
  std::vector<LayerNode> tree;
  // Odd but harmless findings, each a sentence.
  std::vector<std::string> notes;
};

// How messages name a record: layer 3 "Name".
std::string quotedLayer(const LayerRecord& r, size_t index);

// Reads the layers of the described file (facts as readFileFacts gave them,
// without a problem). Returns true, or false with *error a sentence naming
// the record and field that does not hold ("layer 3: channel -2 claims
// 1200000 bytes, 800 left in the layer info"). A file without layers gives
// an empty set.
bool readLayers(ByteSource& source, const FileFacts& facts, LayerSet* out, std::string* error);

// The bytes of one channel row: (depth x width + 7) / 8.
int64_t layerRowBytes(int16_t depth, int32_t width);

}  // namespace psdhost

#endif  // PSDHOST_LAYERS_H
