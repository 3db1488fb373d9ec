// The time synchronisation task "time_ipc" and its client of the modem's
// network time service.
//
// Ownership: the write slots are static, one per base; a slot's value
// buffer is allocated on the base's first write and freed after each
// write. Writers (any thread that changes a base, under the time mutex)
// only fill a slot, queue it when it is not queued yet and set the write
// bit; the task takes the queue. The slot's value is copied under no lock:
// a change racing with the write stores either value, and a later change
// writes again. The write queue is bounded by the thirteen slots (a slot is
// on it at most once). The client's state is the task's, except that the
// indication handler (the messaging framework's context) changes bases
// through the time service, which keeps its own lock.
#include "time_ipc.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bxp_client.h"
#include "dog.h"
#include "err.h"
#include "hw/hw.h"
#include "msg.h"
#include "queue.h"
#include "rcinit.h"
#include "time_genoff.h"
#include "time_svc_v01.h"
#include "zelt.h"
#include "zelt_boot.h"
#include "zelt_timer.h"

namespace {

constexpr uint32_t kAllSigs = 0x3FFC;
// 0x10, 0x400 and 0x800 have no meaning: they are only cleared.
constexpr uint32_t kItemCreateFlags = 0x80040;  // create, and the missing folders
constexpr uint32_t kItemMode = 0777;
constexpr uint32_t kValueBytes = 8;
constexpr uint32_t kSetupTimeoutMs = 1000;
constexpr uint32_t kSendTimeoutMs = 1000;
constexpr uint32_t kQueryTimeoutMs = 5000;
constexpr uint32_t kQueryBase = 1;
// A watchdog client: named when it neither reports nor rests in its wait
// for 60 s. It reports at every wake-up and on its heartbeat timer (bit
// 0x4), which runs only while the task works: it is stopped before each
// wait, inside which the blocked task counts as reporting, so an idle image
// arms no timer for it.
constexpr uint32_t kDogTimeoutMs = 60000;

struct Slot {
  q_link_type link;  // first: the queue hands back the slot
  char name[16];
  uint8_t *value;
  volatile uint8_t queued;
  volatile uint8_t send_pending;  // the base goes to the modem (message 32)
  volatile uint64_t send_value;
};

Slot g_slots[TIME_BASE_COUNT];
q_type g_write_q;
zelt_signal_t g_sig;
bool g_sig_ready = false;
bool g_once_ready = false;  // the signal object and the queue are made once a boot

bxp_client_handle g_client = 0;
bxp_client_handle g_notifier = 0;
bxp_client_os_params g_wait{};
uint8_t g_started = 0;
bxp_client_error g_last_result = BXP_NO_ERR;
time_ipc_stats g_stats{};
uint32_t g_dog = 0;
uint32_t g_dog_period_ms = 0;
zelt_timer_t g_dog_timer = nullptr;
// The signal, the queue and the modem clients are one boot's.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  for (Slot &s : g_slots) {
    uint8_t *const value = s.value;  // host memory, kept for the process
    s = Slot{};
    s.value = value;
  }
  g_write_q = q_type{};
  g_sig = zelt_signal_t{};
  g_sig_ready = false;
  g_once_ready = false;
  g_client = 0;
  g_notifier = 0;
  g_wait = bxp_client_os_params{};
  g_started = 0;
  g_last_result = BXP_NO_ERR;
  g_stats = time_ipc_stats{};
  g_dog = 0;
  g_dog_period_ms = 0;
  g_dog_timer = nullptr;
});

void log_line(const char *text, uint32_t a = 0, uint32_t b = 0) {
  MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_MED, "time_ipc: %s (%u, %u)", text, (unsigned)a, (unsigned)b);
}

// The signal object and the write queue, made by whoever needs them first.
void ensure_ready() {
  if (g_sig_ready) return;
  const uint32_t posture = rtos_interrupt_control(RTOS_INT_DISABLE);
  const bool first = !g_once_ready;
  g_once_ready = true;
  rtos_interrupt_control(posture);
  if (!first) {
    while (!g_sig_ready) zelt_sleep(1);
    return;
  }
  if (zelt_signal_init(&g_sig) != 0) ERR_FATAL_AT("time_ipc", __LINE__, 0, 0, 0);
  q_init(&g_write_q);
  for (uint32_t i = 0; i < TIME_BASE_COUNT; i++) q_link(&g_slots[i], &g_slots[i].link);
  g_sig_ready = true;
}

