/*
 * Location service (service 0x50, interface 2.8, tool version 6): the C
 * records and the one descriptor of every message the location engine's
 * client sends or reads, and which the GNSS API's temporary engine and the
 * modem processor's stand-in use too.
 *
 * Every request is answered by the generic result of its id; a request
 * that carries data is answered later by an indication of the same id
 * (its answer); the rest are indications the event mask enables. Each
 * record is the size the client's request and indication tables give it:
 * natural alignment, a presence byte before every optional element (ids
 * from 0x10), a 32-bit count before every list. Elements the client never
 * sends or reads and whose form it does not need are left out of the
 * tables (a received one is skipped) and take the record's tail, so that
 * the records keep their sizes.
 *
 * On the wire doubles and floats travel as their 64- and 32-bit patterns,
 * records are packed, and lists and strings inside records carry a 16-bit
 * count or length (a string at the top of an element has none).
 */
#ifndef LOC_SERVICE_V02_H
#define LOC_SERVICE_V02_H

#include <stdint.h>

#include "bxp_common_v01.h"
#include "bxp_idl.h"

#ifdef __cplusplus
extern "C" {
#endif

#define LOC_SERVICE_ID_V02 0x50u
#define LOC_V02_IDL_MAJOR_VERS 0x02u
#define LOC_V02_IDL_MINOR_VERS 8u
#define LOC_V02_IDL_TOOL_VERS 6u
/* The largest message of the whole service (the cell-data injection). */
#define LOC_MAX_MSG_LEN_V02 4467u

#define LOC_REG_EVENTS_REQ_V02 0x0021u
#define LOC_START_REQ_V02 0x0022u
#define LOC_STOP_REQ_V02 0x0023u
#define LOC_POSITION_REPORT_IND_V02 0x0024u
#define LOC_BEST_POSITION_REQ_V02 0x0038u
#define LOC_DELETE_AIDING_REQ_V02 0x004Du
#define LOC_INJECT_PART_REQ_V02 0x004Eu
#define LOC_PRAVO_REQUEST_IND_V02 0x0026u
#define LOC_NMEA_IND_V02 0x0060u

/* Event-mask bits of the service. */
#define LOC_EVENT_POSITION_REPORT_V02 0x00000001ull
#define LOC_EVENT_SATELLITE_REPORT_V02 0x00000002ull
#define LOC_EVENT_NMEA_V02 0x00000004ull
#define LOC_EVENT_PRAVO_REQUEST_V02 0x00000010ull

#define LOC_NMEA_MAX_V02 200u
#define LOC_NMEA_EXPANDED_MAX_V02 4095u
#define LOC_PART_MAX_V02 1024u

typedef struct loc_mask_pair_v02 {
  uint32_t first;
  uint32_t second;
} loc_mask_pair_v02;

typedef struct loc_reg_events_req_msg_v02 {
  uint64_t event_mask; /* 0x01 */
  uint8_t client_valid;
  char client[5]; /* 0x10: at most 4 characters, never sent */
} loc_reg_events_req_msg_v02;

typedef struct loc_start_req_msg_v02 {
  uint8_t session_id; /* 0x01 */
  uint8_t recurrence_valid;
  uint32_t recurrence; /* 0x10: 1 periodic, 2 single fix */
  uint8_t accuracy_valid;
  uint32_t accuracy; /* 0x11: 1, 2 or 3 */
  uint8_t intermediate_valid;
  uint32_t intermediate; /* 0x12 */
  uint8_t min_interval_valid;
  uint32_t min_interval; /* 0x13: ms */
  uint8_t setting_valid;
  uint32_t setting; /* 0x14 */
  uint8_t tbf_valid;
  uint32_t tbf; /* 0x15: ms */
  uint8_t timeout_valid;
  uint32_t timeout; /* 0x16: ms, single fix only */
  uint8_t mode_valid;
  uint8_t mode; /* 0x17: not sent */
  uint8_t flag_valid;
  uint8_t flag; /* 0x18 */
  uint8_t pair_valid;
  struct loc_mask_pair_v02 pair; /* 0x19: not sent */
  uint8_t extra_valid;
  uint16_t extra; /* 0x1A: not sent */
} loc_start_req_msg_v02;

typedef struct loc_stop_req_msg_v02 {
  uint8_t session_id; /* 0x01 */
} loc_stop_req_msg_v02;

typedef struct loc_dops_v02 {
  float pdop, hdop, vdop;
} loc_dops_v02;

typedef struct loc_position_report_ind_msg_v02 {
  uint32_t status;    /* 0x01: 0 final, 1 intermediate, 2, 3, 8 without a position */
  uint8_t session_id; /* 0x02 */
  uint8_t latitude_valid;
  double latitude; /* 0x10 */
  uint8_t longitude_valid;
  double longitude; /* 0x11 */
  uint8_t uncertainty_valid;
  float uncertainty; /* 0x12: circular horizontal, metres */
  uint8_t semi_minor_valid;
  float semi_minor; /* 0x13: metres */
  uint8_t semi_major_valid;
  float semi_major; /* 0x14: metres */
  uint8_t azimuth_valid;
  float azimuth; /* 0x15 */
  uint8_t confidence_valid;
  uint8_t confidence; /* 0x16: % */
  uint8_t reliability_valid;
  uint32_t reliability; /* 0x17 */
  uint8_t speed_valid;
  float speed; /* 0x18: horizontal, m/s */
  uint8_t speed_unc_valid;
  float speed_unc; /* 0x19 */
  uint8_t altitude_ell_valid;
  float altitude_ell; /* 0x1A: above the ellipsoid */
  uint8_t altitude_valid;
  float altitude; /* 0x1B: above mean sea level, metres */
  uint8_t vuncertainty_valid;
  float vuncertainty; /* 0x1C */
  uint8_t vreliability_valid;
  uint32_t vreliability; /* 0x1E */
  uint8_t vspeed_valid;
  float vspeed; /* 0x1F: vertical, m/s */
  uint8_t heading_valid;
  float heading; /* 0x20: degrees */
  uint8_t heading_unc_valid;
  float heading_unc; /* 0x21 */
  uint8_t magnetic_valid;
  float magnetic; /* 0x22: magnetic deviation */
  uint8_t technology_valid;
  uint32_t technology; /* 0x23 */
  uint8_t dops_valid;
  loc_dops_v02 dops; /* 0x24 */
  uint8_t timestamp_valid;
  uint64_t timestamp; /* 0x25: UTC ms */
  uint8_t sats_valid;
  uint32_t sats_len;
  uint16_t sats[80]; /* 0x2C: satellites used */
  uint8_t solution_valid;
  uint64_t solution; /* 0x30 */
  uint8_t sats_ext_valid;
  uint32_t sats_ext_len;
  uint16_t sats_ext[176]; /* 0x36: satellites used, expanded list */
  uint8_t not_read[1712]; /* 0x1D, 0x26 to 0x2B, 0x2D to 0x2F, 0x31 to 0x35, 0x37, 0x38: skipped */
} loc_position_report_ind_msg_v02;

typedef struct loc_best_position_req_msg_v02 {
  uint32_t transaction_id; /* 0x01 */
} loc_best_position_req_msg_v02;

/* The answer of 0x38 (an indication). */
typedef struct loc_best_position_ind_msg_v02 {
  uint32_t status; /* 0x01: 0 success */
  uint8_t latitude_valid;
  double latitude; /* 0x11 */
  uint8_t longitude_valid;
  double longitude; /* 0x12 */
  uint8_t uncertainty_valid;
  float uncertainty; /* 0x13 */
  uint8_t altitude_ell_valid;
  float altitude_ell; /* 0x14 */
  uint8_t vuncertainty_valid;
  float vuncertainty; /* 0x15 */
  uint8_t timestamp_valid;
  uint64_t timestamp; /* 0x16 */
  uint8_t confidence_valid;
  uint8_t confidence; /* 0x1B */
  uint8_t speed_valid;
  float speed; /* 0x1E */
  uint8_t speed_unc_valid;
  float speed_unc; /* 0x1F */
  uint8_t altitude_valid;
  float altitude; /* 0x20: above mean sea level */
  uint8_t heading_valid;
  float heading; /* 0x25 */
  uint8_t heading_unc_valid;
  float heading_unc; /* 0x26 */
  uint8_t not_read[2120]; /* 0x10, 0x17 to 0x1A, 0x1C, 0x1D, 0x21 to 0x24, 0x27 to 0x31: skipped */
} loc_best_position_ind_msg_v02;

typedef struct loc_delete_aiding_req_msg_v02 {
  uint8_t delete_all; /* 0x01 */
  uint8_t unused_valid;
  uint32_t unused; /* 0x10: not sent */
  uint8_t all_mask_valid;
  uint32_t all_mask; /* 0x11 */
  uint8_t third_mask_valid;
  uint32_t third_mask; /* 0x12 */
  uint8_t masks_valid;
  loc_mask_pair_v02 masks; /* 0x13 */
} loc_delete_aiding_req_msg_v02;

/* The answers of 0x4D (and any plain status answer). */
typedef struct loc_status_ind_msg_v02 {
  uint32_t status; /* 0x01 */
} loc_status_ind_msg_v02;

typedef struct loc_inject_part_req_msg_v02 {
  uint32_t total_size;  /* 0x01 */
  uint16_t total_parts; /* 0x02 */
  uint16_t part_number; /* 0x03: from 1 */
  uint32_t data_len;
  uint8_t data[LOC_PART_MAX_V02]; /* 0x04 */
  uint8_t format_valid;
  uint32_t format; /* 0x10 */
} loc_inject_part_req_msg_v02;

/* The injection status of one part (24 bytes decoded). */
typedef struct loc_inject_part_ind_msg_v02 {
  uint32_t status; /* 0x01 */
  uint8_t part_number_valid;
  uint16_t part_number; /* 0x10 */
  uint8_t extra_valid;
  uint64_t extra; /* 0x11 */
} loc_inject_part_ind_msg_v02;


typedef struct loc_nmea_ind_msg_v02 {
  char nmea[LOC_NMEA_MAX_V02 + 1]; /* 0x01 */
  uint8_t expanded_valid;
  char expanded[LOC_NMEA_EXPANDED_MAX_V02 + 1]; /* 0x10: used when present */
} loc_nmea_ind_msg_v02;

typedef struct loc_result_resp_msg_v02 {
  bxp_response_type_v01 resp; /* 0x02 */
} loc_result_resp_msg_v02;

/* ---- The further messages of the service --------------------------------
 * Each decoded record is laid out as its C structure with natural
 * alignment: a presence byte before every optional element and a 32-bit
 * count before every list. Lists and strings inside records travel with a
 * 16-bit count or length, records packed.
 */
#define LOC_PRAVO_SERVERS_REQ_V02 0x002Bu
#define LOC_INJECT_TIME_REQ_V02 0x002Du
#define LOC_INJECT_POSITION_REQ_V02 0x002Eu
#define LOC_CODED_STEP_REQ_V02 0x002Fu
#define LOC_TIME_REQUEST_IND_V02 0x0025u
#define LOC_GEOFENCE_ALERT_IND_V02 0x0034u
#define LOC_GEOFENCE_BREACH_IND_V02 0x0035u
#define LOC_ADD_GEOFENCE_REQ_V02 0x0036u
#define LOC_DELETE_GEOFENCE_REQ_V02 0x0037u
#define LOC_BATCH_SIZE_REQ_V02 0x003Cu
#define LOC_START_BATCHING_REQ_V02 0x003Du
#define LOC_BATCH_FULL_IND_V02 0x003Eu
#define LOC_READ_BATCH_REQ_V02 0x003Fu
#define LOC_STOP_BATCHING_REQ_V02 0x0040u
#define LOC_RELEASE_BATCH_REQ_V02 0x0041u
#define LOC_ZPP_REQ_V02 0x0042u
#define LOC_VERSION_MODE_REQ_V02 0x0044u
#define LOC_START_DISTANCE_REQ_V02 0x0047u
#define LOC_DISTANCE_IND_V02 0x0048u
#define LOC_STOP_DISTANCE_REQ_V02 0x004Au
#define LOC_CLIENT_ID_REQ_V02 0x004Fu
#define LOC_SUPPORTED_REQ_V02 0x0050u
#define LOC_PRAVO_INFO_REQ_V02 0x0051u
#define LOC_OBSERVED_IND_V02 0x0054u
#define LOC_FDCL_REQ_V02 0x0055u
#define LOC_INJECT_CELLS_REQ_V02 0x0056u
#define LOC_GNSS_TIME_REQ_V02 0x0059u
#define LOC_OBSERVED_DATA_REQ_V02 0x005Eu
#define LOC_BACK_OFF_REQ_V02 0x0061u
#define LOC_ENERGY_REQ_V02 0x0062u
#define LOC_SATELLITE_IND_V02 0x0063u
#define LOC_WWAN_SCAN_REQ_V02 0x0064u

#define LOC_URL_MAX_V02 255u
#define LOC_URLS_MAX_V02 3u
#define LOC_CELLS_MAX_V02 10u
#define LOC_TRIPLETS_MAX_V02 20u
#define LOC_SETTINGS_MAX_V02 3500u
#define LOC_SUPPORTED_MAX_V02 100u
#define LOC_BATCH_READ_MAX_V02 5u
#define LOC_SATELLITES_MAX_V02 80u

/* A single value, the form of several small messages. */
typedef struct loc_u8_msg_v02 {
  uint8_t value; /* 0x01 */
} loc_u8_msg_v02;
typedef struct loc_u32_msg_v02 {
  uint32_t value; /* 0x01 */
} loc_u32_msg_v02;
typedef struct loc_u64_msg_v02 {
  uint64_t value; /* 0x01 */
} loc_u64_msg_v02;
/* One optional 16-bit value (0x55, 0x5E). */
typedef struct loc_opt_u16_req_msg_v02 {
  uint8_t value_valid;
  uint16_t value; /* 0x10 */
} loc_opt_u16_req_msg_v02;
/* A request without elements whose record still takes a byte (0x50). */
typedef struct loc_empty_req_msg_v02 {
  uint8_t unused;
} loc_empty_req_msg_v02;

typedef struct loc_inject_time_req_msg_v02 {
  uint64_t utc_ms;      /* 0x01 */
  uint32_t uncertainty; /* 0x02: ms */
} loc_inject_time_req_msg_v02;

typedef struct loc_inject_position_req_msg_v02 {
  uint8_t latitude_valid;
  double latitude; /* 0x10 */
  uint8_t longitude_valid;
  double longitude; /* 0x11 */
  uint8_t uncertainty_valid;
  float uncertainty; /* 0x12 */
  uint8_t confidence_valid;
  uint8_t confidence; /* 0x13 */
  uint8_t not_sent[526]; /* 0x14 to 0x27: never sent */
} loc_inject_position_req_msg_v02;

typedef struct loc_circle_v02 {
  double latitude;
  double longitude;
  uint32_t radius; /* metres */
} loc_circle_v02;

typedef struct loc_add_geofence_req_msg_v02 {
  uint32_t transaction_id; /* 0x01 */
  loc_circle_v02 circle;   /* 0x02 */
  uint8_t breach_mask;     /* 0x03: 0x1 entering, 0x2 leaving */
  uint8_t include_position; /* 0x04 */
  uint8_t setting_valid;
  uint32_t setting; /* 0x10 */
  uint8_t confidence_valid;
  uint32_t confidence; /* 0x11 */
  uint8_t responsiveness_valid;
  uint32_t responsiveness; /* 0x12: s */
  uint8_t dwell_time_valid;
  uint32_t dwell_time; /* 0x13 */
  uint8_t dwell_mask_valid;
  uint8_t dwell_mask; /* 0x14 */
} loc_add_geofence_req_msg_v02;

typedef struct loc_delete_geofence_req_msg_v02 {
  uint32_t geofence_id;    /* 0x01 */
  uint32_t transaction_id; /* 0x02 */
} loc_delete_geofence_req_msg_v02;

/* Two mandatory 32-bit values and an optional one (0x3C, 0x3F). */
typedef struct loc_batch_req_msg_v02 {
  uint32_t first;  /* 0x01 */
  uint32_t second; /* 0x02: the batch size (0x3C), 1 (0x3F) */
  uint8_t unused_valid;
  uint32_t unused; /* 0x10: not sent */
} loc_batch_req_msg_v02;

typedef struct loc_start_batching_req_msg_v02 {
  uint8_t min_interval_valid;
  uint32_t min_interval; /* 0x10 */
  uint8_t accuracy_valid;
  uint32_t accuracy; /* 0x11 */
  uint8_t value_valid;
  uint32_t value; /* 0x12 */
  uint8_t min_distance_valid;
  uint32_t min_distance; /* 0x13 */
  uint8_t flag_valid;
  uint8_t flag; /* 0x14 */
  uint8_t request_id_valid;
  uint32_t request_id; /* 0x15 */
} loc_start_batching_req_msg_v02;

typedef struct loc_stop_batching_req_msg_v02 {
  uint32_t value; /* 0x01 */
  uint8_t request_id_valid;
  uint32_t request_id; /* 0x10 */
  uint8_t unused_valid;
  uint32_t unused; /* 0x11: not sent */
} loc_stop_batching_req_msg_v02;

typedef struct loc_release_batch_req_msg_v02 {
  uint32_t value; /* 0x01 */
  uint8_t unused_valid;
  uint32_t unused; /* 0x10: not sent */
} loc_release_batch_req_msg_v02;

typedef struct loc_zpp_req_msg_v02 {
  uint32_t transaction_id; /* 0x01 */
  uint8_t mode_valid;
  uint64_t mode; /* 0x10 */
  uint8_t options_valid;
  uint8_t options; /* 0x11 */
} loc_zpp_req_msg_v02;

typedef struct loc_start_distance_req_msg_v02 {
  uint8_t request_id;    /* 0x01 */
  uint32_t min_distance; /* 0x02 */
  uint32_t setting;      /* 0x03 */
  uint8_t flag;          /* 0x04 */
  uint8_t min_interval_valid;
  uint32_t min_interval; /* 0x10: s */
  uint8_t setting2_valid;
  uint32_t setting2; /* 0x11 */
} loc_start_distance_req_msg_v02;

/* A base station of the cell-data injection (72 bytes decoded). */
typedef struct loc_cell_ids_v02 {
  uint32_t technology;
  uint32_t id1, id2, id3;
  uint32_t cell_id;
} loc_cell_ids_v02;
typedef struct loc_cell_entry_v02 {
  uint32_t valid_flags;
  loc_cell_ids_v02 ids;
  double latitude;
  double longitude;
  float uncertainty;
  uint8_t confidence;
  uint32_t value;
  float extra_f1; /* flag 0x1 */
  float extra_f2; /* flag 0x2 */
  uint8_t extra_u8; /* flag 0x4 */
  uint32_t extra_u32; /* flag 0x8 */
} loc_cell_entry_v02;
/* The alternate position of the cell-data injection (56 bytes decoded). */
typedef struct loc_cell_position_v02 {
  uint32_t valid_flags;
  double latitude;
  double longitude;
  float uncertainty;
  uint8_t confidence;
  uint32_t v1, v2, v3;
  uint8_t u8;
  uint32_t v4;
} loc_cell_position_v02;
typedef struct loc_triplet_v02 {
  uint8_t a;
  uint32_t b;
  uint32_t c;
} loc_triplet_v02;

typedef struct loc_inject_cells_req_msg_v02 {
  uint32_t cells_len;
  loc_cell_entry_v02 cells[LOC_CELLS_MAX_V02]; /* 0x01 */
  uint32_t zero;        /* 0x02 */
  uint32_t result_code; /* 0x03 */
  uint8_t u64_valid;
  uint64_t u64; /* 0x10: not sent */
  uint8_t statuses_valid;
  uint32_t statuses_len;
  uint32_t statuses[LOC_CELLS_MAX_V02]; /* 0x11 */
  uint8_t u8_valid;
  uint8_t u8; /* 0x12: not sent */
  uint8_t limit1_valid;
  uint16_t limit1; /* 0x13 */
  uint8_t limit2_valid;
  uint16_t limit2; /* 0x14 */
  uint8_t limit3_valid;
  uint16_t limit3; /* 0x15 */
  uint8_t limit4_valid;
  uint8_t limit4; /* 0x16 */
  uint8_t limit5_valid;
  uint16_t limit5; /* 0x17 */
  uint8_t limit6_valid;
  uint16_t limit6; /* 0x18 */
  uint8_t limit7_valid;
  uint32_t limit7; /* 0x19 */
  uint8_t triplets_valid;
  uint32_t triplets_len;
  loc_triplet_v02 triplets[LOC_TRIPLETS_MAX_V02]; /* 0x1A */
  uint8_t settings_valid;
  uint32_t settings_len;
  uint8_t settings[LOC_SETTINGS_MAX_V02]; /* 0x1B */
  uint8_t position_valid;
  loc_cell_position_v02 position; /* 0x1C */
} loc_inject_cells_req_msg_v02;

typedef struct loc_wwan_scan_req_msg_v02 {
  uint16_t value16; /* 0x01 */
  uint8_t value8;   /* 0x02 */
  uint32_t value32; /* 0x03 */
} loc_wwan_scan_req_msg_v02;

/* ---- answers and indications ---- */

typedef struct loc_url_v02 {
  char url[LOC_URL_MAX_V02 + 1];
} loc_url_v02;

/* The modem asks for assistance data (its two words are not read). */
typedef struct loc_pravo_request_ind_msg_v02 {
  loc_mask_pair_v02 words; /* 0x01 */
  uint8_t urls_valid;
  uint32_t urls_len;
  loc_url_v02 urls[LOC_URLS_MAX_V02]; /* 0x10: server URLs */
} loc_pravo_request_ind_msg_v02;

/* The answer of 0x2B. */
typedef struct loc_pravo_servers_ind_msg_v02 {
  uint32_t status; /* 0x01 */
  uint8_t words_valid;
  loc_mask_pair_v02 words; /* 0x10: not read */
  uint8_t urls_valid;
  uint32_t urls_len;
  loc_url_v02 urls[LOC_URLS_MAX_V02]; /* 0x11 */
} loc_pravo_servers_ind_msg_v02;

/* The position record of a breach and of distance tracking (80 bytes). */
typedef struct loc_value_pair_v02 {
  uint8_t present;
  uint32_t value;
} loc_value_pair_v02;
typedef struct loc_position_record_v02 {
  uint64_t utc_ms;
  double latitude;
  double longitude;
  float semi_minor;
  float semi_major;
  uint32_t value;
  loc_value_pair_v02 pairs[5]; /* altitude, speed, bearing (float patterns) */
} loc_position_record_v02;

typedef struct loc_geofence_breach_ind_msg_v02 {
  uint32_t geofence_id; /* 0x01 */
  uint32_t breach_type; /* 0x02: 1 entered, 2 left */
  uint8_t position_valid;
  loc_position_record_v02 position; /* 0x10 */
  uint8_t value_valid;
  uint32_t value; /* 0x11: not read */
} loc_geofence_breach_ind_msg_v02;

/* The answers of 0x36 and 0x37. */
typedef struct loc_geofence_ind_msg_v02 {
  uint32_t status; /* 0x01 */
  uint8_t transaction_id_valid;
  uint32_t transaction_id; /* 0x10 */
  uint8_t geofence_id_valid;
  uint32_t geofence_id; /* 0x11 */
} loc_geofence_ind_msg_v02;

/* The answer of 0x3C. */
typedef struct loc_batch_size_ind_msg_v02 {
  uint32_t status;  /* 0x01 */
  uint32_t value;   /* 0x02: not read */
  uint32_t granted; /* 0x03 */
} loc_batch_size_ind_msg_v02;

/* A status and one optional 32-bit value (answers of 0x3D). */
typedef struct loc_status_opt_ind_msg_v02 {
  uint32_t status; /* 0x01 */
  uint8_t value_valid;
  uint32_t value; /* 0x10: not read */
} loc_status_opt_ind_msg_v02;
/* A status and a 32-bit value (answer of 0x41). */
typedef struct loc_status_u32_ind_msg_v02 {
  uint32_t status; /* 0x01 */
  uint32_t value;  /* 0x02: not read */
} loc_status_u32_ind_msg_v02;
/* The answer of 0x40. */
typedef struct loc_stop_batching_ind_msg_v02 {
  uint32_t status; /* 0x01 */
  uint32_t value;  /* 0x02: not read */
  uint8_t request_id_valid;
  uint32_t request_id; /* 0x10: not read */
} loc_stop_batching_ind_msg_v02;

typedef struct loc_batch_full_ind_msg_v02 {
  uint32_t count; /* 0x01 */
  uint8_t v10_valid;
  uint32_t v10; /* 0x10 to 0x12: not read */
  uint8_t v11_valid;
  uint32_t v11;
  uint8_t v12_valid;
  uint32_t v12;
} loc_batch_full_ind_msg_v02;

typedef struct loc_u16_u32_v02 {
  uint16_t a;
  uint32_t b;
} loc_u16_u32_v02;

/* A batched fix (96 bytes decoded). */
typedef struct loc_batched_fix_v02 {
  uint32_t index;
  uint64_t valid_bits; /* 0x1 lat, 0x2 lon, 0x4 accuracy, 0x8 speed, 0x20 altitude, 0x80 bearing, 0x400 time */
  double latitude;
  double longitude;
  float accuracy;
  float speed;
  uint32_t v1;
  float altitude;
  uint32_t v2;
  float bearing;
  uint32_t v3, v4;
  uint64_t utc_ms;
  uint32_t v5, v6, v7;
  uint8_t v8;
  loc_u16_u32_v02 v9;
} loc_batched_fix_v02;

/* The answer of 0x3F. */
typedef struct loc_read_batch_ind_msg_v02 {
  uint32_t status; /* 0x01 */
  uint32_t value;  /* 0x02: not read */
  uint8_t count_valid;
  uint32_t count; /* 0x10: must be present */
  uint8_t fixes_valid;
  uint32_t fixes_len;
  loc_batched_fix_v02 fixes[LOC_BATCH_READ_MAX_V02]; /* 0x11 */
} loc_read_batch_ind_msg_v02;

/* The answers of 0x47 and 0x4A. */
typedef struct loc_distance_ind_msg_v02 {
  uint32_t status; /* 0x01 */
  uint8_t request_id_valid;
  uint8_t request_id; /* 0x10 */
} loc_distance_ind_msg_v02;

/* The answer of 0x50: a bit mask of the message ids served. */
typedef struct loc_supported_ind_msg_v02 {
  uint32_t status; /* 0x01 */
  uint32_t supported_len;
  uint8_t supported[LOC_SUPPORTED_MAX_V02]; /* 0x02 */
} loc_supported_ind_msg_v02;

/* The answer of 0x61. */
typedef struct loc_back_off_ind_msg_v02 {
  uint32_t status; /* 0x01 */
  uint8_t v10_valid;
  uint32_t v10; /* 0x10: not read */
  uint8_t first_valid;
  uint32_t first; /* 0x11 */
  uint8_t second_valid;
  uint32_t second; /* 0x12 */
} loc_back_off_ind_msg_v02;

/* The answer of 0x62 (no status element). */
typedef struct loc_energy_ind_msg_v02 {
  uint64_t since_start; /* 0x01 */
  uint64_t since_first; /* 0x02 */
} loc_energy_ind_msg_v02;

/* A satellite of 0x63 (56 bytes decoded). */
typedef struct loc_satellite_v02 {
  uint64_t info_bits;
  uint32_t constellation;
  uint16_t number;
  uint8_t u8;
  uint32_t u32;
  uint64_t flags;
  float elevation;
  float azimuth;
  float cn0;
  uint64_t signal_type;
} loc_satellite_v02;

typedef struct loc_satellite_ind_msg_v02 {
  uint8_t value; /* 0x01: not read */
  uint8_t satellites_valid;
  uint32_t satellites_len;
  loc_satellite_v02 satellites[LOC_SATELLITES_MAX_V02]; /* 0x10 */
} loc_satellite_ind_msg_v02;

/* ---- answers and indications with large records ---- */
#define LOC_OBSERVED_MAX_V02 10u
#define LOC_BLOB_MAX_V02 4000u
#define LOC_POSITION_SATS_MAX_V02 80u
#define LOC_POSITION_SATS_EXT_MAX_V02 176u

/* A time-server list: a 32-bit value and at most three URLs. */
typedef struct loc_time_servers_v02 {
  uint32_t value;
  uint32_t urls_len;
  loc_url_v02 urls[LOC_URLS_MAX_V02];
} loc_time_servers_v02;

typedef struct loc_time_request_ind_msg_v02 {
  uint8_t servers_valid;
  loc_time_servers_v02 servers; /* 0x10: not read */
} loc_time_request_ind_msg_v02;

/* The answer of 0x42. */
typedef struct loc_zpp_ind_msg_v02 {
  uint32_t status; /* 0x01 */
  uint8_t latitude_valid;
  double latitude; /* 0x11 */
  uint8_t longitude_valid;
  double longitude; /* 0x12 */
  uint8_t uncertainty_valid;
  float uncertainty; /* 0x13 */
  uint8_t altitude_valid;
  float altitude; /* 0x14 */
  uint8_t vuncertainty_valid;
  float vuncertainty; /* 0x15 */
  uint8_t timestamp_valid;
  uint64_t timestamp; /* 0x16: UTC ms */
  uint8_t confidence_valid;
  uint8_t confidence;      /* 0x1B */
  uint8_t not_read[86]; /* 0x10, 0x17 to 0x1A, 0x1C to 0x22: skipped */
} loc_zpp_ind_msg_v02;

typedef struct loc_distance_position_ind_msg_v02 {
  uint8_t request_id;               /* 0x01: not read */
  loc_position_record_v02 position; /* 0x02 */
  uint32_t value;                   /* 0x03: not read */
  uint8_t not_read[2012];           /* 0x10 to 0x19: skipped */
} loc_distance_position_ind_msg_v02;

typedef struct loc_pravo_info_v02 {
  uint32_t report_mask;
  uint16_t version;
  uint64_t time;
  uint32_t servers_len;
  loc_url_v02 servers[LOC_URLS_MAX_V02];
  loc_time_servers_v02 time_servers;
  uint8_t u8;
  uint16_t u16;
} loc_pravo_info_v02;

/* The answer of 0x51. */
typedef struct loc_pravo_info_ind_msg_v02 {
  uint32_t status;         /* 0x01 */
  loc_pravo_info_v02 info; /* 0x02 */
} loc_pravo_info_ind_msg_v02;

typedef struct loc_u8_pair_v02 {
  uint8_t a, b;
} loc_u8_pair_v02;
/* The 40-byte record of observed data. */
typedef struct loc_obs_record_v02 {
  uint64_t a, b;
  uint32_t c, d, e;
  uint8_t f[6];
} loc_obs_record_v02;
/* The second 40-byte record of 0x55. */
typedef struct loc_obs_record2_v02 {
  loc_cell_ids_v02 ids;
  uint64_t a;
  uint32_t b;
  uint16_t c;
  uint8_t d, e;
} loc_obs_record2_v02;
typedef struct loc_u64_u16s_v02 {
  uint64_t a;
  uint16_t b[16];
} loc_u64_u16s_v02;

typedef struct loc_observed_ind_msg_v02 {
  uint8_t e10_valid;
  loc_u8_pair_v02 e10; /* 0x10 */
  uint8_t e11_valid;
  char e11[LOC_URL_MAX_V02 + 1]; /* 0x11 */
  uint8_t e12_valid;
  loc_triplet_v02 e12; /* 0x12 */
  uint8_t e13_valid;
  char e13[LOC_URL_MAX_V02 + 1]; /* 0x13 */
  uint8_t e14_valid;
  uint16_t e14; /* 0x14 */
  uint8_t e15_valid;
  uint16_t e15; /* 0x15 */
  uint8_t e16_valid;
  uint32_t e16; /* 0x16 */
  uint8_t e17_valid;
  loc_obs_record_v02 e17; /* 0x17 */
  uint8_t e18_valid;
  loc_cell_ids_v02 e18; /* 0x18 */
  uint8_t e19_valid;
  uint8_t e19; /* 0x19 */
  uint8_t e1a_valid;
  uint8_t e1a; /* 0x1A */
  uint8_t e1b_valid;
  loc_u64_u16s_v02 e1b; /* 0x1B */
  uint8_t e1c_valid;
  uint16_t e1c; /* 0x1C */
  uint8_t e1d_valid;
  uint64_t e1d; /* 0x1D */
  uint8_t e1e_valid;
  uint64_t e1e; /* 0x1E */
  uint8_t e1f_valid;
  uint8_t e1f; /* 0x1F */
} loc_observed_ind_msg_v02;

/* The answer of 0x55. */
typedef struct loc_fdcl_ind_msg_v02 {
  uint32_t status; /* 0x01 */
  uint32_t cells_len;
  loc_cell_ids_v02 cells[LOC_OBSERVED_MAX_V02]; /* 0x02 */
  uint8_t e10_valid;
  uint8_t e10; /* 0x10 */
  uint8_t e11_valid;
  loc_obs_record_v02 e11; /* 0x11 */
  uint8_t blob_valid;
  uint32_t blob_len;
  uint8_t blob[LOC_BLOB_MAX_V02]; /* 0x12 */
  uint8_t e13_valid;
  loc_obs_record2_v02 e13; /* 0x13 */
} loc_fdcl_ind_msg_v02;

/* The answer of 0x56. */
typedef struct loc_inject_cells_ind_msg_v02 {
  uint32_t status; /* 0x01 */
  uint32_t value;  /* 0x02: not read */
  uint8_t text_valid;
  char text[LOC_URL_MAX_V02 + 1]; /* 0x10: not read */
} loc_inject_cells_ind_msg_v02;

typedef struct loc_gnss_time_v02 {
  uint8_t validity;
  loc_u16_u32_v02 time; /* week, ms of week */
  uint8_t b1, b2, b3;
  loc_u16_u32_v02 time2;
  uint8_t b4, b5;
} loc_gnss_time_v02;

/* The answer of 0x59. */
typedef struct loc_gnss_time_ind_msg_v02 {
  uint32_t value; /* 0x01: must be 1 */
  uint8_t time_valid;
  loc_gnss_time_v02 time; /* 0x10 */
  uint8_t uncertainty_valid;
  uint32_t uncertainty; /* 0x11: ms */
} loc_gnss_time_ind_msg_v02;

typedef struct loc_observed_entry_v02 {
  uint64_t a;
  loc_cell_ids_v02 ids;
  uint16_t b;
  uint32_t c, d, e;
  loc_obs_record_v02 record;
} loc_observed_entry_v02;

/* The answer of 0x5E. */
typedef struct loc_observed_data_ind_msg_v02 {
  uint32_t status; /* 0x01 */
  uint32_t entries_len;
  loc_observed_entry_v02 entries[LOC_OBSERVED_MAX_V02]; /* 0x02 */
  uint8_t e10_valid;
  uint8_t e10; /* 0x10: not read */
} loc_observed_data_ind_msg_v02;

/* The answer of 0x64. */
typedef struct loc_wwan_scan_ind_msg_v02 {
  uint32_t status; /* 0x01 */
  uint8_t e10_valid;
  uint8_t e10; /* 0x10 */
  uint8_t blob_valid;
  uint32_t blob_len;
  uint8_t blob[LOC_BLOB_MAX_V02]; /* 0x11 */
} loc_wwan_scan_ind_msg_v02;

const bxp_idl_service_object *loc_get_service_object_v02(void);
/* The same object for the version triple 2, 8, 6; null for any other. */
const bxp_idl_service_object *loc_service_object_get(uint32_t major, uint32_t minor, uint32_t tool);

#ifdef __cplusplus
}
#endif
#endif
