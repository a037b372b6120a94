/*
 * Gathers what the host needs to know about a PSD file without decoding its pixels, and decides
 * which stored channel, if any, is the transparency. readFileFacts drives the work in file order:
 * header, the three section lengths, palette, image resources, layer and mask section, compression
 * word. The steps share one FileFacts, and the first that fails records its problem there through
 * fail() and ends the reading. The transparency is then decided from whatever was gathered. Bytes
 * come from a ByteSource, in memory or through the kernel's file calls, and lengths claimed by the
 * file are checked against the enclosing stretch before data is read by them.
 */
#include "host/describe.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "fltkernel.h"

namespace psdhost {

namespace {

// Bytes outside printable ASCII become '?', so that a damaged key can still be put into a message.
// The replacement cannot produce a key the host looks for, since none of those contains '?'. p
// must have four readable bytes.
std::string fourCc(const uint8_t* p) {
  std::string s(reinterpret_cast<const char*>(p), 4);
  for (char& c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) c = '?';
  }
  return s;
}

// A bounded stretch of the source: every read is checked against its end
// before it is made.
class Section {
 public:
  Section(ByteSource& source, int64_t begin, int64_t end)
      : source_(source), begin_(begin), end_(end) {}
  int64_t begin() const { return begin_; }
  int64_t end() const { return end_; }
  // Compares n with the room left instead of forming at + n, which could overflow on a large
  // claim. With end_ 120 and at 112, n may be up to 8. An at beyond end_ leaves negative room,
  // which no n >= 0 satisfies, while n = 0 at end_ itself fits.
  bool fits(int64_t at, int64_t n) const { return at >= begin_ && n >= 0 && n <= end_ - at; }
  bool read(int64_t at, void* out, size_t n) const {
    return fits(at, int64_t(n)) && source_.readAt(at, out, n);
  }

