// The diagnostic task "diag": receives and dispatches the tool's requests,
// sends responses ahead of bulk trace, and drains the outbound ring into the
// port. Other tasks and interrupt handlers reach it only through its signal
// object and the internal signal word.
//
// Receive path: the port's interrupt handler copies received bytes into
// g_rx (single producer: the handler; single consumer: the task), then
// raises DIAG_RX_SIG. Each round decodes at most one request.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "diag.h"
#include "diag_internal.h"
#include "diag_module_requests.h"
#include "dog.h"
#include "err.h"
#include "hw/hw.h"
#include "msg.h"
#include "rcinit.h"
#include "rdevmap.h"
#include "rtos/rtos.h"
#include "zelt.h"
#include "zelt_boot.h"
#include "zelt_timer.h"

namespace {

constexpr uint32_t kWaitMask = 0x2D0u | 0x210000u | 0x10A180Bu;
constexpr uint32_t kDrainStopMask = 0x21Au;
constexpr uint32_t kPeriodicSig = 0x200000u;
constexpr uint32_t kPeriodicArmSig = 0x1000000u;  // waited for, no handler of its own
constexpr uint64_t kTicksPerMs = hw::kCounterTicksPerMs;
constexpr uint64_t kPeriodicDrainMs = 200;
constexpr uint64_t kFlowRetryMs = 5;
constexpr uint32_t kRxRingSize = 65536;
constexpr uint32_t kIdleSlots = 10;
constexpr uint64_t kMaskNotifyMs = 60;
constexpr uint16_t kDropAlarmEvent = 0xA3A;
constexpr uint8_t kDropAlarmDefault = 5;  // percent, threshold and step
constexpr uint32_t kDropAlarmPayload = 36;

zelt_signal_t g_sig;
std::atomic<int> g_sig_ready{0};
// Watchdog client: the task reports at every wake-up and, while it works (a
// long drain or flush), whenever its report timer raises DIAG_DOG_RPT_SIG.
// The timer runs only while the task is busy: it is stopped before each
// wait, inside which the blocked task counts as reporting, so an idle image
// arms no timer for it.
constexpr uint32_t kDogTimeoutMs = 60000;
constexpr uint32_t kDogClientId = 0x44494147u;
bool g_dog_ready = false;
uint32_t g_dog = 0;
uint32_t g_dog_period_ms = 0;
zelt_timer_t g_dog_timer = nullptr;
std::atomic<uint32_t> g_start_word{0};
zelt_thread_t g_task = nullptr;
zelt_mutex_t g_int_sig_cs;
uint32_t g_int_sigs = 0;
std::atomic<uint32_t> g_request_received{0};
std::atomic<int> g_periodic{0};
std::atomic<int> g_flow_blocked{0};
// The current preset ("MUTEX_DIAG_CUR_PRESET_ID_CS" guards the switch;
// readers take the byte as it is).
std::atomic<uint8_t> g_preset{1};
zelt_lazy_pimutex g_preset_cs;
std::atomic<const diag_preset_peer_ops *> g_preset_peer{nullptr};
uint32_t g_state_word = 0;
// Mask-notification timer: its deadline in counter ticks, 0 while stopped.
std::atomic<uint64_t> g_notify_deadline{0};
// The event service's stale timer (signal 0x10000), the same way.
std::atomic<uint64_t> g_stale_deadline{0};
constexpr uint32_t kEventStaleSig = 0x10000u;
// Sleep vote: a bit per client holding it; voting off in the buffered modes.
constexpr uint8_t kVoteClients = 4;
constexpr uint8_t kVoteReleased = 1, kVoteRequested = 2;
std::atomic<uint8_t> g_votes_held{0}, g_voting{1}, g_vote_reported{kVoteReleased};
std::atomic<diag_sleep_vote_sink_fn> g_vote_sink{nullptr};
// Drop-rate alarm state (the diagnostic task only, apart from the setter).
std::atomic<uint8_t> g_alarm_threshold{kDropAlarmDefault}, g_alarm_step{kDropAlarmDefault};
uint8_t g_drop_pct = 0, g_drop_pct_reported = 0;
bool g_alarm_registered = false;

// Port.
constexpr uint64_t kOpenRetryPauseMs = 10000;
constexpr uint32_t kOpenRetryPauses = 5;
constexpr uint16_t kFirstConnectEvent = 11;
constexpr uint16_t kStartEvent = 414;
const diagcomm_port_ops *g_port = nullptr;
std::atomic<int> g_port_open{0};
std::atomic<int> g_first_open_done{0};
std::atomic<int> g_ever_connected{0};
uint32_t g_open_failures = 0;

uint8_t g_rx[kRxRingSize];
std::atomic<uint32_t> g_rx_head{0}, g_rx_tail{0};  // free-running byte counts
// g_rx_head when the tool's line last dropped: the bytes before it are the
// gone tool's, those after it already the next one's.
std::atomic<uint32_t> g_rx_drop_mark{0};
uint8_t g_rx_buf[DIAG_RX_BUF_SIZE];
diag_hdlc_decode_type g_dec;
uint8_t g_chunk[1024];
uint32_t g_chunk_len = 0;

// The port's transmit lock: the port's calls that fill or hand over its
// transmit item (transmit, flush, open, close) run under it, so that the
// forwarding task's frames (diag_tool_tx) and the task's own go out whole.
// A leaf: nothing else is taken under it.
zelt_mutex_t g_tx_cs;
std::atomic<int> g_tx_cs_ready{0};

struct TxLock : zelt_pimutex_guard {
  TxLock() : zelt_pimutex_guard(g_tx_cs) {}
};

// Response being sent: framed whole, kept until the port takes it.
uint8_t g_rsp_frame[2 * DIAGPKT_MAX_RSP + 16];
uint32_t g_rsp_frame_len = 0;

constexpr uint64_t kCloseFlushMs = 400;

// Drains the ring into the port until it is empty, the port stops taking
// data, or limit_ms have passed (0: no limit).
void diagbuf_flush_timeout(uint64_t limit_ms) {
  const uint64_t start = hw_clock_now();
  while (diagbuf_drain(0) == 1 && !g_flow_blocked) {
    if (limit_ms && hw_clock_now() - start >= limit_ms * kTicksPerMs) break;
  }
  if (g_port && g_port_open && g_port->flush) {
    TxLock l;
    g_port->flush();
  }
  // The driver's own transmit queue, given the time that is left.
  if (limit_ms && g_port && g_port_open && g_port->flush_tx) g_port->flush_tx((uint32_t)limit_ms);
}

struct IdleSlot {
  void (*cb)(void *);
  void *param;
} g_idle[kIdleSlots];

// File programming (diag_xfp_port_set): 0 off, 1 switched (the task
// starts it), 2 running.
constexpr uint32_t kXfpTriggerReads = 11;
std::atomic<const diag_xfp_port_ops *> g_xfp_ops{nullptr};
std::atomic<uint32_t> g_xfp_55{0};
std::atomic<int> g_xfp_state{0};
std::atomic<void (*)(void)> g_xfp_frame{nullptr};
std::atomic<bool> g_xfp_frame_held{false};

// The task's state belongs to one boot (the port and the hooks installed
// before a boot stay): the next boot starts the task afresh.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  g_sig = zelt_signal_t{};
  g_sig_ready = 0;
  g_dog_ready = false;
  g_dog = 0;
  g_dog_period_ms = 0;
  g_dog_timer = nullptr;
  g_start_word = 0;
  g_task = nullptr;
  g_int_sigs = 0;
  g_request_received = 0;
  g_periodic = 0;
  g_flow_blocked = 0;
  g_preset = 1;
  g_preset_cs = zelt_lazy_pimutex{};
  g_state_word = 0;
  g_notify_deadline = 0;
  g_stale_deadline = 0;
  g_votes_held = 0;
  g_voting = 1;
  g_vote_reported = kVoteReleased;
  g_drop_pct = g_drop_pct_reported = 0;
  g_alarm_registered = false;
  g_port_open = 0;
  g_first_open_done = 0;
  g_ever_connected = 0;
  g_open_failures = 0;
  g_rx_head = g_rx_tail = g_rx_drop_mark = 0;
  g_dec = diag_hdlc_decode_type{};
  g_chunk_len = 0;
  g_tx_cs_ready = 0;
  g_rsp_frame_len = 0;
  for (IdleSlot &i : g_idle) i = IdleSlot{};
  g_xfp_55 = 0;
  g_xfp_state = 0;
  g_xfp_frame_held = false;
});

