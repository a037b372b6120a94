// psdtool: describes PSD files and converts between PSD and PNG through the
// PSD module, which it loads at run time like any host loads a plug-in.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "host/bitmap.h"
#include "host/load.h"
#include "host/module.h"
#include "host/result.h"
#include "host/save.h"
#include "psdfilter.h"
#include "tools/files.h"
#include "tools/png_io.h"
#include "tools/progress.h"

#ifndef PSDTOOL_VERSION
#define PSDTOOL_VERSION "0.0.0"
#endif

namespace psdtool {
namespace {

using psdhost::Bitmap;
using psdhost::PsdDescription;
using psdhost::PsdModule;

// Exit codes.
constexpr int kExitOk = 0;
constexpr int kExitInternal = 1;  // out of memory or another unexpected failure
constexpr int kExitUsage = 2;     // bad command line
constexpr int kExitInput = 3;     // an input file is missing, unreadable or not supported
constexpr int kExitOutput = 4;    // the output could not be written
constexpr int kExitModule = 5;    // the PSD module could not be loaded

constexpr const char* kUsage =
    "Usage: psdtool [OPTIONS] COMMAND [ARGS]\n"
    "\n"
    "Describes PSD (Photoshop) files and converts between PSD and PNG through\n"
    "the PSD module libpsdfilter.\n"
    "\n"
    "Commands:\n"
    "  info FILE... [--json]                  what the module reports about each file\n"
    "  topng IN.psd OUT.png [--level 0-9]     convert a PSD file to PNG\n"
    "  frompng IN.png OUT.psd [--bits 1|8|24] convert a PNG file to PSD\n"
    "\n"
    "A file name of - means standard input or standard output.\n"
    "\n"
    "Options:\n"
    "  --module PATH   the PSD module to load (default: $PSDFILTER_MODULE, else\n"
    "                  libpsdfilter.so next to psdtool, one folder up or in ../lib)\n"
    "  -q, --quiet     no progress bar and no warnings\n"
    "  -h, --help      this help; 'psdtool COMMAND --help' for one command\n"
    "  --version       the version\n"
    "\n"
    "Exit status: 0 success, 1 internal failure, 2 usage error, 3 unreadable or\n"
    "unsupported input, 4 output not written, 5 the module cannot be loaded.\n";

constexpr const char* kInfoUsage =
    "Usage: psdtool info FILE... [--json]\n"
    "\n"
    "Prints, for each PSD file, what the module's information query reports\n"
    "(width, height, bits per pixel, unpacked size, compression) and the colour\n"
    "mode, depth and channel count of its header. --json prints one JSON array\n"
    "with an object per file; a file that cannot be described gets an object\n"
    "with \"error\". The exit status is 3 when any file failed.\n";

constexpr const char* kToPngUsage =
    "Usage: psdtool topng IN.psd OUT.png [--level 0-9]\n"
    "\n"
    "Loads IN.psd through the module and writes OUT.png:\n"
    "  Bitmap            1-bit grey PNG\n"
    "  Grayscale         8-bit grey PNG (16-bit files: 16-bit grey)\n"
    "  Indexed           palette PNG\n"
    "  RGB, 3 channels   RGB PNG (16-bit files: 16-bit RGB)\n"
    "  RGB, 4 or more    RGBA PNG, the fourth channel as alpha\n"
    "Only the merged image is read; layers are not. OUT.png appears only when\n"
    "complete.\n"
    "  --level N   zlib's compression level instead of the default run-length\n"
    "              coding, which suits photographs best: 9 for the smallest file\n"
    "              from screenshots and drawings, 0 for none at all\n";

constexpr const char* kFromPngUsage =
    "Usage: psdtool frompng IN.png OUT.psd [--bits 1|8|24]\n"
    "\n"
    "Reads IN.png and saves it through the module as a run-length coded PSD file.\n"
    "Default bits: 1 for a 1-bit grey PNG (Bitmap), 8 for grey (Grayscale) and\n"
    "palette (Indexed) PNGs, 24 for RGB (RGB). Alpha is dropped with a warning.\n"
    "  --bits 1    grey level 128 and above is white, below it black\n"
    "  --bits 8    grey stays grey; RGB becomes Grayscale when every pixel is\n"
    "              grey, Indexed when it has at most 256 colours, else refused\n"
    "  --bits 24   RGB\n"
    "OUT.psd appears only when complete.\n";

struct Options {
  std::string modulePath;
  bool quiet = false;
  bool json = false;
  int bits = 0;  // 0: follow the source
  int pngLevel = kPngRunLength;
  std::string command;
  std::vector<std::string> files;
};

int usageError(const std::string& message) {
  std::fprintf(stderr, "psdtool: %s\nTry 'psdtool --help'.\n", message.c_str());
  return kExitUsage;
}

void fail(const std::string& file, const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", file.c_str(), message.c_str());
}

std::string displayName(const std::string& file) {
  return file == "-" ? "stdin" : file;
}

std::unique_ptr<PsdModule> loadModule(const Options& o) {
  const std::string path = psdhost::findModule(o.modulePath);
  std::string error;
  std::unique_ptr<PsdModule> m = PsdModule::load(path, &error);
  if (!m) {
    std::fprintf(stderr,
                 "psdtool: cannot load the PSD module: %s\n"
                 "(set PSDFILTER_MODULE or use --module PATH)\n",
                 error.c_str());
  }
  return m;
}

// The message for a failed describe or load of a PSD file.
std::string psdFailure(int32_t code, const PsdDescription& d,
                       psdhost::Operation operation = psdhost::Operation::kInfo) {
  if (code == FLT_E_OPEN && d.openErrno != 0) {
    return std::string("cannot open (") + std::strerror(d.openErrno) + ")";
  }
  if (code == psdhost::kHostUnsupportedLayout) {
    return "unsupported PSD layout (" + psdhost::colorModeName(d.colorMode) + ", depth " +
           std::to_string(d.depth) + ", " + std::to_string(d.channels) + " channel" +
           (d.channels == 1 ? "" : "s") + ")";
  }
  return psdhost::resultMessage(code, operation);
}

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

// ---- info ------------------------------------------------------------------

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
                ", \"colorMode\": " + jsonString(psdhost::colorModeName(d.colorMode)) +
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
      std::printf("  compression     %s\n", info.compression);
      std::printf("  colour mode     %s\n", psdhost::colorModeName(d.colorMode).c_str());
      std::printf("  depth           %d bit%s per channel\n", int(d.depth),
                  d.depth == 1 ? "" : "s");
      std::printf("  channels        %d\n", int(d.channels));
    }
  }
  if (o.json) std::printf("%s\n]\n", json.c_str());
  if (std::fflush(stdout) != 0) {
    std::fprintf(stderr, "psdtool: cannot write to standard output\n");
    return kExitOutput;
  }
  return status;
}

