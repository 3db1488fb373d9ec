// Lock-free operations on one aligned 32-bit word, safe between threads and
// against interrupt handlers. Only the two returning counters order memory
// (full barrier); the others are plain atomic updates. Values wrap mod 2^32.
#include "zelt.h"

extern "C" uint32_t zelt_atomic_inc_return(volatile uint32_t *w) {
  return __atomic_add_fetch(w, 1u, __ATOMIC_SEQ_CST);
}

extern "C" uint32_t zelt_atomic_dec_return(volatile uint32_t *w) {
  return __atomic_sub_fetch(w, 1u, __ATOMIC_SEQ_CST);
}

extern "C" void zelt_atomic_inc(volatile uint32_t *w) {
  __atomic_fetch_add(w, 1u, __ATOMIC_RELAXED);
}

extern "C" void zelt_atomic_dec(volatile uint32_t *w) {
  __atomic_fetch_sub(w, 1u, __ATOMIC_RELAXED);
}

extern "C" int zelt_atomic_compare_and_set(volatile uint32_t *w, uint32_t expected,
                                           uint32_t value) {
  // Strong form: a spurious store failure is retried, never reported as 0.
  return __atomic_compare_exchange_n(w, &expected, value, false, __ATOMIC_RELAXED,
                                     __ATOMIC_RELAXED)
             ? 1
             : 0;
}

extern "C" uint32_t zelt_atomic_set(volatile uint32_t *w, uint32_t value) {
  __atomic_store_n(w, value, __ATOMIC_RELAXED);
  return value;
}
