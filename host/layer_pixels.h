// One layer's own pixels, as psdtool's --layer and the binding's
// layer.numpy() give them.
#ifndef PSDHOST_LAYER_PIXELS_H
#define PSDHOST_LAYER_PIXELS_H

#include <cstdint>
#include <string>

#include "host/layer_channels.h"
#include "host/layers.h"
#include "host/load.h"

namespace psdhost {

// Streams one layer's own pixels to the consumer: its bounds (all of them,
// also beyond the canvas), its colours at the document's depth with its
// transparency channel (its mask and opacity not applied), as kGrayAlpha*
// or kRgba* rows. Returns as renderLayers does; kHostBadFile with *error
// for an index out of range, a group divider, an empty layer or one of more
// pixels than the cap on the work allows (kRenderWorkPerByte per byte of
// the file, or kRenderWorkFloor).
int32_t streamLayerPixels(ByteSource& source, const LayerSet& set, int32_t index,
                          RowConsumer* consumer, std::string* error);

}  // namespace psdhost

#endif  // PSDHOST_LAYER_PIXELS_H
