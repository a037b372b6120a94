// The row loops' vector variants against the plain reference: on random
// rows of every stride, 8- and 16-bit row lengths and every packet mix,
// failing rows included, each variant must return the same answer and leave
// every byte of the interleaved row as the plain loops do. Buffers are exact
// heap copies so that AddressSanitizer sees any access outside them.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "read/row_kernels.h"

namespace {

using psdfilter::RowKernels;
using Bytes = std::vector<uint8_t>;

enum Mix { kLongLiterals, kShortPackets, kLongRuns, kBlockEdges, kAnything, kMixCount };

// A coded row for about rowLength bytes in the given mix. Some rows are
// made to fail: cut short, carried past the row, or with trailing bytes.
Bytes codedRow(std::mt19937* rng, int32_t rowLength, Mix mix) {
  Bytes coded;
  int32_t total = 0;
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(*rng); };
  while (total < rowLength) {
    int length;
    bool literal;
    switch (mix) {
      case kLongLiterals:
        literal = pick(0, 9) != 0;
        length = literal ? pick(60, 128) : pick(2, 128);
        break;
      case kShortPackets:
        literal = pick(0, 1) == 0;
        length = literal ? pick(1, 16) : pick(2, 4);
        break;
      case kLongRuns:
        literal = pick(0, 4) == 0;
        length = pick(literal ? 1 : 2, 128);
        break;
      case kBlockEdges: {
        // Lengths on either side of the decoder's 16-, 64- and 128-byte
        // stores, and no-operation headers between them.
        static const int kEdges[] = {1, 2, 3, 15, 16, 17, 63, 64, 65, 127, 128};
        if (pick(0, 7) == 0) coded.push_back(0x80);
        literal = pick(0, 1) == 0;
        length = kEdges[pick(0, int(std::size(kEdges)) - 1)];
        break;
      }
      default:
        if (pick(0, 15) == 0) coded.push_back(0x80);  // no operation
        literal = pick(0, 1) == 0;
        length = pick(literal ? 1 : 2, 128);
    }
    if (pick(0, 1) == 0 && length > rowLength - total) length = rowLength - total;
    if (length < (literal ? 1 : 2)) length = literal ? 1 : 2;
    if (literal) {
      coded.push_back(uint8_t(length - 1));
      for (int i = 0; i < length; ++i) coded.push_back(uint8_t(pick(0, 255)));
    } else {
      coded.push_back(uint8_t(257 - length));
      coded.push_back(uint8_t(pick(0, 255)));
    }
    total += length;
  }
  switch (pick(0, 7)) {
    case 0:  // cut anywhere
      coded.resize(size_t(pick(0, int(coded.size()))));
      break;
    case 1:  // trailing bytes
      for (int i = pick(1, 40); i > 0; --i) coded.push_back(uint8_t(pick(0, 255)));
      break;
    default:
      break;
  }
  return coded;
}

// Decodes into a row prefilled with random bytes that ends right after the
// channel's last byte ((rowLength - 1) x stride + 1 bytes from its first, as
// the loader guarantees); *row receives the whole buffer.
bool decodeWith(RowKernels kernels, const Bytes& coded, int32_t rowLength, int32_t stride,
                int32_t channel, uint32_t fillSeed, Bytes* row) {
  std::unique_ptr<uint8_t[]> in(new uint8_t[coded.size()]);
  if (!coded.empty()) std::memcpy(in.get(), coded.data(), coded.size());
  const size_t size = rowLength > 0 ? size_t(channel) + size_t(rowLength - 1) * size_t(stride) + 1
                                    : size_t(channel);
  row->assign(size, 0);
  std::mt19937 fill(fillSeed);
  for (uint8_t& b : *row) b = uint8_t(fill());
  std::unique_ptr<uint8_t[]> out(new uint8_t[size]);
  if (size > 0) std::memcpy(out.get(), row->data(), size);
  const bool ok = psdfilter::psdDecodeRleRowWith(kernels, in.get(), int32_t(coded.size()),
                                                 rowLength, out.get() + channel, stride);
  if (size > 0) std::memcpy(row->data(), out.get(), size);
  return ok;
}

