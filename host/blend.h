// The blend modes of the format, one pure function B(backdrop, source) per
// mode, keyed by the four-character key a layer record stores. Values are
// in 0..1. Separable modes work on one colour sample at a time; the others
// (darker and lighter colour, hue, saturation, colour, luminosity) on the
// three of an RGB pixel (a grey pixel is passed as three equal samples).
//
// The formulas are those of the W3C's Compositing and Blending Level 1 and
// the PDF reference, with the editor's own where they differ or where those
// texts have none:
//   soft light     the editor's: cb - (1 - 2cs) cb (1 - cb) up to cs = 0.5,
//                  cb + (2cs - 1)(sqrt(cb) - cb) above (the W3C text takes a
//                  polynomial instead of the square root for cb <= 0.25)
//   linear burn    max(0, cb + cs - 1);  linear dodge  min(1, cb + cs)
//   vivid light    colour burn of 2cs up to 0.5, colour dodge of 2cs - 1 above
//   linear light   clamp(cb + 2cs - 1);  pin light  min(cb, 2cs) / max(cb, 2cs - 1)
//   hard mix       1 where cb + cs >= 1, else 0
//   subtract       max(0, cb - cs);  divide  min(1, cb / cs), 1 for cs = 0 < cb
//   darker colour  whichever of the two pixels has the lower luminosity
//                  (0.3 R + 0.59 G + 0.11 B); lighter colour the higher
// Porter-Duff source-over, with the layer's opacity, fill opacity and mask
// folded into the source alpha, is applied once outside these functions
// (render.h). Dissolve blends as normal; the renderer turns its alpha into
// a per-pixel choice.
#ifndef PSDHOST_BLEND_H
#define PSDHOST_BLEND_H

#include <string>

namespace psdhost {

using SeparableBlend = float (*)(float backdrop, float source);
using PixelBlend = void (*)(const float* backdrop, const float* source, float* out);

struct BlendMode {
  const char* key;           // "mul ", "lbrn", ...
  const char* name;          // "multiply", "linear burn", ...
  SeparableBlend separable;  // nullptr for the non-separable modes
  PixelBlend pixel;          // nullptr for the separable modes
};

// The mode for a record's key, or nullptr for a key the format does not
// define. "pass" (pass-through) is a group's, not a blend: nullptr too.
const BlendMode* findBlendMode(const std::string& key);
// The name for a key ("pass-through" for "pass"), or the key itself.
std::string blendModeName(const std::string& key);

// Every mode, in the order the editor lists them.
const BlendMode* blendModes(int* count);

// The non-separable helpers of the PDF reference, for tests.
float luminosity(const float* c);

}  // namespace psdhost

#endif  // PSDHOST_BLEND_H
