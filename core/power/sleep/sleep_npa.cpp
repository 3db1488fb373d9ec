// The sleep driver's power resources: "/sleep/lpr" (registration of the
// low-power resources and their client masks), "/core/cpu/latency" and its
// microsecond twin, "/core/cpu/wakeup" (a list of wake-up deadlines),
// "/core/cpu/vdd" and "/rail/vdd_dig" (votes turned into mode masks).
//
// Every driver runs under its node's lock; registration takes the
// "/sleep/lpr" resource lock itself (it arrives as a query).
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "sleep.h"
#include "sleep_internal.h"
#include "timetick.h"

namespace {

constexpr uint32_t kQueryRegistry = 0x1000, kQueryRegister = 0x1001;
constexpr uint32_t kSlowClockPruneUnits = 0x8000;  // one second of 32,768 Hz

// The clients' records: one per registered low-power resource, so a pool
// the size of the target's table (and some) is enough.
constexpr uint32_t kClientRecords = 8;
struct ClientRecord {
  sleep_client rec;
  bool used;
};
ClientRecord g_records[kClientRecords];

sleep_client *record_alloc() {
  for (ClientRecord &r : g_records)
    if (!r.used) {
      r.used = true;
      return &r.rec;
    }
  return nullptr;
}

void record_free(void *p) {
  for (ClientRecord &r : g_records)
    if (&r.rec == p) r.used = false;
}

struct RegisterPair {
  sleep_lpr *lpr;
  npa_client_handle client;
};

void sleep_lpr_register(npa_client_handle client, sleep_lpr *lpr) {
  if (!lpr) sleep_fatal("sleep_lpr", __LINE__);
  if (lpr->registered) {
    sleep_log_printf(kLogWarningError, 1, "ERROR (message: \"Sleep LPR is already registered\") (LPR Name: \"%s\")",
                     lpr->name);
    sleep_fatal("sleep_lpr", __LINE__);
  }
  if (lpr->init) {
    sleep_log_printf(kLogDebug, 1, "Initializing Resource (Name: \"%s\")", lpr->name);
    lpr->init();
  }
  CLprRegistry_registerLpr(sleep_registry(), lpr);
  sleep_client *rec = record_alloc();
  if (!rec) sleep_fatal("sleep_lpr", __LINE__);
  sleep_client_init(rec, lpr);
  client->resource_data = rec;
  lpr->registered = 1;
}

uint32_t sleep_lpr_query(npa_resource *r, uint32_t id, npa_query_result *result) {
  if (id == kQueryRegistry) {
    result->type = NPA_QUERY_TYPE_REFERENCE;
    result->data.reference = sleep_registry();
    return NPA_QUERY_SUCCESS;
  }
  if (id == kQueryRegister) {
    auto *pair = result->type == NPA_QUERY_TYPE_REFERENCE ? static_cast<RegisterPair *>(result->data.reference)
                                                           : nullptr;
    if (!pair || !pair->client) sleep_fatal("sleep_lpr", __LINE__);
    CLprRegistry_applyConfig(sleep_registry(), pair->lpr);
    npa_resource_lock(r);
    sleep_lpr_register(pair->client, pair->lpr);
    npa_resource_unlock(r);
    return NPA_QUERY_SUCCESS;
  }
  return NPA_QUERY_UNSUPPORTED_QUERY_ID;
}

// The state is always 0: the masks are the clients' own business, so the
// driver must run for every request, unchanged state or not.
npa_resource_state sleep_lpr_update(npa_resource *r, npa_client *) {
  if (r) r->definition->attributes |= NPA_RESOURCE_FORCE_DRIVER;
  return 0;
}

void sleep_lpr_destroy_client(npa_client *c) {
  record_free(c->resource_data);
  c->resource_data = nullptr;
}

// A client's request: its mask applied to its record's modes.
npa_resource_state sleep_lpr_apply_request(npa_resource *r, npa_client *c, npa_resource_state state) {
  if (!r || !c) {
    sleep_log_printf(kLogWarningError, 2, "Null Client or Resource (Resource: 0x%x) (Client: 0x%x)",
                     (uint32_t)(uintptr_t)r, (uint32_t)(uintptr_t)c);
    return 0;
  }
  auto *rec = static_cast<sleep_client *>(c->resource_data);
  if (!rec) {
    sleep_log_printf(kLogWarningError, 2, "Null Client Sleep Request (Resource: 0x%x) (Client: 0x%x)",
                     (uint32_t)(uintptr_t)r, (uint32_t)(uintptr_t)c);
    return 0;
  }
  sleep_client_apply_mask(rec, NPA_PENDING_REQUEST(c).state);
  return state;
}

npa_resource_state sleep_lpr_driver(npa_resource *r, npa_client *c, npa_resource_state state) {
  if (c && c->type == NPA_CLIENT_RESERVED1) {
    CLprRegistry_registerPreSynthLpr(sleep_registry(), &sleep_target_synth);
    return 0;
  }
  return sleep_lpr_apply_request(r, c, state);
}

const npa_resource_plugin kLprPlugin = {sleep_lpr_update, NPA_CLIENT_REQUIRED, nullptr, sleep_lpr_destroy_client,
                                        nullptr, nullptr};
npa_resource_definition g_lpr_res[1] = {
    {"/sleep/lpr", "bitmask", 0xFFFFFFFFu, &kLprPlugin, 0, nullptr, sleep_lpr_query, nullptr, nullptr}};
npa_node_definition g_lpr_node = {"/node/sleep/lpr", sleep_lpr_driver, 0, nullptr, 0, nullptr, 1, g_lpr_res};

// ---- "/core/cpu/latency" ----------------------------------------------------------

npa_node_dependency g_latency_deps[1] = {{"/sleep/idle/plugin", NPA_CLIENT_CUSTOM2, nullptr}};
npa_resource_state sleep_cpu_latency_driver(npa_resource *, npa_client *c, npa_resource_state state) {
  if (state == 0) state = 0xFFFFFFFFu;
  if (c && c->type == NPA_CLIENT_RESERVED1) return state;
  if (g_latency_deps[0].handle) npa_issue_required_request(g_latency_deps[0].handle, state);
  return state;
}
uint32_t sleep_cpu_latency_query(npa_resource *r, uint32_t id, npa_query_result *result) {
  if (id == 0 || id == 0x1002 || id == 0x1003) {
    result->type = NPA_QUERY_TYPE_STATE;
    result->data.state = r->active_state;
    return NPA_QUERY_SUCCESS;
  }
  return NPA_QUERY_UNSUPPORTED_QUERY_ID;
}
npa_resource_definition g_latency_res[1] = {{"/core/cpu/latency", "sclks", 0xFFFFFFFFu, &npa_min_plugin, 0x8,
                                             nullptr, sleep_cpu_latency_query, nullptr, nullptr}};
npa_node_definition g_latency_node = {"/node/core/cpu/latency", sleep_cpu_latency_driver, 0, nullptr, 1,
                                      g_latency_deps, 1, g_latency_res};

npa_node_dependency g_usec_deps[1] = {{"/core/cpu/latency", NPA_CLIENT_REQUIRED, nullptr}};
npa_resource_state sleep_cpu_latency_usec_driver(npa_resource *, npa_client *c, npa_resource_state state) {
  if (c && c->type == NPA_CLIENT_RESERVED1) return state;
  // 31 us is one slow-clock unit; rounded up so the bound is never looser.
  if (g_usec_deps[0].handle) npa_issue_required_request(g_usec_deps[0].handle, (state + 30) / 31);
  return state;
}
npa_resource_definition g_usec_res[1] = {
    {"/core/cpu/latency/usec", "usec", 0xFFFFFFFFu, &npa_min_plugin, 0x8, nullptr, nullptr, nullptr, nullptr}};
npa_node_definition g_usec_node = {"/node/core/cpu/latency/usec", sleep_cpu_latency_usec_driver, 0, nullptr, 1,
                                   g_usec_deps, 1, g_usec_res};

// ---- "/core/cpu/wakeup" -----------------------------------------------------------
//
// The wake-up list: clients sorted by deadline (32,768 Hz units), linked
// through their resource-data word, the head in the resource's data word.

uint32_t sclk_now() { return (uint32_t)(timetick_get() / 586); }

npa_client *&next_of(npa_client *c) { return *reinterpret_cast<npa_client **>(&c->resource_data); }
npa_client *&wakeup_head(npa_resource *r) { return *reinterpret_cast<npa_client **>(&r->definition->data); }

bool expired(uint32_t deadline, uint32_t now) { return (int32_t)(now - deadline) > (int32_t)kSlowClockPruneUnits; }

void wakeup_remove(npa_resource *r, npa_client *c, uint32_t now) {
  for (npa_client **p = &wakeup_head(r); *p;) {
    npa_client *e = *p;
    if (e == c || expired(NPA_ACTIVE_REQUEST(e).state, now)) {
      *p = next_of(e);
      next_of(e) = nullptr;
    } else {
      p = &next_of(e);
    }
  }
}

void wakeup_insert(npa_resource *r, npa_client *c, uint32_t duration, uint32_t now) {
  npa_client **p = &wakeup_head(r);
  while (*p) {
    npa_client *e = *p;
    if (expired(NPA_ACTIVE_REQUEST(e).state, now)) {
      *p = next_of(e);
      next_of(e) = nullptr;
      continue;
    }
    if (NPA_ACTIVE_REQUEST(e).state - now >= duration) break;
    p = &next_of(e);
  }
  next_of(c) = *p;
  *p = c;
}

npa_resource_state sleep_cpu_wakeup_update(npa_resource *r, npa_client *c) {
  const uint32_t now = sclk_now();
  npa_resource_state &req = NPA_PENDING_REQUEST(c).state;
  if (c->type == NPA_CLIENT_REQUIRED) {
    wakeup_remove(r, c, now);
    if (req != 0) {
      const uint32_t duration = req;
      req = now + duration;
      wakeup_insert(r, c, duration, now);
    }
  }
  npa_client *head = wakeup_head(r);
  if (!head) return 0;
  return head == c ? req : NPA_ACTIVE_REQUEST(head).state;
}

npa_resource_state sleep_cpu_wakeup_driver(npa_resource *r, npa_client *c, npa_resource_state state) {
  if (c && c->type == NPA_CLIENT_RESERVED1) wakeup_head(r) = nullptr;
  return state;
}

uint32_t sleep_cpu_wakeup_query(npa_resource *r, uint32_t id, npa_query_result *result) {
  if (id == 0x1000) {
    result->type = NPA_QUERY_TYPE_VALUE;
    result->data.value = r->active_state == 0 ? 0xFFFFFFFFu : r->active_state - sclk_now();
    return NPA_QUERY_SUCCESS;
  }
  if (id == 0x1001) {
    result->type = NPA_QUERY_TYPE_VALUE;
    const uint64_t d = sleep_os_hard_duration();
    result->data.value = d > 0xFFFFFFFFull ? 0xFFFFFFFFu : (uint32_t)d;
    return NPA_QUERY_SUCCESS;
  }
  return NPA_QUERY_UNSUPPORTED_QUERY_ID;
}

const npa_resource_plugin kWakeupPlugin = {sleep_cpu_wakeup_update, NPA_CLIENT_REQUIRED | NPA_CLIENT_IMPULSE,
                                           nullptr, nullptr, nullptr, nullptr};
npa_resource_definition g_wakeup_res[1] = {{"/core/cpu/wakeup", "sclk", 0xFFFFFFFFu, &kWakeupPlugin, 0x8, nullptr,
                                            sleep_cpu_wakeup_query, nullptr, nullptr}};
npa_node_definition g_wakeup_node = {"/node/core/cpu/wakeup", sleep_cpu_wakeup_driver, 0, nullptr, 0, nullptr, 1,
                                     g_wakeup_res};

// ---- rails ---------------------------------------------------------------------------

// A rail's driver: registers its low-power resource on the initialisation
// call, then enables the resource's first mode while the rail may drop
// (mask 1) or withdraws the mask (complete or cancel).
npa_resource_state rail_driver(npa_client *c, npa_client_handle lpr, const char *name, bool may_drop, bool cancel,
                               npa_resource_state state) {
  if (c && c->type == NPA_CLIENT_RESERVED1) sleep_lpr_register_by_name(name, lpr);
  if (!lpr) return state;
  if (may_drop) npa_issue_required_request(lpr, 1);
  else if (cancel) npa_cancel_request(lpr);
  else npa_complete_request(lpr);
  return state;
}

npa_node_dependency g_vdd_deps[1] = {{"/sleep/lpr", NPA_CLIENT_REQUIRED, nullptr}};
npa_resource_state sleep_cpu_vdd_driver(npa_resource *, npa_client *c, npa_resource_state state) {
  return rail_driver(c, g_vdd_deps[0].handle, "cpu_vdd", state == 0, false, state);
}
npa_resource_definition g_vdd_res[1] = {
    {"/core/cpu/vdd", "active/off", 1, &npa_binary_plugin, 0, nullptr, nullptr, nullptr, nullptr}};
npa_node_definition g_vdd_node = {"/node/core/cpu/vdd", sleep_cpu_vdd_driver, 0, nullptr, 1, g_vdd_deps, 1,
                                  g_vdd_res};

constexpr uint32_t kDigMinMaxMv = 1100;
npa_node_dependency g_dig_deps[1] = {{"/sleep/lpr", NPA_CLIENT_REQUIRED, nullptr}};
npa_resource_state sleep_vdd_dig_driver(npa_resource *, npa_client *c, npa_resource_state state) {
  return rail_driver(c, g_dig_deps[0].handle, "vdd_dig", state <= kDigMinMaxMv, true, state);
}
npa_resource_definition g_dig_res[1] = {
    {"/rail/vdd_dig", "millivolts", 2000, &npa_max_plugin, 0, nullptr, nullptr, nullptr, nullptr}};
npa_node_definition g_dig_node = {"/node/rail/vdd_dig", sleep_vdd_dig_driver, 0, nullptr, 1, g_dig_deps, 1,
                                  g_dig_res};

// The registration query through the client: the resource registers the
// pair {definition, client}. A failed query is fatal.
void sleep_lpr_register_query(npa_client_handle client, sleep_lpr *lpr) {
  RegisterPair pair{lpr, client};
  npa_query_result q{};
  q.type = NPA_QUERY_TYPE_REFERENCE;
  q.data.reference = &pair;
  if (npa_query_by_client(client, kQueryRegister, &q) != NPA_QUERY_SUCCESS) sleep_fatal("sleep_lpr", __LINE__);
}

}  // namespace

