// The row codec's hot loops: encoding and decoding one channel row of photo-
// like, flat and noisy content, at widths from a thumbnail to a wide scan.
// Bytes processed are the decoded row's, so results read as row throughput.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "read/rle_rows.h"
#include "write/rle_encode.h"

namespace {

enum Content { kPhoto = 0, kFlat = 1, kNoise = 2 };

std::vector<uint8_t> makeRow(int64_t n, int content) {
  std::vector<uint8_t> row(static_cast<size_t>(n));
  uint32_t seed = 2024;
  for (int64_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    switch (content) {
      case kPhoto:  // smooth ramps with some noise and flat stretches
        row[size_t(i)] = (i / 64) % 4 == 0 ? 200 : uint8_t(i / 3 + ((seed >> 16) & 3));
        break;
      case kFlat:
        row[size_t(i)] = (i / 500) % 2 ? 255 : 0;
        break;
      default:
        row[size_t(i)] = uint8_t(seed >> 16);
    }
  }
  return row;
}

void BM_Encode(benchmark::State& state) {
  const std::vector<uint8_t> row = makeRow(state.range(0), int(state.range(1)));
  std::vector<uint8_t> out(row.size() * 2 + 2);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        psdfilter::psdEncodeRleRow(row.data(), int32_t(row.size()), out.data()));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_Decode(benchmark::State& state) {
  const std::vector<uint8_t> row = makeRow(state.range(0), int(state.range(1)));
  std::vector<uint8_t> coded(row.size() * 2 + 2);
  const uint16_t length = psdfilter::psdEncodeRleRow(row.data(), int32_t(row.size()), coded.data());
  const int32_t stride = int32_t(state.range(2));
  std::vector<uint8_t> out(row.size() * size_t(stride));
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        psdfilter::psdDecodeRleRow(coded.data(), length, int32_t(row.size()), out.data(), stride));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

BENCHMARK(BM_Encode)->ArgsProduct({{256, 4000, 30000}, {kPhoto, kFlat, kNoise}});
BENCHMARK(BM_Decode)->ArgsProduct({{256, 4000, 30000}, {kPhoto, kFlat, kNoise}, {1, 3}});

}  // namespace

BENCHMARK_MAIN();
