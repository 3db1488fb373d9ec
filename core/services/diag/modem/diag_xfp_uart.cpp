// File programming over the UART (diag_xfp_uart.h).
#include "diag_xfp_uart.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "diag.h"
#include "diag_xfp_port.h"
#include "diag_xfp_proto.h"
#include "hw/hw.h"
#include "rcevt.h"
#include "ymra_os.h"
#include "ymra_uart.h"
#include "zelt.h"

namespace {

constexpr int kModeLogOnly = 0x10, kModeWaitFor55 = 0x20;
constexpr uint32_t kStartBytes = 3;
constexpr uint16_t kDataTimeoutMs = 100;
constexpr uint64_t kOpenPauseMs = 2000, kDrainPauseMs = 200, kQuietPauseMs = 10000, kReadErrorPauseMs = 100;
constexpr uint32_t kPollsBeforeReport = 101;
constexpr uint32_t kFatalNoBuffer = 565, kFatalStatusLost = 174, kFatalWaitRead = 730, kFatalDrainRead = 718;

YMRA_UART_HANDLE g_data = YMRA_UART_INVALID_HANDLE;
YMRA_UART_HANDLE g_log = YMRA_UART_INVALID_HANDLE;
zelt_signal_t *g_sig = nullptr;
uint32_t g_term = 0;  // the termination bit, 0 once acknowledged

bool is_programming_mode(int mode) {
  return mode == kModeLogOnly || mode == 0x20 || mode == 0x21 || mode == 0x31 || mode == 0x41 || mode == 0x51;
}

// The log port has two writers: this task, and the diagnostic task while
// the protocol runs on the diagnostic port. One write at a time: two at
// once on one handle left one of them waiting for a completion that the
// other had taken.
zelt_lazy_pimutex g_log_lock;

void xfp_log_write(const uint8_t line[XFP_LOG_LINE_BYTES]) {
  if (g_log == YMRA_UART_INVALID_HANDLE) return;
  zelt_lock_guard hold(g_log_lock.get());
  ymra_uart_write(g_log, line, XFP_LOG_LINE_BYTES);
}

void log_text(const char *text) {
  uint8_t line[XFP_LOG_LINE_BYTES] = {};
  std::memcpy(line, text, std::min<size_t>(std::strlen(text), sizeof line));
  xfp_log_write(line);
}

// The start-up group's termination, acknowledged once while the protocol
// holds the task.
void acknowledge_termination(uint32_t bits) {
  if (!g_term || !(bits & g_term)) return;
  zelt_signal_clear(g_sig, g_term);
  g_term = 0;
  rcevt_signal_name("rci:trmack");
}

// Waits for any bit of mask (and clears it), acknowledging a termination.
void wait_for(uint32_t mask) {
  for (;;) {
    const uint32_t bits = zelt_signal_wait(g_sig, mask | g_term, ZELT_SIGNAL_ANY);
    acknowledge_termination(bits);
    if (bits & mask) {
      zelt_signal_clear(g_sig, mask);
      return;
    }
  }
}

void pause_ms(uint64_t ms) {
  uint32_t bits = 0;
  if (g_term) {
    zelt_signal_wait_timed(g_sig, g_term, ZELT_SIGNAL_ANY, &bits, ms * hw::kCounterTicksPerMs);
    acknowledge_termination(bits);
  } else {
    zelt_sleep_timetick(ms * hw::kCounterTicksPerMs);
  }
}

[[noreturn]] void stay() {
  for (;;) wait_for(0);
}

// The system restarts after a fatal stop; the task waits for it.
[[noreturn]] void fatal(uint32_t code) {
  xfp_fatal(code);
  stay();
}

bool configure(YMRA_UART_HANDLE h, uint32_t speed, uint8_t flow, uint16_t timeout_ms) {
  YMRA_UART_CFG c{};
  if (ymra_uart_ioctl(h, YMRA_UART_IOCTL_GET_CFG, &c) != 0) return false;
  c.speed = speed;
  c.flow_control = flow;
  c.parity = 0;
  c.stop_bits = 1;
  c.char_size = 3;
  c.tx_timeout_ms = c.rx_timeout_ms = timeout_ms;
  c.callback = nullptr;
  c.user_data = nullptr;
  return ymra_uart_ioctl(h, YMRA_UART_IOCTL_SET_CFG, &c) == 0;
}

void xfp_log_port_open() {
  g_log = ymra_uart_open("/dev/tty1", 0);
  if (g_log == YMRA_UART_INVALID_HANDLE) return;
  if (!configure(g_log, 115200, 0, 0)) {
    ymra_uart_close(g_log);
    g_log = YMRA_UART_INVALID_HANDLE;
    return;
  }
  log_text("\n\rXFPlog\n\r");
  xfp_set_log_writer(xfp_log_write);
}

void data_port_rate(int mode, uint32_t *speed, uint8_t *flow) {
  switch (mode) {
    case 0x31: *speed = 230400, *flow = 1; break;
    case 0x41: *speed = 460800, *flow = 1; break;
    case 0x51: *speed = 921600, *flow = 1; break;
    default: *speed = 115200, *flow = 0; break;
  }
}

// The host's start: three 0x55 bytes in mode 0x20, else the line going quiet.
void wait_for_start(int mode) {
  uint8_t b = 0;
  if (mode == kModeWaitFor55) {
    for (uint32_t seen = 0; seen < kStartBytes;) {
      const int n = ymra_uart_read(g_data, &b, 1);
      if (n < 0) fatal(kFatalWaitRead);
      if (n == 1 && b == 0x55) seen++;
      acknowledge_termination(zelt_signal_get(g_sig));
    }
    return;
  }
  for (;;) {
    const int n = ymra_uart_read(g_data, &b, 1);
    if (n == 0) break;
    if (n != 1) fatal(kFatalDrainRead);
    pause_ms(kDrainPauseMs);
  }
  pause_ms(kQuietPauseMs);
}

void xfp_uart_send_status(uint8_t code) {
  if (ymra_uart_write(g_data, &code, 1) != 1) return xfp_fatal(kFatalStatusLost);
  zelt_signal_set(g_sig, XFP_UART_STATUS_SENT_SIG);
}

[[noreturn]] void receive_loop(uint8_t *buf) {
  for (;;) {
    wait_for(XFP_UART_STATUS_SENT_SIG);
    // What the last read brought beyond its frame may be a whole frame.
    if (xfp_frame_append(nullptr, 0)) {
      diag_rx_notify();
      continue;
    }
    for (uint32_t polls = 0;;) {
      const int n = ymra_uart_read(g_data, buf, XFP_UART_RX_BYTES);
      acknowledge_termination(zelt_signal_get(g_sig));
      if (n < 0) {
        log_text("\n\rread ERROR\n\r");
        pause_ms(kReadErrorPauseMs);
        continue;
      }
      if (n > 0 && xfp_frame_append(buf, (uint32_t)n)) {
        diag_rx_notify();
        break;
      }
      if (n == 0 && ++polls == kPollsBeforeReport) {
        char line[XFP_LOG_LINE_BYTES + 1];
        std::snprintf(line, sizeof line, "FR %u\n\r", (unsigned)xfp_frame_held());
        log_text(line);
        polls = 0;
      }
    }
  }
}

}  // namespace

