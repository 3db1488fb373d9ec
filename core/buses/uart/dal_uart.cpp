// Hardware UART driver: FIFO-mode reception into four 2,048-byte buffers,
// transmission from one 2,048-byte buffer, power states and line events.
//
// Interrupts: the handler only takes the controller's interrupt status,
// masks what it took (the deferred handler unmasks it when serviced), and
// queues the deferred handler, which services the bits in the order stale,
// receive watermark, transmit watermark, transmit ready, break start, then
// receive-line activity and break end. Client callbacks are called from the
// deferred handler with no lock of the device held.
//
// Receive buffers cycle empty, filling (index widx), complete (ridx up to
// widx), read; when the buffer after a completed one still holds unread
// data, reception pauses (rx_full) and the controller's automatic RFR holds
// the far end back, so nothing is lost while the client is slow. While
// paused, widx names the oldest unread buffer: nothing may be drained into
// it (that would put new bytes ahead of older ones in the later buffers),
// so the FIFO keeps its bytes, and a stale timeout taken meanwhile is
// served once the client frees a buffer. A buffer
// completes when it is full, at the stale interrupt (the line went quiet),
// and at a watermark interrupt while the client is not behind, so a byte
// reaches the client within a watermark or a stale timeout of arriving.
//
// DMA mode (a device configured with DMA whose BAM channels open, see
// bam_xfer.h): the receive channel has one transfer in flight, into buffer
// widx, and the core writes bytes off the wire straight into it; the
// transfer completes when it is full or when the stale interrupt flushes
// it, and its completion (in the BAM driver's deferred service) takes the
// buffer up and submits the next transfer at once, so the gap between two
// transfers is one callback, which the FIFO covers. While the client has
// read every completed buffer, transfers hold about a millisecond of the
// line (64 bytes at most), so on continuous input a byte waits less than it
// would for a FIFO-mode watermark, and a line typed behind others (a host
// that typed before the port opened) is not held behind a buffer's worth of
// them; a client that falls behind gets 512-byte transfers. With
// every buffer held by the client no transfer is in flight, the FIFO fills
// and the automatic RFR holds the far end back: flow control follows
// buffer availability. Transmission hands the 2,048-byte buffer to the
// transmit channel as one transfer; the core feeds it into its FIFO and
// raises transmit-ready when the last byte is in, and the write ends once
// both that and the channel's report have come.
#include <cstring>
#include <numeric>

#include "dal_uart_internal.h"
#include "hw/hw.h"
#include "hw/uart.h"
#include "memheap.h"
#include "uart_board.h"
#include "uart_clock.h"
#include "uart_irq.h"
#include "uart_log.h"
#include "uart_regs.h"
#include "zelt_boot.h"
#include "zelt_mem.h"

using uart_dal::UART_CTRL_CTS_FLOW;
using uart_dal::UART_CTRL_LOOPBACK;
using uart_dal::UART_CTRL_RX_EN;
using uart_dal::UART_CTRL_TX_EN;
using uart_dal::imr_update;
using uart_dal::one_hot4;
using uart_dal::set_baud_rate;
using uart_dal::set_rts_hw;

namespace {

constexpr uint32_t kRxWatermarkMargin = 16;  // watermark = FIFO size - 16
constexpr uint32_t kRfrMargin = 4;           // automatic RFR at FIFO size - 4
constexpr uint32_t kStaleChars = 4;
constexpr uint32_t kCoreClockDefaultHz = 1000000;
constexpr uint32_t kSleepPollMs = 1;
constexpr uint32_t kSleepWaitMs = 500;
constexpr uint32_t kSleepBitPeriods = 50;
constexpr uint64_t kTicksPerMs = hw::kCounterTicksPerMs;
constexpr uint32_t kRxInts = UART_IRQ_RX_LEVEL | UART_IRQ_RX_STALE;
constexpr uint32_t kTxInts = UART_IRQ_TX_LEVEL | UART_IRQ_TX_READY;
// The transfer length while the client keeps up: on continuous input a
// byte reaches it within about a millisecond of line time, at most 64
// character times (0.7 ms at 921600; 12 characters at 115200, where 64
// would hold a line typed behind others 5.6 ms).
constexpr uint32_t kDmaShortTransfer = 64;
constexpr uint32_t kDmaShortTransferUs = 1000;
// The transfer length once the client is behind: fewer completions while
// it catches up, and a transfer posted then holds back at most 512
// characters once it has (a posted transfer cannot be shortened).
constexpr uint32_t kDmaLongTransfer = 512;

// The open device of each controller: a second device on the same
// controller would take its interrupt and registers from the first.
std::atomic<uart_device *> g_claims[HW_UART_COUNT];
// The devices of the last boot lived in its heap: no controller is claimed
// at a new boot.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  for (auto &c : g_claims) c.store(nullptr);
});

std::atomic<uart_device *> *claim_of(const uart_device *d) {
  for (uint32_t i = 0; i < HW_UART_COUNT; i++)
    if (d->base == HW_UART0_BASE + i * HW_UART_WINDOW_BYTES) return &g_claims[i];
  return nullptr;
}

using Lock = zelt_pimutex_guard;

const uart_regs_ops &R = uart_regs();
constexpr uint32_t kDmaRxTx = HW_UART_DMA_RX | HW_UART_DMA_TX;

// Queues the deferred handler: the line entry's routine while the port
// holds an interrupt record, else the device's own.
void defer_service(uart_device *d) {
  if (uart_interrupt_record *r = d->irq_rec)
    uart_interrupt_defer(&r->entries[kUartLineEntry], 0);
  else
    dsr_enqueue(d->dpc, 0);
}

void uart_isr(uintptr_t arg) {
  auto *d = reinterpret_cast<uart_device *>(arg);
  const uint32_t bits = R.irq(&d->regs) & d->imr;
  if (!bits) return;
  d->imr &= ~bits;
  R.irq_mask(&d->regs, bits);
  // Latched bits are taken (level bits stay masked). The stale bit stays
  // until the deferred handler has read the transfer it froze.
  if (bits & (UART_IRQ_TX_READY | UART_IRQ_TX_EMPTY)) R.reset_tx_ready_irq(&d->regs);
  if (bits & UART_IRQ_CTS_CHANGE) R.reset_cts_irq(&d->regs);
  if (bits & (UART_IRQ_RX_BREAK_START | UART_IRQ_RX_BREAK_END | UART_IRQ_RX_EDGE)) R.reset_break_irq(&d->regs);
  d->pending.fetch_or(bits);
  defer_service(d);
}

