// fltSave under a kernel that fails the 1st, 2nd, ... failable call of a save
// of each kind, until the save runs clean: every step releases in order and
// reports the failure.
#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "fltkernel.h"
#include "psdfilter.h"
#include "tests/support/kernel_test.h"
#include "tests/support/psd_builder.h"
#include "tests/support/save_host.h"

namespace {

using fake::Service;
using testpsd::Bytes;
using testsave::SaveHost;
using Trace = std::vector<std::string>;

enum class Kind { Bitmap, Gray, Indexed, Rgb };

struct KindCase {
  const char* name;
  Kind kind;
};

void PrintTo(const KindCase& k, std::ostream* os) {
  *os << k.name;
}

class SaverFailureTest : public KernelTest, public testing::WithParamInterface<KindCase> {
 protected:
  // A 2-row image of the kind, with content that gives runs and literals.
  SaveHost makeHost(Kind kind) {
    const int32_t bits = kind == Kind::Bitmap ? 1 : kind == Kind::Rgb ? 24 : 8;
    SaveHost host(bits, 9, 2);
    if (kind == Kind::Gray) host.makeGray();
    if (kind == Kind::Bitmap) host.palette.entries[0].red = 0;  // inverted rows
    for (int r = 0; r < 2; ++r) {
      Bytes row(size_t(host.converted.bytesPerLine));
      for (size_t i = 0; i < row.size(); ++i) row[i] = uint8_t(i < 4 ? 0x33 : r * 16 + i);
      host.setRow(r, row);
    }
    return host;
  }
};

TEST_P(SaverFailureTest, EveryFailableCallFailsCleanly) {
  const Kind kind = GetParam().kind;
  // The clean run: what the file is, and how many failable calls it makes.
  SaveHost clean = makeHost(kind);
  const int baseline = kernel().failableCallCount();
  {
    FilterSaveRequest request = clean.request("out.psd");
    ASSERT_EQ(fltSave(&request), FLT_OK);
  }
  const int failable = kernel().failableCallCount() - baseline;
  const Bytes expected = kernel().file("out.psd");
  ASSERT_GT(failable, 5);

  for (int n = 1;; ++n) {
    SCOPED_TRACE(testing::Message() << "failing failable call " << n);
    ASSERT_LE(n, failable + 1) << "the save never ran clean";
    kernel().reset();
    SaveHost host = makeHost(kind);
    kernel().failNthCall(n);
    FilterSaveRequest request = host.request("out.psd");
    const int32_t result = fltSave(&request);

    // Invariants of every way out.
    EXPECT_EQ(host.prepares, 1);
    EXPECT_EQ(host.releases, 1);
    EXPECT_TRUE(host.sameAddressesAtRelease);
    EXPECT_LE(kernel().count(Service::Close), 1);
    expectNoLeaks();
    const std::vector<fake::Call>& calls = kernel().calls();
    const bool opened = kernel().count(Service::Open) == 1 && calls[1].service == Service::Open &&
                        calls[1].result >= 0;
    const bool allocated = calls[0].service == Service::Alloc && calls[0].result != 0;
    Trace tail;
    if (opened) tail.push_back("close");
    tail.push_back("release");
    if (allocated) tail.push_back("free");
    EXPECT_EQ(host.cleanup(), tail);
    Trace all = host.trace();
    EXPECT_EQ(Trace(all.end() - long(tail.size()), all.end()), tail) << "nothing after the cleanup";

    if (!kernel().anyFailed()) {
      EXPECT_EQ(result, FLT_OK);
      EXPECT_EQ(kernel().file("out.psd"), expected);
      EXPECT_EQ(n, failable + 1);
      break;
    }
    // Which call failed decides the result.
    const auto failed =
        std::find_if(calls.begin(), calls.end(), [](const fake::Call& c) { return c.failed; });
    if (failed->service == Service::IsGrayBitmap) {
      // A kernel that does not say "grey" gets an Indexed file, as designed.
      EXPECT_EQ(result, FLT_OK);
      EXPECT_EQ(kernel().file("out.psd")[25], 2);
      continue;
    }
    int32_t want = FLT_E_WRITE;
    if (failed == calls.begin()) want = FLT_E_MEMORY;
    if (failed->service == Service::Open) want = FLT_E_CREATE;
    EXPECT_EQ(result, want) << fake::serviceName(failed->service);
    EXPECT_EQ(kernel().hasFile("out.psd"), opened);
  }
}

INSTANTIATE_TEST_SUITE_P(
    AllKinds, SaverFailureTest,
    testing::Values(KindCase{"Bitmap", Kind::Bitmap}, KindCase{"Grayscale", Kind::Gray},
                    KindCase{"Indexed", Kind::Indexed}, KindCase{"RGB", Kind::Rgb}),
    [](const testing::TestParamInfo<KindCase>& info) { return std::string(info.param.name); });

}  // namespace
