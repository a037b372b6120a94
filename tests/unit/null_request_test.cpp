// A careless host: a null request, a null record or a null callback. Each
// entry point refuses with FLT_E_BITS before anything else: no kernel call
// (so no file opened and no block allocated), no callback, no field written.
// Next to each refusal, the same request with the pointer in place still
// gets its designed result, so the refusal is the null pointer's doing.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "psdfilter.h"
#include "tests/support/loader_fixture.h"
#include "tests/support/save_host.h"

namespace {

// A named function, not a lambda: a lambda converts only to a pointer of the
// default calling convention, not to FLT_CALL's __stdcall on 32-bit Windows.
int32_t FLT_CALL unexpectedRow(intptr_t, BitmapDescriptor*, uint8_t*, int32_t, int32_t, int32_t,
                               intptr_t) {
  ADD_FAILURE() << "row callback called";
  return 1;
}

using testload::LoaderTest;

class NullRequestTest : public LoaderTest {};

struct Case {
  const char* name;
  std::function<void(FilterLoadRequest&)> loadBreak;
  std::function<void(FilterSaveRequest&)> saveBreak;
};

TEST_F(NullRequestTest, NullRequestsAreRefusedBeforeAnything) {
  EXPECT_EQ(fltInfo(nullptr), FLT_E_BITS);
  EXPECT_EQ(fltLoad(nullptr), FLT_E_BITS);
  EXPECT_EQ(fltSave(nullptr), FLT_E_BITS);
  EXPECT_TRUE(kernel().calls().empty());
}

TEST_F(NullRequestTest, InfoWithoutARecordLeavesTheFileAlone) {
  const testpsd::Bytes bytes = testpsd::build(testload::image(3, 8, 3, 2, 3, testload::kRle));
  kernel().setFile("in.psd", bytes);
  const int32_t handle = kernel().openForHost("in.psd");
  kernel().clearCalls();
  FilterInfoRequest request{};
  request.fileHandle = handle;
  request.fileInfo = nullptr;
  EXPECT_EQ(fltInfo(&request), FLT_E_BITS);
  EXPECT_TRUE(kernel().calls().empty());
  EXPECT_EQ(kernelSeekFile(handle, 0, FLT_SEEK_CUR), 0);

  FilterFileInfo info{};
  request.fileInfo = &info;
  EXPECT_EQ(fltInfo(&request), FLT_OK);
  EXPECT_EQ(info.complete, 1);
  kernelCloseFile(handle);
  expectNoLeaks();
}

TEST_F(NullRequestTest, LoadWithoutBitmapOrCallbackTouchesNothing) {
  const testload::PsdFile f = testload::image(2, 8, 1, 2, 3, testload::kRaw);
  const testpsd::Bytes bytes = testpsd::build(f);
  // With the designed checks in front: a bad bits per pixel or a null name
  // alone still gets its own code.
  const std::vector<Case> cases = {
      {"null bitmap", [](FilterLoadRequest& r) { r.bitmap = nullptr; }, nullptr},
      {"null rowCallback", [](FilterLoadRequest& r) { r.rowCallback = nullptr; }, nullptr},
      {"null rowCallback and no name",
       [](FilterLoadRequest& r) {
         r.rowCallback = nullptr;
         r.fileName = nullptr;
       },
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kernel().reset();
    kernel().setFile("in.psd", bytes);
    describe(f);
    const BitmapDescriptor before = bitmap_;
    rows_.clear();
    FilterLoadRequest request{};
    request.fileName = "in.psd";
    request.bitmap = &bitmap_;
    request.rowCallback = unexpectedRow;
    c.loadBreak(request);
    EXPECT_EQ(fltLoad(&request), FLT_E_BITS);
    EXPECT_TRUE(kernel().calls().empty());
    EXPECT_EQ(std::memcmp(&before, &bitmap_, sizeof before), 0) << "descriptor written";
  }

  // The same file through a whole request loads, and a null name alone is
  // still FLT_E_NO_NAME.
  kernel().reset();
  kernel().setFile("in.psd", bytes);
  describe(f);
  EXPECT_EQ(loadNamed("in.psd"), FLT_OK);
  expectRows(f);
  kernel().reset();
  describe(f);
  EXPECT_EQ(loadNamed(nullptr), FLT_E_NO_NAME);
  EXPECT_TRUE(kernel().calls().empty());
}

TEST_F(NullRequestTest, SaveWithoutSourceOrCallbacksCallsNothing) {
  const std::vector<Case> cases = {
      {"null bitmap", nullptr, [](FilterSaveRequest& r) { r.bitmap = nullptr; }},
      {"null prepareSource", nullptr, [](FilterSaveRequest& r) { r.prepareSource = nullptr; }},
      {"null releaseSource", nullptr, [](FilterSaveRequest& r) { r.releaseSource = nullptr; }},
      {"null getRow", nullptr, [](FilterSaveRequest& r) { r.getRow = nullptr; }},
      {"null getRow, 4 bits per pixel", nullptr,
       [](FilterSaveRequest& r) {
         r.getRow = nullptr;
         r.bitsPerPixel = 4;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kernel().reset();
    testsave::SaveHost host(24, 3, 2);
    FilterSaveRequest request = host.request("out.psd");
    c.saveBreak(request);
    EXPECT_EQ(fltSave(&request), FLT_E_BITS);
    EXPECT_TRUE(kernel().calls().empty());
    EXPECT_TRUE(host.events.empty());
    EXPECT_EQ(request.saveFlags, 0u);
    EXPECT_FALSE(kernel().hasFile("out.psd"));
  }

  // The whole request saves.
  kernel().reset();
  testsave::SaveHost host(24, 3, 2);
  FilterSaveRequest request = host.request("out.psd");
  EXPECT_EQ(fltSave(&request), FLT_OK);
  EXPECT_TRUE(kernel().hasFile("out.psd"));
  EXPECT_EQ(host.releases, 1);
  expectNoLeaks();
}

}  // namespace
