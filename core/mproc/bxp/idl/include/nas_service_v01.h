/*
 * Network-access service (service 0x03, interface 1.317): the messages the
 * module API's network service and the device-information service use
 * (indication registration, signal, error rate, system information and
 * its indication, mode preference and its indication, eDRX, cell
 * location, network scan, the serving-cell mode record, the time zone,
 * the timer value, signal reporting and the setting blocks and status
 * records of the device-information requests), their C structures and the
 * service descriptor. The modem processor's stand-in serves the same
 * descriptor.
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
#define NAS_ERR_RATE_IND_V01 0x0053u
#define NAS_CONFIG_SIG_INFO_REQ_V01 0x006Cu
#define NAS_GET_TIME_ZONE_REQ_V01 0x007Du
#define NAS_EDRX_CHANGE_IND_V01 0x00BFu
#define NAS_GET_CELL_MODE_REQ_V01 0x00F5u
#define NAS_CELL_MODE_IND_V01 0x00F5u
#define NAS_SET_BLOCK_F8_REQ_V01 0x00F8u
#define NAS_SET_BLOCK_F9_REQ_V01 0x00F9u
#define NAS_SET_BLOCK_FB_REQ_V01 0x00FBu
#define NAS_SET_BLOCK_FC_REQ_V01 0x00FCu
#define NAS_GET_RECORD_FD_REQ_V01 0x00FDu
#define NAS_RESET_FE_REQ_V01 0x00FEu
#define NAS_SET_BLOCK_FF_REQ_V01 0x00FFu
#define NAS_GET_RECORD_100_REQ_V01 0x0100u
#define NAS_GET_STATUS_102_REQ_V01 0x0102u
#define NAS_GET_VALUE16_REQ_V01 0x0112u
#define NAS_VALUE_IND_V01 0x0124u
#define NAS_GET_TIMER_REQ_V01 0x0125u
#define NAS_SET_TIMER_REQ_V01 0x0126u
#define NAS_GET_MODE_RECORD_REQ_V01 0x0128u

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
  uint8_t sig_info; /* 0x19: signal information (0x51) and the error rate (0x53) */
  uint8_t edrx_change_valid;
  uint8_t edrx_change; /* 0x1A: eDRX changes (0xBF) */
  uint8_t cell_mode_valid;
  uint8_t cell_mode; /* 0x1B: the serving-cell mode record (0xF5) */
  uint8_t value_valid;
  uint8_t value; /* 0x1C: the network-access value (0x124) */
  uint8_t autoconnect_valid;
  uint8_t autoconnect; /* 0x1D: the system information indication (0x4E) while an
                        * automatic data call waits for service; sent by the
                        * mobile access point, and taken after 0x18 */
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
/* The error-rate indication (0x53) carries the answer's rates, no result. */
typedef nas_get_err_rate_resp_msg_v01 nas_err_rate_ind_msg_v01;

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
#define NAS_SEL_RECORD_MAX_V01 5u
/* Preference field A with its companion, and field B. */
typedef struct nas_pref_field_v01 {
  uint8_t value;
  uint8_t companion;
} nas_pref_field_v01;
/* A 256-bit band mask: four 64-bit words, lowest bands first. */
typedef struct nas_band256_v01 {
  uint64_t bits[4];
} nas_band256_v01;
/* The further selection preferences, in both the answer and the setting. */
#define NAS_SEL_PREF_MORE                                         \
  uint8_t pref_word_valid;                                        \
  uint64_t pref_word; /* 0x30 */                                  \
  uint8_t mask_a_valid;                                           \
  uint64_t mask_a; /* 0x31 */                                     \
  uint8_t mask_b_valid;                                           \
  uint64_t mask_b; /* 0x32 */                                     \
  uint8_t sel_record_valid;                                       \
  uint32_t sel_record_len;                                        \
  uint32_t sel_record[NAS_SEL_RECORD_MAX_V01]; /* 0x33 */         \
  uint8_t field_a_valid;                                          \
  nas_pref_field_v01 field_a; /* 0x34 */                          \
  uint8_t field_b_valid;                                          \
  uint8_t field_b; /* 0x35 */                                     \
  uint8_t band_a_valid;                                           \
  nas_band256_v01 band_a; /* 0x36 */                              \
  uint8_t band_b_valid;                                           \
  nas_band256_v01 band_b; /* 0x37 */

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
  NAS_SEL_PREF_MORE
} nas_sys_sel_pref_msg_v01;

