/*
 * The maker's GPIO API: the module's ten pins "/dev/GPIO1".."/dev/GPIO10"
 * (or "/dev/gpio..."), mapped to chip GPIOs by the hardware variant, with
 * interrupts in three modes: 0 a callback on the task "gpioCbTask", 1 a
 * pulse counter, 2 a pulse counter that votes the processor clock up while
 * armed.
 *
 * Every call answers 0 (or a handle) for success and -1 for failure and
 * checks its handle against the list of open handles first.
 *
 * Ownership: a handle is allocated by open and freed by close; the list
 * lock guards the list and the clock vote; the callback task's queue (32
 * handles, YMRA_GPIO_CB_QUEUE) drops and counts what a full queue refuses.
 *
 * Decisions:
 * - Request numbers other than 8 and 10 are named below in the order of
 *   their numbers.
 * - The "/clk/cpu" vote of fast counting is recorded
 *   (ymra_gpio_cpu_vote_khz) until the power-resource framework exists.
 */
#ifndef YMRA_GPIO_H
#define YMRA_GPIO_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef intptr_t YMRA_GPIO_HANDLE;
typedef void (*ymra_gpio_cb_fn)(YMRA_GPIO_HANDLE handle, void *arg);

typedef struct YMRA_GPIO_CFG_INTR {
  uint32_t trigger; /* 0 rising, 1 falling, 2 both */
  ymra_gpio_cb_fn cb_fn;
  void *arg_cb;
  uint32_t counter;
  uint32_t mode; /* YMRA_GPIO_MODE_* */
} YMRA_GPIO_CFG_INTR;

typedef struct YMRA_GPIO_CFG {
  uint32_t direction; /* 0 input, 1 output */
  uint32_t pull;      /* 0..3 */
  uint32_t drive;     /* 0..2 */
  YMRA_GPIO_CFG_INTR cfg_intr;
} YMRA_GPIO_CFG;

#define YMRA_GPIO_PINS 10u
#define YMRA_GPIO_CB_QUEUE 32u
#define YMRA_GPIO_MODE_CALLBACK 0u
#define YMRA_GPIO_MODE_COUNTER 1u
#define YMRA_GPIO_MODE_FAST_COUNTER 2u
#define YMRA_GPIO_CPU_FAST_KHZ 806400u
#define YMRA_GPIO_CPU_NORMAL_KHZ 403200u

enum {
  YMRA_GPIO_IOCTL_SET_DIR = 0,
  YMRA_GPIO_IOCTL_GET_DIR = 1,
  YMRA_GPIO_IOCTL_SET_PULL = 2,
  YMRA_GPIO_IOCTL_GET_PULL = 3,
  YMRA_GPIO_IOCTL_SET_DRIVE = 4,
  YMRA_GPIO_IOCTL_GET_DRIVE = 5,
  YMRA_GPIO_IOCTL_ARM = 6,
  YMRA_GPIO_IOCTL_DISARM = 7,
  YMRA_GPIO_IOCTL_SET_INTR_TYPE = 8,
  YMRA_GPIO_IOCTL_GET_INTR_TYPE = 9,
  YMRA_GPIO_IOCTL_SET_INTR_CB = 10,
  YMRA_GPIO_IOCTL_GET_INTR_CB = 11,
  YMRA_GPIO_IOCTL_SET_INTR_ARG = 12,
  YMRA_GPIO_IOCTL_GET_INTR_ARG = 13,
  YMRA_GPIO_IOCTL_SET_TRIGGER = 14,
  YMRA_GPIO_IOCTL_GET_TRIGGER = 15,
  YMRA_GPIO_IOCTL_SET_COUNTER = 16,
  YMRA_GPIO_IOCTL_GET_COUNTER = 17,
  YMRA_GPIO_IOCTL_GET_PIN = 18,
  YMRA_GPIO_IOCTL_GET_ARMED = 19,
};

YMRA_GPIO_HANDLE ymra_gpio_open(const char *path, uint32_t flags);
int ymra_gpio_close(YMRA_GPIO_HANDLE handle);
/* value: the value for set requests, the address of the out word (or
 * function pointer / argument slot) for get requests. */
int ymra_gpio_ioctl(YMRA_GPIO_HANDLE handle, uint32_t request, uintptr_t value);
int ymra_gpio_read(YMRA_GPIO_HANDLE handle, uint32_t *value);
/* Drives an output pin (direction 1) to 0 or 1 (any other value is 1). */
int ymra_gpio_write(YMRA_GPIO_HANDLE handle, uint32_t value);
int ymra_gpio_multi_ioctl(YMRA_GPIO_HANDLE handle, uint32_t count, const uint32_t *requests,
                          const uintptr_t *values);
int ymra_gpio_get_cfg(YMRA_GPIO_HANDLE handle, YMRA_GPIO_CFG *cfg);
int ymra_gpio_set_cfg(YMRA_GPIO_HANDLE handle, const YMRA_GPIO_CFG *cfg);
/* Set by the application watchdog for a pin it uses as its kick source:
 * the callback then runs in interrupt context. */
int ymra_gpio_set_wdog_served(YMRA_GPIO_HANDLE handle, int served);

/* Chip GPIO of module pin 1..10 on a hardware variant (0: not present). */
uint32_t ymra_gpio_chip_pin(uint32_t variant, uint32_t pin);
/* The processor clock the fast counters vote for (0 before any vote), and
 * callbacks the full queue dropped. */
uint32_t ymra_gpio_cpu_vote_khz(void);
uint32_t ymra_gpio_cb_dropped(void);

/* Router module YMRA_SVC_GPIO_MODULE_ID (ymra_svc_api.h): the pins for
 * application modules. The main task registers it once. */
int32_t ymra_gpio_api_register(void);

#ifdef __cplusplus
}
#endif
#endif
