/*
 * The platform location API: location clients of application modules
 * (module requests 0x10000-0x10019) and the records they exchange with
 * the location engine.
 *
 * A module opens a client with plix_Loc_Init, giving a callback table of
 * twelve 32-bit words (48 bytes): word 0 the table's size (at most 48, a
 * multiple of 4), words 1 to 11 the module's callbacks (the low 32 bits of
 * their addresses, 0 when absent). Words 1, 2 and 3 are needed by every
 * client. Every request except Init, Deinit and Set_User_Buffer needs a
 * user buffer (plix_Loc_Set_User_Buffer): records and arrays reach the
 * callbacks as pointers into it, placed one after the other (a record that
 * does not fit behind the last one starts the buffer again), so a
 * callback must take what it needs before later reports arrive.
 *
 * Callbacks run on the module's callback thread with eight words: w0 the
 * client id, then per callback:
 *   1 capabilities      (id, mask)
 *   2 response          (id, error, session or request id)
 *   3 collective        (id, count, errors (count bytes), ids (count u32))
 *   4 tracking          (id, plix_Loc_Location *)
 *   5 batching          (id, count, plix_Loc_Location array)
 *   6 geofence breach   (id, plix_Loc_Geofence_Breach *)
 *   7 single shot       (id, plix_Loc_Location *, error)
 *   8 data / status     (id, plix_Loc_Status_Report *)
 *   9 system info       (id, plix_Loc_System_Info *)
 *  10 NMEA              (id, plix_Loc_Nmea *)
 *  11 motion            (id, plix_Loc_Motion *)
 *
 * Requests answer PLIX_LOC_* codes. Module pointers are checked: a range
 * outside the calling module answers PLIX_LOC_ERR_INVALID_PARAM.
 */
#ifndef PLIX_LOC_API_H
#define PLIX_LOC_API_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- request ids ---------------------------------------------------------- */
#define PLIX_LOC_REQ_INIT 0x10000u
#define PLIX_LOC_REQ_DEINIT 0x10001u
#define PLIX_LOC_REQ_START_TRACKING 0x10002u
#define PLIX_LOC_REQ_STOP_TRACKING 0x10003u
#define PLIX_LOC_REQ_UPDATE_TRACKING 0x10004u
#define PLIX_LOC_REQ_START_BATCHING 0x10005u
#define PLIX_LOC_REQ_STOP_BATCHING 0x10006u
#define PLIX_LOC_REQ_UPDATE_BATCHING 0x10007u
#define PLIX_LOC_REQ_GET_BATCHED 0x10008u
#define PLIX_LOC_REQ_ADD_GEOFENCES 0x10009u
#define PLIX_LOC_REQ_REMOVE_GEOFENCES 0x1000Au
#define PLIX_LOC_REQ_SINGLE_SHOT 0x1000Eu
#define PLIX_LOC_REQ_CANCEL_SINGLE_SHOT 0x1000Fu
#define PLIX_LOC_REQ_SET_USER_BUFFER 0x10010u
#define PLIX_LOC_REQ_START_DATA_SESSION 0x10011u
#define PLIX_LOC_REQ_STOP_DATA_SESSION 0x10012u
#define PLIX_LOC_REQ_ENGINE_STATUS 0x10013u
#define PLIX_LOC_REQ_BEST_POSITION 0x10014u
#define PLIX_LOC_REQ_SINGLE_SHOT_OPTIONS 0x10015u
#define PLIX_LOC_REQ_START_AUX_SESSION 0x10016u
#define PLIX_LOC_REQ_STOP_AUX_SESSION 0x10017u
#define PLIX_LOC_REQ_PRAVO_DOWNLOAD 0x10018u
#define PLIX_LOC_REQ_STATUS_REPORT 0x10019u
#define PLIX_LOC_REQ_LAST 0x10030u /* the family's last id (0x1001A on answer 1) */

/* ---- results -------------------------------------------------------------- */
#define PLIX_LOC_OK 0
#define PLIX_LOC_ERR_GENERAL 1
#define PLIX_LOC_ERR_CALLBACK_MISSING 2
#define PLIX_LOC_ERR_INVALID_PARAM 3
#define PLIX_LOC_ERR_UNKNOWN_ID 5
#define PLIX_LOC_ERR_NO_USER_BUFFER 7
#define PLIX_LOC_ERR_NOT_SUPPORTED 8
#define PLIX_LOC_ERR_NO_ENGINE 9 /* also: a single shot timed out without a position */
#define PLIX_LOC_ERR_ENGINE_DISABLED 12

