/*
 * PWM driver: a client reserves an instance of the PWM block and gets an
 * id, sets the instance's frequency once, sets its duty cycle and enables
 * it. One mutex guards the id table and the instance records.
 *
 * An id carries the instance in bits 4-11 and the generation counter at
 * its reservation in bits 16-31 (bits 0-3 are the platform's device
 * number and are ignored here). Results: 0, PWM_ERR_ARG for a bad argument
 * or instance, PWM_ERR_RANGE for an instance at or beyond the count,
 * PWM_ERR_REFUSED for an id that does not own the instance or a refused
 * value, -1 for an instance already reserved or an id not held.
 */
#ifndef DAL_PWM_H
#define DAL_PWM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PWM_ERR_ARG (-24)
#define PWM_ERR_RANGE (-42)
#define PWM_ERR_REFUSED (-43)
#define PWM_MAX_INSTANCES 10u

int32_t PWM_GetPWMId(uint32_t instance, uint32_t *id);
int32_t pwm_release_id(uint32_t id);
int32_t PWM_Enable(uint32_t id, uint32_t enable);
/* Between input / 65536 and input / 2, once per reservation of the
 * instance; the same frequency again succeeds. */
int32_t PWM_SetFrequency(uint32_t id, uint32_t hz);
/* 1..99 percent, after the frequency; a high count of 0 is refused. */
int32_t PWM_SetDutyCycle(uint32_t id, uint32_t percent);
int32_t PWM_GetClockFrequency(uint32_t id, uint32_t *hz);

#ifdef __cplusplus
}
#endif
#endif
