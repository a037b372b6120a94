// A minimal host around the module for the interoperability tests. It links
// the module and the kernel directly and moves rows exactly as they cross the
// boundary, so that another program can compare them with what independent
// PSD readers decode.
//
//   psdraw info FILE
//       fltInfo on FILE; one JSON line on standard output with the result and
//       the fields it filled.
//   psdraw load FILE
//       fltLoad of FILE. Standard error gets one JSON line (width, height,
//       channels, depth, mode, the descriptor's bitsPerPixel and bytesPerLine,
//       colorCount and the palette as [red, green, blue] entries); standard
//       output gets the rows as RowCallback delivered them, top row first,
//       each the channel row length x min(channels, 4) bytes, interleaved.
//   psdraw save BITS W H RAWFILE OUT [--indexed PALETTEFILE] [--bottom-up]
//                                    [--black-first]
//       fltSave of the raw rows in RAWFILE, top row first: 1-bit rows packed
//       (W + 7) / 8 bytes, most significant bit first, 1 = black; 8-bit rows W
//       grey levels, or W palette indices with --indexed (PALETTEFILE holds
//       256 entries of red, green, blue); 24-bit rows W pixels of red, green,
//       blue. The host's bitmap pads its rows to 4 bytes. --bottom-up stores
//       the bitmap last row first (rowOrder 2); --black-first gives a 1-bit
//       bitmap the palette black, white, so that its bits are the complement
//       of the file's.
//
// Exit status: 0 when the entry point returned FLT_OK (info: whenever it was
// called), 1 when it returned something else, 2 for a usage or I/O error.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fltkernel.h"
#include "psdfilter.h"
#include "tests/support/memory_host.h"

namespace {

const char* resultName(int32_t result) {
  switch (result) {
    case FLT_OK:
      return "FLT_OK";
    case FLT_E_DECODE:
      return "FLT_E_DECODE";
    case FLT_E_MEMORY:
      return "FLT_E_MEMORY";
    case FLT_E_SEEK:
      return "FLT_E_SEEK";
    case FLT_E_WRITE:
      return "FLT_E_WRITE";
    case FLT_E_READ:
      return "FLT_E_READ";
    case FLT_E_NO_NAME:
      return "FLT_E_NO_NAME";
    case FLT_E_FORMAT:
      return "FLT_E_FORMAT";
    case FLT_E_OPEN:
      return "FLT_E_OPEN";
    case FLT_E_COLOR_MODE:
      return "FLT_E_COLOR_MODE";
    case FLT_E_CREATE:
      return "FLT_E_CREATE";
    case FLT_E_BITS:
      return "FLT_E_BITS";
    default:
      return "callback";
  }
}

int fail(const char* what, const char* path) {
  std::fprintf(stderr, "psdraw: %s: %s\n", path, what);
  return 2;
}

bool readFile(const char* path, std::vector<uint8_t>* bytes) {
  FILE* f = std::fopen(path, "rb");
  if (!f) return false;
  bytes->clear();
  uint8_t chunk[65536];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0)
    bytes->insert(bytes->end(), chunk, chunk + n);
  const bool ok = !std::ferror(f);
  std::fclose(f);
  return ok;
}

// fltInfo on an open handle; fills info and returns the result.
int32_t query(const char* path, FilterFileInfo* info, bool* opened) {
  const int32_t handle = kernelOpenFile(path, FLT_OPEN_BINARY, FLT_PERM_READ);
  *opened = handle >= 0;
  if (handle < 0) return FLT_E_OPEN;
  std::memset(info, 0, sizeof *info);
  FilterInfoRequest request{};
  request.fileHandle = handle;
  request.fileInfo = info;
  const int32_t result = fltInfo(&request);
  kernelCloseFile(handle);
  return result;
}

