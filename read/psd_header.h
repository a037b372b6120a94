// The front of a PSD file: the 30-byte PsdHeader (the 26-byte header proper
// plus the colour-mode data length), parsed field by field.
#ifndef PSDFILTER_READ_PSD_HEADER_H
#define PSDFILTER_READ_PSD_HEADER_H

#include <cstdint>

namespace psdfilter {

inline constexpr int32_t kPsdHeaderSize = 30;
inline constexpr int32_t kPsdMaxUsedChannels = 4;
// Offset of the colour-mode data (the Indexed palette planes).
inline constexpr int32_t kPsdColorModeDataOffset = 30;
inline constexpr int32_t kPsdPaletteBytes = 768;

enum PsdColorMode : int16_t {
  kPsdBitmap = 0,
  kPsdGrayscale = 1,
  kPsdIndexed = 2,
  kPsdRgb = 3,
  kPsdDuotone = 8,
};

// Native copy of the header. The 16-bit fields are signed, as every
// comparison on them is made on the signed value.
struct PsdHeader {
  uint8_t signature[4];
  int16_t version;
  int16_t channels;
  int32_t rows;
  int32_t columns;
  int16_t depth;
  int16_t colorMode;
  int32_t colorModeDataLength;
};

// Parses the 30 bytes at p.
PsdHeader psdParseHeader(const uint8_t* p);

// Writes h as 30 big-endian bytes at p.
void psdStoreHeader(const PsdHeader& h, uint8_t* p);

// True when the signature is exactly "8BPS".
bool psdHasSignature(const PsdHeader& h);

// Moves the file position length bytes on (no seek for 0). A length past the
// end of the file is not noticed here but by the next read, which comes up
// short. Returns false, like a short read, for a length of 2 GiB or more
// (negative as a signed value) and for a seek the kernel refuses (-1): the
// section cannot be skipped, and reading on from the wrong place would hand
// out other bytes as the image.
bool psdSkipBytes(int32_t handle, int32_t length);

// Reads a 4-byte big-endian section length at the current position and skips
// the section with psdSkipBytes. Returns false when the length comes short or
// cannot be skipped.
bool psdSkipSection(int32_t handle);

// channels limited to 4 (a larger value counts as 4; values below 1 stay).
inline int32_t psdUsedChannels(int16_t channels) {
  return channels > kPsdMaxUsedChannels ? kPsdMaxUsedChannels : channels;
}

}  // namespace psdfilter

#endif  // PSDFILTER_READ_PSD_HEADER_H
