/*
 * The location engine's client interface: a client (the platform location
 * API's bodies, the engine's own services) creates one LocationAPI with its
 * callbacks, asks for tracking, batching, single shots, best available
 * positions and geofences through the LocationAPI's operations, and gets
 * every answer and report through its callbacks. The engine's adapters do
 * the work on one worker task, "LocHalWorker"; every operation here only
 * posts a message to it and returns (a new session id where it makes one).
 *
 * Callbacks run on the worker task and get the LocationAPI they are meant
 * for first. Records passed by value are the callee's to copy; pointers in
 * them are valid only during the call.
 *
 * Locks: the caller's own client lock may be held around these calls (it
 * comes before the API mutex); the API mutex is held while an operation
 * posts, never while a callback runs. The last client's destruction holds
 * the API mutex while it waits for the worker task to clean the adapters
 * up, so a callback must not call these operations while that may happen
 * (a client lock taken by a callback must not be held around
 * location_api_destroy either).
 */
#ifndef LOCATION_API_H
#define LOCATION_API_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "loc_lumo_api.h"
#include "loc_records.h"

/* Errors of the engine (callback word 2, collective-response bytes and the
 * single-shot callback): other values are the modem client's results. */
enum LocationError : uint32_t {
  LOCATION_ERROR_SUCCESS = 0,
  LOCATION_ERROR_CALLBACK_MISSING = 2,
  LOCATION_ERROR_INVALID_PARAMETER = 3,
  LOCATION_ERROR_ID_UNKNOWN = 5,
  LOCATION_ERROR_NOT_SUPPORTED = 8,
  LOCATION_ERROR_TIMEOUT = 9,
  LOCATION_ERROR_NO_BEST_POSITION = 12,
  LOCATION_ERROR_ACCURACY_CHECK_FAILED = 13,
  LOCATION_ERROR_TERRESTRIAL_BACKED_OFF = 14,
};

/* Flag of a best-available position handed to a client. */
#define LOCATION_IS_BEST_AVAILABLE 0x200u

class LocationAPI;

/* ---- records ---------------------------------------------------------- */

/* Tracking, batching and single-shot options, the geofence records and
 * the system-information record (callback word 9) are the service
 * client's (loc_lumo_api.h); the names below are the engine's. */
using FlpTrackingOptions = LocTrackingOptions;
using FlpBatchingOptions = LocBatchingOptions;
using FlpSingleShotRequest = LocSingleShotRequest;
using GeofenceOption = LocGeofenceOption;
using GeofenceCircle = LocGeofenceCircle;
using LocationSystemInfo = LocSystemInfo;

/* Status-report record (32 bytes, callback word 8): the newest engine
 * item's fields 14 to 17 of the modem's system-status sentence. */
struct LocationStatusReport {
  uint32_t size; /* 32 */
  uint32_t spare;
  uint64_t value14;
  uint64_t value15;
  uint32_t value16;
  uint32_t value17;
};

/* NMEA record (32 bytes, callback word 10). Sources: 1 built from a final
 * position, 2 from an intermediate one, 3 satellite sentences, 4 from the
 * modem. */
struct LocationNmeaRecord {
  uint32_t size; /* 32 */
  uint32_t spare;
  uint64_t timestamp; /* ms, engine clock */
  const char *text;
  uint32_t length;
  uint8_t source;
  uint8_t spare2[3];
};

/* Breach notification (112 bytes, callback word 6). */
struct GeofenceBreachNotification {
  uint32_t size; /* 112 */
  uint32_t count; /* 1 */
  const uint32_t *ids; /* the client's geofence ids */
  Location location;
  uint8_t type;
  uint8_t spare[7];
  uint64_t timestamp;
};

/* Aiding-data control request (24 bytes). */
struct LocationControlRequest {
  uint32_t size; /* 24 */
  uint32_t words[5];
};

/* ---- callbacks ---------------------------------------------------------- */

typedef void (*LocCapabilitiesCb)(LocationAPI *client, uint32_t capabilities);
typedef void (*LocResponseCb)(LocationAPI *client, uint32_t error, uint32_t id);
typedef void (*LocCollectiveResponseCb)(LocationAPI *client, size_t count, const uint8_t *errors, const uint32_t *ids);
typedef void (*LocTrackingCb)(LocationAPI *client, Location location);
typedef void (*LocBatchingCb)(LocationAPI *client, size_t count, const Location *locations);
typedef void (*LocGeofenceBreachCb)(LocationAPI *client, GeofenceBreachNotification breach);
typedef void (*LocSingleShotCb)(LocationAPI *client, Location location, uint32_t error);
typedef void (*LocStatusReportCb)(LocationAPI *client, LocationStatusReport report);
typedef void (*LocSystemInfoCb)(LocationAPI *client, LocationSystemInfo info);
typedef void (*LocNmeaCb)(LocationAPI *client, LocationNmeaRecord nmea);
typedef void (*LocMotionCb)(LocationAPI *client, uint8_t kind, uint32_t value1, uint32_t value2);

/* The client's callbacks: word 0 the size (48), words 1 to 3 mandatory,
 * the others optional. Which optional words are set decides the adapters a
 * client needs: 4, 5, 7, 8 or 9 the fused-location adapter, 6 the geofence
 * adapter. */