/* The feature switch of a setting: on with its two parameters, or off. */
typedef struct nas_pref_feature_v01 {
  uint8_t on;
  uint16_t param1;
  uint16_t param2;
} nas_pref_feature_v01;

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
  NAS_SEL_PREF_MORE
  uint8_t feature_valid;
  nas_pref_feature_v01 feature; /* 0x38 */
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
/* The eDRX change indication (0xBF): the answer's fields, no result. */
typedef nas_get_edrx_resp_msg_v01 nas_edrx_change_ind_msg_v01;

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
  uint8_t rccs_valid;
  uint32_t rccs; /* 0x1E */
  uint8_t emms_valid;
  uint32_t emms; /* 0x1F */
  uint8_t tadv_valid;
  uint32_t tadv; /* 0x20: timing advance */
  uint8_t wcdma_state_valid;
  uint32_t wcdma_state; /* 0x21: the WCDMA connection state */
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
  uint8_t scan_type_valid;
  uint8_t scan_type; /* 0x11: 4 a detailed scan with result blocks */
  uint8_t tech_mask_valid;
  uint8_t tech_mask; /* 0x12: 1 GSM, 4 LTE */
  uint8_t lte_mode_mask_valid;
  uint32_t lte_mode_mask; /* 0x13: 2 LTE mode 2, 4 LTE mode 3 */
  uint8_t band_filter_valid;
  uint64_t band_filter; /* 0x14 */
} nas_perform_network_scan_req_msg_v01;

/* The detailed scan's result blocks: GSM entries of 24 bytes, LTE entries
 * of 64 (byte layouts below), and the LTE mode of each network found. */
#define NAS_SCAN_GSM_ENTRY_BYTES 24u
#define NAS_SCAN_LTE_ENTRY_BYTES 64u
#define NAS_SCAN_LTE_CELLS_MAX 6u
/* GSM entry: 0 MCC u16, 2 MNC digits, 4 MNC u16, 6 status, 8 cell id u32,
 * 12 LAC u16, 14 ARFCN u16, 18 BSIC u16, 20 receive level u16.
 * LTE entry: 0 MCC u16, 2 MNC u16, 4 TAC u16, 6 EARFCN u16, 8 cell id u32,
 * 12 band, 14 PCI u16, 16 RSRP i16, 18 RSRQ i16, 20 frequency word, 24
 * cell count u32, 28 up to six cells of (PCI u16, RSRP i16, RSRQ i16). */

typedef struct nas_scan_mode_v01 {
  uint16_t mcc;
  uint16_t mnc;
  uint32_t lte_op_mode;
} nas_scan_mode_v01;

