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
  kTLteWcdmaCell, kTLteWcdmaFreq, kTLteWcdmaInfo, kTScanNet, kTScanRat, kTPrefField, kTBand256, kTFeature,
  kTScanMode, kTByteWord, kTHead,
};

// A variable array of at most `n` 2- or 4-byte values, its u32 count in `count`.
#define IDL_VARR(size, T, count, f, n)                                                                     \
  (uint8_t)((size) | BXP_IDL_FLAGS_IS_ARRAY | BXP_IDL_FLAGS_VARIABLE_LEN | BXP_IDL_FLAGS_SZ_IS_16 |        \
            BXP_IDL_FLAGS_OFFSET_IS_16),                                                                  \
      IDL_OFF(T, f), IDL_LO(n), IDL_HI(n), (uint8_t)(offsetof(T, f) - offsetof(T, count))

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
constexpr uint8_t kPrefField[] = {IDL_M8(nas_pref_field_v01, value), IDL_M8(nas_pref_field_v01, companion), END};
using B256 = nas_band256_v01;
constexpr uint8_t kBand256[] = {IDL_M64(B256, bits[0]), IDL_M64(B256, bits[1]), IDL_M64(B256, bits[2]),
                                IDL_M64(B256, bits[3]), END};
using Feat = nas_pref_feature_v01;
constexpr uint8_t kFeature[] = {IDL_M8(Feat, on), IDL_M16(Feat, param1), IDL_M16(Feat, param2), END};
using Sm = nas_scan_mode_v01;
constexpr uint8_t kScanMode[] = {IDL_M16(Sm, mcc), IDL_M16(Sm, mnc), IDL_M32(Sm, lte_op_mode), END};
constexpr uint8_t kByteWord[] = {IDL_M8(nas_byte_word_v01, b), IDL_M32(nas_byte_word_v01, w), END};
constexpr uint8_t kHead[] = {IDL_MBYTES(nas_head_v01, b, 3), IDL_M32(nas_head_v01, w), END};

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
    {sizeof(nas_pref_field_v01), kPrefField},
    {sizeof(B256), kBand256},
    {sizeof(Feat), kFeature},
    {sizeof(Sm), kScanMode},
    {sizeof(nas_byte_word_v01), kByteWord},
    {sizeof(nas_head_v01), kHead},
};

