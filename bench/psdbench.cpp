// Whole-file timings of the module for bench/compare.py:
//   psdbench load FILE        decode the merged image into memory, as a host does
//   psdbench save FILE OUT    decode FILE, then time saving it (1, 8 or 24 bits)
//   psdbench fromraw RAW W H C OUT   save interleaved 8-bit pixels (C = 1 or 3)
//   psdbench module FILE [N]  the module alone: N loads whose rows go to a callback
//                             that keeps nothing (the loader's own row buffer is reused)
//   psdbench floor FILE [N]   what any loader must do: read FILE in 32 KiB windows and
//                             write as many bytes as a load delivers into one reused row
//   psdbench loadfloor FILE   the whole-run floor of "load": read the merged image data
//                             through the kernel in 32 KiB pieces, hand the host every row
//                             (it appends the row to its bitmap as the load's host does)
//                             and checksum
//   psdbench savefloor RAW W H C OUT   the whole-run floor of "fromraw": per channel row
//                             the host's row copy and the two writes of a save through the
//                             kernel (the row uncoded, and its 2-byte count)
// Prints the elapsed milliseconds of the timed part on standard output (for
// module and floor the median of the N runs), after "load" also a checksum of
// the host bitmap on standard error.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fltkernel.h"
#include "psdfilter.h"
#include "tests/support/memory_host.h"

namespace {

struct Image {
  int32_t width = 0, height = 0, channels = 0, depth = 0, mode = 0, rowBytes = 0;
  std::vector<uint8_t> pixels;
};

bool readHeader(const char* path, Image* image) {
  FILE* f = std::fopen(path, "rb");
  if (!f) return false;
  uint8_t h[26];
  const bool ok = std::fread(h, 1, 26, f) == 26;
  std::fclose(f);
  if (!ok) return false;
  image->channels = (h[12] << 8) | h[13];
  image->height = int32_t((uint32_t(h[14]) << 24) | (h[15] << 16) | (h[16] << 8) | h[17]);
  image->width = int32_t((uint32_t(h[18]) << 24) | (h[19] << 16) | (h[20] << 8) | h[21]);
  image->depth = (h[22] << 8) | h[23];
  image->mode = (h[24] << 8) | h[25];
  const int32_t used = image->channels > 4 ? 4 : image->channels;
  image->rowBytes = (image->depth * image->width + 7) / 8 * used;
  return true;
}

int32_t load(const char* path, Image* image) {
  if (!readHeader(path, image)) return FLT_E_OPEN;
  memhost::LoadTarget target;
  target.height = image->height;
  target.bytesPerLine = image->rowBytes;
  target.rowBytes = image->rowBytes;
  const int32_t result = memhost::load(path, &target);
  kernelFreePalette(target.bitmap.palette);
  image->pixels = std::move(target.pixels);
  return result;
}

// Saves image, whose pixels lie at pixels (height x rowBytes bytes).
int32_t save(Image* image, const uint8_t* pixels, const char* out) {
  const int32_t bits = image->mode == 0 ? 1 : image->channels >= 3 ? 24 : 8;
  if (image->depth != 8 && bits != 1) return FLT_E_BITS;
  if (bits == 24 && image->channels != 3) return FLT_E_BITS;  // keep the row layout simple
  memhost::SaveSource source;
  source.bits = bits;
  source.width = image->width;
  source.height = image->height;
  source.bytesPerLine = image->rowBytes;
  source.pixels = pixels;
  source.palette = bits == 8 ? kernelCreateGrayPalette(8) : 0;
  source.block.entries[0].red = 255;  // 1-bit rows: 0 is white, as in the file
  const int32_t result = memhost::save(source, out);
  kernelFreePalette(source.palette);
  return result;
}

int32_t FLT_CALL discardRow(intptr_t user, BitmapDescriptor*, uint8_t* row, int32_t, int32_t,
                            int32_t, intptr_t) {
  *reinterpret_cast<uint32_t*>(user) += row[0];
  return 1;
}

// One load whose rows the host only glances at.
int32_t loadIntoReusedRow(const char* path, const Image& image, uint32_t* glance) {
  BitmapDescriptor bitmap{};
  bitmap.height = image.height;
  bitmap.bitsPerPixel = 8;
  bitmap.bytesPerLine = image.rowBytes;
  FilterLoadRequest request{};
  request.fileName = path;
  request.bitmap = &bitmap;
  request.rowCallback = discardRow;
  request.userData = reinterpret_cast<intptr_t>(glance);
  const int32_t result = fltLoad(&request);
  kernelFreePalette(bitmap.palette);
  return result;
}

// Reads the file in 32 KiB windows and fills rows of rowBytes from them,
// height rows in all: after each window as many rows as the file's share so
// far asks for, the last window's bytes reused when a coded file is shorter
// than its pixels.
uint32_t floorLoad(const char* path, const Image& image) {
  const int fd = ::open(path, O_RDONLY);
  if (fd < 0) return 0;
  const off_t fileSize = ::lseek(fd, 0, SEEK_END);
  const size_t rowBytes = size_t(image.rowBytes);
  std::vector<uint8_t> window(32 * 1024), row(rowBytes);
  uint32_t glance = 0;
  int64_t rowsGiven = 0, read = 0;
  size_t valid = window.size();
  while (rowsGiven < image.height) {
    const ssize_t n = ::pread(fd, window.data(), window.size(), read);
    if (n > 0) {
      read += n;
      valid = size_t(n);
    }
    const int64_t due = n > 0 && fileSize > 0 ? image.height * read / fileSize : image.height;
    for (; rowsGiven < due; ++rowsGiven) {
      for (size_t at = 0; at < rowBytes;) {
        const size_t take = std::min(rowBytes - at, valid);
        std::memcpy(row.data() + at, window.data(), take);
        at += take;
      }
      glance += row[0];
    }
  }
  ::close(fd);
  return glance;
}

double millisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// The hosts' common checksum: 8-byte words added up, then the tail.
uint64_t checksum(const std::vector<uint8_t>& pixels) {
  uint64_t sum = 0;
  size_t i = 0;
  for (; i + 8 <= pixels.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, pixels.data() + i, 8);
    sum += word;
  }
  for (; i < pixels.size(); ++i) sum += pixels[i];
  return sum;
}

