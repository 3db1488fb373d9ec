// Small register models of the chip: the timer frames' frequency and
// access-control words, the SOC version word, the buses' QoS files.
#include <gtest/gtest.h>

#include "hw/bus_qos.h"
#include "hw/chip_id.h"
#include "hw/hw.h"

namespace {

TEST(ChipRegisters, TimerFramesReportTheirFrequencyAndKeepTheirAccessControl) {
  hw_board_init();
  hw_power_on_reset();
  EXPECT_EQ((uint32_t)HW_COUNTER_HZ, hw_read32(HW_KERNEL_TIMER_FRAME + HW_TIMER_FREQ));
  hw_write32(HW_KERNEL_TIMER_FRAME + HW_TIMER_FREQ, 1);  // read-only
  EXPECT_EQ((uint32_t)HW_COUNTER_HZ, hw_read32(HW_KERNEL_TIMER_FRAME + HW_TIMER_FREQ));
  EXPECT_EQ((uint32_t)HW_COUNTER_HZ, hw_read32(HW_TIMER_CTRL_BASE + HW_TIMER_CTRL_FREQ));
  EXPECT_EQ(0u, hw_timer_ctrl_access(2));
  // Eight bits go in and six come back: 0xFF keeps only its low six, 0x3F, which is 63.
  hw_write32(HW_TIMER_CTRL_BASE + HW_TIMER_CTRL_ACR(2), 0xFF);
  EXPECT_EQ(63u, hw_timer_ctrl_access(2)) << "six access bits";
  EXPECT_EQ(63u, hw_read32(HW_TIMER_CTRL_BASE + HW_TIMER_CTRL_ACR(2)));
  // Frames count from 0, so this index is one past the last and has to read as 0.
  EXPECT_EQ(0u, hw_timer_ctrl_access(HW_TIMER_CTRL_FRAMES));
  hw_power_on_reset();
  EXPECT_EQ(0u, hw_timer_ctrl_access(2));
}

TEST(ChipRegisters, TheSocVersionWordCarriesTheDeviceAndTheBoardsVersion) {
  hw_board_init();
  hw_chip_set_version(HW_CHIP_DEFAULT_VERSION);
  EXPECT_EQ(0x20130100u, hw_read32(HW_CHIP_SOC_VERSION_PA));
  hw_write32(HW_CHIP_SOC_VERSION_PA, 0);  // read-only to the firmware
  // Only the low half comes from the board's version. The device half, 0x2013, must outlast the
  // zero written above, giving 0x20130201.
  hw_chip_set_version(0x0201);
  EXPECT_EQ(0x20130201u, hw_read32(HW_CHIP_SOC_VERSION_PA));
  // The version is state of the process-wide model, so the default is put back for later tests.
  hw_chip_set_version(HW_CHIP_DEFAULT_VERSION);
}

TEST(ChipRegisters, QosFilesKeepAndLogWrites) {
  hw_board_init();
  hw_power_on_reset();
  EXPECT_EQ(HW_BIMC_VERSION, hw_read32(HW_BIMC_BASE));
  EXPECT_EQ(HW_BIMC_SLAVES << 8 | HW_BIMC_MASTERS, hw_read32(HW_BIMC_BASE + 0x1020));
  // The log records offsets from the block's base: 0x8300 + 2 * 0x4000 = 0x10300, the value
  // expected in w[0].
  hw_write32(HW_BIMC_BASE + 0x8300 + 2 * 0x4000, 0x1);
  hw_write32(HW_PCNOC_BASE + 0x7000 + 3 * 0x1000 + 0xC, 2);
  EXPECT_EQ(2u, hw_read32(HW_PCNOC_BASE + 0x7000 + 3 * 0x1000 + 0xC));
  hw_bus_qos_write w[4];
  // The count is exact: the reads above add no entry, and nothing logged before the reset may
  // remain.
  ASSERT_EQ(2u, hw_bus_qos_writes(w, 4));
  EXPECT_EQ((uint32_t)HW_BUS_QOS_BIMC, w[0].block);
  EXPECT_EQ(0x10300u, w[0].offset);
  EXPECT_EQ((uint32_t)HW_BUS_QOS_PCNOC, w[1].block);
  EXPECT_EQ(2u, w[1].value);
}

}  // namespace