/* ---- callbacks ------------------------------------------------------------ */
enum {
  PLIX_LOC_CB_CAPABILITIES = 1,
  PLIX_LOC_CB_RESPONSE = 2,
  PLIX_LOC_CB_COLLECTIVE = 3,
  PLIX_LOC_CB_TRACKING = 4,
  PLIX_LOC_CB_BATCHING = 5,
  PLIX_LOC_CB_GEOFENCE_BREACH = 6,
  PLIX_LOC_CB_SINGLE_SHOT = 7,
  PLIX_LOC_CB_DATA = 8,
  PLIX_LOC_CB_SYSTEM_INFO = 9,
  PLIX_LOC_CB_NMEA = 10,
  PLIX_LOC_CB_MOTION = 11,
  PLIX_LOC_CB_COUNT = 11,
};
/* The module host's callback ids of words 1 to 10 (100010 + word - 1) and
 * of word 11. */
#define PLIX_LOC_CALLBACK_ID_FIRST 100010u
#define PLIX_LOC_CALLBACK_ID_MOTION 100085u

typedef struct plix_loc_callbacks_t {
  uint32_t size;                      /* at most 48, a multiple of 4 */
  uint32_t entry[PLIX_LOC_CB_COUNT];  /* entry[k - 1] is callback k */
} plix_loc_callbacks_t;

/* ---- argument records ----------------------------------------------------- */
typedef struct plix_Loc_Tracking_Options {
  uint32_t size;        /* 16 */
  uint32_t minInterval; /* milliseconds */
  uint32_t minDistance; /* metres; 0 asks for time-based tracking */
  uint8_t selector;     /* 0 to 3 */
  uint8_t pad[3];
} plix_Loc_Tracking_Options;

typedef struct plix_Loc_Batching_Options {
  uint32_t size; /* 16 */
  uint32_t minInterval;
  uint32_t minDistance;
  uint32_t unused;
} plix_Loc_Batching_Options;

typedef struct plix_Loc_Geofence_Option {
  uint32_t size;          /* 16 */
  uint16_t breachMask;    /* 1 entered, 2 exited, ... */
  uint16_t pad;
  uint32_t responsiveness; /* milliseconds */
  uint32_t dwellTime;      /* seconds */
} plix_Loc_Geofence_Option;

typedef struct plix_Loc_Geofence_Info {
  uint32_t size; /* 32 */
  uint32_t pad;
  double latitude;
  double longitude;
  double radius; /* metres */
} plix_Loc_Geofence_Info;

typedef struct plix_Loc_Single_Shot_Options {
  uint32_t size;
  uint8_t kind;      /* power level 0, 1 or 2 */
  uint8_t selector;  /* 0 to 3 */
  uint8_t pad[2];
  uint32_t timeout;  /* milliseconds; 0 the configured default */
  uint32_t lkvSize;  /* 12 when the terrestrial block is present */
  uint8_t lkvOptions[5];
  uint8_t pad2[3];
} plix_Loc_Single_Shot_Options;

/* ---- records handed to the callbacks -------------------------------------- */
#define PLIX_LOC_HAS_LAT_LONG 0x1u
#define PLIX_LOC_HAS_ALTITUDE 0x2u
#define PLIX_LOC_HAS_SPEED 0x4u
#define PLIX_LOC_HAS_BEARING 0x8u
#define PLIX_LOC_HAS_ACCURACY 0x10u
#define PLIX_LOC_HAS_VERTICAL_ACCURACY 0x20u
#define PLIX_LOC_HAS_SPEED_ACCURACY 0x40u
#define PLIX_LOC_HAS_BEARING_ACCURACY 0x80u
#define PLIX_LOC_HAS_ALTITUDE_MSL 0x100u
#define PLIX_LOC_TIME_FROM_CLOCK 0x200u /* a best position without its own time carries the current time */

typedef struct plix_Loc_Location {
  uint32_t size; /* 72 */
  uint16_t flags;
  uint16_t pad;
  uint64_t timestamp; /* UTC milliseconds */
  double latitude;
  double longitude;
  double altitude;
  double altitudeMeanSeaLevel;
  float speed;
  float bearing;
  float accuracy;
  float verticalAccuracy;
  float speedAccuracy;
  float bearingAccuracy;
} plix_Loc_Location;

typedef struct plix_Loc_Geofence_Breach {
  uint32_t size; /* 104 */
  uint32_t count;
  const uint32_t *ids; /* count ids, in the user buffer */
  plix_Loc_Location location;
  uint8_t type; /* 0 entered, 1 left, 4 other */
  uint8_t pad[7];
  uint64_t timestamp;
} plix_Loc_Geofence_Breach;

/* The engine's status items (callback 8): the newest system-status item's
 * values, copied unchanged. */
typedef struct plix_Loc_Status_Report {
  uint32_t size; /* 32 */
  uint32_t spare;
  uint64_t value14;
  uint64_t value15;
  uint32_t value16;
  uint32_t value17;
} plix_Loc_Status_Report;

#define PLIX_LOC_SYSINFO_BACKOFF_FIRST 0x1u
#define PLIX_LOC_SYSINFO_BACKOFF_SECOND 0x2u
#define PLIX_LOC_SYSINFO_ENERGY_SINCE_START 0x4u
#define PLIX_LOC_SYSINFO_ENERGY_SINCE_FIRST 0x8u
#define PLIX_LOC_SYSINFO_ENGINE_STATUS 0x10u

