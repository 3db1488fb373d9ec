// Kernel-layer signals: an event-flag group of 32 bits per object, owned by
// the caller. Set and clear are single kernel calls and may be used from
// interrupt handlers; waiting with IRQs masked or from a handler is fatal.
//
// Wait options: bit 1 (ZELT_SIGNAL_ALL) wants every bit of the mask, else
// any one; bit 2 (ZELT_SIGNAL_CLEAR) clears the satisfying bits on return.
// Bit 0 has no meaning, so the common value 1 means "any, keep".
#include <cstring>

#include "zelt.h"
#include "zelt_internal.h"
#include "zelt_report.h"

namespace {

const char kSignalName[] = "zelt_sig";

uint32_t kernel_get_option(uint32_t options) {
  const bool all = (options & ZELT_SIGNAL_ALL) != 0;
  const bool clear = (options & ZELT_SIGNAL_CLEAR) != 0;
  if (all) return clear ? RTOS_AND_CLEAR : RTOS_AND;
  return clear ? RTOS_OR_CLEAR : RTOS_OR;
}

int wait_timed(zelt_signal_t *s, uint32_t mask, uint32_t options, uint32_t *bits, uint32_t ticks) {
  if (s == nullptr) return ZELT_EINVALID;
  if (zelt_irq_masked()) ZELT_FATAL_AT("zelt_signal", 123, reinterpret_cast<uintptr_t>(s), mask, options);
  if (zelt_in_isr_context()) ZELT_FATAL_AT("zelt_signal", 128, reinterpret_cast<uintptr_t>(s), mask, options);
  uint32_t actual = 0;
  const rtos_status st = rtos_event_flags_get(&s->g, mask, kernel_get_option(options), &actual, ticks);
  if (st == RTOS_SUCCESS) {
    if (bits) *bits = actual;
    return ZELT_EOK;
  }
  return st == RTOS_NO_EVENTS ? ZELT_ETIMEOUT : ZELT_EFATAL;
}

}  // namespace

extern "C" int zelt_signal_init(zelt_signal_t *s) {
  if (s == nullptr) return ZELT_EINVALID;
  return static_cast<int>(rtos_event_flags_create(&s->g, kSignalName));
}

extern "C" int zelt_signal_destroy(zelt_signal_t *s) {
  if (s == nullptr) return 0;
  const rtos_status st = rtos_event_flags_delete(&s->g);
  std::memset(s, 0, sizeof *s);
  return static_cast<int>(st);
}

extern "C" int zelt_signal_set(zelt_signal_t *s, uint32_t mask) {
  if (s == nullptr) return ZELT_EINVALID;
  return static_cast<int>(rtos_event_flags_set(&s->g, mask, RTOS_FLAGS_OR));
}

extern "C" int zelt_signal_clear(zelt_signal_t *s, uint32_t mask) {
  if (s == nullptr) return ZELT_EINVALID;
  return static_cast<int>(rtos_event_flags_set(&s->g, ~mask, RTOS_FLAGS_AND));
}

extern "C" uint32_t zelt_signal_get(zelt_signal_t *s) {
  if (s == nullptr) return 0;
  return __atomic_load_n(&s->g.current, __ATOMIC_RELAXED);
}

extern "C" uint32_t zelt_signal_wait(zelt_signal_t *s, uint32_t mask, uint32_t options) {
  if (s == nullptr) return 0;
  if (zelt_irq_masked()) ZELT_FATAL_AT("zelt_signal", 91, reinterpret_cast<uintptr_t>(s), mask, options);
  if (zelt_in_isr_context()) ZELT_FATAL_AT("zelt_signal", 96, reinterpret_cast<uintptr_t>(s), mask, options);
  uint32_t actual = 0;
  const rtos_status st =
      rtos_event_flags_get(&s->g, mask, kernel_get_option(options), &actual, RTOS_WAIT_FOREVER);
  return st == RTOS_SUCCESS ? actual : 0;
}

extern "C" int zelt_signal_wait_timed(zelt_signal_t *s, uint32_t mask, uint32_t options,
                                      uint32_t *bits, uint64_t timeout) {
  return wait_timed(s, mask, options, bits, zelt_timetick_to_kernel_ticks(timeout));
}

extern "C" int zelt_signal_wait_timed_ext(zelt_signal_t *s, uint32_t mask, uint32_t options,
                                          uint32_t *bits, uint64_t timeout) {
  return wait_timed(s, mask, options, bits, zelt::nondeferrable_wait_ticks(timeout));
}
