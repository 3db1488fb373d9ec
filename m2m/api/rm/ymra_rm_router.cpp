// The request router: entry of request 0x50000, per-module dispatchers,
// size normalisation, caller records with the handle registry, and the
// teardown of an application's handles.
//
// Ownership: a caller record (one per application module instance that
// routed a request or was named by the application manager) is allocated
// from the firmware heap when the module first appears and freed by the
// teardown, together with its bindings. Bindings are allocated by bind and
// freed by unbind or the teardown. Dispatchers, size tables and release
// functions are registered once at start-up and never removed.
//
// Locking: one handle-table lock guards the caller list, every binding
// list and the slot chains of the callers. Close operations at teardown run
// without it (they may take their own locks and call back into the
// registry). The lock is taken after any lock of an API module is held by
// the same thread, never before one.
#include <cerrno>
#include <cstring>

#include "memheap.h"
#include "msg.h"
#include "plix.h"
#include "rtos/rtos.h"
#include "rtos/rtos_module.h"
#include "ymra_list.h"
#include "ymra_rm.h"
#include "ymra_rm_internal.h"
#include "zelt.h"
#include "zelt_boot.h"
#include "zelt_txm.h"

namespace ymra_rm {

namespace {

struct Binding {
  uintptr_t internal;
  uintptr_t module_side;
  uintptr_t word;
  Binding *next;
};

struct Caller {
  rtos_module_instance *instance;
  uint32_t token;
  Binding *lists[YMRA_RM_MODULE_COUNT];
  SlotLink *slots;
  Caller *next;
};

struct ModuleEntry {
  ymra_rm_dispatch_fn dispatch;
  ymra_rm_release_fn release;
  ymra_rm_teardown_fn teardown;
  const ymra_rm_size_pair *pairs;
};

ModuleEntry g_modules[YMRA_RM_MODULE_COUNT];
Caller *g_callers;
uint32_t g_next_token = 1;
uint32_t g_ready;

rtos_mutex g_table_mutex;
bool g_table_ready;

// The readiness bits and the callers (records in the heap each boot builds
// afresh) belong to one boot: with the last boot's bits a later boot's users
// went on before its own components were up.
// So do the module ids' dispatchers, which the boot's main task registers
// (with the last boot's a registration was refused), and the table mutex,
// an object of the boot's kernel.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  g_ready = 0;
  g_callers = nullptr;
  for (ModuleEntry &e : g_modules) e = ModuleEntry{};
  g_table_ready = false;
});

constexpr uint32_t kMinRecord = 2;  // the u16 size field itself
constexpr uint32_t kWhichRequest = 0, kWhichResponse = 1;


Caller *find_locked(const rtos_module_instance *m) {
  for (Caller *c = g_callers; c; c = c->next)
    if (c->instance == m) return c;
  return nullptr;
}

Caller *caller_of_locked(uint32_t caller) {
  if (!caller) return nullptr;
  for (Caller *c = g_callers; c; c = c->next)
    if (c->token == caller) return c;
  return nullptr;
}

bool span_in(uintptr_t first, uintptr_t last, uintptr_t lo, uintptr_t hi) {
  return lo != 0 && first >= lo && last <= hi && first <= last;
}

bool owns(const rtos_module_instance *m, const void *addr, size_t len) {
  if (!m || !addr || len == 0) return false;
  const auto first = reinterpret_cast<uintptr_t>(addr);
  const uintptr_t last = first + (len - 1);
  if (last < first) return false;
  if (span_in(first, last, m->code_start, m->data_end)) return true;
  return m->shared_start && m->shared_length &&
         span_in(first, last, m->shared_start, m->shared_start + (m->shared_length - 1));
}

int32_t copy_in(rtos_module_instance *m, void *dst, const void *src, size_t len) {
  if (len == 0) return 0;
  return zelt_copy_from_user_ext(m, dst, len, src, len) == 0 ? YMRA_RM_OK : YMRA_RM_BAD_RECORD;
}

