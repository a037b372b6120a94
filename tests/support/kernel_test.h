// A GoogleTest fixture that resets the kernel test double before each test
// and offers the invariant checks every module test ends with.
#ifndef PSDFILTER_TESTS_KERNEL_TEST_H
#define PSDFILTER_TESTS_KERNEL_TEST_H

#include <gtest/gtest.h>

#include "tests/support/fake_kernel.h"

class KernelTest : public ::testing::Test {
 protected:
  void SetUp() override { fake::FakeKernel::instance().reset(); }
  fake::FakeKernel& kernel() { return fake::FakeKernel::instance(); }

  // Every handle the module opened is closed, every block freed, and the
  // kernel saw no misuse (double free, stray handle).
  void expectNoLeaks(int hostHandles = 0) {
    EXPECT_EQ(kernel().openHandles(), hostHandles) << "handles left open";
    EXPECT_EQ(kernel().liveBlocks(), 0u) << "blocks left allocated";
    for (const std::string& e : kernel().errors()) ADD_FAILURE() << "kernel misuse: " << e;
  }
};

#endif  // PSDFILTER_TESTS_KERNEL_TEST_H