void rx_bytes(const uint8_t *data, uint32_t len) {
  if (g_xfp_state.load() == 0 && g_xfp_ops.load() && !(g_request_received.load() & 1) && len == 1 &&
      data[0] == 0x55 && g_xfp_55.fetch_add(1) + 1 == kXfpTriggerReads)
    g_xfp_state = 1;
  uint32_t head = g_rx_head.load(std::memory_order_relaxed);
  const uint32_t tail = g_rx_tail.load(std::memory_order_acquire);
  for (uint32_t i = 0; i < len && head - tail < kRxRingSize; i++) g_rx[head++ % kRxRingSize] = data[i];
  g_rx_head.store(head, std::memory_order_release);
  diag_set_sigs(DIAG_RX_SIG);
}

bool rx_pending() { return g_rx_head.load() != g_rx_tail.load() || g_chunk_len > 0; }

// Fetches one decoded request into g_rx_buf; returns its length or 0.
uint32_t diag_get_rx_pkt() {
  for (;;) {
    if (g_dec.src_idx >= g_dec.src_size) {
      uint32_t tail = g_rx_tail.load(std::memory_order_relaxed);
      const uint32_t head = g_rx_head.load(std::memory_order_acquire);
      uint32_t n = 0;
      while (tail != head && n < sizeof g_chunk) g_chunk[n++] = g_rx[tail++ % kRxRingSize];
      g_rx_tail.store(tail, std::memory_order_release);
      if (n == 0) {
        g_chunk_len = 0;
        return 0;
      }
      g_chunk_len = n;
      g_dec.src_ptr = g_chunk;
      g_dec.src_idx = 0;
      g_dec.src_size = n;
    }
    if (diag_unframe_pkt(&g_dec)) {
      const uint32_t len = g_dec.dest_idx;
      g_dec.dest_idx = 0;
      if (g_dec.src_idx >= g_dec.src_size) g_chunk_len = 0;
      return len;
    }
    if (g_dec.src_idx >= g_dec.src_size) g_chunk_len = 0;
  }
}

