/*
 * Cuts one node out of a layer tree and renders it as if it were a whole document. nodeArea
 * measures the node; nodeSet copies the set, reduces the copy's tree to the node and shifts its
 * records so that the area's corner becomes the origin; renderNode passes that copy to
 * renderLayers. Trees are walked with explicit stacks of pointers, so the lists pointed into must
 * not change during a walk.
 */
#include "host/subtree.h"

#include <algorithm>
#include <climits>
#include <utility>

#include "host/result.h"

namespace psdhost {

namespace {

// Where record's node lies: its list and its place there; false when no
// node is that record (no recursion: the tree may be deep).
bool findNode(const LayerSet& set, int32_t record, const std::vector<LayerNode>** list,
              size_t* at) {
  // The stack holds pointers to the lists inside set, and the list handed back is one of them: it
  // stays valid only while set.tree is unchanged.
  std::vector<const std::vector<LayerNode>*> pending{&set.tree};
  while (!pending.empty()) {
    const std::vector<LayerNode>* nodes = pending.back();
    pending.pop_back();
    for (size_t i = 0; i < nodes->size(); ++i) {
      const LayerNode& node = (*nodes)[i];
      if (node.record == record) {
        *list = nodes;
        *at = i;
        return true;
      }
      if (node.group) pending.push_back(&node.children);
    }
  }
  return false;
}

void unite(LayerRect* area, const LayerRect& r) {
  // An empty rectangle still has coordinates, which would stretch the union: an empty one at 0, 0
  // would pull an area starting at 100 back to 0.
  if (r.empty()) return;
  if (area->empty()) {
    *area = r;
    return;
  }
  area->left = std::min(area->left, r.left);
  area->top = std::min(area->top, r.top);
  area->right = std::max(area->right, r.right);
  area->bottom = std::max(area->bottom, r.bottom);
}

// Moves r by (-dx, -dy); false when a side would leave int32_t.
bool moveRect(LayerRect* r, int32_t dx, int32_t dy) {
  // The differences are taken in 64 bits and all four are checked before any is stored, so a
  // refused rectangle keeps its old sides.
  const int64_t sides[4] = {int64_t(r->left) - dx, int64_t(r->top) - dy, int64_t(r->right) - dx,
                            int64_t(r->bottom) - dy};
  for (int64_t v : sides) {
    if (v < INT32_MIN || v > INT32_MAX) return false;
  }
  r->left = int32_t(sides[0]);
  r->top = int32_t(sides[1]);
  r->right = int32_t(sides[2]);
  r->bottom = int32_t(sides[3]);
  return true;
}

}  // namespace

LayerRect nodeArea(const LayerSet& set, int32_t record) {
  const std::vector<LayerNode>* list = nullptr;
  size_t at = 0;
  if (record < 0 || size_t(record) >= set.layers.size() || !findNode(set, record, &list, &at))
    return {};
  const LayerNode& node = (*list)[at];
  if (!node.group) return set.layers[size_t(record)].rect;
  LayerRect area;
  std::vector<const LayerNode*> pending{&node};
  while (!pending.empty()) {
    const LayerNode* group = pending.back();
    pending.pop_back();
    for (const LayerNode& child : group->children) {
      // Skipping a hidden group here drops everything below it as well. The flag of the requested
      // node itself is not looked at.
      if (set.layers[size_t(child.record)].hidden()) continue;
      if (child.group) {
        pending.push_back(&child);
      } else {
        unite(&area, set.layers[size_t(child.record)].rect);
      }
    }
  }
  return area;
}

// out must be a different object from set, because list points into set.tree and is still read
// after out->tree is cleared. Failures up to the size check leave *out untouched; one while moving
// records leaves it partly changed.
bool nodeSet(const LayerSet& set, int32_t record, LayerSet* out, std::string* error) {
  const std::vector<LayerNode>* list = nullptr;
  size_t at = 0;
  if (record < 0 || size_t(record) >= set.layers.size()) {
    *error = "no layer " + std::to_string(record) + " (the file has " +
             std::to_string(set.layers.size()) + ")";
    return false;
  }
  if (!findNode(set, record, &list, &at)) {
    *error = quotedLayer(set.layers[size_t(record)], size_t(record)) +
             " is the end of a group, not a layer or group";
    return false;
  }
  const LayerRect area = nodeArea(set, record);
  if (area.empty()) {
    *error = quotedLayer(set.layers[size_t(record)], size_t(record)) + " has nothing to render (" +
             ((*list)[at].group ? "no visible member with pixels" : "empty bounds") + ")";
    return false;
  }
  // Widened first, since the distance between two int32_t sides can exceed int32_t.
  if (int64_t(area.right) - area.left > kMaxLayerSide ||
      int64_t(area.bottom) - area.top > kMaxLayerSide) {
    *error = quotedLayer(set.layers[size_t(record)], size_t(record)) + " spans " +
             std::to_string(int64_t(area.right) - area.left) + " x " +
             std::to_string(int64_t(area.bottom) - area.top) + " pixels, more than the " +
             std::to_string(kMaxLayerSide) + " a side that are rendered";
    return false;
  }
  *out = set;
  // Only the tree is cut down. The layers stay complete, because nodes refer to them by record
  // index.
  out->tree.clear();
  out->tree.push_back((*list)[at]);
  // A base renders with the layers clipped to it; a clipped layer alone.
  if (!set.layers[size_t(record)].clipped()) {
    // Clipped layers follow their base in the same list, so the run ends at the first unclipped
    // one: for base, clipped, clipped, plain, the two in the middle are taken.
    for (size_t k = at + 1; k < list->size() && set.layers[size_t((*list)[k].record)].clipped();
         ++k)
      out->tree.push_back((*list)[k]);
  }
  // Changes the copy alone; hidden members below the node keep their flag and stay left out.
  out->layers[size_t(record)].flags &= uint8_t(~2u);  // asked for: shown though hidden
  out->width = area.width();
  out->height = area.height();
  out->left = area.left;
  out->top = area.top;
  std::vector<const LayerNode*> pending;
  for (const LayerNode& n : out->tree) pending.push_back(&n);
  while (!pending.empty()) {
    const LayerNode* n = pending.back();
    pending.pop_back();
    for (const LayerNode& child : n->children) pending.push_back(&child);
    // The layer's bounds, both mask rectangles and each channel's rectangle must move together to
    // stay aligned. With the area's left at 30, a layer at 50 goes to 20. After one failed move
    // the && chain skips the rest.
    LayerRecord& r = out->layers[size_t(n->record)];
    bool moved = moveRect(&r.rect, area.left, area.top) &&
                 moveRect(&r.mask.rect, area.left, area.top) &&
                 moveRect(&r.mask.realRect, area.left, area.top);
    for (LayerChannel& c : r.channels) moved = moved && moveRect(&c.rect, area.left, area.top);
    if (!moved) {
      *error = quotedLayer(set.layers[size_t(n->record)], size_t(n->record)) +
               " lies too far from " + quotedLayer(set.layers[size_t(record)], size_t(record)) +
               "'s area to be rendered with it";
      return false;
    }
  }
  return true;
}

int32_t renderNode(ByteSource& source, const LayerSet& set, int32_t record, RowConsumer* consumer,
                   std::vector<std::string>* warnings, std::string* error, const Progress& progress,
                   int64_t memoryCap) {
  LayerSet node;
  // Each refusal by nodeSet becomes the same code, so the reason is found only in *error.
  if (!nodeSet(set, record, &node, error)) return kHostBadFile;
  return renderLayers(source, node, consumer, warnings, error, progress, memoryCap);
}

}  // namespace psdhost
