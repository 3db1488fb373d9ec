/*
 * The ADC and the temperature sensors for application modules.
 *
 * ADC: open a handle, look a channel up by name ("VBATT", "VPH_PWR",
 * "PMIC_THERM", "BATT_ID", "XO_THERM", "PA_THERM", "XO_THERM_GPS"), read
 * it as often as needed with the 8 bytes the lookup gave, and close. At
 * most 10 handles are open at once. The result's physical value is in the
 * channel's unit: millivolts for the supplies, milli-degrees for
 * "PMIC_THERM", ohms for "BATT_ID", 1/1024 degrees for the crystal's
 * thermistor and whole degrees for the amplifier's.
 *
 * Temperature sensors: open a handle (at most 3, as the driver has room),
 * ask the sensor count, read a sensor's temperature in degrees, check a
 * sensor, close. Here the handle itself, not its address, is passed.
 *
 * Handles are valid only for the module that opened them; a module that
 * stops has them closed for it. Records keep the chip's layout: 32-bit
 * little-endian words.
 */
#ifndef YMRA_ADC_API_H
#define YMRA_ADC_API_H

#include <stdint.h>

#include "zelt_module.h"

#ifdef __cplusplus
extern "C" {
#endif

#define YMRA_ADC_OPEN 0x101F4u    /* p0: address of a word holding the handle's address */
#define YMRA_ADC_CLOSE 0x101F5u   /* p0: address of the handle */
#define YMRA_ADC_CHANNEL 0x101F6u /* p0 &handle, p1 name[32], args: properties out */
#define YMRA_ADC_READ 0x101F7u    /* p0 &handle, p1 properties, args: result out */

/* ADC results beside 0. */
#define YMRA_ADC_ERR_FAILED (-1)
#define YMRA_ADC_ERR_ARGUMENT (-2)   /* null or not the module's memory; a closed handle */
#define YMRA_ADC_ERR_HANDLE (-8)     /* another module's handle, a full table, not provided */
#define YMRA_ADC_ERR_DEVICE (-190015)
#define YMRA_ADC_ERR_CHANNEL (-190016)

#define YMRA_ADC_RESULT_VALID 1u

typedef struct ymra_adc_channel {
  uint32_t device;
  uint32_t channel;
} ymra_adc_channel;

typedef struct ymra_adc_result {
  uint32_t status; /* YMRA_ADC_RESULT_VALID, or 0 for a failed conversion */
  int32_t physical;
  uint32_t percent; /* 0..65535 of full scale */
  uint32_t microvolts;
  uint32_t code;
  uint32_t reserved[3];
} ymra_adc_result;

#define YMRA_TSENS_OPEN 0x10226u  /* p0: out handle */
#define YMRA_TSENS_COUNT 0x10227u /* p0 handle, p1 out count */
#define YMRA_TSENS_TEMP 0x10228u  /* p0 handle, p1 sensor, args: out degrees */
#define YMRA_TSENS_CHECK 0x10229u /* p0 handle, p1 sensor */
#define YMRA_TSENS_CLOSE 0x1022Au /* p0 handle */

/* Temperature-sensor results beside 0. */
#define YMRA_TSENS_ERR_ARGUMENT (-2) /* null, not the module's memory, not the module's handle */
#define YMRA_TSENS_ERR_FULL (-8)     /* no slot; no such sensor */

/* handle_word holds the address (low 32 bits) of *handle. */
static inline int32_t ymra_adc_open(uint32_t *handle_word, uint32_t *handle) {
  *handle_word = (uint32_t)(uintptr_t)handle;
  return zm_request(YMRA_ADC_OPEN, (uintptr_t)handle_word, 0, 0);
}
static inline int32_t ymra_adc_close(const uint32_t *handle) {
  return zm_request(YMRA_ADC_CLOSE, (uintptr_t)handle, 0, 0);
}
/* name: a 32-byte buffer holding the NUL-terminated name. */
static inline int32_t ymra_adc_channel_by_name(const uint32_t *handle, const char name[32], ymra_adc_channel *out) {
  const uintptr_t args[ZM_ARG_WORDS] = {(uintptr_t)out, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  return zm_request(YMRA_ADC_CHANNEL, (uintptr_t)handle, (uintptr_t)name, args);
}
static inline int32_t ymra_adc_read(const uint32_t *handle, const ymra_adc_channel *ch, ymra_adc_result *out) {
  const uintptr_t args[ZM_ARG_WORDS] = {(uintptr_t)out, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  return zm_request(YMRA_ADC_READ, (uintptr_t)handle, (uintptr_t)ch, args);
}

static inline int32_t ymra_tsens_open(uint32_t *handle) { return zm_request(YMRA_TSENS_OPEN, (uintptr_t)handle, 0, 0); }
static inline int32_t ymra_tsens_count(uint32_t handle, uint32_t *count) {
  return zm_request(YMRA_TSENS_COUNT, handle, (uintptr_t)count, 0);
}
static inline int32_t ymra_tsens_temp(uint32_t handle, uint32_t sensor, int32_t *deg_c) {
  const uintptr_t args[ZM_ARG_WORDS] = {(uintptr_t)deg_c, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  return zm_request(YMRA_TSENS_TEMP, handle, sensor, args);
}
static inline int32_t ymra_tsens_check(uint32_t handle, uint32_t sensor) {
  return zm_request(YMRA_TSENS_CHECK, handle, sensor, 0);
}
static inline int32_t ymra_tsens_close(uint32_t handle) { return zm_request(YMRA_TSENS_CLOSE, handle, 0, 0); }

#ifdef __cplusplus
}
#endif
#endif
