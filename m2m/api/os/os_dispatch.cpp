// Requests of application modules to the OS layer (API module id 7).
//
// An application never sees a firmware pointer: each object or attribute
// record it creates is listed here under {caller, handle number}, and every
// handle a request carries is looked up under the caller's own entries
// first, so a forged record, a stale handle or another application's
// handle finds nothing (254), whatever lies in memory. The handle numbers
// are never reused in a boot.
//
// Pointers inside requests (item arrays, names, message buffers, the timer
// callback, the task entry) are checked against the caller's module memory
// before they are read or written.
//
// Ownership: entries are allocated from the module-API pool when an
// attribute record or object is created and freed when it is destroyed,
// consumed, deleted or released with its application (ymra_os_release_caller).
// Lock order: the registry list's lock, then nothing (firmware objects are
// operated on after the lock is given back).
#include <cstring>

#include "os_internal.h"
#include "rtos/rtos_module.h"
#include "ymra_list.h"
#include "ymra_os_api.h"
#include "ymra_trace.h"
#include "zelt_boot.h"

namespace ymra_os {
namespace {

constexpr int32_t kDispatched = 0;
constexpr int32_t kUnknownSub = 2;
constexpr int32_t kMissingRecord = 11;
constexpr uint32_t kMaxMsgBytes = 64 * 4;
constexpr uint32_t kFirstToken = 0x70000001u;

enum class Kind : uint8_t { Task, Sem, Mtx, Ev, Q, Mem, Tmr };

struct KindInfo {
  uint32_t attr_magic;
  uint32_t handle_magic;
  YMRA_OS_RESULT_E (*set_attr)(void **, uint8_t, const YMRA_OS_ATTR_PAIR *);
};

constexpr KindInfo kKinds[] = {
    {YMRA_OS_TASK_ATTR_MAGIC, YMRA_OS_TASK_MAGIC, ymra_os_task_setAttr},
    {YMRA_OS_SEM_ATTR_MAGIC, YMRA_OS_SEM_MAGIC, ymra_os_sem_setAttr},
    {YMRA_OS_MTX_ATTR_MAGIC, YMRA_OS_MTX_MAGIC, ymra_os_mtx_setAttr},
    {YMRA_OS_EV_ATTR_MAGIC, YMRA_OS_EV_MAGIC, ymra_os_ev_setAttr},
    {YMRA_OS_Q_ATTR_MAGIC, YMRA_OS_Q_MAGIC, ymra_os_q_setAttr},
    {0, 0, nullptr},
    {YMRA_OS_TMR_ATTR_MAGIC, YMRA_OS_TMR_MAGIC, ymra_os_tmr_setAttr},
};

struct Entry {
  uint32_t caller;
  uint32_t token;
  uint32_t magic;          // the record's magic: which kind, attribute or object
  void *fw;                // the firmware record
  uintptr_t app_cb;        // timer callback in the application's code
  uintptr_t app_arg;
  uintptr_t app_stack;     // task stack in the application's data, 0 none
  char name[kNameBytes];   // names of an attribute record, until the init
  char uname[kNameBytes];
};

struct Key {
  uint32_t caller;
  uint32_t token;
};

int match_key(void *key, void *item) {
  const auto *k = static_cast<const Key *>(key);
  const auto *e = static_cast<const Entry *>(item);
  return (e->caller == k->caller && e->token == k->token) ? 0 : 1;
}

YMRA_LIST_CALLBACKS g_callbacks{match_key, nullptr};
YMRA_HANDLE_LIST *g_entries = nullptr;
// The entries live in the module-API pool, which each boot makes afresh.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] { g_entries = nullptr; });
uint32_t g_next_token = kFirstToken;
ymra_os_caller_lookup_fn g_lookup = nullptr;

rtos_module_instance *instance_of(uint32_t caller) {
  if (g_lookup) return g_lookup(caller);
  return rtos_module_of_thread(rtos_thread_identify());
}

bool owns(const rtos_module_instance *m, uintptr_t a, size_t len) {
  if (!m || m->id != RTOS_MODULE_ID || !a || !len) return false;
  const uintptr_t last = a + len - 1;
  if (last < a) return false;
  if (a >= m->code_start && last <= m->data_end) return true;
  return m->shared_start && m->shared_length && a >= m->shared_start &&
         last <= m->shared_start + (m->shared_length - 1);
}

bool in_code(const rtos_module_instance *m, uintptr_t a) {
  return m && m->id == RTOS_MODULE_ID && a >= m->code_start && a <= m->code_end;
}

bool copy_in(const rtos_module_instance *m, void *dst, uintptr_t src, size_t len) {
  if (!owns(m, src, len)) return false;
  std::memcpy(dst, reinterpret_cast<const void *>(src), len);
  return true;
}

bool copy_out(const rtos_module_instance *m, uintptr_t dst, const void *src, size_t len) {
  if (!owns(m, dst, len)) return false;
  std::memcpy(reinterpret_cast<void *>(dst), src, len);
  return true;
}

// Copies a name text out of the application (at most 31 characters; the
// text must lie in its memory up to its end or to the 31st character).
bool copy_text(const rtos_module_instance *m, char (&dst)[kNameBytes], uintptr_t src) {
  std::memset(dst, 0, kNameBytes);
  for (uint32_t i = 0; i + 1 < kNameBytes; i++) {
    if (!owns(m, src + i, 1)) return false;
    const char c = *reinterpret_cast<const char *>(src + i);
    if (!c) return true;
    dst[i] = c;
  }
  return true;
}

bool ensure_list() { return g_entries || ymra_initHandleList(&g_entries, &g_callbacks); }

// Looks up a handle of the caller: 3 for 0, 254 when the caller holds no
// such handle of that magic. Copies the entry out under the lock.
YMRA_OS_RESULT_E lookup(uint32_t caller, uint32_t token, uint32_t magic, Entry *out) {
  if (token == 0) return YMRA_OS_ERR_NULL;
  if (!g_entries) return YMRA_OS_ERR_MAGIC;
  Key k{caller, token};
  YMRA_OS_RESULT_E rc = YMRA_OS_ERR_MAGIC;
  ymra_LockList(g_entries);
  const int i = ymra_list_find(g_entries, &k);
  if (i >= 0) {
    const auto *e = static_cast<const Entry *>(ymra_list_getAt(g_entries, i));
    if (e->magic == magic) {
      *out = *e;
      rc = YMRA_OS_SUCCESS;
    }
  }
  ymra_UnlockList(g_entries);
  return rc;
}

void update(const Entry &e) {
  Key k{e.caller, e.token};
  ymra_LockList(g_entries);
  const int i = ymra_list_find(g_entries, &k);
  if (i >= 0) *static_cast<Entry *>(ymra_list_getAt(g_entries, i)) = e;
  ymra_UnlockList(g_entries);
}

void forget(uint32_t caller, uint32_t token) {
  Key k{caller, token};
  ymra_LockList(g_entries);
  const int i = ymra_list_find(g_entries, &k);
  void *e = i >= 0 ? ymra_PullItemFromList(g_entries, i) : nullptr;
  ymra_UnlockList(g_entries);
  ymra_os_free(e);
}

// Lists a new entry; its handle number is the answer (0 when out of memory).
uint32_t enlist(const Entry &proto) {
  if (!ensure_list()) return 0;
  auto *e = static_cast<Entry *>(ymra_os_calloc(sizeof(Entry)));
  if (!e) return 0;
  *e = proto;
  ymra_LockList(g_entries);
  e->token = g_next_token++;
  if (g_next_token == 0) g_next_token = kFirstToken;
  const uint32_t token = e->token;
  const bool added = ymra_list_add(g_entries, e) >= 0;
  ymra_UnlockList(g_entries);
  if (!added) {
    ymra_os_free(e);
    return 0;
  }
  return token;
}

// Destroys a firmware object or attribute record by its magic.
YMRA_OS_RESULT_E destroy(uint32_t magic, void *fw) {
  switch (magic) {
    case YMRA_OS_SEM_MAGIC: return ymra_os_sem_deinit(fw);
    case YMRA_OS_MTX_MAGIC: return ymra_os_mtx_deinit(fw);
    case YMRA_OS_EV_MAGIC: return ymra_os_ev_deinit(fw);
    case YMRA_OS_Q_MAGIC: return ymra_os_q_deinit(fw);
    case YMRA_OS_TMR_MAGIC: return ymra_os_tmr_deinit(fw);
    case YMRA_OS_TASK_MAGIC: {
      auto *t = static_cast<TaskRecord *>(fw);
      if (t->thread && t->thread->state != RTOS_COMPLETED && t->thread->state != RTOS_TERMINATED) {
        if (const auto rc = ymra_os_taskTerminate(fw)) return rc;
      }
      return ymra_os_taskDelete(fw);
    }
    default: {
      const YMRA_OS_ATTR_PAIR p{YMRA_OS_ATTR_DESTROY, 0};
      for (const auto &k : kKinds)
        if (k.attr_magic && k.attr_magic == magic) return k.set_attr(&fw, 1, &p);
      return YMRA_OS_ERR_MAGIC;
    }
  }
}

void app_timer_expired(uintptr_t packed) {
  const uint32_t caller = static_cast<uint32_t>(static_cast<uint64_t>(packed) >> 32);
  const uint32_t token = static_cast<uint32_t>(packed);
  Entry e{};
  if (lookup(caller, token, YMRA_OS_TMR_MAGIC, &e) != YMRA_OS_SUCCESS || !e.app_cb) return;
  rtos_module_instance *m = instance_of(caller);
  if (!m) return;
  rtos_module_callback_message msg{};
  msg.instance = reinterpret_cast<uintptr_t>(m);
  msg.handler = e.app_cb;
  msg.words[0] = e.app_arg;
  msg.words[1] = token;
  rtos_module_callback_request(m, &msg);
}

/* ---- the request kinds ---- */

YMRA_OS_RESULT_E do_set_attr(Kind kind, uint32_t caller, const YMRA_OS_REQ_ATTR &req, uintptr_t *value) {
  const KindInfo &info = kKinds[static_cast<int>(kind)];
  const rtos_module_instance *m = instance_of(caller);
  if (req.count > YMRA_OS_API_MAX_ITEMS) return YMRA_OS_ERR_NULL;
  uint32_t ids[YMRA_OS_API_MAX_ITEMS] = {};
  uintptr_t vals[YMRA_OS_API_MAX_ITEMS] = {};
  if (req.count) {
    if (!copy_in(m, ids, reinterpret_cast<uintptr_t>(req.ids), req.count * sizeof(uint32_t)) ||
        !copy_in(m, vals, reinterpret_cast<uintptr_t>(req.values), req.count * sizeof(uintptr_t)))
      return YMRA_OS_ERR_NULL;
  }
  Entry e{};
  void *attr = nullptr;
  const bool creates = req.count && ids[0] == YMRA_OS_ATTR_CREATE;
  if (!creates && req.count) {
    if (const auto rc = lookup(caller, req.attr, info.attr_magic, &e)) return rc;
    attr = e.fw;
  }
  YMRA_OS_ATTR_PAIR pairs[YMRA_OS_API_MAX_ITEMS] = {};
  for (uint32_t i = 0; i < req.count; i++) {
    pairs[i].id = ids[i];
    pairs[i].value = vals[i];
    if (ids[i] == YMRA_OS_ATTR_NAME || ids[i] == YMRA_OS_ATTR_USER_NAME) {
      char(&buf)[kNameBytes] = ids[i] == YMRA_OS_ATTR_NAME ? e.name : e.uname;
      if (vals[i] && !copy_text(m, buf, vals[i])) return YMRA_OS_ERR_NULL;
      pairs[i].value = vals[i] ? reinterpret_cast<uintptr_t>(buf) : 0;
    }
    // Queue areas are always the firmware's. A task stack stays with the
    // entry: the module code of the task runs on it (checked at the init);
    // the firmware record keeps a stack of its own for kernel calls.
    if (kind == Kind::Q && ids[i] == YMRA_OS_Q_ATTR_AREA) pairs[i].value = 0;
    if (kind == Kind::Task && ids[i] == YMRA_OS_TASK_ATTR_STACK) {
      e.app_stack = vals[i];
      pairs[i].value = 0;
    }
    if (kind == Kind::Tmr && ids[i] == YMRA_OS_TMR_ATTR_CALLBACK) {
      if (vals[i] && !in_code(m, vals[i])) return YMRA_OS_ERR_NULL;
      e.app_cb = vals[i];
      pairs[i].value = vals[i] ? reinterpret_cast<uintptr_t>(&app_timer_expired) : 0;
    }
    if (kind == Kind::Tmr && ids[i] == YMRA_OS_TMR_ATTR_ARG) {
      e.app_arg = vals[i];
      pairs[i].value = 0;  // set to the packed caller and handle at the init
    }
  }
  const YMRA_OS_RESULT_E rc = info.set_attr(&attr, req.count, pairs);
  if (creates && attr) {
    // A record made by this request: list it (pointers into the entry's
    // name buffers are re-pointed once the entry has its place).
    e.caller = caller;
    e.magic = info.attr_magic;
    e.fw = attr;
    const uint32_t token = enlist(e);
    if (!token) {
      const YMRA_OS_ATTR_PAIR p{YMRA_OS_ATTR_DESTROY, 0};
      info.set_attr(&attr, 1, &p);
      return YMRA_OS_ERR_NO_MEMORY;
    }
    e.token = token;
    *value = token;
  } else if (!creates && req.count) {
    if (!attr) {
      forget(caller, req.attr);  // destroyed by item 1
      *value = 0;
      return rc;
    }
    *value = req.attr;
  } else {
    *value = req.attr;
  }
  // The attribute record keeps name pointers into the listed entry.
  if (attr) {
    Key k{caller, static_cast<uint32_t>(*value)};
    ymra_LockList(g_entries);
    const int i = ymra_list_find(g_entries, &k);
    if (i >= 0) {
      auto *le = static_cast<Entry *>(ymra_list_getAt(g_entries, i));
      auto *a = static_cast<AttrRecord *>(attr);
      for (uint32_t j = 0; j < req.count; j++) {
        if (ids[j] == YMRA_OS_ATTR_NAME) std::memcpy(le->name, e.name, kNameBytes);
        if (ids[j] == YMRA_OS_ATTR_USER_NAME) std::memcpy(le->uname, e.uname, kNameBytes);
        if (kind == Kind::Tmr && ids[j] == YMRA_OS_TMR_ATTR_CALLBACK) le->app_cb = e.app_cb;
        if (kind == Kind::Tmr && ids[j] == YMRA_OS_TMR_ATTR_ARG) le->app_arg = e.app_arg;
        if (kind == Kind::Task && ids[j] == YMRA_OS_TASK_ATTR_STACK) le->app_stack = e.app_stack;
      }
      if (a->field[YMRA_OS_ATTR_NAME]) a->field[YMRA_OS_ATTR_NAME] = reinterpret_cast<uintptr_t>(le->name);
      if (a->field[YMRA_OS_ATTR_USER_NAME]) a->field[YMRA_OS_ATTR_USER_NAME] = reinterpret_cast<uintptr_t>(le->uname);
    }
    ymra_UnlockList(g_entries);
  }
  return rc;
}

YMRA_OS_RESULT_E do_init(Kind kind, uint32_t caller, const YMRA_OS_REQ_OP &req, uintptr_t *value) {
  const KindInfo &info = kKinds[static_cast<int>(kind)];
  Entry a{};
  if (const auto rc = lookup(caller, req.handle, info.attr_magic, &a)) return rc;
  void *attr = a.fw;
  void *h = nullptr;
  YMRA_OS_RESULT_E rc;
  Entry obj{};
  obj.caller = caller;
  obj.magic = info.handle_magic;
  obj.app_cb = a.app_cb;
  obj.app_arg = a.app_arg;
  uint32_t token = 0;
  switch (kind) {
    case Kind::Sem: rc = ymra_os_sem_init(&h, &attr); break;
    case Kind::Mtx: rc = ymra_os_mtx_init(&h, &attr); break;
    case Kind::Ev: rc = ymra_os_ev_init(&h, &attr); break;
    case Kind::Q: rc = ymra_os_q_init(&h, &attr); break;
    case Kind::Tmr: {
      // The handle number is known before the timer exists, so the expiry
      // path can find the entry (and nothing once the entry is gone).
      obj.fw = nullptr;
      token = enlist(obj);
      if (!token) return YMRA_OS_ERR_NO_MEMORY;
      auto *ar = static_cast<AttrRecord *>(attr);
      ar->field[YMRA_OS_TMR_ATTR_ARG] = static_cast<uintptr_t>((static_cast<uint64_t>(caller) << 32) | token);
      rc = ymra_os_tmr_init(&h, &attr);
      if (rc != YMRA_OS_SUCCESS) {
        ar->field[YMRA_OS_TMR_ATTR_ARG] = 0;
        forget(caller, token);
        return rc;
      }
      break;
    }
    case Kind::Task: {
      rtos_module_instance *m = instance_of(caller);
      if (!m || !in_code(m, req.w1)) return YMRA_OS_ERR_NULL;
      if (a.app_stack) {
        const auto *ar = static_cast<const AttrRecord *>(attr);
        const uintptr_t size = ar->field[YMRA_OS_TASK_ATTR_STACK_SIZE];
        if (!size || !owns(m, a.app_stack, size) || a.app_stack < m->data_start) return YMRA_OS_ERR_NULL;
      }
      rc = task_create_module(&h, &attr, m, req.w1, req.w2, a.app_stack);
      break;
    }
    default: return YMRA_OS_ERR_MAGIC;
  }
  if (rc != YMRA_OS_SUCCESS) return rc;
  forget(caller, req.handle);  // the attribute record was consumed
  obj.fw = h;
  if (token) {
    obj.token = token;
    update(obj);
  } else {
    token = enlist(obj);
    if (!token) {
      destroy(obj.magic, h);
      return YMRA_OS_ERR_NO_MEMORY;
    }
  }
  *value = token;
  return YMRA_OS_SUCCESS;
}

YMRA_OS_RESULT_E do_deinit(Kind kind, uint32_t caller, const YMRA_OS_REQ_OP &req) {
  Entry e{};
  if (const auto rc = lookup(caller, req.handle, kKinds[static_cast<int>(kind)].handle_magic, &e)) return rc;
  const YMRA_OS_RESULT_E rc = destroy(e.magic, e.fw);
  if (rc == YMRA_OS_SUCCESS) forget(caller, req.handle);
  return rc;
}

YMRA_OS_RESULT_E do_queue_io(bool tx, uint32_t caller, const YMRA_OS_REQ_OP &req) {
  Entry e{};
  if (const auto rc = lookup(caller, req.handle, YMRA_OS_Q_MAGIC, &e)) return rc;
  const uint32_t bytes = ymra_os_q_msg_bytes(e.fw);
  if (bytes == 0 || bytes > kMaxMsgBytes) return YMRA_OS_ERR_MAGIC;
  const rtos_module_instance *m = instance_of(caller);
  uint32_t msg[kMaxMsgBytes / 4] = {};
  if (tx) {
    if (!copy_in(m, msg, req.w1, bytes)) return YMRA_OS_ERR_NULL;
    return ymra_os_q_tx(e.fw, msg, static_cast<uint32_t>(req.w2), req.w3 ? 1 : 0);
  }
  if (!owns(m, req.w1, bytes)) return YMRA_OS_ERR_NULL;
  const YMRA_OS_RESULT_E rc = ymra_os_q_rx(e.fw, msg, static_cast<uint32_t>(req.w2));
  if (rc == YMRA_OS_SUCCESS && !copy_out(m, req.w1, msg, bytes)) return YMRA_OS_ERR_NULL;
  return rc;
}

// An application's trace line: the text is copied out of its memory (up to
// its end or YMRA_OS_TRACE_TEXT_MAX characters, every byte checked) and
// traced under the application's name.
constexpr uint32_t kTraceLevelMax = 5;

YMRA_OS_RESULT_E do_trace(uint32_t caller, const YMRA_OS_REQ_OP &req, uintptr_t *value) {
  const auto cls = static_cast<uint32_t>(req.w2);
  const auto level = static_cast<uint32_t>(req.w3);
  if (cls >= TC_CLASS_COUNT || level < 1 || level > kTraceLevelMax) return YMRA_OS_ERR_MAGIC;
  const rtos_module_instance *m = instance_of(caller);
  char text[YMRA_OS_TRACE_TEXT_MAX + 1] = {};
  for (uint32_t i = 0; i < YMRA_OS_TRACE_TEXT_MAX; i++) {
    if (!owns(m, req.w1 + i, 1)) return YMRA_OS_ERR_NULL;
    const char c = *reinterpret_cast<const char *>(req.w1 + i);
    if (!c) break;
    text[i] = c;
  }
  const int32_t rc = ymra_trace_log(m && m->name ? m->name : "app", 0, cls, level, "%s", text);
  *value = rc == 0 ? 0 : 1;
  return YMRA_OS_SUCCESS;
}

// The application's arguments, through the lookup the application manager
// installed; an application it did not start has none ("").
ymra_os_args_lookup_fn g_args_lookup = nullptr;

YMRA_OS_RESULT_E do_args(uint32_t caller, const YMRA_OS_REQ_OP &req, uintptr_t *value) {
  const rtos_module_instance *m = instance_of(caller);
  const auto size = static_cast<uint32_t>(req.w2 > YMRA_OS_API_ARGS_MAX + 1 ? YMRA_OS_API_ARGS_MAX + 1 : req.w2);
  if (size == 0 || !owns(m, req.w1, size)) return YMRA_OS_ERR_NULL;
  char text[YMRA_OS_API_ARGS_MAX + 1] = {};
  const int32_t len = g_args_lookup && m ? g_args_lookup(m, text, size) : -1;
  const size_t n = len < 0 ? 0 : std::strlen(text);
  if (!copy_out(m, req.w1, text, n + 1)) return YMRA_OS_ERR_NULL;
  *value = len < 0 ? 0 : static_cast<uintptr_t>(len);
  return YMRA_OS_SUCCESS;
}

YMRA_OS_RESULT_E do_op(uint32_t sub, uint32_t caller, const YMRA_OS_REQ_OP &req, uintptr_t *value, bool *known) {
  Entry e{};
  *known = true;
  auto need = [&](uint32_t magic) { return lookup(caller, req.handle, magic, &e); };
  switch (sub) {
    case YMRA_OS_SUB_TASK_SLEEP: return ymra_os_taskSleep(static_cast<uint32_t>(req.w1));
    case YMRA_OS_SUB_MS2TICKS: *value = ymra_os_ms2ticks(static_cast<uint32_t>(req.w1)); return YMRA_OS_SUCCESS;
    case YMRA_OS_SUB_TRACE: return do_trace(caller, req, value);
    case YMRA_OS_SUB_TASK_ARGS: return do_args(caller, req, value);
    case YMRA_OS_SUB_SEM_GET:
      if (const auto rc = need(YMRA_OS_SEM_MAGIC)) return rc;
      return ymra_os_sem_get(e.fw, static_cast<uint32_t>(req.w1));
    case YMRA_OS_SUB_SEM_PUT:
      if (const auto rc = need(YMRA_OS_SEM_MAGIC)) return rc;
      return ymra_os_sem_put(e.fw);
    case YMRA_OS_SUB_MTX_GET:
      if (const auto rc = need(YMRA_OS_MTX_MAGIC)) return rc;
      return ymra_os_mtx_get(e.fw, static_cast<uint32_t>(req.w1));
    case YMRA_OS_SUB_MTX_PUT:
      if (const auto rc = need(YMRA_OS_MTX_MAGIC)) return rc;
      return ymra_os_mtx_put(e.fw);
    case YMRA_OS_SUB_EV_SET:
      if (const auto rc = need(YMRA_OS_EV_MAGIC)) return rc;
      return ymra_os_ev_set(e.fw, static_cast<uint32_t>(req.w1), static_cast<uint32_t>(req.w2));
    case YMRA_OS_SUB_EV_GET: {
      if (const auto rc = need(YMRA_OS_EV_MAGIC)) return rc;
      uint32_t got = 0;
      const auto rc = ymra_os_ev_get(e.fw, static_cast<uint32_t>(req.w1), static_cast<uint32_t>(req.w2), &got,
                                     static_cast<uint32_t>(req.w3));
      *value = got;
      return rc;
    }
    case YMRA_OS_SUB_Q_TX: return do_queue_io(true, caller, req);
    case YMRA_OS_SUB_Q_RX: return do_queue_io(false, caller, req);
    case YMRA_OS_SUB_MEM_INFO: {
      uint32_t v = 0;
      const auto rc = ymra_os_memGetInfo(static_cast<uint32_t>(req.w1), &v);
      *value = v;
      return rc;
    }
    case YMRA_OS_SUB_TMR_START:
      if (const auto rc = need(YMRA_OS_TMR_MAGIC)) return rc;
      return ymra_os_tmr_start(e.fw);
    case YMRA_OS_SUB_TMR_STOP:
      if (const auto rc = need(YMRA_OS_TMR_MAGIC)) return rc;
      return ymra_os_tmr_stop(e.fw);
    case YMRA_OS_SUB_TMR_GETATTR: {
      if (const auto rc = need(YMRA_OS_TMR_MAGIC)) return rc;
      const uint32_t item = static_cast<uint32_t>(req.w1);
      if (item == YMRA_OS_TMR_ATTR_CALLBACK) { *value = e.app_cb; return YMRA_OS_SUCCESS; }
      if (item == YMRA_OS_TMR_ATTR_ARG) { *value = e.app_arg; return YMRA_OS_SUCCESS; }
      // Names stay in the firmware; the application names its own timers.
      if (item == YMRA_OS_ATTR_NAME || item == YMRA_OS_ATTR_USER_NAME) return YMRA_OS_ERR_MAGIC;
      uint32_t v = 0;
      const auto rc = ymra_os_tmr_getAttrItem(e.fw, item, &v, 0);
      *value = v;
      return rc;
    }
    default: *known = false; return YMRA_OS_SUCCESS;
  }
}

bool kind_of(uint32_t sub, Kind *kind, uint32_t *offset) {
  struct Range { uint32_t base, count; Kind kind; };
  static constexpr Range kRanges[] = {
      {YMRA_OS_SUB_TASK_BASE, YMRA_OS_SUB_TASK_COUNT, Kind::Task}, {YMRA_OS_SUB_SEM_BASE, YMRA_OS_SUB_SEM_COUNT, Kind::Sem},
      {YMRA_OS_SUB_MTX_BASE, YMRA_OS_SUB_MTX_COUNT, Kind::Mtx},    {YMRA_OS_SUB_EV_BASE, YMRA_OS_SUB_EV_COUNT, Kind::Ev},
      {YMRA_OS_SUB_Q_BASE, YMRA_OS_SUB_Q_COUNT, Kind::Q},          {YMRA_OS_SUB_MEM_BASE, YMRA_OS_SUB_MEM_COUNT, Kind::Mem},
      {YMRA_OS_SUB_TMR_BASE, YMRA_OS_SUB_TMR_COUNT, Kind::Tmr}};
  for (const auto &r : kRanges) {
    if (sub >= r.base && sub < r.base + r.count) {
      *kind = r.kind;
      *offset = sub - r.base;
      return true;
    }
  }
  return false;
}

constexpr uint32_t kSetAttrOffset = 0, kInitOffset = 1, kDeinitOffset = 2;

}  // namespace
}  // namespace ymra_os

