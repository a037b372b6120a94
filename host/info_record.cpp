/*
 * Turns the description of a PSD file into two forms of output: an ordered record of typed fields,
 * which toJson() serialises, and aligned lines of text for a person. The record builders append
 * fields one after another, and that order is the order of the JSON. The text builders read the
 * same description directly, not through the record, so a fact added to one form has to be added
 * to the other as well. Strings are made valid UTF-8 as they enter a record, while the text form
 * prints names and notes as they stand.
 */
#include "host/info_record.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/colour.h"
#include "host/describe.h"
#include "host/psd_format.h"
#include "psdfilter.h"

namespace psdhost {

using psdhost::PsdDescription;

// An unlisted word keeps its number in the result, so 7 gives "unknown (7)". The callers here test
// for a negative word first and do not ask for its name.
std::string compressionName(int32_t word) {
  switch (word) {
    case psdhost::kCompressionRaw:
      return "raw";
    case psdhost::kCompressionRunLength:
      return "run-length";
    case psdhost::kCompressionZip:
      return "ZIP";
    case psdhost::kCompressionZipPrediction:
      return "ZIP with prediction";
    default:
      return "unknown (" + std::to_string(word) + ")";
  }
}

namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0: no overlong
// form, no surrogate (U+D800 to U+DFFF), nothing beyond U+10FFFF. The
// second byte's range depends on the first; the others are 80 to BF.
size_t utf8Length(const std::string& s, size_t i) {
  // Plain char may be signed, in which case 0xC2 would compare as a negative number and match none
  // of the ranges below.
  const auto c = static_cast<unsigned char>(s[i]);
  size_t n = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  // Bytes that cannot begin a sequence leave n at 0: the continuation bytes 80 to BF, C0 and C1
  // (overlong by nature), and F5 to FF. ASCII also yields 0 here, so the caller handles it
  // beforehand.
  if (c >= 0xC2 && c <= 0xDF) n = 2;
  if (c >= 0xE0 && c <= 0xEF) n = 3;
  if (c >= 0xF0 && c <= 0xF4) n = 4;
  if (c == 0xE0) low = 0xA0;   // below: overlong
  if (c == 0xED) high = 0x9F;  // above: surrogates
  if (c == 0xF0) low = 0x90;   // below: overlong
  if (c == 0xF4) high = 0x8F;  // above: beyond U+10FFFF
  // Has to come before s[i + 1] is read. A string ending in E2 82 is cut short: n is 3, i + 3 lies
  // past the end, and the result is 0.
  if (n == 0 || i + n > s.size()) return 0;
  const auto second = static_cast<unsigned char>(s[i + 1]);
  // ED A0 80 would encode U+D800: high is 9F for ED, A0 lies above it, and the sequence is
  // rejected.
  if (second < low || second > high) return 0;
  for (size_t k = 2; k < n; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  return n;
}

}  // namespace

// Replaces one bad byte at a time and resumes at the very next one, so valid text after damage
// survives. E2 82 41 becomes two U+FFFD and "A": E2 fails because 41 is no continuation byte, 82
// cannot begin a sequence, and 41 is ASCII. Valid input comes back unchanged, so cleaning a string
// twice does no harm.
std::string validUtf8(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += char(c);
      ++i;
    } else if (const size_t n = utf8Length(s, i)) {
      out.append(s, i, n);
      i += n;
    } else {
      out += "\xEF\xBF\xBD";  // U+FFFD
      ++i;
    }
  }
  return out;
}

