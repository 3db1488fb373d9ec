/*
 * The location engine frame's own record, shared by the frame and its
 * adapters: the control record with the client map and the adapter slots,
 * the API mutex, the clean-up mutex and signals, and the forms of the
 * adapters that come later (terrestrial, Wi-Fi, assistance data).
 */
#ifndef LOCATION_FRAME_H
#define LOCATION_FRAME_H

#include <stdint.h>

#include <map>

#include "loc_cfg.h"
#include "location_api.h"
#include "msg.h"
#include "zelt.h"

/* The engine frame and adapters' debug log. */
#define LOC_LOG(...) MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH, __VA_ARGS__)

class FlpLocationAdapter;
class GeofenceAdapter;
class LocEngineAdapter;

struct LocationApiControl {
  std::map<LocationAPI *, LocationClientCallbacks> clients;
  uint8_t *controlObject = nullptr; /* two flag bytes */
  FlpLocationAdapter *flp = nullptr;
  LocEngineAdapter *lkvWwan = nullptr;
  GeofenceAdapter *geofence = nullptr;
  LocEngineAdapter *wifi = nullptr;
  LocEngineAdapter *pravo = nullptr;
};

/* Null before the first successful creation. */
LocationApiControl *location_api_control();
/* Guards the control record, every LocationAPI operation and the adapters'
 * entry points. */
zelt_mutex_t *location_api_mutex();

/* Which adapters a client's callbacks need. */
bool location_needs_flp(const LocationClientCallbacks &cb);
bool location_needs_geofence(const LocationClientCallbacks &cb);
bool location_needs_lkv_wwan(const LocationClientCallbacks &cb);
bool location_needs_wifi(const LocationClientCallbacks &cb);

/* The clean-up messages' last step: signal the frame's wait for that
 * adapter, under the clean-up mutex. */
enum LocCleanupKind { LOC_CLEANUP_FLP = 0, LOC_CLEANUP_GEOFENCE = 1 };
void location_cleanup_signal(LocCleanupKind kind);

/* The general settings the frame read (defaults before the first read). */
const LocGeneralConf &location_general_config();

/* ---- adapters and services of later work ---------------------------------
 * The terrestrial (LKV WWAN) and Wi-Fi forms keep their places in the frame's order:
 * those adapters are never made (their slots stay null). The assistance
 * service (location/pravo) is started, stopped and told the lock status
 * through the forms below. */
LocEngineAdapter *location_lkv_wwan_adapter_create();
LocEngineAdapter *location_wifi_adapter_create();
void location_pravo_start();
void location_pravo_stop();
LocEngineAdapter *location_pravo_adapter();
void location_pravo_gps_lock_status(uint32_t locked);
extern uint8_t lkvShuttingDown;

#endif
