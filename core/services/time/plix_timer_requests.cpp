// Timer and time requests of application modules: module timer handles,
// per-module notification queues, the module-timer hook of the timer
// service's expiry path, and the counter requests.
//
// Ownership: a module timer (timer record from the heap) lives from create
// to delete; its handle entry is taken and released under the platform
// timer mutex. Notification queues come from the heap at queue create and
// are kept on one list with their owner's module id; queue nodes are
// allocated by the hook and freed by the wait. When a module stops, its
// timers are stopped and deleted and its handles released; its queues
// (and the nodes in them) are freed as well, so a module that is loaded
// again starts clean and no expiry can reach freed memory. A queue handle
// from a module is used only when it is on the list and the caller's own.
//
// Lock order: the platform timer mutex, then the timer service's mutex
// (inside the timer calls), then a queue's own mutex.
#include <cstring>

#include "memheap.h"
#include "msg.h"
#include "plix.h"
#include "plix_timer.h"
#include "queue.h"
#include "time_genoff.h"
#include "timer.h"
#include "timetick.h"
#include "zelt.h"
#include "zelt_boot.h"
#include "zelt_txm.h"

namespace {

constexpr int32_t kOk = 0, kFail = -1, kBadArg = -2, kNoMem = -3, kNotRunning = -4, kUnsupported = -8;
constexpr int32_t kDeleteNotRunning = -15;
constexpr uint32_t kQueueSignalBit = 1;
constexpr uint32_t kUnitLimit = 6;
constexpr uint32_t kFmtTimestamp = 16, kFmtMsec = 17, kFmtSecs = 18, kFmtJulian = 19;
constexpr uint32_t kTimeOfDayBytes = 16;
constexpr uint32_t kNotifyNone = 0, kNotifySignal = 1, kNotifyCallback = 2;
constexpr uint32_t kInvalidNotify = 0xFFu;

struct NotifyQueue {
  q_type q;
  zelt_signal_t sig;
  uint32_t mask;
  uint32_t owner;  // module id
  NotifyQueue *next;
};

struct NotifyNode {
  q_link_entry link;
  timer_t1_cb_type func1;
  timer_cb_data_type data;
};

struct FreeIndex {
  FreeIndex *next;
  uint32_t index;
};

struct HandleEntry {
  timer_type *timer;
  uint32_t module_id;
};

HandleEntry g_handles[PLIX_TIMER_HANDLES];
FreeIndex *g_free;
uint16_t g_next_unused;
NotifyQueue *g_queues;
bool g_hook_installed;
// The handles, the free list and the queues are one boot's (the list and
// the queues on its heap), as is the hook in the timer service.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  for (HandleEntry &e : g_handles) e = HandleEntry{};
  g_free = nullptr;
  g_next_unused = 0;
  g_queues = nullptr;
  g_hook_installed = false;
});

// Module memory as the SDK lays it out.
struct TimerAttr {
  uint32_t deferrable;
  uint8_t notify;
  uintptr_t sigs_func;
  uintptr_t mask_data;
};
struct StartArgs {
  uint64_t time;
  uint64_t reload;
  uint8_t unit;
};
struct QueryArgs {
  uint8_t op;
  uint8_t unit;
};

struct Caller {
  rtos_module_instance *inst = nullptr;
  uint32_t id = 0;
  bool module() const { return inst && inst != ZELT_KERNEL_MODULE; }
};

bool caller(Caller *c) { return caller_module_info_get(&c->id, &c->inst) == 0; }

class PlixLock {
 public:
  PlixLock() { zelt_pimutex_lock(timer_plix_mutex()); }
  ~PlixLock() { zelt_pimutex_unlock(timer_plix_mutex()); }
  PlixLock(const PlixLock &) = delete;
  PlixLock &operator=(const PlixLock &) = delete;
};

int copy_in(const Caller &c, void *dst, size_t n, uintptr_t src) {
  if (!src) return kBadArg;
  if (!c.module()) {
    std::memcpy(dst, reinterpret_cast<const void *>(src), n);
    return 0;
  }
  return zelt_copy_from_user_ext(c.inst, dst, n, reinterpret_cast<const void *>(src), n);
}

int copy_out(const Caller &c, uintptr_t dst, const void *src, size_t n) {
  if (!dst) return kBadArg;
  if (!c.module()) {
    std::memcpy(reinterpret_cast<void *>(dst), src, n);
    return 0;
  }
  return zelt_copy_to_user_ext(c.inst, reinterpret_cast<void *>(dst), n, src, n);
}

