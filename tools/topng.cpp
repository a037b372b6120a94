// psdtool topng: a PSD file, loaded row by row through the module, written
// as PNG.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/colour.h"
#include "host/describe.h"
#include "host/display.h"
#include "host/failure.h"
#include "host/files.h"
#include "host/info_record.h"
#include "host/layer_pixels.h"
#include "host/load.h"
#include "host/render.h"
#include "host/result.h"
#include "host/scale.h"
#include "host/subtree.h"
#include "psdfilter.h"
#include "tools/command.h"
#include "tools/png_io.h"
#include "tools/progress.h"

namespace psdtool {

using psdhost::PsdDescription;
using psdhost::PsdModule;

namespace {

// The host's message for a file without a composite, with what psdtool
// offers instead.
constexpr const char* kNoCompositeRefusal =
    "saved without a composite image, and without layers to render it from "
    "(--allow-no-composite converts the stored placeholder)";

// Hands the rows of a streamed load to libpng; a failed write ends the load.
class PngConsumer final : public psdhost::RowConsumer {
 public:
  PngConsumer(std::FILE* out, int level, int threads, PngExtras extras)
      : writer_(out, level, threads), extras_(std::move(extras)) {}

  int32_t begin(const psdhost::LoadedImage& image) override {
    extras_.transparentIndex = image.transparentIndex;
    return writer_.start(image.width, image.height, image.format, image.palette, extras_)
               ? FLT_OK
               : psdhost::kHostOutputFailed;
  }
  int32_t row(const uint8_t* pixels, int32_t) override {
    return writer_.writeRow(pixels) ? FLT_OK : psdhost::kHostOutputFailed;
  }
  PngRowWriter& writer() { return writer_; }

  // A thumbnail describes the source's physical size: pHYs scaled per axis
  // by the reduction (and left out where it rounds to 0).
  void reduce(psdhost::Size from, psdhost::Size to) {
    extras_.pixelsPerMetreX = psdhost::scaledDensity(extras_.pixelsPerMetreX, from.width, to.width);
    extras_.pixelsPerMetreY =
        psdhost::scaledDensity(extras_.pixelsPerMetreY, from.height, to.height);
  }

 private:
  PngRowWriter writer_;
  PngExtras extras_;
};

// --size: reduces each row as it arrives (host/scale.h) and hands the rows
// of the thumbnail to the PNG consumer; an image that already fits passes
// through unchanged.
class ThumbnailConsumer final : public psdhost::RowConsumer {
 public:
  ThumbnailConsumer(PngConsumer* out, int32_t longest) : out_(out), longest_(longest) {}

  int32_t begin(const psdhost::LoadedImage& image) override {
    const psdhost::Size source{image.width, image.height};
    const psdhost::Size size = psdhost::fitWithin(image.width, image.height, longest_);
    if (size == source) return out_->begin(image);
    image_ = image;
    const psdhost::EightBitLayout layout = psdhost::eightBitLayout(image);
    psdhost::LoadedImage thumb;
    thumb.width = size.width;
    thumb.height = size.height;
    thumb.format = layout.format();
    try {
      reducer_.emplace(source, size, layout.channels, layout.alpha);
      row_.resize(size_t(image.width) * size_t(layout.channels));
    } catch (const std::bad_alloc&) {
      return psdhost::kHostOutOfMemory;
    }
    out_->reduce(source, size);
    return out_->begin(thumb);
  }

  int32_t row(const uint8_t* pixels, int32_t y) override {
    if (!reducer_) return out_->row(pixels, y);
    psdhost::toEightBit(image_, pixels, row_.data());
    const uint8_t* out = reducer_->push(row_.data());
    return out != nullptr ? out_->row(out, reducer_->lastRow()) : FLT_OK;
  }

