// What a host says of a file's layers when asked to list them (psdtool
// layers, the Python binding): the layer tree, group by group, each layer's
// index (its record's place in the file, bottom first, as topng --layer
// takes it), name, kind, bounds, blend mode, opacity and fill opacity,
// visibility, clipping and mask, as text or JSON.
#pragma once

#include <string>
#include <vector>

#include "host/layers.h"

namespace psdhost {

// A JSON array of the top level's nodes, bottom first; a group's members in
// "layers". Bounds as [left, top, right, bottom] (psd-tools' bbox).
std::string layerTreeJson(const LayerSet& set);
// One line per layer, groups' members indented beneath them, bottom first.
std::string layerTreeText(const LayerSet& set);

// The bounds listed for every record, psd-tools' bbox: a layer's own; a
// group's the union of the bounds of the layers beneath it that show with
// every group above them (bounds of all zeros left out), all zeros when
// none does (a divider stores no bounds of its own).
std::vector<LayerRect> listedBounds(const LayerSet& set);

}  // namespace psdhost
