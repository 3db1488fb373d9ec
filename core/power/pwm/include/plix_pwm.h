/*
 * The PWM driver for application modules: six module requests on the row
 * at 0x104A1. A platform id is the device number (0..2, "PWM_0".."PWM_2")
 * in bits 0-3 over the driver's id, and it belongs to the module that got
 * it: another module's id is refused with -2, and a stopped module's ids
 * are released.
 *
 *   0x104A1 get id (device, instance < 10, out id: 4 bytes of the module)
 *   0x104A2 release (id)          0x104A3 enable (id, 0 or 1)
 *   0x104A4 set frequency (id, Hz) 0x104A5 set duty cycle (id, percent)
 *   0x104A6 clock frequency (id, out Hz: 4 bytes of the module)
 *
 * Results: 0; -1 before the start-up entry "plix_pwm", for a driver
 * failure or another request; -2 for a bad device, instance, output or id.
 */
#ifndef PLIX_PWM_H
#define PLIX_PWM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PLIX_PWM_GET_ID 0x104A1u
#define PLIX_PWM_RELEASE_ID 0x104A2u
#define PLIX_PWM_ENABLE 0x104A3u
#define PLIX_PWM_SET_FREQUENCY 0x104A4u
#define PLIX_PWM_SET_DUTY_CYCLE 0x104A5u
#define PLIX_PWM_GET_CLOCK_FREQUENCY 0x104A6u
#define PLIX_PWM_DEVICES 3u

/* Start-up entry "plix_pwm": marks the API ready and registers its row. */
void plix_pwm(void);

#ifdef __cplusplus
}
#endif
#endif