void clock_enable(uart_device *d) {
  uart_dal::ctrl_update(d, UART_CTRL_RX_EN | (d->tx_gated ? 0 : UART_CTRL_TX_EN), 0);
}

// The clock record and the running core clock (and the bus-interface
// clock when it is managed). A board without a clock driver leaves the
// controller on its fixed input clock.
bool clocks_open(uart_device *d) {
  d->clk = nullptr;
  if (!d->clock_props) return true;
  uart_clock_record *r = nullptr;
  const int rc = uart_clock_setup(&r, d->clock_props);
  if (rc == -2) return true;
  if (rc != 0) {
    uart_log_1(UART_LOG_SRC_CONFIG, __LINE__, d->cfg.device_id);  // open_devices: failed
    return false;
  }
  if (r->reset_clock) DalClock_ResetClock(r->clock, r->core_clock, 0);
  // A core clock not yet given a frequency starts at 1 MHz; the baud-rate
  // step moves it from there.
  if (!r->core_configured) {
    uint32_t got = 0;
    if (DalClock_SetClockFrequency(r->clock, r->core_clock, kCoreClockDefaultHz, CLOCK_FREQUENCY_HZ_EXACT, &got) ==
        CLOCK_SUCCESS)
      r->core_configured = true;
  }
  if (DalClock_EnableClock(r->clock, r->core_clock) != CLOCK_SUCCESS ||
      (r->pclk && DalClock_EnableClock(r->clock, r->pclk) != CLOCK_SUCCESS)) {
    uart_clock_teardown(r);
    return false;
  }
  d->clk = r;
  return true;
}

void clocks_close(uart_device *d) {
  uart_clock_record *r = d->clk;
  if (!r) return;
  DalClock_DisableClock(r->clock, r->core_clock);
  if (r->pclk) DalClock_DisableClock(r->clock, r->pclk);
  d->clk = nullptr;
  uart_clock_teardown(r);
}

void clock_disable(uart_device *d) { uart_dal::ctrl_update(d, 0, UART_CTRL_RX_EN | UART_CTRL_TX_EN); }

constexpr uint32_t kCrystalHz = 19200000;

// ---- receive ----------------------------------------------------------------

uint32_t phys_of(const void *p) {
  const uint32_t pa = zelt_lookup_physaddr(reinterpret_cast<uintptr_t>(p));
  return pa ? pa : hw_phys_addr(p);
}

void rx_serve_deferred_stale(uart_device *d);

// The short transfer at the line's rate (10 bit times a character), in
// whole words.
uint32_t short_transfer(const uart_device *d) {
  const uint32_t rate = d->baud ? d->baud : 115200;
  const uint64_t chars = ((uint64_t)rate * kDmaShortTransferUs / 10 / 1000000 + 3) & ~3ull;
  return chars < 4 ? 4 : chars > kDmaShortTransfer ? kDmaShortTransfer : (uint32_t)chars;
}

// Submits the receive transfer into buffer widx when none is in flight
// and that buffer is free. `fresh` buffers just completed and not yet
// offered to the client do not count as the client being behind. Caller
// holds the receive lock.
void dma_receive(uart_device *d, uint32_t fresh = 0) {
  uart_dma &ch = d->dma_ch;
  if (d->rx_halted || d->power != UART_POWER_FULL) return;
  if (!ch.rx_posted && !d->rx_full && !d->rxb[d->widx].fill) {
    const uint32_t unread = (d->widx + UART_RX_BUFFERS - d->ridx) % UART_RX_BUFFERS;
    ch.rx_req = {phys_of(d->rxb[d->widx].data), unread <= fresh ? short_transfer(d) : kDmaLongTransfer, 0, 0, 0};
    if (bam_xfer_submit(ch.ctx.rx, &ch.rx_req) == 0)
      ch.rx_posted = true;
    else
      uart_log_2(UART_LOG_SRC_DEBUG, __LINE__, d->cfg.device_id, d->widx);
  }
  // Also after a halt, whose transfer stayed in flight: the stale
  // interrupt ends it once bytes come.
  imr_update(d, UART_IRQ_RX_STALE, 0);
  if (ch.rx_posted) rx_serve_deferred_stale(d);
}

// Programs the receive watermark for the next chunk of the filling buffer:
// a FIFO's worth less the margin, or the room the buffer has left. Caller
// holds the receive lock.
void receive_chunk(uart_device *d) {
  const uint32_t room = UART_BUFFER_BYTES - d->rxb[d->widx].fill;
  uint32_t chunk = d->rx_fifo_size - kRxWatermarkMargin;
  if (room < chunk) chunk = room;
  chunk &= ~3u;  // the watermark counts words
  R.set_wm2(&d->regs, chunk ? chunk : 4);
}

// Caller holds the receive lock.
void rx_transfer_start(uart_device *d) {
  if (d->dma) {
    dma_receive(d);
    return;
  }
  if (d->rx_halted || d->rx_full || d->power != UART_POWER_FULL) return;
  receive_chunk(d);
  imr_update(d, kRxInts, 0);
}

// The line went quiet while reception was paused: the deferred handler
// serves that stale timeout now, as if it had just come. Caller holds the
// receive lock.
void rx_serve_deferred_stale(uart_device *d) {
  if (!d->rx_stale_deferred || d->rx_halted) return;
  if (d->dma ? d->dma_ch.rx_posted == 0 : d->rx_full) return;
  d->rx_stale_deferred = false;
  d->pending.fetch_or(UART_IRQ_RX_STALE);
  defer_service(d);
}

// Moves what the FIFO holds into the filling buffer: the whole words of
// the current transfer and, once the stale event has frozen it, its last
// bytes (the short word the controller pushed). A tail is read only whole
// with the short word it came in: a word split across buffers would lose
// its other bytes. The transfer ends (the stale bit is reset) once all its
// bytes are in. Caller holds the receive lock.
void rx_drain_fifo(uart_device *d) {
  uart_rx_buffer &b = d->rxb[d->widx];
  const uint32_t room = UART_BUFFER_BYTES - b.fill;
  const bool stale = (R.raw_irq(&d->regs) & UART_IRQ_RX_STALE) != 0;
  const uint32_t snap = R.read_bc(&d->regs);
  const uint32_t left = snap > d->rx_seen ? snap - d->rx_seen : 0;
  uint32_t n = stale && left <= room ? left : (left < room ? left : room) & ~3u;
  const uint32_t got = n ? R.receive(&d->regs, b.data + b.fill, n) : 0;
  b.fill += got;
  d->rx_seen += got;
  // A FIFO that held less than its snapshot (bytes lost to an overrun)
  // ends the transfer too.
  if (stale && (d->rx_seen >= snap || got < n)) {
    R.reset_stale_irq(&d->regs);
    d->rx_seen = 0;
  }
}