// ---- messages ------------------------------------------------------------------
using IndReg = nas_indication_register_req_msg_v01;
constexpr uint8_t kIndRegReq[] = {
    IDL_OPT(IndReg, reg_sys_sel_pref_valid, reg_sys_sel_pref, 0x10), IDL_U8(IndReg, reg_sys_sel_pref),
    IDL_OPT(IndReg, sys_info_valid, sys_info, 0x18), IDL_U8(IndReg, sys_info),
    IDL_OPT(IndReg, sig_info_valid, sig_info, 0x19), IDL_U8(IndReg, sig_info),
    IDL_OPT(IndReg, edrx_change_valid, edrx_change, 0x1A), IDL_U8(IndReg, edrx_change),
    IDL_OPT(IndReg, cell_mode_valid, cell_mode, 0x1B), IDL_U8(IndReg, cell_mode),
    IDL_OPT(IndReg, value_valid, value, 0x1C), IDL_U8(IndReg, value),
    IDL_OPT_LAST(IndReg, autoconnect_valid, autoconnect, 0x1D), IDL_U8(IndReg, autoconnect),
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
#define ERR_RATES                                                                                   \
  IDL_OPT(Err, gsm_bit_err_rate_valid, gsm_bit_err_rate, 0x12), IDL_U8(Err, gsm_bit_err_rate),       \
      IDL_OPT_LAST(Err, wcdma_block_err_rate_valid, wcdma_block_err_rate, 0x13),                     \
      IDL_U8(Err, wcdma_block_err_rate)
constexpr uint8_t kErrResp[] = {IDL_RESULT(Err, resp), ERR_RATES};
constexpr uint8_t kErrInd[] = {ERR_RATES};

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
// The further preferences, alike in the answer and the setting (T).
#define PREF_MORE(T)                                                                                       \
  IDL_OPT(T, pref_word_valid, pref_word, 0x30), IDL_U64(T, pref_word),                                     \
      IDL_OPT(T, mask_a_valid, mask_a, 0x31), IDL_U64(T, mask_a),                                          \
      IDL_OPT(T, mask_b_valid, mask_b, 0x32), IDL_U64(T, mask_b),                                          \
      IDL_OPT(T, sel_record_valid, sel_record, 0x33),                                                      \
      IDL_VARR(BXP_IDL_4_BYTE, T, sel_record_len, sel_record, NAS_SEL_RECORD_MAX_V01),                     \
      IDL_OPT(T, field_a_valid, field_a, 0x34), IDL_AGG(T, field_a, kTPrefField),                          \
      IDL_OPT(T, field_b_valid, field_b, 0x35), IDL_U8(T, field_b),                                        \
      IDL_OPT(T, band_a_valid, band_a, 0x36), IDL_AGG(T, band_a, kTBand256)
#define PREF_BODY                                                                              \
  IDL_OPT(Pref, mode_pref_valid, mode_pref, 0x11), IDL_U16(Pref, mode_pref),                     \
      IDL_OPT(Pref, op_mode_pref_valid, op_mode_pref, 0x24), IDL_U64(Pref, op_mode_pref),        \
      IDL_OPT(Pref, acq_order_valid, acq_order, 0x27),                                       \
      (uint8_t)(BXP_IDL_4_BYTE | BXP_IDL_FLAGS_IS_ARRAY | BXP_IDL_FLAGS_VARIABLE_LEN |            \
                BXP_IDL_FLAGS_OFFSET_IS_16),                                                     \
      IDL_OFF(Pref, acq_order), NAS_ACQ_ORDER_MAX_V01, (uint8_t)(offsetof(Pref, acq_order) - offsetof(Pref, acq_order_len)), \
      PREF_MORE(Pref), IDL_OPT_LAST(Pref, band_b_valid, band_b, 0x37), IDL_AGG(Pref, band_b, kTBand256)
constexpr uint8_t kPrefResp[] = {IDL_RESULT(Pref, resp), PREF_BODY};
constexpr uint8_t kPrefInd[] = {PREF_BODY};

using SetPref = nas_set_sys_sel_pref_req_msg_v01;
constexpr uint8_t kSetPrefReq[] = {
    IDL_OPT(SetPref, mode_pref_valid, mode_pref, 0x11), IDL_U16(SetPref, mode_pref),
    IDL_OPT(SetPref, change_duration_valid, change_duration, 0x17), IDL_U8(SetPref, change_duration),
    IDL_OPT(SetPref, op_mode_pref_valid, op_mode_pref, 0x26), IDL_U64(SetPref, op_mode_pref),
    IDL_OPT(SetPref, acq_order_valid, acq_order, 0x2A),
    (uint8_t)(BXP_IDL_4_BYTE | BXP_IDL_FLAGS_IS_ARRAY | BXP_IDL_FLAGS_VARIABLE_LEN | BXP_IDL_FLAGS_OFFSET_IS_16),
    IDL_OFF(SetPref, acq_order), NAS_ACQ_ORDER_MAX_V01,
    (uint8_t)(offsetof(SetPref, acq_order) - offsetof(SetPref, acq_order_len)),
    PREF_MORE(SetPref),
    IDL_OPT(SetPref, band_b_valid, band_b, 0x37), IDL_AGG(SetPref, band_b, kTBand256),
    IDL_OPT_LAST(SetPref, feature_valid, feature, 0x38), IDL_AGG(SetPref, feature, kTFeature),
};

using GetEdrx = nas_get_edrx_req_msg_v01;
constexpr uint8_t kGetEdrxReq[] = {
    IDL_OPT(GetEdrx, radio_if_valid, radio_if, 0x10), IDL_U8(GetEdrx, radio_if),
    IDL_OPT_LAST(GetEdrx, lte_op_mode_valid, lte_op_mode, 0x11), IDL_U32(GetEdrx, lte_op_mode),
};
using GetEdrxR = nas_get_edrx_resp_msg_v01;
// The eDRX fields, in the answer behind its result and alone in the change indication.
#define EDRX_BODY                                                                                  \
  IDL_OPT(GetEdrxR, cycle_low_valid, cycle_low, 0x10), IDL_U8(GetEdrxR, cycle_low),                 \
      IDL_OPT(GetEdrxR, cycle_high_valid, cycle_high, 0x11), IDL_U8(GetEdrxR, cycle_high),          \
      IDL_OPT(GetEdrxR, ptw_valid, ptw, 0x12), IDL_U8(GetEdrxR, ptw),                               \
      IDL_OPT(GetEdrxR, radio_if_valid, radio_if, 0x13), IDL_U8(GetEdrxR, radio_if),                \
      IDL_OPT(GetEdrxR, lte_op_mode_valid, lte_op_mode, 0x14), IDL_U32(GetEdrxR, lte_op_mode),      \
      IDL_OPT_LAST(GetEdrxR, enable_valid, enable, 0x15), IDL_U8(GetEdrxR, enable)
constexpr uint8_t kGetEdrxResp[] = {IDL_RESULT(GetEdrxR, resp), EDRX_BODY};
constexpr uint8_t kEdrxInd[] = {EDRX_BODY};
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
    IDL_OPT(Cell, lte_wcdma_valid, lte_wcdma, 0x16), IDL_AGG(Cell, lte_wcdma, kTLteWcdmaInfo),
    IDL_OPT(Cell, rccs_valid, rccs, 0x1E), IDL_U32(Cell, rccs),
    IDL_OPT(Cell, emms_valid, emms, 0x1F), IDL_U32(Cell, emms),
    IDL_OPT(Cell, tadv_valid, tadv, 0x20), IDL_U32(Cell, tadv),
    IDL_OPT_LAST(Cell, wcdma_state_valid, wcdma_state, 0x21), IDL_U32(Cell, wcdma_state),
};

