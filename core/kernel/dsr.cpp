// Deferred service routines: the two class queues and their worker pools.
//
// Ownership: pool records, worker arrays and DSR objects come from the
// default heap; the pools live for the whole run, a DSR until
// dsr_object_destroy.
//
// Protection: the interrupt-level queue is guarded by masking interrupts
// (interrupt handlers enqueue), the work-loop queue by the framework mutex.
// A worker's busy flag and the rotating index are read and written under
// the same protection as their class's queue. Callbacks run with nothing
// held.
#include <cstdio>

#include "dsr.h"
#include "memheap.h"
#include "rcinit.h"
#include "zelt_boot.h"
#include "zelt.h"
#include "zelt_internal.h"
#include "zelt_report.h"

namespace {

#define DSR_FATAL(line, p1, p2) ZELT_FATAL_AT("dsr_framework", line, (uintptr_t)(p1), (uintptr_t)(p2), 0)

constexpr uint32_t kPriorityLimit = 3;
constexpr uint32_t kDefaultStackBytes = 2048;
constexpr uint32_t kIsrDefaultPriority = 4;
constexpr uint32_t kWorkloopDefaultPriority = 147;

struct Pool;

struct Worker {
  zelt_thread_attr_t attr;
  zelt_thread_t thread;
  volatile uint8_t busy;
  uint32_t index;
  uint32_t dsr_class;
  Pool *pool;
};

struct Pool {
  zelt_signal_t signal;  // one event bit per worker
  Worker *workers;
  uint32_t count;
  uint32_t rotating;
};

struct ClassState {
  Pool *pool;
  dsr_obj *head;
};

ClassState g_class[2];
zelt_mutex_t g_mutex;
volatile bool g_initialised;

// The worker pools and their threads belong to one boot (heap blocks and
// threads of that kernel run): the next boot's dsr_init starts them anew.
void reset_for_boot() {
  for (auto &c : g_class) c = ClassState{};
  g_mutex = zelt_mutex_t{};
  g_initialised = false;
}
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add(reset_for_boot);

// The class's protection as a scope: interrupts masked, or the mutex.
class Guard {
 public:
  explicit Guard(uint32_t cls) : cls_(cls) {
    if (cls_ == DSR_CLASS_ISR) posture_ = rtos_interrupt_control(RTOS_INT_DISABLE);
    else zelt_pimutex_lock(&g_mutex);
  }
  ~Guard() {
    if (cls_ == DSR_CLASS_ISR) rtos_interrupt_control(posture_);
    else zelt_pimutex_unlock(&g_mutex);
  }
  Guard(const Guard &) = delete;
  Guard &operator=(const Guard &) = delete;

 private:
  uint32_t cls_;
  uint32_t posture_ = 0;
};

dsr_obj *take_head(uint32_t cls) {
  Guard g(cls);
  dsr_obj *d = g_class[cls].head;
  if (d) {
    g_class[cls].head = d->next;
    d->next = nullptr;
    d->pending = 0;
  }
  return d;
}

void worker_main(void *arg) {
  auto *w = static_cast<Worker *>(arg);
  const uint32_t bit = 1u << w->index;
  for (;;) {
    w->busy = 0;
    zelt_signal_wait(&w->pool->signal, bit, ZELT_SIGNAL_ALL | ZELT_SIGNAL_CLEAR);
    w->busy = 1;
    while (dsr_obj *d = take_head(w->dsr_class)) d->callback(d, d->context, d->payload);
  }
}

// Under the class's protection: the first idle worker (which becomes the
// rotating index), or with all busy the one at the rotating index.
Worker *pick_worker(Pool *p) {
  for (uint32_t i = 0; i < p->count; i++) {
    if (!p->workers[i].busy) {
      p->rotating = i;
      return &p->workers[i];
    }
  }
  Worker *w = &p->workers[p->rotating];
  p->rotating = (p->rotating + 1) % p->count;
  return w;
}

struct PoolSpec {
  uint32_t cls;
  uint32_t count;
  const char *name_fmt;
  uint32_t default_priority;
  uint32_t line_pool, line_workers, line_thread;
};

constexpr PoolSpec kIsrPool{DSR_CLASS_ISR, DSR_ISR_WORKERS, "DSR_ISR_%d", kIsrDefaultPriority,
                            293, 299, 340};
constexpr PoolSpec kWorkloopPool{DSR_CLASS_WORKLOOP, DSR_WORKLOOP_WORKERS, "DSR_WORKLOOP_%d",
                                 kWorkloopDefaultPriority, 390, 396, 438};

void start_pool(const PoolSpec &s) {
  auto *pool = static_cast<Pool *>(zelt_calloc(1, sizeof(Pool)));
  if (!pool) DSR_FATAL(s.line_pool, s.cls, 0);
  pool->workers = static_cast<Worker *>(zelt_calloc(s.count, sizeof(Worker)));
  if (!pool->workers) DSR_FATAL(s.line_workers, s.cls, 0);
  pool->count = s.count;
  zelt_signal_init(&pool->signal);
  g_class[s.cls].pool = pool;
  for (uint32_t i = 0; i < s.count; i++) {
    Worker &w = pool->workers[i];
    w.index = i;
    w.dsr_class = s.cls;
    w.pool = pool;
    w.busy = 1;  // until it waits for its bit
    char name[ZELT_THREAD_NAME_SIZE];
    std::snprintf(name, sizeof name, s.name_fmt, static_cast<int>(i));
    // The start-up table holds the numbers (its look-up ignores case).
    const int16_t prio = rcinit_lookup_prio(name);
    const uint32_t stack = rcinit_lookup_stksz(name);
    zelt_thread_attr_init(&w.attr);
    zelt_thread_attr_set_name(&w.attr, name);
    zelt_thread_attr_set_priority(&w.attr, prio > 0 ? static_cast<uint32_t>(prio) : s.default_priority);
    zelt_thread_attr_set_stack_size(&w.attr, stack ? stack : kDefaultStackBytes);
    if (zelt_thread_create(&w.thread, &w.attr, worker_main, &w) != ZELT_EOK)
      DSR_FATAL(s.line_thread, s.cls, i);
  }
}

}  // namespace

