// psdtool info: what the module reports about each file, as text or JSON.
#include <cerrno>
#include <cstdio>
#include <cstring>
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

// What the header and resources of a file that the module refuses say, as
// JSON members after "file".
std::string refusedJson(const psdhost::FileFacts& f) {
  std::string out =
      ", \"width\": " + std::to_string(f.width) + ", \"height\": " + std::to_string(f.height) +
      ", \"colorMode\": " + jsonString(modeName(f.colorMode)) +
      ", \"depth\": " + std::to_string(f.depth) + ", \"channels\": " + std::to_string(f.channels);
  if (f.compression >= 0) {
    out += ", \"compressionWord\": " + std::to_string(f.compression) +
           ", \"fileCompression\": " + jsonString(compressionName(f.compression));
  }
  if (f.resolution) {
    char text[64];
    std::snprintf(text, sizeof text, "[%.10g, %.10g]", f.resolution->horizontal / 65536.0,
                  f.resolution->vertical / 65536.0);
    out += std::string(", \"resolution\": ") + text;
  }
  out += ", \"iccProfileBytes\": " + std::to_string(f.iccProfile.size()) +
         ", \"layers\": " + std::to_string(f.layerCount);
  return out;
}

// The same as text, the refusal last.
void printRefused(const psdhost::FileFacts& f, const std::string& refusal) {
  std::printf("  width           %d\n", int(f.width));
  std::printf("  height          %d\n", int(f.height));
  std::printf("  colour mode     %s\n", modeName(f.colorMode).c_str());
  std::printf("  depth           %d bit%s per channel\n", int(f.depth), f.depth == 1 ? "" : "s");
  std::printf("  channels        %d\n", int(f.channels));
  if (f.compression >= 0) {
    std::printf("  compression     the file says %s\n", compressionName(f.compression).c_str());
  }
  if (f.resolution) {
    std::printf("  resolution      %g x %g pixels per inch\n", f.resolution->horizontal / 65536.0,
                f.resolution->vertical / 65536.0);
  }
  if (!f.iccProfile.empty()) {
    std::printf("  colour profile  %zu bytes\n", f.iccProfile.size());
  }
  std::printf("  layers          %d\n", int(f.layerCount));
  std::printf("  the module      refuses it: %s\n", refusal.c_str());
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
    InputCopy copy;
    std::string path = file;
    std::string error;
    PsdDescription d;
    int32_t code = FLT_OK;
    int fileStatus = kExitOk;
    if (InputCopy::needed(file)) {
      // Only what describing the file needs is read of standard input or
      // a pipe: not the image data.
      fileStatus = copyInput(file, InputCopy::Extent::kDescription, &copy, &error);
      if (fileStatus == kExitOk) {
        path = copy.path();
      } else {
        code = FLT_E_OPEN;
      }
    }
    // A PSD file whose colour mode the module refuses (CMYK, Lab,
    // Multichannel, Duotone) is still described from its own header and
    // resources, with the refusal beside it: not a failure.
    bool refused = false;
    if (code == FLT_OK) {
      code = psdhost::describePsd(*module, path, &d);
      if (code != FLT_OK) {
        error = psdFailure(code, d, path);
        refused = code == FLT_E_COLOR_MODE && d.file.problem == psdhost::FileProblem::kNone;
        if (!refused) {
          fail(name, error);
          fileStatus = kExitInput;
        }
      }
    }
    if (status == kExitOk) status = fileStatus;
    if (refused) {
      if (o.json) {
        json += i == 0 ? "\n  {" : ",\n  {";
        json += "\"file\": " + jsonString(file) + refusedJson(d.file) +
                ", \"refused\": " + jsonString(error) + ", \"result\": " + std::to_string(code) +
                "}";
      } else {
        std::printf("%s%s:\n", i == 0 ? "" : "\n", name.c_str());
        printRefused(d.file, error);
      }
      continue;
    }
    const FilterFileInfo& info = d.info;
    const PsdProbe probe = code == FLT_OK ? probePsd(path) : PsdProbe{};
    const std::string fileCompression =
        probe.compressionWord >= 0 ? compressionName(probe.compressionWord) : "";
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
                     : ", \"compressionWord\": " + std::to_string(probe.compressionWord) +
                           ", \"fileCompression\": " + jsonString(fileCompression)) +
                ", \"colorMode\": " + jsonString(modeName(d.colorMode)) +
                ", \"depth\": " + std::to_string(d.depth) +
                ", \"channels\": " + std::to_string(d.channels);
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
      std::printf("  colour mode     %s\n", modeName(d.colorMode).c_str());
      std::printf("  depth           %d bit%s per channel\n", int(d.depth),
                  d.depth == 1 ? "" : "s");
      std::printf("  channels        %d\n", int(d.channels));
    }
  }
  if (o.json) std::printf("%s\n]\n", json.c_str());
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "psdtool: stdout: write error (%s)\n", std::strerror(errno));
    return kExitOutput;
  }
  return status;
}

}  // namespace psdtool
