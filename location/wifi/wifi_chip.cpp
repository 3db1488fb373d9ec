// The Wi-Fi chip driver (see wifi_chip.h): power-up, mode switches, scan
// requests and "Brenna Thread", which drains the UART receive buffer into
// the reply parser.
//
// Receive path: one receive of WIFI_CHIP_RX_BYTES is armed at a time. The
// UART's callback takes the bytes that arrived off rx_free and signals the
// thread; the thread parses the filled part, arms the next receive and
// gives the space back. rx_free is atomic, as the two sides change it from
// different contexts.
#include <atomic>
#include <cstring>

#include "plix_tlmm.h"
#include "plix_uart.h"
#include "tlmm.h"
#include "wifi_chip.h"
#include "zelt.h"
#include "zelt_timer.h"

namespace {

// Powers the Wi-Fi chip, sends it scan requests and feeds its replies to the parser.
// wifi_chip_init has to succeed first, since mode and scan requests are refused until it has set
// the started mark. Those requests run under one lock and share the single timer, context and
// state in wifi_pos_link. Received bytes take another path, from the UART callback through rx_buf
// to the thread, which calls the parser without taking that lock.
constexpr uint32_t kPins[3] = {WIFI_CHIP_POWER_PIN, 50, 51};
constexpr uint32_t kPowerOnTimeoutMs = 3000;
constexpr uint32_t kPowerOffSettleMs = 20;
constexpr uint32_t kBaud = 115200;
constexpr uint32_t kRxSignal = 0x1;
constexpr uint64_t kLockWaitTicks = 0xFFFFFFFFull;  // about 224 s of the 19.2 MHz counter
constexpr uint64_t kStartSettleTicks = 384000;      // 20 ms
constexpr uint32_t kThreadPriority = 152;
constexpr uint32_t kThreadStack = 4096;

struct ChipState {
  uint8_t started = 0;
  uint8_t uart_port = WIFI_CHIP_UART_PORT;
  // Same order as kPins; power_line relies on slot 0 being the power pin.
  uint32_t gpio_id[3] = {};
  uint8_t rx_buf[WIFI_CHIP_RX_BYTES] = {};
  // Bytes of rx_buf still unfilled. The filled part starts at offset 0 and is WIFI_CHIP_RX_BYTES
  // minus this value.
  std::atomic<uint32_t> rx_free{WIFI_CHIP_RX_BYTES};
  plix_uart_handle uart = nullptr;
  zelt_signal_t rx_signal{};
  uint8_t tx_buf[WIFI_CHIP_LINE_BYTES] = {};
  zelt_mutex_t lock{};
  zelt_thread_t thread = nullptr;
};

ChipState g_chip;

// Either the pin ends up claimed and configured, or its id is released here and -1 returned, so a
// caller has only the earlier pins to undo.
int32_t gpio_claim(uint32_t pin, uint32_t *id) {
  if (TLMM_GetGpioPinId(pin, id) != 0) return -1;
  plix_tlmm_config cfg{pin, 0, 1, 3, 4};
  if (plix_TLMM_Configure_Gpio(*id, &cfg) != 0) {
    TLMM_ReleaseGpioId(*id);
    return -1;
  }
  // The other two pins are driven high at once. The power pin is left out because its level
  // belongs to power_line and the mode switches.
  if (pin != WIFI_CHIP_POWER_PIN && plix_TLMM_Set_Gpio_Output(*id, pin, 1) != 0) {
    TLMM_ReleaseGpioId(*id);
    return -1;
  }
  return 0;
}

int32_t power_line(uint32_t level) {
  return plix_TLMM_Set_Gpio_Output(g_chip.gpio_id[0], WIFI_CHIP_POWER_PIN, level);
}

void power_off_line() { (void)power_line(0); }

void rx_cb(uint32_t bytes, void *) {
  uint32_t free_now = g_chip.rx_free.load();
  if (free_now == 0) return;
  // Clamped so that rx_free can't wrap below zero: with 10 bytes free, a report of 12 takes only
  // 10.
  const uint32_t n = bytes < free_now ? bytes : free_now;
  g_chip.rx_free.fetch_sub(n);
  if (n >= 1) zelt_signal_set(&g_chip.rx_signal, kRxSignal);
}

void tx_cb(uint32_t, void *) {}

void rx_thread(void *) {
  for (;;) {
    uint32_t k = WIFI_CHIP_RX_BYTES - g_chip.rx_free.load();
    while (k == 0) {
      zelt_signal_wait(&g_chip.rx_signal, kRxSignal, 0);
      // Cleared before the count is read again. Bytes counted before the clear are seen by that
      // read, and later ones set the signal anew, so no wakeup is lost.
      zelt_signal_clear(&g_chip.rx_signal, kRxSignal);
      k = WIFI_CHIP_RX_BYTES - g_chip.rx_free.load();
    }
    // Parsing has to finish before the next receive is armed, because that receive fills the same
    // buffer from its start.
    wifi_reply_frame_parse(k, g_chip.rx_buf);
    (void)plix_UART_Receive(g_chip.uart, g_chip.rx_buf, WIFI_CHIP_RX_BYTES, nullptr);
    // Adds back just the k bytes parsed. Storing the full size instead would wipe out a
    // subtraction made by the callback in the meantime.
    g_chip.rx_free.fetch_add(k);
    if (!g_chip.started) zelt_thread_exit();
  }
}

uint32_t uart_open() {
  // The count and the signal are made ready before the port opens, as rx_cb uses both as soon as
  // bytes arrive.
  g_chip.rx_free = WIFI_CHIP_RX_BYTES;
  g_chip.uart = nullptr;
  if (zelt_signal_init(&g_chip.rx_signal) != 0) return 1;
  plix_UART_Open_Config cfg{};
  cfg.baud_rate = kBaud;
  cfg.parity = 0;
  cfg.stop_bits = 1;
  cfg.bits_per_char = 3;
  cfg.tx_cb = tx_cb;
  cfg.rx_cb = rx_cb;
  if (plix_UART_Open(&g_chip.uart, g_chip.uart_port, &cfg) != 0) return 1;
  if (plix_UART_Receive(g_chip.uart, g_chip.rx_buf, WIFI_CHIP_RX_BYTES, nullptr) != 0) return 1;
  return 0;
}

uint32_t send_cmd(const uint8_t *payload, uint32_t length) {
  const uint32_t n = wifi_chip_format_line(payload, length, g_chip.tx_buf);
  if (n == 0) return WIFI_CHIP_NOT_SENT;
  return plix_UART_Transmit(g_chip.uart, g_chip.tx_buf, n, nullptr) == 0 ? WIFI_CHIP_OK : WIFI_CHIP_NOT_SENT;
}

// The link's one timer; fails when one already runs.
uint32_t timer_start(uint32_t ms, void (*expiry)(void)) {
  if (wifi_pos_link.timer != nullptr) return 1;
  // The expiry function travels as the timer's integer argument, and the lambda casts it back and
  // calls it.
  zelt_timer_t t = zelt_timer_create_oneshot_ms(
      ms, [](uintptr_t fn) { reinterpret_cast<void (*)(void)>(fn)(); }, reinterpret_cast<uintptr_t>(expiry));
  if (t == nullptr) return 2;
  wifi_pos_link.timer = t;
  return 0;
}

// The timed lock can fail, so callers must test held before touching the link. The destructor
// unlocks only a lock that was taken, which covers each early return.
struct LockGuard {
  bool held;
  LockGuard() : held(zelt_pimutex_lock_timed(&g_chip.lock, kLockWaitTicks) == 0) {}
  ~LockGuard() {
    if (held) zelt_pimutex_unlock(&g_chip.lock);
  }
};

}  // namespace

