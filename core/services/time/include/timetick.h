/*
 * Timetick: the free-running 64-bit count of the 19.2 MHz system counter,
 * reached through the counter device "SystemTimer", with its time-unit
 * conversions and the small time routines every service uses.
 *
 * Conversions and counter reads take no lock; the compare register of the
 * device is written under the device's mutex.
 */
#ifndef TIMETICK_H
#define TIMETICK_H

#include <stdint.h>

#include "hw/hw.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Time units shared by the timer service and the time of day. */
typedef enum {
  TIME_UNIT_TICK = 0, /* counter ticks (sleep-clock ticks in the 32-bit timer calls) */
  TIME_UNIT_USEC = 1,
  TIME_UNIT_MSEC = 2,
  TIME_UNIT_SEC = 3,
  TIME_UNIT_MIN = 4,
  TIME_UNIT_HOUR = 5,
} timer_unit_type;

#define TIMETICK_FREQ_HZ ((uint32_t)HW_COUNTER_HZ)
/* Counter ticks per 32,768 Hz sleep-clock tick, as the legacy calls count them. */
#define TIMETICK_SCLK_DIVISOR 586u

/* The counter device. */
typedef struct Timetick_Device Timetick_Device;

/* Attaches the counter device by name ("SystemTimer" is the only one); null
 * for an unknown name. The first attach maps the timer service's frame. */
Timetick_Device *Timetick_Attach(const char *name);

/* Conversions (device may be null: the system timer). Result 0; an invalid
 * unit is logged and the value passed through (Timetick_CvtFromUsec: 0). */
int Timetick_CvtToTimetick32(Timetick_Device *dev, uint32_t value, uint32_t unit, uint32_t *out);
int Timetick_CvtToTimetick64(Timetick_Device *dev, uint64_t value, uint32_t unit, uint64_t *out);
/* Ticks of a counter running at freq Hz to the nearest millisecond. The
 * 32-bit form takes a count whose product with 1000 fits 64 bits; the
 * 64-bit form converts whole seconds apart first, so any count fits. */
uint32_t timetick_ticks_to_ms(uint64_t ticks, uint64_t freq);
uint64_t timetick_ticks_to_ms64(uint64_t ticks, uint64_t freq);
int Timetick_CvtFromTimetick32(Timetick_Device *dev, uint32_t ticks, uint32_t unit, uint32_t *out);
int Timetick_CvtFromTimetick64(Timetick_Device *dev, uint64_t ticks, uint32_t unit, uint64_t *out);
int Timetick_CvtFromUsec(Timetick_Device *dev, uint64_t usec, uint32_t unit, uint32_t *out);
int Timetick_CvtToUsec(Timetick_Device *dev, uint32_t value, uint32_t unit, uint64_t *out);

/* Device operations used by the timer service. */
int Timetick_GetTimetick64(Timetick_Device *dev, uint64_t *count);
/* Writes the compare value (high word, then low word) and returns the value written. */
int Timetick_SetCompare(Timetick_Device *dev, uint64_t value, uint64_t now, uint64_t *written);
int Timetick_Enable(Timetick_Device *dev, int enable);
int Timetick_GetMinRearm(Timetick_Device *dev, uint64_t *ticks);
uint32_t Timetick_GetFreq(Timetick_Device *dev);
/* Counter frame and interrupt line of the device. */
uint32_t Timetick_FrameBase(void);
uint32_t Timetick_IrqLine(void);

/* The 64-bit count; all-ones while the device is not attached. */
uint64_t timetick_get(void);
uint64_t time_get_timetick64(void);
/* The count in sleep-clock ticks (count / 586); attaches the device on first use. */
uint32_t timetick_get_sclk(void);

/* Counter ticks for a value in units 0..3; all-ones for any other unit. */
uint64_t zelt_time_to_ticks(uint64_t value, uint32_t unit);
/* Its inverse: counter ticks in unit 0 (unchanged), 1, 2 or 3 (rounded
 * down); all-ones for any other unit. */
uint64_t timetick_to_unit(uint64_t ticks, uint32_t unit);

/* Start-up init function "busywait": computes the counter register address. */
void busywait_init(void);
/* Spins for the given microseconds on the counter; returns at once before busywait_init. */
void busywait_us(uint32_t microseconds);

#ifdef __cplusplus
}
#endif
#endif
