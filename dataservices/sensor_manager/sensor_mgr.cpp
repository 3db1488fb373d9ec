// The sensor manager and its module requests (0x10359 to 0x10362).
//
// Ownership: a handle record is the manager's from open to close (or to
// its module's stop); the shared client exists while a handle is open.
// Lock: g_lock guards g_slots, g_users and g_client; a leaf, released
// before a service message and before a callback.
#include <cstdlib>
#include <cstring>
#include <utility>

#include "bxp_client.h"
#include "memheap.h"
#include "msg.h"
#include "plix.h"
#include "sensor_mgr.h"
#include "snsr_service_v01.h"
#include "zelt.h"
#include "zelt_txm.h"

#define SNSR_LOG(...) MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, __VA_ARGS__)

static_assert(sizeof(sensor_config) == SNSR_CONFIG_BYTES_V01, "the service's configuration record");

namespace {

constexpr uint32_t kTimeoutMs = 10000;

struct Handle {
  uint32_t id;
  rtos_module_instance *owner;  // null for firmware callers
  sensor_cb2 cb2;
  sensor_cb3 cb3;
  uintptr_t tramp2, user2, tramp3, user3;  // a module's callbacks
};

zelt_lazy_pimutex g_lock;
Handle *g_slots[SENSOR_MAX_HANDLES] = {};
uint32_t g_users = 0;
bxp_client_handle g_client = 0;

Handle *find(uint32_t id) {
  for (Handle *h : g_slots)
    if (h && h->id == id) return h;
  return nullptr;
}

bool open_handle(uint32_t id) {
  zelt_pimutex_guard l(g_lock.get());
  return find(id) != nullptr;
}

bxp_client_handle client() {
  zelt_pimutex_guard l(g_lock.get());
  return g_client;
}

template <typename Req, typename Resp>
int send(uint32_t msg, const Req &req, Resp &resp) {
  const bxp_client_handle c = client();
  if (!c) return -1;
  const int e = bxp_client_send_msg_sync(c, msg, &req, sizeof req, &resp, sizeof resp, kTimeoutMs);
  if (e < 0 || resp.resp.result != 0) {
    SNSR_LOG("sensor: message 0x%x failed (%d, %u)", (unsigned)msg, e, (unsigned)resp.resp.error);
    return -1;
  }
  return 0;
}

// The value indication: every open handle's callbacks, each called
// without the lock.
void on_indication(bxp_client_handle h, uint32_t msg_id, const void *buf, uint32_t len, void *) {
  if (msg_id != SNSR_VALUES_IND_V01) return;
  snsr_values_msg_v01 m{};
  if (bxp_msg_decode(h, BXP_IDL_IND, msg_id, buf, len, &m, sizeof m) != BXP_NO_ERR) {
    SNSR_LOG("sensor: indication does not decode");
    return;
  }
  if (!m.v1_valid && !m.v2_valid && !m.v3_valid) return;
  sensor_values3 r{};
  r.v[0] = {m.v1_valid, m.v1};
  r.v[1] = {m.v2_valid, m.v2};
  r.v[2] = {m.v3_valid, m.v3};
  const uintptr_t present = (uintptr_t)(m.v1_valid ? 1 : 0) | (m.v2_valid ? 2 : 0) | (m.v3_valid ? 4 : 0);
  for (uint32_t i = 0; i < SENSOR_MAX_HANDLES; i++) {
    Handle c{};
    {
      zelt_pimutex_guard l(g_lock.get());
      if (!g_slots[i]) continue;
      c = *g_slots[i];
    }
    if (c.cb2) c.cb2(c.id, reinterpret_cast<const sensor_values2 *>(&r));
    if (c.cb3) c.cb3(c.id, &r);
    if (c.tramp2)
      reinterpret_cast<plix_trampoline_t>(c.tramp2)(c.id, present, m.v1, m.v2, m.v3, c.user2, 2, 0);
    if (c.tramp3)
      reinterpret_cast<plix_trampoline_t>(c.tramp3)(c.id, present, m.v1, m.v2, m.v3, c.user3, 3, 0);
  }
}

int free_slot() {
  for (uint32_t i = 0; i < SENSOR_MAX_HANDLES; i++)
    if (!g_slots[i]) return (int)i;
  return -1;
}

// The shared client with its indications on: made by the first open.
int ensure_client() {
  if (client()) return 0;
  bxp_client_handle c = 0;
  const int e = bxp_client_init_wait(snsr_get_service_object_v01(), BXP_CLIENT_INSTANCE_ANY, on_indication, nullptr,
                                     nullptr, kTimeoutMs, &c);
  snsr_enable_ind_req_msg_v01 req{1, 1, 1, 1};
  snsr_result_resp_msg_v01 resp{};
  const int s = e == BXP_NO_ERR
                    ? bxp_client_send_msg_sync(c, SNSR_ENABLE_IND_REQ_V01, &req, sizeof req, &resp, sizeof resp, kTimeoutMs)
                    : e;
  if (e != BXP_NO_ERR || s < 0 || resp.resp.result != 0) {
    SNSR_LOG("sensor: no client (%d, %d)", e, s);
    if (c) bxp_client_release(c);
    return -1;
  }
  zelt_pimutex_guard l(g_lock.get());
  if (!g_client) return g_client = c, 0;
  l.unlock();
  bxp_client_release(c);  // another open made one meanwhile
  return 0;
}

// The client goes when no handle needs it.
void release_if_unused() {
  bxp_client_handle c = 0;
  {
    zelt_pimutex_guard l(g_lock.get());
    if (g_users == 0) std::swap(c, g_client);
  }
  if (c) bxp_client_release(c);
}

int open_for(rtos_module_instance *owner, uint32_t *out) {
  if (!out) return -2;
  {
    zelt_pimutex_guard l(g_lock.get());
    if (free_slot() < 0) return -4;
  }
  if (ensure_client() != 0) return -1;
  auto *h = static_cast<Handle *>(std::calloc(1, sizeof(Handle)));
  zelt_pimutex_guard l(g_lock.get());
  const int slot = free_slot();
  if (!h || slot < 0) {
    std::free(h);
    l.unlock();
    release_if_unused();
    return h ? -4 : -3;
  }
  h->owner = owner;
  do mem_heap_random_fill(&h->id, sizeof h->id);
  while (find(h->id));
  g_slots[slot] = h;
  g_users++;
  *out = h->id;
  return 0;
}

void close_slot(uint32_t i, bxp_client_handle &release) {
  std::free(g_slots[i]);
  g_slots[i] = nullptr;
  if (--g_users == 0 && g_client) {
    release = g_client;
    g_client = 0;
  }
}

void module_stopped(rtos_module_instance *m) {
  bxp_client_handle release = 0;
  {
    zelt_pimutex_guard l(g_lock.get());
    for (uint32_t i = 0; i < SENSOR_MAX_HANDLES; i++)
      if (g_slots[i] && g_slots[i]->owner == m) close_slot(i, release);
  }
  if (release) bxp_client_release(release);
}

}  // namespace

