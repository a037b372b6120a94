// The row codec's hot loops. Decoding: 8000-byte channel rows of long
// literals (about 84 bytes, as ImageMagick writes photos), of short packets
// (12-byte literals between 2-byte runs; and literals of 1 to 40 bytes, most
// of 16 or fewer, between runs of 2 to 4, as psd-tools writes photos) and of
// long runs, each at strides 1, 3 and 4, beside two yardsticks on the same
// bytes: memcpy of the row, and a plain strided byte copy. Encoding: photo-
// like, flat and noisy rows. Bytes processed are the decoded row's.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "read/rle_rows.h"
#include "write/rle_encode.h"

namespace {

enum Content { kPhoto = 0, kFlat = 1, kNoise = 2 };
enum Packets { kLongLiterals = 0, kShortPackets = 1, kLongRuns = 2, kMixedShort = 3 };
constexpr int64_t kRow = 8000;

uint32_t next(uint32_t* seed) {
  *seed = *seed * 1103515245u + 12345u;
  return *seed >> 16;
}

std::vector<uint8_t> makeRow(int64_t n, int content) {
  std::vector<uint8_t> row(static_cast<size_t>(n));
  uint32_t seed = 2024;
  for (int64_t i = 0; i < n; ++i) {
    const uint32_t r = next(&seed);
    switch (content) {
      case kPhoto:  // smooth ramps with some noise and flat stretches
        row[size_t(i)] = (i / 64) % 4 == 0 ? 200 : uint8_t(i / 3 + (r & 3));
        break;
      case kFlat:
        row[size_t(i)] = (i / 500) % 2 ? 255 : 0;
        break;
      default:
        row[size_t(i)] = uint8_t(r);
    }
  }
  return row;
}

// A literal length as psd-tools' rows of a photo have them: 1 most often,
// each longer length about 8% rarer than the one before (a mean of about
// 12, three in four of 16 bytes or fewer), at most 128.
int64_t photoLiteral(uint32_t* seed) {
  int64_t length = 1;
  while (length < 128 && next(seed) % 100 >= 8) ++length;
  return length;
}

// A run after such a literal: 2 bytes nine times in ten, else 3 or 4, and
// one in twenty followed by another run straight away (no literal between).
int64_t photoRun(uint32_t* seed) {
  const uint32_t r = next(seed) % 100;
  return r < 90 ? 2 : r < 98 ? 3 : 4;
}

// A coded row of n bytes in the given packet mix.
std::vector<uint8_t> makeCoded(int64_t n, int packets) {
  std::vector<uint8_t> coded;
  uint32_t seed = 7;
  int64_t done = 0;
  while (done < n) {
    int64_t literal = packets == kLongLiterals ? 76 + next(&seed) % 17 : 12;
    int64_t run = packets == kLongLiterals ? 0 : packets == kShortPackets ? 2 : 120;
    if (packets == kMixedShort) {
      literal = next(&seed) % 20 == 0 ? 0 : photoLiteral(&seed);
      run = photoRun(&seed);
    }
    if (packets == kLongRuns) literal = 0;
    if (literal > n - done) literal = n - done;
    if (literal > 0) {
      coded.push_back(uint8_t(literal - 1));
      for (int64_t i = 0; i < literal; ++i) coded.push_back(uint8_t(next(&seed)));
      done += literal;
    }
    if (run > n - done) run = n - done;
    if (run >= 2) {
      coded.push_back(uint8_t(257 - run));
      coded.push_back(uint8_t(next(&seed)));
      done += run;
    } else if (run == 1) {
      coded.push_back(0);
      coded.push_back(uint8_t(next(&seed)));
      done += 1;
    }
  }
  return coded;
}

void BM_Encode(benchmark::State& state) {
  const std::vector<uint8_t> row = makeRow(state.range(0), int(state.range(1)));
  std::vector<uint8_t> out(row.size() * 2 + 2);
  for (auto _ : state) {
    benchmark::DoNotOptimize(psdfilter::psdEncodeRleRow(row.data(), int32_t(row.size()), out.data(),
                                                        int32_t(out.size())));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

// Arguments: packet mix (3: short literals of varied lengths between runs of
// 2 to 4, as psd-tools writes photos), stride.
void BM_Decode(benchmark::State& state) {
  const std::vector<uint8_t> coded = makeCoded(kRow, int(state.range(0)));
  const int32_t stride = int32_t(state.range(1));
  std::vector<uint8_t> out(size_t(kRow) * size_t(stride));
  for (auto _ : state) {
    benchmark::DoNotOptimize(psdfilter::psdDecodeRleRow(coded.data(), int32_t(coded.size()),
                                                        int32_t(kRow), out.data(), stride));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kRow);
}

// The raw path's scatter of one channel row into the interleaved row.
void BM_Scatter(benchmark::State& state) {
  const std::vector<uint8_t> row = makeRow(kRow, kNoise);
  const int32_t stride = int32_t(state.range(0));
  std::vector<uint8_t> out(size_t(kRow) * size_t(stride));
  for (auto _ : state) {
    psdfilter::psdScatterBytes(out.data(), row.data(), int32_t(kRow), stride);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kRow);
}

// Yardsticks on the same bytes: memcpy of the decoded row, and a plain loop
// storing it to every stride-th byte.
void BM_Memcpy(benchmark::State& state) {
  const std::vector<uint8_t> row = makeRow(kRow, kNoise);
  std::vector<uint8_t> out(row.size());
  for (auto _ : state) {
    std::memcpy(out.data(), row.data(), row.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kRow);
}

void BM_StridedCopy(benchmark::State& state) {
  const std::vector<uint8_t> row = makeRow(kRow, kNoise);
  const size_t stride = size_t(state.range(0));
  std::vector<uint8_t> out(row.size() * stride);
  for (auto _ : state) {
    const uint8_t* in = row.data();
    uint8_t* o = out.data();
    for (size_t i = 0; i < row.size(); ++i) {
      o[i * stride] = in[i];
      benchmark::ClobberMemory();  // keeps the loop a byte loop, as a plain decoder stores
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kRow);
}

BENCHMARK(BM_Encode)->ArgsProduct({{256, 4000, 30000}, {kPhoto, kFlat, kNoise}});
BENCHMARK(BM_Decode)->ArgsProduct({{kLongLiterals, kShortPackets, kLongRuns, kMixedShort},
                                   {1, 3, 4}});
BENCHMARK(BM_Scatter)->Arg(1)->Arg(3)->Arg(4);
BENCHMARK(BM_Memcpy);
BENCHMARK(BM_StridedCopy)->Arg(3)->Arg(4);

}  // namespace

BENCHMARK_MAIN();
