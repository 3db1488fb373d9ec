/*
 * The PDP profile messages of the wireless data service (service 0x01):
 * the APN/IP list of the profiles (0xF1), the reading (0xF0) and setting
 * (0xEE) of a profile's fields, keyed by the profile's current type and
 * APN, the adding (0xED) and deleting (0xEF) of a profile by type and APN,
 * the context number of a profile (0x2B), the creation of a profile for a
 * context (0x27) and the attach profile's APN (0x85). Their element tables
 * are a type table of their own that the service's descriptor references
 * (wds_service_v01.cpp).
 *
 * Besides the user, password and option bytes a profile carries settings
 * whose meaning is the modem's; each is named by the presence bit the
 * access-point settings give it (WDS_PROFILE_FIELDS_V01) and travels in
 * element 0x30 + that bit, in the add and set requests and in the answer
 * to a read. The user is bit 6, the password bit 7 (never read back),
 * option_c bit 8, option_b bit 14, option_a bit 16.
 */
#ifndef WDS_PROFILE_V01_H
#define WDS_PROFILE_V01_H

#include <stdint.h>

#include "bxp_idl.h"
#include "dms_service_v01.h"

#ifdef __cplusplus
extern "C" {
#endif

#define WDS_CREATE_PROFILE_REQ_V01 0x0027u
#define WDS_GET_PROFILE_REQ_V01 0x002Bu
#define WDS_GET_ATTACH_PARAMS_REQ_V01 0x0085u
#define WDS_ADD_PROFILE_SETTINGS_REQ_V01 0x00EDu
#define WDS_SET_PROFILE_SETTINGS_REQ_V01 0x00EEu
#define WDS_DELETE_PROFILE_SETTINGS_REQ_V01 0x00EFu
#define WDS_GET_PROFILE_SETTINGS_REQ_V01 0x00F0u
#define WDS_GET_PROFILE_LIST_REQ_V01 0x00F1u
#define WDS_PROFILE_LIST_MAX_V01 30u
#define WDS_PROFILE_APN_MAX_V01 150u
#define WDS_PROFILE_AUTH_MAX_V01 127u
/* Profile PDP types. */
#define WDS_PROFILE_TYPE_IPV4_V01 0u
#define WDS_PROFILE_TYPE_IPV6_V01 2u
#define WDS_PROFILE_TYPE_IPV4V6_V01 3u
#define WDS_PROFILE_TYPE_NONIP_V01 4u
/* The answer of a profile that does not exist: result 1, error 0x51 and
 * the extended error 5 (element 0xE0). */
#define WDS_PROFILE_ERR_NOT_FOUND_V01 0x51u
#define WDS_PROFILE_EXT_ERR_NOT_FOUND_V01 5u
#define WDS_PROFILE_INDEX_MAX_V01 20u

/* The modem's own settings of a profile: (name, type, presence bit). Bit
 * 20's value is a 16-bit word with a byte above it (bits 16-23). */
#define WDS_PROFILE_FIELDS_V01(X)                                                                             \
  X(b2, uint8_t, 2) X(b3, uint8_t, 3) X(b11, uint8_t, 11) X(b13, uint8_t, 13) X(b15, uint32_t, 15)            \
  X(b17, uint64_t, 17) X(b18, uint16_t, 18) X(b19, uint16_t, 19) X(b20, uint32_t, 20) X(b21, uint16_t, 21)    \
  X(b23, uint16_t, 23) X(b24, uint16_t, 24)
#define WDS_PROFILE_FIELD_TLV_V01(bit) (0x30u + (bit))
#define WDS_PROFILE_FIELD_DECL_V01(name, type, bit) \
  uint8_t name##_valid;                             \
  type name;
typedef struct wds_profile_fields_v01 {
  WDS_PROFILE_FIELDS_V01(WDS_PROFILE_FIELD_DECL_V01)
} wds_profile_fields_v01;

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
  uint8_t option_c_valid;
  uint8_t option_c; /* 0x19 */
  uint8_t option_b_valid;
  uint8_t option_b; /* 0x1F */
  uint8_t option_a_valid;
  uint8_t option_a; /* 0x21 */
  wds_profile_fields_v01 x; /* 0x32 to 0x48 */
} wds_set_profile_settings_req_msg_v01;
/* Adding a profile (0xED) takes the set request's fields: the type and
 * APN it is added with, its settings (the new APN and type unused). */
