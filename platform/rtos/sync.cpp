// Counting semaphores, event-flag groups and message queues.
//
// Waiters are served in FIFO order of their suspension list (a semaphore's
// prioritize moves the most urgent one to the front). A call that wakes
// several waiters wakes them all before the scheduling point at its end, so
// threads released together start in priority order.
//
// Queue waiters are receivers while the queue is empty and senders while it
// is full, never both: a message for a waiting receiver goes straight into
// its buffer, and a slot freed while senders wait is filled at once from the
// first of them. A waiter's buffer (susp_info[0]) stays valid because the
// waiter is parked inside the call until it is woken.
#include <cstring>

#include "internal.h"

namespace rtos_internal {
namespace {

constexpr uint32_t kMaxMessageWords = 64;
constexpr uintptr_t kSendBack = 0;
constexpr uintptr_t kSendFront = 1;

bool satisfied(uint32_t current, uint32_t requested, uint32_t option) {
  if (option == RTOS_AND || option == RTOS_AND_CLEAR) return (current & requested) == requested;
  return (current & requested) != 0;
}

bool clears(uint32_t option) { return option == RTOS_OR_CLEAR || option == RTOS_AND_CLEAR; }

uint32_t message_bytes(const rtos_queue *q) { return q->message_words * 4; }

// Stores msg at the back (or the front) of a queue that has room.
void queue_put(rtos_queue *q, const void *msg, bool front) {
  uint32_t words = q->message_words;
  if (front) {
    q->read = (q->read == q->start ? q->end : q->read) - words;
    std::memcpy(q->read, msg, message_bytes(q));
  } else {
    std::memcpy(q->write, msg, message_bytes(q));
    q->write += words;
    if (q->write == q->end) q->write = q->start;
  }
  q->enqueued++;
}

void queue_take(rtos_queue *q, void *msg) {
  std::memcpy(msg, q->read, message_bytes(q));
  q->read += q->message_words;
  if (q->read == q->end) q->read = q->start;
  q->enqueued--;
}

// Moves waiting senders' messages in while there is room.
void queue_refill(rtos_queue *q) {
  while (q->susp_list && q->enqueued < q->capacity) {
    rtos_thread *w = q->susp_list;
    queue_put(q, reinterpret_cast<const void *>(w->susp_info[0]), w->susp_info[1] == kSendFront);
    wake(w, RTOS_SUCCESS);
  }
}

rtos_status queue_send(rtos_queue *q, const void *msg, uint32_t wait, bool front) {
  Caller c = caller();
  if (c == Caller::Outside) return RTOS_CALLER_ERROR;
  if (!valid_object(q, kQueueId)) return RTOS_QUEUE_ERROR;
  if (!msg) return RTOS_PTR_ERROR;
  if (q->enqueued == 0 && q->susp_list) {
    rtos_thread *w = q->susp_list;
    std::memcpy(reinterpret_cast<void *>(w->susp_info[0]), msg, message_bytes(q));
    wake(w, RTOS_SUCCESS);
    sched_point();
    return RTOS_SUCCESS;
  }
  if (q->enqueued < q->capacity) {
    queue_put(q, msg, front);
    sched_point();
    return RTOS_SUCCESS;
  }
  if (wait == RTOS_NO_WAIT) return RTOS_QUEUE_FULL;
  if (c != Caller::Thread) return RTOS_WAIT_ERROR;
  rtos_thread *t = K.current;
  t->susp_info[0] = reinterpret_cast<uintptr_t>(msg);
  t->susp_info[1] = front ? kSendFront : kSendBack;
  return wait_on(RTOS_QUEUE_SUSP, q, &q->susp_list, &q->susp_count, wait, RTOS_QUEUE_FULL);
}

}  // namespace
}  // namespace rtos_internal

using namespace rtos_internal;

