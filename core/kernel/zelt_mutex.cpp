// Kernel-layer mutexes: kernel mutexes with priority inheritance, so a
// low-priority owner runs at the priority of its most urgent waiter.
//
// The caller owns the zelt_mutex_t and must not move it while it is
// created. Destroying it clears the whole object so a stale lock fails in
// the kernel instead of locking freed state. Blocking with IRQs masked or
// from an interrupt handler is fatal; with IRQs masked only a no-wait
// attempt is made, and it is fatal only when the mutex is taken.
#include <cstring>

#include "zelt.h"
#include "zelt_internal.h"
#include "zelt_report.h"

namespace {

const char kMutexName[] = "zelt_pimutex";

int lock_timed(zelt_mutex_t *m, uint32_t ticks) {
  if (m == nullptr) return ZELT_EINVALID;
  if (zelt_irq_masked()) {
    const rtos_status st = rtos_mutex_get(&m->m, RTOS_NO_WAIT);
    if (st == RTOS_SUCCESS) return ZELT_EOK;
    ZELT_FATAL_AT("zelt_pimutex", 128, reinterpret_cast<uintptr_t>(m), st, 0);
  }
  if (zelt_in_isr_context()) ZELT_FATAL_AT("zelt_pimutex", 134, reinterpret_cast<uintptr_t>(m), 0, 0);
  const rtos_status st = rtos_mutex_get(&m->m, ticks);
  if (st == RTOS_SUCCESS) return ZELT_EOK;
  return st == RTOS_NOT_AVAILABLE ? ZELT_ETIMEOUT : ZELT_EFATAL;
}

}  // namespace

extern "C" int zelt_pimutex_init(zelt_mutex_t *m) {
  if (m == nullptr) return ZELT_EINVALID;
  return static_cast<int>(rtos_mutex_create(&m->m, kMutexName, RTOS_INHERIT));
}

extern "C" int zelt_pimutex_lock(zelt_mutex_t *m) {
  if (m == nullptr) ZELT_FATAL_AT("zelt_pimutex", 81, 0, 0, 0);
  if (zelt_irq_masked()) {
    const rtos_status st = rtos_mutex_get(&m->m, RTOS_NO_WAIT);
    if (st == RTOS_SUCCESS) return 0;
    ZELT_FATAL_AT("zelt_pimutex", 92, reinterpret_cast<uintptr_t>(m), st, 0);
  }
  if (zelt_in_isr_context()) ZELT_FATAL_AT("zelt_pimutex", 98, reinterpret_cast<uintptr_t>(m), 0, 0);
  return static_cast<int>(rtos_mutex_get(&m->m, RTOS_WAIT_FOREVER));
}

extern "C" int zelt_pimutex_lock_timed(zelt_mutex_t *m, uint64_t timeout) {
  return lock_timed(m, zelt_timetick_to_kernel_ticks(timeout));
}

extern "C" int zelt_pimutex_lock_timed_ext(zelt_mutex_t *m, uint64_t timeout) {
  return lock_timed(m, zelt::nondeferrable_wait_ticks(timeout));
}

extern "C" int zelt_pimutex_unlock(zelt_mutex_t *m) {
  if (m == nullptr) return ZELT_EINVALID;
  return static_cast<int>(rtos_mutex_put(&m->m));
}

extern "C" int zelt_pimutex_destroy(zelt_mutex_t *m) {
  if (m == nullptr) return 0;
  const rtos_status st = rtos_mutex_delete(&m->m);
  std::memset(m, 0, sizeof *m);
  return static_cast<int>(st);
}
