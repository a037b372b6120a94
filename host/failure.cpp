#include "host/failure.h"

#include <cstring>

#include "psdfilter.h"

namespace psdhost {

namespace {

using C = FailureClass;

Failure make(int32_t code, Operation operation, FailureClass failure, std::string message,
             int error = 0) {
  return Failure{code, operation, failure, error, std::move(message)};
}

// The rows of the model in order; the first that applies decides.
Failure classify(int32_t code, const PsdDescription& d, Operation operation) {
  const FileFacts& f = d.file;
  if (code == FLT_E_OPEN) {
    if (d.openErrno == 0) return make(code, operation, C::kCannotOpen, resultMessage(code));
    return make(code, operation, C::kCannotOpen,
                std::string("cannot open (") + std::strerror(d.openErrno) + ")", d.openErrno);
  }
  // A read that failed is said as such, not as the end of the file.
  if (f.problem == FileProblem::kUnreadable) {
    return make(code, operation, C::kCannotOpen, f.problemText, f.readErrno);
  }
  if (code == kHostOutputFailed || code == kHostNoComposite) {
    return make(code, operation, resultClass(code), resultMessage(code, operation));
  }
  // What the header says, whatever the module made of it; a signature that
  // is not the file's gets the module's own words.
  switch (f.problem) {
    case FileProblem::kShortHeader:
    case FileProblem::kBadVersion:
      return make(code, operation, C::kNotPsd, f.problemText);
    case FileProblem::kBadSignature:
      return make(code, operation, C::kNotPsd, resultMessage(FLT_E_FORMAT));
    default:
      break;
  }
  const bool early = f.problem != FileProblem::kNone;
  if (code == kHostBadFile && early) {
    return make(code, operation, C::kDamaged, "inconsistent PSD sections: " + f.problemText);
  }
  if (code == FLT_E_FORMAT && operation == Operation::kInfo) {
    return make(code, operation, C::kNotPsd, resultMessage(code, operation));
  }
  // The module's query refuses every mode above RGB; the host reads the
  // format's other modes through the loader (colour.h), at some depths.
  const bool knownMode = (f.colorMode >= kModeBitmap && f.colorMode <= kModeCmyk) ||
                         (f.colorMode >= kModeMultichannel && f.colorMode <= kModeLab);
  if ((code == FLT_E_COLOR_MODE || code == kHostUnsupportedLayout) && !knownMode) {
    // colorModeName says "mode 5" for these: the number alone here.
    return make(code, operation, C::kUnsupported,
                "unsupported colour mode " + std::to_string(f.colorMode) +
                    " (Bitmap, Grayscale, Indexed, RGB, CMYK, Multichannel, Duotone and Lab are "
                    "read)");
  }
  if (code == FLT_E_COLOR_MODE && !early) {
    return make(code, operation, C::kUnsupported,
                "unsupported colour mode " + colorModeName(f.colorMode) +
                    " in its information query; the host reads the file through the loader");
  }
  // The module takes every non-zero compression word as run-length, so ZIP
  // data fails as whatever its bytes make of run-length rows.
  if (isZipCompression(f.compression)) {
    return make(code, operation, C::kUnsupported, resultMessage(kHostCompressedData));
  }
  // The reader's own sentence for a file that ends or breaks before the
  // image data.
  if (early && (code == FLT_E_READ || code == FLT_E_SEEK || code == FLT_E_COLOR_MODE)) {
    return make(code, operation, C::kDamaged, f.problemText);
  }
  if (code == FLT_E_READ) {
    return make(code, operation, C::kDamaged, "truncated inside the image data (short read)");
  }
  if (code == kHostUnsupportedLayout) {
    return make(code, operation, C::kUnsupported,
                "unsupported PSD layout (" + colorModeName(f.colorMode) + ", depth " +
                    std::to_string(f.depth) + ", " + std::to_string(f.channels) + " channel" +
                    (f.channels == 1 ? "" : "s") + ")");
  }
  return plainFailure(code, operation);
}

}  // namespace

Failure classifyFailure(int32_t code, const PsdDescription& d, Operation operation) {
  return classify(code, d, operation);
}

Failure plainFailure(int32_t code, Operation operation, int error) {
  std::string message = resultMessage(code, operation);
  if (error != 0) message += std::string(" (") + std::strerror(error) + ")";
  return make(code, operation, resultClass(code, operation), std::move(message), error);
}

std::string failureMessage(int32_t code, const PsdDescription& d, Operation operation) {
  return classify(code, d, operation).message;
}

}  // namespace psdhost