extern "C" {

// Builds newline, "ATM=", payload, newline and returns the length to send; 14 payload bytes put
// the last newline at index 19 and return 20. On 0 the output is untouched.
uint32_t wifi_chip_format_line(const uint8_t *payload, uint32_t length, uint8_t *out) {
  if (length > WIFI_CHIP_PAYLOAD_MAX || out == nullptr || (payload == nullptr && length > 0)) return 0;
  std::memset(out, 0, WIFI_CHIP_LINE_BYTES);
  out[0] = 0x0A;
  std::memcpy(out + 1, "ATM=", 4);
  if (length) std::memcpy(out + 5, payload, length);
  out[5 + length] = 0x0A;
  return length + 6;
}

void wifi_chip_scan_payload(uint32_t id, char out[14]) {
  std::memcpy(out, "SCAN,", 5);
  // Fills the eight hex digits from the last to the first. For 171 the low nibble 11 puts 'B' at
  // index 12, then 10 puts 'A' at 11, and the rest become '0'. No terminator is written.
  for (int i = 12; i >= 5; i--) {
    const uint32_t d = id & 0xFu;
    out[i] = (char)(d < 10 ? '0' + d : 'A' + d - 10);
    id >>= 4;
  }
  out[13] = ',';
}

// Takes effect only before wifi_chip_init has succeeded; later calls are silently ignored.
void wifi_chip_set_uart_port(uint8_t port) {
  if (!g_chip.started) g_chip.uart_port = port;
}

// Once started, a further call returns OK at once and keeps the first client; the new pointer is
// not stored.
uint32_t wifi_chip_init(const wifi_pos_callbacks *client) {
  if (g_chip.started) return WIFI_CHIP_OK;
  for (uint32_t i = 0; i < 3; i++) {
    // When pin i fails, the loop below releases i-1 down to 0: a failure at index 2 releases 1 and
    // 0.
    if (gpio_claim(kPins[i], &g_chip.gpio_id[i]) != 0) {
      while (i-- > 0) TLMM_ReleaseGpioId(g_chip.gpio_id[i]);
      return WIFI_CHIP_GPIO_FAILED;
    }
  }
  if (uart_open() != 0) {
    for (uint32_t i = 3; i-- > 0;) TLMM_ReleaseGpioId(g_chip.gpio_id[i]);
    return WIFI_CHIP_UART_FAILED;
  }
  wifi_pos_link.context = 0;
  wifi_pos_link.state = WIFI_POS_OFF;
  wifi_pos_link.scan_pending = 0;
  wifi_pos_link.power_off = power_off_line;
  wifi_reply_frame_reset();
  zelt_pimutex_init(&g_chip.lock);
  zelt_sleep_timetick_nondeferrable(kStartSettleTicks);
  // The callbacks are in place before the thread can hand a frame over.
  wifi_pos_link.cb = client;
  // Set before the thread is created, because the thread tests it after its first batch of bytes
  // and would exit on finding 0.
  g_chip.started = 1;
  zelt_thread_attr_t attr;
  zelt_thread_attr_init(&attr);
  zelt_thread_attr_set_name(&attr, "Brenna Thread");
  zelt_thread_attr_set_priority(&attr, kThreadPriority);
  zelt_thread_attr_set_stack_size(&attr, kThreadStack);
  if (zelt_thread_create(&g_chip.thread, &attr, rx_thread, nullptr) != 0) {
    g_chip.started = 0;
    wifi_pos_link.cb = nullptr;
    return WIFI_CHIP_NO_THREAD;
  }
  return WIFI_CHIP_OK;
}

// OK for a new mode means only that the switch has begun: the pin is set, the timer runs and
// mode_arg is kept as the link's context.
uint32_t wifi_chip_set_mode(uint32_t mode_arg, uint32_t mode) {
  if (!g_chip.started) return WIFI_CHIP_NOT_STARTED;
  LockGuard g;
  if (!g.held) return WIFI_CHIP_NO_LOCK;
  // Asking for the mode already in force changes nothing and starts no timer.
  if (mode == wifi_pos_link.state) return WIFI_CHIP_OK;
  if (mode != WIFI_POS_OFF && mode != WIFI_POS_ON) return WIFI_CHIP_BAD_MODE;
  if (wifi_pos_link.state == WIFI_POS_SWITCHING) return WIFI_CHIP_BUSY;
  // The level to put back if no timer can be had. Switching off during a scan is such a case: the
  // scan's timer fills the only slot, so power returns to 1 and the caller gets NO_TIMER.
  const uint32_t former = mode == WIFI_POS_ON ? 0u : 1u;
  if (power_line(mode == WIFI_POS_ON ? 1u : 0u) != 0) return WIFI_CHIP_GPIO_FAILED;
  const uint32_t started = mode == WIFI_POS_ON ? timer_start(kPowerOnTimeoutMs, wifi_pos_on_timeout)
                                               : timer_start(kPowerOffSettleMs, wifi_pos_off_timeout);
  if (started != 0) {
    (void)power_line(former);
    return WIFI_CHIP_NO_TIMER;
  }
  wifi_pos_link.context = mode_arg;
  wifi_pos_link.state = WIFI_POS_SWITCHING;
  return WIFI_CHIP_OK;
}

// Needs the chip fully on and no other scan pending. The id goes out in the request line and is
// also kept as the link's context.
uint32_t wifi_chip_scan(uint32_t request_id, uint32_t timeout_ms) {
  if (!g_chip.started) return WIFI_CHIP_NOT_STARTED;
  LockGuard g;
  if (!g.held) return WIFI_CHIP_NO_LOCK;
  if (wifi_pos_link.state != WIFI_POS_ON) return WIFI_CHIP_NOT_ON;
  if (wifi_pos_link.scan_pending == 1) return WIFI_CHIP_BUSY;
  char payload[14];
  wifi_chip_scan_payload(request_id, payload);
  // The scan's answer may come before the send returns: the timer and the
  // pending mark are set first, and taken back when the line did not go.
  if (timer_start(timeout_ms, wifi_pos_scan_timeout) != 0) return WIFI_CHIP_NO_TIMER;
  wifi_pos_link.context = request_id;
  wifi_pos_link.scan_pending = 1;
  const uint32_t sent = send_cmd(reinterpret_cast<const uint8_t *>(payload), sizeof payload);
  if (sent != WIFI_CHIP_OK) {
    wifi_pos_link.scan_pending = 0;
    wifi_pos_timer_release(&wifi_pos_link.timer);
  }
  return sent;
}

}  // extern "C"
