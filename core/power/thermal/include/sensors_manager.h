/*
 * The thermal sensors manager: the registry of sensors, their clients'
 * threshold requests, the combination of those requests into each
 * sensor's active thresholds, and the notification of clients when a
 * reading crosses what they asked for (each request fires once; the client
 * sets a new one).
 *
 * Temperatures are milli-degrees Celsius; INT_MIN is "no reading".
 *
 * Once sensors_manager_init has run (the engine's task), every sensor added
 * gets its monitor thread "sensorMon<n>" (n counts the sensors added, from
 * 0): it sleeps while no client request is active, and while one is it
 * waits for the sensor's threshold event (a back end with interrupt_wait)
 * or for the active interval (10000 ms when none is valid), reads the
 * sensor and notifies its clients. A registry used without
 * sensors_manager_init (a test of its own) has no threads: its samples are
 * taken with sensors_manager_sample.
 */
#ifndef SENSORS_MANAGER_H
#define SENSORS_MANAGER_H

#include <limits.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { THERM_EVENT_LOW = 0, THERM_EVENT_NONE = 1, THERM_EVENT_HIGH = 2 };

typedef struct sensor_client sensor_client;
typedef void (*sensor_notify_fn)(sensor_client *c, int event, int32_t reading, uint32_t data);

typedef struct thresh_level {
  uint8_t valid;
  int32_t level;
} thresh_level;

typedef struct sensor_thresh_req {
  sensor_notify_fn notify;
  uint32_t data;
  thresh_level high, low, interval;
} sensor_thresh_req;

/* What a sensor back end offers: a reading and, optionally, hardware
 * thresholds programmed from the active ones and a wait for the sensor's
 * next threshold event (in place of the polling interval). */
typedef struct sensor_ops {
  int32_t (*get_temperature)(void *ctx);
  void (*update_thresholds)(void *ctx, const thresh_level *high, const thresh_level *low);
  void *ctx;
  void (*interrupt_wait)(void *ctx);
} sensor_ops;

typedef struct sensor_active {
  thresh_level high, low, interval;
  uint8_t active;
} sensor_active;

/* A back end's table of sensors: registers them with the manager; 0, or a
 * negative code at the first sensor that cannot be set up. */
typedef int (*sensors_table_setup_fn)(void);
/* The point where the analog back end hands in its table, before the
 * engine's task starts; without it sensors_init registers TSENS alone. */
void sensors_adc_table_register(sensors_table_setup_fn setup);
/* Registers the TSENS table, then the analog one when registered: "%s:
 * Error adding TSENS TS" or "%s: Error adding ADC TS" and -14 for a table
 * that fails (the engine goes on with the sensors it has). min_mode is
 * handed in by the task and selects nothing: every mode runs the same
 * sensors, and so does devices_init with its own flag. */
int sensors_init(int min_mode);
/* Readies the registry and lets sensors added from now on start their
 * monitor threads. */
void sensors_manager_init(void);
/* Registers a sensor under name; -22 for null arguments, -24 when full. */
int sensors_manager_add_sensor(const char *name, const sensor_ops *ops);
/* With null names writes the count; otherwise copies up to *count names of
 * 32 bytes and writes how many. -22 when both are null. */
int sensors_manager_get_list(char (*names)[32], uint32_t *count);
sensor_client *sensors_manager_reg_clnt(const char *name);
int sensors_manager_dereg_clnt(sensor_client *c);
int32_t sensors_manager_read(sensor_client *c);
/* Null req clears the client's request; an invalid one (-22 from
 * thresh_req_valid) changes nothing. 0, or -24 for a null client. */
int sensors_manager_set_thresh_lvl(sensor_client *c, const sensor_thresh_req *req);
int thresh_req_valid(const sensor_thresh_req *req);
/* One sample of the named sensor: reads it and notifies its clients. */
int32_t sensors_manager_sample(const char *name);
/* The threshold notifier: under the registry lock, every active request of
 * the named sensor's clients that value reaches (at or above its high:
 * event 2; else at or below its low: event 0) is made inactive and its
 * callback called with (client, event, value, data); then the sensor's
 * active thresholds are recomputed. -14 for an unknown sensor. */
int sensor_notify_clients(const char *name, int32_t value);
/* The sensor's active thresholds; -14 for an unknown name. */
int sensors_manager_active(const char *name, sensor_active *out);

#ifdef __cplusplus
}
#endif
#endif
