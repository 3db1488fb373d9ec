/*
 * The thermal engine's ADC back end: the thermistor entries "PA_THERM",
 * "PA_THERM1" and "XO_THERM" registered, in that order, with the sensors
 * manager, read through the ADC front driver (DDIAdc.h). They have no
 * hardware thresholds and no interrupt, so the manager polls them at the
 * active interval (10000 ms when none is valid).
 *
 * Readings are milli-degrees Celsius, as every sensor of the manager: the
 * channel's physical value times 1000 over its units per degree (1 for
 * the amplifier's thermistor, in whole degrees; 1024 for the crystal's,
 * in 1/1024 degrees). Each reading is logged like a TSENS one, with
 * subsystem 4 for "XO_THERM" and 0 otherwise.
 *
 * The board has no channel "PA_THERM1": its set-up fails and the table
 * stops there, so "XO_THERM" is not registered either.
 */
#ifndef ADC_SENSORS_H
#define ADC_SENSORS_H

#ifdef __cplusplus
extern "C" {
#endif

/* Attaches the front driver (once) and registers the table's entries up
 * to the first that cannot be set up: 0, or -14 (the entries before the
 * failing one stay registered). */
int adc_sensors_setup(void);

#ifdef __cplusplus
}
#endif
#endif
