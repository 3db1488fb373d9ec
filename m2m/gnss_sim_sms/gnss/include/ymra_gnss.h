/*
 * The GNSS API: positions and NMEA for application modules (module id 3
 * of the request router), the GNSS AT commands and the LKV service.
 *
 * A handle (ymra_gnss_init) has its own client of the modem's location
 * service (0x50) and offers two report services:
 *   service 0  position reports: the handle registers for the service's
 *              position indication and runs a fix session with its own
 *              session id; each report reaches the callback as event 0
 *              with a 144-byte GnssPositionReport;
 *   service 1  NMEA: a tracking session of the location engine at the
 *              configured time between fixes; each sentence reaches the
 *              callback as event 1 in the handle's 2,000-byte buffer.
 * LKV single shots reach the callback as event 1 with a 72-byte
 * GnssLocationRecord. The data pointer is valid only during the call.
 *
 * Results: 1 success, 0 failure (also a handle not open), -1 bad
 * argument. Every request to the location service waits at most 5,000 ms
 * for its answer.
 *
 * Lock: one module-wide mutex guards the shared record, the session map
 * and every setting; it is not held while requests go to the modem or
 * callbacks run (but for the assistance-file injection and the aiding-data
 * deletion, which hold it throughout). Callbacks run on the messaging
 * client's receive context (event 0) or the location engine's thread
 * (event 1); a callback must not deinit its own handle (refused: 0).
 */
#ifndef YMRA_GNSS_H
#define YMRA_GNSS_H

#include <stdint.h>

#include "ymra_bxp.h"

