// Small locking helpers of the start-up framework.
#pragma once

#include "rtos/rtos.h"
#include "zelt.h"

// Holds a kernel-layer mutex for the guard's scope.
class rcinit_guard {
 public:
  explicit rcinit_guard(zelt_mutex_t *m) : m_(m) { zelt_pimutex_lock(m_); }
  ~rcinit_guard() { zelt_pimutex_unlock(m_); }
  rcinit_guard(const rcinit_guard &) = delete;
  rcinit_guard &operator=(const rcinit_guard &) = delete;

 private:
  zelt_mutex_t *m_;
};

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
