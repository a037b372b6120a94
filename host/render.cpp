#include "host/render.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <new>

#include "host/blend.h"
#include "host/colour.h"
#include "host/file_io.h"
#include "host/files.h"
#include "host/layer_channels.h"
#include "host/result.h"
#include "host/samples.h"
#include "psdfilter.h"

namespace psdhost {

namespace {

// A channel that the plan reads, with its cursor and its decoded row.
struct Channel {
  const LayerChannel* info = nullptr;
  ChannelRows rows;
  std::vector<uint8_t> data;
  int32_t decodedY = INT32_MIN;
};

// A record that the plan renders: a layer, or a group (for its mask).
struct Prepared {
  int32_t colour[4] = {-1, -1, -1, -1};  // indices into State::channels
  int32_t alpha = -1;
  int32_t mask = -1;
  int32_t realMask = -1;
  float maskDefault = 1.0f;  // outside the mask's rectangle
  float realDefault = 1.0f;
  float density = 1.0f;  // the user mask's: m shows as 1 - density (1 - m)
  // A mask whose rectangle is empty: its default colour everywhere (an
  // all-black mask is stored so), with its density.
  float maskConstant = 1.0f;
  const BlendMode* mode = nullptr;  // nullptr for pass-through groups
  bool dissolve = false;
  bool rendered = false;  // false for adjustments, empty layers and hidden records
  float opacity = 1.0f;
  float fill = 1.0f;
  // The colour channels that the layer leaves as the backdrop has them
  // (brst), bit c for channel c; 0 for pass-through groups.
  uint32_t kept = 0;
  bool masked() const { return mask >= 0 || realMask >= 0 || maskConstant < 1.0f; }
};

// A 32-bit sample (big-endian IEEE single precision, linear light) in
// 0..1: NaN as 0, the rest clipped.
inline float sample32(const uint8_t* p) {
  return unitSample(storedFloat(p));
}

// A fixed pseudo-random value in 0..1 per pixel (dissolve).
float pixelNoise(uint32_t x, uint32_t y, uint32_t layer) {
  uint32_t h = (x * 0x9E3779B1u) ^ ((y + 0x7F4A7C15u) * 0x85EBCA77u) ^ (layer * 0xC2B2AE3Du);
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  h ^= h >> 12;
  h *= 0x297A2D39u;
  h ^= h >> 15;
  return float(h >> 8) * (1.0f / 16777216.0f);
}

// Blending ranges that let everything through: each channel's source and
// destination ranges black 0 to 0, white 255 to 255.
bool defaultBlendingRanges(const std::vector<uint8_t>& ranges) {
  for (size_t at = 0; at + 4 <= ranges.size(); at += 4) {
    if (ranges[at] != 0 || ranges[at + 1] != 0 || ranges[at + 2] != 0xFF || ranges[at + 3] != 0xFF)
      return false;
  }
  return true;
}

// The groups' nesting depth, from the dividers alone (no recursion).
int32_t nestingDepth(const LayerSet& set) {
  int32_t depth = 0, deepest = 0;
  for (const LayerRecord& r : set.layers) {
    if (r.section == SectionType::kGroupEnd) {
      deepest = std::max(deepest, ++depth);
    } else if (r.section == SectionType::kOpenGroup || r.section == SectionType::kClosedGroup) {
      depth = std::max(0, depth - 1);
    }
  }
  return deepest;
}

// The eight modes for which the editor applies a fill opacity below 100 %
// otherwise than an opacity.
bool fillActsOnItsOwn(const char* key) {
  for (const char* k : {"idiv", "lbrn", "div ", "lddg", "vLit", "lLit", "hMix", "diff"}) {
    if (std::strcmp(k, key) == 0) return true;
  }
  return false;
}

// a + b for counts that are never negative, held at INT64_MAX.
int64_t addWork(int64_t a, int64_t b) {
  return a > INT64_MAX - b ? INT64_MAX : a + b;
}
// a x b, the same.
int64_t mulWork(int64_t a, int64_t b) {
  return b != 0 && a > INT64_MAX / b ? INT64_MAX : a * b;
}

}  // namespace

struct LayerRenderer::State {
  ByteSource* source = nullptr;
  const LayerSet* set = nullptr;
  int32_t colours = 3;
  // Floats per pixel of every row: the colours, then alpha (at [colours]).
  int32_t stride = 4;
  int32_t width = 0;
  int32_t height = 0;
  int32_t y = 0;
  std::vector<Channel> channels;
  std::vector<Prepared> prepared;  // per record
  const BlendMode* normalMode = findBlendMode("norm");
  std::vector<std::string> warnings;
  int64_t planned = 0;
  int64_t work = 0;
  float table8[256] = {};
  // 32-bit documents: the rows as stored floats, and their conversion.
  std::unique_ptr<ColourRows> colour;
  std::vector<uint8_t> stored;
  std::vector<uint8_t> rgb;  // CMYK: the converted colours, before alpha goes beside them
  int64_t cap = kRenderMemoryCap;
  // Runs of top-level nodes rendered one after the other, each over the
  // rows the one before left.
  struct Pass {
    size_t begin, end;                // top-level nodes
    size_t channelBegin, channelEnd;  // their channels
  };
  std::vector<Pass> passes;
  std::vector<float> out;  // nextRow's row
  // Work rows of width x stride floats, taken and given back in stack order.
  std::vector<std::vector<float>> pool;
  size_t poolTop = 0;

  float* acquire() {
    if (poolTop == pool.size()) pool.emplace_back(size_t(width) * size_t(stride));
    return pool[poolTop++].data();
  }
  void release(size_t n = 1) { poolTop -= n; }
  size_t rowFloats() const { return size_t(width) * size_t(stride); }
  // Whether the rows are converted as the composite of such a file is.
  bool converts() const {
    return set->depth == 32 || set->colorMode == kModeLab || set->colorMode == kModeCmyk;
  }
  // The stored samples a converted row is packed into: the colours and
  // alpha, but for CMYK the four colours alone (the module's rows hold at
  // most four channels; alpha is put beside the converted colours).
  int32_t storedSamples() const { return set->colorMode == kModeCmyk ? 4 : colours + 1; }
  PixelFormat outputFormat() const {
    const bool rgb = colours != 1;
    if (set->depth != 8) return rgb ? PixelFormat::kRgba16 : PixelFormat::kGrayAlpha16;
    return rgb ? PixelFormat::kRgba8 : PixelFormat::kGrayAlpha8;
  }
  float& alphaOf(float* row, int32_t x) const {
    return row[size_t(stride) * size_t(x) + size_t(colours)];
  }

