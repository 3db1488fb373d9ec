// BAM model: the interrupt line. Every pipe's unmasked status is a source
// of one line; a source turning on interrupts even while another keeps the
// line asserted (a service that read the sources before it appeared would
// otherwise return with the line asserted and never hear of it again).
// A far end's batch of deliveries under hw_bam_hold_irq raises it once.
#include <gtest/gtest.h>

#include "hw/bam.h"
#include "hw/hw.h"

namespace {

constexpr uint32_t kBase = 0x04100000, kSize = 0x20000, kIrq = 90, kPipes = 2;
constexpr uint32_t kEeMask = 0x3004, kPipeBase = 0x13000, kPipeStride = 0x1000, kPIrqClear = 0x014,
                   kPIrqEnable = 0x018;

uint32_t pipe_reg(uint32_t n, uint32_t r) { return kBase + kPipeBase + n * kPipeStride + r; }

TEST(BamModel, EachSourceTurningOnRaisesTheLineEvenWhileItIsAsserted) {
  hw_board_init();
  hw_power_on_reset();
  ASSERT_EQ(hw_bam_add(kBase, kSize, kIrq, kPipes), 0);
  hw_write32(kBase + kEeMask, 0x3);
  for (uint32_t n = 0; n < kPipes; ++n) hw_write32(pipe_reg(n, kPIrqEnable), HW_BAM_PIPE_IRQ_ERROR);
  const uint32_t before = hw_intc_raise_count(kIrq);

  hw_bam_inject_pipe_error(kBase, 0, 0, 0);
  EXPECT_EQ(hw_intc_raise_count(kIrq), before + 1);
  hw_bam_inject_pipe_error(kBase, 0, 0, 0);  // the same source again: still on, no new edge
  EXPECT_EQ(hw_intc_raise_count(kIrq), before + 1);
  hw_bam_inject_pipe_error(kBase, 1, 0, 0);  // pipe 0 still holds the line
  EXPECT_EQ(hw_intc_raise_count(kIrq), before + 2);

  // Served: both cleared, then a new one raises again.
  hw_write32(pipe_reg(0, kPIrqClear), HW_BAM_PIPE_IRQ_ERROR);
  hw_write32(pipe_reg(1, kPIrqClear), HW_BAM_PIPE_IRQ_ERROR);
  EXPECT_EQ(hw_intc_raise_count(kIrq), before + 2);
  hw_bam_inject_pipe_error(kBase, 0, 0, 0);
  EXPECT_EQ(hw_intc_raise_count(kIrq), before + 3);

  // A masked pipe's source is no source until the mask lets it through.
  hw_write32(pipe_reg(0, kPIrqClear), HW_BAM_PIPE_IRQ_ERROR);
  hw_write32(kBase + kEeMask, 0x1);
  hw_bam_inject_pipe_error(kBase, 1, 0, 0);
  EXPECT_EQ(hw_intc_raise_count(kIrq), before + 3);
  hw_write32(kBase + kEeMask, 0x3);
  EXPECT_EQ(hw_intc_raise_count(kIrq), before + 4);
}

// A far end that holds the line over a batch of deliveries interrupts once,
// at the release, and only while a source is still on.
TEST(BamModel, DeliveriesUnderAHoldRaiseTheLineOnceAtTheRelease) {
  hw_board_init();
  hw_power_on_reset();
  ASSERT_EQ(hw_bam_add(kBase, kSize, kIrq, kPipes), 0);
  constexpr uint32_t kPCtrl = 0x000, kPEventReg = 0x818, kPDescAddr = 0x81C, kPFifoSizes = 0x820;
  constexpr uint32_t kDescs = HW_RAM_BASE + 0x10000, kBufs = HW_RAM_BASE + 0x11000, kBuf = 256, kSlots = 8;
  hw_write32(kBase + kEeMask, 0x3);
  hw_write32(pipe_reg(0, kPFifoSizes), kSlots * 8);
  hw_write32(pipe_reg(0, kPDescAddr), kDescs);
  hw_write32(pipe_reg(0, kPCtrl), 0x2 | 0x8);  // enabled, receive
  hw_write32(pipe_reg(0, kPIrqEnable), HW_BAM_PIPE_IRQ_DESC);
  for (uint32_t i = 0; i < kSlots; i++) {
    hw_write32(kDescs + i * 8, kBufs + i * kBuf);
    hw_write32(kDescs + i * 8 + 4, 0x80000000u | kBuf);  // interrupt on completion
  }
  hw_write32(pipe_reg(0, kPEventReg), (kSlots - 1) * 8);
  const uint8_t packet[64] = {1, 2, 3};
  const uint32_t before = hw_intc_raise_count(kIrq);

  hw_bam_hold_irq(kBase, 1);
  hw_bam_hold_irq(kBase, 1);  // holds nest
  for (int i = 0; i < 3; i++) ASSERT_EQ(hw_bam_deliver(kBase, 0, packet, sizeof packet), 1);
  hw_bam_hold_irq(kBase, 0);
  EXPECT_EQ(hw_intc_raise_count(kIrq), before);
  hw_bam_hold_irq(kBase, 0);
  EXPECT_EQ(hw_intc_raise_count(kIrq), before + 1);

  // Served before the release (the CPU polled the pipe): nothing is owed.
  hw_write32(pipe_reg(0, kPIrqClear), HW_BAM_PIPE_IRQ_DESC);
  hw_bam_hold_irq(kBase, 1);
  ASSERT_EQ(hw_bam_deliver(kBase, 0, packet, sizeof packet), 1);
  hw_write32(pipe_reg(0, kPIrqClear), HW_BAM_PIPE_IRQ_DESC);
  hw_bam_hold_irq(kBase, 0);
  EXPECT_EQ(hw_intc_raise_count(kIrq), before + 1);

  // Without a hold every edge raises at once, as before.
  ASSERT_EQ(hw_bam_deliver(kBase, 0, packet, sizeof packet), 1);
  EXPECT_EQ(hw_intc_raise_count(kIrq), before + 2);
}

}  // namespace