using ScanReq = nas_perform_network_scan_req_msg_v01;
constexpr uint8_t kScanReq[] = {
    IDL_OPT(ScanReq, network_type_valid, network_type, 0x10), IDL_U8(ScanReq, network_type),
    IDL_OPT(ScanReq, scan_type_valid, scan_type, 0x11), IDL_U8(ScanReq, scan_type),
    IDL_OPT(ScanReq, tech_mask_valid, tech_mask, 0x12), IDL_U8(ScanReq, tech_mask),
    IDL_OPT(ScanReq, lte_mode_mask_valid, lte_mode_mask, 0x13), IDL_U32(ScanReq, lte_mode_mask),
    IDL_OPT_LAST(ScanReq, band_filter_valid, band_filter, 0x14), IDL_U64(ScanReq, band_filter),
};
using Scan = nas_perform_network_scan_resp_msg_v01;
constexpr uint8_t kScanResp[] = {
    IDL_RESULT(Scan, resp),
    IDL_OPT(Scan, nas_3gpp_network_info_valid, nas_3gpp_network_info, 0x10),
    IDL_VAGG(Scan, nas_3gpp_network_info_len, nas_3gpp_network_info, NAS_SCAN_NETWORKS_MAX_V01, kTScanNet),
    IDL_OPT(Scan, nas_network_radio_access_technology_valid, nas_network_radio_access_technology, 0x11),
    IDL_VAGG(Scan, nas_network_radio_access_technology_len, nas_network_radio_access_technology,
             NAS_SCAN_NETWORKS_MAX_V01, kTScanRat),
    IDL_OPT(Scan, lte_modes_valid, lte_modes, 0x12),
    IDL_VAGG(Scan, lte_modes_len, lte_modes, NAS_SCAN_NETWORKS_MAX_V01, kTScanMode),
    IDL_OPT(Scan, gsm_result_valid, gsm_result, 0x13),
    IDL_VBYTES(Scan, gsm_result_len, gsm_result, NAS_SCAN_NETWORKS_MAX_V01 * NAS_SCAN_GSM_ENTRY_BYTES),
    IDL_OPT_LAST(Scan, lte_result_valid, lte_result, 0x14),
    IDL_VBYTES(Scan, lte_result_len, lte_result, NAS_SCAN_NETWORKS_MAX_V01 * NAS_SCAN_LTE_ENTRY_BYTES),
};

