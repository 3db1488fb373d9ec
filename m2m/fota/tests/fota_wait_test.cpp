// The update agent's start-up waits on virtual time: with no AT parser the
// parser wait ends at the last allowed expiry, the parameter wait after its
// countdown, each expiry FOTA_WAIT_TICK_MS after the one before.
#include <gtest/gtest.h>

#include "fota_wait.h"
#include "os_harness.h"

namespace {

TEST(FotaWait, WaitsEndAfterTheirCountsOfExpiries) {
  EXPECT_EQ(ostest::run([] {
    // No AT parser in this kernel: three retries are three expiries (15 s),
    // then a countdown of 2 is two more (10 s).
    const uint64_t start = ostest::now_us();
    EXPECT_EQ(fota_startup_wait(3, 2), 0u);
    const uint64_t took_ms = (ostest::now_us() - start) / 1000;
    EXPECT_GE(took_ms, 5u * FOTA_WAIT_TICK_MS);
    EXPECT_LT(took_ms, 5u * FOTA_WAIT_TICK_MS + 100);
  }), 0);
}

TEST(FotaWait, ZeroCountsWaitForOneExpiryEach) {
  EXPECT_EQ(ostest::run([] {
    const uint64_t start = ostest::now_us();
    EXPECT_EQ(fota_startup_wait(0, 0), 0u);  // zero counts: one expiry each
    const uint64_t took_ms = (ostest::now_us() - start) / 1000;
    EXPECT_GE(took_ms, 2u * FOTA_WAIT_TICK_MS);
    EXPECT_LT(took_ms, 2u * FOTA_WAIT_TICK_MS + 100);
  }), 0);
}

}  // namespace
