// Waiting: suspension lists, blocking the running thread and ending waits.
//
// A waiting thread is linked into its object's suspension list (circular,
// doubly linked through susp_next/susp_prev, FIFO) and, for a bounded wait,
// its Host's timeout timer is on the wheel. Whoever ends the wait (a waker,
// the timeout, wait-abort, terminate, delete of the object) unlinks both;
// the thread then reads its result from susp_status when it runs again.
#include "internal.h"

namespace rtos_internal {

void susp_append(rtos_thread **list, rtos_thread *t) {
  rtos_thread *head = *list;
  if (!head) {
    t->susp_next = t->susp_prev = t;
    *list = t;
    return;
  }
  t->susp_prev = head->susp_prev;
  t->susp_next = head;
  head->susp_prev->susp_next = t;
  head->susp_prev = t;
}

void susp_remove(rtos_thread **list, rtos_thread *t) {
  if (t->susp_next == t) {
    *list = nullptr;
  } else {
    t->susp_prev->susp_next = t->susp_next;
    t->susp_next->susp_prev = t->susp_prev;
    if (*list == t) *list = t->susp_next;
  }
  t->susp_next = t->susp_prev = nullptr;
}

void susp_to_front(rtos_thread **list, rtos_thread *t) {
  if (*list == t) return;
  susp_remove(list, t);
  susp_append(list, t);
  *list = t;  // the list is circular: the appended tail becomes the head
}

// The first waiter of the lowest priority number (FIFO among equals).
rtos_thread *susp_most_urgent(rtos_thread *list) {
  if (!list) return nullptr;
  rtos_thread *best = list;
  for (rtos_thread *w = list->susp_next; w != list; w = w->susp_next)
    if (w->priority < best->priority) best = w;
  return best;
}

bool is_waiting_state(uint32_t state) {
  switch (state) {
    case RTOS_SLEEP:
    case RTOS_QUEUE_SUSP:
    case RTOS_SEMAPHORE_SUSP:
    case RTOS_EVENT_FLAG:
    case RTOS_BLOCK_MEMORY:
    case RTOS_BYTE_MEMORY:
    case RTOS_MUTEX_SUSP:
    case RTOS_WFI_SUSP:
      return true;
    default:
      return false;
  }
}

namespace {

// Unlinks t from its list and timer; the caller decides its next state.
void leave_wait(rtos_thread *t) {
  Host *h = host_of(t);
  if (h->wait_list) {
    susp_remove(h->wait_list, t);
    (*h->wait_count)--;
  }
  if (h->timer.list_head) rtos_timer_unlink(&h->timer);
  h->wait_list = nullptr;
  h->wait_count = nullptr;
  void *object = t->susp_object;
  uint32_t state = t->state;
  t->susp_object = nullptr;
  // A mutex waiter that leaves may have lent its priority to the owner.
  if (state == RTOS_MUTEX_SUSP) {
    rtos_mutex *m = static_cast<rtos_mutex *>(object);
    if (m->inherit && m->owner) recompute_priority(m->owner);
  }
}

}  // namespace

rtos_status wait_on(uint32_t state, void *object, rtos_thread **list, uint32_t *count, uint32_t wait,
                    rtos_status timeout_status) {
  // Bit 31 of a finite wait marks it non-deferrable: the count is the low
  // 31 bits, and the timeout timer carries the mark in its reload word so
  // the idle path does not let sleep postpone it.
  uint32_t nondeferrable = 0;
  if (wait != RTOS_WAIT_FOREVER && (wait & RTOS_TIMER_NONDEFERRABLE_BIT)) {
    wait &= ~RTOS_TIMER_NONDEFERRABLE_BIT;
    nondeferrable = RTOS_TIMER_NONDEFERRABLE_BIT;
    if (wait == 0) return timeout_status;  // an immediate check
  }
  rtos_thread *t = K.current;
  Host *h = host_of(t);
  h->timer.reload_ticks = nondeferrable;
  ready_remove(t);
  t->state = state;
  t->susp_object = object;
  t->susp_status = timeout_status;
  h->timeout_status = timeout_status;
  h->wait_list = list;
  h->wait_count = count;
  if (list) {
    susp_append(list, t);
    (*count)++;
  }
  if (state == RTOS_MUTEX_SUSP) {
    rtos_mutex *m = static_cast<rtos_mutex *>(object);
    if (m->inherit && m->owner) recompute_priority(m->owner);
  }
  if (wait != RTOS_WAIT_FOREVER) rtos_timer_insert(&h->timer, wait);
  sched_point();
  return t->susp_status;
}

void wake(rtos_thread *t, rtos_status status) {
  leave_wait(t);
  t->susp_status = status;
  if (t->suspend_pending) {
    t->suspend_pending = 0;
    t->state = RTOS_SUSPENDED;
  } else {
    make_ready(t);
  }
}

void abandon_wait(rtos_thread *t) { leave_wait(t); }

void wake_all(rtos_thread **list, uint32_t *count, rtos_status status) {
  (void)count;
  while (*list) wake(*list, status);
}

void timeout_expired(uintptr_t thread) {
  rtos_thread *t = reinterpret_cast<rtos_thread *>(thread);
  if (is_waiting_state(t->state)) wake(t, host_of(t)->timeout_status);
}

}  // namespace rtos_internal
