#include "host/failure.h"

#include <cstring>

#include "psdfilter.h"

namespace psdhost {

std::string failureMessage(int32_t code, const PsdDescription& d, Operation operation) {
  const FileFacts& f = d.file;
  if (code == FLT_E_OPEN) {
    if (d.openErrno == 0) return resultMessage(code, operation);
    return std::string("cannot open (") + std::strerror(d.openErrno) + ")";
  }
  // A read that failed is said as such, not as the end of the file.
  if (f.problem == FileProblem::kUnreadable) return f.problemText;
  if (code == kHostOutputFailed) return resultMessage(code, operation);
  // What the header says, whatever the module made of it; a signature that
  // is not the file's gets the module's own words.
  switch (f.problem) {
    case FileProblem::kShortHeader:
    case FileProblem::kBadVersion:
      return f.problemText;
    case FileProblem::kBadSignature:
      return resultMessage(FLT_E_FORMAT);
    default:
      break;
  }
  const bool early = f.problem != FileProblem::kNone;
  if (code == kHostBadFile && early) return "inconsistent PSD sections: " + f.problemText;
  if (code == FLT_E_FORMAT && operation == Operation::kInfo) return resultMessage(code, operation);
  // The module's query refuses every mode above RGB; the host reads the
  // format's other modes through the loader (colour.h), at some depths.
  const bool knownMode = (f.colorMode >= kModeBitmap && f.colorMode <= kModeCmyk) ||
                         (f.colorMode >= kModeMultichannel && f.colorMode <= kModeLab);
  if ((code == FLT_E_COLOR_MODE || code == kHostUnsupportedLayout) && !knownMode) {
    return "unsupported colour mode " + colorModeName(f.colorMode) +
           " (Bitmap, Grayscale, Indexed, RGB, CMYK, Multichannel, Duotone and Lab are read)";
  }
  if (code == FLT_E_COLOR_MODE && !early) {
    return "unsupported colour mode " + colorModeName(f.colorMode) +
           " in its information query; the host reads the file through the loader";
  }
  // The module takes every non-zero compression word as run-length, so ZIP
  // data fails as whatever its bytes make of run-length rows.
  if (f.compression == 2 || f.compression == 3) return resultMessage(kHostCompressedData);
  // The reader's own sentence for a file that ends or breaks before the
  // image data.
  if (early && (code == FLT_E_READ || code == FLT_E_SEEK || code == FLT_E_COLOR_MODE)) {
    return f.problemText;
  }
  if (code == FLT_E_READ) return "truncated inside the image data (short read)";
  if (code == kHostUnsupportedLayout) {
    return "unsupported PSD layout (" + colorModeName(d.file.colorMode) + ", depth " +
           std::to_string(d.file.depth) + ", " + std::to_string(d.file.channels) + " channel" +
           (d.file.channels == 1 ? "" : "s") + ")";
  }
  return resultMessage(code, operation);
}

}  // namespace psdhost