std::vector<RowKernels> vectorVariants() {
  std::vector<RowKernels> found;
  for (RowKernels k : {RowKernels::kSse2, RowKernels::kSsse3})
    if (psdfilter::psdRowKernelsAvailable(k)) found.push_back(k);
  return found;
}

// What the processor runs, asked of the system here rather than of the
// module: the flags in /proc/cpuinfo on Linux, the compiler's probe of the
// processor elsewhere.
bool processorRuns(RowKernels k) {
  if (k == RowKernels::kPlain) return true;
#if defined(__x86_64__) || defined(__i386__)
#if defined(__linux__)
  const char* flag = k == RowKernels::kSse2 ? "sse2" : "ssse3";
  std::ifstream cpuinfo("/proc/cpuinfo");
  for (std::string line; std::getline(cpuinfo, line);) {
    if (line.rfind("flags", 0) != 0) continue;
    std::istringstream words(line.substr(line.find(':') + 1));
    for (std::string word; words >> word;) {
      if (word == flag) return true;
    }
    return false;
  }
#endif
  __builtin_cpu_init();
  return k == RowKernels::kSse2 ? __builtin_cpu_supports("sse2") : __builtin_cpu_supports("ssse3");
#else
  return false;
#endif
}

// The variant the module uses: the one a test build forces
// (PSDFILTER_ROW_KERNELS), or else the most capable this processor runs;
// a variant is available exactly where the processor runs it.
TEST(RowKernels, TheChosenVariant) {
  RowKernels mostCapable = RowKernels::kPlain;
  for (RowKernels k : {RowKernels::kSse2, RowKernels::kSsse3}) {
    EXPECT_EQ(psdfilter::psdRowKernelsAvailable(k), processorRuns(k)) << int(k);
    if (processorRuns(k)) mostCapable = k;
  }
#ifdef PSDFILTER_ROW_KERNELS_FORCED
  // A forced variant the processor cannot run would leave the suite testing
  // another one.
  EXPECT_EQ(int(psdfilter::psdBestRowKernels()), PSDFILTER_ROW_KERNELS_FORCED);
  (void)mostCapable;
#else
  EXPECT_EQ(psdfilter::psdBestRowKernels(), mostCapable);
#endif
}

TEST(RowKernels, DecodeMatchesThePlainLoops) {
  const std::vector<RowKernels> variants = vectorVariants();
  if (variants.empty()) GTEST_SKIP() << "no vector variant runs here";
  std::mt19937 rng(20261223);
  int failed = 0, decoded = 0;
  for (int32_t stride = 1; stride <= 4; ++stride)
    for (int mix = 0; mix < kMixCount; ++mix)
      for (int trial = 0; trial < 60; ++trial) {
        // Widths from a few pixels to a wide row, 8 or 16 bits deep.
        const int32_t width = trial < 20 ? trial : int32_t(rng() % 3000);
        const int32_t rowLength = width * (trial % 2 ? 2 : 1);
        const int32_t channel = stride > 1 ? int32_t(rng() % uint32_t(stride)) : 0;
        const Bytes coded = codedRow(&rng, rowLength, Mix(mix));
        const uint32_t fillSeed = rng();
        Bytes expected, actual;
        const bool plainOk =
            decodeWith(RowKernels::kPlain, coded, rowLength, stride, channel, fillSeed, &expected);
        (plainOk ? decoded : failed)++;
        for (RowKernels k : variants) {
          SCOPED_TRACE(testing::Message() << "variant " << int(k) << " stride " << stride << " mix "
                                          << mix << " trial " << trial);
          EXPECT_EQ(decodeWith(k, coded, rowLength, stride, channel, fillSeed, &actual), plainOk);
          ASSERT_EQ(actual, expected);
        }
      }
  // Both outcomes were exercised.
  EXPECT_GT(decoded, 100);
  EXPECT_GT(failed, 100);
}

