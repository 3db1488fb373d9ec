// The stack's timers: one-shot kernel timers in a fixed table of 72 entries
// (entry 0 unused, so a handle of 0 means no timer). Creating a timer with
// the same owner kind, callback and argument again gives the same handle
// with a higher reference count; entries are never freed. A callback runs
// in the timer service's context, or is posted to "hsu_al_task" (with or
// without the stack lock) as its flags ask.
#include <array>

#include "err.h"
#include "hsusb_shared.h"
#include "rtos/rtos.h"
#include "timer.h"
#include "timetick.h"

namespace {

constexpr uint32_t kEntries = 72;

struct Entry {
  uint32_t owner_kind;
  timer_type timer;
  uint32_t duration_ms;  // 0 until set and after a cancel
  uint32_t flags;
  bool in_use;
  hsu_timer_cb cb;
  uintptr_t arg;
  uint32_t refs;
};
std::array<Entry, kEntries> g_timers{};
timer_group_type g_group;
uint64_t g_last_expiry = 0;

struct TimerTrace {
  uint64_t timestamp;
  uint32_t handle;
  uint32_t since_last_ms;
};
TimerTrace g_trace{};

#define TIMER_FATAL(a) ERR_FATAL_AT("hsu_timer", __LINE__, (a), 0, 0)

Entry &checked(const uint32_t *handle) {
  if (handle == nullptr || *handle == 0 || *handle >= kEntries || !g_timers[*handle].in_use)
    TIMER_FATAL(handle ? *handle : 0);
  return g_timers[*handle];
}

void run(uintptr_t handle) {
  Entry &e = g_timers[handle];
  const uint64_t now = hsu_timestamp_get();
  g_trace = {now, static_cast<uint32_t>(handle),
             static_cast<uint32_t>((now - g_last_expiry) / 19200)};
  g_last_expiry = now;
  e.cb(e.arg);
}

void expired(timer_cb_data_type data) {
  const uintptr_t handle = static_cast<uintptr_t>(data);
  if (handle == 0 || handle >= kEntries || g_timers[handle].cb == nullptr) TIMER_FATAL(handle);
  const uint32_t flags = g_timers[handle].flags;
  if (flags & HSU_TIMER_AL_LOCKED) {
    hsu_al_task_enqueue_cmd_ex(run, handle, 1);
  } else if (flags & HSU_TIMER_AL_UNLOCKED) {
    hsu_al_task_enqueue_cmd_ex(run, handle, 0);
  } else {
    run(handle);
  }
}

}  // namespace

extern "C" {

uint32_t hsu_timer_init(uint32_t owner_kind, uint32_t flags, hsu_timer_cb cb, uintptr_t arg) {
  if (cb == nullptr || (flags & 0x01)) TIMER_FATAL(flags);
  const uint32_t prev = rtos_interrupt_control(RTOS_INT_DISABLE);
  for (uint32_t h = 1; h < kEntries; h++) {
    Entry &e = g_timers[h];
    if (e.in_use && e.owner_kind == owner_kind && e.cb == cb && e.arg == arg) {
      e.refs++;
      rtos_interrupt_control(prev);
      return h;
    }
  }
  uint32_t h = 1;
  while (h < kEntries && g_timers[h].in_use) h++;
  if (h == kEntries) {
    rtos_interrupt_control(prev);
    TIMER_FATAL(owner_kind);
  }
  Entry &e = g_timers[h];
  e.in_use = true;
  e.owner_kind = owner_kind;
  e.flags = flags;
  e.cb = cb;
  e.arg = arg;
  e.refs = 1;
  e.duration_ms = 0;
  rtos_interrupt_control(prev);
  timer_def_osal(&e.timer, &g_group, TIMER_FUNC1_CB_TYPE, reinterpret_cast<void *>(expired), h);
  return h;
}

void hsu_timer_set(const uint32_t *handle, uint32_t ms, uint32_t option) {
  (void)option;  // one-shot in every case
  Entry &e = checked(handle);
  if ((e.flags & HSU_TIMER_NO_REARM) && timer_get(&e.timer, TIME_UNIT_MSEC) != 0) TIMER_FATAL(*handle);
  e.duration_ms = ms;
  timer_set(&e.timer, ms, 0, TIME_UNIT_MSEC);
}

void hsu_timer_cancel(const uint32_t *handle) {
  if (handle == nullptr) TIMER_FATAL(0);
  if (*handle == 0) {
    hsu_ulog_1(HSU_LOG_BUS, "%s, uninitialized_handle", "hsu_timer_cancel");
    return;
  }
  Entry &e = checked(handle);
  if (e.duration_ms != 0) {
    timer_clr(&e.timer, TIME_UNIT_MSEC);
    e.duration_ms = 0;
  }
}

uint32_t hsu_timer_refs(uint32_t handle) {
  return handle < kEntries && g_timers[handle].in_use ? g_timers[handle].refs : 0;
}

uint32_t hsu_timer_remaining_ms(uint32_t handle) {
  return handle < kEntries && g_timers[handle].in_use ? timer_get(&g_timers[handle].timer, TIME_UNIT_MSEC) : 0;
}

}  // extern "C"
