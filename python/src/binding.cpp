// psdfilter._psdfilter: the module's loads and saves for Python, through the
// host library, with pixels as NumPy arrays. The module and the kernel are
// found beside this extension's own file; the interpreter's lock is released
// while the module works.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host/bitmap.h"
#include "host/colour.h"
#include "host/describe.h"
#include "host/display.h"
#include "host/failure.h"
#include "host/files.h"
#include "host/info_record.h"
#include "host/load.h"
#include "host/module.h"
#include "host/render.h"
#include "host/result.h"
#include "host/save.h"
#include "host/scale.h"
#include "host/stored.h"
#include "psdfilter.h"
#include "python/src/interpreter_lock.h"
#include "python/src/layers_binding.h"

namespace py = pybind11;
using psdhost::LoadedImage;
using psdhost::Operation;
using psdhost::PixelFormat;
using psdhost::PsdDescription;

namespace {

// A failed call, raised in Python as the psdfilter.Error subclass that
// psdfilter._errors picks for the host's class of the failure.
struct Failure {
  psdhost::Failure failure;
  std::string path;
};

// A failed describe or load, with the host's message for it.
[[noreturn]] void fail(int32_t code, Operation operation, const std::string& path,
                       const PsdDescription& d = {}) {
  throw Failure{psdhost::classifyFailure(code, d, operation), path};
}

[[noreturn]] void failSave(int32_t code, const std::string& path, std::string message = {},
                           int error = 0) {
  psdhost::Failure f = psdhost::plainFailure(code, Operation::kSave, error);
  if (!message.empty()) f.message = std::move(message);
  throw Failure{std::move(f), path};
}

// psdfilter._errors.make_error, which picks the exception for a failure.
py::object* gMakeError = nullptr;

// The module, loaded once at import from the folder this extension lies in.
const psdhost::PsdModule* gModule = nullptr;

using psdpython::unlocked;

// How often a wait or a load without the interpreter's lock looks for a
// signal (Ctrl-C), on the main thread, where Python handles them.
// (The tests shorten it, to reach a check at a row they choose.)
std::chrono::milliseconds gSignalTick{50};

// The tests' stand-in for a Ctrl-C that comes in the middle of a load or a
// save: the row of that index raises SIGINT as it arrives (a load's) or as
// the saver asks for it (a save's; -1: none), so that the rest of the road
// (Python's handler, the check, the stopped call) is the real one.
std::atomic<int32_t> gSignalAtRow{-1};

void signalIfAsked(int32_t y) {
  if (y == gSignalAtRow.load(std::memory_order_relaxed)) std::raise(SIGINT);
}

// The thread that Python's signal handlers run in (set at import).
unsigned long gMainThread = 0;

// With the interpreter's lock: runs the handlers of signals that came; true
// when one raised (the exception is then set).
bool signalRaised() {
  return PyThread_get_thread_ident() == gMainThread && PyErr_CheckSignals() != 0;
}

// Without the interpreter's lock (while a load's or a save's rows go): takes
// it for a moment to run the handlers of signals that came; true when one
// raised (the exception is then set).
bool signalRaisedUnlocked() {
  const PyGILState_STATE state = PyGILState_Ensure();
  const bool raised = PyErr_CheckSignals() != 0;
  PyGILState_Release(state);
  return raised;
}

void loadModule() {
  const std::vector<std::string> beside = psdhost::modulesBesideLibrary(
      reinterpret_cast<const void*>(&loadModule), {"libpsdfilter.so.0"});
  const std::string path = beside.empty() ? "libpsdfilter.so.0" : beside.front();
  const psdhost::SharedModule& shared = psdhost::sharedModule({path});
  if (shared.module == nullptr) {
    throw py::import_error("psdfilter: cannot load the module " + shared.path + ": " +
                           shared.error);
  }
  gModule = shared.module;  // lives as long as the process
}

// ---- pixels ------------------------------------------------------------------

// What one pixel row becomes in the array: samples of 1 byte (bool for
// Bitmap, uint8) or 2 (uint16, native byte order).
struct Layout {
  PixelFormat format = PixelFormat::kGray8;
  int32_t width = 0;
  int32_t height = 0;
  size_t samples = 1;      // per pixel
  size_t sampleBytes = 1;  // per sample in the array
  size_t rowBytes() const { return size_t(width) * samples * sampleBytes; }
};

Layout layoutOf(const LoadedImage& image) {
  Layout l;
  l.format = image.format;
  l.width = image.width;
  l.height = image.height;
  l.samples = size_t(psdhost::samplesPerPixel(image.format));
  l.sampleBytes = psdhost::isSixteenBit(image.format) ? 2 : 1;
  return l;
}

// One packed host row into one array row: Bitmap bits (first pixel in the
// high bit, 1 for black) to one bool byte each, 16-bit samples from high
// byte first to native order, the rest as they are.
void convertRow(const Layout& l, const uint8_t* in, uint8_t* out) {
  if (l.format == PixelFormat::kBit1) {
    for (int32_t x = 0; x < l.width; ++x) out[x] = (in[x >> 3] >> (7 - (x & 7))) & 1;
    return;
  }
  const size_t n = size_t(l.width) * l.samples;
  if (l.sampleBytes == 1) {
    std::memcpy(out, in, n);
    return;
  }
  for (size_t i = 0; i < n; ++i) {
    const uint16_t v = uint16_t((in[2 * i] << 8) | in[2 * i + 1]);
    std::memcpy(out + 2 * i, &v, 2);
  }
}

py::dtype dtypeOf(const Layout& l) {
  if (l.format == PixelFormat::kBit1) return py::dtype::of<bool>();
  return l.sampleBytes == 2 ? py::dtype::of<uint16_t>() : py::dtype::of<uint8_t>();
}

std::vector<py::ssize_t> rowShape(const Layout& l) {
  if (l.samples == 1) return {l.width};
  return {l.width, py::ssize_t(l.samples)};
}

py::object paletteArray(const LoadedImage& image) {
  if (image.format != PixelFormat::kIndexed8) return py::none();
  py::array_t<uint8_t> p({py::ssize_t(image.palette.size()), py::ssize_t(3)});
  auto m = p.mutable_unchecked<2>();
  for (size_t i = 0; i < image.palette.size(); ++i) {
    m(i, 0) = image.palette[i].red;
    m(i, 1) = image.palette[i].green;
    m(i, 2) = image.palette[i].blue;
  }
  return p;
}

// ---- describe ------------------------------------------------------------------

// The host's description of the file, read without the interpreter's lock.
int32_t describeUnlocked(const std::string& path, PsdDescription* d) {
  return unlocked([&] { return psdhost::describePsd(*gModule, path, d); });
}

// The description of a file that a display load with options takes: what
// the host refuses from the description alone is refused here, before any
// load starts.
PsdDescription describe(const std::string& path, const psdhost::DisplayOptions& options) {
  PsdDescription d;
  const int32_t result = describeUnlocked(path, &d);
  if (result != FLT_OK) fail(result, Operation::kInfo, path, d);
  const int32_t refusal = psdhost::displayRefusal(d, options);
  if (refusal != FLT_OK) fail(refusal, Operation::kLoad, path, d);
  return d;
}

// The host's info record (host/info_record.h) as a dict, field for field
// in its order: what psdtool's info --json writes.
py::dict recordDict(const psdhost::InfoRecord& record) {
  py::dict out;
  for (const psdhost::InfoField& f : record.fields()) {
    switch (f.kind) {
      case psdhost::InfoField::Kind::kFlag:
        out[f.key.c_str()] = f.flag;
        break;
      case psdhost::InfoField::Kind::kInteger:
        out[f.key.c_str()] = f.integer;
        break;
      case psdhost::InfoField::Kind::kNumber:
        out[f.key.c_str()] = f.number;
        break;
      case psdhost::InfoField::Kind::kText:
        out[f.key.c_str()] = f.text;
        break;
      case psdhost::InfoField::Kind::kTexts: {
        py::list items;
        for (const std::string& t : f.texts) items.append(t);
        out[f.key.c_str()] = items;
        break;
      }
      case psdhost::InfoField::Kind::kRecord:
        out[f.key.c_str()] = recordDict(*f.record);
        break;
    }
  }
  return out;
}

// What psdtool's info says of the file: what fltInfo filled and the header;
// for a file of a colour mode the module refuses (CMYK, Lab, ...), what its
// header and resources say, with the refusal.
py::dict describeDict(const std::string& path) {
  PsdDescription d;
  int32_t result = describeUnlocked(path, &d);
  if (result == FLT_OK && d.infoResult != FLT_OK) result = d.infoResult;
  const psdhost::FileFacts& f = d.file;
  const bool refused = result == FLT_E_COLOR_MODE && f.problem == psdhost::FileProblem::kNone;
  if (result != FLT_OK && !refused) fail(result, Operation::kInfo, path, d);
  // psdtool's own record, so the two cannot drift apart.
  return recordDict(refused
                        ? psdhost::refusedRecord(
                              path, d, psdhost::failureMessage(result, d, Operation::kInfo), result)
                        : psdhost::describedRecord(path, d));
}

// How a load shows the file: the matte by name ("auto", "white", "none")
// and whether a file without a real composite gives its placeholder.
psdhost::DisplayOptions displayOptions(const std::string& matte, bool allowNoComposite) {
  const std::optional<psdhost::MatteMode> mode = psdhost::matteModeFromName(matte);
  if (!mode)
    throw py::value_error("matte must be \"auto\", \"white\" or \"none\", not \"" + matte + "\"");
  psdhost::DisplayOptions options;
  options.matte = *mode;
  options.allowNoComposite = allowNoComposite;
  return options;
}

// The profile and resolution that go with displayed pixels: converted
// colours are sRGB (host/colour.h), the file's profile described the stored
// samples, not these; else the file's own.
void profileAndResolution(const PsdDescription& d, const LoadedImage& image, py::dict* out) {
  const std::vector<uint8_t> profile =
      psdhost::colourPlan(d.file).convertsToSrgb()
          ? psdhost::srgbProfile(psdhost::samplesPerPixel(image.format) < 3)
          : d.file.iccProfile;
  (*out)["icc_profile"] =
      profile.empty()
          ? py::object(py::none())
          : py::object(py::bytes(reinterpret_cast<const char*>(profile.data()), profile.size()));
  if (d.file.resolution) {
    (*out)["resolution"] = py::make_tuple(d.file.resolution->horizontal / 65536.0,
                                          d.file.resolution->vertical / 65536.0);
  } else {
    (*out)["resolution"] = py::none();
  }
}

// What goes with the pixels: the file's profile and resolution, and how the
// transparency was shown.
py::dict extras(const PsdDescription& d, const LoadedImage& image) {
  const psdhost::DisplayLayout layout = *psdhost::displayLayout(d.file);
  py::dict out;
  out["alpha"] = layout.alpha;
  out["transparency_channel"] =
      layout.alpha ? py::object(py::int_(d.file.transparencyChannel)) : py::none();
  out["transparency_dropped"] = layout.transparencyDropped;
  out["transparency_reason"] =
      d.file.transparencyChannel >= 0 || layout.transparencyDropped
          ? py::object(py::str(psdhost::transparencyReasonText(d.file.transparencyReason)))
          : py::object(py::none());
  out["transparent_index"] =
      image.transparentIndex >= 0 ? py::object(py::int_(image.transparentIndex)) : py::none();
  out["matte"] = psdhost::matteOutcomeText(image.matte);
  profileAndResolution(d, image, &out);
  out["composite"] = d.file.compositePresent();
  // As psdtool warns: what the conversion falls back on.
  py::list said;
  for (const std::string& w : psdhost::colourPlan(d.file).warnings) said.append(w);
  out["warnings"] = said;
  return out;
}

// What a load of the file will give, from its description alone (no pixel
// is read): the layout, the palette, the profile and resolution. A file
// that a load refuses before its first row (no composite, ZIP-coded data,
// a layout the host does not show) is refused here the same way.
py::dict describeDisplay(const std::string& path, bool allowNoComposite) {
  psdhost::DisplayOptions options;
  options.allowNoComposite = allowNoComposite;
  const PsdDescription d = describe(path, options);
  const psdhost::DisplayLayout layout = *psdhost::displayLayout(d.file);
  if (layout.format == PixelFormat::kIndexed8 && d.file.palettePlanes.empty()) {
    fail(FLT_E_READ, Operation::kLoad, path, d);
  }
  LoadedImage image;
  image.format = layout.format;
  image.transparentIndex = layout.transparentIndex;
  py::dict out = extras(d, image);
  out["width"] = d.file.width;
  out["height"] = d.file.height;
  out["mode"] = psdhost::colorModeName(d.file.colorMode);
  out["samples"] = layout.samples;
  out["sixteen_bit"] = psdhost::isSixteenBit(layout.format);
  out["palette"] =
      d.file.palettePlanes.empty()
          ? py::object(py::none())
          : py::object(py::bytes(reinterpret_cast<const char*>(d.file.palettePlanes.data()),
                                 d.file.palettePlanes.size()));
  out.attr("pop")("matte");
  return out;
}

// ---- read: the whole image into one array ----------------------------------------

// A block for the whole image, from malloc. Its pages are touched only as
// rows arrive, so a truncated file that claims a large image costs little;
// ahead of the rows, a few MiB at a time are faulted in by one call
// (MADV_POPULATE_WRITE, where the system has it) instead of one fault per
// 4 KiB page, which otherwise takes a third of a large read's time.
class PixelBlock {
 public:
  ~PixelBlock() { std::free(data_); }
  bool allocate(size_t bytes) {
    page_ = size_t(sysconf(_SC_PAGESIZE));
#ifdef MADV_HUGEPAGE
    // A large block in huge pages where the system gives them on request
    // (transparent huge pages in "madvise" mode): a 2 MiB fault instead of
    // 512, and as few pages to free.
    constexpr size_t kHuge = size_t(2) << 20;
    if (bytes >= 8 * kHuge) {
      const size_t rounded = (bytes + kHuge - 1) & ~(kHuge - 1);
      data_ = static_cast<uint8_t*>(std::aligned_alloc(kHuge, rounded));
      if (data_ != nullptr) ::madvise(data_, rounded, MADV_HUGEPAGE);
    }
#endif
    if (data_ == nullptr) data_ = static_cast<uint8_t*>(std::malloc(bytes ? bytes : 1));
    size_ = bytes;
    ready_ = (reinterpret_cast<uintptr_t>(data_) + page_ - 1) & ~uintptr_t(page_ - 1);
    return data_ != nullptr;
  }
  // The block's rows up to end are about to be written.
  void prepare(size_t end) {
#ifdef MADV_POPULATE_WRITE
    constexpr size_t kAhead = size_t(4) << 20;
    const uintptr_t stop = reinterpret_cast<uintptr_t>(data_) + size_;
    if (!populate_ || reinterpret_cast<uintptr_t>(data_) + end <= ready_ || ready_ >= stop) return;
    const size_t n = std::min<size_t>(kAhead, (stop - ready_) & ~(page_ - 1));
    if (n == 0 || madvise(reinterpret_cast<void*>(ready_), n, MADV_POPULATE_WRITE) != 0) {
      populate_ = false;  // not here, or not for this memory: ordinary faults
      return;
    }
    ready_ += n;
#else
    (void)end;
#endif
  }
  uint8_t* data() const {
    return data_;
  }
  uint8_t* release() {
    return std::exchange(data_, nullptr);
  }

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t page_ = 4096;
  uintptr_t ready_ = 0;  // page-aligned: the block is populated below it
  bool populate_ = true;
};

// Takes the rows of a streamed load into one block, allocated when the first
// row arrives (so that a file the module refuses costs nothing).
//
// On the main thread, the rows look for Ctrl-C every gSignalTick: the
// interpreter's lock is taken for a moment to run the signal handlers, and
// one that raises stops the load.
class ArrayConsumer : public psdhost::RowConsumer {
 public:
  explicit ArrayConsumer(bool watchSignals) : watchSignals_(watchSignals) {}

