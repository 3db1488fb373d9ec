// CPU system registers, banked stack pointers, cache maintenance counts.
#include <gtest/gtest.h>

#include "hw/hw.h"

namespace {

// Nothing here resets the registers, so the power-on checks depend on no earlier write in the same
// process. The rest follows writes into both a per-register count and one log shared by all
// registers.
TEST(Sysreg, PowerOnValuesWritesAndLog) {
  EXPECT_EQ(HW_SCTLR_POWER_ON, hw_sysreg_read(HW_SCTLR));
  EXPECT_EQ(HW_CPSR_POWER_ON, hw_sysreg_read(HW_CPSR));
  EXPECT_EQ(0u, hw_sysreg_read(HW_TTBR0));

  hw_sysreg_log_clear();
  hw_sysreg_write(HW_SCTLR, HW_SCTLR_POWER_ON | HW_SCTLR_MMU);
  hw_sysreg_write(HW_TTBR0, 0x81000009);
  hw_sysreg_write(HW_SCTLR, 0);
  EXPECT_EQ(0u, hw_sysreg_read(HW_SCTLR));
  EXPECT_EQ(2u, hw_sysreg_write_count(HW_SCTLR));
  hw_sysreg_write_rec log[8];
  ASSERT_EQ(3u, hw_sysreg_log(log, 8));
  EXPECT_EQ((uint32_t)HW_SCTLR, log[0].reg);
  EXPECT_EQ((uint32_t)HW_TTBR0, log[1].reg);
  EXPECT_EQ(0x81000009u, log[1].value);
  // With room for one record the log hands back the third write, SCTLR = 0, not the first.
  ASSERT_EQ(1u, hw_sysreg_log(log, 1));  // the newest
  EXPECT_EQ(0u, log[0].value);

  // The log keeps the newest records once it wraps.
  for (uint32_t i = 0; i < HW_SYSREG_LOG_SIZE + 5; i++) hw_sysreg_write(HW_VBAR, i);
  // A null buffer of size 0 just asks how many records are held, which stays at the log size
  // however many were written.
  EXPECT_EQ(HW_SYSREG_LOG_SIZE, hw_sysreg_log(nullptr, 0));
  ASSERT_EQ(1u, hw_sysreg_log(log, 1));
  EXPECT_EQ(HW_SYSREG_LOG_SIZE + 4, log[0].value);

  hw_sysreg_write((hw_sysreg)HW_SYSREG_COUNT, 5);  // out of range: ignored
  EXPECT_EQ(0u, hw_sysreg_read((hw_sysreg)HW_SYSREG_COUNT));
}

TEST(Sysreg, BankedStackPointersAndCacheCounts) {
  hw_cpu_set_sp(0x13, 0x1000);  // SVC
  hw_cpu_set_sp(0x12, 0x2000);  // IRQ
  hw_cpu_set_sp(0x1F, 0x3000);  // SYS
  EXPECT_EQ(0x1000u, hw_cpu_get_sp(0x13));
  EXPECT_EQ(0x2000u, hw_cpu_get_sp(0x12));
  EXPECT_EQ(0x3000u, hw_cpu_get_sp(0x10));  // User shares System's
  // 0x05 is no ARM mode number, so the value is dropped and the read gives 0.
  hw_cpu_set_sp(0x05, 0x4000);
  EXPECT_EQ(0u, hw_cpu_get_sp(0x05));

  // DSB is compared with a starting count, whereas the set/way clean below expects exactly 1 and
  // so must be its first in the process.
  uint32_t dsb = hw_cache_count(HW_DSB);
  for (int i = 0; i < 3; i++) hw_cache(HW_DSB, 0);
  hw_cache(HW_DCACHE_CLEAN_SETWAY, 7);
  EXPECT_EQ(dsb + 3, hw_cache_count(HW_DSB));
  EXPECT_EQ(1u, hw_cache_count(HW_DCACHE_CLEAN_SETWAY));
  hw_cache((hw_cache_op)HW_CACHE_OP_COUNT, 0);
  EXPECT_EQ(0u, hw_cache_count((hw_cache_op)HW_CACHE_OP_COUNT));
}

}  // namespace
