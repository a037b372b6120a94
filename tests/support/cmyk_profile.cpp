/*
 * Builds a CMYK output profile in memory by sampling an ink formula and its rough inverse into
 * lookup tables, then serialises it to bytes. cmykPressProfile first makes two LittleCMS
 * transforms between linear RGB and Lab; the sampler callbacks toLab and toCmyk receive them
 * through their cargo pointer and run them at every grid node. The transforms must therefore live
 * until both tables are sampled. unreadablePressProfile starts from the finished bytes and
 * overwrites type signatures in place.
 */
#include "tests/support/cmyk_profile.h"

#include <lcms2.h>

#include <algorithm>
#include <cmath>

namespace testpsd {

namespace {

// The press model: inks 0..1 to D50 Lab. Dot gain lifts the middle tones,
// each ink absorbs a little of the other two primaries, and black is a
// slightly warm, not quite full density.
struct Press {
  cmsHTRANSFORM rgbToLab;

  // Leaves 0 and 1 where they are and raises what lies between: 0.5 gives 1 - 0.5^1.35, about
  // 0.61. Ink must not exceed 1, or pow would get a negative base and return NaN.
  static double gain(double ink) { return 1 - std::pow(1 - ink, 1.35); }

  void lab(const double ink[4], cmsCIELab* out) const {
    const double c = gain(ink[0]), m = gain(ink[1]), y = gain(ink[2]), k = gain(ink[3]);
    // Linear reflectance per primary.
    double r = (1 - 0.97 * c) * (1 - 0.10 * m) * (1 - 0.02 * y);
    double g = (1 - 0.22 * c) * (1 - 0.95 * m) * (1 - 0.07 * y);
    double b = (1 - 0.05 * c) * (1 - 0.48 * m) * (1 - 0.92 * y);
    // Full black still leaves 7 % of the light. The unequal factors below also apply without ink,
    // so bare paper is (0.99, 0.985, 0.96), slightly yellowish.
    const double black = 1 - 0.93 * k;
    r *= black * 0.99;
    g *= black * 0.985;
    b *= black * 0.96;
    const double rgb[3] = {r, g, b};
    cmsDoTransform(rgbToLab, rgb, out, 1);
  }
};

int toLab(const cmsUInt16Number in[], cmsUInt16Number out[], void* cargo) {
  const Press* press = static_cast<const Press*>(cargo);
  const double ink[4] = {in[0] / 65535.0, in[1] / 65535.0, in[2] / 65535.0, in[3] / 65535.0};
  cmsCIELab lab;
  press->lab(ink, &lab);
  cmsFloat2LabEncoded(out, &lab);
  // A zero return would make LittleCMS stop sampling and leave the rest of the table unfilled.
  return 1;
}

// The inverse, approximately: Lab to linear RGB, then grey-component
// replacement (black takes 80 % of the common part), then the inks that
// would give the rest without impurities, then dot gain undone.
int toCmyk(const cmsUInt16Number in[], cmsUInt16Number out[], void* cargo) {
  const cmsHTRANSFORM labToRgb = static_cast<cmsHTRANSFORM>(cargo);
  cmsCIELab lab;
  cmsLabEncoded2Float(&lab, in);
  double rgb[3];
  cmsDoTransform(labToRgb, &lab, rgb, 1);
  double ink[3];
  // Many Lab nodes lie outside the RGB gamut and come back below 0 or above 1; the clamp keeps the
  // ink amounts within 0..1.
  for (int i = 0; i < 3; ++i) ink[i] = 1 - std::clamp(rgb[i], 0.0, 1.0);
  const double grey = std::min({ink[0], ink[1], ink[2]});
  // For linear RGB (0.2, 0.4, 0.5) the inks are (0.8, 0.6, 0.5), grey is 0.5 and k is 0.4. The
  // colours become (0.4, 0.2, 0.1) / 0.6, about (0.67, 0.33, 0.17), before dot gain is undone. As
  // k is at most 0.8, the divisor stays at 0.2 or more.
  const double k = 0.8 * grey;
  const auto ungain = [](double v) { return 1 - std::pow(1 - std::clamp(v, 0.0, 1.0), 1 / 1.35); };
  for (int i = 0; i < 3; ++i)
    out[i] = cmsUInt16Number(std::lround(ungain((ink[i] - k) / (1 - k + 1e-9)) * 65535));
  out[3] = cmsUInt16Number(std::lround(ungain(k) * 65535));
  return 1;
}

}  // namespace

std::vector<uint8_t> cmykPressProfile(int grid) {
  cmsHPROFILE lab = cmsCreateLab4Profile(nullptr);
  // Linear-light sRGB primaries, adapted to D50 by LittleCMS.
  cmsCIExyY d65;
  cmsWhitePointFromTemp(&d65, 6504);
  const cmsCIExyYTRIPLE primaries = {{0.64, 0.33, 1}, {0.30, 0.60, 1}, {0.15, 0.06, 1}};
  cmsToneCurve* linear = cmsBuildGamma(nullptr, 1.0);
  cmsToneCurve* curves[3] = {linear, linear, linear};
  cmsHPROFILE rgb = cmsCreateRGBProfile(&d65, &primaries, curves);
  // The profile holds its own copies of the curve, and the three array entries are one object, so
  // it is freed once.
  cmsFreeToneCurve(linear);
  // Double formats on both sides keep the model's values unrounded until the samplers encode them
  // to 16 bits.
  Press press{cmsCreateTransform(rgb, TYPE_RGB_DBL, lab, TYPE_Lab_DBL, INTENT_RELATIVE_COLORIMETRIC,
                                 cmsFLAGS_NOOPTIMIZE | cmsFLAGS_NOCACHE)};
  cmsHTRANSFORM labToRgb =
      cmsCreateTransform(lab, TYPE_Lab_DBL, rgb, TYPE_RGB_DBL, INTENT_RELATIVE_COLORIMETRIC,
                         cmsFLAGS_NOOPTIMIZE | cmsFLAGS_NOCACHE);

  cmsHPROFILE out = cmsCreateProfilePlaceholder(nullptr);
  // The version decides how LittleCMS stores the tables below: from version 4 on, a device-to-Lab
  // pipeline is written as lutAtoBType, the 'mAB ' signature that unreadablePressProfile searches
  // for.
  cmsSetProfileVersion(out, 4.3);
  cmsSetDeviceClass(out, cmsSigOutputClass);
  cmsSetColorSpace(out, cmsSigCmykData);
  cmsSetPCS(out, cmsSigLabData);
  cmsMLU* text = cmsMLUalloc(nullptr, 1);
  cmsMLUsetASCII(text, "en", "US", "psdfilter test press (CMYK CLUT)");
  cmsWriteTag(out, cmsSigProfileDescriptionTag, text);
  cmsMLUsetASCII(text, "en", "US", "No copyright, test data");
  cmsWriteTag(out, cmsSigCopyrightTag, text);
  cmsMLUfree(text);
  cmsWriteTag(out, cmsSigMediaWhitePointTag, cmsD50_XYZ());

  cmsPipeline* aToB = cmsPipelineAlloc(nullptr, 4, 3);
  cmsStage* clut = cmsStageAllocCLut16bit(nullptr, cmsUInt32Number(grid), 4, 3, nullptr);
  // Fills grid^4 nodes of three values, 14641 nodes for grid 11, so the cost rises steeply with
  // grid.
  cmsStageSampleCLut16bit(clut, toLab, &press, 0);
  // lutAtoBType holds A curves, the CLUT and B curves: identity curves here.
  cmsPipelineInsertStage(aToB, cmsAT_END, cmsStageAllocToneCurves(nullptr, 4, nullptr));
  // The pipeline takes ownership of the stage, so clut is freed with aToB and not separately.
  cmsPipelineInsertStage(aToB, cmsAT_END, clut);
  cmsPipelineInsertStage(aToB, cmsAT_END, cmsStageAllocToneCurves(nullptr, 3, nullptr));
  // Perceptual and relative colorimetric get the same table. cmsWriteTag duplicates the pipeline,
  // so it can be freed right after.
  cmsWriteTag(out, cmsSigAToB0Tag, aToB);
  cmsWriteTag(out, cmsSigAToB1Tag, aToB);
  cmsPipelineFree(aToB);

  cmsPipeline* bToA = cmsPipelineAlloc(nullptr, 3, 4);
  cmsStage* inverse = cmsStageAllocCLut16bit(nullptr, 17, 3, 4, nullptr);
  cmsStageSampleCLut16bit(inverse, toCmyk, labToRgb, 0);
  cmsPipelineInsertStage(bToA, cmsAT_END, cmsStageAllocToneCurves(nullptr, 3, nullptr));
  cmsPipelineInsertStage(bToA, cmsAT_END, inverse);
  cmsPipelineInsertStage(bToA, cmsAT_END, cmsStageAllocToneCurves(nullptr, 4, nullptr));
  cmsWriteTag(out, cmsSigBToA0Tag, bToA);
  cmsWriteTag(out, cmsSigBToA1Tag, bToA);
  cmsPipelineFree(bToA);

  cmsUInt32Number size = 0;
  // Called with a null buffer, this only reports the size needed; the second call fills the
  // buffer.
  cmsSaveProfileToMem(out, nullptr, &size);
  std::vector<uint8_t> bytes(size);
  cmsSaveProfileToMem(out, bytes.data(), &size);
  cmsCloseProfile(out);
  cmsDeleteTransform(press.rgbToLab);
  cmsDeleteTransform(labToRgb);
  cmsCloseProfile(rgb);
  cmsCloseProfile(lab);
  return bytes;
}

std::vector<uint8_t> unreadablePressProfile(int* spoiled) {
  std::vector<uint8_t> press = cmykPressProfile();
  const char tag[] = {'m', 'A', 'B', ' '};
  *spoiled = 0;
  // The search starts behind the 128-byte ICC header. Overwriting a match keeps the next search,
  // which resumes at the same position, from finding it again.
  for (auto at = std::search(press.begin() + 128, press.end(), tag, tag + 4); at != press.end();
       at = std::search(at, press.end(), tag, tag + 4)) {
    std::fill(at, at + 4, uint8_t('x'));
    ++*spoiled;
  }
  return press;
}

}  // namespace testpsd