  int32_t begin(const LoadedImage& image) override {
    image_ = image;
    layout_ = layoutOf(image);
    const size_t bytes = layout_.rowBytes() * size_t(layout_.height);
    return block_.allocate(bytes) ? FLT_OK : psdhost::kHostOutOfMemory;
  }

  int32_t row(const uint8_t* pixels, int32_t y) override {
    const size_t at = size_t(y) * layout_.rowBytes();
    block_.prepare(at + layout_.rowBytes());
    convertRow(layout_, pixels, block_.data() + at);
    return goOn(y);
  }

  // The rows of the matte's look pass, before any is handed on.
  int32_t looking(int32_t y) override { return goOn(y); }

  // A signal handler raised during the load (its exception is set).
  bool interrupted() const { return interrupted_; }

  // The block as an array that owns it.
  py::array release() {
    std::vector<py::ssize_t> shape{layout_.height};
    for (py::ssize_t s : rowShape(layout_)) shape.push_back(s);
    uint8_t* pixels = block_.release();
    py::capsule owner(pixels, [](void* p) { std::free(p); });
    return py::array(dtypeOf(layout_), shape, pixels, owner);
  }

  const LoadedImage& image() const { return image_; }

 private:
  // FLT_OK, or kHostCancelled once a signal handler raised.
  int32_t goOn(int32_t y) {
    signalIfAsked(y);
    if (!watchSignals_) return FLT_OK;
    const auto now = std::chrono::steady_clock::now();
    if (now < nextLook_) return FLT_OK;
    nextLook_ = now + gSignalTick;
    interrupted_ = signalRaisedUnlocked();
    return interrupted_ ? psdhost::kHostCancelled : FLT_OK;
  }

