#include "host/failure.h"

#include <cstring>

#include "psdfilter.h"

namespace psdhost {

std::string failureMessage(int32_t code, const PsdDescription& d, Operation operation) {
  const FileFacts& f = d.file;
  if (code == FLT_E_OPEN) {
    std::string m = resultMessage(code, operation);
    return d.openErrno != 0 ? m + " (" + std::strerror(d.openErrno) + ")" : m;
  }
  // The reader's own sentence for a file that ends or breaks before the
  // image data, whatever the module made of it.
  const bool early = f.problem != FileProblem::kNone;
  switch (code) {
    case FLT_E_FORMAT:
      if (operation == Operation::kInfo && early) return f.problemText;
      break;
    case FLT_E_COLOR_MODE:
      return "unsupported colour mode " + colorModeName(f.colorMode) +
             " (only Bitmap, Grayscale, Indexed and RGB are read)";
    case kHostUnsupportedLayout:
      if (f.colorMode > kModeRgb) {
        return "unsupported colour mode " + colorModeName(f.colorMode);
      }
      return "unsupported PSD layout (" + colorModeName(f.colorMode) + ", depth " +
             std::to_string(f.depth) + ", " + std::to_string(f.channels) + " channel" +
             (f.channels == 1 ? "" : "s") + ")";
    case kHostBadFile:
      if (early) return "inconsistent PSD sections: " + f.problemText;
      break;
    case FLT_E_READ:
    case FLT_E_SEEK:
      if (early) return f.problemText;
      if (operation == Operation::kLoad) return "truncated inside the image data";
      break;
    default:
      break;
  }
  return resultMessage(code, operation);
}

}  // namespace psdhost