 private:
  // Borrowed, not owned: the source must outlive the Section.
  ByteSource& source_;
  int64_t begin_;
  int64_t end_;
};

// Always returns false, so a reader can record its problem and leave in one return statement.
bool fail(FileFacts* f, FileProblem problem, std::string text) {
  f->problem = problem;
  f->problemText = std::move(text);
  return false;
}

// Pascal strings one after another (resource 1006), each kept as its bytes.
std::vector<std::string> pascalStrings(const std::vector<uint8_t>& data) {
  std::vector<std::string> names;
  for (size_t at = 0; at < data.size();) {
    const size_t n = data[at];
    // A name that claims more than is left ends the list, and the names before it are kept. The
    // bytes 2 'a' 'b' 5 'c' give just "ab": at the 5, one byte remains. The subtraction cannot
    // wrap because at < data.size() here. A zero length gives an empty name, so later names keep
    // their positions.
    if (n > data.size() - at - 1) break;
    names.emplace_back(reinterpret_cast<const char*>(data.data() + at + 1), n);
    at += 1 + n;
  }
  return names;
}

// Whether the host acts on the resource, so that its data is read.
bool isKeptResource(uint16_t id) {
  // The thumbnails are left out on purpose: for them applyResource gets an empty data and must
  // rely on dataAt and size.
  switch (ResourceId(id)) {
    case ResourceId::kResolution:
    case ResourceId::kAlphaNames:
    case ResourceId::kIccProfile:
    case ResourceId::kTransparentIndex:
    case ResourceId::kAlphaIdentifiers:
    case ResourceId::kVersionInfo:
      return true;
    default:
      return false;
  }
}

void readResolution(const std::vector<uint8_t>& data, FileFacts* f) {
  // A wrong size costs the resolution alone: it is noted and the file is still read.
  if (data.size() < 16) {
    f->notes.push_back("resource 1005 (resolution) is " + std::to_string(data.size()) +
                       " bytes, 16 expected; ignored");
    return;
  }
  // Each half is a 4-byte value, a 2-byte unit and two bytes that are passed over, hence the
  // offsets 0, 4, 8 and 12.
  Resolution r;
  r.horizontal = be32(data.data());
  r.horizontalUnit = int16_t(be16(data.data() + 4));
  r.vertical = be32(data.data() + 8);
  r.verticalUnit = int16_t(be16(data.data() + 12));
  f->resolution = r;
}

void readAlphaIdentifiers(const std::vector<uint8_t>& data, FileFacts* f) {
  std::vector<uint32_t> ids;
  // Takes whole 4-byte words only: 10 bytes give two identifiers, and the last two bytes lead to
  // the note below.
  for (size_t k = 0; k + 4 <= data.size(); k += 4) ids.push_back(be32(data.data() + k));
  if (data.size() % 4 != 0) {
    f->notes.push_back("resource 1053 (alpha identifiers) is " + std::to_string(data.size()) +
                       " bytes, not a multiple of 4");
  }
  // Set even when the list is empty. decideTransparency tells an empty list from an absent one:
  // the first means no transparency is named, the second lets the layer count decide.
  f->alphaIdentifiers = std::move(ids);
}

void readVersionInfo(const std::vector<uint8_t>& data, FileFacts* f) {
  // The flag is the fifth byte, after a 4-byte field. Without it hasRealMergedData keeps the value
  // it had.
  if (data.size() >= 5) {
    f->hasRealMergedData = data[4] != 0;
  } else {
    f->notes.push_back("resource 1057 (version info) is " + std::to_string(data.size()) +
                       " bytes, too short to say whether a composite is stored");
  }
}

// What one image resource tells: data holds its bytes for the resources
// isKeptResource() names; the thumbnails are only located (dataAt, size).
void applyResource(uint16_t id, std::vector<uint8_t>&& data, int64_t dataAt, uint32_t size,
                   FileFacts* f) {
  // When an identifier occurs more than once, the later resource replaces what the earlier one
  // set; the thumbnails follow their own rule below.
  switch (ResourceId(id)) {
    case ResourceId::kResolution:
      readResolution(data, f);
      break;
    case ResourceId::kIccProfile:
      f->iccProfile = std::move(data);
      break;
    case ResourceId::kTransparentIndex:
      if (data.size() >= 2) f->transparentIndex = be16(data.data());
      break;
    case ResourceId::kAlphaIdentifiers:
      readAlphaIdentifiers(data, f);
      break;
    case ResourceId::kVersionInfo:
      readVersionInfo(data, f);
      break;
    case ResourceId::kAlphaNames:
      f->alphaNames = pascalStrings(data);
      break;
    case ResourceId::kThumbnailOld:
    case ResourceId::kThumbnail:
      // Once a kThumbnail is recorded nothing replaces it, so it wins over kThumbnailOld whichever
      // comes first in the file. Among old ones alone, the last is kept.
      if (f->thumbnailResource != uint16_t(ResourceId::kThumbnail)) {
        f->thumbnailOffset = dataAt;
        f->thumbnailLength = size;
        f->thumbnailResource = id;
      }
      break;
  }
}

// The image resources: blocks of a signature, an identifier, a Pascal name
// padded to an even length, a 4-byte data length and the data, padded to an
// even length.
bool readResources(ByteSource& source, const Section& s, FileFacts* f) {
  int64_t at = s.begin();
  // 12 bytes is the smallest block: signature 4, identifier 2, empty padded name 2, data length 4.
  // A shorter remainder is passed over without a problem.
  while (s.end() - at >= 12) {
    uint8_t head[7];
    if (!s.read(at, head, sizeof head))
      return fail(f, FileProblem::kTruncated, "image resources cut short");
    const uint16_t id = be16(head + 4);
    // The count byte and the name together, rounded up to even: a name of 0 characters takes 2
    // bytes, 3 take 4, and 4 take 6.
    const int64_t nameBytes = (1 + int64_t(head[6]) + 1) / 2 * 2;
    uint8_t length[4];
    const int64_t lengthAt = at + 4 + 2 + nameBytes;
    if (!s.read(lengthAt, length, 4)) {
      return fail(
          f, FileProblem::kBadSection,
          "image resource " + std::to_string(id) + ": its name runs past the section's end");
    }
    const int64_t dataAt = lengthAt + 4;
    const uint32_t size = be32(length);
    // Must come before the resize below, so that a false 32-bit length cannot cause an allocation
    // larger than the section. The length word was read inside the section, so the room given in
    // the message is not negative.
    if (!s.fits(dataAt, size)) {
      return fail(f, FileProblem::kBadSection,
                  "image resource " + std::to_string(id) + " claims " + std::to_string(size) +
                      " bytes, " + std::to_string(s.end() - dataAt) + " left in the section");
    }
    // Only the small resources a host acts on are read, and only once their
    // length is known to fit.
    std::vector<uint8_t> data;
    if (isKeptResource(id)) {
      data.resize(size);
      if (size > 0 && !source.readAt(dataAt, data.data(), size)) {
        return fail(f, FileProblem::kTruncated,
                    "image resource " + std::to_string(id) + " cut short");
      }
    }
    applyResource(id, std::move(data), dataAt, size, f);
    // The pad byte after odd data may be missing at the section's end.
    at = dataAt + int64_t(size) + (size & 1);
  }
  return true;
}

// The layer info at the start of the layer and mask section: its length,
// checked against the section, and the signed layer count first in it.
// *end is where the info ends.
bool readLayerInfo(const Section& s, FileFacts* f, uint32_t* infoLength, int64_t* end) {
  uint8_t word[4];
  if (!s.read(s.begin(), word, 4)) {
    return fail(f, FileProblem::kBadSection,
                "the layer and mask section is too short for its layer info length");
  }
  *infoLength = be32(word);
  const int64_t infoAt = s.begin() + 4;
  if (!s.fits(infoAt, *infoLength)) {
    return fail(f, FileProblem::kBadSection,
                "the layer info claims " + std::to_string(*infoLength) + " bytes, " +
                    std::to_string(s.end() - infoAt) + " left in the layer and mask section");
  }
  // A shorter info has no count in it, and layerCount stays as it was.
  if (*infoLength >= 2) {
    uint8_t count[2];
    if (!s.read(infoAt, count, 2))
      return fail(f, FileProblem::kTruncated, "the layer info is cut short");
    // The sign matters and must survive the conversion: the bytes FF FE mean -2, and
    // decideTransparency takes a negative count as a sign of transparency.
    f->layerCount = int16_t(be16(count));
  }
  *end = infoAt + *infoLength;
  return true;
}

// The layer and mask section: the layer info, then the global layer mask
// info and the tagged blocks up to the section's end: their keys, and the
// layer count of 16- and 32-bit files from Lr16 or Lr32 when the layer info
// proper is empty.
bool readLayerSection(ByteSource& source, const Section& s, FileFacts* f) {
  // An empty section is valid and simply means no layer facts.
  if (s.end() == s.begin()) return true;
  uint32_t infoLength = 0;
  int64_t at = 0;
  if (!readLayerInfo(s, f, &infoLength, &at)) return false;
  // The visitor can return no more than a bool, so a failed read of the count is remembered here
  // with its key and reported once the walk is over.
  bool countRead = true;
  std::string countKey;
  const auto read = [&s](int64_t from, uint8_t* out, size_t n) { return s.read(from, out, n); };
  const auto visit = [&](const uint8_t* k, int64_t dataAt, uint32_t length) {
    const std::string key = fourCc(k);
    // Every visited key is kept in file order, duplicates included; hasTaggedBlock searches this
    // list for the merged-transparency keys.
    f->taggedBlockKeys.push_back(key);
    // The count in the layer info proper has precedence: a block is consulted only when that info
    // has length 0, and only when it is long enough to hold the 2-byte count.
    if ((key == "Lr16" || key == "Lr32") && infoLength == 0 && length >= 2) {
      uint8_t count[2];
      if (!source.readAt(dataAt, count, 2)) {
        countRead = false;
        countKey = key;
        return false;
      }
      f->layerCount = int16_t(be16(count));
      f->layerCountFromBlock = true;
    }
    return true;
  };
  const SectionTailWalk w = walkLayerSectionTail(read, at, s.end(), visit);
  using End = SectionTailWalk::End;
  switch (w.end) {
    case End::kDone:
      if (!countRead)
        return fail(f, FileProblem::kTruncated, "tagged block " + countKey + " cut short");
      return true;
    case End::kTrailing:
      // Leftover bytes are noted, not refused, because everything before them has been read.
      f->notes.push_back("the layer and mask section ends in " + std::to_string(s.end() - w.at) +
                         " bytes that are no tagged block; skipped");
      return true;
    case End::kMaskCutShort:
      return fail(f, FileProblem::kTruncated, "the global layer mask info is cut short");
    case End::kMaskTooLong:
      return fail(f, FileProblem::kBadSection,
                  "the global layer mask info claims " + std::to_string(w.length) + " bytes, " +
                      std::to_string(s.end() - w.at - 4) + " left in the layer and mask section");
    case End::kBlockCutShort:
      return fail(f, FileProblem::kTruncated, "a tagged block is cut short");
    case End::kBlockTooLong:
      // The 12 bytes taken off are the block's signature, key and length, so the message compares
      // the claim with the room for data.
      return fail(f, FileProblem::kBadSection,
                  "tagged block " + fourCc(w.key) + " claims " + std::to_string(w.length) +
                      " bytes, " + std::to_string(s.end() - w.at - 12) +
                      " left in the layer and mask section");
  }
  return true;
}

}  // namespace

