// fltSave with a host whose bitmap geometry, palette, requested bits, row
// order, row contents and callback results come from the input. The saved
// file must then be one the kernel double holds consistently: every call
// balanced, releaseSource exactly once. A save that succeeds is loaded back
// through fltLoad, which must give every row of every channel as the host
// handed it over.
#include <cstring>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "psdfilter.h"
#include "tests/support/fake_kernel.h"

namespace {

struct Host {
  fuzz::Input* in;
  BitmapDescriptor source{};
  BitmapDescriptor converted{};
  std::vector<uint8_t> row;
  PaletteBlock palette{};
  int32_t prepareResult = 1;
  int32_t refuseAt = -1;
  int prepares = 0, releases = 0, rows = 0;
  bool nullConverted = false;
  // What each getRow call asked for and handed over, in order.
  std::vector<int32_t> asked;
  std::vector<std::vector<uint8_t>> handed;
};

Host* hostOf(intptr_t tag) {
  return reinterpret_cast<Host*>(tag);
}

int32_t FLT_CALL prepare(BitmapDescriptor* source, BitmapDescriptor** converted, int32_t, uint32_t*,
                         uint8_t** rowBuffer, int32_t one, intptr_t tag1, intptr_t,
                         PaletteBlock** palette) {
  Host* h = hostOf(tag1);
  if (source != &h->source || one != 1) fuzz::fail("prepare arguments");
  ++h->prepares;
  *converted = h->nullConverted ? nullptr : &h->converted;
  *rowBuffer = h->row.data();
  *palette = &h->palette;
  return h->prepareResult;
}

int32_t FLT_CALL getRow(BitmapDescriptor*, BitmapDescriptor* converted, uint8_t* rowBuffer,
                        int32_t rowIndex, int32_t rowCount, uint32_t, intptr_t tag1, intptr_t,
                        PaletteBlock*) {
  Host* h = hostOf(tag1);
  if (converted != &h->converted || rowBuffer != h->row.data() || rowCount != 1)
    fuzz::fail("getRow arguments");
  if (rowIndex < 0 || rowIndex >= h->source.height) fuzz::fail("row index outside the source");
  for (uint8_t& b : h->row) b = h->in->takeFront();
  h->asked.push_back(rowIndex);
  h->handed.push_back(h->row);
  return h->rows++ == h->refuseAt ? -3 : 1;
}

// ReleaseSourceCallback carries no tag: the one host of the current input.
Host* gHost = nullptr;

int32_t FLT_CALL release(BitmapDescriptor* source, BitmapDescriptor**, uint32_t*, uint8_t**,
                         PaletteBlock**) {
  if (source != &gHost->source) fuzz::fail("release arguments");
  ++gHost->releases;
  return 0;
}

struct Loaded {
  size_t rowBytes = 0;
  std::vector<std::vector<uint8_t>> rows;
};

int32_t FLT_CALL collectRow(intptr_t user, BitmapDescriptor*, uint8_t* row, int32_t, int32_t index,
                            int32_t, intptr_t) {
  Loaded* loaded = reinterpret_cast<Loaded*>(user);
  if (index != int32_t(loaded->rows.size())) fuzz::fail("rows loaded out of order");
  loaded->rows.emplace_back(row, row + loaded->rowBytes);
  return 1;
}

// The saved file loaded back: row r, byte i of channel c (at c + C x i of the
// loaded row) is what the host handed over at the getRow call for that row
// and channel, with 1-bit rows inverted where the palette's entry 0 is not
// white, and 24-bit rows' channel c taken from every third byte.
void checkLoadsBack(const Host& h, int32_t bits) {
  const int32_t height = h.source.height;
  const int32_t width = h.converted.width;
  const int32_t channels = bits == 24 ? 3 : 1;
  const int32_t rowBytes = bits == 1 ? (width + 7) / 8 : width;
  if (int64_t(h.asked.size()) != int64_t(channels) * height) fuzz::fail("rows asked for");
  const bool bottomUp = h.source.rowOrder == 2;
  const bool invert = bits == 1 && h.palette.entries[0].red != 255;
  // The planes as the host handed them over.
  std::vector<std::vector<uint8_t>> expected(size_t(height),
                                             std::vector<uint8_t>(size_t(rowBytes * channels)));
  for (int32_t c = 0; c < channels; ++c)
    for (int32_t r = 0; r < height; ++r) {
      const size_t call = size_t(c) * size_t(height) + size_t(r);
      if (h.asked[call] != (bottomUp ? height - 1 - r : r)) fuzz::fail("row order");
      const std::vector<uint8_t>& from = h.handed[call];
      for (int32_t i = 0; i < rowBytes; ++i) {
        uint8_t b = channels > 1 ? from[size_t(c + 3 * i)] : from[size_t(i)];
        if (invert) b = uint8_t(~b);
        expected[size_t(r)][size_t(c + channels * i)] = b;
      }
    }

  BitmapDescriptor bitmap{};
  bitmap.height = height;
  bitmap.bitsPerPixel = bits;
  bitmap.bytesPerLine = rowBytes * channels;
  Loaded loaded;
  loaded.rowBytes = size_t(bitmap.bytesPerLine);
  FilterLoadRequest request{};
  request.fileName = "out.psd";
  request.bitmap = &bitmap;
  request.rowCallback = collectRow;
  request.userData = reinterpret_cast<intptr_t>(&loaded);
  const int32_t result = fltLoad(&request);
  if (result != FLT_OK) fuzz::fail("a saved file did not load");
  kernelFreePalette(bitmap.palette);
  if (int32_t(loaded.rows.size()) != height) fuzz::fail("rows loaded");
  for (int32_t r = 0; r < height; ++r)
    if (loaded.rows[size_t(r)] != expected[size_t(r)])
      fuzz::fail("a loaded row differs from the saved");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  static const int32_t kBits[] = {1, 8, 24, 8, 24, 1, 4, 32};
  Host host;
  host.in = &in;
  gHost = &host;
  const int32_t bits = kBits[in.takeBack() % 8];
  const uint8_t shape = in.takeBack();
  const int32_t width = int32_t(in.takeBack()) + ((shape & 1) ? int32_t(in.takeBack()) << 8 : 0);
  const int32_t height = int32_t(in.takeBack() % 40) - ((shape & 2) ? 2 : 0);
  host.source.width = width;
  host.source.height = height;
  host.source.bitsPerPixel = (shape & 4) ? 24 : 8;
  host.source.rowOrder = (shape & 8) ? 2 : 0;
  host.converted = host.source;
  host.converted.bitsPerPixel = bits;
  if (shape & 16) host.converted.height = height + int32_t(in.takeBack() % 3) - 1;
  const int32_t natural = bits == 1 ? (width + 7) / 8 : bits == 24 ? 3 * width : width;
  host.converted.bytesPerLine = (shape & 32) ? natural - int32_t(in.takeBack() % 3) : natural;
  host.row.assign(size_t(host.converted.bytesPerLine > 0 ? host.converted.bytesPerLine : 1), 0);
  host.converted.bytesPerLine = int32_t(host.row.size()) < host.converted.bytesPerLine
                                    ? int32_t(host.row.size())
                                    : host.converted.bytesPerLine;
  host.prepareResult = (shape & 64) ? int32_t(in.takeBack() % 4) - 1 : 1;
  host.refuseAt = (shape & 128) ? int32_t(in.takeBack() % 64) : -1;
  host.nullConverted = in.takeBack() == 0xEE;
  const uint8_t paletteKind = in.takeBack();
  for (int i = 0; i < 256; ++i) {
    PaletteEntry& e = host.palette.entries[i];
    e.red = e.green = e.blue = uint8_t(paletteKind < 128 ? i : in.takeBack());
  }

  fake::FakeKernel& kernel = fake::FakeKernel::instance();
  kernel.reset();
  if (paletteKind < 128) {
    host.converted.palette = kernelCreateGrayPalette(8);
  }
  kernel.clearCalls();

  FilterSaveRequest request{};
  request.fileName = "out.psd";
  request.bitmap = &host.source;
  request.bitsPerPixel = bits;
  request.callbackTag1 = reinterpret_cast<intptr_t>(&host);
  request.prepareSource = prepare;
  request.releaseSource = release;
  request.getRow = getRow;
  const int32_t result = fltSave(&request);

  if (host.prepares > 1) fuzz::fail("prepareSource called twice");
  if (host.releases != host.prepares) fuzz::fail("releaseSource not called exactly once");
  if (kernel.openHandles() != 0) fuzz::fail("file left open");
  if (kernel.liveBlocks() != 0) fuzz::fail("block left allocated");
  if (!kernel.errors().empty()) fuzz::fail(kernel.errors().front().c_str());
  if (result == FLT_OK) {
    checkLoadsBack(host, bits);
    if (kernel.openHandles() != 0) fuzz::fail("file left open by the load");
    if (kernel.liveBlocks() != 0) fuzz::fail("block left allocated by the load");
    if (!kernel.errors().empty()) fuzz::fail(kernel.errors().front().c_str());
  }
  return 0;
}
