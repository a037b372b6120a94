#include "tools/psd_probe.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "psdfilter.h"
#include "tools/fd_io.h"

namespace psdtool {

using psdhost::PsdDescription;

namespace {

uint32_t be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// readAllAt that tells a failed read (*readErrno set) from the end of the
// file.
bool readProbe(int fd, uint8_t* data, size_t n, off_t at, int* readErrno) {
  errno = 0;
  if (readAllAt(fd, data, n, at)) return true;
  if (errno != 0) *readErrno = errno;
  return false;
}

}  // namespace

PsdProbe probePsd(const std::string& path) {
  PsdProbe p;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return p;
  p.opened = true;
  uint8_t header[26];
  if (!readProbe(fd, header, sizeof header, 0, &p.readErrno)) {
    p.shortHeader = true;
  } else {
    p.colorMode = int16_t((header[24] << 8) | header[25]);
    // Colour mode data, image resources, layer and mask information: each a
    // 4-byte length and that many bytes; then the compression word.
    int64_t at = 26;
    uint8_t word[4];
    for (int section = 0; section < 3 && !p.shortSections; ++section) {
      if (!readProbe(fd, word, 4, off_t(at), &p.readErrno)) {
        p.shortSections = true;
      } else {
        at += 4 + int64_t(be32(word));
      }
    }
    if (!p.shortSections && readProbe(fd, word, 2, off_t(at), &p.readErrno)) {
      p.compressionWord = (word[0] << 8) | word[1];
    } else {
      p.shortSections = true;
    }
  }
  ::close(fd);
  return p;
}

// The meaning of a compression word, as the file says it.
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

bool isZip(const PsdProbe& p) {
  return p.compressionWord == 2 || p.compressionWord == 3;
}
std::string modeName(int16_t colorMode) {
  switch (colorMode) {
    case 4:
      return "CMYK";
    case 7:
      return "Multichannel";
    case 8:
      return "Duotone";
    case 9:
      return "Lab";
    default:
      return psdhost::colorModeName(colorMode);
  }
}

std::string psdFailure(int32_t code, const PsdDescription& d, const std::string& path,
                       psdhost::Operation operation) {
  if (code == FLT_E_OPEN && d.openErrno != 0) {
    return std::string("cannot open (") + std::strerror(d.openErrno) + ")";
  }
  if (code != FLT_E_OPEN && code != psdhost::kHostOutputFailed) {
    const PsdProbe p = probePsd(path);
    if (p.readErrno != 0) return std::string("cannot read (") + std::strerror(p.readErrno) + ")";
    if (p.shortHeader) return "not a PSD file (too short)";
    if (code == FLT_E_FORMAT && operation == psdhost::Operation::kInfo) {
      return psdhost::resultMessage(code, operation);
    }
    if (code == FLT_E_COLOR_MODE) {
      return "unsupported colour mode " + modeName(p.colorMode) +
             " (only Bitmap, Grayscale, Indexed and RGB are read)";
    }
    if (isZip(p)) return "ZIP-compressed image data is not supported";
    if (p.shortSections && (code == FLT_E_READ || code == FLT_E_SEEK)) {
      return "truncated before the image data";
    }
    if (code == FLT_E_READ) return "truncated inside the image data (short read)";
  }
  if (code == psdhost::kHostUnsupportedLayout) {
    return "unsupported PSD layout (" + modeName(d.colorMode) + ", depth " +
           std::to_string(d.depth) + ", " + std::to_string(d.channels) + " channel" +
           (d.channels == 1 ? "" : "s") + ")";
  }
  return psdhost::resultMessage(code, operation);
}

}  // namespace psdtool
