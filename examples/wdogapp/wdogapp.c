/* Sample application of the application watchdog through the request
 * router.
 *
 * It creates a watchdog handle with an event handler, watches two of its
 * tasks (1 and 2, time-out 2 checks each) with a check at every tick and
 * an escalation of 2 checks, and then kicks task 1 only. Task 2 expires at
 * the third check: the handler logs it, and two checks later the firmware
 * stops the application. Built as wdoggpio (WDOG_GPIO_SOURCE), the ticks
 * are the rising edges of "/dev/GPIO1" instead of the one-second tick.
 *
 * Each step logs a line "wdogapp: ..." on the console; a failed step logs
 * "wdogapp: FAILED <step> <code>" and the application ends there.
 */
#include "ymra_svc_api.h"
#include "zelt_module.h"

#define WDOG_TIMEOUT 2u
#define WDOG_PERIOD 1u
#define WDOG_ESCALATION 2u
#define WDOG_USER 0x55u
#define WDOG_KICK_TICKS 5u
#define WDOG_TRIGGER_RISING 0u

static volatile uint32_t g_events;
static volatile uint32_t g_user;

static int failed(const char *step, int32_t code) {
  zm_logf("wdogapp: FAILED %s %d", step, (int)code);
  return 1;
}

/* The expiry, on the callback thread. */
static void on_event(uintptr_t handle, uintptr_t event, uintptr_t w2, uintptr_t w3, uintptr_t user, uintptr_t w5,
                     uintptr_t w6, uintptr_t w7) {
  (void)handle, (void)w2, (void)w3, (void)w5, (void)w6, (void)w7;
  if (event != YMRA_SVC_WDOG_EVENT_EXPIRED) return;
  g_user = (uint32_t)user;
  g_events++;
}

void module_main(void) {
  zm_log("wdogapp: started");
  const uint32_t h = ymra_svc_wdog_create(on_event, WDOG_USER);
  if (!h) {
    failed("create", 0);
    return;
  }
  int32_t r;
  if ((r = ymra_svc_wdog(YMRA_SVC_WDOG_ADD_TASK, h, 1, WDOG_TIMEOUT)) != 1 ||
      (r = ymra_svc_wdog(YMRA_SVC_WDOG_ADD_TASK, h, 2, WDOG_TIMEOUT)) != 1) {
    failed("add task", r);
    return;
  }
#ifdef WDOG_GPIO_SOURCE
  if ((r = ymra_svc_wdog_gpio(h, "/dev/GPIO11", WDOG_TRIGGER_RISING)) != -1) {
    failed("pin 11", r);
    return;
  }
  if ((r = ymra_svc_wdog_gpio(h, "/dev/GPIO1", WDOG_TRIGGER_RISING)) != 1) {
    failed("gpio source", r);
    return;
  }
#endif
  if ((r = ymra_svc_wdog(YMRA_SVC_WDOG_ENABLE, h, 0, WDOG_ESCALATION)) != -1) {
    failed("enable with period 0", r);
    return;
  }
  if ((r = ymra_svc_wdog(YMRA_SVC_WDOG_ENABLE, h, WDOG_PERIOD, WDOG_ESCALATION)) != 1) {
    failed("enable", r);
    return;
  }
  if ((r = ymra_svc_wdog(YMRA_SVC_WDOG_KICK, h + 1, 1, 0)) != -1) {
    failed("handle not created", r);
    return;
  }
  zm_log("wdogapp: watching");
  uint32_t logged = 0;
  for (;;) {
    ymra_svc_wdog(YMRA_SVC_WDOG_KICK, h, 1, 0);
    if (g_events != logged) {
      logged = g_events;
      uint32_t expired = 0;
      ymra_svc_wdog_info(h, 9, 0, &expired);
      zm_logf("wdogapp: expired task %u user 0x%x", (unsigned)expired, (unsigned)g_user);
    }
    zm_sleep_ticks(WDOG_KICK_TICKS);
  }
}
