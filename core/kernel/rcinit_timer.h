// One-shot timers of the start-up framework (callback time limits, the
// termination's group and bailout timers), kept behind this small seam over
// the kernel's application timers so the timer service can take it over.
//
// A timer is caller-owned and must not move while defined. Times are in
// milliseconds, armed as 10 ms kernel ticks rounded up; the time left is
// read back from the remaining ticks. Expiry runs in the kernel's timer
// thread: it sets signal bits or calls a function, nothing that blocks.
#pragma once

#include <cstdint>

#include "rtos/rtos.h"
#include "zelt.h"

struct rcinit_timer {
  rtos_timer t;
  bool defined;
  bool nondeferrable;
  zelt_signal_t *signal;  // set mask on expiry when non-null
  uint32_t mask;
  void (*fn)(uintptr_t);  // else call fn(arg)
  uintptr_t arg;
};

// Defines a timer that sets mask on signal when it expires.
void rcinit_timer_define_signal(rcinit_timer *tm, zelt_signal_t *signal, uint32_t mask,
                                bool nondeferrable);
// Defines a timer that calls fn(arg) when it expires.
void rcinit_timer_define_call(rcinit_timer *tm, void (*fn)(uintptr_t), uintptr_t arg,
                              bool nondeferrable);
// (Re)arms the timer for ms milliseconds (at least one tick).
void rcinit_timer_arm_ms(rcinit_timer *tm, uint32_t ms);
// Milliseconds left before expiry; 0 when not armed.
uint32_t rcinit_timer_left_ms(rcinit_timer *tm);
// Stops the timer and returns the milliseconds that were left.
uint32_t rcinit_timer_stop_ms(rcinit_timer *tm);
void rcinit_timer_undefine(rcinit_timer *tm);
// Kernel ticks for a time in milliseconds, rounded up.
uint32_t rcinit_timer_ms_to_ticks(uint32_t ms);
