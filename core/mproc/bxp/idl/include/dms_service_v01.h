/*
 * Device-management service (service 0x02, interface 1.75): the messages
 * the image uses of it, their C structures and the service descriptor.
 * The modem processor's stand-in serves the same descriptor.
 */
#ifndef DMS_SERVICE_V01_H
#define DMS_SERVICE_V01_H

#include <stdint.h>

#include "bxp_common_v01.h"
#include "bxp_idl.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DMS_SERVICE_ID_V01 0x02u
#define DMS_V01_IDL_MAJOR_VERS 0x01u
#define DMS_V01_IDL_MINOR_VERS 0x4Bu

#define DMS_EVENT_REPORT_IND_V01 0x0001u
#define DMS_INDICATION_REGISTER_REQ_V01 0x0003u
#define DMS_GET_DEVICE_IDENTITY_REQ_V01 0x0020u
#define DMS_GET_DEVICE_IDENTITY_RESP_V01 0x0020u
#define DMS_GET_DEVICE_MFR_REQ_V01 0x0021u
#define DMS_GET_DEVICE_MODEL_ID_REQ_V01 0x0022u
#define DMS_GET_DEVICE_REV_ID_REQ_V01 0x0023u
#define DMS_GET_MSISDN_REQ_V01 0x0024u
#define DMS_GET_DEVICE_SERIAL_NUMBERS_REQ_V01 0x0025u
#define DMS_GET_OPERATING_MODE_REQ_V01 0x002Du
#define DMS_SET_OPERATING_MODE_REQ_V01 0x002Eu
#define DMS_GET_SW_VERSION_REQ_V01 0x0051u
#define DMS_SET_SWITCH_REQ_V01 0x006Bu
#define DMS_GET_VALUE_PAIR_REQ_V01 0x0075u
#define DMS_GET_PSM_CONFIG_REQ_V01 0x0060u
#define DMS_PSM_STATUS_IND_V01 0x0062u
#define DMS_SET_PSM_CONFIG_REQ_V01 0x0066u
#define DMS_PSM_CFG_CHANGE_IND_V01 0x0067u
#define DMS_SET_PSM_READY_REQ_V01 0x0061u
#define DMS_GET_CAPABILITY_REQ_V01 0x006Au

/* Largest message of the service (the interface's own figure). */
#define DMS_V01_MAX_MSG_LEN 12311u

#define DMS_MANUFACTURER_MAX_V01 32u
#define DMS_MODEL_MAX_V01 32u
#define DMS_REVISION_MAX_V01 64u
#define DMS_IMEI_MAX_V01 15u

/* Identity fields asked for (TLV 0x10, optional; absent = all). */
#define DMS_IDENTITY_MANUFACTURER 0x1u
#define DMS_IDENTITY_MODEL 0x2u
#define DMS_IDENTITY_REVISION 0x4u
#define DMS_IDENTITY_IMEI 0x8u

typedef struct dms_get_device_identity_req_msg_v01 {
  uint8_t fields_valid;
  uint32_t fields;
} dms_get_device_identity_req_msg_v01;

typedef struct dms_get_device_identity_resp_msg_v01 {
  bxp_response_type_v01 resp;                           /* 0x02 */
  uint8_t manufacturer_valid;
  char manufacturer[DMS_MANUFACTURER_MAX_V01 + 1];      /* 0x10 */
  uint8_t model_valid;
  char model[DMS_MODEL_MAX_V01 + 1];                    /* 0x11 */
  uint8_t revision_valid;
  char revision[DMS_REVISION_MAX_V01 + 1];              /* 0x12 */
  uint8_t imei_valid;
  char imei[DMS_IMEI_MAX_V01 + 1];                      /* 0x13 */
} dms_get_device_identity_resp_msg_v01;

/* Requests without fields (0x21-0x25, 0x51, 0x60). */
typedef struct dms_empty_req_msg_v01 {
  uint8_t unused;
} dms_empty_req_msg_v01;

/* Answers that carry only the result TLV (0x03, 0x66). */
typedef struct dms_result_resp_msg_v01 {
  bxp_response_type_v01 resp;                           /* 0x02 */
} dms_result_resp_msg_v01;