 private:
  PngConsumer* out_;
  int32_t longest_;
  psdhost::LoadedImage image_;
  std::optional<psdhost::AreaReducer> reducer_;
  std::vector<uint8_t> row_;
};

// The threads that deflate one PNG: the usable cores shared evenly among
// the conversions that run at once, at least one each.
int pngThreads(const Options& o) {
  return int(std::max<size_t>(1, usableCores() / std::max<size_t>(1, conversionsAtOnce(o))));
}

// Copies the input where it must be (InputCopy), loads the module and
// describes the file into *d; *path is where the file is read.
int describeInput(ModuleSource& modules, const std::string& in, InputCopy* copy, std::string* path,
                  const PsdModule** module, PsdDescription* d) {
  *path = in;
  if (InputCopy::needed(in)) {
    if (const int status = copyInput(in, InputCopy::Extent::kWhole, copy); status != kExitOk) {
      return status;
    }
    *path = copy->path();
  }
  *module = modules.get();
  if (*module == nullptr) return kExitModule;
  const int32_t code = psdhost::describePsd(**module, *path, d);
  if (code == FLT_OK) return kExitOk;
  fail(displayName(in), psdhost::failureMessage(code, *d, psdhost::Operation::kInfo));
  return kExitInput;
}

// Whether the picture comes from the layers instead of the composite: when
// asked for (one layer, or all of them rendered), and for a file saved
// without a composite unless its placeholder is asked for. Opens the layers
// for that; refuses, before the output is made, what the chosen source
// cannot give, and warns of what it leaves out.
int chooseSource(const Options& o, const std::string& inName, const std::string& path,
                 const PsdDescription& d, const psdhost::DisplayOptions& options,
                 psdhost::LayerFile* layers, bool* fromLayers) {
  const psdhost::FileFacts& facts = d.file;
  const bool noComposite = !facts.compositePresent() && !o.allowNoComposite;
  *fromLayers = o.fromLayers || o.layerIndex >= 0 || noComposite;
  std::string error;
  if (*fromLayers) {
    if (!layers->open(path, facts, &error)) {
      fail(inName, (noComposite ? "saved without a composite image, and its layers cannot be read: "
                                : "its layers cannot be read: ") +
                       error);
      return kExitInput;
    }
    if (noComposite && layers->set.layers.empty()) {
      fail(inName, kNoCompositeRefusal);
      return kExitInput;
    }
    // A canvas of a size no PSD file holds: refused before the output is
    // made, as the composite of that size is (one layer's own bounds are
    // its own).
    if (const int32_t size = psdhost::checkDimensions(facts.width, facts.height);
        size != FLT_OK && o.layerIndex < 0) {
      fail(inName, psdhost::failureMessage(size, d, psdhost::Operation::kLoad));
      return kExitInput;
    }
    if (!o.quiet && noComposite && !o.fromLayers && o.layerIndex < 0) {
      fail(inName, "warning: saved without a composite image; rendered from its layers");
    }
    return kExitOk;
  }
  if (const int32_t refusal = psdhost::displayRefusal(d, options); refusal != FLT_OK) {
    fail(inName, psdhost::failureMessage(refusal, d, psdhost::Operation::kLoad));
    return kExitInput;
  }
  if (!o.quiet && psdhost::displayLayout(facts)->transparencyDropped) {
    fail(inName, "warning: the transparency is channel " +
                     std::to_string(facts.transparencyChannel) +
                     ", beyond the four the module reads; written without alpha");
  }
  if (!o.quiet && !facts.compositePresent()) {
    fail(inName, "warning: the file holds no composite image; its stored placeholder is written");
  }
  return kExitOk;
}

// What the PNG carries beside the pixels: sRGB for converted colours (the
// file's profile described the stored samples, not these), else the file's
// profile; the resolution.
PngExtras pngExtras(const Options& o, const std::string& inName, const psdhost::FileFacts& facts) {
  const psdhost::ColourPlan colours = psdhost::colourPlan(facts);
  if (!o.quiet) {
    for (const std::string& w : colours.warnings) fail(inName, "warning: " + w);
  }
  PngExtras extras;
  if (colours.convertsToSrgb()) {
    extras.srgb = true;
  } else {
    extras.iccProfile = facts.iccProfile;
  }
  if (facts.resolution) {
    extras.pixelsPerMetreX = psdhost::pixelsPerMetre(facts.resolution->horizontal);
    extras.pixelsPerMetreY = psdhost::pixelsPerMetre(facts.resolution->vertical);
  }
  return extras;
}

// The rows of the chosen source into consumer: one layer's, the layers
// rendered, or the composite as the host shows it.
int32_t streamRows(const Options& o, const std::string& inName, const PsdModule& module,
                   const std::string& path, const PsdDescription& d,
                   const psdhost::DisplayOptions& options, psdhost::LayerFile& layers,
                   bool fromLayers, psdhost::RowConsumer* consumer,
                   std::vector<std::string>* renderWarnings, std::string* error) {
  ProgressBar bar("loading " + inName,
                  progressWanted(o.quiet || o.batch(), int64_t(d.file.width) * d.file.height));
  const psdhost::Progress progress = [&bar](int64_t done, int64_t total) {
    bar.update(done, total);
  };
  if (o.layerIndex >= 0 && o.composited) {
    return psdhost::renderNode(layers.source, layers.set, o.layerIndex, consumer, renderWarnings,
                               error, progress);
  }
  if (o.layerIndex >= 0) {
    const int32_t code = psdhost::streamLayerPixels(layers.source, layers.set, o.layerIndex,
                                                    consumer, error, options.colourThreads);
    const std::vector<psdhost::LayerRecord>& records = layers.set.layers;
    if (code != FLT_OK && size_t(o.layerIndex) < records.size()) {
      const psdhost::SectionType section = records[size_t(o.layerIndex)].section;
      if (section == psdhost::SectionType::kOpenGroup ||
          section == psdhost::SectionType::kClosedGroup)
        *error += " (--composited renders the group)";
    }
    return code;
  }
  if (fromLayers) {
    return psdhost::renderLayers(layers.source, layers.set, consumer, renderWarnings, error,
                                 progress);
  }
  return psdhost::displayPsd(module, path, d, options, consumer, progress);
}

}  // namespace

int convertToPng(const Options& o, ModuleSource& modules, const std::string& in,
                 const std::string& out) {
  const std::string inName = displayName(in);
  const std::string outName = outputName(out);
  if (refusedAsSameFile(in, out)) return kExitOutput;

  InputCopy copy;
  std::string path;
  const PsdModule* module = nullptr;
  PsdDescription d;
  if (const int status = describeInput(modules, in, &copy, &path, &module, &d); status != kExitOk) {
    return status;
  }
  psdhost::DisplayOptions options;
  options.matte = o.matte;
  options.allowNoComposite = o.allowNoComposite;
  options.colourThreads = pngThreads(o);
  psdhost::LayerFile layers;
  bool fromLayers = false;
  if (const int status = chooseSource(o, inName, path, d, options, &layers, &fromLayers);
      status != kExitOk) {
    return status;
  }
  PngExtras extras = pngExtras(o, inName, d.file);
  std::string error;
  // The output is created before the load, so that an unwritable target
  // is reported before the work is done. Standard output gets the PNG only
  // once it is complete, as a file does: a load that fails half-way leaves
  // nothing there either.
  PendingOutput output(out);
  if (const int status = createOutput(output, outName); status != kExitOk) return status;
  std::FILE* stream = output.stream();
  if (stream == nullptr) {
    fail(outName, std::string("cannot create (") + std::strerror(errno) + ")");
    return kExitOutput;
  }
  // The rows go to libpng as the module delivers them: a few rows of
  // memory whatever the image's height.
  PngConsumer png(stream, o.pngLevel, pngThreads(o), std::move(extras));
  // A failed write of the PNG, reported where temporaryName() says.
  const auto writeFailed = [&] {
    fail(temporaryName(output, outName),
         std::string("cannot write PNG (") + png.writer().error() + ")");
    return kExitOutput;
  };
  ThumbnailConsumer thumbnail(&png, o.thumbnailSize);
  std::vector<std::string> renderWarnings;
  psdhost::RowConsumer* consumer = &png;
  if (o.thumbnailSize > 0) consumer = &thumbnail;
  const int32_t code = streamRows(o, inName, *module, path, d, options, layers, fromLayers,
                                  consumer, &renderWarnings, &error);
  if (!o.quiet) {
    for (const std::string& w : renderWarnings) fail(inName, "warning: " + w);
  }
  if (!o.quiet) {
    for (const std::string& w : png.writer().warnings()) fail(outName, "warning: " + w);
  }
  if (png.writer().failed()) return writeFailed();
  if (code != FLT_OK && fromLayers) {
    fail(inName,
         error.empty() ? psdhost::failureMessage(code, d, psdhost::Operation::kLoad) : error);
    return kExitInput;
  }
  if (code != FLT_OK) {
    fail(inName, code == psdhost::kHostNoComposite
                     ? kNoCompositeRefusal
                     : psdhost::failureMessage(code, d, psdhost::Operation::kLoad));
    return kExitInput;
  }
  if (!png.writer().finish()) return writeFailed();
  return commitOutput(output, outName);
}

}  // namespace psdtool
