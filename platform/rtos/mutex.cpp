// Mutexes: recursive ownership, hand-over to a waiter on release, and
// priority inheritance.
//
// Inheritance invariant: a thread's priority is the most urgent of its own
// (user_priority) and of every thread waiting on an inherit mutex it owns.
// recompute_priority restores the invariant for one thread and follows the
// chain when that thread itself waits on an inherit mutex, so a waiter at
// the end of a chain lifts every owner along it. Waiters of an inherit mutex
// are served most urgent first; of a plain mutex in FIFO order (unless
// rtos_mutex_prioritize moved one to the front).
//
// Owned mutexes of a thread: a null-terminated, doubly linked list through
// owned_next/owned_prev, headed by rtos_thread.owned_mutexes.
#include <algorithm>
#include <cstring>

#include "internal.h"

namespace rtos_internal {

namespace {

// A deadlock cycle of owners cannot make the chain walk loop for ever.
constexpr int kMaxChain = RTOS_MAX_PRIORITIES;

void own(rtos_mutex *m, rtos_thread *t) {
  m->owner = t;
  m->ownership_count = 1;
  m->original_priority = t->priority;
  m->owned_prev = nullptr;
  m->owned_next = t->owned_mutexes;
  if (t->owned_mutexes) t->owned_mutexes->owned_prev = m;
  t->owned_mutexes = m;
  t->owned_mutex_count++;
}

void disown(rtos_mutex *m) {
  rtos_thread *t = m->owner;
  if (m->owned_prev)
    m->owned_prev->owned_next = m->owned_next;
  else
    t->owned_mutexes = m->owned_next;
  if (m->owned_next) m->owned_next->owned_prev = m->owned_prev;
  m->owned_next = m->owned_prev = nullptr;
  t->owned_mutex_count--;
  m->owner = nullptr;
  m->ownership_count = 0;
}

// Releases m completely and hands it to the next waiter, if any.
void release(rtos_mutex *m) {
  rtos_thread *old = m->owner;
  disown(m);
  // A thread at its own priority inherits nothing, and giving up a mutex
  // cannot lift it: only a lifted owner needs its priority worked out again.
  if (old->priority != old->user_priority) recompute_priority(old);
  if (!m->susp_list) return;
  rtos_thread *w = m->inherit ? susp_most_urgent(m->susp_list) : m->susp_list;
  wake(w, RTOS_SUCCESS);
  own(m, w);
  if (m->inherit) recompute_priority(w);
}

bool valid(const rtos_mutex *m) { return valid_object(m, kMutexId); }

}  // namespace

void set_priority(rtos_thread *t, uint32_t p) {
  if (t->priority != p) {
    if (t->state == RTOS_READY) {
      ready_remove(t);
      t->priority = p;
      // The running thread keeps the CPU among its new equals.
      ready_insert(t, t == K.current);
    } else {
      t->priority = p;
    }
  }
  t->preempt_threshold = std::min(t->user_preempt_threshold, p);
}

void recompute_priority(rtos_thread *t) {
  for (int depth = 0; t && depth < kMaxChain; depth++) {
    uint32_t p = t->user_priority;
    for (rtos_mutex *m = t->owned_mutexes; m; m = m->owned_next) {
      if (!m->inherit || !m->susp_list) continue;
      rtos_thread *w = m->susp_list;
      do {
        p = std::min(p, w->priority);
        w = w->susp_next;
      } while (w != m->susp_list);
    }
    if (p == t->priority) return;
    set_priority(t, p);
    if (t->state != RTOS_MUTEX_SUSP) return;
    rtos_mutex *waited = static_cast<rtos_mutex *>(t->susp_object);
    if (!waited->inherit) return;
    t = waited->owner;
  }
}

void release_owned_mutexes(rtos_thread *t) {
  while (t->owned_mutexes) release(t->owned_mutexes);
}

}  // namespace rtos_internal

using namespace rtos_internal;