// ---- topng -----------------------------------------------------------------

// Hands the rows of a streamed load to libpng; a failed write ends the load.
class PngConsumer final : public psdhost::RowConsumer {
 public:
  PngConsumer(std::FILE* out, int level) : writer_(out, level) {}

  int32_t begin(const psdhost::LoadedImage& image) override {
    return writer_.start(image.width, image.height, image.format, image.palette)
               ? FLT_OK
               : psdhost::kHostOutputFailed;
  }
  int32_t row(const uint8_t* pixels, int32_t) override {
    return writer_.writeRow(pixels) ? FLT_OK : psdhost::kHostOutputFailed;
  }
  PngRowWriter& writer() { return writer_; }

 private:
  PngRowWriter writer_;
};

int runToPng(const Options& o) {
  if (o.files.size() != 2) return usageError("topng: needs IN.psd and OUT.png");
  const std::string& in = o.files[0];
  const std::string& out = o.files[1];
  const std::string inName = displayName(in);
  const std::string outName = out == "-" ? "stdout" : out;

  StdinCopy copy;
  std::string path = in;
  std::string error;
  if (in == "-") {
    if (!copy.create(&error)) {
      fail(inName, "cannot read standard input (" + error + ")");
      return kExitInput;
    }
    path = copy.path();
  }
  std::unique_ptr<PsdModule> module = loadModule(o);
  if (!module) return kExitModule;

  PsdDescription d;
  int32_t code = psdhost::describePsd(*module, path, &d);
  if (code != FLT_OK) {
    fail(inName, psdFailure(code, d));
    return kExitInput;
  }
  if (!o.quiet && d.colorMode == 1 && d.channels > 1) {
    fail(inName, "warning: only the grey channel is converted, " + std::to_string(d.channels - 1) +
                     " more dropped");
  }
  if (!o.quiet && d.colorMode == 3 && d.channels > 4) {
    fail(inName, "warning: channels beyond the fourth are not read");
  }
  if (!o.quiet && (d.colorMode == 0 || d.colorMode == 2) && d.channels > 1) {
    fail(inName, "warning: " + std::to_string(d.channels - 1) + " extra channel" +
                     (d.channels == 2 ? "" : "s") + " not converted");
  }
  // The output is created before the load, so that an unwritable target
  // is reported before the work is done. Standard output gets the PNG only
  // once it is complete, as a file does: a load that fails half-way leaves
  // nothing there either.
  PendingOutput output(out);
  if (!output.create(&error)) {
    fail(outName, "cannot create (" + error + ")");
    return kExitOutput;
  }
  std::FILE* stream = output.stream();
  if (stream == nullptr) {
    fail(outName, std::string("cannot create (") + std::strerror(errno) + ")");
    return kExitOutput;
  }
  // The rows go to libpng as the module delivers them: a few rows of
  // memory whatever the image's height.
  PngConsumer png(stream, o.pngLevel);
  {
    ProgressBar bar("loading " + inName,
                    progressWanted(o.quiet, int64_t(d.info.width) * d.info.height));
    code = psdhost::streamPsd(*module, path, d, &png,
                              [&bar](int64_t done, int64_t total) { bar.update(done, total); });
  }
  if (png.writer().failed()) {
    fail(outName, std::string("cannot write PNG (") + png.writer().error() + ")");
    return kExitOutput;
  }
  if (code != FLT_OK) {
    fail(inName, psdFailure(code, d, psdhost::Operation::kLoad));
    return kExitInput;
  }
  if (!png.writer().finish()) {
    fail(outName, std::string("cannot write PNG (") + png.writer().error() + ")");
    return kExitOutput;
  }
  if (!output.commit(&error)) {
    fail(outName, "cannot write (" + error + ")");
    return kExitOutput;
  }
  return kExitOk;
}

