/*
 * Turns a PSD file's compression word and failure codes into text for the user. Each test in
 * psdFailure that matches returns at once, so their order decides which cause is named when
 * several apply.
 */
#include "tools/psd_probe.h"

#include <cstring>

#include "host/describe.h"
#include "psdfilter.h"

namespace psdtool {

using psdhost::FileProblem;
using psdhost::PsdDescription;

std::string compressionName(int32_t word) {
  switch (word) {
    case 0:
      return "raw";
    case 1:
      return "run-length";
    case 2:
      return "ZIP";
    case 3:
      return "ZIP with prediction";
    default:
      return "unknown (" + std::to_string(word) + ")";
  }
}

std::string psdFailure(int32_t code, const PsdDescription& d, psdhost::Operation operation) {
  if (code == FLT_E_OPEN && d.openErrno != 0) {
    return std::string("cannot open (") + std::strerror(d.openErrno) + ")";
  }
  const psdhost::FileFacts& f = d.file;
  if (code == psdhost::kHostBadFile) return f.problemText;
  if (code == psdhost::kHostNoComposite) {
    return "saved without a composite image, and psdtool does not render layers "
           "(--allow-no-composite converts the stored placeholder)";
  }
  // Failing to open the input or write the output says nothing about the PSD's contents, so those
  // codes skip these tests.
  if (code != FLT_E_OPEN && code != psdhost::kHostOutputFailed) {
    if (f.problem == FileProblem::kShortHeader) return "not a PSD file (too short)";
    // Only a describe stops here; for a load, the same code may still be explained by the
    // compression word below.
    if (code == FLT_E_FORMAT && operation == psdhost::Operation::kInfo) {
      return psdhost::resultMessage(code, operation);
    }
    if (code == FLT_E_COLOR_MODE) {
      return "unsupported colour mode " + psdhost::colorModeName(f.colorMode) +
             " (only Bitmap, Grayscale, Indexed and RGB are read)";
    }
    // Tested before the read errors, because ZIP data unpacked as run-length can end in a short
    // read and would otherwise be called truncated.
    if (f.compression == 2 || f.compression == 3) {
      return psdhost::resultMessage(psdhost::kHostCompressedData);
    }
    if (f.problem == FileProblem::kTruncated && (code == FLT_E_READ || code == FLT_E_SEEK)) {
      return "truncated before the image data";
    }
    if (code == FLT_E_READ) return "truncated inside the image data (short read)";
  }
  if (code == psdhost::kHostUnsupportedLayout) {
    return "unsupported PSD layout (" + psdhost::colorModeName(d.colorMode) + ", depth " +
           std::to_string(d.depth) + ", " + std::to_string(d.channels) + " channel" +
           (d.channels == 1 ? "" : "s") + ")";
  }
  // FLT_E_OPEN without a recorded errno also ends here.
  return psdhost::resultMessage(code, operation);
}

}  // namespace psdtool
