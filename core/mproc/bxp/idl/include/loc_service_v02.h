/*
 * Location service (service 0x50, interface 2.8): what the GNSS API and
 * its temporary location engine use of it: the event mask (0x21), fix
 * sessions (0x22, 0x23), the position report (indication 0x24), the best
 * available position (0x38, answered by an indication of the same id),
 * the aiding-data deletion (0x4D, the same), the assistance-data parts
 * (0x4E, one injection status per part) and the NMEA sentence (indication
 * 0x60). Every request is answered by the generic result; the C
 * structures and the service descriptor. The modem processor's stand-in
 * serves the same descriptor.
 *
 * Optional elements (ids from 0x10) have a presence byte before them;
 * doubles and floats travel as their 64- and 32-bit patterns.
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
  uint8_t flag_valid;
  uint8_t flag; /* 0x18 */
} loc_start_req_msg_v02;

typedef struct loc_stop_req_msg_v02 {
  uint8_t session_id; /* 0x01 */
} loc_stop_req_msg_v02;

typedef struct loc_position_report_ind_msg_v02 {
  uint32_t status;    /* 0x01: 0 final, 1 intermediate, 2, 3, 8 without a position */
  uint8_t session_id; /* 0x02 */
  uint8_t latitude_valid;
  double latitude; /* 0x10 */
  uint8_t longitude_valid;
  double longitude; /* 0x11 */
  uint8_t uncertainty_valid;
  float uncertainty; /* 0x12: circular horizontal, metres */
  uint8_t speed_valid;
  float speed; /* 0x18: horizontal, m/s */
  uint8_t altitude_valid;
  float altitude; /* 0x1B: above mean sea level, metres */
  uint8_t vspeed_valid;
  float vspeed; /* 0x1F: vertical, m/s */
  uint8_t heading_valid;
  float heading; /* 0x20: degrees */
  uint8_t timestamp_valid;
  uint64_t timestamp; /* 0x25: UTC ms */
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
} loc_best_position_ind_msg_v02;

typedef struct loc_mask_pair_v02 {
  uint32_t first;
  uint32_t second;
} loc_mask_pair_v02;

typedef struct loc_delete_aiding_req_msg_v02 {
  uint8_t delete_all; /* 0x01 */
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

/* The modem asks for assistance data (its two words are not read). */
typedef struct loc_pravo_request_ind_msg_v02 {
  loc_mask_pair_v02 words; /* 0x01 */
} loc_pravo_request_ind_msg_v02;

typedef struct loc_nmea_ind_msg_v02 {
  char nmea[LOC_NMEA_MAX_V02 + 1]; /* 0x01 */
  uint8_t expanded_valid;
  char expanded[LOC_NMEA_EXPANDED_MAX_V02 + 1]; /* 0x10: used when present */
} loc_nmea_ind_msg_v02;

typedef struct loc_result_resp_msg_v02 {
  bxp_response_type_v01 resp; /* 0x02 */
} loc_result_resp_msg_v02;

const bxp_idl_service_object *loc_get_service_object_v02(void);
/* The same object for the version triple 2, 8, 6; null for any other. */
const bxp_idl_service_object *loc_service_object_get(uint32_t major, uint32_t minor, uint32_t tool);

#ifdef __cplusplus
}
#endif
#endif