// ---- frompng ---------------------------------------------------------------

int runFromPng(const Options& o) {
  if (o.files.size() != 2) return usageError("frompng: needs IN.png and OUT.psd");
  const std::string& in = o.files[0];
  const std::string& out = o.files[1];
  const std::string inName = displayName(in);
  const std::string outName = out == "-" ? "stdout" : out;

  std::FILE* stream = in == "-" ? stdin : std::fopen(in.c_str(), "rb");
  struct stat st;
  if (stream != nullptr && stream != stdin && ::fstat(::fileno(stream), &st) == 0 &&
      S_ISDIR(st.st_mode)) {
    std::fclose(stream);  // a directory opens for reading, but it is no file
    stream = nullptr;
    errno = EISDIR;
  }
  if (stream == nullptr) {
    fail(inName, std::string("cannot open (") + std::strerror(errno) + ")");
    return kExitInput;
  }
  Bitmap bitmap;
  std::vector<std::string> warnings;
  std::string error;
  const bool read = readPng(stream, &bitmap, &warnings, &error);
  if (stream != stdin) std::fclose(stream);
  if (!read) {
    fail(inName, error);
    return kExitInput;
  }
  if (!o.quiet) {
    for (const std::string& w : warnings) fail(inName, "warning: " + w);
  }
  const int bits = o.bits != 0 ? o.bits : psdhost::defaultSaveBits(bitmap.format());

  std::unique_ptr<PsdModule> module = loadModule(o);
  if (!module) return kExitModule;
  PendingOutput output(out);
  if (!output.create(&error)) {
    fail(outName, "cannot create (" + error + ")");
    return kExitOutput;
  }
  int32_t code;
  {
    const int64_t pixels = int64_t(bitmap.width()) * bitmap.height();
    ProgressBar bar("saving " + outName, progressWanted(o.quiet, pixels));
    code = psdhost::savePsd(*module, bitmap, output.path(), bits,
                            [&bar](int64_t done, int64_t total) { bar.update(done, total); });
  }
  if (code != FLT_OK) {
    // The module leaves what it wrote; the pending output removes it.
    std::string message = psdhost::resultMessage(code, psdhost::Operation::kSave);
    if (code == psdhost::kHostTooManyColours) {
      message = "cannot save with 8 bits per pixel: " + message;
    }
    fail(outName, message);
    return kExitOutput;
  }
  if (!output.commit(&error)) {
    fail(outName, "cannot write (" + error + ")");
    return kExitOutput;
  }
  return kExitOk;
}

