// UART cores and their host side.
//
// Each core's state (registers, FIFOs, the far end's lines, the host-side
// buffers) lives in one Core record under its mutex. Three kinds of caller
// touch it: the simulated CPU through the register window, the core's host
// thread (bytes to and from the pty, socket or stdio, paced by the counter
// clock), and the control socket. Interrupt raises and busy changes are
// collected under the mutex and carried out after it is dropped, because
// both may wake the kernel. Lock order: a core's mutex, then the BAM
// model's (the first core streams received bytes into its receive pipe
// under its own mutex); the BAM calls the core back with its lock dropped.
//
// Timing: a character takes 10 bit times on the wire (start, 8 data, stop;
// the model does not stretch it for parity or a second stop bit), at the
// core's input clock divided by the baud-rate code. The input clock is the
// core's branch in the clock controller model while that branch runs
// (taken when the code is written and when the core is enabled, so the
// clock driver sets the branch before the code), else the fixed clock.
// The FIFOs hold bytes; the registers show them as words (uart.h), and the
// receive side's short word exists only once the stale event pushed it.
// Bytes are placed back to back
// at their due counter times whenever anyone looks (a register access, a
// control command, a host wake), so a late look catches up without
// drifting and one host wake may move many bytes. The host thread sleeps
// to the next moment an interrupt status changes, with no timeout while
// the wire is idle. In virtual time the counter
// stands still while the model is busy, so characters take no time there;
// the busy count keeps the kernel from jumping the clock while a byte the
// firmware wrote (or one the far end sent) is still on its way.
//
// Bytes off the wire belong to the host: a reset or a power cut that ends
// the run first writes those still in host_out to the host end
// (hw_internal::uart_host_out_flush), while bytes in the FIFOs die with
// the module.
#include "hw/uart.h"
#include "hw/wifi_chip_model.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <algorithm>
#include <array>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "hw/bam.h"
#include "hw/clock_ctrl.h"
#include "hw/gpio.h"
#include "hw/host_thread.h"
#include "hw/hw.h"
#include "hw_internal.h"
#include "uart_core.h"
#include "uart_host_end.h"

namespace uart_model {

std::array<Core, HW_UART_COUNT> g_cores;

Core::~Core() {
  {
    std::lock_guard<std::mutex> g(m);
    stop = true;
  }
  if (wake_fd >= 0) {
    uint64_t one = 1;
    ssize_t n = write(wake_fd, &one, sizeof one);
    (void)n;
  }
  if (th.joinable()) th.join();
}

}  // namespace uart_model

