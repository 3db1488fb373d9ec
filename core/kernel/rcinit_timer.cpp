// One-shot timers of the start-up framework over the kernel's timers.
#include "rcinit_timer.h"

#include <cstring>

namespace {

void expiry(uintptr_t input) {
  auto *tm = reinterpret_cast<rcinit_timer *>(input);
  if (tm->signal)
    zelt_signal_set(tm->signal, tm->mask);
  else if (tm->fn)
    tm->fn(tm->arg);
}

void define(rcinit_timer *tm, bool nondeferrable) {
  if (tm->defined) rcinit_timer_undefine(tm);
  tm->nondeferrable = nondeferrable;
  // Created inactive; arming sets the ticks. The reload word only carries
  // the non-deferrable mark, so the timer stays one-shot.
  rtos_timer_create(&tm->t, "rcinit_timer", expiry, reinterpret_cast<uintptr_t>(tm), 1,
                    nondeferrable ? RTOS_TIMER_NONDEFERRABLE_BIT : 0, RTOS_NO_ACTIVATE);
  tm->defined = true;
}

}  // namespace

uint32_t rcinit_timer_ms_to_ticks(uint32_t ms) {
  uint32_t ticks = ms / RTOS_TICK_MS + (ms % RTOS_TICK_MS ? 1 : 0);
  return ticks ? ticks : 1;
}

void rcinit_timer_define_signal(rcinit_timer *tm, zelt_signal_t *signal, uint32_t mask,
                                bool nondeferrable) {
  tm->signal = signal;
  tm->mask = mask;
  tm->fn = nullptr;
  tm->arg = 0;
  define(tm, nondeferrable);
}

void rcinit_timer_define_call(rcinit_timer *tm, void (*fn)(uintptr_t), uintptr_t arg,
                              bool nondeferrable) {
  tm->signal = nullptr;
  tm->mask = 0;
  tm->fn = fn;
  tm->arg = arg;
  define(tm, nondeferrable);
}

void rcinit_timer_arm_ms(rcinit_timer *tm, uint32_t ms) {
  if (!tm->defined) return;
  rtos_timer_deactivate(&tm->t);
  rtos_timer_change(&tm->t, rcinit_timer_ms_to_ticks(ms),
                    tm->nondeferrable ? RTOS_TIMER_NONDEFERRABLE_BIT : 0);
  rtos_timer_activate(&tm->t);
}

uint32_t rcinit_timer_left_ms(rcinit_timer *tm) {
  if (!tm->defined) return 0;
  uint32_t active = 0, remaining = 0, reload = 0;
  if (rtos_timer_info(&tm->t, &active, &remaining, &reload) != RTOS_SUCCESS || !active) return 0;
  return remaining * RTOS_TICK_MS;
}

uint32_t rcinit_timer_stop_ms(rcinit_timer *tm) {
  if (!tm->defined) return 0;
  uint32_t left = rcinit_timer_left_ms(tm);
  rtos_timer_deactivate(&tm->t);
  return left;
}

void rcinit_timer_undefine(rcinit_timer *tm) {
  if (!tm->defined) return;
  rtos_timer_deactivate(&tm->t);
  rtos_timer_delete(&tm->t);
  tm->defined = false;
}
