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

namespace {

// The image resources that keep what the PNG says beside its pixels: its
// resolution (pHYs in metres), and its profile where the PSD file keeps the
// PNG's colours: a grey PNG saved as Grayscale (8 bits), a palette PNG as
// Indexed or RGB, an RGB PNG as RGB (24 bits). An RGB PNG saved with 8 bits
// may become Grayscale, a grey one with 24 bits RGB, and a Bitmap file has
// no colours: their profile would describe other samples, and is left out.
psdhost::ImageResources pngResources(const PngRowReader& png, int bits) {
  psdhost::ImageResources r;
  const psdhost::PixelFormat f = png.format();
  const bool grey = f == psdhost::PixelFormat::kGray8 || f == psdhost::PixelFormat::kBit1;
  const bool keeps =
      bits == 8 ? (grey || f == psdhost::PixelFormat::kIndexed8) : bits == 24 && !grey;
  if (keeps) r.iccProfile = png.iccProfile();
  // 16.16 pixels per inch; densities of 65536 per inch and more do not fit.
  const auto perInch = [](uint32_t perMetre) {
    return uint64_t(double(perMetre) * 0.0254 * 65536.0 + 0.5);
  };
  const uint64_t x = perInch(png.pixelsPerMetreX());
  const uint64_t y = perInch(png.pixelsPerMetreY());
  if (x > 0 && y > 0 && x < (uint64_t(1) << 32) && y < (uint64_t(1) << 32)) {
    r.resolution = psdhost::Resolution{uint32_t(x), uint32_t(y), 1, 1};
  }
  return r;
}

}  // namespace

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
  const int bits = o.bits != 0 ? o.bits : psdhost::defaultSaveBits(png.format());
  const psdhost::ImageResources resources = pngResources(png, bits);
  if (!o.quiet) {
    for (const std::string& w : png.warnings()) fail(inName, "warning: " + w);
    if (!png.iccProfile().empty() && resources.iccProfile.empty()) {
      fail(inName,
           "warning: colour profile (iCCP) not kept: the PSD file's colours are not the "
           "PNG's (" +
               std::to_string(bits) + " bits per pixel)");
    }
  }

  const PsdModule* module = modules.get();
  if (module == nullptr) return kExitModule;
  PendingOutput output(out);
  if (const int status = createOutput(output, outName); status != kExitOk) return status;
  // The PNG is decoded once into a file of rows beside the output, which the
  // save reads channel by channel: memory holds a few rows whatever the
  // image's size.
  ScratchFile rows;
  if (!rows.create(output.folderDescriptor(), output.folder(), &error)) {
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
    code = saveRowFile(
        *module, image, output.path(), bits,
        [&bar](int64_t done, int64_t total) { bar.update(done, total); }, resources);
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
