// Small locking helpers of the start-up framework.
#pragma once

#include "rtos/rtos.h"
#include "zelt.h"

using rcinit_guard = zelt_pimutex_guard;

// Runs init once, before the first use of what it sets up. Interrupts are
// off meanwhile, so a thread woken by an interrupt cannot start a second
// initialisation halfway through the first (one core).
template <typename F>
void rcinit_once(volatile bool &done, F init) {
  if (done) return;
  uint32_t posture = rtos_interrupt_control(RTOS_INT_DISABLE);
  if (!done) {
    init();
    done = true;
  }
  rtos_interrupt_control(posture);
}
