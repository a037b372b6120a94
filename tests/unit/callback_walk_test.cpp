// Every host callback refusing in turn: the saver's getRow at each of its
// calls, prepareSource with results below 1, and the loader's RowCallback at
// each row. Each refusal is returned unchanged and the call releases in order.
#include <string>
#include <vector>

#include "tests/support/loader_fixture.h"
#include "tests/support/save_host.h"

namespace {

using fake::Service;
using Trace = std::vector<std::string>;

// Adds nothing to the loader fixture: the two save tests use its fake kernel beside a SaveHost of
// their own, and the load test also scripts returns_ and inspects rows_.
class CallbackWalkTest : public testload::LoaderTest {};

TEST_F(CallbackWalkTest, GetRowRefusingAtEachCallOfEachKind) {
  for (int32_t bits : {1, 8, 24}) {
    const int32_t rows = 3;
    // At 24 bits getRow is called once per channel of each row, so 3 rows make 9 calls instead of
    // 3.
    const int calls = rows * (bits == 24 ? 3 : 1);
    // The index also equals the number of rows fetched successfully: refusing call 4 at 24 bits
    // means 5 fetches and 3 + 2 * 4 = 11 writes.
    for (int refuse = 0; refuse < calls; ++refuse) {
      SCOPED_TRACE(testing::Message() << bits << " bits, getRow call " << refuse << " refuses");
      kernel().reset();
      testsave::SaveHost host(bits, 5, rows);
      if (bits == 8) host.makeGray();
      host.refuseGetRowAt = refuse;
      // A different result for each call shows that the value comes from this very refusal.
      host.refuseResult = -1000 - refuse;
      FilterSaveRequest request = host.request("out.psd");
      EXPECT_EQ(fltSave(&request), -1000 - refuse);
      EXPECT_EQ(host.rowsFetched.size(), size_t(refuse + 1));
      EXPECT_EQ(host.releases, 1);
      EXPECT_EQ(host.cleanup(), (Trace{"close", "release", "free"}));
      // Every row fetched before the refusal was written with its count.
      EXPECT_EQ(kernel().count(Service::Write), 3 + 2 * refuse);
      expectNoLeaks();
    }
  }
}

TEST_F(CallbackWalkTest, PrepareSourceBelowOneEndsTheSaveBeforeAnything) {
  // Zero refuses as well, and INT32_MIN must come through unaltered.
  for (int32_t result : {0, -1, -14, INT32_MIN}) {
    SCOPED_TRACE(result);
    kernel().reset();
    testsave::SaveHost host(8, 4, 2);
    host.prepareResult = result;
    FilterSaveRequest request = host.request("out.psd");
    EXPECT_EQ(fltSave(&request), result);
    // Nothing was opened or allocated yet, so release is the whole clean-up.
    EXPECT_EQ(host.cleanup(), Trace{"release"});
    EXPECT_TRUE(kernel().calls().empty());
    EXPECT_FALSE(kernel().hasFile("out.psd"));
  }
}

TEST_F(CallbackWalkTest, RowCallbackRefusingAtEachRowOfBothCodings) {
  for (uint16_t compression : {0, 1}) {
    const testload::PsdFile f = testload::image(3, 8, 3, 4, 6, compression);
    for (int32_t refuse = 0; refuse < f.rows; ++refuse) {
      SCOPED_TRACE(testing::Message() << "coding " << compression << ", row " << refuse);
      kernel().reset();
      rows_.clear();
      // Row 2 answers 42, so a positive result must stop the load too.
      returns_ = {{refuse, 40 + refuse}};
      describe(f);
      EXPECT_EQ(load(testpsd::build(f)), 40 + refuse);
      // The refused row was itself delivered, hence the one extra.
      EXPECT_EQ(rows_.size(), size_t(refuse + 1));
      expectRows(f, size_t(refuse + 1));
      // No seek or read may follow the refusal, even with rows left.
      EXPECT_EQ(callsAfterLastRow(), (std::vector<Service>{Service::Close, Service::ReleaseBitmap,
                                                           Service::Free, Service::Free}));
      expectCleanup(true);
    }
  }
}

}  // namespace