TEST(RowKernels, ScatterMatchesThePlainLoop) {
  const std::vector<RowKernels> variants = vectorVariants();
  if (variants.empty()) GTEST_SKIP() << "no vector variant runs here";
  std::mt19937 rng(7);
  for (int32_t stride = 1; stride <= 4; ++stride)
    for (int32_t n : {0, 1, 15, 16, 17, 31, 32, 33, 48, 100, 4001}) {
      Bytes src{Bytes(size_t(n))};
      for (uint8_t& b : src) b = uint8_t(rng());
      // The row ends right after the channel's last byte.
      const size_t size = size_t(n) * size_t(stride);
      Bytes base(size);
      for (uint8_t& b : base) b = uint8_t(rng());
      for (int32_t channel = 0; channel < stride; ++channel) {
        Bytes expected = base;
        for (size_t i = 0; i < size_t(n); ++i)
          expected[size_t(channel) + i * size_t(stride)] = src[i];
        for (RowKernels k : variants) {
          SCOPED_TRACE(testing::Message()
                       << "variant " << int(k) << " stride " << stride << " n " << n);
          const size_t used = n > 0 ? size - size_t(stride - 1 - channel) : 0;
          std::unique_ptr<uint8_t[]> in(new uint8_t[src.size()]);
          std::unique_ptr<uint8_t[]> out(new uint8_t[used]);
          if (n > 0) std::memcpy(in.get(), src.data(), src.size());
          if (used > 0) std::memcpy(out.get(), base.data(), used);
          psdfilter::psdScatterBytesWith(k, n > 0 ? out.get() + channel : out.get(), in.get(), n,
                                         stride);
          EXPECT_EQ(Bytes(out.get(), out.get() + used),
                    Bytes(expected.begin(), expected.begin() + used));
        }
      }
    }
}

// The saver's gather, in place (channel c of an interleaved row moved to the
// row's front) and into another buffer, against the plain forward loop.
TEST(RowKernels, GatherMatchesThePlainLoop) {
  const std::vector<RowKernels> variants = vectorVariants();
  if (variants.empty()) GTEST_SKIP() << "no vector variant runs here";
  std::mt19937 rng(11);
  for (int32_t stride = 1; stride <= 4; ++stride)
    for (int32_t n : {1, 2, 15, 16, 17, 18, 31, 33, 47, 64, 100, 8000}) {
      // The row ends right after the last channel's last byte.
      const size_t size = size_t(n) * size_t(stride);
      Bytes base(size);
      for (uint8_t& b : base) b = uint8_t(rng());
      for (int32_t channel = 0; channel < stride; ++channel)
        for (bool inPlace : {true, false}) {
          Bytes expected = base;
          psdfilter::psdGatherBytesWith(RowKernels::kPlain, expected.data(),
                                        expected.data() + channel, n, stride);
          if (!inPlace) expected.assign(expected.begin(), expected.begin() + n);
          for (RowKernels k : variants) {
            SCOPED_TRACE(testing::Message()
                         << "variant " << int(k) << " stride " << stride << " n " << n
                         << " channel " << channel << (inPlace ? " in place" : ""));
            std::unique_ptr<uint8_t[]> row(new uint8_t[size]);
            std::memcpy(row.get(), base.data(), size);
            std::unique_ptr<uint8_t[]> other(new uint8_t[size_t(n)]);
            uint8_t* out = inPlace ? row.get() : other.get();
            psdfilter::psdGatherBytesWith(k, out, row.get() + channel, n, stride);
            EXPECT_EQ(Bytes(out, out + (inPlace ? size : size_t(n))), expected);
          }
        }
    }
}

}  // namespace