using List = nas_get_list_info_resp_msg_v01;
constexpr uint8_t kListResp[] = {
    IDL_RESULT(List, resp),
    IDL_OPT(List, state_valid, state, 0x10), IDL_U8(List, state),
    IDL_OPT(List, count_valid, count, 0x11), IDL_U32(List, count),
    IDL_OPT_LAST(List, list_valid, list, 0x12), IDL_VBYTES(List, list_len, list, NAS_LIST_INFO_MAX_V01),
};

// The device-information requests' messages.
using RadioMode = nas_radio_mode_req_msg_v01;
constexpr uint8_t kRadioModeReq[] = {
    IDL_OPT(RadioMode, radio_if_valid, radio_if, 0x10), IDL_U8(RadioMode, radio_if),
    IDL_OPT_LAST(RadioMode, lte_op_mode_valid, lte_op_mode, 0x11), IDL_U32(RadioMode, lte_op_mode),
};
using CellMode = nas_cell_mode_msg_v01;
#define CELL_MODE_BODY                                                                                   \
  IDL_OPT(CellMode, radio_if_valid, radio_if, 0x10), IDL_U8(CellMode, radio_if),                          \
      IDL_OPT(CellMode, lte_op_mode_valid, lte_op_mode, 0x11), IDL_U32(CellMode, lte_op_mode),            \
      IDL_OPT(CellMode, level_valid, level, 0x12), IDL_U8(CellMode, level),                               \
      IDL_OPT(CellMode, value_valid, value, 0x13), IDL_U16(CellMode, value),                              \
      IDL_OPT_LAST(CellMode, extra_valid, extra, 0x14), IDL_BYTES(CellMode, extra, 2)