struct LocationClientCallbacks {
  uint32_t size; /* 48 */
  LocCapabilitiesCb capabilitiesCb;       /* 1 */
  LocResponseCb responseCb;               /* 2 */
  LocCollectiveResponseCb collectiveResponseCb; /* 3 */
  LocTrackingCb trackingCb;               /* 4 */
  LocBatchingCb batchingCb;               /* 5 */
  LocGeofenceBreachCb geofenceBreachCb;   /* 6 */
  LocSingleShotCb singleShotCb;           /* 7 */
  LocStatusReportCb statusReportCb;       /* 8 */
  LocSystemInfoCb systemInfoCb;           /* 9 */
  LocNmeaCb nmeaCb;                       /* 10 */
  LocMotionCb motionCb;                   /* 11 */
};
#define LOCATION_CLIENT_CALLBACKS_SIZE 48u

/* ---- the client object ------------------------------------------------ */

/* One per client: its address is the client's identity. Every operation
 * returns 0 (and does nothing) when the engine has no control record, or,
 * for the operations that look the client up, when it is not registered or
 * the adapter it needs does not exist; otherwise the new session id, or 1
 * for operations that make none. */
class LocationAPI {
 public:
  LocationAPI() = default;
  LocationAPI(const LocationAPI &) = delete;
  LocationAPI &operator=(const LocationAPI &) = delete;

  /* Tracking: options carry the general MODE in `mode`. */
  uint32_t beginTracking(const FlpTrackingOptions &options);
  uint32_t endTracking(uint32_t id);
  uint32_t updateTrackingOptions(uint32_t id, const FlpTrackingOptions &options);
  /* Internal listener: a 1,000 ms tracking session that marks the client as
   * a listener (status reports, data sessions). */
  uint32_t startListening();
  uint32_t stopListening(uint32_t id);

  /* Single shots: a time-out of 0 becomes SINGLESHOT_TIMEOUT. */
  uint32_t requestSingleFix(const FlpSingleShotRequest &request);
  uint32_t cancelSingleShot(uint32_t id);
  uint32_t getBestAvailablePosition();

  /* Queries answered with a system-information record (word 9). */
  uint32_t getBackoffTime();
  uint32_t queryEnergyConsumed();

  /* Motion tracking is not supported: the response carries error 8. */
  uint32_t startMotionTracking(const FlpTrackingOptions &options);
  uint32_t stopMotionTracking(uint32_t id);

  /* Network time through the assistance-data client: a request id (0
   * without the client); its result through the response callback. */
  uint32_t requestNetworkTime();

  /* Batching (no client lookup). */
  uint32_t startBatching(const FlpBatchingOptions &options);
  uint32_t updateBatchingOptions(uint32_t id, const FlpBatchingOptions &options);
  uint32_t stopBatching(uint32_t id);
  uint32_t getBatchedLocations(uint32_t id, uint32_t count);

  /* Geofences (no client lookup). Adding returns the count new ids (empty
   * for a count of 0 or no adapter); the collective response (word 3)
   * follows. Null arrays are allowed and give error 3 per geofence. */
  std::vector<uint32_t> addGeofences(size_t count, const GeofenceOption *options, const GeofenceCircle *circles);
  uint32_t removeGeofences(size_t count, const uint32_t *ids);
};

/* ---- the frame ---------------------------------------------------------- */

/* A new client, or null: a mandatory callback missing, LOCATION_ENABLED 0
 * (the configuration is read again at the next creation), no control
 * record. */
LocationAPI *location_api_create(const LocationClientCallbacks &callbacks);
/* Unregisters the client; with the last client gone, the fused-location
 * and geofence adapters stop their sessions and are deleted (this waits for
 * the worker task). The caller deletes the object afterwards. */
void location_api_destroy(LocationAPI *api);
/* The engine's end at power-off, while the kernel still runs (a termination
 * callback): the timer and download tasks end, the adapters, the
 * assistance client and the service client are deleted on the worker task,
 * which ends too. The clients' objects stay their owners'. A later
 * creation makes the engine again. */
void location_engine_shutdown();

/* Reads the general settings (defaults, then "/location/location.conf"). */
void location_read_general_config();
/* The general settings read at the first creation. */
const struct LocGeneralConf &location_general_config();

/* 0 without a control record; 1 without a control object or for k other
 * than 0 and 1; else byte k of the control object (1, 0 when created). */
uint8_t location_control_flag(uint32_t k);
/* 1 when the calling thread has no module or the range lies in its
 * module's memory; 0 otherwise. */
int location_check_user_buffer(const void *address, size_t size);

/* ---- the location control entry (aiding data) --------------------------- */

typedef void (*LocControlResponseCb)(uint32_t error);
struct LocationControlCallbacks {
  uint32_t size; /* 8 */
  LocControlResponseCb responseCb;
};
/* The control object when this call created it; null when one existed,
 * the response callback is not set, or the engine is disabled. With a
 * response callback it becomes the control client in every case. */
void *flp_control_create(const LocationControlCallbacks *callbacks);
/* 4 without the fused-location adapter; else 0 and the answer follows
 * through the control client's callback. */
uint32_t flp_control_request(const LocationControlRequest &request);
uint32_t flp_control_delete_all();
uint32_t flp_control_delete_selected();

/* Whether the fused-location session asks the engine for satellite reports
 * (the NMEA GSV sentences come from them). Kept for an adapter made later. */
void location_set_satellite_reports(bool on);

#endif /* LOCATION_API_H */
