// The multiplexer's side of the BAM driver: the BAM towards the modem, one
// transmit and one receive pipe in system mode with descriptor memory from
// shared memory, the count of buffers in flight on each, cache maintenance
// around every transfer, and the pipes' completion callbacks into the core.
// Every hardware error stops the system.
//
// Each pipe mutex guards that pipe's buf_cnt and status and serialises
// transfers, enable and disable on it; the reset takes both, transmit
// first. Pipe callbacks run in the driver's deferred-service thread, or in
// a transmitter's thread when it reaps the transmit pipe itself, and
// release the pipe mutex before calling the core.
//
// Reaping: the far end usually takes a transmit buffer while its doorbell
// is written, so a transmitter that walks the pipe right afterwards
// completes its own buffer and nothing needs the interrupt, whose service
// would take the CPU from the transmitter for each frame. The completion
// interrupt is turned off by a reap that leaves nothing in flight and on
// again, under the pipe mutex, by a reap that leaves buffers in flight or
// by a submit whose submitter will not reap; so a buffer in flight always
// has either the interrupt or a reap still to come.
//
// Receive scheduling: a received frame is worked on (multiplexer, client,
// the IP stack's copy) in the thread that takes its completion. The BAM's
// deferred service runs at interrupt level, above the watchdog task and
// every service task, and a modem that keeps the receive buffers full would
// keep it there for good. So the interrupt level takes a short burst only:
// once it has taken kRxIrqBudget frames within one kernel tick, the
// receive pipe's completion interrupt goes off and a work-loop service
// polls the pipe, one walk (at most the posted buffers) a pass, queued
// again behind the other work-loop services while frames remain. The pass
// that finds the pipe empty turns the interrupt on again (and walks once
// more for what completed before it was on). A flood thus runs at the work
// loop's priority, below the tasks that must keep their deadlines; the
// modem waits for buffers meanwhile, and nothing is dropped.
#include <atomic>
#include <cstring>

#include "bam.h"
#include "bam_dmux_internal.h"
#include "dsr.h"
#include "hw/bam.h"
#include "hw/hw.h"
#include "rtos/rtos.h"
#include "zelt_mem.h"

