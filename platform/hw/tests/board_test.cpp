// Board layout and the return of the models to power-on state.
#include <gtest/gtest.h>

#include "hw/hw.h"

namespace {

int g_hook_runs = 0;
void count_hook() { g_hook_runs++; }

TEST(Board, LayoutAndPowerOnReset) {
  hw_board_init();
  hw_board_init();  // a second call changes nothing
  ASSERT_NE(nullptr, hw_phys_ptr(HW_RAM_BASE, HW_RAM_SIZE));
  ASSERT_NE(nullptr, hw_phys_ptr(0x81B6D000, 0x80000));  // the default physical pool
  EXPECT_EQ(nullptr, hw_phys_ptr(HW_RAM_BASE + HW_RAM_SIZE, 4));

  // The kernel timer frame answers at its window.
  hw_write32(HW_KERNEL_TIMER_FRAME + HW_TIMER_CVAL_LO, 1234);
  EXPECT_EQ(1234u, hw_read32(HW_KERNEL_TIMER_FRAME + HW_TIMER_CVAL_LO));
  EXPECT_EQ(1u, hw_timer_frame_compare_writes(HW_KERNEL_TIMER_FRAME));

  hw_write32(HW_RAM_BASE + 0x1000, 0xCAFEF00D);
  hw_sysreg_write(HW_SCTLR, 0x1);
  hw_cache(HW_DSB, 0);
  ASSERT_EQ(0, hw_power_on_hook_add(count_hook));
  ASSERT_EQ(0, hw_power_on_hook_add(count_hook));  // registered once
  hw_power_on_reset();
  EXPECT_EQ(0u, hw_read32(HW_RAM_BASE + 0x1000));
  EXPECT_EQ(HW_SCTLR_POWER_ON, hw_sysreg_read(HW_SCTLR));
  EXPECT_EQ(0u, hw_cache_count(HW_DSB));
  EXPECT_EQ(0u, hw_read32(HW_KERNEL_TIMER_FRAME + HW_TIMER_CVAL_LO));
  EXPECT_EQ(1, g_hook_runs);
  // RAM stays usable after the reset.
  hw_write32(HW_RAM_BASE + 0x1000, 5);
  EXPECT_EQ(5u, hw_read32(HW_RAM_BASE + 0x1000));
}

}  // namespace
