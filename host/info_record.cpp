#include "host/info_record.h"

#include <cstdio>
#include <string>
#include <vector>

#include "host/colour.h"
#include "host/describe.h"
#include "host/psd_format.h"
#include "psdfilter.h"

namespace psdhost {

using psdhost::PsdDescription;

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
  const auto c = static_cast<unsigned char>(s[i]);
  size_t n = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) n = 2;
  if (c >= 0xE0 && c <= 0xEF) n = 3;
  if (c >= 0xF0 && c <= 0xF4) n = 4;
  if (c == 0xE0) low = 0xA0;   // below: overlong
  if (c == 0xED) high = 0x9F;  // above: surrogates
  if (c == 0xF0) low = 0x90;   // below: overlong
  if (c == 0xF4) high = 0x8F;  // above: beyond U+10FFFF
  if (n == 0 || i + n > s.size()) return 0;
  const auto second = static_cast<unsigned char>(s[i + 1]);
  if (second < low || second > high) return 0;
  for (size_t k = 2; k < n; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  return n;
}

}  // namespace

// A JSON string: control characters escaped, bytes that are not UTF-8 (a
// file name in another encoding) replaced by U+FFFD, so the output always
// parses.
std::string jsonString(const std::string& s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
      ++i;
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
      ++i;
    } else if (c < 0x80) {
      out += char(c);
      ++i;
    } else if (const size_t n = utf8Length(s, i)) {
      out.append(s, i, n);
      i += n;
    } else {
      out += "\\ufffd";
      ++i;
    }
  }
  return out + "\"";
}

namespace {

std::string transparencyText(const psdhost::FileFacts& f) {
  const char* why = psdhost::transparencyReasonText(f.transparencyReason);
  if (f.transparencyChannel < 0) return std::string("none (") + why + ")";
  std::string text = "channel " + std::to_string(f.transparencyChannel) + " (" + why + ")";
  if (f.transparencyChannel >= 4) text += ", beyond the four channels the module reads";
  return text;
}

std::string namesJson(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t k = 0; k < names.size(); ++k) out += (k == 0 ? "" : ", ") + jsonString(names[k]);
  return out + "]";
}

}  // namespace

std::string factsJson(const psdhost::FileFacts& f) {
  std::string j;
  j += ", \"transparency\": " + std::string(f.transparencyChannel >= 0 ? "true" : "false");
  if (f.transparencyChannel >= 0) {
    j += ", \"transparencyChannel\": " + std::to_string(f.transparencyChannel);
  }
  j += ", \"transparencyReason\": " +
       jsonString(psdhost::transparencyReasonText(f.transparencyReason));
  j += ", \"composite\": " + std::string(f.compositePresent() ? "true" : "false");
  j += ", \"layers\": " + std::to_string(f.layerCount);
  j += ", \"extraChannels\": " + std::to_string(f.extraChannels());
  if (!f.alphaNames.empty()) j += ", \"extraChannelNames\": " + namesJson(f.alphaNames);
  if (f.transparentIndex) j += ", \"transparentIndex\": " + std::to_string(*f.transparentIndex);
  j += ", \"profileBytes\": " + std::to_string(f.iccProfile.size());
  if (f.resolution) {
    char buf[200];
    std::snprintf(buf, sizeof buf,
                  ", \"resolution\": {\"x\": %.10g, \"y\": %.10g, \"unit\": \"pixels per inch\", "
                  "\"pixelsPerMetreX\": %u, \"pixelsPerMetreY\": %u}",
                  f.resolution->horizontal / 65536.0, f.resolution->vertical / 65536.0,
                  unsigned(psdhost::pixelsPerMetre(f.resolution->horizontal)),
                  unsigned(psdhost::pixelsPerMetre(f.resolution->vertical)));
    j += buf;
  }
  const ColourPlan plan = colourPlan(f);
  if (!plan.notes.empty()) j += ", \"colours\": " + namesJson(plan.notes);
  if (!f.notes.empty()) j += ", \"notes\": " + namesJson(f.notes);
  return j;
}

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
    std::snprintf(buf, sizeof buf, "  resolution      %.10g x %.10g pixels per inch",
                  f.resolution->horizontal / 65536.0, f.resolution->vertical / 65536.0);
    t += buf;
    // Some writers store 1 (1/65536 pixel per inch) for "not set".
    const bool kept = psdhost::pixelsPerMetre(f.resolution->horizontal) != 0 &&
                      psdhost::pixelsPerMetre(f.resolution->vertical) != 0;
    t += kept ? "\n" : " (under one pixel per metre: not written to a PNG)\n";
  } else {
    t += "  resolution      none\n";
  }
  for (const std::string& note : colourPlan(f).notes) t += "  colours         " + note + "\n";
  for (const std::string& note : f.notes) t += "  note            " + note + "\n";
  return t;
}

namespace {

// The compression word and its meaning, when the file gets that far.
std::string fileCompressionJson(const psdhost::FileFacts& f) {
  if (f.compression < 0) return "";
  return ", \"compressionWord\": " + std::to_string(f.compression) +
         ", \"fileCompression\": " + jsonString(compressionName(f.compression));
}

// The header's colour mode, depth and channel count, as lines of text.
std::string headerText(int16_t colorMode, int16_t depth, int16_t channels) {
  return "  colour mode     " + psdhost::colorModeName(colorMode) + "\n" + "  depth           " +
         std::to_string(depth) + " bit" + (depth == 1 ? "" : "s") + " per channel\n" +
         "  channels        " + std::to_string(channels) + "\n";
}

}  // namespace

std::string describedJson(const PsdDescription& d) {
  const FilterFileInfo& info = d.info;
  const psdhost::FileFacts& f = d.file;
  std::string j = ", \"width\": " + std::to_string(info.width) +
                  ", \"height\": " + std::to_string(info.height) +
                  ", \"bitsPerPixel\": " + std::to_string(info.bitsPerPixel) +
                  ", \"imageSize\": " + std::to_string(info.imageSize) +
                  ", \"compression\": " + jsonString(info.compression) + fileCompressionJson(f);
  j += ", \"colorMode\": " + jsonString(psdhost::colorModeName(d.file.colorMode)) +
       ", \"depth\": " + std::to_string(d.file.depth) +
       ", \"channels\": " + std::to_string(d.file.channels);
  return j + factsJson(f);
}

std::string describedText(const PsdDescription& d) {
  const FilterFileInfo& info = d.info;
  const psdhost::FileFacts& f = d.file;
  char buf[400];
  std::string t;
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

std::string refusedJson(const PsdDescription& d, const std::string& refusal, int32_t code) {
  const psdhost::FileFacts& f = d.file;
  std::string out =
      ", \"width\": " + std::to_string(f.width) + ", \"height\": " + std::to_string(f.height) +
      ", \"colorMode\": " + jsonString(psdhost::colorModeName(f.colorMode)) +
      ", \"depth\": " + std::to_string(f.depth) + ", \"channels\": " + std::to_string(f.channels);
  return out + fileCompressionJson(f) + factsJson(f) + ", \"refused\": " + jsonString(refusal) +
         ", \"result\": " + std::to_string(code);
}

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
