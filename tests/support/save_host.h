// A recording host for fltSave: it plays prepareSource, getRow and
// releaseSource over a converted bitmap held in memory, logs every callback
// in the same sequence as the kernel test double's calls, and can refuse or
// withhold what a test asks it to.
#ifndef PSDFILTER_TESTS_SAVE_HOST_H
#define PSDFILTER_TESTS_SAVE_HOST_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "psdfilter.h"
#include "tests/support/psd_builder.h"

namespace testsave {

using testpsd::Bytes;

struct HostEvent {
  std::string name;    // "prepare", "getRow 3", "release"
  size_t kernelCalls;  // kernel calls recorded before this callback
};

class SaveHost {
 public:
  // A converted bitmap of `bits` per pixel (1, 8 or 24), width x height, with
  // zero rows of a host-like bytesPerLine (rows padded to 4 bytes). The source
  // descriptor has the same size, bitsPerPixel `bits` and rowOrder 0.
  SaveHost(int32_t bits, int32_t width, int32_t height);

  BitmapDescriptor source{};
  BitmapDescriptor converted{};
  std::vector<Bytes> rows;  // rows[r]: row r (source numbering), bytesPerLine bytes
  PaletteBlock palette{};

  // What prepareSource does.
  int32_t prepareResult = 1;
  bool giveConverted = true;
  bool giveRowBuffer = true;
  bool givePalette = true;
  // The getRow call (counted from 0) that answers refuseResult instead of 1.
  int refuseGetRowAt = -1;
  int32_t refuseResult = 0;

  // Makes kernelIsGrayBitmap answer 1 for the converted descriptor (creates
  // a grey palette through the kernel and forgets that call).
  void makeGray();
  // Sets row r to the given bytes (padded with zeros to bytesPerLine).
  void setRow(int32_t r, const Bytes& bytes);

  FilterSaveRequest request(const char* fileName);

  // What happened.
  std::vector<HostEvent> events;
  std::vector<int32_t> rowsFetched;
  std::vector<uint32_t> flagsSeen;  // saveFlags as each getRow received it
  int prepares = 0;
  int releases = 0;
  bool pointersNullAtPrepare = true;   // the three pointers were null on entry
  bool sameAddressesAtRelease = true;  // release got the addresses prepare got
  bool argumentsAsExpected = true;     // every argument checked by the callbacks
  // The kernel calls and the callbacks, in one sequence: kernel calls by
  // service name, callbacks as in HostEvent::name.
  std::vector<std::string> trace() const;
  // The tail of trace() from the first "close" or "release" on.
  std::vector<std::string> cleanup() const;

 private:
  static int32_t FLT_CALL prepareCb(BitmapDescriptor* source, BitmapDescriptor** converted,
                                    int32_t bits, uint32_t* saveFlags, uint8_t** rowBuffer,
                                    int32_t one, intptr_t tag1, intptr_t tag2,
                                    PaletteBlock** palette);
  static int32_t FLT_CALL releaseCb(BitmapDescriptor* source, BitmapDescriptor** converted,
                                    uint32_t* saveFlags, uint8_t** rowBuffer,
                                    PaletteBlock** palette);
  static int32_t FLT_CALL getRowCb(BitmapDescriptor* source, BitmapDescriptor* converted,
                                   uint8_t* rowBuffer, int32_t rowIndex, int32_t rowCount,
                                   uint32_t saveFlags, intptr_t tag1, intptr_t tag2,
                                   PaletteBlock* palette);
  void log(std::string name);

  int32_t bits_;
  std::unique_ptr<uint8_t[]> buffer_;  // exactly bytesPerLine bytes, so ASan sees overruns
  uint32_t* saveFlagsAt_ = nullptr;
  BitmapDescriptor** convertedAt_ = nullptr;
  uint8_t** rowBufferAt_ = nullptr;
  PaletteBlock** paletteAt_ = nullptr;
  int getRows_ = 0;
};

// Taller images keep no rows in memory (getRow delivers zero rows).
inline constexpr int32_t kMaxStoredRows = 1 << 16;

// The tag the host puts into callbackTag2, checked on every callback.
inline constexpr intptr_t kTag2 = 0x5A5A;

}  // namespace testsave

#endif  // PSDFILTER_TESTS_SAVE_HOST_H
