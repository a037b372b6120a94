// PNG files in and out of the host's bitmaps, through libpng. The only place
// in the project that knows PNG.
#ifndef PSDTOOL_PNG_IO_H
#define PSDTOOL_PNG_IO_H

#include <cstdio>
#include <string>
#include <vector>

#include "host/bitmap.h"

namespace psdtool {

// Reads a PNG image into *out:
//   1-bit grey                    -> kBit1, palette black, white
//   2-, 4-, 8-bit grey            -> kGray8
//   palette (any bit depth)       -> kIndexed8 with the PNG's palette
//   RGB                           -> kRgb8
// Alpha channels are dropped, transparency (tRNS) ignored and 16-bit samples
// cut to their high byte, each noted in *warnings, since a PSD file written
// by the module holds none of them. Returns false with *error set when the
// file is not a readable PNG.
bool readPng(std::FILE* in, psdhost::Bitmap* out, std::vector<std::string>* warnings,
             std::string* error);

// Writes the bitmap as a PNG image:
//   kBit1 with palette white, black (a PSD Bitmap) or black, white
//                                 -> 1-bit grey (1 is white in PNG)
//   kBit1 with other colours      -> 1-bit palette
//   kGray8 / kGray16              -> 8- / 16-bit grey
//   kIndexed8                     -> 8-bit palette, cut to the highest index used
//   kRgb8 / kRgba8                -> 8-bit RGB / RGBA
//   kRgb16 / kRgba16              -> 16-bit RGB / RGBA
bool writePng(std::FILE* out, const psdhost::Bitmap& bitmap, std::string* error);

}  // namespace psdtool

#endif  // PSDTOOL_PNG_IO_H
