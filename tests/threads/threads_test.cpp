// Several threads save and load different files at once through the real
// module and kernel. The module keeps no state between or across calls, so
// every thread must get back exactly the pixels it saved; run under
// ThreadSanitizer this also shows that the calls share no data.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fltkernel.h"
#include "psdfilter.h"

namespace {

struct Image {
  int32_t bits = 8;  // 1, 8 or 24
  int32_t width = 0, height = 0;
  int32_t rowBytes = 0;
  bool indexed = false;
  std::vector<uint8_t> pixels;
};

struct SaveHost {
  const Image* image = nullptr;
  BitmapDescriptor converted{};
  std::vector<uint8_t> row;
  PaletteBlock palette{};
};

int32_t FLT_CALL prepare(BitmapDescriptor*, BitmapDescriptor** converted, int32_t, uint32_t*,
                         uint8_t** rowBuffer, int32_t, intptr_t tag, intptr_t,
                         PaletteBlock** palette) {
  SaveHost* host = reinterpret_cast<SaveHost*>(tag);
  *converted = &host->converted;
  *rowBuffer = host->row.data();
  *palette = &host->palette;
  return 1;
}

int32_t FLT_CALL release(BitmapDescriptor*, BitmapDescriptor**, uint32_t*, uint8_t**,
                         PaletteBlock**) {
  return 0;
}

int32_t FLT_CALL getRow(BitmapDescriptor*, BitmapDescriptor*, uint8_t* rowBuffer, int32_t index,
                        int32_t, uint32_t, intptr_t tag, intptr_t, PaletteBlock*) {
  SaveHost* host = reinterpret_cast<SaveHost*>(tag);
  std::memcpy(rowBuffer, host->image->pixels.data() + size_t(index) * host->row.size(),
              host->row.size());
  return 1;
}

int32_t save(const Image& image, const std::string& path) {
  SaveHost host;
  host.image = &image;
  host.converted.width = image.width;
  host.converted.height = image.height;
  host.converted.bitsPerPixel = image.bits;
  host.converted.bytesPerLine = image.rowBytes;
  host.row.assign(size_t(image.rowBytes), 0);
  if (image.bits == 8 && !image.indexed) host.converted.palette = kernelCreateGrayPalette(8);
  host.palette.entries[0].red = 255;
  for (int i = 0; i < 256; ++i) host.palette.entries[i].red = uint8_t(255 - i);
  BitmapDescriptor source = host.converted;
  FilterSaveRequest request{};
  request.fileName = path.c_str();
  request.bitmap = &source;
  request.bitsPerPixel = image.bits;
  request.callbackTag1 = reinterpret_cast<intptr_t>(&host);
  request.prepareSource = prepare;
  request.releaseSource = release;
  request.getRow = getRow;
  const int32_t result = fltSave(&request);
  kernelFreePalette(host.converted.palette);
  return result;
}

struct LoadSink {
  std::vector<uint8_t> pixels;
  int32_t rowBytes = 0;
};

int32_t FLT_CALL storeRow(intptr_t user, BitmapDescriptor*, uint8_t* row, int32_t, int32_t index,
                          int32_t, intptr_t) {
  LoadSink* sink = reinterpret_cast<LoadSink*>(user);
  std::memcpy(sink->pixels.data() + size_t(index) * size_t(sink->rowBytes), row,
              size_t(sink->rowBytes));
  return 1;
}

int32_t load(const Image& like, const std::string& path, std::vector<uint8_t>* pixels) {
  LoadSink sink;
  sink.rowBytes = like.rowBytes;
  sink.pixels.assign(like.pixels.size(), 0);
  BitmapDescriptor bitmap{};
  bitmap.width = like.width;
  bitmap.height = like.height;
  bitmap.bitsPerPixel = like.bits;
  bitmap.bytesPerLine = like.rowBytes;
  FilterLoadRequest request{};
  request.fileName = path.c_str();
  request.bitmap = &bitmap;
  request.rowCallback = storeRow;
  request.userData = reinterpret_cast<intptr_t>(&sink);
  const int32_t result = fltLoad(&request);
  kernelFreePalette(bitmap.palette);
  *pixels = std::move(sink.pixels);
  return result;
}

Image makeImage(int thread, int round) {
  Image image;
  static const int32_t kBits[] = {1, 8, 24, 8};
  image.bits = kBits[thread % 4];
  image.indexed = thread % 4 == 3;
  image.width = 17 + thread * 13 + round;
  image.height = 9 + thread + round * 3;
  image.rowBytes = image.bits == 1 ? (image.width + 7) / 8 : image.width * (image.bits / 8);
  image.pixels.resize(size_t(image.rowBytes) * size_t(image.height));
  uint32_t seed = uint32_t(thread * 7919 + round);
  for (size_t i = 0; i < image.pixels.size(); ++i) {
    seed = seed * 1103515245u + 12345u;
    // Runs and noise, so both packet kinds are written.
    image.pixels[i] = (i / 5) % 3 == 0 ? uint8_t(thread) : uint8_t(seed >> 16);
  }
  if (image.bits == 1 && image.width % 8) {
    // Padding bits of a 1-bit row are not pixels; keep them 0 for the comparison.
    const uint8_t mask = uint8_t(0xFF << (8 - image.width % 8));
    for (int32_t r = 0; r < image.height; ++r)
      image.pixels[size_t(r) * size_t(image.rowBytes) + size_t(image.rowBytes) - 1] &= mask;
  }
  return image;
}

TEST(Threads, ConcurrentSavesAndLoadsKeepTheirOwnPixels) {
  constexpr int kThreads = 8, kRounds = 6;
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      const std::string path = testing::TempDir() + "/threads_" + std::to_string(getpid()) +
                               "_" + std::to_string(t) + ".psd";
      for (int round = 0; round < kRounds && failures[size_t(t)].empty(); ++round) {
        const Image image = makeImage(t, round);
        const int32_t saved = save(image, path);
        std::vector<uint8_t> pixels;
        const int32_t loaded = saved == FLT_OK ? load(image, path, &pixels) : 0;
        if (saved != FLT_OK || loaded != FLT_OK) {
          failures[size_t(t)] = "round " + std::to_string(round) + ": save " +
                                std::to_string(saved) + ", load " + std::to_string(loaded);
        } else if (pixels != image.pixels) {
          failures[size_t(t)] = "round " + std::to_string(round) + ": pixels differ";
        }
      }
      std::remove(path.c_str());
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[size_t(t)], "") << "thread " << t;
}

}  // namespace