// Takes the controller's error status into the counters; returns whether
// a receive error was seen. Caller holds the receive lock.
bool check_rx_error(uart_device *d) {
  bool error = false;
  const uint32_t sr = R.status(&d->regs);
  if (sr & (UART_ST_OVERRUN | UART_ST_PAR_FRAME)) {
    if (sr & UART_ST_OVERRUN) {
      d->overruns++;
      d->err_bits |= UART_STATUS_OVERRUN;
    }
    if (sr & UART_ST_PAR_FRAME) d->err_bits |= UART_STATUS_PAR_FRAME;
    R.reset_error(&d->regs);
    error = true;
  }
  return error;
}

// Completes the filling buffer; returns whether a receive error was seen.
// Caller holds the receive lock.
bool rx_transfer_complete(uart_device *d) {
  imr_update(d, 0, kRxInts);
  const bool error = check_rx_error(d);
  if (d->rxb[d->widx].fill) {
    d->widx = (d->widx + 1) % UART_RX_BUFFERS;
    if (d->rxb[d->widx].fill) d->rx_full = true;  // reception pauses
  }
  rx_transfer_start(d);
  return error;
}

// Takes the reported receive transfer into its buffer and submits the
// next; returns whether a buffer went up, and in *error whether a receive
// error was seen. The core ends a transfer early only with bytes in it.
// Caller holds the receive lock.
bool service_rx_dma(uart_device *d, bool *error) {
  uart_dma &ch = d->dma_ch;
  if (!ch.rx_posted || !ch.rx_req.finished) return false;
  ch.rx_posted = false;
  if (ch.rx_req.failed) {
    // The channel refuses every transfer from now on: reception over DMA
    // has stopped until the port is reopened.
    uart_log_1(UART_LOG_SRC_DEBUG, __LINE__, d->cfg.device_id);
    *error = true;
    return true;
  }
  const uint32_t n = ch.rx_req.moved;
  if (check_rx_error(d)) *error = true;
  if (n) {
    d->rxb[d->widx].fill = n;
    d->rxb[d->widx].read = 0;
    d->widx = (d->widx + 1) % UART_RX_BUFFERS;
    if (d->rxb[d->widx].fill) d->rx_full = true;  // reception pauses: the FIFO holds the far end back
  }
  dma_receive(d, n ? 1 : 0);
  return n > 0 || *error;
}

void notify_rxdata_available(uart_device *d, bool error);

// The channels' callbacks. The receive side runs from the BAM driver's
// deferred service (a transfer completed) and serves the buffer at once,
// so it reaches the client without a second hand-off to the deferred
// handler; a cancel reports only at close, after the device is marked
// closed, and then nothing is served. The transmit side may run from a
// cancel under the transmit lock, so it takes no lock.
void dma_rx_cb(void *arg) {
  auto *d = static_cast<uart_device *>(arg);
  struct Active {
    std::atomic<uint32_t> &n;
    explicit Active(std::atomic<uint32_t> &c) : n(c) { n.fetch_add(1); }
    ~Active() { n.fetch_sub(1); }
  } active(d->dma_ch.dma_cb_active);
  if (!d->open) return;
  bool error = false, done;
  {
    Lock g(&d->rx_lock);
    done = service_rx_dma(d, &error);
  }
  if (done) notify_rxdata_available(d, error);
}

void dma_tx_cb(void *arg) {
  auto *d = static_cast<uart_device *>(arg);
  const bool failed = d->dma_ch.tx_req.failed != 0;
  if (failed) uart_log_1(UART_LOG_SRC_DEBUG, __LINE__, d->cfg.device_id);
  d->dma_ch.tx_reported.store(true);
  // Transmit-ready came first, or will never come for a buffer the
  // channel dropped: the deferred handler ends the write now.
  if (d->dma_ch.tx_ready_wait.exchange(false) || failed) {
    d->pending.fetch_or(UART_IRQ_TX_READY);
    defer_service(d);
  }
}

// Whether the write's transmit transfer has been reported, so that
// transmit-ready ends it; if not, the report ends it (dma_tx_cb). Caller
// holds the transmit lock.
bool dma_tx_reported(uart_device *d) {
  uart_dma &ch = d->dma_ch;
  ch.tx_ready_wait.store(true);
  return ch.tx_reported.load() && ch.tx_ready_wait.exchange(false);
}

// Ends the posted receive transfer with the bytes it holds.
void dma_rx_flush(uart_device *d) { R.rx_flush(&d->regs); }

// The board's device configuration, read by property name.
uint32_t dma_prop(uint32_t device_id, const char *name, uint32_t *out) {
  return uart_board::prop_u32(device_id, name, out) ? 1 : 0;
}

void dma_close(uart_device *d) {
  uart_dma &ch = d->dma_ch;
  R.write_misc(&d->regs, 0);
  bam_xfer_channel_destroy(ch.ctx.rx);
  bam_xfer_channel_destroy(ch.ctx.tx);
  if (ch.ctx.bam) bam_deinit(ch.ctx.bam, 1);
  ch.ctx.rx = ch.ctx.tx = nullptr;
  ch.ctx.bam = 0;
  ch.rx_posted = false;
  d->dma = false;
}

