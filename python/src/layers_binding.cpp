// psdfilter._psdfilter's layer calls: the layer records of a file, one
// layer's pixels or mask, and the layers rendered (host/layers.h,
// host/render.h), each as plain Python values and NumPy arrays. Failures
// raise ValueError with the host's sentence; psdfilter._layers makes them
// psdfilter errors.
#include "python/src/layers_binding.h"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/bitmap.h"
#include "host/blend.h"
#include "host/colour.h"
#include "host/layer_channels.h"
#include "host/layer_pixels.h"
#include "host/layer_record.h"
#include "host/layers.h"
#include "host/render.h"
#include "host/result.h"
#include "host/subtree.h"
#include "psdfilter.h"
#include "python/src/interpreter_lock.h"

namespace py = pybind11;

namespace {

// Opens the file and reads its description and layers; ValueError otherwise.
void openLayers(const std::string& path, psdhost::LayerFile* file, psdhost::FileFacts* facts) {
  std::string error;
  psdpython::unlocked([&] {
    int openErrno = 0;
    if (!file->source.open(path, &openErrno)) {
      error = std::string("cannot open (") + std::strerror(openErrno) + ")";
    } else if (!psdhost::readFileFacts(file->source, facts)) {
      error = facts->problemText;
    } else if (!psdhost::readLayers(file->source, *facts, &file->set, &error)) {
      if (error.empty()) error = "its layers cannot be read";
    }
  });
  if (!error.empty()) throw py::value_error(path + ": " + error);
}

py::tuple rect(const psdhost::LayerRect& r) {
  return py::make_tuple(r.left, r.top, r.right, r.bottom);
}

// bounds: psdhost::listedBounds(set), a group's the union of its layers'.
py::dict recordDict(const psdhost::LayerSet& set, const std::vector<psdhost::LayerRect>& bounds,
                    size_t i) {
  const psdhost::LayerRecord& r = set.layers[i];
  py::dict d;
  d["index"] = i;
  d["name"] = r.name;
  d["pascal_name"] = py::bytes(r.pascalName);
  d["kind"] = psdhost::layerKindName(r.kind);
  d["bbox"] = rect(bounds[i]);
  d["rect"] = rect(r.rect);  // the record's own, as Pillow's frames give it
  d["blend_mode"] = r.effectiveBlendKey();
  d["blend_mode_name"] = psdhost::blendModeName(r.effectiveBlendKey());
  d["opacity"] = r.opacity;
  d["fill_opacity"] = r.fillOpacity;
  d["visible"] = !r.hidden();
  d["clipping"] = r.clipped();
  d["flags"] = r.flags;
  d["section"] = int(r.section);
  std::vector<int> ids;
  for (const psdhost::LayerChannel& c : r.channels) ids.push_back(c.id);
  d["channels"] = ids;
  if (r.mask.present) {
    py::dict m;
    m["bbox"] = rect(r.mask.rect);
    m["default_color"] = r.mask.defaultColor;
    m["disabled"] = r.mask.disabled();
    m["flags"] = r.mask.flags;
    m["pixels"] = r.channel(psdhost::kChannelUserMask) != nullptr;
    d["mask"] = m;
  } else {
    d["mask"] = py::none();
  }
  return d;
}

py::list nodeList(const psdhost::LayerSet& set, const std::vector<psdhost::LayerRect>& bounds,
                  const std::vector<psdhost::LayerNode>& nodes) {
  py::list out;
  for (const psdhost::LayerNode& n : nodes) {
    py::dict d = recordDict(set, bounds, size_t(n.record));
    if (n.group) d["layers"] = nodeList(set, bounds, n.children);
    out.append(d);
  }
  return out;
}

// The records in file order (as Pillow numbers its frames: the Pascal name
// as Latin-1, the channel ids) and the tree; the document's size, mode and
// depth beside them.
py::dict layerTree(const std::string& path) {
  psdhost::LayerFile file;
  psdhost::FileFacts facts;
  openLayers(path, &file, &facts);
  py::dict out;
  out["width"] = facts.width;
  out["height"] = facts.height;
  out["depth"] = facts.depth;
  out["mode"] = psdhost::colorModeName(facts.colorMode);
  out["composite"] = facts.compositePresent();
  py::list records;
  const std::vector<psdhost::LayerRect> bounds = psdhost::listedBounds(file.set);
  for (size_t i = 0; i < file.set.layers.size(); ++i) {
    records.append(recordDict(file.set, bounds, i));
  }
  out["records"] = records;
  out["tree"] = nodeList(file.set, bounds, file.set.tree);
  out["notes"] = file.set.notes;
  return out;
}

// Collects packed rows (16-bit samples high byte first) into an array of
// height x width x samples, native-endian.
class ArrayRows final : public psdhost::RowConsumer {
 public:
  int32_t begin(const psdhost::LoadedImage& image) override {
    image_ = image;
    samples_ = image.format == psdhost::PixelFormat::kRgba8 ||
                       image.format == psdhost::PixelFormat::kRgba16
                   ? 4
                   : 2;
    sixteen_ = image.format == psdhost::PixelFormat::kRgba16 ||
               image.format == psdhost::PixelFormat::kGrayAlpha16;
    data_.resize(size_t(image.width) * size_t(image.height) * size_t(samples_) *
                 (sixteen_ ? 2 : 1));
    return FLT_OK;
  }
  int32_t row(const uint8_t* pixels, int32_t y) override {
    const size_t n = size_t(image_.width) * size_t(samples_);
    uint8_t* out = data_.data() + size_t(y) * n * (sixteen_ ? 2 : 1);
    if (!sixteen_) {
      std::memcpy(out, pixels, n);
    } else {
      for (size_t i = 0; i < n; ++i) {
        const uint16_t v = uint16_t((pixels[2 * i] << 8) | pixels[2 * i + 1]);
        std::memcpy(out + 2 * i, &v, 2);
      }
    }
    return FLT_OK;
  }
  py::array array() const {
    std::vector<py::ssize_t> shape{image_.height, image_.width, samples_};
    if (sixteen_) {
      py::array_t<uint16_t> a(shape);
      std::memcpy(a.mutable_data(), data_.data(), data_.size());
      return py::array(a);
    }
    py::array_t<uint8_t> a(shape);
    std::memcpy(a.mutable_data(), data_.data(), data_.size());
    return py::array(a);
  }