extern "C" {

int sensor_mgr_client_up(void) { return client() != 0; }

int sensor_mgr_open(uint32_t *h) { return open_for(nullptr, h); }

int sensor_mgr_close(uint32_t id) {
  bxp_client_handle release = 0;
  {
    zelt_pimutex_guard l(g_lock.get());
    uint32_t i = 0;
    while (i < SENSOR_MAX_HANDLES && !(g_slots[i] && g_slots[i]->id == id)) i++;
    if (i == SENSOR_MAX_HANDLES) return -7;
    close_slot(i, release);
  }
  if (release) bxp_client_release(release);
  return 0;
}

int sensor_mgr_set_cb2(uint32_t id, sensor_cb2 cb) {
  if (!cb) return -2;
  zelt_pimutex_guard l(g_lock.get());
  Handle *h = find(id);
  if (!h) return -7;
  h->cb2 = cb;
  return 0;
}

int sensor_mgr_set_cb3(uint32_t id, sensor_cb3 cb) {
  if (!cb) return -2;
  zelt_pimutex_guard l(g_lock.get());
  Handle *h = find(id);
  if (!h) return -7;
  h->cb3 = cb;
  return 0;
}

int sensor_mgr_configure(uint32_t id, const sensor_config *c, uint32_t count) {
  if (!c) return -2;
  if (!open_handle(id)) return -7;
  if (count == 0 || count > SENSOR_CONFIGS_MAX) return -2;
  auto *req = static_cast<snsr_set_config_req_msg_v01 *>(std::calloc(1, sizeof(snsr_set_config_req_msg_v01)));
  if (!req) return -3;
  req->context = 255;
  req->configs_valid = 1;
  req->configs_len = count * SNSR_CONFIG_BYTES_V01;
  std::memcpy(req->configs, c, req->configs_len);
  snsr_result_resp_msg_v01 resp{};
  const int rc = send(SNSR_SET_CONFIG_REQ_V01, *req, resp);
  std::free(req);
  return rc;
}

int sensor_mgr_read_all_values(uint32_t id, sensor_values3 *v) {
  if (!v) return -2;
  if (!open_handle(id)) return -7;
  snsr_empty_req_msg_v01 req{};
  snsr_values_msg_v01 r{};
  if (send(SNSR_GET_VALUES_REQ_V01, req, r) != 0) return -1;
  v->v[0] = {r.v1_valid, r.v1};
  v->v[1] = {r.v2_valid, r.v2};
  v->v[2] = {r.v3_valid, r.v3};
  return 0;
}

int sensor_mgr_read_values(uint32_t id, sensor_values2 *v) {
  if (!v) return -2;
  sensor_values3 all{};
  const int rc = sensor_mgr_read_all_values(id, &all);
  if (rc == 0) std::memcpy(v, &all, sizeof *v);
  return rc;
}

int sensor_mgr_read_config(uint32_t id, uint16_t sensor, sensor_config_read *out) {
  if (!out) return -2;
  if (!open_handle(id)) return -7;
  snsr_get_config_req_msg_v01 req{sensor};
  auto *r = static_cast<snsr_get_config_resp_msg_v01 *>(std::calloc(1, sizeof(snsr_get_config_resp_msg_v01)));
  if (!r) return -3;
  int rc = send(SNSR_GET_CONFIG_REQ_V01, req, *r);
  if (rc == 0 && (!r->configs_valid || r->configs_len < SNSR_CONFIG_BYTES_V01)) rc = -1;
  if (rc == 0) {
    sensor_config c{};
    std::memcpy(&c, r->configs, sizeof c);
    std::memset(out, 0, sizeof *out);
    out->id = c.id;
    out->sets = c.sets;
    for (int s = 0; s < 3; s++)
      for (int k = 0; k < 3; k++) out->thresholds[s][k] = c.thresholds[s][k];
  }
  std::free(r);
  return rc;
}

int sensor_mgr_trigger(uint32_t id) {
  if (!open_handle(id)) return -7;
  snsr_empty_req_msg_v01 req{};
  snsr_result_resp_msg_v01 resp{};
  return send(SNSR_TRIGGER_REQ_V01, req, resp);
}

}  // extern "C"