namespace {

constexpr uint32_t kBamIrqMask = 6;  // BAM-level 0x02 and 0x04: error event 7
constexpr uint32_t kSumThreshold = 4096;
constexpr uint32_t kPipeOptions = BAM_O_DESC_DONE | BAM_O_OUT_OF_DESC | BAM_O_ERROR | BAM_O_EOT;  // 0x39
constexpr uint32_t kDescFifoBytes = 2048;
constexpr uint32_t kEventThreshold = 16;
constexpr uint16_t kTransferFlags = BAM_IOVEC_FLAG_INT | BAM_IOVEC_FLAG_EOT;  // 0x0C00
constexpr uint32_t kRxIrqBudget = kBdxMaxBufs;   // frames per tick at interrupt level
// A poll pass runs under the priority of the IP stack's main task
// ("netmain") as its preemption threshold, so that the task takes the
// pass's packets in one wake-up instead of preempting for each one.
constexpr uint32_t kRxPassThreshold = 37;

struct Pipe {
  bam_handle handle;
  bam_pipe_config_type cfg;
  bam_callback_type cb;
  zelt_mutex_t mutex;
  BdxDir dir;
  uint32_t pipe_num;
  uint16_t max_bufs;
  uint16_t buf_cnt;
  uint8_t status;
};

bam_handle g_bam;
Pipe g_pipes[2];

Pipe &pipe_of(BdxDir d) { return g_pipes[static_cast<uint32_t>(d)]; }

// The receive pipe's scheduling (see the head of the file). `polling` is
// set while the completion interrupt is off and the poll owns the pipe;
// the burst counts the frames the interrupt level took since `burst_start`.
struct RxSched {
  dsr_obj *poll = nullptr;
  std::atomic<bool> polling{false};
  std::atomic<uint32_t> burst{0};
  std::atomic<uint64_t> burst_start{0};
  std::atomic<uint32_t> polled{0};    // frames the work loop took
  std::atomic<uint32_t> handoffs{0};  // times the interrupt level handed the pipe over
} g_rx;

// A receive completion about to be worked on: counted, and the burst that
// reaches its budget hands the pipe to the work loop.
void rx_account() {
  if (g_rx.polling.load(std::memory_order_acquire)) {
    g_rx.polled.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const uint64_t now = hw_clock_now();
  if (now - g_rx.burst_start.load(std::memory_order_relaxed) >= hw::kCounterTicksPerMs * 10) {
    g_rx.burst_start.store(now, std::memory_order_relaxed);
    g_rx.burst.store(0, std::memory_order_relaxed);
  }
  if (g_rx.burst.fetch_add(1, std::memory_order_relaxed) + 1 < kRxIrqBudget) return;
  if (g_rx.polling.exchange(true, std::memory_order_acq_rel)) return;
  g_rx.handoffs.fetch_add(1, std::memory_order_relaxed);
  // Inside the deferred service's walk this edits the saved enables, which
  // the service writes back when the walk is done.
  bam_pipe_done_irq(pipe_of(BdxDir::kRx).handle, 0);
  dsr_enqueue(g_rx.poll, 0);
}

void rx_poll(dsr_obj *, uintptr_t, uintptr_t) {
  const bam_handle h = pipe_of(BdxDir::kRx).handle;
  // One walk takes at most the buffers posted to the pipe.
  rtos_thread *self = rtos_thread_identify();
  uint32_t threshold = 0, ignored = 0;
  rtos_thread_preemption_change(self, kRxPassThreshold, &threshold);
  const uint32_t taken = bam_pipe_walk(h);
  rtos_thread_preemption_change(self, threshold, &ignored);
  if (taken != 0) {
    dsr_enqueue(g_rx.poll, 0);
    return;
  }
  // Drained: the interrupt level takes the pipe back. Turning the interrupt
  // on clears the completions latched before, so one more walk takes those;
  // frames it finds count as the next burst, which may hand the pipe over
  // again.
  g_rx.burst.store(0, std::memory_order_relaxed);
  g_rx.burst_start.store(hw_clock_now(), std::memory_order_relaxed);
  g_rx.polling.store(false, std::memory_order_release);
  bam_pipe_done_irq(h, 1);
  bam_pipe_walk(h);
}

void dev_cb(bam_result_type r) {
  BDX_FATAL(BDX_FILE_IFACE, "FATAL:BAM:%d:0x%X: BAM TX error! event=%d, status=0x%08X, address=0x%08X, data=0x%08X, bus_ctrls=0x%08X.",
            (int)r.event, r.data.error.status, r.data.error.address, r.data.error.data, r.data.error.bus_ctrls);
}

void pipe_cb(BdxDir dir, bam_result_type r) {
  Pipe &p = pipe_of(dir);
  const bool tx = dir == BdxDir::kTx;
  if (r.event == BAM_EVENT_ERROR) {
    if (tx)
      BDX_FATAL(BDX_FILE_IFACE, "FATAL:BAM:%d:0x%X: BAM TX error! status=0x%08X, address=0x%08X, data=0x%08X, bus_ctrls=0x%08X.",
                r.data.error.status, r.data.error.address, r.data.error.data, r.data.error.bus_ctrls);
    BDX_FATAL(BDX_FILE_IFACE, "FATAL:BAM:%d:0x%X: BAM RX error! status=0x%08X, address=0x%08X, data=0x%08X, bus_ctrls=0x%08X.",
              r.data.error.status, r.data.error.address, r.data.error.data, r.data.error.bus_ctrls);
  }
  if (r.event != BAM_EVENT_EOT) {
    if (tx) BDX_DBG("BAM:%d:0x%X: TX done callback unhandled event=%d.", (int)r.event);
    else BDX_DBG("BAM:%d:0x%X: RX callback unhandled event=%d.", (int)r.event);
    return;
  }
  const uint32_t pa = r.data.xfer.iovec_addr;
  const uint16_t size = (uint16_t)(r.data.xfer.iovec_size_flags & 0xFFFF);
  void *desc = reinterpret_cast<void *>(r.data.xfer.xfer_cb_data);
  if (tx) BDX_DBG("BAM:%d:0x%X: TX done, buf_pa=0x%08X, buf_size=%d, priv=0x%08X.", pa, (int)size, bdx_p(desc));
  else BDX_DBG("BAM:%d:0x%X: RX done, buf_pa=0x%08X, buf_size=%d, priv=0x%08X.", pa, (int)size, bdx_p(desc));
  {
    zelt_pimutex_guard g(p.mutex);
    if (p.buf_cnt == 0 || p.buf_cnt > p.max_bufs) {
      if (tx)
        BDX_FATAL(BDX_FILE_IFACE, "FATAL:BAM:%d:0x%X: TX buf_cnt has invalid value. buf_cnt=%d, max_bufs=%d.",
                  (int)p.buf_cnt, (int)p.max_bufs);
      BDX_FATAL(BDX_FILE_IFACE, "FATAL:BAM:%d:0x%X: RX buf_cnt has invalid value. buf_cnt=%d, max_bufs=%d.",
                (int)p.buf_cnt, (int)p.max_bufs);
    }
    p.buf_cnt--;
  }
  if (tx) {
    bam_dmux_tx_complete(pa, size, desc);
    return;
  }
  rx_account();
  bam_dmux_rx_complete(pa, size, desc);
}

void tx_cb(bam_result_type r) { pipe_cb(BdxDir::kTx, r); }
void rx_cb(bam_result_type r) { pipe_cb(BdxDir::kRx, r); }

void bam_dmux_pipe_init(BdxDir dir, uint32_t num) {
  Pipe &p = pipe_of(dir);
  std::memset(&p, 0, sizeof p);
  p.dir = dir;
  p.pipe_num = num;
  p.max_bufs = kBdxMaxBufs;
  zelt_pimutex_init(&p.mutex);
  p.cfg.options = kPipeOptions;
  p.cfg.dir = dir == BdxDir::kTx ? BAM_DIR_CONSUMER : BAM_DIR_PRODUCER;
  p.cfg.mode = BAM_MODE_SYSTEM;
  p.cfg.desc_size = kDescFifoBytes;
  p.cfg.evt_thresh = kEventThreshold;
  p.cfg.desc_base_va = reinterpret_cast<uintptr_t>(bdx_desc_mem_alloc(kDescFifoBytes, &p.cfg.desc_base_pa));
  p.cb = {dir == BdxDir::kTx ? tx_cb : rx_cb, 0};
  p.handle = bam_pipe_init(g_bam, num, &p.cfg, &p.cb);
  if (p.handle == 0) BDX_FATAL(BDX_FILE_IFACE, "FATAL:BAM:%d:0x%X: bam_pipe_init is failed! direction=%d.", (int)dir);
  const uint32_t ret = bam_pipe_setirqmode(p.handle, 1, kPipeOptions);
  if (ret != 0) BDX_FATAL(BDX_FILE_IFACE, "FATAL:BAM:%d:0x%X: bam_pipe_setirqmode is failed! status=%d.", (int)ret);
}

void pipe_enable(Pipe &p, bool on) {
  if (on) BDX_INFO("INFO:BAM:%d:0x%X: BAM Pipe enabling dir=%d, status=%d.", (int)p.dir, (int)p.status);
  else BDX_INFO("INFO:BAM:%d:0x%X: BAM Pipe disabling dir=%d, status=%d.", (int)p.dir, (int)p.status);
  {
    zelt_pimutex_guard g(p.mutex);
    const uint32_t ret = on ? bam_pipe_enable(p.handle) : bam_pipe_disable(p.handle);
    if (ret != 0) {
      if (on) BDX_FATAL(BDX_FILE_IFACE, "FATAL:BAM:%d:0x%X: Pipe enable failed!, dir=%d, ret=%d.", (int)p.dir, (int)ret);
      BDX_FATAL(BDX_FILE_IFACE, "FATAL:BAM:%d:0x%X: Pipe disable failed!, dir=%d, ret=%d.", (int)p.dir, (int)ret);
    }
    p.buf_cnt = 0;
    p.status = on ? 1 : 0;
  }
  if (on) BDX_INFO("INFO:BAM:%d:0x%X: BAM Pipe enabling done dir=%d ", (int)p.dir);
  else BDX_INFO("INFO:BAM:%d:0x%X: BAM Pipe disabling done dir=%d.", (int)p.dir);
}

}  // namespace

extern "C" {

void bdx_bam_init(void) {
  bam_config_type c{};
  c.bam_pa = HW_BAM_DMUX_BASE;
  c.bam_irq = HW_BAM_DMUX_IRQ;
  c.bam_irq_mask = kBamIrqMask;
  c.sum_thresh = kSumThreshold;
  bam_callback_type cb{dev_cb, 0};
  g_bam = bam_init(&c, &cb);
  if (g_bam == 0) BDX_FATAL(BDX_FILE_IFACE, "FATAL:BAM:%d:0x%X: bam_init is failed!");
}

void bdx_pipes_init(void) {
  // Once per boot, as the pipes: the service lives in this boot's heap.
  g_rx.poll = nullptr;
  g_rx.polling.store(false);
  g_rx.burst.store(0);
  g_rx.polled.store(0);
  g_rx.handoffs.store(0);
  if (dsr_create(&g_rx.poll, rx_poll, 0, DSR_PRIORITY_LOW, DSR_CLASS_WORKLOOP) != 1)
    BDX_FATAL(BDX_FILE_IFACE, "FATAL:BAM:%d:0x%X: Receive poll service creation failed!");
  bam_dmux_pipe_init(BdxDir::kTx, kBdxTxPipe);
  bam_dmux_pipe_init(BdxDir::kRx, kBdxRxPipe);
}

void bdx_pipes_enable(void) {
  pipe_enable(pipe_of(BdxDir::kTx), true);
  pipe_enable(pipe_of(BdxDir::kRx), true);
}

void bdx_pipes_disable(void) {
  pipe_enable(pipe_of(BdxDir::kTx), false);
  pipe_enable(pipe_of(BdxDir::kRx), false);
}

void bdx_bam_reset(void) {
  BDX_INFO("INFO:BAM:%d:0x%X: BAM Reseting.");
  uint32_t ret;
  {
    zelt_pimutex_guard gt(pipe_of(BdxDir::kTx).mutex);
    zelt_pimutex_guard gr(pipe_of(BdxDir::kRx).mutex);
    ret = bam_reset(g_bam);
  }
  if (ret != 0) BDX_FATAL(BDX_FILE_IFACE, "FATAL:BAM:%d:0x%X: bam_reset is failed!, ret=%d.", (int)ret);
  BDX_INFO("INFO:BAM:%d:0x%X: BAM Reset done.");
}

int bdx_buf_submit(BdxDir dir, void *va, uint32_t pa, uint32_t len, void *desc, bool reaped) {
  if (va == nullptr || pa == 0 || len == 0)
    BDX_FATAL(BDX_FILE_IFACE, "FATAL:BAM:%d:0x%X: Invalid valid args!, buf_va=0x%08X, buf_pa=0x%08X, buf_len=%d.", bdx_p(va),
              pa, (int)len);
  Pipe &p = pipe_of(dir);
  zelt_pimutex_guard g(p.mutex);
  if (!p.status) {
    BDX_INFO("WRN:BAM:%d:0x%X: Trying to submit the buffer on disabled pipe dir=%d.", (int)dir);
    return 0;
  }
  if (p.buf_cnt > p.max_bufs) {
    BDX_INFO("WRN:BAM:%d:0x%X: buf_cnt is not valid! buf_cnt is more max_bufs max_bufs=%d, buf_cnt=%d, dir=%d.",
             (int)p.max_bufs, (int)p.buf_cnt, (int)dir);
    return 0;
  }
  if (p.buf_cnt == p.max_bufs) {
    BDX_DBG("BAM:%d:0x%X: No space for new buffer descriptor in descriptor FIFO.");
    return 0;
  }
  if (dir == BdxDir::kTx && !reaped) bam_pipe_done_irq(p.handle, 1);
  const int cret = zelt_mem_cache_clean(reinterpret_cast<uintptr_t>(va), len, 2, 1);
  if (cret != 0)
    BDX_FATAL(BDX_FILE_OS, "FATAL:OS:%d:0x%X: zelt_mem_cache_clean cache flush failed!, vaddr=0x%08X, size=%d, ret=%d.",
              bdx_p(va), (int)len, cret);
  const uint32_t ret = bam_pipe_transfer(p.handle, pa, (uint16_t)len, kTransferFlags, reinterpret_cast<uintptr_t>(desc));
  if (ret != 0)
    BDX_FATAL(BDX_FILE_IFACE, "FATAL:BAM:%d:0x%X: Pipe transfer failed(%d)!, buf_va=0x%08X, buf_pa=0x%08X, buf_len=%d, dir=%d, priv=0x%08X.",
              (int)ret, bdx_p(va), pa, (int)len, (int)dir, bdx_p(desc));
  p.buf_cnt++;
  return 1;
}

void bdx_tx_reap(void) {
  Pipe &p = pipe_of(BdxDir::kTx);
  // A second walk after turning the interrupt on takes what completed
  // before it was on (turning it on clears the latched completions).
  for (int pass = 0; pass < 2; pass++) {
    bam_pipe_poll(p.handle, nullptr);
    bool in_flight;
    {
      zelt_pimutex_guard g(p.mutex);
      if (!p.status) return;
      in_flight = p.buf_cnt != 0;
      bam_pipe_done_irq(p.handle, in_flight ? 1 : 0);
    }
    if (!in_flight) return;
  }
}

void bdx_rx_sched_stats(uint32_t *polled, uint32_t *handoffs) {
  *polled = g_rx.polled.load(std::memory_order_relaxed);
  *handoffs = g_rx.handoffs.load(std::memory_order_relaxed);
}

void bdx_rx_drain(void) {
  const bam_handle h = pipe_of(BdxDir::kRx).handle;
  if (h != 0) bam_pipe_poll(h, nullptr);
}

void bdx_cache_invalidate(void *va, uint32_t len) {
  const int ret = zelt_mem_cache_clean(reinterpret_cast<uintptr_t>(va), len, 1, 1);
  if (ret != 0)
    BDX_FATAL(BDX_FILE_OS, "FATAL:OS:%d:0x%X: zelt_mem_cache_clean cache invalidate failed!, vaddr=0x%08X, size=%d, ret=%d.",
              bdx_p(va), (int)len, ret);
}

}  // extern "C"