namespace {

using uart_model::Core;
using uart_model::g_cores;
using uart_model::Host;
using uart_model::kDefaultStaleChars;

constexpr uint32_t kBases[HW_UART_COUNT] = {HW_UART0_BASE, HW_UART1_BASE, HW_UART2_BASE, HW_UART3_BASE,
                                               HW_UART4_BASE};
constexpr uint32_t kIrqs[HW_UART_COUNT] = {HW_UART0_IRQ, HW_UART1_IRQ, HW_UART2_IRQ, HW_UART3_IRQ,
                                              HW_UART4_IRQ};
constexpr uint32_t kBitsPerChar = 10;
constexpr uint32_t kDefaultRate = 115200;
constexpr size_t kHostInCap = 4096;       // far-end bytes read ahead of the wire
constexpr size_t kHostOutCap = 64 * 1024; // bytes waiting for a slow host reader
constexpr size_t kHostWriteChunk = 16 * 1024;
// How far ahead of a wire deadline the host thread stops sleeping and spins.
constexpr uint64_t kDeadlineSpinTicks = hw::us_to_ticks(100);
// Bytes streamed into the receive pipe per call.
#define UART_DMA_STREAM_CHUNK 2048u
// The host's DTR wire of the first UART reaches every GPIO the board can
// route DTR to.
constexpr uint32_t kDtrPins[] = {49, 28, 50};
// The third core's far end (the second serial port's dial-up host) has a
// DTR wire too, on one GPIO. It starts asserted: a host on the pty has
// opened its end, and only the control socket can drop the line.
constexpr int kSecondDtrPort = 3;
constexpr uint32_t kSecondDtrPin = 53;
// Each core's branch clock (the debug console's core has none).
constexpr const char *kBranchClocks[HW_UART_COUNT] = {"gcc_blsp1_uart1_apps_clk", "gcc_blsp1_uart2_apps_clk",
                                                     "gcc_blsp1_uart3_apps_clk", "gcc_blsp1_uart4_apps_clk",
                                                     nullptr};

struct Effects {
  bool raise = false;
  bool wake = false;
  bool bam_raise = false;  // the serial block's BAM line
  bool bam_kick = false;   // the transmit pipe holds a buffer refused earlier
  int busy = 0;
};



// The clock controller model's lock is a leaf: taken under the core's.
void sample_branch(Core &c) {
  hw_clock_state s{};
  const char *name = kBranchClocks[c.index];
  c.branch_hz = name && hw_clock_get(name, &s) == 0 && s.on ? s.hz : 0;
}

uint32_t input_hz(const Core &c) { return c.branch_hz ? c.branch_hz : HW_UART_FIXED_CLOCK_HZ; }

uint32_t line_rate(const Core &c) { return c.baud ? input_hz(c) / c.baud : 0; }

uint32_t rx_depth_words(const Core &c) { return c.tx_depth < HW_UART_FIFO_WORDS ? HW_UART_FIFO_WORDS - c.tx_depth : 0; }

// Words the receive FIFO's bytes take (the packing word counted).
uint32_t rx_words_used(const Core &c, size_t bytes) {
  if (!c.seal_end) return (uint32_t)((bytes + 3) / 4);
  return (uint32_t)((c.seal_end + 3) / 4 + (bytes - c.seal_end + 3) / 4);
}

// Words ready to read: the whole ones and the pushed short one.
uint32_t rx_fill_words(const Core &c) {
  if (!c.seal_end) return (uint32_t)(c.rx.size() / 4);
  return (uint32_t)((c.seal_end + 3) / 4 + (c.rx.size() - c.seal_end) / 4);
}

// Takes n bytes off the receive FIFO's front.
void rx_pop(Core &c, size_t n) {
  c.rx.erase(c.rx.begin(), c.rx.begin() + (long)n);
  c.seal_end = c.seal_end > n ? c.seal_end - n : 0;
}

// The automatic RFR level and the receive watermark in bytes.
uint32_t rfr_level_bytes(const Core &c) {
  const uint32_t words = ((c.flow & 0x3Fu) | (c.flow >> 8) << 6) + 1;
  return std::min(words, rx_depth_words(c)) * 4;
}
uint32_t rx_wm_bytes(const Core &c) { return (c.rx_wm + 1) * 4; }
uint32_t tx_wm_bytes(const Core &c) { return c.tx_wm * 4; }

uint32_t fill_code(uint32_t words) { return (words & 0x7Fu) | (words >> 7) << 14; }

// One byte into the transmit FIFO from the transmit pipe; false when full.
bool tx_push_dma(Core &c, uint8_t b) {
  if (c.tx_open_word && !c.tx_words.empty() && c.tx_words.back().pushed < 4) {
    c.tx_words.back().pushed++;
    c.tx_words.back().left++;
  } else if (c.tx_words.size() < c.tx_depth) {
    c.tx_words.push_back({1, 1});
    c.tx_open_word = true;
  } else {
    return false;
  }
  c.tx.push_back(b);
  return true;
}

// The shifter takes the transmit FIFO's first byte.
uint8_t tx_pop(Core &c) {
  const uint8_t b = c.tx.front();
  c.tx.pop_front();
  if (!c.tx_words.empty() && --c.tx_words.front().left == 0) {
    c.tx_words.pop_front();
    if (c.tx_words.empty()) c.tx_open_word = false;
  }
  return b;
}

void tx_clear(Core &c) {
  c.tx.clear();
  c.tx_words.clear();
  c.tx_open_word = false;
}

uint64_t byte_ticks(const Core &c) {
  if (hw_clock_is_virtual()) return 0;
  uint32_t rate = line_rate(c);
  if (!rate) rate = kDefaultRate;
  return HW_COUNTER_HZ * kBitsPerChar / rate;
}

bool has_dma(const Core &c) { return c.index == 0; }
bool dma_rx_on(const Core &c) {
  return has_dma(c) && (c.dma & HW_UART_DMA_RX) && (c.ctrl & HW_UART_CTRL_RX_EN);
}

// Moves what the receive FIFO holds into the receive pipe's posted
// buffers, as far as they have room. Caller holds c.m.
void dma_rx_drain(Core &c, bool end_transfer) {
  uint8_t buf[HW_UART_FIFO_WORDS * 4];
  const uint32_t n = (uint32_t)c.rx.size();
  std::copy(c.rx.begin(), c.rx.end(), buf);
  int raise = 0;
  const uint32_t taken = hw_bam_rx_stream(HW_BAM_BLSP_BASE, HW_UART0_BAM_RX_PIPE, buf, n, end_transfer ? 1 : 0, &raise);
  rx_pop(c, taken);
  if (raise) c.bam_raise = true;
}

// Feeds the transmit FIFO from the buffer the transmit pipe handed over.
// Caller holds c.m.
void dma_tx_feed(Core &c) {
  while (!c.dma_tx.empty() && tx_push_dma(c, c.dma_tx.front())) {
    c.dma_tx.pop_front();
    if (c.tx_xfer && --c.tx_xfer == 0) c.latched |= HW_UART_IRQ_TXREADY;
    c.latched &= ~HW_UART_IRQ_TXEMPTY;
  }
  if (c.dma_tx.empty() && c.dma_tx_refused) {
    c.dma_tx_refused = false;
    c.bam_kick = true;
  }
}

bool rfr_asserted(const Core &c) {
  if (c.ctrl & HW_UART_CTRL_AUTO_RFR) return c.rx.size() < rfr_level_bytes(c);
  return (c.ctrl & HW_UART_CTRL_RFR) != 0;
}

// The CTS input: in internal loopback the core's own RFR output is wired
// to it, as TX is to RX, so flow control holds in loopback as well.
bool cts_seen(const Core &c) {
  return (c.ctrl & HW_UART_CTRL_LOOPBACK) ? rfr_asserted(c) : c.cts_in;
}

bool can_shift(const Core &c) {
  return (c.ctrl & HW_UART_CTRL_TX_EN) && !c.tx_break &&
         (!(c.ctrl & HW_UART_CTRL_CTS_FLOW) || cts_seen(c)) &&
         ((c.ctrl & HW_UART_CTRL_LOOPBACK) || c.host_out.size() < kHostOutCap);
}

// A far-end byte may go on the wire now (ignoring its due time).
bool rx_deliverable(const Core &c) {
  return !c.host_in.empty() && !(c.ctrl & HW_UART_CTRL_LOOPBACK) && (c.ctrl & HW_UART_CTRL_RX_EN) &&
         !c.far_break && rfr_asserted(c);
}

uint32_t isr_of(const Core &c) {
  uint32_t v = c.latched;
  if (c.tx_words.size() <= c.tx_wm) v |= HW_UART_IRQ_TXLEV;
  if (rx_fill_words(c) > c.rx_wm) v |= HW_UART_IRQ_RXLEV;
  return v;
}

uint32_t sr_of(const Core &c) {
  uint32_t v = 0;
  if (!c.rx.empty()) v |= HW_UART_SR_RXRDY;
  if (rx_words_used(c, c.rx.size() + 1) > rx_depth_words(c)) v |= HW_UART_SR_RXFULL;
  if (c.tx_words.size() < c.tx_depth) v |= HW_UART_SR_TXRDY;
  if (c.tx.empty() && !c.shifting) v |= HW_UART_SR_TXEMT;
  if (c.overrun) v |= HW_UART_SR_OVERRUN;
  if (rfr_asserted(c)) v |= HW_UART_SR_RFR;
  if (cts_seen(c)) v |= HW_UART_SR_CTS;
  if (c.far_break) v |= HW_UART_SR_RX_BREAK;
  return v;
}

bool thread_needs_wake(const Core &c);

// Collects what must happen once the mutex is dropped. Caller holds c.m.
void settle(Core &c, Effects &e) {
  if (thread_needs_wake(c)) e.wake = true;
  const uint32_t pending = isr_of(c) & c.imr;
  if (pending & ~c.prev_pending) e.raise = true;
  c.prev_pending = pending;
  e.bam_raise = e.bam_raise || c.bam_raise;
  e.bam_kick = e.bam_kick || c.bam_kick;
  c.bam_raise = c.bam_kick = false;
  const bool need = c.shifting || ((!c.tx.empty() || !c.dma_tx.empty()) && can_shift(c)) || rx_deliverable(c);
  if (need != c.busy_held) {
    c.busy_held = need;
    e.busy += need ? 1 : -1;
  }
}

void wake_thread(Core &c) {
  if (c.wake_fd >= 0) {
    uint64_t one = 1;
    ssize_t n = write(c.wake_fd, &one, sizeof one);
    (void)n;
  }
}

void apply(Core &c, const Effects &e) {
  if (e.busy) hw_device_busy(e.busy);
  if (e.raise) hw_intc_raise(kIrqs[c.index]);
  if (e.bam_raise) hw_intc_raise(HW_BAM_BLSP_IRQ);
  if (e.wake) wake_thread(c);
  if (e.bam_kick) hw_bam_kick(HW_BAM_BLSP_BASE, HW_UART0_BAM_TX_PIPE);
}

void rx_push(Core &c, uint8_t b, uint64_t at) {
  c.latched |= HW_UART_IRQ_RX_EDGE;
  if (rx_words_used(c, c.rx.size() + 1) > rx_depth_words(c)) {
    c.overrun = true;
    c.overruns++;
  } else {
    c.rx.push_back(b);
    c.snap++;  // the snapshot counts the bytes the FIFO holds for the transfer
  }
  c.rx_bytes++;
  c.last_rx_at = at;
  c.stale_armed = true;
}

// Moves the wire forward to now: every byte whose last bit time has passed
// is moved, each at its own due time, so a late call catches up back to
// back. While a direction cannot move (nothing queued, flow control, break,
// a disabled side) its line-free time follows now, so the next byte starts
// when it becomes possible, not when the line last went idle. Caller holds
// c.m.
void step(Core &c, uint64_t now) {
  const uint64_t bt = byte_ticks(c);
  for (;;) {
    if (c.shifting) {
      if (now < c.tx_done_at) break;
      c.shifting = false;
      c.tx_free_at = c.tx_done_at;
      c.tx_bytes++;
      if (c.ctrl & HW_UART_CTRL_LOOPBACK)
        rx_push(c, c.shift_byte, c.tx_done_at);
      else if (c.fd >= 0)
        c.host_out.push_back((char)c.shift_byte);  // no far end: the byte leaves unheard
      if (c.tx.empty() && c.dma_tx.empty()) c.latched |= HW_UART_IRQ_TXEMPTY;
    }
    dma_tx_feed(c);
    if (c.tx.empty() || !can_shift(c)) {
      if (c.tx_free_at < now) c.tx_free_at = now;
      break;
    }
    c.shift_byte = tx_pop(c);
    c.shifting = true;
    c.tx_done_at = c.tx_free_at + bt;
  }
  // With receive DMA on, bytes waiting in the FIFO go to a buffer that was
  // posted since, and bytes off the wire go straight to memory while a
  // posted buffer has room.
  bool dma_room = dma_rx_on(c);
  if (dma_room && !c.rx.empty()) {
    dma_rx_drain(c, false);
    dma_room = c.rx.empty();
  }
  for (;;) {
    if (!rx_deliverable(c)) {
      if (c.rx_free_at < now) c.rx_free_at = now;
      break;
    }
    const uint64_t at = c.rx_free_at + bt;
    if (at > now) break;
    if (dma_room && c.rx.empty()) {
      size_t due = bt ? (size_t)((now - c.rx_free_at) / bt) : c.host_in.size();
      due = std::min({due, c.host_in.size(), (size_t)UART_DMA_STREAM_CHUNK});
      uint8_t buf[UART_DMA_STREAM_CHUNK];
      std::copy(c.host_in.begin(), c.host_in.begin() + (long)due, buf);
      int raise = 0;
      const uint32_t taken =
          hw_bam_rx_stream(HW_BAM_BLSP_BASE, HW_UART0_BAM_RX_PIPE, buf, (uint32_t)due, 0, &raise);
      if (raise) c.bam_raise = true;
      if (taken) {
        c.host_in.erase(c.host_in.begin(), c.host_in.begin() + taken);
        c.latched |= HW_UART_IRQ_RX_EDGE;
        c.snap += taken;
        c.rx_bytes += taken;
        c.rx_free_at += (uint64_t)taken * bt;
        c.last_rx_at = c.rx_free_at;
        c.stale_armed = true;
      }
      if (taken < due) dma_room = false;  // the posted buffers are full: the FIFO takes the rest
      if (taken) continue;
    }
    rx_push(c, c.host_in.front(), at);
    c.host_in.pop_front();
    c.rx_free_at = at;
  }
  // A start bit at a receiver whose clock is off: the line's edge is seen
  // (wake on receive) while the far end keeps its bytes.
  if (!(c.ctrl & HW_UART_CTRL_RX_EN) && !c.host_in.empty() && rfr_asserted(c) && !c.far_break &&
      !c.edge_seen) {
    c.latched |= HW_UART_IRQ_RX_EDGE;
    c.edge_seen = true;
  }
  if (c.host_in.empty() || (c.ctrl & HW_UART_CTRL_RX_EN)) c.edge_seen = false;
  if (c.stale_armed && c.snap > 0 && !rx_deliverable(c) &&
      now >= c.last_rx_at + (uint64_t)c.stale * bt) {
    c.stale_armed = false;
    if (c.stale_on && !(c.latched & HW_UART_IRQ_RXSTALE)) {
      // The partial word is pushed (one short word at a time: one still
      // unread keeps the bytes behind it packing) and the snapshot frozen.
      if (!c.seal_end && c.rx.size() % 4) c.seal_end = c.rx.size();
      c.snap_held = c.snap;
      c.latched |= HW_UART_IRQ_RXSTALE;
    }
  }
}

// Counter time of the next moment the firmware or the far end could see a
// change: an interrupt status that becomes true (transmit watermark, the
// transmitter running dry, receive watermark, a start bit, the stale
// timer), or the receive side stopping (flow control or no more bytes),
// after which the stale timer runs. Bytes between those moments move when
// the next register access or host wake asks (step), so one host wake can
// carry many bytes. UINT64_MAX when nothing is due (and always in virtual
// time, where step has moved everything already). Caller holds c.m.
uint64_t next_event(const Core &c) {
  const uint64_t bt = byte_ticks(c);
  uint64_t t = UINT64_MAX;
  auto at_most = [&t](uint64_t v) {
    if (v < t) t = v;
  };
  if (c.shifting) {
    const uint64_t k = c.tx.size();
    if ((c.ctrl & HW_UART_CTRL_LOOPBACK) || !can_shift(c) || !bt) {
      at_most(c.tx_done_at);
    } else {
      // The shifter ends at tx_done_at and takes the next byte; the i-th
      // byte behind it ends i byte times later.
      const uint64_t txwm = tx_wm_bytes(c);
      if ((c.imr & HW_UART_IRQ_TXLEV) && k > txwm) at_most(c.tx_done_at + (k - 1 - txwm) * bt);
      // The last byte of a DMA buffer enters the FIFO as the shifter takes
      // the s-th byte of it (TXREADY).
      const uint64_t s = c.dma_tx.size();
      if (s) at_most(c.tx_done_at + (s - 1) * bt);
      at_most(c.tx_done_at + (k + s) * bt);
    }
  }
  const uint32_t dma_room =
      rx_deliverable(c) && dma_rx_on(c) && c.rx.empty() ? hw_bam_rx_stream_room(HW_BAM_BLSP_BASE, HW_UART0_BAM_RX_PIPE)
                                                         : 0;
  if (dma_room) {
    // Straight to memory: the firmware sees the buffer when it is full.
    const uint64_t m = std::min<uint64_t>(c.host_in.size(), dma_room);
    if ((c.imr & HW_UART_IRQ_RX_EDGE) && !(c.latched & HW_UART_IRQ_RX_EDGE)) at_most(c.rx_free_at + bt);
    at_most(c.rx_free_at + m * bt);
  } else if (rx_deliverable(c)) {
    const uint64_t r = c.rx.size();
    uint64_t m = c.host_in.size();  // bytes that go in before the side stops
    const uint64_t thresh = rfr_level_bytes(c), rxwm = rx_wm_bytes(c);
    if ((c.ctrl & HW_UART_CTRL_AUTO_RFR) && thresh > r && thresh - r < m) m = thresh - r;
    if ((c.imr & HW_UART_IRQ_RXLEV) && r < rxwm && rxwm - r <= m) at_most(c.rx_free_at + (rxwm - r) * bt);
    if ((c.imr & HW_UART_IRQ_RX_EDGE) && !(c.latched & HW_UART_IRQ_RX_EDGE))
      at_most(c.rx_free_at + bt);
    at_most(c.rx_free_at + m * bt);
  } else if (c.stale_armed && c.snap > 0) {
    at_most(c.last_rx_at + (uint64_t)c.stale * bt);
  }
  return t;
}

// Whether a register access or control command changed what the sleeping
// host thread waits for: an earlier deadline, bytes for the host while it
// does not wait to write (a step that catches up may finish characters
// for which no deadline was ever set, the last ones of a write among
// them), or room for far-end bytes after it stopped reading. Caller holds
// c.m.
bool thread_needs_wake(const Core &c) {
  if (!c.running || c.thread_awake) return false;
  if (next_event(c) < c.sleep_until) return true;
  if (!c.thread_writes && c.fd >= 0 && !c.host_out.empty()) return true;
  return !c.thread_reads && c.fd >= 0 && c.host_in.size() <= kHostInCap / 2;
}

void close_host(Core &c) {
  for (int *fd : {&c.fd, &c.listen_fd, &c.slave_fd}) {
    if (*fd >= 0 && !(c.mode == Host::Stdio && fd == &c.fd)) close(*fd);
    *fd = -1;
  }
  c.mode = Host::None;
  c.path.clear();
  c.host_out.clear();
}

void take_end(Core &c, const uart_host_end &e, Host mode) {
  c.fd = e.fd;
  c.slave_fd = e.slave_fd;
  c.listen_fd = e.listen_fd;
  c.path = e.path;
  c.mode = mode;
}

// The host ends (uart_host_end.h) opened into the core's descriptors.
bool open_pty(Core &c) {
  uart_host_end e;
  if (!uart_host_open_pty(&e)) return false;
  take_end(c, e, Host::Pty);
  return true;
}

// A pty the program that ran before kept open for this one.
bool adopt_pty(Core &c, const std::string &fds) {
  uart_host_end e;
  if (!uart_host_adopt_pty(fds.c_str(), &e)) return false;
  take_end(c, e, Host::Pty);
  return true;
}

bool open_tcp(Core &c, uint16_t port) {
  uart_host_end e;
  if (!uart_host_open_tcp(port, &e)) return false;
  c.tcp_port = e.tcp_port;
  take_end(c, e, Host::Tcp);
  return true;
}

timespec ticks_to_timespec(uint64_t ticks) {
  const uint64_t ns = ticks * 1000000000ull / hw::kCounterHz;
  return timespec{(time_t)(ns / 1000000000ull), (long)(ns % 1000000000ull)};
}

// Reads far-end bytes into host_in, as many as it has room for.
void read_host(Core &c, int fd) {
  uint8_t buf[1024];
  size_t room;
  {
    std::lock_guard<std::mutex> g(c.m);
    room = kHostInCap > c.host_in.size() ? kHostInCap - c.host_in.size() : 0;
  }
  if (room > sizeof buf) room = sizeof buf;
  if (!room) return;
  const ssize_t r = read(c.mode == Host::Stdio ? STDIN_FILENO : fd, buf, room);
  const int err = errno;
  Effects e;
  {
    std::lock_guard<std::mutex> g(c.m);
    if (r > 0) {
      // The wire is brought to now first, so the new bytes start no earlier
      // than they arrived and a stale timeout already due is not lost.
      step(c, hw_clock_now());
      c.host_in.insert(c.host_in.end(), buf, buf + r);
      step(c, hw_clock_now());
    } else if (r == 0 || (err != EAGAIN && err != EINTR)) {
      // The TCP peer left (or stdin ended): wait for the next one.
      if (c.mode == Host::Tcp && c.fd == fd) {
        close(c.fd);
        c.fd = -1;
      } else if (c.mode == Host::Stdio) {
        c.fd = -1;
      }
    }
    settle(c, e);
  }
  apply(c, e);
}

// The host thread: bytes between the host descriptor and the wire. It
// sleeps on its descriptors and its wake-up eventfd, with a deadline only
// while a wire event is due (next_event); register accesses that bring an
// event forward wake it (thread_needs_wake).
void host_loop(Core *cp) {
  Core &c = *cp;
  char name[16];
  snprintf(name, sizeof name, "hw_uart%u", c.index + 1);
  hw_host_thread_begin(name);
  // Deadlines are a few byte times apart at high rates: keep the kernel's
  // timer slack well below one of them.
  prctl(PR_SET_TIMERSLACK, 10000UL, 0, 0, 0);
  std::string out;
  for (;;) {
    Effects e;
    int fd, listen_fd, wake_fd;
    bool want_read, want_write;
    uint64_t next;
    {
      std::lock_guard<std::mutex> g(c.m);
      c.thread_awake = true;
      if (c.stop) break;
      step(c, hw_clock_now());
      out.assign(c.host_out, 0, std::min(c.host_out.size(), kHostWriteChunk));
      fd = c.fd;
      c.host_writing = !out.empty() && fd >= 0;
    }
    if (!out.empty() && fd >= 0) {
      const ssize_t n = write(c.mode == Host::Stdio ? STDOUT_FILENO : fd, out.data(), out.size());
      std::lock_guard<std::mutex> g(c.m);
      c.host_writing = false;
      if (n > 0) {
        // The transmitter may have waited for this room.
        c.host_out.erase(0, (size_t)n);
        step(c, hw_clock_now());
      }
    }
    {
      std::lock_guard<std::mutex> g(c.m);
      settle(c, e);
      next = next_event(c);
      fd = c.fd;
      listen_fd = c.listen_fd;
      wake_fd = c.wake_fd;
      want_read = fd >= 0 && c.host_in.size() < kHostInCap;
      want_write = fd >= 0 && !c.host_out.empty();
      if (fd < 0) c.host_out.clear();
      c.sleep_until = next;
      c.thread_reads = want_read;
      c.thread_writes = want_write;
      c.thread_awake = false;
    }
    apply(c, e);
    // A deadline is slept to kDeadlineSpinTicks before it and spun to from
    // there (looking at the descriptors meanwhile): the host wakes a
    // sleeping thread tens of microseconds late, which would add to every
    // character time the far end sees.
    timespec ts{};
    const timespec *timeout = nullptr;
    bool spin = false;
    if (next != UINT64_MAX) {
      const uint64_t now = hw_clock_now();
      const uint64_t left = next > now ? next - now : 0;
      spin = left <= kDeadlineSpinTicks;
      ts = spin ? timespec{} : ticks_to_timespec(left - kDeadlineSpinTicks);
      timeout = &ts;
    }
    // stdio reads one descriptor and writes another.
    const bool stdio = c.mode == Host::Stdio;
    pollfd p[4];
    int n = 0;
    p[n++] = {wake_fd, POLLIN, 0};
    const short data_events =
        (short)((want_read ? POLLIN : 0) | (want_write && !stdio ? POLLOUT : 0));
    const int data_idx = data_events ? n : -1;
    if (data_events) p[n++] = {fd, data_events, 0};
    if (want_write && stdio) p[n++] = {STDOUT_FILENO, POLLOUT, 0};
    const int listen_idx = listen_fd >= 0 ? n : -1;
    if (listen_fd >= 0) p[n++] = {listen_fd, POLLIN, 0};
    int ready = ppoll(p, (nfds_t)n, timeout, nullptr);
    while (spin && ready == 0 && hw_clock_now() < next) ready = ppoll(p, (nfds_t)n, timeout, nullptr);
    if (ready <= 0) continue;
    if (p[0].revents & POLLIN) {
      uint64_t v;
      ssize_t r = read(wake_fd, &v, sizeof v);
      (void)r;
    }
    if (listen_idx >= 0 && (p[listen_idx].revents & POLLIN)) {
      int conn = accept(listen_fd, nullptr, nullptr);
      if (conn >= 0) {
        uart_host_set_nonblock(conn);
        std::lock_guard<std::mutex> g(c.m);
        if (c.fd >= 0) close(c.fd);  // one far end at a time: the newest wins
        c.fd = conn;
      }
    }
    if (data_idx >= 0 && want_read && (p[data_idx].revents & (POLLIN | POLLHUP | POLLERR)))
      read_host(c, fd);
  }
}

// Caller holds c.m. The thread is started once and runs until shutdown.
void ensure_thread(Core &c) {
  if (c.running) return;
  if (c.wake_fd < 0) c.wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  c.stop = false;
  c.running = true;
  c.thread_awake = true;
  c.th = std::thread(host_loop, &c);
}

void announce(const Core &c) {
  char line[256];
  snprintf(line, sizeof line, "UART%u host side: %s", c.index + 1, c.path.c_str());
  hw_console_write(line);
}

// Caller holds c.m.
void ensure_host(Core &c) {
  if (c.mode == Host::None && open_pty(c)) announce(c);
  ensure_thread(c);
}

// FLOW's and FORMAT's part of the core's state. Caller holds c.m.
void sync_ctrl(Core &c) {
  const uint32_t keep = c.ctrl & ~(HW_UART_CTRL_CTS_FLOW | HW_UART_CTRL_AUTO_RFR | HW_UART_CTRL_LOOPBACK);
  c.ctrl = keep | ((c.flow & HW_UART_FLOW_CTS) ? HW_UART_CTRL_CTS_FLOW : 0) |
           ((c.flow & HW_UART_FLOW_AUTO_RFR) ? HW_UART_CTRL_AUTO_RFR : 0) |
           ((c.format & HW_UART_FORMAT_LOOPBACK) ? HW_UART_CTRL_LOOPBACK : 0);
}

// Caller holds c.m.
void enable(Core &c, uint32_t bit, bool on) {
  if (on && !(c.ctrl & bit)) {
    if (!c.running) ensure_host(c);
    sample_branch(c);
  }
  c.ctrl = on ? c.ctrl | bit : c.ctrl & ~bit;
}

// Caller holds c.m.
void command(Core &c, uint32_t v) {
  switch (v) {
    case HW_UART_CMD_RX_ENABLE: enable(c, HW_UART_CTRL_RX_EN, true); break;
    case HW_UART_CMD_RX_DISABLE: enable(c, HW_UART_CTRL_RX_EN, false); break;
    case HW_UART_CMD_TX_ENABLE: enable(c, HW_UART_CTRL_TX_EN, true); break;
    case HW_UART_CMD_TX_DISABLE: enable(c, HW_UART_CTRL_TX_EN, false); break;
    case HW_UART_CMD_RESET_RX:
      c.rx.clear();
      c.seal_end = 0;
      c.snap = c.snap_held = 0;
      c.stale_armed = false;
      c.latched &= ~HW_UART_IRQ_RXSTALE;
      break;
    case HW_UART_CMD_RESET_TX:
      tx_clear(c);
      c.dma_tx.clear();
      c.shifting = false;
      c.tx_xfer = 0;
      break;
    case HW_UART_CMD_RESET_ERROR: c.overrun = false; break;
    case HW_UART_CMD_RESET_LINE_IRQ:
      c.latched &= ~(HW_UART_IRQ_RXBREAK_START | HW_UART_IRQ_RXBREAK_END | HW_UART_IRQ_RX_EDGE);
      break;
    case HW_UART_CMD_BREAK_START:
      if (!c.tx_break) c.breaks_sent++;
      c.tx_break = true;
      break;
    case HW_UART_CMD_BREAK_STOP: c.tx_break = false; break;
    case HW_UART_CMD_RESET_STALE:
      // The next transfer holds the bytes that came after the stale event;
      // they arm a new timeout.
      if (c.latched & HW_UART_IRQ_RXSTALE) c.snap -= std::min(c.snap, c.snap_held);
      else c.snap = 0;
      c.snap_held = 0;
      c.latched &= ~HW_UART_IRQ_RXSTALE;
      c.stale_armed = c.snap > 0;
      break;
    case HW_UART_CMD_STALE_ON: c.stale_on = true; break;
    case HW_UART_CMD_STALE_OFF: c.stale_on = false; break;
    case HW_UART_CMD_RFR_ASSERT: c.ctrl |= HW_UART_CTRL_RFR; break;
    case HW_UART_CMD_RFR_DEASSERT: c.ctrl &= ~HW_UART_CTRL_RFR; break;
    case HW_UART_CMD_RESET_CTS_IRQ: c.latched &= ~HW_UART_IRQ_CTS_CHANGE; break;
    case HW_UART_CMD_AUTO_RFR_ON:
      c.flow |= HW_UART_FLOW_AUTO_RFR;
      sync_ctrl(c);
      break;
    case HW_UART_CMD_AUTO_RFR_OFF:
      c.flow &= ~HW_UART_FLOW_AUTO_RFR;
      sync_ctrl(c);
      break;
    case HW_UART_CMD_RESET_TX_IRQ: c.latched &= ~(HW_UART_IRQ_TXREADY | HW_UART_IRQ_TXEMPTY); break;
    case HW_UART_CMD_RX_DMA_FLUSH:
      if (dma_rx_on(c)) dma_rx_drain(c, true);
      break;
    default: break;  // HW_UART_CMD_TX_FLUSH and unknown codes
  }
}

uint32_t uart_read(void *ctx, uint32_t off) {
  Core &c = *static_cast<Core *>(ctx);
  Effects e;
  uint32_t v = 0;
  {
    std::lock_guard<std::mutex> g(c.m);
    const uint64_t now = hw_clock_now();
    step(c, now);
    switch (off) {
      case HW_UART_FLOW: v = c.flow; break;
      case HW_UART_FORMAT: v = c.format; break;
      case HW_UART_STALE: v = c.stale_reg; break;
      case HW_UART_TX_WM: v = c.tx_wm; break;
      case HW_UART_RX_WM: v = c.rx_wm; break;
      case HW_UART_DMA: v = c.dma; break;
      case HW_UART_TX_DEPTH: v = c.tx_depth; break;
      case HW_UART_TX_FILL: v = fill_code((uint32_t)c.tx_words.size()); break;
      case HW_UART_RX_FILL: v = fill_code(rx_fill_words(c)); break;
      case HW_UART_BAUD: v = c.baud; break;
      case HW_UART_SR: v = sr_of(c); break;
      case HW_UART_CMD: break;  // write only
      case HW_UART_ISR: v = isr_of(c); break;
      case HW_UART_IMR: v = c.imr; break;
      case HW_UART_MISR: v = isr_of(c) & c.imr; break;
      case HW_UART_SNAP: v = (c.latched & HW_UART_IRQ_RXSTALE) ? c.snap_held : c.snap; break;
      case HW_UART_FIFO_SIZE: v = HW_UART_FIFO_WORDS_LOG2; break;
      case HW_UART_RX_FIFO: {
        // A whole word, or the short word the stale event pushed.
        const size_t n = c.seal_end && c.seal_end < 4 ? c.seal_end : c.rx.size() >= 4 ? 4 : 0;
        for (size_t i = 0; i < n; i++) v |= (uint32_t)c.rx[i] << (8 * i);
        rx_pop(c, n);
        break;
      }
      default:
        if (off < HW_UART_WINDOW_BYTES) v = c.plain[off / 4];
        break;
    }
    // Room in the FIFO may release RFR: the far end's next byte starts now.
    if (off == HW_UART_RX_FIFO) step(c, now);
    settle(c, e);
  }
  apply(c, e);
  return v;
}

void uart_write(void *ctx, uint32_t off, uint32_t v) {
  Core &c = *static_cast<Core *>(ctx);
  Effects e;
  {
    std::lock_guard<std::mutex> g(c.m);
    const uint64_t now = hw_clock_now();
    step(c, now);
    switch (off) {
      case HW_UART_FLOW:
        c.flow = v;
        sync_ctrl(c);
        break;
      case HW_UART_FORMAT:
        c.format = v;
        sync_ctrl(c);
        break;
      case HW_UART_STALE:
        c.stale_reg = v;
        c.stale = (v & 0x1Fu) | (v >> 7) << 5;
        break;
      case HW_UART_TX_WM: c.tx_wm = v; break;
      case HW_UART_RX_WM: c.rx_wm = v; break;
      case HW_UART_DMA:
        c.dma = has_dma(c) ? v & (HW_UART_DMA_RX | HW_UART_DMA_TX) : 0;
        if ((c.dma & HW_UART_DMA_TX) && c.dma_tx_refused) {
          c.dma_tx_refused = false;
          c.bam_kick = true;
        }
        break;
      case HW_UART_TX_XFER: c.tx_xfer = v; break;
      case HW_UART_TX_DEPTH: c.tx_depth = std::min(v, HW_UART_FIFO_WORDS); break;
      case HW_UART_BAUD:
        sample_branch(c);
        c.baud = v;
        break;
      case HW_UART_IMR: c.imr = v; break;
      case HW_UART_CMD: command(c, v); break;
      case HW_UART_TX_FIFO:
        if (c.tx_words.size() < c.tx_depth) {
          const uint32_t n = c.tx_xfer && c.tx_xfer < 4 ? c.tx_xfer : 4;
          for (uint32_t i = 0; i < n; i++) c.tx.push_back((uint8_t)(v >> (8 * i)));
          c.tx_words.push_back({(uint8_t)n, (uint8_t)n});
          c.tx_open_word = false;
          if (c.tx_xfer) {
            c.tx_xfer -= n;
            if (!c.tx_xfer) c.latched |= HW_UART_IRQ_TXREADY;
          }
          c.latched &= ~HW_UART_IRQ_TXEMPTY;
        }
        break;
      case HW_UART_VIEWPORT: c.plain[off / 4] = v & ~1u; break;  // the write completes at once
      default:
        if (off < HW_UART_WINDOW_BYTES) c.plain[off / 4] = v;
        break;
    }
    step(c, now);
    settle(c, e);
  }
  apply(c, e);
}

Core *core_of_port(int port) {
  if (port < 1 || port > (int)HW_UART_COUNT) return nullptr;
  return &g_cores[(size_t)port - 1];
}

// A change from outside the register window at one instant: the wire is
// brought to it, the change made, and its consequences start from the
// same instant (a later clock reading would date bytes the change set
// going from before it).
template <typename F>
void with_core(Core &c, F &&f) {
  Effects e;
  {
    std::lock_guard<std::mutex> g(c.m);
    const uint64_t now = hw_clock_now();
    step(c, now);
    f(c);
    step(c, now);
    settle(c, e);
  }
  apply(c, e);
}

// The serial block's BAM calls these with its lock dropped. A buffer of
// the transmit pipe is taken while the core holds none; the receive pipe's
// new buffers take what waits in the FIFO.
int bam_tx(void *, uint32_t pipe, const uint8_t *data, uint32_t len) {
  if (pipe != HW_UART0_BAM_TX_PIPE) return 1;  // no core behind that pipe: the bytes leave unheard
  Core &c = g_cores[0];
  Effects e;
  int taken = 0;
  {
    std::lock_guard<std::mutex> g(c.m);
    const uint64_t now = hw_clock_now();
    step(c, now);
    if (!(c.dma & HW_UART_DMA_TX) || !c.dma_tx.empty()) {
      c.dma_tx_refused = true;
    } else {
      c.dma_tx.insert(c.dma_tx.end(), data, data + len);
      taken = 1;
      step(c, now);
    }
    settle(c, e);
  }
  apply(c, e);
  return taken;
}

void bam_rx_ready(void *, uint32_t pipe) {
  if (pipe == HW_UART0_BAM_RX_PIPE) with_core(g_cores[0], [](Core &) {});
}

void uart_power_on() {
  for (Core &c : g_cores) {
    with_core(c, [](Core &k) {
      k.flow = k.format = k.tx_wm = k.rx_wm = k.baud = k.branch_hz = k.ctrl = k.imr = k.latched = k.tx_xfer = 0;
      k.tx_depth = HW_UART_TX_DEPTH_DEFAULT;
      k.stale = k.stale_reg = kDefaultStaleChars;
      k.stale_on = true;
      k.plain.fill(0);
      k.seal_end = 0;
      k.snap_held = 0;
      tx_clear(k);
      k.overrun = k.shifting = k.stale_armed = k.tx_break = false;
      k.rx.clear();
      k.dma = 0;
      k.dma_tx.clear();
      k.dma_tx_refused = false;
      k.snap = 0;
      k.prev_pending = 0;
      k.rx_bytes = k.tx_bytes = k.overruns = k.breaks_sent = 0;
    });
  }
}

}  // namespace


