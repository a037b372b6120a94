// fltLoad on arbitrary bytes. The trailing bytes choose the descriptor's
// bitsPerPixel, height and bytesPerLine, and when the row callback refuses.
// The callback touches every byte of the row buffer it is given, so a buffer
// shorter than bytesPerLine shows up under AddressSanitizer.
#include <cstring>

#include "fuzz/fuzz_input.h"
#include "psdfilter.h"
#include "tests/support/fake_kernel.h"

namespace {

struct Host {
  BitmapDescriptor* bitmap;
  int32_t refuseAt;
  int32_t nextRow = 0;
  uint32_t checksum = 0;
};

int32_t FLT_CALL onRow(intptr_t userData, BitmapDescriptor* bitmap, uint8_t* row, int32_t flags,
                       int32_t rowIndex, int32_t rowCount, intptr_t tag) {
  Host* host = reinterpret_cast<Host*>(userData);
  if (tag != 0x5A5A || bitmap != host->bitmap) fuzz::fail("callback arguments");
  if (rowIndex != host->nextRow++ || rowCount != 1) fuzz::fail("row index out of order");
  if ((flags & FLT_ROW_ALWAYS) != FLT_ROW_ALWAYS) fuzz::fail("row flags");
  if (((flags & FLT_ROW_FIRST) != 0) != (rowIndex == 0)) fuzz::fail("first-row flag");
  for (int32_t i = 0; i < bitmap->bytesPerLine; ++i) host->checksum += row[i];
  row[0] ^= 1;  // the buffer is the module's to overwrite; writing it must be safe too
  return rowIndex == host->refuseAt ? 0x77 : 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  static const int32_t kBits[] = {1, 4, 8, 16, 24, 32, 0, 2};
  const int32_t bits = kBits[in.takeBack() % 8];
  const int32_t height = int32_t(in.takeBack()) - 8;  // -8 .. 247
  const uint8_t lineMode = in.takeBack();
  int32_t bytesPerLine = int32_t(in.takeBack32() % 4100);  // 0 .. 4099
  const uint8_t refuse = in.takeBack();
  if (lineMode < 192 && in.size() >= 26) {
    // Mostly a row buffer that fits the file's rows, so decoding is reached.
    const uint8_t* h = in.data();
    const int32_t channels = int16_t((h[12] << 8) | h[13]);
    const int32_t columns = int32_t((uint32_t(h[18]) << 24) | (h[19] << 16) | (h[20] << 8) | h[21]);
    const int32_t depth = int16_t((h[22] << 8) | h[23]);
    const int64_t used = channels > 4 ? 4 : channels;
    const int64_t row = (int64_t(depth) * columns + 7) / 8 * used + (lineMode % 4);
    bytesPerLine = row > 0 && row <= (1 << 20) ? int32_t(row) : bytesPerLine;
  }

  fake::FakeKernel& kernel = fake::FakeKernel::instance();
  kernel.reset();
  kernel.setFile("in.psd", std::vector<uint8_t>(in.data(), in.data() + in.size()));

  BitmapDescriptor bitmap{};
  bitmap.bitsPerPixel = bits;
  bitmap.height = height;
  bitmap.bytesPerLine = bytesPerLine < 1 ? 1 : bytesPerLine;
  bitmap.palette = 0x1234;
  Host host{&bitmap, refuse < 64 ? refuse : -1};
  FilterLoadRequest request{};
  request.fileName = "in.psd";
  request.bitmap = &bitmap;
  request.rowCallback = onRow;
  request.callbackTag = 0x5A5A;
  request.userData = reinterpret_cast<intptr_t>(&host);
  const int32_t result = fltLoad(&request);

  if (kernel.openHandles() != 0) fuzz::fail("file left open");
  if (kernel.liveBlocks() != 0) fuzz::fail("block left allocated");
  if (!kernel.errors().empty()) fuzz::fail(kernel.errors().front().c_str());
  if (kernel.count(fake::Service::ReleaseBitmap) > 1) fuzz::fail("bitmap released twice");
  if (result == 0x77 && host.nextRow != host.refuseAt + 1) fuzz::fail("refusal not honoured");
  if (result == FLT_OK && height > 0 && host.nextRow != height) fuzz::fail("rows missing");
  return 0;
}
