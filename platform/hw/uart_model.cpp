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
// rate CLK_HZ / CLKDIV the driver programmed. Bytes are placed back to back
// at their due counter times whenever anyone looks (a register access, a
// control command, a host wake), so a late look catches up without
// drifting and one host wake may move many bytes. The host thread sleeps
// to the next moment an interrupt status changes, with no timeout while
// the wire is idle. In virtual time the counter
// stands still while the model is busy, so characters take no time there;
// the busy count keeps the kernel from jumping the clock while a byte the
// firmware wrote (or one the far end sent) is still on its way.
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
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "hw/bam.h"
#include "hw/gpio.h"
#include "hw/host_thread.h"
#include "hw/hw.h"

namespace {

constexpr uint32_t kBases[HW_UART_COUNT] = {HW_UART0_BASE, HW_UART1_BASE, HW_UART2_BASE, HW_UART3_BASE,
                                               HW_UART4_BASE};
constexpr uint32_t kIrqs[HW_UART_COUNT] = {HW_UART0_IRQ, HW_UART1_IRQ, HW_UART2_IRQ, HW_UART3_IRQ,
                                              HW_UART4_IRQ};
constexpr uint32_t kBitsPerChar = 10;
constexpr uint32_t kDefaultRate = 115200;
constexpr size_t kHostInCap = 4096;       // far-end bytes read ahead of the wire
constexpr size_t kHostOutCap = 64 * 1024; // bytes waiting for a slow host reader
constexpr size_t kHostWriteChunk = 16 * 1024;
constexpr uint32_t kDefaultStaleChars = 4;
// How far ahead of a wire deadline the host thread stops sleeping and spins.
constexpr uint64_t kDeadlineSpinTicks = hw::us_to_ticks(100);
// Bytes streamed into the receive pipe per call.
#define UART_DMA_STREAM_CHUNK 2048u
// The host's DTR wire of the first UART reaches every GPIO the board can
// route DTR to.
constexpr uint32_t kDtrPins[] = {49, 28, 50};

enum class Host { None, Pty, Tcp, Stdio };

struct Effects {
  bool raise = false;
  bool wake = false;
  bool bam_raise = false;  // the serial block's BAM line
  bool bam_kick = false;   // the transmit pipe holds a buffer refused earlier
  int busy = 0;
};

struct Core {
  uint32_t index = 0;
  std::mutex m;
  // registers
  uint32_t mr = 0, clk_hz = 0, clkdiv = 0, ctrl = 0, rfr_thresh = HW_UART_FIFO_BYTES, rxwm = 0,
           txwm = 0, stale = kDefaultStaleChars, imr = 0, latched = 0, tx_xfer = 0;
  bool overrun = false;
  std::deque<uint8_t> rx, tx;
  bool shifting = false;
  uint8_t shift_byte = 0;
  uint64_t tx_done_at = 0;  // end of the byte in the shifter
  uint64_t tx_free_at = 0;  // the transmit line is free from here
  uint32_t snap = 0;
  bool stale_armed = false;
  uint64_t last_rx_at = 0;
  uint64_t rx_free_at = 0;  // the receive line is free from here
  bool tx_break = false;
  bool edge_seen = false;  // RX_EDGE reported for bytes waiting at a disabled receiver
  uint32_t prev_pending = 0;
  // DMA (first core): HW_UART_DMA, the buffer the transmit pipe handed
  // over (at most one: the pipe keeps the next while this one is held, and
  // is kicked once it is fed), and the BAM's effects for settle.
  uint32_t dma = 0;
  std::deque<uint8_t> dma_tx;
  bool dma_tx_refused = false;
  bool bam_raise = false, bam_kick = false;
  // far end
  bool cts_in = true, far_break = false, dtr = false;
  // Far-end bytes read ahead of the wire: at most kHostInCap; at the bound
  // the host thread stops reading its descriptor, so the host's writes wait
  // in the pty or socket and nothing is lost.
  std::deque<uint8_t> host_in;
  // Bytes off the wire not yet taken by the host: at most kHostOutCap; at
  // the bound the transmitter waits for the host reader (as a far end's
  // flow control would), so nothing is lost.
  std::string host_out;
  // counters
  uint32_t rx_bytes = 0, tx_bytes = 0, overruns = 0, breaks_sent = 0;
  // host side
  Host mode = Host::None;
  int fd = -1, listen_fd = -1, slave_fd = -1, wake_fd = -1;
  uint16_t tcp_port = 0;
  std::string path;
  std::thread th;
  bool stop = false;
  bool running = false;
  // The host thread's wait, for thread_needs_wake: whether it is awake
  // (it looks at everything again before it sleeps), the deadline it
  // sleeps to, whether it reads the host descriptor and whether it waits
  // to write host_out.
  bool thread_awake = true;
  uint64_t sleep_until = UINT64_MAX;
  bool thread_reads = false;
  bool thread_writes = false;
  bool busy_held = false;
  // At process exit the host thread is stopped before the record goes.
  ~Core();
};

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

uint64_t byte_ticks(const Core &c) {
  if (hw_clock_is_virtual()) return 0;
  uint32_t rate = (c.clkdiv && c.clk_hz) ? c.clk_hz / c.clkdiv : kDefaultRate;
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
  uint8_t buf[HW_UART_FIFO_BYTES];
  const uint32_t n = (uint32_t)c.rx.size();
  std::copy(c.rx.begin(), c.rx.end(), buf);
  int raise = 0;
  const uint32_t taken = hw_bam_rx_stream(HW_BAM_BLSP_BASE, HW_UART0_BAM_RX_PIPE, buf, n, end_transfer ? 1 : 0, &raise);
  c.rx.erase(c.rx.begin(), c.rx.begin() + taken);
  if (raise) c.bam_raise = true;
}

// Feeds the transmit FIFO from the buffer the transmit pipe handed over.
// Caller holds c.m.
void dma_tx_feed(Core &c) {
  while (!c.dma_tx.empty() && c.tx.size() < HW_UART_FIFO_BYTES) {
    c.tx.push_back(c.dma_tx.front());
    c.dma_tx.pop_front();
    if (c.tx_xfer && --c.tx_xfer == 0) c.latched |= HW_UART_INT_TXREADY;
    c.latched &= ~HW_UART_INT_TXEMPTY;
  }
  if (c.dma_tx.empty() && c.dma_tx_refused) {
    c.dma_tx_refused = false;
    c.bam_kick = true;
  }
}

bool rfr_asserted(const Core &c) {
  if (c.ctrl & HW_UART_CTRL_AUTO_RFR) return c.rx.size() < c.rfr_thresh;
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
  if (c.tx.size() <= c.txwm) v |= HW_UART_INT_TXLEV;
  if (c.rxwm && c.rx.size() >= c.rxwm) v |= HW_UART_INT_RXLEV;
  return v;
}

uint32_t sr_of(const Core &c) {
  uint32_t v = 0;
  if (!c.rx.empty()) v |= HW_UART_SR_RXRDY;
  if (c.rx.size() >= HW_UART_FIFO_BYTES) v |= HW_UART_SR_RXFULL;
  if (c.tx.size() < HW_UART_FIFO_BYTES) v |= HW_UART_SR_TXRDY;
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
  c.latched |= HW_UART_INT_RX_EDGE;
  if (c.rx.size() >= HW_UART_FIFO_BYTES) {
    c.overrun = true;
    c.overruns++;
  } else {
    c.rx.push_back(b);
  }
  c.snap++;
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
      if (c.tx.empty() && c.dma_tx.empty()) c.latched |= HW_UART_INT_TXEMPTY;
    }
    dma_tx_feed(c);
    if (c.tx.empty() || !can_shift(c)) {
      if (c.tx_free_at < now) c.tx_free_at = now;
      break;
    }
    c.shift_byte = c.tx.front();
    c.tx.pop_front();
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
        c.latched |= HW_UART_INT_RX_EDGE;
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
    c.latched |= HW_UART_INT_RX_EDGE;
    c.edge_seen = true;
  }
  if (c.host_in.empty() || (c.ctrl & HW_UART_CTRL_RX_EN)) c.edge_seen = false;
  if (c.stale_armed && c.snap > 0 && !rx_deliverable(c) &&
      now >= c.last_rx_at + (uint64_t)c.stale * bt) {
    c.latched |= HW_UART_INT_RXSTALE;
    c.stale_armed = false;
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
      if ((c.imr & HW_UART_INT_TXLEV) && k > c.txwm) at_most(c.tx_done_at + (k - 1 - c.txwm) * bt);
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
    if ((c.imr & HW_UART_INT_RX_EDGE) && !(c.latched & HW_UART_INT_RX_EDGE)) at_most(c.rx_free_at + bt);
    at_most(c.rx_free_at + m * bt);
  } else if (rx_deliverable(c)) {
    const uint64_t r = c.rx.size();
    uint64_t m = c.host_in.size();  // bytes that go in before the side stops
    if ((c.ctrl & HW_UART_CTRL_AUTO_RFR) && c.rfr_thresh - r < m) m = c.rfr_thresh - r;
    if (c.rxwm && (c.imr & HW_UART_INT_RXLEV) && r < c.rxwm && c.rxwm - r <= m)
      at_most(c.rx_free_at + (c.rxwm - r) * bt);
    if ((c.imr & HW_UART_INT_RX_EDGE) && !(c.latched & HW_UART_INT_RX_EDGE))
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

void set_nonblock(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

bool open_pty(Core &c) {
  int m = posix_openpt(O_RDWR | O_NOCTTY);
  if (m < 0) return false;
  if (grantpt(m) != 0 || unlockpt(m) != 0) {
    close(m);
    return false;
  }
  const char *name = ptsname(m);
  if (!name) {
    close(m);
    return false;
  }
  // Holding the slave open keeps the master readable while no terminal
  // program has the pty open (no hang-up), and carries raw line settings.
  int s = open(name, O_RDWR | O_NOCTTY);
  if (s >= 0) {
    termios t{};
    if (tcgetattr(s, &t) == 0) {
      cfmakeraw(&t);
      tcsetattr(s, TCSANOW, &t);
    }
  }
  set_nonblock(m);
  c.fd = m;
  c.slave_fd = s;
  c.path = name;
  c.mode = Host::Pty;
  return true;
}

// A pty the program that ran before kept open for this one.
bool adopt_pty(Core &c, const std::string &fds) {
  int m = -1, s = -1;
  if (std::sscanf(fds.c_str(), "%d,%d", &m, &s) != 2 || m < 0) return false;
  const char *name = ptsname(m);
  if (!name) return false;
  set_nonblock(m);
  fcntl(m, F_SETFD, FD_CLOEXEC);
  if (s >= 0) fcntl(s, F_SETFD, FD_CLOEXEC);
  c.fd = m;
  c.slave_fd = s;
  c.path = name;
  c.mode = Host::Pty;
  return true;
}

bool open_tcp(Core &c, uint16_t port) {
  int l = socket(AF_INET, SOCK_STREAM, 0);
  if (l < 0) return false;
  int one = 1;
  setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(l, (sockaddr *)&a, sizeof a) != 0 || listen(l, 1) != 0) {
    close(l);
    return false;
  }
  socklen_t len = sizeof a;
  getsockname(l, (sockaddr *)&a, &len);
  set_nonblock(l);
  c.listen_fd = l;
  c.tcp_port = ntohs(a.sin_port);
  c.path = "tcp:" + std::to_string(c.tcp_port);
  c.mode = Host::Tcp;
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
    }
    if (!out.empty() && fd >= 0) {
      const ssize_t n = write(c.mode == Host::Stdio ? STDOUT_FILENO : fd, out.data(), out.size());
      if (n > 0) {
        std::lock_guard<std::mutex> g(c.m);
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
        set_nonblock(conn);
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

uint32_t uart_read(void *ctx, uint32_t off) {
  Core &c = *static_cast<Core *>(ctx);
  Effects e;
  uint32_t v = 0;
  {
    std::lock_guard<std::mutex> g(c.m);
    const uint64_t now = hw_clock_now();
    step(c, now);
    switch (off) {
      case HW_UART_MR: v = c.mr; break;
      case HW_UART_CLK_HZ: v = c.clk_hz; break;
      case HW_UART_CLKDIV: v = c.clkdiv; break;
      case HW_UART_CTRL: v = c.ctrl; break;
      case HW_UART_RFR_THRESH: v = c.rfr_thresh; break;
      case HW_UART_RXWM: v = c.rxwm; break;
      case HW_UART_TXWM: v = c.txwm; break;
      case HW_UART_STALE: v = c.stale; break;
      case HW_UART_IMR: v = c.imr; break;
      case HW_UART_ISR: v = isr_of(c); break;
      case HW_UART_SR: v = sr_of(c); break;
      case HW_UART_RXFIFO:
        if (!c.rx.empty()) {
          v = c.rx.front();
          c.rx.pop_front();
        }
        break;
      case HW_UART_RX_COUNT: v = (uint32_t)c.rx.size(); break;
      case HW_UART_TX_COUNT: v = (uint32_t)c.tx.size() + (c.shifting ? 1 : 0); break;
      case HW_UART_SNAP: v = c.snap; break;
      case HW_UART_FIFO_SIZE: v = HW_UART_FIFO_BYTES | (HW_UART_FIFO_BYTES << 16); break;
      case HW_UART_TX_XFER: v = c.tx_xfer; break;
      case HW_UART_OVERRUNS: v = c.overruns; break;
      case HW_UART_DMA: v = c.dma; break;
      default: break;
    }
    // Room in the FIFO may release RFR: the far end's next byte starts now.
    if (off == HW_UART_RXFIFO) step(c, now);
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
      case HW_UART_MR: c.mr = v; break;
      case HW_UART_CLK_HZ: c.clk_hz = v; break;
      case HW_UART_CLKDIV: c.clkdiv = v; break;
      case HW_UART_CTRL:
        if ((v & (HW_UART_CTRL_RX_EN | HW_UART_CTRL_TX_EN)) && !c.running) ensure_host(c);
        c.ctrl = v;
        break;
      case HW_UART_RFR_THRESH: c.rfr_thresh = v > HW_UART_FIFO_BYTES ? HW_UART_FIFO_BYTES : v; break;
      case HW_UART_RXWM: c.rxwm = v; break;
      case HW_UART_TXWM: c.txwm = v; break;
      case HW_UART_STALE: c.stale = v; break;
      case HW_UART_IMR: c.imr = v; break;
      case HW_UART_ISR: c.latched &= ~(v & ~HW_UART_INT_LEVEL_BITS); break;
      case HW_UART_CMD:
        switch (v) {
          case HW_UART_CMD_RESET_RX:
            c.rx.clear();
            c.snap = 0;
            c.stale_armed = false;
            c.latched &= ~HW_UART_INT_RXSTALE;
            break;
          case HW_UART_CMD_RESET_TX:
            c.tx.clear();
            c.dma_tx.clear();
            c.shifting = false;
            c.tx_xfer = 0;
            break;
          case HW_UART_CMD_RESET_ERROR: c.overrun = false; break;
          case HW_UART_CMD_BREAK_START:
            if (!c.tx_break) c.breaks_sent++;
            c.tx_break = true;
            break;
          case HW_UART_CMD_BREAK_STOP: c.tx_break = false; break;
          case HW_UART_CMD_RX_XFER_RESET:
            c.snap = 0;
            c.stale_armed = false;
            break;
          case HW_UART_CMD_RX_DMA_FLUSH:
            if (dma_rx_on(c)) dma_rx_drain(c, true);
            break;
          default: break;
        }
        break;
      case HW_UART_TXFIFO:
        if (c.tx.size() < HW_UART_FIFO_BYTES) {
          c.tx.push_back((uint8_t)v);
          if (c.tx_xfer && --c.tx_xfer == 0) c.latched |= HW_UART_INT_TXREADY;
          c.latched &= ~HW_UART_INT_TXEMPTY;
        }
        break;
      case HW_UART_TX_XFER: c.tx_xfer = v; break;
      case HW_UART_DMA:
        c.dma = has_dma(c) ? v & (HW_UART_DMA_RX | HW_UART_DMA_TX) : 0;
        if ((c.dma & HW_UART_DMA_TX) && c.dma_tx_refused) {
          c.dma_tx_refused = false;
          c.bam_kick = true;
        }
        break;
      default: break;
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
      k.mr = k.clk_hz = k.clkdiv = k.ctrl = k.rxwm = k.txwm = k.imr = k.latched = k.tx_xfer = 0;
      k.rfr_thresh = HW_UART_FIFO_BYTES;
      k.stale = kDefaultStaleChars;
      k.overrun = k.shifting = k.stale_armed = k.tx_break = false;
      k.rx.clear();
      k.tx.clear();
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
    set_nonblock(STDIN_FILENO);
    c.mode = Host::Stdio;
    c.path = "stdio";
    ok = true;
  } else if (s == "wifi") {
    // The Wi-Fi chip model is the far end: a stream the model holds like a
    // pty's master.
    const int fd = hw_wifi_chip_attach();
    if (fd >= 0) {
      c.fd = fd;
      set_nonblock(fd);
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
      if (k.cts_in != (active != 0)) k.latched |= HW_UART_INT_CTS_CHANGE;
      k.cts_in = active != 0;
    });
}

void hw_uart_set_break(int port, int on) {
  if (Core *c = core_of_port(port))
    with_core(*c, [&](Core &k) {
      if (k.far_break == (on != 0)) return;
      k.far_break = on != 0;
      k.latched |= on ? HW_UART_INT_RXBREAK_START : HW_UART_INT_RXBREAK_END;
      if (on) k.latched |= HW_UART_INT_RX_EDGE;  // the line fell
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
  out->rate = (c->clkdiv && c->clk_hz) ? c->clk_hz / c->clkdiv : 0;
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

// ---- control socket ----------------------------------------------------------

#include "run/control.h"

namespace {

bool parse_level(const std::string &s, int &out) {
  if (s == "0" || s == "1") {
    out = s == "1";
    return true;
  }
  return false;
}

std::string info_json(int port) {
  hw_uart_info i{};
  hw_uart_get_info(port, &i);
  char buf[512];
  snprintf(buf, sizeof buf,
           "\"port\":%d,\"host\":\"%s\",\"rate\":%u,\"rfr\":%u,\"cts\":%u,\"dtr\":%u,"
           "\"break\":%u,\"tx_break\":%u,\"loopback\":%u,\"rx_bytes\":%u,\"tx_bytes\":%u,"
           "\"overruns\":%u,\"rx_fifo\":%u,\"tx_fifo\":%u,\"ctrl\":%u,\"sr\":%u,\"imr\":%u,\"isr\":%u",
           port, control::json_escape(hw_uart_host_path(port)).c_str(), i.rate, i.rfr, i.cts, i.dtr,
           i.in_break, i.tx_break, i.loopback, i.rx_bytes, i.tx_bytes, i.overruns, i.rx_count,
           i.tx_count, i.ctrl, i.sr, i.imr, i.isr);
  std::string s = buf;
  // The core is powered while its receiver or transmitter is enabled (the
  // driver gates both with the clocks).
  s += std::string(",\"power\":\"") + ((i.ctrl & (HW_UART_CTRL_RX_EN | HW_UART_CTRL_TX_EN)) ? "on" : "off") + "\"";
  if (port == 1) {
    // DSR towards the host, on the pin the board variants wire it to.
    for (uint32_t pin : {40u, 12u}) {
      if (!hw_gpio_is_output(pin)) continue;
      s += std::string(",\"dsr\":\"") + (hw_gpio_level(pin) ? "high" : "low") + "\"";
      break;
    }
    // Output lines towards the host on the pins the board can route them to.
    s += ",\"outputs\":{";
    bool first = true;
    for (uint32_t pin : {12u, 15u, 25u, 19u, 28u, 30u, 40u, 41u, 42u, 49u, 50u, 51u}) {
      if (!hw_gpio_is_output(pin)) continue;
      s += (first ? "\"" : ",\"") + std::to_string(pin) + "\":" + std::to_string(hw_gpio_level(pin));
      first = false;
    }
    s += "}";
  }
  return s;
}

}  // namespace

void hw_uart_register_control_commands() {
  control::register_command(
      "uart",
      "far end of a UART: uart <1-5> info | dtr 0|1 | cts 0|1 | break [0|1] | send TEXT",
      [](const std::vector<std::string> &args, std::string &err) -> std::string {
        if (args.size() < 2) {
          err = "usage: uart <1-5> info|dtr|cts|break|send";
          return {};
        }
        char *end = nullptr;
        const long port = strtol(args[0].c_str(), &end, 10);
        if (!end || *end || port < 1 || port > (long)HW_UART_COUNT) {
          err = "bad port";
          return {};
        }
        const std::string &what = args[1];
        int level = 1;
        if (what == "info") return info_json((int)port);
        if (what == "send") {
          std::string text;
          for (size_t k = 2; k < args.size(); k++) text += (k > 2 ? " " : "") + args[k];
          text += "\r";
          hw_uart_inject_rx((int)port, text.data(), text.size());
          return "\"sent\":" + std::to_string(text.size());
        }
        if (args.size() > 2 && !parse_level(args[2], level)) {
          err = "level must be 0 or 1";
          return {};
        }
        if (what == "dtr" && args.size() == 3) {
          hw_uart_set_dtr((int)port, level);
        } else if (what == "cts" && args.size() == 3) {
          hw_uart_set_cts((int)port, level);
        } else if (what == "break") {
          if (args.size() == 2) {
            // A short break: the line is held down and released again.
            hw_uart_set_break((int)port, 1);
            hw_uart_set_break((int)port, 0);
          } else {
            hw_uart_set_break((int)port, level);
          }
        } else {
          err = "unknown uart command";
          return {};
        }
        return info_json((int)port);
      });
  control::register_command(
      "gpio", "GPIO pin: gpio <pin> (level) | gpio <pin> 0|1 (drive) | gpio <pin> release",
      [](const std::vector<std::string> &args, std::string &err) -> std::string {
        char *end = nullptr;
        const long pin = args.empty() ? -1 : strtol(args[0].c_str(), &end, 10);
        if (args.empty() || !end || *end || pin < 0 || pin >= (long)HW_GPIO_PINS || args.size() > 2) {
          err = "usage: gpio <pin> [0|1|release]";
          return {};
        }
        if (args.size() == 2) {
          int level;
          if (args[1] == "release") {
            hw_gpio_release((uint32_t)pin);
          } else if (parse_level(args[1], level)) {
            hw_gpio_drive((uint32_t)pin, level);
          } else {
            err = "level must be 0, 1 or release";
            return {};
          }
        }
        return "\"pin\":" + std::to_string(pin) + ",\"level\":" +
               std::to_string(hw_gpio_level((uint32_t)pin)) + ",\"output\":" +
               (hw_gpio_is_output((uint32_t)pin) ? "true" : "false") +
               ",\"pending\":" + std::to_string(hw_gpio_intr_pending((uint32_t)pin));
      });
}
