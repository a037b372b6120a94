// Result codes: the module's (psdfilter.h) and the host's own, which its
// callbacks return to stop a load or a save and which therefore come back as
// the result of fltLoad or fltSave. Every code, the module's and the host's,
// is in one table (resultCodes()) with its name, its class of failure and
// its message; hosts and their bindings take them from there.
#ifndef PSDHOST_RESULT_H
#define PSDHOST_RESULT_H

#include <cstdint>
#include <span>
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
inline constexpr int32_t kHostStopped = -1101;     // the consumer stopped the load before its end
inline constexpr int32_t kHostOutputFile = -1102;  // the output file could not be made or moved
inline constexpr int32_t kHostCancelled = -1103;   // the consumer's caller gave the load up
inline constexpr int32_t kHostInputTooLarge = -1104;  // a copied input longer than 2 GiB

// What a failure is, as a user tells failures apart: every result code has
// one (kNone for FLT_OK), which the description of the file may refine
// (failure.h).
enum class FailureClass : uint8_t {
  kNone,         // no failure
  kNotPsd,       // not a PSD file (signature, version, too short for a header)
  kUnsupported,  // a PSD file the host does not read (colour mode, layout, ZIP data)
  kDamaged,      // truncated or damaged
  kNoComposite,  // saved without a composite image
  kCannotOpen,   // the input cannot be opened or read
  kCannotWrite,  // the output cannot be created, written or moved into place
  kOutOfMemory,  // the module or the host could not allocate
  kOther,        // a request the module or the host refuses (bits, sizes), a stop
};

inline constexpr FailureClass kFailureClasses[] = {
    FailureClass::kNone,        FailureClass::kNotPsd,      FailureClass::kUnsupported,
    FailureClass::kDamaged,     FailureClass::kNoComposite, FailureClass::kCannotOpen,
    FailureClass::kCannotWrite, FailureClass::kOutOfMemory, FailureClass::kOther,
};

// "not-psd", "unsupported", "damaged", "no-composite", "cannot-open",
// "cannot-write", "out-of-memory", "other"; "none" for kNone.
const char* failureClassName(FailureClass c);

// One result code: its name as the headers spell it ("FLT_E_READ",
// "kHostNoComposite"), its class and its message.
struct ResultCode {
  int32_t code;
  const char* name;
  FailureClass failure;
  const char* message;
};

// Every result code of the module and the host, FLT_OK first.
std::span<const ResultCode> resultCodes();
// The code's entry; null for a code that is in neither header.
const ResultCode* findResultCode(int32_t code);

// Which call a result code came from, where the same code means different
// things: fltLoad answers FLT_E_FORMAT for a header whose sizes do not fit
// (fltInfo has vouched for the signature by then), FLT_E_BITS for a row
// buffer too small; fltSave answers FLT_E_BITS for a converted bitmap it
// does not accept.
enum class Operation : uint8_t { kInfo, kLoad, kSave };

// "info", "load", "save".
const char* operationName(Operation operation);

// A short message for any result code, without the file name: "not a PSD
// file (bad signature or version)". Unknown codes get "unexpected result N".
std::string resultMessage(int32_t code, Operation operation = Operation::kInfo);

// The class of a result code from the call it came from alone (failure.h
// refines it with the file's description); kOther for an unknown code.
FailureClass resultClass(int32_t code, Operation operation = Operation::kInfo);

}  // namespace psdhost

#endif  // PSDHOST_RESULT_H