bool MemorySource::readAt(int64_t offset, void* out, size_t n) {
  // The sign is tested first because the casts would turn a negative offset into a huge one. The
  // room is then found by subtraction, which cannot wrap: with size_ 10 and offset 8, n may be at
  // most 2.
  if (offset < 0 || uint64_t(offset) > size_ || n > size_ - size_t(offset)) return false;
  // memcpy must not be given null pointers even for zero bytes, so an empty read skips it.
  if (n > 0) std::memcpy(out, data_ + offset, n);
  return true;
}

KernelFileSource::~KernelFileSource() {
  if (handle_ >= 0) kernelCloseFile(handle_);
}

bool KernelFileSource::open(const std::string& path, int* openErrno) {
  // Cleared first, so that an error left by some earlier call is not reported as this one's.
  errno = 0;
  handle_ = kernelOpenFile(path.c_str(), FLT_OPEN_BINARY, FLT_PERM_READ);
  if (handle_ < 0) {
    if (openErrno != nullptr) *openErrno = errno;
    return false;
  }
  std::error_code error;
  const auto bytes = std::filesystem::file_size(path, error);
  // A size that cannot be found counts as 0, and the open still succeeds.
  size_ = error ? 0 : int64_t(bytes);
  return true;
}

bool KernelFileSource::readAt(int64_t offset, void* out, size_t n) {
  // The kernel calls below take 32-bit offsets and counts, so larger values are refused here
  // before the casts could change them.
  if (handle_ < 0 || offset < 0 || offset > INT32_MAX || n > size_t(INT32_MAX)) return false;
  if (kernelSeekFile(handle_, int32_t(offset), FLT_SEEK_SET) != int32_t(offset)) return false;
  // Separates an error from a plain short read, which leaves errno at 0. readFileFacts depends on
  // this to say "cannot read" instead of calling the file truncated.
  errno = 0;
  if (kernelReadFile(handle_, out, int32_t(n)) == int32_t(n)) return true;
  if (errno != 0) readErrno_ = errno;
  return false;
}

