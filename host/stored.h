// The stored samples of a composite, as numbers and unconverted, for hosts
// whose users do their own colour work (the Python binding's
// read(colour="stored")): the mode's colour channels and the transparency,
// 8-bit samples as bytes, 16-bit ones as native 16-bit numbers, 32-bit ones
// as floats, CMYK inverted as PSD stores it (0 is full ink), nothing
// un-blended. The file's own profile describes them.
#ifndef PSDHOST_STORED_H
#define PSDHOST_STORED_H

#include <cstdint>
#include <optional>
#include <string>

#include "host/load.h"
#include "host/module.h"

namespace psdhost {

struct StoredLayout {
  int32_t width = 0;
  int32_t height = 0;
  int16_t depth = 8;    // 8, 16 or 32: bytes, uint16_t or float per sample
  int32_t samples = 1;  // per pixel
  // The stored channel of each sample (a layer's: its channel ids; five for
  // a CMYK layer with its transparency).
  int32_t sourceChannel[5] = {};
  bool alpha = false;  // the last sample is the transparency
};

// The mode's colour channels (at most the four the module reads) and the
// transparency (display.h's rule) when it is among them; nothing for a
// depth other than 8, 16 and 32, or no channel.
std::optional<StoredLayout> storedLayout(const FileFacts& facts);

class StoredConsumer {
 public:
  virtual ~StoredConsumer() = default;
  // Once, before the first row.
  virtual int32_t begin(const StoredLayout& layout) = 0;
  // Row y: width x samples numbers of the layout's type, pixel by pixel.
  virtual int32_t row(const void* samples, int32_t y) = 0;
};

// Loads the described file through the module and hands each row's stored
// samples to the consumer. Refuses, before loading: kHostNoComposite
// (unless allowNoComposite), kHostCompressedData, kHostUnsupportedLayout,
// and what the display load refuses for the image's size.
int32_t loadStored(const PsdModule& module, const std::string& path, const PsdDescription& d,
                   bool allowNoComposite, StoredConsumer* consumer);

}  // namespace psdhost

#endif  // PSDHOST_STORED_H
