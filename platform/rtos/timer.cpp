// The 32-slot timer wheel, the kernel tick, the expired list and the system
// timer thread; application timers.
//
// Slot lists and the expired list are circular and doubly linked through
// active_next/active_prev; list_head points at the head pointer of the list
// a timer is on (null when inactive). The convention of remaining_ticks is
// documented in rtos.h. Thread timeouts (each Host's timer) share the wheel:
// the tick ends them at once, in the tick's context; application timers go
// to the expired list and their expiry functions run on the system timer
// thread (or in rtos_timer_process_expired on the caller).
//
// An inactive application timer keeps in remaining_ticks the ticks it will
// be armed with by rtos_timer_activate (set by create and change, and by
// deactivate to what was left).
#include <cstring>

#include "internal.h"

namespace rtos_internal {
namespace {

constexpr uint32_t kSlots = RTOS_TIMER_WHEEL_SLOTS;
constexpr uint32_t kReloadMask = ~RTOS_TIMER_NONDEFERRABLE_BIT;
constexpr uint32_t kTimerThreadPriority = 0;

void list_append(rtos_timer_internal **head, rtos_timer_internal *ti) {
  if (!*head) {
    ti->active_next = ti->active_prev = ti;
    *head = ti;
  } else {
    ti->active_prev = (*head)->active_prev;
    ti->active_next = *head;
    (*head)->active_prev->active_next = ti;
    (*head)->active_prev = ti;
  }
  ti->list_head = head;
}

void wake_timer_thread() {
  rtos_thread *t = &K.timer_thread;
  if (K.expired && t->id == kThreadId && t->state == RTOS_SUSPENDED) make_ready(t);
}

void timer_thread_main(uintptr_t) {
  for (;;) {
    rtos_timer_process_expired();
    if (!K.expired) {
      rtos_thread *t = K.current;
      ready_remove(t);
      t->state = RTOS_SUSPENDED;
      sched_point();
    }
  }
}

// Ticks until an armed timer expires (0 on the expired list).
uint32_t ticks_left(const rtos_timer_internal *ti) {
  if (ti->list_head == &K.expired) return 0;
  uint32_t slot = (uint32_t)(ti->list_head - K.wheel);
  uint32_t k = (slot + kSlots - K.current_slot) % kSlots;
  uint32_t r = ti->remaining_ticks;
  return r <= kSlots ? k + 1 : r - (kSlots - k) + 1;
}

bool valid(const rtos_timer *t) { return valid_object(t, kTimerId); }

}  // namespace

bool is_timeout_timer(const rtos_timer_internal *ti) { return ti->expiry == timeout_expired; }

void timers_reset() {
  std::memset(K.wheel, 0, sizeof K.wheel);
  K.current_slot = 0;
  K.expired = nullptr;
  K.ticks.store(0);
  std::memset(&K.timer_thread, 0, sizeof K.timer_thread);
}

void timer_thread_create() {
  rtos_thread_create(&K.timer_thread, "System Timer Thread", timer_thread_main, 0, nullptr, 0,
                     kTimerThreadPriority, kTimerThreadPriority, 0, RTOS_DONT_START);
}

}  // namespace rtos_internal

using namespace rtos_internal;