// The programming protocol has the port: the bytes go to it as they came.
void xfp_rx() {
  const diag_xfp_port_ops *ops = g_xfp_ops.load();
  if (g_xfp_state.load() == 1) {
    g_rx_tail.store(g_rx_head.load());  // the 0x55 bytes
    g_chunk_len = 0;
    g_dec.src_idx = g_dec.src_size = 0;
    g_dec.dest_idx = 0;
    g_xfp_state = 2;
    ops->start();
    return;
  }
  uint32_t tail = g_rx_tail.load(std::memory_order_relaxed);
  const uint32_t head = g_rx_head.load(std::memory_order_acquire);
  uint32_t n = 0;
  while (tail != head && n < sizeof g_chunk) g_chunk[n++] = g_rx[tail++ % kRxRingSize];
  g_rx_tail.store(tail, std::memory_order_release);
  if (n) ops->rx(g_chunk, n);
  if (g_rx_head.load() != g_rx_tail.load()) diag_set_sigs(DIAG_RX_SIG);
}

void handle_rx() {
  if (g_xfp_frame_held.exchange(false)) {
    if (void (*frame)(void) = g_xfp_frame.load()) frame();
  }
  if (g_xfp_state.load() != 0) return xfp_rx();
  const uint32_t len = diag_get_rx_pkt();
  if (len) {
    g_request_received |= 1;
    diagpkt_dispatch(g_rx_buf, (uint16_t)len, nullptr, nullptr, 0);
    diag_save_event_config(g_rx_buf, len);
    diag_set_sigs(DIAG_TX_SIG);  // records held back until the first request may go now
  }
  if (rx_pending()) diag_set_sigs(DIAG_RX_SIG);  // next request in a later round
}

// Sends queued responses; true when the queue ran empty.
bool send_responses() {
  for (;;) {
    if (g_rsp_frame_len) {
      if (!diag_internal::port_send(g_rsp_frame, g_rsp_frame_len)) {
        diag_internal::flow_blocked();
        return false;
      }
      g_rsp_frame_len = 0;
    }
    uint32_t len = 0;
    diagpkt_rsp_cb cb = nullptr;
    void *param = nullptr;
    void *body = diagpkt_rsp_take(&len, &cb, &param);
    if (!body) return true;
    if (cb) {
      cb(body, len, param);  // the answer goes to the requester, not the tool
    } else if (diagcomm_sio_data_is_open()) {
      g_rsp_frame_len = diag_frame_encode(static_cast<uint8_t *>(body), len, g_rsp_frame,
                                          sizeof g_rsp_frame);
    }
    diagpkt_rsp_free(body);
  }
}

// Sends queued delayed responses; true when the queue ran empty.
bool send_delayed() {
  for (;;) {
    if (g_rsp_frame_len) {
      if (!diag_internal::port_send(g_rsp_frame, g_rsp_frame_len)) return false;
      g_rsp_frame_len = 0;
    }
    uint32_t len = 0;
    void *body = diagpkt_delay_take(&len);
    if (!body) return true;
    if (diagcomm_sio_data_is_open())
      g_rsp_frame_len = diag_frame_encode(static_cast<uint8_t *>(body), len, g_rsp_frame,
                                          sizeof g_rsp_frame);
    diagpkt_delay_free(body);
  }
}

