// One TA's library in the test process (tests/tee/farrow_host.h) for the
// software crypto's tests, and the vector files' reader (cavp.h).
#pragma once

#include <gtest/gtest.h>

#include <fstream>

#include "cavp.h"
#include "farrow_host.h"

namespace cryptotest {

// One TA's library in the test process, with real random bytes behind class 17.
class Lib : public ::testing::Test {
 protected:
  void SetUp() override {
    host_.classes[TEE_OS_CLASS_RANDOM] = [this](uint32_t op, BroltArg *a, uint32_t counts) -> int32_t {
      if (op != 0 || counts != BROLT_COUNTS(0, 1, 0, 0)) return TEE_OS_EINVAL;
      if (short_random_) {
        a[0].b.size = a[0].b.size ? a[0].b.size - 1 : 0;
        return 0;
      }
      std::ifstream r("/dev/urandom", std::ios::binary);
      r.read(static_cast<char *>(a[0].b.ptr), (std::streamsize)a[0].b.size);
      return 0;
    };
    init_.info.props.app_name = "Quillon";
    ASSERT_EQ(Farrow_init(&init_.info), 0);
  }
  void TearDown() override { EXPECT_NO_THROW(Farrow_release()); }

  teetest::FarrowHost host_;
  teetest::FarrowInit init_{host_};
  bool short_random_ = false;  // the random service delivers a byte less than asked
};

}  // namespace cryptotest
