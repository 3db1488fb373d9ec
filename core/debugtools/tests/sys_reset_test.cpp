// The system reset driver: callbacks in registration order with the kind
// of the reset, then the power hold drops with the watchdog armed and the
// normal-boot cookie written; the power controller's reset type decides
// between a reset and a power-off.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include <unistd.h>

#include "crash_dump.h"
#include "hw/hw.h"
#include "hw/power.h"
#include "hw/watchdog.h"
#include "kernel_harness.h"
#include "sys_reset.h"

namespace {

std::string g_calls;

void cb(uintptr_t arg, uint32_t kind, uint32_t, uint32_t) {
  g_calls += std::to_string(arg) + ":" + std::to_string(kind) + " ";
}

// What the chip looks like when the hold drops; ends the child.
void report(const char *how, int code) {
  hw_watchdog_state wd{};
  hw_watchdog_state_get(&wd);
  std::fprintf(stderr, "%s code=%d calls=<%s> cookie=%u wden=%u bite=%u\n", how, code,
               g_calls.c_str(), hw_read32(BOOT_DUMP_COOKIE_PA), wd.enable, wd.bite_time);
  std::fflush(stderr);
  _exit(40 + code);
}

void run(void (*request)(void)) {
  hw_set_reset_handler([](int code) { report("reset", code); });
  hw_set_power_off_handler([](int code) { report("off", code); });
  ktest::run_in_kernel([request] {
    hw_write32(BOOT_DUMP_COOKIE_PA, BOOT_DUMP_COOKIE_SYDB);
    EXPECT_EQ(-1, sys_reset_register_callback(nullptr, 0));
    for (uintptr_t i = 1; i <= 3; i++) EXPECT_EQ(0, sys_reset_register_callback(cb, i));
    request();
  });
}

TEST(SysReset, ResetRunsTheCallbacksWithKindZeroThenResetsTheChip) {
  EXPECT_EXIT(run(sys_reset_reset), testing::ExitedWithCode(40 + HW_PSHOLD_RESET_EXIT_CODE),
              "reset code=3 calls=<1:0 2:0 3:0 > cookie=0 wden=1 bite=12787");
}

TEST(SysReset, PowerOffRunsTheCallbacksWithKindOneThenPowersOff) {
  EXPECT_EXIT(run(sys_reset_power_off), testing::ExitedWithCode(40),
              "off code=0 calls=<1:1 2:1 3:1 > cookie=0 wden=1 bite=12787");
}

TEST(SysReset, TheCallbackListIsBounded) {
  EXPECT_EQ(0, ktest::run_in_kernel([] {
    int taken = 0;
    for (uint32_t i = 0; i < SYS_RESET_CALLBACKS_MAX + 2; i++)
      taken += sys_reset_register_callback(cb, i) == 0;
    EXPECT_EQ(static_cast<int>(SYS_RESET_CALLBACKS_MAX), taken);
  }));
}

}  // namespace
