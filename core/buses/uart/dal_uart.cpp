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
// DMA mode (a device configured with DMA whose pipes open): the receive
// pipe has every free buffer posted, in ring order from widx, and the core
// writes bytes off the wire straight into them; a buffer completes when its
// transfer is full or when the stale interrupt flushes it. While the client
// has read every completed buffer, transfers are posted 64 bytes long, so
// on continuous input a byte waits less than it would for a FIFO-mode
// watermark; a client that falls behind gets 512-byte transfers. The FIFO only fills while no
// posted buffer has room, so the automatic RFR holds the far end back
// exactly when the client holds every buffer: flow control follows buffer
// availability, and the hand-off to the deferred handler has the posted
// buffers' worth of character times, not the FIFO's last few. Transmission
// hands the 2,048-byte buffer to the transmit pipe; the core feeds it into
// its FIFO and raises transmit-ready when the last byte is in. Completed
// receive transfers are served in the receive pipe's callback (the BAM
// driver's deferred service), not handed on to the deferred handler: one
// thread hop less between a full transfer and the client.
#include <cstring>

#include "dal_uart_internal.h"
#include "hw/hw.h"
#include "hw/uart.h"
#include "memheap.h"
#include "uart_board.h"
#include "uart_log.h"
#include "zelt_mem.h"

using uart_dal::rd;
using uart_dal::wr;

