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
#include "tests/support/memory_host.h"

namespace {

struct Image {
  int32_t bits = 8;  // 1, 8 or 24
  int32_t width = 0, height = 0;
  int32_t rowBytes = 0;
  bool indexed = false;
  std::vector<uint8_t> pixels;
};

int32_t save(const Image& image, const std::string& path) {
  memhost::SaveSource source;
  source.bits = image.bits;
  source.width = image.width;
  source.height = image.height;
  source.bytesPerLine = image.rowBytes;
  source.pixels = image.pixels.data();
  if (image.bits == 8 && !image.indexed) source.palette = kernelCreateGrayPalette(8);
  for (int i = 0; i < 256; ++i) source.block.entries[i].red = uint8_t(255 - i);  // entry 0 white
  const int32_t result = memhost::save(source, path.c_str());
  kernelFreePalette(source.palette);
  return result;
}

int32_t load(const Image& like, const std::string& path, std::vector<uint8_t>* pixels) {
  memhost::LoadTarget target;
  target.bitsPerPixel = like.bits;
  target.height = like.height;
  target.bytesPerLine = like.rowBytes;
  target.rowBytes = like.rowBytes;
  const int32_t result = memhost::load(path.c_str(), &target);
  kernelFreePalette(target.bitmap.palette);
  *pixels = std::move(target.pixels);
  return result == FLT_OK && !target.rowsAsPromised ? -1 : result;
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
      const std::string path = testing::TempDir() + "/threads_" + std::to_string(getpid()) + "_" +
                               std::to_string(t) + ".psd";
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
