// One layer's own pixels and its mask, as psdtool's --layer and the
// binding's layer.numpy() give them: the layer's bounds (all of them, also
// beyond the canvas), its colours with its transparency channel, its mask
// and opacity not applied. For every mode and depth whose documents hold
// layers: Grayscale and RGB of 8, 16 and 32 bits, CMYK, Lab and Duotone of 8
// and 16.
//
// Converted (streamLayerPixels): as the composite of such a document is
// shown (colour.h), each row through the same conversion: Grayscale, RGB and
// Duotone (as grey) as stored; CMYK and Lab to sRGB at the document's depth;
// 32-bit linear light to 16-bit sRGB or grey. The transparency is the
// layer's own and kept as it is (32 bits: clamped to 0..1, at 16 bits);
// colours are never un-blended from a white matte, which only a composite
// is blended over. CMYK's transparency is kept too, though the composite's
// fifth channel is not shown.
//
// Stored (streamStoredLayerPixels): the samples as the file stores them, as
// host/stored.h gives a composite's: the mode's colour channels and the
// transparency, 8-bit samples as bytes, 16-bit ones as native 16-bit
// numbers, 32-bit ones as native floats, CMYK inverted (0 is full ink).
//
// A missing colour channel reads as 0, a missing transparency as opaque. The
// calls refuse with kHostBadFile and *error: an index out of range, a group
// divider, an empty layer, a mode or depth without layers of its own, a
// layer of more pixels than the cap on the work allows (kRenderWorkPerByte
// per byte of the file, or kRenderWorkFloor: a record's bounds alone, up to
// 300000 x 300000 pixels, cost no data), and data that does not decode.
// Rows are decoded one at a time: memory grows with the layer's width.
#ifndef PSDHOST_LAYER_PIXELS_H
#define PSDHOST_LAYER_PIXELS_H

#include <cstdint>
#include <string>

#include "host/layer_channels.h"
#include "host/layers.h"
#include "host/load.h"
#include "host/stored.h"

namespace psdhost {

// Why the document's layers have no pixels that these calls give ("layer
// pixels are read from Grayscale, RGB, CMYK, Lab and Duotone documents, not
// from Indexed ones"), or "" when they do.
std::string layerPixelsRefusal(const LayerSet& set);

// The layer's pixels converted, as kGrayAlpha8/16 (Grayscale, Duotone,
// 32-bit Grayscale as 16) or kRgba8/16 rows (RGB, CMYK, Lab; 32-bit RGB as
// 16). Returns FLT_OK, kHostBadFile, kHostNoTransform (LittleCMS made no
// transform), kHostOutOfMemory (also when no thread could be started), or
// what the consumer returned. colourThreads: how many threads share each
// row's conversion (DisplayOptions::colourThreads).
int32_t streamLayerPixels(ByteSource& source, const LayerSet& set, int32_t index,
                          RowConsumer* consumer, std::string* error, int colourThreads = 1);

// The layer's stored samples at the document's depth: a layout of the
// colour channels and the transparency (alpha always set; sourceChannel
// holds the layer's channel ids, 0, 1, ... then -1).
int32_t streamStoredLayerPixels(ByteSource& source, const LayerSet& set, int32_t index,
                                StoredConsumer* consumer, std::string* error);

// The layer's user mask (channel -2) over the mask's rectangle: one sample
// per pixel (sourceChannel -2) at the document's depth (stored), or for a
// 32-bit document converted as the transparency is (clamped to 0..1, 16
// bits). kHostBadFile for a layer without mask pixels, and as above.
int32_t streamLayerMask(ByteSource& source, const LayerSet& set, int32_t index, bool converted,
                        StoredConsumer* consumer, std::string* error);

}  // namespace psdhost

#endif  // PSDHOST_LAYER_PIXELS_H
