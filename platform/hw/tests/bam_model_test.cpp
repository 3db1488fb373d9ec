// BAM model: the interrupt line. Every pipe's unmasked status is a source
// of one line; a source turning on interrupts even while another keeps the
// line asserted (a service that read the sources before it appeared would
// otherwise return with the line asserted and never hear of it again).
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

}  // namespace
