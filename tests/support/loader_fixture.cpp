/*
 * Builds test images, runs them through fltLoad and checks what came back. describe prepares the
 * host descriptor, load stores the file and passes the fixture's address as user data, and
 * rowCallback uses that address to append each delivered row to rows_. The expectations then
 * compare rows_ with rows computed from the image's planes, the descriptor with its marker values,
 * and the kernel's call log with the required clean-up order. A test calls describe before load,
 * because load hands bitmap_ over as it stands.
 */
#include "tests/support/loader_fixture.h"

#include <algorithm>

namespace testload {

using fake::Service;

// Channels past the fourth are stored in the file but not expected in the output: 5 channels give
// 4, 3 give 3.
int32_t usedChannels(const PsdFile& f) {
  return std::min<int32_t>(f.channels, 4);
}

PsdFile image(int16_t mode, int16_t depth, int16_t channels, int32_t rows, int32_t columns,
              uint16_t compression) {
  PsdFile f = testpsd::shape(mode, depth, channels, rows, columns, compression);
  const size_t b = size_t(testpsd::rowBytes(depth, columns));
  // Every channel gets a plane, including those the loader leaves out. Values come in runs of
  // three and wrap at 256: byte 4 of channel 1 is 61 + 7 + 1 = 69, the same as bytes 3 and 5.
  for (int c = 0; c < channels; ++c) {
    Bytes plane(size_t(rows) * b);
    // Distinct per channel and position, with some repeats for the coder.
    for (size_t i = 0; i < plane.size(); ++i) plane[i] = uint8_t(c * 61 + (i / 3) * 7 + 1);
    f.planes.push_back(plane);
  }
  if (mode == 2) {
    for (int i = 0; i < 768; ++i) f.colorModeData.push_back(uint8_t(i * 5 + 3));
  }
  return f;
}

// Interleaves single bytes, not samples. With three used channels, byte 2 of channel 1 lands at 1
// + 2 x 3 = 7. The result has no padding at its end.
Bytes interleavedRow(const PsdFile& f, int32_t r) {
  const int32_t used = usedChannels(f);
  const size_t b = size_t(testpsd::rowBytes(f.depth, f.columns));
  Bytes row(b * size_t(used));
  for (int32_t c = 0; c < used; ++c)
    for (size_t i = 0; i < b; ++i)
      row[size_t(c) + i * size_t(used)] = f.planes[size_t(c)][size_t(r) * b + i];
  return row;
}

void LoaderTest::describe(const PsdFile& f) {
  bitmap_ = BitmapDescriptor{};
  bitmap_.width = f.columns;
  bitmap_.height = f.rows;
  bitmap_.bitsPerPixel = 8;
  // Adding 3 and dividing as integers rounds up to a multiple of 4: 5 bytes for each of 3 channels
  // is 15, plus 3 is 18, which gives 16.
  const int64_t row =
      (int64_t(testpsd::rowBytes(f.depth, f.columns)) * usedChannels(f) + 3) / 4 * 4;
  // Computed in 64 bits and then clamped, so an image with oversized dimensions still yields a
  // valid int32_t.
  bitmap_.bytesPerLine = int32_t(std::clamp<int64_t>(row, 0, INT32_MAX));
  bitmap_.colorCount = kHostColorCount;
  bitmap_.palette = kHostPalette;
  bitmap_.rowOrder = kHostRowOrder;
  bitmap_.rowOrderAux = kHostRowOrderAux;
  bitmap_.hostData = kHostData;
}

int32_t LoaderTest::load(const Bytes& bytes) {
  kernel().setFile("in.psd", bytes);
  return loadNamed("in.psd");
}

int32_t LoaderTest::loadNamed(const char* name) {
  // Only the rows are cleared. The call log, returns_ and onRow_ carry over, so what a test sets
  // before loading takes effect.
  rows_.clear();
  FilterLoadRequest request{};
  request.fileName = name;
  request.bitmap = &bitmap_;
  request.rowCallback = &LoaderTest::rowCallback;
  request.callbackTag = kCallbackTag;
  request.userData = reinterpret_cast<intptr_t>(this);
  return fltLoad(&request);
}

int32_t FLT_CALL LoaderTest::rowCallback(intptr_t userData, BitmapDescriptor* bitmap, uint8_t* row,
                                         int32_t flags, int32_t index, int32_t rowCount,
                                         intptr_t callbackTag) {
  auto* self = reinterpret_cast<LoaderTest*>(userData);
  EXPECT_EQ(bitmap, &self->bitmap_);
  EXPECT_EQ(callbackTag, kCallbackTag);
  // The bytes are copied because the loader may reuse its buffer for the next row. The buffer must
  // hold bytesPerLine bytes, padding included.
  self->rows_.push_back(Delivered{flags, index, rowCount, row,
                                  Bytes(row, row + std::max(0, bitmap->bytesPerLine)),
                                  self->kernel().calls().size()});
  // Runs after the row and its call count are stored, so the hook can see the row in rows_, and
  // kernel calls it makes count as later ones.
  if (self->onRow_) self->onRow_(index);
  auto it = self->returns_.find(index);
  return it == self->returns_.end() ? 1 : it->second;
}

void LoaderTest::expectRows(const PsdFile& f, size_t n) {
  // Stops here on a mismatch, which keeps the indexing below in range.
  ASSERT_EQ(rows_.size(), n);
  for (size_t r = 0; r < n; ++r) {
    SCOPED_TRACE(testing::Message() << "row " << r);
    const Bytes want = interleavedRow(f, int32_t(r));
    EXPECT_EQ(rows_[r].index, int32_t(r));
    EXPECT_EQ(rows_[r].rowCount, 1);
    // Guards the range taken on the next line. Only the interleaved bytes are compared, so padding
    // may hold anything.
    ASSERT_GE(rows_[r].row.size(), want.size());
    EXPECT_EQ(Bytes(rows_[r].row.begin(), rows_[r].row.begin() + long(want.size())), want);
  }
}

// Compares just the marker fields; width, height, depth and line size are left out.
void LoaderTest::expectDescriptorUntouched() {
  EXPECT_EQ(bitmap_.colorCount, kHostColorCount);
  EXPECT_EQ(bitmap_.palette, kHostPalette);
  EXPECT_EQ(bitmap_.rowOrder, kHostRowOrder);
  EXPECT_EQ(bitmap_.rowOrderAux, kHostRowOrderAux);
  EXPECT_EQ(bitmap_.hostData, kHostData);
}

// Reads the whole call log, so a test must not clear it first, and the log must hold exactly one
// open.
void LoaderTest::expectCleanup(bool released) {
  expectNoLeaks();
  const std::vector<fake::Call>& calls = kernel().calls();
  int32_t handle = -1;
  size_t close = calls.size();
  // Finds the first close and the handle that was opened before it.
  for (size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].service == Service::Open && calls[i].result >= 0) handle = calls[i].handle;
    if (calls[i].service == Service::Close) {
      close = i;
      break;
    }
  }
  EXPECT_EQ(kernel().count(Service::Open), 1);
  EXPECT_EQ(kernel().count(Service::ReleaseBitmap), released ? 1 : 0);
  // The open failed, so there is nothing to close and nothing may have been allocated.
  if (handle < 0) {
    EXPECT_EQ(kernel().count(Service::Close), 0);
    EXPECT_EQ(kernel().count(Service::Alloc), 0);
    return;
  }
  ASSERT_LT(close, calls.size()) << "the file was never closed";

  // What is held when the file is closed: the row buffer is the second
  // block allocated; any other block still held is the data buffer (grown
  // data buffers replace the first one).
  std::vector<const void*> live;
  const void* row = nullptr;
  int allocations = 0;
  for (size_t i = 0; i < close; ++i) {
    const fake::Call& c = calls[i];
    // Failed allocations have a null pointer and are skipped, so they do not shift which block
    // counts as the second.
    if (c.service == Service::Alloc && c.pointer) {
      live.push_back(c.pointer);
      if (++allocations == 2) row = c.pointer;
    }
    if (c.service == Service::Free) {
      auto it = std::find(live.begin(), live.end(), c.pointer);
      if (it != live.end()) live.erase(it);
    }
  }
  std::vector<std::string> expected = {"close"};
  if (released) expected.push_back("release");
  // If data buffer A and row buffer B are allocated and A is then replaced by C, live holds B and
  // C at the close. The expected order is close, release if wanted, free data, free row.
  for (const void* p : live)
    if (p != row) expected.push_back("free data");
  if (std::find(live.begin(), live.end(), row) != live.end() && row) expected.push_back("free row");

  std::vector<std::string> actual;
  for (size_t i = close; i < calls.size(); ++i) {
    const fake::Call& c = calls[i];
    switch (c.service) {
      case Service::Close:
        actual.push_back(c.handle == handle ? "close" : "close ?");
        break;
      case Service::ReleaseBitmap:
        actual.push_back(c.pointer == &bitmap_ ? "release" : "release ?");
        break;
      case Service::Free:
        actual.push_back(c.pointer == row ? "free row" : "free data");
        break;
      default:
        // Any other service becomes text that matches no expected entry, so a stray call fails the
        // comparison and is named in the output.
        actual.push_back(std::string("after close: ") + fake::serviceName(c.service));
    }
  }
  EXPECT_EQ(actual, expected);
}

// callsSeen is the log's length when the row arrived, and so the index of the first call after it.
std::vector<fake::Service> LoaderTest::callsAfterLastRow() const {
  const std::vector<fake::Call>& calls = fake::FakeKernel::instance().calls();
  std::vector<fake::Service> out;
  for (size_t i = rows_.empty() ? 0 : rows_.back().callsSeen; i < calls.size(); ++i)
    out.push_back(calls[i].service);
  return out;
}

}  // namespace testload
