// The gdk-pixbuf loader for PSD files: GTK programs, image viewers and
// thumbnailers read PSD files through the module, by way of host/.
//
// The module opens files by name. A file that gdk-pixbuf hands over as a
// FILE* is reached through /proc/self/fd when it is a regular file; the
// bytes of an incremental load (GdkPixbufLoader) go to an unnamed temporary
// file and are loaded when they are complete. The header's size reaches the
// size callback as soon as its bytes have arrived, so that a caller that only
// wants the size (gdk_pixbuf_get_file_info) can stop there; a smaller size
// is made while the rows stream in, by area averaging.
#define GDK_PIXBUF_ENABLE_BACKEND
#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf-io.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "host/bitmap.h"
#include "host/colour.h"
#include "host/describe.h"
#include "host/display.h"
#include "host/failure.h"
#include "host/file_io.h"
#include "host/files.h"
#include "host/load.h"
#include "host/module.h"
#include "host/psd_format.h"
#include "host/render.h"
#include "host/result.h"
#include "host/save.h"
#include "host/scale.h"
#include "host/thumbnail.h"

#define PSD_LOADER_EXPORT extern "C" __attribute__((visibility("default")))

PSD_LOADER_EXPORT void fill_info(GdkPixbufFormat* info);
PSD_LOADER_EXPORT void fill_vtable(GdkPixbufModule* module);