constexpr uint8_t kCellModeResp[] = {IDL_RESULT(CellMode, resp), CELL_MODE_BODY};
constexpr uint8_t kCellModeInd[] = {CELL_MODE_BODY};
using Status = nas_get_status_102_resp_msg_v01;
constexpr uint8_t kStatusResp[] = {
    IDL_RESULT(Status, resp),
    IDL_OPT(Status, head_valid, head, 0x10), IDL_AGG(Status, head, kTHead),
    IDL_OPT_LAST(Status, pairs_valid, pairs, 0x11),
    IDL_VAGG(Status, pairs_len, pairs, NAS_STATUS_PAIRS_V01, kTByteWord),
};
using RecFd = nas_get_record_fd_resp_msg_v01;
constexpr uint8_t kRecFdResp[] = {
    IDL_RESULT(RecFd, resp),
    IDL_OPT(RecFd, head_valid, head, 0x10), IDL_AGG(RecFd, head, kTHead),
    IDL_OPT_LAST(RecFd, tail_valid, tail, 0x11), IDL_BYTES(RecFd, tail, 2),
};
using Rec100 = nas_get_record_100_resp_msg_v01;
constexpr uint8_t kRec100Resp[] = {
    IDL_RESULT(Rec100, resp),
    IDL_OPT_LAST(Rec100, bytes_valid, bytes, 0x10), IDL_BYTES(Rec100, bytes, 6),
};
using ModeRec = nas_get_mode_record_resp_msg_v01;
constexpr uint8_t kModeRecResp[] = {
    IDL_RESULT(ModeRec, resp),
    IDL_OPT(ModeRec, radio_if_valid, radio_if, 0x10), IDL_U8(ModeRec, radio_if),
    IDL_OPT(ModeRec, lte_op_mode_valid, lte_op_mode, 0x11), IDL_U32(ModeRec, lte_op_mode),
    IDL_OPT(ModeRec, pairs_valid, pairs, 0x12),
    IDL_VAGG(ModeRec, pairs_len, pairs, NAS_MODE_PAIRS_V01, kTByteWord),
    IDL_OPT_LAST(ModeRec, tail_valid, tail, 0x13), IDL_BYTES(ModeRec, tail, 2),
};
using Block = nas_set_block_req_msg_v01;
constexpr uint8_t kBlockReq[] = {IDL_TLV_LAST(0x01), IDL_VBYTES(Block, block_len, block, NAS_BLOCK_MAX_V01)};
using Tz = nas_get_time_zone_resp_msg_v01;
constexpr uint8_t kTzResp[] = {
    IDL_RESULT(Tz, resp),
    IDL_OPT(Tz, time_zone_valid, time_zone, 0x10), IDL_U8(Tz, time_zone),
    IDL_OPT_LAST(Tz, flag_valid, flag, 0x11), IDL_U8(Tz, flag),
};
using V16 = nas_get_value16_resp_msg_v01;
constexpr uint8_t kV16Resp[] = {IDL_RESULT(V16, resp), IDL_OPT_LAST(V16, value_valid, value, 0x10), IDL_U16(V16, value)};
using Timer = nas_get_timer_resp_msg_v01;
constexpr uint8_t kTimerResp[] = {IDL_RESULT(Timer, resp), IDL_OPT_LAST(Timer, value_valid, value, 0x10),
                                  IDL_U32(Timer, value)};
constexpr uint8_t kSetTimerReq[] = {IDL_TLV_LAST(0x01), IDL_U32(nas_set_timer_req_msg_v01, value)};
constexpr uint8_t kValueInd[] = {IDL_TLV_LAST(0x01), IDL_U32(nas_value_ind_msg_v01, value)};
using SigCfg = nas_config_sig_info_req_msg_v01;
#define SIG_KIND(k)                                                                                          \
  IDL_OPT(SigCfg, kind[k].thresholds_valid, kind[k].thresholds, 0x10 + 2 * (k)),                             \
      IDL_VARR(BXP_IDL_2_BYTE, SigCfg, kind[k].thresholds_len, kind[k].thresholds, NAS_SIG_THRESHOLDS_MAX_V01)
constexpr uint8_t kSigCfgReq[] = {
    SIG_KIND(0), IDL_OPT(SigCfg, kind[0].delta_valid, kind[0].delta, 0x11), IDL_U16(SigCfg, kind[0].delta),
    SIG_KIND(1), IDL_OPT(SigCfg, kind[1].delta_valid, kind[1].delta, 0x13), IDL_U16(SigCfg, kind[1].delta),
    SIG_KIND(2), IDL_OPT(SigCfg, kind[2].delta_valid, kind[2].delta, 0x15), IDL_U16(SigCfg, kind[2].delta),
    SIG_KIND(3), IDL_OPT_LAST(SigCfg, kind[3].delta_valid, kind[3].delta, 0x17), IDL_U16(SigCfg, kind[3].delta),
};