extern "C" int sleep_lpr_register_by_name(const char *name, npa_client_handle client) {
  sleep_lpr *lpr = sleep_target_lpr_by_name(name);
  if (!lpr) {
    sleep_log_printf(kLogWarningError, 1, "WARNING (message: \"Sleep LPR not found\") (LPR Name: \"%s\")",
                     name ? name : "");
    return 1;
  }
  sleep_lpr_register_query(client, lpr);
  return 0;
}

// The diagnostic service's clients on "/core/cpu/vdd": its buffering vote
// and its test commands' vote. Set by the availability callback, read by
// the voting threads.
static std::atomic<npa_client_handle> g_diag_vdd{nullptr}, g_diag_test_vdd{nullptr};

void sleep_npa_reset() {
  g_diag_vdd = nullptr;
  g_diag_test_vdd = nullptr;
  for (ClientRecord &r : g_records) r.used = false;
  for (npa_node_dependency *d : {&g_latency_deps[0], &g_usec_deps[0], &g_vdd_deps[0], &g_dig_deps[0]}) d->handle = nullptr;
  for (npa_resource_definition *r : {&g_lpr_res[0], &g_latency_res[0], &g_usec_res[0], &g_wakeup_res[0], &g_vdd_res[0],
                                     &g_dig_res[0]}) {
    r->handle = nullptr;
    r->data = nullptr;
  }
}

