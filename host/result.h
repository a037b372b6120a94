// Result codes: the module's (psdfilter.h) and the host's own, which its
// callbacks return to stop a load or a save and which therefore come back as
// the result of fltLoad or fltSave.
#ifndef PSDHOST_RESULT_H
#define PSDHOST_RESULT_H

#include <cstdint>
#include <string>

namespace psdhost {

// Far below the module's codes, so that the two never meet.
inline constexpr int32_t kHostUnsupportedLayout = -1001;  // mode, depth or channels not handled
inline constexpr int32_t kHostTooManyColours = -1002;     // 8-bit save of > 256 colours
inline constexpr int32_t kHostBadRow = -1003;             // a callback got a row outside the image
inline constexpr int32_t kHostNoPalette = -1004;          // a palette image came without palette
inline constexpr int32_t kHostOutOfMemory = -1005;        // the host could not allocate
inline constexpr int32_t kHostEmptyImage = -1006;         // width or height 0
inline constexpr int32_t kHostBadBits = -1007;            // a save of other than 1, 8 or 24 bits
inline constexpr int32_t kHostTooLarge = -1008;           // wider or higher than kMaxDimension
inline constexpr int32_t kHostOutputFailed = -1009;  // a streamed load's rows could not be written
inline constexpr int32_t kHostNoComposite = -1010;   // saved without a composite image
inline constexpr int32_t kHostCompressedData = -1011;  // ZIP-coded image data
inline constexpr int32_t kHostBadFile = -1012;         // sections that do not hold together
inline constexpr int32_t kHostNoTransform = -1013;     // LittleCMS made no transform of the colours

// Which call a result code came from, where the same code means different
// things: fltLoad answers FLT_E_FORMAT for a header whose sizes do not fit
// (fltInfo has vouched for the signature by then), FLT_E_BITS for a row
// buffer too small; fltSave answers FLT_E_BITS for a converted bitmap it
// does not accept.
enum class Operation : uint8_t { kInfo, kLoad, kSave };

// A short message for any result code, without the file name: "not a PSD
// file (bad signature or version)". Unknown codes get "unexpected result N".
std::string resultMessage(int32_t code, Operation operation = Operation::kInfo);

// Whether a result code means success (only FLT_OK does).
inline bool succeeded(int32_t code) {
  return code == 1;
}

}  // namespace psdhost

#endif  // PSDHOST_RESULT_H