// Where the merged image data starts: after the header and the three
// length-prefixed sections; 0 when the file is too short.
off_t imageDataStart(int fd) {
  off_t at = 26;
  for (int section = 0; section < 3; ++section) {
    uint8_t b[4];
    if (::pread(fd, b, 4, at) != 4) return 0;
    at += 4 + off_t((uint32_t(b[0]) << 24) | (b[1] << 16) | (b[2] << 8) | b[3]);
  }
  return at;
}

// The load floor as a whole run: the merged data read through the kernel's
// file calls in 32 KiB pieces (the kernel's windows underneath), every row
// handed to a host bitmap as the load's host takes it (appended to a
// reserved vector), then the same checksum.
int loadFloorRun(const char* path) {
  Image image;
  if (!readHeader(path, &image)) return 1;
  const auto start = std::chrono::steady_clock::now();
  int fd = ::open(path, O_RDONLY);
  if (fd < 0) return 1;
  const off_t fileSize = ::lseek(fd, 0, SEEK_END);
  const off_t first = imageDataStart(fd);
  ::close(fd);
  const int32_t handle = kernelOpenFile(path, FLT_OPEN_BINARY, 0);
  if (handle < 0 || first <= 0 || first >= fileSize ||
      kernelSeekFile(handle, int32_t(first), FLT_SEEK_SET) != first)
    return 1;
  const size_t rowBytes = size_t(image.rowBytes);
  std::vector<uint8_t> window(32 * 1024), row(rowBytes), pixels;
  pixels.reserve(rowBytes * size_t(image.height));
  int64_t rowsGiven = 0;
  off_t read = first;
  size_t valid = window.size();
  while (rowsGiven < image.height) {
    const int32_t want = int32_t(std::min<off_t>(off_t(window.size()), fileSize - read));
    const int32_t n = want > 0 ? kernelReadFile(handle, window.data(), want) : 0;
    if (n > 0) {
      read += n;
      valid = size_t(n);
    }
    const int64_t due = n > 0 ? image.height * (read - first) / (fileSize - first) : image.height;
    for (; rowsGiven < due; ++rowsGiven) {
      for (size_t at = 0; at < rowBytes;) {
        const size_t take = std::min(rowBytes - at, valid);
        std::memcpy(row.data() + at, window.data(), take);
        at += take;
      }
      pixels.insert(pixels.end(), row.begin(), row.end());
    }
  }
  kernelCloseFile(handle);
  const uint64_t sum = checksum(pixels);
  std::printf("%.3f\n", millisecondsSince(start));
  std::fprintf(stderr, "%llu\n", static_cast<unsigned long long>(sum));
  return 0;
}

