/*
 * Voltage ADC driver: conversions of the power chip's analog channels
 * through its ADC peripheral (SPMI slave 0, peripheral 0x31), polled, on
 * the caller's thread, serialised by the driver's mutex.
 *
 * Channels of this build: "VPH_PWR" and "VBATT" (millivolts), "PMIC_THERM"
 * (milli-degrees C), "BATT_ID" (ohms).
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

typedef struct {
  uint32_t status;
  int32_t physical;    /* in the channel's unit */
  uint32_t percent;    /* 0..65535 of full scale */
  uint32_t microvolts; /* after the channel's scaling */
  uint32_t code;       /* the raw code */
} vadc_result;

/* Once (the first result stays): attaches SPMI and reads the peripheral's revision; 0 or -1. */
int vadc_init(void);
/* The index of a channel by its full name, -1 when unknown. */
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
