/*
 * Plays the caller's side of a save: request() hands out callbacks that lead back to one SaveHost,
 * and they serve its rows and record what they receive. prepareCb notes the addresses it was
 * given, and getRowCb and releaseCb compare theirs with them, so prepare has to come first. A
 * mismatch sets a flag for the test to read and does not stop the save. log() stamps callbacks
 * with the kernel call count, from which trace() merges both sequences. The host answering a
 * release is held in one variable, so saves of different hosts must not overlap.
 */
#include "tests/support/save_host.h"

#include <algorithm>
#include <cstring>

#include "fltkernel.h"
#include "tests/support/fake_kernel.h"

namespace testsave {

namespace {

// Rows are padded to 4 bytes: 9 pixels of 24 bits are 216 bits, (216 + 31) / 32 = 7 words, 28
// bytes.
int32_t hostBytesPerLine(int32_t bits, int32_t width) {
  return int32_t((int64_t(width) * bits + 31) / 32 * 4);
}

SaveHost* hostOf(intptr_t tag) {
  return reinterpret_cast<SaveHost*>(tag);
}

// releaseSource carries no tag: the host whose request was made last answers.
SaveHost* releasingHost = nullptr;

}  // namespace

SaveHost::SaveHost(int32_t bits, int32_t width, int32_t height) : bits_(bits) {
  source.width = width;
  source.height = height;
  source.bitsPerPixel = bits;
  source.bytesPerLine = hostBytesPerLine(bits, width);
  converted = source;
  // Very tall test images keep no rows: getRow then delivers zeros.
  if (height > 0 && height <= kMaxStoredRows)
    rows.assign(size_t(height), Bytes(size_t(std::max(converted.bytesPerLine, 0)), 0));
  for (int i = 0; i < 256; ++i) {
    const auto v = uint8_t(i);
    palette.entries[i] = PaletteEntry{v, v, v, 0};
  }
}

void SaveHost::makeGray() {
  converted.palette = kernelCreateGrayPalette(8);
  // This drops all calls recorded so far, so makeGray belongs before the save whose trace is
  // wanted.
  fake::FakeKernel::instance().clearCalls();
}

void SaveHost::setRow(int32_t r, const Bytes& bytes) {
  // at() throws for a row that is not stored, which includes every row of an image taller than
  // kMaxStoredRows.
  Bytes& row = rows.at(size_t(r));
  row.assign(std::max(bytes.size(), size_t(std::max(converted.bytesPerLine, 0))), 0);
  std::copy(bytes.begin(), bytes.end(), row.begin());
}

FilterSaveRequest SaveHost::request(const char* fileName) {
  // The request points at this host and its source, so the host must stay in place until the save
  // has ended.
  releasingHost = this;
  FilterSaveRequest r{};
  r.fileName = fileName;
  r.bitmap = &source;
  r.bitsPerPixel = bits_;
  r.saveFlags = 0;
  r.callbackTag1 = reinterpret_cast<intptr_t>(this);
  r.callbackTag2 = kTag2;
  r.prepareSource = &SaveHost::prepareCb;
  r.releaseSource = &SaveHost::releaseCb;
  r.getRow = &SaveHost::getRowCb;
  return r;
}

void SaveHost::log(std::string name) {
  events.push_back(HostEvent{std::move(name), fake::FakeKernel::instance().calls().size()});
}

std::vector<std::string> SaveHost::trace() const {
  const std::vector<fake::Call>& calls = fake::FakeKernel::instance().calls();
  std::vector<std::string> out;
  size_t e = 0;
  // k reaches calls.size() so that callbacks after the last kernel call are kept. A callback
  // stamped 2 comes out after calls 0 and 1 and before call 2.
  for (size_t k = 0; k <= calls.size(); ++k) {
    for (; e < events.size() && events[e].kernelCalls == k; ++e) out.push_back(events[e].name);
    if (k < calls.size()) out.push_back(fake::serviceName(calls[k].service));
  }
  return out;
}

std::vector<std::string> SaveHost::cleanup() const {
  const std::vector<std::string> all = trace();
  // With neither name in the trace the iterator is the end and the result is empty.
  auto it = std::find_if(all.begin(), all.end(),
                         [](const std::string& s) { return s == "close" || s == "release"; });
  return std::vector<std::string>(it, all.end());
}

int32_t SaveHost::prepareCb(BitmapDescriptor* source, BitmapDescriptor** converted, int32_t bits,
                            uint32_t* saveFlags, uint8_t** rowBuffer, int32_t one, intptr_t tag1,
                            intptr_t tag2, PaletteBlock** palette) {
  SaveHost* h = hostOf(tag1);
  h->log("prepare");
  ++h->prepares;
  if (source != &h->source || bits != h->bits_ || one != 1 || tag2 != kTag2 || saveFlags == nullptr)
    h->argumentsAsExpected = false;
  // This has to be tested before the pointers are filled in below.
  if (*converted != nullptr || *rowBuffer != nullptr || *palette != nullptr)
    h->pointersNullAtPrepare = false;
  h->saveFlagsAt_ = saveFlags;
  h->convertedAt_ = converted;
  h->rowBufferAt_ = rowBuffer;
  h->paletteAt_ = palette;
  if (h->giveConverted) *converted = &h->converted;
  if (h->giveRowBuffer) {
    h->buffer_.reset(new uint8_t[size_t(std::max(h->converted.bytesPerLine, 1))]);
    *rowBuffer = h->buffer_.get();
  }
  if (h->givePalette) *palette = &h->palette;
  // A refusing result is still returned with whatever pointers were handed out above.
  return h->prepareResult;
}

int32_t SaveHost::releaseCb(BitmapDescriptor* source, BitmapDescriptor** converted,
                            uint32_t* saveFlags, uint8_t** rowBuffer, PaletteBlock** palette) {
  SaveHost* h = releasingHost;
  h->log("release");
  ++h->releases;
  if (source != &h->source) h->argumentsAsExpected = false;
  if (saveFlags != h->saveFlagsAt_ || converted != h->convertedAt_ ||
      rowBuffer != h->rowBufferAt_ || palette != h->paletteAt_)
    h->sameAddressesAtRelease = false;
  return 1;
}

int32_t SaveHost::getRowCb(BitmapDescriptor* source, BitmapDescriptor* converted,
                           uint8_t* rowBuffer, int32_t rowIndex, int32_t rowCount,
                           uint32_t saveFlags, intptr_t tag1, intptr_t tag2,
                           PaletteBlock* palette) {
  SaveHost* h = hostOf(tag1);
  h->log("getRow " + std::to_string(rowIndex));
  h->rowsFetched.push_back(rowIndex);
  h->flagsSeen.push_back(saveFlags);
  if (source != &h->source || converted != *h->convertedAt_ || rowBuffer != *h->rowBufferAt_ ||
      palette != *h->paletteAt_ || rowCount != 1 || tag2 != kTag2)
    h->argumentsAsExpected = false;
  const int call = h->getRows_++;
  // The refused call has been logged and checked but leaves the row buffer untouched.
  if (call == h->refuseGetRowAt) return h->refuseResult;
  const size_t n = size_t(std::max(h->converted.bytesPerLine, 0));
  if (h->rows.empty() && rowIndex >= 0 && rowIndex < h->source.height) {
    if (n > 0) std::memset(rowBuffer, 0, n);
    return 1;
  }
  if (rowIndex < 0 || size_t(rowIndex) >= h->rows.size()) {
    h->argumentsAsExpected = false;
    return 1;
  }
  const Bytes& row = h->rows[size_t(rowIndex)];
  if (const size_t copied = std::min(row.size(), n); copied > 0)
    std::memcpy(rowBuffer, row.data(), copied);
  return 1;
}

}  // namespace testsave
