#include "host/layer_record.h"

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

const char* boolJson(bool b) {
  return b ? "true" : "false";
}

void nodeJson(const LayerSet& set, const LayerNode& node, std::string* out) {
  const LayerRecord& r = set.layers[size_t(node.record)];
  const std::string& key = r.effectiveBlendKey();
  *out += "{\"index\": " + std::to_string(node.record) + ", \"name\": " + jsonString(r.name) +
          ", \"kind\": \"" + layerKindName(r.kind) + "\", \"bbox\": " + boundsJson(r.rect) +
          ", \"blend_mode\": " + jsonString(key) +
          ", \"blend_mode_name\": " + jsonString(blendModeName(key)) +
          ", \"opacity\": " + std::to_string(r.opacity) +
          ", \"fill_opacity\": " + std::to_string(r.fillOpacity) +
          ", \"visible\": " + boolJson(!r.hidden()) + ", \"clipping\": " + boolJson(r.clipped());
  if (r.mask.present) {
    *out += ", \"mask\": {\"bbox\": " + boundsJson(r.mask.rect) +
            ", \"default_color\": " + std::to_string(r.mask.defaultColor) +
            ", \"disabled\": " + boolJson(r.mask.disabled()) +
            ", \"pixels\": " + boolJson(r.channel(kChannelUserMask) != nullptr) + "}";
  } else {
    *out += ", \"mask\": null";
  }
  if (node.group) {
    *out += ", \"layers\": [";
    for (size_t i = 0; i < node.children.size(); ++i) {
      if (i > 0) *out += ", ";
      nodeJson(set, node.children[i], out);
    }
    *out += "]";
  }
  *out += "}";
}

void nodeText(const LayerSet& set, const LayerNode& node, int depth, std::string* out) {
  const LayerRecord& r = set.layers[size_t(node.record)];
  std::string line(size_t(2 * depth), ' ');
  line += std::to_string(node.record) + "  " + layerKindName(r.kind) + "  \"" + r.name + "\"";
  line += "  " + std::to_string(r.rect.width()) + "x" + std::to_string(r.rect.height()) + "+" +
          std::to_string(r.rect.left) + "+" + std::to_string(r.rect.top);
  line += "  " + blendModeName(r.effectiveBlendKey());
  line += "  opacity " + std::to_string(r.opacity);
  if (r.fillOpacity != 255) line += "  fill " + std::to_string(r.fillOpacity);
  line += r.hidden() ? "  hidden" : "  visible";
  if (r.clipped()) line += "  clipped";
  if (r.mask.present) {
    line += r.mask.disabled() ? "  mask (disabled)" : "  mask";
  }
  *out += line + "\n";
  for (const LayerNode& child : node.children) nodeText(set, child, depth + 1, out);
}

}  // namespace

std::string layerTreeJson(const LayerSet& set) {
  std::string out = "[";
  for (size_t i = 0; i < set.tree.size(); ++i) {
    if (i > 0) out += ", ";
    nodeJson(set, set.tree[i], &out);
  }
  return out + "]";
}

std::string layerTreeText(const LayerSet& set) {
  std::string out;
  for (const LayerNode& node : set.tree) nodeText(set, node, 0, &out);
  return out;
}

}  // namespace psdhost
