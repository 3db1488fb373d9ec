// Interrupt controller model: the distributor's and CPU interface's
// registers, and the order and mask the CPU takes lines by.
#include <gtest/gtest.h>

#include "hw/hw.h"

namespace {

uint32_t dist(uint32_t off) { return HW_GICD_BASE + off; }
uint32_t cpu(uint32_t off) { return HW_GICC_BASE + off; }

void set_priority(uint32_t id, uint8_t prio) {
  const uint32_t a = dist(HW_GICD_IPRIORITYR + (id & ~3u));
  const uint32_t shift = 8 * (id % 4);
  hw_write32(a, (hw_read32(a) & ~(0xFFu << shift)) | (uint32_t)prio << shift);
}

class IntcModel : public ::testing::Test {
 protected:
  void SetUp() override {
    hw_board_init();
    hw_power_on_reset();
  }
};

TEST_F(IntcModel, SetAndClearRegistersAndTheLineCount) {
  EXPECT_EQ(HW_IRQ_LINES / 32 - 1, hw_read32(dist(HW_GICD_TYPER)) & 0x1F);
  hw_write32(dist(HW_GICD_ICENABLER + 4), 1u << 8);  // line 40
  EXPECT_FALSE(hw_intc_is_enabled(40));
  EXPECT_EQ(0u, hw_read32(dist(HW_GICD_ISENABLER + 4)) & (1u << 8));
  hw_write32(dist(HW_GICD_ISPENDR + 4), 1u << 8);
  EXPECT_TRUE(hw_intc_is_pending(40));
  EXPECT_EQ(-1, hw_intc_take_pending()) << "a disabled line stays pending";
  hw_write32(dist(HW_GICD_ISENABLER + 4), 1u << 8);
  EXPECT_EQ(40u, hw_read32(cpu(HW_GICC_HPPIR)));
  hw_write32(dist(HW_GICD_ICPENDR + 4), 1u << 8);
  EXPECT_EQ(HW_GIC_SPURIOUS, hw_read32(cpu(HW_GICC_HPPIR)));

  // Priority, target and trigger-kind bytes read back as written.
  set_priority(41, 0xA0);
  EXPECT_EQ(0xA0u, hw_intc_priority(41));
  hw_write32(dist(HW_GICD_ITARGETSR + 40), 0x01010101);
  EXPECT_EQ(0x01010101u, hw_read32(dist(HW_GICD_ITARGETSR + 40)));
  hw_write32(dist(HW_GICD_ICFGR + 4 * (40 / 16)), 1u << (2 * (40 % 16) + 1));
  EXPECT_EQ(1u << 17, hw_read32(dist(HW_GICD_ICFGR + 8)));
}

TEST_F(IntcModel, MostUrgentPriorityFirstAndTheMaskHoldsTheRestBack) {
  set_priority(50, 0xA0);
  set_priority(60, 0x20);
  set_priority(70, 0xA0);
  hw_intc_raise(70);
  hw_intc_raise(50);
  hw_intc_raise(60);
  hw_write32(cpu(HW_GICC_PMR), 0xA0);  // 0xA0 is not below the mask
  EXPECT_EQ(60, hw_intc_take_pending());
  EXPECT_EQ(-1, hw_intc_take_pending());
  EXPECT_FALSE(hw_intc_any_pending());
  EXPECT_EQ(50u, hw_read32(cpu(HW_GICC_HPPIR))) << "the highest pending ignores the mask";
  hw_write32(cpu(HW_GICC_PMR), 0xFF);
  EXPECT_TRUE(hw_intc_any_pending());
  EXPECT_EQ(50u, hw_read32(cpu(HW_GICC_IAR))) << "lowest id among equal priorities";
  EXPECT_EQ(70, hw_intc_take_pending());
  EXPECT_EQ(HW_GIC_SPURIOUS, hw_read32(cpu(HW_GICC_IAR)));

  hw_intc_raise(50);
  hw_write32(dist(HW_GICD_CTLR), 0);
  EXPECT_EQ(-1, hw_intc_take_pending()) << "a disabled distributor forwards nothing";
  hw_write32(dist(HW_GICD_CTLR), 1);
  EXPECT_EQ(50, hw_intc_take_pending());
}

TEST_F(IntcModel, SoftwareInterruptsReachThisProcessorOnly) {
  struct Case {
    uint32_t request;
    int taken;
  } cases[] = {
      {5u | 2u << 24, 5},             // this processor
      {6u | 0x01u << 16, 6},          // target list holding processor 0
      {7u | 0x02u << 16, -1},         // another processor only
      {8u | 1u << 24, -1},            // all but this processor
  };
  for (const Case &c : cases) {
    hw_write32(dist(HW_GICD_SGIR), c.request);
    EXPECT_EQ(c.taken, hw_intc_take_pending()) << std::hex << c.request;
  }
}

// A level line its device still asserts: taken once per raise, but a
// handler that clears it and enables it again (a registration anew) finds
// it pending; once the device lets it go, a clear clears it.
TEST_F(IntcModel, AnAssertedLevelLineIsPendingAgainWhenClearedOrEnabled) {
  constexpr uint32_t kLine = 75;
  const uint32_t word = 4 * (kLine / 32), bit = 1u << (kLine % 32);
  hw_intc_set_level(kLine, 1);
  hw_intc_raise(kLine);
  EXPECT_EQ((int)kLine, hw_intc_take_pending());
  EXPECT_EQ(-1, hw_intc_take_pending()) << "no storm while the handler runs";
  hw_write32(dist(HW_GICD_ICENABLER + word), bit);
  hw_write32(dist(HW_GICD_ICPENDR + word), bit);
  hw_write32(dist(HW_GICD_ISENABLER + word), bit);
  EXPECT_EQ((int)kLine, hw_intc_take_pending());
  hw_intc_clear(kLine);
  EXPECT_TRUE(hw_intc_is_pending(kLine));
  hw_intc_set_level(kLine, 0);
  hw_intc_clear(kLine);
  EXPECT_FALSE(hw_intc_is_pending(kLine));
  hw_intc_enable(kLine, 1);
  EXPECT_EQ(-1, hw_intc_take_pending());
}

}  // namespace