int32_t copy_out(rtos_module_instance *m, void *dst, const void *src, size_t len) {
  if (len == 0) return 0;
  return zelt_copy_to_user_ext(m, dst, len, src, len) == 0 ? YMRA_RM_OK : YMRA_RM_BAD_RECORD;
}

// One record (request or response) of the application, normalised into a
// firmware buffer of the expected size.
struct Record {
  alignas(16) uint8_t buf[YMRA_RM_MAX_RECORD];
  uint16_t app_size;
  uint16_t size;
};

int32_t take_record(rtos_module_instance *m, const void *app, uint16_t expected, Record &r) {
  uint8_t head[kMinRecord];
  if (copy_in(m, head, app, sizeof head) != 0) return YMRA_RM_BAD_RECORD;
  r.app_size = rd16(head);
  // No table: the application's own size, within what the router copies.
  r.size = expected ? expected : r.app_size;
  if (r.app_size > r.size || r.size > YMRA_RM_MAX_RECORD) return YMRA_RM_TOO_NEW;
  if (r.size < kMinRecord) return YMRA_RM_BAD_RECORD;
  std::memset(r.buf, 0, r.size);
  // The size field is read again with the rest: another thread of the
  // application may have changed it meanwhile, and only the bytes copied
  // now count.
  if (copy_in(m, r.buf, app, r.app_size < kMinRecord ? kMinRecord : r.app_size) != 0) return YMRA_RM_BAD_RECORD;
  wr16(r.buf, r.size);
  return YMRA_RM_OK;
}

int32_t route(rtos_module_instance *m, uintptr_t record) {
  YMRA_RM_REQUEST rq;
  if (!record || copy_in(m, &rq, reinterpret_cast<const void *>(record), sizeof rq) != 0) return YMRA_RM_BAD_RECORD;
  if (rq.caller != reinterpret_cast<uintptr_t>(m)) return YMRA_RM_BAD_CALLER;
  if (rq.module_id >= YMRA_RM_MODULE_COUNT || !g_modules[rq.module_id].dispatch) return YMRA_RM_NO_MODULE;
  if (!rq.request || !rq.response) return YMRA_RM_MISSING_RECORD;
  const ModuleEntry &e = g_modules[rq.module_id];
  uint16_t want_req = 0, want_resp = 0;
  if (e.pairs) {
    want_req = ymra_rm_size_lookup(rq.module_id, rq.sub_id, kWhichRequest);
    want_resp = ymra_rm_size_lookup(rq.module_id, rq.sub_id, kWhichResponse);
    if (!want_req || !want_resp) return YMRA_RM_UNKNOWN_SUB;
  }
  // Both records live on the request stack (16 KiB) for the call.
  Record req, resp;
  if (const int32_t rc = take_record(m, rq.request, want_req, req)) return rc;
  if (const int32_t rc = take_record(m, rq.response, want_resp, resp)) return rc;
  if (ymra_rm_module_loaded(m) != 0) return YMRA_RM_FAILURE;
  const int32_t rc = e.dispatch(rq.sub_id, req.buf, resp.buf, ymra_rm_caller_of(m));
  if (rc != YMRA_RM_OK) return rc;
  // The application's own size field stays as it wrote it; the rest of its
  // structure, as far as it reaches, receives the answer.
  if (resp.app_size > kMinRecord &&
      copy_out(m, static_cast<uint8_t *>(rq.response) + kMinRecord, resp.buf + kMinRecord,
               resp.app_size - kMinRecord) != 0)
    return YMRA_RM_BAD_RECORD;
  return YMRA_RM_OK;
}

int32_t status(rtos_module_instance *m, uintptr_t record) {
  if (!record) return YMRA_RM_MISSING_RECORD;
  uint8_t head[kMinRecord];
  if (copy_in(m, head, reinterpret_cast<const void *>(record), sizeof head) != 0) return YMRA_RM_BAD_RECORD;
  const uint16_t size = rd16(head);
  if (size < sizeof(YMRA_RM_STATUS)) return YMRA_RM_BAD_RECORD;
  YMRA_RM_STATUS st{};
  st.size = size;
  st.ready = ymra_rm_ready_word();
  for (uint32_t id = 0; id < 32; id++)
    if (g_modules[id].dispatch) st.modules |= 1u << id;
  return copy_out(m, reinterpret_cast<void *>(record), &st, sizeof st);
}

