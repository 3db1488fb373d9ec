// Element tables of the network-access service (data only).
#include <cstddef>

#include "idl_elems.h"
#include "nas_service_v01.h"

namespace {

using namespace bxp_idl_elems;

// Aggregate types (index in kNasTypes).
enum : uint8_t {
  kTWcdmaSig = 1, kTLteSig, kTSrvStatus, kTCommon, kT3gpp, kTGwSys, kTLteSys, kTGsmNmr, kTGsmCell, kTUmtsCell,
  kTUmtsGsm, kTUmtsInfo, kTLteCell, kTLteIntra, kTLteFreq, kTLteInter, kTLteGsmCell, kTLteGsmFreq, kTLteGsmInfo,
  kTLteWcdmaCell, kTLteWcdmaFreq, kTLteWcdmaInfo, kTScanNet, kTScanRat,
};

#define END BXP_IDL_AGGREGATE_END

constexpr uint8_t kWcdmaSig[] = {IDL_M8(nas_wcdma_sig_v01, rssi), IDL_M16(nas_wcdma_sig_v01, ecio), END};
constexpr uint8_t kLteSig[] = {IDL_M8(nas_lte_sig_v01, rssi), IDL_M8(nas_lte_sig_v01, rsrq),
                               IDL_M16(nas_lte_sig_v01, rsrp), IDL_M16(nas_lte_sig_v01, snr), END};
using Srv = nas_service_status_v01;
constexpr uint8_t kSrvStatus[] = {IDL_M8(Srv, srv_status), IDL_M8(Srv, true_srv_status), IDL_M8(Srv, is_pref_data_path),
                                  END};
using Com = nas_common_sys_info_v01;
constexpr uint8_t kCommon[] = {IDL_M8(Com, srv_domain_valid),     IDL_M8(Com, srv_domain),
                               IDL_M8(Com, srv_capability_valid), IDL_M8(Com, srv_capability),
                               IDL_M8(Com, roam_status_valid),    IDL_M8(Com, roam_status),
                               IDL_M8(Com, is_sys_forbidden_valid), IDL_M8(Com, is_sys_forbidden), END};
using G3 = nas_3gpp_sys_info_v01;
constexpr uint8_t k3gpp[] = {IDL_M8(G3, lac_valid),       IDL_M16(G3, lac),          IDL_M8(G3, cell_id_valid),
                             IDL_M32(G3, cell_id),        IDL_M8(G3, reg_reject_info_valid), IDL_M8(G3, reject_srv_domain),
                             IDL_M8(G3, rej_cause),       IDL_M8(G3, network_id_valid), IDL_MBYTES(G3, mcc, 3),
                             IDL_MBYTES(G3, mnc, 3),      END};
constexpr uint8_t kGwSys[] = {IDL_AGG(nas_gw_sys_info_v01, common, kTCommon),
                              IDL_AGG(nas_gw_sys_info_v01, threegpp, kT3gpp), END};
constexpr uint8_t kLteSys[] = {IDL_AGG(nas_lte_sys_info_v01, common, kTCommon),
                               IDL_AGG(nas_lte_sys_info_v01, threegpp, kT3gpp), IDL_M8(nas_lte_sys_info_v01, tac_valid),
                               IDL_M16(nas_lte_sys_info_v01, tac), END};
using Nmr = nas_gsm_nmr_cell_v01;
constexpr uint8_t kGsmNmr[] = {IDL_M32(Nmr, cell_id), IDL_MBYTES(Nmr, plmn, 3), IDL_M16(Nmr, lac),
                               IDL_M16(Nmr, arfcn),   IDL_M8(Nmr, bsic),         IDL_M16(Nmr, rx_lev), END};
using Gsm = nas_gsm_cell_info_v01;
constexpr uint8_t kGsmCell[] = {IDL_M32(Gsm, cell_id), IDL_MBYTES(Gsm, plmn, 3), IDL_M16(Gsm, lac), IDL_M16(Gsm, arfcn),
                                IDL_M8(Gsm, bsic),     IDL_M32(Gsm, timing_advance), IDL_M16(Gsm, rx_lev),
                                IDL_VAGG(Gsm, nmr_len, nmr, NAS_GSM_NEIGHBOURS_MAX_V01, kTGsmNmr), END};
using Uc = nas_umts_cell_v01;
constexpr uint8_t kUmtsCell[] = {IDL_M16(Uc, uarfcn), IDL_M16(Uc, psc), IDL_M16(Uc, rscp), IDL_M16(Uc, ecio), END};
using Ug = nas_umts_gsm_cell_v01;
constexpr uint8_t kUmtsGsm[] = {IDL_M16(Ug, arfcn), IDL_M8(Ug, ncc), IDL_M8(Ug, bcc), IDL_M16(Ug, rssi), END};
using Ui = nas_umts_cell_info_v01;
constexpr uint8_t kUmtsInfo[] = {IDL_M16(Ui, cell_id), IDL_MBYTES(Ui, plmn, 3), IDL_M16(Ui, lac), IDL_M16(Ui, uarfcn),
                                 IDL_M16(Ui, psc),     IDL_M16(Ui, rscp),         IDL_M16(Ui, ecio),
                                 IDL_VAGG(Ui, umts_len, umts, NAS_UMTS_NEIGHBOURS_MAX_V01, kTUmtsCell),
                                 IDL_VAGG(Ui, gsm_len, gsm, NAS_UMTS_GSM_NEIGHBOURS_MAX_V01, kTUmtsGsm), END};
using Lc = nas_lte_cell_v01;
constexpr uint8_t kLteCell[] = {IDL_M16(Lc, pci),  IDL_M16(Lc, rsrq),   IDL_M16(Lc, rsrp),
                                IDL_M16(Lc, rssi), IDL_M16(Lc, srxlev), END};
using Li = nas_lte_intra_info_v01;
constexpr uint8_t kLteIntra[] = {IDL_M8(Li, ue_in_idle),          IDL_MBYTES(Li, plmn, 3),     IDL_M16(Li, tac),
                                 IDL_M32(Li, global_cell_id),     IDL_M16(Li, earfcn),         IDL_M16(Li, serving_cell_id),
                                 IDL_M8(Li, cell_resel_priority), IDL_M8(Li, s_non_intra_search),
                                 IDL_M8(Li, thresh_serving_low),  IDL_M8(Li, s_intra_search),
                                 IDL_VAGG(Li, cells_len, cells, NAS_LTE_CELLS_MAX_V01, kTLteCell), END};
using Lf = nas_lte_freq_v01;
constexpr uint8_t kLteFreq[] = {IDL_M16(Lf, earfcn), IDL_M8(Lf, threshx_low), IDL_M8(Lf, threshx_high),
                                IDL_M8(Lf, cell_resel_priority),
                                IDL_VAGG(Lf, cells_len, cells, NAS_LTE_CELLS_MAX_V01, kTLteCell), END};
using Ln = nas_lte_inter_info_v01;
constexpr uint8_t kLteInter[] = {IDL_M8(Ln, ue_in_idle),
                                 IDL_VAGG(Ln, freqs_len, freqs, NAS_LTE_FREQS_MAX_V01, kTLteFreq), END};
using Lgc = nas_lte_gsm_cell_v01;
constexpr uint8_t kLteGsmCell[] = {IDL_M16(Lgc, arfcn), IDL_M8(Lgc, band_1900), IDL_M8(Lgc, cell_id_valid),
                                   IDL_M8(Lgc, bsic),   IDL_M16(Lgc, rssi),     IDL_M16(Lgc, srxlev), END};
using Lgf = nas_lte_gsm_freq_v01;
constexpr uint8_t kLteGsmFreq[] = {IDL_M8(Lgf, cell_resel_priority), IDL_M8(Lgf, thresh_gsm_high),
                                   IDL_M8(Lgf, thresh_gsm_low), IDL_M8(Lgf, ncc_permitted),
                                   IDL_VAGG(Lgf, cells_len, cells, NAS_LTE_CELLS_MAX_V01, kTLteGsmCell), END};
using Lgi = nas_lte_gsm_info_v01;
constexpr uint8_t kLteGsmInfo[] = {IDL_M8(Lgi, ue_in_idle),
                                   IDL_VAGG(Lgi, freqs_len, freqs, NAS_LTE_IRAT_FREQS_MAX_V01, kTLteGsmFreq), END};
using Lwc = nas_lte_wcdma_cell_v01;
constexpr uint8_t kLteWcdmaCell[] = {IDL_M16(Lwc, psc), IDL_M16(Lwc, rscp), IDL_M16(Lwc, ecno), IDL_M16(Lwc, srxlev),
                                     END};
using Lwf = nas_lte_wcdma_freq_v01;
constexpr uint8_t kLteWcdmaFreq[] = {IDL_M16(Lwf, uarfcn), IDL_M8(Lwf, cell_resel_priority), IDL_M16(Lwf, thresh_high),
                                     IDL_M16(Lwf, thresh_low),
                                     IDL_VAGG(Lwf, cells_len, cells, NAS_LTE_CELLS_MAX_V01, kTLteWcdmaCell), END};
using Lwi = nas_lte_wcdma_info_v01;
constexpr uint8_t kLteWcdmaInfo[] = {IDL_M8(Lwi, ue_in_idle),
                                     IDL_VAGG(Lwi, freqs_len, freqs, NAS_LTE_IRAT_FREQS_MAX_V01, kTLteWcdmaFreq), END};
using Sn = nas_scan_network_v01;
constexpr uint8_t kScanNet[] = {IDL_M16(Sn, mcc), IDL_M16(Sn, mnc), IDL_M8(Sn, network_status),
                                IDL_STR(Sn, network_description, NAS_NETWORK_DESC_MAX_V01), END};
using Sr = nas_scan_rat_v01;
constexpr uint8_t kScanRat[] = {IDL_M16(Sr, mcc), IDL_M16(Sr, mnc), IDL_M8(Sr, rat), END};

constexpr bxp_idl_type_table_entry kNasTypes[] = {
    kTypes[0],
    {sizeof(nas_wcdma_sig_v01), kWcdmaSig},
    {sizeof(nas_lte_sig_v01), kLteSig},
    {sizeof(Srv), kSrvStatus},
    {sizeof(Com), kCommon},
    {sizeof(G3), k3gpp},
    {sizeof(nas_gw_sys_info_v01), kGwSys},
    {sizeof(nas_lte_sys_info_v01), kLteSys},
    {sizeof(Nmr), kGsmNmr},
    {sizeof(Gsm), kGsmCell},
    {sizeof(Uc), kUmtsCell},
    {sizeof(Ug), kUmtsGsm},
    {sizeof(Ui), kUmtsInfo},
    {sizeof(Lc), kLteCell},
    {sizeof(Li), kLteIntra},
    {sizeof(Lf), kLteFreq},
    {sizeof(Ln), kLteInter},
    {sizeof(Lgc), kLteGsmCell},
    {sizeof(Lgf), kLteGsmFreq},
    {sizeof(Lgi), kLteGsmInfo},
    {sizeof(Lwc), kLteWcdmaCell},
    {sizeof(Lwf), kLteWcdmaFreq},
    {sizeof(Lwi), kLteWcdmaInfo},
    {sizeof(Sn), kScanNet},
    {sizeof(Sr), kScanRat},
};

// ---- messages ------------------------------------------------------------------
using IndReg = nas_indication_register_req_msg_v01;
constexpr uint8_t kIndRegReq[] = {
    IDL_OPT(IndReg, reg_sys_sel_pref_valid, reg_sys_sel_pref, 0x10), IDL_U8(IndReg, reg_sys_sel_pref),
    IDL_OPT(IndReg, sys_info_valid, sys_info, 0x18), IDL_U8(IndReg, sys_info),
    IDL_OPT_LAST(IndReg, sig_info_valid, sig_info, 0x19), IDL_U8(IndReg, sig_info),
};
constexpr uint8_t kResultResp[] = {IDL_RESULT_LAST(nas_result_resp_msg_v01, resp)};

using Sig = nas_get_sig_info_resp_msg_v01;
// The signal blocks, in the answer behind its result and alone in the indication.
#define SIG_BLOCKS                                                                                    \
  IDL_OPT(Sig, gsm_sig_info_valid, gsm_sig_info, 0x12), IDL_U8(Sig, gsm_sig_info),                   \
      IDL_OPT(Sig, wcdma_sig_info_valid, wcdma_sig_info, 0x13), IDL_AGG(Sig, wcdma_sig_info, kTWcdmaSig), \
      IDL_OPT_LAST(Sig, lte_sig_info_valid, lte_sig_info, 0x14), IDL_AGG(Sig, lte_sig_info, kTLteSig)
constexpr uint8_t kSigResp[] = {IDL_RESULT(Sig, resp), SIG_BLOCKS};
constexpr uint8_t kSigInd[] = {SIG_BLOCKS};
using Err = nas_get_err_rate_resp_msg_v01;
constexpr uint8_t kErrResp[] = {
    IDL_RESULT(Err, resp),
    IDL_OPT(Err, gsm_bit_err_rate_valid, gsm_bit_err_rate, 0x12), IDL_U8(Err, gsm_bit_err_rate),
    IDL_OPT_LAST(Err, wcdma_block_err_rate_valid, wcdma_block_err_rate, 0x13), IDL_U8(Err, wcdma_block_err_rate),
};

using Sys = nas_sys_info_msg_v01;
#define SYS_BODY                                                                                          \
  IDL_OPT(Sys, gsm_srv_status_valid, gsm_srv_status, 0x12), IDL_AGG(Sys, gsm_srv_status, kTSrvStatus),       \
      IDL_OPT(Sys, wcdma_srv_status_valid, wcdma_srv_status, 0x13), IDL_AGG(Sys, wcdma_srv_status, kTSrvStatus), \
      IDL_OPT(Sys, lte_srv_status_valid, lte_srv_status, 0x14), IDL_AGG(Sys, lte_srv_status, kTSrvStatus),       \
      IDL_OPT(Sys, gsm_sys_info_valid, gsm_sys_info, 0x17), IDL_AGG(Sys, gsm_sys_info, kTGwSys),                 \
      IDL_OPT(Sys, wcdma_sys_info_valid, wcdma_sys_info, 0x18), IDL_AGG(Sys, wcdma_sys_info, kTGwSys),           \
      IDL_OPT(Sys, lte_sys_info_valid, lte_sys_info, 0x19), IDL_AGG(Sys, lte_sys_info, kTLteSys)
constexpr uint8_t kSysResp[] = {
    IDL_RESULT(Sys, resp), SYS_BODY,
    IDL_OPT_LAST(Sys, lte_op_mode_valid, lte_op_mode, 0x49), IDL_U32(Sys, lte_op_mode),
};
constexpr uint8_t kSysInd[] = {
    SYS_BODY,
    IDL_OPT_LAST(Sys, lte_op_mode_valid, lte_op_mode, 0x4B), IDL_U32(Sys, lte_op_mode),
};

using Pref = nas_sys_sel_pref_msg_v01;
#define PREF_BODY                                                                              \
  IDL_OPT(Pref, mode_pref_valid, mode_pref, 0x11), IDL_U16(Pref, mode_pref),                     \
      IDL_OPT(Pref, op_mode_pref_valid, op_mode_pref, 0x24), IDL_U64(Pref, op_mode_pref),        \
      IDL_OPT_LAST(Pref, acq_order_valid, acq_order, 0x27),                                  \
      (uint8_t)(BXP_IDL_4_BYTE | BXP_IDL_FLAGS_IS_ARRAY | BXP_IDL_FLAGS_VARIABLE_LEN |            \
                BXP_IDL_FLAGS_OFFSET_IS_16),                                                     \
      IDL_OFF(Pref, acq_order), NAS_ACQ_ORDER_MAX_V01, (uint8_t)(offsetof(Pref, acq_order) - offsetof(Pref, acq_order_len))
constexpr uint8_t kPrefResp[] = {IDL_RESULT(Pref, resp), PREF_BODY};
constexpr uint8_t kPrefInd[] = {PREF_BODY};

using SetPref = nas_set_sys_sel_pref_req_msg_v01;
constexpr uint8_t kSetPrefReq[] = {
    IDL_OPT(SetPref, mode_pref_valid, mode_pref, 0x11), IDL_U16(SetPref, mode_pref),
    IDL_OPT(SetPref, change_duration_valid, change_duration, 0x17), IDL_U8(SetPref, change_duration),
    IDL_OPT(SetPref, op_mode_pref_valid, op_mode_pref, 0x26), IDL_U64(SetPref, op_mode_pref),
    IDL_OPT_LAST(SetPref, acq_order_valid, acq_order, 0x2A),
    (uint8_t)(BXP_IDL_4_BYTE | BXP_IDL_FLAGS_IS_ARRAY | BXP_IDL_FLAGS_VARIABLE_LEN | BXP_IDL_FLAGS_OFFSET_IS_16),
    IDL_OFF(SetPref, acq_order), NAS_ACQ_ORDER_MAX_V01,
    (uint8_t)(offsetof(SetPref, acq_order) - offsetof(SetPref, acq_order_len)),
};

using GetEdrx = nas_get_edrx_req_msg_v01;
constexpr uint8_t kGetEdrxReq[] = {
    IDL_OPT(GetEdrx, radio_if_valid, radio_if, 0x10), IDL_U8(GetEdrx, radio_if),
    IDL_OPT_LAST(GetEdrx, lte_op_mode_valid, lte_op_mode, 0x11), IDL_U32(GetEdrx, lte_op_mode),
};
using GetEdrxR = nas_get_edrx_resp_msg_v01;
constexpr uint8_t kGetEdrxResp[] = {
    IDL_RESULT(GetEdrxR, resp),
    IDL_OPT(GetEdrxR, cycle_low_valid, cycle_low, 0x10), IDL_U8(GetEdrxR, cycle_low),
    IDL_OPT(GetEdrxR, cycle_high_valid, cycle_high, 0x11), IDL_U8(GetEdrxR, cycle_high),
    IDL_OPT(GetEdrxR, ptw_valid, ptw, 0x12), IDL_U8(GetEdrxR, ptw),
    IDL_OPT(GetEdrxR, radio_if_valid, radio_if, 0x13), IDL_U8(GetEdrxR, radio_if),
    IDL_OPT(GetEdrxR, lte_op_mode_valid, lte_op_mode, 0x14), IDL_U32(GetEdrxR, lte_op_mode),
    IDL_OPT_LAST(GetEdrxR, enable_valid, enable, 0x15), IDL_U8(GetEdrxR, enable),
};
using SetEdrx = nas_set_edrx_req_msg_v01;
constexpr uint8_t kSetEdrxReq[] = {
    IDL_OPT(SetEdrx, enable_valid, enable, 0x10), IDL_U8(SetEdrx, enable),
    IDL_OPT(SetEdrx, cycle_low_valid, cycle_low, 0x11), IDL_U8(SetEdrx, cycle_low),
    IDL_OPT(SetEdrx, cycle_high_valid, cycle_high, 0x12), IDL_U8(SetEdrx, cycle_high),
    IDL_OPT(SetEdrx, radio_if_valid, radio_if, 0x13), IDL_U8(SetEdrx, radio_if),
    IDL_OPT_LAST(SetEdrx, lte_op_mode_valid, lte_op_mode, 0x14), IDL_U32(SetEdrx, lte_op_mode),
};

using Cell = nas_get_cell_location_info_resp_msg_v01;
constexpr uint8_t kCellResp[] = {
    IDL_RESULT(Cell, resp),
    IDL_OPT(Cell, geran_info_valid, geran_info, 0x10), IDL_AGG(Cell, geran_info, kTGsmCell),
    IDL_OPT(Cell, umts_info_valid, umts_info, 0x11), IDL_AGG(Cell, umts_info, kTUmtsInfo),
    IDL_OPT(Cell, lte_intra_valid, lte_intra, 0x13), IDL_AGG(Cell, lte_intra, kTLteIntra),
    IDL_OPT(Cell, lte_inter_valid, lte_inter, 0x14), IDL_AGG(Cell, lte_inter, kTLteInter),
    IDL_OPT(Cell, lte_gsm_valid, lte_gsm, 0x15), IDL_AGG(Cell, lte_gsm, kTLteGsmInfo),
    IDL_OPT_LAST(Cell, lte_wcdma_valid, lte_wcdma, 0x16), IDL_AGG(Cell, lte_wcdma, kTLteWcdmaInfo),
};

using ScanReq = nas_perform_network_scan_req_msg_v01;
constexpr uint8_t kScanReq[] = {
    IDL_OPT_LAST(ScanReq, network_type_valid, network_type, 0x10), IDL_U8(ScanReq, network_type),
};
using Scan = nas_perform_network_scan_resp_msg_v01;
constexpr uint8_t kScanResp[] = {
    IDL_RESULT(Scan, resp),
    IDL_OPT(Scan, nas_3gpp_network_info_valid, nas_3gpp_network_info, 0x10),
    IDL_VAGG(Scan, nas_3gpp_network_info_len, nas_3gpp_network_info, NAS_SCAN_NETWORKS_MAX_V01, kTScanNet),
    IDL_OPT_LAST(Scan, nas_network_radio_access_technology_valid, nas_network_radio_access_technology, 0x11),
    IDL_VAGG(Scan, nas_network_radio_access_technology_len, nas_network_radio_access_technology,
             NAS_SCAN_NETWORKS_MAX_V01, kTScanRat),
};

using List = nas_get_list_info_resp_msg_v01;
constexpr uint8_t kListResp[] = {
    IDL_RESULT(List, resp),
    IDL_OPT(List, state_valid, state, 0x10), IDL_U8(List, state),
    IDL_OPT(List, count_valid, count, 0x11), IDL_U32(List, count),
    IDL_OPT_LAST(List, list_valid, list, 0x12), IDL_VBYTES(List, list_len, list, NAS_LIST_INFO_MAX_V01),
};

enum : uint16_t {
  kMEmpty, kMIndReg, kMResult, kMSig, kMErr, kMSysResp, kMSysInd, kMPrefResp, kMPrefInd, kMSetPref, kMGetEdrx,
  kMGetEdrxResp, kMSetEdrx, kMCell, kMScanReq, kMScan, kMList, kMSigInd,
};
constexpr bxp_idl_message_table_entry kMessages[] = {
    {sizeof(nas_empty_req_msg_v01), nullptr},
    {sizeof(IndReg), kIndRegReq},
    {sizeof(nas_result_resp_msg_v01), kResultResp},
    {sizeof(Sig), kSigResp},
    {sizeof(Err), kErrResp},
    {sizeof(Sys), kSysResp},
    {sizeof(Sys), kSysInd},
    {sizeof(Pref), kPrefResp},
    {sizeof(Pref), kPrefInd},
    {sizeof(SetPref), kSetPrefReq},
    {sizeof(GetEdrx), kGetEdrxReq},
    {sizeof(GetEdrxR), kGetEdrxResp},
    {sizeof(SetEdrx), kSetEdrxReq},
    {sizeof(Cell), kCellResp},
    {sizeof(ScanReq), kScanReq},
    {sizeof(Scan), kScanResp},
    {sizeof(List), kListResp},
    {sizeof(Sig), kSigInd},
};

extern const bxp_idl_type_table_object kTypeTable;
const bxp_idl_type_table_object *const kReferenced[] = {&kTypeTable};
const bxp_idl_type_table_object kTypeTable = {sizeof kNasTypes / sizeof kNasTypes[0],
                                              sizeof kMessages / sizeof kMessages[0], 1, kNasTypes, kMessages,
                                              kReferenced, nullptr};

// Largest wire forms: the C structures bound them (counts of 4 bytes in
// C, 2 on the wire) with room for the TLV headers and string prefixes.
constexpr uint16_t bound(size_t c_size, uint16_t extra = 64) { return (uint16_t)(c_size + extra); }

constexpr bxp_idl_service_message_table_entry kReqs[] = {
    {NAS_INDICATION_REGISTER_REQ_V01, kMIndReg, 3 * tlv_u8()},
    {NAS_PERFORM_NETWORK_SCAN_REQ_V01, kMScanReq, tlv_u8()},
    {NAS_SET_SYSTEM_SELECTION_PREFERENCE_REQ_V01, kMSetPref, bound(sizeof(SetPref))},
    {NAS_GET_SYSTEM_SELECTION_PREFERENCE_REQ_V01, kMEmpty, 0},
    {NAS_GET_CELL_LOCATION_INFO_REQ_V01, kMEmpty, 0},
    {NAS_GET_SYS_INFO_REQ_V01, kMEmpty, 0},
    {NAS_GET_SIG_INFO_REQ_V01, kMEmpty, 0},
    {NAS_GET_ERR_RATE_REQ_V01, kMEmpty, 0},
    {NAS_SET_EDRX_PARAMS_REQ_V01, kMSetEdrx, 4 * tlv_u8() + tlv_u32()},
    {NAS_GET_EDRX_PARAMS_REQ_V01, kMGetEdrx, tlv_u8() + tlv_u32()},
    {NAS_GET_LIST_INFO_REQ_V01, kMEmpty, 0},
};
constexpr bxp_idl_service_message_table_entry kResps[] = {
    {NAS_INDICATION_REGISTER_REQ_V01, kMResult, kResultTlv},
    {NAS_PERFORM_NETWORK_SCAN_REQ_V01, kMScan, bound(sizeof(Scan), 200)},
    {NAS_SET_SYSTEM_SELECTION_PREFERENCE_REQ_V01, kMResult, kResultTlv},
    {NAS_GET_SYSTEM_SELECTION_PREFERENCE_REQ_V01, kMPrefResp, bound(sizeof(Pref))},
    {NAS_GET_CELL_LOCATION_INFO_REQ_V01, kMCell, bound(sizeof(Cell))},
    {NAS_GET_SYS_INFO_REQ_V01, kMSysResp, bound(sizeof(Sys))},
    {NAS_GET_SIG_INFO_REQ_V01, kMSig, bound(sizeof(Sig))},
    {NAS_GET_ERR_RATE_REQ_V01, kMErr, bound(sizeof(Err))},
    {NAS_SET_EDRX_PARAMS_REQ_V01, kMResult, kResultTlv},
    {NAS_GET_EDRX_PARAMS_REQ_V01, kMGetEdrxResp, bound(sizeof(GetEdrxR))},
    {NAS_GET_LIST_INFO_REQ_V01, kMList, bound(sizeof(List))},
};
constexpr bxp_idl_service_message_table_entry kInds[] = {
    {NAS_SYSTEM_SELECTION_PREFERENCE_IND_V01, kMPrefInd, bound(sizeof(Pref))},
    {NAS_SYS_INFO_IND_V01, kMSysInd, bound(sizeof(Sys))},
    {NAS_SIG_INFO_IND_V01, kMSigInd, bound(sizeof(Sig))},
};

constexpr uint16_t count(size_t n) { return (uint16_t)n; }

const bxp_idl_service_object kNas = {
    BXP_IDL_LIB_VERSION, NAS_V01_IDL_MAJOR_VERS, NAS_SERVICE_ID_V01, NAS_V01_MAX_MSG_LEN,
    {count(sizeof kReqs / sizeof kReqs[0]), count(sizeof kResps / sizeof kResps[0]), count(sizeof kInds / sizeof kInds[0])},
    {kReqs, kResps, kInds}, &kTypeTable, NAS_V01_IDL_MINOR_VERS, nullptr};

}  // namespace

extern "C" const bxp_idl_service_object *nas_get_service_object_v01(void) { return &kNas; }