  void prepare(const LayerNode* nodes, size_t n, bool shown);
  void warnClipping(const LayerNode* list, size_t n);
  // The pixels that renderList passes over for the nodes, all rows together.
  int64_t listWork(const LayerNode* list, size_t n) const;
  int64_t ownWork(const LayerNode& node) const;
  int32_t addChannel(const LayerRecord& r, size_t index, int16_t id);
  bool fetch(int32_t index, int32_t row, std::string* error);
  float value(int32_t index, int32_t x) const;
  // Samples [x0, x1) of channel index's row into out[stride x] (in 0..1).
  void spanValues(int32_t index, int32_t x0, int32_t x1, float* out) const;
  bool fetchMasks(const Prepared& p, int32_t row, std::string* error);
  float maskAt(const Prepared& p, int32_t x, int32_t row) const;
  bool ownPixels(const LayerNode& node, int32_t row, float* out, float* clip, int32_t* x0,
                 int32_t* x1, std::string* error);
  bool drawNode(const LayerNode& node, int32_t row, float* dst, std::string* error);
  bool renderList(const LayerNode* list, size_t n, int32_t row, float* dst, std::string* error);
  // Composites src onto dst with record `layer`'s mode (normal for a
  // pass-through group), dissolve, opacity and channel restrictions.
  void composite(const float* src, float* dst, int32_t x0, int32_t x1, uint32_t layer,
                 const float* clip, int32_t row) const;
  void applyMask(const Prepared& p, float* row, int32_t y) const;
};

int32_t LayerRenderer::State::addChannel(const LayerRecord& r, size_t index, int16_t id) {
  const LayerChannel* c = r.channel(id);
  if (c == nullptr || c->rect.empty()) return -1;
  Channel ch;
  ch.info = c;
  ch.rows.open(source, *c, set->depth, quotedLayer(r, index) + ", channel " + std::to_string(id));
  channels.push_back(std::move(ch));
  return int32_t(channels.size() - 1);
}

// Decides, record by record, what is rendered and which channels it reads.
void LayerRenderer::State::prepare(const LayerNode* nodes, size_t n, bool shown) {
  for (size_t k = 0; k < n; ++k) {
    const LayerNode& node = nodes[k];
    const size_t i = size_t(node.record);
    const LayerRecord& r = set->layers[i];
    Prepared& p = prepared[i];
    const bool visible = shown && !r.hidden();
    p.opacity = float(r.opacity) / 255.0f;
    p.fill = float(r.fillOpacity) / 255.0f;
    const std::string& key = r.effectiveBlendKey();
    if (!(node.group && key == "pass")) {
      p.mode = findBlendMode(key);
      if (p.mode == nullptr) {
        if (visible)
          warnings.push_back(quotedLayer(r, i) + ": blend mode \"" + key +
                             "\" is unknown; rendered as normal");
        p.mode = findBlendMode("norm");
      }
      p.dissolve = key == "diss";
      if (visible && set->colorMode == kModeLab && p.mode->separable == nullptr)
        warnings.push_back(quotedLayer(r, i) + ": its blend mode " + p.mode->name +
                           " is computed on the Lab samples with the RGB formula");
      if (visible && set->colorMode == kModeCmyk && p.mode->separable == nullptr)
        warnings.push_back(quotedLayer(r, i) + ": its blend mode " + p.mode->name +
                           " is computed with the RGB formula on the stored cyan, magenta and "
                           "yellow, black blended as normal");
    }
    if (node.group) prepare(node.children.data(), node.children.size(), visible);
    if (!visible) continue;
    if (r.kind == LayerKind::kAdjustment) {
      warnings.push_back(quotedLayer(r, i) + ": adjustment layers are not rendered");
      continue;
    }
    if (r.hasEffects)
      warnings.push_back(quotedLayer(r, i) + ": its layer effects are not rendered");
    if (!defaultBlendingRanges(r.blendingRanges))
      warnings.push_back(quotedLayer(r, i) + ": its blending ranges (blend if) are not applied");
    if (r.hasVectorMask && r.channel(kChannelUserMask) == nullptr && r.kind != LayerKind::kShape)
      warnings.push_back(quotedLayer(r, i) +
                         ": its vector mask is not rendered (no pixels stored)");
    if (r.knockout != 0)
      warnings.push_back(quotedLayer(r, i) +
                         ": its knockout is not applied (composited as without)");
    std::string restricted;
    for (uint32_t c : r.restrictedChannels) {
      if (c >= uint32_t(colours)) continue;
      p.kept |= 1u << c;
      static const char* const rgb[3] = {"red", "green", "blue"};
      static const char* const lab[3] = {"lightness", "a", "b"};
      static const char* const cmyk[4] = {"cyan", "magenta", "yellow", "black"};
      const char* name = colours == 1                 ? "grey"
                         : colours == 4               ? cmyk[c]
                         : set->colorMode == kModeLab ? lab[c]
                                                      : rgb[c];
      restricted += std::string(restricted.empty() ? "" : ", ") + name;
    }
    if (p.mode == nullptr && p.kept != 0) {
      p.kept = 0;
      warnings.push_back(quotedLayer(r, i) +
                         ": its channel restrictions are not applied to a pass-through group (" +
                         restricted + ")");
    }
    if (r.fillOpacity < 255 && p.mode != nullptr && fillActsOnItsOwn(p.mode->key))
      warnings.push_back(quotedLayer(r, i) + ": its fill opacity with " + p.mode->name +
                         " is applied as opacity (the editor mixes fill apart for this mode)");
    p.rendered = true;
    if (r.mask.present && !r.mask.disabled() && r.channel(kChannelUserMask) != nullptr) {
      p.maskDefault = float(r.mask.defaultColor) / 255.0f;
      p.density = float(r.mask.userDensity) / 255.0f;
      p.mask = addChannel(r, i, kChannelUserMask);
      if (p.mask < 0) p.maskConstant = 1.0f - p.density * (1.0f - p.maskDefault);
      if (r.mask.userFeather > 0.0)
        warnings.push_back(quotedLayer(r, i) + ": its mask's feather (" +
                           std::to_string(int64_t(std::lround(std::min(r.mask.userFeather, 1e6)))) +
                           " pixels) is not applied");
    }
    if (r.mask.hasReal && (r.mask.realFlags & 2) == 0 && r.channel(kChannelRealMask) != nullptr) {
      p.realDefault = float(r.mask.realDefaultColor) / 255.0f;
      p.realMask = addChannel(r, i, kChannelRealMask);
      if (p.realMask < 0) p.maskConstant *= p.realDefault;
    }
    if (node.group) continue;
    for (int32_t c = 0; c < colours; ++c) p.colour[c] = addChannel(r, i, int16_t(c));
    p.alpha = addChannel(r, i, kChannelTransparency);
  }
}

// What the clipping groups of a list (and of the groups in it) ask for that
// is not done: pass-through groups as clipping bases or clipped, which are
// composited as isolated groups.
void LayerRenderer::State::warnClipping(const LayerNode* list, size_t n) {
  for (size_t i = 0; i < n;) {
    size_t j = i + 1;
    while (j < n && set->layers[size_t(list[j].record)].clipped()) ++j;
    const size_t base = size_t(list[i].record);
    if (prepared[base].rendered) {
      const LayerRecord& r = set->layers[base];
      bool anyClipped = false;
      for (size_t k = i + 1; k < j; ++k) {
        const size_t at = size_t(list[k].record);
        if (!prepared[at].rendered) continue;
        anyClipped = true;
        if (list[k].group && prepared[at].mode == nullptr)
          warnings.push_back(quotedLayer(set->layers[at], at) +
                             ": a clipped pass-through group is composited as an isolated one");
      }
      if (anyClipped && list[i].group && prepared[base].mode == nullptr)
        warnings.push_back(quotedLayer(r, base) +
                           ": a pass-through group that is a clipping base is composited as an "
                           "isolated one");
    }
    for (size_t k = i; k < j; ++k) {
      const size_t at = size_t(list[k].record);
      if (list[k].group && prepared[at].rendered)
        warnClipping(list[k].children.data(), list[k].children.size());
    }
    i = j;
  }
}

// As renderList, ownPixels and drawNode pass over the rows: a layer its
// rectangle on the canvas; a group, a clipping base with clipped layers
// blended as a group and a mixed pass-through group the whole canvas.
int64_t LayerRenderer::State::ownWork(const LayerNode& node) const {
  const int64_t canvas = int64_t(width) * height;
  if (node.group) return addWork(canvas, listWork(node.children.data(), node.children.size()));
  const LayerRect& r = set->layers[size_t(node.record)].rect;
  const int64_t w = std::min(width, r.right) - int64_t(std::max(0, r.left));
  const int64_t h = std::min(height, r.bottom) - int64_t(std::max(0, r.top));
  return w > 0 && h > 0 ? w * h : 0;
}

int64_t LayerRenderer::State::listWork(const LayerNode* list, size_t n) const {
  const int64_t canvas = int64_t(width) * height;
  int64_t total = 0;
  for (size_t i = 0; i < n;) {
    size_t j = i + 1;
    while (j < n && set->layers[size_t(list[j].record)].clipped()) ++j;
    const LayerNode& base = list[i];
    const Prepared& p = prepared[size_t(base.record)];
    if (p.rendered) {
      bool anyClipped = false;
      for (size_t k = i + 1; k < j; ++k) {
        if (!prepared[size_t(list[k].record)].rendered) continue;
        anyClipped = true;
        total = addWork(total, ownWork(list[k]));
      }
      if (anyClipped) {
        // Blended as a group: the group's and the coverage's rows too.
        const bool grouped = set->layers[size_t(base.record)].blendClipped;
        total = addWork(total, addWork(grouped ? canvas : 0, ownWork(base)));
      } else if (base.group && p.mode == nullptr) {
        const bool mixed = p.opacity < 1.0f || p.masked();
        total = addWork(total, addWork(listWork(base.children.data(), base.children.size()),
                                       mixed ? canvas : 0));
      } else {
        total = addWork(total, ownWork(base));
      }
    }
    i = j;
  }
  return total;
}

// Makes channel `index` hold document row `row`.
bool LayerRenderer::State::fetch(int32_t index, int32_t row, std::string* error) {
  Channel& c = channels[size_t(index)];
  if (c.decodedY == row) return true;
  if (c.data.empty()) c.data.resize(size_t(c.rows.rowBytes()));
  const int32_t want = row - c.info->rect.top;
  if (!c.rows.skip(want - c.rows.rowsRead(), error)) return false;
  if (!c.rows.next(c.data.data(), error)) return false;
  c.decodedY = row;
  // The last row the canvas shows: the cursor's buffers go.
  if (row + 1 >= std::min(c.info->rect.bottom, height)) c.rows.close();
  return true;
}

void LayerRenderer::State::spanValues(int32_t index, int32_t x0, int32_t x1, float* out) const {
  const Channel& c = channels[size_t(index)];
  const uint8_t* data = c.data.data();
  const int32_t left = c.info->rect.left;
  if (set->depth == 16) {
    for (int32_t x = x0; x < x1; ++x) {
      const size_t i = size_t(x - left);
      out[size_t(stride) * size_t(x)] = float(be16(data + 2 * i)) * (1.0f / 65535.0f);
    }
  } else if (set->depth == 32) {
    for (int32_t x = x0; x < x1; ++x) {
      out[size_t(stride) * size_t(x)] = sample32(data + 4 * size_t(x - left));
    }
  } else {
    for (int32_t x = x0; x < x1; ++x) out[size_t(stride) * size_t(x)] = table8[data[x - left]];
  }
}

float LayerRenderer::State::value(int32_t index, int32_t x) const {
  const Channel& c = channels[size_t(index)];
  const size_t i = size_t(x - c.info->rect.left);
  if (set->depth == 16) return float(be16(c.data.data() + 2 * i)) * (1.0f / 65535.0f);
  if (set->depth == 32) return sample32(c.data.data() + 4 * i);
  return table8[c.data[i]];
}

bool LayerRenderer::State::fetchMasks(const Prepared& p, int32_t row, std::string* error) {
  for (int32_t m : {p.mask, p.realMask}) {
    if (m < 0) continue;
    const LayerRect& r = channels[size_t(m)].info->rect;
    if (row >= r.top && row < r.bottom && !fetch(m, row, error)) return false;
  }
  return true;
}

float LayerRenderer::State::maskAt(const Prepared& p, int32_t x, int32_t row) const {
  float v = p.maskConstant;
  if (p.mask >= 0) {
    const LayerRect& r = channels[size_t(p.mask)].info->rect;
    const float m = row >= r.top && row < r.bottom && x >= r.left && x < r.right ? value(p.mask, x)
                                                                                 : p.maskDefault;
    v *= 1.0f - p.density * (1.0f - m);
  }
  if (p.realMask >= 0) {
    const LayerRect& r = channels[size_t(p.realMask)].info->rect;
    v *= row >= r.top && row < r.bottom && x >= r.left && x < r.right ? value(p.realMask, x)
                                                                      : p.realDefault;
  }
  return v;
}

void LayerRenderer::State::applyMask(const Prepared& p, float* row, int32_t y) const {
  if (!p.masked()) return;
  for (int32_t x = 0; x < width; ++x)
    row[size_t(stride) * size_t(x) + size_t(colours)] *= maskAt(p, x, y);
}

// Source-over of src onto dst in [x0, x1), the source alpha scaled by the
// layer's opacity:
//   cs' = (1 - ab) cs + ab B(cb, cs),  ao = as + ab (1 - as),
//   co  = (as cs' + (1 - as) ab cb) / ao,
// where B of a channel that the layer's restrictions leave out is cb.
// With clip (a clipping group: the base's coverage k, without its fill
// opacity), the same within the coverage: the backdrop's alpha taken as a
// share of k (ab / k) and the result's scaled back by k, so that over a
// base of full fill the clipped layer blends onto the base's colour and
// leaves its alpha as it was (source-atop), and over a base of no fill it
// shows in the base's shape.
namespace {

// What composite() applies to a span, the same for every pixel.
struct SpanBlend {
  const BlendMode* mode;
  bool normal;
  bool dissolve;
  float scale;    // the opacity
  uint32_t kept;  // the restricted channels
  uint32_t layer;
  uint32_t left, top;  // the canvas's place in the document (dissolve's pattern)
};

// composite()'s loop for C colours (rows of C + 1 floats a pixel), so that
// the loops over the colours unroll.
template <int C>
void compositeSpan(const SpanBlend& k, const float* src, float* dst, int32_t x0, int32_t x1,
                   const float* clip, int32_t row) {
  constexpr size_t kStride = size_t(C) + 1;
  for (int32_t x = x0; x < x1; ++x) {
    const float* s = src + kStride * size_t(x);
    float* d = dst + kStride * size_t(x);
    float as = s[C] * k.scale;
    // The document's pattern, also for a node rendered alone.
    if (k.dissolve)
      as = pixelNoise(uint32_t(x) + k.left, uint32_t(row) + k.top, k.layer) < as ? 1.0f : 0.0f;
    if (as <= 0.0f) continue;
    const float coverage = clip != nullptr ? clip[kStride * size_t(x) + C] : 1.0f;
    if (coverage <= 0.0f) continue;
    const float ab = clip != nullptr ? std::min(1.0f, d[C] / coverage) : d[C];
    float cs[C];
    for (int c = 0; c < C; ++c) cs[c] = s[c];
    if ((!k.normal || k.kept != 0) && ab > 0.0f) {
      float b[4];
      if (k.normal) {
        for (int c = 0; c < C; ++c) b[c] = s[c];
      } else if (k.mode->separable != nullptr) {
        for (int c = 0; c < C; ++c) b[c] = k.mode->separable(d[c], s[c]);
      } else if (C == 3) {
        k.mode->pixel(d, s, b);
      } else if (C == 4) {
        // CMYK: the RGB formula on the stored (inverted) C, M and Y, K as
        // normal.
        k.mode->pixel(d, s, b);
        b[3] = s[3];
      } else {
        const float cb3[3] = {d[0], d[0], d[0]}, cs3[3] = {s[0], s[0], s[0]};
        k.mode->pixel(cb3, cs3, b);
      }
      for (int c = 0; c < C; ++c) {
        if ((k.kept >> c) & 1u) b[c] = d[c];
        cs[c] = (1.0f - ab) * cs[c] + ab * b[c];
      }
    }
    const float ao = as + ab * (1.0f - as);
    const float w = (1.0f - as) * ab;
    const float inverse = 1.0f / ao;
    for (int c = 0; c < C; ++c) d[c] = (as * cs[c] + w * d[c]) * inverse;
    d[C] = ao * coverage;
  }
}

}  // namespace

void LayerRenderer::State::composite(const float* src, float* dst, int32_t x0, int32_t x1,
                                     uint32_t layer, const float* clip, int32_t row) const {
  const Prepared& p = prepared[layer];
  SpanBlend k;
  k.mode = p.mode != nullptr ? p.mode : normalMode;
  k.normal = k.mode == normalMode;
  k.dissolve = p.dissolve;
  k.scale = p.opacity;
  k.kept = p.kept;
  k.layer = layer;
  k.left = uint32_t(set->left);
  k.top = uint32_t(set->top);
  switch (colours) {
    case 1:
      compositeSpan<1>(k, src, dst, x0, x1, clip, row);
      break;
    case 3:
      compositeSpan<3>(k, src, dst, x0, x1, clip, row);
      break;
    default:
      compositeSpan<4>(k, src, dst, x0, x1, clip, row);
      break;
  }
}

// A node's own pixels as a row on transparency: a layer's colours with its
// transparency, mask and fill opacity; an isolated group's children
// composited, with the group's mask. *clip receives the coverage that
// clipped layers are limited to (the layer's alpha without the fill) when
// given. [x0, x1) is the stretch that may be covered.
bool LayerRenderer::State::ownPixels(const LayerNode& node, int32_t row, float* out, float* clip,
                                     int32_t* x0, int32_t* x1, std::string* error) {
  const Prepared& p = prepared[size_t(node.record)];
  const LayerRecord& r = set->layers[size_t(node.record)];
  if (node.group) {
    std::fill(out, out + rowFloats(), 0.0f);
    if (!renderList(node.children.data(), node.children.size(), row, out, error)) return false;
    if (!fetchMasks(p, row, error)) return false;
    applyMask(p, out, row);
    if (clip != nullptr) std::copy(out, out + rowFloats(), clip);
    *x0 = 0;
    *x1 = width;
    return true;
  }
  *x0 = std::max(0, r.rect.left);
  *x1 = std::min(width, r.rect.right);
  if (row < r.rect.top || row >= r.rect.bottom || *x0 >= *x1) {
    *x1 = *x0;
    return true;
  }
  for (int32_t c = 0; c <= colours; ++c) {
    const int32_t index = c < colours ? p.colour[c] : p.alpha;
    if (index >= 0 && !fetch(index, row, error)) return false;
  }
  if (!fetchMasks(p, row, error)) return false;
  // Sample by sample into the row, one channel at a time.
  for (int32_t c = 0; c <= colours; ++c) {
    const int32_t index = c < colours ? p.colour[c] : p.alpha;
    if (index >= 0) {
      spanValues(index, *x0, *x1, out + c);
    } else {
      const float v = c < colours ? 0.0f : 1.0f;
      for (int32_t x = *x0; x < *x1; ++x) out[size_t(stride) * size_t(x) + size_t(c)] = v;
    }
  }
  if (p.masked()) {
    for (int32_t x = *x0; x < *x1; ++x) alphaOf(out, x) *= maskAt(p, x, row);
  }
  if (clip != nullptr) {
    for (int32_t x = *x0; x < *x1; ++x) alphaOf(clip, x) = alphaOf(out, x);
  }
  if (p.fill < 1.0f) {
    for (int32_t x = *x0; x < *x1; ++x) alphaOf(out, x) *= p.fill;
  }
  return true;
}

bool LayerRenderer::State::drawNode(const LayerNode& node, int32_t row, float* dst,
                                    std::string* error) {
  const Prepared& p = prepared[size_t(node.record)];
  if (node.group && p.mode == nullptr) {
    // Pass-through: the children on the backdrop itself, then mixed with the
    // backdrop as it was by the group's opacity and mask.
    const bool mixed = p.opacity < 1.0f || p.masked();
    float* before = nullptr;
    if (mixed) {
      before = acquire();
      std::copy(dst, dst + rowFloats(), before);
    }
    if (!renderList(node.children.data(), node.children.size(), row, dst, error)) return false;
    if (mixed) {
      if (!fetchMasks(p, row, error)) return false;
      for (int32_t x = 0; x < width; ++x) {
        const float t = p.opacity * maskAt(p, x, row);
        float* d = dst + size_t(stride) * size_t(x);
        const float* b = before + size_t(stride) * size_t(x);
        const float ba = b[colours], da = d[colours];
        const float a = ba + (da - ba) * t;
        for (int32_t c = 0; c < colours; ++c) {
          const float premultiplied = b[c] * ba + (d[c] * da - b[c] * ba) * t;
          d[c] = a > 0.0f ? premultiplied / a : 0.0f;
        }
        d[colours] = a;
      }
      release();
    }
    return true;
  }
  float* own = acquire();
  int32_t x0 = 0, x1 = 0;
  if (!ownPixels(node, row, own, nullptr, &x0, &x1, error)) return false;
  composite(own, dst, x0, x1, uint32_t(node.record), nullptr, row);
  release();
  return true;
}

bool LayerRenderer::State::renderList(const LayerNode* list, size_t n, int32_t row, float* dst,
                                      std::string* error) {
  for (size_t i = 0; i < n;) {
    // The base and the layers clipped to it.
    size_t j = i + 1;
    while (j < n && set->layers[size_t(list[j].record)].clipped()) ++j;
    const LayerNode& base = list[i];
    const Prepared& p = prepared[size_t(base.record)];
    if (!p.rendered) {
      i = j;  // a hidden base hides what is clipped to it
      continue;
    }
    bool anyClipped = false;
    for (size_t k = i + 1; k < j; ++k) anyClipped |= prepared[size_t(list[k].record)].rendered;
    if (!anyClipped) {
      if (!drawNode(base, row, dst, error)) return false;
      i = j;
      continue;
    }
    if (!set->layers[size_t(base.record)].blendClipped) {
      // "Blend clipped layers as group" off: the base onto the backdrop
      // with its mode, then each clipped layer onto that with its own, its
      // alpha limited to the base's coverage.
      float* own = acquire();
      float* clip = acquire();
      int32_t x0 = 0, x1 = 0;
      if (!ownPixels(base, row, own, clip, &x0, &x1, error)) return false;
      if (x0 < x1) {
        composite(own, dst, x0, x1, uint32_t(base.record), nullptr, row);
        for (size_t k = i + 1; k < j; ++k) {
          const LayerNode& node = list[k];
          if (!prepared[size_t(node.record)].rendered) continue;
          int32_t y0 = 0, y1 = 0;
          if (!ownPixels(node, row, own, nullptr, &y0, &y1, error)) return false;
          y0 = std::max(y0, x0);
          y1 = std::min(y1, x1);
          for (int32_t x = y0; x < y1; ++x) alphaOf(own, x) *= alphaOf(clip, x);
          composite(own, dst, y0, y1, uint32_t(node.record), nullptr, row);
        }
      }
      release(2);
      i = j;
      continue;
    }
    float* group = acquire();
    float* clip = acquire();
    std::fill(group, group + rowFloats(), 0.0f);
    std::fill(clip, clip + rowFloats(), 0.0f);
    int32_t x0 = 0, x1 = 0;
    if (!ownPixels(base, row, group, clip, &x0, &x1, error)) return false;
    if (x0 < x1) {
      float* own = acquire();
      for (size_t k = i + 1; k < j; ++k) {
        const LayerNode& node = list[k];
        const Prepared& q = prepared[size_t(node.record)];
        if (!q.rendered) continue;
        int32_t y0 = 0, y1 = 0;
        if (!ownPixels(node, row, own, nullptr, &y0, &y1, error)) return false;
        y0 = std::max(y0, x0);
        y1 = std::min(y1, x1);
        composite(own, group, y0, y1, uint32_t(node.record), clip, row);
      }
      release();
      composite(group, dst, x0, x1, uint32_t(base.record), nullptr, row);
    }
    release(2);
    i = j;
  }
  return true;
}

LayerRenderer::LayerRenderer(ByteSource* source, const LayerSet* set, int64_t memoryCap)
    : s_(std::make_unique<State>()) {
  s_->source = source;
  s_->set = set;
  s_->cap = memoryCap;
}

LayerRenderer::~LayerRenderer() = default;

bool LayerRenderer::start(std::string* error) {
  State& s = *s_;
  const LayerSet& set = *s.set;
  const int16_t mode = set.colorMode;
  if (mode != kModeGrayscale && mode != kModeRgb && mode != kModeLab && mode != kModeCmyk &&
      mode != kModeDuotone) {
    *error = "layers are rendered for Grayscale, RGB, CMYK, Lab and Duotone documents only, not " +
             colorModeName(mode);
    return false;
  }
  if ((mode == kModeLab || mode == kModeCmyk || mode == kModeDuotone) && set.depth == 32) {
    *error = "layers of " + colorModeName(mode) +
             " documents are rendered at 8 and 16 bits only, not 32";
    return false;
  }
  if (set.depth != 8 && set.depth != 16 && set.depth != 32) {
    *error = "layers are rendered at 8, 16 and 32 bits only, not " + std::to_string(set.depth);
    return false;
  }
  // A canvas of a size no PSD file holds (PSB's are larger), as the
  // composite's load refuses it.
  if (const int32_t size = checkDimensions(set.width, set.height); size != FLT_OK) {
    *error = resultMessage(size);
    return false;
  }
  const int32_t depth = nestingDepth(set);
  if (depth > kMaxGroupDepth) {
    *error = "groups nested " + std::to_string(depth) + " deep, more than the " +
             std::to_string(kMaxGroupDepth) + " that are rendered";
    return false;
  }
  // The mode's colours (the modes rendered are refused above): Duotone
  // layers hold the tone values, shown as grey as the composite of such a
  // file is.
  s.colours = colorChannels(mode, 0);
  s.stride = s.colours + 1;
  s.width = set.width;
  s.height = set.height;
  for (int i = 0; i < 256; ++i) s.table8[i] = float(i) / 255.0f;
  s.prepared.assign(set.layers.size(), Prepared{});
  s.channels.reserve(set.layers.size() * size_t(s.colours + 3));
  // Top-level node by node, so that each one's channels are known: the
  // channels of nodes [b, e) are channels [channelStart[b], channelStart[e]).
  const std::vector<LayerNode>& tree = set.tree;
  std::vector<size_t> channelStart{0};
  for (const LayerNode& node : tree) {
    s.prepare(&node, 1, true);
    channelStart.push_back(s.channels.size());
  }
  s.warnClipping(tree.data(), tree.size());

  // The cap: the most cursor memory open at one row, from each channel's
  // first and last row on the canvas, plus the rows: the work rows (three
  // per level of nesting and a few more, width x stride floats each), the
  // packed output row and, for a conversion, the stored row and the
  // conversion's own (at most four floats per sample of the stored row),
  // and the CMYK grid where the conversion takes it.
  const int64_t outputBytes = samplesPerPixel(s.outputFormat()) * (set.depth == 8 ? 1 : 2);
  const int64_t conversionBytes =
      s.converts() ? s.stride * (set.depth / 8 + 4 * int64_t(sizeof(float))) : 0;
  // CMYK canvases of kCmykTablePixels or more convert through the grid.
  const int64_t grid =
      mode == kModeCmyk && int64_t(s.width) * s.height >= kCmykTablePixels ? kCmykTableBytes : 0;
  const int64_t rows = s.width * (int64_t(3 * depth + 4) * s.stride * int64_t(sizeof(float)) +
                                  outputBytes + conversionBytes) +
                       grid;
  auto peakOf = [&](size_t begin, size_t end) {
    std::vector<std::pair<int32_t, int64_t>> events;
    for (size_t i = begin; i < end; ++i) {
      const LayerChannel& c = *s.channels[i].info;
      const int32_t top = std::max(0, c.rect.top);
      const int32_t bottom = std::min(s.height, c.rect.bottom);
      if (top >= bottom) continue;
      const int64_t bytes = channelCursorBytes(c, set.depth);
      events.emplace_back(top, bytes);
      events.emplace_back(bottom, -bytes);
    }
    std::sort(events.begin(), events.end());
    int64_t open = 0, peak = 0;
    for (const auto& e : events) {
      open += e.second;
      peak = std::max(peak, open);
    }
    return peak + rows;
  };
  // Passes: runs of top-level nodes (a base never apart from the layers
  // clipped to it) each within the cap, as many nodes as fit, found by
  // bisection (adding nodes never lowers the need).
  std::vector<size_t> unitEnds;  // where each unit (a base and its clipped layers) ends
  for (size_t i = 0; i < tree.size();) {
    size_t j = i + 1;
    while (j < tree.size() && set.layers[size_t(tree[j].record)].clipped()) ++j;
    unitEnds.push_back(j);
    i = j;
  }
  // The work rows alone: every pass takes them, also one of no layers.
  if (rows > s.cap) {
    *error = "a canvas " + std::to_string(s.width) + " pixels wide needs " +
             std::to_string(rows >> 20) + " MiB of work rows" +
             (grid != 0 ? " and CMYK conversion grid" : "") + ", more than the " +
             std::to_string(s.cap >> 20) + " MiB that rendering may take";
    return false;
  }
  s.planned = rows;
  s.passes.clear();
  size_t begin = 0;
  for (size_t u = 0; u < unitEnds.size();) {
    const int64_t one = peakOf(channelStart[begin], channelStart[unitEnds[u]]);
    if (one > s.cap) {
      const LayerRecord& r = set.layers[size_t(tree[begin].record)];
      *error = quotedLayer(r, size_t(tree[begin].record)) + " needs " + std::to_string(one >> 20) +
               " MiB of decoders and rows at once, more than the " + std::to_string(s.cap >> 20) +
               " MiB that rendering may take";
      return false;
    }
    size_t low = u, high = unitEnds.size() - 1;  // the last unit that fits: at least u
    while (low < high) {
      const size_t mid = (low + high + 1) / 2;
      if (peakOf(channelStart[begin], channelStart[unitEnds[mid]]) <= s.cap) {
        low = mid;
      } else {
        high = mid - 1;
      }
    }
    const size_t end = unitEnds[low];
    s.planned = std::max(s.planned, peakOf(channelStart[begin], channelStart[end]));
    s.passes.push_back({begin, end, channelStart[begin], channelStart[end]});
    begin = end;
    u = low + 1;
  }
  if (s.passes.empty()) s.passes.push_back({0, 0, 0, 0});
  // The output's rows once, and for each pass after the first the rows to
  // the temporary file and back.
  s.work = addWork(s.listWork(tree.data(), tree.size()),
                   mulWork(int64_t(s.width) * s.height, 3 * int64_t(s.passes.size()) - 2));
  const int64_t workCap = renderWorkCap(s.source->size());
  if (s.work > workCap) {
    *error = "the layers need " + std::to_string(s.work / 1000000) +
             " million pixel passes, more than the " + std::to_string(workCap / 1000000) +
             " million that rendering a file of " + std::to_string(s.source->size()) +
             " bytes may take";
    return false;
  }
  // After the caps: the conversion's buffers grow with the width.
  if (s.converts()) {
    // Composited on the stored samples (32 bits: linear light; Lab: L, a
    // and b as coded; CMYK: inverted, 1 for no ink), then converted as the
    // composite of such a file is: to 16-bit sRGB or grey, or to sRGB at
    // the file's depth (CMYK through the file's profile, else the naive
    // formula).
    const bool cmyk = mode == kModeCmyk;
    FileFacts f;
    f.width = set.width;
    f.height = set.height;
    f.depth = set.depth;
    f.colorMode = mode;
    f.channels = int16_t(s.storedSamples());
    f.iccProfile = set.iccProfile;
    const PixelFormat converted =
        cmyk ? (set.depth == 8 ? PixelFormat::kRgb8 : PixelFormat::kRgb16) : format();
    s.colour = std::make_unique<ColourRows>(f, colourPlan(f), converted, cmyk ? -1 : s.colours);
    if (!s.colour->ready()) {
      *error = "the layers' colours cannot be converted (LittleCMS made no transform for them)";
      return false;
    }
    s.stored.resize(size_t(s.width) * size_t(s.storedSamples()) * size_t(set.depth / 8));
    if (cmyk) s.rgb.resize(size_t(s.width) * 3 * size_t(set.depth / 8));
  }
  return true;
}

int32_t LayerRenderer::passCount() const {
  return int32_t(s_->passes.size());
}

bool LayerRenderer::passRow(int32_t pass, int32_t y, float* row, std::string* error) {
  State& s = *s_;
  const State::Pass& p = s.passes[size_t(pass)];
  s.poolTop = 0;
  return s.renderList(s.set->tree.data() + p.begin, p.end - p.begin, y, row, error);
}

void LayerRenderer::endPass(int32_t pass) {
  State& s = *s_;
  const State::Pass& p = s.passes[size_t(pass)];
  for (size_t i = p.channelBegin; i < p.channelEnd; ++i) {
    s.channels[i].rows.close();
    std::vector<uint8_t>().swap(s.channels[i].data);
  }
}

void LayerRenderer::pack(const float* row, uint8_t* out) const {
  State& s = *s_;
  int32_t samples = s.colours + 1;
  if (s.colour != nullptr) {
    // As the module interleaves its rows: byte k of sample c of pixel x at
    // c + (x x bytes + k) x samples, high byte first.
    samples = s.storedSamples();
    const int32_t bytes = s.set->depth / 8;
    const float max = bytes == 2 ? 65535.0f : 255.0f;
    for (int32_t x = 0; x < s.width; ++x) {
      const float* p = row + size_t(s.stride) * size_t(x);
      const float alpha = p[s.colours];
      for (int32_t c = 0; c < samples; ++c) {
        const float v = c == s.colours ? alpha : (alpha > 0.0f ? p[c] : 0.0f);
        uint32_t bits;
        if (bytes == 4) {
          std::memcpy(&bits, &v, sizeof bits);
        } else {
          bits = nearestNonNegative(unitSample(v) * max) << (32 - 8 * bytes);
        }
        for (int32_t k = 0; k < bytes; ++k) {
          s.stored[size_t(c) + (size_t(x) * size_t(bytes) + size_t(k)) * size_t(samples)] =
              uint8_t(bits >> (24 - 8 * k));
        }
      }
    }
    if (s.rgb.empty()) {
      s.colour->convert(s.stored.data(), false, out);
      return;
    }
    // CMYK: the colours converted, then each pixel's alpha beside them.
    s.colour->convert(s.stored.data(), false, s.rgb.data());
    for (int32_t x = 0; x < s.width; ++x) {
      const float a = unitSample(row[size_t(s.stride) * size_t(x) + 4]);
      const uint32_t q = nearestNonNegative(a * max);
      const size_t from = size_t(x) * 3 * size_t(bytes), to = size_t(x) * 4 * size_t(bytes);
      std::memcpy(out + to, s.rgb.data() + from, 3 * size_t(bytes));
      if (bytes == 2) {
        out[to + 6] = uint8_t(q >> 8);
        out[to + 7] = uint8_t(q);
      } else {
        out[to + 3] = uint8_t(q);
      }
    }
    return;
  }
  const bool sixteen = s.set->depth == 16;
  const float max = sixteen ? 65535.0f : 255.0f;
  for (int32_t x = 0; x < s.width; ++x) {
    const float* p = row + size_t(s.stride) * size_t(x);
    const float a = unitSample(p[s.colours]);
    for (int32_t c = 0; c < samples; ++c) {
      const float v = c == s.colours ? a : (a > 0.0f ? unitSample(p[c]) : 0.0f);
      const uint32_t q = nearestNonNegative(v * max);
      const size_t at = size_t(x) * size_t(samples) + size_t(c);
      if (sixteen) {
        out[2 * at] = uint8_t(q >> 8);
        out[2 * at + 1] = uint8_t(q);
      } else {
        out[at] = uint8_t(q);
      }
    }
  }
}

PixelFormat LayerRenderer::format() const {
  return s_->outputFormat();
}

int32_t LayerRenderer::width() const {
  return s_->width;
}
int32_t LayerRenderer::height() const {
  return s_->height;
}
int32_t LayerRenderer::stride() const {
  return s_->stride;
}
const std::vector<std::string>& LayerRenderer::warnings() const {
  return s_->warnings;
}
int64_t LayerRenderer::plannedBytes() const {
  return s_->planned;
}
int64_t LayerRenderer::plannedWork() const {
  return s_->work;
}

bool LayerRenderer::nextRow(uint8_t* out, std::string* error) {
  State& s = *s_;
  if (s.y >= s.height) {
    *error = "every row is rendered";
    return false;
  }
  if (s.passes.size() != 1) {
    *error = "the layers are rendered in passes (renderLayers)";
    return false;
  }
  if (s.out.empty()) s.out.resize(s.rowFloats());
  std::fill(s.out.begin(), s.out.end(), 0.0f);
  if (!passRow(0, s.y, s.out.data(), error)) return false;
  pack(s.out.data(), out);
  ++s.y;
  return true;
}

bool TemporaryPassRows::create(std::string* error) {
  return file_.create(temporaryFolder(), "layers rendered in passes", error);
}

bool TemporaryPassRows::write(const uint8_t* data, size_t n, int64_t at) {
  return writeAllAt(file_.fd(), data, n, off_t(at));
}

bool TemporaryPassRows::read(uint8_t* data, size_t n, int64_t at) {
  errno = 0;
  if (readAllAt(file_.fd(), data, n, off_t(at))) return true;
  if (errno == 0) errno = EIO;  // the file ended first
  return false;
}

int32_t renderLayers(ByteSource& source, const LayerSet& set, RowConsumer* consumer,
                     std::vector<std::string>* warnings, std::string* error,
                     const Progress& progress, int64_t memoryCap, PassRows* passRows) {
  // The canvas's size refused with its own code, as a composite of that
  // size is (the message is the code's).
  if (const int32_t size = checkDimensions(set.width, set.height); size != FLT_OK) return size;
  try {
    LayerRenderer renderer(&source, &set, memoryCap);
    if (!renderer.start(error)) return kHostBadFile;
    if (warnings != nullptr) *warnings = renderer.warnings();
    LoadedImage image;
    image.width = renderer.width();
    image.height = renderer.height();
    image.format = renderer.format();
    const int32_t samples = samplesPerPixel(image.format);
    std::vector<uint8_t> out(size_t(image.width) * size_t(samples) * (set.depth == 8 ? 1 : 2));
    std::vector<float> row(size_t(image.width) * size_t(renderer.stride()));
    const size_t rowBytes = row.size() * sizeof(float);
    const int32_t passes = renderer.passCount();
    // More than one pass: the rows between passes wait in a temporary file,
    // as floats, each pass reading its backdrop from there.
    TemporaryPassRows temporary;
    PassRows& spill = passRows != nullptr ? *passRows : temporary;
    if (passes > 1) {
      std::string why;
      if (!spill.create(&why)) {
        *error = "cannot create a temporary file for rendering in passes (" + why + ")";
        return kHostBadFile;
      }
    }
    for (int32_t pass = 0; pass < passes; ++pass) {
      const bool last = pass + 1 == passes;
      for (int32_t y = 0; y < image.height; ++y) {
        const int64_t at = int64_t(y) * int64_t(rowBytes);
        uint8_t* bytes = reinterpret_cast<uint8_t*>(row.data());
        if (pass == 0) {
          std::fill(row.begin(), row.end(), 0.0f);
        } else if (!spill.read(bytes, rowBytes, at)) {
          *error = std::string("cannot read back the rows between passes (") +
                   std::strerror(errno) + ")";
          return kHostBadFile;
        }
        if (!renderer.passRow(pass, y, row.data(), error)) return kHostBadFile;
        if (!last) {
          if (!spill.write(bytes, rowBytes, at)) {
            *error =
                std::string("cannot write the rows between passes (") + std::strerror(errno) + ")";
            return kHostBadFile;
          }
        } else {
          renderer.pack(row.data(), out.data());
          if (y == 0) {
            const int32_t code = consumer->begin(image);
            if (code != FLT_OK) return code;
          }
          const int32_t code = consumer->row(out.data(), y);
          if (code != FLT_OK) return code;
        }
        if (progress) {
          progress(int64_t(pass) * image.height + y + 1, int64_t(passes) * image.height);
        }
      }
      renderer.endPass(pass);
    }
  } catch (const std::bad_alloc&) {
    *error = "out of memory while rendering the layers";
    return kHostOutOfMemory;
  }
  return FLT_OK;
}

bool LayerFile::open(const std::string& path, const FileFacts& facts, std::string* error) {
  int openErrno = 0;
  if (!source.open(path, &openErrno)) {
    *error = std::string("cannot open (") + std::strerror(openErrno) + ")";
    return false;
  }
  return readLayers(source, facts, &set, error);
}

}  // namespace psdhost
