// fltInfo on arbitrary bytes, through an in-memory kernel file.
#include <cstring>

#include "fuzz/fuzz_input.h"
#include "psdfilter.h"
#include "tests/support/fake_kernel.h"

// Resets the shared fake kernel first, so that handles, blocks and errors left by one input cannot
// fail the next.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fake::FakeKernel& kernel = fake::FakeKernel::instance();
  kernel.reset();
  kernel.setFile("in.psd", std::vector<uint8_t>(data, data + size));
  const int32_t handle = kernel.openForHost("in.psd");
  FilterFileInfo info;
  // A nonzero fill keeps the checks below honest: a complete field the module never wrote holds
  // 0xAB bytes, not 1.
  std::memset(&info, 0xAB, sizeof info);
  FilterInfoRequest request{};
  request.fileHandle = handle;
  request.fileInfo = &info;
  const int32_t result = fltInfo(&request);
  if (result != FLT_OK && result != FLT_E_READ && result != FLT_E_FORMAT &&
      result != FLT_E_COLOR_MODE)
    fuzz::fail("fltInfo returned a code outside its set");
  if (result == FLT_OK && (info.format != FLT_FORMAT_PSD || info.complete != 1))
    fuzz::fail("a successful query left the record incomplete");
  // The one handle is the host's own from openForHost; a second would be one that fltInfo opened
  // and left.
  if (kernel.openHandles() != 1) fuzz::fail("fltInfo closed the host's handle");
  if (kernel.liveBlocks() != 0) fuzz::fail("fltInfo allocated");
  if (!kernel.errors().empty()) fuzz::fail(kernel.errors().front().c_str());
  return 0;
}