// Attaches the device's BAM, opens its receive and transmit channels and
// switches the core to DMA; false (FIFO mode) when the board gives the
// device no BAM or a step fails.
bool dma_open(uart_device *d) {
  uart_dma &ch = d->dma_ch;
  ch.ctx = {d->cfg.device_id, 0, nullptr, nullptr, dma_prop};
  uint32_t base = 0, irq = 0;
  if (!dma_prop(d->cfg.device_id, "BamBase", &base) || !base) return false;
  dma_prop(d->cfg.device_id, "BamIrq", &irq);
  bam_drv_init();
  bam_config_type bc{};
  bc.bam_pa = base;
  bc.bam_irq = irq;
  ch.ctx.bam = bam_init(&bc, nullptr);
  const tal_dma_open_record rec{dma_rx_cb, dma_tx_cb, d};
  if (ch.ctx.bam) ch.ctx.rx = bam_xfer_channel_open(&ch.ctx, &rec, 1);
  if (ch.ctx.rx) ch.ctx.tx = bam_xfer_channel_open(&ch.ctx, &rec, 0);
  if (!ch.ctx.tx) {
    uart_log_1(UART_LOG_SRC_DEBUG, __LINE__, d->cfg.device_id);
    dma_close(d);
    return false;
  }
  ch.rx_posted = false;
  ch.tx_reported.store(true);
  ch.tx_ready_wait.store(false);
  R.write_misc(&d->regs, kDmaRxTx);
  d->dma = true;
  return true;
}

void notify_rxdata_available(uart_device *d, bool error) {
  if (error && d->cfg.line_event_cb) d->cfg.line_event_cb(d->cfg.client_ctx, UART_EVENT_RX_ERROR);
  if (d->cfg.rx_data_cb) d->cfg.rx_data_cb(d->cfg.client_ctx);
}

// Stops reception; bytes already in the FIFO are kept in the buffers (in
// the FIFO while reception is paused).
void halt_rx_path(uart_device *d) {
  Lock g(&d->rx_lock);
  imr_update(d, 0, kRxInts);
  if (d->dma) {
    // The partly filled buffer completes; the deferred handler takes it.
    dma_rx_flush(d);
  } else if (!d->rx_full) {
    rx_drain_fifo(d);
    if (d->rxb[d->widx].fill) rx_transfer_complete(d);
  }
  imr_update(d, 0, kRxInts);
  d->rx_halted = true;
}

// ---- transmit ---------------------------------------------------------------

// Caller holds the transmit lock.
void transmit_chunk(uart_device *d) {
  const uint32_t taken = R.transmit(&d->regs, d->txp, d->tx_left);
  d->txp += taken;
  d->tx_left -= taken;
  imr_update(d, d->tx_left ? uint32_t{UART_IRQ_TX_LEVEL} : 0, d->tx_left ? 0 : uint32_t{UART_IRQ_TX_LEVEL});
}

// Hands the transmit buffer's first n bytes to the transmit channel;
// false when the channel refuses them. Caller holds the transmit lock.
bool dma_transmit(uart_device *d, uint32_t n) {
  uart_dma &ch = d->dma_ch;
  d->tx_left = 0;  // the channel takes the whole buffer
  ch.tx_req = {phys_of(d->txbuf), n, 0, 0, 0};
  ch.tx_reported.store(false);
  ch.tx_ready_wait.store(false);
  if (bam_xfer_submit(ch.ctx.tx, &ch.tx_req) == 0) return true;
  ch.tx_reported.store(true);
  return false;
}

// Caller holds the transmit lock.
void halt_tx_path(uart_device *d) {
  imr_update(d, 0, kTxInts);
  if (d->dma && d->write_in_flight && !d->dma_ch.tx_reported.load() && tal_dma_tx_cancel(&d->dma_ch.ctx) != 0)
    uart_log_1(UART_LOG_SRC_DEBUG, __LINE__, d->cfg.device_id);  // dma_tx_purge: failed to flush TX DMA channel
  R.reset_tx(&d->regs);
  d->txp = d->txbuf;
  d->tx_left = 0;
  d->write_in_flight = false;
}

// ---- deferred handler -------------------------------------------------------

// FIFO mode, the line went quiet: the bytes so far complete the filling
// buffer. Returns whether a buffer completed, and in *error whether a
// receive error was seen. Caller holds the receive lock.
bool service_rx_stale(uart_device *d, bool *error) {
  // A byte that came after the stale event belongs to the next transfer
  // and arms a new timeout when the drain resets the stale bit.
  rx_drain_fifo(d);
  if (d->rxb[d->widx].fill) {
    *error = rx_transfer_complete(d);
    return true;
  }
  rx_transfer_start(d);
  return false;
}

// FIFO mode, the receive watermark was reached. Same results as above.
bool service_rx_watermark(uart_device *d, bool *error) {
  rx_drain_fifo(d);
  // A full buffer goes up; so does a partial one while the client has
  // read every earlier buffer, so that on continuous input a byte waits
  // at most one watermark's worth of character times. A client that
  // falls behind gets whole buffers again.
  const bool caught_up = d->ridx == d->widx && !d->rx_full;
  if (UART_BUFFER_BYTES - d->rxb[d->widx].fill < 4 || caught_up) {
    *error = rx_transfer_complete(d);
    return true;
  }
  rx_transfer_start(d);
  return false;
}

// A line break started: watch for its end. Returns the line event.
uint32_t service_rx_break_start(uart_device *d) {
  d->in_break = 1;
  imr_update(d, UART_IRQ_RX_BREAK_END, 0);
  return UART_EVENT_BREAK_START;
}

