// CoreObjectQueue: work queues whose items are handled on the kernel's
// work-loop routines. Each worker owns one routine object, so a busy worker
// is never handed a second item; a post takes the first free worker and
// adds a batch of ten when none is free. Idle workers above the first ten
// are let go one by one as they finish.
//
// Locks: the worker-list mutex guards the workers of every queue; the
// handler mutex serialises the handlers of all queues (one item of any
// queue at a time). Both are kernel mutexes, never skipped in lockless
// mode. The handler runs with only the handler mutex held.
#include <cstring>

#include "CoreUtils.h"
#include "dsr.h"
#include "err.h"
#include "memheap.h"
#include "zelt.h"

struct CoreWorker {
  CoreWorker *next, *prev;
  CoreObjectQueue *queue;
  dsr_obj *dsr;
  bool busy;
};

struct CoreObjectQueue {
  CoreWorker *first, *last;
  uint32_t created, count, free, destroyed;
  CoreObjectQueueHandler handler;
};

namespace {

struct Wrapper {
  CoreWorker *worker;
  void *item;
};

zelt_lazy_pimutex g_list_mutex;
zelt_lazy_pimutex g_handler_mutex;

void worker_routine(dsr_obj *, uintptr_t, uintptr_t payload);

// Appends n new workers to the queue (worker-list mutex held).
void create_workers(CoreObjectQueue *q, uint32_t n) {
  if (n == 0) ERR_FATAL_AT("CoreObjectQueue", __LINE__, 0, 0, 0);
  CoreWorker *head = nullptr, *tail = nullptr;
  uint32_t made = 0;
  for (uint32_t i = 0; i < n; i++) {
    auto *w = static_cast<CoreWorker *>(zelt_calloc(1, sizeof(CoreWorker)));
    if (!w) ERR_FATAL_AT("CoreObjectQueue", __LINE__, i, 0, 0);
    w->queue = q;
    if (!dsr_create(&w->dsr, worker_routine, reinterpret_cast<uintptr_t>(w), DSR_PRIORITY_MEDIUM,
                    DSR_CLASS_WORKLOOP)) {
      zelt_free(w);
      if (i == 0) ERR_FATAL_AT("CoreObjectQueue", __LINE__, 0, 0, 0);
      break;  // keep what was made
    }
    w->prev = tail;
    if (tail) tail->next = w; else head = w;
    tail = w;
    made++;
  }
  if (q->last) {
    q->last->next = head;
    head->prev = q->last;
  } else {
    q->first = head;
  }
  q->last = tail;
  q->created += made;
  q->count += made;
  q->free += made;
}

CoreWorker *pick_worker(CoreObjectQueue *q) {
  zelt_pimutex_guard g(g_list_mutex.get());
  CoreWorker *w = q->first;
  while (w && w->busy) w = w->next;
  if (!w) {
    CoreWorker *old_last = q->last;
    create_workers(q, CORE_QUEUE_WORKER_BATCH);
    w = old_last ? old_last->next : q->first;
  }
  w->busy = true;
  q->free--;
  return w;
}

void worker_routine(dsr_obj *, uintptr_t, uintptr_t payload) {
  auto *wrap = reinterpret_cast<Wrapper *>(payload);
  if (!wrap || !wrap->worker || !wrap->worker->queue || !wrap->worker->queue->handler)
    ERR_FATAL_AT("CoreObjectQueue", __LINE__, 0, 0, 0);
  zelt_pimutex_guard hg(g_handler_mutex.get());
  CoreWorker *w = wrap->worker;
  CoreObjectQueue *q = w->queue;
  if (q->handler(wrap->item) != 0) ERR_FATAL_AT("CoreObjectQueue", __LINE__, 0, 0, 0);
  dsr_obj *retire = nullptr;
  {
    zelt_pimutex_guard g(g_list_mutex.get());
    if (q->count <= CORE_QUEUE_WORKER_BATCH || q->free < CORE_QUEUE_WORKER_BATCH) {
      w->busy = false;
      q->free++;
    } else {
      if (w->prev) w->prev->next = w->next; else q->first = w->next;
      if (w->next) w->next->prev = w->prev; else q->last = w->prev;
      q->count--;
      q->destroyed++;
      retire = w->dsr;
      zelt_free(w);
    }
  }
  zelt_free(wrap->item);
  zelt_free(wrap);
  // The routine object is the one running: it is destroyed after its
  // callback's last use of it (the kernel does not touch it on return).
  if (retire && !dsr_object_destroy(retire)) ERR_FATAL_AT("CoreObjectQueue", __LINE__, 0, 0, 0);
}

}  // namespace

extern "C" {

void CoreObjectQueue_Create(CoreObjectQueue **out, CoreObjectQueueHandler handler) {
  auto *q = static_cast<CoreObjectQueue *>(zelt_calloc(1, sizeof(CoreObjectQueue)));
  if (!q || !out) ERR_FATAL_AT("CoreObjectQueue", __LINE__, 0, 0, 0);
  {
    zelt_pimutex_guard g(g_list_mutex.get());
    create_workers(q, CORE_QUEUE_WORKER_BATCH);
  }
  q->handler = handler;
  *out = q;
}

int CoreObjectQueue_Post(CoreObjectQueue *q, void *item) {
  if (!q) ERR_FATAL_AT("CoreObjectQueue", __LINE__, 0, 0, 0);
  auto *wrap = static_cast<Wrapper *>(zelt_malloc(sizeof(Wrapper)));
  if (!wrap) ERR_FATAL_AT("CoreObjectQueue", __LINE__, 0, 0, 0);
  CoreWorker *w = pick_worker(q);
  wrap->worker = w;
  wrap->item = item;
  if (!dsr_enqueue(w->dsr, reinterpret_cast<uintptr_t>(wrap))) {
    zelt_pimutex_guard g(g_list_mutex.get());
    w->busy = false;
    q->free++;
    zelt_free(wrap);
    return -1;
  }
  return 0;
}

void CoreObjectQueue_Counts(const CoreObjectQueue *q, uint32_t out[4]) {
  zelt_pimutex_guard g(g_list_mutex.get());
  out[0] = q->created;
  out[1] = q->count;
  out[2] = q->free;
  out[3] = q->destroyed;
}

}  // extern "C"
