/* Peer of the threads module: names the threads module's first thread by
 * its handle's value and logs what the service answered, then makes a
 * thread of its own, which that same value then names. */
#include "zelt_module.h"

static uint8_t g_stack[4096] __attribute__((aligned(16)));

static void idle(uintptr_t input) {
  (void)input;
  for (;;) zm_sleep_ticks(100);
}

void module_main(void) {
  /* The threads module's first handle: slot 0 in its first generation. */
  const uint32_t foreign = 0x7D000100u;
  zm_logf("peer: state_foreign = %d", zm_thread_state(foreign));
  zm_logf("peer: delete_foreign = %d", zm_thread_delete(foreign));
  uint32_t own = 0;
  zm_logf("peer: own = %d", zm_thread_create(&own, idle, 0, g_stack, sizeof g_stack, 140, "peer"));
  zm_logf("peer: own handle 0x%x state %d", own, zm_thread_state(own));
  zm_log("peer: done");
}