// A module's handle, or a kernel caller's timer record itself.
timer_type *resolve(const Caller &c, uintptr_t handle) {
  if (!c.module()) return reinterpret_cast<timer_type *>(handle);
  if (handle < PLIX_TIMER_HANDLE_BASE || handle >= PLIX_TIMER_HANDLE_BASE + PLIX_TIMER_HANDLES) return nullptr;
  PlixLock lock;
  const HandleEntry &e = g_handles[handle - PLIX_TIMER_HANDLE_BASE];
  return e.timer && e.module_id == c.id ? e.timer : nullptr;
}

NotifyQueue *queue_of(const Caller &c, uintptr_t q) {
  if (!q) return nullptr;
  for (NotifyQueue *n = g_queues; n; n = n->next)
    if (reinterpret_cast<uintptr_t>(n) == q && (!c.module() || n->owner == c.id)) return n;
  return nullptr;
}

void module_timer_hook(timer_type *t) {
  if (!t) return;
  if (t->notify_type & TIMER_NOTIFY_SIGNAL) {
    if (t->sigs_obj) zelt_signal_set(t->sigs_obj, t->sigs_mask);
  } else if (t->notify_type & TIMER_NOTIFY_FUNC1) {
    NotifyQueue *q = nullptr;
    for (NotifyQueue *n = g_queues; n; n = n->next)
      if (reinterpret_cast<uintptr_t>(n) == t->owner_id) q = n;
    if (!q) return;  // the queue went with its module
    auto *node = static_cast<NotifyNode *>(zelt_calloc(1, sizeof(NotifyNode)));
    if (!node) return;
    node->func1 = t->func1;
    node->data = t->data;
    q_put(&q->q, q_link(node, &node->link));
    zelt_signal_set(&q->sig, kQueueSignalBit);
  }
}

void ensure_hook() {
  if (g_hook_installed) return;
  timer_set_module_hook(module_timer_hook);
  g_hook_installed = true;
}

int take_index(uint32_t *index) {
  if (FreeIndex *f = g_free) {
    g_free = f->next;
    *index = f->index;
    zelt_free(f);
    return 0;
  }
  if (g_next_unused >= PLIX_TIMER_HANDLES) return -1;
  *index = g_next_unused++;
  return 0;
}

int give_index(uint32_t index) {
  auto *f = static_cast<FreeIndex *>(zelt_calloc(1, sizeof(FreeIndex)));
  if (!f) return -1;
  f->index = index;
  f->next = g_free;
  g_free = f;
  return 0;
}

int32_t create(const Caller &c, uintptr_t out, uintptr_t attr_addr, uintptr_t queue) {
  if (!out || !attr_addr || !queue) return kBadArg;
  TimerAttr attr{};
  if (copy_in(c, &attr, sizeof attr, attr_addr) != 0) return kBadArg;
  NotifyQueue *q = c.module() ? queue_of(c, queue) : nullptr;
  if (c.module() && !q) return kBadArg;
  uint32_t notify = kInvalidNotify;
  switch (attr.notify) {
    case kNotifyNone: notify = TIMER_NOTIFY_NONE; break;
    case kNotifySignal: notify = TIMER_NOTIFY_SIGNAL; break;
    case kNotifyCallback: notify = TIMER_NOTIFY_FUNC1; break;
    default: return kBadArg;
  }
  // A module's signal object must be its own memory; its callback its code.
  if (c.module() && notify == TIMER_NOTIFY_SIGNAL &&
      (attr.sigs_func < c.inst->code_start || attr.sigs_func > c.inst->data_end))
    return kBadArg;
  if (c.module() && notify == TIMER_NOTIFY_FUNC1 &&
      (attr.sigs_func < c.inst->code_start || attr.sigs_func > c.inst->code_end))
    return kBadArg;
  auto *t = static_cast<timer_type *>(zelt_calloc(1, sizeof(timer_type)));
  if (!t) return kNoMem;
  if (c.module()) {
    t->owner_id = reinterpret_cast<uintptr_t>(q);
    t->owner_marker = TIMER_MODULE_OWNER_MARKER;
  }
  timer_group_type *group = attr.deferrable == 1 ? &timer_default_group : &timer_non_defer_group;
  if (timer_def_osal(t, group, notify, reinterpret_cast<void *>(attr.sigs_func), attr.mask_data) != TE_SUCCESS) {
    zelt_free(t);
    return kFail;
  }
  if (!c.module()) {
    const uintptr_t rec = reinterpret_cast<uintptr_t>(t);
    std::memcpy(reinterpret_cast<void *>(out), &rec, sizeof rec);
    return kOk;
  }
  ensure_hook();
  uint32_t index = 0;
  {
    PlixLock lock;
    if (take_index(&index) != 0) {
      timer_undef(t);
      zelt_free(t);
      return kFail;
    }
    g_handles[index] = HandleEntry{t, c.id};
  }
  const uint32_t handle = PLIX_TIMER_HANDLE_BASE + index;
  if (copy_out(c, out, &handle, sizeof handle) != 0) {
    PlixLock lock;
    g_handles[index] = HandleEntry{};
    give_index(index);
    timer_undef(t);
    zelt_free(t);
    return kFail;
  }
  return kOk;
}

