// The forwarding and compression tasks (diag_fwd.h).
//
// The receive thread "diagcomm_udp" hands datagrams over in its data-ready
// callback: while reading is allowed it copies the data record's datagram
// into a free queue item at once (so the record is free for the next one)
// and wakes the task that handles it; when reading is not allowed it only
// leaves the datagram in the record, which stops the record's socket from
// being read. The forwarding task then does the rest, one signal per round.
#include "diag_fwd.h"

#include "diag_xfp_engine.h"
#include "diag_xfp_port.h"
#include "diag_xfp_proto.h"

#include <atomic>
#include <cstring>

#include "diag.h"
#include "diag_buffering.h"
#include "diag_osal.h"
#include "dog.h"
#include "err.h"
#include "hw/hw.h"
#include "msg.h"
#include "rcinit.h"
#include "zelt.h"

namespace {

using Lock = zelt_pimutex_guard;

constexpr uint8_t kFlag = 0x7E, kVersion = 0x01;
constexpr uint32_t kFrameOverhead = DIAG_HDR_FRAME_OVERHEAD;
constexpr uint32_t kWaitMask = DIAG_FWD_BUFFERED_SIG | DIAG_FWD_CMD_SIG | DIAG_FWD_PERIODIC_SIG |
                               DIAG_FWD_FORWARD_SIG | DIAG_FWD_DATA_SIG;
constexpr uint64_t kRetryMs = 5;         // the tool's port had no room, or its flow is off
constexpr uint64_t kNoToolRetryMs = 100;  // no tool connected: traffic waits in the queue
constexpr uint32_t kMaxFrame = 2 * DIAG_FWD_ITEM_BYTES + 16;
// Watchdog clients: the forwarding task and the compression task, each
// named when it does not come back to its wait for 60 s. Coming back is
// the report, so neither needs a report timer of its own.
constexpr uint32_t kDogTimeoutMs = 60000;
constexpr uint32_t kDogFwdId = 0x46574400u, kDogCompressId = 0x434D5000u;

// A signal wait bracketed for the watchdog.
template <typename Wait>
auto dog_wait(uint32_t dog, Wait wait) {
  dog_set_waiting(dog, 1);
  auto r = wait();
  dog_set_waiting(dog, 0);
  return r;
}

struct Item {
  uint32_t len;
  uint8_t data[DIAG_FWD_ITEM_BYTES];
};

// The forwarding queue; g_qm guards head, count and the items' lengths.
Item g_items[DIAG_FWD_QUEUE_ITEMS];
uint32_t g_head = 0, g_count = 0;
zelt_mutex_t g_qm;
std::atomic<bool> g_reading{true};

zelt_mutex_t g_fwd_m;  // one forwarding step at a time
uint32_t g_pos = 0;    // streaming: bytes of the head item already sent

diagcomm_io_conn *g_data = nullptr, *g_cmd = nullptr;
// The tasks' records on the diagnostic OS layer; their signals are the
// tasks' signals. The retry timer sets kRetrySig on the forwarding task.
osal_tcb_t g_fwd, g_compress;
osal_timer_t g_retry;
constexpr uint32_t kRetrySig = 0x400u;
std::atomic<int> g_ready{0};

// The forwarding task's own (touched by it alone).
uint8_t g_cmd_buf[DIAG_FWD_ITEM_BYTES];
uint32_t g_cmd_frame_len = 0;
uint8_t g_cmd_frame[kMaxFrame];
uint32_t g_cmd_encoded = 0;  // bytes of the engine's framed answer, 0 none
bool g_blocked = false;  // the tool's port refused or is not there; retry shortly
bool g_draining = false;

std::atomic<uint32_t> g_records{0}, g_malformed{0}, g_cmd_rsps{0}, g_cmd_lost{0}, g_flow_offs{0};

void fwd_sig(uint32_t s) {
  if (g_ready.load()) osal_set_sigs(&g_fwd, s, nullptr);
}
void compress_sig() {
  if (g_ready.load()) osal_set_sigs(&g_compress, DIAG_COMPRESS_WORK_SIG, nullptr);
}
uint32_t fwd_bits() {
  uint32_t bits = 0;
  osal_get_sigs(&g_fwd, &bits);
  return bits;
}
void fwd_clear(uint32_t s) { osal_reset_sigs(&g_fwd, s, nullptr); }

bool buffered(uint8_t mode) { return mode != DIAG_TX_MODE_STREAMING; }

// New datagrams: forwarded directly, or staged by the compression task.
void wake_for_data() {
  if (buffered(diag_get_tx_mode())) compress_sig();
  else fwd_sig(DIAG_FWD_FORWARD_SIG);
}

// Moves the data record's datagram into a free item (receive thread, or
// the forwarding task when reading resumes).
void diag_fwd_queue_put() {
  if (!g_data || !g_reading.load()) return;
  bool stopped = false;
  {
    Lock l(g_qm);
    if (g_count == DIAG_FWD_QUEUE_ITEMS) return;
    Item &it = g_items[(g_head + g_count) % DIAG_FWD_QUEUE_ITEMS];
    it.len = diagcomm_io_socket_take(g_data, it.data, sizeof it.data);
    if (it.len == 0) return;
    g_count++;
    if (DIAG_FWD_QUEUE_ITEMS - g_count <= DIAG_FWD_FLOW_OFF_FREE && g_reading.exchange(false)) stopped = true;
  }
  if (stopped) {
    g_flow_offs++;
    diagcomm_smd_flow_off_report();
  }
  wake_for_data();
}

void on_data(diagcomm_io_conn *) { diag_fwd_queue_put(); }
void on_cmd(diagcomm_io_conn *) { fwd_sig(DIAG_FWD_CMD_SIG); }

Item *head_item() {
  Lock l(g_qm);
  return g_count ? &g_items[g_head] : nullptr;
}

uint32_t queued() {
  Lock l(g_qm);
  return g_count;
}

// The head item is done with; reading resumes once enough items are free.
void pop_head() {
  bool resume = false;
  {
    Lock l(g_qm);
    if (!g_count) return;
    g_head = (g_head + 1) % DIAG_FWD_QUEUE_ITEMS;
    g_count--;
    resume = !g_reading.load() && DIAG_FWD_QUEUE_ITEMS - g_count >= DIAG_FWD_FLOW_ON_FREE;
    if (resume) g_reading = true;
  }
  g_pos = 0;
  if (resume) diag_fwd_queue_put();
}

// Sends the head item's records from g_pos; false when the port refused.
bool send_head(const Item &it) {
  const int r = diag_fwd_send_records(it.data, it.len, &g_pos, diag_tool_tx);
  if (r < 0) {
    g_malformed++;
    MSG_SPRINTF(MSG_SSID_DIAG, MSG_LEGACY_ERROR, "diag_fwd: malformed modem record, %u bytes dropped",
                (unsigned)(it.len - g_pos));
    g_pos = it.len;
  }
  return r != 0;
}

// Streaming: one datagram to the tool; 1 when it was finished.
uint32_t forward_streaming() {
  Item *it = head_item();
  if (!it) return 0;
  if (!diag_tool_tx_ready()) {
    g_blocked = true;
    return 0;
  }
  if (!send_head(*it)) {
    g_blocked = true;
    return 0;
  }
  pop_head();
  return 1;
}

// Buffered: stages whole datagrams (the rest of a partly sent one) until
// the queue is empty or enough items went in, then compresses them.
uint32_t forward_buffered() {
  uint32_t staged = 0;
  while (staged < DIAG_FWD_STAGE_ITEMS) {
    Item *it = head_item();
    if (!it) break;
    const uint32_t len = it->len - g_pos;
    if (len > diagcompressed_buffer_stage_room()) diagcompressed_buffer_stage(nullptr, 0, 1);
    const int r = diagcompressed_buffer_stage(it->data + g_pos, len, 0);
    if (r == DIAG_STAGE_STREAMING) break;  // the mode changed under us: forwarded directly
    if (r == DIAG_STAGE_NO_ROOM) ERR_FATAL_AT("diag_fwd", __LINE__, len, 0, 0);
    pop_head();
    staged++;
  }
  if (staged) diagcompressed_buffer_stage(nullptr, 0, 1);
  return staged;
}

int send_entry(const uint8_t *frame, uint32_t len) { return diag_tool_tx(frame, len); }

// Signal 0x10: drains the ring when a mark or the tool asks for it.
void buffered_service() {
  const uint8_t mode = diag_get_tx_mode();
  if (buffered(mode) && diag_compress_can_stage()) compress_sig();
  const bool asked = diag_tx_mode_drain_take() != 0;
  const uint32_t bytes = diagcompressed_buffer_bytes(), lo = diag_lo_wm_bytes();
  if (!g_draining && ((mode == DIAG_TX_MODE_THRESHOLD && bytes >= diag_hi_wm_bytes()) ||
                      (asked && bytes > lo) || (mode == DIAG_TX_MODE_STREAMING && bytes)))
    g_draining = true;
  if (!g_draining) return;
  const uint32_t target = buffered(mode) && !asked ? lo : 0;
  for (uint32_t i = 0; i < DIAG_FWD_DRAIN_ENTRIES && diag_tool_tx_ready(); i++) {
    if (diagcompressed_buffer_bytes() <= target) break;
    const int r = diagcompressed_buffer_drain(send_entry);
    if (r < 0) g_blocked = true;
    if (r <= 0) break;
  }
  diag_tool_tx_flush();
  const uint32_t left = diagcompressed_buffer_bytes();
  if (left > target && left) {
    // Not done: the next round goes on (or the retry, when the port is busy).
    if (diag_tool_tx_ready() && !g_blocked) fwd_sig(DIAG_FWD_BUFFERED_SIG);
    else g_blocked = true;
    return;
  }
  g_draining = false;
  if (buffered(mode)) {
    compress_sig();
  } else {
    // Streaming again once the ring is empty: its settings apply now, and
    // the direct forwarding goes on.
    diag_config_tx_mode();
    fwd_sig(DIAG_FWD_FORWARD_SIG);
  }
}

void forward_service() {
  const uint8_t mode = diag_get_tx_mode();
  if (mode == DIAG_TX_MODE_STREAMING && diagcompressed_buffer_bytes()) {
    fwd_sig(DIAG_FWD_BUFFERED_SIG);  // what the ring holds goes first
    return;
  }
  if (buffered(mode)) {
    compress_sig();
    return;
  }
  diag_fwd_forward();
  if (queued() && diag_tool_tx_ready() && !g_blocked) fwd_sig(DIAG_FWD_FORWARD_SIG);
  else diag_tool_tx_flush();
}

// The command record's answer goes to the tool as it is.
void cmd_service() {
  if (g_cmd_frame_len == 0 && g_cmd) {
    // The programming engine waits for this answer: it takes it itself.
    if (diag_xfp_takes_answers()) return xfp_prog_event(XFP_PROG_RESPONSE);
    const uint32_t n = diagcomm_io_socket_take(g_cmd, g_cmd_buf, sizeof g_cmd_buf);
    if (n == 0) return;
    if (!diagcomm_sio_data_is_open()) {
      g_cmd_lost++;
      return;
    }
    g_cmd_frame_len = diag_frame_encode(g_cmd_buf, n, g_cmd_frame, sizeof g_cmd_frame);
  }
  if (g_cmd_frame_len == 0) return;
  if (!diag_tool_tx(g_cmd_frame, g_cmd_frame_len)) {
    g_blocked = true;
    return;
  }
  g_cmd_frame_len = 0;
  g_cmd_rsps++;
  diag_tool_tx_flush();
}

void diag_fwd_task(void *) {
  const uint32_t dog = dog_register(kDogFwdId, kDogTimeoutMs, 1);
  (void)dog_get_report_period(dog);
  for (;;) {
    uint32_t bits = 0;
    if (g_blocked) {
      const uint32_t ms = (uint32_t)(diagcomm_sio_data_is_open() ? kRetryMs : kNoToolRetryMs);
      dog_wait(dog, [&] { return osal_timed_wait(&g_fwd, kWaitMask | kRetrySig, &g_retry, ms, TIME_UNIT_MSEC, &bits); });
      if (bits & kRetrySig) {
        // Retry what the port refused: the pending answer, the drain, the
        // forwarding.
        fwd_clear(kRetrySig);
        fwd_sig((g_cmd_frame_len ? DIAG_FWD_CMD_SIG : 0) | DIAG_FWD_BUFFERED_SIG | DIAG_FWD_FORWARD_SIG);
      } else {
        osal_reset_timer(&g_retry);
        fwd_clear(kRetrySig);  // had it fired meanwhile
      }
      g_blocked = false;
    } else {
      dog_wait(dog, [] { return osal_wait_sigs(&g_fwd, kWaitMask, nullptr); });
    }
    bits = fwd_bits();
    if (bits & DIAG_FWD_CMD_SIG) {
      fwd_clear(DIAG_FWD_CMD_SIG);
      cmd_service();
    } else if (bits & DIAG_FWD_DATA_SIG) {
      fwd_clear(DIAG_FWD_DATA_SIG);
      diag_fwd_queue_put();
    }
    if (bits & DIAG_FWD_PERIODIC_SIG) {
      fwd_clear(DIAG_FWD_PERIODIC_SIG);
      diag_tool_tx_flush();
    }
    if (bits & DIAG_FWD_BUFFERED_SIG) {
      fwd_clear(DIAG_FWD_BUFFERED_SIG);
      buffered_service();
    } else if (bits & DIAG_FWD_FORWARD_SIG) {
      fwd_clear(DIAG_FWD_FORWARD_SIG);
      forward_service();
    }
  }
}

// The shutdown's first step (diagbuf_shutdown): the partly filled item goes
// to the tool and what the compressed ring holds drains.
void shutdown_flush() {
  if (!g_ready.load()) return;
  fwd_sig(DIAG_FWD_PERIODIC_SIG);
  diag_tx_mode_drain();
}

// Stages queued datagrams while the mode is buffered and the ring may take
// them; asks the forwarding task to drain at the high mark.
void diag_compress_task(void *) {
  const uint32_t dog = dog_register(kDogCompressId, kDogTimeoutMs, 1);
  (void)dog_get_report_period(dog);
  for (;;) {
    dog_wait(dog, [] { return osal_wait_sigs(&g_compress, DIAG_COMPRESS_WORK_SIG, nullptr); });
    osal_reset_sigs(&g_compress, DIAG_COMPRESS_WORK_SIG, nullptr);
    const uint8_t mode = diag_get_tx_mode();
    if (!buffered(mode)) {
      if (queued()) fwd_sig(DIAG_FWD_FORWARD_SIG);
      continue;
    }
    while (queued() && diag_compress_can_stage()) {
      if (diag_fwd_forward() == 0) break;
      if (mode == DIAG_TX_MODE_THRESHOLD && diagcompressed_buffer_bytes() >= diag_hi_wm_bytes())
        fwd_sig(DIAG_FWD_BUFFERED_SIG);
    }
    if (mode == DIAG_TX_MODE_THRESHOLD && !diag_compress_can_stage()) fwd_sig(DIAG_FWD_BUFFERED_SIG);
  }
}

void start_thread(osal_tcb_t *tcb, const char *name, int16_t prio, uint32_t stack, void (*entry)(void *)) {
  const osal_thread_attr_t a = {stack, entry, nullptr, name, (uint16_t)prio};
  if (osal_create_thread(tcb, &a) != 0) ERR_FATAL_AT("diag_fwd", __LINE__, 0, 0, 0);
}

void diag_compress_task_init(int16_t diag_prio) {
  start_thread(&g_compress, "DIAG_COMPRESS_TASK", (int16_t)(diag_prio + 2), DIAG_COMPRESS_TASK_STACK_BYTES,
               diag_compress_task);
}

// The modem side: fresh kernel objects and an empty forwarding queue at each
// kernel start, the data and command records' receive callbacks set.
void diagcomm_smd_init(diagcomm_io_conn *data, diagcomm_io_conn *cmd) {
  if (zelt_pimutex_init(&g_qm) != 0 || zelt_pimutex_init(&g_fwd_m) != 0) ERR_FATAL_AT("diag_fwd", __LINE__, 0, 0, 0);
  g_head = g_count = g_pos = 0;
  g_reading = true;
  g_cmd_frame_len = 0;
  g_blocked = g_draining = false;
  g_records = g_malformed = g_cmd_rsps = g_cmd_lost = g_flow_offs = 0;
  g_data = data;
  g_cmd = cmd;
  data->data_ready = on_data;
  cmd->data_ready = on_cmd;
}

}  // namespace

