// Kernel-layer threads: creation with a heap-owned stack, the active and
// exited thread lists, exit, stop and join, reaping by Idle, thread-local
// keys, sleeping, the counter-tick conversion, the kernel state queries and
// the thread-switch accounting.
//
// Ownership: zelt_thread_create allocates three blocks from the default heap
// (thread object, stack, list node). They stay allocated after the thread
// ends: the exit procedure only moves the node to the exited list and
// terminates the kernel thread; zelt_thread_reap_exited (run by Idle) deletes
// the kernel thread and frees stack, object and node, in that order. A
// handle therefore stays valid until Idle has run after the thread ended.
//
// Locking: both lists change only with interrupts masked (never held across
// a kernel call that may switch threads). The thread-local key table is
// guarded by its own mutex, created by zelt_thread_layer_init.
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "memheap.h"
#include "zelt_report.h"
#include "hw/hw.h"
#include "zelt.h"
#include "zelt_internal.h"
#include "zelt_boot.h"

namespace {

constexpr uint32_t kMaxPriority = 255;
constexpr uint32_t kCounterTicksHalfKernelTick = ZELT_TICKS_PER_KERNEL_TICK / 2;
constexpr uint32_t kTraceThreadSwitch = 6;    // trace event id of a switch record
constexpr uint32_t kTraceFilterSwitches = 1;  // filter bit that asks for them
constexpr uint32_t kTlsKeyMask = (1u << ZELT_TLS_KEYS) - 1u;

// {thread object, next, reserved}: 12 bytes on the chip, pointer-sized
// words here.
struct ThreadNode {
  zelt_thread_obj *thread;
  ThreadNode *next;
  uintptr_t reserved;
};

struct ThreadList {
  ThreadNode *head = nullptr;
  ThreadNode *tail = nullptr;
};

ThreadList g_active;
ThreadList g_exited;
// Threads that ended, or were left parked, during this boot: their control
// blocks may still be referenced by the parked host threads, so they are
// kept, never freed, until the boot ends. The blocks come from the boot's
// heap, which the next boot builds afresh: all three lists are dropped then.
ThreadList g_retired;
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  g_active = ThreadList{};
  g_exited = ThreadList{};
  g_retired = ThreadList{};
});

zelt_mutex_t g_key_mutex;
uint32_t g_key_bitmap;
void (*g_key_destructor[ZELT_TLS_KEYS])(void *);

uint64_t (*g_time_source)(void) = hw_clock_now;

// List primitives; callers hold interrupts masked.
void list_append(ThreadList &l, ThreadNode *n) {
  n->next = nullptr;
  if (l.tail) {
    l.tail->next = n;
  } else {
    l.head = n;
  }
  l.tail = n;
}

ThreadNode *list_unlink(ThreadList &l, const rtos_thread *t) {
  ThreadNode *prev = nullptr;
  for (ThreadNode *n = l.head; n; prev = n, n = n->next) {
    if (&n->thread->tcb != t) continue;
    (prev ? prev->next : l.head) = n->next;
    if (l.tail == n) l.tail = prev;
    n->next = nullptr;
    return n;
  }
  return nullptr;
}

bool list_contains(const ThreadList &l, const rtos_thread *t) {
  for (const ThreadNode *n = l.head; n; n = n->next) {
    if (&n->thread->tcb == t) return true;
  }
  return false;
}

bool is_active(const rtos_thread *t) {
  if (t == nullptr) return false;
  zelt::IrqMask irq;
  return list_contains(g_active, t);
}

// Exit callback recorded by zelt_thread_join: wakes the joiner unless it has
// itself ended (a joiner off the active list may already be freed).
void resume_joiner(zelt_thread_obj *t, int /*code*/) {
  rtos_thread *joiner = t->joiner;
  if (is_active(joiner)) rtos_thread_resume(joiner);
}