typedef wds_set_profile_settings_req_msg_v01 wds_add_profile_settings_req_msg_v01;

typedef struct wds_get_profile_settings_req_msg_v01 {
  uint8_t pdp_type; /* 0x01 */
  uint8_t apn_valid;
  char apn[WDS_PROFILE_APN_MAX_V01 + 1]; /* 0x10 */
} wds_get_profile_settings_req_msg_v01;

typedef struct wds_get_profile_settings_resp_msg_v01 {
  bxp_response_type_v01 resp; /* 0x02 */
  uint8_t pdp_type_valid;
  uint8_t pdp_type; /* 0x10 */
  uint8_t apn_valid;
  char apn[WDS_PROFILE_APN_MAX_V01 + 1]; /* 0x11 */
  uint8_t user_valid;
  char user[WDS_PROFILE_AUTH_MAX_V01 + 1]; /* 0x16 */
  uint8_t option_c_valid;
  uint8_t option_c; /* 0x17 */
  uint8_t option_b_valid;
  uint8_t option_b; /* 0x1D */
  uint8_t option_a_valid;
  uint8_t option_a; /* 0x1F */
  wds_profile_fields_v01 x; /* 0x32 to 0x48 */
  uint8_t ext_error_valid;
  uint16_t ext_error; /* 0xE0 */
} wds_get_profile_settings_resp_msg_v01;
/* Deleting a profile (0xEF) names it as a read does: type and APN. */
typedef wds_get_profile_settings_req_msg_v01 wds_delete_profile_settings_req_msg_v01;

/* A profile: its type (0, the only one used) and its index. */
typedef struct wds_profile_id_v01 {
  uint8_t profile_type;
  uint8_t profile_index;
} wds_profile_id_v01;

typedef struct wds_get_profile_req_msg_v01 {
  wds_profile_id_v01 profile; /* 0x01 */
} wds_get_profile_req_msg_v01;

typedef struct wds_get_profile_resp_msg_v01 {
  bxp_response_type_v01 resp; /* 0x02 */
  uint8_t context_valid;
  uint8_t context; /* 0x25: the PDP context number */
  uint8_t ext_error_valid;
  uint16_t ext_error; /* 0xE0 */
} wds_get_profile_resp_msg_v01;

typedef struct wds_create_profile_req_msg_v01 {
  uint8_t profile_type; /* 0x01 */
  uint8_t context_valid;
  uint8_t context; /* 0x25 */
  uint8_t context_31_valid;
  uint8_t context_31; /* 0x31: the context again */
} wds_create_profile_req_msg_v01;

typedef struct wds_create_profile_resp_msg_v01 {
  bxp_response_type_v01 resp; /* 0x02 */
  wds_profile_id_v01 profile; /* 0x01 (absent from a failed answer) */
  uint8_t ext_error_valid;
  uint16_t ext_error; /* 0xE0 */
} wds_create_profile_resp_msg_v01;

typedef struct wds_get_attach_params_resp_msg_v01 {
  bxp_response_type_v01 resp; /* 0x02 */
  uint8_t apn_valid;
  char apn[WDS_PROFILE_APN_MAX_V01 + 1]; /* 0x10 */
} wds_get_attach_params_resp_msg_v01;

/* The answer of set, add and delete. */
typedef struct wds_profile_result_resp_msg_v01 {
  bxp_response_type_v01 resp; /* 0x02 */
  uint8_t ext_error_valid;
  uint16_t ext_error; /* 0xE0 */
} wds_profile_result_resp_msg_v01;

/* The referenced type table (index of its messages below). */
extern const bxp_idl_type_table_object wds_profile_type_table_v01;
#define WDS_PROFILE_MSG_LIST_RESP 0u
#define WDS_PROFILE_MSG_SET_REQ 1u
#define WDS_PROFILE_MSG_RESULT 2u
#define WDS_PROFILE_MSG_EMPTY 3u
#define WDS_PROFILE_MSG_GET_SETTINGS_REQ 4u
#define WDS_PROFILE_MSG_GET_SETTINGS_RESP 5u
#define WDS_PROFILE_MSG_GET_REQ 6u
#define WDS_PROFILE_MSG_GET_RESP 7u
#define WDS_PROFILE_MSG_CREATE_REQ 8u
#define WDS_PROFILE_MSG_CREATE_RESP 9u
#define WDS_PROFILE_MSG_ATTACH_RESP 10u

#ifdef __cplusplus
}
#endif
#endif
