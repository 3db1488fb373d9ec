/*
 * Voltage ADC driver: conversions of the power chip's analog channels
 * through its ADC peripheral (SPMI slave 0, peripheral 0x31), polled, on
 * the caller's thread, serialised by the driver's mutex.
 *
 * Channels of this build: "VPH_PWR" and "VBATT" (millivolts), "PMIC_THERM"
 * (milli-degrees C), "BATT_ID" (ohms), the crystal's thermistor
 * "XO_THERM" and its three range channels "XO_THERM_GPS_LOW", "_MED" and
 * "_HIGH" (1/1024 degrees C), the power amplifier's thermistor "PA_THERM"
 * (whole degrees C). After them come the averaged channels: "XO_THERM_GPS"
 * reads the medium range and, near its edges, the low or high range too,
 * blending the two.
 *
 * Every plain conversion's result also goes out as diagnostic log record
 * 0x158C (61 bytes): after the header the words {channel index, physical,
 * percent, microvolts, code, decimation index}, the rest zero.
 */
#ifndef VADC_H
#define VADC_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Result status: 1 valid, 0 failed, 2 index out of range. */
#define VADC_RESULT_INVALID 0u
#define VADC_RESULT_VALID 1u
#define VADC_RESULT_BAD_CHANNEL 2u

#define VADC_LOG_CODE 0x158Cu
#define VADC_LOG_BYTES 61u

typedef struct {
  uint32_t status;
  int32_t physical;    /* in the channel's unit */
  uint32_t percent;    /* 0..65535 of full scale */
  uint32_t microvolts; /* after the channel's scaling */
  uint32_t code;       /* the raw code */
} vadc_result;

/* The driver's event ring: the last 30 events, oldest first. Kinds: 0 a
 * conversion requested, 3 its end seen, 4 its result (the result words
 * set), 5 an error (text set: "VAdc - SPMI read failed, try again", "VAdc
 * - SPMI read failed repeatedly", "VAdc - SPMI write failed", "VAdc -
 * conversion timed out", "VAdc - invalid ADC code read", or one of the
 * start's); 2 the end-of-conversion interrupt came (interrupt mode). Each
 * is also sent as a debug message. */
#define VADC_EVENTS 30u
enum { VADC_EV_REQUEST = 0, VADC_EV_INTERRUPT = 2, VADC_EV_EOC = 3, VADC_EV_RESULT = 4, VADC_EV_ERROR = 5 };
typedef struct {
  uint32_t kind;
  uint64_t timestamp; /* the system timer's ticks */
  int32_t channel;    /* -1 when none */
  vadc_result result;
  const char *text;
} vadc_event;
/* Copies the last max events (or all there are), oldest first; the number
 * copied. */
uint32_t vadc_events(vadc_event *out, uint32_t max);

/* The PMIC's static analog-input set-up of one of its GPIOs (0 or an
 * error), set by the image before the first read: the PMIC driver sits
 * above this one. vadc_init calls it for every GPIO of the board's table
 * whose AMUX numbers include a channel's ("VAdc - failed to configure
 * static GPIO" and a failed start when one fails); without it no GPIO is
 * set up. */
typedef int (*vadc_static_gpio_fn)(uint32_t pmic, uint32_t gpio);
void vadc_set_static_gpio_config(vadc_static_gpio_fn fn);

/* Interrupt mode (this board's BSP polls): registers the end-of-conversion
 * handler and sets the peripheral's interrupt up (type, setting, clear,
 * enable); conversions then wait for the interrupt, bounded by the maximum
 * polling time, and check the status once. 0, or -1 ("VAdc - failed to
 * register ISR"). Once; later calls answer the first result. */
int vadc_use_eoc_interrupt(void);

/* Once (the first result stays): attaches SPMI and reads the peripheral's revision; 0 or -1. */
int vadc_init(void);
/* The index of a channel by its full name (plain channels first, then the
 * averaged ones), -1 when unknown. */
int vadc_get_channel(const char *name);
uint32_t vadc_get_channel_count(void);
/* One conversion; 0 with the result's status 1, else -1 (the status says
 * why). */
int vadc_read_channel(uint32_t index, vadc_result *out);
/* The scaling of a code on a channel (no conversion). */
void vadc_scale_result(uint32_t index, uint32_t code, vadc_result *out);

#ifdef __cplusplus
}
#endif
#endif