void port_flush() {
  if (!g_port || !g_port_open || !g_port->flush) return;
  TxLock l;
  g_port->flush();
}

// Signal 0x800: the port map assigned the tool's port.
void diagcomm_sio_open() {
  bool ok;
  {
    TxLock l;
    if (g_port_open) {
      g_port_open = 0;
      g_port->close();
    }
    diag_internal::framing_reset();
    ok = g_port->open(rx_bytes) == 0;
    if (ok) g_port_open = 1;
  }
  rdm_notify(RDM_DIAG_SRVC, ok ? 0 : -1);
  if (!ok) {
    MSG_SPRINTF(MSG_SSID_DIAG, MSG_LEGACY_ERROR, "diag: open of port 0x%04x failed",
                (unsigned)diag_internal::sio_port_id());
    if (++g_open_failures <= kOpenRetryPauses) zelt_sleep(kOpenRetryPauseMs);
    return;
  }
  g_open_failures = 0;
  g_first_open_done = 1;
  if (g_port->connected()) diag_internal::connection_changed(1);
}

// Signal 0x1000: the port map takes the port away.
void diagcomm_sio_close() {
  g_open_failures = 0;
  if (!g_port_open) {
    rdm_notify(RDM_DIAG_SRVC, 0);
    return;
  }
  diagbuf_flush_timeout(kCloseFlushMs);
  port_flush();
  {
    TxLock l;
    g_port_open = 0;
    g_port->close();
  }
  rdm_notify(RDM_DIAG_SRVC, 0);
}

void diagcomm_sio_reset() {
  // The tool went away: stop every stream until a new tool asks again.
  diag_internal::masks_reset_all();
  // What the gone tool sent goes; what came after its line dropped is the
  // next tool's first request (the host lets the next program in as soon
  // as the port is reset, and this task may get here only after its bytes).
  const uint32_t mark = g_rx_drop_mark.load();
  const uint32_t tail = g_rx_tail.load();
  const uint32_t next = tail - mark;  // the next tool's bytes this task already read
  const bool before = static_cast<int32_t>(mark - tail) >= 0;
  const bool in_chunk = !before && g_dec.src_size - g_dec.src_idx >= next;  // none decoded yet
  if (before) {
    g_rx_tail.store(mark);
    g_dec.src_idx = g_dec.src_size = 0;
    g_chunk_len = 0;
  } else if (in_chunk) {
    g_dec.src_idx = g_dec.src_size - next;  // the decoder goes on from the first of them
  }
  // Else the decoder already holds some of them: its frame is the next tool's.
  if (before || in_chunk) {
    g_dec.dest_idx = 0;
    g_dec.escaping = 0;
  }
  g_rsp_frame_len = 0;
  if (rx_pending()) diag_set_sigs(DIAG_RX_SIG);
}

// Internal signals in the order they are served. Those of the modem's
// control channel have nothing to do on a build without the channel and
// are only cleared.
constexpr uint32_t kIntOrder[] = {
    DIAG_INT_FEATURE_MASK_SIG, 0x1000000u, 0x1u, DIAG_INT_MASK_NOTIFY_SIG, DIAG_INT_REG_REPORT_SIG,
    DIAG_INT_FLUSH_SIG, DIAG_INT_PERIODIC_SIG, 0x100000u, 0x2u, 0x20000u, 0x10000u, 0x400000u};

void handle_internal() {
  zelt_pimutex_lock(&g_int_sig_cs);
  uint32_t bit = 0;
  for (uint32_t b : kIntOrder)
    if (g_int_sigs & b) {
      bit = b;
      break;
    }
  if (!bit) bit = g_int_sigs & (~g_int_sigs + 1);  // an unknown bit is only cleared
  g_int_sigs &= ~bit;
  zelt_pimutex_unlock(&g_int_sig_cs);
  switch (bit) {
    case DIAG_INT_REG_REPORT_SIG:
      diag_internal::registration_report_run();
      break;
    case DIAG_INT_FLUSH_SIG:
      diagbuf_flush_timeout(0);
      break;
    case DIAG_INT_PERIODIC_SIG:
      diag_internal::diagbuf_periodic_notify();
      break;
    case DIAG_INT_MASK_NOTIFY_SIG:
      // The local masks already took effect; tell the tasks that follow them.
      diag_internal::mask_notify_run();
      break;
    default:
      break;
  }
  zelt_pimutex_lock(&g_int_sig_cs);
  const uint32_t rest = g_int_sigs;
  zelt_pimutex_unlock(&g_int_sig_cs);
  if (rest) diag_set_sigs(DIAG_INT_SIG);
}

