/*
 * GPIO pins and the pin-configuration block.
 *
 * 128 pins, each with a configuration register (function, pull, drive,
 * direction), an in/out register (input level read, output level written),
 * an interrupt configuration (enable, trigger) and a latched interrupt
 * status. Any pin whose enabled trigger fires latches its status and raises
 * the summary interrupt line. Input levels come from the outside world
 * (board wiring, the control socket, tests); a pin driven as an output
 * reads back its own level.
 */
#ifndef HW_GPIO_H
#define HW_GPIO_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HW_GPIO_BASE 0x01000000u
#define HW_GPIO_PINS 128u
#define HW_GPIO_STRIDE 0x10u       /* registers of pin n start at BASE + n * STRIDE */
#define HW_GPIO_WINDOW_BYTES (HW_GPIO_PINS * HW_GPIO_STRIDE)
#define HW_GPIO_SUMMARY_IRQ 208u

#define HW_GPIO_CFG 0x0u           /* HW_GPIO_CFG_* */
#define HW_GPIO_IO 0x4u            /* read: bit 0 input level; write: bit 1 output level */
#define HW_GPIO_INTR_CFG 0x8u      /* bit 0 enable, bits 1-3 trigger (HW_GPIO_TRIG_*) */
#define HW_GPIO_INTR_STATUS 0xCu   /* bit 0 latched; write 1 to clear */
#define HW_GPIO_INTR_STATUS_SET 0x2u /* written: latch it (software trigger) */

#define HW_GPIO_CFG_PULL_MASK 0x3u        /* 0 none, 1 down, 2 keeper, 3 up */
#define HW_GPIO_CFG_FUNC_SHIFT 2u
#define HW_GPIO_CFG_FUNC_MASK 0x3Cu
#define HW_GPIO_CFG_DRIVE_SHIFT 6u
#define HW_GPIO_CFG_DRIVE_MASK 0x1C0u
#define HW_GPIO_CFG_OE 0x200u             /* output enable */
#define HW_GPIO_IO_IN 0x1u
#define HW_GPIO_IO_OUT 0x2u

#define HW_GPIO_TRIG_LEVEL_LOW 0u
#define HW_GPIO_TRIG_LEVEL_HIGH 1u
#define HW_GPIO_TRIG_RISING 2u
#define HW_GPIO_TRIG_FALLING 3u
#define HW_GPIO_TRIG_BOTH 4u

/* The outside world drives an input pin (0 or 1). A pull-up pin with
 * nothing driving it reads 1, a pull-down pin 0. */
void hw_gpio_drive(uint32_t pin, int level);
/* Releases the outside drive: the pin reads its pull again. */
void hw_gpio_release(uint32_t pin);
/* Called (pin, new level) after a pin's level changed, outside the GPIO
 * lock; one listener per pin (a device model on the far end), null to drop. */
typedef void (*hw_gpio_listener)(uint32_t pin, int level);
void hw_gpio_set_listener(uint32_t pin, hw_gpio_listener fn);
/* Level the pin shows: its output while output-enabled, else its input. */
int hw_gpio_level(uint32_t pin);
int hw_gpio_is_output(uint32_t pin);
uint32_t hw_gpio_config(uint32_t pin);
/* 1 while the pin's interrupt is latched and not yet serviced. */
int hw_gpio_intr_pending(uint32_t pin);
/* Registers the register window (hw_board_init calls it). */
void hw_gpio_model_add(void);

#ifdef __cplusplus
}
#endif
#endif