std::string colorModeName(int16_t colorMode) {
  switch (colorMode) {
    case kModeBitmap:
      return "Bitmap";
    case kModeGrayscale:
      return "Grayscale";
    case kModeIndexed:
      return "Indexed";
    case kModeRgb:
      return "RGB";
    case kModeCmyk:
      return "CMYK";
    case kModeMultichannel:
      return "Multichannel";
    case kModeDuotone:
      return "Duotone";
    case kModeLab:
      return "Lab";
    default:
      return "mode " + std::to_string(colorMode);
  }
}

// How many leading channels hold colour; whatever follows is an extra channel. In Multichannel and
// unknown modes all channels count as colour, so extraChannels() is 0 and no transparency is
// found.
int32_t colorChannels(int16_t colorMode, int16_t channels) {
  switch (colorMode) {
    case kModeBitmap:
    case kModeGrayscale:
    case kModeIndexed:
    case kModeDuotone:
      return 1;
    case kModeRgb:
    case kModeLab:
      return 3;
    case kModeCmyk:
      return 4;
    default:
      return channels;
  }
}

// The input is 16.16 fixed point. 72 pixels per inch is stored as 4718592; dividing by 65536 gives
// 72, and by 0.0254 metres per inch 2834.6, rounded to 2835. Even the largest input gives about
// 2.6 million, which fits the result.
uint32_t pixelsPerMetre(uint32_t fixedPixelsPerInch) {
  return uint32_t(std::lround(double(fixedPixelsPerInch) / 65536.0 / 0.0254));
}

const char* transparencyReasonText(TransparencyReason reason) {
  switch (reason) {
    case TransparencyReason::kNoExtraChannel:
      return "no channel beyond the colour channels";
    case TransparencyReason::kMergedTransparency:
      return "a merged-transparency block";
    case TransparencyReason::kNegativeLayerCount:
      return "a negative layer count";
    case TransparencyReason::kAlphaIdentifier:
      return "the alpha identifiers name it";
    case TransparencyReason::kNoZeroIdentifier:
      return "the alpha identifiers name no transparency";
    case TransparencyReason::kLayers:
      return "the file has layers: the extra channels are saved selections";
    case TransparencyReason::kNoLayers:
      return "an extra channel and no layers";
  }
  return "?";
}