  LoadedImage image_;
  Layout layout_;
  PixelBlock block_;
  bool watchSignals_;
  bool interrupted_ = false;
  std::chrono::steady_clock::time_point nextLook_ = std::chrono::steady_clock::now() + gSignalTick;
};

// A failed read of a file's layers: the host's class for code, with the
// sentence that psdtool and the desktop loader give.
[[noreturn]] void failLayers(int32_t code, const std::string& path, std::string message) {
  psdhost::Failure f = psdhost::plainFailure(code, Operation::kLoad);
  f.message = std::move(message);
  throw Failure{std::move(f), path};
}

// A file saved without a composite image, as psdtool and the desktop loader
// show it: its layers rendered (host/render.h), with their transparency and
// the warnings for what is not rendered. One without layers is refused.
py::tuple readFromLayers(const std::string& path, const PsdDescription& d) {
  // Larger than a PSD file holds: refused as the composite's load refuses it.
  if (const int32_t size = psdhost::checkDimensions(d.file.width, d.file.height); size != FLT_OK) {
    fail(size, Operation::kLoad, path, d);
  }
  psdhost::LayerFile layers;
  std::string why;
  if (!unlocked([&] { return layers.open(path, d.file, &why); })) {
    failLayers(psdhost::kHostBadFile, path,
               "saved without a composite image, and its layers cannot be read: " + why);
  }
  if (layers.set.layers.empty()) {
    failLayers(psdhost::kHostNoComposite, path,
               "the file was saved without a composite image, and has no layers to render it "
               "from");
  }
  ArrayConsumer consumer(PyThread_get_thread_ident() == gMainThread);
  std::vector<std::string> warnings;
  const int32_t result = unlocked(
      [&] { return psdhost::renderLayers(layers.source, layers.set, &consumer, &warnings, &why); });
  if (consumer.interrupted()) throw py::error_already_set();
  if (result != FLT_OK && !why.empty()) {
    failLayers(result, path,
               "saved without a composite image, and its layers cannot be rendered: " + why);
  }
  if (result != FLT_OK) fail(result, Operation::kLoad, path, d);
  const LoadedImage& image = consumer.image();
  py::dict out;
  out["alpha"] = true;
  out["transparency_channel"] = py::none();
  out["transparency_dropped"] = false;
  out["transparency_reason"] = "the layers rendered, with their own transparency";
  out["transparent_index"] = py::none();
  out["matte"] = "the layers rendered: straight colours";
  profileAndResolution(d, image, &out);
  out["composite"] = false;
  py::list said;
  for (const std::string& w : psdhost::colourPlan(d.file).warnings) said.append(w);
  for (const std::string& w : warnings) said.append(w);
  out["warnings"] = said;
  return py::make_tuple(consumer.release(), py::none(), psdhost::colorModeName(d.file.colorMode),
                        out);
}

py::tuple readWhole(const std::string& path, bool allowNoComposite, const std::string& matte,
                    bool layers) {
  const psdhost::DisplayOptions options = displayOptions(matte, allowNoComposite);
  PsdDescription d;
  const int32_t described = describeUnlocked(path, &d);
  if (described != FLT_OK) fail(described, Operation::kInfo, path, d);
  if (layers && !d.file.compositePresent() && !allowNoComposite) return readFromLayers(path, d);
  const int32_t refusal = psdhost::displayRefusal(d, options);
  if (refusal != FLT_OK) fail(refusal, Operation::kLoad, path, d);
  ArrayConsumer consumer(PyThread_get_thread_ident() == gMainThread);
  const int32_t result =
      unlocked([&] { return psdhost::displayPsd(*gModule, path, d, options, &consumer); });
  if (consumer.interrupted()) throw py::error_already_set();
  if (result != FLT_OK) fail(result, Operation::kLoad, path, d);
  const LoadedImage& image = consumer.image();
  return py::make_tuple(consumer.release(), paletteArray(image),
                        psdhost::colorModeName(d.file.colorMode), extras(d, image));
}

// ---- read reduced: the whole image at a smaller size ----------------------------

// Takes the rows of an 8-bit grey, grey + alpha, RGB or RGBA load through
// the host's area reducer (host/scale.h, the desktop loader's), so that only
// the smaller image is held.
class ReducedConsumer : public psdhost::RowConsumer {
 public:
  explicit ReducedConsumer(psdhost::Size target) : target_(target) {}