static void diag_vdd_clients_create(void *, uint32_t, void *, uint32_t) {
  if (!g_diag_vdd.load()) g_diag_vdd = npa_create_sync_client("/core/cpu/vdd", "DIAG_NPA_CLIENT", NPA_CLIENT_REQUIRED);
  if (!g_diag_test_vdd.load())
    g_diag_test_vdd = npa_create_sync_client("/core/cpu/vdd", "DIAGTEST_NPA_CLIENT", NPA_CLIENT_REQUIRED);
}

static void diag_vdd_vote(npa_client_handle client, uint8_t requested) {
  if (!client) return;
  if (requested) npa_issue_required_request(client, 1);
  else npa_complete_request(client);
}

extern "C" void sleep_diag_vdd_vote(uint8_t requested) { diag_vdd_vote(g_diag_vdd, requested); }
extern "C" void sleep_diag_test_vdd_vote(uint8_t requested) { diag_vdd_vote(g_diag_test_vdd, requested); }

void sleep_npa_define_cpu_nodes() {
  const npa_resource_state wakeup_initial[1] = {0xFFFFFFFFu};
  npa_define_node(&g_wakeup_node, wakeup_initial, nullptr, nullptr);
  const npa_resource_state latency_initial[1] = {0xFFFFFFFFu};
  npa_define_node(&g_latency_node, latency_initial, nullptr, nullptr);
  const npa_resource_state usec_initial[1] = {0};
  npa_define_node(&g_usec_node, usec_initial, nullptr, nullptr);
}

void sleep_npa_define_lpr_node() {
  const npa_resource_state initial[1] = {0};
  npa_define_node(&g_lpr_node, initial, nullptr, nullptr);
}

void sleep_npa_define_rail_nodes() {
  const npa_resource_state initial[1] = {0};
  npa_define_node(&g_vdd_node, initial, nullptr, nullptr);
  npa_define_node(&g_dig_node, initial, nullptr, nullptr);
  npa_resource_available_cb("/core/cpu/vdd", diag_vdd_clients_create, nullptr);
}
