/*
 * The PWM block: ten instances counting the 19.2 MHz crystal (divided by
 * the board's divider, 1 here). 32-bit registers at HW_PWM_BASE:
 *
 *   +0x0 instance enable bits 0-9 (bits 10-15 kept, above 15 read 0)
 *   instance n at +0x1000 * (n + 1):
 *     +0x4 high count, +0x8 reserved (written 0), +0xC period count,
 *     +0x10 update: write 1 to take the new counts; reads 1 until taken
 *
 * An instance's output has a period of (period count + 1) input cycles,
 * high for the high count; "pwm" shows the counts an update took.
 */
#ifndef HW_PWM_H
#define HW_PWM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HW_PWM_BASE 0x00660000u
#define HW_PWM_WINDOW_BYTES 0xB000u
#define HW_PWM_INSTANCES 10u
#define HW_PWM_INPUT_HZ 19200000u
#define HW_PWM_ENABLE 0x0u
#define HW_PWM_INSTANCE(n) (0x1000u * ((n) + 1u))
#define HW_PWM_HIGH 0x4u
#define HW_PWM_ZERO 0x8u
#define HW_PWM_PERIOD 0xCu
#define HW_PWM_UPDATE 0x10u

void hw_pwm_install(void);
/* The counts an instance runs with (those taken by its last update) and
 * whether it is enabled; -1 for a bad instance. */
int hw_pwm_instance(uint32_t n, uint32_t *period, uint32_t *high, int *enabled);

#ifdef __cplusplus
}
#endif
#endif