  int32_t begin(const LoadedImage& image) override {
    const PixelFormat f = image.format;
    if (f != PixelFormat::kGray8 && f != PixelFormat::kGrayAlpha8 && f != PixelFormat::kRgb8 &&
        f != PixelFormat::kRgba8) {
      return psdhost::kHostUnsupportedLayout;
    }
    image_ = image;
    layout_ = layoutOf(image);
    const bool alpha = f == PixelFormat::kGrayAlpha8 || f == PixelFormat::kRgba8;
    try {
      reducer_.emplace(psdhost::Size{image.width, image.height}, target_, int32_t(layout_.samples),
                       alpha);
      pixels_.resize(size_t(target_.width) * layout_.samples * size_t(target_.height));
    } catch (const std::bad_alloc&) {
      return psdhost::kHostOutOfMemory;
    }
    return FLT_OK;
  }

  int32_t row(const uint8_t* pixels, int32_t) override {
    const uint8_t* out = reducer_->push(pixels);
    if (out != nullptr) {
      const size_t bytes = size_t(target_.width) * layout_.samples;
      std::memcpy(pixels_.data() + size_t(reducer_->lastRow()) * bytes, out, bytes);
    }
    return FLT_OK;
  }

  py::array release() const {
    std::vector<py::ssize_t> shape{target_.height, target_.width};
    if (layout_.samples > 1) shape.push_back(py::ssize_t(layout_.samples));
    py::array out(py::dtype::of<uint8_t>(), shape);
    std::memcpy(out.mutable_data(), pixels_.data(), pixels_.size());
    return out;
  }

  const LoadedImage& image() const { return image_; }

 private:
  psdhost::Size target_;
  LoadedImage image_;
  Layout layout_;
  std::optional<psdhost::AreaReducer> reducer_;
  std::vector<uint8_t> pixels_;
};

// The image reduced to width x height (each no larger than the file's), as
// read() gives it otherwise: 8-bit grey, grey + alpha, RGB and RGBA files
// only (others raise UnsupportedModeError; read them whole).
py::tuple readReduced(const std::string& path, int32_t width, int32_t height,
                      const std::string& matte) {
  const psdhost::DisplayOptions options = displayOptions(matte, false);
  const PsdDescription d = describe(path, options);
  if (width < 1 || height < 1 || width > d.file.width || height > d.file.height) {
    throw py::value_error("the reduced size must be from 1 x 1 to the file's " +
                          std::to_string(d.file.width) + " x " + std::to_string(d.file.height));
  }
  ReducedConsumer consumer(psdhost::Size{width, height});
  const int32_t result =
      unlocked([&] { return psdhost::displayPsd(*gModule, path, d, options, &consumer); });
  if (result != FLT_OK) fail(result, Operation::kLoad, path, d);
  return py::make_tuple(consumer.release(), py::none(), psdhost::colorModeName(d.file.colorMode),
                        extras(d, consumer.image()));
}

// ---- read(colour="stored"): the samples as the file stores them -------------------

// The whole image of stored samples (host/stored.h) in one array: uint8,
// uint16 or float32, height x width x samples (height x width for one).
class StoredArray : public psdhost::StoredConsumer {
 public:
  int32_t begin(const psdhost::StoredLayout& layout) override {
    layout_ = layout;
    rowBytes_ = size_t(layout.width) * size_t(layout.samples) * size_t(layout.depth / 8);
    return block_.allocate(rowBytes_ * size_t(layout.height)) ? FLT_OK : psdhost::kHostOutOfMemory;
  }
  int32_t row(const void* samples, int32_t y) override {
    const size_t at = size_t(y) * rowBytes_;
    block_.prepare(at + rowBytes_);
    std::memcpy(block_.data() + at, samples, rowBytes_);
    return FLT_OK;
  }
  py::array release() {
    std::vector<py::ssize_t> shape{layout_.height, layout_.width};
    if (layout_.samples > 1) shape.push_back(layout_.samples);
    const py::dtype type = layout_.depth == 8    ? py::dtype::of<uint8_t>()
                           : layout_.depth == 16 ? py::dtype::of<uint16_t>()
                                                 : py::dtype::of<float>();
    uint8_t* pixels = block_.release();
    py::capsule owner(pixels, [](void* p) { std::free(p); });
    return py::array(type, shape, pixels, owner);
  }
  const psdhost::StoredLayout& layout() const { return layout_; }

