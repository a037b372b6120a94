/*
 * Parses the layer and mask section of a version 1 file into a LayerSet: the records, the place
 * and coding of their channel data, and the tree of groups. readLayers finds the layer info,
 * either directly or in an Lr16 or Lr32 block, has readLayerInfo fill the records, and then calls
 * buildTree, which relies on the section types set there. Channel pixels are not decoded; only
 * their offset, coding and a minimum length are settled. Reads go through Span, which confines
 * them to the stretch being parsed. Errors return false with a text in *error, while tolerated
 * oddities are added to notes.
 */
#include "host/layers.h"

#include <algorithm>
#include <cstring>

#include "host/psd_format.h"

namespace psdhost {

namespace {

// The conversion keeps the bits, so FF FF FF FF reads as -1; layer edges may lie above or left of
// the canvas.
int32_t be32s(const uint8_t* p) {
  return int32_t(be32(p));
}

// The explicit length keeps zero bytes and trailing spaces, so a comparison with "hue " needs its
// space.
std::string key4(const uint8_t* p) {
  return std::string(reinterpret_cast<const char*>(p), 4);
}

// Printable form of a key for messages.
std::string printable(const std::string& k) {
  std::string s = k;
  for (char& c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) c = '?';
  }
  return s;
}

// Picks the shortest form by range: 0x20AC lies below 0x10000 and becomes the three bytes E2 82
// AC. Surrogates and values above 0x10FFFF are not checked for, so callers must keep them out.
void appendUtf8(std::string* out, uint32_t cp) {
  if (cp < 0x80) {
    out->push_back(char(cp));
  } else if (cp < 0x800) {
    out->push_back(char(0xC0 | (cp >> 6)));
    out->push_back(char(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(char(0xE0 | (cp >> 12)));
    out->push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(char(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(char(0xF0 | (cp >> 18)));
    out->push_back(char(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(char(0x80 | (cp & 0x3F)));
  }
}

// Pascal names are Mac Roman; bytes 0x80..0xFF map to these code points.
constexpr uint16_t kMacRoman[128] = {
    0x00C4, 0x00C5, 0x00C7, 0x00C9, 0x00D1, 0x00D6, 0x00DC, 0x00E1, 0x00E0, 0x00E2, 0x00E4, 0x00E3,
    0x00E5, 0x00E7, 0x00E9, 0x00E8, 0x00EA, 0x00EB, 0x00ED, 0x00EC, 0x00EE, 0x00EF, 0x00F1, 0x00F3,
    0x00F2, 0x00F4, 0x00F6, 0x00F5, 0x00FA, 0x00F9, 0x00FB, 0x00FC, 0x2020, 0x00B0, 0x00A2, 0x00A3,
    0x00A7, 0x2022, 0x00B6, 0x00DF, 0x00AE, 0x00A9, 0x2122, 0x00B4, 0x00A8, 0x2260, 0x00C6, 0x00D8,
    0x221E, 0x00B1, 0x2264, 0x2265, 0x00A5, 0x00B5, 0x2202, 0x2211, 0x220F, 0x03C0, 0x222B, 0x00AA,
    0x00BA, 0x03A9, 0x00E6, 0x00F8, 0x00BF, 0x00A1, 0x00AC, 0x221A, 0x0192, 0x2248, 0x2206, 0x00AB,
    0x00BB, 0x2026, 0x00A0, 0x00C0, 0x00C3, 0x00D5, 0x0152, 0x0153, 0x2013, 0x2014, 0x201C, 0x201D,
    0x2018, 0x2019, 0x00F7, 0x25CA, 0x00FF, 0x0178, 0x2044, 0x20AC, 0x2039, 0x203A, 0xFB01, 0xFB02,
    0x2021, 0x00B7, 0x201A, 0x201E, 0x2030, 0x00C2, 0x00CA, 0x00C1, 0x00CB, 0x00C8, 0x00CD, 0x00CE,
    0x00CF, 0x00CC, 0x00D3, 0x00D4, 0xF8FF, 0x00D2, 0x00DA, 0x00DB, 0x00D9, 0x0131, 0x02C6, 0x02DC,
    0x00AF, 0x02D8, 0x02D9, 0x02DA, 0x00B8, 0x02DD, 0x02DB, 0x02C7,
};

std::string macRomanToUtf8(const uint8_t* p, size_t n) {
  std::string s;
  // The table starts at byte 0x80, hence the subtraction: byte 0x8E reads entry 14, U+00E9.
  for (size_t i = 0; i < n; ++i) appendUtf8(&s, p[i] < 0x80 ? p[i] : kMacRoman[p[i] - 0x80]);
  return s;
}

// luni: a count of UTF-16 code units, then the units, big-endian; a
// terminating zero unit, which some writers count, is dropped.
bool unicodeName(const uint8_t* p, size_t n, std::string* out) {
  if (n < 4) return false;
  const uint32_t units = be32(p);
  // Dividing the space instead of doubling the count avoids a 32-bit wrap: 0x80000000 units
  // doubled would be 0 and seem to fit. *out is untouched on failure.
  if (units > (n - 4) / 2) return false;
  std::string s;
  for (uint32_t i = 0; i < units; ++i) {
    uint32_t u = be16(p + 4 + 2 * i);
    if (u == 0 && i + 1 == units) break;
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < units) {
      const uint32_t low = be16(p + 4 + 2 * (i + 1));
      if (low >= 0xDC00 && low < 0xE000) {
        // Joins a surrogate pair: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600. The extra
        // step of i skips the low half just used.
        u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
        ++i;
      }
    }
    // A surrogate without its partner has no UTF-8 form and becomes the replacement character; a
    // joined pair is 0x10000 or more and passes by.
    if (u >= 0xD800 && u < 0xE000) u = 0xFFFD;
    appendUtf8(&s, u);
  }
  *out = std::move(s);
  return true;
}

bool isAdjustmentKey(const std::string& k) {
  static const char* const keys[] = {"brit", "CgEd", "levl", "curv", "expA", "vibA",
                                     "hue ", "hue2", "blnc", "blwh", "phfl", "mixr",
                                     "clrL", "nvrt", "post", "thrs", "selc", "grdm"};
  for (const char* key : keys) {
    if (k == key) return true;
  }
  return false;
}

bool isFillKey(const std::string& k) {
  return k == "SoCo" || k == "GdFl" || k == "PtFl";
}

bool isVectorKey(const std::string& k) {
  return k == "vogk" || k == "vmsk" || k == "vsms" || k == "vstk" || k == "vscg";
}

bool isEffectsKey(const std::string& k) {
  return k == "lrFX" || k == "lfx2" || k == "lmfx" || k == "lfxs";
}

// A bounded stretch of the source.
class Span {
 public:
  // Positions are absolute offsets in the source, not relative to begin. The source is held by
  // reference and must outlive the span.
  Span(ByteSource& source, int64_t begin, int64_t end)
      : source_(source), begin_(begin), end_(end) {}
  int64_t begin() const { return begin_; }
  int64_t end() const { return end_; }
  int64_t left(int64_t at) const { return end_ - at; }
  bool read(int64_t at, void* out, size_t n) const {
    // Comparing n with the bytes left avoids overflow in at + n; a position past end_ gives a
    // negative remainder and fails even for n = 0.
    return at >= begin_ && int64_t(n) <= end_ - at && source_.readAt(at, out, n);
  }

 private:
  ByteSource& source_;
  int64_t begin_;
  int64_t end_;
};

// Stores the message and yields false, so a parser can report and leave in one statement: return
// fail(text).
struct Failure {
  std::string* error;
  bool operator()(std::string text) const {
    *error = std::move(text);
    return false;
  }
};

std::string layerName(size_t index) {
  return "layer " + std::to_string(index);
}

bool readRect(const uint8_t* p, LayerRect* r) {
  r->top = be32s(p);
  r->left = be32s(p + 4);
  r->bottom = be32s(p + 8);
  r->right = be32s(p + 12);
  // Bottom above top or right left of left is no rectangle.
  if (int64_t(r->bottom) < r->top || int64_t(r->right) < r->left) return false;
  // The differences are taken in 64 bits because the edges may span the whole 32-bit range:
  // 2147483647 minus -1 does not fit in 32. Equal edges pass, so an empty rectangle is valid.
  return int64_t(r->bottom) - r->top <= kMaxLayerSide &&
         int64_t(r->right) - r->left <= kMaxLayerSide;
}

bool readMask(const uint8_t* p, size_t n, LayerMask* m) {
  // No mask record is a success with present left false. From 1 to 17 bytes is an error, since the
  // rectangle, default color and flags take 16 + 1 + 1.
  if (n == 0) return true;
  if (n < 18) return false;
  m->present = true;
  if (!readRect(p, &m->rect)) return false;
  m->defaultColor = p[16];
  m->flags = p[17];
  size_t at = 18;
  // The real mask adds 18 bytes: flags, default color and rectangle. A 20-byte record has none,
  // and its parameters are then looked for from byte 18 on.
  if (n >= 36) {
    m->hasReal = true;
    m->realFlags = p[18];
    m->realDefaultColor = p[19];
    if (!readRect(p + 20, &m->realRect)) return false;
    at = 36;
  }
  // The parameters, after the real mask as the editor writes them: a byte
  // of flags, then for each flag set the user mask's density (1 byte), its
  // feather (a double), the vector mask's density and feather. What the
  // record cuts short is left at its default.
  if ((m->flags & 0x10) != 0 && at < n) {
    // The fields are packed with no gaps, so each one present shifts the next: at must advance
    // past the density before the feather is read.
    const uint8_t which = p[at++];
    if ((which & 1) != 0 && at < n) m->userDensity = p[at++];
    if ((which & 2) != 0 && at + 8 <= n) {
      uint64_t bits = 0;
      // The bytes are gathered most significant first into an integer and then copied into the
      // double, so the result does not depend on the host's byte order: 40 followed by seven zero
      // bytes gives 2.0.
      for (int k = 0; k < 8; ++k) bits = (bits << 8) | p[at + size_t(k)];
      double feather;
      std::memcpy(&feather, &bits, sizeof feather);
      m->userFeather = feather > 0.0 ? feather : 0.0;  // NaN as 0
    }
  }
  return true;
}

void applyBlock(const std::string& key, const uint8_t* p, size_t n, LayerRecord* r,
                std::vector<std::string>* notes, size_t index) {
  // Every key is kept in file order, even when its data is unused or too short, because decideKind
  // works from this list.
  r->blockKeys.push_back(key);
  if (key == "luni") {
    std::string name;
    if (unicodeName(p, n, &name)) {
      r->name = std::move(name);
    } else {
      notes->push_back(layerName(index) +
                       ": its Unicode name (luni) does not fit its block; the "
                       "Pascal name is kept");
    }
  } else if (key == "lsct" || key == "lsdk") {
    if (n >= 4) {
      const uint32_t type = be32(p);
      // Types above 3 become kNone, so the record is then handled as an ordinary layer instead of
      // holding a value outside the four known ones.
      r->section = type <= 3 ? SectionType(type) : SectionType::kNone;
      // The group's blend key is optional: 4 bytes of type, 4 of signature and 4 of key make the
      // 12 needed.
      if (n >= 12 && isTaggedSignature(p + 4)) r->sectionBlendKey = key4(p + 8);
    }
  } else if (key == "iOpa") {
    if (n >= 1) r->fillOpacity = p[0];
  } else if (isEffectsKey(key)) {
    r->hasEffects = true;
  } else if (key == "vmsk" || key == "vsms") {
    r->hasVectorMask = true;
  } else if (n >= 1 && (key == "knko" || key == "infx" || key == "clbl" || key == "tsly" ||
                        key == "lmgm" || key == "vmgm")) {
    // The test on n above makes this byte readable; an empty block leaves the field at its
    // default. knko is kept as a number, the others as on or off.
    const uint8_t v = p[0];
    if (key == "knko") r->knockout = v;
    if (key == "infx") r->blendInterior = v != 0;
    if (key == "clbl") r->blendClipped = v != 0;
    if (key == "tsly") r->transparencyShapes = v != 0;
    if (key == "lmgm") r->maskHidesEffects = v != 0;
    if (key == "vmgm") r->vectorMaskHidesEffects = v != 0;
  } else if (key == "brst") {
    // Entries add up over repeated blocks, and a tail of fewer than 4 bytes is ignored: 10 bytes
    // give two entries.
    for (size_t at = 0; at + 4 <= n; at += 4) r->restrictedChannels.push_back(be32(p + at));
  }
}

// The section type outranks any block, then come type, smart object, and fill or adjustment keys.
// The answer depends on the complete blockKeys, so this must run after the record's blocks have
// been walked.
LayerKind decideKind(const LayerRecord& r) {
  auto has = [&](auto pred) { return std::any_of(r.blockKeys.begin(), r.blockKeys.end(), pred); };
  if (r.section == SectionType::kGroupEnd) return LayerKind::kGroupEnd;
  if (r.section == SectionType::kOpenGroup || r.section == SectionType::kClosedGroup)
    return LayerKind::kGroup;
  LayerKind kind = LayerKind::kPixel;
  // Stays false only for a layer with none of the keys tested below. The shape test at the end
  // applies to such layers and to fills, so a type or adjustment layer with a vector mask keeps
  // its kind.
  bool decided = false;
  if (has([](const std::string& k) { return k == "TySh" || k == "tySh"; })) {
    kind = LayerKind::kType;
    decided = true;
  } else if (has([](const std::string& k) {
               return k == "SoLd" || k == "SoLE" || k == "PlLd" || k == "plLd";
             })) {
    kind = LayerKind::kSmartObject;
    decided = true;
  } else {
    // The first fill or adjustment key in file order decides: SoCo before levl makes a fill, levl
    // before SoCo an adjustment.
    for (const std::string& k : r.blockKeys) {
      if (isFillKey(k)) {
        kind = LayerKind::kFill;
        decided = true;
        break;
      }
      if (isAdjustmentKey(k)) {
        kind = LayerKind::kAdjustment;
        decided = true;
        break;
      }
    }
  }
  // A fill or an otherwise plain layer whose pixels stand for vector data.
  if ((!decided || kind == LayerKind::kFill) && (r.flags & 0x10) != 0 && has(isVectorKey))
    kind = LayerKind::kShape;
  return kind;
}

// Walks the tagged blocks in [at, end): each a signature, a key, a 4-byte
// length and the data. Writers pad blocks to 2 or 4 bytes, some without
// counting it: a block that is not followed by a signature is tried a few
// bytes on.
template <typename Visit>
bool walkBlocks(const uint8_t* data, size_t size, Visit visit) {
  size_t at = 0;
  // at never passes size, so the unsigned subtraction cannot wrap; 12 bytes are the signature, key
  // and length of a block.
  while (size - at >= 12) {
    if (!isTaggedSignature(data + at)) {
      bool found = false;
      // A block that counts 5 bytes but was padded to 8 puts the next signature at pad 3. With no
      // signature within 3 bytes the walk ends as a success.
      for (size_t pad = 1; pad <= 3 && size - at - pad >= 12 && !found; ++pad) {
        if (isTaggedSignature(data + at + pad)) {
          at += pad;
          found = true;
        }
      }
      if (!found) return true;  // trailing bytes that are no block
    }
    const std::string key = key4(data + at + 4);
    const uint32_t length = be32(data + at + 8);
    // An overlong block is reported with null data and its claimed length, and the walk ends with
    // the visitor's answer. A block of length 0 still gets a pointer, so null has this one
    // meaning.
    if (length > size - at - 12) return visit(key, nullptr, size_t(length));
    if (!visit(key, data + at + 12, size_t(length))) return false;
    at += 12 + size_t(length);
  }
  return true;
}

// The fewest coded bytes (after the compression word) that can hold a
// channel's rows in its coding: every raw byte; the run-length byte counts
// and two bytes per 128 bytes of each row; one byte per 1032 for deflate,
// its best ratio.
int64_t minimumCodedBytes(uint16_t coding, int64_t rows, int64_t rowBytes) {
  // An empty channel needs nothing after its compression word; without this, 10 rows of no width
  // would be asked for 20 bytes of run-length counts.
  if (rows == 0 || rowBytes == 0) return 0;
  switch (coding) {
    case kCompressionRaw:
      return rows * rowBytes;
    case kCompressionRunLength:
      // For 10 rows of 300 bytes: 20 for the counts, and 3 runs of 2 bytes per row make 60, so 80
      // in all.
      return rows * 2 + rows * 2 * ((rowBytes + 127) / 128);
    default:
      // Serves both ZIP codings, as the caller has already refused higher codes. 3000 bytes give 2
      // + 1 = 3.
      return (rows * rowBytes) / 1032 + 1;
  }
}

// One layer info (the count, the records, the channel data) in [begin, end).
bool readLayerInfo(ByteSource& source, int64_t begin, int64_t end, LayerSet* out,
                   std::string* error) {
  Failure fail{error};
  Span s(source, begin, end);
  uint8_t countBytes[2];
  if (!s.read(begin, countBytes, 2)) return fail("the layer info is too short for its layer count");
  // The sign is a flag, not part of the number: FF FD reads as -3, which is three layers with
  // mergedTransparency set. Widening before the negation lets -32768 become 32768.
  const int16_t count = int16_t(be16(countBytes));
  out->mergedTransparency = count < 0;
  const int32_t layers = count < 0 ? -int32_t(count) : count;
  int64_t at = begin + 2;
  // Each record takes 34 bytes or more: no more are reserved than fit.
  out->layers.reserve(size_t(std::min<int64_t>(layers, s.left(at) / 34)));
  for (int32_t i = 0; i < layers; ++i) {
    const std::string who = layerName(size_t(i));
    LayerRecord r;
    uint8_t head[18];
    if (!s.read(at, head, sizeof head))
      return fail(who + ": its record is cut short (the layer info ends)");
    if (!readRect(head, &r.rect))
      return fail(who + ": its bounds (" + std::to_string(be32s(head)) + ", " +
                  std::to_string(be32s(head + 4)) + ", " + std::to_string(be32s(head + 8)) + ", " +
                  std::to_string(be32s(head + 12)) + ") are no rectangle of at most " +
                  std::to_string(kMaxLayerSide) + " pixels a side");
    const uint16_t channels = be16(head + 16);
    if (channels > kMaxLayerChannels)
      return fail(who + ": " + std::to_string(channels) + " channels, at most " +
                  std::to_string(kMaxLayerChannels) + " allowed");
    at += sizeof head;
    // Each channel entry takes 6 bytes and the blend fields 16, so 3 channels need 34. Checking
    // first means the list is sized only for entries that are there.
    if (s.left(at) < int64_t(channels) * 6 + 16)
      return fail(who + ": its record is cut short (the layer info ends)");
    r.channels.resize(channels);
    for (uint16_t c = 0; c < channels; ++c) {
      uint8_t entry[6];
      if (!s.read(at, entry, 6)) return fail(who + ": its channel list cannot be read");
      r.channels[c].id = int16_t(be16(entry));
      r.channels[c].length = be32(entry + 2);
      at += 6;
    }
    uint8_t blend[16];
    if (!s.read(at, blend, sizeof blend)) return fail(who + ": its record is cut short");
    if (!isTaggedSignature(blend))
      return fail(who + ": its blend mode signature is \"" + printable(key4(blend)) +
                  "\", not \"8BIM\"");
    r.blendKey = key4(blend + 4);
    r.opacity = blend[8];
    r.clipping = blend[9];
    r.flags = blend[10];
    const uint32_t extraLength = be32(blend + 12);
    at += sizeof blend;
    // Must precede the allocation: a damaged 32-bit length could otherwise ask for up to 4 GB.
    if (int64_t(extraLength) > s.left(at))
      return fail(who + ": its extra data claims " + std::to_string(extraLength) + " bytes, " +
                  std::to_string(s.left(at)) + " left in the layer info");
    std::vector<uint8_t> extra(extraLength);
    if (extraLength > 0 && !s.read(at, extra.data(), extra.size()))
      return fail(who + ": its extra data cannot be read");
    // Moves past the whole extra data, however much of it the steps below use, so leftover bytes
    // cannot shift the next record.
    at += extraLength;

    // The mask record, the blending ranges and the name.
    size_t e = 0;
    // Reads a length at e and checks that its data fits. On success e stands at the data and the
    // caller must add *length itself; e never passes extra.size(), which keeps the subtractions
    // from wrapping.
    auto lengthField = [&](const char* what, uint32_t* length) {
      if (extra.size() - e < 4) return fail(who + ": its extra data ends before its " + what);
      *length = be32(extra.data() + e);
      e += 4;
      if (*length > extra.size() - e)
        return fail(who + ": its " + what + " claims " + std::to_string(*length) + " bytes, " +
                    std::to_string(extra.size() - e) + " left in its extra data");
      return true;
    };
    uint32_t maskLength = 0;
    if (!lengthField("mask record", &maskLength)) return false;
    if (!readMask(extra.data() + e, maskLength, &r.mask))
      return fail(who + ": its mask record of " + std::to_string(maskLength) +
                  " bytes holds no valid rectangle");
    e += maskLength;
    uint32_t rangesLength = 0;
    if (!lengthField("blending ranges", &rangesLength)) return false;
    r.blendingRanges.assign(extra.begin() + ptrdiff_t(e),
                            extra.begin() + ptrdiff_t(e + rangesLength));
    e += rangesLength;
    // A record may end after its blending ranges; the name then stays empty unless set by a block.
    if (e < extra.size()) {
      const size_t nameLength = extra[e];
      if (nameLength > extra.size() - e - 1)
        return fail(who + ": its name claims " + std::to_string(nameLength) + " bytes, " +
                    std::to_string(extra.size() - e - 1) + " left in its extra data");
      // This decoded name is provisional, since a readable luni block replaces it below;
      // pascalName keeps the raw bytes.
      r.name = macRomanToUtf8(extra.data() + e + 1, nameLength);
      r.pascalName.assign(reinterpret_cast<const char*>(extra.data() + e + 1), nameLength);
      // The length byte and the name are padded together to a multiple of 4: a 5-byte name takes
      // (1 + 5 + 3) / 4 * 4 = 8 bytes. The minimum covers a last name written without its padding.
      e += std::min(extra.size() - e, (1 + nameLength + 3) / 4 * 4);
    }
    std::string blockProblem;
    // The visitor returns false only for an overlong block, so a false result comes with
    // blockProblem filled in.
    const bool blocksRead = walkBlocks(extra.data() + e, extra.size() - e,
                                       [&](const std::string& key, const uint8_t* data, size_t n) {
                                         if (data == nullptr) {
                                           blockProblem = who + ": tagged block " + printable(key) +
                                                          " claims " + std::to_string(n) +
                                                          " bytes, more than its extra data holds";
                                           return false;
                                         }
                                         applyBlock(key, data, n, &r, &out->notes, size_t(i));
                                         return true;
                                       });
    if (!blocksRead) return fail(blockProblem);
    r.kind = decideKind(r);
    out->layers.push_back(std::move(r));
  }

  // The channels' image data, record after record, channel after channel.
  const int64_t dataBegin = at;
  // Channel data starts after the last record, and its positions are found only by adding up the
  // lengths in order, so this pass needs all records read and at left where they ended.
  for (size_t i = 0; i < out->layers.size(); ++i) {
    LayerRecord& r = out->layers[i];
    for (LayerChannel& c : r.channels) {
      const std::string who = layerName(i) + ": channel " + std::to_string(c.id);
      // Mask channels cover their mask's rectangle, not the layer's. The size check below depends
      // on the right one; a real mask channel without a real mask gets an empty rectangle and
      // needs no coded bytes.
      if (c.id == kChannelUserMask) {
        c.rect = r.mask.rect;
      } else if (c.id == kChannelRealMask) {
        c.rect = r.mask.hasReal ? r.mask.realRect : LayerRect{};
      } else {
        c.rect = r.rect;
      }
      if (c.id < kChannelRealMask)
        return fail(who + " is no channel id (-3 to " + std::to_string(kMaxLayerChannels - 1) +
                    ")");
      if (int64_t(c.length) > s.left(at))
        return fail(who + " claims " + std::to_string(c.length) + " bytes, " +
                    std::to_string(s.left(at)) + " left in the layer info");
      // The offset is that of the compression word, and length counts that word too: the coded
      // bytes begin at offset + 2 and number length - 2.
      c.offset = at;
      if (c.length < 2)
        return fail(who + " has " + std::to_string(c.length) +
                    " bytes, too few for its compression word");
      uint8_t word[2];
      if (!s.read(at, word, 2)) return fail(who + ": its compression word cannot be read");
      c.coding = be16(word);
      if (c.coding > kCompressionZipPrediction)
        return fail(who + " has compression " + std::to_string(c.coding) +
                    " (0 raw, 1 run-length, 2 ZIP, 3 ZIP with prediction)");
      const int64_t need =
          minimumCodedBytes(c.coding, c.rect.height(), layerRowBytes(out->depth, c.rect.width()));
      // Refuses sizes the data cannot back: a raw 8-bit channel of 10 by 10 pixels needs 100
      // bytes, so a length of 101 leaves 99 and fails.
      if (int64_t(c.length) - 2 < need)
        return fail(who + " codes " + std::to_string(c.rect.height()) + " rows of " +
                    std::to_string(c.rect.width()) + " pixels in " + std::to_string(c.length - 2) +
                    " bytes, fewer than its coding needs (" + std::to_string(need) + ")");
      at += c.length;
    }
  }
  (void)dataBegin;
  // Bytes between the last channel and the end of the layer info are ignored.
  return true;
}

// False with *error for groups nested more than kMaxLayerNesting deep.
bool buildTree(LayerSet* set, std::string* error) {
  // Bottom first: a group's end divider comes before its children and the
  // group's own record after them.
  std::vector<std::vector<LayerNode>> stack(1);
  // The stack holds one list of nodes per open group above the top level's list, which is never
  // popped. For the records divider, A, B, group, the divider opens a list, A and B land in it,
  // and the group takes it as its children and joins the level below.
  for (size_t i = 0; i < set->layers.size(); ++i) {
    const LayerRecord& r = set->layers[i];
    if (r.section == SectionType::kGroupEnd) {
      // The size counts the top level too, so exactly kMaxLayerNesting groups can be open at once.
      // This also bounds the recursion in the listing functions of host/layer_record.cpp.
      if (int64_t(stack.size()) > kMaxLayerNesting) {
        *error = layerName(i) + ": groups nested more than " + std::to_string(kMaxLayerNesting) +
                 " deep";
        return false;
      }
      stack.emplace_back();
    } else if (r.section == SectionType::kOpenGroup || r.section == SectionType::kClosedGroup) {
      LayerNode group;
      group.record = int32_t(i);
      group.group = true;
      // With only the top level left, the nodes gathered so far are this group's siblings and must
      // not become its children.
      if (stack.size() > 1) {
        group.children = std::move(stack.back());
        stack.pop_back();
      } else {
        set->notes.push_back(layerName(i) +
                             " opens a group that no divider closes; it is an empty group");
      }
      // After the pop, back() is the enclosing level; adding the group before it would put the
      // node into the list it has just taken over.
      stack.back().push_back(std::move(group));
    } else {
      LayerNode node;
      node.record = int32_t(i);
      stack.back().push_back(std::move(node));
    }
  }
  // Unclosed groups are dissolved from the innermost outwards, one note each. Their layers are
  // appended to the level below in order, so none is lost and the stacking stays as in the file.
  while (stack.size() > 1) {
    set->notes.push_back("a group's end divider has no group record; its layers are kept");
    // The list is moved out first because the pop destroys it.
    std::vector<LayerNode> orphans = std::move(stack.back());
    stack.pop_back();
    for (LayerNode& n : orphans) stack.back().push_back(std::move(n));
  }
  set->tree = std::move(stack.back());
  return true;
}

}  // namespace

std::string quotedLayer(const LayerRecord& r, size_t index) {
  return layerName(index) + " \"" + r.name + "\"";
}

const char* layerKindName(LayerKind kind) {
  switch (kind) {
    case LayerKind::kPixel:
      return "pixel";
    case LayerKind::kGroup:
      return "group";
    case LayerKind::kGroupEnd:
      return "group-end";
    case LayerKind::kType:
      return "type";
    case LayerKind::kSmartObject:
      return "smartobject";
    case LayerKind::kShape:
      return "shape";
    case LayerKind::kFill:
      return "fill";
    case LayerKind::kAdjustment:
      return "adjustment";
  }
  // Reached only for a value outside the enumeration. With no default case, compilers can warn
  // when a new kind is not handled above.
  return "pixel";
}

// Returns the first channel with this id, or null if there is none. The pointer leads into
// channels and goes stale when that vector is resized or destroyed.
const LayerChannel* LayerRecord::channel(int16_t id) const {
  for (const LayerChannel& c : channels) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

// Rounds up to whole bytes: depth 1 and width 10 take 2. The product is formed in 64 bits so that
// wide layers cannot overflow it.
int64_t layerRowBytes(int16_t depth, int32_t width) {
  return (int64_t(depth) * width + 7) / 8;
}

bool readLayers(ByteSource& source, const FileFacts& facts, LayerSet* out, std::string* error) {
  Failure fail{error};
  *out = LayerSet{};
  // Set before any early return, so a file without layers still reports its size and depth.
  // readLayerInfo also needs the depth to work out row sizes.
  out->depth = facts.depth;
  out->colorMode = facts.colorMode;
  out->width = facts.width;
  out->height = facts.height;
  out->iccProfile = facts.iccProfile;
  if (facts.version != 1)
    return fail("only version 1 files (not large documents) have layers read");
  // The header takes 26 bytes; the color mode data and the resources follow, each after a 4-byte
  // length. With 0 and 1000 bytes of these, the section's length stands at 1034 and its content
  // begins at 1038.
  const int64_t sectionAt =
      26 + 4 + int64_t(facts.colorModeDataLength) + 4 + int64_t(facts.resourcesLength);
  const int64_t sectionBegin = sectionAt + 4;
  const int64_t sectionEnd = sectionBegin + facts.layerSectionLength;
  // No section at all is a valid file with no layers.
  if (facts.layerSectionLength == 0) return true;
  if (sectionEnd > source.size())
    return fail("the layer and mask section runs past the file's end");
  Span s(source, sectionBegin, sectionEnd);
  uint8_t b4[4];
  if (!s.read(sectionBegin, b4, 4)) return fail("the layer and mask section is too short");
  const uint32_t infoLength = be32(b4);
  const int64_t infoBegin = sectionBegin + 4;
  if (int64_t(infoLength) > s.left(infoBegin))
    return fail("the layer info claims " + std::to_string(infoLength) + " bytes, " +
                std::to_string(s.left(infoBegin)) + " left in the layer and mask section");
  // Layer info stored directly takes precedence: the tagged blocks after it are then not searched.
  if (infoLength > 0) {
    if (!readLayerInfo(source, infoBegin, infoBegin + infoLength, out, error)) return false;
    return buildTree(out, error);
  }
  // 16- and 32-bit files: the layer info is the data of an Lr16 or Lr32 block
  // after the global layer mask info.
  bool read = false;  // an Lr16 or Lr32 block was read
  // Carries the outcome out of the walk, since visit returns the same false after a good and a bad
  // parse.
  bool readOk = true;
  const auto readSpan = [&s](int64_t from, uint8_t* bytes, size_t n) {
    return s.read(from, bytes, n);
  };
  const auto visit = [&](const uint8_t* k, int64_t dataAt, uint32_t length) {
    const std::string key = key4(k);
    // A block of fewer than 2 bytes cannot hold a layer count and is passed over like any other
    // key.
    if ((key != "Lr16" && key != "Lr32") || length < 2) return true;
    read = true;
    readOk = readLayerInfo(source, dataAt, dataAt + length, out, error);
    return false;
  };
  // The layer info is empty here, so what follows it starts right at infoBegin.
  const SectionTailWalk w = walkLayerSectionTail(readSpan, infoBegin, sectionEnd, visit);
  using End = SectionTailWalk::End;
  switch (w.end) {
    case End::kDone:
    case End::kTrailing:
      break;
    case End::kMaskCutShort:
      return fail("the global layer mask info cannot be read");
    case End::kMaskTooLong:
      return fail("the global layer mask info claims " + std::to_string(w.length) + " bytes, " +
                  std::to_string(s.left(w.at + 4)) + " left in the layer and mask section");
    case End::kBlockCutShort:
      return fail("a tagged block cannot be read");
    case End::kBlockTooLong:
      return fail("tagged block " + printable(key4(w.key)) + " claims " + std::to_string(w.length) +
                  " bytes, " + std::to_string(s.left(w.at + 12)) +
                  " left in the layer and mask section");
  }
  // Without such a block the file has no layers: a success with an empty tree.
  if (!read) return true;
  // readLayerInfo has already written *error.
  if (!readOk) return false;
  out->fromBlock = true;
  return buildTree(out, error);
}

}  // namespace psdhost