int32_t remove_timer(const Caller &c, uintptr_t handle) {
  timer_type *t = resolve(c, handle);
  if (!t) return kFail;
  const bool running = timer_get_expiry(t) != 0;
  if (timer_undef(t) != TE_SUCCESS && running) return kFail;
  int32_t rc = running ? kOk : kDeleteNotRunning;
  if (c.module()) {
    PlixLock lock;
    const uint32_t index = (uint32_t)(handle - PLIX_TIMER_HANDLE_BASE);
    g_handles[index] = HandleEntry{};
    if (give_index(index) != 0) rc = kFail;
  }
  zelt_free(t);
  return rc;
}

int32_t query(const Caller &c, uintptr_t handle, uintptr_t args, uintptr_t out) {
  timer_type *t = resolve(c, handle);
  if (!t || !args || !out) return t ? kBadArg : kFail;
  QueryArgs q{};
  if (copy_in(c, &q, sizeof q, args) != 0) return kBadArg;
  uint64_t value = 0;
  int32_t rc = kOk;
  const uint64_t expiry = timer_get_expiry(t);
  if (expiry == 0) {
    rc = kNotRunning;
  } else if (q.op == 0) {
    value = expiry;
  } else if (q.op == 1) {
    // The armed duration: what is left plus what has run since arming is
    // not kept by the service, so the remaining time stands for it.
    value = timer_get_64(t, q.unit);
  } else if (q.op == 2) {
    value = timer_get_64(t, q.unit);
  } else {
    rc = kUnsupported;
  }
  if (copy_out(c, out, &value, sizeof value) != 0) return kFail;
  return rc;
}

int32_t time_of_day(const Caller &c, uint32_t format, uintptr_t out) {
  if (!out) return kBadArg;
  uint8_t buf[kTimeOfDayBytes] = {};
  const uint32_t base = time_genoff_offset(1) != 0 ? 1 : 2;
  switch (format) {
    case kFmtTimestamp: time_genoff_get(base, buf, TIME_FMT_TIMESTAMP); break;
    case kFmtMsec: time_genoff_get(base, buf, TIME_FMT_MSEC); break;
    case kFmtSecs: time_genoff_get(base, buf, TIME_FMT_SECS); break;
    case kFmtJulian: time_genoff_get(base, buf, TIME_FMT_JULIAN); break;
    default: return kBadArg;
  }
  return copy_out(c, out, buf, sizeof buf) == 0 ? kOk : kFail;
}

int32_t wait(const Caller &c, uintptr_t queue, uintptr_t out) {
  if (!queue || !out) return kBadArg;
  NotifyQueue *q = queue_of(c, queue);
  if (!q) return kBadArg;
  if (q_cnt(&q->q) == 0) {
    zelt_signal_wait(&q->sig, kQueueSignalBit, ZELT_SIGNAL_ANY);
    // The module may have been stopped during the wait and its queue freed.
    if (!queue_of(c, queue)) return kFail;
  }
  zelt_signal_clear(&q->sig, kQueueSignalBit);
  auto *node = static_cast<NotifyNode *>(q_get(&q->q));
  if (!node) return kFail;
  const uintptr_t pair[2] = {reinterpret_cast<uintptr_t>(node->func1), node->data};
  zelt_free(node);
  return copy_out(c, out, pair, sizeof pair) == 0 ? kOk : kFail;
}

int32_t queue_create(const Caller &c, uintptr_t out) {
  if (!out) return kBadArg;
  auto *q = static_cast<NotifyQueue *>(zelt_calloc(1, sizeof(NotifyQueue)));
  if (!q) return kNoMem;
  q_init(&q->q);
  zelt_signal_init(&q->sig);
  q->mask = kQueueSignalBit;
  q->owner = c.id;
  const uintptr_t addr = reinterpret_cast<uintptr_t>(q);
  if (copy_out(c, out, &addr, sizeof addr) != 0) {
    zelt_signal_destroy(&q->sig);
    q_destroy(&q->q);
    zelt_free(q);
    return kFail;
  }
  q->next = g_queues;
  g_queues = q;
  return kOk;
}

}  // namespace