extern "C" {

// ---- the wheel ----

void rtos_timer_unlink(rtos_timer_internal *ti) {
  if (!ti || !ti->list_head) return;
  rtos_timer_internal **head = ti->list_head;
  if (ti->active_next == ti) {
    *head = nullptr;
  } else {
    ti->active_prev->active_next = ti->active_next;
    ti->active_next->active_prev = ti->active_prev;
    if (*head == ti) *head = ti->active_next;
  }
  ti->active_next = ti->active_prev = nullptr;
  ti->list_head = nullptr;
}

void rtos_timer_insert(rtos_timer_internal *ti, uint32_t ticks) {
  if (!ti) return;
  rtos_timer_unlink(ti);
  if (ticks == 0) ticks = 1;
  ti->remaining_ticks = ticks;
  uint32_t ahead = ticks <= kSlots ? ticks - 1 : kSlots - 1;
  list_append(&K.wheel[(K.current_slot + ahead) % kSlots], ti);
}

void rtos_timer_move_to_expired(rtos_timer_internal *ti) {
  if (!ti) return;
  rtos_timer_unlink(ti);
  ti->remaining_ticks = 0;
  list_append(&K.expired, ti);
  wake_timer_thread();
}

rtos_timer_internal **rtos_timer_wheel(void) { return K.wheel; }

uint32_t rtos_timer_current_slot(void) { return K.current_slot; }

rtos_timer_internal **rtos_timer_expired_list(void) { return &K.expired; }

void rtos_timer_tick(void) {
  if (!on_cpu()) return;
  K.ticks.fetch_add(1);
  uint32_t slot = K.current_slot;
  K.current_slot = (slot + 1) % kSlots;
  rtos_timer_internal *first = K.wheel[slot];
  K.wheel[slot] = nullptr;
  if (first) {
    // The slot's list is detached; walk it by count, reading each link
    // before the timer moves to another list.
    rtos_timer_internal *ti = first;
    rtos_timer_internal *last = first->active_prev;
    for (;;) {
      rtos_timer_internal *next = ti->active_next;
      bool done = ti == last;
      ti->list_head = nullptr;
      ti->active_next = ti->active_prev = nullptr;
      if (ti->remaining_ticks > kSlots) {
        rtos_timer_insert(ti, ti->remaining_ticks - kSlots);
      } else if (is_timeout_timer(ti)) {
        ti->remaining_ticks = 0;
        ti->expiry(ti->expiry_input);
      } else {
        ti->remaining_ticks = 0;
        list_append(&K.expired, ti);
      }
      if (done) break;
      ti = next;
    }
  }
  wake_timer_thread();
  sched_point();
}

void rtos_timer_process_expired(void) {
  if (!on_cpu()) return;
  while (K.expired) {
    rtos_timer_internal *ti = K.expired;
    rtos_timer_unlink(ti);
    if (is_timeout_timer(ti)) {
      ti->expiry(ti->expiry_input);
      continue;
    }
    uint32_t reload = ti->reload_ticks & kReloadMask;
    if (reload) rtos_timer_insert(ti, reload);
    if (ti->expiry) ti->expiry(ti->expiry_input);
  }
}

uint32_t rtos_time_get(void) { return K.ticks.load(); }

void rtos_time_set(uint32_t ticks) { K.ticks.store(ticks); }

// ---- application timers ----

rtos_status rtos_timer_create(rtos_timer *t, const char *name, void (*expiry)(uintptr_t), uintptr_t input,
                              uint32_t initial_ticks, uint32_t reload_ticks, uint32_t auto_activate) {
  Caller c = caller();
  if (c == Caller::Outside || c == Caller::Isr) return RTOS_CALLER_ERROR;
  if (!t || already_created(K.timers, t)) return RTOS_TIMER_ERROR;
  if (!expiry) return RTOS_PTR_ERROR;
  if (initial_ticks == 0) return RTOS_TICK_ERROR;
  if (auto_activate > RTOS_AUTO_ACTIVATE) return RTOS_ACTIVATE_ERROR;
  std::memset(t, 0, sizeof *t);
  t->name = name;
  t->internal.remaining_ticks = initial_ticks;
  t->internal.reload_ticks = reload_ticks;
  t->internal.expiry = expiry;
  t->internal.expiry_input = input;
  t->internal.owner = t;
  t->id = kTimerId;
  created_add(K.timers, t);
  trace_created(kTraceTimer, t, name);
  if (auto_activate) rtos_timer_insert(&t->internal, initial_ticks);
  return RTOS_SUCCESS;
}

rtos_status rtos_timer_delete(rtos_timer *t) {
  Caller c = caller();
  if (c == Caller::Outside || c == Caller::Isr) return RTOS_CALLER_ERROR;
  if (!valid(t)) return RTOS_TIMER_ERROR;
  rtos_timer_unlink(&t->internal);
  created_remove(K.timers, t);
  trace_deleted(t);
  t->id = 0;
  return RTOS_SUCCESS;
}

rtos_status rtos_timer_activate(rtos_timer *t) {
  if (caller() == Caller::Outside) return RTOS_CALLER_ERROR;
  if (!valid(t)) return RTOS_TIMER_ERROR;
  if (t->internal.list_head || t->internal.remaining_ticks == 0) return RTOS_ACTIVATE_ERROR;
  rtos_timer_insert(&t->internal, t->internal.remaining_ticks);
  return RTOS_SUCCESS;
}

rtos_status rtos_timer_deactivate(rtos_timer *t) {
  if (caller() == Caller::Outside) return RTOS_CALLER_ERROR;
  if (!valid(t)) return RTOS_TIMER_ERROR;
  rtos_timer_internal *ti = &t->internal;
  if (ti->list_head) {
    uint32_t left = ticks_left(ti);
    // Due but not yet run: a later activate starts a fresh period.
    if (left == 0) left = ti->reload_ticks & kReloadMask;
    rtos_timer_unlink(ti);
    ti->remaining_ticks = left;
  }
  return RTOS_SUCCESS;
}

rtos_status rtos_timer_change(rtos_timer *t, uint32_t initial_ticks, uint32_t reload_ticks) {
  if (caller() == Caller::Outside) return RTOS_CALLER_ERROR;
  if (!valid(t)) return RTOS_TIMER_ERROR;
  if (initial_ticks == 0) return RTOS_TICK_ERROR;
  rtos_timer_internal *ti = &t->internal;
  bool active = ti->list_head != nullptr;
  rtos_timer_unlink(ti);
  ti->reload_ticks = reload_ticks;
  ti->remaining_ticks = initial_ticks;
  if (active) rtos_timer_insert(ti, initial_ticks);
  return RTOS_SUCCESS;
}

rtos_status rtos_timer_info(rtos_timer *t, uint32_t *active, uint32_t *remaining_ticks, uint32_t *reload_ticks) {
  if (caller() == Caller::Outside) return RTOS_CALLER_ERROR;
  if (!valid(t)) return RTOS_TIMER_ERROR;
  const rtos_timer_internal *ti = &t->internal;
  bool on = ti->list_head != nullptr;
  if (active) *active = on ? 1 : 0;
  if (remaining_ticks) *remaining_ticks = on ? ticks_left(ti) : 0;
  if (reload_ticks) *reload_ticks = ti->reload_ticks;
  return RTOS_SUCCESS;
}

}  // extern "C"