using namespace ymra_os;

extern "C" {

void ymra_os_set_caller_lookup(ymra_os_caller_lookup_fn fn) { g_lookup = fn; }
void ymra_os_set_args_lookup(ymra_os_args_lookup_fn fn) { g_args_lookup = fn; }

uint16_t ymra_os_param_size(uint32_t sub_id, uint32_t which) {
  Kind kind;
  uint32_t off;
  if (!kind_of(sub_id, &kind, &off)) return 0;
  if (which == 1) return sizeof(YMRA_OS_RSP);
  const bool attr = kind != Kind::Mem && off == kSetAttrOffset;
  return attr ? sizeof(YMRA_OS_REQ_ATTR) : sizeof(YMRA_OS_REQ_OP);
}

int32_t ymra_os_dispatcher(uint32_t sub_id, void *request, void *response, uint32_t caller) {
  Kind kind;
  uint32_t off;
  if (!kind_of(sub_id, &kind, &off)) return kUnknownSub;
  if (!request || !response) return kMissingRecord;
  auto *rsp = static_cast<YMRA_OS_RSP *>(response);
  uintptr_t value = 0;
  YMRA_OS_RESULT_E rc;
  if (kind != Kind::Mem && off == kSetAttrOffset) {
    YMRA_OS_REQ_ATTR req;
    std::memcpy(&req, request, sizeof req);
    rc = do_set_attr(kind, caller, req, &value);
  } else {
    YMRA_OS_REQ_OP req;
    std::memcpy(&req, request, sizeof req);
    if (kind != Kind::Mem && off == kInitOffset) {
      rc = do_init(kind, caller, req, &value);
    } else if (kind != Kind::Mem && off == kDeinitOffset) {
      rc = do_deinit(kind, caller, req);
    } else {
      bool known = false;
      rc = do_op(sub_id, caller, req, &value, &known);
      if (!known) return kUnknownSub;
    }
  }
  rsp->result = rc;
  rsp->value = value;
  return kDispatched;
}

uint32_t ymra_os_release_caller(uint32_t caller) {
  if (!g_entries) return 0;
  uint32_t released = 0;
  for (;;) {
    Entry *e = nullptr;
    ymra_LockList(g_entries);
    for (int i = 0; i < ymra_list_count(g_entries); i++) {
      auto *c = static_cast<Entry *>(ymra_list_getAt(g_entries, i));
      if (c->caller == caller) {
        e = static_cast<Entry *>(ymra_PullItemFromList(g_entries, i));
        break;
      }
    }
    ymra_UnlockList(g_entries);
    if (!e) break;
    if (e->fw) destroy(e->magic, e->fw);
    ymra_os_free(e);
    released++;
  }
  return released;
}

uint32_t ymra_os_caller_count(uint32_t caller) {
  if (!g_entries) return 0;
  uint32_t n = 0;
  ymra_LockList(g_entries);
  for (int i = 0; i < ymra_list_count(g_entries); i++)
    if (static_cast<Entry *>(ymra_list_getAt(g_entries, i))->caller == caller) n++;
  ymra_UnlockList(g_entries);
  return n;
}

}  // extern "C"
