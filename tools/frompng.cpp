// psdtool frompng: a PNG file, decoded once into a file of rows, saved
// through the module as PSD.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "host/files.h"
#include "host/result.h"
#include "host/save.h"
#include "psdfilter.h"
#include "tools/command.h"
#include "tools/png_io.h"
#include "tools/progress.h"
#include "tools/streamed_save.h"

namespace psdtool {

using psdhost::PsdModule;

int convertFromPng(const Options& o, ModuleSource& modules, const std::string& in,
                   const std::string& out) {
  const std::string inName = displayName(in);
  const std::string outName = outputName(out);
  if (refusedAsSameFile(in, out)) return kExitOutput;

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
  if (const int status = createOutput(output, outName); status != kExitOk) return status;
  // The PNG is decoded once into a file of rows beside the output, which the
  // save reads channel by channel: memory holds a few rows whatever the
  // image's size.
  ScratchFile rows;
  if (!rows.create(output.folder(), &error)) {
    fail(output.folder().string(), "cannot create a file for the decoded rows (" + error + ")");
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
    ProgressBar bar("reading " + inName, progressWanted(o.quiet || o.batch(), pixels));
    const bool wantColours = image.format == psdhost::PixelFormat::kRgb8 && bits == 8;
    if (!png.decodeTo(
            rows.fd(), wantColours ? &image.colours : nullptr,
            [&bar](int64_t done, int64_t total) { bar.update(done, total); }, &error)) {
      if (png.rowFileFailed()) {
        fail(output.folder().string(), error);
        return kExitOutput;
      }
      fail(inName, error);
      return kExitInput;
    }
  }
  int32_t code;
  {
    ProgressBar bar("saving " + outName, progressWanted(o.quiet || o.batch(), pixels));
    code = saveRowFile(*module, image, output.path(), bits,
                       [&bar](int64_t done, int64_t total) { bar.update(done, total); });
  }
  if (code != FLT_OK) {
    // The module leaves what it wrote; the pending output removes it.
    std::string message = psdhost::resultMessage(code, psdhost::Operation::kSave);
    if (code == psdhost::kHostTooManyColours) {
      message = "cannot save with 8 bits per pixel: " + message + " (use --bits 24)";
    }
    fail(code == FLT_E_WRITE || code == FLT_E_CREATE ? temporaryName(output, outName) : outName,
         message);
    return kExitOutput;
  }
  return commitOutput(output, outName);
}

}  // namespace psdtool
