/*
 * The thermal engine's TSENS back end: the sensors "tsens_tz_sensor0" to
 * "tsens_tz_sensor4" registered with the sensors manager, read through the
 * temperature sensor driver (degrees x 1000) and given hardware thresholds
 * from their active ones (milli-degrees divided by 1000, truncating, and
 * held inside the sensor's range). Each sensor's monitor thread waits for
 * the driver's threshold event in place of a polling interval. Every
 * reading is logged ("therm Debug", "therm Stats") and, while the code is
 * on, sent as diagnostic log record 0x14D8 of 104 bytes: words {version 1,
 * 1, subsystem 1, sensor index, degrees Celsius}, the sensor's name in 32
 * bytes, zeros.
 */
#ifndef TSENS_SENSORS_H
#define TSENS_SENSORS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define THERM_DIAG_LOG_CODE 0x14D8u
#define THERM_DIAG_LOG_BYTES 104u

/* Starts the driver, attaches a client and registers the five sensors;
 * 0, or -14 when the driver or a sensor cannot be set up. */
int tsens_sensors_setup(void);
/* One reading logged and sent as record 0x14D8 with the back end's
 * subsystem id (1 TSENS; the ADC back end's 0 or 4). */
void therm_sensor_diag_log_reading(uint32_t subsystem, uint32_t index, const char *name, int32_t deg);

#ifdef __cplusplus
}
#endif
#endif