extern "C" {

namespace {
// A stopped module's timers and queues (module-stop hook).
void release_stopped_module(rtos_module_instance *m) {
  uint32_t id = 0;
  if (zelt_module_get_id(m, &id) == 0) plix_timer_release_module(id);
}
}  // namespace

int32_t plix_timer_handler(uint32_t request, uintptr_t p0, uintptr_t p1, uintptr_t a0, uintptr_t a1, uintptr_t,
                           uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t) {
  Caller c;
  if (!caller(&c)) return kFail;
  const uintptr_t w0 = p0, w1 = p1, w2 = a0, w3 = a1;
  switch (request) {
    case 0x100FA: return create(c, w0, w1, w2);
    case 0x100FB: {
      timer_type *t = resolve(c, w0);
      if (!t) return kFail;
      StartArgs s{};
      if (copy_in(c, &s, sizeof s, w1) != 0) return kBadArg;
      if (s.unit >= kUnitLimit) return kBadArg;
      return timer_set_64(t, s.time, s.reload, s.unit) == TE_SUCCESS ? kOk : kFail;
    }
    case 0x100FC: {
      timer_type *t = resolve(c, w0);
      if (!t) return kFail;
      return timer_stop(t, TIME_UNIT_TICK, nullptr) == TE_SUCCESS ? kOk : kFail;
    }
    case 0x100FD: return remove_timer(c, w0);
    case 0x100FE: return query(c, w0, w1, w2);
    case 0x100FF: {
      const uint32_t unit = (uint32_t)(w2 & 0xFF);
      if (unit >= kUnitLimit) return kBadArg;
      timer_sleep(((uint64_t)(uint32_t)w0 << 32) | (uint32_t)w1, unit, (int)(w3 != 0));
      return kOk;
    }
    case 0x10100: return time_of_day(c, (uint32_t)(w0 & 0xFF), w1);
    case 0x10101: return wait(c, w0, w1);
    case 0x10102: return queue_create(c, w0);
    default: return kFail;
  }
}

int32_t time_module_request_handler(uint32_t request, uintptr_t p0, uintptr_t p1, uintptr_t a0, uintptr_t a1,
                                    uintptr_t a2, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t,
                                    uintptr_t) {
  Caller c;
  if (!caller(&c)) return kFail;
  if (!p0 || !p1) return kFail;
  const uint64_t input = ((uint64_t)(uint32_t)a1 << 32) | (uint32_t)a0;
  const uint32_t unit = (uint32_t)(a2 & 0xFF);
  uint64_t value = ~0ull;
  int32_t rc = kOk;
  switch (request) {
    case 0x1045C: value = timetick_get(); break;
    // A zero input converts to zero; the whole value is tested, so an input
    // that is a multiple of 2^32 still converts.
    case 0x1045D: value = input == 0 ? 0 : zelt_time_to_ticks(input, unit); break;
    case 0x1045E: value = input == 0 ? 0 : timetick_to_unit(input, unit); break;
    default: rc = kFail; break;
  }
  const uint32_t hi = (uint32_t)(value >> 32), lo = (uint32_t)value;
  if (copy_out(c, p0, &hi, sizeof hi) != 0 || copy_out(c, p1, &lo, sizeof lo) != 0) return kFail;
  return rc;
}

int plix_timer_requests_register(void) {
  int rc = plix_family_register(PLIX_TIMER_FIRST, plix_timer_handler);
  if (plix_family_register(PLIX_TIMETICK_FIRST, time_module_request_handler) != 0) rc = -1;
  if (zelt_module_stopped_hook_add(release_stopped_module) != 0) rc = -1;
  return rc;
}

void plix_timer_release_module(uint32_t module_id) {
  timer_type *mine[PLIX_TIMER_HANDLES];
  uint32_t n = 0;
  {
    PlixLock lock;
    for (uint32_t i = 0; i < PLIX_TIMER_HANDLES; i++)
      if (g_handles[i].timer && g_handles[i].module_id == module_id) {
        mine[n++] = g_handles[i].timer;
        g_handles[i] = HandleEntry{};
        give_index(i);
      }
  }
  for (uint32_t i = 0; i < n; i++) {
    timer_undef(mine[i]);
    zelt_free(mine[i]);
  }
  for (NotifyQueue **at = &g_queues; *at;) {
    NotifyQueue *q = *at;
    if (q->owner != module_id) {
      at = &q->next;
      continue;
    }
    *at = q->next;
    while (void *node = q_get(&q->q)) zelt_free(node);
    zelt_signal_destroy(&q->sig);
    q_destroy(&q->q);
    zelt_free(q);
  }
}

uint32_t plix_timer_handles_used(void) {
  uint32_t n = 0;
  for (const HandleEntry &e : g_handles) n += e.timer ? 1 : 0;
  return n;
}

uint32_t plix_timer_queues_live(void) {
  uint32_t n = 0;
  for (NotifyQueue *q = g_queues; q; q = q->next) n++;
  return n;
}

}  // extern "C"