namespace {

constexpr uint32_t kRxWatermarkMargin = 16;  // watermark = FIFO size - 16
constexpr uint32_t kRfrMargin = 4;           // automatic RFR at FIFO size - 4
constexpr uint32_t kStaleChars = 4;
constexpr uint32_t kSleepPollMs = 1;
constexpr uint32_t kSleepWaitMs = 500;
constexpr uint32_t kSleepBitPeriods = 50;
constexpr uint64_t kTicksPerMs = hw::kCounterTicksPerMs;
constexpr uint32_t kRxInts = HW_UART_INT_RXLEV | HW_UART_INT_RXSTALE;
constexpr uint32_t kTxInts = HW_UART_INT_TXLEV | HW_UART_INT_TXREADY;
constexpr uint32_t kDmaDone = 0x80000000u;  // rx_done: the transfer completed
// Eight descriptors per pipe: the four receive buffers fit beside the
// ring's one empty slot.
constexpr uint32_t kDescFifoBytes = 64;
// The transfer length while the client keeps up: on continuous input a
// byte reaches it within 64 character times (0.7 ms at 921600), and the
// four posted transfers with the FIFO still hold 440 characters of slack
// before RFR drops.
constexpr uint32_t kDmaShortTransfer = 64;
// The transfer length once the client is behind: fewer completions while
// it catches up, and a transfer posted then holds back at most 512
// characters once it has (a posted transfer cannot be shortened).
constexpr uint32_t kDmaLongTransfer = 512;
constexpr uint32_t kDmaRxPipeOptions = BAM_O_DESC_DONE | BAM_O_EOT | BAM_O_ERROR;
// A transmit buffer is done when transmit-ready says its last byte is in
// the FIFO; its descriptor's completion tells the driver nothing, so it
// raises no interrupt (each would cost a run of the BAM driver's deferred
// service per write) and the next write takes the completed descriptors
// back (bam_pipe_poll).
constexpr uint32_t kDmaTxPipeOptions = BAM_O_ERROR;

struct RateEntry {
  uint32_t rate, clock_hz, cycles_per_bit;
};
constexpr uint32_t kBaseClockHz = 7372800;
constexpr RateEntry kRates[] = {
    {300, kBaseClockHz, kBaseClockHz / 300},       {600, kBaseClockHz, kBaseClockHz / 600},
    {1200, kBaseClockHz, kBaseClockHz / 1200},     {2400, kBaseClockHz, kBaseClockHz / 2400},
    {4800, kBaseClockHz, kBaseClockHz / 4800},     {9600, kBaseClockHz, kBaseClockHz / 9600},
    {14400, kBaseClockHz, kBaseClockHz / 14400},   {19200, kBaseClockHz, kBaseClockHz / 19200},
    {28800, kBaseClockHz, kBaseClockHz / 28800},   {38400, kBaseClockHz, kBaseClockHz / 38400},
    {57600, kBaseClockHz, kBaseClockHz / 57600},   {115200, kBaseClockHz, kBaseClockHz / 115200},
    {153600, kBaseClockHz, kBaseClockHz / 153600}, {230400, kBaseClockHz, kBaseClockHz / 230400},
    {460800, kBaseClockHz, kBaseClockHz / 460800}, {921600, 14745600, 16},
    {1000000, 16000000, 16},   {1200000, 19200000, 16},   {1209677, 19354839, 16},
    {1250000, 20000000, 16},   {1293103, 20689655, 16},   {1339286, 21428571, 16},
    {1388889, 22222222, 16},   {1442308, 23076923, 16},   {1500000, 24000000, 16},
    {1562500, 25000000, 16},   {1630435, 26086957, 16},   {1704545, 27272727, 16},
    {1785714, 28571429, 16},   {2000000, 32000000, 16},   {2500000, 40000000, 16},
    {3000000, 48000000, 16},   {3200000, 51200000, 16},   {3500000, 56000000, 16},
    {3686400, 58982400, 16},   {4000000, 64000000, 16},
};
constexpr uint32_t kCheckedRates[] = {300,   600,   1200,   2400,   4800,   9600,  19200,
                                      38400, 57600, 115200, 230400, 460800, 921600};

// The open device of each controller: a second device on the same
// controller would take its interrupt and registers from the first.
std::atomic<uart_device *> g_claims[HW_UART_COUNT];

std::atomic<uart_device *> *claim_of(const uart_device *d) {
  for (uint32_t i = 0; i < HW_UART_COUNT; i++)
    if (d->base == HW_UART0_BASE + i * HW_UART_WINDOW_BYTES) return &g_claims[i];
  return nullptr;
}

using Lock = zelt_pimutex_guard;

bool one_hot4(uint32_t m) { return m == 1 || m == 2 || m == 4 || m == 8; }
uint32_t code_of(uint32_t m) { return m == 1 ? 0 : m == 2 ? 1 : m == 4 ? 2 : 3; }

void imr_update(uart_device *d, uint32_t set, uint32_t clear) {
  // The interrupt handler masks bits too: keep the read-modify-write whole.
  const uint32_t old = rtos_interrupt_control(RTOS_INT_DISABLE);
  d->imr = (d->imr | set) & ~clear;
  wr(d, HW_UART_IMR, d->imr);
  rtos_interrupt_control(old);
}

void uart_isr(uintptr_t arg) {
  auto *d = reinterpret_cast<uart_device *>(arg);
  const uint32_t bits = rd(d, HW_UART_ISR) & d->imr;
  if (!bits) return;
  d->imr &= ~bits;
  wr(d, HW_UART_IMR, d->imr);
  wr(d, HW_UART_ISR, bits);  // latched bits are taken; level bits stay masked
  d->pending.fetch_or(bits);
  dsr_enqueue(d->dpc, 0);
}

void set_rts_hw(uart_device *d, uint32_t control) {
  if (control == UART_RTS_AUTO) {
    uart_dal::ctrl_update(d, HW_UART_CTRL_AUTO_RFR, HW_UART_CTRL_RFR);
  } else if (control == UART_RTS_ASSERTED) {
    uart_dal::ctrl_update(d, HW_UART_CTRL_RFR, HW_UART_CTRL_AUTO_RFR);
  } else {
    uart_dal::ctrl_update(d, 0, HW_UART_CTRL_AUTO_RFR | HW_UART_CTRL_RFR);
  }
}

void clock_enable(uart_device *d) {
  uart_dal::ctrl_update(d, HW_UART_CTRL_RX_EN | (d->tx_gated ? 0 : HW_UART_CTRL_TX_EN), 0);
}

void clock_disable(uart_device *d) { uart_dal::ctrl_update(d, 0, HW_UART_CTRL_RX_EN | HW_UART_CTRL_TX_EN); }

uint32_t set_baud_rate(uart_device *d, uint32_t rate) {
  for (const RateEntry &e : kRates) {
    if (e.rate != rate) continue;
    Lock g(&d->ctrl_lock);
    wr(d, HW_UART_CLK_HZ, e.clock_hz);
    wr(d, HW_UART_CLKDIV, e.cycles_per_bit);
    d->baud = rate;
    return UART_SUCCESS;
  }
  return UART_ERROR;
}

// ---- receive ----------------------------------------------------------------

uint32_t phys_of(const void *p) {
  const uint32_t pa = zelt_lookup_physaddr(reinterpret_cast<uintptr_t>(p));
  return pa ? pa : hw_phys_addr(p);
}

void rx_serve_deferred_stale(uart_device *d);

// Posts every free buffer not yet posted to the receive pipe. `fresh`
// buffers just completed and not yet offered to the client do not count
// as the client being behind. Caller holds the receive lock.
void dma_receive(uart_device *d, uint32_t fresh = 0) {
  if (d->rx_halted || d->power != UART_POWER_FULL) return;
  const uint32_t unread =
      d->rx_full ? UART_RX_BUFFERS : (d->widx + UART_RX_BUFFERS - d->ridx) % UART_RX_BUFFERS;
  const uint32_t size = unread <= fresh ? kDmaShortTransfer : kDmaLongTransfer;
  while (d->dma_ch.rx_posted < UART_RX_BUFFERS - unread) {
    const uint32_t idx = (d->widx + d->dma_ch.rx_posted) % UART_RX_BUFFERS;
    if (d->rxb[idx].fill) break;
    d->dma_ch.rx_done[idx].store(0);
    if (bam_pipe_transfer(d->dma_ch.rx_pipe, phys_of(d->rxb[idx].data), (uint16_t)size, BAM_IOVEC_FLAG_INT, idx) !=
        BAM_SUCCESS) {
      uart_log_2(UART_LOG_SRC_DEBUG, __LINE__, d->cfg.device_id, idx);
      break;
    }
    d->dma_ch.rx_posted++;
  }
  imr_update(d, HW_UART_INT_RXSTALE, 0);
  if (d->dma_ch.rx_posted) rx_serve_deferred_stale(d);
}

// Programs the receive watermark for the next chunk of the filling buffer:
// a FIFO's worth less the margin, or the room the buffer has left. Caller
// holds the receive lock.
void receive_chunk(uart_device *d) {
  const uint32_t room = UART_BUFFER_BYTES - d->rxb[d->widx].fill;
  uint32_t chunk = d->rx_fifo_size - kRxWatermarkMargin;
  if (room < chunk) chunk = room;
  wr(d, HW_UART_RXWM, chunk ? chunk : 1);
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
  d->pending.fetch_or(HW_UART_INT_RXSTALE);
  dsr_enqueue(d->dpc, 0);
}

// Moves what the FIFO holds into the filling buffer. Caller holds the
// receive lock.
void rx_drain_fifo(uart_device *d) {
  uart_rx_buffer &b = d->rxb[d->widx];
  uint32_t n = rd(d, HW_UART_RX_COUNT);
  const uint32_t room = UART_BUFFER_BYTES - b.fill;
  if (n > room) n = room;
  for (uint32_t k = 0; k < n; k++) b.data[b.fill++] = (uint8_t)rd(d, HW_UART_RXFIFO);
}

// Takes the controller's error status into the counters; returns whether
// a receive error was seen. Caller holds the receive lock.
bool check_rx_error(uart_device *d) {
  bool error = false;
  const uint32_t sr = rd(d, HW_UART_SR);
  if (sr & (HW_UART_SR_OVERRUN | HW_UART_SR_PAR_FRAME)) {
    if (sr & HW_UART_SR_OVERRUN) {
      d->overruns++;
      d->err_bits |= UART_STATUS_OVERRUN;
    }
    if (sr & HW_UART_SR_PAR_FRAME) d->err_bits |= UART_STATUS_PAR_FRAME;
    wr(d, HW_UART_CMD, HW_UART_CMD_RESET_ERROR);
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

// Takes the receive pipe's completed transfers, oldest first; returns
// whether any buffer went up, and in *error whether a receive error was
// seen. The core ends a transfer early only with bytes in it. Caller
// holds the receive lock.
bool service_rx_dma(uart_device *d, bool *error) {
  uint32_t done = 0;
  while (d->dma_ch.rx_posted) {
    const uint32_t v = d->dma_ch.rx_done[d->widx].load();
    if (!(v & kDmaDone)) break;
    d->dma_ch.rx_done[d->widx].store(0);
    d->dma_ch.rx_posted--;
    d->rxb[d->widx].fill = v & 0xFFFFu;
    d->rxb[d->widx].read = 0;
    if (check_rx_error(d)) *error = true;
    d->widx = (d->widx + 1) % UART_RX_BUFFERS;
    if (d->rxb[d->widx].fill) d->rx_full = true;  // reception pauses: the FIFO holds the far end back
    done++;
  }
  dma_receive(d, done);
  return done > 0;
}

void notify_rxdata_available(uart_device *d, bool error);

// The pipes' callbacks, from the BAM driver's deferred service (a thread,
// with the pipe's walk mutex held, which allows new transfers on the same
// pipe): the receive side records the completed length and serves it at
// once, so a completed buffer reaches the client without a second
// hand-off to the driver's deferred handler; the transmit side's
// completion only lets the BAM driver walk its ring (transmit-ready ends
// the write).
void dma_rx_cb(bam_result_type r) {
  auto *d = reinterpret_cast<uart_device *>(r.cb_data);
  struct Active {
    std::atomic<uint32_t> &n;
    explicit Active(std::atomic<uint32_t> &c) : n(c) { n.fetch_add(1); }
    ~Active() { n.fetch_sub(1); }
  } active(d->dma_ch.dma_cb_active);
  if (r.event == BAM_EVENT_DESC_DONE || r.event == BAM_EVENT_EOT) {
    d->dma_ch.rx_done[r.data.xfer.xfer_cb_data % UART_RX_BUFFERS].store((r.data.xfer.iovec_size_flags & 0xFFFFu) |
                                                                 kDmaDone);
    if (!d->open) return;
    bool error = false, done;
    {
      Lock g(&d->rx_lock);
      done = service_rx_dma(d, &error);
    }
    if (done) notify_rxdata_available(d, error);
  } else if (r.event == BAM_EVENT_ERROR) {
    uart_log_2(UART_LOG_SRC_DEBUG, __LINE__, d->cfg.device_id, r.data.error.status);
  }
}

void dma_tx_cb(bam_result_type r) {
  auto *d = reinterpret_cast<uart_device *>(r.cb_data);
  if (r.event == BAM_EVENT_ERROR) uart_log_2(UART_LOG_SRC_DEBUG, __LINE__, d->cfg.device_id, r.data.error.status);
}

bam_handle dma_pipe_open(uart_device *d, uint32_t num, uint8_t dir, uint32_t options, uint8_t *desc,
                         bam_callback_func_type fn) {
  bam_pipe_config_type pc{};
  pc.options = options;
  pc.dir = dir;
  pc.mode = BAM_MODE_SYSTEM;
  pc.desc_base_va = reinterpret_cast<uintptr_t>(desc);
  pc.desc_base_pa = phys_of(desc);
  pc.desc_size = kDescFifoBytes;
  const bam_callback_type cb{fn, reinterpret_cast<uintptr_t>(d)};
  return bam_pipe_init(d->dma_ch.bam, num, &pc, &cb);
}

// Ends the posted receive transfer with the bytes it holds.
void dma_rx_flush(uart_device *d) { wr(d, HW_UART_CMD, HW_UART_CMD_RX_DMA_FLUSH); }

void dma_close(uart_device *d) {
  wr(d, HW_UART_DMA, 0);
  if (d->dma_ch.rx_pipe) bam_pipe_deinit(d->dma_ch.rx_pipe);
  if (d->dma_ch.tx_pipe) bam_pipe_deinit(d->dma_ch.tx_pipe);
  d->dma_ch.rx_pipe = d->dma_ch.tx_pipe = 0;
  d->dma_ch.rx_posted = 0;
  d->dma = false;
}

// Opens both pipes and switches the core to DMA; false (FIFO mode) when a
// pipe cannot be opened.
bool dma_open(uart_device *d) {
  uart_dma &ch = d->dma_ch;
  ch.rx_pipe = dma_pipe_open(d, ch.bam_rx_pipe_num, BAM_DIR_PRODUCER, kDmaRxPipeOptions, ch.desc_mem, dma_rx_cb);
  ch.tx_pipe = dma_pipe_open(d, ch.bam_tx_pipe_num, BAM_DIR_CONSUMER, kDmaTxPipeOptions, ch.desc_mem + kDescFifoBytes,
                       dma_tx_cb);
  if (!ch.rx_pipe || !ch.tx_pipe) {
    uart_log_1(UART_LOG_SRC_DEBUG, __LINE__, d->cfg.device_id);
    dma_close(d);
    return false;
  }
  ch.rx_posted = 0;
  for (auto &v : ch.rx_done) v.store(0);
  wr(d, HW_UART_DMA, HW_UART_DMA_RX | HW_UART_DMA_TX);
  d->dma = true;
  return true;
}

// The device's BAM, when its configuration asks for DMA and the board
// gives it pipes; without one the device runs in FIFO mode.
void dma_init(uart_device *d, const uart_board::DeviceProps *p) {
  if (!d->cfg.dma || !p->bam_base) return;
  bam_drv_init();
  bam_config_type bc{};
  bc.bam_pa = p->bam_base;
  bc.bam_irq = p->bam_irq;
  d->dma_ch.desc_mem = static_cast<uint8_t *>(zelt_malloc(2 * kDescFifoBytes));
  if (!d->dma_ch.desc_mem || (phys_of(d->dma_ch.desc_mem) & 7u)) {
    zelt_free(d->dma_ch.desc_mem);
    d->dma_ch.desc_mem = nullptr;
    return;
  }
  d->dma_ch.bam = bam_init(&bc, nullptr);
  d->dma_ch.bam_rx_pipe_num = p->bam_rx_pipe;
  d->dma_ch.bam_tx_pipe_num = p->bam_tx_pipe;
  if (!d->dma_ch.bam) uart_log_1(UART_LOG_SRC_DEBUG, __LINE__, d->cfg.device_id);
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
  uint32_t room = d->tx_fifo_size - rd(d, HW_UART_TX_COUNT);
  while (d->tx_left && room) {
    wr(d, HW_UART_TXFIFO, *d->txp++);
    d->tx_left--;
    room--;
  }
  imr_update(d, d->tx_left ? HW_UART_INT_TXLEV : 0, d->tx_left ? 0 : HW_UART_INT_TXLEV);
}

// Hands the transmit buffer's first n bytes to the transmit pipe; false
// when the pipe refuses them. Caller holds the transmit lock.
bool dma_transmit(uart_device *d, uint32_t n) {
  d->tx_left = 0;  // the pipe takes the whole buffer
  bam_pipe_poll(d->dma_ch.tx_pipe, nullptr);  // the descriptors of earlier writes, consumed
  return bam_pipe_transfer(d->dma_ch.tx_pipe, phys_of(d->txbuf), (uint16_t)n, 0, 0) == BAM_SUCCESS;
}

void halt_tx_path(uart_device *d) {
  imr_update(d, 0, kTxInts);
  wr(d, HW_UART_CMD, HW_UART_CMD_RESET_TX);
  d->txp = d->txbuf;
  d->tx_left = 0;
  d->write_in_flight = false;
}

// ---- deferred handler -------------------------------------------------------

// FIFO mode, the line went quiet: the bytes so far complete the filling
// buffer. Returns whether a buffer completed, and in *error whether a
// receive error was seen. Caller holds the receive lock.
bool service_rx_stale(uart_device *d, bool *error) {
  // Restart the snapshot and the stale timer before draining: a byte
  // that arrives during the drain then arms a new stale timeout. Reset
  // after the drain, it would stay in the FIFO below the watermark with
  // no timeout to bring it up until more bytes came.
  wr(d, HW_UART_CMD, HW_UART_CMD_RX_XFER_RESET);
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
  if (d->rxb[d->widx].fill == UART_BUFFER_BYTES || caught_up) {
    *error = rx_transfer_complete(d);
    return true;
  }
  rx_transfer_start(d);
  return false;
}

// A line break started: watch for its end. Returns the line event.
uint32_t service_rx_break_start(uart_device *d) {
  d->in_break = 1;
  imr_update(d, HW_UART_INT_RXBREAK_END, 0);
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
      if (bits & HW_UART_INT_RXSTALE) {
        // The line went quiet: end the transfer with what it holds. Bytes
        // still in the FIFO had no posted room (the pipe may have filled
        // its transfers before their completions were taken): the flush is
        // served again once new buffers are posted and have taken them.
        wr(d, HW_UART_CMD, HW_UART_CMD_RX_XFER_RESET);
        flushed = d->dma_ch.rx_posted && !d->rx_halted;
        if (flushed) dma_rx_flush(d);
        if (!flushed || rd(d, HW_UART_RX_COUNT)) d->rx_stale_deferred = true;
        imr_update(d, HW_UART_INT_RXSTALE, 0);
      }
    }
  } else {
    Lock g(&d->rx_lock);
    if (d->rx_full || d->rx_halted) {
      // Interrupts taken before reception paused: the FIFO keeps its bytes.
      if (bits & HW_UART_INT_RXSTALE) d->rx_stale_deferred = true;
    } else if (bits & HW_UART_INT_RXSTALE) {
      rx_done = service_rx_stale(d, &rx_err);
    } else if (bits & HW_UART_INT_RXLEV) {
      rx_done = service_rx_watermark(d, &rx_err);
    }
  }
  {
    Lock g(&d->tx_lock);
    if ((bits & HW_UART_INT_TXLEV) && d->write_in_flight) transmit_chunk(d);
    if ((bits & HW_UART_INT_TXREADY) && d->write_in_flight) {
      if (d->tx_left) {
        imr_update(d, HW_UART_INT_TXREADY, 0);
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
  if (bits & HW_UART_INT_RXBREAK_START) events |= service_rx_break_start(d);
  if (bits & HW_UART_INT_RXBREAK_END) {
    d->in_break = 0;
    events |= UART_EVENT_BREAK_END;
    imr_update(d, HW_UART_INT_RXBREAK_START, 0);
  }
  if ((bits & HW_UART_INT_RX_EDGE) && d->power != UART_POWER_FULL) events |= UART_EVENT_RX_ACTIVITY;
  if (events && d->cfg.line_event_cb) d->cfg.line_event_cb(d->cfg.client_ctx, events);
  if ((bits & HW_UART_INT_CTS_CHANGE) && d->cts_evt_cb) {
    imr_update(d, HW_UART_INT_CTS_CHANGE, 0);
    d->cts_evt_cb((rd(d, HW_UART_SR) & HW_UART_SR_CTS) ? 1 : 0);
  }
}

// Line-break detection while awake: report break start and end.
void evaluate_break(uart_device *d) {
  if (!d->detect_brk || d->power != UART_POWER_FULL) return;
  const bool now = (rd(d, HW_UART_SR) & HW_UART_SR_RX_BREAK) != 0;
  d->in_break = now;
  wr(d, HW_UART_ISR, HW_UART_INT_RXBREAK_START | HW_UART_INT_RXBREAK_END);
  imr_update(d, now ? HW_UART_INT_RXBREAK_END : HW_UART_INT_RXBREAK_START,
             now ? HW_UART_INT_RXBREAK_START : HW_UART_INT_RXBREAK_END);
}

void halt_line_detection(uart_device *d) {
  imr_update(d, 0, HW_UART_INT_RXBREAK_START | HW_UART_INT_RXBREAK_END | HW_UART_INT_RX_EDGE);
}

void arm_rx_edge(uart_device *d) {
  wr(d, HW_UART_ISR, HW_UART_INT_RX_EDGE);
  imr_update(d, HW_UART_INT_RX_EDGE, 0);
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
      idle = !d->write_in_flight && (rd(d, HW_UART_SR) & HW_UART_SR_TXEMT);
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

void register_isr_for_uart(uart_device *d) {
  rtos_isr_install(d->irq, uart_isr, reinterpret_cast<uintptr_t>(d));
  hw_intc_enable(d->irq, 1);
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
  if (ok && set_baud_rate(d, c->baud_rate) != UART_SUCCESS) ok = false;
  if (!ok) {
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
  const uint32_t sizes = rd(d, HW_UART_FIFO_SIZE);
  d->rx_fifo_size = sizes & 0xFFFFu;
  d->tx_fifo_size = sizes >> 16;
  d->cts_control = c->cts_control;
  d->rts_control = c->rts_control;
  {
    Lock g(&d->ctrl_lock);
    wr(d, HW_UART_RFR_THRESH, d->rx_fifo_size - kRfrMargin);
    wr(d, HW_UART_STALE, kStaleChars);
    // Refill at half the transmit FIFO: the deferred handler then has half
    // a FIFO of character times to push more before the line goes idle.
    wr(d, HW_UART_TXWM, d->tx_fifo_size / 2);
    d->imr = 0;
    d->cts_evt_cb = nullptr;
    wr(d, HW_UART_IMR, 0);
    wr(d, HW_UART_CMD, HW_UART_CMD_RESET_RX);
    wr(d, HW_UART_CMD, HW_UART_CMD_RESET_TX);
    wr(d, HW_UART_CMD, HW_UART_CMD_RESET_ERROR);
    wr(d, HW_UART_ISR, ~0u);
    d->ctrl = c->cts_control == 1 ? HW_UART_CTRL_CTS_FLOW : 0;
    wr(d, HW_UART_CTRL, d->ctrl);
  }
  if (d->dma_ch.bam) dma_open(d);
  register_isr_for_uart(d);
  d->open = true;
  d->power = UART_POWER_FULL;
  clock_enable(d);
  {
    Lock g(&d->rx_lock);
    rx_transfer_start(d);
  }
  uart_dal::uart_control_lines_init(d);
  set_rts_hw(d, d->rts_control);
  evaluate_break(d);
  return UART_SUCCESS;
}

// The device's settings from its board properties.
void get_properties(uart_device *d, const uart_board::DeviceProps *p) {
  d->irq = p->irq;
  d->detect_brk = p->detect_brk;
  // On variants 1 to 9 the third UART runs without its flow-control pins.
  const uint32_t v = uart_hw_variant();
  d->flow_pins = p->flow_pins && !(d->cfg.device_id == 0x2001002 && v >= 1 && v <= 9);
}

// The controller's registers are reached at their physical base.
void map_hardware(uart_device *d, const uart_board::DeviceProps *p) { d->base = p->uart_base; }

}  // namespace

namespace uart_dal {

uint32_t rd(uart_device *d, uint32_t off) { return hw_read32(d->base + off); }
void wr(uart_device *d, uint32_t off, uint32_t v) { hw_write32(d->base + off, v); }

void ctrl_update(uart_device *d, uint32_t set, uint32_t clear) {
  Lock g(&d->ctrl_lock);
  d->ctrl = (d->ctrl | set) & ~clear;
  wr(d, HW_UART_CTRL, d->ctrl);
}

void tx_gate_apply(uart_device *d) {
  const bool gated = d->dtr_monitor && !(d->dtr_permission && d->cts_permission);
  d->tx_gated = gated;
  if (d->power != UART_POWER_FULL) return;
  if (gated)
    ctrl_update(d, 0, HW_UART_CTRL_TX_EN);
  else
    ctrl_update(d, HW_UART_CTRL_TX_EN, 0);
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
  if (ok) dma_init(d, p);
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
  if (d->dma_ch.bam) bam_deinit(d->dma_ch.bam, 0);
  zelt_free(d->dma_ch.desc_mem);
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
  hw_intc_enable(d->irq, 0);
  rtos_isr_install(d->irq, nullptr, 0);
  set_rts_hw(d, UART_RTS_DEASSERTED);
  uart_dal::ctrl_lines_close(d);
  clock_disable(d);
  if (d->dma) {
    dma_rx_wait_for_idle(d);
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
  wr(d, HW_UART_ISR, HW_UART_INT_TXREADY);
  wr(d, HW_UART_TX_XFER, n);
  imr_update(d, HW_UART_INT_TXREADY, 0);
  if (d->dma) {
    if (!dma_transmit(d, n)) {
      imr_update(d, 0, HW_UART_INT_TXREADY);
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
  *empty = (rd(d, HW_UART_SR) & HW_UART_SR_TXEMT) ? 1 : 0;
  return UART_SUCCESS;
}

uint32_t DalUart_RxActive(uart_device *d, uint32_t *active) {
  if (!d || !active) return UART_ERROR;
  *active = 0;
  if (!d->open || d->power != UART_POWER_FULL) return UART_SUCCESS;
  Lock g(&d->rx_lock);
  *active = (rd(d, HW_UART_RX_COUNT) > 0 || d->rxb[d->widx].fill > 0 ||
             (d->dma && rd(d, HW_UART_SNAP) > 0))
                ? 1
                : 0;
  return UART_SUCCESS;
}

uint32_t DalUart_SetRate(uart_device *d, uint32_t rate) {
  if (!d) return UART_ERROR;
  return set_baud_rate(d, rate);
}

uint32_t DalUart_GetRate(uart_device *d, uint32_t *rate) {
  if (!d || !rate) return UART_ERROR;
  *rate = d->baud;
  return UART_SUCCESS;
}

uint32_t DalUart_CheckRate(uint32_t rate) {
  for (uint32_t r : kCheckedRates)
    if (r == rate) return UART_SUCCESS;
  return UART_ERROR;
}

uint32_t DalUart_SetCharFormat(uart_device *d, uint32_t parity, uint32_t bits, uint32_t stop) {
  if (!d || !one_hot4(parity) || !one_hot4(bits) || !one_hot4(stop)) return UART_ERROR;
  Lock g(&d->ctrl_lock);
  wr(d, HW_UART_MR, code_of(parity) | (code_of(stop) << 2) | (code_of(bits) << 4));
  return UART_SUCCESS;
}

uint32_t DalUart_SetRtsControl(uart_device *d, uint32_t control) {
  if (!d || control > UART_RTS_AUTO) return UART_ERROR;
  d->rts_control = (uint8_t)control;
  if (d->power == UART_POWER_FULL) set_rts_hw(d, control);
  return UART_SUCCESS;
}

uint32_t DalUart_GetRtsControl(uart_device *d, uint32_t *control) {
  if (!d || !control) return UART_ERROR;
  *control = d->rts_control;
  return UART_SUCCESS;
}

uint32_t DalUart_SetCtsControl(uart_device *d, uint32_t on) {
  if (!d || on > 1) return UART_ERROR;
  d->cts_control = (uint8_t)on;
  if (on)
    uart_dal::ctrl_update(d, HW_UART_CTRL_CTS_FLOW, 0);
  else
    uart_dal::ctrl_update(d, 0, HW_UART_CTRL_CTS_FLOW);
  return UART_SUCCESS;
}

uint32_t DalUart_GetCTS(uart_device *d, uint32_t *active) {
  if (!d || !active) return UART_ERROR;
  // The CTS input reads the same in every power state of this controller;
  // no wake-up is needed for the read.
  *active = (rd(d, HW_UART_SR) & HW_UART_SR_CTS) ? 1 : 0;
  return UART_SUCCESS;
}

uint32_t DalUart_SetBreak(uart_device *d) {
  if (!d) return UART_ERROR;
  Lock g(&d->ctrl_lock);
  wr(d, HW_UART_CMD, HW_UART_CMD_BREAK_START);
  return UART_SUCCESS;
}

uint32_t DalUart_ClearBreak(uart_device *d) {
  if (!d) return UART_ERROR;
  Lock g(&d->ctrl_lock);
  wr(d, HW_UART_CMD, HW_UART_CMD_BREAK_STOP);
  return UART_SUCCESS;
}

uint32_t DalUart_LoopbackSet(uart_device *d, uint32_t on) {
  if (!d) return UART_ERROR;
  if (on)
    uart_dal::ctrl_update(d, HW_UART_CTRL_LOOPBACK, 0);
  else
    uart_dal::ctrl_update(d, 0, HW_UART_CTRL_LOOPBACK);
  return UART_SUCCESS;
}

uint32_t DalUart_GetStatus(uart_device *d, uint32_t *status) {
  if (!d || !status) return UART_ERROR;
  uint32_t s = 0;
  {
    Lock g(&d->rx_lock);
    const uart_rx_buffer &b = d->rxb[d->ridx];
    if (!(d->ridx != d->widx || d->rx_full) || b.read == b.fill) s |= UART_STATUS_RX_EMPTY;
    s |= d->err_bits;
    d->err_bits = 0;
  }
  const uint32_t sr = rd(d, HW_UART_SR);
  if (sr & HW_UART_SR_RX_BREAK) s |= UART_STATUS_RX_BREAK;
  if (sr & HW_UART_SR_PAR_FRAME) s |= UART_STATUS_PAR_FRAME;
  if (sr & HW_UART_SR_OVERRUN) s |= UART_STATUS_OVERRUN;
  if (sr & HW_UART_SR_TXEMT) s |= UART_STATUS_TX_EMPTY;
  if (sr & HW_UART_SR_TXRDY) s |= 0x100u;
  if (sr & HW_UART_SR_RXFULL) s |= 0x20u;
  if (sr & HW_UART_SR_RXRDY) s |= 0x40u;
  if (sr & HW_UART_SR_CTS) s |= UART_STATUS_CTS;
  *status = s;
  return UART_SUCCESS;
}

uint32_t DalUart_DumpRegs(uart_device *d) {
  if (!d) return UART_ERROR;
  const uint32_t regs[] = {rd(d, HW_UART_CTRL), rd(d, HW_UART_SR), rd(d, HW_UART_IMR)};
  uart_log_3(UART_LOG_SRC_DEBUG, __LINE__, regs[0], regs[1], regs[2]);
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

uint32_t DalUart_SetCtsEvtCb(uart_device *d, void (*cb)(uint32_t)) {
  if (!d || !cb) return UART_ERROR;
  d->cts_evt_cb = cb;
  wr(d, HW_UART_ISR, HW_UART_INT_CTS_CHANGE);  // only changes from now on
  imr_update(d, HW_UART_INT_CTS_CHANGE, 0);
  return UART_SUCCESS;
}
uint32_t DalUart_SuspendCtsControl(uart_device *d) { return d ? UART_SUCCESS : UART_ERROR; }
uint32_t DalUart_RestoreCtsControl(uart_device *d) { return d ? UART_SUCCESS : UART_ERROR; }

}  // extern "C"