// Idle callback: reports the share of dropped records (event 0xA3A) when it
// reaches the threshold and has grown by the step since the last report.
void drop_rate_alarm(void *) {
  uint32_t c[4];
  diagbuf_counters(c);  // log drops, message drops, log allocations, message allocations
  const uint64_t drops = (uint64_t)c[0] + c[1];
  const bool reset = diag_internal::stats_reset_take();
  if (drops) {
    g_drop_pct = (uint8_t)(100 * drops / (drops + c[2] + c[3]));
  } else if (reset) {
    g_drop_pct = 0;
    g_drop_pct_reported = 0;
  }
  const uint8_t pct = g_drop_pct;
  if (pct < g_alarm_threshold.load() || pct < g_drop_pct_reported + g_alarm_step.load()) return;
  uint32_t flow[2];
  diag_internal::transport_counters(flow);
  uint8_t p[kDropAlarmPayload] = {};
  auto put32 = [&](uint32_t off, uint32_t v) {
    for (int i = 0; i < 4; i++) p[off + i] = (uint8_t)(v >> (8 * i));
  };
  put32(0, c[0]);
  put32(4, c[2]);
  put32(8, c[1]);
  put32(12, c[3]);
  put32(16, flow[0]);
  put32(20, flow[1]);
  p[28] = pct;
  p[29] = 1;  // u16 1 at 29, u32 0 at 31, u8 1 at 35
  p[35] = 1;
  event_report_payload(kDropAlarmEvent, sizeof p, p);
  g_drop_pct_reported = pct;
}

void run_idle() {
  for (IdleSlot &s : g_idle)
    if (s.cb) s.cb(s.param);
}

void drain() {
  g_flow_blocked = 0;
  event_drain();
  diagbuf_drain(kDrainStopMask);
  port_flush();
}

// The nearer of the mask-notification and stale timers; 0 when neither runs.
uint64_t next_timer_deadline() {
  const uint64_t a = g_notify_deadline.load(), b = g_stale_deadline.load();
  return !a ? b : !b ? a : a < b ? a : b;
}

void service_init() {
  g_task = zelt_thread_get_id();
  if (zelt_pimutex_init(&g_int_sig_cs) != 0) ERR_FATAL_AT("diag", __LINE__, 0, 0, 0);
  if (zelt_pimutex_init(&g_tx_cs) != 0) ERR_FATAL_AT("diag", __LINE__, 0, 0, 0);
  g_tx_cs_ready.store(1);
  diag_internal::diagbuf_cs_init();
  diag_internal::err_recent_init();
  diagbuf_init();
  event_init();
  msg_init();
  diag_internal::msg_dynamic_ranges_init();
  log_init();
  diagdiag_tbl_init();
  if (diag_module_requests_register() != 0) ERR_FATAL_AT("diag", __LINE__, 0, 0, 0);
  diag_internal::diagcomm_sio_init();
  if (!g_port) g_port = diag_internal::sio_ops();
  g_dog = dog_register(kDogClientId, kDogTimeoutMs, 1);
  g_dog_period_ms = dog_get_report_period(g_dog);
  if (g_dog_period_ms) {
    g_dog_timer = zelt_timer_create_signal_ms("diag_dog", g_dog_period_ms, &g_sig, DIAG_DOG_RPT_SIG);
    if (!g_dog_timer) ERR_FATAL_AT("diag", __LINE__, 0, 0, 0);
  }
  g_dog_ready = true;
  g_dec.dest_ptr = g_rx_buf;
  g_dec.dest_size = sizeof g_rx_buf;
}

// Before a wait: the report timer stops and the watchdog lets the blocked
// task rest (the end of the wait is its report).
void dog_rest() {
  if (g_dog_timer && zelt_timer_stop(g_dog_timer) != ZELT_EOK) ERR_FATAL_AT("diag", __LINE__, 0, 0, 0);
  dog_set_waiting(g_dog, 1);
}

