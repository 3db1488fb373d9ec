// The watchdog register layer against the watchdog model: what each call
// writes, the forced bite that ends the run, and a bite nobody kicked away.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "HALdog.h"
#include "err.h"
#include "hw/hw.h"
#include "hw/watchdog.h"

namespace {

hw_watchdog_state state() {
  hw_watchdog_state s{};
  hw_watchdog_state_get(&s);
  return s;
}

class Watchdog : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(Watchdog, ArmingWritesBarkAndBiteTimesAndKicksRestartTheCount) {
  HALdog_set_bark_time();
  HALdog_enable();
  hw_watchdog_state s = state();
  EXPECT_EQ(1u, s.enable);
  EXPECT_EQ(HALDOG_BARK_TIME, s.bark_time);
  EXPECT_EQ(HALDOG_BITE_TIME, s.bite_time);
  const uint32_t kicks = s.kicks;
  HALdog_kick();
  HALdog_kick_locked();
  EXPECT_EQ(kicks + 2, state().kicks);
  HALdog_disable();
  EXPECT_EQ(0u, state().enable);
  EXPECT_EQ(0u, state().bites);
}

// After the forced bite, kicks and disables write nothing (checked from the
// reset, where the run would end).
void after_bite(int code) {
  const hw_watchdog_state before = state();
  HALdog_kick();
  HALdog_disable();
  const hw_watchdog_state after = state();
  std::fprintf(stderr, "forced=%d bites=%u enable=%u kicks_unchanged=%d code=%d\n",
               HALdog_bite_forced(), after.bites, after.enable, after.kicks == before.kicks, code);
  std::fflush(stderr);
  _exit(code);
}

TEST_F(Watchdog, ForcedBiteResetsAtOnceAndLaterKicksWriteNothing) {
  EXPECT_EXIT(
      {
        hw_set_reset_handler(after_bite);
        HALdog_force_bite();
        std::fprintf(stderr, "still running\n");
        _exit(1);
      },
      ::testing::ExitedWithCode(HW_WDOG_BITE_EXIT_CODE),
      "forced=1 bites=1 enable=1 kicks_unchanged=1 code=70");
}

void bark_then_bite(int code) {
  std::fprintf(stderr, "barks=%u bark_irq=%u bites=%u code=%d\n", state().barks,
               hw_intc_raise_count(HW_IRQ_WDOG_BARK), state().bites, code);
  std::fflush(stderr);
  _exit(code);
}

TEST_F(Watchdog, UnkickedWatchdogBarksAndThenBites) {
  // The bark about 375 ms after the host's slack, the bite 390 ms after it
  // and a second more.
  EXPECT_EXIT(
      {
        hw_set_reset_handler(bark_then_bite);
        HALdog_set_bark_time();
        HALdog_enable();
        for (;;) pause();
      },
      ::testing::ExitedWithCode(HW_WDOG_BITE_EXIT_CODE), "barks=1 bark_irq=1 bites=1 code=70");
}

TEST_F(Watchdog, EnablingBeforeTheBiteTimeIsWrittenDoesNotBite) {
  hw_write32(HW_WDOG_BASE + HW_WDOG_ENABLE, 1);
  EXPECT_EQ(0u, state().bites);
  hw_write32(HW_WDOG_BASE + HW_WDOG_ENABLE, 0);
}

}  // namespace