typedef struct dms_get_device_mfr_resp_msg_v01 {
  bxp_response_type_v01 resp;                           /* 0x02 */
  char device_manufacturer[128 + 1];                    /* 0x01 */
} dms_get_device_mfr_resp_msg_v01;

typedef struct dms_get_device_model_id_resp_msg_v01 {
  bxp_response_type_v01 resp;                           /* 0x02 */
  char device_model_id[256 + 1];                        /* 0x01 */
} dms_get_device_model_id_resp_msg_v01;

typedef struct dms_get_device_rev_id_resp_msg_v01 {
  bxp_response_type_v01 resp;                           /* 0x02 */
  char device_rev_id[256 + 1];                          /* 0x01 */
  uint8_t boot_code_rev_valid;
  char boot_code_rev[255 + 1];                          /* 0x10 */
  uint8_t pri_rev_valid;
  char pri_rev[16 + 1];                                 /* 0x11 */
} dms_get_device_rev_id_resp_msg_v01;

typedef struct dms_get_msisdn_resp_msg_v01 {
  bxp_response_type_v01 resp;                           /* 0x02 */
  char voice_number[32 + 1];                            /* 0x01 */
  uint8_t mobile_id_number_valid;
  char mobile_id_number[32 + 1];                        /* 0x10 */
  uint8_t imsi_valid;
  char imsi[32 + 1];                                    /* 0x11 */
} dms_get_msisdn_resp_msg_v01;

typedef struct dms_get_device_serial_numbers_resp_msg_v01 {
  bxp_response_type_v01 resp;                           /* 0x02 */
  uint8_t esn_valid;
  char esn[32 + 1];                                     /* 0x10 */
  uint8_t imei_valid;
  char imei[32 + 1];                                    /* 0x11 */
  uint8_t meid_valid;
  char meid[32 + 1];                                    /* 0x12 */
  uint8_t imeisv_svn_valid;
  char imeisv_svn[255 + 1];                             /* 0x13 */
  /* The maker's identity values beside the serial numbers. */
  uint8_t factory_imei_valid;
  char factory_imei[32 + 1];                            /* 0x14 */
  uint8_t tid_valid;
  char tid[34 + 1];                                     /* 0x15: secondary identifier "<32 hex>,<type>" */
  uint8_t smss_valid;
  char smss[8 + 1];                                     /* 0x16: SMS service value */
} dms_get_device_serial_numbers_resp_msg_v01;

/* The software version: the basic version text, the image-version list
 * (entries of a kind word and a text; kind 9 is the build id) and the
 * extended version text. */
#define DMS_VERSION_ENTRIES_MAX_V01 32u
#define DMS_VERSION_TEXT_MAX_V01 128u
#define DMS_EXTENDED_VERSION_MAX_V01 255u
#define DMS_VERSION_KIND_BUILD_V01 9u
typedef struct dms_version_entry_v01 {
  uint32_t kind;
  char text[DMS_VERSION_TEXT_MAX_V01 + 1];
} dms_version_entry_v01;
typedef struct dms_get_sw_version_resp_msg_v01 {
  bxp_response_type_v01 resp;                           /* 0x02 */
  char sw_version[32 + 1];                              /* 0x01 */
  uint8_t versions_valid;
  uint32_t versions_len;
  dms_version_entry_v01 versions[DMS_VERSION_ENTRIES_MAX_V01]; /* 0x10 */
  uint8_t variant_valid;
  char variant[128 + 1];                                /* 0x12 */
  uint8_t extended_valid;
  char extended[DMS_EXTENDED_VERSION_MAX_V01 + 1];      /* 0x13 */
} dms_get_sw_version_resp_msg_v01;

/* The operating mode (0 online, 1 low power, 4 offline, as the modem
 * numbers them): read with 0x2D, set with 0x2E (a plain answer). */
typedef struct dms_get_operating_mode_resp_msg_v01 {
  bxp_response_type_v01 resp;                           /* 0x02 */
  uint32_t operating_mode;                              /* 0x01 */
} dms_get_operating_mode_resp_msg_v01;
typedef struct dms_set_operating_mode_req_msg_v01 {
  uint32_t operating_mode;                              /* 0x01 */
} dms_set_operating_mode_req_msg_v01;

/* 0x6B: a switch of the modem's (0 or 1; a plain answer). */
typedef struct dms_set_switch_req_msg_v01 {
  uint32_t value;                                       /* 0x01 */
} dms_set_switch_req_msg_v01;

