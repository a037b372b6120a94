// The layers composited as the editor does, for Grayscale and RGB documents
// of 8, 16 or 32 bits (32: in linear light, each float taken in 0..1, then
// converted by colour.h to 16-bit sRGB or grey as the composite is), Lab
// documents of 8 or 16 bits (on the coded L, a and b samples, then
// converted to sRGB at the same depth), CMYK documents of 8 or 16 bits (on
// the stored, inverted samples, 1 for no ink, blended as RGB is; the
// non-separable modes with the RGB formula on C, M and Y and K blended as
// normal; then converted as the composite is, through the file's CMYK
// profile or the naive formula, to sRGB at the same depth with the layers'
// alpha beside) and Duotone documents of 8 or 16 bits (the tone values, as
// grey), one output row at a time: every visible layer's channels
// are decoded side by side (layer_channels.h), each channel's cursor opened
// at its first row that the canvas shows (the rows above the canvas decoded
// and dropped) and closed after its last, so memory grows with the width and
// with the number of layers that one row crosses, not with the height.
//
// What is rendered: every blend mode of blend.h; opacity and fill opacity
// (multiplied); the user mask (-2) and the real user mask (-3) with their
// default colours outside their rectangles, left out when disabled;
// clipping (a base and the clipped layers above it, composited onto the
// base's pixels with their own modes and limited to the base's coverage,
// then onto the backdrop with the base's mode and opacity, as the editor
// does with "blend clipped layers as group", its default; with it off, the
// base onto the backdrop first and then each clipped layer onto that, its
// alpha times the base's coverage); channel restrictions (the blend of a
// channel that a layer or an isolated group leaves out is the backdrop's
// value); groups, isolated
// (composited on transparency, then with the group's mode, opacity and
// mask) or pass-through (composited on the backdrop, then mixed with the
// backdrop as before by the group's opacity and mask); hidden layers and
// groups are left out. Each layer's stored pixels are used as they stand,
// for type, shape, fill and smart-object layers too. Dissolve keeps or drops
// each pixel whole, with a fixed pseudo-random threshold per pixel.
//
// What is not rendered, each named in a warning: adjustment layers; layer
// effects; vector masks without stored pixels; blending ranges other than
// the default; knockout; channel restrictions of pass-through groups; fill
// opacity for the eight modes whose fill the editor mixes apart (applied as
// opacity); pass-through groups that are clipping bases or clipped
// (composited as isolated ones). The options that change only effects (blend interior
// effects as group, transparency shapes layer, masks hiding effects) are
// read and left alone.
//
// The cap: the cursors open at once and the rows (the work rows of width x
// stride() floats, the packed output row, a conversion's rows) together may
// take at most kRenderMemoryCap bytes (worked out from the records before
// anything is decoded). Layers that need more are rendered in passes: runs of
// top-level layers and groups, each within the cap (a base stays with the
// layers clipped to it), each pass composited over the rows the pass before
// left, which wait in a temporary file of width x height x stride() floats
// between passes. A single top-level layer or group that needs more than
// the cap, or groups nested more than kMaxGroupDepth deep, are refused with
// a message that says so, before anything is decoded.
//
// The same for the work: the pixels that the row loops pass over, layer by
// layer (a layer's rectangle on the canvas; the whole canvas for a group, a
// clipping base with clipped layers blended as a group and a pass-through
// group mixed by its opacity or mask; the canvas once for the output's rows, and twice more
// for each pass after the first, whose rows go to the temporary file and
// back), may come to at most
// kRenderWorkPerByte per byte of the file, or kRenderWorkFloor, so that a
// few hundred records of a few dozen bytes each, claiming the whole of a
// 30000 x 30000 canvas, cannot keep a host busy for hours.
#ifndef PSDHOST_RENDER_H
#define PSDHOST_RENDER_H

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/bitmap.h"
#include "host/describe.h"
#include "host/files.h"
#include "host/layers.h"
#include "host/load.h"