 private:
  psdhost::StoredLayout layout_;
  size_t rowBytes_ = 0;
  PixelBlock block_;
};

py::tuple readStored(const std::string& path, bool allowNoComposite) {
  PsdDescription d;
  const int32_t described = describeUnlocked(path, &d);
  if (described != FLT_OK) fail(described, Operation::kInfo, path, d);
  StoredArray consumer;
  const int32_t result =
      unlocked([&] { return psdhost::loadStored(*gModule, path, d, allowNoComposite, &consumer); });
  if (result != FLT_OK) fail(result, Operation::kLoad, path, d);
  const psdhost::StoredLayout& layout = consumer.layout();
  const psdhost::FileFacts& f = d.file;
  py::dict out;
  out["alpha"] = layout.alpha;
  out["transparency_channel"] =
      layout.alpha ? py::object(py::int_(layout.sourceChannel[layout.samples - 1])) : py::none();
  out["transparent_index"] = py::none();
  out["matte"] = "stored samples, not un-blended";
  out["transparency_reason"] =
      f.transparencyChannel >= 0
          ? py::object(py::str(psdhost::transparencyReasonText(f.transparencyReason)))
          : py::object(py::none());
  // The file's own profile: it describes these samples.
  out["icc_profile"] =
      f.iccProfile.empty()
          ? py::object(py::none())
          : py::object(
                py::bytes(reinterpret_cast<const char*>(f.iccProfile.data()), f.iccProfile.size()));
  out["resolution"] = f.resolution ? py::object(py::make_tuple(f.resolution->horizontal / 65536.0,
                                                               f.resolution->vertical / 65536.0))
                                   : py::object(py::none());
  out["composite"] = f.compositePresent();
  return py::make_tuple(consumer.release(), psdhost::colorModeName(f.colorMode), out);
}

// ---- rows: a pull iterator over a push load -------------------------------------

// The state that the iterator and its producer thread share; the thread
// holds it too, so that an iterator can be dropped without waiting for it.
struct RowState : psdhost::RowConsumer {
  std::string path;
  psdhost::DisplayOptions options;
  PsdDescription d;
  std::mutex mutex;  // all below
  std::condition_variable changed;
  LoadedImage image;
  Layout layout;
  std::vector<uint8_t> slot;   // the row handed over, when full
  std::vector<uint8_t> taken;  // the row last taken by the iterator
  int32_t decoded = 0;         // rows the module delivered into the slot
  int32_t result = FLT_OK;
  bool begun = false;
  bool full = false;
  bool finished = false;
  bool stopping = false;  // the iterator is closed or dropped

  // Producer side, inside the module's load.
  int32_t begin(const LoadedImage& loaded) override {
    std::lock_guard<std::mutex> lock(mutex);
    image = loaded;
    layout = layoutOf(loaded);
    try {
      slot.resize(layout.rowBytes());
      taken.resize(layout.rowBytes());
    } catch (const std::bad_alloc&) {
      return psdhost::kHostOutOfMemory;
    }
    begun = true;
    changed.notify_all();
    return FLT_OK;
  }

  // The matte's look pass: ends at once when the iterator is closed or
  // dropped (or its constructor interrupted) before the first row.
  int32_t looking(int32_t y) override {
    signalIfAsked(y);
    std::lock_guard<std::mutex> lock(mutex);
    return stopping ? psdhost::kHostCancelled : FLT_OK;
  }

  int32_t row(const uint8_t* pixels, int32_t y) override {
    signalIfAsked(y);
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [this] { return !full || stopping; });
    if (stopping) return psdhost::kHostStopped;
    convertRow(layout, pixels, slot.data());
    ++decoded;
    full = true;
    changed.notify_all();
    return FLT_OK;
  }
};

// A producer thread runs the streamed load; each row waits in a one-row slot
// until the iterator takes it. Dropping the iterator stops the load: the
// waiting row callback returns kHostStopped, which ends fltLoad.
//
// The interpreter's lock is given up and taken back as unlocked() does.
// Waits without the lock look for Ctrl-C every gSignalTick. An iterator
// used in a child of fork(), where its thread does not exist, raises
// psdfilter.Error and is left alone (its locks may have been held at the
// fork).
class RowReader {
 public:
  RowReader(std::string path, bool allowNoComposite, const std::string& matte)
      : state_(std::make_shared<RowState>()), process_(::getpid()) {
    state_->options = displayOptions(matte, allowNoComposite);
    state_->d = describe(path, state_->options);
    state_->path = std::move(path);
    {
      std::shared_ptr<RowState> state = state_;
      PyThreadState* saved = PyEval_SaveThread();
      producer_.thread = std::thread([state] {
        const int32_t result =
            psdhost::displayPsd(*gModule, state->path, state->d, state->options, state.get());
        std::lock_guard<std::mutex> lock(state->mutex);
        state->result = result;
        state->finished = true;
        state->changed.notify_all();
      });
      PyEval_RestoreThread(saved);
    }
    // The first row comes after the look pass of an automatic matte: a
    // whole pass over a large file, during which Ctrl-C is honoured.
    for (;;) {
      PyThreadState* saved = PyEval_SaveThread();
      bool ready;
      {
        std::unique_lock<std::mutex> lock(state_->mutex);
        ready = state_->changed.wait_for(lock, gSignalTick,
                                         [this] { return state_->begun || state_->finished; });
      }
      PyEval_RestoreThread(saved);
      if (ready) break;
      if (signalRaised()) {
        stop();
        throw py::error_already_set();
      }
    }
    if (!state_->begun) {
      stop();
      fail(state_->result, Operation::kLoad, state_->path, state_->d);
    }
  }