enum : uint16_t {
  kMEmpty, kMIndReg, kMResult, kMSig, kMErr, kMSysResp, kMSysInd, kMPrefResp, kMPrefInd, kMSetPref, kMGetEdrx,
  kMGetEdrxResp, kMSetEdrx, kMCell, kMScanReq, kMScan, kMList, kMSigInd, kMErrInd, kMEdrxInd, kMRadioMode,
  kMCellModeResp, kMCellModeInd, kMStatus, kMRecFd, kMRec100, kMModeRec, kMBlock, kMTz, kMV16, kMTimer,
  kMSetTimer, kMValueInd, kMSigCfg,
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
    {sizeof(Err), kErrInd},
    {sizeof(GetEdrxR), kEdrxInd},
    {sizeof(RadioMode), kRadioModeReq},
    {sizeof(CellMode), kCellModeResp},
    {sizeof(CellMode), kCellModeInd},
    {sizeof(Status), kStatusResp},
    {sizeof(RecFd), kRecFdResp},
    {sizeof(Rec100), kRec100Resp},
    {sizeof(ModeRec), kModeRecResp},
    {sizeof(Block), kBlockReq},
    {sizeof(Tz), kTzResp},
    {sizeof(V16), kV16Resp},
    {sizeof(Timer), kTimerResp},
    {sizeof(nas_set_timer_req_msg_v01), kSetTimerReq},
    {sizeof(nas_value_ind_msg_v01), kValueInd},
    {sizeof(SigCfg), kSigCfgReq},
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
    {NAS_INDICATION_REGISTER_REQ_V01, kMIndReg, 7 * tlv_u8()},
    {NAS_PERFORM_NETWORK_SCAN_REQ_V01, kMScanReq, 3 * tlv_u8() + tlv_u32() + 3 + 8},
    {NAS_SET_SYSTEM_SELECTION_PREFERENCE_REQ_V01, kMSetPref, bound(sizeof(SetPref))},
    {NAS_GET_SYSTEM_SELECTION_PREFERENCE_REQ_V01, kMEmpty, 0},
    {NAS_GET_CELL_LOCATION_INFO_REQ_V01, kMEmpty, 0},
    {NAS_GET_SYS_INFO_REQ_V01, kMEmpty, 0},
    {NAS_GET_SIG_INFO_REQ_V01, kMEmpty, 0},
    {NAS_GET_ERR_RATE_REQ_V01, kMEmpty, 0},
    {NAS_CONFIG_SIG_INFO_REQ_V01, kMSigCfg, bound(sizeof(SigCfg))},
    {NAS_GET_TIME_ZONE_REQ_V01, kMEmpty, 0},
    {NAS_SET_EDRX_PARAMS_REQ_V01, kMSetEdrx, 4 * tlv_u8() + tlv_u32()},
    {NAS_GET_EDRX_PARAMS_REQ_V01, kMGetEdrx, tlv_u8() + tlv_u32()},
    {NAS_GET_CELL_MODE_REQ_V01, kMRadioMode, tlv_u8() + tlv_u32()},
    {NAS_SET_BLOCK_F8_REQ_V01, kMBlock, tlv_vbytes(NAS_BLOCK_MAX_V01)},
    {NAS_SET_BLOCK_F9_REQ_V01, kMBlock, tlv_vbytes(NAS_BLOCK_MAX_V01)},
    {NAS_GET_LIST_INFO_REQ_V01, kMEmpty, 0},
    {NAS_SET_BLOCK_FB_REQ_V01, kMBlock, tlv_vbytes(NAS_BLOCK_MAX_V01)},
    {NAS_SET_BLOCK_FC_REQ_V01, kMBlock, tlv_vbytes(NAS_BLOCK_MAX_V01)},
    {NAS_GET_RECORD_FD_REQ_V01, kMEmpty, 0},
    {NAS_RESET_FE_REQ_V01, kMEmpty, 0},
    {NAS_SET_BLOCK_FF_REQ_V01, kMBlock, tlv_vbytes(NAS_BLOCK_MAX_V01)},
    {NAS_GET_RECORD_100_REQ_V01, kMEmpty, 0},
    {NAS_GET_STATUS_102_REQ_V01, kMEmpty, 0},
    {NAS_GET_VALUE16_REQ_V01, kMEmpty, 0},
    {NAS_GET_TIMER_REQ_V01, kMEmpty, 0},
    {NAS_SET_TIMER_REQ_V01, kMSetTimer, tlv_u32()},
    {NAS_GET_MODE_RECORD_REQ_V01, kMRadioMode, tlv_u8() + tlv_u32()},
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
    {NAS_CONFIG_SIG_INFO_REQ_V01, kMResult, kResultTlv},
    {NAS_GET_TIME_ZONE_REQ_V01, kMTz, bound(sizeof(Tz))},
    {NAS_SET_EDRX_PARAMS_REQ_V01, kMResult, kResultTlv},
    {NAS_GET_EDRX_PARAMS_REQ_V01, kMGetEdrxResp, bound(sizeof(GetEdrxR))},
    {NAS_GET_CELL_MODE_REQ_V01, kMCellModeResp, bound(sizeof(CellMode))},
    {NAS_SET_BLOCK_F8_REQ_V01, kMResult, kResultTlv},
    {NAS_SET_BLOCK_F9_REQ_V01, kMResult, kResultTlv},
    {NAS_GET_LIST_INFO_REQ_V01, kMList, bound(sizeof(List))},
    {NAS_SET_BLOCK_FB_REQ_V01, kMResult, kResultTlv},
    {NAS_SET_BLOCK_FC_REQ_V01, kMResult, kResultTlv},
    {NAS_GET_RECORD_FD_REQ_V01, kMRecFd, bound(sizeof(RecFd))},
    {NAS_RESET_FE_REQ_V01, kMResult, kResultTlv},
    {NAS_SET_BLOCK_FF_REQ_V01, kMResult, kResultTlv},
    {NAS_GET_RECORD_100_REQ_V01, kMRec100, bound(sizeof(Rec100))},
    {NAS_GET_STATUS_102_REQ_V01, kMStatus, bound(sizeof(Status))},
    {NAS_GET_VALUE16_REQ_V01, kMV16, bound(sizeof(V16))},
    {NAS_GET_TIMER_REQ_V01, kMTimer, bound(sizeof(Timer))},
    {NAS_SET_TIMER_REQ_V01, kMResult, kResultTlv},
    {NAS_GET_MODE_RECORD_REQ_V01, kMModeRec, bound(sizeof(ModeRec))},
};
constexpr bxp_idl_service_message_table_entry kInds[] = {
    {NAS_SYSTEM_SELECTION_PREFERENCE_IND_V01, kMPrefInd, bound(sizeof(Pref))},
    {NAS_SYS_INFO_IND_V01, kMSysInd, bound(sizeof(Sys))},
    {NAS_SIG_INFO_IND_V01, kMSigInd, bound(sizeof(Sig))},
    {NAS_ERR_RATE_IND_V01, kMErrInd, bound(sizeof(Err))},
    {NAS_EDRX_CHANGE_IND_V01, kMEdrxInd, bound(sizeof(GetEdrxR))},
    {NAS_CELL_MODE_IND_V01, kMCellModeInd, bound(sizeof(CellMode))},
    {NAS_VALUE_IND_V01, kMValueInd, tlv_u32()},
};

constexpr uint16_t count(size_t n) { return (uint16_t)n; }

// The codec looks messages up by halving: each table in id order.
template <size_t N>
constexpr bool in_order(const bxp_idl_service_message_table_entry (&t)[N]) {
  for (size_t i = 1; i < N; i++)
    if (t[i - 1].message_id >= t[i].message_id) return false;
  return true;
}
static_assert(in_order(kReqs) && in_order(kResps) && in_order(kInds), "message tables out of id order");

const bxp_idl_service_object kNas = {
    BXP_IDL_LIB_VERSION, NAS_V01_IDL_MAJOR_VERS, NAS_SERVICE_ID_V01, NAS_V01_MAX_MSG_LEN,
    {count(sizeof kReqs / sizeof kReqs[0]), count(sizeof kResps / sizeof kResps[0]), count(sizeof kInds / sizeof kInds[0])},
    {kReqs, kResps, kInds}, &kTypeTable, NAS_V01_IDL_MINOR_VERS, nullptr};

}  // namespace

extern "C" const bxp_idl_service_object *nas_get_service_object_v01(void) { return &kNas; }
