// BAM transfer channels on the BAM model: one report per transfer whoever
// wins (completion or cancel), a failed pipe reset that leaves the channel
// failed, the length bound, and a set-up failure that keeps nothing.
// The instance has no interrupt: the test walks a pipe (bam_pipe_poll) to
// deliver its completions, so every step happens in the test's order.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "bam.h"
#include "bam_xfer.h"
#include "hw/bam.h"
#include "hw/hw.h"
#include "kernel_harness.h"
#include "memheap.h"
#include "zelt_mem.h"

namespace {

constexpr uint32_t kPlain = 0x06064000u;  // an owned instance of the target table
constexpr uint32_t kDevice = 7, kBadPipeDevice = 8, kBareDevice = 9;
constexpr uint32_t kRxPipe = 3, kTxPipe = 2;

// The owner's device configuration: kDevice has both pipe numbers,
// kBadPipeDevice names a pipe the instance does not have, kBareDevice has
// none.
uint32_t props(uint32_t dev, const char *name, uint32_t *out) {
  const bool rx = std::strcmp(name, "BamRxPipeNum") == 0, tx = std::strcmp(name, "BamTxPipeNum") == 0;
  if (!rx && !tx) return 0;
  if (dev == kDevice) *out = rx ? kRxPipe : kTxPipe;
  else if (dev == kBadPipeDevice) *out = 30;
  else return 0;
  return 1;
}

struct Calls {
  int rx = 0, tx = 0;
} g_calls;
void on_rx(void *) { g_calls.rx++; }
void on_tx(void *) { g_calls.tx++; }

uint32_t used_blocks() {
  mem_heap_stats st{};
  mem_heap_stats_get(mem_default_heap(), &st);
  return st.used_blocks;
}

// An attached instance and the context's two channels, taken down after.
struct Fixture {
  tal_dma_ctx ctx{kDevice, 0, nullptr, nullptr, props};
  uint8_t *buf = static_cast<uint8_t *>(zelt_calloc(1, 65536));
  uint32_t buf_pa = hw_phys_addr(buf);

