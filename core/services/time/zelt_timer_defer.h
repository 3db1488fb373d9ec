// Deferred runs of kernel-layer timer callbacks: a small interrupt-level
// deferred routine (one pending run per routine, runs merged while pending)
// served by one worker thread. It stands in for the deferred-service-routine
// framework's interrupt class, whose calls it mirrors (create, enqueue,
// destroy), until that framework takes the timers over.
#pragma once

#include <cstdint>

namespace zelt_timer_defer {

struct Routine {
  Routine *next;
  void (*callback)(Routine *r, uintptr_t context, uintptr_t payload);
  uintptr_t context;
  uintptr_t payload;
  uint8_t priority;  // 0..2, higher runs first
  uint8_t pending;
};

// 1 and the routine, or 0 (bad argument, no memory, worker not started).
int create(Routine **out, void (*cb)(Routine *, uintptr_t, uintptr_t), uintptr_t context,
           uint8_t priority);
// 1 when queued; 0 when already pending (the first payload stays).
int enqueue(Routine *r, uintptr_t payload);
// Cancels a pending run and frees the routine.
void destroy(Routine *r);

}  // namespace zelt_timer_defer
