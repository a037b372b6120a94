#include "host/result.h"

#include "psdfilter.h"

namespace psdhost {

std::string resultMessage(int32_t code, Operation operation) {
  if (operation == Operation::kLoad && code == FLT_E_FORMAT) {
    return "inconsistent PSD header (channels, depth or image size out of range)";
  }
  if (operation == Operation::kLoad && code == FLT_E_BITS) {
    return "the host's row buffer is too small for the file's rows";
  }
  if (operation == Operation::kSave && code == FLT_E_BITS) {
    return "the module refused the host's converted bitmap";
  }
  switch (code) {
    case FLT_OK:
      return "done";
    case FLT_E_DECODE:
      return "corrupt image data (a run-length row does not decode)";
    case FLT_E_MEMORY:
      return "out of memory in the PSD module";
    case FLT_E_SEEK:
      return "cannot seek to the palette (truncated file?)";
    case FLT_E_WRITE:
      return "cannot write the output file (disk full?)";
    case FLT_E_READ:
      return "truncated or unreadable file (short read)";
    case FLT_E_NO_NAME:
      return "no file name given";
    case FLT_E_FORMAT:
      return "not a PSD file (bad signature or version)";
    case FLT_E_OPEN:
      return "cannot open the file for reading";
    case FLT_E_COLOR_MODE:
      return "unsupported colour mode (only Bitmap, Grayscale, Indexed and RGB are read)";
    case FLT_E_CREATE:
      return "cannot create the output file";
    case FLT_E_BITS:
      return "unsupported bits per pixel";
    case kHostUnsupportedLayout:
      return "unsupported PSD layout (colour mode, depth or channels)";
    case kHostTooManyColours:
      return "more than 256 colours do not fit in 8 bits (use --bits 24)";
    case kHostBadRow:
      return "the module asked for or delivered a row outside the image";
    case kHostNoPalette:
      return "the module gave no palette for a palette image";
    case kHostOutOfMemory:
      return "out of memory";
    case kHostEmptyImage:
      return "empty image (width or height 0)";
    case kHostBadBits:
      return "bits per pixel must be 1, 8 or 24";
    case kHostTooLarge:
      return "image too large (a PSD file holds at most 30000 x 30000 pixels)";
    case kHostOutputFailed:
      return "the rows could not be written out";
    case kHostNoComposite:
      return "the file was saved without a composite image, and layers are not rendered";
    case kHostCompressedData:
      return "ZIP-compressed image data is not supported";
    case kHostBadFile:
      return "inconsistent PSD sections (a length that does not fit)";
    case kHostNoTransform:
      return "the colour profile could not be used (LittleCMS made no transform from it)";
    default:
      return "unexpected result " + std::to_string(code);
  }
}

}  // namespace psdhost