// The main loop: waits for the task's signals (or the nearest time-out) and
// handles one signal per round, then runs the idle callbacks; never returns.
[[noreturn]] void diag_wait() {
  for (;;) {
    uint32_t bits = 0;
    const bool retry = g_flow_blocked || g_rsp_frame_len;
    const uint64_t notify_at = next_timer_deadline();
    if (retry || g_periodic || notify_at) {
      uint64_t ticks = (retry ? kFlowRetryMs : kPeriodicDrainMs) * kTicksPerMs;
      bool notify_first = false;
      if (notify_at) {
        const uint64_t now = hw_clock_now();
        const uint64_t left = notify_at > now ? notify_at - now : 0;
        if (!(retry || g_periodic) || left < ticks) {
          // Whole kernel ticks: a wait below half a tick returns at once,
          // and the task would spin with the clock standing still.
          constexpr uint64_t kTick = ZELT_TICKS_PER_KERNEL_TICK;
          ticks = left ? (left + kTick - 1) / kTick * kTick : kTick;
          notify_first = true;
        }
      }
      dog_rest();
      if (zelt_signal_wait_timed(&g_sig, kWaitMask, ZELT_SIGNAL_ANY, &bits, ticks) != 0) bits = 0;
      dog_set_waiting(g_dog, 0);
      if (!bits && !notify_first) {
        if (g_rsp_frame_len) bits = DIAG_RSP_SIG | DIAG_DELAY_RSP_SIG;
        else bits = retry ? DIAG_TX_SIG : kPeriodicSig;
        zelt_signal_set(&g_sig, bits);
      }
    } else {
      dog_rest();
      zelt_signal_wait(&g_sig, kWaitMask, ZELT_SIGNAL_ANY);
      dog_set_waiting(g_dog, 0);
    }
    diag_kick_watchdog();
    // The mask-notification timer: its expiry stops it and raises 0x400;
    // the stale timer's raises 0x10000.
    if (const uint64_t at = g_notify_deadline.load(); at && hw_clock_now() >= at) {
      g_notify_deadline = 0;
      diag_set_internal_sigs(DIAG_INT_MASK_NOTIFY_SIG);
    }
    if (uint64_t at = g_stale_deadline.load(); at && hw_clock_now() >= at &&
                                               g_stale_deadline.compare_exchange_strong(at, 0))
      zelt_signal_set(&g_sig, kEventStaleSig);
    // The first dropped record puts the drop-rate alarm into the idle slots.
    if (!g_alarm_registered) {
      uint32_t c[4];
      diagbuf_counters(c);
      if (c[0] || c[1]) {
        g_alarm_registered = true;
        diag_idle_processing_register(drop_rate_alarm, nullptr);
      }
    }
    bits = zelt_signal_get(&g_sig);
    // One signal per round, in a fixed order: requests ahead of bulk trace.
    if (bits & DIAG_PORT_CLOSE_SIG) {
      zelt_signal_clear(&g_sig, DIAG_PORT_CLOSE_SIG);
      diagcomm_sio_close();
    } else if (bits & DIAG_PORT_OPEN_SIG) {
      zelt_signal_clear(&g_sig, DIAG_PORT_OPEN_SIG);
      diagcomm_sio_open();
    } else if (bits & DIAG_COMM_CLOSE_SIG) {
      zelt_signal_clear(&g_sig, DIAG_COMM_CLOSE_SIG);
      diagcomm_sio_reset();
    } else if (bits & DIAG_RX_SIG) {
      zelt_signal_clear(&g_sig, DIAG_RX_SIG);
      handle_rx();
    } else if (bits & DIAG_RSP_SIG) {
      zelt_signal_clear(&g_sig, DIAG_RSP_SIG);
      if (!send_responses()) diag_internal::flow_blocked();
      port_flush();
    } else if (bits & DIAG_DELAY_RSP_SIG) {
      zelt_signal_clear(&g_sig, DIAG_DELAY_RSP_SIG);
      if (!send_delayed()) diag_internal::flow_blocked();
      port_flush();
    } else if (bits & DIAG_INT_SIG) {
      zelt_signal_clear(&g_sig, DIAG_INT_SIG);
      handle_internal();
    } else if (bits & (DIAG_EVENT_TIMER_SIG | kEventStaleSig)) {
      zelt_signal_clear(&g_sig, bits & (DIAG_EVENT_TIMER_SIG | kEventStaleSig));
      if (bits & kEventStaleSig) event_stale_expired();
      drain();
    } else if (bits & kPeriodicSig) {
      zelt_signal_clear(&g_sig, kPeriodicSig);
      g_periodic = 0;
      drain();
    } else if (bits & DIAG_TX_SIG) {
      zelt_signal_clear(&g_sig, DIAG_TX_SIG);
      drain();
    } else {
      zelt_signal_clear(&g_sig, bits & kWaitMask);
    }
    run_idle();
  }
}

}  // namespace