extern "C" void dsr_init(void) {
  if (g_initialised) return;
  zelt_pimutex_init(&g_mutex);
  start_pool(kIsrPool);
  start_pool(kWorkloopPool);
  g_initialised = true;
}

extern "C" int dsr_create(dsr_obj **dsr, dsr_callback_t callback, uintptr_t context,
                          uint32_t priority, uint32_t dsr_class) {
  if (!dsr || !callback || priority >= kPriorityLimit ||
      (dsr_class != DSR_CLASS_ISR && dsr_class != DSR_CLASS_WORKLOOP))
    return 0;
  auto *d = static_cast<dsr_obj *>(zelt_calloc(1, sizeof(dsr_obj)));
  if (!d) return 0;
  d->callback = callback;
  d->context = context;
  d->priority = static_cast<uint8_t>(priority);
  d->dsr_class = static_cast<uint8_t>(dsr_class);
  *dsr = d;
  return 1;
}

extern "C" int dsr_enqueue(dsr_obj *dsr, uintptr_t payload) {
  if (!g_initialised || !dsr) return 0;
  const uint32_t cls = dsr->dsr_class;
  if (cls != DSR_CLASS_ISR && cls != DSR_CLASS_WORKLOOP) DSR_FATAL(737, dsr, cls);
  Worker *w;
  {
    Guard g(cls);
    if (dsr->pending) return 0;
    dsr->payload = payload;
    dsr->pending = 1;
    dsr_obj **link = &g_class[cls].head;
    while (*link && (*link)->priority >= dsr->priority) link = &(*link)->next;
    dsr->next = *link;
    *link = dsr;
    w = pick_worker(g_class[cls].pool);
  }
  zelt_signal_set(&w->pool->signal, 1u << w->index);
  return 1;
}

extern "C" int dsr_object_destroy(dsr_obj *dsr) {
  if (!dsr) return 0;
  const uint32_t cls = dsr->dsr_class;
  if (cls != DSR_CLASS_ISR && cls != DSR_CLASS_WORKLOOP) DSR_FATAL(680, dsr, cls);
  if (g_initialised) {
    Guard g(cls);
    if (dsr->pending) {
      dsr_obj **link = &g_class[cls].head;
      while (*link && *link != dsr) link = &(*link)->next;
      if (!*link) DSR_FATAL(230, dsr, cls);
      *link = dsr->next;
      dsr->next = nullptr;
      dsr->pending = 0;
    }
  }
  zelt_free(dsr);
  return 1;
}

extern "C" uint32_t dsr_worker_signals(uint32_t dsr_class) {
  if (!g_initialised || dsr_class > DSR_CLASS_WORKLOOP) return 0;
  return zelt_signal_get(&g_class[dsr_class].pool->signal);
}
