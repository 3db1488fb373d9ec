// The diagnostic task "diag": receives and dispatches the tool's requests,
// sends responses ahead of bulk trace, and drains the outbound ring into the
// port. Other tasks and interrupt handlers reach it only through its signal
// object and the internal signal word.
//
// Receive path: the port's interrupt handler copies received bytes into
// g_rx (single producer: the handler; single consumer: the task), then
// raises DIAG_RX_SIG. Each round decodes at most one request.
#include <atomic>
#include <cstring>

#include "diag.h"
#include "diag_internal.h"
#include "err.h"
#include "hw/diag_port.h"
#include "hw/hw.h"
#include "msg.h"
#include "rcinit.h"
#include "rtos/rtos.h"
#include "zelt.h"

namespace {

constexpr uint32_t kWaitMask = 0x2D0u | 0x210000u | 0x10A180Bu;
constexpr uint32_t kDrainStopMask = 0x21Au;
constexpr uint32_t kPeriodicSig = 0x200000u;
constexpr uint32_t kPeriodicArmSig = 0x1000000u;  // waited for, no handler of its own
constexpr uint64_t kTicksPerMs = 19200;
constexpr uint64_t kPeriodicDrainMs = 200;
constexpr uint64_t kFlowRetryMs = 5;
constexpr uint32_t kRxRingSize = 65536;
constexpr uint32_t kIdleSlots = 10;

zelt_signal_t g_sig;
std::atomic<int> g_sig_ready{0};
std::atomic<uint32_t> g_start_word{0};
zelt_thread_t g_task = nullptr;
zelt_mutex_t g_int_sig_cs;
uint32_t g_int_sigs = 0;
std::atomic<uint32_t> g_request_received{0};
std::atomic<int> g_periodic{0};
std::atomic<int> g_flow_blocked{0};
uint8_t g_preset = 1;
uint32_t g_state_word = 0;

// Port.
const diagcomm_port_ops *g_port = nullptr;
std::atomic<int> g_port_open{0};
std::atomic<int> g_was_connected{0};

uint8_t g_rx[kRxRingSize];
std::atomic<uint32_t> g_rx_head{0}, g_rx_tail{0};  // free-running byte counts
uint8_t g_rx_buf[DIAG_RX_BUF_SIZE];
diag_hdlc_decode_type g_dec;
uint8_t g_chunk[1024];
uint32_t g_chunk_len = 0;

// Response being sent: framed whole, kept until the port takes it.
uint8_t g_rsp_frame[2 * DIAGPKT_MAX_RSP + 16];
uint32_t g_rsp_frame_len = 0;

struct IdleSlot {
  void (*cb)(void *);
  void *param;
} g_idle[kIdleSlots];

// ---- the port model as the default port --------------------------------
diagcomm_rx_cb g_model_rx = nullptr;

void model_isr(uintptr_t) {
  uint8_t buf[4096];
  size_t n;
  while ((n = hw_diag_port_read(buf, sizeof buf)) > 0)
    if (g_model_rx) g_model_rx(buf, (uint32_t)n);
  // The interrupt also reports carrier changes.
  const int c = hw_diag_port_connected();
  if (g_was_connected.exchange(c) && !c) diag_set_sigs(DIAG_COMM_CLOSE_SIG);
}
int model_open(diagcomm_rx_cb rx) {
  g_model_rx = rx;
  rtos_isr_install(HW_DIAG_PORT_IRQ, model_isr, 0);
  hw_intc_enable(HW_DIAG_PORT_IRQ, 1);
  return hw_diag_port_enable();
}
uint32_t model_tx(const uint8_t *d, uint32_t n) { return (uint32_t)hw_diag_port_write(d, n); }
uint32_t model_room() { return (uint32_t)hw_diag_port_tx_room(); }
int model_connected() { return hw_diag_port_connected(); }
void model_close() { hw_intc_enable(HW_DIAG_PORT_IRQ, 0); }
const diagcomm_port_ops kModelOps = {model_open, model_tx, model_room, model_connected, model_close};

void rx_bytes(const uint8_t *data, uint32_t len) {
  uint32_t head = g_rx_head.load(std::memory_order_relaxed);
  const uint32_t tail = g_rx_tail.load(std::memory_order_acquire);
  for (uint32_t i = 0; i < len && head - tail < kRxRingSize; i++) g_rx[head++ % kRxRingSize] = data[i];
  g_rx_head.store(head, std::memory_order_release);
  g_was_connected = 1;
  diag_set_sigs(DIAG_RX_SIG);
}

bool rx_pending() { return g_rx_head.load() != g_rx_tail.load() || g_chunk_len > 0; }

// Fetches one decoded request into g_rx_buf; returns its length or 0.
uint32_t get_rx_pkt() {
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

void handle_rx() {
  const uint32_t len = get_rx_pkt();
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
      g_rsp_frame_len = diag_hdlc_encode(static_cast<uint8_t *>(body), len, g_rsp_frame,
                                         sizeof g_rsp_frame);
    }
    diagpkt_rsp_free(body);
  }
}