// The save floor as a whole run over mapped pixels (as "fromraw" maps
// them), through the kernel's file calls as the module makes them: the
// front, then for every channel row the host's copy of the row into a row
// buffer and the two writes of a save, the row's first width bytes
// (uncoded, ungathered) and its 2-byte count into the table, each after
// its seek.
int saveFloorRun(const uint8_t* pixels, int32_t width, int32_t height, int32_t channels,
                 const char* out) {
  const int32_t handle = kernelOpenFile(
      out, FLT_OPEN_WRITEONLY | FLT_OPEN_CREATE | FLT_OPEN_TRUNCATE | FLT_OPEN_BINARY,
      FLT_PERM_READ | FLT_PERM_WRITE);
  if (handle < 0) return 1;
  const size_t line = size_t(width) * size_t(channels);
  std::vector<uint8_t> row(line);
  uint8_t front[26 + 12 + 2] = {'8', 'B', 'P', 'S'};
  if (kernelWriteFile(handle, front, int32_t(sizeof front)) != int32_t(sizeof front)) return 1;
  int32_t countPos = int32_t(sizeof front);
  int32_t dataPos = countPos + 2 * channels * height;
  for (int32_t c = 0; c < channels; ++c) {
    for (int32_t y = 0; y < height; ++y) {
      std::memcpy(row.data(), pixels + size_t(y) * line, line);
      if (kernelSeekFile(handle, dataPos, FLT_SEEK_SET) != dataPos ||
          kernelWriteFile(handle, row.data(), width) != width)
        return 1;
      dataPos += width;
      const uint8_t count[2] = {uint8_t(width >> 8), uint8_t(width)};
      if (kernelSeekFile(handle, countPos, FLT_SEEK_SET) != countPos ||
          kernelWriteFile(handle, count, 2) != 2)
        return 1;
      countPos += 2;
    }
  }
  kernelCloseFile(handle);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: psdbench load FILE | save FILE OUT | fromraw RAW W H C OUT |"
                 " module FILE [N] | floor FILE [N] | loadfloor FILE |"
                 " savefloor RAW W H C OUT\n");
    return 2;
  }
  if (std::strcmp(argv[1], "loadfloor") == 0) return loadFloorRun(argv[2]);
  Image image;
  const bool module = std::strcmp(argv[1], "module") == 0;
  if (module || std::strcmp(argv[1], "floor") == 0) {
    if (!readHeader(argv[2], &image)) return 1;
    const int runs = argc > 3 ? std::atoi(argv[3]) : 5;
    std::vector<double> times;
    uint32_t glance = 0;
    for (int i = 0; i < runs; ++i) {
      const auto start = std::chrono::steady_clock::now();
      if (module) {
        if (loadIntoReusedRow(argv[2], image, &glance) != FLT_OK) return 1;
      } else {
        glance += floorLoad(argv[2], image);
      }
      times.push_back(millisecondsSince(start));
    }
    std::sort(times.begin(), times.end());
    std::printf("%.3f\n", times[times.size() / 2]);
    std::fprintf(stderr, "%u\n", glance);
    return 0;
  }
  const bool saveFloor = std::strcmp(argv[1], "savefloor") == 0;
  if ((saveFloor || std::strcmp(argv[1], "fromraw") == 0) && argc > 6) {
    image.width = std::atoi(argv[3]);
    image.height = std::atoi(argv[4]);
    image.channels = std::atoi(argv[5]);
    image.depth = 8;
    image.mode = image.channels == 3 ? 3 : 1;
    image.rowBytes = image.width * image.channels;
    // The host maps its pixels rather than copying them in: the source
    // bitmap is the host's, and ImageMagick reads the same file its way.
    const size_t size = size_t(image.rowBytes) * size_t(image.height);
    const int fd = ::open(argv[2], O_RDONLY);
    struct stat st {};
    void* mapped = fd >= 0 && ::fstat(fd, &st) == 0 && size_t(st.st_size) >= size && size > 0
                       ? ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0)
                       : MAP_FAILED;
    if (mapped == MAP_FAILED) {
      std::fprintf(stderr, "%s: cannot map %zu bytes\n", argv[2], size);
      return 1;
    }
    const auto saveStart = std::chrono::steady_clock::now();
    if (saveFloor) {
      if (saveFloorRun(static_cast<const uint8_t*>(mapped), image.width, image.height,
                       image.channels, argv[6]) != 0) {
        std::fprintf(stderr, "%s: cannot write\n", argv[6]);
        return 1;
      }
      std::printf("%.3f\n", millisecondsSince(saveStart));
      return 0;
    }
    const int32_t result = save(&image, static_cast<const uint8_t*>(mapped), argv[6]);
    if (result != FLT_OK) {
      std::fprintf(stderr, "%s: save result %d\n", argv[6], result);
      return 1;
    }
    std::printf("%.3f\n", millisecondsSince(saveStart));
    return 0;
  }
  const auto start = std::chrono::steady_clock::now();
  int32_t result = load(argv[2], &image);
  if (result != FLT_OK) {
    std::fprintf(stderr, "%s: load result %d\n", argv[2], result);
    return 1;
  }
  if (std::strcmp(argv[1], "load") == 0) {
    const uint64_t sum = checksum(image.pixels);
    std::printf("%.3f\n", millisecondsSince(start));
    std::fprintf(stderr, "%llu\n", static_cast<unsigned long long>(sum));
    return 0;
  }
  if (std::strcmp(argv[1], "save") == 0 && argc > 3) {
    const auto saveStart = std::chrono::steady_clock::now();
    result = save(&image, image.pixels.data(), argv[3]);
    if (result != FLT_OK) {
      std::fprintf(stderr, "%s: save result %d\n", argv[3], result);
      return 1;
    }
    std::printf("%.3f\n", millisecondsSince(saveStart));
    return 0;
  }
  std::fprintf(stderr, "unknown command %s\n", argv[1]);
  return 2;
}
