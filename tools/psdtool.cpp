// psdtool: describes PSD files and converts between PSD and PNG through the
// PSD module, which it loads at run time like any host loads a plug-in.
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/bitmap.h"
#include "host/load.h"
#include "host/module.h"
#include "host/result.h"
#include "host/save.h"
#include "psdfilter.h"
#include "tools/fd_io.h"
#include "tools/files.h"
#include "tools/png_io.h"
#include "tools/progress.h"
#include "tools/streamed_save.h"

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
    "  topng -o DIR IN.psd...                 convert each into DIR/NAME.png\n"
    "  frompng IN.png OUT.psd [--bits 1|8|24] convert a PNG file to PSD\n"
    "  frompng -o DIR IN.png... [--bits ...]  convert each into DIR/NAME.psd\n"
    "\n"
    "A file name of - means standard input or standard output.\n"
    "\n"
    "Options:\n"
    "  -o, --output-dir DIR  (topng, frompng) every FILE is an input, converted\n"
    "                  into DIR\n"
    "  -j, --jobs N    with -o, convert N files at once (default: one per core)\n"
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
    "       psdtool topng -o DIR [-j N] [--level 0-9] IN.psd...\n"
    "\n"
    "Loads IN.psd through the module and writes OUT.png:\n"
    "  Bitmap            1-bit grey PNG\n"
    "  Grayscale         8-bit grey PNG (16-bit files: 16-bit grey)\n"
    "  Indexed           palette PNG\n"
    "  RGB, 3 channels   RGB PNG (16-bit files: 16-bit RGB)\n"
    "  RGB, 4 or more    RGBA PNG, the fourth channel as alpha\n"
    "Only the merged image is read; layers are not. OUT.png appears only when\n"
    "complete. With -o, each IN.psd becomes DIR/IN.png, N at a time (-j, default\n"
    "one per core); the status is that of the first file that failed.\n"
    "  --level N   zlib's compression level instead of the default run-length\n"
    "              coding, which suits photographs best: 9 for the smallest file\n"
    "              from screenshots and drawings, 0 for none at all\n";

constexpr const char* kFromPngUsage =
    "Usage: psdtool frompng IN.png OUT.psd [--bits 1|8|24]\n"
    "       psdtool frompng -o DIR [-j N] IN.png... [--bits 1|8|24]\n"
    "\n"
    "Reads IN.png and saves it through the module as a run-length coded PSD file.\n"
    "Default bits: 1 for a 1-bit grey PNG (Bitmap), 8 for grey (Grayscale) and\n"
    "palette (Indexed) PNGs, 24 for RGB (RGB). Alpha is dropped with a warning.\n"
    "  --bits 1    grey level 128 and above is white, below it black\n"
    "  --bits 8    grey stays grey; RGB becomes Grayscale when every pixel is\n"
    "              grey, Indexed when it has at most 256 colours, else refused\n"
    "  --bits 24   RGB\n"
    "OUT.psd appears only when complete. With -o, each IN.png becomes\n"
    "DIR/IN.psd, N at a time (-j, default one per core).\n";

struct Options {
  std::string modulePath;
  bool quiet = false;
  bool json = false;
  int bits = 0;  // 0: follow the source
  int pngLevel = kPngRunLength;
  std::string outputDir;  // -o: every file is an input, converted into this folder
  int jobs = 0;           // -j: conversions at once; 0: one per core
  bool batch = false;     // -o given: one progress line for all files
  std::string command;
  std::vector<std::string> files;
};

int usageError(const std::string& message) {
  std::fprintf(stderr, "psdtool: %s\nTry 'psdtool --help'.\n", message.c_str());
  return kExitUsage;
}

// Messages of conversions running at once, and the batch's progress line,
// share standard error.
std::mutex messageMutex;
std::string progressLine;  // the batch's line as drawn, empty when none

void fail(const std::string& file, const std::string& message) {
  std::lock_guard<std::mutex> lock(messageMutex);
  if (!progressLine.empty()) std::fputs("\r\033[K", stderr);
  std::fprintf(stderr, "%s: %s\n", file.c_str(), message.c_str());
  if (!progressLine.empty()) std::fputs(progressLine.c_str(), stderr);
  std::fflush(stderr);
}

std::string displayName(const std::string& file) {
  return file == "-" ? "stdin" : file;
}

std::unique_ptr<PsdModule> loadModule(const Options& o);