// ---- module requests ----------------------------------------------------
namespace {

bool owned(uint32_t id, rtos_module_instance *m) {
  zelt_pimutex_guard l(g_lock.get());
  const Handle *h = find(id);
  return h && h->owner == m;
}

// A pointer the manager writes or reads must lie in the caller's memory.
bool in_module(uintptr_t p, size_t n) { return p && zelt_module_addr_in_range(p, n).in_range; }

int32_t module_callback(uint32_t id, uint32_t cb_id, uintptr_t dispatcher, uintptr_t user, bool three) {
  if (!zelt_module_code_contains(dispatcher) || !user || !zelt_module_code_contains(user)) return -1;
  uintptr_t tramp = 0;
  const int rc = plix_callback_register(cb_id, 0, 0, 0, dispatcher, &tramp);
  if (rc != 0) return rc;
  zelt_pimutex_guard l(g_lock.get());
  Handle *h = find(id);
  if (!h) return -7;
  (three ? h->tramp3 : h->tramp2) = tramp;
  (three ? h->user3 : h->user2) = user;
  return 0;
}

int32_t handler(uint32_t req, uintptr_t p0, uintptr_t p1, uintptr_t a0, uintptr_t a1, uintptr_t, uintptr_t, uintptr_t,
                uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t) {
  rtos_module_instance *m = nullptr;
  if (zelt_thread_get_module(&m) != 0) return -1;
  const bool module = m != ZELT_KERNEL_MODULE;
  const auto id = (uint32_t)p0;
  if (req == SENSOR_REQ_OPEN) {
    if (!module) return sensor_mgr_open(reinterpret_cast<uint32_t *>(p0));
    if (!in_module(p0, sizeof(uint32_t))) return -1;
    uint32_t h = 0;
    const int rc = open_for(m, &h);
    if (rc == 0 && zelt_copy_to_user(reinterpret_cast<void *>(p0), sizeof h, &h, sizeof h) != 0) {
      sensor_mgr_close(h);
      return -1;
    }
    return rc;
  }
  if (req >= SENSOR_REQ_FIRST + SENSOR_REQ_COUNT - 1) return -1;
  if (module && !owned(id, m)) return -7;
  switch (req) {
    case SENSOR_REQ_CB2:
      if (!module) return sensor_mgr_set_cb2(id, reinterpret_cast<sensor_cb2>(a1));
      return module_callback(id, SENSOR_CB2_ID, a0, a1, false);
    case SENSOR_REQ_CB3:
      if (!module) return sensor_mgr_set_cb3(id, reinterpret_cast<sensor_cb3>(a1));
      return module_callback(id, SENSOR_CB3_ID, a0, a1, true);
    case SENSOR_REQ_CONFIGURE:
      if (module && a0 <= SENSOR_CONFIGS_MAX && !in_module(p1, a0 * sizeof(sensor_config))) return -1;
      return sensor_mgr_configure(id, reinterpret_cast<const sensor_config *>(p1), (uint32_t)a0);
    case SENSOR_REQ_VALUES:
      if (module && !in_module(p1, sizeof(sensor_values2))) return -1;
      return sensor_mgr_read_values(id, reinterpret_cast<sensor_values2 *>(p1));
    case SENSOR_REQ_ALL_VALUES:
      if (module && !in_module(p1, sizeof(sensor_values3))) return -1;
      return sensor_mgr_read_all_values(id, reinterpret_cast<sensor_values3 *>(p1));
    case SENSOR_REQ_READ_CONFIG:
      if (module && !in_module(a0, sizeof(sensor_config_read))) return -1;
      return sensor_mgr_read_config(id, (uint16_t)p1, reinterpret_cast<sensor_config_read *>(a0));
    case SENSOR_REQ_TRIGGER: return sensor_mgr_trigger(id);
    case SENSOR_REQ_CLOSE: return sensor_mgr_close(id);
    default: return -1;
  }
}

}  // namespace

extern "C" void register_plix_sensor_mgr_txm(void) {
  if (zelt_module_stopped_hook_add(module_stopped) != 0) SNSR_LOG("sensor: no module-stop hook");
  if (plix_register_handlers(SENSOR_REQ_FIRST, SENSOR_REQ_COUNT, handler) != 0)
    SNSR_LOG("sensor: module requests not registered");
}
