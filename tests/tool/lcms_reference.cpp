// The reference the peer-file tests compare psdtool's colour conversions
// with: LittleCMS in double precision, unoptimised, relative colorimetric
// with black-point compensation, to its built-in sRGB.
//
//   lcms_reference cmyk PROFILE.icc < inks     (C, M, Y, K in percent of ink)
//   lcms_reference lab < values                (L 0..100, a and b -128..127, D50)
//
// Input and output are native doubles, one pixel after another; the output
// is R, G, B on 0..1, unclamped. The caller turns the file's samples into
// those units, so how the samples are read is the test's to say.
#include <lcms2.h>

#include <cstdio>
#include <cstring>
#include <vector>

int main(int argc, char** argv) {
  const bool cmyk = argc == 3 && std::strcmp(argv[1], "cmyk") == 0;
  const bool lab = argc == 2 && std::strcmp(argv[1], "lab") == 0;
  if (!cmyk && !lab) {
    std::fprintf(stderr, "usage: lcms_reference cmyk PROFILE.icc | lab  < doubles > doubles\n");
    return 2;
  }
  cmsHPROFILE source = cmyk ? cmsOpenProfileFromFile(argv[2], "r") : cmsCreateLab4Profile(nullptr);
  if (source == nullptr) {
    std::fprintf(stderr, "lcms_reference: LittleCMS cannot open %s\n", argv[2]);
    return 1;
  }
  cmsHPROFILE srgb = cmsCreate_sRGBProfile();
  cmsHTRANSFORM t = cmsCreateTransform(
      source, cmyk ? TYPE_CMYK_DBL : TYPE_Lab_DBL, srgb, TYPE_RGB_DBL, INTENT_RELATIVE_COLORIMETRIC,
      cmsFLAGS_BLACKPOINTCOMPENSATION | cmsFLAGS_NOOPTIMIZE | cmsFLAGS_NOCACHE);
  if (t == nullptr) {
    std::fprintf(stderr, "lcms_reference: LittleCMS makes no transform from this profile\n");
    return 1;
  }
  const size_t in = cmyk ? 4 : 3;
  std::vector<double> pixel(in), rgb(3);
  int status = 0;
  while (std::fread(pixel.data(), sizeof(double), in, stdin) == in) {
    cmsDoTransform(t, pixel.data(), rgb.data(), 1);
    if (std::fwrite(rgb.data(), sizeof(double), 3, stdout) != 3) {
      status = 1;
      break;
    }
  }
  if (std::ferror(stdin) || std::fflush(stdout) != 0) status = 1;
  cmsDeleteTransform(t);
  cmsCloseProfile(srgb);
  cmsCloseProfile(source);
  return status;
}
