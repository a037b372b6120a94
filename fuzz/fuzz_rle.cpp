// The row codec: any row encodes within its bound, decodes back to itself
// with every coded byte used, and the decoder never reads past the coded
// bytes or writes outside the row whatever it is given.
#include <cstring>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "read/rle_rows.h"
#include "write/rle_encode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace psdfilter;
  fuzz::Input in(data, size);
  const int32_t stride = 1 + in.takeBack() % 4;
  const int32_t n = static_cast<int32_t>(in.size() > 32511 ? 32511 : in.size());

  // Encode, then decode into an exact-size buffer.
  std::vector<uint8_t> coded(size_t(n) + size_t(n + 126) / 127);
  const uint16_t length = psdEncodeRleRow(in.data(), n, coded.data());
  if (length > coded.size()) fuzz::fail("coded row longer than its bound");
  coded.resize(length);  // so AddressSanitizer sees any read past the coded row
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
  // inside both buffers whether or not it succeeds.
  const int32_t rowLength = n == 0 ? 0 : 1 + int32_t(in.data()[0]) * 3;
  std::vector<uint8_t> out(size_t(rowLength > 0 ? (rowLength - 1) * stride + 1 : 0));
  std::vector<uint8_t> input(in.data(), in.data() + n);
  psdDecodeRleRow(input.data(), n, rowLength, out.data(), stride);
  return 0;
}