// ---- command line ----------------------------------------------------------

const char* commandUsage(const std::string& command) {
  if (command == "info") return kInfoUsage;
  if (command == "topng") return kToPngUsage;
  if (command == "frompng") return kFromPngUsage;
  return kUsage;
}

int run(int argc, char** argv) {
  Options o;
  bool help = false;
  bool endOfOptions = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (endOfOptions || a == "-" || a.empty() || a[0] != '-') {
      if (o.command.empty()) {
        o.command = a;
        if (o.command != "info" && o.command != "topng" && o.command != "frompng") {
          return usageError("unknown command '" + a + "'");
        }
      } else {
        o.files.push_back(a);
      }
    } else if (a == "--") {
      endOfOptions = true;
    } else if (a == "-h" || a == "--help") {
      help = true;
    } else if (a == "--version") {
      std::printf("psdtool %s\n", PSDTOOL_VERSION);
      return kExitOk;
    } else if (a == "-q" || a == "--quiet") {
      o.quiet = true;
    } else if (a == "--module" || a.rfind("--module=", 0) == 0) {
      if (a == "--module") {
        if (++i == argc) return usageError("--module needs a PATH");
        o.modulePath = argv[i];
      } else {
        o.modulePath = a.substr(9);
      }
      if (o.modulePath.empty()) return usageError("--module needs a PATH");
    } else if (a == "--json" && o.command == "info") {
      o.json = true;
    } else if ((a == "--bits" || a.rfind("--bits=", 0) == 0) && o.command == "frompng") {
      std::string value;
      if (a == "--bits") {
        if (++i == argc) return usageError("--bits needs 1, 8 or 24");
        value = argv[i];
      } else {
        value = a.substr(7);
      }
      if (value != "1" && value != "8" && value != "24") {
        return usageError("--bits must be 1, 8 or 24, not '" + value + "'");
      }
      o.bits = std::stoi(value);
    } else if ((a == "--level" || a.rfind("--level=", 0) == 0) && o.command == "topng") {
      std::string value;
      if (a == "--level") {
        if (++i == argc) return usageError("--level needs 0 to 9");
        value = argv[i];
      } else {
        value = a.substr(8);
      }
      if (value.size() != 1 || value[0] < '0' || value[0] > '9') {
        return usageError("--level must be 0 to 9, not '" + value + "'");
      }
      o.pngLevel = value[0] - '0';
    } else {
      return usageError("unknown option '" + a + "'" +
                        (o.command.empty() ? "" : " for " + o.command));
    }
  }
  if (help) {
    std::fputs(commandUsage(o.command), stdout);
    return kExitOk;
  }
  if (o.command.empty()) return usageError("no COMMAND given (info, topng or frompng)");
  installCleanupHandlers();
  if (o.command == "info") return runInfo(o);
  if (o.command == "topng") return runToPng(o);
  return runFromPng(o);
}

}  // namespace
}  // namespace psdtool

int main(int argc, char** argv) {
  try {
    return psdtool::run(argc, argv);
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "psdtool: out of memory\n");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "psdtool: %s\n", e.what());
  }
  return psdtool::kExitInternal;
}