// Exit procedure: for the calling thread it does not return.
int exit_procedure(zelt_thread_obj *t) {
  {
    zelt::IrqMask irq;
    ThreadNode *n = list_unlink(g_active, &t->tcb);
    if (n == nullptr) return 0;
    list_append(g_exited, n);
  }
  if (t->joiner && t->exit_cb) t->exit_cb(t, 1);
  return static_cast<int>(rtos_thread_terminate(&t->tcb));
}

void thread_trampoline(uintptr_t input) {
  auto *t = reinterpret_cast<zelt_thread_obj *>(input);
  t->entry(t->arg);
  zelt_thread_exit();
}

void free_thread(zelt_thread_obj *t, void *stack, ThreadNode *n) {
  zelt_free(stack);
  zelt_free(t);
  zelt_free(n);
}

// Only the low word is converted, but a time-out beyond it waits the
// longest finite word (about 223 s) instead of what is left after
// wrapping: a 240 s wait ended after 16 s, 2^32 ticks at once.
uint32_t convert_ticks(uint64_t counter_ticks) {
  if (counter_ticks == 0xFFFFFFFFull) return RTOS_WAIT_FOREVER;
  const uint32_t low = counter_ticks > 0xFFFFFFFEull ? 0xFFFFFFFEu : static_cast<uint32_t>(counter_ticks);
  uint32_t ticks = low / ZELT_TICKS_PER_KERNEL_TICK;
  if (low % ZELT_TICKS_PER_KERNEL_TICK >= kCounterTicksHalfKernelTick) ++ticks;
  return ticks;
}

bool valid_key(zelt_tls_key_t key) { return key >= 0 && key < static_cast<int>(ZELT_TLS_KEYS); }

}  // namespace

// ---- time conversion and kernel state ------------------------------------

extern "C" uint32_t zelt_timetick_to_kernel_ticks(uint64_t counter_ticks) {
  return convert_ticks(counter_ticks);
}

extern "C" uint32_t zelt_timetick_to_kernel_ticks_nondeferrable(uint64_t counter_ticks) {
  const uint32_t ticks = convert_ticks(counter_ticks);
  return ticks == RTOS_WAIT_FOREVER ? ticks : (ticks | ZELT_NONDEFERRABLE_BIT);
}

extern "C" int zelt_in_isr_context(void) {
  const uint32_t state = rtos_system_state();
  if (state == 0 || state == RTOS_STATE_INITIALIZE_IN_PROGRESS ||
      state == RTOS_STATE_INITIALIZE_ALMOST_DONE) {
    return 0;
  }
  return rtos_interrupt_nesting() != 0 ? 1 : 0;
}

extern "C" int zelt_irq_masked(void) {
  const uint32_t state = rtos_system_state();
  if (state == RTOS_STATE_INITIALIZE_IN_PROGRESS || state == RTOS_STATE_INITIALIZE_ALMOST_DONE) {
    return 0;
  }
  // A read only: setting and restoring the posture would run a scheduling
  // pass on every mutex lock.
  return rtos_interrupt_posture() == RTOS_INT_DISABLE ? 1 : 0;
}

// ---- layer set-up --------------------------------------------------------

extern "C" void zelt_thread_layer_init(void) {
  {
    zelt::IrqMask irq;
    for (ThreadList *l : {&g_active, &g_exited}) {
      while (ThreadNode *n = l->head) {
        l->head = n->next;
        list_append(g_retired, n);
      }
      *l = ThreadList{};
    }
  }
  std::memset(&g_key_mutex, 0, sizeof g_key_mutex);
  zelt_pimutex_init(&g_key_mutex);
  g_key_bitmap = 0;
  std::memset(g_key_destructor, 0, sizeof g_key_destructor);
  rtos_thread_switch_hook_set(zelt_thread_switch_hook);
}

// ---- attributes ----------------------------------------------------------

extern "C" void zelt_thread_attr_init(zelt_thread_attr_t *a) {
  if (a == nullptr) return;
  std::memset(a, 0, sizeof *a);
  a->priority = 128;
}