int info(const char* path) {
  FilterFileInfo fileInfo;
  bool opened = false;
  const int32_t result = query(path, &fileInfo, &opened);
  if (!opened) return fail("cannot open", path);
  std::printf(
      "{\"result\": %d, \"name\": \"%s\", \"format\": %d, \"width\": %d, \"height\": %d, "
      "\"bitsPerPixel\": %d, \"imageSize\": %d, \"compression\": \"%.*s\", \"complete\": %d}\n",
      int(result), resultName(result), int(fileInfo.format), int(fileInfo.width),
      int(fileInfo.height), int(fileInfo.bitsPerPixel), int(fileInfo.imageSize),
      FLT_COMPRESSION_SIZE, fileInfo.compression, int(fileInfo.complete));
  return 0;
}

int load(const char* path) {
  FilterFileInfo fileInfo;
  bool opened = false;
  int32_t result = query(path, &fileInfo, &opened);
  if (!opened) return fail("cannot open", path);
  if (result != FLT_OK) {
    std::fprintf(stderr, "psdraw: %s: fltInfo result %d (%s)\n", path, int(result),
                 resultName(result));
    return 1;
  }
  std::vector<uint8_t> head;
  if (!readFile(path, &head) || head.size() < 26) return fail("cannot read the header", path);
  const int32_t channels = int16_t((head[12] << 8) | head[13]);
  const int32_t depth = int16_t((head[22] << 8) | head[23]);
  const int32_t mode = int16_t((head[24] << 8) | head[25]);
  const int32_t used = channels > 4 ? 4 : channels;
  if (used < 1 || depth < 1 || fileInfo.width < 0 || fileInfo.height < 0)
    return fail("not an image this host can hold", path);

  // A host gives the bitmap the depth that fltInfo reports where the loader
  // accepts it, and 32 bits for the deeper kinds (48- and 64-bit RGB).
  int32_t bits = fileInfo.bitsPerPixel;
  if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32) bits = 32;
  memhost::LoadTarget host;
  host.bitsPerPixel = bits;
  host.height = fileInfo.height;
  host.rowBytes = int32_t((int64_t(depth) * fileInfo.width + 7) / 8) * used;
  host.bytesPerLine = host.rowBytes;
  result = memhost::load(path, &host);
  const BitmapDescriptor& bitmap = host.bitmap;

  std::string palette;
  const int32_t count = bitmap.palette ? kernelPaletteCount(bitmap.palette) : -1;
  if (bitmap.colorCount > 0 && count > 0) {
    std::vector<PaletteEntry> entries(static_cast<size_t>(count));
    const int32_t got = kernelPaletteEntries(bitmap.palette, entries.data(), count);
    for (int32_t i = 0; i < got; ++i) {
      char entry[32];
      std::snprintf(entry, sizeof entry, "%s[%d, %d, %d]", i ? ", " : "", entries[i].red,
                    entries[i].green, entries[i].blue);
      palette += entry;
    }
  }
  if (bitmap.palette) kernelFreePalette(bitmap.palette);
  if (result != FLT_OK) {
    std::fprintf(stderr, "psdraw: %s: fltLoad result %d (%s)\n", path, int(result),
                 resultName(result));
    return 1;
  }
  if (!host.rowsAsPromised || host.rowsDelivered != bitmap.height) {
    std::fprintf(stderr, "psdraw: %s: rows not delivered as the boundary promises\n", path);
    return 1;
  }
  std::fwrite(host.pixels.data(), 1, host.pixels.size(), stdout);
  std::fflush(stdout);
  std::fprintf(stderr,
               "{\"width\": %d, \"height\": %d, \"channels\": %d, \"depth\": %d, \"mode\": %d, "
               "\"bitsPerPixel\": %d, \"bytesPerLine\": %d, \"colorCount\": %d, "
               "\"palette\": [%s]}\n",
               int(fileInfo.width), int(fileInfo.height), int(channels), int(depth), int(mode),
               int(bits), int(host.rowBytes), int(bitmap.colorCount), palette.c_str());
  return 0;
}

