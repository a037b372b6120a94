#include "host/layer_pixels.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "host/render.h"
#include "host/result.h"
#include "psdfilter.h"

namespace psdhost {

namespace {

std::string quoted(const LayerRecord& r, size_t index) {
  return "layer " + std::to_string(index) + " \"" + r.name + "\"";
}

}  // namespace

int32_t streamLayerPixels(ByteSource& source, const LayerSet& set, int32_t index,
                          RowConsumer* consumer, std::string* error) {
  if (index < 0 || size_t(index) >= set.layers.size()) {
    *error = "no layer " + std::to_string(index) + " (the file has " +
             std::to_string(set.layers.size()) + ")";
    return kHostBadFile;
  }
  const LayerRecord& r = set.layers[size_t(index)];
  if (r.section != SectionType::kNone) {
    *error = quoted(r, size_t(index)) + " is a group divider and has no pixels of its own";
    return kHostBadFile;
  }
  if (r.rect.empty()) {
    *error = quoted(r, size_t(index)) + " is empty";
    return kHostBadFile;
  }
  if ((set.colorMode != kModeGrayscale && set.colorMode != kModeRgb) ||
      (set.depth != 8 && set.depth != 16)) {
    *error = "layer pixels are written for Grayscale and RGB documents of 8 and 16 bits only";
    return kHostBadFile;
  }
  // The same cap on the work as for rendering: a record's bounds alone
  // (up to 300000 x 300000 pixels) cost no data.
  const int64_t pixels = int64_t(r.rect.width()) * r.rect.height();
  const int64_t workCap = std::max(kRenderWorkFloor, kRenderWorkPerByte * source.size());
  if (pixels > workCap) {
    *error = quoted(r, size_t(index)) + " has " + std::to_string(pixels / 1000000) +
             " million pixels, more than the " + std::to_string(workCap / 1000000) +
             " million that a file of " + std::to_string(source.size()) + " bytes may ask for";
    return kHostBadFile;
  }
  try {
    const int32_t colours = set.colorMode == kModeRgb ? 3 : 1;
    const size_t bytes = set.depth == 16 ? 2 : 1;
    const int32_t w = r.rect.width();
    const int32_t h = r.rect.height();
    std::vector<ChannelRows> cursors(size_t(colours + 1));
    std::vector<std::vector<uint8_t>> rows(size_t(colours + 1));
    std::vector<bool> present(size_t(colours + 1), false);
    for (int32_t c = 0; c <= colours; ++c) {
      const int16_t id = c == colours ? kChannelTransparency : int16_t(c);
      const LayerChannel* ch = r.channel(id);
      if (ch == nullptr) continue;
      present[size_t(c)] = true;
      cursors[size_t(c)].open(&source, *ch, set.depth,
                              quoted(r, size_t(index)) + ", channel " + std::to_string(id));
      rows[size_t(c)].resize(size_t(cursors[size_t(c)].rowBytes()));
    }
    LoadedImage image;
    image.width = w;
    image.height = h;
    image.format = colours == 3
                       ? (bytes == 2 ? PixelFormat::kRgba16 : PixelFormat::kRgba8)
                       : (bytes == 2 ? PixelFormat::kGrayAlpha16 : PixelFormat::kGrayAlpha8);
    const int32_t code = consumer->begin(image);
    if (code != FLT_OK) return code;
    std::vector<uint8_t> out(size_t(w) * size_t(colours + 1) * bytes);
    for (int32_t y = 0; y < h; ++y) {
      for (int32_t c = 0; c <= colours; ++c) {
        if (present[size_t(c)] && !cursors[size_t(c)].next(rows[size_t(c)].data(), error))
          return kHostBadFile;
      }
      for (int32_t x = 0; x < w; ++x) {
        for (int32_t c = 0; c <= colours; ++c) {
          uint8_t* o = out.data() + (size_t(x) * size_t(colours + 1) + size_t(c)) * bytes;
          if (present[size_t(c)]) {
            std::memcpy(o, rows[size_t(c)].data() + size_t(x) * bytes, bytes);
          } else {
            std::memset(o, c == colours ? 0xFF : 0, bytes);
          }
        }
      }
      const int32_t rowCode = consumer->row(out.data(), y);
      if (rowCode != FLT_OK) return rowCode;
    }
  } catch (const std::bad_alloc&) {
    *error = "out of memory while reading the layer";
    return kHostOutOfMemory;
  }
  return FLT_OK;
}

}  // namespace psdhost