namespace {

namespace fs = std::filesystem;
using psdhost::Operation;
using psdhost::PixelFormat;
using psdhost::Size;

constexpr const char* kModuleName = "libpsdfilter.so";
using psdhost::kHeaderBytes;
// The save option that blends a pixbuf's alpha over white.
constexpr const char* kMatteOption = "matte";

// --- the module --------------------------------------------------------------

// The module, loaded once per process and kept; null with *error set when
// no candidate loads. It is looked for beside this loader, one folder up
// (the build tree, where the loader sits in pixbuf/), in the library folder
// of the installed tree that this loader's folder
// (<libdir>/gdk-pixbuf-2.0/<version>/loaders) belongs to, else by its plain
// name through the dynamic loader's search. Never beside the program: that
// is a viewer in /usr/bin.
const psdhost::PsdModule* sharedModule(std::string* error) {
  std::vector<std::string> candidates = psdhost::modulesBesideLibrary(
      reinterpret_cast<const void*>(&fill_info),
      {kModuleName, "../libpsdfilter.so", "../../../libpsdfilter.so"});
  candidates.push_back(kModuleName);
  const psdhost::SharedModule& shared = psdhost::sharedModule(candidates);
  if (shared.module == nullptr) *error = "cannot load the PSD module: " + shared.error;
  return shared.module;
}

// --- errors ------------------------------------------------------------------

// The GError code for a failure of the host's model (host/failure.h). A
// file too short for its header is a corrupt image here, not one of an
// unknown type: gdk-pixbuf chose this loader by the signature it begins with.
GdkPixbufError errorKind(const psdhost::Failure& f, const psdhost::PsdDescription& d) {
  switch (f.failure) {
    case psdhost::FailureClass::kNotPsd:
      return d.file.problem == psdhost::FileProblem::kShortHeader ? GDK_PIXBUF_ERROR_CORRUPT_IMAGE
                                                                  : GDK_PIXBUF_ERROR_UNKNOWN_TYPE;
    case psdhost::FailureClass::kUnsupported:
      return GDK_PIXBUF_ERROR_UNKNOWN_TYPE;
    case psdhost::FailureClass::kOutOfMemory:
      return GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY;
    case psdhost::FailureClass::kCannotOpen:
    case psdhost::FailureClass::kCannotWrite:
      return GDK_PIXBUF_ERROR_FAILED;
    case psdhost::FailureClass::kOther:
      // A save the host refuses (a side over 30000 pixels) is no damaged image.
      return f.operation == Operation::kSave ? GDK_PIXBUF_ERROR_UNSUPPORTED_OPERATION
                                             : GDK_PIXBUF_ERROR_CORRUPT_IMAGE;
    default:
      return GDK_PIXBUF_ERROR_CORRUPT_IMAGE;
  }
}

void setResultError(GError** error, int32_t code, Operation operation,
                    const psdhost::PsdDescription& d) {
  const psdhost::Failure f = psdhost::classifyFailure(code, d, operation);
  g_set_error_literal(error, GDK_PIXBUF_ERROR, errorKind(f, d), f.message.c_str());
}

void setResultError(GError** error, int32_t code, Operation operation) {
  setResultError(error, code, operation, psdhost::PsdDescription{});
}

void setError(GError** error, GdkPixbufError kind, const std::string& message) {
  g_set_error_literal(error, GDK_PIXBUF_ERROR, kind, message.c_str());
}

// --- temporary files -----------------------------------------------------------

// A file for the length of one load or save, with the name by which the
// module opens it (host/files.h), in gdk-pixbuf's temporary folder.
bool createTemporary(psdhost::TemporaryFile* file, GError** error) {
  const std::string dir = g_get_tmp_dir();
  std::string why;
  if (file->create(dir, "psd-pixbuf", &why)) return true;
  setError(error, GDK_PIXBUF_ERROR_FAILED, "cannot create a temporary file in " + dir + ": " + why);
  return false;
}

// Writes size bytes at offset at of the temporary copy (the file grows, with
// a hole before them when they start past its end).
bool writeCopyAt(const psdhost::TemporaryFile& file, const uint8_t* data, size_t size, int64_t at,
                 GError** error) {
  if (psdhost::writeAllAt(file.fd(), data, size, off_t(at))) return true;
  setError(error, GDK_PIXBUF_ERROR_FAILED,
           std::string("cannot write the temporary copy: ") + std::strerror(errno));
  return false;
}

// --- loading -------------------------------------------------------------------

struct Callbacks {
  GdkPixbufModulePreparedFunc prepared = nullptr;
  GdkPixbufModuleUpdatedFunc updated = nullptr;
  gpointer user = nullptr;
};

// A row of the 8-bit layout (grey, grey and alpha, RGB, RGBA) as the
// pixbuf's RGB or RGBA.
void toPixbufRow(const uint8_t* in, int32_t channels, size_t width, uint8_t* out) {
  switch (channels) {
    case 1:
      for (size_t x = 0; x < width; ++x) std::memset(out + 3 * x, in[x], 3);
      break;
    case 2:
      for (size_t x = 0; x < width; ++x) {
        std::memset(out + 4 * x, in[2 * x], 3);
        out[4 * x + 3] = in[2 * x + 1];
      }
      break;
    default:
      std::memcpy(out, in, width * size_t(channels));
      break;
  }
}

// The options other loaders give: the colour profile (base64, as the PNG
// loader gives it) and the resolution in pixels per inch. A reduced image
// gets the resolution that keeps the picture's physical size, per axis.
// Converted colours (CMYK, Lab, 32-bit) are sRGB, whatever the file's
// profile described.
void setOptions(GdkPixbuf* pixbuf, const psdhost::FileFacts& facts, Size source, Size size) {
  const std::vector<uint8_t> profile =
      psdhost::colourPlan(facts).convertsToSrgb() ? psdhost::srgbProfile(false) : facts.iccProfile;
  if (!profile.empty()) {
    gchar* text = g_base64_encode(profile.data(), profile.size());
    gdk_pixbuf_set_option(pixbuf, "icc-profile", text);
    g_free(text);
  }
  if (facts.resolution) {
    const struct {
      const char* key;
      uint32_t value;
    } dpi[] = {
        {"x-dpi", psdhost::scaledDensity(facts.resolution->horizontal, source.width, size.width)},
        {"y-dpi", psdhost::scaledDensity(facts.resolution->vertical, source.height, size.height)}};
    for (const auto& d : dpi) {
      const uint32_t ppi = (d.value + 32768) / 65536;  // 16.16 fixed point, rounded
      if (ppi > 0) gdk_pixbuf_set_option(pixbuf, d.key, std::to_string(ppi).c_str());
    }
  }
}

// Builds the pixbuf from the rows of a streamed load: at the file's size, or
// at a smaller one through the area reducer.
class PixbufBuilder final : public psdhost::RowConsumer {
 public:
  PixbufBuilder(const psdhost::FileFacts& facts, std::optional<Size> target,
                const Callbacks& callbacks)
      : facts_(facts), target_(target), callbacks_(callbacks) {}
  ~PixbufBuilder() override {
    if (pixbuf_ != nullptr) g_object_unref(pixbuf_);
  }

  int32_t begin(const psdhost::LoadedImage& image) override {
    try {
      image_ = image;
      layout_ = psdhost::eightBitLayout(image);
      const Size source{image.width, image.height};
      const Size size = target_.value_or(source);
      pixbuf_ = gdk_pixbuf_new(GDK_COLORSPACE_RGB, layout_.alpha, 8, size.width, size.height);
      if (pixbuf_ == nullptr) return psdhost::kHostOutOfMemory;
      setOptions(pixbuf_, facts_, source, size);
      if (!(size == source)) reducer_.emplace(source, size, layout_.channels, layout_.alpha);
      row_.resize(size_t(source.width) * size_t(layout_.channels));
    } catch (const std::bad_alloc&) {
      return psdhost::kHostOutOfMemory;
    }
    if (callbacks_.prepared != nullptr) callbacks_.prepared(pixbuf_, nullptr, callbacks_.user);
    return FLT_OK;
  }