  ~RowReader() {
    if (forked()) {
      // The thread is not in this process: leave it and the state alone.
      new std::thread(std::move(producer_.thread));
      return;
    }
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      state_->stopping = true;
      state_->changed.notify_all();
    }
    // The thread ends at its next row and frees the state it shares; it is
    // not waited for here, where the interpreter's lock cannot be given up
    // safely (see above): Producer detaches it.
  }

  // Python side. One next() at a time: threads that share the iterator
  // take turns (the turn is waited for without the interpreter's lock).
  py::array next() {
    checkProcess();
    if (closed_) throw py::stop_iteration();
    Wait got = Wait::kTick;
    while (got == Wait::kTick) {
      PyThreadState* saved = PyEval_SaveThread();
      got = waitForRow();
      PyEval_RestoreThread(saved);
      if (got == Wait::kTick && signalRaised()) throw py::error_already_set();
    }
    if (got == Wait::kFinished) {
      stop();
      // kHostStopped: another thread closed the iterator meanwhile.
      const int32_t result = state_->result;
      if (result != FLT_OK && result != psdhost::kHostStopped &&
          result != psdhost::kHostCancelled) {
        fail(result, Operation::kLoad, state_->path, state_->d);
      }
      throw py::stop_iteration();
    }
    py::array out(dtypeOf(layout()), rowShape(layout()));
    std::memcpy(out.mutable_data(), state_->taken.data(), state_->taken.size());
    ++delivered_;
    turn_.unlock();
    return out;
  }

  // Ends the load (at once, if rows are still coming: the waiting row
  // callback returns kHostStopped) and waits for the producer thread. Later
  // calls of next() end the iteration.
  void stop() {
    checkProcess();
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      state_->stopping = true;
      state_->changed.notify_all();
    }
    PyThreadState* saved = PyEval_SaveThread();
    {
      // Threads may stop at once (one closes while another's iteration
      // ends): one of them joins.
      std::lock_guard<std::mutex> joining(joinMutex_);
      if (producer_.thread.joinable()) producer_.thread.join();
    }
    PyEval_RestoreThread(saved);
    closed_ = true;
  }

  // Set once the first row came (or the load failed), read-only after.
  const Layout& layout() const { return state_->layout; }
  int32_t width() const { return layout().width; }
  int32_t height() const { return layout().height; }
  std::string mode() const { return psdhost::colorModeName(state_->d.file.colorMode); }
  py::object palette() const { return paletteArray(state_->image); }
  py::dict info() const { return extras(state_->d, state_->image); }
  py::dtype dtype() const { return dtypeOf(layout()); }
  int32_t delivered() const { return delivered_; }
  int32_t decoded() {
    checkProcess();
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->decoded;
  }

 private:
  enum class Wait : uint8_t { kRow, kFinished, kTick };

  // Without the interpreter's lock: waits up to gSignalTick for the turn
  // and a row. kRow: the row is in taken and the turn held (next() gives
  // it up once the row is copied out); kFinished: no more rows.
  Wait waitForRow() {
    if (!turn_.try_lock_for(gSignalTick)) return Wait::kTick;
    std::unique_lock<std::mutex> lock(state_->mutex);
    RowState& s = *state_;
    if (!s.changed.wait_for(lock, gSignalTick, [&s] { return s.full || s.finished; })) {
      lock.unlock();
      turn_.unlock();
      return Wait::kTick;
    }
    if (!s.full) {
      lock.unlock();
      turn_.unlock();
      return Wait::kFinished;
    }
    s.slot.swap(s.taken);
    s.full = false;
    s.changed.notify_all();
    return Wait::kRow;
  }

  bool forked() const { return ::getpid() != process_; }

  void checkProcess() const {
    if (!forked()) return;
    psdhost::Failure f = psdhost::plainFailure(psdhost::kHostStopped, Operation::kLoad);
    f.message = "this rows() iterator was made in process " + std::to_string(process_) +
                ", before a fork(): its decoding thread is not in this process; call rows() "
                "again here";
    throw Failure{std::move(f), state_->path};
  }

  // Detached if still running when destroyed, which happens without a
  // join only when a daemon thread's constructor ends at the interpreter's
  // exit (the thread holds the state it needs).
  struct Producer {
    std::thread thread;
    ~Producer() {
      if (thread.joinable()) thread.detach();
    }
  };

  std::shared_ptr<RowState> state_;
  Producer producer_;
  pid_t process_;
  std::timed_mutex turn_;  // one next() at a time
  std::mutex joinMutex_;   // one join of the producer
  int32_t delivered_ = 0;  // rows handed to Python
  bool closed_ = false;
};

// ---- write -------------------------------------------------------------------

// The array's samples as the format has them: kind "bitmap" a bool array
// (True for black), "grey" and "indexed" a uint8 array, height x width, and
// "rgb" a uint8 array, height x width x 3. Checked here whoever calls: a
// TypeError for another type, a ValueError for another shape; strides are
// followed as they are.
struct Pixels {
  PixelFormat format = PixelFormat::kGray8;
  int32_t width = 0;
  int32_t height = 0;
  const uint8_t* data = nullptr;
  py::ssize_t rowStride = 0;
  py::ssize_t pixelStride = 0;
  py::ssize_t sampleStride = 0;
};

Pixels checkedPixels(const std::string& kind, const py::array& pixels) {
  Pixels p;
  bool boolean = false;
  int dims = 2;
  if (kind == "bitmap") {
    p.format = PixelFormat::kBit1;
    boolean = true;
  } else if (kind == "grey") {
    p.format = PixelFormat::kGray8;
  } else if (kind == "indexed") {
    p.format = PixelFormat::kIndexed8;
  } else if (kind == "rgb") {
    p.format = PixelFormat::kRgb8;
    dims = 3;
  } else {
    throw py::value_error("kind must be \"bitmap\", \"grey\", \"indexed\" or \"rgb\", not \"" +
                          kind + "\"");
  }
  const py::dtype wanted = boolean ? py::dtype::of<bool>() : py::dtype::of<uint8_t>();
  if (!pixels.dtype().is(wanted) && !pixels.dtype().equal(wanted)) {
    throw py::type_error("a \"" + kind + "\" image takes a " + (boolean ? "bool" : "uint8") +
                         " array");
  }
  if (pixels.ndim() != dims || (dims == 3 && pixels.shape(2) != 3)) {
    throw py::value_error("a \"" + kind + "\" image takes a height x width" +
                          (dims == 3 ? " x 3" : "") + " array");
  }
  if (const int32_t size = psdhost::checkDimensions(pixels.shape(1), pixels.shape(0));
      size != FLT_OK) {
    throw py::value_error(std::string("cannot write a ") + std::to_string(pixels.shape(1)) + " x " +
                          std::to_string(pixels.shape(0)) +
                          " image: " + psdhost::findResultCode(size)->message);
  }
  p.height = int32_t(pixels.shape(0));
  p.width = int32_t(pixels.shape(1));
  p.data = static_cast<const uint8_t*>(pixels.data());
  p.rowStride = pixels.strides(0);
  p.pixelStride = pixels.strides(1);
  p.sampleStride = dims == 3 ? pixels.strides(2) : 0;
  return p;
}

