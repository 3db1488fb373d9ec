// The fatal action's secure calls and the boot-mode register writes, as the
// secure world sees them.
#include <gtest/gtest.h>

#include "crash_dump.h"
#include "err_action.h"
#include "hw/hw.h"
#include "kernel_harness.h"
#include "secure/secure.h"

namespace {

TEST(ErrAction, SettingsBecomeActionsWithTheirSecureCalls) {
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

TEST(ErrAction, TheWritersReachOnlyTheBootModeRegister) {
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

}  // namespace
