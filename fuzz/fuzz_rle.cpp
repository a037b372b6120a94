// The row codec: any row encodes within its bound and the saver's buffer,
// decodes back to itself
// with every coded byte used, and the decoder never reads past the coded
// bytes or writes outside the row whatever it is given.
#include <cstring>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "read/rle_rows.h"
#include "read/row_kernels.h"
#include "write/rle_encode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace psdfilter;
  fuzz::Input in(data, size);
  const int32_t stride = 1 + in.takeBack() % 4;
  const int32_t n = static_cast<int32_t>(in.size() > 32511 ? 32511 : in.size());

  // Encode into exactly the buffer the saver allocates for a row of n bytes
  // (2 x n: 2 x width for 8-bit rows; 1-bit rows of n bytes get at least
  // that), then decode into an exact-size buffer. No packet sequence may
  // need more than the saver's buffer, nor more than the stated bound.
  const int32_t saverCapacity = 2 * n;
  std::vector<uint8_t> coded(static_cast<size_t>(saverCapacity));
  const int32_t length = psdEncodeRleRow(in.data(), n, coded.data(), saverCapacity);
  if (length < 0) fuzz::fail("a row needed more than the saver's buffer");
  if (length > psdEncodedRowBound(n)) fuzz::fail("coded row longer than its bound");
  coded.resize(size_t(length));  // so AddressSanitizer sees any read past the coded row
  std::vector<uint8_t> row(n > 0 ? size_t(n - 1) * size_t(stride) + 1 : 0);
  if (!psdDecodeRleRow(coded.data(), length, n, row.data(), stride))
    fuzz::fail("an encoded row did not decode");
  for (int32_t i = 0; i < n; ++i)
    if (row[size_t(i) * size_t(stride)] != in.data()[i]) fuzz::fail("round trip changed a byte");
  for (size_t p = 0; p < coded.size();) {  // the headers the encoder never writes
    const uint8_t h = coded[p];
    if (h == 0x7F || h == 0xFF || h == 0x81 || h == 0x80) fuzz::fail("forbidden header");
    p += h < 0x80 ? size_t(h) + 2 : 2;
  }

  // The same bytes taken as a coded row of some length: decoding must stay
  // inside both buffers whether or not it succeeds, and every variant must
  // leave every byte of the row as the plain loops do, failed rows included
  // (both outputs start as the same pseudo-random bytes, not as zeros).
  const int32_t rowLength = n == 0 ? 0 : 1 + int32_t(in.data()[0]) * 3;
  std::vector<uint8_t> out(size_t(rowLength > 0 ? (rowLength - 1) * stride + 1 : 0));
  uint32_t seed = 2166136261u ^ uint32_t(n) ^ (uint32_t(stride) << 24);
  for (uint8_t& b : out) b = uint8_t((seed = seed * 1664525u + 1013904223u) >> 24);
  const std::vector<uint8_t> before = out;
  std::vector<uint8_t> input(in.data(), in.data() + n);
  const bool plainOk =
      psdDecodeRleRowWith(RowKernels::kPlain, input.data(), n, rowLength, out.data(), stride);
  for (RowKernels k : {RowKernels::kSse2, RowKernels::kSsse3}) {
    if (!psdRowKernelsAvailable(k)) continue;
    std::vector<uint8_t> other = before;
    if (psdDecodeRleRowWith(k, input.data(), n, rowLength, other.data(), stride) != plainOk)
      fuzz::fail("a vector variant's answer differs from the plain loops'");
    if (other != out) fuzz::fail("a vector variant left other bytes in the row");
  }
  return 0;
}
