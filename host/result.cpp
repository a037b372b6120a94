/*
 * Turns numeric result codes into names, failure classes and messages for a user. One constant
 * table holds the general meaning of a code, and findResultCode is the way into it for both
 * resultMessage and resultClass. Those two first test for codes whose meaning depends on the
 * operation, then use the table, and fall back to a generic answer for a code it lacks. Nothing
 * here changes at run time, so the calls need no order.
 */
#include "host/result.h"

#include <array>

#include "psdfilter.h"

namespace psdhost {

namespace {

using C = FailureClass;

// The array size has to equal the number of entries: one entry too many does not compile, while a
// size too large leaves zeroed entries at the end whose name and message are null. FLT_OK stays
// first, as resultCodes() promises its callers.
constexpr std::array<ResultCode, 29> kCodes{{
    {FLT_OK, "FLT_OK", C::kNone, "done"},
    {FLT_E_DECODE, "FLT_E_DECODE", C::kDamaged,
     "corrupt image data (a run-length row does not decode)"},
    {FLT_E_MEMORY, "FLT_E_MEMORY", C::kOutOfMemory, "out of memory in the PSD module"},
    {FLT_E_SEEK, "FLT_E_SEEK", C::kDamaged, "cannot seek to the palette (truncated file?)"},
    {FLT_E_WRITE, "FLT_E_WRITE", C::kCannotWrite, "cannot write the output file (disk full?)"},
    {FLT_E_READ, "FLT_E_READ", C::kDamaged, "truncated or unreadable file (short read)"},
    {FLT_E_NO_NAME, "FLT_E_NO_NAME", C::kCannotOpen, "no file name given"},
    {FLT_E_FORMAT, "FLT_E_FORMAT", C::kNotPsd, "not a PSD file (bad signature or version)"},
    {FLT_E_OPEN, "FLT_E_OPEN", C::kCannotOpen, "cannot open the file for reading"},
    {FLT_E_COLOR_MODE, "FLT_E_COLOR_MODE", C::kUnsupported,
     "unsupported colour mode (only Bitmap, Grayscale, Indexed and RGB are read)"},
    {FLT_E_CREATE, "FLT_E_CREATE", C::kCannotWrite, "cannot create the output file"},
    {FLT_E_BITS, "FLT_E_BITS", C::kOther, "unsupported bits per pixel"},
    {kHostUnsupportedLayout, "kHostUnsupportedLayout", C::kUnsupported,
     "unsupported PSD layout (colour mode, depth or channels)"},
    {kHostTooManyColours, "kHostTooManyColours", C::kOther,
     "more than 256 colours do not fit in 8 bits"},
    {kHostBadRow, "kHostBadRow", C::kDamaged,
     "the module asked for or delivered a row outside the image"},
    {kHostNoPalette, "kHostNoPalette", C::kDamaged,
     "the module gave no palette for a palette image"},
    {kHostOutOfMemory, "kHostOutOfMemory", C::kOutOfMemory, "out of memory"},
    {kHostEmptyImage, "kHostEmptyImage", C::kOther, "empty image (width or height 0)"},
    {kHostBadBits, "kHostBadBits", C::kOther, "bits per pixel must be 1, 8 or 24"},
    {kHostTooLarge, "kHostTooLarge", C::kOther,
     "image too large (a PSD file holds at most 30000 x 30000 pixels)"},
    {kHostOutputFailed, "kHostOutputFailed", C::kCannotWrite, "the rows could not be written out"},
    {kHostNoComposite, "kHostNoComposite", C::kNoComposite,
     "the file was saved without a composite image, and layers are not rendered"},
    {kHostCompressedData, "kHostCompressedData", C::kUnsupported,
     "ZIP-compressed image data is not supported"},
    {kHostBadFile, "kHostBadFile", C::kDamaged,
     "inconsistent PSD sections (a length that does not fit)"},
    {kHostNoTransform, "kHostNoTransform", C::kUnsupported,
     "the colour profile could not be used (LittleCMS made no transform from it)"},
    {kHostStopped, "kHostStopped", C::kOther, "the load was stopped before its end"},
    {kHostCancelled, "kHostCancelled", C::kOther, "the load was given up (interrupted)"},
    {kHostOutputFile, "kHostOutputFile", C::kCannotWrite,
     "the output file could not be created or moved into place"},
    {kHostInputTooLarge, "kHostInputTooLarge", C::kUnsupported,
     "larger than 2 GiB, past which nothing can be read (file positions are 32-bit)"},
}};

}  // namespace

const char* failureClassName(FailureClass c) {
  switch (c) {
    case C::kNone:
      return "none";
    case C::kNotPsd:
      return "not-psd";
    case C::kUnsupported:
      return "unsupported";
    case C::kDamaged:
      return "damaged";
    case C::kNoComposite:
      return "no-composite";
    case C::kCannotOpen:
      return "cannot-open";
    case C::kCannotWrite:
      return "cannot-write";
    case C::kOutOfMemory:
      return "out-of-memory";
    case C::kOther:
      return "other";
  }
  // Reached only by a value that is no enumerator, say one cast from an integer. With no default
  // label above, a compiler can warn when a new class has no case.
  return "other";
}

std::span<const ResultCode> resultCodes() {
  return kCodes;
}

// A linear search in table order, so the first of two entries with the same code would win. The
// pointer leads into the static table and stays valid for the whole run.
const ResultCode* findResultCode(int32_t code) {
  for (const ResultCode& c : resultCodes()) {
    if (c.code == code) return &c;
  }
  return nullptr;
}

const char* operationName(Operation operation) {
  switch (operation) {
    case Operation::kInfo:
      return "info";
    case Operation::kLoad:
      return "load";
    case Operation::kSave:
      return "save";
  }
  return "info";
}

std::string resultMessage(int32_t code, Operation operation) {
  // The special cases come before the table because it has one message per code: FLT_E_FORMAT
  // gives this text for a load, but "not a PSD file (bad signature or version)" for kInfo and
  // kSave.
  if (operation == Operation::kLoad && code == FLT_E_FORMAT) {
    return "inconsistent PSD header (channels, depth or image size out of range)";
  }
  if (operation == Operation::kLoad && code == FLT_E_BITS) {
    return "the host's row buffer is too small for the file's rows";
  }
  if (operation == Operation::kSave && code == FLT_E_BITS) {
    return "the module refused the host's converted bitmap";
  }
  const ResultCode* c = findResultCode(code);
  // A code such as -2000, which has no entry, gives "unexpected result -2000".
  return c != nullptr ? c->message : "unexpected result " + std::to_string(code);
}

FailureClass resultClass(int32_t code, Operation operation) {
  // fltLoad's FLT_E_FORMAT is a header fltInfo accepted whose sizes do not
  // fit: a damaged file.
  if (operation == Operation::kLoad && code == FLT_E_FORMAT) return C::kDamaged;
  // FLT_E_BITS needs no case of its own here: its message differs by operation, but its class is
  // kOther for all three.
  const ResultCode* c = findResultCode(code);
  return c != nullptr ? c->failure : C::kOther;
}

}  // namespace psdhost