#ifdef __cplusplus
extern "C" {
#endif

#define YMRA_GNSS_EV_POSITION 0u
#define YMRA_GNSS_EV_NMEA 1u
#define YMRA_GNSS_NMEA_BUFFER 2000u
#define YMRA_GNSS_TRK_USER_BUFFER 100u

/* The 144-byte position report of event 0: seven groups, each led by a
 * valid byte; a group whose source is absent keeps its last values. */
typedef struct GnssPositionReport {
  uint8_t latValid;
  double latitude;
  uint8_t lonValid;
  double longitude;
  uint8_t altValid;
  double altitude;
  uint8_t uncValid;
  double uncertainty;
  uint8_t velValid;
  uint8_t velKind __attribute__((aligned(8))); /* its own 8-byte place */
  double hSpeed;
  double heading;
  uint8_t timeValid;
  uint64_t timestamp;
  uint8_t speedValid;
  double speedH;
  double speedV;
  double reserved;
} GnssPositionReport;

/* The 72-byte LKV result of event 1. */
typedef struct GnssLocationRecord {
  uint64_t timestamp;
  double latitude;
  double longitude;
  double altitude;
  double altitudeMsl;
  float speed;
  float bearing;
  float hAccuracy;
  float vAccuracy;
  float speedAccuracy;
  float bearingAccuracy;
  uint8_t error;
} GnssLocationRecord;

typedef struct GnssSharedConfig GnssSharedConfig;
struct YMRA_GNSS_HANDLE_S;
typedef struct YMRA_GNSS_HANDLE_S *YMRA_GNSS_HANDLE;

typedef void (*YMRA_GNSS_CB)(YMRA_GNSS_HANDLE h, uint32_t event, uint16_t size, void *data, void *context);
/* Assistance events: 1 download succeeded, 2 failed, 3 throttled, 4 engine
 * loaded (from the location engine's status, while a handle tracks). */
enum {
  YMRA_GNSS_AGNSS_DL_OK = 1,
  YMRA_GNSS_AGNSS_DL_FAILED = 2,
  YMRA_GNSS_AGNSS_DL_THROTTLED = 3,
  YMRA_GNSS_AGNSS_LOADED = 4,
};
typedef void (*YMRA_GNSS_AGNSS_CB)(YMRA_GNSS_HANDLE h, uint32_t code);

struct GnssSharedConfig {
  uint8_t sessionMap[32];
  uint8_t gnssPower;
  uint8_t cfg0;
  uint32_t tbfSeconds;
  uint32_t constellationMask;
  uint8_t cfg3;
  uint8_t dpo;
  uint8_t agnssEnabled;
  uint8_t pravoDurationHours;
  uint8_t agnssUrc;
  uint32_t devInfo;
};

struct YMRA_GNSS_HANDLE_S {
  ymra_bxp_client_t locClient;
  YMRA_GNSS_CB callback;
  YMRA_GNSS_AGNSS_CB agnssCallback;
  void *context;
  uint32_t sessionId;
  uint32_t eventMask;
  volatile uint8_t posBusy;
  GnssPositionReport *posReport;
  volatile uint8_t lkvBusy;
  uint32_t services;
  uint32_t lkvClientId;
  uint8_t lkvRequested;
  uint32_t trkClientId;
  volatile uint8_t nmeaBusy;
  char *nmeaBuffer;
  uint8_t tracking;
  uint32_t trkSessionId;
  void *trkUserBuffer;
  GnssSharedConfig *shared;
};

int ymra_gnss_init(YMRA_GNSS_HANDLE *out, YMRA_GNSS_CB cb, void *context);
int ymra_gnss_deinit(YMRA_GNSS_HANDLE h);
int gnss_enable_mode(YMRA_GNSS_HANDLE h, uint32_t service);
int gnss_disable_mode(YMRA_GNSS_HANDLE h, uint32_t service);
int ymra_gnss_start(YMRA_GNSS_HANDLE h);
int ymra_gnss_stop(YMRA_GNSS_HANDLE h);

/* Settings: parameter 0 (byte), 1 (time between fixes, seconds, 32-bit),
 * 2 (constellation code 0-4, byte; kept as the service's mask), 3 (byte).
 * get/set the runtime copy, save/load the stored copy. */
int ymra_gnss_get_config(YMRA_GNSS_HANDLE h, uint32_t param, void *out);
int ymra_gnss_set_config(YMRA_GNSS_HANDLE h, uint32_t param, const void *in);
int ymra_gnss_save_config(YMRA_GNSS_HANDLE h, uint32_t param, const void *in);
int ymra_gnss_load_config(YMRA_GNSS_HANDLE h, uint32_t param, void *out);
int ymra_gnss_get_dpo(YMRA_GNSS_HANDLE h, uint8_t *out);
int ymra_gnss_set_dpo(YMRA_GNSS_HANDLE h, const uint8_t *in);
int ymra_gnss_save_dpo(YMRA_GNSS_HANDLE h, const uint8_t *in);
int ymra_gnss_load_dpo(YMRA_GNSS_HANDLE h, uint8_t *out);
int ymra_gnss_get_power_state(YMRA_GNSS_HANDLE h, uint8_t *out);
int ymra_gnss_set_power_state(YMRA_GNSS_HANDLE h, uint8_t value);
int ymra_gnss_agnss_get(YMRA_GNSS_HANDLE h, uint32_t kind, uint8_t *runtime, uint8_t *stored);
int ymra_gnss_agnss_set(YMRA_GNSS_HANDLE h, uint32_t kind, uint32_t mode);
int ymra_gnss_agnss_init(YMRA_GNSS_HANDLE h);
int ymra_gnss_pravo_init(YMRA_GNSS_HANDLE h);
int ymra_gnss_get_pravo_duration(YMRA_GNSS_HANDLE h, uint8_t *out);
int ymra_gnss_save_pravo_duration(YMRA_GNSS_HANDLE h, uint32_t hours);
int ymra_gnss_load_pravo_duration(YMRA_GNSS_HANDLE h, uint8_t *out);
int ymra_gnss_get_agnss_urc(YMRA_GNSS_HANDLE h, uint8_t *out);
int ymra_gnss_save_agnss_urc(YMRA_GNSS_HANDLE h, uint32_t flag);
int ymra_gnss_set_agnss_callback(YMRA_GNSS_HANDLE h, YMRA_GNSS_AGNSS_CB cb);
/* Restart type 0/1 deletes all aiding data, 2 the selected, 3 none. */
int ymra_gnss_restart(YMRA_GNSS_HANDLE h, uint32_t type);
int ymra_gnss_get_devinfo_item(YMRA_GNSS_HANDLE h, uint32_t *out);
int ymra_gnss_set_devinfo_item(YMRA_GNSS_HANDLE h, uint32_t value);
/* "/GNSS/pravo.bin" to the modem in 1,024-byte parts; each part's status
 * indication is waited for at most 10 s. */
int ymra_gnss_inject_pravo_file(YMRA_GNSS_HANDLE h);

/* LKV: the enable item (NV 65733), its state, and one single shot whose
 * result goes to every handle that asked one (event 1, 72 bytes). */
/* The response and collective-response callbacks of the LKV single shot's
 * engine client: a non-zero (first) status ends the single shot without a
 * result. */
void gnss_response_cb(uint32_t status);
void gnss_collective_response_cb(uint32_t count, const uint8_t *statuses);
int ymra_gnss_EnableLKV(YMRA_GNSS_HANDLE h, uint32_t enable);
int ymra_gnss_GetLKVstatus(YMRA_GNSS_HANDLE h, uint8_t *status);
int ymra_gnss_LKV(YMRA_GNSS_HANDLE h);

/* Module id 3 of the request router: 0, or -1. */
int32_t ymra_gnss_api_register(void);

/* Counters of the bounded copies: sentences dropped because they did not
 * fit the handle's NMEA buffer. */
uint32_t ymra_gnss_nmea_dropped(void);

#ifdef __cplusplus
}
#endif
#endif