typedef struct plix_Loc_System_Info {
  uint32_t size;  /* 40 */
  uint32_t flags; /* PLIX_LOC_SYSINFO_* */
  uint32_t backoff[2];
  uint64_t energySinceStart;
  uint64_t energySinceFirst;
  uint8_t engineStatus; /* PLIX_LOCATION_ENGINE_STATUS_* */
  uint8_t spare[7];
} plix_Loc_System_Info;

typedef struct plix_Loc_Nmea {
  uint32_t size; /* 32 */
  uint32_t pad;
  uint64_t timestamp;
  const char *text; /* length characters, in the user buffer */
  uint16_t length;
  uint8_t source; /* 1 to 4, else 0 */
  uint8_t pad2[5];
} plix_Loc_Nmea;

typedef struct plix_Loc_Motion {
  uint32_t size; /* 16 */
  uint8_t kind;
  uint8_t pad[3];
  uint32_t word[2];
} plix_Loc_Motion;

/* Engine status values of plix_Loc_System_Info.status. */
enum {
  PLIX_LOCATION_ENGINE_STATUS_UNKNOWN = 0,
  PLIX_LOCATION_ENGINE_STATUS_DATA_CALL_SUCCESS = 1,
  PLIX_LOCATION_ENGINE_STATUS_DATA_CALL_FAILED = 2,
  PLIX_LOCATION_ENGINE_STATUS_PRAVO_DL_START = 3,
  PLIX_LOCATION_ENGINE_STATUS_PRAVO_DL_SUCCESS = 4,
  PLIX_LOCATION_ENGINE_STATUS_PRAVO_DL_FAILED = 5,
  PLIX_LOCATION_ENGINE_STATUS_PRAVO_DL_THROTTLED = 6,
  PLIX_LOCATION_ENGINE_STATUS_NTP_DL_START = 7,
  PLIX_LOCATION_ENGINE_STATUS_NTP_DL_SUCCESS = 8,
  PLIX_LOCATION_ENGINE_STATUS_NTP_DL_FAILED = 9,
  PLIX_LOCATION_ENGINE_STATUS_NTP_DL_THROTTLED = 10,
  PLIX_LOCATION_ENGINE_STATUS_LKVWWAN_POS_START = 11,
  PLIX_LOCATION_ENGINE_STATUS_LKVWWAN_POS_SUCCESS = 12,
  PLIX_LOCATION_ENGINE_STATUS_LKVWWAN_POS_FAILED = 13,
  PLIX_LOCATION_ENGINE_STATUS_WIFI_POS_START = 14,
  PLIX_LOCATION_ENGINE_STATUS_WIFI_POS_SUCCESS = 15,
  PLIX_LOCATION_ENGINE_STATUS_WIFI_POS_FAILED = 16,
  PLIX_LOCATION_ENGINE_STATUS_LOAD_SUCCESS = 17,
  PLIX_LOCATION_ENGINE_STATUS_LOAD_FAILED = 18,
  PLIX_LOCATION_ENGINE_STATUS_UNLOADED = 19,
  PLIX_LOCATION_ENGINE_STATUS_FIX_FAILED = 20,
  PLIX_LOCATION_ENGINE_STATUS_POS_ACC_CHECK_FAILED = 21,
  PLIX_LOCATION_ENGINE_STATUS_FIX_SUCCESS = 22,
  PLIX_LOCATION_ENGINE_STATUS_LKVWWAN_MAINT_START = 23,
  PLIX_LOCATION_ENGINE_STATUS_LKVWWAN_MAINT_SUCCESS = 24,
  PLIX_LOCATION_ENGINE_STATUS_LKVWWAN_MAINT_FAILED = 25,
  PLIX_LOCATION_ENGINE_STATUS_WEAK_GNSS_SIGNALS = 26,
};

#ifdef __cplusplus
}  // extern "C"
static_assert(sizeof(plix_loc_callbacks_t) == 48, "the module's callback table");
static_assert(sizeof(plix_Loc_Tracking_Options) == 16, "tracking options");
static_assert(sizeof(plix_Loc_Batching_Options) == 16, "batching options");
static_assert(sizeof(plix_Loc_Geofence_Option) == 16, "geofence option");
static_assert(sizeof(plix_Loc_Geofence_Info) == 32, "geofence info");
static_assert(sizeof(plix_Loc_Single_Shot_Options) == 24, "single-shot options");
static_assert(sizeof(plix_Loc_Location) == 72, "location record");
static_assert(sizeof(plix_Loc_Geofence_Breach) == 104, "breach record");
static_assert(sizeof(plix_Loc_Status_Report) == 32, "status record");
static_assert(sizeof(plix_Loc_System_Info) == 40, "system-information record");
static_assert(sizeof(plix_Loc_Nmea) == 32, "NMEA record");
static_assert(sizeof(plix_Loc_Motion) == 16, "motion record");
#endif

#endif
