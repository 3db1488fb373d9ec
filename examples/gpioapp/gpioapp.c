/* Sample application of the GPIO pins through the request router.
 *
 * It opens "/dev/GPIO3" and waits until the pin reads 1, then counts its
 * rising edges (mode 1) until ten have come and logs the count. On
 * "/dev/GPIO1" it asks for a callback on the next rising edge (mode 0),
 * which comes on its callback thread, and drives pin 1 low as an output. Before closing the pins it checks that bad
 * requests are refused: a pin that does not exist or is open already,
 * trigger 5, a handler outside its code and a handle it never opened.
 *
 * Each step logs a line "gpioapp: ..." on the console; a failed step logs
 * "gpioapp: FAILED <step> <code>" and the application ends there.
 */
#include "ymra_svc_api.h"
#include "zelt_module.h"

#define GPIO_WAIT_TICKS 5u
#define GPIO_SETTLE_TICKS 50u
#define GPIO_EDGES 10u
#define GPIO_TRIGGER_RISING 0u
#define GPIO_BAD_TRIGGER 5u

static volatile uint32_t g_callbacks;
static volatile uint32_t g_callback_pin;
static uint32_t g_not_code;

static int failed(const char *step, int32_t code) {
  zm_logf("gpioapp: FAILED %s %d", step, (int)code);
  return 1;
}

/* The edge, on the callback thread. */
static void on_edge(uintptr_t handle, uintptr_t event, uintptr_t pin, uintptr_t w3, uintptr_t w4, uintptr_t w5,
                    uintptr_t w6, uintptr_t w7) {
  (void)handle, (void)w3, (void)w4, (void)w5, (void)w6, (void)w7;
  if (event != YMRA_SVC_GPIO_EVENT_EDGE) return;
  g_callback_pin = (uint32_t)pin;
  g_callbacks++;
}

static int bad_requests(uint32_t h) {
  if (ymra_svc_gpio_open("/dev/GPIO11") != 0) return failed("pin 11 opened", 0);
  if (ymra_svc_gpio_open("/dev/GPIO3") != 0) return failed("pin 3 opened twice", 0);
  int32_t r = ymra_svc_gpio_trigger(h, GPIO_BAD_TRIGGER);
  if (r != -1) return failed("trigger 5", r);
  r = ymra_svc_gpio_mode(h, YMRA_SVC_GPIO_MODE_CALLBACK, (ymra_svc_gpio_handler)(uintptr_t)&g_not_code);
  if (r != -1) return failed("handler outside the code", r);
  uint32_t level = 0;
  r = ymra_svc_gpio_read(h + 1, &level);
  if (r != -1) return failed("handle not opened", r);
  zm_log("gpioapp: bad requests refused");
  return 0;
}

void module_main(void) {
  zm_log("gpioapp: started");
  uint32_t h = ymra_svc_gpio_open("/dev/GPIO3");
  if (!h) {
    failed("open", -1);
    return;
  }
  uint32_t level = 0;
  int32_t r = ymra_svc_gpio_read(h, &level);
  if (r != 0) {
    failed("read", r);
    return;
  }
  zm_log("gpioapp: waiting for level 1");
  while (level != 1) {
    zm_sleep_ticks(GPIO_WAIT_TICKS);
    if ((r = ymra_svc_gpio_read(h, &level)) != 0) {
      failed("read", r);
      return;
    }
  }
  zm_log("gpioapp: level 1");

  const uint32_t h3 = h;
  h = ymra_svc_gpio_open("/dev/GPIO1");
  if (!h) {
    failed("open pin 1", -1);
    return;
  }
  uint32_t count = 0;
  if ((r = ymra_svc_gpio_trigger(h3, GPIO_TRIGGER_RISING)) != 0 || (r = ymra_svc_gpio_counter(h3, 1, &count)) != 0 ||
      (r = ymra_svc_gpio_mode(h3, YMRA_SVC_GPIO_MODE_COUNTER, 0)) != 0) {
    failed("counter mode", r);
    return;
  }
  zm_log("gpioapp: counting");
  while (count < GPIO_EDGES) {
    zm_sleep_ticks(GPIO_WAIT_TICKS);
    if ((r = ymra_svc_gpio_counter(h3, 0, &count)) != 0) {
      failed("counter", r);
      return;
    }
  }
  zm_sleep_ticks(GPIO_SETTLE_TICKS); /* an eleventh edge would show now */
  ymra_svc_gpio_counter(h3, 0, &count);
  zm_logf("gpioapp: counted %u", (unsigned)count);

  if ((r = ymra_svc_gpio_mode(h, YMRA_SVC_GPIO_MODE_CALLBACK, on_edge)) != 0) {
    failed("callback mode", r);
    return;
  }
  zm_log("gpioapp: waiting for a callback");
  while (g_callbacks == 0) zm_sleep_ticks(GPIO_WAIT_TICKS);
  zm_logf("gpioapp: callback pin %u", (unsigned)g_callback_pin);
  if ((r = ymra_svc_gpio_mode(h, YMRA_SVC_GPIO_OFF, 0)) != 0 || (r = ymra_svc_gpio_write(h, 0)) != 0) {
    failed("write", r);
    return;
  }
  zm_log("gpioapp: wrote 0");

  if (bad_requests(h)) return;
  if ((r = ymra_svc_gpio_close(h)) != 0 || (r = ymra_svc_gpio_close(h3)) != 0) {
    failed("close", r);
    return;
  }
  r = ymra_svc_gpio_read(h, &level);
  if (r != -1) {
    failed("read after close", r);
    return;
  }
  zm_log("gpioapp: done");
}
