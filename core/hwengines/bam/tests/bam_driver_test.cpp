// The BAM driver against the BAM model: attach and sharing, the ring and
// its flags, reset, completion sources, the hardware layer's checks and
// the core dump.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "bam.h"
#include "bam_internal.h"
#include "hw/bam.h"
#include "hw/hw.h"
#include "kernel_harness.h"
#include "memheap.h"

namespace {

constexpr uint32_t kDmux = HW_BAM_DMUX_BASE;
constexpr uint32_t kShared = 0x07884000u;  // target option 0x106: shared, deferred
constexpr uint32_t kPlain = 0x06064000u;   // target option 0: owned, not shared

struct Fifo {
  uint8_t *va;
  uint32_t pa;
};
Fifo fifo(uint32_t bytes) {
  auto *p = static_cast<uint8_t *>(zelt_calloc(1, bytes));  // 16-byte aligned
  return {p, hw_phys_addr(p)};
}

bam_config_type dev_cfg(uint32_t pa, uint32_t thresh = 4096, uint32_t irq_mask = 0) {
  bam_config_type c{};
  c.bam_pa = pa;
  c.sum_thresh = thresh;
  c.bam_irq_mask = irq_mask;
  return c;
}

bam_pipe_config_type sys_pipe(const Fifo &f, uint32_t size, uint8_t dir, uint32_t options = 0x39) {
  bam_pipe_config_type c{};
  c.options = options;
  c.dir = dir;
  c.mode = BAM_MODE_SYSTEM;
  c.desc_base_va = reinterpret_cast<uintptr_t>(f.va);
  c.desc_base_pa = f.pa;
  c.desc_size = size;
  c.evt_thresh = 16;
  return c;
}

std::vector<bam_result_type> g_events;
void record(bam_result_type r) { g_events.push_back(r); }

// A transmit pipe with nothing at its far end: every buffer is taken.
bam_handle tx_pipe(bam_handle dev, uint32_t n, uint32_t fifo_bytes, Fifo *out = nullptr) {
  Fifo f = fifo(fifo_bytes);
  if (out) *out = f;
  bam_callback_type cb{record, 0x55};
  bam_pipe_config_type c = sys_pipe(f, fifo_bytes, BAM_DIR_CONSUMER);
  return bam_pipe_init(dev, n, &c, &cb);
}

void in_kernel(std::function<void()> body);

// The plain instance attached, with transmit pipe n on a FIFO of its own.
void with_tx_pipe(uint32_t n, uint32_t fifo_bytes, const std::function<void(bam_handle, bam_handle, Fifo)> &body) {
  bam_config_type c = dev_cfg(kPlain);
  bam_handle dev = bam_init(&c, nullptr);
  ASSERT_NE(0u, dev);
  Fifo f;
  bam_handle p = tx_pipe(dev, n, fifo_bytes, &f);
  ASSERT_NE(0u, p);
  body(dev, p, f);
  EXPECT_EQ(0u, bam_pipe_deinit(p));
  EXPECT_EQ(0u, bam_deinit(dev, 1));
}

void in_kernel(std::function<void()> body) {
  hw_bam_add(kShared, 0x2B000, 70, 8);
  hw_bam_add(kPlain, 0x19000, 71, 6);  // a window wider than the target region, for six pipes
  ASSERT_EQ(0, ktest::run_in_kernel([&] {
    bam_drv_init();
    body();
  }));
}

TEST(BamDriver, AttachesAreSharedOnlyWhereTheTargetSaysSoAndWithEqualSettings) {
  in_kernel([] {
    hw_write32(kShared, 2);  // another processor brings the shared instance up
    bam_config_type base = dev_cfg(kShared, 4096, 0x2);
    bam_handle first = bam_init(&base, nullptr);
    ASSERT_NE(0u, first);
    struct Case {
      uint32_t pa, thresh, mask;
      bool attached;
    };
    const Case cases[] = {
        {kShared, 4096, 0x4, true},    // same settings: a second client, wider mask
        {kShared, 2048, 0x4, false},   // another threshold
        {kPlain, 4096, 0, true},       // a device of its own
        {kPlain, 4096, 0, false},      // not shareable
        {0x05000000u, 4096, 0, false}, // not in the target table
    };
    std::vector<bam_handle> made;
    for (const Case &c : cases) {
      bam_config_type cfg = dev_cfg(c.pa, c.thresh, c.mask);
      bam_handle h = bam_init(&cfg, nullptr);
      EXPECT_EQ(c.attached, h != 0) << std::hex << c.pa << " " << c.thresh;
      if (h) made.push_back(h);
    }
    // The second client widened the union: 0x2 | 0x4 enabled at the BAM.
    EXPECT_EQ(0x6u, hw_read32(kShared + 0x1C));
    for (bam_handle h : made) EXPECT_EQ(0u, bam_deinit(h, 1));
    EXPECT_EQ(0u, bam_deinit(first, 1));
    EXPECT_EQ(1u, bam_deinit(0, 1));
  });
}

TEST(BamDriver, RingHoldsFifoSizeOver8MinusOneAndARefusalWritesNothing) {
  in_kernel([] {
    with_tx_pipe(2, 2048, []([[maybe_unused]] bam_handle dev, bam_handle p, [[maybe_unused]] Fifo f) {
      hw_bam_stall(kPlain, 2, 1);
      EXPECT_EQ(255u, bam_pipe_getfreecount(p));
      for (uint32_t i = 0; i < 255; i++) ASSERT_EQ(0u, bam_pipe_transfer(p, 0x80100000u + i * 16, 16, 0, i)) << i;
      EXPECT_EQ(0u, bam_pipe_getfreecount(p));
      std::vector<uint8_t> before(f.va, f.va + 2048);
      hw_bam_pipe_stats st0{};
      hw_bam_pipe_stats_get(kPlain, 2, &st0);
      EXPECT_EQ(1u, bam_pipe_transfer(p, 0x80200000u, 16, 0, 999));
      hw_bam_pipe_stats st1{};
      hw_bam_pipe_stats_get(kPlain, 2, &st1);
      EXPECT_EQ(0, std::memcmp(before.data(), f.va, 2048));
      EXPECT_EQ(st0.doorbells, st1.doorbells);
      // Released, the model consumes all 255; a poll acknowledges them.
      hw_bam_stall(kPlain, 2, 0);
      EXPECT_EQ(0u, bam_pipe_poll(p, nullptr));
      EXPECT_EQ(255u, bam_pipe_getfreecount(p));
    });
  });
}

TEST(BamDriver, FlagsBecomeDescriptorBitsAndSelectTheEvent) {
  in_kernel([] {
    with_tx_pipe(1, 256, []([[maybe_unused]] bam_handle dev, bam_handle p, [[maybe_unused]] Fifo f) {
      struct Case {
        uint16_t flags;
        uint32_t word1_top;  // bits 24-31 of the second descriptor word
        uint32_t event;      // on a pipe with options 0x39
      };
      const Case cases[] = {{0x0C00, 0xC0, BAM_EVENT_EOT}, {0x0800, 0x80, BAM_EVENT_DESC_DONE},
                            {0x0400, 0x40, BAM_EVENT_EOT}, {0x0000, 0x00, 0}};
      uint32_t at = 0;
      for (const Case &k : cases) {
        g_events.clear();
        ASSERT_EQ(0u, bam_pipe_transfer(p, 0x80300000u, 100, k.flags, 0x1234));
        uint32_t w1;
        std::memcpy(&w1, f.va + at + 4, 4);
        EXPECT_EQ(k.word1_top, w1 >> 24) << std::hex << k.flags;
        EXPECT_EQ(100u, w1 & 0xFFFF);
        at += 8;
        bam_result_type r{};
        EXPECT_EQ(0u, bam_pipe_poll(p, &r));
        EXPECT_EQ(k.event, r.event) << std::hex << k.flags;
        if (k.event) {
          EXPECT_EQ(0x1234u, r.data.xfer.xfer_cb_data);
          EXPECT_EQ(0x55u, r.cb_data);
        }
      }
      // The delivery flag hands the event to the callback instead.
      ASSERT_EQ(0u, bam_pipe_transfer(p, 0x80300000u, 8, 0x0C00, 7));
      g_events.clear();
      bam_result_type r{};
      r.deliver = 1;
      EXPECT_EQ(BAM_POLL_DELIVERED, bam_pipe_poll(p, &r));
      EXPECT_EQ(0u, r.event);
      ASSERT_EQ(1u, g_events.size());
      EXPECT_EQ(7u, g_events[0].data.xfer.xfer_cb_data);
    });
  });
}

TEST(BamDriver, NoSubmitFlagLeavesTheDoorbellAloneUntilTheNextTransfer) {
  in_kernel([] {
    with_tx_pipe(0, 256, []([[maybe_unused]] bam_handle dev, bam_handle p, [[maybe_unused]] Fifo f) {
      hw_bam_pipe_stats s0{}, s1{}, s2{};
      hw_bam_pipe_stats_get(kPlain, 0, &s0);
      ASSERT_EQ(0u, bam_pipe_transfer(p, 0x80300000u, 10, 0x0808, 1));
      hw_bam_pipe_stats_get(kPlain, 0, &s1);
      EXPECT_EQ(s0.doorbells, s1.doorbells);
      EXPECT_EQ(s0.consumed, s1.consumed);
      ASSERT_EQ(0u, bam_pipe_transfer(p, 0x80300000u, 20, 0x0800, 2));
      hw_bam_pipe_stats_get(kPlain, 0, &s2);
      EXPECT_EQ(s0.doorbells + 1, s2.doorbells);
      EXPECT_EQ(s0.consumed + 2, s2.consumed);
      EXPECT_EQ(16u, hw_read32(kPlain + 0x13800));
    });
  });
}

TEST(BamDriver, RefusedFlagCombinationsWriteNothing) {
  in_kernel([] {
    with_tx_pipe(3, 256, []([[maybe_unused]] bam_handle dev, bam_handle p, [[maybe_unused]] Fifo f) {
      hw_bam_stall(kPlain, 3, 1);
      ASSERT_EQ(0u, bam_pipe_transfer(p, 0x80300000u, 10, 0, 0));  // a plain predecessor
      for (uint16_t flags : {uint16_t(0x080), uint16_t(0x100), uint16_t(0x490), uint16_t(0x090)})
        EXPECT_EQ(1u, bam_pipe_transfer(p, 0x80300000u, 10, flags, 0)) << std::hex << flags;
      EXPECT_EQ(30u, bam_pipe_getfreecount(p));  // one descriptor written in a 32-slot ring
    });
  });
}

TEST(BamDriver, ResetForgetsEveryPipeUntilItIsEnabledAgain) {
  in_kernel([] {
    with_tx_pipe(4, 256, []([[maybe_unused]] bam_handle dev, bam_handle p, [[maybe_unused]] Fifo f) {
      ASSERT_EQ(0u, bam_pipe_transfer(p, 0x80300000u, 10, 0x0C00, 1));
      hw_bam_pipe_stats before{};
      hw_bam_pipe_stats_get(kPlain, 4, &before);
      ASSERT_EQ(0u, bam_reset(dev));
      hw_bam_pipe_stats after{};
      hw_bam_pipe_stats_get(kPlain, 4, &after);
      EXPECT_GT(after.reset_pulses, before.reset_pulses);
      EXPECT_EQ(0u, hw_read32(kPlain + 0x13000 + 4 * 0x1000) & 2);
      bam_result_type r{};
      EXPECT_EQ(0u, bam_pipe_poll(p, &r));
      EXPECT_EQ(0u, r.event);  // the walk of an inactive pipe does nothing
      ASSERT_EQ(0u, bam_pipe_enable(p));
      EXPECT_EQ(2u, hw_read32(kPlain + 0x13000 + 4 * 0x1000) & 2);
      ASSERT_EQ(0u, bam_pipe_transfer(p, 0x80300000u, 10, 0x0C00, 9));
      EXPECT_EQ(0u, bam_pipe_poll(p, &r));
      EXPECT_EQ(uint32_t(BAM_EVENT_EOT), r.event);
      EXPECT_EQ(9u, r.data.xfer.xfer_cb_data);
    });
  });
}

// A transmitter that walks its pipe itself turns the completion sources
// off; what completes meanwhile only latches, the walk still delivers it,
// and turning them on again clears the latch so that only a later
// completion interrupts.
TEST(BamDriver, CompletionSourcesOffLeaveCompletionsToTheWalk) {
  in_kernel([] {
    with_tx_pipe(5, 256, []([[maybe_unused]] bam_handle dev, bam_handle p, [[maybe_unused]] Fifo f) {
      const uint32_t status = kPlain + 0x13010 + 5 * 0x1000, enable = kPlain + 0x13018 + 5 * 0x1000;
      const auto source = [] { return (hw_read32(kPlain + 0x3000) >> 5) & 1; };
      const uint32_t all = hw_read32(enable);
      EXPECT_EQ(0x21u, all & 0x21);
      ASSERT_EQ(0u, bam_pipe_done_irq(p, 0));
      EXPECT_EQ(all & ~0x21u, hw_read32(enable));  // the error source stays on
      ASSERT_EQ(0u, bam_pipe_transfer(p, 0x80300000u, 10, 0x0C00, 3));
      EXPECT_EQ(0x21u, hw_read32(status) & 0x21);
      EXPECT_EQ(0u, source());
      bam_result_type r{};
      EXPECT_EQ(0u, bam_pipe_poll(p, &r));
      EXPECT_EQ(uint32_t(BAM_EVENT_EOT), r.event);
      EXPECT_EQ(3u, r.data.xfer.xfer_cb_data);
      ASSERT_EQ(0u, bam_pipe_done_irq(p, 1));
      EXPECT_EQ(all, hw_read32(enable));
      EXPECT_EQ(0u, hw_read32(status) & 0x21);
      EXPECT_EQ(0u, source());
      ASSERT_EQ(0u, bam_pipe_transfer(p, 0x80300000u, 10, 0x0C00, 4));
      EXPECT_EQ(1u, source());
      // A pipe without a callback is not in interrupt mode: nothing to turn.
      bam_pipe_config_type c = sys_pipe(fifo(64), 64, BAM_DIR_CONSUMER);
      bam_handle polled = bam_pipe_init(dev, 2, &c, nullptr);
      ASSERT_NE(0u, polled);
      EXPECT_EQ(1u, bam_pipe_done_irq(polled, 0));
      EXPECT_EQ(0u, bam_pipe_deinit(polled));
    });
  });
}

TEST(BamHardware, VersionDecidesHowEnableIsReadAndExtensionWritesUpperBits) {
  in_kernel([] {
    struct Case {
      uint32_t version;
      uint32_t ctrl;     // control register
      uint32_t check;    // bamcore_check's result
    };
    // Version 8: the enable is control bit 1. Version 9: bit 31 of 0x300C,
    // which the model mirrors from control bit 1. Version 12: refused.
    const Case cases[] = {{8, 2, 0}, {8, 0, 1}, {9, 2, 0}, {9, 0, 1}, {12, 2, 1}, {19, 2, 0}};
    for (const Case &k : cases) {
      hw_bam_set_revision(kPlain, k.version);
      hw_write32(kPlain, k.ctrl);
      bam_core_info info{};
      EXPECT_EQ(k.check, bamcore_check(kPlain, &info, 0)) << k.version << " ctrl " << k.ctrl;
    }
    hw_bam_set_revision(kPlain, HW_BAM_REVISION_DEFAULT);
    hw_bam_set_addr_ext(kPlain, 1);
    hw_bam_write_log_clear(kPlain);
    bam_config_type c = dev_cfg(kPlain);
    bam_handle dev = bam_init(&c, nullptr);
    bam_handle p = tx_pipe(dev, 1, 64);
    std::vector<hw_bam_write> log(HW_BAM_WRITE_LOG);
    log.resize(hw_bam_write_log(kPlain, log.data(), HW_BAM_WRITE_LOG));
    int upper = 0;
    for (const hw_bam_write &w : log)
      if (w.offset == 0x14914 || w.offset == 0x14924 || w.offset == 0x14934) upper++;
    EXPECT_EQ(1, upper);  // system mode: the descriptor FIFO's upper bits only
    // Initialisation order: reset pulse, the 17-18 field, enable, threshold, configuration bits.
    std::vector<uint32_t> init;
    for (const hw_bam_write &w : log)
      if (w.offset == 0 || w.offset == 8 || w.offset == 0x7C) init.push_back(w.value);
    ASSERT_GE(init.size(), 6u);
    EXPECT_EQ(1u, init[0] & 1);
    EXPECT_EQ(0u, init[1] & 1);
    EXPECT_EQ(0x20000u, init[2] & 0x60000);
    EXPECT_EQ(2u, init[3] & 2);
    EXPECT_EQ(4096u, init[4]);
    EXPECT_EQ(0xFFFFF004u, init[5]);
    bam_pipe_deinit(p);
    bam_deinit(dev, 1);
    hw_bam_set_addr_ext(kPlain, 0);
  });
}

TEST(BamCoreDump, HeaderRecordsAndRefusals) {
  in_kernel([] {
    with_tx_pipe(2, 64, []([[maybe_unused]] bam_handle dev, bam_handle, [[maybe_unused]] Fifo f) {
      bam_info_type info{};
      ASSERT_EQ(0u, bam_get_info(dev, &info));
      EXPECT_EQ(6u, info.num_pipes);
      std::vector<uint8_t> out(4096, 0xEE);
      auto word = [&](uint32_t at) {
        uint32_t v;
        std::memcpy(&v, out.data() + at, 4);
        return v;
      };
      struct Case {
        uint32_t pipe_mask, size, result, pipe_records;
      };
      const Case cases[] = {
          {0x04, 4096, 0, 1},                // one pipe: header, BAM record, pipe record
          {0xC0, 4096, 0, 0},                // bits at and above the pipe count select nothing
          {0x05, 24 + 268 + 2 * 120 - 1, 3, 0},  // one byte short: refused, nothing written
          {0x00, 4096, 1, 0},                // an empty mask
      };
      for (const Case &k : cases) {
        std::fill(out.begin(), out.end(), 0xEE);
        bam_coredump_config_type d{};
        d.user_buffer = reinterpret_cast<uintptr_t>(out.data());
        d.buf_size = k.size;
        d.pipe_mask = k.pipe_mask;
        EXPECT_EQ(k.result, bam_core_dump(dev, &d)) << std::hex << k.pipe_mask;
        if (k.result != 0) {
          EXPECT_EQ(0xEEEEEEEEu, word(0));
          continue;
        }
        EXPECT_EQ(BAM_DUMP_HEADER_MAGIC, word(0));
        EXPECT_EQ(k.pipe_mask, word(4));
        EXPECT_EQ(24u, word(12));
        EXPECT_EQ(268u, word(16));
        EXPECT_EQ(120u, word(20));
        EXPECT_EQ(1u, word(24));
        EXPECT_EQ(kPlain, word(28));
        EXPECT_EQ(hw_read32(kPlain), word(32));
        EXPECT_EQ(HW_BAM_TESTBUS_WORD(0), word(24 + 19 * 4));
        EXPECT_EQ(HW_BAM_TESTBUS_WORD(47), word(24 + 66 * 4));
        EXPECT_EQ(47u, word(24 + 15 * 4));
        const uint32_t pipe_at = 24 + 268;
        if (k.pipe_records) {
          EXPECT_EQ(2u, word(pipe_at));
          EXPECT_EQ(2u, word(pipe_at + 4));
          EXPECT_EQ(hw_read32(kPlain + 0x15000), word(pipe_at + 8));
          EXPECT_EQ(0u, word(pipe_at + 24 * 4));  // no peer: no FIFO copy
          EXPECT_EQ((uint32_t)(uintptr_t)(out.data() + 24), word(pipe_at + 28 * 4));
        } else {
          EXPECT_EQ(0u, word(pipe_at));
        }
      }
      EXPECT_EQ(1u, bam_core_dump(0, nullptr));
    });
  });
}

TEST(BamOsal, TargetCountAndPipeOffsets) {
  in_kernel([] {
    EXPECT_EQ(6u, bam_tgt_config_count());
    EXPECT_EQ(6u, bam_tgt_config_count());
    EXPECT_EQ(0x13818u, bam_pipe_reg_offset(0));
    EXPECT_EQ(0x16818u, bam_pipe_reg_offset(3));
    bam_mem_region r{};
    r.pa = 0x05000000u;  // no shared-device mapping covers it
    bam_osal_mem_region_alloc(&r, 0x1000, kBamMapDevice);
    EXPECT_EQ(0u, r.valid);
    r.pa = kDmux;
    bam_osal_mem_region_alloc(&r, 0x1000, 2);
    EXPECT_EQ(0u, r.valid);
    bam_osal_mem_region_alloc(&r, 0x19000, kBamMapDevice);
    EXPECT_EQ(kBamMemValid, r.valid);
    EXPECT_EQ(0u, r.created);
  });
}

// The register routines on pipe 2 of the plain instance (execution
// environment 0): which bits each one moves and which it leaves.
TEST(BamCore, PipeRegisterRoutinesMoveOnlyTheirBits) {
  in_kernel([] {
    constexpr uint32_t n = 2, ctrl = kPlain + 0x13000 + n * 0x1000, irq_en = kPlain + 0x13018 + n * 0x1000,
                       src_mask = kPlain + 0x3004;
    hw_write32(src_mask, 1u << 5);
    struct Case {
      uint32_t options, want;
    } cases[] = {{0x3F, 0xFF}, {0, 0xC0}, {0xFFFFFFC1u, 0xC1}};
    for (const Case &c : cases) {
      SCOPED_TRACE(c.options);
      bamcore_pipe_setirqmode(kPlain, n, 0, 1, c.options);
      EXPECT_EQ(c.want, hw_read32(irq_en));
      EXPECT_EQ((1u << 5) | (1u << n), hw_read32(src_mask));
      bamcore_pipe_setirqmode(kPlain, n, 0, 0, c.options);
      EXPECT_EQ(0u, hw_read32(irq_en));
      EXPECT_EQ(1u << 5, hw_read32(src_mask));
    }
    hw_write32(ctrl, 0x2 | 0x8);
    bamcore_pipe_setctrlfield(kPlain, n, 0x1F);
    EXPECT_EQ(0x1F000Au, hw_read32(ctrl));
    bamcore_pipe_setctrlfield(kPlain, n, 3);
    EXPECT_EQ(0x3000Au, hw_read32(ctrl));
    EXPECT_EQ(1u, bamcore_pipe_isenabled(kPlain, n));
    bamcore_pipe_setirqmode(kPlain, n, 0, 1, 0x3F);
    bamcore_pipe_disable(kPlain, n, 0, 0);  // interrupts stay as they are
    EXPECT_EQ(0u, bamcore_pipe_isenabled(kPlain, n));
    EXPECT_EQ(0x30008u, hw_read32(ctrl));
    EXPECT_EQ(0xFFu, hw_read32(irq_en));
    bamcore_pipe_disable(kPlain, n, 1, 0);
    EXPECT_EQ(0u, hw_read32(irq_en));
    EXPECT_EQ(1u << 5, hw_read32(src_mask));
    // The BAM-level source: bit 31, and the mask into both mask registers.
    bamcore_setirqmode(kPlain, 0, 1, 0x1C);
    EXPECT_EQ((1u << 31) | (1u << 5), hw_read32(src_mask));
    EXPECT_EQ(0x1Cu, hw_read32(kPlain + 0x1C));
    bamcore_setirqmode(kPlain, 0, 0, 0);
    EXPECT_EQ(1u << 5, hw_read32(src_mask));
    EXPECT_EQ(0x1Cu, hw_read32(kPlain + 0x1C));
  });
}

// The client ring: an unset head and unlinked or stale nodes are refused
// without touching the ring.
TEST(BamCore, ClientListRefusesUnsetHeadsAndUnlinkedNodes) {
  bam_client head{}, a{}, b{};
  EXPECT_EQ(-1, bam_list_insert_head(&head, &a));
  EXPECT_EQ(nullptr, head.next);
  EXPECT_EQ(-1, bam_list_remove(&a));
  bam_list_init(&head);
  EXPECT_EQ(1, bam_list_empty(&head));
  ASSERT_EQ(0, bam_list_insert_head(&head, &a));
  ASSERT_EQ(0, bam_list_insert_head(&head, &b));
  EXPECT_EQ(&b, head.next);
  EXPECT_EQ(&a, head.prev);
  EXPECT_EQ(0, bam_list_remove(&b));
  EXPECT_EQ(-1, bam_list_remove(&b));  // already out
  EXPECT_EQ(&a, head.next);
  EXPECT_EQ(&head, a.next);
  bam_client stray{&a, nullptr, nullptr, {}, 0};
  EXPECT_EQ(-1, bam_list_remove(&stray));
  EXPECT_EQ(0, bam_list_remove(&a));
  EXPECT_EQ(1, bam_list_empty(&head));
}

}  // namespace