// The palette of an "indexed" image: a uint8 array of N x 3 (red, green,
// blue), 1 <= N <= 256, with every index of the image below N.
std::vector<psdhost::Rgb> checkedPalette(const Pixels& p, const py::object& palette) {
  if (p.format != PixelFormat::kIndexed8) {
    if (!palette.is_none()) throw py::value_error("only an \"indexed\" image takes a palette");
    return {};
  }
  if (!py::isinstance<py::array>(palette)) {
    throw py::type_error("an \"indexed\" image takes a palette: a uint8 array of N x 3");
  }
  const py::array a = py::reinterpret_borrow<py::array>(palette);
  if (!a.dtype().equal(py::dtype::of<uint8_t>())) {
    throw py::type_error("the palette must be a uint8 array of N x 3");
  }
  if (a.ndim() != 2 || a.shape(1) != 3 || a.shape(0) < 1 || a.shape(0) > 256) {
    throw py::value_error("the palette must be N x 3 with N from 1 to 256");
  }
  const auto* base = static_cast<const uint8_t*>(a.data());
  std::vector<psdhost::Rgb> entries(size_t(a.shape(0)));
  for (size_t i = 0; i < entries.size(); ++i) {
    const uint8_t* e = base + py::ssize_t(i) * a.strides(0);
    entries[i] = {e[0], e[a.strides(1)], e[2 * a.strides(1)]};
  }
  for (int32_t y = 0; y < p.height; ++y) {
    const uint8_t* row = p.data + y * p.rowStride;
    for (int32_t x = 0; x < p.width; ++x) {
      if (row[x * p.pixelStride] >= entries.size()) {
        throw py::value_error("index " + std::to_string(row[x * p.pixelStride]) +
                              " is outside the palette of " + std::to_string(entries.size()) +
                              " entries");
      }
    }
  }
  return entries;
}

// The profile (bytes or None) and the resolution (None, or horizontal and
// vertical pixels per inch, above 0 and below 65536) to write.
psdhost::ImageResources checkedResources(const py::object& profile, const py::object& resolution) {
  psdhost::ImageResources r;
  if (!profile.is_none()) {
    if (!py::isinstance<py::bytes>(profile)) throw py::type_error("icc_profile must be bytes");
    const std::string bytes = profile.cast<std::string>();
    r.iccProfile.assign(bytes.begin(), bytes.end());
  }
  if (!resolution.is_none()) {
    const py::tuple t = py::reinterpret_borrow<py::tuple>(resolution);
    if (!py::isinstance<py::tuple>(resolution) || t.size() != 2) {
      throw py::type_error("resolution must be a tuple of two numbers");
    }
    const double h = t[0].cast<double>();
    const double v = t[1].cast<double>();
    if (!(h > 0 && h < 65536 && v > 0 && v < 65536)) {
      throw py::value_error("resolution must be above 0 and below 65536 pixels per inch");
    }
    r.resolution = psdhost::Resolution{uint32_t(h * 65536 + 0.5), uint32_t(v * 65536 + 0.5), 1, 1};
  }
  return r;
}

// How many rows a save on the main thread packs between two looks for
// Ctrl-C: each look takes the interpreter's lock for a moment (which may
// wait for another Python thread's turn), and the rows of a few MB pass
// between two.
constexpr int64_t kSignalRows = 256;

// The array as the saver's row source: each row packed as a Bitmap row of
// the format when the saver asks for it, so that the array is not copied
// whole. On the main thread, every kSignalRows rows the signal handlers run;
// one that raises ends the save (the row is refused, and the exception is
// set).
class ArrayRows final : public psdhost::RowSource {
 public:
  ArrayRows(const Pixels& p, std::vector<psdhost::Rgb> palette, bool watchSignals)
      : p_(p), palette_(std::move(palette)), watchSignals_(watchSignals) {
    if (p.format == PixelFormat::kBit1) palette_ = {{255, 255, 255}, {0, 0, 0}};
    row_.resize(psdhost::packedRowBytes(p.width, p.format));
  }
  int32_t width() const override { return p_.width; }
  int32_t height() const override { return p_.height; }
  PixelFormat format() const override { return p_.format; }
  const std::vector<psdhost::Rgb>& palette() const override { return palette_; }
  const uint8_t* row(int32_t y) override {
    signalIfAsked(y);
    if (watchSignals_ && ++fetched_ % kSignalRows == 0) interrupted_ = signalRaisedUnlocked();
    if (interrupted_) return nullptr;
    const uint8_t* src = p_.data + y * p_.rowStride;
    uint8_t* dst = row_.data();
    const int32_t samples = psdhost::samplesPerPixel(p_.format);
    if (p_.format == PixelFormat::kBit1) {
      std::fill(row_.begin(), row_.end(), uint8_t(0));
      for (int32_t x = 0; x < p_.width; ++x)
        if (src[x * p_.pixelStride]) dst[x >> 3] |= uint8_t(0x80 >> (x & 7));
    } else if (p_.pixelStride == samples && (samples == 1 || p_.sampleStride == 1)) {
      std::memcpy(dst, src, size_t(p_.width) * size_t(samples));
    } else {
      for (int32_t x = 0; x < p_.width; ++x)
        for (int32_t c = 0; c < samples; ++c)
          dst[x * samples + c] = src[x * p_.pixelStride + c * p_.sampleStride];
    }
    return dst;
  }

  // A signal handler raised during the save (its exception is set).
  bool interrupted() const { return interrupted_; }

 private:
  const Pixels& p_;
  std::vector<psdhost::Rgb> palette_;
  std::vector<uint8_t> row_;
  bool watchSignals_;
  bool interrupted_ = false;
  int64_t fetched_ = 0;  // rows asked for
};