Binding *find_binding(Binding *list, uint32_t kind, uintptr_t h) {
  for (Binding *b = list; b; b = b->next)
    if ((kind == YMRA_RM_BY_MODULE_SIDE && b->module_side == h) || (kind == YMRA_RM_BY_INTERNAL && b->internal == h))
      return b;
  return nullptr;
}

}  // namespace

rtos_mutex *table_lock() {
  if (!g_table_ready) {
    // Created once; interrupts off so that two first users cannot both
    // create it.
    const uint32_t posture = rtos_interrupt_control(RTOS_INT_DISABLE);
    if (!g_table_ready && rtos_mutex_create(&g_table_mutex, "rmHandleMtx", RTOS_INHERIT) == RTOS_SUCCESS)
      g_table_ready = true;
    rtos_interrupt_control(posture);
  }
  return &g_table_mutex;
}

rtos_module_instance *instance_of_locked(uint32_t caller) {
  Caller *c = caller_of_locked(caller);
  return c ? c->instance : nullptr;
}

int ymra_rm_attach_slot(rtos_module_instance *instance, ymra_rm_slot *slot) {
  Caller *c = find_locked(instance);
  if (!c) return 0;
  auto *l = static_cast<SlotLink *>(zelt_calloc(1, sizeof(SlotLink)));
  if (!l) return 0;
  l->slot = slot;
  l->next = c->slots;
  c->slots = l;
  return 1;
}

void detach_slot_locked(ymra_rm_slot *slot) {
  for (Caller *c = g_callers; c; c = c->next)
    for (SlotLink **pp = &c->slots; *pp; pp = &(*pp)->next)
      if ((*pp)->slot == slot) {
        SlotLink *l = *pp;
        *pp = l->next;
        zelt_free(l);
        return;
      }
}

}  // namespace ymra_rm

using namespace ymra_rm;

