// The PSM client library: the table of 20 clients, the operations they
// call (each posts one request to the daemon without waiting), the window
// merge, the 5-second health check, the task "psm_client_cb" that hands
// status messages to the clients, and the module requests 0x1041A-0x1042D.
//
// Ownership: a slot is the client's from register to unregister (or to its
// module's stop). Lock: g_lock guards the slot table, a leaf, released
// before a callback runs.
//
// Queues from the outside world: the request queue (24 requests of 24
// bytes) and the callback queue (24 messages of 12 bytes); a post that
// finds its queue full fails (the request with result 2, a status message
// dropped), nothing waits.
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "efs.h"
#include "plix.h"
#include "psm_internal.h"
#include "rcinit.h"
#include "rtos/rtos.h"
#include "time_genoff.h"
#include "timer.h"
#include "zelt.h"
#include "zelt_txm.h"

namespace psm {
namespace {

constexpr uint32_t kHealthCheckMs = 5000;
constexpr uint32_t kQueueDepth = 24;
constexpr uint32_t kReqWords = sizeof(psm_request) / 4;
constexpr uint32_t kMsgWords = sizeof(psm_cb_msg) / 4;
constexpr uint32_t kModuleFirst = 0x1041A, kModuleCount = 20;
constexpr uint32_t kModuleCallbackId = 0x186EC;
constexpr uintptr_t kCallbackMarker = 0xDEADCAFE;
constexpr const char *kLogFile = "/ril/psm/psm_log.txt";

struct Slot {
  bool used;
  timer_type hc;
  psm_client_cb_t cb;
  uint8_t kind;  // 0 a task of the image, 1 an application module
  psm_cb_msg *event_buffer;
  uintptr_t module_buffer;
  rtos_module_instance *module;
  uint32_t module_id;
  uintptr_t tramp;
};

zelt_lazy_pimutex g_lock;
Slot g_slots[PSM_MAX_CLIENTS] = {};
rtos_queue g_req_q, g_cb_q;
uint32_t g_req_store[kQueueDepth * kReqWords], g_cb_store[kQueueDepth * kMsgWords];
bool g_queues = false;
int g_log_fd = -1;  // "/ril/psm/psm_log.txt", opened once

bool in_use(int32_t id) {
  zelt_pimutex_guard l(g_lock.get());
  return id >= 0 && id < PSM_MAX_CLIENTS && g_slots[id].used;
}

void health_check(timer_cb_data_type data) {
  const auto id = static_cast<int32_t>(data);
  if (g_queues) post_callback({id, PSM_ST_HEALTH_CHECK, 0});
  timer_set(&g_slots[id].hc, kHealthCheckMs, 0, TIME_UNIT_MSEC);
}

int32_t send(int32_t id, uint8_t kind) {
  psm_request r{};
  r.client_id = id;
  r.kind = kind;
  return post_request(r);
}

// The calendar time as seconds from now (0 when it has passed).
uint32_t seconds_from_now(const psm_time_info &t, uint32_t now) {
  time_julian_type j{t.calendar[0], t.calendar[1], t.calendar[2], t.calendar[3], t.calendar[4], t.calendar[5], 0};
  return time_julian_to_secs(&j) - now;
}

void open_log_once() {
  // The file is kept open for the clients' life; nothing is written to it.
  if (g_log_fd < 0) g_log_fd = efs_open(kLogFile, EFS_O_WRONLY | EFS_O_CREAT, 0644);
}

int32_t take_slot(psm_client_cb_t cb, uint8_t kind, psm_cb_msg *buffer, uintptr_t module_buffer,
                  rtos_module_instance *m, uint32_t module_id, uintptr_t tramp) {
  zelt_pimutex_guard l(g_lock.get());
  for (int32_t i = 0; i < PSM_MAX_CLIENTS; i++) {
    Slot &s = g_slots[i];
    if (s.used) continue;
    if (!s.hc.group) timer_def_osal(&s.hc, &timer_non_defer_group, TIMER_FUNC1_CB_TYPE, reinterpret_cast<void *>(health_check), static_cast<uintptr_t>(i));
    s.used = true;
    s.cb = cb;
    s.kind = kind;
    s.event_buffer = buffer;
    s.module_buffer = module_buffer;
    s.module = m;
    s.module_id = module_id;
    s.tramp = tramp;
    return i;
  }
  return -1;
}

void release_slot(int32_t id) {
  Slot &s = g_slots[id];
  timer_clr(&s.hc, TIME_UNIT_MSEC);
  s.used = false;
  s.cb = nullptr;
  s.event_buffer = nullptr;
  s.module = nullptr;
  s.tramp = 0;
}

void close_log() {
  if (g_log_fd >= 0) efs_close(g_log_fd);
  g_log_fd = -1;
}

// Registration for a task (kind 0) or a module (kind 1), after the
// caller's checks.
int32_t register_as(int32_t *id_out, psm_client_cb_t cb, psm_cb_msg *buffer, uintptr_t module_buffer,
                    rtos_module_instance *m, uint32_t module_id, uintptr_t tramp) {
  const uint8_t kind = m ? 1 : 0;
  const int32_t id = take_slot(cb, kind, buffer, module_buffer, m, module_id, tramp);
  if (id < 0) return PSM_ERR_NO_RESOURCES;
  if (m) {
    if (zelt_copy_to_user_ext(m, id_out, sizeof id, &id, sizeof id) != 0) {
      zelt_pimutex_guard l(g_lock.get());
      release_slot(id);
      return PSM_ERR_INVALID_ARG;
    }
  } else {
    *id_out = id;
    if (buffer) std::memset(buffer, 0, sizeof *buffer);
  }
  const int32_t rc = send(id, PSM_REQ_REGISTER);
  timer_set(&g_slots[id].hc, kHealthCheckMs, 0, TIME_UNIT_MSEC);
  return rc;
}

void deliver(const psm_cb_msg &m) {
  if (m.status == PSM_ST_REJECT && m.reason == PSM_REJECT_NOT_SUPPORTED && m.client_id >= 0 &&
      m.client_id < PSM_MAX_CLIENTS)
    timer_clr(&g_slots[m.client_id].hc, TIME_UNIT_MSEC);
  Slot s{};
  {
    zelt_pimutex_guard l(g_lock.get());
    if (m.client_id < 0 || m.client_id >= PSM_MAX_CLIENTS || !g_slots[m.client_id].used) return;
    s = g_slots[m.client_id];
  }
  psm_cb_msg copy = m;
  if (s.kind == 1) {
    if (!s.tramp || zelt_copy_to_user_ext(s.module, reinterpret_cast<void *>(s.module_buffer), sizeof copy, &copy,
                                          sizeof copy) != 0)
      return;
    reinterpret_cast<plix_trampoline_t>(s.tramp)(s.module_buffer, 0, 0, 0, 0, 0, 0, 0);
  } else if (s.cb) {
    if (s.event_buffer) {
      *s.event_buffer = copy;
      s.cb(s.event_buffer);
    } else {
      s.cb(&copy);
    }
  }
}

}  // namespace

int32_t post_request(const psm_request &r) {
  if (!g_queues) return PSM_ERR_NO_RESOURCES;
  return rtos_queue_send(&g_req_q, &r, RTOS_NO_WAIT) == RTOS_SUCCESS ? 0 : PSM_ERR_NO_RESOURCES;
}

int post_callback(const psm_cb_msg &m) {
  if (!g_queues) return -1;
  return rtos_queue_send(&g_cb_q, &m, RTOS_NO_WAIT) == RTOS_SUCCESS ? 0 : -1;
}

void client_reset() {
  zelt_pimutex_guard l(g_lock.get());
  for (Slot &s : g_slots) s = Slot{};
  g_queues = false;
  g_log_fd = -1;
}

bool queues_create() {
  if (g_queues) return true;
  if (rtos_queue_create(&g_req_q, "psm_req", kReqWords, g_req_store, sizeof g_req_store) != RTOS_SUCCESS ||
      rtos_queue_create(&g_cb_q, "psm_cb", kMsgWords, g_cb_store, sizeof g_cb_store) != RTOS_SUCCESS)
    return false;
  g_queues = true;
  return true;
}

bool request_take(psm_request *r) { return rtos_queue_receive(&g_req_q, r, RTOS_WAIT_FOREVER) == RTOS_SUCCESS; }

// ---- module requests -------------------------------------------------------
namespace {

bool caller(rtos_module_instance **m, uint32_t *id) {
  return caller_module_info_get(id, m) == 0 && *m && *m != ZELT_KERNEL_MODULE;
}

int32_t owner_check(int32_t id, rtos_module_instance *m) {
  zelt_pimutex_guard l(g_lock.get());
  if (id < 0 || id >= PSM_MAX_CLIENTS || !g_slots[id].used) return PSM_ERR_INVALID_ID;
  return g_slots[id].kind == 1 && g_slots[id].module == m ? 0 : PSM_ERR_NOT_PERMITTED;
}

template <typename T>
bool read_in(T &v, uintptr_t from) {
  return from && zelt_copy_from_user(&v, sizeof v, reinterpret_cast<const void *>(from), sizeof v) == 0;
}

int32_t module_request(uint32_t req, uintptr_t p0, uintptr_t p1, uintptr_t a0, uintptr_t a1) {
  rtos_module_instance *m = nullptr;
  uint32_t mid = 0;
  if (!caller(&m, &mid)) {
    // A task of the image: the plain operations with its own pointers.
    switch (req) {
      case 0x1041B:
        return PSM_MODULE_ERR(psm_client_register_ex(reinterpret_cast<int32_t *>(p0),
                                                     reinterpret_cast<psm_client_cb_t>(p1),
                                                     reinterpret_cast<psm_cb_msg *>(a0)));
      case 0x1041C: return PSM_MODULE_ERR(psm_client_unregister(static_cast<int32_t>(p0)));
      case 0x1041D:
        return PSM_MODULE_ERR(psm_client_vote_time(static_cast<int32_t>(p0), reinterpret_cast<psm_vote_time_req *>(p1)));
      case 0x1041E: return PSM_MODULE_ERR(psm_client_oos_vote(static_cast<int32_t>(p0)));
      case 0x1041F: return PSM_MODULE_ERR(psm_client_withdraw_vote(static_cast<int32_t>(p0)));
      case 0x10420: return PSM_MODULE_ERR(psm_client_modem_query(static_cast<int32_t>(p0)));
      case 0x10421: return PSM_MODULE_ERR(psm_client_ack_health_check(static_cast<int32_t>(p0)));
      case 0x10423:
        return PSM_MODULE_ERR(
            psm_client_vote_window(static_cast<int32_t>(p0), reinterpret_cast<psm_vote_window_req *>(p1)));
      default: return 0;
    }
  }
  const auto id = static_cast<int32_t>(p0);
  if (req == 0x1041B) {
    // p0 id out, p1 callback, a0 event buffer, a1 data word.
    if (!a0 || zelt_mem_addr_is_mapped(p0) || zelt_mem_addr_is_mapped(a0) ||
        !zelt_module_addr_in_range(a0, sizeof(psm_cb_msg)).in_range ||
        !zelt_module_addr_in_range(p0, sizeof(int32_t)).in_range)
      return PSM_MODULE_ERR(PSM_ERR_NOT_PERMITTED);
    uintptr_t tramp = 0;
    if (plix_callback_register(kModuleCallbackId, kCallbackMarker, a1, 0, p1, &tramp) != 0 || !tramp)
      return PSM_MODULE_ERR(PSM_ERR_NOT_PERMITTED);
    return PSM_MODULE_ERR(register_as(reinterpret_cast<int32_t *>(p0), nullptr, nullptr, a0, m, mid, tramp));
  }
  if (req < 0x1041C || req > 0x10423) return 0;
  if (req == 0x10422 && zelt_mem_addr_is_mapped(a0)) return PSM_MODULE_ERR(PSM_ERR_NOT_PERMITTED);
  if (const int32_t rc = owner_check(id, m)) return PSM_MODULE_ERR(rc);
  switch (req) {
    case 0x1041C: return PSM_MODULE_ERR(psm_client_unregister(id));
    case 0x1041D: {
      psm_vote_time_req r{};
      if (!read_in(r, p1)) return PSM_MODULE_ERR(PSM_ERR_INVALID_ARG);
      return PSM_MODULE_ERR(psm_client_vote_time(id, &r));
    }
    case 0x1041E: return PSM_MODULE_ERR(psm_client_oos_vote(id));
    case 0x1041F: return PSM_MODULE_ERR(psm_client_withdraw_vote(id));
    case 0x10420: return PSM_MODULE_ERR(psm_client_modem_query(id));
    case 0x10421: return PSM_MODULE_ERR(psm_client_ack_health_check(id));
    case 0x10422: {
      // p1 list, a0 output: the windows are read, merged in a firmware
      // copy and the sorted, converted list written back.
      psm_window_list l{};
      if (!read_in(l, p1) || l.count <= 0 || l.count > 64) return PSM_MODULE_ERR(PSM_ERR_INVALID_ARG);
      const size_t n = static_cast<size_t>(l.count) * sizeof(psm_window);
      auto *w = static_cast<psm_window *>(std::malloc(n));
      if (!w) return PSM_MODULE_ERR(PSM_ERR_NO_RESOURCES);
      int32_t rc = zelt_copy_from_user(w, n, l.windows, n) == 0 ? 0 : PSM_ERR_INVALID_ARG;
      psm_window out{};
      psm_window_list k{l.count, w};
      if (rc == 0) rc = psm_client_merge_windows(&k, &out);
      if (rc == 0 && (zelt_copy_to_user(l.windows, n, w, n) != 0 ||
                      zelt_copy_to_user(reinterpret_cast<void *>(a0), sizeof out, &out, sizeof out) != 0))
        rc = PSM_ERR_INVALID_ARG;
      std::free(w);
      return PSM_MODULE_ERR(rc);
    }
    case 0x10423: {
      psm_vote_window_req r{};
      if (!read_in(r, p1)) return PSM_MODULE_ERR(PSM_ERR_INVALID_ARG);
      const int32_t rc = psm_client_vote_window(id, &r);
      if (zelt_copy_to_user(reinterpret_cast<void *>(p1), sizeof r, &r, sizeof r) != 0)
        return PSM_MODULE_ERR(PSM_ERR_INVALID_ARG);
      return PSM_MODULE_ERR(rc);
    }
    default: return 0;
  }
}

int32_t handler(uint32_t req, uintptr_t p0, uintptr_t p1, uintptr_t a0, uintptr_t a1, uintptr_t, uintptr_t,
                uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t) {
  return module_request(req, p0, p1, a0, a1);
}

void module_stopped(rtos_module_instance *m) {
  for (int32_t i = 0; i < PSM_MAX_CLIENTS; i++) {
    bool mine = false;
    {
      zelt_pimutex_guard l(g_lock.get());
      mine = g_slots[i].used && g_slots[i].kind == 1 && g_slots[i].module == m;
    }
    if (mine) psm_client_unregister(i);
  }
}

}  // namespace

void module_requests_register() {
  if (zelt_module_stopped_hook_add(module_stopped) != 0) psm_log("CORE %s: no module-stop hook", __func__);
  if (plix_register_handlers(kModuleFirst, kModuleCount, handler) != 0)
    psm_log("CORE %s: module requests not registered", __func__);
}

}  // namespace psm

