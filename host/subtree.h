// One node of the layer tree rendered alone, as psd-tools' layer.composite()
// gives it: a layer with its transparency, masks, opacity and fill opacity,
// and the layers clipped to it; or a group, its visible members composited
// on transparency as the renderer composites an isolated group, then the
// group's mask and opacity. Onto transparency, over the node's area, and
// converted as the document's composite is (render.h): the renderer itself,
// given a set whose one top-level node is this one and whose canvas is the
// area, so that the rows stream and the caps on memory and work hold as
// for the whole document.
//
// The area (nodeArea) is psd-tools' bbox: a layer's bounds, also where they
// reach beyond the canvas; a group's the union of its visible members'
// (a member group's its own union), empty when none shows. The node itself
// is rendered though it, or a group above it, is hidden (it is asked for);
// its hidden members are left out, as in the document. A layer clipped to
// the one below is rendered unclipped, as it stands (psd-tools gives
// nothing for one). Over transparency the node's blend mode changes
// nothing but dissolve, whose pattern is the document's.
#ifndef PSDHOST_SUBTREE_H
#define PSDHOST_SUBTREE_H

#include <cstdint>
#include <string>
#include <vector>

#include "host/layers.h"
#include "host/load.h"
#include "host/render.h"

namespace psdhost {

// The area that record's node is rendered over; empty for a group divider's
// end, a record out of range, a group with no visible member with pixels,
// and an empty layer.
LayerRect nodeArea(const LayerSet& set, int32_t record);

// *out: a copy of set whose tree is record's node alone (with the layers
// clipped to it), its canvas the node's area (its left and top in
// LayerSet::left and top), every rendered record moved by the area's
// corner. False with *error: an index out of range, the end of a group, an
// empty area ("... has nothing to render"), an area wider or taller than
// kMaxLayerSide, a record of the node that lies too far from the area to be
// moved.
bool nodeSet(const LayerSet& set, int32_t record, LayerSet* out, std::string* error);

// renderLayers of nodeSet: FLT_OK, kHostBadFile with *error, or what
// renderLayers returns.
int32_t renderNode(ByteSource& source, const LayerSet& set, int32_t record, RowConsumer* consumer,
                   std::vector<std::string>* warnings, std::string* error,
                   const Progress& progress = {}, int64_t memoryCap = kRenderMemoryCap);

}  // namespace psdhost

#endif  // PSDHOST_SUBTREE_H
