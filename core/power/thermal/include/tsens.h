/*
 * The on-die temperature sensor driver: calibration from the fuses,
 * code/temperature conversion, per-client threshold requests combined into
 * the controller's threshold words, and the pass that fires the thresholds
 * a reading has crossed (the interrupt's deferred work).
 *
 * Results: 0 success, 3 bad argument, 4 sensor absent or masked, 1 sensor
 * not calibrated. Up to three client contexts: context 0 is the driver's
 * own, an attach takes the first free of 1 and 2. Callbacks run with the
 * driver's lock released. Temperatures are whole degrees Celsius.
 */
#ifndef TSENS_H
#define TSENS_H

#include <limits.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { TSENS_LOWER = 0, TSENS_UPPER = 1 };
enum { TSENS_OK = 0, TSENS_UNCALIBRATED = 1, TSENS_BAD_ARG = 3, TSENS_NO_SENSOR = 4 };
#define TSENS_DISARM INT_MAX

typedef struct tsens_event {
  uint32_t type; /* TSENS_UPPER or TSENS_LOWER */
  uint32_t sensor;
  int32_t deg_c;
} tsens_event;
typedef void (*tsens_cb)(const tsens_event *ev, void *data);

typedef struct tsens_range {
  int32_t min_c, max_c;
} tsens_range;

/* Calibrates, programs every threshold off and readies the driver. */
int tsens_init(void);
/* A client context (1 or 2), or -1 when both are taken. */
int tsens_attach(void);
/* Closes a context: its thresholds are disarmed and the hardware reprogrammed. */
void tsens_detach(int ctx);
int tsens_get_num_sensors(uint32_t *count);
int tsens_get_temp(uint32_t sensor, int32_t *deg_c);
int tsens_get_temp_range(uint32_t sensor, tsens_range *range);
/* Arms (deg_c inside the sensor's range) or disarms (TSENS_DISARM). */
int tsens_set_threshold(int ctx, uint32_t sensor, uint32_t type, int32_t deg_c, tsens_cb cb, void *data);
int tsens_set_enable_thresholds(int ctx, int enable);
/* 3 before the driver starts, 4 for an absent sensor, 0 calibrated, 1 not. */
int tsens_check_sensor(uint32_t sensor);
/* The deferred work of the threshold interrupt: fires each armed
 * threshold the current readings have crossed (once), then reprograms. */
void tsens_worker(void);
/* Wires the threshold interrupt (line 216, rising edge) to the deferred
 * worker thread "tsensWorker" that runs tsens_worker; 0 or -1. */
int tsens_interrupt_init(void);
/* Threshold interrupts taken since start-up. */
uint32_t tsens_interrupt_count(void);
/* Conversions through sensor n's calibration. */
int32_t tsens_code_to_temp(uint32_t sensor, uint32_t code);
uint32_t tsens_temp_to_code(uint32_t sensor, int32_t deg_c);

#ifdef __cplusplus
}
#endif
#endif
