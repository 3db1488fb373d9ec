/*
 * The temperature sensor driver as a device of the device-access framework
 * (device 0x020000AD, interface 0x30000). Each attach takes one of the
 * driver's two client contexts (tsens.h); a third attach while both are
 * taken fails with -1. The last detach of a handle closes its context: its
 * thresholds are disarmed. Results are the driver's (0, 1, 3, 4).
 *
 * Operations after the common ones, each through a handle:
 *   9  get temperature (sensor, int32_t *deg_c)
 *   10 get range (sensor, tsens_range *)
 *   11 set threshold (sensor, type, const tsens_dal_threshold *)
 *   12 enable thresholds (0 or 1)
 *   13 number of sensors (uint32_t *)
 *   14 check sensor (sensor): 0 calibrated, 1 not, 4 absent
 */
#ifndef TSENS_DAL_H
#define TSENS_DAL_H

#include "DALSys.h"
#include "tsens.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DALDEVICEID_TSENS 0x020000ADu
#define TSENS_INTERFACE_VERSION 0x30000u

enum {
  TSENS_SLOT_GET_TEMP = DAL_SLOT_FIRST_DRIVER,
  TSENS_SLOT_GET_RANGE,
  TSENS_SLOT_SET_THRESHOLD,
  TSENS_SLOT_ENABLE_THRESHOLDS,
  TSENS_SLOT_NUM_SENSORS,
  TSENS_SLOT_CHECK_SENSOR,
  TSENS_SLOT_COUNT
};

/* The threshold's temperature (TSENS_DISARM disarms), callback and data. */
typedef struct tsens_dal_threshold {
  int32_t deg_c;
  tsens_cb cb;
  void *data;
} tsens_dal_threshold;

extern const DalDriverRecord tsens_dal_driver;

#ifdef __cplusplus
}
#endif
#endif
