// A fixture for fltLoad tests: a host descriptor with marker values, a
// recording RowCallback, image fixtures with distinct bytes in every plane,
// and the clean-up check every load ends with.
#ifndef PSDFILTER_TESTS_LOADER_FIXTURE_H
#define PSDFILTER_TESTS_LOADER_FIXTURE_H

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "psdfilter.h"
#include "tests/support/kernel_test.h"
#include "tests/support/psd_builder.h"

namespace testload {

using testpsd::Bytes;
using testpsd::PsdFile;

// What a host puts into the fields the loader writes, so that a write shows.
inline constexpr int32_t kHostColorCount = 77;
inline constexpr intptr_t kHostPalette = 0x5151;
inline constexpr int32_t kHostRowOrder = 2;
inline constexpr int32_t kHostRowOrderAux = 99;
inline constexpr intptr_t kHostData = 0x7070;
inline constexpr intptr_t kCallbackTag = 0x2222;
// Compression words.
inline constexpr uint16_t kRaw = 0;
inline constexpr uint16_t kRle = 1;
// The kernel test double fills new blocks with this byte.
inline constexpr uint8_t kFreshBlock = 0xCD;

// min(channels, 4)
int32_t usedChannels(const PsdFile& f);

// An image whose planes hold distinct bytes (an Indexed one also gets a
// 768-byte palette). compression 0 is raw, anything else run-length.
PsdFile image(int16_t mode, int16_t depth, int16_t channels, int32_t rows, int32_t columns,
              uint16_t compression);

// Row r as the loader delivers it: byte i of channel c's row at
// c + i x used channels, for the used channels.
Bytes interleavedRow(const PsdFile& f, int32_t r);

struct Delivered {
  int32_t flags;
  int32_t index;
  int32_t rowCount;
  const uint8_t* buffer;
  Bytes row;         // the whole buffer, bytesPerLine bytes
  size_t callsSeen;  // kernel calls recorded when the row arrived
};

class LoaderTest : public KernelTest {
 protected:
  // A descriptor for f as a host sets one up: its width and rows, 8 bits per
  // pixel, and rows of used channels x B bytes rounded up to 4.
  void describe(const PsdFile& f);

  // Loads the bytes as "in.psd" (or the named file when bytes is null).
  int32_t load(const Bytes& bytes);
  int32_t loadNamed(const char* name);

  // The rows delivered by the last load equal f's rows 0 to n - 1.
  void expectRows(const PsdFile& f, size_t n);
  void expectRows(const PsdFile& f) { expectRows(f, size_t(f.rows)); }

  // The fields the loader writes still hold the host's values.
  void expectDescriptorUntouched();

  // Every open closed, every block freed, and the last calls are the
  // clean-up in order: close, kernelReleaseBitmap (exactly once, when
  // `released`), free the data buffer, free the row buffer, each where it
  // was still held.
  void expectCleanup(bool released);

  // The kernel calls recorded after the last delivered row (all of them
  // when none was delivered).
  std::vector<fake::Service> callsAfterLastRow() const;

  BitmapDescriptor bitmap_{};
  std::vector<Delivered> rows_;
  std::map<int32_t, int32_t> returns_;  // row index -> callback result (default 1)
  std::function<void(int32_t)> onRow_;  // runs inside the callback

 private:
  static int32_t FLT_CALL rowCallback(intptr_t userData, BitmapDescriptor* bitmap, uint8_t* row,
                                      int32_t flags, int32_t index, int32_t rowCount,
                                      intptr_t callbackTag);
};

}  // namespace testload

#endif  // PSDFILTER_TESTS_LOADER_FIXTURE_H
