/*
 * Computes blend results for colour values in 0..1 and finds the function for a layer's
 * four-character key. A caller looks a key up with findBlendMode and calls whichever of the
 * entry's two pointers is set: one takes a single sample of backdrop and source, the other a whole
 * RGB pixel. The pixel modes are put together from lum, sat, setSat and setLum, and setLum ends in
 * clipColor to bring the result back into range. Nothing here keeps state, and alpha plays no
 * part.
 */
#include "host/blend.h"

#include <algorithm>
#include <cmath>

namespace psdhost {

namespace {

float clamp01(float v) {
  return std::min(1.0f, std::max(0.0f, v));
}

float normal(float, float cs) {
  return cs;
}
float darken(float cb, float cs) {
  return std::min(cb, cs);
}
float multiply(float cb, float cs) {
  return cb * cs;
}
float colorBurn(float cb, float cs) {
  // The order matters: a white backdrop stays white even under a source of 0, and the next test
  // then keeps 0 out of the division. For cb = 0.8, cs = 0.5 the result is 1 - 0.2 / 0.5 = 0.6.
  if (cb >= 1.0f) return 1.0f;
  if (cs <= 0.0f) return 0.0f;
  return 1.0f - std::min(1.0f, (1.0f - cb) / cs);
}
float linearBurn(float cb, float cs) {
  return std::max(0.0f, cb + cs - 1.0f);
}
float lighten(float cb, float cs) {
  return std::max(cb, cs);
}
float screen(float cb, float cs) {
  return cb + cs - cb * cs;
}
float colorDodge(float cb, float cs) {
  // Black stays black even at cs = 1, where the division below would be by 0.
  if (cb <= 0.0f) return 0.0f;
  if (cs >= 1.0f) return 1.0f;
  return std::min(1.0f, cb / (1.0f - cs));
}
float linearDodge(float cb, float cs) {
  return std::min(1.0f, cb + cs);
}
float hardLight(float cb, float cs) {
  // Each half of the source range is stretched to 0..1; at cs = 0.5 both branches give cb, so
  // there is no jump.
  return cs <= 0.5f ? multiply(cb, 2.0f * cs) : screen(cb, 2.0f * cs - 1.0f);
}
float overlay(float cb, float cs) {
  // Hard light with the arguments swapped: here the backdrop chooses between multiply and screen.
  return hardLight(cs, cb);
}
float softLight(float cb, float cs) {
  if (cs <= 0.5f) return cb - (1.0f - 2.0f * cs) * cb * (1.0f - cb);
  return cb + (2.0f * cs - 1.0f) * (std::sqrt(cb) - cb);
}
float vividLight(float cb, float cs) {
  return cs <= 0.5f ? colorBurn(cb, 2.0f * cs) : colorDodge(cb, 2.0f * cs - 1.0f);
}
float linearLight(float cb, float cs) {
  return clamp01(cb + 2.0f * cs - 1.0f);
}
float pinLight(float cb, float cs) {
  return cs <= 0.5f ? std::min(cb, 2.0f * cs) : std::max(cb, 2.0f * cs - 1.0f);
}
float hardMix(float cb, float cs) {
  // A small allowance, so that exact complements (0.4 + 0.6) count as 1.
  return cb + cs >= 1.0f - 1e-6f ? 1.0f : 0.0f;
}
float difference(float cb, float cs) {
  return std::fabs(cb - cs);
}
float exclusion(float cb, float cs) {
  return cb + cs - 2.0f * cb * cs;
}
float subtract(float cb, float cs) {
  return std::max(0.0f, cb - cs);
}
float divide(float cb, float cs) {
  if (cs <= 0.0f) return cb <= 0.0f ? 0.0f : 1.0f;
  return std::min(1.0f, cb / cs);
}

// The PDF reference's helpers for the non-separable modes.
float lum(const float* c) {
  return 0.3f * c[0] + 0.59f * c[1] + 0.11f * c[2];
}
void clipColor(float* c) {
  // Luminosity and extremes are taken before the loop changes c. Each sample is pulled towards l
  // in the same proportion, which keeps the luminosity: (1.2, 0.5, 0.5) has l = 0.71 and becomes
  // about (1, 0.586, 0.586).
  const float l = lum(c);
  const float n = std::min({c[0], c[1], c[2]});
  const float x = std::max({c[0], c[1], c[2]});
  for (int i = 0; i < 3; ++i) {
    if (n < 0.0f) c[i] = l + (c[i] - l) * l / (l - n);
    if (x > 1.0f) c[i] = l + (c[i] - l) * (1.0f - l) / (x - l);
  }
}
void setLum(const float* c, float l, float* out) {
  // The weights of lum sum to 1, so adding d to all three samples moves the luminosity by d.
  const float d = l - lum(c);
  for (int i = 0; i < 3; ++i) out[i] = c[i] + d;
  clipColor(out);
}
float sat(const float* c) {
  return std::max({c[0], c[1], c[2]}) - std::min({c[0], c[1], c[2]});
}
void setSat(const float* c, float s, float* out) {
  int mx = 0, mn = 0;
  for (int i = 1; i < 3; ++i) {
    if (c[i] > c[mx]) mx = i;
    if (c[i] < c[mn]) mn = i;
  }
  // Both indices agree only when the three samples are equal; a grey has no hue to scale, and the
  // division below would be by 0.
  if (mx == mn) {
    out[0] = out[1] = out[2] = 0.0f;
    return;
  }
  // The indices 0, 1 and 2 sum to 3, which leaves the middle one. With s = 0.3, (0.2, 0.8, 0.5)
  // becomes (0, 0.3, 0.15).
  const int mid = 3 - mx - mn;
  out[mid] = (c[mid] - c[mn]) * s / (c[mx] - c[mn]);
  out[mx] = s;
  out[mn] = 0.0f;
}
void hue(const float* cb, const float* cs, float* out) {
  float t[3];
  // Saturation is set first because setSat shifts the luminosity, which setLum then restores to
  // the backdrop's.
  setSat(cs, sat(cb), t);
  setLum(t, lum(cb), out);
}
void saturation(const float* cb, const float* cs, float* out) {
  float t[3];
  setSat(cb, sat(cs), t);
  setLum(t, lum(cb), out);
}
void color(const float* cb, const float* cs, float* out) {
  setLum(cs, lum(cb), out);
}
void luminosityBlend(const float* cb, const float* cs, float* out) {
  setLum(cb, lum(cs), out);
}
void darkerColor(const float* cb, const float* cs, float* out) {
  // On equal luminosity the backdrop is kept.
  const float* c = lum(cs) < lum(cb) ? cs : cb;
  for (int i = 0; i < 3; ++i) out[i] = c[i];
}
void lighterColor(const float* cb, const float* cs, float* out) {
  const float* c = lum(cs) > lum(cb) ? cs : cb;
  for (int i = 0; i < 3; ++i) out[i] = c[i];
}

// Each entry sets exactly one of the two function pointers. Keys are four characters, padded with
// a space, and need care: "div " is colour dodge, "fdiv" is divide.
constexpr BlendMode kModes[] = {
    {"norm", "normal", normal, nullptr},
    {"diss", "dissolve", normal, nullptr},
    {"dark", "darken", darken, nullptr},
    {"mul ", "multiply", multiply, nullptr},
    {"idiv", "colour burn", colorBurn, nullptr},
    {"lbrn", "linear burn", linearBurn, nullptr},
    {"dkCl", "darker colour", nullptr, darkerColor},
    {"lite", "lighten", lighten, nullptr},
    {"scrn", "screen", screen, nullptr},
    {"div ", "colour dodge", colorDodge, nullptr},
    {"lddg", "linear dodge", linearDodge, nullptr},
    {"lgCl", "lighter colour", nullptr, lighterColor},
    {"over", "overlay", overlay, nullptr},
    {"sLit", "soft light", softLight, nullptr},
    {"hLit", "hard light", hardLight, nullptr},
    {"vLit", "vivid light", vividLight, nullptr},
    {"lLit", "linear light", linearLight, nullptr},
    {"pLit", "pin light", pinLight, nullptr},
    {"hMix", "hard mix", hardMix, nullptr},
    {"diff", "difference", difference, nullptr},
    {"smud", "exclusion", exclusion, nullptr},
    {"fsub", "subtract", subtract, nullptr},
    {"fdiv", "divide", divide, nullptr},
    {"hue ", "hue", nullptr, hue},
    {"sat ", "saturation", nullptr, saturation},
    {"colr", "colour", nullptr, color},
    {"lum ", "luminosity", nullptr, luminosityBlend},
};

}  // namespace

const BlendMode* findBlendMode(const std::string& key) {
  for (const BlendMode& m : kModes) {
    // Compares the whole string, case and padding included: "mul" does not find "mul ".
    if (key == m.key) return &m;
  }
  return nullptr;
}

std::string blendModeName(const std::string& key) {
  if (key == "pass") return "pass-through";
  const BlendMode* m = findBlendMode(key);
  return m != nullptr ? m->name : key;
}

const BlendMode* blendModes(int* count) {
  *count = int(sizeof kModes / sizeof kModes[0]);
  return kModes;
}

float luminosity(const float* c) {
  return lum(c);
}

}  // namespace psdhost
