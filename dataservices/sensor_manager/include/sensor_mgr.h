/*
 * The sensor manager: up to five handles over one shared client of the
 * modem's sensor service (made with the first handle, released with the
 * last), sensor configurations, the current values and a trigger; the
 * service's value indication goes to every open handle's callbacks.
 * Records are those of sdk/include/ymra_sensor_api.h.
 *
 * Lock: the manager's lock guards the handle table, the user count and the
 * client; it is a leaf, released before any service message is sent and
 * before a callback runs.
 */
#ifndef SENSOR_MGR_H
#define SENSOR_MGR_H

#include <stdint.h>

#include "ymra_sensor_api.h"

#ifdef __cplusplus
extern "C" {
#endif

int sensor_mgr_open(uint32_t *h);
int sensor_mgr_close(uint32_t h);
int sensor_mgr_set_cb2(uint32_t h, sensor_cb2 cb);
int sensor_mgr_set_cb3(uint32_t h, sensor_cb3 cb);
int sensor_mgr_configure(uint32_t h, const sensor_config *c, uint32_t count);
int sensor_mgr_read_values(uint32_t h, sensor_values2 *v);
int sensor_mgr_read_all_values(uint32_t h, sensor_values3 *v);
int sensor_mgr_read_config(uint32_t h, uint16_t id, sensor_config_read *out);
int sensor_mgr_trigger(uint32_t h);
/* 1 while the shared client exists. */
int sensor_mgr_client_up(void);

/* The module-request family 0x10359 (start-up init). */
void register_plix_sensor_mgr_txm(void);

#ifdef __cplusplus
}
#endif
#endif
