/*
 * Network-access service (service 0x03, interface 1.317): the messages the
 * module API's network service uses (indication registration, signal,
 * error rate, system information and its indication, mode preference and
 * its indication, eDRX, cell location, network scan), their C structures
 * and the service descriptor. The modem processor's stand-in serves the
 * same descriptor.
 */
#ifndef NAS_SERVICE_V01_H
#define NAS_SERVICE_V01_H

#include <stdint.h>

#include "bxp_idl.h"
#include "dms_service_v01.h"

#ifdef __cplusplus
extern "C" {
#endif

#define NAS_SERVICE_ID_V01 0x03u
#define NAS_V01_IDL_MAJOR_VERS 0x01u
#define NAS_V01_IDL_MINOR_VERS 317u
#define NAS_V01_MAX_MSG_LEN 36643u

#define NAS_INDICATION_REGISTER_REQ_V01 0x0003u
#define NAS_PERFORM_NETWORK_SCAN_REQ_V01 0x0021u
#define NAS_SET_SYSTEM_SELECTION_PREFERENCE_REQ_V01 0x0033u
#define NAS_GET_SYSTEM_SELECTION_PREFERENCE_REQ_V01 0x0034u
#define NAS_SYSTEM_SELECTION_PREFERENCE_IND_V01 0x0034u
#define NAS_GET_CELL_LOCATION_INFO_REQ_V01 0x0043u
#define NAS_GET_SYS_INFO_REQ_V01 0x004Du
#define NAS_SYS_INFO_IND_V01 0x004Eu
#define NAS_GET_SIG_INFO_REQ_V01 0x004Fu
#define NAS_SIG_INFO_IND_V01 0x0051u
#define NAS_GET_ERR_RATE_REQ_V01 0x0052u
#define NAS_SET_EDRX_PARAMS_REQ_V01 0x00C0u
#define NAS_GET_EDRX_PARAMS_REQ_V01 0x00C1u
#define NAS_GET_LIST_INFO_REQ_V01 0x00FAu

#define NAS_ACQ_ORDER_MAX_V01 10u
#define NAS_SCAN_NETWORKS_MAX_V01 40u
#define NAS_NETWORK_DESC_MAX_V01 255u
#define NAS_GSM_NEIGHBOURS_MAX_V01 6u
#define NAS_UMTS_NEIGHBOURS_MAX_V01 24u
#define NAS_UMTS_GSM_NEIGHBOURS_MAX_V01 8u
#define NAS_LTE_CELLS_MAX_V01 8u
#define NAS_LTE_FREQS_MAX_V01 3u
#define NAS_LTE_IRAT_FREQS_MAX_V01 2u

/* Every request without elements of its own. */
typedef struct nas_empty_req_msg_v01 {
  uint8_t unused;
} nas_empty_req_msg_v01;

typedef struct nas_result_resp_msg_v01 {
  bxp_response_type_v01 resp; /* 0x02 */
} nas_result_resp_msg_v01;

/* 0x03: 0x10 the selection-preference indication, 0x18 the system
 * information indication (1 on, 0 off). */
typedef struct nas_indication_register_req_msg_v01 {
  uint8_t reg_sys_sel_pref_valid;
  uint8_t reg_sys_sel_pref; /* 0x10 */
  uint8_t sys_info_valid;
  uint8_t sys_info; /* 0x18 */
  uint8_t sig_info_valid;
  uint8_t sig_info; /* 0x19: signal information (0x51) */
} nas_indication_register_req_msg_v01;

/* ---- signal and error rate --------------------------------------------------- */
typedef struct nas_wcdma_sig_v01 {
  uint8_t rssi;
  uint16_t ecio;
} nas_wcdma_sig_v01;
typedef struct nas_lte_sig_v01 {
  uint8_t rssi;
  uint8_t rsrq;
  uint16_t rsrp;
  uint16_t snr;
} nas_lte_sig_v01;
typedef struct nas_get_sig_info_resp_msg_v01 {
  bxp_response_type_v01 resp; /* 0x02 */
  uint8_t gsm_sig_info_valid;
  uint8_t gsm_sig_info; /* 0x12 */
  uint8_t wcdma_sig_info_valid;
  nas_wcdma_sig_v01 wcdma_sig_info; /* 0x13 */
  uint8_t lte_sig_info_valid;
  nas_lte_sig_v01 lte_sig_info; /* 0x14 */
} nas_get_sig_info_resp_msg_v01;
/* The signal indication (0x51) carries the answer's blocks, no result. */
typedef nas_get_sig_info_resp_msg_v01 nas_sig_info_ind_msg_v01;

typedef struct nas_get_err_rate_resp_msg_v01 {
  bxp_response_type_v01 resp; /* 0x02 */
  uint8_t gsm_bit_err_rate_valid;
  uint8_t gsm_bit_err_rate; /* 0x12 */
  uint8_t wcdma_block_err_rate_valid;
  uint8_t wcdma_block_err_rate; /* 0x13 */
} nas_get_err_rate_resp_msg_v01;

/* ---- system information ------------------------------------------------------ */
typedef struct nas_service_status_v01 {
  uint8_t srv_status; /* 0 none, 1 limited, 2 full, 3 limited regional */
  uint8_t true_srv_status;
  uint8_t is_pref_data_path;
} nas_service_status_v01;

typedef struct nas_common_sys_info_v01 {
  uint8_t srv_domain_valid;
  uint8_t srv_domain;
  uint8_t srv_capability_valid;
  uint8_t srv_capability;
  uint8_t roam_status_valid;
  uint8_t roam_status;
  uint8_t is_sys_forbidden_valid;
  uint8_t is_sys_forbidden;
} nas_common_sys_info_v01;

typedef struct nas_3gpp_sys_info_v01 {
  uint8_t lac_valid;
  uint16_t lac;
  uint8_t cell_id_valid;
  uint32_t cell_id;
  uint8_t reg_reject_info_valid;
  uint8_t reject_srv_domain;
  uint8_t rej_cause;
  uint8_t network_id_valid;
  char mcc[3];
  char mnc[3];
} nas_3gpp_sys_info_v01;

typedef struct nas_gw_sys_info_v01 {
  nas_common_sys_info_v01 common;
  nas_3gpp_sys_info_v01 threegpp;
} nas_gw_sys_info_v01;

typedef struct nas_lte_sys_info_v01 {
  nas_common_sys_info_v01 common;
  nas_3gpp_sys_info_v01 threegpp;
  uint8_t tac_valid;
  uint16_t tac;
} nas_lte_sys_info_v01;

/* The system-information answer (0x4D) and indication (0x4E): the same
 * layout; the LTE operating mode is 0x49 in the answer and 0x4B in the
 * indication (field lte_op_mode both times). */
typedef struct nas_sys_info_msg_v01 {
  bxp_response_type_v01 resp; /* 0x02, answer only */
  uint8_t gsm_srv_status_valid;
  nas_service_status_v01 gsm_srv_status; /* 0x12 */
  uint8_t wcdma_srv_status_valid;
  nas_service_status_v01 wcdma_srv_status; /* 0x13 */
  uint8_t lte_srv_status_valid;
  nas_service_status_v01 lte_srv_status; /* 0x14 */
  uint8_t gsm_sys_info_valid;
  nas_gw_sys_info_v01 gsm_sys_info; /* 0x17 */
  uint8_t wcdma_sys_info_valid;
  nas_gw_sys_info_v01 wcdma_sys_info; /* 0x18 */
  uint8_t lte_sys_info_valid;
  nas_lte_sys_info_v01 lte_sys_info; /* 0x19 */
  uint8_t lte_op_mode_valid;
  uint32_t lte_op_mode; /* 0x49 / 0x4B */
} nas_sys_info_msg_v01;

/* ---- mode preference --------------------------------------------------------- */
/* Answer of 0x34 and the indication 0x34 (no result element). */
typedef struct nas_sys_sel_pref_msg_v01 {
  bxp_response_type_v01 resp; /* 0x02, answer only */
  uint8_t mode_pref_valid;
  uint16_t mode_pref; /* 0x11 */
  uint8_t op_mode_pref_valid;
  uint64_t op_mode_pref; /* 0x24 */
  uint8_t acq_order_valid;
  uint32_t acq_order_len;
  uint32_t acq_order[NAS_ACQ_ORDER_MAX_V01]; /* 0x27 */
} nas_sys_sel_pref_msg_v01;

typedef struct nas_set_sys_sel_pref_req_msg_v01 {
  uint8_t mode_pref_valid;
  uint16_t mode_pref; /* 0x11 */
  uint8_t change_duration_valid;
  uint8_t change_duration; /* 0x17 */
  uint8_t op_mode_pref_valid;
  uint64_t op_mode_pref; /* 0x26 */
  uint8_t acq_order_valid;
  uint32_t acq_order_len;
  uint32_t acq_order[NAS_ACQ_ORDER_MAX_V01]; /* 0x2A */
} nas_set_sys_sel_pref_req_msg_v01;

/* ---- eDRX -------------------------------------------------------------------- */
typedef struct nas_get_edrx_req_msg_v01 {
  uint8_t radio_if_valid;
  uint8_t radio_if; /* 0x10 */
  uint8_t lte_op_mode_valid;
  uint32_t lte_op_mode; /* 0x11 */
} nas_get_edrx_req_msg_v01;

typedef struct nas_get_edrx_resp_msg_v01 {
  bxp_response_type_v01 resp; /* 0x02 */
  uint8_t cycle_low_valid;
  uint8_t cycle_low; /* 0x10 */
  uint8_t cycle_high_valid;
  uint8_t cycle_high; /* 0x11 */
  uint8_t ptw_valid;
  uint8_t ptw; /* 0x12 */
  uint8_t radio_if_valid;
  uint8_t radio_if; /* 0x13 */
  uint8_t lte_op_mode_valid;
  uint32_t lte_op_mode; /* 0x14 */
  uint8_t enable_valid;
  uint8_t enable; /* 0x15: eDRX on (1) or off (0) */
} nas_get_edrx_resp_msg_v01;

typedef struct nas_set_edrx_req_msg_v01 {
  uint8_t enable_valid;
  uint8_t enable; /* 0x10 */
  uint8_t cycle_low_valid;
  uint8_t cycle_low; /* 0x11 */
  uint8_t cycle_high_valid;
  uint8_t cycle_high; /* 0x12 */
  uint8_t radio_if_valid;
  uint8_t radio_if; /* 0x13 */
  uint8_t lte_op_mode_valid;
  uint32_t lte_op_mode; /* 0x14 */
} nas_set_edrx_req_msg_v01;

/* ---- cell location ----------------------------------------------------------- */
typedef struct nas_gsm_nmr_cell_v01 {
  uint32_t cell_id;
  uint8_t plmn[3];
  uint16_t lac;
  uint16_t arfcn;
  uint8_t bsic;
  uint16_t rx_lev;
} nas_gsm_nmr_cell_v01;

typedef struct nas_gsm_cell_info_v01 {
  uint32_t cell_id;
  uint8_t plmn[3];
  uint16_t lac;
  uint16_t arfcn;
  uint8_t bsic;
  uint32_t timing_advance;
  uint16_t rx_lev;
  uint32_t nmr_len;
  nas_gsm_nmr_cell_v01 nmr[NAS_GSM_NEIGHBOURS_MAX_V01];
} nas_gsm_cell_info_v01;

typedef struct nas_umts_cell_v01 {
  uint16_t uarfcn;
  uint16_t psc;
  int16_t rscp;
  int16_t ecio;
} nas_umts_cell_v01;

typedef struct nas_umts_gsm_cell_v01 {
  uint16_t arfcn;
  uint8_t ncc;
  uint8_t bcc;
  int16_t rssi;
} nas_umts_gsm_cell_v01;

typedef struct nas_umts_cell_info_v01 {
  uint16_t cell_id;
  uint8_t plmn[3];
  uint16_t lac;
  uint16_t uarfcn;
  uint16_t psc;
  int16_t rscp;
  int16_t ecio;
  uint32_t umts_len;
  nas_umts_cell_v01 umts[NAS_UMTS_NEIGHBOURS_MAX_V01];
  uint32_t gsm_len;
  nas_umts_gsm_cell_v01 gsm[NAS_UMTS_GSM_NEIGHBOURS_MAX_V01];
} nas_umts_cell_info_v01;

typedef struct nas_lte_cell_v01 {
  uint16_t pci;
  int16_t rsrq;
  int16_t rsrp;
  int16_t rssi;
  int16_t srxlev;
} nas_lte_cell_v01;

typedef struct nas_lte_intra_info_v01 {
  uint8_t ue_in_idle;
  uint8_t plmn[3];
  uint16_t tac;
  uint32_t global_cell_id;
  uint16_t earfcn;
  uint16_t serving_cell_id;
  uint8_t cell_resel_priority;
  uint8_t s_non_intra_search;
  uint8_t thresh_serving_low;
  uint8_t s_intra_search;
  uint32_t cells_len;
  nas_lte_cell_v01 cells[NAS_LTE_CELLS_MAX_V01];
} nas_lte_intra_info_v01;

typedef struct nas_lte_freq_v01 {
  uint16_t earfcn;
  uint8_t threshx_low;
  uint8_t threshx_high;
  uint8_t cell_resel_priority;
  uint32_t cells_len;
  nas_lte_cell_v01 cells[NAS_LTE_CELLS_MAX_V01];
} nas_lte_freq_v01;

typedef struct nas_lte_inter_info_v01 {
  uint8_t ue_in_idle;
  uint32_t freqs_len;
  nas_lte_freq_v01 freqs[NAS_LTE_FREQS_MAX_V01];
} nas_lte_inter_info_v01;

typedef struct nas_lte_gsm_cell_v01 {
  uint16_t arfcn;
  uint8_t band_1900;
  uint8_t cell_id_valid;
  uint8_t bsic;
  int16_t rssi;
  int16_t srxlev;
} nas_lte_gsm_cell_v01;

typedef struct nas_lte_gsm_freq_v01 {
  uint8_t cell_resel_priority;
  uint8_t thresh_gsm_high;
  uint8_t thresh_gsm_low;
  uint8_t ncc_permitted;
  uint32_t cells_len;
  nas_lte_gsm_cell_v01 cells[NAS_LTE_CELLS_MAX_V01];
} nas_lte_gsm_freq_v01;

typedef struct nas_lte_gsm_info_v01 {
  uint8_t ue_in_idle;
  uint32_t freqs_len;
  nas_lte_gsm_freq_v01 freqs[NAS_LTE_IRAT_FREQS_MAX_V01];
} nas_lte_gsm_info_v01;

typedef struct nas_lte_wcdma_cell_v01 {
  uint16_t psc;
  int16_t rscp;
  int16_t ecno;
  int16_t srxlev;
} nas_lte_wcdma_cell_v01;

typedef struct nas_lte_wcdma_freq_v01 {
  uint16_t uarfcn;
  uint8_t cell_resel_priority;
  uint16_t thresh_high;
  uint16_t thresh_low;
  uint32_t cells_len;
  nas_lte_wcdma_cell_v01 cells[NAS_LTE_CELLS_MAX_V01];
} nas_lte_wcdma_freq_v01;

typedef struct nas_lte_wcdma_info_v01 {
  uint8_t ue_in_idle;
  uint32_t freqs_len;
  nas_lte_wcdma_freq_v01 freqs[NAS_LTE_IRAT_FREQS_MAX_V01];
} nas_lte_wcdma_info_v01;

typedef struct nas_get_cell_location_info_resp_msg_v01 {
  bxp_response_type_v01 resp; /* 0x02 */
  uint8_t geran_info_valid;
  nas_gsm_cell_info_v01 geran_info; /* 0x10 */
  uint8_t umts_info_valid;
  nas_umts_cell_info_v01 umts_info; /* 0x11 */
  uint8_t lte_intra_valid;
  nas_lte_intra_info_v01 lte_intra; /* 0x13 */
  uint8_t lte_inter_valid;
  nas_lte_inter_info_v01 lte_inter; /* 0x14 */
  uint8_t lte_gsm_valid;
  nas_lte_gsm_info_v01 lte_gsm; /* 0x15 */
  uint8_t lte_wcdma_valid;
  nas_lte_wcdma_info_v01 lte_wcdma; /* 0x16 */
} nas_get_cell_location_info_resp_msg_v01;

/* ---- network scan ------------------------------------------------------------ */
typedef struct nas_scan_network_v01 {
  uint16_t mcc;
  uint16_t mnc;
  uint8_t network_status;
  char network_description[NAS_NETWORK_DESC_MAX_V01 + 1];
} nas_scan_network_v01;

typedef struct nas_scan_rat_v01 {
  uint16_t mcc;
  uint16_t mnc;
  uint8_t rat;
} nas_scan_rat_v01;

typedef struct nas_perform_network_scan_req_msg_v01 {
  uint8_t network_type_valid;
  uint8_t network_type; /* 0x10, never sent by this image */
} nas_perform_network_scan_req_msg_v01;

typedef struct nas_perform_network_scan_resp_msg_v01 {
  bxp_response_type_v01 resp; /* 0x02 */
  uint8_t nas_3gpp_network_info_valid;
  uint32_t nas_3gpp_network_info_len;
  nas_scan_network_v01 nas_3gpp_network_info[NAS_SCAN_NETWORKS_MAX_V01]; /* 0x10 */
  uint8_t nas_network_radio_access_technology_valid;
  uint32_t nas_network_radio_access_technology_len;
  nas_scan_rat_v01 nas_network_radio_access_technology[NAS_SCAN_NETWORKS_MAX_V01]; /* 0x11 */
} nas_perform_network_scan_resp_msg_v01;

/* ---- list query (0xFA) ------------------------------------------------------- */
#define NAS_LIST_INFO_MAX_V01 10400u
typedef struct nas_get_list_info_resp_msg_v01 {
  bxp_response_type_v01 resp; /* 0x02 */
  uint8_t state_valid;
  uint8_t state; /* 0x10 */
  uint8_t count_valid;
  uint32_t count; /* 0x11 */
  uint8_t list_valid;
  uint32_t list_len;
  uint8_t list[NAS_LIST_INFO_MAX_V01]; /* 0x12 */
} nas_get_list_info_resp_msg_v01;

const bxp_idl_service_object *nas_get_service_object_v01(void);

#ifdef __cplusplus
}
#endif
#endif