extern "C" {

// ---- semaphores ----

rtos_status rtos_semaphore_create(rtos_semaphore *s, const char *name, uint32_t initial) {
  Caller c = caller();
  if (c == Caller::Outside || c == Caller::Isr) return RTOS_CALLER_ERROR;
  if (!s || already_created(K.semaphores, s)) return RTOS_SEMAPHORE_ERROR;
  std::memset(s, 0, sizeof *s);
  s->name = name;
  s->count = initial;
  s->id = kSemaphoreId;
  created_add(K.semaphores, s);
  note_static_object(s);
  trace_created(kTraceSemaphore, s, name);
  return RTOS_SUCCESS;
}

rtos_status rtos_semaphore_delete(rtos_semaphore *s) {
  Caller c = caller();
  if (c == Caller::Outside || c == Caller::Isr) return RTOS_CALLER_ERROR;
  if (!valid_object(s, kSemaphoreId)) return RTOS_SEMAPHORE_ERROR;
  wake_all(&s->susp_list, &s->susp_count, RTOS_DELETED);
  created_remove(K.semaphores, s);
  trace_deleted(s);
  s->id = 0;
  sched_point();
  return RTOS_SUCCESS;
}

rtos_status rtos_semaphore_get(rtos_semaphore *s, uint32_t wait_ticks) {
  Caller c = caller();
  if (c == Caller::Outside) return RTOS_CALLER_ERROR;
  if (!valid_object(s, kSemaphoreId)) return RTOS_SEMAPHORE_ERROR;
  if (s->count) {
    s->count--;
    sched_point();
    return RTOS_SUCCESS;
  }
  if (wait_ticks == RTOS_NO_WAIT) return RTOS_NO_INSTANCE;
  if (c != Caller::Thread) return RTOS_WAIT_ERROR;
  return wait_on(RTOS_SEMAPHORE_SUSP, s, &s->susp_list, &s->susp_count, wait_ticks, RTOS_NO_INSTANCE);
}

rtos_status rtos_semaphore_put(rtos_semaphore *s) {
  if (caller() == Caller::Outside) return RTOS_CALLER_ERROR;
  if (!valid_object(s, kSemaphoreId)) return RTOS_SEMAPHORE_ERROR;
  if (s->susp_list) {
    wake(s->susp_list, RTOS_SUCCESS);
  } else {
    // Wrapping to 0 would silently lose every count.
    if (s->count == UINT32_MAX) return RTOS_SEMAPHORE_ERROR;
    s->count++;
  }
  sched_point();
  return RTOS_SUCCESS;
}

rtos_status rtos_semaphore_prioritize(rtos_semaphore *s) {
  if (caller() == Caller::Outside) return RTOS_CALLER_ERROR;
  if (!valid_object(s, kSemaphoreId)) return RTOS_SEMAPHORE_ERROR;
  if (rtos_thread *w = susp_most_urgent(s->susp_list)) susp_to_front(&s->susp_list, w);
  return RTOS_SUCCESS;
}

rtos_status rtos_semaphore_info(rtos_semaphore *s, uint32_t *count, uint32_t *suspended) {
  if (caller() == Caller::Outside) return RTOS_CALLER_ERROR;
  if (!valid_object(s, kSemaphoreId)) return RTOS_SEMAPHORE_ERROR;
  if (count) *count = s->count;
  if (suspended) *suspended = s->susp_count;
  return RTOS_SUCCESS;
}

// ---- event flags ----

rtos_status rtos_event_flags_create(rtos_event_flags *g, const char *name) {
  Caller c = caller();
  if (c == Caller::Outside || c == Caller::Isr) return RTOS_CALLER_ERROR;
  if (!g || already_created(K.event_flags, g)) return RTOS_GROUP_ERROR;
  std::memset(g, 0, sizeof *g);
  g->name = name;
  g->id = kEventsId;
  created_add(K.event_flags, g);
  note_static_object(g);
  trace_created(kTraceEventFlags, g, name);
  return RTOS_SUCCESS;
}

rtos_status rtos_event_flags_delete(rtos_event_flags *g) {
  Caller c = caller();
  if (c == Caller::Outside || c == Caller::Isr) return RTOS_CALLER_ERROR;
  if (!valid_object(g, kEventsId)) return RTOS_GROUP_ERROR;
  wake_all(&g->susp_list, &g->susp_count, RTOS_DELETED);
  created_remove(K.event_flags, g);
  trace_deleted(g);
  g->id = 0;
  sched_point();
  return RTOS_SUCCESS;
}

rtos_status rtos_event_flags_set(rtos_event_flags *g, uint32_t flags, uint32_t set_option) {
  if (caller() == Caller::Outside) return RTOS_CALLER_ERROR;
  if (!valid_object(g, kEventsId)) return RTOS_GROUP_ERROR;
  if (set_option == RTOS_FLAGS_AND) {
    g->current &= flags;  // clearing satisfies nobody
    sched_point();
    return RTOS_SUCCESS;
  }
  if (set_option != RTOS_FLAGS_OR) return RTOS_OPTION_ERROR;
  g->current |= flags;
  // In list order; a clearing waiter consumes its flags before the next one
  // is looked at.
  uint32_t n = g->susp_count;
  rtos_thread *w = g->susp_list;
  for (uint32_t i = 0; i < n && w; i++) {
    rtos_thread *next = w->susp_next;
    uint32_t requested = (uint32_t)w->susp_info[0];
    uint32_t option = (uint32_t)w->susp_info[1];
    if (satisfied(g->current, requested, option)) {
      w->susp_info[2] = g->current;
      if (clears(option)) g->current &= ~requested;
      wake(w, RTOS_SUCCESS);
    }
    w = next;
  }
  sched_point();
  return RTOS_SUCCESS;
}

rtos_status rtos_event_flags_get(rtos_event_flags *g, uint32_t requested, uint32_t get_option, uint32_t *actual,
                                 uint32_t wait_ticks) {
  Caller c = caller();
  if (c == Caller::Outside) return RTOS_CALLER_ERROR;
  if (!valid_object(g, kEventsId)) return RTOS_GROUP_ERROR;
  if (!actual) return RTOS_PTR_ERROR;
  // A request for no flag could never be met (or always would): refuse it.
  if (get_option > RTOS_AND_CLEAR || requested == 0) return RTOS_OPTION_ERROR;
  if (satisfied(g->current, requested, get_option)) {
    *actual = g->current;
    if (clears(get_option)) g->current &= ~requested;
    sched_point();
    return RTOS_SUCCESS;
  }
  if (wait_ticks == RTOS_NO_WAIT) return RTOS_NO_EVENTS;
  if (c != Caller::Thread) return RTOS_WAIT_ERROR;
  rtos_thread *t = K.current;
  t->susp_info[0] = requested;
  t->susp_info[1] = get_option;
  rtos_status st = wait_on(RTOS_EVENT_FLAG, g, &g->susp_list, &g->susp_count, wait_ticks, RTOS_NO_EVENTS);
  if (st == RTOS_SUCCESS) *actual = (uint32_t)t->susp_info[2];
  return st;
}

// ---- queues ----

rtos_status rtos_queue_create(rtos_queue *q, const char *name, uint32_t message_words, void *storage,
                              uint32_t queue_size) {
  Caller c = caller();
  if (c == Caller::Outside || c == Caller::Isr) return RTOS_CALLER_ERROR;
  if (!q || already_created(K.queues, q)) return RTOS_QUEUE_ERROR;
  if (!storage) return RTOS_PTR_ERROR;
  if (message_words < 1 || message_words > kMaxMessageWords) return RTOS_SIZE_ERROR;
  uint32_t capacity = queue_size / (4 * message_words);
  if (capacity == 0) return RTOS_SIZE_ERROR;
  std::memset(q, 0, sizeof *q);
  q->name = name;
  q->message_words = message_words;
  q->capacity = capacity;
  q->start = q->read = q->write = static_cast<uint32_t *>(storage);
  q->end = q->start + capacity * message_words;
  q->id = kQueueId;
  created_add(K.queues, q);
  note_static_object(q);
  trace_created(kTraceQueue, q, name);
  return RTOS_SUCCESS;
}

rtos_status rtos_queue_delete(rtos_queue *q) {
  Caller c = caller();
  if (c == Caller::Outside || c == Caller::Isr) return RTOS_CALLER_ERROR;
  if (!valid_object(q, kQueueId)) return RTOS_QUEUE_ERROR;
  wake_all(&q->susp_list, &q->susp_count, RTOS_DELETED);
  created_remove(K.queues, q);
  trace_deleted(q);
  q->id = 0;
  sched_point();
  return RTOS_SUCCESS;
}

rtos_status rtos_queue_send(rtos_queue *q, const void *msg, uint32_t wait_ticks) {
  return queue_send(q, msg, wait_ticks, false);
}

rtos_status rtos_queue_front_send(rtos_queue *q, const void *msg, uint32_t wait_ticks) {
  return queue_send(q, msg, wait_ticks, true);
}

rtos_status rtos_queue_receive(rtos_queue *q, void *msg, uint32_t wait_ticks) {
  Caller c = caller();
  if (c == Caller::Outside) return RTOS_CALLER_ERROR;
  if (!valid_object(q, kQueueId)) return RTOS_QUEUE_ERROR;
  if (!msg) return RTOS_PTR_ERROR;
  if (q->enqueued) {
    queue_take(q, msg);
    queue_refill(q);
    sched_point();
    return RTOS_SUCCESS;
  }
  if (wait_ticks == RTOS_NO_WAIT) return RTOS_QUEUE_EMPTY;
  if (c != Caller::Thread) return RTOS_WAIT_ERROR;
  K.current->susp_info[0] = reinterpret_cast<uintptr_t>(msg);
  return wait_on(RTOS_QUEUE_SUSP, q, &q->susp_list, &q->susp_count, wait_ticks, RTOS_QUEUE_EMPTY);
}

rtos_status rtos_queue_flush(rtos_queue *q) {
  if (caller() == Caller::Outside) return RTOS_CALLER_ERROR;
  if (!valid_object(q, kQueueId)) return RTOS_QUEUE_ERROR;
  if (q->enqueued == 0) return RTOS_SUCCESS;  // waiters (if any) are receivers
  q->enqueued = 0;
  q->read = q->write = q->start;
  // Senders waiting on the full queue get their messages in now rather
  // than being told "sent" for a message that was dropped.
  queue_refill(q);
  sched_point();
  return RTOS_SUCCESS;
}

}  // extern "C"