namespace psdhost {

inline constexpr int64_t kRenderMemoryCap = int64_t(256) << 20;
inline constexpr int32_t kMaxGroupDepth = 64;
inline constexpr int64_t kRenderWorkPerByte = 4096;
inline constexpr int64_t kRenderWorkFloor = int64_t(1) << 28;
// The pixels the row loops may pass over for a file of fileBytes bytes.
inline int64_t renderWorkCap(int64_t fileBytes) {
  return std::max(kRenderWorkFloor, kRenderWorkPerByte * fileBytes);
}

class LayerRenderer {
 public:
  // source and set outlive the renderer.
  LayerRenderer(ByteSource* source, const LayerSet* set, int64_t memoryCap = kRenderMemoryCap);
  ~LayerRenderer();
  LayerRenderer(const LayerRenderer&) = delete;
  LayerRenderer& operator=(const LayerRenderer&) = delete;

  // Checks the mode, depth and cap and makes the plan; false with *error a
  // sentence otherwise. warnings() is filled here.
  bool start(std::string* error);
  // kGrayAlpha8, kGrayAlpha16, kRgba8 or kRgba16: the document's colours at
  // its depth (16 bits for 32-bit documents; sRGB for Lab and CMYK; grey
  // for Duotone), with the transparency the layers leave.
  PixelFormat format() const;
  int32_t width() const;
  int32_t height() const;
  // What is not rendered, each a sentence ("layer 4 \"Curves 1\": adjustment
  // layers are not rendered").
  const std::vector<std::string>& warnings() const;
  // The bytes that the plan's cursors and rows take at most, in any pass.
  int64_t plannedBytes() const;
  // The pixels that the row loops pass over, all rows and passes together.
  int64_t plannedWork() const;
  // Renders the next row (0, 1, ...) into out, a packed row of format();
  // for a plan of one pass (renderLayers renders the others).
  bool nextRow(uint8_t* out, std::string* error);

  // The passes of the plan (1 when the layers fit the cap at once).
  int32_t passCount() const;
  // Floats per pixel of passRow's rows: the colour samples (1 for grey and
  // Duotone, 3 for RGB and Lab, 4 for CMYK), then alpha.
  int32_t stride() const;
  // Composites the pass's layers onto row y: width x stride() floats
  // (colour samples, then alpha, in 0..1, not premultiplied), the backdrop
  // going in (all 0 for the first pass). Rows go in order within a pass.
  bool passRow(int32_t pass, int32_t y, float* row, std::string* error);
  // Frees the pass's cursors.
  void endPass(int32_t pass);
  // A row of floats as a packed row of format().
  void pack(const float* row, uint8_t* out) const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// Where the rows wait between passes: whole reads and writes at byte
// offsets, false with errno set when they fail.
class PassRows {
 public:
  virtual ~PassRows() = default;
  // Makes the store; false with *error (strerror).
  virtual bool create(std::string* error) = 0;
  virtual bool write(const uint8_t* data, size_t n, int64_t at) = 0;
  virtual bool read(uint8_t* data, size_t n, int64_t at) = 0;
};

// The store renderLayers uses: a temporary file in temporaryFolder() (no
// name where the system allows; a named one is removed with the store).
class TemporaryPassRows final : public PassRows {
 public:
  bool create(std::string* error) override;
  bool write(const uint8_t* data, size_t n, int64_t at) override;
  bool read(uint8_t* data, size_t n, int64_t at) override;

 private:
  TemporaryFile file_;
};

// Renders every row into the consumer (begin, then each row), as the module's
// loads do. Returns FLT_OK; the consumer's own result when it ends the load;
// kHostEmptyImage or kHostTooLarge (*error left alone) for a canvas of a
// size no PSD file holds, as the composite's load refuses it;
// kHostBadFile with *error when the layers cannot be rendered or decoded, or
// the rows between passes cannot be stored or read back. memoryCap and
// passRows (nullptr: a TemporaryPassRows) are for tests; progress counts the
// rows of every pass.
int32_t renderLayers(ByteSource& source, const LayerSet& set, RowConsumer* consumer,
                     std::vector<std::string>* warnings, std::string* error,
                     const Progress& progress = {}, int64_t memoryCap = kRenderMemoryCap,
                     PassRows* passRows = nullptr);

// A file's layers, read through the toolkit kernel as the module reads the
// file, for the calls above.
struct LayerFile {
  KernelFileSource source;
  LayerSet set;
  // Opens path and reads the layers of the file described by facts; false
  // with *error a sentence ("cannot open (No such file or directory)", or
  // readLayers' own).
  bool open(const std::string& path, const FileFacts& facts, std::string* error);
};

}  // namespace psdhost

#endif  // PSDHOST_RENDER_H