  int32_t row(const uint8_t* pixels, int32_t y) override {
    uint8_t* base = gdk_pixbuf_get_pixels(pixbuf_);
    const size_t stride = size_t(gdk_pixbuf_get_rowstride(pixbuf_));
    if (!reducer_ && layout_.channels >= 3) {
      psdhost::toEightBit(image_, pixels, base + size_t(y) * stride);  // already the layout
      updated(y);
      return FLT_OK;
    }
    const uint8_t* eight = pixels;  // 8-bit grey, RGB and their alpha forms are the layout
    if (psdhost::isSixteenBit(image_.format) || psdhost::hasPalette(image_.format)) {
      psdhost::toEightBit(image_, pixels, row_.data());
      eight = row_.data();
    }
    if (!reducer_) {
      toPixbufRow(eight, layout_.channels, size_t(image_.width), base + size_t(y) * stride);
      updated(y);
    } else if (const uint8_t* out = reducer_->push(eight)) {
      const int32_t r = reducer_->lastRow();
      toPixbufRow(out, layout_.channels, size_t(gdk_pixbuf_get_width(pixbuf_)),
                  base + size_t(r) * stride);
      updated(r);
    }
    return FLT_OK;
  }

  // The finished pixbuf, handed over to the caller.
  GdkPixbuf* release() {
    GdkPixbuf* p = pixbuf_;
    pixbuf_ = nullptr;
    return p;
  }

 private:
  void updated(int32_t y) {
    if (callbacks_.updated != nullptr) {
      callbacks_.updated(pixbuf_, 0, y, gdk_pixbuf_get_width(pixbuf_), 1, callbacks_.user);
    }
  }