extern "C" {

void hw_uart_models_add(void) {
  static std::once_flag once;
  std::call_once(once, [] {
    for (uint32_t i = 0; i < HW_UART_COUNT; i++) {
      g_cores[i].index = i;
      hw_mmio_add(kBases[i], HW_UART_WINDOW_BYTES, uart_read, uart_write, &g_cores[i]);
    }
    hw_bam_add(HW_BAM_BLSP_BASE, HW_BAM_BLSP_SIZE, HW_BAM_BLSP_IRQ, HW_BAM_BLSP_PIPES);
    hw_bam_set_enabled_at_power_on(HW_BAM_BLSP_BASE, 1);  // the boot chain brings it up
    const hw_bam_far_end fe{bam_tx, bam_rx_ready, nullptr};
    hw_bam_set_far_end(HW_BAM_BLSP_BASE, &fe);
    hw_power_on_hook_add(uart_power_on);
    hw_uart_set_dtr(kSecondDtrPort, 1);
  });
}

int hw_uart_configure_host(int port, const char *spec) {
  Core *cp = core_of_port(port);
  if (!cp || !spec) return -1;
  Core &c = *cp;
  c.index = (uint32_t)port - 1;
  std::lock_guard<std::mutex> g(c.m);
  const std::string s = spec;
  close_host(c);
  bool ok = false;
  if (s == "pty") {
    ok = open_pty(c);
  } else if (s.rfind("ptyfd:", 0) == 0) {
    ok = adopt_pty(c, s.substr(6));
  } else if (s == "stdio") {
    c.fd = STDIN_FILENO;
    uart_host_set_nonblock(STDIN_FILENO);
    c.mode = Host::Stdio;
    c.path = "stdio";
    ok = true;
  } else if (s == "wifi") {
    // The Wi-Fi chip model is the far end: a stream the model holds like a
    // pty's master.
    const int fd = hw_wifi_chip_attach();
    if (fd >= 0) {
      c.fd = fd;
      uart_host_set_nonblock(fd);
      c.mode = Host::Pty;
      c.path = "wifi";
      ok = true;
    }
  } else if (s.rfind("tcp:", 0) == 0) {
    char *end = nullptr;
    const long p = strtol(s.c_str() + 4, &end, 10);
    if (end && *end == '\0' && p >= 0 && p <= 65535 && s.size() > 4) ok = open_tcp(c, (uint16_t)p);
  }
  if (!ok) {
    close_host(c);
    return -1;
  }
  announce(c);
  ensure_thread(c);
  wake_thread(c);  // the thread waits on the old descriptors
  return 0;
}

int hw_uart_keep_pty(int port, int *master, int *slave) {
  Core *c = core_of_port(port);
  if (!c) return -1;
  std::lock_guard<std::mutex> g(c->m);
  if (c->mode != Host::Pty || c->fd < 0) return -1;
  for (const int fd : {c->fd, c->slave_fd})
    if (fd >= 0) fcntl(fd, F_SETFD, 0);
  *master = c->fd;
  *slave = c->slave_fd;
  return 0;
}

const char *hw_uart_host_path(int port) {
  Core *c = core_of_port(port);
  if (!c) return "";
  std::lock_guard<std::mutex> g(c->m);
  // The string lives as long as the host side does.
  return c->path.c_str();
}

void hw_uart_shutdown(void) {
  for (Core &c : g_cores) {
    std::thread th;
    {
      std::lock_guard<std::mutex> g(c.m);
      c.stop = true;
      th = std::move(c.th);
    }
    wake_thread(c);
    if (th.joinable()) th.join();
    Effects e;
    {
      std::lock_guard<std::mutex> g(c.m);
      close_host(c);
      c.running = false;
      if (c.busy_held) {
        c.busy_held = false;
        e.busy = -1;
      }
    }
    apply(c, e);
  }
}

void hw_uart_set_cts(int port, int active) {
  if (Core *c = core_of_port(port))
    with_core(*c, [&](Core &k) {
      if (k.cts_in != (active != 0)) k.latched |= HW_UART_IRQ_CTS_CHANGE;
      k.cts_in = active != 0;
    });
}

void hw_uart_set_break(int port, int on) {
  if (Core *c = core_of_port(port))
    with_core(*c, [&](Core &k) {
      if (k.far_break == (on != 0)) return;
      k.far_break = on != 0;
      k.latched |= on ? HW_UART_IRQ_RXBREAK_START : HW_UART_IRQ_RXBREAK_END;
      if (on) k.latched |= HW_UART_IRQ_RX_EDGE;  // the line fell
    });
}

void hw_uart_set_dtr(int port, int asserted) {
  Core *c = core_of_port(port);
  if (!c) return;
  {
    std::lock_guard<std::mutex> g(c->m);
    c->dtr = asserted != 0;
  }
  // DTR is active low on the module's pins.
  if (port == 1)
    for (uint32_t pin : kDtrPins) hw_gpio_drive(pin, asserted ? 0 : 1);
  else if (port == kSecondDtrPort)
    hw_gpio_drive(kSecondDtrPin, asserted ? 0 : 1);
}

int hw_uart_inject_rx(int port, const void *data, size_t len) {
  Core *c = core_of_port(port);
  if (!c || (!data && len)) return -1;
  const auto *b = static_cast<const uint8_t *>(data);
  with_core(*c, [&](Core &k) {
    k.host_in.insert(k.host_in.end(), b, b + len);
    ensure_thread(k);
  });
  return 0;
}

int hw_uart_get_info(int port, hw_uart_info *out) {
  Core *c = core_of_port(port);
  if (!c || !out) return -1;
  Effects e;
  std::unique_lock<std::mutex> g(c->m);
  step(*c, hw_clock_now());
  settle(*c, e);  // the look may have moved bytes: their effects are due
  *out = {};
  out->ctrl = c->ctrl;
  out->imr = c->imr;
  out->isr = isr_of(*c);
  out->sr = sr_of(*c);
  out->rx_count = (uint32_t)c->rx.size();
  out->tx_count = (uint32_t)c->tx.size() + (c->shifting ? 1 : 0);
  out->rate = line_rate(*c);
  out->clock_hz = input_hz(*c);
  out->rx_bytes = c->rx_bytes;
  out->tx_bytes = c->tx_bytes;
  out->overruns = c->overruns;
  out->breaks_sent = c->breaks_sent;
  out->rfr = rfr_asserted(*c);
  out->cts = c->cts_in;
  out->dtr = c->dtr;
  out->in_break = c->far_break;
  out->tx_break = c->tx_break;
  out->loopback = (c->ctrl & HW_UART_CTRL_LOOPBACK) != 0;
  g.unlock();
  apply(*c, e);
  return 0;
}

}  // extern "C"