void uart_dpc(dsr_obj *, uintptr_t ctx, uintptr_t) {
  auto *d = reinterpret_cast<uart_device *>(ctx);
  const uint32_t bits = d->pending.exchange(0);
  if (!d->open) return;
  bool rx_done = false, rx_err = false, tx_done = false;
  if (d->dma) {
    bool flushed = false;
    {
      Lock g(&d->rx_lock);
      if (bits & UART_IRQ_RX_STALE) {
        // The line went quiet: end the transfer with what it holds. Bytes
        // still in the FIFO had no posted room (the pipe may have filled
        // its transfers before their completions were taken): the flush is
        // served again once new buffers are posted and have taken them.
        R.reset_stale_irq(&d->regs);
        flushed = d->dma_ch.rx_posted && !d->rx_halted;
        if (flushed) dma_rx_flush(d);
        if (!flushed || (R.status(&d->regs) & UART_ST_RX_READY)) d->rx_stale_deferred = true;
        imr_update(d, UART_IRQ_RX_STALE, 0);
      }
    }
  } else {
    Lock g(&d->rx_lock);
    if (d->rx_full || d->rx_halted) {
      // Interrupts taken before reception paused: the FIFO keeps its bytes.
      if (bits & UART_IRQ_RX_STALE) d->rx_stale_deferred = true;
    } else if (bits & UART_IRQ_RX_STALE) {
      rx_done = service_rx_stale(d, &rx_err);
    } else if (bits & UART_IRQ_RX_LEVEL) {
      rx_done = service_rx_watermark(d, &rx_err);
    }
  }
  {
    Lock g(&d->tx_lock);
    if ((bits & UART_IRQ_TX_LEVEL) && d->write_in_flight) transmit_chunk(d);
    if ((bits & UART_IRQ_TX_READY) && d->write_in_flight) {
      if (d->tx_left) {
        imr_update(d, UART_IRQ_TX_READY, 0);
      } else if (d->dma && !dma_tx_reported(d)) {
        // The channel has not reported the buffer yet: its report ends
        // the write.
      } else {
        d->write_in_flight = false;
        tx_done = true;
      }
    }
  }
  if (rx_done) notify_rxdata_available(d, rx_err);
  if (tx_done) {
    if (d->cfg.tx_done_cb) d->cfg.tx_done_cb(d->cfg.client_ctx);
    if (d->cfg.line_event_cb) d->cfg.line_event_cb(d->cfg.client_ctx, UART_EVENT_TX_COMPLETE);
  }
  uint32_t events = 0;
  if (bits & UART_IRQ_RX_BREAK_START) events |= service_rx_break_start(d);
  if (bits & UART_IRQ_RX_BREAK_END) {
    d->in_break = 0;
    events |= UART_EVENT_BREAK_END;
    imr_update(d, UART_IRQ_RX_BREAK_START, 0);
  }
  if ((bits & UART_IRQ_RX_EDGE) && d->power != UART_POWER_FULL) events |= UART_EVENT_RX_ACTIVITY;
  if (events && d->cfg.line_event_cb) d->cfg.line_event_cb(d->cfg.client_ctx, events);
  if ((bits & UART_IRQ_CTS_CHANGE) && d->cts_evt_cb) {
    imr_update(d, UART_IRQ_CTS_CHANGE, 0);
    d->cts_evt_cb((R.status(&d->regs) & UART_ST_CTS) ? 1 : 0);
  }
}

// Line-break detection while awake: report break start and end.
void evaluate_break(uart_device *d) {
  if (!d->detect_brk || d->power != UART_POWER_FULL) return;
  const bool now = (R.status(&d->regs) & UART_ST_RX_BREAK) != 0;
  d->in_break = now;
  R.reset_break_irq(&d->regs);
  imr_update(d, now ? UART_IRQ_RX_BREAK_END : UART_IRQ_RX_BREAK_START,
             now ? UART_IRQ_RX_BREAK_START : UART_IRQ_RX_BREAK_END);
}

void halt_line_detection(uart_device *d) {
  imr_update(d, 0, UART_IRQ_RX_BREAK_START | UART_IRQ_RX_BREAK_END | UART_IRQ_RX_EDGE);
}

void arm_rx_edge(uart_device *d) {
  R.reset_break_irq(&d->regs);
  imr_update(d, UART_IRQ_RX_EDGE, 0);
}

void sleep_ms(uint32_t ms) { zelt_sleep_timetick((uint64_t)ms * kTicksPerMs); }

// Waits for the transmitter to finish, then stops reception. false when the
// transmitter did not finish within 500 ms.
bool prepare_for_sleep(uart_device *d) {
  d->sleep_pending = true;
  for (uint32_t waited = 0;; waited += kSleepPollMs) {
    bool idle;
    {
      Lock g(&d->tx_lock);
      idle = !d->write_in_flight && (R.status(&d->regs) & UART_ST_TX_EMPTY);
    }
    if (idle) break;
    if (waited >= kSleepWaitMs) {
      d->sleep_pending = false;
      return false;
    }
    sleep_ms(kSleepPollMs);
  }
  set_rts_hw(d, UART_RTS_DEASSERTED);
  uint32_t rate = d->baud ? d->baud : 115200;
  uint32_t ms = (kSleepBitPeriods * 1000 + rate - 1) / rate;
  sleep_ms(ms ? ms : 1);
  halt_rx_path(d);
  return true;
}

// A receive-pipe callback that started before the device was marked
// closed finishes first: the pipes' mutexes go with them. Waits up to
// 500 ms; the caller holds no lock of the device, so the callback cannot
// be waiting for it.
void dma_rx_wait_for_idle(uart_device *d) {
  for (uint32_t waited = 0; d->dma_ch.dma_cb_active.load() && waited < kSleepWaitMs; waited += kSleepPollMs)
    sleep_ms(kSleepPollMs);
}

void resume_from_sleep(uart_device *d) {
  {
    Lock g(&d->rx_lock);
    d->rx_halted = false;
    rx_transfer_start(d);
    rx_serve_deferred_stale(d);
  }
  set_rts_hw(d, d->rts_control);
  d->sleep_pending = false;
  evaluate_break(d);
}

// The transmit buffer and the four receive buffers; false when one
// cannot be had (those that could are left for the caller to free).
bool allocate_buffers(uart_device *d) {
  d->txbuf = static_cast<uint8_t *>(zelt_malloc(UART_BUFFER_BYTES));
  bool ok = d->txbuf != nullptr;
  for (auto &b : d->rxb) {
    b = {static_cast<uint8_t *>(zelt_malloc(UART_BUFFER_BYTES)), 0, 0};
    ok = ok && b.data;
  }
  return ok;
}

// An interrupt entry's deferred routine: the device's deferred service.
void uart_entry_dpc(dsr_obj *, uintptr_t ctx, uintptr_t) {
  const auto *e = reinterpret_cast<const uart_interrupt_entry *>(ctx);
  if (e->arg) uart_dpc(nullptr, e->arg, 0);
}

// A platform record's set-up result: 0 keeps the record; -2 (the board
// has no device for it) leaves the port without one; anything else fails
// the open.
bool record_made(uart_device *d, int rc) {
  if (rc == 0 || rc == -2) return true;
  uart_log_1(UART_LOG_SRC_CONFIG, __LINE__, d->cfg.device_id);  // open_devices: failed
  return false;
}

// The interrupt record (the interrupt controller and the GPIO interrupt
// controller opened for the port). Without it the handler goes to the
// kernel's table.
bool interrupts_open(uart_device *d) {
  d->irq_rec = nullptr;
  return record_made(d, uart_interrupt_setup(&d->irq_rec, d->cfg.device_id, uart_entry_dpc));
}

