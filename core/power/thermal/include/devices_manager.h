/*
 * The thermal engine's mitigation devices: named controls whose clients ask
 * for a level (level devices) or an operating value (the CPU's frequency
 * ceiling in kHz). The requests of a device's clients combine into one
 * value, the most severe winning (the highest level, the lowest ceiling),
 * and the device's action runs when that value changes.
 *
 * The nine devices, newest first in the lists: "cpu" (ceiling on
 * "/clk/cpu" through a limit-max client), "modem_proc_current",
 * "modem_proc", "cx_min_request" (only on target 4: -1 here),
 * "mx_min_request" (a floor of 2 on "/vdd/mx"), "vdd_restriction" (256 on
 * both "/vdd/cx/active_floor" and "/vdd/mx/active_floor", and level 1 of
 * "cpuv_restriction_cold" to the modem's thermal-mitigation service),
 * "modem_cx", "modem" and "none". The four modem devices send their level
 * (0..3) to the modem's service; a level asked before the service is
 * registered is recorded and sent when it registers ("mdmTMDBxp"), and
 * sent again when the service comes back after a restart.
 *
 * All messages go to the thermal log.
 */
#ifndef DEVICES_MANAGER_H
#define DEVICES_MANAGER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { DEVICE_LEVEL = 0, DEVICE_OP_VALUE = 1, DEVICE_DIRECT_ACTION = 2, DEVICE_NONE = 3 };

/* What devices_manager_get_list copies out for each device. */
typedef struct device_info {
  char name[32];
  int32_t num_levels; /* the maximum value for an operating-value device */
  uint8_t dev_type;
  uint8_t op_value;
  int32_t max_value;
  const int32_t *lvl_info; /* allowed values, highest first; none built in */
} device_info;

typedef struct device_client device_client;

void devices_manager_init(void);
void devices_manager_release(void);
/* The nine devices and their actions; 0, or the first failure. min_mode,
 * handed in by the engine's task, selects nothing: every mode has the same
 * devices. */
int devices_init(int min_mode);
/* The nine devices alone (once), without the remote service or the power
 * resources their actions wait for: what devices_init adds first. */
int devices_add_generic(void);
/* With null info writes the device count; otherwise copies up to *count
 * records and writes how many. -22 when both are null. */
int devices_manager_get_list(device_info *info, uint32_t *count);
device_client *devices_manager_reg_clnt(const char *name);
int devices_manager_dereg_clnt(device_client *c);
/* A level or an operating value (or, for a direct-action device, a word).
 * The device's value after the request; a negative code for a refused
 * request or a failed action (which leaves the value as it was). */
int device_clnt_request(device_client *c, const int32_t *value);
int device_clnt_cancel_request(device_client *c);
/* A device's current (combined) value; -14 for an unknown name. */
int devices_manager_value(const char *name, int32_t *out);

/* The modem's thermal-mitigation service: the registration thread
 * "mdmTMDBxp" (the second service's levels stay recorded). */
int tmd_service_init(void);
void tmd_service_release(void);
/* Records a level for a remote device and sends it when the service is
 * registered: 0 sent or recorded, else the messaging error. */
int tmd_service_request(const char *remote_id, int32_t level, const char *display);
/* Message 33 on a client: -1 for a null client or identifier. */
int tmd_set_mitigation_level(uint32_t client, const char *identifier, uint8_t level);

#ifdef __cplusplus
}
#endif
#endif