bool FileFacts::hasTaggedBlock(const char* key) const {
  for (const std::string& k : taggedBlockKeys)
    if (k == key) return true;
  return false;
}

int32_t FileFacts::extraChannels() const {
  const int32_t extra = int32_t(channels) - colorChannels(colorMode, channels);
  // A file may have fewer channels than its mode needs: CMYK with 3 would give -1, which counts as
  // 0.
  return extra > 0 ? extra : 0;
}

// The tests run from the strongest evidence to the weakest and the first that applies settles the
// matter, so their order is part of the rule. The channel stays -1 unless a branch names one.
void decideTransparency(FileFacts* f) {
  const int32_t colour = colorChannels(f->colorMode, f->channels);
  f->transparencyChannel = -1;
  // Tested first, so that the branches below can use index colour, the first extra channel,
  // knowing that it exists.
  if (f->extraChannels() == 0) {
    f->transparencyReason = TransparencyReason::kNoExtraChannel;
  } else if (f->hasTaggedBlock("Mtrn") || f->hasTaggedBlock("Mt16") || f->hasTaggedBlock("Mt32")) {
    f->transparencyReason = TransparencyReason::kMergedTransparency;
    f->transparencyChannel = colour;
  } else if (f->layerCount < 0) {
    f->transparencyReason = TransparencyReason::kNegativeLayerCount;
    f->transparencyChannel = colour;
  } else if (f->alphaIdentifiers) {
    // Once identifiers are present the layer count is no longer asked, even when none of them is
    // 0.
    const std::vector<uint32_t>& ids = *f->alphaIdentifiers;
    f->transparencyReason = TransparencyReason::kNoZeroIdentifier;
    // With more identifiers than extra channels the list cannot be matched to them, and no channel
    // is chosen.
    if (int64_t(ids.size()) <= f->extraChannels()) {
      for (size_t k = 0; k < ids.size(); ++k) {
        if (ids[k] == 0) {
          f->transparencyReason = TransparencyReason::kAlphaIdentifier;
          // The identifiers belong to the last channels of the file. In RGB with 5 channels, the
          // identifiers {7, 0} give 5 - 2 + 1 = 4; a lone {0} gives 5 - 1 + 0 = 4 too, not the
          // first extra channel 3. The first zero wins.
          f->transparencyChannel = int32_t(f->channels) - int32_t(ids.size()) + int32_t(k);
          break;
        }
      }
    }
  } else if (f->layerCount > 0) {
    f->transparencyReason = TransparencyReason::kLayers;
  } else {
    f->transparencyReason = TransparencyReason::kNoLayers;
    f->transparencyChannel = colour;
  }
}

