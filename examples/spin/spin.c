/* Spin module: keeps the CPU busy. It runs a loop that checks the time and
 * gives the processor to any other ready thread of its priority every
 * millisecond, so the idle thread never runs while it spins and CPU scaling
 * sees a fully loaded core. It logs once a second how long it has spun. */
#include "zelt_module.h"

#define SPIN_TICKS_PER_MS 19200u

void module_main(void) {
  zm_log("spin: started");
  uint64_t next_yield = zm_timetick() + SPIN_TICKS_PER_MS;
  uint64_t next_log = zm_timetick() + 1000u * SPIN_TICKS_PER_MS;
  uint32_t seconds = 0;
  for (;;) {
    const uint64_t now = zm_timetick();
    if (now < next_yield) continue;
    next_yield = now + SPIN_TICKS_PER_MS;
    zm_call(ZM_SVC_RELINQUISH, 0, 0, 0);
    if (now >= next_log) {
      next_log += 1000u * SPIN_TICKS_PER_MS;
      zm_logf("spin: %u s", ++seconds);
    }
  }
}
