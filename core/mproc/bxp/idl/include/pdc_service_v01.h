/*
 * The modem's persistent-device-configuration service (service 0x24,
 * interface 1.9): the configuration packages the modem holds, which one
 * is active or pending, selection, deactivation and reset. The modem
 * processor's stand-in serves the same descriptor.
 *
 * Every request but reset, supported messages and indication register is
 * answered at once with the result TLV; its outcome follows as the
 * indication of the same id, which starts with TLV 0x01 (the 16-bit error)
 * and may carry TLV 0x10 (the request's token). Indication 0x0021 tells of
 * a configuration change (TLV 0x01, a configuration record).
 *
 * A configuration record is {u32 type, id of up to 124 bytes with a
 * one-byte length}; the list holds at most 25 of them.
 */
#ifndef PDC_SERVICE_V01_H
#define PDC_SERVICE_V01_H

#include <stdint.h>

#include "bxp_idl.h"
#include "dms_service_v01.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PDC_SERVICE_ID_V01 0x24u
#define PDC_V01_IDL_MAJOR_VERS 0x01u
#define PDC_V01_IDL_MINOR_VERS 0x09u
#define PDC_V01_MAX_MSG_LEN 32920u

#define PDC_RESET_REQ_V01 0x0000u
#define PDC_GET_SUPPORTED_MSGS_REQ_V01 0x001Eu
#define PDC_INDICATION_REGISTER_REQ_V01 0x0020u
#define PDC_CONFIG_CHANGE_IND_V01 0x0021u
#define PDC_GET_SELECTED_CONFIG_REQ_V01 0x0022u
#define PDC_SET_SELECTED_CONFIG_REQ_V01 0x0023u
#define PDC_LIST_CONFIGS_REQ_V01 0x0024u
#define PDC_GET_CONFIG_INFO_REQ_V01 0x0028u
#define PDC_GET_DEFAULT_CONFIG_INFO_REQ_V01 0x002Au
#define PDC_DEACTIVATE_CONFIG_REQ_V01 0x002Bu

#define PDC_CONFIG_ID_MAX_V01 124u
#define PDC_CONFIG_LIST_MAX_V01 25u
#define PDC_CONFIG_DESC_MAX_V01 255u
#define PDC_CONFIG_TEXT_MAX_V01 255u
#define PDC_SUPPORTED_MSGS_MAX_V01 8192u
/* Error of a selected-configuration indication when none is selected. */
#define PDC_ERR_NO_CONFIG_SELECTED_V01 16u
/* Configuration type of the packages (the modem's software configuration). */
#define PDC_CONFIG_TYPE_SW_V01 1u

typedef struct pdc_config_info_v01 {
  uint32_t config_type;
  uint32_t config_id_len;
  uint8_t config_id[PDC_CONFIG_ID_MAX_V01];
} pdc_config_info_v01;

/* Reset and supported messages carry nothing. */
typedef struct pdc_empty_req_msg_v01 {
  uint8_t unused;
} pdc_empty_req_msg_v01;

typedef struct pdc_result_resp_msg_v01 {
  bxp_response_type_v01 resp; /* 0x02 */
} pdc_result_resp_msg_v01;

typedef struct pdc_supported_msgs_resp_msg_v01 {
  bxp_response_type_v01 resp; /* 0x02 */
  uint8_t supported_valid;
  uint32_t supported_len;     /* 0x10: bit n set when message n is served */
  uint8_t supported[PDC_SUPPORTED_MSGS_MAX_V01];
} pdc_supported_msgs_resp_msg_v01;

typedef struct pdc_indication_register_req_msg_v01 {
  uint8_t reg_config_change_valid;
  uint8_t reg_config_change; /* 0x10 */
} pdc_indication_register_req_msg_v01;

/* Get selected, get default information, deactivate. */
typedef struct pdc_type_req_msg_v01 {
  uint32_t config_type;      /* 0x01 */
  uint8_t token_valid;
  uint32_t token;            /* 0x10 */
} pdc_type_req_msg_v01;

typedef struct pdc_list_configs_req_msg_v01 {
  uint8_t token_valid;
  uint32_t token;            /* 0x10 */
  uint8_t config_type_valid;
  uint32_t config_type;      /* 0x11 */
} pdc_list_configs_req_msg_v01;

/* Set selected, get information. */
typedef struct pdc_config_req_msg_v01 {
  pdc_config_info_v01 config; /* 0x01 */
  uint8_t token_valid;
  uint32_t token;             /* 0x10 */
} pdc_config_req_msg_v01;

/* The indications of set selected, get default information (its error
 * only), deactivate. */
typedef struct pdc_result_ind_msg_v01 {
  uint16_t error;            /* 0x01 */
  uint8_t token_valid;
  uint32_t token;            /* 0x10 */
} pdc_result_ind_msg_v01;

typedef struct pdc_config_change_ind_msg_v01 {
  pdc_config_info_v01 config; /* 0x01 */
} pdc_config_change_ind_msg_v01;

typedef struct pdc_get_selected_config_ind_msg_v01 {
  uint16_t error;            /* 0x01 */
  uint8_t token_valid;
  uint32_t token;            /* 0x10 */
  uint8_t active_valid;
  uint32_t active_len;       /* 0x11 */
  uint8_t active[PDC_CONFIG_ID_MAX_V01];
  uint8_t pending_valid;
  uint32_t pending_len;      /* 0x12 */
  uint8_t pending[PDC_CONFIG_ID_MAX_V01];
} pdc_get_selected_config_ind_msg_v01;

typedef struct pdc_list_configs_ind_msg_v01 {
  uint16_t error;            /* 0x01 */
  uint8_t token_valid;
  uint32_t token;            /* 0x10 */
  uint8_t list_valid;
  uint32_t list_len;         /* 0x11 */
  pdc_config_info_v01 list[PDC_CONFIG_LIST_MAX_V01];
} pdc_list_configs_ind_msg_v01;

typedef struct pdc_get_config_info_ind_msg_v01 {
  uint16_t error;            /* 0x01 */
  uint8_t token_valid;
  uint32_t token;            /* 0x10 */
  uint8_t size_valid;
  uint32_t size;             /* 0x11 */
  uint8_t desc_valid;
  uint32_t desc_len;         /* 0x12 */
  uint8_t desc[PDC_CONFIG_DESC_MAX_V01];
  uint8_t version_valid;
  uint32_t version;          /* 0x13 */
  uint8_t base_version_valid;
  uint32_t base_version;     /* 0x14 */
  uint8_t text_valid;
  uint16_t text[PDC_CONFIG_TEXT_MAX_V01 + 1]; /* 0x15: UTF-16, zero-terminated */
  uint8_t storage_valid;
  uint32_t storage;          /* 0x16 */
} pdc_get_config_info_ind_msg_v01;

const bxp_idl_service_object *pdc_get_service_object_v01(void);

#ifdef __cplusplus
}
#endif
#endif
