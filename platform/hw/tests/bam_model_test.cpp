// BAM model: the interrupt line. Every pipe's unmasked status is a source
// of one line; a source turning on interrupts even while another keeps the
// line asserted (a service that read the sources before it appeared would
// otherwise return with the line asserted and never hear of it again).
// A far end's batch of deliveries under hw_bam_hold_irq raises it once.
// BAM-to-BAM pipes move bytes only between two live ends.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "hw/bam.h"
#include "hw/hw.h"

namespace {

constexpr uint32_t kBase = 0x04100000, kSize = 0x20000, kIrq = 90, kPipes = 2;
constexpr uint32_t kEeMask = 0x3004, kPipeBase = 0x13000, kPipeStride = 0x1000;
// A pipe's registers, from its block's start.
constexpr uint32_t kPCtrl = 0x000, kPIrqClear = 0x014, kPIrqEnable = 0x018, kPHwOffset = 0x800, kPEventReg = 0x818,
                   kPDescAddr = 0x81C, kPFifoSizes = 0x820;

// Register r of pipe n of the BAM at base; pipe_reg: of the one at kBase.
uint32_t preg(uint32_t base, uint32_t n, uint32_t r) { return base + kPipeBase + n * kPipeStride + r; }
uint32_t pipe_reg(uint32_t n, uint32_t r) { return preg(kBase, n, r); }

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

// The core reads a pipe's registers without the model's lock while a far
// end's thread delivers into it: every hardware offset it reads is a slot
// of the ring, also at the moment the offset wraps to the ring's start.
TEST(BamModel, AnOffsetReadDuringDeliveriesIsAlwaysASlotOfTheRing) {
  hw_board_init();
  hw_power_on_reset();
  ASSERT_EQ(hw_bam_add(kBase, kSize, kIrq, kPipes), 0);
  constexpr uint32_t kDescs = HW_RAM_BASE + 0x10000, kBufs = HW_RAM_BASE + 0x11000, kBuf = 64, kSlots = 2;
  constexpr uint32_t kRing = kSlots * 8, kDeliveries = 200000;
  hw_write32(pipe_reg(0, kPFifoSizes), kRing);
  hw_write32(pipe_reg(0, kPDescAddr), kDescs);
  hw_write32(pipe_reg(0, kPCtrl), 0x2 | 0x8);  // enabled, receive
  for (uint32_t i = 0; i < kSlots; i++) {
    hw_write32(kDescs + i * 8, kBufs + i * kBuf);
    hw_write32(kDescs + i * 8 + 4, kBuf);
  }
  hw_write32(pipe_reg(0, kPEventReg), 8);  // one buffer posted
  std::atomic<bool> done{false};
  std::thread far_end([&] {
    const uint8_t packet[16] = {7};
    for (uint32_t n = 0; n < kDeliveries;)
      if (hw_bam_deliver(kBase, 0, packet, sizeof packet) == 1) n++;
    done = true;
  });
  uint32_t bad = 0, last = 0, reads = 0;
  while (!done) {
    const uint32_t off = hw_read32(pipe_reg(0, kPHwOffset));
    reads++;
    if (off >= kRing || off % 8) {
      bad++;
      continue;
    }
    // Each completed buffer is posted again: the next slot after it.
    if (off != last) hw_write32(pipe_reg(0, kPEventReg), (off + 8) % kRing);
    last = off;
  }
  far_end.join();
  EXPECT_EQ(bad, 0u) << "of " << reads << " reads";
}

}  // namespace