extern "C" void zelt_thread_attr_set_name(zelt_thread_attr_t *a, const char *name) {
  if (a == nullptr) return;
  std::memset(a->name, 0, sizeof a->name);
  if (name != nullptr) memscpy(a->name, sizeof a->name, name, strnlen(name, sizeof a->name));
  a->name[ZELT_THREAD_NAME_SIZE - 1] = '\0';
}

extern "C" void zelt_thread_attr_set_priority(zelt_thread_attr_t *a, uint32_t priority) {
  if (a) a->priority = priority;
}

extern "C" void zelt_thread_attr_set_stack_size(zelt_thread_attr_t *a, uint32_t size) {
  if (a) a->stack_size = size;
}

// ---- life cycle ------------------------------------------------------------

extern "C" int zelt_thread_create(zelt_thread_t *handle, zelt_thread_attr_t *attr,
                                  void (*entry)(void *), void *arg) {
  if (handle == nullptr || attr == nullptr || entry == nullptr || attr->priority > kMaxPriority) {
    return ZELT_EINVALID;
  }
  auto *t = static_cast<zelt_thread_obj *>(zelt_calloc(1, sizeof(zelt_thread_obj)));
  if (t == nullptr) return ZELT_ENOMEM;
  // At least one byte, so that a zero stack size is not taken for no memory.
  void *stack = zelt_malloc(attr->stack_size ? attr->stack_size : 1);
  if (stack == nullptr) {
    zelt_free(t);
    return ZELT_ENOMEM;
  }
  attr->stack_addr = reinterpret_cast<uintptr_t>(stack);
  auto *node = static_cast<ThreadNode *>(zelt_calloc(1, sizeof(ThreadNode)));
  if (node == nullptr) {
    free_thread(t, stack, nullptr);
    return ZELT_ENOMEM;
  }
  t->entry = entry;
  t->arg = arg;
  memscpy(t->name, sizeof t->name, attr->name, sizeof attr->name);
  t->name[ZELT_THREAD_NAME_SIZE - 1] = '\0';
  t->joiner = nullptr;
  t->exit_cb = nullptr;
  t->stack = stack;
  node->thread = t;

  const rtos_status st = rtos_thread_create(&t->tcb, t->name, thread_trampoline,
                                            reinterpret_cast<uintptr_t>(t), stack,
                                            attr->stack_size, attr->priority, attr->priority,
                                            0, RTOS_DONT_START);
  if (st != RTOS_SUCCESS) {
    free_thread(t, stack, node);
    return ZELT_EFATAL;
  }
  {
    zelt::IrqMask irq;
    list_append(g_active, node);
  }
  // The handle is stored first: the new thread may run (and look at it)
  // inside the resume.
  *handle = t;
  if (rtos_thread_resume(&t->tcb) != RTOS_SUCCESS) {
    exit_procedure(t);
    *handle = nullptr;  // the object now belongs to the reaper
    return ZELT_EFATAL;
  }
  return ZELT_EOK;
}

extern "C" void zelt_thread_exit(void) {
  rtos_thread *self = rtos_thread_identify();
  if (self == nullptr) ZELT_FATAL_AT("zelt_thread", __LINE__, 0, 0, 0);
  exit_procedure(reinterpret_cast<zelt_thread_obj *>(self));
  // Not a thread of this layer (or the terminate did not take): end it in
  // the kernel anyway, and never run on.
  rtos_thread_terminate(self);
  for (;;) rtos_thread_suspend(self);
}

extern "C" int thread_exit_current(int status) {
  if (status != 0) return ZELT_EFAILED;
  zelt_thread_exit();
}

extern "C" int zelt_thread_stop(zelt_thread_t t) {
  if (t == nullptr) return 0;
  return exit_procedure(t);
}

extern "C" void zelt_thread_reap_exited(void) {
  for (;;) {
    ThreadNode *n = nullptr;
    {
      zelt::IrqMask irq;
      // Only threads the kernel has finished with can be deleted; one still
      // on its way out is left for the next pass.
      for (ThreadNode *c = g_exited.head; c; c = c->next) {
        const uint32_t state = c->thread->tcb.state;
        if (state == RTOS_COMPLETED || state == RTOS_TERMINATED) {
          n = list_unlink(g_exited, &c->thread->tcb);
          break;
        }
      }
    }
    if (n == nullptr) return;
    zelt_thread_obj *t = n->thread;
    void *stack = t->stack;
    rtos_thread_delete(&t->tcb);
    free_thread(t, stack, n);
  }
}