  const psdhost::FileFacts& facts_;
  std::optional<Size> target_;
  Callbacks callbacks_;
  psdhost::LoadedImage image_;
  psdhost::EightBitLayout layout_;
  GdkPixbuf* pixbuf_ = nullptr;
  std::optional<psdhost::AreaReducer> reducer_;
  std::vector<uint8_t> row_;
};

// The file's embedded thumbnail (host/thumbnail.h: judged, its size checked,
// before it is decoded), decoded by gdk-pixbuf's JPEG loader; null when
// there is none fit to decode or it does not decode.
GdkPixbuf* embeddedThumbnail(const std::string& path, const psdhost::FileFacts& f) {
  psdhost::KernelFileSource source;
  int openErrno = 0;
  if (!source.open(path, &openErrno)) return nullptr;
  std::string why;
  const std::optional<psdhost::EmbeddedThumbnail> t = psdhost::embeddedThumbnail(source, f, &why);
  if (!t) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("jpeg", nullptr);
  if (loader == nullptr) return nullptr;
  GdkPixbuf* pixbuf = nullptr;
  if (gdk_pixbuf_loader_write(loader, t->jpeg.data(), t->jpeg.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  if (pixbuf != nullptr) {
    // A copy of our own: the JPEG loader's pixbuf may be shared.
    pixbuf = gdk_pixbuf_copy(pixbuf);
  }
  g_object_unref(loader);
  if (pixbuf != nullptr && t->blueGreenRed && gdk_pixbuf_get_n_channels(pixbuf) >= 3) {
    uint8_t* p = gdk_pixbuf_get_pixels(pixbuf);
    const size_t n = size_t(gdk_pixbuf_get_n_channels(pixbuf));
    const size_t width = size_t(gdk_pixbuf_get_width(pixbuf));
    for (int y = 0; y < gdk_pixbuf_get_height(pixbuf); ++y) {
      uint8_t* row = p + size_t(y) * size_t(gdk_pixbuf_get_rowstride(pixbuf));
      for (size_t x = 0; x < width; ++x) std::swap(row[x * n], row[x * n + 2]);
    }
  }
  return pixbuf;
}

// The thumbnail at the wanted size (no side larger than the thumbnail's),
// through the same reduction as the rows of a load.
GdkPixbuf* reducedThumbnail(GdkPixbuf* thumb, Size wanted, const Callbacks& callbacks) {
  const Size size{gdk_pixbuf_get_width(thumb), gdk_pixbuf_get_height(thumb)};
  GdkPixbuf* out = thumb;
  if (!(wanted == size)) {
    const int n = gdk_pixbuf_get_n_channels(thumb);
    const bool alpha = gdk_pixbuf_get_has_alpha(thumb);
    out = gdk_pixbuf_new(GDK_COLORSPACE_RGB, alpha, 8, wanted.width, wanted.height);
    if (out == nullptr) {
      g_object_unref(thumb);
      return nullptr;
    }
    psdhost::AreaReducer reducer(size, wanted, n, alpha);
    const uint8_t* in = gdk_pixbuf_read_pixels(thumb);
    uint8_t* base = gdk_pixbuf_get_pixels(out);
    for (int y = 0; y < size.height; ++y) {
      const uint8_t* row = reducer.push(in + size_t(y) * size_t(gdk_pixbuf_get_rowstride(thumb)));
      if (row == nullptr) continue;
      std::memcpy(base + size_t(reducer.lastRow()) * size_t(gdk_pixbuf_get_rowstride(out)), row,
                  size_t(wanted.width) * size_t(n));
    }
    g_object_unref(thumb);
  }
  if (callbacks.prepared != nullptr) callbacks.prepared(out, nullptr, callbacks.user);
  if (callbacks.updated != nullptr) {
    callbacks.updated(out, 0, 0, wanted.width, wanted.height, callbacks.user);
  }
  return out;
}

// Loads the file that path names as the host shows it (display.h), at the
// target size when one is given (no side larger than the file's, one side
// smaller). A file saved without a composite gives its embedded thumbnail
// for such a target no larger than the thumbnail; a full-size load never
// does, whether it comes through the file call or the incremental loader.
GdkPixbuf* loadPath(const std::string& path, std::optional<Size> target, const Callbacks& callbacks,
                    GError** error) {
  std::string why;
  const psdhost::PsdModule* module = sharedModule(&why);
  if (module == nullptr) {
    setError(error, GDK_PIXBUF_ERROR_FAILED, why);
    return nullptr;
  }
  psdhost::PsdDescription d;
  int32_t result = psdhost::describePsd(*module, path, &d);
  if (result != FLT_OK) {
    setResultError(error, result, Operation::kInfo, d);
    return nullptr;
  }
  PixbufBuilder builder(d.file, target, callbacks);
  if (!d.file.compositePresent()) {
    // Larger than a PSD file holds: refused as the composite's load refuses it.
    if (const int32_t size = psdhost::checkDimensions(d.file.width, d.file.height);
        size != FLT_OK) {
      setResultError(error, size, Operation::kLoad, d);
      return nullptr;
    }
    // Saved without a composite: rendered from the layers, but a reduced
    // load (or any reduced load of a file without layers) keeps to the
    // embedded thumbnail when it is large enough. A full-size load never
    // takes the thumbnail, so the file call and the incremental loader agree.
    psdhost::LayerFile layers;
    if (!layers.open(path, d.file, &why)) {
      setError(error, GDK_PIXBUF_ERROR_CORRUPT_IMAGE,
               "saved without a composite image, and its layers cannot be read: " + why);
      return nullptr;
    }
    if (target) {
      if (GdkPixbuf* thumb = embeddedThumbnail(path, d.file)) {
        if (target->width <= gdk_pixbuf_get_width(thumb) &&
            target->height <= gdk_pixbuf_get_height(thumb)) {
          if (GdkPixbuf* out = reducedThumbnail(thumb, *target, callbacks)) return out;
          setResultError(error, psdhost::kHostOutOfMemory, Operation::kLoad);
          return nullptr;
        }
        g_object_unref(thumb);
      }
    }
    if (layers.set.layers.empty()) {
      setResultError(error, psdhost::kHostNoComposite, Operation::kLoad, d);
      return nullptr;
    }
    result = psdhost::renderLayers(layers.source, layers.set, &builder, nullptr, &why);
    if (result != FLT_OK && !why.empty()) {
      setError(error, GDK_PIXBUF_ERROR_CORRUPT_IMAGE,
               "saved without a composite image, and its layers cannot be rendered: " + why);
      return nullptr;
    }
  } else {
    result = psdhost::displayPsd(*module, path, d, psdhost::DisplayOptions{}, &builder);
  }
  if (result != FLT_OK) {
    setResultError(error, result, Operation::kLoad, d);
    return nullptr;
  }
  return builder.release();
}

// The header's width and height, when the bytes are a PSD header (signature
// and version) with a size that a file can hold.
std::optional<Size> headerSize(const uint8_t* bytes) {
  const std::optional<psdhost::PsdHeader> h = psdhost::readHeader(bytes);
  if (!h || h->version != 1) return std::nullopt;
  if (psdhost::checkDimensions(h->width, h->height) != FLT_OK) return std::nullopt;
  return Size{h->width, h->height};
}

// The most of a device that is copied: kInputCopyLimit, past which the
// module reads nothing. PSD_PIXBUF_COPY_LIMIT (bytes) lowers it, never
// raises it: for the tests, which reach the refusal without gigabytes.
int64_t deviceCopyLimit() {
  const char* v = std::getenv("PSD_PIXBUF_COPY_LIMIT");
  char* end = nullptr;
  const long long n = v != nullptr ? std::strtoll(v, &end, 10) : 0;
  return end != v && end != nullptr && *end == '\0' && n >= 0 && n < psdhost::kInputCopyLimit
             ? int64_t(n)
             : psdhost::kInputCopyLimit;
}

GdkPixbuf* loadFile(FILE* f, GError** error) {
  try {
    // A regular file is read where it is. Another file that can be read
    // from its start again (a device) is copied first, as psdtool copies
    // one (host/files.h: InputCopy): the header alone when it is no PSD
    // file, and refused past 2 GiB, so an endless device never fills the
    // disk. One that cannot (a pipe) is refused: gdk_pixbuf_new_from_file
    // has read its first bytes to choose this loader, and they are gone.
    const int fd = fileno(f);
    const std::string proc = psdhost::reopenablePath(fd);
    if (!proc.empty()) return loadPath(proc, std::nullopt, {}, error);
    // The descriptor itself, not the stream, is read from its start: the
    // stream's buffer is left alone.
    if (::lseek(fd, 0, SEEK_SET) != 0) {
      setError(error, GDK_PIXBUF_ERROR_UNSUPPORTED_OPERATION,
               std::string("a PSD file is read by the file call only from a file that can be "
                           "read again from its start, not from a pipe (") +
                   std::strerror(errno) + "): give its bytes to a GdkPixbufLoader");
      return nullptr;
    }
    psdhost::InputCopy copy;
    std::string why;
    if (!copy.create(fd, psdhost::InputCopy::Extent::kWhole, &why, deviceCopyLimit())) {
      if (copy.tooLarge()) {
        setResultError(error, psdhost::kHostInputTooLarge, Operation::kLoad);
      } else if (copy.writeFailed()) {
        setError(error, GDK_PIXBUF_ERROR_FAILED,
                 "cannot make the temporary copy in " + copy.folder() + ": " + why);
      } else {
        setError(error, GDK_PIXBUF_ERROR_FAILED, "cannot read the image file: " + why);
      }
      return nullptr;
    }
    return loadPath(copy.path(), std::nullopt, {}, error);
  } catch (const std::exception& e) {
    setError(error, GDK_PIXBUF_ERROR_FAILED, e.what());
    return nullptr;
  }
}

// --- incremental loads ---------------------------------------------------------

// The bytes that the copy of an incremental load leaves out: the body of
// the layer info (the layer records and the layers' pixels), which neither
// the host's description nor the module reads. The copy has a hole of the
// same length there, so every offset stays as in the file; a layered file
// costs the composite's bytes, not twice them. The section lengths are
// picked up by the host's section scanner as the bytes pass. A file saved
// without a composite keeps its layer info, which is all of its picture:
// resource 1057, which says so, arrives before it (keep()).
class LayerHole {
 public:
  // The bytes data[0, n) at offset at of the file, after all before them.
  void see(const uint8_t* data, size_t n, int64_t at) { scanner_.see(data, n, at); }
  // The hole, past the layer info's length and layer count, once known;
  // empty (at the end of everything) until then, and for a layer info that
  // does not fit in its section (copied whole, for the reader to judge).
  int64_t begin() const {
    return fits() && !kept_ ? scanner_.layout().layerInfo.begin + 2 : INT64_MAX;
  }
  int64_t end() const { return fits() && !kept_ ? scanner_.layout().layerInfo.end() : INT64_MAX; }
  // Where the image resources lie, once their length has passed; -1 before.
  int64_t resourcesBegin() const { return scanner_.layout().resources.begin; }
  int64_t resourcesLength() const { return scanner_.layout().resources.length; }
  // No hole at all: the layer info is copied too.
  void keep() { kept_ = true; }

 private:
  bool fits() const {
    const psdhost::SectionLayout& l = scanner_.layout();
    return l.layerInfo.begin >= 0 && l.layerInfo.length > 2 &&
           l.layerInfo.end() <= l.layerSection.end();
  }
  psdhost::SectionScanner scanner_;
  bool kept_ = false;
};

struct Incremental {
  GdkPixbufModuleSizeFunc size = nullptr;
  Callbacks callbacks;
  psdhost::TemporaryFile file;
  LayerHole hole;
  bool resourcesLooked = false;  // resource 1057 looked for in the copy
  int64_t received = 0;          // bytes of the file so far
  uint8_t header[kHeaderBytes]{};
  size_t headerBytes = 0;
  std::optional<Size> fileSize;  // from the header, once it has arrived
  std::optional<Size> target;    // smaller than fileSize, when the caller asked so
  bool stopped = false;          // the size callback asked for nothing
};

// Called once the header's bytes have arrived: asks the caller for the size
// it wants.
void sizeKnown(Incremental* load) {
  load->fileSize = headerSize(load->header);
  if (!load->fileSize || load->size == nullptr) return;
  int width = load->fileSize->width;
  int height = load->fileSize->height;
  load->size(&width, &height, load->callbacks.user);
  if (width <= 0 || height <= 0) {
    load->stopped = true;
    return;
  }
  // Only reductions are made here; a larger or distorted size is the
  // caller's to make from the full-size pixbuf (GdkPixbufLoader scales it).
  const Size wanted{width, height};
  if (wanted.width <= load->fileSize->width && wanted.height <= load->fileSize->height &&
      !(wanted == *load->fileSize)) {
    load->target = wanted;
  }
}

gpointer beginLoad(GdkPixbufModuleSizeFunc size, GdkPixbufModulePreparedFunc prepared,
                   GdkPixbufModuleUpdatedFunc updated, gpointer user, GError** error) {
  try {
    auto load = std::make_unique<Incremental>();
    load->size = size;
    load->callbacks = {prepared, updated, user};
    if (!createTemporary(&load->file, error)) return nullptr;
    return load.release();
  } catch (const std::exception& e) {
    setError(error, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY, e.what());
    return nullptr;
  }
}

gboolean loadIncrement(gpointer context, const guchar* data, guint size, GError** error) {
  auto* load = static_cast<Incremental*>(context);
  if (load->stopped) return TRUE;
  if (load->headerBytes < kHeaderBytes) {
    const size_t n = std::min<size_t>(size, kHeaderBytes - load->headerBytes);
    std::memcpy(load->header + load->headerBytes, data, n);
    load->headerBytes += n;
    if (load->headerBytes == kHeaderBytes) {
      sizeKnown(load);
      if (load->stopped) return TRUE;
    }
  }
  // The parts of the chunk outside the hole, at their offsets.
  const int64_t at = load->received;
  load->hole.see(data, size, at);
  load->received += size;
  const int64_t end = at + int64_t(size);
  // Once the image resources have arrived (before the layer and mask
  // section starts): whether the file holds a composite. If not, the layer
  // info stays in the copy. Their bytes lie in the copy and in this chunk.
  const int64_t resources = load->hole.resourcesBegin();
  const int64_t resourcesEnd = resources + load->hole.resourcesLength();
  if (!load->resourcesLooked && resources >= 0 && resourcesEnd <= end) {
    load->resourcesLooked = true;
    std::vector<uint8_t> bytes(size_t(resourcesEnd - resources));
    const int64_t fromCopy = std::clamp(at, resources, resourcesEnd) - resources;
    const bool read =
        psdhost::readAllAt(load->file.fd(), bytes.data(), size_t(fromCopy), off_t(resources));
    const int64_t chunkFrom = std::max(resources, at);
    if (resourcesEnd > chunkFrom) {
      std::memcpy(bytes.data() + (chunkFrom - resources), data + (chunkFrom - at),
                  size_t(resourcesEnd - chunkFrom));
    }
    if (!read || !psdhost::resourcesSayComposite(bytes.data(), bytes.size())) load->hole.keep();
  }
  const int64_t cut = std::clamp(load->hole.begin(), at, end);
  const int64_t resume = std::clamp(load->hole.end(), at, end);
  if (!writeCopyAt(load->file, data, size_t(cut - at), at, error) ||
      !writeCopyAt(load->file, data + (resume - at), size_t(end - resume), resume, error)) {
    return FALSE;
  }
  return TRUE;
}

gboolean stopLoad(gpointer context, GError** error) {
  std::unique_ptr<Incremental> load(static_cast<Incremental*>(context));
  if (load->stopped) return TRUE;
  try {
    if (load->headerBytes < kHeaderBytes) {
      setError(error, GDK_PIXBUF_ERROR_CORRUPT_IMAGE, "not a PSD file (too short)");
      return FALSE;
    }
    // The file's length, a hole at its end included.
    if (::ftruncate(load->file.fd(), off_t(load->received)) != 0) {
      setError(error, GDK_PIXBUF_ERROR_FAILED,
               std::string("cannot write the temporary copy: ") + std::strerror(errno));
      return FALSE;
    }
    GdkPixbuf* pixbuf = loadPath(load->file.path(), load->target, load->callbacks, error);
    if (pixbuf == nullptr) return FALSE;
    // The loader that called us holds its own reference since the prepared
    // callback.
    g_object_unref(pixbuf);
    return TRUE;
  } catch (const std::exception& e) {
    setError(error, GDK_PIXBUF_ERROR_FAILED, e.what());
    return FALSE;
  }
}

// --- saving --------------------------------------------------------------------

// The save options: matte=white, which blends a pixbuf's alpha over white;
// icc-profile (base64, as the PNG saver takes it) and x-dpi, y-dpi (pixels
// per inch, as the PNG and JPEG savers take them), which the host writes as
// the file's image resources 1039 and 1005 (one dpi given alone is both).
// false with *error for any other key or value.
bool readSaveOptions(gchar** keys, gchar** values, bool* matte, psdhost::ImageResources* resources,
                     GError** error) {
  *matte = false;
  uint32_t dpi[2] = {0, 0};
  for (size_t i = 0; keys != nullptr && keys[i] != nullptr; ++i) {
    const char* key = keys[i];
    const char* value = values[i];
    std::string problem;
    if (std::strcmp(key, kMatteOption) == 0) {
      if (std::strcmp(value, "white") == 0) {
        *matte = true;
        continue;
      }
      problem = "the PSD saver's matte option takes only \"white\"";
    } else if (std::strcmp(key, "icc-profile") == 0) {
      gsize n = 0;
      guchar* bytes = g_base64_decode(value, &n);
      resources->iccProfile.assign(bytes, bytes + n);
      g_free(bytes);
      if (n > 0) continue;
      problem = "the PSD saver's icc-profile option takes a base64-encoded profile";
    } else if (std::strcmp(key, "x-dpi") == 0 || std::strcmp(key, "y-dpi") == 0) {
      char* end = nullptr;
      errno = 0;
      const unsigned long v = std::strtoul(value, &end, 10);
      if (errno == 0 && end != value && *end == '\0' && v >= 1 && v <= 65535) {
        dpi[key[0] == 'y'] = uint32_t(v);
        continue;
      }
      problem = std::string("the PSD saver's ") + key + " option takes 1 to 65535 pixels per inch";
    } else {
      problem = std::string("the PSD saver has no option \"") + key + "\"";
    }
    setError(error, GDK_PIXBUF_ERROR_BAD_OPTION, problem);
    return false;
  }
  if (dpi[0] != 0 || dpi[1] != 0) {
    const uint32_t x = dpi[0] != 0 ? dpi[0] : dpi[1];
    const uint32_t y = dpi[1] != 0 ? dpi[1] : dpi[0];
    resources->resolution = psdhost::Resolution{x << 16, y << 16, 1, 1};
  }
  return true;
}

// Whether the saver takes the pixbuf: 8-bit RGB, with alpha only when the
// matte option asks for it to be blended over white (the file would lose
// its transparency otherwise).
bool savable(GdkPixbuf* pixbuf, bool matte, GError** error) {
  const int n = gdk_pixbuf_get_n_channels(pixbuf);
  const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
  if (gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB ||
      gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 || n != (alpha ? 4 : 3)) {
    setError(error, GDK_PIXBUF_ERROR_UNSUPPORTED_OPERATION,
             "the PSD saver takes 8-bit RGB pixbufs only");
    return false;
  }
  if (alpha && !matte) {
    setError(error, GDK_PIXBUF_ERROR_UNSUPPORTED_OPERATION,
             "the PSD saver writes no transparency: this pixbuf has alpha (pass the option "
             "matte=white to blend it over white)");
    return false;
  }
  return true;
}

// The pixbuf's rows as the saver's RGB rows, an alpha blended over white
// (c a + 255 (1 - a), with a = alpha / 255, rounded), one row at a time.
class PixbufRows final : public psdhost::RowSource {
 public:
  explicit PixbufRows(GdkPixbuf* pixbuf)
      : pixels_(gdk_pixbuf_read_pixels(pixbuf)),
        stride_(size_t(gdk_pixbuf_get_rowstride(pixbuf))),
        width_(gdk_pixbuf_get_width(pixbuf)),
        height_(gdk_pixbuf_get_height(pixbuf)),
        alpha_(gdk_pixbuf_get_has_alpha(pixbuf)),
        row_(size_t(width_) * 3) {}
  int32_t width() const override { return width_; }
  int32_t height() const override { return height_; }
  PixelFormat format() const override { return PixelFormat::kRgb8; }
  const std::vector<psdhost::Rgb>& palette() const override { return noPalette_; }
  const uint8_t* row(int32_t y) override {
    const guint8* in = pixels_ + size_t(y) * stride_;
    if (!alpha_) return in;
    uint8_t* out = row_.data();
    for (int32_t x = 0; x < width_; ++x, in += 4, out += 3) {
      for (int c = 0; c < 3; ++c)
        out[c] = uint8_t((in[c] * in[3] + 255 * (255 - in[3]) + 127) / 255);
    }
    return row_.data();
  }

 private:
  const guint8* pixels_;
  size_t stride_;
  int32_t width_;
  int32_t height_;
  bool alpha_;
  std::vector<uint8_t> row_;
  std::vector<psdhost::Rgb> noPalette_;
};

// Hands the bytes of the file open at fd, from its start, to write; the
// module wrote them through its own descriptor.
template <typename Write>
bool copyBack(int fd, const Write& write, GError** error) {
  bool written = true;
  if (psdhost::forEachBlock(
          fd, [&](const uint8_t* data, size_t n) { return written = write(data, n, error); })) {
    return true;
  }
  if (written) {
    setError(error, GDK_PIXBUF_ERROR_FAILED,
             std::string("cannot read the saved file back: ") + std::strerror(errno));
  }
  return false;
}

// Writes the pixbuf as an RGB PSD file into a temporary file and hands its
// bytes to write.
template <typename Write>
gboolean savePixbuf(GdkPixbuf* pixbuf, gchar** keys, gchar** values, GError** error,
                    const Write& write) {
  try {
    bool matte = false;
    psdhost::ImageResources resources;
    if (!readSaveOptions(keys, values, &matte, &resources, error) ||
        !savable(pixbuf, matte, error)) {
      return FALSE;
    }
    std::string why;
    const psdhost::PsdModule* module = sharedModule(&why);
    if (module == nullptr) {
      setError(error, GDK_PIXBUF_ERROR_FAILED, why);
      return FALSE;
    }
    psdhost::TemporaryFile file;
    if (!createTemporary(&file, error)) return FALSE;
    PixbufRows rows(pixbuf);
    const int32_t result = psdhost::savePsd(*module, rows, file.path(), 24, {}, resources);
    if (result != FLT_OK) {
      setResultError(error, result, Operation::kSave);
      return FALSE;
    }
    return copyBack(file.fd(), write, error) ? TRUE : FALSE;
  } catch (const std::bad_alloc&) {
    setResultError(error, psdhost::kHostOutOfMemory, Operation::kSave);
    return FALSE;
  } catch (const std::exception& e) {
    setError(error, GDK_PIXBUF_ERROR_FAILED, e.what());
    return FALSE;
  }
}

gboolean saveFile(FILE* f, GdkPixbuf* pixbuf, gchar** keys, gchar** values, GError** error) {
  return savePixbuf(pixbuf, keys, values, error, [f](const uint8_t* data, size_t size, GError** e) {
    if (std::fwrite(data, 1, size, f) == size) return true;
    setError(e, GDK_PIXBUF_ERROR_FAILED,
             std::string("cannot write the PSD file: ") + std::strerror(errno));
    return false;
  });
}

gboolean saveToCallback(GdkPixbufSaveFunc save, gpointer user, GdkPixbuf* pixbuf, gchar** keys,
                        gchar** values, GError** error) {
  return savePixbuf(pixbuf, keys, values, error,
                    [save, user](const uint8_t* data, size_t size, GError** e) {
                      if (save(reinterpret_cast<const gchar*>(data), size, e, user)) return true;
                      if (e != nullptr && *e == nullptr) {
                        setError(e, GDK_PIXBUF_ERROR_FAILED, "the save callback failed");
                      }
                      return false;
                    });
}

gboolean isSaveOptionSupported(const gchar* key) {
  return std::strcmp(key, kMatteOption) == 0 || std::strcmp(key, "icc-profile") == 0 ||
         std::strcmp(key, "x-dpi") == 0 || std::strcmp(key, "y-dpi") == 0;
}

}  // namespace

// --- registration ------------------------------------------------------------

void fill_vtable(GdkPixbufModule* module) {
  module->load = loadFile;
  module->begin_load = beginLoad;
  module->stop_load = stopLoad;
  module->load_increment = loadIncrement;
  module->save = saveFile;
  module->save_to_callback = saveToCallback;
  module->is_save_option_supported = isSaveOptionSupported;
}

void fill_info(GdkPixbufFormat* info) {
  // "8BPS", then the version 1 as two bytes: the mask's 'z' asks for the
  // zero byte that a C string cannot hold.
  static GdkPixbufModulePattern signature[] = {
      {const_cast<char*>("8BPSx\001"), const_cast<char*>("    z "), 100},
      {nullptr, nullptr, 0},
  };
  static const gchar* mimeTypes[] = {"image/vnd.adobe.photoshop",
                                     "image/psd",
                                     "image/x-psd",
                                     "image/photoshop",
                                     "image/x-photoshop",
                                     "application/photoshop",
                                     "application/x-photoshop",
                                     nullptr};
  static const gchar* extensions[] = {"psd", nullptr};
  info->name = const_cast<gchar*>("psd");
  info->signature = signature;
  info->domain = nullptr;
  info->description = const_cast<gchar*>("PSD image");
  info->mime_types = const_cast<gchar**>(mimeTypes);
  info->extensions = const_cast<gchar**>(extensions);
  info->flags = GDK_PIXBUF_FORMAT_WRITABLE | GDK_PIXBUF_FORMAT_THREADSAFE;
  info->license = const_cast<gchar*>("MIT");
}
