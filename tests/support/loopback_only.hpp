#pragma once
// The fixture of tests that start the engine (its DHT is on) or real peers:
// they run only inside a network namespace whose only interface is loopback,
// and are skipped, saying how to get one, anywhere else.
#include <gtest/gtest.h>

#include "tests/support/e2e_engine.hpp"

namespace vtest {

class LoopbackOnlyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!e2e::loopbackOnly())
      GTEST_SKIP() << "needs a network namespace with loopback only: unshare -n sh -c 'ip link set lo up; exec ...'";
  }
};

}  // namespace vtest