// The module, loaded on first use (after the input has been looked at, so
// that a bad input is reported as such), once for all conversions.
class ModuleSource {
 public:
  explicit ModuleSource(const Options& o) : options_(o) {}
  const PsdModule* get() {
    std::call_once(once_, [this] { module_ = loadModule(options_); });
    return module_.get();
  }

 private:
  const Options& options_;
  std::once_flag once_;
  std::unique_ptr<PsdModule> module_;
};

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

// What the tool reads of a PSD file itself, to say what a file is when the
// module cannot load it: the module takes every non-zero compression word as
// run-length and reports a file cut short as a short read wherever it ends.
struct PsdProbe {
  bool opened = false;
  bool shortHeader = false;    // the file ends inside the 26-byte header
  bool shortSections = false;  // it ends inside the sections before the image data
  int16_t colorMode = -1;
  int32_t compressionWord = -1;  // -1 when the file ends before it
};

uint32_t be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

PsdProbe probePsd(const std::string& path) {
  PsdProbe p;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return p;
  p.opened = true;
  uint8_t header[26];
  if (!readAllAt(fd, header, sizeof header, 0)) {
    p.shortHeader = true;
  } else {
    p.colorMode = int16_t((header[24] << 8) | header[25]);
    // Colour mode data, image resources, layer and mask information: each a
    // 4-byte length and that many bytes; then the compression word.
    int64_t at = 26;
    uint8_t word[4];
    for (int section = 0; section < 3 && !p.shortSections; ++section) {
      if (!readAllAt(fd, word, 4, off_t(at))) {
        p.shortSections = true;
      } else {
        at += 4 + int64_t(be32(word));
      }
    }
    if (!p.shortSections && readAllAt(fd, word, 2, off_t(at))) {
      p.compressionWord = (word[0] << 8) | word[1];
    } else {
      p.shortSections = true;
    }
  }
  ::close(fd);
  return p;
}

// The meaning of a compression word, as the file says it.
std::string compressionName(int32_t word) {
  switch (word) {
    case 0:
      return "raw";
    case 1:
      return "run-length";
    case 2:
      return "ZIP";
    case 3:
      return "ZIP with prediction";
    default:
      return "unknown (" + std::to_string(word) + ")";
  }
}

bool isZip(const PsdProbe& p) {
  return p.compressionWord == 2 || p.compressionWord == 3;
}

// Colour modes by name, those the module does not read included.
std::string modeName(int16_t colorMode) {
  switch (colorMode) {
    case 4:
      return "CMYK";
    case 7:
      return "Multichannel";
    case 8:
      return "Duotone";
    case 9:
      return "Lab";
    default:
      return psdhost::colorModeName(colorMode);
  }
}

