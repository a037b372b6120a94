// Writes the CMYK benchmark's inputs: the press profile of the tests
// (tests/support/cmyk_profile.h, a LUT-based CMYK profile) as an ICC file,
// and a run-length coded 8-bit CMYK PSD file of a photo-like picture with
// that profile embedded (resource 1039), row by row, so that an 8000 x 8000
// input costs a few rows of memory to make.
//
//     cmyk_input PROFILE.icc OUT.psd WIDTH HEIGHT
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "tests/support/cmyk_profile.h"
#include "tests/support/psd_builder.h"

namespace {

bool put(std::FILE* f, const std::vector<uint8_t>& b) {
  return std::fwrite(b.data(), 1, b.size(), f) == b.size();
}

// Ink c of pixel (x, y), stored inverted (255 is no ink): smooth fields of
// different scales per ink, with a little noise, like a scanned print.
uint8_t sample(int c, int32_t x, int32_t y, int32_t w, int32_t h, uint32_t* seed) {
  const double u = double(x) / w, v = double(y) / h;
  double ink = 0;
  switch (c) {
    case 0:
      ink = 0.5 + 0.45 * std::sin(6.0 * u + 2.0 * v);
      break;
    case 1:
      ink = 0.5 + 0.45 * std::cos(5.0 * v - 3.0 * u * v);
      break;
    case 2:
      ink = 0.4 + 0.4 * std::sin(9.0 * u * u + 4.0 * v);
      break;
    default:
      ink = 0.25 + 0.25 * std::cos(13.0 * (u - v));
      break;
  }
  *seed = *seed * 1664525u + 1013904223u;
  const double noise = double((*seed >> 24) & 7) - 3.5;
  const long value = std::lround(255 * (1 - ink) + noise);
  return uint8_t(value < 0 ? 0 : value > 255 ? 255 : value);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: cmyk_input PROFILE.icc OUT.psd WIDTH HEIGHT\n");
    return 2;
  }
  const int32_t w = std::atoi(argv[3]), h = std::atoi(argv[4]);
  const std::vector<uint8_t> profile = testpsd::cmykPressProfile();
  std::FILE* icc = std::fopen(argv[1], "wb");
  if (icc == nullptr || !put(icc, profile) || std::fclose(icc) != 0) return 1;

  std::FILE* out = std::fopen(argv[2], "wb+");
  if (out == nullptr) return 1;
  testpsd::PsdFile shape = testpsd::shape(4, 8, 4, h, w, 1);
  shape.imageResources = testpsd::resource(1039, profile);
  // The header and sections as the builder writes them, without image data:
  // an image of no rows has a compression word and nothing after it.
  testpsd::PsdFile head = shape;
  head.rows = 0;
  std::vector<uint8_t> front = testpsd::build(head);
  // The real height, big-endian at offset 14.
  front[14] = uint8_t(h >> 24);
  front[15] = uint8_t(h >> 16);
  front[16] = uint8_t(h >> 8);
  front[17] = uint8_t(h);
  if (!put(out, front)) return 1;
  const long table = std::ftell(out);
  std::vector<uint8_t> counts(size_t(4) * size_t(h) * 2, 0);
  if (!put(out, counts)) return 1;
  std::vector<uint8_t> row(static_cast<size_t>(w));
  for (int c = 0; c < 4; ++c) {
    uint32_t seed = 12345u + uint32_t(c);
    for (int32_t y = 0; y < h; ++y) {
      for (int32_t x = 0; x < w; ++x) row[size_t(x)] = sample(c, x, y, w, h, &seed);
      const std::vector<uint8_t> coded = testpsd::codeRow(row.data(), row.size());
      const size_t at = (size_t(c) * size_t(h) + size_t(y)) * 2;
      counts[at] = uint8_t(coded.size() >> 8);
      counts[at + 1] = uint8_t(coded.size());
      if (!put(out, coded)) return 1;
    }
  }
  if (std::fseek(out, table, SEEK_SET) != 0 || !put(out, counts)) return 1;
  return std::fclose(out) == 0 ? 0 : 1;
}
