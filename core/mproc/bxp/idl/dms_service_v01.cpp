// Element tables of the device-management service (data only).
#include <cstddef>

#include "dms_service_v01.h"
#include "idl_elems.h"

namespace {

using namespace bxp_idl_elems;

using Req = dms_get_device_identity_req_msg_v01;
using Resp = dms_get_device_identity_resp_msg_v01;
using Ind = dms_event_report_ind_msg_v01;

constexpr uint8_t kIdentityReq[] = {
    IDL_OPT_LAST(Req, fields_valid, fields, 0x10), IDL_U32(Req, fields),
};

constexpr uint8_t kIdentityResp[] = {
    IDL_RESULT(Resp, resp),
    IDL_OPT(Resp, manufacturer_valid, manufacturer, 0x10), IDL_STR(Resp, manufacturer, DMS_MANUFACTURER_MAX_V01),
    IDL_OPT(Resp, model_valid, model, 0x11), IDL_STR(Resp, model, DMS_MODEL_MAX_V01),
    IDL_OPT(Resp, revision_valid, revision, 0x12), IDL_STR(Resp, revision, DMS_REVISION_MAX_V01),
    IDL_OPT_LAST(Resp, imei_valid, imei, 0x13), IDL_STR(Resp, imei, DMS_IMEI_MAX_V01),
};

constexpr uint8_t kEventReportInd[] = {IDL_TLV_LAST(0x01), IDL_U32(Ind, event)};

using Result = dms_result_resp_msg_v01;
constexpr uint8_t kResultResp[] = {IDL_RESULT_LAST(Result, resp)};

using Mfr = dms_get_device_mfr_resp_msg_v01;
constexpr uint8_t kMfrResp[] = {IDL_TLV(0x01), IDL_STR(Mfr, device_manufacturer, 128), IDL_RESULT_LAST(Mfr, resp)};

using Model = dms_get_device_model_id_resp_msg_v01;
using Rev = dms_get_device_rev_id_resp_msg_v01;
using Msisdn = dms_get_msisdn_resp_msg_v01;
using Serial = dms_get_device_serial_numbers_resp_msg_v01;
using Sw = dms_get_sw_version_resp_msg_v01;
using IndReg = dms_indication_register_req_msg_v01;
using PsmGet = dms_get_psm_config_resp_msg_v01;
using PsmCfg = dms_psm_config_msg_v01;
using PsmStatus = dms_psm_status_ind_msg_v01;
using PsmReady = dms_set_psm_ready_req_msg_v01;
using CapReq = dms_get_capability_req_msg_v01;
using CapResp = dms_get_capability_resp_msg_v01;

constexpr uint8_t kModelResp[] = {IDL_TLV(0x01), IDL_STR(Model, device_model_id, 256), IDL_RESULT_LAST(Model, resp)};
constexpr uint8_t kRevResp[] = {
    IDL_TLV(0x01), IDL_STR(Rev, device_rev_id, 256), IDL_RESULT(Rev, resp),
    IDL_OPT(Rev, boot_code_rev_valid, boot_code_rev, 0x10), IDL_STR(Rev, boot_code_rev, 255),
    IDL_OPT_LAST(Rev, pri_rev_valid, pri_rev, 0x11), IDL_STR(Rev, pri_rev, 16),
};
constexpr uint8_t kMsisdnResp[] = {
    IDL_TLV(0x01), IDL_STR(Msisdn, voice_number, 32), IDL_RESULT(Msisdn, resp),
    IDL_OPT(Msisdn, mobile_id_number_valid, mobile_id_number, 0x10), IDL_STR(Msisdn, mobile_id_number, 32),
    IDL_OPT_LAST(Msisdn, imsi_valid, imsi, 0x11), IDL_STR(Msisdn, imsi, 32),
};
constexpr uint8_t kSerialResp[] = {
    IDL_RESULT(Serial, resp),
    IDL_OPT(Serial, esn_valid, esn, 0x10), IDL_STR(Serial, esn, 32),
    IDL_OPT(Serial, imei_valid, imei, 0x11), IDL_STR(Serial, imei, 32),
    IDL_OPT(Serial, meid_valid, meid, 0x12), IDL_STR(Serial, meid, 32),
    IDL_OPT(Serial, imeisv_svn_valid, imeisv_svn, 0x13), IDL_STR(Serial, imeisv_svn, 255),
    IDL_OPT(Serial, factory_imei_valid, factory_imei, 0x14), IDL_STR(Serial, factory_imei, 32),
    IDL_OPT(Serial, tid_valid, tid, 0x15), IDL_STR(Serial, tid, 34),
    IDL_OPT_LAST(Serial, smss_valid, smss, 0x16), IDL_STR(Serial, smss, 8),
};
using Version = dms_version_entry_v01;
using ModeResp = dms_get_operating_mode_resp_msg_v01;
using ModeReq = dms_set_operating_mode_req_msg_v01;
using SwitchReq = dms_set_switch_req_msg_v01;
using PairResp = dms_get_value_pair_resp_msg_v01;
enum : uint8_t { kTVersion = 1 };
constexpr uint8_t kVersionType[] = {
    IDL_M32(Version, kind),
    (uint8_t)(BXP_IDL_STRING | BXP_IDL_FLAGS_VARIABLE_LEN | BXP_IDL_FLAGS_IS_ARRAY | BXP_IDL_FLAGS_SZ_IS_16),
    (uint8_t)offsetof(Version, text), IDL_LO(DMS_VERSION_TEXT_MAX_V01), IDL_HI(DMS_VERSION_TEXT_MAX_V01),
    BXP_IDL_AGGREGATE_END,
};
constexpr bxp_idl_type_table_entry kDmsTypes[] = {kTypes[0], {sizeof(Version), kVersionType}};
constexpr uint8_t kSwResp[] = {
    IDL_TLV(0x01), IDL_STR(Sw, sw_version, 32), IDL_RESULT(Sw, resp),
    IDL_OPT(Sw, versions_valid, versions, 0x10),
    IDL_VAGG(Sw, versions_len, versions, DMS_VERSION_ENTRIES_MAX_V01, kTVersion),
    IDL_OPT(Sw, variant_valid, variant, 0x12), IDL_STR(Sw, variant, 128),
    IDL_OPT_LAST(Sw, extended_valid, extended, 0x13), IDL_STR(Sw, extended, DMS_EXTENDED_VERSION_MAX_V01),
};
constexpr uint8_t kModeResp[] = {IDL_TLV(0x01), IDL_U32(ModeResp, operating_mode), IDL_RESULT_LAST(ModeResp, resp)};
constexpr uint8_t kModeReq[] = {IDL_TLV_LAST(0x01), IDL_U32(ModeReq, operating_mode)};
constexpr uint8_t kSwitchReq[] = {IDL_TLV_LAST(0x01), IDL_U32(SwitchReq, value)};
constexpr uint8_t kPairResp[] = {
    IDL_RESULT(PairResp, resp),
    IDL_OPT(PairResp, first_valid, first, 0x10), IDL_U32(PairResp, first),
    IDL_OPT_LAST(PairResp, second_valid, second, 0x11), IDL_U32(PairResp, second),
};
constexpr uint8_t kIndRegReq[] = {
    IDL_OPT(IndReg, report_psm_status_valid, report_psm_status, 0x10), IDL_U8(IndReg, report_psm_status),
    IDL_OPT(IndReg, report_psm_cfg_change_valid, report_psm_cfg_change, 0x11), IDL_U8(IndReg, report_psm_cfg_change),
    IDL_OPT(IndReg, report_12_valid, report_12, 0x12), IDL_U8(IndReg, report_12),
    IDL_OPT(IndReg, report_13_valid, report_13, 0x13), IDL_U8(IndReg, report_13),
    IDL_OPT(IndReg, report_14_valid, report_14, 0x14), IDL_U8(IndReg, report_14),
    IDL_OPT_LAST(IndReg, report_15_valid, report_15, 0x15), IDL_U8(IndReg, report_15),
};
constexpr uint8_t kPsmGetResp[] = {
    IDL_RESULT(PsmGet, resp),
    IDL_OPT(PsmGet, psm_enabled_valid, psm_enabled, 0x10), IDL_U8(PsmGet, psm_enabled),
    IDL_OPT(PsmGet, duration_threshold_valid, duration_threshold, 0x11), IDL_U32(PsmGet, duration_threshold),
    IDL_OPT(PsmGet, duration_due_to_oos_valid, duration_due_to_oos, 0x12), IDL_U32(PsmGet, duration_due_to_oos),
    IDL_OPT(PsmGet, randomization_window_valid, randomization_window, 0x13), IDL_U32(PsmGet, randomization_window),
    IDL_OPT(PsmGet, active_timer_valid, active_timer, 0x14), IDL_U32(PsmGet, active_timer),
    IDL_OPT(PsmGet, periodic_update_timer_valid, periodic_update_timer, 0x15),
    IDL_U32(PsmGet, periodic_update_timer),
    IDL_OPT_LAST(PsmGet, early_wakeup_time_valid, early_wakeup_time, 0x16), IDL_U32(PsmGet, early_wakeup_time),
};
constexpr uint8_t kPsmCfg[] = {
    IDL_OPT(PsmCfg, psm_enabled_valid, psm_enabled, 0x10), IDL_U8(PsmCfg, psm_enabled),
    IDL_OPT(PsmCfg, active_timer_valid, active_timer, 0x11), IDL_U32(PsmCfg, active_timer),
    IDL_OPT_LAST(PsmCfg, periodic_update_timer_valid, periodic_update_timer, 0x12),
    IDL_U32(PsmCfg, periodic_update_timer),
};
constexpr uint8_t kPsmStatusInd[] = {
    IDL_TLV(0x01), IDL_U32(PsmStatus, psm_status),
    IDL_OPT(PsmStatus, reject_reason_valid, reject_reason, 0x10), IDL_U32(PsmStatus, reject_reason),
    IDL_OPT(PsmStatus, periodic_update_timer_valid, periodic_update_timer, 0x11),
    IDL_U32(PsmStatus, periodic_update_timer),
    IDL_OPT_LAST(PsmStatus, timer_12_valid, timer_12, 0x12), IDL_U32(PsmStatus, timer_12),
};

constexpr uint8_t kPsmReadyReq[] = {
    IDL_OPT(PsmReady, psm_time_valid, psm_time, 0x10), IDL_U32(PsmReady, psm_time),
    IDL_OPT_LAST(PsmReady, status_valid, status, 0x11), IDL_U8(PsmReady, status),
};
constexpr uint8_t kCapReq[] = {IDL_OPT_LAST(CapReq, selector_valid, selector, 0x10), IDL_U32(CapReq, selector)};
constexpr uint8_t kCapResp[] = {
    IDL_RESULT(CapResp, resp),
    IDL_OPT_LAST(CapResp, version_valid, version, 0x10), IDL_U32(CapResp, version),
};

// Message table: index = the entry's position.
enum : uint16_t {
  kMIdentityReq, kMIdentityResp, kMEventInd, kMEmpty, kMResult, kMMfr, kMModel, kMRev, kMMsisdn, kMSerial, kMSw,
  kMIndReg, kMPsmGet, kMPsmCfg, kMPsmStatus, kMPsmReady, kMCapReq, kMCapResp, kMModeResp, kMModeReq, kMSwitchReq,
  kMPairResp,
};
constexpr bxp_idl_message_table_entry kMessages[] = {
    {sizeof(Req), kIdentityReq},     {sizeof(Resp), kIdentityResp},   {sizeof(Ind), kEventReportInd},
    {sizeof(dms_empty_req_msg_v01), nullptr}, {sizeof(Result), kResultResp}, {sizeof(Mfr), kMfrResp},
    {sizeof(Model), kModelResp},     {sizeof(Rev), kRevResp},         {sizeof(Msisdn), kMsisdnResp},
    {sizeof(Serial), kSerialResp},   {sizeof(Sw), kSwResp},           {sizeof(IndReg), kIndRegReq},
    {sizeof(PsmGet), kPsmGetResp},   {sizeof(PsmCfg), kPsmCfg},       {sizeof(PsmStatus), kPsmStatusInd},
    {sizeof(PsmReady), kPsmReadyReq}, {sizeof(CapReq), kCapReq},      {sizeof(CapResp), kCapResp},
    {sizeof(ModeResp), kModeResp},   {sizeof(ModeReq), kModeReq},     {sizeof(SwitchReq), kSwitchReq},
    {sizeof(PairResp), kPairResp},
};

extern const bxp_idl_type_table_object kTypeTable;
const bxp_idl_type_table_object *const kReferenced[] = {&kTypeTable};
const bxp_idl_type_table_object kTypeTable = {sizeof kDmsTypes / sizeof kDmsTypes[0], sizeof kMessages / sizeof kMessages[0], 1, kDmsTypes, kMessages,
                                              kReferenced, nullptr};

constexpr uint16_t kIdentityRespMax = kResultTlv + tlv_str(DMS_MANUFACTURER_MAX_V01) + tlv_str(DMS_MODEL_MAX_V01) +
                                      tlv_str(DMS_REVISION_MAX_V01) + tlv_str(DMS_IMEI_MAX_V01);

// Each table sorted by message id (looked up by halving).
constexpr bxp_idl_service_message_table_entry kReqs[] = {
    {DMS_INDICATION_REGISTER_REQ_V01, kMIndReg, 6 * tlv_u8()},
    {DMS_GET_DEVICE_IDENTITY_REQ_V01, kMIdentityReq, tlv_u32()},
    {DMS_GET_DEVICE_MFR_REQ_V01, kMEmpty, 0},
    {DMS_GET_DEVICE_MODEL_ID_REQ_V01, kMEmpty, 0},
    {DMS_GET_DEVICE_REV_ID_REQ_V01, kMEmpty, 0},
    {DMS_GET_MSISDN_REQ_V01, kMEmpty, 0},
    {DMS_GET_DEVICE_SERIAL_NUMBERS_REQ_V01, kMEmpty, 0},
    {DMS_GET_OPERATING_MODE_REQ_V01, kMEmpty, 0},
    {DMS_SET_OPERATING_MODE_REQ_V01, kMModeReq, tlv_u32()},
    {DMS_GET_SW_VERSION_REQ_V01, kMEmpty, 0},
    {DMS_GET_PSM_CONFIG_REQ_V01, kMEmpty, 0},
    {DMS_SET_PSM_READY_REQ_V01, kMPsmReady, tlv_u32() + tlv_u8()},
    {DMS_SET_PSM_CONFIG_REQ_V01, kMPsmCfg, tlv_u8() + 2 * tlv_u32()},
    {DMS_GET_CAPABILITY_REQ_V01, kMCapReq, tlv_u32()},
    {DMS_SET_SWITCH_REQ_V01, kMSwitchReq, tlv_u32()},
    {DMS_GET_VALUE_PAIR_REQ_V01, kMEmpty, 0},
};
constexpr bxp_idl_service_message_table_entry kResps[] = {
    {DMS_INDICATION_REGISTER_REQ_V01, kMResult, kResultTlv},
    {DMS_GET_DEVICE_IDENTITY_RESP_V01, kMIdentityResp, kIdentityRespMax},
    {DMS_GET_DEVICE_MFR_REQ_V01, kMMfr, kResultTlv + tlv_str(128)},
    {DMS_GET_DEVICE_MODEL_ID_REQ_V01, kMModel, kResultTlv + tlv_str(256)},
    {DMS_GET_DEVICE_REV_ID_REQ_V01, kMRev, kResultTlv + tlv_str(256) + tlv_str(255) + tlv_str(16)},
    {DMS_GET_MSISDN_REQ_V01, kMMsisdn, kResultTlv + 3 * tlv_str(32)},
    {DMS_GET_DEVICE_SERIAL_NUMBERS_REQ_V01, kMSerial, kResultTlv + 3 * tlv_str(32) + tlv_str(255)},
    {DMS_GET_OPERATING_MODE_REQ_V01, kMModeResp, kResultTlv + tlv_u32()},
    {DMS_SET_OPERATING_MODE_REQ_V01, kMResult, kResultTlv},
    {DMS_GET_SW_VERSION_REQ_V01, kMSw,
     kResultTlv + tlv_str(32) + tlv_vbytes(DMS_VERSION_ENTRIES_MAX_V01 * (4 + 2 + DMS_VERSION_TEXT_MAX_V01)) +
         tlv_str(128) + tlv_str(DMS_EXTENDED_VERSION_MAX_V01)},
    {DMS_GET_PSM_CONFIG_REQ_V01, kMPsmGet, kResultTlv + tlv_u8() + 6 * tlv_u32()},
    {DMS_SET_PSM_READY_REQ_V01, kMResult, kResultTlv},
    {DMS_SET_PSM_CONFIG_REQ_V01, kMResult, kResultTlv},
    {DMS_GET_CAPABILITY_REQ_V01, kMCapResp, kResultTlv + tlv_u32()},
    {DMS_SET_SWITCH_REQ_V01, kMResult, kResultTlv},
    {DMS_GET_VALUE_PAIR_REQ_V01, kMPairResp, kResultTlv + 2 * tlv_u32()},
};
constexpr bxp_idl_service_message_table_entry kInds[] = {
    {DMS_EVENT_REPORT_IND_V01, kMEventInd, tlv_u32()},
    {DMS_PSM_STATUS_IND_V01, kMPsmStatus, 4 * tlv_u32()},
    {DMS_PSM_CFG_CHANGE_IND_V01, kMPsmCfg, tlv_u8() + 2 * tlv_u32()},
};

constexpr uint16_t count(size_t n) { return (uint16_t)n; }

const bxp_idl_service_object kDms = {
    BXP_IDL_LIB_VERSION, DMS_V01_IDL_MAJOR_VERS, DMS_SERVICE_ID_V01, DMS_V01_MAX_MSG_LEN,
    {count(sizeof kReqs / sizeof kReqs[0]), count(sizeof kResps / sizeof kResps[0]), count(sizeof kInds / sizeof kInds[0])},
    {kReqs, kResps, kInds}, &kTypeTable, DMS_V01_IDL_MINOR_VERS, nullptr};

}  // namespace

extern "C" const bxp_idl_service_object *dms_get_service_object_v01(void) { return &kDms; }