// Writes the image at path: through a temporary file beside it that is
// moved into place, or, when direct, into path itself (an unnamed file of
// the caller's, /proc/self/fd/N).
void writeArray(const std::string& path, const std::string& kind, const py::array& pixels,
                const py::object& palette, const py::object& profile, const py::object& resolution,
                bool direct) {
  const Pixels p = checkedPixels(kind, pixels);
  const std::vector<psdhost::Rgb> entries = checkedPalette(p, palette);
  const psdhost::ImageResources resources = checkedResources(profile, resolution);
  const PixelFormat format = p.format;
  int32_t result = FLT_OK;
  int resourceErrno = 0;
  int outputErrno = 0;
  std::string fileError;
  bool interrupted = false;
  const bool watchSignals = PyThread_get_thread_ident() == gMainThread;
  result = unlocked([&]() -> int32_t {
    int32_t result = FLT_OK;
    try {
      ArrayRows rows(p, entries, watchSignals);
      const int32_t bits = psdhost::defaultSaveBits(format);
      if (direct) {
        result = psdhost::savePsd(*gModule, rows, path, bits, {}, resources, &resourceErrno);
      } else {
        psdhost::PendingOutput output(path);
        if (!output.create(&fileError)) {
          // create() reports its strerror only; errno is still the failed call's.
          outputErrno = errno;
          result = psdhost::kHostOutputFile;
        } else {
          result =
              psdhost::savePsd(*gModule, rows, output.path(), bits, {}, resources, &resourceErrno);
          if (result == FLT_OK && !output.commit(&fileError)) result = psdhost::kHostOutputFile;
        }
      }
      interrupted = rows.interrupted();
    } catch (const std::bad_alloc&) {
      result = psdhost::kHostOutOfMemory;
    }
    return result;
  });
  // Ctrl-C: the save ended within kSignalRows rows of it, and nothing was
  // committed (the temporary file went with output).
  if (interrupted) throw py::error_already_set();
  if (result == psdhost::kHostOutputFile) {
    failSave(result, path, "cannot write the output file (" + fileError + ")", outputErrno);
  }
  if (result != FLT_OK && resourceErrno != 0) {
    failSave(result, path,
             std::string("cannot write the image resources (") + std::strerror(resourceErrno) + ")",
             resourceErrno);
  }
  if (result != FLT_OK) failSave(result, path);
}

}  // namespace

PYBIND11_MODULE(_psdfilter, m) {
  m.doc() = "The compiled part of psdfilter; use the psdfilter package instead.";
  loadModule();
  // Kept for the life of the process, like the module.
  gMakeError = new py::object(py::module_::import("psdfilter._errors").attr("make_error"));
  gMainThread =
      py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const Failure& e) {
      const psdhost::Failure& f = e.failure;
      // Bytes: a name need not be UTF-8 (make_error decodes as os.fsdecode).
      py::object error = (*gMakeError)(f.code, psdhost::operationName(f.operation),
                                       py::bytes(e.path + ": " + f.message), py::bytes(e.path),
                                       f.error, psdhost::failureClassName(f.failure));
      PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    }
  });
  // The host's table of result codes and its classes of failure.
  py::dict codes;
  for (const psdhost::ResultCode& c : psdhost::resultCodes()) codes[c.name] = c.code;
  m.attr("RESULT_CODES") = codes;
  py::list classes;
  for (psdhost::FailureClass c : psdhost::kFailureClasses) {
    classes.append(psdhost::failureClassName(c));
  }
  m.attr("FAILURE_CLASSES") = py::tuple(classes);
  // A failure that the package finds itself, as the host says it: its
  // message and class of failure (a copied input past INPUT_COPY_LIMIT,
  // kHostInputTooLarge, as psdtool refuses one).
  m.def("result_failure", [](int32_t code) {
    const psdhost::ResultCode* c = psdhost::findResultCode(code);
    if (c == nullptr) throw py::value_error("no result code " + std::to_string(code));
    return py::make_tuple(c->message, psdhost::failureClassName(c->failure));
  });
  m.attr("INPUT_COPY_LIMIT") = psdhost::kInputCopyLimit;
  m.def("reopenable_path", &psdhost::reopenablePath, py::arg("fd"));
  m.def("unnamed_file", [] {
    const int fd = psdhost::makeUnnamedFile();
    if (fd < 0) {
      PyErr_SetFromErrno(PyExc_OSError);
      throw py::error_already_set();
    }
    return fd;
  });
  // NumPy's C interface, set up once by psdfilter._numpy() under its lock.
  m.def("_init_numpy", [] { (void)py::dtype::of<uint8_t>(); });
  m.def("_signal_at_row", [](int32_t y) { gSignalAtRow.store(y); });
  m.def("_set_signal_tick",
        [](int milliseconds) { gSignalTick = std::chrono::milliseconds(milliseconds); });
  m.attr("VERSION") = PSDFILTER_VERSION;
  m.def("describe", &describeDict, py::arg("path"));
  addLayerCalls(m);
  m.def("describe_display", &describeDisplay, py::arg("path"),
        py::arg("allow_no_composite") = false);
  m.def("read_reduced", &readReduced, py::arg("path"), py::arg("width"), py::arg("height"),
        py::arg("matte") = "auto");
  m.def("read", &readWhole, py::arg("path"), py::arg("allow_no_composite") = false,
        py::arg("matte") = "auto", py::arg("layers") = false);
  m.def("read_stored", &readStored, py::arg("path"), py::arg("allow_no_composite") = false);
  m.def("write", &writeArray, py::arg("path"), py::arg("kind"), py::arg("pixels"),
        py::arg("palette") = py::none(), py::arg("icc_profile") = py::none(),
        py::arg("resolution") = py::none(), py::arg("direct") = false);
  py::class_<RowReader>(m, "RowReader")
      .def(py::init<std::string, bool, std::string>(), py::arg("path"),
           py::arg("allow_no_composite") = false, py::arg("matte") = "auto")
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", &RowReader::next)
      .def("close", &RowReader::stop)
      .def_property_readonly("width", &RowReader::width)
      .def_property_readonly("height", &RowReader::height)
      .def_property_readonly("mode", &RowReader::mode)
      .def_property_readonly("palette", &RowReader::palette)
      .def_property_readonly("info", &RowReader::info)
      .def_property_readonly("dtype", &RowReader::dtype)
      .def_property_readonly("rows_read", &RowReader::delivered)
      .def_property_readonly("rows_decoded", &RowReader::decoded);
}
