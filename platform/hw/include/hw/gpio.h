/*
 * GPIO pins and the pin controller.
 *
 * 128 pins, each with 0x1000 bytes of registers: the configuration
 * (function, pull, drive, direction), the in/out register (input level
 * read, output level written), the interrupt configuration and the
 * interrupt status. A pin whose enabled trigger fires latches its status
 * and raises the summary interrupt line, unless it is routed to one of the
 * eight direct-connect lines (a direct-connect register names it and its
 * configuration has HW_GPIO_INTR_RAW_STATUS): then that line is raised when
 * the pin reaches the line's polarity. Input levels come from the outside
 * world (board wiring, the control socket, tests); a pin driven as an
 * output reads back its own level.
 */
#ifndef HW_GPIO_H
#define HW_GPIO_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HW_GPIO_BASE 0x01000000u
#define HW_GPIO_PINS 128u
#define HW_GPIO_STRIDE 0x1000u     /* registers of pin n start at BASE + n * STRIDE */
#define HW_GPIO_DIRECT_OFFSET 0x102000u /* direct-connect register k at + 4 k */
#define HW_GPIO_DIRECT_LINES 8u
#define HW_GPIO_WINDOW_BYTES (HW_GPIO_DIRECT_OFFSET + 0x1000u)
#define HW_GPIO_SUMMARY_IRQ 208u
#define HW_GPIO_DIRECT_IRQ(k) (240u + (k))

#define HW_GPIO_CFG 0x0u           /* HW_GPIO_CFG_* */
#define HW_GPIO_IO 0x4u            /* read: bit 0 input level; write: bit 1 output level */
#define HW_GPIO_INTR_CFG 0x8u      /* HW_GPIO_INTR_* */
#define HW_GPIO_INTR_STATUS 0xCu   /* non-zero once fired; written: bit 0 (0 clears, 1 fires) */

#define HW_GPIO_CFG_PULL_MASK 0x3u        /* 0 none, 1 down, 2 keeper, 3 up */
#define HW_GPIO_CFG_FUNC_SHIFT 2u
#define HW_GPIO_CFG_FUNC_MASK 0x3Cu
#define HW_GPIO_CFG_DRIVE_SHIFT 6u
#define HW_GPIO_CFG_DRIVE_MASK 0x1C0u
#define HW_GPIO_CFG_OE 0x200u             /* output enable */
#define HW_GPIO_IO_IN 0x1u
#define HW_GPIO_IO_OUT 0x2u

#define HW_GPIO_INTR_ENABLE 0x1u
#define HW_GPIO_INTR_POLARITY 0x2u        /* level: 1 high, 0 low; edges: 1 */
#define HW_GPIO_INTR_DETECT_SHIFT 2u      /* bits 2-3: HW_GPIO_DETECT_* */
#define HW_GPIO_INTR_DETECT_MASK 0xCu
#define HW_GPIO_INTR_ROUTED 0x10u         /* kept, not read by the model */
#define HW_GPIO_INTR_TARGET_SHIFT 5u      /* bits 5-7: target processor code, kept */
#define HW_GPIO_INTR_TARGET_MASK 0xE0u
#define HW_GPIO_INTR_RAW_STATUS 0x100u    /* the pin feeds its direct-connect line */
#define HW_GPIO_DETECT_LEVEL 0u
#define HW_GPIO_DETECT_RISING 1u
#define HW_GPIO_DETECT_FALLING 2u
#define HW_GPIO_DETECT_BOTH 3u

#define HW_GPIO_DIRECT_PIN_MASK 0x3Fu
#define HW_GPIO_DIRECT_POLARITY 0x100u    /* 1: the line follows a high pin */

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