namespace {
// Owner of mutexes taken while the kernel initialises (before any thread
// runs): nothing can wait then, so a get either succeeds at once or is an
// error, and the init context releases what it took before scheduling.
rtos_thread g_init_owner;

rtos_status init_get(rtos_mutex *m, uint32_t wait_ticks) {
  if (!m->owner || m->owner == &g_init_owner) {
    m->owner = &g_init_owner;
    m->ownership_count++;
    return RTOS_SUCCESS;
  }
  return wait_ticks == RTOS_NO_WAIT ? RTOS_NOT_AVAILABLE : RTOS_WAIT_ERROR;
}

rtos_status init_put(rtos_mutex *m) {
  if (m->owner != &g_init_owner) return RTOS_NOT_OWNED;
  if (--m->ownership_count == 0) m->owner = nullptr;
  return RTOS_SUCCESS;
}
}  // namespace

extern "C" {

rtos_status rtos_mutex_create(rtos_mutex *m, const char *name, uint32_t inherit) {
  Caller c = caller();
  if (c == Caller::Outside || c == Caller::Isr) return RTOS_CALLER_ERROR;
  if (!m || already_created(K.mutexes, m)) return RTOS_MUTEX_ERROR;
  if (inherit > RTOS_INHERIT) return RTOS_INHERIT_ERROR;
  std::memset(m, 0, sizeof *m);
  m->name = name;
  m->inherit = inherit;
  m->id = kMutexId;
  created_add(K.mutexes, m);
  note_static_object(m);
  trace_created(kTraceMutex, m, name);
  return RTOS_SUCCESS;
}

rtos_status rtos_mutex_delete(rtos_mutex *m) {
  Caller c = caller();
  if (c == Caller::Outside || c == Caller::Isr) return RTOS_CALLER_ERROR;
  if (!valid(m)) return RTOS_MUTEX_ERROR;
  if (m->owner) {
    rtos_thread *o = m->owner;
    disown(m);
    recompute_priority(o);
  }
  wake_all(&m->susp_list, &m->susp_count, RTOS_DELETED);
  created_remove(K.mutexes, m);
  trace_deleted(m);
  m->id = 0;
  sched_point();
  return RTOS_SUCCESS;
}

rtos_status rtos_mutex_get(rtos_mutex *m, uint32_t wait_ticks) {
  Caller c = caller();
  if (c == Caller::Init) return valid(m) ? init_get(m, wait_ticks) : (rtos_status)RTOS_MUTEX_ERROR;
  if (c != Caller::Thread) return RTOS_CALLER_ERROR;  // ownership needs a thread
  if (!valid(m)) return RTOS_MUTEX_ERROR;
  rtos_thread *t = K.current;
  if (!m->owner) {
    own(m, t);
    if (m->inherit && m->susp_list) {
      recompute_priority(t);
      sched_point();
    } else {
      sched_point_quick();
    }
    return RTOS_SUCCESS;
  }
  if (m->owner == t) {
    m->ownership_count++;
    sched_point_quick();
    return RTOS_SUCCESS;
  }
  if (wait_ticks == RTOS_NO_WAIT) {
    sched_point();
    return RTOS_NOT_AVAILABLE;
  }
  return wait_on(RTOS_MUTEX_SUSP, m, &m->susp_list, &m->susp_count, wait_ticks, RTOS_NOT_AVAILABLE);
}

rtos_status rtos_mutex_put(rtos_mutex *m) {
  Caller c = caller();
  if (c == Caller::Init) return valid(m) ? init_put(m) : (rtos_status)RTOS_MUTEX_ERROR;
  if (c != Caller::Thread) return RTOS_CALLER_ERROR;
  if (!valid(m)) return RTOS_MUTEX_ERROR;
  if (m->owner != K.current) return RTOS_NOT_OWNED;
  rtos_thread *t = K.current;
  const uint32_t priority = t->priority;
  bool changed = false;
  if (--m->ownership_count == 0) {
    changed = m->susp_list != nullptr;  // a waiter takes it over
    release(m);
  }
  if (changed || t->priority != priority) sched_point();
  else sched_point_quick();
  return RTOS_SUCCESS;
}

rtos_status rtos_mutex_prioritize(rtos_mutex *m) {
  if (caller() == Caller::Outside) return RTOS_CALLER_ERROR;
  if (!valid(m)) return RTOS_MUTEX_ERROR;
  if (rtos_thread *w = susp_most_urgent(m->susp_list)) susp_to_front(&m->susp_list, w);
  return RTOS_SUCCESS;
}

}  // extern "C"
