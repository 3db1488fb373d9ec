// The UART model's per-core record, shared by the model (uart_model.cpp)
// and its run-end hand-over to the host (uart_flush.cpp); nothing else
// includes it. One record per core, in g_cores; its mutex m guards every
// field and is a leaf (see uart_model.cpp for the callers and the timing).
#ifndef PLATFORM_HW_UART_CORE_H
#define PLATFORM_HW_UART_CORE_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "hw/uart.h"

namespace uart_model {

constexpr uint32_t kDefaultStaleChars = 4;

enum class Host { None, Pty, Tcp, Stdio };


struct Core {
  uint32_t index = 0;
  std::mutex m;
  // registers
  uint32_t branch_hz = 0;  // the branch clock's rate when last sampled (0: not running)
  // ctrl is the state the registers give (HW_UART_CTRL_*): the enables and
  // manual RFR from commands, flow control from FLOW, loopback from FORMAT.
  uint32_t flow = 0, format = 0, stale_reg = kDefaultStaleChars, tx_wm = 0, rx_wm = 0,
           tx_depth = HW_UART_TX_DEPTH_DEFAULT, baud = 0, ctrl = 0, stale = kDefaultStaleChars, imr = 0,
           latched = 0, tx_xfer = 0;
  std::array<uint32_t, HW_UART_WINDOW_BYTES / 4> plain{};  // registers that only keep their value
  bool overrun = false;
  bool stale_on = true;
  // The receive FIFO's bytes. Bytes pack into words from the front; the
  // stale event pushes the partial word, and seal_end (0: none) marks the
  // end of that short word. Bytes behind it pack into words of their own.
  std::deque<uint8_t> rx, tx;
  size_t seal_end = 0;
  // The transmit FIFO's words: bytes each brought and bytes still to go.
  struct TxWord {
    uint8_t pushed, left;
  };
  std::deque<TxWord> tx_words;
  bool tx_open_word = false;  // the last word still takes bytes from the transmit pipe
  bool shifting = false;
  uint8_t shift_byte = 0;
  uint64_t tx_done_at = 0;  // end of the byte in the shifter
  uint64_t tx_free_at = 0;  // the transmit line is free from here
  uint32_t snap = 0;      // bytes received in the current transfer
  uint32_t snap_held = 0; // the snapshot frozen at the stale event (0: none)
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
  // The host thread writes the front of host_out with the mutex dropped:
  // those bytes leave host_out only once the write is back.
  bool host_writing = false;
  bool busy_held = false;
  // At process exit the host thread is stopped before the record goes.
  ~Core();
};

extern std::array<Core, HW_UART_COUNT> g_cores;

}  // namespace uart_model

#endif