extern "C" uint32_t zelt_thread_active_count(void) {
  zelt::IrqMask irq;
  uint32_t count = 0;
  for (const ThreadNode *n = g_active.head; n; n = n->next) ++count;
  return count;
}

extern "C" int zelt_thread_join(zelt_thread_t t, int *status) {
  if (status) *status = 0;
  rtos_thread *self = rtos_thread_identify();
  // Only a thread of this layer can be woken by the exit procedure, and a
  // thread cannot wait for its own end.
  if (t == nullptr || self == nullptr || self == &t->tcb || !is_active(self)) return ZELT_EJOIN;
  // No other thread may run between recording the joiner and suspending,
  // or the target could end in between and its wake-up would be lost.
  uint32_t old_threshold = 0;
  if (rtos_thread_preemption_change(self, 0, &old_threshold) != RTOS_SUCCESS) return ZELT_EFATAL;
  int rc = ZELT_EOK;
  {
    zelt::IrqMask irq;
    if (!list_contains(g_active, &t->tcb) || t->joiner != nullptr) {
      rc = ZELT_EJOIN;
    } else {
      t->joiner = self;
      t->exit_cb = resume_joiner;
    }
  }
  if (rc == ZELT_EOK) {
    // A resume from elsewhere does not end the wait: the target must have
    // left the active list.
    while (is_active(&t->tcb)) {
      if (rtos_thread_suspend(self) != RTOS_SUCCESS) {
        rc = ZELT_EFATAL;
        break;
      }
    }
  }
  uint32_t ignored = 0;
  rtos_thread_preemption_change(self, old_threshold, &ignored);
  return rc;
}

// ---- queries and control ----------------------------------------------------

extern "C" zelt_thread_t zelt_thread_get_id(void) {
  return reinterpret_cast<zelt_thread_t>(rtos_thread_identify());
}

extern "C" int zelt_thread_get_priority(zelt_thread_t t) {
  if (t == nullptr) return ZELT_EINVALID;
  if (t->tcb.priority > kMaxPriority) return ZELT_EFAILED;
  return static_cast<int>(t->tcb.priority);
}

extern "C" int zelt_thread_get_current_priority(void) {
  rtos_thread *self = rtos_thread_identify();
  if (self == nullptr) return ZELT_EFAILED;
  return static_cast<int>(self->priority);
}

extern "C" int zelt_thread_set_priority(zelt_thread_t t, uint32_t priority) {
  if (t == nullptr || priority > kMaxPriority) return ZELT_EINVALID;
  uint32_t old = 0;
  return rtos_thread_priority_change(&t->tcb, priority, &old) == RTOS_SUCCESS ? ZELT_EOK
                                                                              : ZELT_EFATAL;
}

extern "C" int zelt_thread_get_name(char *buf, size_t size) {
  if (buf == nullptr) return ZELT_EINVALID;
  rtos_thread *self = rtos_thread_identify();
  if (self == nullptr || size == 0) return 0;
  const char *name = self->name ? self->name : "";
  const size_t len = std::strlen(name);
  // Always terminated: a name that does not fit keeps its first size - 1.
  const size_t n = len < size ? len : size - 1;
  memscpy(buf, size, name, n);
  buf[n] = '\0';
  return static_cast<int>(n);
}

extern "C" int zelt_thread_suspend(zelt_thread_t t) {
  if (t == nullptr) return ZELT_EINVALID;
  return rtos_thread_suspend(&t->tcb) == RTOS_SUCCESS ? ZELT_EOK : ZELT_EFATAL;
}

extern "C" int zelt_thread_resume(zelt_thread_t t) {
  if (t == nullptr) return ZELT_EINVALID;
  return rtos_thread_resume(&t->tcb) == RTOS_SUCCESS ? ZELT_EOK : ZELT_EFATAL;
}

