// psdEncodeRleRow: the exact packets for the edge cases, and for random rows
// that the coded row decodes back through an independent decoder.
#include "write/rle_encode.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tests/support/psd_builder.h"

namespace {

using psdfilter::psdEncodeRleRow;
using testpsd::Bytes;

Bytes encode(const Bytes& row) {
  // Exactly the bound the encoder promises, so ASan sees any byte beyond it.
  const size_t bound = row.size() + (row.size() + 126) / 127;
  std::vector<uint8_t> out(bound == 0 ? 1 : bound);
  const int32_t n = psdEncodeRleRow(row.data(), static_cast<int32_t>(row.size()), out.data(),
                                    static_cast<int32_t>(bound));
  EXPECT_GE(n, 0);
  return Bytes(out.begin(), out.begin() + (n > 0 ? n : 0));
}

Bytes repeat(size_t n, uint8_t v) {
  return Bytes(n, v);
}
Bytes counting(uint8_t from, size_t n) {
  Bytes b;
  for (size_t i = 0; i < n; ++i) b.push_back(uint8_t(from + i));
  return b;
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct EncodeCase {
  const char* what;
  Bytes row;
  Bytes coded;
};

TEST(RleEncode, WritesTheDocumentedPackets) {
  const Bytes a = {0x61}, x = {0x78};
  const Bytes run127 = {0x82, 0x61};
  const EncodeCase cases[] = {
      {"empty row", {}, {}},
      {"one byte", a, {0x00, 0x61}},
      {"a pair stays literal", {0x61, 0x61}, {0x01, 0x61, 0x61}},
      {"three equal bytes", {0x61, 0x61, 0x61}, {0xFE, 0x61}},
      {"pair then other", {0x61, 0x61, 0x62}, {0x02, 0x61, 0x61, 0x62}},
      {"other then pair", {0x61, 0x62, 0x62}, {0x02, 0x61, 0x62, 0x62}},
      {"literal then run", {0x61, 0x62, 0x62, 0x62}, {0x00, 0x61, 0xFE, 0x62}},
      {"run then literal", {0x61, 0x61, 0x61, 0x62}, {0xFE, 0x61, 0x00, 0x62}},
      {"literal then run of 4", {0x61, 0x62, 0x62, 0x62, 0x62}, {0x00, 0x61, 0xFD, 0x62}},
      {"pair at the end", {0x61, 0x62, 0x63, 0x63}, {0x03, 0x61, 0x62, 0x63, 0x63}},
      {"two pairs", {0x61, 0x61, 0x62, 0x62}, {0x03, 0x61, 0x61, 0x62, 0x62}},
      {"run then pair", {0x61, 0x61, 0x61, 0x62, 0x62}, {0xFE, 0x61, 0x01, 0x62, 0x62}},
      {"single then two pairs",
       {0x61, 0x62, 0x62, 0x63, 0x63},
       {0x04, 0x61, 0x62, 0x62, 0x63, 0x63}},
      {"alternating",
       {0x61, 0x62, 0x61, 0x62, 0x61, 0x62},
       {0x05, 0x61, 0x62, 0x61, 0x62, 0x61, 0x62}},
      {"127 equal", repeat(127, 0x61), run127},
      {"128 equal", repeat(128, 0x61), cat({run127, {0x00, 0x61}})},
      {"129 equal", repeat(129, 0x61), cat({run127, {0x01, 0x61, 0x61}})},
      {"130 equal", repeat(130, 0x61), cat({run127, {0xFE, 0x61}})},
      {"131 equal", repeat(131, 0x61), cat({run127, {0xFD, 0x61}})},
      {"254 equal", repeat(254, 0x61), cat({run127, run127})},
      {"255 equal", repeat(255, 0x61), cat({run127, run127, {0x00, 0x61}})},
      {"256 equal", repeat(256, 0x61), cat({run127, run127, {0x01, 0x61, 0x61}})},
      {"one then 127 equal", cat({x, repeat(127, 0x61)}), {0x00, 0x78, 0x82, 0x61}},
      {"127 distinct", counting(0, 127), cat({{0x7E}, counting(0, 127)})},
      {"128 distinct", counting(0, 128), cat({{0x7E}, counting(0, 127), {0x00, 0x7F}})},
      {"full literal splits a pair", cat({counting(0, 126), {0xFF, 0xFF}}),
       cat({{0x7E}, counting(0, 126), {0xFF}, {0x00, 0xFF}})},
      {"126 distinct then a run", cat({counting(0, 126), repeat(3, 0xFF)}),
       cat({{0x7D}, counting(0, 126), {0xFE, 0xFF}})},
      {"127 distinct then a run", cat({counting(0, 127), repeat(5, 0xFF)}),
       cat({{0x7E}, counting(0, 127), {0xFC, 0xFF}})},
  };
  for (const EncodeCase& k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(encode(k.row), k.coded);
  }
}

TEST(RleEncode, NonPositiveLengthWritesNothing) {
  uint8_t row[4] = {1, 1, 1, 1};
  uint8_t out[4] = {0xAA, 0xAA, 0xAA, 0xAA};
  EXPECT_EQ(psdEncodeRleRow(row, 0, out, 4), 0);
  EXPECT_EQ(psdEncodeRleRow(row, -3, out, 0), 0);
  EXPECT_EQ(out[0], 0xAA);
}

// Every capacity short of what a row needs: the encoder stops with -1 and
// writes nothing at or past the capacity; from the coded length on it
// succeeds with the same packets. Rows of runs, literals, full literals and
// mixtures.
TEST(RleEncode, ShortCapacityStopsWithoutWritingPastIt) {
  std::mt19937 rng(5);
  std::vector<Bytes> rows = {repeat(300, 7), counting(0, 260), Bytes{1}, Bytes{1, 1, 1}};
  for (int k = 0; k < 20; ++k) {
    Bytes row;
    while (row.size() < 200) {
      const uint8_t v = uint8_t(rng());
      for (size_t len = 1 + rng() % (k % 2 ? 4 : 140); len > 0; --len) row.push_back(v);
    }
    rows.push_back(row);
  }
  for (const Bytes& row : rows) {
    const Bytes full = encode(row);
    const int32_t n = static_cast<int32_t>(row.size());
    EXPECT_LE(int32_t(full.size()), psdfilter::psdEncodedRowBound(n));
    for (int32_t capacity = 0; capacity <= int32_t(full.size()); ++capacity) {
      SCOPED_TRACE(testing::Message() << "n " << n << " capacity " << capacity);
      // Exactly capacity bytes, so AddressSanitizer sees any byte past it.
      std::unique_ptr<uint8_t[]> out(new uint8_t[size_t(capacity)]);
      const int32_t length = psdEncodeRleRow(row.data(), n, out.get(), capacity);
      if (capacity < int32_t(full.size())) {
        EXPECT_EQ(length, -1);
      } else {
        ASSERT_EQ(length, capacity);
        EXPECT_EQ(Bytes(out.get(), out.get() + length), full);
      }
    }
  }
}

TEST(RleEncode, BoundIsTheLongestCodedRow) {
  const std::pair<int32_t, int32_t> cases[] = {{-1, 0},    {0, 0},     {1, 2},     {127, 128},
                                               {128, 130}, {254, 256}, {255, 258}, {32511, 32767}};
  for (const auto& [n, bound] : cases) EXPECT_EQ(psdfilter::psdEncodedRowBound(n), bound) << n;
}

// Walks the packets of a coded row; returns false when a header that the
// encoder never writes shows up, or when a packet runs past the row.
bool headersAllowed(const Bytes& coded, std::string* why) {
  size_t p = 0;
  while (p < coded.size()) {
    const uint8_t h = coded[p];
    if (h == 0x7F || h == 0xFF || h == 0x81 || h == 0x80) {
      *why = "header " + std::to_string(h) + " at " + std::to_string(p);
      return false;
    }
    p += h < 0x80 ? size_t(h) + 2 : 2;
  }
  if (p != coded.size()) *why = "last packet runs past the coded row";
  return p == coded.size();
}

// Random rows of many lengths, some random, some made of runs of random
// lengths over a small alphabet (so pairs, triples and long runs all occur).
TEST(RleEncode, RandomRowsDecodeBackWithinTheBound) {
  for (uint32_t seed : {1u, 2u, 3u, 20261222u}) {
    std::mt19937 rng(seed);
    for (int trial = 0; trial < 300; ++trial) {
      const size_t n = trial < 140 ? size_t(trial) : size_t(rng() % 3000);
      Bytes row;
      const int kind = trial % 3;
      while (row.size() < n) {
        if (kind == 0) {
          row.push_back(uint8_t(rng()));
        } else {
          const uint8_t v = uint8_t(rng() % (kind == 1 ? 3 : 256));
          const size_t len = kind == 1 ? 1 + rng() % 5 : 1 + rng() % 300;
          for (size_t k = 0; k < len && row.size() < n; ++k) row.push_back(v);
        }
      }
      SCOPED_TRACE(testing::Message() << "seed " << seed << " trial " << trial << " n " << n);
      const Bytes coded = encode(row);
      EXPECT_LE(coded.size(), n + (n + 126) / 127);
      Bytes back;
      size_t used = 0;
      ASSERT_TRUE(testpsd::decodeRow(coded.data(), coded.size(), n, &back, &used));
      EXPECT_EQ(back, row);
      EXPECT_EQ(used, coded.size());
      std::string why;
      EXPECT_TRUE(headersAllowed(coded, &why)) << why;
    }
  }
}

// The packet rules applied one byte at a time, with a staging area for the
// open literal: the plainest reading of them, for comparison.
Bytes referenceEncode(const Bytes& row) {
  const int32_t n = static_cast<int32_t>(row.size());
  Bytes out, literal;
  auto flush = [&] {
    if (literal.empty()) return;
    out.push_back(uint8_t(literal.size() - 1));
    out.insert(out.end(), literal.begin(), literal.end());
    literal.clear();
  };
  int32_t i = 0;
  while (i < n) {
    int32_t r = 0;  // equal adjacent pairs from i; the last byte starts no scan
    while (i + r < n - 1 && r < 126 && row[size_t(i + r + 1)] == row[size_t(i + r)]) ++r;
    if (r >= 2 || literal.size() == 127) {
      flush();
      if (r >= 2) {
        out.push_back(uint8_t(256 - r));
        out.push_back(row[size_t(i)]);
        i += r + 1;
        continue;
      }
    }
    literal.push_back(row[size_t(i++)]);
  }
  flush();
  return out;
}

TEST(RleEncode, SamePacketsAsTheByteByByteRules) {
  std::mt19937 rng(77);
  for (int trial = 0; trial < 4000; ++trial) {
    const size_t n = rng() % (trial < 3000 ? 400 : 3000);
    const int alphabet = 1 + int(rng() % 4);  // from constant rows to mostly distinct bytes
    Bytes row(n);
    for (uint8_t& b : row) b = uint8_t(alphabet == 4 ? rng() : rng() % unsigned(alphabet));
    // Stretch some bytes into runs of every length around the packet limits.
    for (int k = 0; k < 3 && n > 0; ++k) {
      const size_t at = rng() % n, len = rng() % 260;
      for (size_t j = at; j < n && j < at + len; ++j) row[j] = row[at];
    }
    ASSERT_EQ(encode(row), referenceEncode(row)) << "trial " << trial << ", n " << n;
  }
}

TEST(RleEncode, TheLargestRowStaysBelow32768) {
  // No two equal neighbours: the worst case, N + ceil(N / 127).
  Bytes row(static_cast<size_t>(psdfilter::kPsdMaxEncodedRowBytes));
  for (size_t i = 0; i < row.size(); ++i) row[i] = uint8_t(i % 251);
  const Bytes coded = encode(row);
  EXPECT_EQ(coded.size(), 32767u);
  Bytes back;
  ASSERT_TRUE(testpsd::decodeRow(coded.data(), coded.size(), row.size(), &back));
  EXPECT_EQ(back, row);
}

}  // namespace