namespace diag_internal {

void diagbuf_periodic_notify() {
  // The first commit below the threshold arms the periodic drain: wake the
  // task so that it waits with the periodic time-out.
  if (g_periodic.exchange(1) == 0) diag_set_sigs(kPeriodicArmSig);
}
void flow_blocked() { g_flow_blocked = 1; }

bool task_wait(uint32_t sig, uint32_t ms) {
  uint32_t bits = 0;
  if (ms) zelt_signal_wait_timed(&g_sig, sig, ZELT_SIGNAL_ANY, &bits, ms * kTicksPerMs);
  zelt_signal_clear(&g_sig, sig);
  return (bits & sig) != 0;
}

void event_stale_timer_start(uint32_t ms) {
  uint64_t expected = 0;
  const uint64_t at = hw_clock_now() + ms * kTicksPerMs;
  if (g_stale_deadline.compare_exchange_strong(expected, at ? at : 1)) diag_set_sigs(kPeriodicArmSig);
}
void event_stale_timer_stop() { g_stale_deadline = 0; }

void mask_notify_timer_start() {
  uint64_t expected = 0;
  const uint64_t at = hw_clock_now() + kMaskNotifyMs * kTicksPerMs;
  if (g_notify_deadline.compare_exchange_strong(expected, at ? at : 1))
    diag_set_sigs(kPeriodicArmSig);  // the task waits with the timer's time-out from now on
}

void connection_changed(int connected) {
  if (connected) {
    if (!g_ever_connected.exchange(1)) event_report(kFirstConnectEvent);
    diag_set_sigs(DIAG_RSP_SIG | DIAG_DELAY_RSP_SIG);
  } else if (g_first_open_done) {
    g_rx_drop_mark.store(g_rx_head.load());
    diag_set_sigs(DIAG_COMM_CLOSE_SIG);
  }
}

uint8_t drop_percentage() {
  uint32_t c[4];
  diagbuf_counters(c);
  const uint64_t drops = (uint64_t)c[0] + c[1];
  if (!drops) return 0;
  return (uint8_t)(100 * drops / (drops + c[2] + c[3]));
}
uint32_t pending_sigs() { return g_sig_ready ? zelt_signal_get(&g_sig) : 0; }

bool port_send(const uint8_t *frame, uint32_t len) {
  if (!g_port || !g_port_open) return true;  // nowhere to go: consumed
  TxLock l;
  if (g_port->tx_room() < len) return false;
  return g_port->transmit(frame, len) == len;
}

void tx_flush_now(uint64_t limit_ms) {
  const uint64_t end = hw_clock_now() + limit_ms * kTicksPerMs;
  // A full port drains on its own; the caller never gets back to the wait
  // that would tell it when, so it looks again each millisecond.
  while (!send_responses() && hw_clock_now() < end) zelt_sleep(1);
  diagbuf_flush_timeout(limit_ms);
  port_flush();
}

}  // namespace diag_internal

