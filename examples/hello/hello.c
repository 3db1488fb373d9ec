/* Hello module: starts, reads the time, arms a periodic timer whose
 * callback runs on the module's own thread, has the platform call it back
 * once on its callback thread, and logs through the diagnostic service. */
#include "zelt_module.h"

static uintptr_t g_queue;
static uint32_t g_timer;
static uint32_t g_fired;

static void on_timer(uintptr_t data) {
  g_fired++;
  if (g_fired == 1 || g_fired % 10 == 0) zm_logf("hello: timer fired %u (data %u)", g_fired, (unsigned)data);
}

static void on_callback(uintptr_t w0, uintptr_t w1, uintptr_t w2, uintptr_t w3, uintptr_t w4, uintptr_t w5,
                        uintptr_t w6, uintptr_t w7) {
  (void)w2, (void)w3, (void)w4, (void)w5, (void)w6, (void)w7;
  zm_logf("hello: callback words %u %u", (unsigned)w0, (unsigned)w1);
}

void module_main(void) {
  zm_log("hello: started");
  zm_logf("hello: timetick %lu", (unsigned long)zm_timetick());
  uint8_t tod[16];
  if (zm_time_of_day(ZM_TOD_SECS, tod) == 0)
    zm_logf("hello: seconds %u", (unsigned)(tod[0] | tod[1] << 8 | tod[2] << 16 | (uint32_t)tod[3] << 24));

  int32_t rc = zm_timer_queue_create(&g_queue);
  zm_timer_attr attr;
  memset(&attr, 0, sizeof attr);
  /* Non-deferrable: the timer wakes an idle core, so its ticks come on time
   * while the rest of the image sleeps. */
  attr.deferrable = 0;
  attr.notify = ZM_NOTIFY_CALLBACK;
  attr.func = (uintptr_t)on_timer;
  attr.data = 42;
  if (rc == 0) rc = zm_timer_create(&g_timer, &attr, g_queue);
  if (rc == 0) rc = zm_timer_start_ms(g_timer, 100, 100);
  zm_logf("hello: timer 0x%x armed %d", g_timer, rc);

  /* The platform calls on_callback back once the self-test family has seen
   * three requests. */
  uintptr_t args[ZM_ARG_WORDS] = {(uintptr_t)on_callback};
  zm_request(ZM_CB_SELFTEST_TWO, 0, 0, args);
  zm_request(ZM_CB_SELFTEST_TICK, 0, 0, 0);
  zm_request(ZM_CB_SELFTEST_TICK, 0, 0, 0);

  while (rc == 0) rc = zm_timer_wait_and_run(g_queue);
  zm_logf("hello: wait ended %d", rc);
}
