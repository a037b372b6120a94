/*
 * Renders a parsed LayerSet as a listing, either one JSON array or indented text lines. Both
 * public renderers first compute a table of bounds with one entry per record, then recurse over
 * the tree in stored order and look up each node's box by its record index, so the table and
 * set.layers must stay parallel. Group boxes come from a bottom-up pass that unions what shows
 * beneath them. The output grows in one string handed down by pointer.
 */
#include "host/layer_record.h"

#include <algorithm>

#include "host/blend.h"
#include "host/info_record.h"

namespace psdhost {

namespace {

std::string boundsJson(const LayerRect& r) {
  // Appended piece by piece: GCC 12 at -O3 takes "literal" + a temporary
  // string for an overlapping copy (-Wrestrict).
  std::string out = "[";
  out += std::to_string(r.left) + ", " + std::to_string(r.top) + ", " + std::to_string(r.right) +
         ", " + std::to_string(r.bottom) + "]";
  return out;
}

// Tests the four edges, not the area: an empty rectangle with left and right both 5 is not all
// zeros and still takes part in a group's union.
bool allZero(const LayerRect& r) {
  return r.top == 0 && r.left == 0 && r.bottom == 0 && r.right == 0;
}

// Fills (*out)[record] for node and the nodes beneath it; *total receives
// the union of the bounds of node's layers that show (shown: every group
// above node shows), *any whether there is one.
void listBounds(const LayerSet& set, const LayerNode& node, bool shown, std::vector<LayerRect>* out,
                LayerRect* total, bool* any) {
  const LayerRecord& r = set.layers[size_t(node.record)];
  // Hiding is inherited on the way down: a visible layer in a hidden group adds nothing to any
  // union, though its own bounds are still stored in its slot.
  const bool visible = shown && !r.hidden();
  LayerRect own = r.rect;
  bool found = false;
  if (node.group) {
    own = LayerRect{};
    for (const LayerNode& child : node.children) listBounds(set, child, visible, out, &own, &found);
    if (!found) own = LayerRect{};
  } else {
    found = visible && !allZero(own);
  }
  (*out)[size_t(node.record)] = own;
  // The slot is already written here, so a hidden group is listed with all zeros but leaves the
  // caller's union alone.
  if (!found) return;
  // The first contributor is copied rather than merged: merging with the initial zeros would
  // stretch a lone layer at left 100 back to left 0.
  if (!*any) {
    *total = own;
  } else {
    total->top = std::min(total->top, own.top);
    total->left = std::min(total->left, own.left);
    total->bottom = std::max(total->bottom, own.bottom);
    total->right = std::max(total->right, own.right);
  }
  *any = true;
}

const char* boolJson(bool b) {
  return b ? "true" : "false";
}

void nodeJson(const LayerSet& set, const std::vector<LayerRect>& bounds, const LayerNode& node,
              std::string* out) {
  const LayerRecord& r = set.layers[size_t(node.record)];
  const std::string& key = r.effectiveBlendKey();
  *out += "{\"index\": " + std::to_string(node.record) + ", \"name\": " + jsonString(r.name) +
          ", \"kind\": \"" + layerKindName(r.kind) +
          "\", \"bbox\": " + boundsJson(bounds[size_t(node.record)]) +
          ", \"blend_mode\": " + jsonString(key) +
          ", \"blend_mode_name\": " + jsonString(blendModeName(key)) +
          ", \"opacity\": " + std::to_string(r.opacity) +
          ", \"fill_opacity\": " + std::to_string(r.fillOpacity) +
          ", \"visible\": " + boolJson(!r.hidden()) + ", \"clipping\": " + boolJson(r.clipped());
  // The mask record and the channel list are read separately, so "pixels" reports on its own
  // whether a user mask channel exists.
  if (r.mask.present) {
    *out += ", \"mask\": {\"bbox\": " + boundsJson(r.mask.rect) +
            ", \"default_color\": " + std::to_string(r.mask.defaultColor) +
            ", \"disabled\": " + boolJson(r.mask.disabled()) +
            ", \"pixels\": " + boolJson(r.channel(kChannelUserMask) != nullptr) + "}";
  } else {
    *out += ", \"mask\": null";
  }
  // Only groups get "layers": an empty group shows [], a plain layer has no such field.
  if (node.group) {
    *out += ", \"layers\": [";
    for (size_t i = 0; i < node.children.size(); ++i) {
      if (i > 0) *out += ", ";
      nodeJson(set, bounds, node.children[i], out);
    }
    *out += "]";
  }
  *out += "}";
}

void nodeText(const LayerSet& set, const std::vector<LayerRect>& bounds, const LayerNode& node,
              int depth, std::string* out) {
  const LayerRecord& r = set.layers[size_t(node.record)];
  const LayerRect& box = bounds[size_t(node.record)];
  std::string line(size_t(2 * depth), ' ');
  line += std::to_string(node.record) + "  " + layerKindName(r.kind) + "  \"" + r.name + "\"";
  // The plus signs are literal, so a 100 by 50 layer at left -5, top 20 prints as 100x50+-5+20.
  line += "  " + std::to_string(box.width()) + "x" + std::to_string(box.height()) + "+" +
          std::to_string(box.left) + "+" + std::to_string(box.top);
  line += "  " + blendModeName(r.effectiveBlendKey());
  line += "  opacity " + std::to_string(r.opacity);
  if (r.fillOpacity != 255) line += "  fill " + std::to_string(r.fillOpacity);
  line += r.hidden() ? "  hidden" : "  visible";
  if (r.clipped()) line += "  clipped";
  if (r.mask.present) {
    line += r.mask.disabled() ? "  mask (disabled)" : "  mask";
  }
  *out += line + "\n";
  for (const LayerNode& child : node.children) nodeText(set, bounds, child, depth + 1, out);
}

}  // namespace

std::string layerTreeJson(const LayerSet& set) {
  const std::vector<LayerRect> bounds = listedBounds(set);
  std::string out = "[";
  for (size_t i = 0; i < set.tree.size(); ++i) {
    if (i > 0) out += ", ";
    nodeJson(set, bounds, set.tree[i], &out);
  }
  return out + "]";
}

std::string layerTreeText(const LayerSet& set) {
  const std::vector<LayerRect> bounds = listedBounds(set);
  std::string out;
  for (const LayerNode& node : set.tree) nodeText(set, bounds, node, 0, &out);
  return out;
}

std::vector<LayerRect> listedBounds(const LayerSet& set) {
  std::vector<LayerRect> bounds(set.layers.size());
  // Group-end dividers have no node in the tree, so the walk below never reaches them and they
  // keep this stored rectangle.
  for (size_t i = 0; i < set.layers.size(); ++i) bounds[i] = set.layers[i].rect;
  LayerRect all;
  bool any = false;
  for (const LayerNode& node : set.tree) listBounds(set, node, true, &bounds, &all, &any);
  return bounds;
}

}  // namespace psdhost