void tool_lost() {
  // The tool went away: stop every stream until a new tool asks again.
  diag_internal::masks_reset_all();
  g_rx_tail.store(g_rx_head.load());
  g_dec.dest_idx = 0;
  g_dec.src_idx = g_dec.src_size = 0;
  g_dec.escaping = 0;
  g_chunk_len = 0;
  g_rsp_frame_len = 0;
}

void handle_internal() {
  zelt_pimutex_lock(&g_int_sig_cs);
  const uint32_t w = g_int_sigs;
  const uint32_t bit = w & (~w + 1);  // handlers of this build only clear their bit
  g_int_sigs &= ~bit;
  const uint32_t rest = g_int_sigs;
  zelt_pimutex_unlock(&g_int_sig_cs);
  if (rest)
    diag_set_sigs(DIAG_INT_SIG);
}

void run_idle() {
  for (IdleSlot &s : g_idle)
    if (s.cb) s.cb(s.param);
}

void drain() {
  g_flow_blocked = 0;
  diagbuf_drain(kDrainStopMask);
}

void service_init() {
  g_task = zelt_thread_get_id();
  if (zelt_pimutex_init(&g_int_sig_cs) != 0) ERR_FATAL_AT("diag", __LINE__, 0, 0, 0);
  diag_internal::diagbuf_cs_init();
  diagbuf_init();
  msg_init();
  log_service_set_state(1);
  diagdiag_tbl_init();
  if (!g_port) g_port = &kModelOps;
  g_dec.dest_ptr = g_rx_buf;
  g_dec.dest_size = sizeof g_rx_buf;
}

}  // namespace

namespace diag_internal {

void periodic_notify() {
  // The first commit below the threshold arms the periodic drain: wake the
  // task so that it waits with the periodic time-out.
  if (g_periodic.exchange(1) == 0) diag_set_sigs(kPeriodicArmSig);
}
void flow_blocked() { g_flow_blocked = 1; }
uint32_t pending_sigs() { return g_sig_ready ? zelt_signal_get(&g_sig) : 0; }

bool port_send(const uint8_t *frame, uint32_t len) {
  if (!g_port || !g_port_open) return true;  // nowhere to go: consumed
  if (g_port->tx_room() < len) return false;
  return g_port->transmit(frame, len) == len;
}

}  // namespace diag_internal

extern "C" {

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
uint8_t diag_current_preset(void) { return g_preset; }

int diag_set_preset(uint8_t id) {
  if (id != 1) {
    MSG_SPRINTF(MSG_SSID_DIAG, MSG_LEGACY_ERROR, "diag: preset %u refused", id);
    return 1;
  }
  g_preset = id;
  return 0;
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

int diag_is_active(void) { return event_reporting_enabled() || (g_request_received & 0xC) != 0; }

void diagcomm_port_set(const diagcomm_port_ops *ops) { g_port = ops ? ops : &kModelOps; }
const diagcomm_port_ops *diagcomm_port_model(void) { return &kModelOps; }
int diagcomm_sio_data_is_open(void) { return g_port_open && g_port && g_port->connected(); }

void diag_task(uintptr_t) {
  uint32_t expected = 0;
  if (!g_start_word.compare_exchange_strong(expected, 1)) return;  // a second start does nothing
  if (zelt_signal_init(&g_sig) != 0) ERR_FATAL_AT("diag", __LINE__, 0, 0, 0);
  service_init();
  g_sig_ready.store(2, std::memory_order_release);
  rcinit_handshake_startup();
  if (g_port->open(rx_bytes) == 0) g_port_open = 1;
  else MSG_SPRINTF(MSG_SSID_DIAG, MSG_LEGACY_ERROR, "diag: port open failed");
  while (diag_replay_step(g_rx_buf, sizeof g_rx_buf)) {
  }
  event_report(414);
  for (;;) {
    uint32_t bits = 0;
    const bool retry = g_flow_blocked || g_rsp_frame_len;
    if (retry || g_periodic) {
      const uint64_t ms = retry ? kFlowRetryMs : kPeriodicDrainMs;
      if (zelt_signal_wait_timed(&g_sig, kWaitMask, ZELT_SIGNAL_ANY, &bits, ms * kTicksPerMs) != 0)
        bits = 0;
      if (!bits) {
        if (g_rsp_frame_len) bits = DIAG_RSP_SIG;
        else bits = retry ? DIAG_TX_SIG : kPeriodicSig;
        zelt_signal_set(&g_sig, bits);
      }
    } else {
      zelt_signal_wait(&g_sig, kWaitMask, ZELT_SIGNAL_ANY);
    }
    bits = zelt_signal_get(&g_sig);
    // One signal per round, in a fixed order: requests ahead of bulk trace.
    if (bits & DIAG_COMM_CLOSE_SIG) {
      zelt_signal_clear(&g_sig, DIAG_COMM_CLOSE_SIG);
      tool_lost();
    } else if (bits & DIAG_RX_SIG) {
      zelt_signal_clear(&g_sig, DIAG_RX_SIG);
      handle_rx();
    } else if (bits & DIAG_RSP_SIG) {
      zelt_signal_clear(&g_sig, DIAG_RSP_SIG);
      if (!send_responses()) diag_internal::flow_blocked();
    } else if (bits & DIAG_INT_SIG) {
      zelt_signal_clear(&g_sig, DIAG_INT_SIG);
      handle_internal();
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

}  // extern "C"