extern "C" void xfp_uart_run(zelt_signal_t *sig, uint32_t term_mask) {
  const int mode = diag_xfp_boot_mode();
  if (!sig || !is_programming_mode(mode)) return;
  g_sig = sig;
  g_term = term_mask & ~XFP_UART_STATUS_SENT_SIG;
  xfp_log_port_open();
  if (mode == kModeLogOnly) stay();
  auto *buf = static_cast<uint8_t *>(ymra_os_malloc(XFP_UART_RX_BYTES));
  if (!buf) fatal(kFatalNoBuffer);
  g_data = ymra_uart_open("/dev/tty0", 0);
  if (g_data == YMRA_UART_INVALID_HANDLE) {
    log_text("XFP_NO_PORT");
    ymra_os_free(buf);
    return;
  }
  pause_ms(kOpenPauseMs);
  uint32_t speed = 0;
  uint8_t flow = 0;
  data_port_rate(mode, &speed, &flow);
  if (!configure(g_data, speed, flow, kDataTimeoutMs)) {
    ymra_uart_close(g_data);
    g_data = YMRA_UART_INVALID_HANDLE;
    ymra_os_free(buf);
    return;
  }
  log_text("XFP_WAIT");  // the host may start now
  wait_for_start(mode);
  if (!xfp_claim(XFP_OWNER_UART)) {
    log_text("XFP_BUSY");
    stay();
  }
  xfp_set_status_sender(xfp_uart_send_status);
  xfp_process(0);  // the first 0xA0, through the sender
  receive_loop(buf);
}