// The pin record: the port's named pins claimed from the pin controller.
// Without it the pins stay as they are.
bool pins_open(uart_device *d) {
  d->pins = nullptr;
  return record_made(d, uart_pins_setup(&d->pins, d->cfg.device_id, d->pin_props));
}

void pins_close(uart_device *d) {
  uart_pin_record *r = d->pins;
  d->pins = nullptr;
  uart_pins_teardown(r);
}

void interrupts_close(uart_device *d) {
  uart_interrupt_record *r = d->irq_rec;
  d->irq_rec = nullptr;
  uart_interrupt_teardown(r);
}

bool register_isr_for_uart(uart_device *d) {
  if (d->irq_rec)
    return uart_interrupt_register(&d->irq_rec->entries[kUartLineEntry], d->irq, uart_isr, reinterpret_cast<uintptr_t>(d)) == 0;
  rtos_isr_install(d->irq, uart_isr, reinterpret_cast<uintptr_t>(d));
  hw_intc_enable(d->irq, 1);
  return true;
}

void deregister_isr_for_uart(uart_device *d) {
  if (d->irq_rec) {
    uart_interrupt_deregister(&d->irq_rec->entries[kUartLineEntry]);
    return;
  }
  hw_intc_enable(d->irq, 0);
  rtos_isr_install(d->irq, nullptr, 0);
}

// Open of a closed device (power state off): buffers, controller set-up,
// interrupt, full power and reception. UART_ERROR undoes what was done.
uint32_t mu_open(uart_device *d, const uart_open_config *c) {
  if (!one_hot4(c->parity_mask) || !one_hot4(c->bits_mask) || !one_hot4(c->stop_mask) ||
      c->rts_control > UART_RTS_AUTO)
    return UART_ERROR;
  std::atomic<uart_device *> *claim = claim_of(d);
  uart_device *none = nullptr;
  if (claim && !claim->compare_exchange_strong(none, d)) {
    uart_log_1(UART_LOG_SRC_CONFIG, __LINE__, d->cfg.device_id);
    return UART_ERROR;  // another device has this controller open
  }
  d->in_break = 0;
  d->rx_halted = d->tx_halted = d->sleep_pending = false;
  d->overruns = d->err_bits = 0;
  bool ok = allocate_buffers(d);
  d->widx = d->ridx = 0;
  d->rx_full = d->rx_stale_deferred = false;
  d->write_in_flight = false;
  d->tx_left = 0;
  d->txp = d->txbuf;
  if (ok && !interrupts_open(d)) ok = false;
  if (ok && !pins_open(d)) ok = false;
  if (ok && !clocks_open(d)) ok = false;
  if (ok && set_baud_rate(d, c->baud_rate) != UART_SUCCESS) ok = false;
  // The line is registered masked (no interrupt bit enabled until the
  // set-up below): a port whose line cannot be had does not open.
  if (ok) imr_update(d, 0, ~0u);
  if (ok && !register_isr_for_uart(d)) {
    uart_log_1(UART_LOG_SRC_CONFIG, __LINE__, d->cfg.device_id);  // open_devices: failed
    ok = false;
  }
  if (!ok) {
    interrupts_close(d);
    pins_close(d);
    clocks_close(d);
    zelt_free(d->txbuf);
    d->txbuf = nullptr;
    for (auto &b : d->rxb) {
      zelt_free(b.data);
      b.data = nullptr;
    }
    if (claim) claim->store(nullptr);
    return UART_ERROR;
  }
  DalUart_SetCharFormat(d, c->parity_mask, c->bits_mask, c->stop_mask);
  d->cts_control = c->cts_control;
  d->rts_control = c->rts_control;
  {
    Lock g(&d->ctrl_lock);
    uart_regs_handle *h = &d->regs;
    // The FIFO memory is split in half between the two directions.
    R.set_tx_depth(h, (R.tx_fifo_bytes(h) + R.rx_fifo_bytes(h)) / 2);
    d->rx_fifo_size = R.rx_fifo_bytes(h);
    d->tx_fifo_size = R.tx_fifo_bytes(h);
    R.set_flow_level(h, d->rx_fifo_size - kRfrMargin);
    R.set_stale(h, kStaleChars);
    // Refill at half the transmit FIFO: the deferred handler then has half
    // a FIFO of character times to push more before the line goes idle.
    R.set_wm1(h, d->tx_fifo_size / 2);
    d->imr = 0;
    d->cts_evt_cb = nullptr;
    R.irq_mask(h, ~0u);
    R.reset_rx(h);
    R.reset_tx(h);
    R.reset_error(h);
    R.reset_stale_irq(h);
    R.reset_break_irq(h);
    R.reset_tx_ready_irq(h);
    R.reset_cts_irq(h);
    d->rx_seen = 0;
    d->ctrl = c->cts_control == 1 ? UART_CTRL_CTS_FLOW : 0;
    R.rx_enable(h, false);
    R.tx_enable(h, false);
    R.flow_enable_b(h, c->cts_control == 1);
    R.format_bits_7_10(h, false);
  }
  if (d->cfg.dma) dma_open(d);
  d->open = true;
  d->power = UART_POWER_FULL;
  clock_enable(d);
  {
    Lock g(&d->rx_lock);
    rx_transfer_start(d);
  }
  // The line's pins to the controller's function; the control lines then
  // set up the pins they drive and read themselves.
  if (uart_pins_enable(d->pins) != 0) uart_log_1(UART_LOG_SRC_CONFIG, __LINE__, d->cfg.device_id);
  uart_dal::uart_control_lines_init(d);
  set_rts_hw(d, d->rts_control);
  evaluate_break(d);
  return UART_SUCCESS;
}

// The device's settings from its board properties.
void get_properties(uart_device *d, const uart_board::DeviceProps *p) {
  d->clock_props = p->clock;
  d->pin_props = p->pins;
  d->irq = p->irq;
  d->detect_brk = p->detect_brk;
  // On variants 1 to 9 the third UART runs without its flow-control pins.
  const uint32_t v = uart_hw_variant();
  d->flow_pins = p->flow_pins && !(d->cfg.device_id == 0x2001002 && v >= 1 && v <= 9);
}