  Fixture() {
    g_calls = {};
    bam_config_type c{};
    c.bam_pa = kPlain;
    ctx.bam = bam_init(&c, nullptr);
    const tal_dma_open_record rec{on_rx, on_tx, this};
    ctx.rx = bam_xfer_channel_open(&ctx, &rec, 1);
    ctx.tx = bam_xfer_channel_open(&ctx, &rec, 0);
  }
  ~Fixture() {
    bam_xfer_channel_destroy(ctx.rx);
    bam_xfer_channel_destroy(ctx.tx);
    bam_deinit(ctx.bam, 1);
    hw_bam_refuse_enable(kPlain, kRxPipe, 0);
    hw_bam_stall(kPlain, kTxPipe, 0);
    zelt_free(buf);
  }
  bam_xfer_request req(uint32_t len) { return {buf_pa, len, 0, 0, 0}; }
};

void in_kernel(const std::function<void()> &body) {
  hw_bam_add(kPlain, 0x19000, 71, 6);
  ASSERT_EQ(0, ktest::run_in_kernel([&] {
    bam_drv_init();
    body();
  }));
}

TEST(BamXfer, OpenReadsThePipeNumbersByNameAndRefusesWhatItCannotSetUp) {
  in_kernel([] {
    {
      Fixture f;
      ASSERT_NE(f.ctx.bam, 0u);
      ASSERT_NE(f.ctx.rx, nullptr);
      ASSERT_NE(f.ctx.tx, nullptr);
      EXPECT_EQ(bam_xfer_channel_pipe_num(f.ctx.rx), kRxPipe);
      EXPECT_EQ(bam_xfer_channel_pipe_num(f.ctx.tx), kTxPipe);
      EXPECT_EQ(std::string(bam_xfer_channel_name(f.ctx.rx)), "RX");
      EXPECT_EQ(std::string(bam_xfer_channel_name(f.ctx.tx)), "TX");
      // Nothing submitted yet: a cancel has nothing to report.
      EXPECT_EQ(tal_dma_rx_cancel(&f.ctx), 0);
      EXPECT_EQ(tal_dma_tx_cancel(&f.ctx), 0);
      EXPECT_EQ(g_calls.rx + g_calls.tx, 0);
    }
    // A set-up that fails, before the FIFO region (no pipe number) or
    // after it (the pipe does not exist), gives no channel and keeps no
    // heap block or region; destroying null does nothing.
    bam_config_type c{};
    c.bam_pa = kPlain;
    bam_handle bam = bam_init(&c, nullptr);
    ASSERT_NE(bam, 0u);
    for (uint32_t dev : {kBareDevice, kBadPipeDevice}) {
      SCOPED_TRACE(dev);
      tal_dma_ctx ctx{dev, bam, nullptr, nullptr, props};
      const tal_dma_open_record rec{on_rx, on_tx, nullptr};
      const uint32_t blocks = used_blocks(), regions = zelt_mem_region_count();
      EXPECT_EQ(bam_xfer_channel_open(&ctx, &rec, 1), nullptr);
      EXPECT_EQ(used_blocks(), blocks);
      EXPECT_EQ(zelt_mem_region_count(), regions);
    }
    bam_xfer_channel_destroy(nullptr);
    EXPECT_EQ(bam_deinit(bam, 1), 0u);
  });
}

// Who reports a transfer: the completion, then a cancel finds it done; a
// cancel, then a late completion (one already being walked when the
// cancel came) finds it done. Either way one callback, and the channel
// takes the next transfer.
TEST(BamXfer, CompletionAndCancelReportATransferOnce) {
  in_kernel([] {
    Fixture f;
    ASSERT_NE(f.ctx.tx, nullptr);

    // Transmit: the instance's far end takes every buffer.
    bam_xfer_request t = f.req(100);
    ASSERT_EQ(bam_xfer_submit(f.ctx.tx, &t), 0);
    EXPECT_EQ(bam_xfer_submit(f.ctx.tx, &t), -1) << "one transfer in flight";
    EXPECT_EQ(bam_pipe_poll(bam_xfer_channel_pipe(f.ctx.tx), nullptr), 0u);
    EXPECT_EQ(g_calls.tx, 1);
    EXPECT_EQ(t.finished, 1);
    EXPECT_EQ(t.failed, 0);
    EXPECT_EQ(t.moved, 100u);
    EXPECT_EQ(tal_dma_tx_cancel(&f.ctx), 0);
    EXPECT_EQ(g_calls.tx, 1) << "cancel after the completion calls nothing";

    // Receive: nothing arrives, so the transfer waits until cancelled.
    bam_xfer_request r = f.req(64);
    ASSERT_EQ(bam_xfer_submit(f.ctx.rx, &r), 0);
    EXPECT_EQ(hw_bam_rx_posted(kPlain, kRxPipe), 1u);
    EXPECT_EQ(tal_dma_rx_cancel(&f.ctx), 0);
    EXPECT_EQ(g_calls.rx, 1);
    EXPECT_EQ(r.finished, 1);
    EXPECT_EQ(r.failed, 0);
    EXPECT_EQ(r.moved, 0u);
    EXPECT_EQ(hw_bam_rx_posted(kPlain, kRxPipe), 0u) << "the pipe was reset";
    bam_xfer_complete(f.ctx.rx, 64, 0);
    EXPECT_EQ(g_calls.rx, 1) << "a completion after the cancel calls nothing";
    EXPECT_EQ(r.moved, 0u);

    // The reset pipe runs on: the next transfer fills and completes.
    bam_xfer_request r2 = f.req(8);
    ASSERT_EQ(bam_xfer_submit(f.ctx.rx, &r2), 0);
    int raise = 0;
    EXPECT_EQ(hw_bam_rx_stream(kPlain, kRxPipe, reinterpret_cast<const uint8_t *>("abcdefgh"), 8, 0, &raise), 8u);
    EXPECT_EQ(bam_pipe_poll(bam_xfer_channel_pipe(f.ctx.rx), nullptr), 0u);
    EXPECT_EQ(g_calls.rx, 2);
    EXPECT_EQ(r2.moved, 8u);
    EXPECT_EQ(std::memcmp(f.buf, "abcdefgh", 8), 0);
  });
}

TEST(BamXfer, FailedResetLeavesTheChannelFailed) {
  in_kernel([] {
    Fixture f;
    ASSERT_NE(f.ctx.rx, nullptr);
    bam_xfer_request r = f.req(64);
    ASSERT_EQ(bam_xfer_submit(f.ctx.rx, &r), 0);
    hw_bam_refuse_enable(kPlain, kRxPipe, 1);
    EXPECT_EQ(tal_dma_rx_cancel(&f.ctx), -1);
    EXPECT_EQ(g_calls.rx, 1);
    EXPECT_EQ(r.finished, 1);
    EXPECT_EQ(r.failed, 1);
    EXPECT_EQ(bam_xfer_channel_failed(f.ctx.rx), 1);
    hw_bam_refuse_enable(kPlain, kRxPipe, 0);
    bam_xfer_request again = f.req(64);
    EXPECT_EQ(bam_xfer_submit(f.ctx.rx, &again), -1);
    EXPECT_EQ(tal_dma_rx_cancel(&f.ctx), 0) << "nothing in flight to cancel";
    EXPECT_EQ(g_calls.rx, 1);

    // A transfer that completes with an error fails its channel too.
    bam_xfer_request t = f.req(16);
    hw_bam_stall(kPlain, kTxPipe, 1);
    ASSERT_EQ(bam_xfer_submit(f.ctx.tx, &t), 0);
    bam_result_type ev{};
    ev.cb_data = reinterpret_cast<uintptr_t>(f.ctx.tx);
    ev.event = BAM_EVENT_ERROR;
    bam_xfer_pipe_event_cb(ev);
    EXPECT_EQ(g_calls.tx, 1);
    EXPECT_EQ(t.failed, 1);
    EXPECT_EQ(t.moved, 0u);
    EXPECT_EQ(bam_xfer_submit(f.ctx.tx, &t), -1);
  });
}

TEST(BamXfer, LengthsPastSixteenBitsAreRefusedUnwritten) {
  in_kernel([] {
    Fixture f;
    ASSERT_NE(f.ctx.tx, nullptr);
    hw_bam_stall(kPlain, kTxPipe, 1);
    hw_bam_pipe_stats before{}, after{};
    hw_bam_pipe_stats_get(kPlain, kTxPipe, &before);
    const struct {
      uint32_t len;
      int32_t result;
    } cases[] = {{65536, -1}, {0xFFFFFFFFu, -1}, {65535, 0}};
    for (const auto &c : cases) {
      SCOPED_TRACE(c.len);
      bam_xfer_request t = f.req(c.len);
      EXPECT_EQ(bam_xfer_submit(f.ctx.tx, &t), c.result);
    }
    hw_bam_pipe_stats_get(kPlain, kTxPipe, &after);
    EXPECT_EQ(after.doorbells, before.doorbells + 1) << "only the 65,535-byte transfer reached the pipe";
  });
}

}  // namespace