// ---- item writes ---------------------------------------------------------------
void time_items_write() {
  while (auto *s = static_cast<Slot *>(q_get(&g_write_q))) {
    s->queued = 0;
    char path[48];
    std::snprintf(path, sizeof path, TIME_IPC_ITEM_PATH, s->name);
    uint8_t *v = s->value;
    s->value = nullptr;
    g_stats.writes++;
    const int r = v ? time_osal_item_put(path, v, kValueBytes, kItemCreateFlags, kItemMode) : -1;
    if (r == -1) {
      g_stats.write_failures++;
      log_line("item write failed", (uint32_t)(s - g_slots), 0);
    }
    std::free(v);
  }
}

void send_base(uint32_t base, uint64_t value_ms);

// Sends wait for the task too: a setter never waits for the modem.
void time_sends() {
  for (uint32_t i = 0; i < TIME_BASE_COUNT; i++) {
    Slot &s = g_slots[i];
    if (!s.send_pending) continue;
    s.send_pending = 0;
    send_base(i, s.send_value);
  }
}

// ---- the client ------------------------------------------------------------------
void on_indication(bxp_client_handle h, uint32_t msg_id, const void *buf, uint32_t len, void *) {
  if (msg_id != TIME_SVC_BASE_UPDATE_IND_V01 && msg_id != TIME_SVC_BASE_SYNC_IND_V01 &&
      msg_id != TIME_SVC_BASE_RESTORE_IND_V01 && msg_id != TIME_SVC_BASE_NETWORK_IND_V01) {
    log_line("unknown indication", msg_id, len);
    return;
  }
  time_svc_base_ind_msg_v01 ind{};
  if (bxp_msg_decode(h, BXP_IDL_IND, msg_id, buf, len, &ind, sizeof ind) != BXP_NO_ERR) {
    log_line("undecodable indication", msg_id, len);
    return;
  }
  if (ind.base >= TIME_BASE_COUNT) {
    log_line("indication for an unknown base", ind.base, msg_id);
    return;
  }
  time_genoff_remote_update(ind.base, (int64_t)ind.offset);
  g_stats.indications++;
  if (ind.base == kQueryBase) zelt_signal_set(&g_sig, TIME_IPC_SIG_QUERY);
}

void query_status() {
  time_svc_get_status_resp_msg_v01 resp{};
  if (!g_client) return;
  const bxp_client_error rc =
      bxp_client_send_msg_sync(g_client, TIME_SVC_GET_STATUS_V01, nullptr, 0, &resp, sizeof resp, kQueryTimeoutMs);
  if (rc != BXP_NO_ERR || resp.resp.result != 0) {
    log_line("status query failed", (uint32_t)rc, resp.resp.error);
    return;
  }
  g_stats.queries++;
  time_remote_status_set(1, resp.status_valid ? resp.status[1] : 0);
  log_line("service status", resp.status[0], resp.status[1]);
}

void time_source_update(uint32_t) {}

}  // namespace

extern "C" {

int time_ipc_queue_write(uint32_t base, int64_t offset_ms) {
  if (base >= TIME_BASE_COUNT) return -1;
  ensure_ready();
  Slot &s = g_slots[base];
  if (!s.value) s.value = static_cast<uint8_t *>(std::malloc(kValueBytes));
  if (!s.value) {
    log_line("no buffer for a base write", base, 0);
    return -1;
  }
  if (!s.name[0]) {
    const char *n = time_genoff_file_name(base);
    std::snprintf(s.name, sizeof s.name, "%s", n ? n : "");
  }
  for (uint32_t i = 0; i < kValueBytes; i++) s.value[i] = (uint8_t)((uint64_t)offset_ms >> (8 * i));
  if (!s.queued) {
    s.queued = 1;
    q_put(&g_write_q, &s.link);
  }
  zelt_signal_set(&g_sig, TIME_IPC_SIG_WRITE);
  return 0;
}

void time_ipc_send_base(uint32_t base, uint64_t value_ms) {
  if (base >= TIME_BASE_COUNT) return;
  ensure_ready();
  g_slots[base].send_value = value_ms;
  g_slots[base].send_pending = 1;
  zelt_signal_set(&g_sig, TIME_IPC_SIG_WRITE);
}

}  // extern "C"

namespace {

void send_base(uint32_t base, uint64_t value_ms) {
  if (!g_client) return;
  time_svc_set_base_req_msg_v01 req{};
  req.base = base;
  req.offset = value_ms;
  time_svc_set_base_resp_msg_v01 resp{};
  const bxp_client_error rc =
      bxp_client_send_msg_sync(g_client, TIME_SVC_SET_BASE_V01, &req, sizeof req, &resp, sizeof resp, kSendTimeoutMs);
  g_stats.sends++;
  if (rc != BXP_NO_ERR) log_line("sending a base failed", base, (uint32_t)rc);
}

}  // namespace