 private:
  psdhost::LoadedImage image_;
  int32_t samples_ = 4;
  bool sixteen_ = false;
  std::vector<uint8_t> data_;
};

// Collects a layer's stored samples (host/stored.h) into an array of
// height x width x samples (height x width for a mask): uint8, uint16 or
// float32, native-endian.
class NumberRows final : public psdhost::StoredConsumer {
 public:
  explicit NumberRows(bool planar) : planar_(planar) {}
  int32_t begin(const psdhost::StoredLayout& layout) override {
    layout_ = layout;
    rowBytes_ = size_t(layout.width) * size_t(layout.samples) * size_t(layout.depth / 8);
    data_.resize(rowBytes_ * size_t(layout.height));
    return FLT_OK;
  }
  int32_t row(const void* samples, int32_t y) override {
    std::memcpy(data_.data() + size_t(y) * rowBytes_, samples, rowBytes_);
    return FLT_OK;
  }
  py::array array() const {
    std::vector<py::ssize_t> shape{layout_.height, layout_.width};
    if (!planar_) shape.push_back(layout_.samples);
    const py::dtype type = layout_.depth == 8    ? py::dtype::of<uint8_t>()
                           : layout_.depth == 16 ? py::dtype::of<uint16_t>()
                                                 : py::dtype::of<float>();
    py::array a(type, shape);
    std::memcpy(a.mutable_data(), data_.data(), data_.size());
    return a;
  }