using namespace psm;

extern "C" {

int psm_active_time_representable(int32_t t) {
  if (t >= 0 && t <= 62) return t % 2 == 0;
  if (t >= 120 && t <= 1860) return t % 60 == 0;
  if (t >= 2160 && t <= 11160) return t % 360 == 0;
  return 0;
}

int32_t psm_client_register(int32_t *id, psm_client_cb_t cb) {
  if (!id || !cb) return PSM_ERR_INVALID_ARG;
  open_log_once();
  return register_as(id, cb, nullptr, 0, nullptr, 0, 0);
}

int32_t psm_client_register_ex(int32_t *id, psm_client_cb_t cb, psm_cb_msg *event_buffer) {
  if (!id || !cb) return PSM_ERR_INVALID_ARG;
  if (!zelt_mem_addr_is_mapped(reinterpret_cast<uintptr_t>(id)))
    return PSM_ERR_INVALID_ARG;  // module callers come through the module request
  return register_as(id, cb, event_buffer, 0, nullptr, 0, 0);
}

int32_t psm_client_unregister(int32_t id) {
  int32_t rc = PSM_ERR_INVALID_ID;
  {
    zelt_pimutex_guard l(g_lock.get());
    if (id >= 0 && id < PSM_MAX_CLIENTS && g_slots[id].used) {
      release_slot(id);
      rc = 0;
    }
    close_log();
  }
  if (rc == 0) send(id, PSM_REQ_UNREGISTER);
  return rc;
}

int32_t psm_client_vote_time(int32_t id, const psm_vote_time_req *req) {
  if (!in_use(id)) return PSM_ERR_INVALID_ID;
  if (!req || req->active_time < 0) return PSM_ERR_INVALID_ARG;
  if (!psm_active_time_representable(req->active_time)) return PSM_ERR_ACTIVE_TIME;
  const uint32_t t =
      req->time_in_psm.format == 0 ? seconds_from_now(req->time_in_psm, time_get_secs()) : req->time_in_psm.seconds;
  psm_request r{};
  r.client_id = id;
  r.kind = PSM_REQ_VOTE;
  r.modem_required = req->modem_required ? 1 : 0;
  r.active_time = req->active_time;
  r.lower = r.upper = static_cast<int32_t>(t);
  return post_request(r);
}

int32_t psm_client_vote_window(int32_t id, psm_vote_window_req *req) {
  if (!in_use(id)) return PSM_ERR_INVALID_ID;
  if (!req || req->active_time < 0) return PSM_ERR_INVALID_ARG;
  if (!psm_active_time_representable(req->active_time)) return PSM_ERR_ACTIVE_TIME;
  psm_window &w = req->window;
  if (w.upper.seconds < w.lower.seconds) return PSM_ERR_WINDOW;
  const uint32_t now = time_get_secs();
  for (psm_time_info *t : {&w.lower, &w.upper}) {
    if (t->format != 0) continue;
    t->seconds = seconds_from_now(*t, now);
    t->format = 1;
  }
  psm_request r{};
  r.client_id = id;
  r.kind = PSM_REQ_VOTE;
  r.modem_required = w.modem_required ? 1 : 0;
  r.active_time = req->active_time;
  r.lower = static_cast<int32_t>(w.lower.seconds);
  r.upper = static_cast<int32_t>(w.upper.seconds);
  return post_request(r);
}

int32_t psm_client_withdraw_vote(int32_t id) { return in_use(id) ? send(id, PSM_REQ_WITHDRAW) : PSM_ERR_INVALID_ID; }
int32_t psm_client_ack_health_check(int32_t id) { return in_use(id) ? send(id, PSM_REQ_HC_ACK) : PSM_ERR_INVALID_ID; }
int32_t psm_client_modem_query(int32_t id) { return in_use(id) ? send(id, PSM_REQ_MODEM_QUERY) : PSM_ERR_INVALID_ID; }
int32_t psm_client_oos_vote(int32_t id) { return in_use(id) ? send(id, PSM_REQ_OOS_VOTE) : PSM_ERR_INVALID_ID; }

int32_t psm_client_merge_windows(psm_window_list *list, psm_window *out) {
  if (!list || !out || list->count <= 0 || !list->windows) return PSM_ERR_WINDOW;
  psm_window *w = list->windows;
  const int32_t n = list->count;
  for (int32_t i = 0; i < n; i++) {
    const bool calendar = w[i].lower.format == 0 || w[i].upper.format == 0;
    const uint32_t now = calendar ? time_get_secs() : 0;
    for (psm_time_info *t : {&w[i].lower, &w[i].upper}) {
      if (t->format != 0) continue;
      t->seconds = seconds_from_now(*t, now);
      t->format = 1;
    }
    if (w[i].upper.seconds < w[i].lower.seconds) return PSM_ERR_WINDOW;
  }
  // Insertion sort by lower bound: the lists are short (a window a client).
  for (int32_t i = 1; i < n; i++) {
    const psm_window k = w[i];
    int32_t j = i - 1;
    for (; j >= 0 && w[j].lower.seconds > k.lower.seconds; j--) w[j + 1] = w[j];
    w[j + 1] = k;
  }
  psm_window r = w[0];
  for (int32_t i = 1; i < n; i++) {
    if (w[i].lower.seconds >= r.upper.seconds) break;
    r.lower.seconds = w[i].lower.seconds;
    if (w[i].upper.seconds < r.upper.seconds) r.upper.seconds = w[i].upper.seconds;
    if (w[i].modem_required == 1) r.modem_required = 1;
  }
  *out = r;
  return 0;
}

void psm_client_cb_task(uintptr_t) {
  module_requests_register();
  rcinit_handshake_startup();
  // The daemon's "psmd" makes the queues; it runs before this task.
  while (!g_queues) zelt_sleep(1);
  for (;;) {
    psm_cb_msg m{};
    if (rtos_queue_receive(&g_cb_q, &m, RTOS_WAIT_FOREVER) != RTOS_SUCCESS) continue;
    deliver(m);
  }
}

}  // extern "C"