// The message for a failed describe or load of a PSD file.
std::string psdFailure(int32_t code, const PsdDescription& d, const std::string& path,
                       psdhost::Operation operation = psdhost::Operation::kInfo) {
  if (code == FLT_E_OPEN && d.openErrno != 0) {
    return std::string("cannot open (") + std::strerror(d.openErrno) + ")";
  }
  if (code != FLT_E_OPEN && code != psdhost::kHostOutputFailed) {
    const PsdProbe p = probePsd(path);
    if (p.shortHeader) return "not a PSD file (too short)";
    if (code == FLT_E_FORMAT && operation == psdhost::Operation::kInfo) {
      return psdhost::resultMessage(code, operation);
    }
    if (code == FLT_E_COLOR_MODE) {
      return "unsupported colour mode " + modeName(p.colorMode) +
             " (only Bitmap, Grayscale, Indexed and RGB are read)";
    }
    if (isZip(p)) return "ZIP-compressed image data is not supported";
    if (p.shortSections && (code == FLT_E_READ || code == FLT_E_SEEK)) {
      return "truncated before the image data";
    }
    if (code == FLT_E_READ) return "truncated inside the image data (short read)";
  }
  if (code == psdhost::kHostUnsupportedLayout) {
    return "unsupported PSD layout (" + modeName(d.colorMode) + ", depth " +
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
      if (code != FLT_OK) error = psdFailure(code, d, path);
    }
    if (code != FLT_OK) {
      fail(name, error);
      status = kExitInput;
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
  if (std::fflush(stdout) != 0) {
    std::fprintf(stderr, "psdtool: cannot write to standard output\n");
    return kExitOutput;
  }
  return status;
}

// ---- topng -----------------------------------------------------------------

unsigned usableCores();

// The threads that deflate one PNG: the usable cores shared evenly among
// the conversions that run at once (one without -o, else -j's count or one
// per core, at most one per file), at least one each.
int pngThreads(const Options& o) {
  const size_t cores = usableCores();
  size_t conversions = 1;
  if (!o.outputDir.empty())
    conversions = std::min(o.files.size(), o.jobs > 0 ? size_t(o.jobs) : cores);
  return int(std::max<size_t>(1, cores / std::max<size_t>(1, conversions)));
}

// Hands the rows of a streamed load to libpng; a failed write ends the load.
class PngConsumer final : public psdhost::RowConsumer {
 public:
  PngConsumer(std::FILE* out, int level, int threads) : writer_(out, level, threads) {}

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

int convertToPng(const Options& o, ModuleSource& modules, const std::string& in,
                 const std::string& out) {
  const std::string inName = displayName(in);
  const std::string outName = out == "-" ? "stdout" : out;
  if (sameFile(in, out)) {
    fail(outName, "input and output are the same file");
    return kExitOutput;
  }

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
  const PsdModule* module = modules.get();
  if (module == nullptr) return kExitModule;

  PsdDescription d;
  int32_t code = psdhost::describePsd(*module, path, &d);
  if (code != FLT_OK) {
    fail(inName, psdFailure(code, d, path));
    return kExitInput;
  }
  // The module would take ZIP-coded data for run-length rows; refused
  // before the work, with what the file really holds.
  if (isZip(probePsd(path))) {
    fail(inName, "ZIP-compressed image data is not supported");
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
  PngConsumer png(stream, o.pngLevel, pngThreads(o));
  {
    ProgressBar bar("loading " + inName,
                    progressWanted(o.quiet || o.batch, int64_t(d.info.width) * d.info.height));
    code = psdhost::streamPsd(*module, path, d, &png,
                              [&bar](int64_t done, int64_t total) { bar.update(done, total); });
  }
  if (png.writer().failed()) {
    fail(outName, std::string("cannot write PNG (") + png.writer().error() + ")");
    return kExitOutput;
  }
  if (code != FLT_OK) {
    fail(inName, psdFailure(code, d, path, psdhost::Operation::kLoad));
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

int convertFromPng(const Options& o, ModuleSource& modules, const std::string& in,
                   const std::string& out) {
  const std::string inName = displayName(in);
  const std::string outName = out == "-" ? "stdout" : out;
  if (sameFile(in, out)) {
    fail(outName, "input and output are the same file");
    return kExitOutput;
  }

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
  struct Closer {
    std::FILE* f;
    ~Closer() {
      if (f != stdin) std::fclose(f);
    }
  } closer{stream};
  PngRowReader png;
  std::string error;
  if (!png.start(stream, &error)) {
    fail(inName, error);
    return kExitInput;
  }
  if (!o.quiet) {
    for (const std::string& w : png.warnings()) fail(inName, "warning: " + w);
  }
  const int bits = o.bits != 0 ? o.bits : psdhost::defaultSaveBits(png.format());

  const PsdModule* module = modules.get();
  if (module == nullptr) return kExitModule;
  PendingOutput output(out);
  if (!output.create(&error)) {
    fail(outName, "cannot create (" + error + ")");
    return kExitOutput;
  }
  // The PNG is decoded once into a file of rows beside the output, which the
  // save reads channel by channel: memory holds a few rows whatever the
  // image's size.
  ScratchFile rows;
  if (!rows.create(output.folder(), &error)) {
    fail(outName, "cannot create a file for the decoded rows (" + error + ")");
    return kExitOutput;
  }
  RowFile image;
  image.fd = rows.fd();
  image.width = png.width();
  image.height = png.height();
  image.format = png.format();
  image.palette = png.palette();
  image.stride = png.stride();
  const int64_t pixels = int64_t(image.width) * image.height;
  {
    ProgressBar bar("reading " + inName, progressWanted(o.quiet || o.batch, pixels));
    const bool wantColours = image.format == psdhost::PixelFormat::kRgb8 && bits == 8;
    if (!png.decodeTo(
            rows.fd(), wantColours ? &image.colours : nullptr,
            [&bar](int64_t done, int64_t total) { bar.update(done, total); }, &error)) {
      fail(inName, error);
      return kExitInput;
    }
  }
  int32_t code;
  {
    ProgressBar bar("saving " + outName, progressWanted(o.quiet || o.batch, pixels));
    code = saveRowFile(*module, image, output.path(), bits,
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

// ---- batch -----------------------------------------------------------------

using Converter = int (*)(const Options&, ModuleSource&, const std::string&, const std::string&);

// The cores this process may run on (as nproc counts them: taskset and
// container limits included).
unsigned usableCores() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return unsigned(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

// The batch's line on a terminal: files done of all, failures so far.
void drawBatchLine(const std::string& command, size_t done, size_t total, size_t failed) {
  std::lock_guard<std::mutex> lock(messageMutex);
  progressLine = "\r" + command + ": " + std::to_string(done) + " of " + std::to_string(total) +
                 " files" + (failed == 0 ? "" : ", " + std::to_string(failed) + " failed");
  std::fputs(progressLine.c_str(), stderr);
  std::fflush(stderr);
}

void clearBatchLine() {
  std::lock_guard<std::mutex> lock(messageMutex);
  if (progressLine.empty()) return;
  std::fputs("\r\033[K", stderr);
  std::fflush(stderr);
  progressLine.clear();
}

// Converts every file into o.outputDir, o.jobs at once, each in a thread of
// its own. The status is 0 when every file converted, else that of the
// first file (in the order given) that failed.
int runBatch(const Options& o, Converter convert, const char* extension) {
  namespace fs = std::filesystem;
  struct stat st;
  const int dirError = ::stat(o.outputDir.c_str(), &st) != 0 ? errno
                       : S_ISDIR(st.st_mode)                 ? 0
                                                             : ENOTDIR;
  if (dirError != 0) {
    fail(o.outputDir, std::string("cannot write into (") + std::strerror(dirError) + ")");
    return kExitOutput;
  }
  std::vector<std::string> outputs;
  for (const std::string& in : o.files) {
    if (in == "-") return usageError(o.command + ": - is not a file name with -o");
    fs::path name = fs::path(in).filename();
    if (name.empty() || name == "." || name == "..") {
      return usageError(o.command + ": '" + in + "' names no file");
    }
    name.replace_extension(extension);
    outputs.push_back((fs::path(o.outputDir) / name).string());
  }
  for (size_t i = 0; i < outputs.size(); ++i) {
    for (size_t k = 0; k < i; ++k) {
      if (outputs[k] == outputs[i]) {
        return usageError("'" + o.files[k] + "' and '" + o.files[i] + "' would both become '" +
                          outputs[i] + "'");
      }
    }
  }
  const size_t total = o.files.size();
  const unsigned cores = usableCores();
  const size_t jobs = std::min(total, size_t(o.jobs > 0 ? unsigned(o.jobs) : cores));
  installCleanupHandlers(int(jobs));
  ModuleSource modules(o);
  std::vector<int> status(total, kExitOk);
  std::atomic<size_t> next{0};
  std::atomic<size_t> done{0};
  std::atomic<size_t> failed{0};
  const bool line = !o.quiet && ::isatty(STDERR_FILENO) == 1;
  if (line) drawBatchLine(o.command, 0, total, 0);
  const auto work = [&]() {
    for (size_t i; (i = next++) < total;) {
      try {
        status[i] = convert(o, modules, o.files[i], outputs[i]);
      } catch (const std::bad_alloc&) {
        fail(o.files[i], "out of memory");
        status[i] = kExitInternal;
      } catch (const std::exception& e) {
        fail(o.files[i], e.what());
        status[i] = kExitInternal;
      }
      if (status[i] != kExitOk) ++failed;
      const size_t d = ++done;
      if (line) drawBatchLine(o.command, d, total, failed);
    }
  };
  std::vector<std::thread> threads;
  for (size_t t = 1; t < jobs; ++t) threads.emplace_back(work);
  work();
  for (std::thread& t : threads) t.join();
  clearBatchLine();
  int result = kExitOk;
  std::string names;
  for (size_t i = 0; i < total; ++i) {
    if (status[i] == kExitOk) continue;
    if (result == kExitOk) result = status[i];
    names += (names.empty() ? "" : ", ") + o.files[i];
  }
  if (result != kExitOk) {
    std::fprintf(stderr, "psdtool: %zu of %zu files failed: %s\n", size_t(failed), total,
                 names.c_str());
  }
  return result;
}

int runConversion(const Options& o, Converter convert, const char* extension, const char* usage) {
  if (!o.outputDir.empty()) {
    if (o.files.empty()) return usageError(o.command + ": no input given");
    return runBatch(o, convert, extension);
  }
  if (o.files.size() != 2) return usageError(o.command + ": needs " + usage + " (or -o DIR)");
  installCleanupHandlers();
  ModuleSource modules(o);
  return convert(o, modules, o.files[0], o.files[1]);
}

// ---- command line ----------------------------------------------------------

// Writes text to standard output; a failed write (a full disk, a closed
// pipe) is reported with status 4, as the GNU tools do.
int writeOut(const std::string& text) {
  std::signal(SIGPIPE, SIG_IGN);
  const bool written = std::fputs(text.c_str(), stdout) >= 0;
  if (std::fflush(stdout) != 0 || !written || std::ferror(stdout)) {
    std::fprintf(stderr, "psdtool: write error (%s)\n", std::strerror(errno));
    return kExitOutput;
  }
  return kExitOk;
}

const char* commandUsage(const std::string& command) {
  if (command == "info") return kInfoUsage;
  if (command == "topng") return kToPngUsage;
  if (command == "frompng") return kFromPngUsage;
  return kUsage;
}

// Whether argument a is the option name (or shortName, unless empty) that
// takes a value: "NAME VALUE", "NAME=VALUE" or, where glued is set, the
// short name with its value in one argument ("-j4"). *value is the value,
// nullopt when the option ends the command line; *i moves past a value
// taken from the next argument.
bool valueOption(const std::string& a, const std::string& name, const std::string& shortName,
                 bool glued, int* i, int argc, char** argv, std::optional<std::string>* value) {
  if (a == name || (!shortName.empty() && a == shortName)) {
    *value = ++*i < argc ? std::optional<std::string>(argv[*i]) : std::nullopt;
    return true;
  }
  if (a.rfind(name + "=", 0) == 0) {
    *value = a.substr(name.size() + 1);
    return true;
  }
  if (glued && !shortName.empty() && a.size() > shortName.size() && a.rfind(shortName, 0) == 0) {
    *value = a.substr(shortName.size());
    return true;
  }
  return false;
}

int run(int argc, char** argv) {
  Options o;
  bool help = false;
  bool endOfOptions = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool converts = o.command == "topng" || o.command == "frompng";
    std::optional<std::string> v;  // an option's value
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
      return writeOut(std::string("psdtool ") + PSDTOOL_VERSION + "\n");
    } else if (a == "-q" || a == "--quiet") {
      o.quiet = true;
    } else if (valueOption(a, "--module", "", false, &i, argc, argv, &v)) {
      if (!v || v->empty()) return usageError("--module needs a PATH");
      o.modulePath = *v;
    } else if (converts && valueOption(a, "--output-dir", "-o", false, &i, argc, argv, &v)) {
      if (!v) return usageError(a + " needs a DIR");
      if (v->empty()) return usageError("-o needs a DIR");
      o.outputDir = *v;
      o.batch = true;
    } else if (converts && valueOption(a, "--jobs", "-j", true, &i, argc, argv, &v)) {
      if (!v) return usageError(a + " needs a number");
      if (v->empty() || v->size() > 4 || v->find_first_not_of("0123456789") != std::string::npos ||
          std::stoi(*v) < 1) {
        return usageError("-j needs a number from 1 to 9999, not '" + *v + "'");
      }
      o.jobs = std::stoi(*v);
    } else if (a == "--json" && o.command == "info") {
      o.json = true;
    } else if (o.command == "frompng" && valueOption(a, "--bits", "", false, &i, argc, argv, &v)) {
      if (!v) return usageError("--bits needs 1, 8 or 24");
      if (*v != "1" && *v != "8" && *v != "24") {
        return usageError("--bits must be 1, 8 or 24, not '" + *v + "'");
      }
      o.bits = std::stoi(*v);
    } else if (o.command == "topng" && valueOption(a, "--level", "", false, &i, argc, argv, &v)) {
      if (!v) return usageError("--level needs 0 to 9");
      if (v->size() != 1 || (*v)[0] < '0' || (*v)[0] > '9') {
        return usageError("--level must be 0 to 9, not '" + *v + "'");
      }
      o.pngLevel = (*v)[0] - '0';
    } else {
      return usageError("unknown option '" + a + "'" +
                        (o.command.empty() ? "" : " for " + o.command));
    }
  }
  if (help) return writeOut(commandUsage(o.command));
  if (o.command.empty()) return usageError("no COMMAND given (info, topng or frompng)");
  if (o.command == "info") {
    installCleanupHandlers();
    return runInfo(o);
  }
  if (o.command == "topng") return runConversion(o, convertToPng, ".png", "IN.psd and OUT.png");
  return runConversion(o, convertFromPng, ".psd", "IN.png and OUT.psd");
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