extern "C" {

int time_remote_client_start(void) {
  if (g_started) return 0;
  g_started = 1;
  const bxp_idl_service_object *svc = time_svc_get_service_object_v01();
  bxp_service_info info[1]{};
  uint32_t entries = 1, services = 0;
  g_last_result = bxp_client_get_service_list(svc, info, &entries, &services);
  log_line("service lookup", entries, services);
  if (g_last_result != BXP_NO_ERR || entries == 0) return -1;
  if (bxp_client_init(&info[0], svc, on_indication, nullptr, nullptr, &g_client) != BXP_NO_ERR) {
    g_client = 0;
    return -2;
  }
  time_svc_turn_on_ind_req_msg_v01 req{1};
  time_svc_turn_on_ind_resp_msg_v01 resp{};
  g_last_result =
      bxp_client_send_msg_sync(g_client, TIME_SVC_TURN_ON_IND_V01, &req, sizeof req, &resp, sizeof resp, kSetupTimeoutMs);
  if (g_last_result != BXP_NO_ERR) return -3;
  g_stats.client_started = 1;
  return 0;
}

void bxp_time_client_init(void) {
  ensure_ready();
  if (!g_notifier) {
    g_wait.ext_signal = &g_sig;
    g_wait.sig = TIME_IPC_SIG_SERVICE;
    if (bxp_client_notifier_init(time_svc_get_service_object_v01(), &g_wait, &g_notifier) != BXP_NO_ERR)
      log_line("cannot watch for the time service", 0, 0);
  }
  bxp_service_info info{};
  if (bxp_client_get_any_service(time_svc_get_service_object_v01(), BXP_CLIENT_INSTANCE_ANY, &info) == BXP_NO_ERR)
    zelt_signal_set(&g_sig, TIME_IPC_SIG_SERVICE);  // the task sets the client up
}

void time_ipc(uintptr_t) {
  ensure_ready();
  static const time_sync_hooks_type kHooks = {time_ipc_queue_write, time_ipc_send_base};
  time_sync_hooks_set(&kHooks);
  g_dog = dog_register((uint32_t)(uintptr_t)zelt_thread_get_id(), kDogTimeoutMs, 1);
  g_dog_period_ms = dog_get_report_period(g_dog);
  if (g_dog_period_ms) {
    g_dog_timer = zelt_timer_create_signal_ms("time_ipc_dog", g_dog_period_ms, &g_sig, TIME_IPC_SIG_DOG);
    if (!g_dog_timer) log_line("no heartbeat timer", 0, 0);
  }
  time_task_startup_done();
  if (g_dog_period_ms) time_task_dog_report();
  for (;;) {
    if (g_dog_timer) zelt_timer_stop(g_dog_timer);
    dog_set_waiting(g_dog, 1);
    const uint32_t got = zelt_signal_wait(&g_sig, kAllSigs, ZELT_SIGNAL_ANY) & kAllSigs;
    dog_set_waiting(g_dog, 0);
    zelt_signal_clear(&g_sig, got);
    time_task_dog_report();  // bit 0x4 or any other: the task is awake
    if (got & TIME_IPC_SIG_LOG8) log_line("signal", TIME_IPC_SIG_LOG8, 0);
    if (got & TIME_IPC_SIG_WRITE) {
      time_items_write();
      time_sends();
    }
    if (got & TIME_IPC_SIG_LOG40) log_line("signal", TIME_IPC_SIG_LOG40, 0);
    if (got & TIME_IPC_SIG_SRC1) time_source_update(1);
    if (got & TIME_IPC_SIG_SRC2) time_source_update(2);
    if (got & TIME_IPC_SIG_SRC6) time_source_update(6);
    if (got & TIME_IPC_SIG_QUERY) query_status();
    if (got & TIME_IPC_SIG_SERVICE) {
      const int rc = time_remote_client_start();
      if (rc != 0) log_line("client start failed", (uint32_t)-rc, 0);
    }
  }
}

void time_task_dog_report(void) {
  diag_slot_rewind(g_dog);
  if (g_dog_timer) zelt_timer_restart(g_dog_timer, hw::ms_to_ticks(g_dog_period_ms));
}

void time_task_startup_done(void) {
  rcinit_handshake_startup();
  log_line("started", 0, 0);
}

void time_remote_status_set(uint8_t valid, uint8_t status) {
  g_stats.status_valid = valid;
  g_stats.status = status;
}

void qw_sub(uint32_t result[2], const uint32_t a[2], const uint32_t b[2]) {
  if (!result || !a || !b) ERR_FATAL_AT("qw", __LINE__, 0, 0, 0);
  const uint32_t lo = a[0] - b[0];
  const uint32_t borrow = a[0] < b[0] ? 1 : 0;
  result[1] = a[1] - b[1] - borrow;
  result[0] = lo;
}

void time_ipc_stats_get(time_ipc_stats *out) {
  if (out) *out = g_stats;
}

}  // extern "C"