// The controller's registers are reached at their physical base.
void map_hardware(uart_device *d, const uart_board::DeviceProps *p) {
  d->base = p->uart_base;
  d->regs = {d, d->base, UART_REGS_OK};
}

}  // namespace

namespace uart_dal {

bool one_hot4(uint32_t m) { return m == 1 || m == 2 || m == 4 || m == 8; }

void imr_update(uart_device *d, uint32_t set, uint32_t clear) {
  // The interrupt handler masks bits too: keep the read-modify-write whole.
  const uint32_t old = rtos_interrupt_control(RTOS_INT_DISABLE);
  d->imr = (d->imr | set) & ~clear;
  if (set) R.irq_unmask(&d->regs, set);
  if (clear) R.irq_mask(&d->regs, clear);
  rtos_interrupt_control(old);
}

void set_rts_hw(uart_device *d, uint32_t control) {
  Lock g(&d->ctrl_lock);
  R.auto_rfr(&d->regs, control == UART_RTS_AUTO);
  if (control != UART_RTS_AUTO) R.rfr(&d->regs, control == UART_RTS_ASSERTED);
}

// The core clock is set before the divider: the controller takes its
// input clock when the divider is written.
uint32_t set_baud_rate(uart_device *d, uint32_t rate) {
  const uart_rate *e = uart_regs_rate(rate);
  if (!e) return UART_ERROR;
  Lock g(&d->ctrl_lock);
  if (d->clk) {
    // The core clock as the crystal times num x 16 / den.
    const uint32_t k = std::gcd(e->clock_hz, kCrystalHz);
    if (uart_clock_set_rate(d->clk, e->clock_hz, e->clock_hz / k, kCrystalHz / k * 16) != 0) return UART_ERROR;
  } else if (e->clock_hz != HW_UART_FIXED_CLOCK_HZ) {
    return UART_ERROR;  // the fixed input clock does not reach the rate
  }
  d->regs.error = UART_REGS_OK;
  R.set_baud(&d->regs, rate);
  if (d->regs.error != UART_REGS_OK) return UART_ERROR;
  d->baud = rate;
  return UART_SUCCESS;
}

void ctrl_update(uart_device *d, uint32_t set, uint32_t clear) {
  Lock g(&d->ctrl_lock);
  const uint32_t old = d->ctrl;
  d->ctrl = (d->ctrl | set) & ~clear;
  const uint32_t changed = old ^ d->ctrl;
  uart_regs_handle *h = &d->regs;
  if (changed & UART_CTRL_CTS_FLOW) R.flow_enable_b(h, d->ctrl & UART_CTRL_CTS_FLOW);
  if (changed & UART_CTRL_LOOPBACK) R.format_bits_7_10(h, d->ctrl & UART_CTRL_LOOPBACK);
  if (changed & UART_CTRL_RX_EN) R.rx_enable(h, d->ctrl & UART_CTRL_RX_EN);
  if (changed & UART_CTRL_TX_EN) R.tx_enable(h, d->ctrl & UART_CTRL_TX_EN);
}

void tx_gate_apply(uart_device *d) {
  const bool gated = d->dtr_monitor && !(d->dtr_permission && d->cts_permission);
  d->tx_gated = gated;
  if (d->power != UART_POWER_FULL) return;
  if (gated)
    ctrl_update(d, 0, UART_CTRL_TX_EN);
  else
    ctrl_update(d, UART_CTRL_TX_EN, 0);
}

}  // namespace uart_dal