/* 0x75: a pair of the modem's values, each present or not. */
typedef struct dms_get_value_pair_resp_msg_v01 {
  bxp_response_type_v01 resp;                           /* 0x02 */
  uint8_t first_valid;
  uint32_t first;                                       /* 0x10 */
  uint8_t second_valid;
  uint32_t second;                                      /* 0x11 */
} dms_get_value_pair_resp_msg_v01;

/* Indication register: report flags, each {valid, value}. */
typedef struct dms_indication_register_req_msg_v01 {
  uint8_t report_psm_status_valid;
  uint8_t report_psm_status;                            /* 0x10 */
  uint8_t report_psm_cfg_change_valid;
  uint8_t report_psm_cfg_change;                        /* 0x11 */
  uint8_t report_12_valid;
  uint8_t report_12;                                    /* 0x12 */
  uint8_t report_13_valid;
  uint8_t report_13;                                    /* 0x13 */
  uint8_t report_14_valid;
  uint8_t report_14;                                    /* 0x14 */
  uint8_t report_15_valid;
  uint8_t report_15;                                    /* 0x15 */
} dms_indication_register_req_msg_v01;

typedef struct dms_get_psm_config_resp_msg_v01 {
  bxp_response_type_v01 resp;                           /* 0x02 */
  uint8_t psm_enabled_valid;
  uint8_t psm_enabled;                                  /* 0x10 */
  uint8_t duration_threshold_valid;
  uint32_t duration_threshold;                          /* 0x11 */
  uint8_t duration_due_to_oos_valid;
  uint32_t duration_due_to_oos;                         /* 0x12 */
  uint8_t randomization_window_valid;
  uint32_t randomization_window;                        /* 0x13 */
  uint8_t active_timer_valid;
  uint32_t active_timer;                                /* 0x14 */
  uint8_t periodic_update_timer_valid;
  uint32_t periodic_update_timer;                       /* 0x15 */
  uint8_t early_wakeup_time_valid;
  uint32_t early_wakeup_time;                           /* 0x16 */
} dms_get_psm_config_resp_msg_v01;

/* Set request and change indication share the layout. */
typedef struct dms_psm_config_msg_v01 {
  uint8_t psm_enabled_valid;
  uint8_t psm_enabled;                                  /* 0x10 */
  uint8_t active_timer_valid;
  uint32_t active_timer;                                /* 0x11 */
  uint8_t periodic_update_timer_valid;
  uint32_t periodic_update_timer;                       /* 0x12 */
} dms_psm_config_msg_v01;

typedef struct dms_psm_status_ind_msg_v01 {
  uint32_t psm_status;                                  /* 0x01 */
  uint8_t reject_reason_valid;
  uint32_t reject_reason;                               /* 0x10 */
  uint8_t periodic_update_timer_valid;
  uint32_t periodic_update_timer;                       /* 0x11 */
  uint8_t timer_12_valid;
  uint32_t timer_12;                                    /* 0x12 */
} dms_psm_status_ind_msg_v01;

/* Set PSM ready: the PSM time (with the ready status only) and the status
 * (1 ready, 0 reject). */
typedef struct dms_set_psm_ready_req_msg_v01 {
  uint8_t psm_time_valid;
  uint32_t psm_time;                                    /* 0x10 */
  uint8_t status_valid;
  uint8_t status;                                       /* 0x11 */
} dms_set_psm_ready_req_msg_v01;

/* Get capability: the selector (2 the PSM capability) and the version. */
typedef struct dms_get_capability_req_msg_v01 {
  uint8_t selector_valid;
  uint32_t selector;                                    /* 0x10 */
} dms_get_capability_req_msg_v01;
typedef struct dms_get_capability_resp_msg_v01 {
  bxp_response_type_v01 resp;                           /* 0x02 */
  uint8_t version_valid;
  uint32_t version;                                     /* 0x10 */
} dms_get_capability_resp_msg_v01;

typedef struct dms_event_report_ind_msg_v01 {
  uint32_t event;                                       /* 0x01 */
} dms_event_report_ind_msg_v01;

const bxp_idl_service_object *dms_get_service_object_v01(void);

#ifdef __cplusplus
}
#endif
#endif