int save(int argc, char** argv) {
  const int32_t bits = std::atoi(argv[2]);
  const int32_t width = std::atoi(argv[3]);
  const int32_t height = std::atoi(argv[4]);
  const char* rawPath = argv[5];
  const char* out = argv[6];
  const char* palettePath = nullptr;
  bool bottomUp = false, blackFirst = false;
  for (int i = 7; i < argc; ++i) {
    if (std::strcmp(argv[i], "--indexed") == 0 && i + 1 < argc) {
      palettePath = argv[++i];
    } else if (std::strcmp(argv[i], "--bottom-up") == 0) {
      bottomUp = true;
    } else if (std::strcmp(argv[i], "--black-first") == 0) {
      blackFirst = true;
    } else {
      return fail("unknown option", argv[i]);
    }
  }
  if ((bits != 1 && bits != 8 && bits != 24) || width < 1 || height < 0 ||
      (palettePath && bits != 8) || (blackFirst && bits != 1))
    return fail("bad arguments", out);

  const size_t rowBytes = bits == 1 ? size_t(width + 7) / 8 : size_t(width) * size_t(bits / 8);
  const size_t line = (rowBytes + 3) / 4 * 4;
  std::vector<uint8_t> raw;
  if (!readFile(rawPath, &raw) || raw.size() != rowBytes * size_t(height))
    return fail("raw rows of the wrong size", rawPath);

  std::vector<uint8_t> pixels(line * size_t(height), 0);  // the host's bitmap
  memhost::SaveSource host;
  host.bits = bits;
  host.width = width;
  host.height = height;
  host.bytesPerLine = int32_t(line);
  host.rowOrder = bottomUp ? 2 : 0;
  host.pixels = pixels.data();
  for (int32_t r = 0; r < height; ++r) {
    uint8_t* dst = pixels.data() + size_t(bottomUp ? height - 1 - r : r) * line;
    std::memcpy(dst, raw.data() + size_t(r) * rowBytes, rowBytes);
    if (blackFirst)
      for (size_t i = 0; i < rowBytes; ++i) dst[i] = uint8_t(~dst[i]);
  }

  PaletteEntry* entries = host.block.entries;
  if (bits == 1) {
    const uint8_t first = blackFirst ? 0 : 255;
    entries[0] = PaletteEntry{first, first, first, 0};
    entries[1] = PaletteEntry{uint8_t(255 - first), uint8_t(255 - first), uint8_t(255 - first), 0};
    host.palette = kernelCreatePalette(entries, 2);
  } else if (bits == 8 && palettePath) {
    std::vector<uint8_t> planes;
    if (!readFile(palettePath, &planes) || planes.size() != 768)
      return fail("a palette file holds 256 red, green, blue entries", palettePath);
    for (int i = 0; i < 256; ++i)
      entries[i] = PaletteEntry{planes[size_t(i) * 3 + 2], planes[size_t(i) * 3 + 1],
                                planes[size_t(i) * 3], 0};
    host.palette = kernelCreatePalette(entries, 256);
  } else if (bits == 8) {
    for (int i = 0; i < 256; ++i) entries[i] = PaletteEntry{uint8_t(i), uint8_t(i), uint8_t(i), 0};
    host.palette = kernelCreateGrayPalette(8);
  }
  if (bits != 24 && !host.palette) return fail("the kernel made no palette", out);

  const int32_t result = memhost::save(host, out);
  kernelFreePalette(host.palette);
  if (result != FLT_OK) {
    std::fprintf(stderr, "psdraw: %s: fltSave result %d (%s)\n", out, int(result),
                 resultName(result));
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "info") == 0) return info(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "load") == 0) return load(argv[2]);
  if (argc >= 7 && std::strcmp(argv[1], "save") == 0) return save(argc, argv);
  std::fprintf(stderr,
               "usage: psdraw info FILE\n"
               "       psdraw load FILE > ROWS\n"
               "       psdraw save BITS W H RAWFILE OUT [--indexed PALETTEFILE] [--bottom-up] "
               "[--black-first]\n");
  return 2;
}