extern "C" {

int32_t ymra_rm_dispatcher_req_priv(uintptr_t operation, uintptr_t word, uintptr_t record) {
  (void)word;
  if (operation == YMRA_RM_OP_NOTHING) return 0;
  if (operation != YMRA_RM_OP_ROUTE && operation != YMRA_RM_OP_STATUS) return YMRA_RM_BAD_OPERATION;
  rtos_thread *self = rtos_thread_identify();
  rtos_module_instance *m = self ? rtos_module_of_thread(self) : nullptr;
  if (!m || m->id != RTOS_MODULE_ID) return YMRA_RM_BAD_CALLER;
  return operation == YMRA_RM_OP_ROUTE ? route(m, record) : status(m, record);
}

void ymra_rm_kernel_hooks_install(void) {
  plix_router_set(ymra_rm_dispatcher_req_priv);
  (void)zelt_module_stopped_hook_add(ymra_rm_dispatcher_deinitHandle_priv);
}

int32_t ymra_rm_register_dispatcher(uint32_t module_id, ymra_rm_dispatch_fn fn) {
  if (module_id >= YMRA_RM_MODULE_COUNT || !fn || g_modules[module_id].dispatch) return -1;
  g_modules[module_id].dispatch = fn;
  return 0;
}

int32_t ymra_rm_register_release(uint32_t module_id, ymra_rm_release_fn fn) {
  if (module_id >= YMRA_RM_MODULE_COUNT || !fn || g_modules[module_id].release) return -1;
  g_modules[module_id].release = fn;
  return 0;
}

uint32_t ymra_rm_function_count(uint32_t module_id) {
  const Shape s = shape_of(module_id);
  uint32_t n = 0;
  for (size_t i = 0; i < s.count; i++) n += s.ranges[i].count;
  return n;
}

int32_t ymra_rm_register_sizes(uint32_t module_id, const ymra_rm_size_pair *pairs, uint32_t count) {
  if (module_id >= YMRA_RM_MODULE_COUNT || !pairs || g_modules[module_id].pairs) return -1;
  if (count == 0 || count != ymra_rm_function_count(module_id)) return -1;
  for (uint32_t i = 0; i < count; i++)
    if (pairs[i].request < kMinRecord || pairs[i].response < kMinRecord || pairs[i].request > YMRA_RM_MAX_RECORD ||
        pairs[i].response > YMRA_RM_MAX_RECORD)
      return -1;
  g_modules[module_id].pairs = pairs;
  return 0;
}

uint16_t ymra_rm_size_lookup(uint32_t module_id, uint32_t function_id, uint32_t which) {
  if (module_id >= YMRA_RM_MODULE_COUNT || which > kWhichResponse || !g_modules[module_id].pairs) return 0;
  const Shape s = shape_of(module_id);
  // The highest range whose start does not exceed the id.
  uint32_t base = 0;
  const SizeRange *hit = nullptr;
  uint32_t hit_base = 0;
  for (size_t i = 0; i < s.count; i++) {
    if (s.ranges[i].first <= function_id) {
      hit = &s.ranges[i];
      hit_base = base;
    }
    base += s.ranges[i].count;
  }
  if (!hit || function_id - hit->first >= hit->count) return 0;
  const ymra_rm_size_pair &p = g_modules[module_id].pairs[hit_base + (function_id - hit->first)];
  return which == kWhichRequest ? p.request : p.response;
}

int32_t ymra_rm_register_teardown(uint32_t module_id, ymra_rm_teardown_fn fn) {
  if (module_id >= YMRA_RM_MODULE_COUNT || !fn || g_modules[module_id].teardown) return -1;
  g_modules[module_id].teardown = fn;
  return 0;
}

uint32_t ymra_rm_caller_of(const rtos_module_instance *instance) {
  if (!instance) return 0;
  zelt_rtos_mutex_guard g(table_lock());
  const Caller *c = find_locked(instance);
  return c ? c->token : 0;
}

rtos_module_instance *ymra_rm_caller_instance(uint32_t caller) {
  zelt_rtos_mutex_guard g(table_lock());
  Caller *c = caller_of_locked(caller);
  return c ? c->instance : nullptr;
}

int ymra_rm_caller_owns(uint32_t caller, const void *addr, size_t len) {
  return owns(ymra_rm_caller_instance(caller), addr, len) ? 1 : 0;
}

int ymra_rm_caller_code(uint32_t caller, uintptr_t addr) {
  const rtos_module_instance *m = ymra_rm_caller_instance(caller);
  return m && addr && addr >= m->code_start && addr <= m->code_end ? 1 : 0;
}

int32_t ymra_rm_copy_from_caller(uint32_t caller, void *dst, const void *src_module, size_t len) {
  rtos_module_instance *m = ymra_rm_caller_instance(caller);
  if (!m || !dst || !owns(m, src_module, len)) return YMRA_RM_BAD_RECORD;
  return copy_in(m, dst, src_module, len);
}

int32_t ymra_rm_copy_to_caller(uint32_t caller, void *dst_module, const void *src, size_t len) {
  rtos_module_instance *m = ymra_rm_caller_instance(caller);
  if (!m || !src || !owns(m, dst_module, len)) return YMRA_RM_BAD_RECORD;
  return copy_out(m, dst_module, src, len);
}

int ymra_rm_module_is_loaded(const rtos_module_instance *instance) {
  if (!instance || !g_table_ready) return 0;
  zelt_rtos_mutex_guard g(table_lock());
  return find_locked(instance) ? 1 : 0;
}

int32_t ymra_rm_module_loaded(rtos_module_instance *instance) {
  if (!instance) return YMRA_RM_BAD_CALLER;
  zelt_rtos_mutex_guard g(table_lock());
  if (find_locked(instance)) return 0;
  auto *c = static_cast<Caller *>(zelt_calloc(1, sizeof(Caller)));
  if (!c) return YMRA_RM_FAILURE;
  c->instance = instance;
  c->token = g_next_token++;
  if (g_next_token == 0) g_next_token = 1;
  c->next = g_callers;
  g_callers = c;
  return 0;
}

int ymra_rm_registry_insert(uint32_t caller, uint32_t module_id, uintptr_t internal, uintptr_t module_side,
                            uintptr_t word, int front) {
  if (module_id >= YMRA_RM_MODULE_COUNT || !internal || !module_side) return 0;
  zelt_rtos_mutex_guard g(table_lock());
  Caller *c = caller_of_locked(caller);
  if (!c) return 0;
  Binding *&list = c->lists[module_id];
  if (find_binding(list, YMRA_RM_BY_INTERNAL, internal) || find_binding(list, YMRA_RM_BY_MODULE_SIDE, module_side))
    return 0;
  auto *b = static_cast<Binding *>(zelt_calloc(1, sizeof(Binding)));
  if (!b) return 0;
  *b = {internal, module_side, word, nullptr};
  if (front) {
    b->next = list;
    list = b;
    return 1;
  }
  // At the end: teardown closes handles in the order they were opened.
  Binding **pp = &list;
  while (*pp) pp = &(*pp)->next;
  *pp = b;
  return 1;
}

int ymra_rm_bind_handle_ex(uint32_t caller, uint32_t module_id, uintptr_t internal, uintptr_t module_side,
                           uintptr_t word) {
  return ymra_rm_registry_insert(caller, module_id, internal, module_side, word, 0);
}

int ymra_rm_registry_add(uint32_t caller, uint32_t module_id, uintptr_t internal, uintptr_t module_side,
                         uintptr_t word) {
  return ymra_rm_registry_insert(caller, module_id, internal, module_side, word, 0);
}

int ymra_rm_registry_remove(uint32_t caller, uint32_t module_id, uint32_t mode, uintptr_t handle) {
  return ymra_rm_unbind_handle(caller, module_id, mode, handle);
}

uintptr_t ymra_rm_registry_lookup(uint32_t caller, uint32_t module_id, uint32_t mode, uintptr_t handle,
                                  uintptr_t *word) {
  return ymra_rm_get_handle(caller, module_id, mode, handle, word);
}

int ymra_rm_find_and_get(YMRA_HANDLE_LIST *list, void *key, void **item) {
  if (!item) return 0;
  *item = nullptr;
  // A list made without a lock answers -1 and is searched as it is.
  constexpr int kNoLock = -1;
  const int locked = ymra_LockList(list);
  if (locked < 0 && locked != kNoLock) return 0;
  const int index = ymra_list_find(list, key);
  void *found = index >= 0 ? ymra_list_getAt(list, index) : nullptr;
  if (locked == 0) ymra_UnlockList(list);
  if (!found) return 0;
  *item = found;
  return 1;
}

int ymra_rm_bind_handle(uint32_t caller, uint32_t module_id, uintptr_t internal, uintptr_t module_side) {
  return ymra_rm_bind_handle_ex(caller, module_id, internal, module_side, 0);
}

int ymra_rm_unbind_handle(uint32_t caller, uint32_t module_id, uint32_t kind, uintptr_t handle) {
  if (module_id >= YMRA_RM_MODULE_COUNT || (kind != YMRA_RM_BY_MODULE_SIDE && kind != YMRA_RM_BY_INTERNAL) || !handle)
    return 0;
  zelt_rtos_mutex_guard g(table_lock());
  Caller *c = caller_of_locked(caller);
  if (!c) return 0;
  for (Binding **pp = &c->lists[module_id]; *pp; pp = &(*pp)->next) {
    Binding *b = *pp;
    if ((kind == YMRA_RM_BY_MODULE_SIDE ? b->module_side : b->internal) != handle) continue;
    *pp = b->next;
    zelt_free(b);
    return 1;
  }
  return 0;
}

uintptr_t ymra_rm_get_handle(uint32_t caller, uint32_t module_id, uint32_t kind, uintptr_t handle, uintptr_t *word) {
  if (word) *word = 0;
  if (module_id >= YMRA_RM_MODULE_COUNT || !handle) return 0;
  // kind 2 looks a module-side handle up, kind 1 an internal one.
  const uint32_t match = kind == YMRA_RM_BY_INTERNAL ? YMRA_RM_BY_MODULE_SIDE
                         : kind == YMRA_RM_BY_MODULE_SIDE ? YMRA_RM_BY_INTERNAL
                                                          : 0;
  if (!match) return 0;
  zelt_rtos_mutex_guard g(table_lock());
  Caller *c = caller_of_locked(caller);
  const Binding *b = c ? find_binding(c->lists[module_id], match, handle) : nullptr;
  if (!b) return 0;
  if (word) *word = b->word;
  return match == YMRA_RM_BY_MODULE_SIDE ? b->internal : b->module_side;
}

uint32_t ymra_rm_bound_count(uint32_t caller, uint32_t module_id) {
  if (module_id >= YMRA_RM_MODULE_COUNT) return 0;
  zelt_rtos_mutex_guard g(table_lock());
  Caller *c = caller_of_locked(caller);
  uint32_t n = 0;
  for (const Binding *b = c ? c->lists[module_id] : nullptr; b; b = b->next) n++;
  return n;
}

int ymra_rm_lock(void) {
  rtos_mutex *m = table_lock();
  if (!g_table_ready) return -1;
  return rtos_mutex_get(m, RTOS_WAIT_FOREVER) == RTOS_SUCCESS ? 0 : -ENOENT;
}

int ymra_rm_unlock(void) {
  if (!g_table_ready) return -1;
  return rtos_mutex_put(&g_table_mutex) == RTOS_SUCCESS ? 0 : -ENOENT;
}

void ymra_rm_dispatcher_deinitHandle_priv(rtos_module_instance *instance) {
  if (!instance || !g_table_ready) return;
  Caller *c = nullptr;
  {
    zelt_rtos_mutex_guard g(table_lock());
    for (Caller **pp = &g_callers; *pp; pp = &(*pp)->next)
      if ((*pp)->instance == instance) {
        c = *pp;
        *pp = c->next;
        break;
      }
    if (!c) return;
    forget_module_slots_locked(instance, c->slots);
    c->slots = nullptr;
  }
  // The record is out of the list: nothing can bind to it any more, and
  // the close operations run without the table lock.
  const uint32_t caller = c->token;
  // Service handles first: an SSL connection is shut down while the socket
  // under it is still open.
  release_tracked_handles(caller);
  for (uint32_t id = 0; id < YMRA_RM_MODULE_COUNT; id++)
    if (g_modules[id].teardown) g_modules[id].teardown(caller);
  for (uint32_t id = 0; id < YMRA_RM_MODULE_COUNT; id++) {
    for (Binding *b = c->lists[id]; b;) {
      Binding *next = b->next;
      const ymra_rm_release_fn release = g_modules[id].release;
      const int32_t rc = release ? release(caller, b->internal, b->module_side, b->word) : YMRA_RM_FAILURE;
      if (rc != 0)
        MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "rm deinit: module %u handle 0x%lx release %d", (unsigned)id,
                    (unsigned long)b->internal, (int)rc);
      zelt_free(b);
      b = next;
    }
    c->lists[id] = nullptr;
  }
  forget_indication_targets(caller);
  ymra_dynq_release_owner(caller);
  zelt_free(c);
}

void ymra_rm_ready_mark(uint32_t component) {
  if (component < 1 || component > 32) return;
  const uint32_t posture = rtos_interrupt_control(RTOS_INT_DISABLE);
  g_ready |= 1u << (component - 1);
  rtos_interrupt_control(posture);
}

uint32_t ymra_rm_ready_word(void) { return g_ready; }

}  // extern "C"