namespace {

// The header's fields into f; false with the problem when the bytes are no
// PSD header this host reads.
bool readHeaderFields(ByteSource& source, FileFacts* f) {
  uint8_t bytes[kHeaderBytes];
  if (source.size() < int64_t(kHeaderBytes) || !source.readAt(0, bytes, sizeof bytes)) {
    return fail(f, FileProblem::kShortHeader, "not a PSD file (too short)");
  }
  const std::optional<PsdHeader> h = readHeader(bytes);
  // The module's words for it (failureMessage gives them too), so that the
  // commands that read the header alone say what the others say.
  if (!h) return fail(f, FileProblem::kBadSignature, "not a PSD file (bad signature or version)");
  // Assigns only the PsdHeader part of FileFacts and leaves its other members alone.
  static_cast<PsdHeader&>(*f) = *h;
  // Tested after the fields are stored, so a refused version still leaves them for the caller and
  // for decideTransparency.
  if (f->version != 1) {
    return fail(f, FileProblem::kBadVersion,
                f->version == 2 ? "not a PSD file: a large document (version 2), which is not read"
                                : "not a PSD file (version " + std::to_string(f->version) + ")");
  }
  return true;
}

// The three sections' lengths, each checked against the file, and the
// layout of the sections up to the compression word, which *scan asks for
// next.
bool readSectionLengths(ByteSource& source, FileFacts* f, SectionScanner* scanner) {
  const Section file(source, 0, source.size());
  SectionScanner& scan = *scanner;
  const char* names[3] = {"colour-mode data", "image resources", "layer and mask section"};
  uint32_t* lengths[3] = {&f->colorModeDataLength, &f->resourcesLength, &f->layerSectionLength};
  for (int k = 0; k < 3; ++k) {
    uint8_t word[4];
    // fieldAt() moves with each take(): where the second length lies depends on the first, so
    // reading and taking must alternate in this order.
    if (!file.read(scan.fieldAt(), word, 4)) {
      return fail(f, FileProblem::kTruncated,
                  std::string("truncated before the image data (in the ") + names[k] + " length)");
    }
    scan.take(word);
    const SectionLayout::Span& span = k == 0   ? scan.layout().colorModeData
                                      : k == 1 ? scan.layout().resources
                                               : scan.layout().layerSection;
    *lengths[k] = uint32_t(span.length);
    if (!file.fits(span.begin, span.length)) {
      return fail(f, FileProblem::kTruncated,
                  std::string("truncated before the image data (the ") + names[k] + " claims " +
                      std::to_string(span.length) + " bytes, " +
                      std::to_string(file.end() - span.begin) + " left in the file)");
    }
  }
  // Within the layer and mask section, which fits in the file.
  uint8_t word[4];
  // The scanner does not ask for this field in every file. When it does, it must be given the word
  // before it can move on to the compression word that readFacts reads.
  if (scan.field() == SectionScanner::Field::kLayerInfoLength) {
    if (!file.read(scan.fieldAt(), word, 4)) {
      return fail(f, FileProblem::kTruncated, "the layer info length is cut short");
    }
    scan.take(word);
  }
  return true;
}

bool readFacts(ByteSource& source, FileFacts* out) {
  FileFacts& f = *out;
  // Starts from defaults, so that nothing of an earlier file remains when the caller reuses the
  // object.
  f = FileFacts{};
  SectionScanner scan;
  if (!readHeaderFields(source, &f) || !readSectionLengths(source, &f, &scan)) return false;
  const SectionLayout::Span& resources = scan.layout().resources;
  const SectionLayout::Span& layers = scan.layout().layerSection;
  // An Indexed file's palette: the first 768 bytes of its colour-mode data,
  // as the module takes them (a shorter section holds none).
  const SectionLayout::Span& colours = scan.layout().colorModeData;
  if (f.colorMode == kModeIndexed && colours.length >= kPalettePlaneBytes) {
    f.palettePlanes.resize(kPalettePlaneBytes);
    if (!Section(source, colours.begin, colours.end())
             .read(colours.begin, f.palettePlanes.data(), kPalettePlaneBytes)) {
      // A failed read may have filled part of the buffer; clearing it leaves no half palette
      // behind.
      f.palettePlanes.clear();
      return fail(&f, FileProblem::kUnreadable, "cannot read the palette");
    }
  }
  // The resources go first, and a problem there keeps the layer section from being read, so the
  // problem reported is the earlier one in the file.
  if (!readResources(source, Section(source, resources.begin, resources.end()), &f) ||
      !readLayerSection(source, Section(source, layers.begin, layers.end()), &f)) {
    return false;
  }
  uint8_t word[2];
  if (!Section(source, 0, source.size()).read(scan.fieldAt(), word, 2)) {
    return fail(&f, FileProblem::kTruncated,
                "truncated before the image data (no compression word)");
  }
  // The word must be taken before compressionOffset is read from the layout.
  scan.take(word);
  f.compression = be16(word);
  f.compressionOffset = scan.layout().compressionOffset;
  return true;
}

}  // namespace

// *out is filled in on failure too: it holds the problem, its text and the facts read up to that
// point.
bool readFileFacts(ByteSource& source, FileFacts* out) {
  const bool read = readFacts(source, out);
  // Decided from whatever was read, also when the reader stopped early.
  decideTransparency(out);
  if (read) return true;
  // A read that failed is said as such, not as the end of the file.
  if (source.readErrno() != 0) {
    out->problem = FileProblem::kUnreadable;
    out->readErrno = source.readErrno();
    out->problemText = std::string("cannot read (") + std::strerror(source.readErrno()) + ")";
  }
  return false;
}

// Runs the resource reader alone over a block of resources held in memory. Its result is ignored
// on purpose: the answer rests on what was gathered before any damage, with the other facts at
// their defaults.
bool resourcesSayComposite(const uint8_t* data, size_t size) {
  MemorySource source(data, size);
  FileFacts facts;
  readResources(source, Section(source, 0, int64_t(size)), &facts);
  return facts.compositePresent();
}

}  // namespace psdhost
