/*
 * The PDP profile messages of the wireless data service (service 0x01):
 * the APN/IP list of the profiles (0xF1) and the setting of a profile's
 * fields (0xEE), keyed by the profile's current type and APN. Their element
 * tables are a type table of their own that the service's descriptor
 * references (wds_service_v01.cpp).
 */
#ifndef WDS_PROFILE_V01_H
#define WDS_PROFILE_V01_H

#include <stdint.h>

#include "bxp_idl.h"
#include "dms_service_v01.h"

#ifdef __cplusplus
extern "C" {
#endif

#define WDS_SET_PROFILE_SETTINGS_REQ_V01 0x00EEu
#define WDS_GET_PROFILE_LIST_REQ_V01 0x00F1u
#define WDS_PROFILE_LIST_MAX_V01 30u
#define WDS_PROFILE_APN_MAX_V01 150u
#define WDS_PROFILE_AUTH_MAX_V01 127u
/* Profile PDP types. */
#define WDS_PROFILE_TYPE_IPV4_V01 0u
#define WDS_PROFILE_TYPE_IPV6_V01 2u
#define WDS_PROFILE_TYPE_IPV4V6_V01 3u

typedef struct wds_profile_entry_v01 {
  uint8_t pdp_type;
  char apn[WDS_PROFILE_APN_MAX_V01 + 1];
} wds_profile_entry_v01;

typedef struct wds_get_profile_list_resp_msg_v01 {
  bxp_response_type_v01 resp; /* 0x02 */
  uint8_t list_valid;
  uint32_t list_len;
  wds_profile_entry_v01 list[WDS_PROFILE_LIST_MAX_V01]; /* 0x10 */
} wds_get_profile_list_resp_msg_v01;

typedef struct wds_set_profile_settings_req_msg_v01 {
  uint8_t pdp_type; /* 0x01: the current entry's type */
  uint8_t apn_valid;
  char apn[WDS_PROFILE_APN_MAX_V01 + 1]; /* 0x10: the current entry's APN */
  uint8_t new_apn_valid;
  char new_apn[WDS_PROFILE_APN_MAX_V01 + 1]; /* 0x11 */
  uint8_t new_pdp_type_valid;
  uint8_t new_pdp_type; /* 0x12 */
  uint8_t user_valid;
  char user[WDS_PROFILE_AUTH_MAX_V01 + 1]; /* 0x17 */
  uint8_t password_valid;
  char password[WDS_PROFILE_AUTH_MAX_V01 + 1]; /* 0x18 */
} wds_set_profile_settings_req_msg_v01;

typedef struct wds_profile_result_resp_msg_v01 {
  bxp_response_type_v01 resp; /* 0x02 */
} wds_profile_result_resp_msg_v01;

/* The referenced type table (index of its messages below). */
extern const bxp_idl_type_table_object wds_profile_type_table_v01;
#define WDS_PROFILE_MSG_LIST_RESP 0u
#define WDS_PROFILE_MSG_SET_REQ 1u
#define WDS_PROFILE_MSG_RESULT 2u
#define WDS_PROFILE_MSG_EMPTY 3u

#ifdef __cplusplus
}
#endif
#endif