extern "C" void zelt_sleep(uint32_t kernel_ticks) { rtos_thread_sleep(kernel_ticks); }

extern "C" void zelt_sleep_timetick(uint64_t counter_ticks) {
  rtos_thread_sleep(convert_ticks(counter_ticks));
}

extern "C" void zelt_sleep_timetick_nondeferrable(uint64_t counter_ticks) {
  rtos_thread_sleep(zelt::nondeferrable_wait_ticks(counter_ticks));
}

// ---- thread-local storage ---------------------------------------------------

extern "C" int zelt_tls_create_key(zelt_tls_key_t *key, void (*destructor)(void *)) {
  if (key == nullptr) return ZELT_EINVALID;
  if (zelt_pimutex_lock(&g_key_mutex) != RTOS_SUCCESS) return ZELT_EFATAL;
  int rc = ZELT_ENOKEY;
  const uint32_t free_keys = ~g_key_bitmap & kTlsKeyMask;
  if (free_keys != 0) {
    const int k = __builtin_ctz(free_keys);
    g_key_bitmap |= 1u << k;
    g_key_destructor[k] = destructor;
    *key = k;
    rc = ZELT_EOK;
  }
  zelt_pimutex_unlock(&g_key_mutex);
  return rc;
}

extern "C" int zelt_tls_delete_key(zelt_tls_key_t key) {
  if (!valid_key(key)) return ZELT_EINVALID;
  if (zelt_pimutex_lock(&g_key_mutex) != RTOS_SUCCESS) return ZELT_EFATAL;
  int rc = ZELT_EKEYUNUSED;
  if (g_key_bitmap & (1u << key)) {
    g_key_bitmap &= ~(1u << key);
    g_key_destructor[key] = nullptr;
    rc = ZELT_EOK;
  }
  zelt_pimutex_unlock(&g_key_mutex);
  return rc;
}

extern "C" int zelt_tls_set_specific(zelt_tls_key_t key, void *value) {
  if (!valid_key(key)) return ZELT_EINVALID;
  rtos_thread *self = rtos_thread_identify();
  if (self == nullptr) return ZELT_EFATAL;
  self->tls[key] = reinterpret_cast<uintptr_t>(value);
  return ZELT_EOK;
}

// A bad key or no current thread gives null: an error code cast to a
// pointer would be taken for a stored value.
extern "C" void *zelt_tls_get_specific(zelt_tls_key_t key) {
  if (!valid_key(key)) return nullptr;
  rtos_thread *self = rtos_thread_identify();
  if (self == nullptr) return nullptr;
  return reinterpret_cast<void *>(self->tls[key]);
}

extern "C" uintptr_t *zelt_tls_slot(zelt_tls_key_t key) {
  if (!valid_key(key)) return nullptr;
  rtos_thread *self = rtos_thread_identify();
  if (self == nullptr) return nullptr;
  return &self->tls[key];
}

// ---- thread-switch accounting --------------------------------------------

extern "C" void zelt_thread_switch_hook(rtos_thread *out, rtos_thread *in) {
  if (out == in) return;
  if (rtos_trace_enabled() && (rtos_trace_filter() & kTraceFilterSwitches)) {
    // The kernel stamps the context word and the 64-bit counter.
    rtos_trace_event(kTraceThreadSwitch, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(in)),
                     0, 0, 0);
  }
  uint64_t (*now_fn)(void) = g_time_source;
  if (now_fn == nullptr) return;
  const uint64_t now = now_fn();
  if (out && out->switch_in_time != 0) out->run_time_total += now - out->switch_in_time;
  if (in) in->switch_in_time = now;
}

extern "C" void zelt_thread_set_time_source(uint64_t (*now)(void)) { g_time_source = now; }

extern "C" void zelt_thread_runtime_reset(rtos_thread *t) {
  if (t == nullptr) return;
  t->switch_in_time = g_time_source ? g_time_source() : 0;
  t->run_time_total = 0;
}
