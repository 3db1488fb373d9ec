// The flash controller's BAM start-up over the BAM model: the three pipes
// programmed as the controller layer needs them, a start that happens once
// per boot, and the teardown of a start whose pipe open fails.
#include <gtest/gtest.h>

#include "bam.h"
#include "bam_internal.h"
#include "flash_bam.h"
#include "hw/bam.h"
#include "hw/nand.h"
#include "kernel_harness.h"
#include "zelt_boot.h"
#include "zelt_mem.h"

namespace {

constexpr uint32_t kBase = HW_NAND_BAM_BASE;

uint32_t pipe_reg(uint32_t pipe, uint32_t off) { return hw_read32(kBase + 0x13000u + pipe * 0x1000u + off); }

hw_bam_pipe_stats stats(uint32_t pipe) {
  hw_bam_pipe_stats s{};
  EXPECT_EQ(0, hw_bam_pipe_stats_get(kBase, pipe, &s));
  return s;
}

uint32_t clients(bam_handle client) {
  const bam_client *head = &reinterpret_cast<bam_client *>(client)->dev->clients;
  uint32_t n = 0;
  for (const bam_client *c = head->next; c != head; c = c->next) n++;
  return n;
}

void in_kernel(const std::function<void()> &body) {
  zelt_boot_reset_run();  // each run stands for a boot
  ASSERT_EQ(0, ktest::run_in_kernel([&] {
    ASSERT_EQ(0, hw_nand_open(nullptr, nullptr));
    body();
    hw_nand_close();
  }));
}

TEST(FlashBam, OpensThreePolledPipesOnceAndASecondStartTouchesNothing) {
  in_kernel([] {
    const uint32_t regions = zelt_mem_region_count();
    ASSERT_EQ(0, flash_bam_init());
    EXPECT_EQ(regions + 1, zelt_mem_region_count());
    ASSERT_NE(nullptr, flash_bam.region);
    zelt_mem_region_attr_t got;
    ASSERT_EQ(0, zelt_mem_region_attr_get(flash_bam.region, &got));
    EXPECT_EQ(kFlashBamRegionSize, flash_bam.region_size);
    // Pipe, direction bit, FIFO start and size, control field.
    struct Row {
      uint32_t pipe, to_memory, start, size, field;
    };
    for (const Row &r : {Row{2, 0, 0, 176, 1}, Row{0, 0, 176, 96, 0}, Row{1, 1, 272, 96, 0}}) {
      EXPECT_NE(0u, flash_bam_pipe(r.pipe)) << r.pipe;
      EXPECT_EQ(1u, stats(r.pipe).enabled) << r.pipe;
      const uint32_t ctrl = pipe_reg(r.pipe, 0);
      EXPECT_EQ(r.to_memory, (ctrl >> 3) & 1) << r.pipe;
      EXPECT_EQ(r.field, (ctrl >> 16) & 0x1F) << r.pipe;
      EXPECT_EQ(got.physaddr + r.start, pipe_reg(r.pipe, 0x81C)) << r.pipe;
      EXPECT_EQ(r.size, pipe_reg(r.pipe, 0x820) & 0xFFFF) << r.pipe;
      EXPECT_EQ(0u, pipe_reg(r.pipe, 0x018)) << r.pipe;  // polled: no interrupt sources
    }
    EXPECT_EQ(flash_bam.pipe[0], flash_bam_pipe(2));
    EXPECT_EQ(flash_bam.pipe[2], flash_bam_pipe(0));

    const flash_bam_state before = flash_bam;
    hw_bam_write_log_clear(kBase);
    EXPECT_EQ(0, flash_bam_init());
    EXPECT_EQ(regions + 1, zelt_mem_region_count());
    EXPECT_EQ(0u, hw_bam_write_log(kBase, nullptr, 0));
    EXPECT_EQ(before.bam, flash_bam.bam);
    for (uint32_t i = 0; i < 3; i++) EXPECT_EQ(before.pipe[i], flash_bam.pipe[i]);
  });
}

TEST(FlashBam, AFailedPipeOpenTearsDownWhatWasBuiltAndLaterStartsStayDown) {
  in_kernel([] {
    // Another client of the shared instance holds pipe 0: the flash's
    // open of it is refused.
    bam_drv_init();
    bam_config_type dev{};
    dev.bam_pa = kFlashBamPa;
    dev.bam_va = kFlashBamPa;
    dev.bam_irq_mask = 12;
    dev.sum_thresh = 512;
    const bam_handle other = bam_init(&dev, nullptr);
    ASSERT_NE(0u, other);
    bam_pipe_config_type cfg{};
    cfg.options = 0x01000039u;
    cfg.mode = BAM_MODE_SYSTEM;
    zelt_mem_region_t fifo = nullptr;
    zelt_mem_region_attr_t fa;
    ASSERT_EQ(0, zelt_mem_region_create_uncached(&fifo, 64, &fa));
    cfg.desc_base_va = fa.virtaddr;
    cfg.desc_base_pa = fa.physaddr;
    cfg.desc_size = 64;
    const bam_handle held = bam_pipe_init(other, 0, &cfg, nullptr);
    ASSERT_NE(0u, held);
    const uint32_t regions = zelt_mem_region_count();
    const uint32_t pipe1_resets = stats(1).reset_pulses;

    EXPECT_EQ(-1, flash_bam_init());
    EXPECT_EQ(regions, zelt_mem_region_count());  // the FIFO region is gone
    EXPECT_EQ(nullptr, flash_bam.region);
    EXPECT_EQ(0u, flash_bam.bam);
    for (bam_handle h : flash_bam.pipe) EXPECT_EQ(0u, h);
    EXPECT_EQ(1u, flash_bam.initialised);
    EXPECT_EQ(1u, clients(other));                     // the flash's client left
    EXPECT_EQ(0u, stats(2).enabled);                   // opened, then closed
    EXPECT_GT(stats(2).reset_pulses, 0u);
    EXPECT_EQ(pipe1_resets, stats(1).reset_pulses);    // never opened
    EXPECT_EQ(1u, stats(0).enabled);                   // the other client's pipe is left alone
    // Pipe 2 went back: another client can have it.
    const bam_handle again = bam_pipe_init(other, 2, &cfg, nullptr);
    EXPECT_NE(0u, again);

    // The first start decided: a later one builds nothing.
    EXPECT_EQ(0, flash_bam_init());
    EXPECT_EQ(nullptr, flash_bam.region);
    EXPECT_EQ(0u, flash_bam_pipe(2));

    EXPECT_EQ(0u, bam_pipe_deinit(again));
    EXPECT_EQ(0u, bam_pipe_deinit(held));
    EXPECT_EQ(0u, bam_deinit(other, 1));
    zelt_mem_region_delete(fifo);
  });
}

}  // namespace