typedef struct nas_perform_network_scan_resp_msg_v01 {
  bxp_response_type_v01 resp; /* 0x02 */
  uint8_t nas_3gpp_network_info_valid;
  uint32_t nas_3gpp_network_info_len;
  nas_scan_network_v01 nas_3gpp_network_info[NAS_SCAN_NETWORKS_MAX_V01]; /* 0x10 */
  uint8_t nas_network_radio_access_technology_valid;
  uint32_t nas_network_radio_access_technology_len;
  nas_scan_rat_v01 nas_network_radio_access_technology[NAS_SCAN_NETWORKS_MAX_V01]; /* 0x11 */
  uint8_t lte_modes_valid;
  uint32_t lte_modes_len;
  nas_scan_mode_v01 lte_modes[NAS_SCAN_NETWORKS_MAX_V01]; /* 0x12 */
  uint8_t gsm_result_valid;
  uint32_t gsm_result_len;
  uint8_t gsm_result[NAS_SCAN_NETWORKS_MAX_V01 * NAS_SCAN_GSM_ENTRY_BYTES]; /* 0x13 */
  uint8_t lte_result_valid;
  uint32_t lte_result_len;
  uint8_t lte_result[NAS_SCAN_NETWORKS_MAX_V01 * NAS_SCAN_LTE_ENTRY_BYTES]; /* 0x14 */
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

/* ---- the device-information requests' messages --------------------------- */
/* A radio interface and LTE mode: the request of 0xF5 and 0x128. */
typedef struct nas_radio_mode_req_msg_v01 {
  uint8_t radio_if_valid;
  uint8_t radio_if; /* 0x10: 4 GSM, 8 LTE */
  uint8_t lte_op_mode_valid;
  uint32_t lte_op_mode; /* 0x11 */
} nas_radio_mode_req_msg_v01;

/* The serving-cell mode record: answer of 0xF5 and its indication. */
typedef struct nas_cell_mode_msg_v01 {
  bxp_response_type_v01 resp; /* 0x02, answer only */
  uint8_t radio_if_valid;
  uint8_t radio_if; /* 0x10 */
  uint8_t lte_op_mode_valid;
  uint32_t lte_op_mode; /* 0x11 */
  uint8_t level_valid;
  uint8_t level; /* 0x12 */
  uint8_t value_valid;
  uint16_t value; /* 0x13 */
  uint8_t extra_valid;
  uint8_t extra[2]; /* 0x14 */
} nas_cell_mode_msg_v01;

/* A (byte, word) pair of the status and mode records. */
typedef struct nas_byte_word_v01 {
  uint8_t b;
  uint32_t w;
} nas_byte_word_v01;
typedef struct nas_head_v01 {
  uint8_t b[3];
  uint32_t w;
} nas_head_v01;

/* 0x102: the status record. */
#define NAS_STATUS_PAIRS_V01 4u
typedef struct nas_get_status_102_resp_msg_v01 {
  bxp_response_type_v01 resp; /* 0x02 */
  uint8_t head_valid;
  nas_head_v01 head; /* 0x10 */
  uint8_t pairs_valid;
  uint32_t pairs_len;
  nas_byte_word_v01 pairs[NAS_STATUS_PAIRS_V01]; /* 0x11 */
} nas_get_status_102_resp_msg_v01;

/* 0xFD: three bytes, a word and two bytes. */
typedef struct nas_get_record_fd_resp_msg_v01 {
  bxp_response_type_v01 resp; /* 0x02 */
  uint8_t head_valid;
  nas_head_v01 head; /* 0x10 */
  uint8_t tail_valid;
  uint8_t tail[2]; /* 0x11 */
} nas_get_record_fd_resp_msg_v01;

/* 0x100: six bytes. */
typedef struct nas_get_record_100_resp_msg_v01 {
  bxp_response_type_v01 resp; /* 0x02 */
  uint8_t bytes_valid;
  uint8_t bytes[6]; /* 0x10 */
} nas_get_record_100_resp_msg_v01;

/* 0x128: the mode record. */
#define NAS_MODE_PAIRS_V01 3u
typedef struct nas_get_mode_record_resp_msg_v01 {
  bxp_response_type_v01 resp; /* 0x02 */
  uint8_t radio_if_valid;
  uint8_t radio_if; /* 0x10 */
  uint8_t lte_op_mode_valid;
  uint32_t lte_op_mode; /* 0x11 */
  uint8_t pairs_valid;
  uint32_t pairs_len;
  nas_byte_word_v01 pairs[NAS_MODE_PAIRS_V01]; /* 0x12 */
  uint8_t tail_valid;
  uint8_t tail[2]; /* 0x13 */
} nas_get_mode_record_resp_msg_v01;

/* The setting blocks, sent as they are: 0xF8 204 bytes, 0xF9 212, 0xFB and
 * 0xFC 8, 0xFF 6 (0xFE has no body). */
#define NAS_BLOCK_MAX_V01 212u
typedef struct nas_set_block_req_msg_v01 {
  uint32_t block_len;
  uint8_t block[NAS_BLOCK_MAX_V01]; /* 0x01 */
} nas_set_block_req_msg_v01;

/* 0x7D: the network's time zone in signed quarter hours and its flag. */
typedef struct nas_get_time_zone_resp_msg_v01 {
  bxp_response_type_v01 resp; /* 0x02 */
  uint8_t time_zone_valid;
  int8_t time_zone; /* 0x10 */
  uint8_t flag_valid;
  uint8_t flag; /* 0x11: daylight saving adjustment */
} nas_get_time_zone_resp_msg_v01;

/* 0x112: a 16-bit value. */
typedef struct nas_get_value16_resp_msg_v01 {
  bxp_response_type_v01 resp; /* 0x02 */
  uint8_t value_valid;
  uint16_t value; /* 0x10 */
} nas_get_value16_resp_msg_v01;

/* 0x125 / 0x126: the timer value. */
typedef struct nas_get_timer_resp_msg_v01 {
  bxp_response_type_v01 resp; /* 0x02 */
  uint8_t value_valid;
  uint32_t value; /* 0x10 */
} nas_get_timer_resp_msg_v01;
typedef struct nas_set_timer_req_msg_v01 {
  uint32_t value; /* 0x01 */
} nas_set_timer_req_msg_v01;

/* 0x124: the network-access value. */
typedef struct nas_value_ind_msg_v01 {
  uint32_t value; /* 0x01 */
} nas_value_ind_msg_v01;

/* 0x6C: signal reporting, per measurement kind 1 to 4 a threshold list
 * and a delta, each with its present flag. */
#define NAS_SIG_KINDS_V01 4u
#define NAS_SIG_THRESHOLDS_MAX_V01 32u
typedef struct nas_sig_kind_config_v01 {
  uint8_t thresholds_valid;
  uint32_t thresholds_len;
  int16_t thresholds[NAS_SIG_THRESHOLDS_MAX_V01];
  uint8_t delta_valid;
  uint16_t delta;
} nas_sig_kind_config_v01;
typedef struct nas_config_sig_info_req_msg_v01 {
  nas_sig_kind_config_v01 kind[NAS_SIG_KINDS_V01]; /* 0x10 + 2k threshold list, 0x11 + 2k delta */
} nas_config_sig_info_req_msg_v01;

const bxp_idl_service_object *nas_get_service_object_v01(void);

#ifdef __cplusplus
}
#endif
#endif
