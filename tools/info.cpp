// psdtool info: what the module reports about each file, as text or JSON.
#include <cstdio>
#include <string>

#include "host/describe.h"
#include "host/load.h"
#include "psdfilter.h"
#include "tools/command.h"
#include "tools/files.h"
#include "tools/psd_probe.h"

namespace psdtool {

using psdhost::PsdDescription;
using psdhost::PsdModule;

namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0.
size_t utf8Length(const std::string& s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  size_t n = 0;
  if (c >= 0xC2 && c <= 0xDF) n = 2;
  if (c >= 0xE0 && c <= 0xEF) n = 3;
  if (c >= 0xF0 && c <= 0xF4) n = 4;
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  return n;
}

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

// The fields of the file's own description, as ", \"name\": value" pairs.
std::string describeJson(const psdhost::FileFacts& f) {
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
    char buf[160];
    std::snprintf(buf, sizeof buf,
                  ", \"resolution\": {\"x\": %.4g, \"y\": %.4g, \"unit\": \"pixels per inch\", "
                  "\"pixelsPerMetreX\": %u, \"pixelsPerMetreY\": %u}",
                  f.resolution->horizontal / 65536.0, f.resolution->vertical / 65536.0,
                  unsigned(psdhost::pixelsPerMetre(f.resolution->horizontal)),
                  unsigned(psdhost::pixelsPerMetre(f.resolution->vertical)));
    j += buf;
  }
  if (!f.notes.empty()) j += ", \"notes\": " + namesJson(f.notes);
  return j;
}

// The same as lines of text.
std::string describeText(const psdhost::FileFacts& f) {
  std::string t;
  t += "  transparency    " + transparencyText(f) + "\n";
  t += std::string("  composite       ") +
       (f.compositePresent() ? "yes" : "no (the file was saved without one)") + "\n";
  t += "  layers          " + std::to_string(f.layerCount) + "\n";
  std::string extra = std::to_string(f.extraChannels());
  if (!f.alphaNames.empty()) {
    extra += " (";
    for (size_t k = 0; k < f.alphaNames.size(); ++k)
      extra += (k == 0 ? "" : ", ") + f.alphaNames[k];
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
    std::snprintf(buf, sizeof buf, "  resolution      %.4g x %.4g pixels per inch\n",
                  f.resolution->horizontal / 65536.0, f.resolution->vertical / 65536.0);
    t += buf;
  } else {
    t += "  resolution      none\n";
  }
  for (const std::string& note : f.notes) t += "  note            " + note + "\n";
  return t;
}

}  // namespace

int runInfo(const Options& o) {
  if (o.files.empty()) return usageError("info: no FILE given");
  std::unique_ptr<PsdModule> module = loadModule(o);
  if (!module) return kExitModule;
  int status = kExitOk;
  std::string json = "[";
  for (size_t i = 0; i < o.files.size(); ++i) {
    const std::string& file = o.files[i];
    const std::string name = displayName(file);
    StdinCopy copy;
    std::string path = file;
    std::string error;
    PsdDescription d;
    int32_t code = FLT_OK;
    if (file == "-") {
      if (copy.create(&error)) {
        path = copy.path();
      } else {
        code = FLT_E_OPEN;
        error = "cannot read standard input (" + error + ")";
      }
    }
    if (code == FLT_OK) {
      code = psdhost::describePsd(*module, path, &d);
      if (code != FLT_OK) error = psdFailure(code, d);
    }
    if (code != FLT_OK) {
      fail(name, error);
      status = kExitInput;
    }
    const FilterFileInfo& info = d.info;
    const psdhost::FileFacts& f = d.file;
    const std::string fileCompression = f.compression >= 0 ? compressionName(f.compression) : "";
    if (o.json) {
      json += i == 0 ? "\n  {" : ",\n  {";
      json += "\"file\": " + jsonString(file);
      if (code != FLT_OK) {
        json += ", \"error\": " + jsonString(error) + ", \"result\": " + std::to_string(code);
      } else {
        json += ", \"width\": " + std::to_string(info.width) +
                ", \"height\": " + std::to_string(info.height) +
                ", \"bitsPerPixel\": " + std::to_string(info.bitsPerPixel) +
                ", \"imageSize\": " + std::to_string(info.imageSize) +
                ", \"compression\": " + jsonString(info.compression) +
                (fileCompression.empty()
                     ? std::string()
                     : ", \"compressionWord\": " + std::to_string(f.compression) +
                           ", \"fileCompression\": " + jsonString(fileCompression)) +
                ", \"colorMode\": " + jsonString(psdhost::colorModeName(d.colorMode)) +
                ", \"depth\": " + std::to_string(d.depth) +
                ", \"channels\": " + std::to_string(d.channels) + describeJson(f);
      }
      json += "}";
    } else if (code == FLT_OK) {
      std::printf("%s%s:\n", i == 0 ? "" : "\n", name.c_str());
      std::printf("  width           %d\n", int(info.width));
      std::printf("  height          %d\n", int(info.height));
      std::printf("  bits per pixel  %d\n", int(info.bitsPerPixel));
      std::printf("  unpacked size   %d bytes%s\n", int(info.imageSize),
                  info.imageSize == 0 && info.width > 0 && info.height > 0 ? " (too large)" : "");
      if (fileCompression.empty()) {
        std::printf("  compression     %s\n", info.compression);
      } else {
        std::printf("  compression     %s (the file says %s)\n", info.compression,
                    fileCompression.c_str());
      }
      std::printf("  colour mode     %s\n", psdhost::colorModeName(d.colorMode).c_str());
      std::printf("  depth           %d bit%s per channel\n", int(d.depth),
                  d.depth == 1 ? "" : "s");
      std::printf("  channels        %d\n", int(d.channels));
      std::fputs(describeText(f).c_str(), stdout);
    }
  }
  if (o.json) std::printf("%s\n]\n", json.c_str());
  if (std::fflush(stdout) != 0) {
    std::fprintf(stderr, "psdtool: cannot write to standard output\n");
    return kExitOutput;
  }
  return status;
}

}  // namespace psdtool