extern "C" {

void diag_kick_watchdog(void) {
  if (!g_dog_ready || !diag_is_diag_task()) return;
  zelt_signal_clear(&g_sig, DIAG_DOG_RPT_SIG);
  diag_slot_rewind(g_dog);
  if (g_dog_timer && zelt_timer_restart(g_dog_timer, hw::ms_to_ticks(g_dog_period_ms)) != ZELT_EOK)
    ERR_FATAL_AT("diag", __LINE__, 0, 0, 0);
}

void diag_set_sigs(uint32_t sigs) {
  if (g_sig_ready.load(std::memory_order_acquire) == 2) zelt_signal_set(&g_sig, sigs);
}

uint32_t diag_set_internal_sigs(uint32_t bits) {
  if (g_sig_ready.load() != 2) return 0;
  zelt_pimutex_lock(&g_int_sig_cs);
  const uint32_t prev = g_int_sigs;
  g_int_sigs |= bits;
  zelt_pimutex_unlock(&g_int_sig_cs);
  diag_set_sigs(DIAG_INT_SIG);
  return prev;
}
void diag_clear_internal_sigs(uint32_t bits) {
  if (g_sig_ready.load() != 2) return;
  zelt_pimutex_lock(&g_int_sig_cs);
  g_int_sigs &= ~bits;
  zelt_pimutex_unlock(&g_int_sig_cs);
}
uint32_t diag_get_internal_sigs(void) { return g_int_sigs; }

int diag_is_diag_task(void) { return g_task != nullptr && zelt_thread_get_id() == g_task; }
uint32_t diag_request_received(void) { return g_request_received; }

void diag_xfp_port_set(const diag_xfp_port_ops *ops) { g_xfp_ops.store(ops); }
int diag_xfp_port_active(void) { return g_xfp_state.load() == 2; }
void diag_xfp_frame_hook_set(void (*frame)(void)) { g_xfp_frame.store(frame); }
void diag_rx_notify(void) {
  g_xfp_frame_held = true;
  diag_set_sigs(DIAG_RX_SIG);
}
uint8_t diag_current_preset(void) { return g_preset.load(std::memory_order_relaxed); }

int diag_set_preset(uint8_t id) {
  if (id < 1 || id > DIAG_PRESETS) {
    MSG_SPRINTF(MSG_SSID_DIAG, MSG_LEGACY_ERROR, "diag: preset %u refused", id);
    return 1;
  }
  const diag_preset_peer_ops *peer = g_preset_peer.load(std::memory_order_acquire);
  const bool peer_up = peer && peer->connected();
  uint8_t bound = DIAG_PRESETS;
  if (peer_up && peer->speaks_presets()) {
    bound = std::min<uint8_t>(bound, diag_peer_presets());
  } else if (peer_up) {
    MSG_SPRINTF(MSG_SSID_DIAG, MSG_LEGACY_HIGH, "diag: the modem has no presets");
  }
  if (bound != 0 && id > bound) return 1;
  // A peer with no presets at all: preset 1 stays, and the switch is refused.
  const uint8_t preset = bound == 0 ? 1 : id;
  {
    zelt_pimutex_guard g(g_preset_cs.get());
    g_preset.store(preset);
  }
  diag_internal::event_preset_apply(preset);
  diag_internal::log_preset_switch(preset);
  msg_preset_switch(preset);
  if (peer_up) peer->switched(preset);
  return bound == 0 ? 1 : 0;
}

void diag_preset_peer_set(const diag_preset_peer_ops *ops) { g_preset_peer.store(ops, std::memory_order_release); }
uint8_t diag_peer_presets(void) { return diag_internal::modem_presets(); }

void diag_drop_alarm_set(uint8_t threshold, uint8_t step) {
  g_alarm_threshold = threshold;
  g_alarm_step = step;
}

void diag_idle_processing_register(void (*cb)(void *), void *param) {
  for (IdleSlot &s : g_idle)
    if (!s.cb) {
      s = {cb, param};
      return;
    }
}

void diag_task_status(uint32_t out[3]) {
  out[0] = g_state_word;
  out[1] = g_request_received;
  out[2] = (uint32_t)diag_is_active();
}

uint8_t diag_sleep_vote(uint8_t client, uint8_t release) {
  if (client < kVoteClients) {
    const uint8_t bit = (uint8_t)(1u << client);
    if (release)
      g_votes_held.fetch_and((uint8_t)~bit);
    else
      g_votes_held.fetch_or(bit);
  }
  const bool asked = (diag_request_received() & 1) != 0;
  const uint8_t vote = g_voting.load() && asked && g_votes_held.load() ? kVoteRequested : kVoteReleased;
  // Only a change reaches the sink; the exchange makes one caller the one
  // that reports it.
  if (g_vote_reported.exchange(vote) != vote)
    if (diag_sleep_vote_sink_fn sink = g_vote_sink.load()) sink(vote == kVoteRequested ? 1 : 0);
  return vote;
}

void diag_set_sleep_vote_sink(diag_sleep_vote_sink_fn sink) { g_vote_sink = sink; }

void diag_sleep_voting_set(uint8_t on) { g_voting = on ? 1 : 0; }
uint8_t diag_sleep_votes_held(void) { return g_votes_held.load(); }

int diag_is_active(void) { return event_reporting_enabled() || (g_request_received & 0xC) != 0; }

void diagcomm_port_set(const diagcomm_port_ops *ops) { g_port = ops ? ops : diag_internal::sio_ops(); }
const diagcomm_port_ops *diagcomm_port_serial(void) { return diag_internal::sio_ops(); }
int diagcomm_sio_data_is_open(void) { return g_port_open && g_port && g_port->connected(); }

int diag_tool_tx(const uint8_t *frame, uint32_t len) {
  if (g_sig_ready.load() != 2 || !g_tx_cs_ready.load()) return 1;  // no port yet: consumed
  return diag_internal::port_send(frame, len) ? 1 : 0;
}

void diag_tool_tx_flush(void) {
  if (g_sig_ready.load() == 2 && g_tx_cs_ready.load()) port_flush();
}

int diag_tool_tx_ready(void) { return diagcomm_sio_data_is_open() && diagcomm_sio_flow_allowed(); }

void diag_task(uintptr_t) {
  uint32_t expected = 0;
  if (!g_start_word.compare_exchange_strong(expected, 1)) return;  // a second start does nothing
  if (zelt_signal_init(&g_sig) != 0) ERR_FATAL_AT("diag", __LINE__, 0, 0, 0);
  service_init();
  g_sig_ready.store(2, std::memory_order_release);
  rcinit_handshake_startup();
  // The port opens when the port map assigns it (signal 0x800).
  while (diag_replay_step(g_rx_buf, sizeof g_rx_buf)) {
  }
  event_report(kStartEvent);
  event_mask_set_all(0, 0);  // events stay off until the tool asks for them
  diag_wait();
}

}  // extern "C"