std::string jsonString(const std::string& s) {
  const std::string valid = validUtf8(s);
  std::string out = "\"";
  for (const char ch : valid) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

// Appends without looking for an equal key, so adding a key twice yields two fields. Callers fill
// in the value through the returned reference at once and do not hold it across another add().
InfoField& InfoRecord::add(std::string key, InfoField::Kind kind) {
  InfoField& f = fields_.emplace_back();
  f.key = std::move(key);
  f.kind = kind;
  return f;
}

InfoRecord& InfoRecord::flag(std::string key, bool value) {
  add(std::move(key), InfoField::Kind::kFlag).flag = value;
  return *this;
}

InfoRecord& InfoRecord::integer(std::string key, int64_t value) {
  add(std::move(key), InfoField::Kind::kInteger).integer = value;
  return *this;
}

InfoRecord& InfoRecord::number(std::string key, double value) {
  // Kept as written, so that every reader of the record gets the same value.
  char buf[40];
  // Rounds to ten significant digits and reads the result back: 1/3 is stored as 0.3333333333.
  // toJson() prints with the same format, so the JSON shows exactly the stored value.
  std::snprintf(buf, sizeof buf, "%.10g", value);
  add(std::move(key), InfoField::Kind::kNumber).number = std::strtod(buf, nullptr);
  return *this;
}

InfoRecord& InfoRecord::text(std::string key, const std::string& value) {
  add(std::move(key), InfoField::Kind::kText).text = validUtf8(value);
  return *this;
}

// An empty list still makes a field, written as []; a caller that wants the key left out tests for
// that first.
InfoRecord& InfoRecord::texts(std::string key, const std::vector<std::string>& values) {
  InfoField& f = add(std::move(key), InfoField::Kind::kTexts);
  for (const std::string& v : values) f.texts.push_back(validUtf8(v));
  return *this;
}

// The nested record is moved into a shared, constant object: copies of the outer record share it,
// and it cannot be altered through them.
InfoRecord& InfoRecord::record(std::string key, InfoRecord value) {
  add(std::move(key), InfoField::Kind::kRecord).record =
      std::make_shared<const InfoRecord>(std::move(value));
  return *this;
}

std::string toJson(const InfoRecord& record) {
  std::string out = "{";
  for (const InfoField& f : record.fields()) {
    // Before the first field out holds just the opening brace, so a size above 1 means a separator
    // is due. An empty record gives {}.
    if (out.size() > 1) out += ", ";
    out += jsonString(f.key) + ": ";
    switch (f.kind) {
      case InfoField::Kind::kFlag:
        out += f.flag ? "true" : "false";
        break;
      case InfoField::Kind::kInteger:
        out += std::to_string(f.integer);
        break;
      case InfoField::Kind::kNumber: {
        char buf[40];
        std::snprintf(buf, sizeof buf, "%.10g", f.number);
        out += buf;
        break;
      }
      case InfoField::Kind::kText:
        out += jsonString(f.text);
        break;
      case InfoField::Kind::kTexts:
        out += "[";
        for (size_t k = 0; k < f.texts.size(); ++k)
          out += (k == 0 ? "" : ", ") + jsonString(f.texts[k]);
        out += "]";
        break;
      case InfoField::Kind::kRecord:
        // Recurses into the nested record, whose pointer record() sets along with this kind.
        out += toJson(*f.record);
        break;
    }
  }
  return out + "}";
}

namespace {

// A negative channel means no transparency. Channels count from 0, so the first four are 0 to 3
// and channel 4 already gets the added remark.
std::string transparencyText(const psdhost::FileFacts& f) {
  const char* why = psdhost::transparencyReasonText(f.transparencyReason);
  if (f.transparencyChannel < 0) return std::string("none (") + why + ")";
  std::string text = "channel " + std::to_string(f.transparencyChannel) + " (" + why + ")";
  if (f.transparencyChannel >= 4) text += ", beyond the four channels the module reads";
  return text;
}

// What the file's own description says, added to r.
void addFacts(const FileFacts& f, InfoRecord* r) {
  // Keys with nothing to tell are left out, not written as null: transparencyChannel,
  // extraChannelNames, transparentIndex, resolution, colours and notes. A reader has to allow for
  // their absence. profileBytes is written regardless, as 0 without a profile.
  r->flag("transparency", f.transparencyChannel >= 0);
  if (f.transparencyChannel >= 0) r->integer("transparencyChannel", f.transparencyChannel);
  r->text("transparencyReason", transparencyReasonText(f.transparencyReason));
  r->flag("composite", f.compositePresent());
  r->integer("layers", f.layerCount);
  r->integer("extraChannels", f.extraChannels());
  if (!f.alphaNames.empty()) r->texts("extraChannelNames", f.alphaNames);
  if (f.transparentIndex) r->integer("transparentIndex", *f.transparentIndex);
  r->integer("profileBytes", int64_t(f.iccProfile.size()));
  if (f.resolution) {
    InfoRecord resolution;
    // The stored resolution is 16.16 fixed point: 4718592 / 65536 is 72 pixels per inch.
    // pixelsPerMetre() takes the raw stored value, not the quotient.
    resolution.number("x", f.resolution->horizontal / 65536.0)
        .number("y", f.resolution->vertical / 65536.0)
        .text("unit", "pixels per inch")
        .integer("pixelsPerMetreX", pixelsPerMetre(f.resolution->horizontal))
        .integer("pixelsPerMetreY", pixelsPerMetre(f.resolution->vertical));
    r->record("resolution", std::move(resolution));
  }
  const ColourPlan plan = colourPlan(f);
  if (!plan.notes.empty()) r->texts("colours", plan.notes);
  if (!f.notes.empty()) r->texts("notes", f.notes);
}

// The compression word and its meaning, when the file gets that far.
void addFileCompression(const FileFacts& f, InfoRecord* r) {
  // A negative word leaves out both keys, so a reader can tell "no word" from an unknown one.
  if (f.compression < 0) return;
  r->integer("compressionWord", f.compression);
  r->text("fileCompression", compressionName(f.compression));
}

// Each label is padded to 18 characters so that the values line up with those of headerText() and
// the callers' own lines; a new label has to keep that width.
std::string factsText(const psdhost::FileFacts& f) {
  std::string t;
  t += "  transparency    " + transparencyText(f) + "\n";
  t += std::string("  composite       ") +
       (f.compositePresent() ? "yes" : "no (the file was saved without one)") + "\n";
  t += "  layers          " + std::to_string(f.layerCount) + "\n";
  std::string extra = std::to_string(f.extraChannels());
  if (!f.alphaNames.empty()) {
    extra += " (";
    for (size_t k = 0; k < f.alphaNames.size(); ++k) {
      extra += (k == 0 ? "" : ", ") + f.alphaNames[k];
    }
    extra += ")";
  }
  t += "  extra channels  " + extra + "\n";
  if (f.transparentIndex) {
    t += "  transparent     palette entry " + std::to_string(*f.transparentIndex) + "\n";
  }
  t += "  colour profile  " +
       (f.iccProfile.empty() ? std::string("none")
                             : std::to_string(f.iccProfile.size()) + " bytes") +
       "\n";
  if (f.resolution) {
    char buf[120];
    // The line is left without its newline, because the ending depends on the test below.
    std::snprintf(buf, sizeof buf, "  resolution      %.10g x %.10g pixels per inch",
                  f.resolution->horizontal / 65536.0, f.resolution->vertical / 65536.0);
    t += buf;
    // Some writers store 1 (1/65536 pixel per inch) for "not set".
    const bool kept = psdhost::pixelsPerMetre(f.resolution->horizontal) != 0 &&
                      psdhost::pixelsPerMetre(f.resolution->vertical) != 0;
    // One direction that comes to zero pixels per metre is enough for the remark, even if the
    // other is usable.
    t += kept ? "\n" : " (under one pixel per metre: not written to a PNG)\n";
  } else {
    t += "  resolution      none\n";
  }
  for (const std::string& note : colourPlan(f).notes) t += "  colours         " + note + "\n";
  for (const std::string& note : f.notes) t += "  note            " + note + "\n";
  return t;
}

// The header's colour mode, depth and channel count, as lines of text.
std::string headerText(int16_t colorMode, int16_t depth, int16_t channels) {
  return "  colour mode     " + psdhost::colorModeName(colorMode) + "\n" + "  depth           " +
         std::to_string(depth) + " bit" + (depth == 1 ? "" : "s") + " per channel\n" +
         "  channels        " + std::to_string(channels) + "\n";
}

}  // namespace

// Sizes and "compression" come from the module's info, while colour mode, depth, channels and
// "fileCompression" come from the file's own facts. The two compression entries can therefore
// differ.
InfoRecord describedRecord(const std::string& file, const PsdDescription& d) {
  const FilterFileInfo& info = d.info;
  const FileFacts& f = d.file;
  InfoRecord r;
  // The strnlen bound stops at the end of the info.compression array even if no terminator is
  // found there.
  r.text("file", file)
      .integer("width", info.width)
      .integer("height", info.height)
      .integer("bitsPerPixel", info.bitsPerPixel)
      .integer("imageSize", info.imageSize)
      .text("compression",
            std::string(info.compression, strnlen(info.compression, sizeof info.compression)));
  addFileCompression(f, &r);
  r.text("colorMode", colorModeName(f.colorMode))
      .integer("depth", f.depth)
      .integer("channels", f.channels);
  addFacts(f, &r);
  return r;
}

std::string describedText(const PsdDescription& d) {
  const FilterFileInfo& info = d.info;
  const psdhost::FileFacts& f = d.file;
  char buf[400];
  std::string t;
  // The casts match the arguments to %d, which a variadic call does not convert by itself. An
  // unpacked size of 0 with positive width and height is shown as "0 bytes (too large)"; with a
  // zero dimension the 0 stands alone.
  std::snprintf(buf, sizeof buf,
                "  width           %d\n  height          %d\n  bits per pixel  %d\n"
                "  unpacked size   %d bytes%s\n",
                int(info.width), int(info.height), int(info.bitsPerPixel), int(info.imageSize),
                info.imageSize == 0 && info.width > 0 && info.height > 0 ? " (too large)" : "");
  t += buf;
  if (f.compression < 0) {
    t += std::string("  compression     ") + info.compression + "\n";
  } else {
    t += std::string("  compression     ") + info.compression + " (the file says " +
         compressionName(f.compression) + ")\n";
  }
  return t + headerText(d.file.colorMode, d.file.depth, d.file.channels) + factsText(f);
}

// Width and height are taken from the file's facts, not from d.info as in describedRecord(), and
// the module's bitsPerPixel, imageSize and compression are left out. The "refused" key marks this
// kind of record.
InfoRecord refusedRecord(const std::string& file, const PsdDescription& d,
                         const std::string& refusal, int32_t code) {
  const FileFacts& f = d.file;
  InfoRecord r;
  r.text("file", file)
      .integer("width", f.width)
      .integer("height", f.height)
      .text("colorMode", colorModeName(f.colorMode))
      .integer("depth", f.depth)
      .integer("channels", f.channels);
  addFileCompression(f, &r);
  addFacts(f, &r);
  r.text("refused", refusal).integer("result", code);
  return r;
}

// Carries no description at all. "error" here, "refused" in refusedRecord() and neither in
// describedRecord() let a reader tell the three outcomes apart.
InfoRecord failedRecord(const std::string& file, const std::string& error, int32_t code) {
  InfoRecord r;
  r.text("file", file).text("error", error).integer("result", code);
  return r;
}

// Uses the file's facts alone, as refusedRecord() does, and closes with the refusal. The numeric
// result code appears in the record but not in this text.
std::string refusedText(const PsdDescription& d, const std::string& refusal) {
  const psdhost::FileFacts& f = d.file;
  std::string t = "  width           " + std::to_string(f.width) + "\n" + "  height          " +
                  std::to_string(f.height) + "\n" + headerText(f.colorMode, f.depth, f.channels);
  if (f.compression >= 0) {
    t += "  compression     the file says " + compressionName(f.compression) + "\n";
  }
  return t + factsText(f) + "  the module      refuses it: " + refusal + "\n";
}

}  // namespace psdhost