extern "C" {

void diag_fwd_task_init(diagcomm_io_conn *data, diagcomm_io_conn *cmd) {
  g_ready = 0;
  diagcomm_smd_init(data, cmd);
  diag_tx_mode_init();
  diagcompressed_buffer_init();
  diag_tx_mode_hooks_set(diagcomm_smd_resume, nullptr);
  diagbuf_shutdown_fwd_set(shutdown_flush);
  int16_t prio = rcinit_lookup_prio("diag");
  if (prio <= 0) prio = 226;
  // The records' signals exist once their threads do; nothing raises them
  // before (the receive thread starts after this).
  start_thread(&g_fwd, "DIAG_FWD_TASK", (int16_t)(prio + 1), DIAG_FWD_TASK_STACK_BYTES, diag_fwd_task);
  diag_compress_task_init(prio);
  if (osal_create_signal_timer(&g_retry, &g_fwd, kRetrySig) != 0) ERR_FATAL_AT("diag_fwd", __LINE__, 0, 0, 0);
  g_ready = 1;
}

void diagcomm_smd_resume(void) {
  if (!g_ready.load()) return;
  if (buffered(diag_get_tx_mode())) {
    fwd_clear(DIAG_FWD_FORWARD_SIG);
    fwd_sig(DIAG_FWD_BUFFERED_SIG);
  } else {
    fwd_sig(DIAG_FWD_FORWARD_SIG | DIAG_FWD_BUFFERED_SIG);
  }
}

uint32_t diag_fwd_forward(void) {
  Lock l(g_fwd_m);
  return buffered(diag_get_tx_mode()) ? forward_buffered() : forward_streaming();
}

int diag_fwd_send_records(const uint8_t *chain, uint32_t len, uint32_t *pos, diag_fwd_send_fn send) {
  static uint8_t frame[kMaxFrame];  // the forwarding task's (and the benchmark's) alone
  while (*pos < len) {
    const uint8_t *p = chain + *pos;
    const uint32_t left = len - *pos;
    uint32_t n = 0;
    if (left >= kFrameOverhead && p[0] == kFlag && p[1] == kVersion) n = p[2] | (uint32_t)p[3] << 8;
    if (n == 0 || n > left - kFrameOverhead || p[4 + n] != kFlag) return -1;
    const uint32_t f = diag_frame_encode(p + 4, n, frame, sizeof frame);
    if (f && !send(frame, f)) return 0;
    g_records++;
    *pos += kFrameOverhead + n;
  }
  return 1;
}

// The engine's read of the command record (the forwarding task, in
// xfp_prog_event 1, or a test): the answer staged, then framed.
const uint8_t *xfp_cmd_response_take(uint32_t channel, uint32_t stream, uint32_t *len) {
  static uint8_t staging[XFP_CMD_RESPONSE_MAX];
  static uint8_t framed[2 * XFP_CMD_RESPONSE_MAX + 4];
  xfp_cmd_response_clear();
  if (len) *len = 0;
  if (channel != 0 || stream != 0 || !g_cmd || !g_cmd->open) return nullptr;
  const uint32_t n = diagcomm_io_socket_take(g_cmd, staging, sizeof staging);
  if (n == 0) return nullptr;
  g_cmd_encoded = diag_hdlc_encode(staging, n, framed, sizeof framed);
  if (len) *len = g_cmd_encoded;
  return g_cmd_encoded ? framed : nullptr;
}

void xfp_cmd_response_clear(void) { g_cmd_encoded = 0; }

void diag_fwd_counters_get(diag_fwd_counters *out) {
  out->records = g_records;
  out->malformed = g_malformed;
  out->cmd_rsps = g_cmd_rsps;
  out->cmd_lost = g_cmd_lost;
  out->flow_offs = g_flow_offs;
  out->queued = queued();
  out->reading = g_reading ? 1 : 0;
}

}  // extern "C"
