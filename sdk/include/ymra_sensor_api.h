/*
 * The sensor manager for application modules: module requests 0x10359 to
 * 0x10362 over the firmware's sensor manager (sensor_mgr_*), which speaks
 * to the modem's sensor service.
 *
 * A module opens a handle, registers a callback for the first two current
 * values and one for all three, writes sensor configurations (at most 10),
 * reads them back and reads the values, and triggers a report. Callbacks
 * run on the module's callback thread with a record on its stack, valid
 * during the call. Handles are valid only for the module that opened them
 * (-7 for any other) and are closed when the module stops. Every pointer
 * must point into the module's memory.
 *
 * Results: 0, -1 failed, -2 null argument, -3 no memory, -4 no free
 * handle, -7 the handle is not open.
 *
 * Request map (p0 handle, then p1 and the argument words):
 *   0x10359 open                  out handle
 *   0x1035A two-value callback    handle, 0, dispatcher, callback
 *   0x1035B three-value callback  handle, 0, dispatcher, callback
 *   0x1035C configure             handle, configurations, count
 *   0x1035D read values           handle, out two-value record
 *   0x1035E read all values       handle, out three-value record
 *   0x1035F read configuration    handle, sensor id, out record
 *   0x10360 trigger               handle
 *   0x10361 close                 handle
 *   0x10362                       not served (-1)
 */
#ifndef YMRA_SENSOR_API_H
#define YMRA_SENSOR_API_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SENSOR_REQ_FIRST 0x10359u
#define SENSOR_REQ_COUNT 10u
#define SENSOR_REQ_OPEN 0x10359u
#define SENSOR_REQ_CB2 0x1035Au
#define SENSOR_REQ_CB3 0x1035Bu
#define SENSOR_REQ_CONFIGURE 0x1035Cu
#define SENSOR_REQ_VALUES 0x1035Du
#define SENSOR_REQ_ALL_VALUES 0x1035Eu
#define SENSOR_REQ_READ_CONFIG 0x1035Fu
#define SENSOR_REQ_TRIGGER 0x10360u
#define SENSOR_REQ_CLOSE 0x10361u
#define SENSOR_CB2_ID 100055u
#define SENSOR_CB3_ID 100058u

#define SENSOR_MAX_HANDLES 5u
#define SENSOR_CONFIGS_MAX 10u

typedef struct sensor_value {
  uint8_t present;
  uint16_t value;
} sensor_value;
typedef struct sensor_values2 {
  sensor_value v[2];
} sensor_values2;
typedef struct sensor_values3 {
  sensor_value v[3];
} sensor_values3;

/* One sensor's configuration as the modem keeps it (52 bytes). */
typedef struct sensor_config {
  uint32_t id;
  uint32_t sets; /* threshold sets used, at most 3 */
  float thresholds[3][3];
  uint8_t option_byte;
  uint32_t option_word;
} sensor_config;

/* A configuration read back: the thresholds widened to double. */
typedef struct sensor_config_read {
  uint32_t id;
  uint32_t sets;
  double thresholds[3][3];
} sensor_config_read;

typedef void (*sensor_cb2)(uint32_t h, const sensor_values2 *v);
typedef void (*sensor_cb3)(uint32_t h, const sensor_values3 *v);

#ifndef YMRA_FIRMWARE_SIDE
/* ---- module side ------------------------------------------------------------ */
#include "zelt_module.h"

static inline int32_t sensor_req(uint32_t request, uintptr_t p0, uintptr_t p1, uintptr_t a0, uintptr_t a1) {
  uintptr_t args[ZM_ARG_WORDS] = {a0, a1, 0, 0, 0, 0, 0, 0, 0, 0};
  return zm_request(request, p0, p1, args);
}

/* Words {handle, present bits, v1, v2, v3, callback, kind, -}. */
static void sensor_dispatch(uintptr_t h, uintptr_t present, uintptr_t v1, uintptr_t v2, uintptr_t v3, uintptr_t cb,
                            uintptr_t kind, uintptr_t w7) {
  (void)w7;
  sensor_values3 r;
  const uintptr_t v[3] = {v1, v2, v3};
  for (int i = 0; i < 3; i++) {
    r.v[i].present = (uint8_t)((present >> i) & 1);
    r.v[i].value = (uint16_t)v[i];
  }
  if (!cb) return;
  if (kind == 2) ((sensor_cb2)cb)((uint32_t)h, (const sensor_values2 *)&r);
  else ((sensor_cb3)cb)((uint32_t)h, &r);
}

static inline int sensor_mgr_open(uint32_t *h) { return sensor_req(SENSOR_REQ_OPEN, (uintptr_t)h, 0, 0, 0); }
static inline int sensor_mgr_set_cb2(uint32_t h, sensor_cb2 cb) {
  return sensor_req(SENSOR_REQ_CB2, h, 0, (uintptr_t)sensor_dispatch, (uintptr_t)cb);
}
static inline int sensor_mgr_set_cb3(uint32_t h, sensor_cb3 cb) {
  return sensor_req(SENSOR_REQ_CB3, h, 0, (uintptr_t)sensor_dispatch, (uintptr_t)cb);
}
static inline int sensor_mgr_configure(uint32_t h, const sensor_config *c, uint32_t count) {
  return sensor_req(SENSOR_REQ_CONFIGURE, h, (uintptr_t)c, count, 0);
}
static inline int sensor_mgr_read_values(uint32_t h, sensor_values2 *v) {
  return sensor_req(SENSOR_REQ_VALUES, h, (uintptr_t)v, 0, 0);
}
static inline int sensor_mgr_read_all_values(uint32_t h, sensor_values3 *v) {
  return sensor_req(SENSOR_REQ_ALL_VALUES, h, (uintptr_t)v, 0, 0);
}
static inline int sensor_mgr_read_config(uint32_t h, uint16_t id, sensor_config_read *out) {
  return sensor_req(SENSOR_REQ_READ_CONFIG, h, id, (uintptr_t)out, 0);
}
static inline int sensor_mgr_trigger(uint32_t h) { return sensor_req(SENSOR_REQ_TRIGGER, h, 0, 0, 0); }
static inline int sensor_mgr_close(uint32_t h) { return sensor_req(SENSOR_REQ_CLOSE, h, 0, 0, 0); }
#endif

#ifdef __cplusplus
}
#endif
#endif
