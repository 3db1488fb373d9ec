// The fatal action's secure calls and the boot-mode register writes, as the
// secure world sees them.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "crash_dump.h"
#include "err.h"
#include "err_action.h"
#include "hw/hw.h"
#include "hw/watchdog.h"
#include "kernel_harness.h"
#include "secure/secure.h"

namespace {

using ErrAction = ktest::BootTest;

TEST_F(ErrAction, SettingsBecomeActionsWithTheirSecureCalls) {
  secure_set_convention(SECURE_CONVENTION_LEGACY);
  struct Case {
    uint32_t value;
    uint32_t calls;      // secure calls 254/3 made
    uint32_t last_mode;  // the argument of the last one
    uint8_t action;      // the action afterwards, starting from 1
  };
  const Case cases[] = {
      {0, 1, 0, 0},
      {1, 1, 0, 1},
      {2, 2, 1, 2},
      {7, 1, 0, 1},  // '7': only the first call, the action stays
  };
  for (const Case &c : cases) {
    EXPECT_EQ(0, ktest::run_in_kernel([&] {
      err_action_set(1);
      const uint32_t before = secure_call_count();
      err_action_set(c.value);
      secure_state st{};
      secure_state_get(&st);
      EXPECT_EQ(secure_call_count() - before, c.calls) << c.value;
      EXPECT_EQ(st.err_mode, c.last_mode) << c.value;
      EXPECT_EQ(err_action_get(), c.action) << c.value;
    }));
  }
  secure_set_convention(SECURE_CONVENTION_NEW);
}

TEST_F(ErrAction, TheWritersReachOnlyTheBootModeRegister) {
  EXPECT_EQ(0, ktest::run_in_kernel([] {
    secure_reset();
    EXPECT_EQ(dloadwritemagic(), 0);
    secure_state s{};
    secure_state_get(&s);
    EXPECT_EQ(s.last_io_addr, BOOT_MODE_REG_PA);
    EXPECT_EQ(s.last_io_value, BOOT_MODE_DOWNLOAD);
    dload_err_clear_magic();
    secure_state_get(&s);
    EXPECT_EQ(s.io_writes, 2u);
    EXPECT_EQ(s.last_io_value, BOOT_MODE_NORMAL);
  }));
}

// The crash path's reset bites in every mode; only modes 0 and 1 write the
// boot-mode register, without the secure-call lock.
void report_and_exit(int code) {
  secure_state s{};
  secure_state_get(&s);
  std::fprintf(stderr, "writes %u value %u\n", s.io_writes, s.last_io_value);
  std::_Exit(code);
}

TEST(CrashReset, WritesTheCookieOfItsModeThenBites) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    uint32_t mode;
    const char *seen;
  } cases[] = {{0, "writes 1 value 0"}, {1, "writes 1 value 16"}, {2, "writes 0 value 0"}};
  for (const Case &c : cases) {
    EXPECT_EXIT(
        {
          ktest::run_in_kernel([&] {
            err_action_set(c.mode);
            secure_reset();
            hw_set_reset_handler(report_and_exit);
            const uint32_t regs[ERR_CR_REG_WORDS] = {0xC0FFEE};
            crash_reset(regs);
          });
          std::exit(0);
        },
        ::testing::ExitedWithCode(HW_WDOG_BITE_EXIT_CODE), c.seen)
        << c.mode;
  }
}

}  // namespace