extern "C" {

uart_device *uart_device_init(const uart_device_config *cfg) {
  if (!cfg || cfg->controller_type > 1) return nullptr;
  const uart_board::DeviceProps *p = uart_board::device_props(cfg->device_id);
  if (!p || !p->uart_base) return nullptr;
  auto *d = static_cast<uart_device *>(zelt_calloc(1, sizeof(uart_device)));
  if (!d) return nullptr;
  new (&d->pending) std::atomic<uint32_t>(0);
  new (&d->dma_ch.dma_cb_active) std::atomic<uint32_t>(0);
  new (&d->dma_ch.tx_reported) std::atomic<bool>(true);
  new (&d->dma_ch.tx_ready_wait) std::atomic<bool>(false);
  d->cfg = *cfg;
  d->power = UART_POWER_OFF;
  get_properties(d, p);
  map_hardware(d, p);
  d->dtr_level = uart_dal::kDtrNotSampled;
  d->dtr_permission = d->cts_permission = 1;
  bool ok = zelt_pimutex_init(&d->tx_lock) == 0 && zelt_pimutex_init(&d->rx_lock) == 0 &&
            zelt_pimutex_init(&d->ctrl_lock) == 0 &&
            dsr_create(&d->dpc, uart_dpc, reinterpret_cast<uintptr_t>(d), DSR_PRIORITY_HIGH,
                       DSR_CLASS_ISR) == 1;
  if (ok && uart_dal::ctrl_task_register(d) != 0) ok = false;
  if (!ok) {
    DalUart_DeInit(d);
    return nullptr;
  }
  return d;
}

void DalUart_DeInit(uart_device *d) {
  if (!d) return;
  if (d->open) DalUart_Close(d);
  uart_dal::ctrl_task_unregister(d);
  if (d->dpc) dsr_object_destroy(d->dpc);
  zelt_pimutex_destroy(&d->tx_lock);
  zelt_pimutex_destroy(&d->rx_lock);
  zelt_pimutex_destroy(&d->ctrl_lock);
  zelt_free(d);
}

uint32_t DalUart_Open(uart_device *d, const uart_open_config *c) {
  if (!d || !c || d->open) return UART_ERROR;
  return mu_open(d, c);
}

void DalUart_Close(uart_device *d) {
  if (!d || !d->open) return;
  halt_line_detection(d);
  if (d->power == UART_POWER_FULL) {
    halt_rx_path(d);
    Lock g(&d->tx_lock);
    halt_tx_path(d);
  }
  d->open = false;
  imr_update(d, 0, ~0u);
  deregister_isr_for_uart(d);
  set_rts_hw(d, UART_RTS_DEASSERTED);
  uart_dal::ctrl_lines_close(d);
  clock_disable(d);
  interrupts_close(d);
  pins_close(d);
  clocks_close(d);
  if (d->dma) {
    dma_rx_wait_for_idle(d);
    // A receive transfer still in flight (the line was idle at the halt)
    // is taken back before its channel goes.
    if (d->dma_ch.rx_posted && tal_dma_rx_cancel(&d->dma_ch.ctx) != 0)
      uart_log_1(UART_LOG_SRC_DEBUG, __LINE__, d->cfg.device_id);  // dma_rx_purge: failed to flush RX DMA channel
    dma_close(d);
  }
  {
    Lock g(&d->tx_lock);
    zelt_free(d->txbuf);
    d->txbuf = nullptr;
    d->txp = nullptr;
  }
  {
    Lock g(&d->rx_lock);
    for (auto &b : d->rxb) {
      zelt_free(b.data);
      b = {nullptr, 0, 0};
    }
  }
  d->power = UART_POWER_OFF;
  if (std::atomic<uart_device *> *claim = claim_of(d)) {
    uart_device *self = d;
    claim->compare_exchange_strong(self, nullptr);
  }
}

uint32_t DalUart_Read(uart_device *d, uint8_t *buf, uint32_t len, uint32_t *bytes_read,
                      uint32_t *overruns) {
  if (!d || !bytes_read || (!buf && len)) return UART_ERROR;
  *bytes_read = 0;
  if (!d->open) return UART_ERROR;
  Lock g(&d->rx_lock);
  if (overruns) *overruns = d->overruns;
  d->overruns = 0;
  uint32_t got = 0;
  while (got < len && (d->ridx != d->widx || d->rx_full)) {
    uart_rx_buffer &b = d->rxb[d->ridx];
    uint32_t n = b.fill - b.read;
    if (n > len - got) n = len - got;
    memcpy(buf + got, b.data + b.read, n);
    b.read += n;
    got += n;
    if (b.read == b.fill) {
      b.fill = b.read = 0;
      d->ridx = (d->ridx + 1) % UART_RX_BUFFERS;
      if (d->rx_full) {
        d->rx_full = false;
        rx_transfer_start(d);
        rx_serve_deferred_stale(d);
      } else if (d->dma) {
        dma_receive(d);
      }
    }
  }
  *bytes_read = got;
  return UART_SUCCESS;
}

uint32_t DalUart_Write(uart_device *d, const uint8_t *data, uint32_t len, uint32_t *accepted) {
  if (!d || !data || !accepted) return UART_ERROR;
  *accepted = 0;
  Lock g(&d->tx_lock);
  if (!len || !d->open || d->write_in_flight || d->tx_halted || d->sleep_pending ||
      d->power != UART_POWER_FULL)
    return UART_ERROR;
  const uint32_t n = len > UART_BUFFER_BYTES ? UART_BUFFER_BYTES : len;
  memcpy(d->txbuf, data, n);
  d->txp = d->txbuf;
  d->tx_left = n;
  d->write_in_flight = true;
  R.reset_tx_ready_irq(&d->regs);
  R.write_xfer(&d->regs, n);
  imr_update(d, UART_IRQ_TX_READY, 0);
  if (d->dma) {
    if (!dma_transmit(d, n)) {
      imr_update(d, 0, UART_IRQ_TX_READY);
      d->write_in_flight = false;
      return UART_ERROR;
    }
  } else {
    transmit_chunk(d);
  }
  *accepted = n;
  return UART_SUCCESS;
}

uint32_t DalUart_TriggerRead(uart_device *d) {
  if (!d) return UART_ERROR;
  bool paused;
  {
    Lock g(&d->rx_lock);
    paused = d->rx_full;
  }
  if (paused && d->cfg.rx_data_cb) d->cfg.rx_data_cb(d->cfg.client_ctx);
  return UART_SUCCESS;
}

uint32_t DalUart_PurgeTx(uart_device *d) {
  if (!d) return UART_ERROR;
  Lock g(&d->tx_lock);
  if (d->open) halt_tx_path(d);
  d->tx_halted = false;
  return UART_SUCCESS;
}

uint32_t DalUart_TxComplete(uart_device *d, uint32_t *empty) {
  if (!d || !empty) return UART_ERROR;
  *empty = (R.status(&d->regs) & UART_ST_TX_EMPTY) ? 1 : 0;
  return UART_SUCCESS;
}

uint32_t DalUart_RxActive(uart_device *d, uint32_t *active) {
  if (!d || !active) return UART_ERROR;
  *active = 0;
  if (!d->open || d->power != UART_POWER_FULL) return UART_SUCCESS;
  Lock g(&d->rx_lock);
  *active = ((R.status(&d->regs) & UART_ST_RX_READY) || d->rxb[d->widx].fill > 0 ||
             R.read_bc(&d->regs) > (d->dma ? 0 : d->rx_seen))
                ? 1
                : 0;
  return UART_SUCCESS;
}

uint32_t DalUart_PowerSet(uart_device *d, uint32_t state) {
  if (!d) return UART_ERROR;
  if (state != UART_POWER_FULL && state != UART_POWER_OFF_WAKE_ON_RX && state != UART_POWER_OFF)
    return UART_ERROR;
  if (!d->open) {
    // A closed device stays off; full power needs an open.
    return state == UART_POWER_OFF ? UART_SUCCESS : UART_ERROR;
  }
  const uint32_t from = d->power;
  if (from == state) return UART_SUCCESS;
  if (state == UART_POWER_FULL) {
    halt_line_detection(d);
    clock_enable(d);
    d->power = UART_POWER_FULL;
    resume_from_sleep(d);
  } else if (from == UART_POWER_FULL) {
    if (!prepare_for_sleep(d)) return UART_ERROR;
    halt_line_detection(d);
    if (state == UART_POWER_OFF_WAKE_ON_RX) {
      arm_rx_edge(d);
      set_rts_hw(d, UART_RTS_ASSERTED);
    }
    clock_disable(d);
    d->power = (uint8_t)state;
  } else {
    // Between the two off states.
    halt_line_detection(d);
    if (state == UART_POWER_OFF_WAKE_ON_RX) {
      arm_rx_edge(d);
      set_rts_hw(d, UART_RTS_ASSERTED);
    } else {
      set_rts_hw(d, UART_RTS_DEASSERTED);
    }
    d->power = (uint8_t)state;
  }
  uart_dal::ctrl_lines_power_changed(d);
  return UART_SUCCESS;
}

uint32_t DalUart_PowerGet(uart_device *d, uint32_t *state) {
  if (!d || !state) return UART_ERROR;
  *state = d->power;
  return UART_SUCCESS;
}

}  // extern "C"