 private:
  bool planar_;
  psdhost::StoredLayout layout_;
  size_t rowBytes_ = 0;
  std::vector<uint8_t> data_;
};

bool storedColour(const std::string& colour) {
  if (colour != "converted" && colour != "stored")
    throw py::value_error("colour must be \"converted\" or \"stored\", not \"" + colour + "\"");
  return colour == "stored";
}

// One layer's pixels: converted as the composite is (colour="converted"),
// or its stored samples.
py::array layerPixels(const std::string& path, int32_t index, const std::string& colour) {
  const bool stored = storedColour(colour);
  psdhost::LayerFile file;
  psdhost::FileFacts facts;
  openLayers(path, &file, &facts);
  std::string error;
  if (stored) {
    NumberRows rows(false);
    const int32_t code = psdpython::unlocked([&] {
      return psdhost::streamStoredLayerPixels(file.source, file.set, index, &rows, &error);
    });
    if (code != FLT_OK) throw py::value_error(path + ": " + error);
    return rows.array();
  }
  ArrayRows rows;
  const int32_t code = psdpython::unlocked(
      [&] { return psdhost::streamLayerPixels(file.source, file.set, index, &rows, &error); });
  if (code != FLT_OK) throw py::value_error(path + ": " + error);
  return rows.array();
}

// The user mask's own pixels (its rectangle, the document's depth; a 32-bit
// one converted as the transparency is unless stored); None without them.
py::object layerMask(const std::string& path, int32_t index, const std::string& colour) {
  const bool stored = storedColour(colour);
  psdhost::LayerFile file;
  psdhost::FileFacts facts;
  openLayers(path, &file, &facts);
  if (index >= 0 && size_t(index) < file.set.layers.size()) {
    const psdhost::LayerChannel* c =
        file.set.layers[size_t(index)].channel(psdhost::kChannelUserMask);
    if (c == nullptr || c->rect.empty()) return py::none();
  }
  NumberRows rows(true);
  std::string error;
  const int32_t code = psdpython::unlocked([&] {
    return psdhost::streamLayerMask(file.source, file.set, index, !stored, &rows, &error);
  });
  if (code != FLT_OK) throw py::value_error(path + ": " + error);
  return rows.array();
}

py::tuple renderLayers(const std::string& path) {
  psdhost::LayerFile file;
  psdhost::FileFacts facts;
  openLayers(path, &file, &facts);
  // Larger than a PSD file holds: refused as the composite's load refuses it.
  if (const int32_t size = psdhost::checkDimensions(facts.width, facts.height); size != FLT_OK) {
    throw py::value_error(path + ": " + psdhost::resultMessage(size));
  }
  ArrayRows rows;
  std::vector<std::string> warnings;
  std::string error;
  const int32_t code = psdpython::unlocked(
      [&] { return psdhost::renderLayers(file.source, file.set, &rows, &warnings, &error); });
  if (code != FLT_OK) throw py::value_error(path + ": " + error);
  // What the conversion falls back on first, as psdtool says it.
  std::vector<std::string> said = psdhost::colourPlan(facts).warnings;
  said.insert(said.end(), warnings.begin(), warnings.end());
  return py::make_tuple(rows.array(), said);
}

// One layer or group rendered alone (host/subtree.h): (pixels, warnings),
// pixels None for a node with nothing to render (an empty layer, a group
// with no visible member with pixels).
py::tuple renderNode(const std::string& path, int32_t index) {
  psdhost::LayerFile file;
  psdhost::FileFacts facts;
  openLayers(path, &file, &facts);
  const std::vector<psdhost::LayerRecord>& records = file.set.layers;
  const psdhost::LayerRect area = psdhost::nodeArea(file.set, index);
  if (index >= 0 && size_t(index) < records.size() &&
      records[size_t(index)].section != psdhost::SectionType::kGroupEnd && area.empty()) {
    return py::make_tuple(py::none(), std::vector<std::string>{});
  }
  // An area larger than a PSD file holds is refused as such a composite is:
  // a record of a few bytes may claim it.
  if (!area.empty()) {
    if (const int32_t size = psdhost::checkDimensions(area.width(), area.height());
        size != FLT_OK) {
      throw py::value_error(path + ": " + psdhost::resultMessage(size));
    }
  }
  ArrayRows rows;
  std::vector<std::string> warnings;
  std::string error;
  const int32_t code = psdpython::unlocked(
      [&] { return psdhost::renderNode(file.source, file.set, index, &rows, &warnings, &error); });
  if (code != FLT_OK) throw py::value_error(path + ": " + error);
  return py::make_tuple(rows.array(), warnings);
}

}  // namespace

void addLayerCalls(py::module_& m) {
  m.def("layer_tree", &layerTree, py::arg("path"));
  m.def("layer_pixels", &layerPixels, py::arg("path"), py::arg("index"),
        py::arg("colour") = "converted");
  m.def("layer_mask", &layerMask, py::arg("path"), py::arg("index"),
        py::arg("colour") = "converted");
  m.def("render_layers", &renderLayers, py::arg("path"));
  m.def("render_node", &renderNode, py::arg("path"), py::arg("index"));
}
