/*
 * The modem's network time service (service 0x16, interface 1.7): the
 * time bases this processor shares with the modem. This processor sends a
 * changed base (message 32), turns the indications on at start (33) and
 * queries the service's status (37); the modem announces changes of its
 * bases (indications 39, 40, 45, 46, each a base id and the base's offset
 * in milliseconds).
 */
#ifndef TIME_SVC_V01_H
#define TIME_SVC_V01_H

#include <stdint.h>

#include "bxp_common_v01.h"
#include "bxp_idl.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TIME_SVC_SERVICE_ID_V01 0x16u
#define TIME_SVC_V01_IDL_MAJOR_VERS 0x01u
#define TIME_SVC_V01_IDL_MINOR_VERS 0x07u

#define TIME_SVC_SET_BASE_V01 0x20u      /* 32: a base this processor changed */
#define TIME_SVC_TURN_ON_IND_V01 0x21u   /* 33: indications on */
#define TIME_SVC_GET_STATUS_V01 0x25u    /* 37: the service's status */
#define TIME_SVC_BASE_UPDATE_IND_V01 0x27u   /* 39 */
#define TIME_SVC_BASE_SYNC_IND_V01 0x28u     /* 40 */
#define TIME_SVC_BASE_RESTORE_IND_V01 0x2Du  /* 45 */
#define TIME_SVC_BASE_NETWORK_IND_V01 0x2Eu  /* 46 */

/* 32: base id, padding, offset in ms (16 bytes). */
typedef struct time_svc_set_base_req_msg_v01 {
  uint32_t base;   /* 0x01 */
  uint32_t pad;
  uint64_t offset; /* 0x02 */
} time_svc_set_base_req_msg_v01;
typedef struct time_svc_set_base_resp_msg_v01 {
  bxp_response_type_v01 resp; /* 0x02 */
  uint32_t pad;
} time_svc_set_base_resp_msg_v01;

/* 33: a 4-byte request {1}; the 56-byte answer carries the result and the
 * bases the modem keeps (a mask, one bit a base). */
typedef struct time_svc_turn_on_ind_req_msg_v01 {
  uint32_t enable; /* 0x01 */
} time_svc_turn_on_ind_req_msg_v01;
typedef struct time_svc_turn_on_ind_resp_msg_v01 {
  bxp_response_type_v01 resp; /* 0x02 */
  uint8_t bases_valid;
  uint32_t bases;            /* 0x10 */
  uint8_t reserved[44];
} time_svc_turn_on_ind_resp_msg_v01;

/* 37: no request; the 12-byte answer: the result and two status bytes. */
typedef struct time_svc_get_status_resp_msg_v01 {
  bxp_response_type_v01 resp; /* 0x02 */
  uint8_t status_valid;
  uint8_t status[2];          /* 0x10 */
  uint8_t pad[5];
} time_svc_get_status_resp_msg_v01;

/* 39, 40, 45, 46. */
typedef struct time_svc_base_ind_msg_v01 {
  uint32_t base;   /* 0x01 */
  uint32_t pad;
  uint64_t offset; /* 0x02: milliseconds */
} time_svc_base_ind_msg_v01;

/* The descriptor for (1, 7, 6); null for any other versions. */
const bxp_idl_service_object *time_svc_get_service_object_v01(void);
const bxp_idl_service_object *bxp_time_svc_get_service_object(uint32_t major, uint32_t minor, uint32_t library);

#ifdef __cplusplus
}
#endif
#endif
