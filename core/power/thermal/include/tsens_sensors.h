/*
 * The thermal engine's TSENS back end: the sensors "tsens_tz_sensor0" to
 * "tsens_tz_sensor4" registered with the sensors manager, read through the
 * temperature sensor driver (degrees x 1000) and given hardware thresholds
 * from their active ones (milli-degrees divided by 1000, truncating, and
 * held inside the sensor's range).
 */
#ifndef TSENS_SENSORS_H
#define TSENS_SENSORS_H

#ifdef __cplusplus
extern "C" {
#endif

/* Starts the driver, attaches a client and registers the five sensors;
 * 0, or -14 when the driver or a sensor cannot be set up. */
int tsens_sensors_setup(void);

#ifdef __cplusplus
}
#endif
#endif
