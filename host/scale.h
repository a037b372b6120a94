// Reducing an image by area averaging while its rows arrive: each output
// pixel is the mean of the source area it covers, source pixels cut by an
// output pixel's edge counted by the part that lies inside it. Memory is a
// few output rows and one table entry per source column, whatever the
// image's height.
#ifndef PSDHOST_SCALE_H
#define PSDHOST_SCALE_H

#include <cstdint>
#include <vector>

#include "host/load.h"

namespace psdhost {

struct Size {
  int32_t width = 0;
  int32_t height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

// The size that fits width x height within longest x longest, the aspect
// kept and rounded, at least 1 x 1; the size itself when it already fits.
Size fitWithin(int32_t width, int32_t height, int32_t longest);

// The density (pixels per metre, or per any length) that gives `to` pixels
// the physical length `from` pixels had at `perLength`, rounded to nearest:
// a thumbnail's resolution, per axis. 0 when it rounds to nothing.
uint32_t scaledDensity(uint32_t perLength, int32_t from, int32_t to);

// Reduces rows of 8-bit samples, `channels` to a pixel (1 to 4), from
// source to target size (each side no larger than the source's). With
// alpha, the last channel is alpha and colours are weighted by it, so that
// the colour of transparent pixels does not bleed into their neighbours.
// Every value is the exact mean, rounded to nearest.
class AreaReducer {
 public:
  AreaReducer(Size source, Size target, int32_t channels, bool alpha);

  // Takes the next source row (source.width pixels). Returns the output row
  // that it completes (target.width pixels, valid until the next call), or
  // null; at most one output row completes per source row, the last one
  // with the last source row.
  const uint8_t* push(const uint8_t* row);
  // The index of the row that the last push returned.
  int32_t lastRow() const { return nextOut_ - 1; }

 private:
  void finish();

  Size source_;
  Size target_;
  int32_t channels_;
  bool alpha_;
  template <int N, bool Alpha>
  void reduceAcross(const uint8_t* row);

  // Output column j takes whole_[j] source pixels whole (weight
  // target.width each), then, when split_[j] is not 0, the next source pixel
  // with weight split_[j], the rest of which goes to column j + 1.
  std::vector<int32_t> whole_;
  std::vector<uint32_t> split_;
  std::vector<uint32_t> across_;  // one source row reduced across
  std::vector<uint64_t> current_;
  std::vector<uint64_t> next_;
  std::vector<uint8_t> out_;
  int32_t rowsIn_ = 0;
  int32_t nextOut_ = 0;
};

// The 8-bit samples that a reduced (or displayed) image is made of: grey,
// grey and alpha, RGB or RGBA. Palette and 1-bit images become RGB, or RGBA
// with a transparent entry; 16-bit samples are rounded to 8 bits.
struct EightBitLayout {
  int32_t channels = 3;
  bool alpha = false;
  // The 8-bit pixel format of those samples (kGray8, kGrayAlpha8, kRgb8 or
  // kRgba8).
  PixelFormat format() const;
};
EightBitLayout eightBitLayout(const LoadedImage& image);

// One row of the image (packed in its format) in that layout.
void toEightBit(const LoadedImage& image, const uint8_t* in, uint8_t* out);

}  // namespace psdhost

#endif  // PSDHOST_SCALE_H
