// Pieces of the module's row delivery that both kinds of load share (the
// plain streamed load of load.h and the display load of display.h). Not for
// hosts.
#ifndef PSDHOST_LOAD_INTERNAL_H
#define PSDHOST_LOAD_INTERNAL_H

#include <cstdint>
#include <string>
#include <vector>

#include "host/bitmap.h"
#include "host/load.h"
#include "psdfilter.h"

namespace psdhost {

// The bits per pixel that fltLoad accepts.
bool loaderAccepts(int32_t bits);
// The loader interleaves at most four channel rows.
int32_t usedChannels(int16_t channels);
// (depth x width + 7) / 8.
int64_t channelRowBytes(int16_t depth, int32_t width);
// The whole interleaved row, rounded up to 4 bytes; -1 when it does not fit
// in 32 bits.
int32_t interleavedRowBytes(int64_t channelRow, int32_t stride);
// Refusals made before anything is allocated: an empty or too large image,
// a file far shorter than the image it claims (FLT_E_READ).
int32_t checkImageSize(const std::string& path, const PsdDescription& d);
// The descriptor handed to fltLoad. The loader takes bitsPerPixel only to
// accept the call; a 16-bit RGB bitmap (48 or 64 bits) is announced as 32.
BitmapDescriptor loadDescriptor(int32_t width, int32_t height, PixelFormat format,
                                int32_t bytesPerLine, intptr_t hostData);
// The entries of the kernel palette that a load set; false when it set none.
bool readPalette(intptr_t palette, std::vector<Rgb>* out);

}  // namespace psdhost

#endif  // PSDHOST_LOAD_INTERNAL_H