// BAM-to-BAM: a producer pipe moves its peripheral's bytes through its data
// FIFO to the consumer pipe its destination word names, on another
// instance, whose sink takes them; only with both pipes and both instances
// enabled, both in BAM-to-BAM mode, and room for every byte.
namespace b2b {

constexpr uint32_t kProd = 0x04140000, kCons = 0x04180000, kSz = 0x15000;
constexpr uint32_t kCtrl = 0x0000, kPDataAddr = 0x824, kPEventDest = 0x82C;
constexpr uint32_t kEnable = 0x2, kDirRx = 0x8, kSystemMode = 0x20;
constexpr uint32_t kFifo = HW_RAM_BASE + 0x20000, kFifoBytes = 64;

struct Sink {
  std::vector<uint8_t> got;
  uint32_t room = 1024;
};
Sink g_sink;

struct Case {
  const char *what;
  uint32_t prod_ctrl, cons_ctrl, cons_bam_ctrl, dest, room;
  bool moves;
};

TEST(BamModel, BamToBamMovesOnlyWhenBothEndsAreUpAndTheSinkHasRoom) {
  hw_board_init();
  hw_power_on_reset();
  ASSERT_EQ(hw_bam_add(kProd, kSz, 0, 2), 0);
  ASSERT_EQ(hw_bam_add(kCons, kSz, 0, 2), 0);
  const hw_bam_sink sink = {
      [](void *, uint32_t pipe, const uint8_t *d, uint32_t len) {
        EXPECT_EQ(pipe, 1u);
        g_sink.got.insert(g_sink.got.end(), d, d + len);
        return len;
      },
      [](void *, uint32_t) { return g_sink.room; }, nullptr};
  hw_bam_set_pipe_sink(kCons, 1, &sink);
  const uint32_t peer = kCons + 0x13818 + 1 * 0x1000;  // consumer pipe 1's event register
  const Case cases[] = {
      {"both up", kEnable | kDirRx, kEnable, kEnable, peer, 1024, true},
      {"producer pipe off", kDirRx, kEnable, kEnable, peer, 1024, false},
      {"consumer pipe off", kEnable | kDirRx, 0, kEnable, peer, 1024, false},
      {"consumer BAM off", kEnable | kDirRx, kEnable, 0, peer, 1024, false},
      {"producer in system mode", kEnable | kDirRx | kSystemMode, kEnable, kEnable, peer, 1024, false},
      {"consumer is a producer", kEnable | kDirRx, kEnable | kDirRx, kEnable, peer, 1024, false},
      {"destination names no pipe", kEnable | kDirRx, kEnable, kEnable, kCons + 0x13000 + 0x1000, 1024, false},
      {"sink room for part only", kEnable | kDirRx, kEnable, kEnable, peer, 10, false},
  };
  const uint8_t rec[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    hw_write32(kProd + kCtrl, kEnable);
    hw_write32(kCons + kCtrl, c.cons_bam_ctrl);
    hw_write32(preg(kProd, 0, kPFifoSizes), kFifoBytes << 16 | 64);
    hw_write32(preg(kProd, 0, kPDataAddr), kFifo);
    hw_write32(preg(kProd, 0, kPEventDest), c.dest);
    hw_write32(preg(kProd, 0, kPCtrl), c.prod_ctrl);
    hw_write32(preg(kCons, 1, kPCtrl), c.cons_ctrl);
    g_sink.got.clear();
    g_sink.room = c.room;
    hw_bam_pipe_stats before{}, after{};
    ASSERT_EQ(hw_bam_pipe_stats_get(kProd, 0, &before), 0);
    std::memset(hw_phys_ptr(kFifo, kFifoBytes), 0, kFifoBytes);
    const uint32_t r = hw_bam_b2b_produce(kProd, 0, rec, sizeof rec);
    ASSERT_EQ(hw_bam_pipe_stats_get(kProd, 0, &after), 0);
    if (c.moves) {
      EXPECT_EQ(r, sizeof rec);
      EXPECT_EQ(g_sink.got, std::vector<uint8_t>(rec, rec + sizeof rec));
      EXPECT_EQ(std::memcmp(hw_phys_ptr(kFifo, sizeof rec), rec, sizeof rec), 0);  // through the data FIFO
      EXPECT_EQ(after.bytes - before.bytes, sizeof rec);
    } else {
      EXPECT_EQ(r, 0u);
      EXPECT_TRUE(g_sink.got.empty());
      EXPECT_EQ(after.refused - before.refused, sizeof rec);
    }
    hw_write32(preg(kProd, 0, kPCtrl), 0);
    hw_write32(preg(kCons, 1, kPCtrl), 0);
  }
}

}  // namespace b2b
