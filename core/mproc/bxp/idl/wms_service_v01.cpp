// Element tables of the short-message service (data only).
#include "idl_elems.h"
#include "wms_service_v01.h"

namespace {

using namespace bxp_idl_elems;
using SendReq = wms_raw_send_req_msg_v01;
using SendResp = wms_raw_send_resp_msg_v01;

constexpr uint8_t kSendReq[] = {
    IDL_TLV(0x01), IDL_U32(SendReq, format),
    IDL_TLV(0x02), IDL_VBYTES(SendReq, pdu_len, pdu, WMS_PDU_MAX_V01),
    IDL_OPT_LAST(SendReq, option_valid, option, 0x10), IDL_U8(SendReq, option),
};
constexpr uint8_t kSendResp[] = {
    IDL_RESULT(SendResp, resp),
    IDL_OPT(SendResp, message_id_valid, message_id, 0x10), IDL_U16(SendResp, message_id),
    IDL_OPT_LAST(SendResp, cause_valid, cause, 0x11), IDL_U16(SendResp, cause),
};
using Event = wms_event_report_ind_msg_v01;
constexpr uint8_t kEventInd[] = {
    IDL_OPT(Event, storage_type_valid, storage_type, 0x10), IDL_U8(Event, storage_type),
    IDL_OPT(Event, storage_index_valid, storage_index, 0x11), IDL_U32(Event, storage_index),
    IDL_OPT(Event, ack_indicator_valid, ack_indicator, 0x12), IDL_U8(Event, ack_indicator),
    IDL_OPT(Event, transaction_id_valid, transaction_id, 0x13), IDL_U32(Event, transaction_id),
    IDL_OPT(Event, route_format_valid, route_format, 0x14), IDL_U8(Event, route_format),
    IDL_OPT_LAST(Event, route_data_valid, route_data, 0x15),
    IDL_VBYTES(Event, route_data_len, route_data, WMS_ROUTE_DATA_MAX_V01),
};
using ReportReq = wms_set_event_report_req_msg_v01;
constexpr uint8_t kReportReq[] = {
    IDL_OPT_LAST(ReportReq, report_mt_message_valid, report_mt_message, 0x10), IDL_U8(ReportReq, report_mt_message),
};
constexpr uint8_t kResult[] = {IDL_RESULT_LAST(wms_result_resp_msg_v01, resp)};

using Entry = wms_list_entry_v01;
using Route = wms_route_v01;
enum : uint8_t { kTEntry = 1, kTRoute };
constexpr uint8_t kEntryType[] = {IDL_M32(Entry, index), IDL_M32(Entry, tag), BXP_IDL_AGGREGATE_END};
constexpr uint8_t kRouteType[] = {IDL_M32(Route, w[0]), IDL_M32(Route, w[1]), IDL_M32(Route, w[2]),
                                  IDL_M32(Route, w[3]), BXP_IDL_AGGREGATE_END};
constexpr bxp_idl_type_table_entry kWmsTypes[] = {kTypes[0], {sizeof(Entry), kEntryType}, {sizeof(Route), kRouteType}};

using WriteReq = wms_raw_write_req_msg_v01;
using WriteResp = wms_raw_write_resp_msg_v01;
constexpr uint8_t kWriteReq[] = {
    IDL_TLV(0x01), IDL_U32(WriteReq, storage_type),
    IDL_TLV(0x02), IDL_U32(WriteReq, format),
    IDL_TLV(0x03), IDL_VBYTES(WriteReq, pdu_len, pdu, WMS_PDU_MAX_V01),
    IDL_OPT_LAST(WriteReq, tag_valid, tag, 0x10), IDL_U32(WriteReq, tag),
};
constexpr uint8_t kWriteResp[] = {IDL_RESULT(WriteResp, resp), IDL_TLV_LAST(0x01), IDL_U32(WriteResp, storage_index)};
using ReadReq = wms_raw_read_req_msg_v01;
using ReadResp = wms_raw_read_resp_msg_v01;
constexpr uint8_t kReadReq[] = {
    IDL_TLV(0x01), IDL_U32(ReadReq, storage_type),
    IDL_TLV(0x02), IDL_U32(ReadReq, storage_index),
    IDL_OPT(ReadReq, mode_valid, mode, 0x10), IDL_U32(ReadReq, mode),
    IDL_OPT_LAST(ReadReq, flag_valid, flag, 0x11), IDL_U8(ReadReq, flag),
};
constexpr uint8_t kReadResp[] = {
    IDL_RESULT(ReadResp, resp),
    IDL_TLV(0x01), IDL_U32(ReadResp, tag),
    IDL_TLV(0x03), IDL_U32(ReadResp, format),
    IDL_TLV_LAST(0x04), IDL_VBYTES(ReadResp, pdu_len, pdu, WMS_PDU_MAX_V01),
};
using DeleteReq = wms_delete_req_msg_v01;
constexpr uint8_t kDeleteReq[] = {
    IDL_TLV(0x01), IDL_U32(DeleteReq, storage_type),
    IDL_OPT(DeleteReq, index_valid, index, 0x10), IDL_U32(DeleteReq, index),
    IDL_OPT(DeleteReq, tag_valid, tag, 0x11), IDL_U32(DeleteReq, tag),
    IDL_OPT_LAST(DeleteReq, mode_valid, mode, 0x12), IDL_U32(DeleteReq, mode),
};
using ListReq = wms_list_req_msg_v01;
using ListResp = wms_list_resp_msg_v01;
constexpr uint8_t kListReq[] = {
    IDL_TLV(0x01), IDL_U32(ListReq, storage_type),
    IDL_OPT(ListReq, tag_valid, tag, 0x10), IDL_U32(ListReq, tag),
    IDL_OPT_LAST(ListReq, mode_valid, mode, 0x11), IDL_U32(ListReq, mode),
};
constexpr uint8_t kListResp[] = {
    IDL_RESULT(ListResp, resp), IDL_TLV_LAST(0x01),
    IDL_VAGG(ListResp, entries_len, entries, WMS_LIST_MAX_V01, kTEntry),
};
using Routes = wms_routes_msg_v01;
using RoutesResp = wms_get_routes_resp_msg_v01;
constexpr uint8_t kRoutes[] = {
    IDL_TLV(0x01), IDL_VAGG(Routes, routes_len, routes, WMS_ROUTES_MAX_V01, kTRoute),
    IDL_OPT_LAST(Routes, transfer_valid, transfer, 0x10), IDL_U8(Routes, transfer),
};
constexpr uint8_t kRoutesResp[] = {
    IDL_RESULT(RoutesResp, resp),
    IDL_TLV(0x01), IDL_VAGG(RoutesResp, r.routes_len, r.routes, WMS_ROUTES_MAX_V01, kTRoute),
    IDL_OPT_LAST(RoutesResp, r.transfer_valid, r.transfer, 0x10), IDL_U8(RoutesResp, r.transfer),
};
using SmscReq = wms_get_smsc_req_msg_v01;
using SmscResp = wms_get_smsc_resp_msg_v01;
using SetSmsc = wms_set_smsc_req_msg_v01;
constexpr uint8_t kSmscReq[] = {IDL_OPT_LAST(SmscReq, which_valid, which, 0x10), IDL_U8(SmscReq, which)};
constexpr uint8_t kSmscResp[] = {
    IDL_RESULT(SmscResp, resp),
    IDL_TLV(0x01), IDL_STR(SmscResp, type, WMS_SMSC_TYPE_MAX_V01),
    IDL_TLV_LAST(0x03), IDL_STR(SmscResp, digits, WMS_SMSC_DIGITS_MAX_V01),
};
constexpr uint8_t kSetSmsc[] = {
    IDL_TLV(0x01), IDL_STR(SetSmsc, digits, WMS_SMSC_DIGITS_MAX_V01),
    IDL_OPT(SetSmsc, type_valid, type, 0x10), IDL_STR(SetSmsc, type, WMS_SMSC_TYPE_MAX_V01),
    IDL_OPT_LAST(SetSmsc, which_valid, which, 0x11), IDL_U8(SetSmsc, which),
};
using SettingReq = wms_setting_req_msg_v01;
using SettingResp = wms_setting_resp_msg_v01;
constexpr uint8_t kSettingReq[] = {
    IDL_TLV(0x01), IDL_U32(SettingReq, word1),
    IDL_TLV(0x02), IDL_U32(SettingReq, word2),
    IDL_TLV(0x03), IDL_U8(SettingReq, byte1),
    IDL_OPT(SettingReq, opt1_valid, opt1, 0x10), IDL_U32(SettingReq, opt1),
    IDL_OPT(SettingReq, opt2_valid, opt2, 0x11), IDL_U32(SettingReq, opt2),
    IDL_OPT_LAST(SettingReq, opt3_valid, opt3, 0x12), IDL_U8(SettingReq, opt3),
};
constexpr uint8_t kSettingResp[] = {
    IDL_RESULT(SettingResp, resp),
    IDL_OPT_LAST(SettingResp, value_valid, value, 0x10), IDL_U32(SettingResp, value),
};

enum : uint16_t {
  kMSendReq, kMSendResp, kMEventInd, kMReportReq, kMResult, kMWriteReq, kMWriteResp, kMReadReq, kMReadResp,
  kMDeleteReq, kMListReq, kMListResp, kMRoutes, kMRoutesResp, kMEmpty, kMSmscReq, kMSmscResp, kMSetSmsc,
  kMSettingReq, kMSettingResp,
};
constexpr bxp_idl_message_table_entry kMessages[] = {
    {sizeof(SendReq), kSendReq},
    {sizeof(SendResp), kSendResp},
    {sizeof(Event), kEventInd},
    {sizeof(ReportReq), kReportReq},
    {sizeof(wms_result_resp_msg_v01), kResult},
    {sizeof(WriteReq), kWriteReq},
    {sizeof(WriteResp), kWriteResp},
    {sizeof(ReadReq), kReadReq},
    {sizeof(ReadResp), kReadResp},
    {sizeof(DeleteReq), kDeleteReq},
    {sizeof(ListReq), kListReq},
    {sizeof(ListResp), kListResp},
    {sizeof(Routes), kRoutes},
    {sizeof(RoutesResp), kRoutesResp},
    {sizeof(wms_empty_req_msg_v01), nullptr},
    {sizeof(SmscReq), kSmscReq},
    {sizeof(SmscResp), kSmscResp},
    {sizeof(SetSmsc), kSetSmsc},
    {sizeof(SettingReq), kSettingReq},
    {sizeof(SettingResp), kSettingResp},
};

extern const bxp_idl_type_table_object kTypeTable;
const bxp_idl_type_table_object *const kReferenced[] = {&kTypeTable};
const bxp_idl_type_table_object kTypeTable = {sizeof kWmsTypes / sizeof kWmsTypes[0],
                                              sizeof kMessages / sizeof kMessages[0], 1, kWmsTypes, kMessages,
                                              kReferenced, nullptr};

constexpr uint16_t kPdu = (uint16_t)(3 + 2 + WMS_PDU_MAX_V01);
constexpr uint16_t kRoutesBytes = (uint16_t)(tlv_vbytes(WMS_ROUTES_MAX_V01 * 16) + tlv_u8());
// Each table sorted by message id (looked up by halving).
constexpr bxp_idl_service_message_table_entry kReqs[] = {
    {WMS_SET_EVENT_REPORT_REQ_V01, kMReportReq, tlv_u8()},
    {WMS_RAW_SEND_REQ_V01, kMSendReq, (uint16_t)(tlv_u32() + kPdu + tlv_u8())},
    {WMS_RAW_WRITE_REQ_V01, kMWriteReq, (uint16_t)(3 * tlv_u32() + kPdu)},
    {WMS_RAW_READ_REQ_V01, kMReadReq, (uint16_t)(3 * tlv_u32() + tlv_u8())},
    {WMS_DELETE_REQ_V01, kMDeleteReq, (uint16_t)(4 * tlv_u32())},
    {WMS_LIST_MESSAGES_REQ_V01, kMListReq, (uint16_t)(3 * tlv_u32())},
    {WMS_SET_ROUTES_REQ_V01, kMRoutes, kRoutesBytes},
    {WMS_GET_ROUTES_REQ_V01, kMEmpty, 0},
    {WMS_GET_SMSC_ADDRESS_REQ_V01, kMSmscReq, tlv_u8()},
    {WMS_SET_SMSC_ADDRESS_REQ_V01, kMSetSmsc,
     (uint16_t)(tlv_str(WMS_SMSC_DIGITS_MAX_V01) + tlv_str(WMS_SMSC_TYPE_MAX_V01) + tlv_u8())},
    {WMS_SETTING_REQ_V01, kMSettingReq, (uint16_t)(4 * tlv_u32() + 2 * tlv_u8())},
};
constexpr bxp_idl_service_message_table_entry kResps[] = {
    {WMS_SET_EVENT_REPORT_REQ_V01, kMResult, kResultTlv},
    {WMS_RAW_SEND_REQ_V01, kMSendResp, (uint16_t)(kResultTlv + 2 * (3 + 2))},
    {WMS_RAW_WRITE_REQ_V01, kMWriteResp, (uint16_t)(kResultTlv + tlv_u32())},
    {WMS_RAW_READ_REQ_V01, kMReadResp, (uint16_t)(kResultTlv + 2 * tlv_u32() + kPdu)},
    {WMS_DELETE_REQ_V01, kMResult, kResultTlv},
    {WMS_LIST_MESSAGES_REQ_V01, kMListResp, (uint16_t)(kResultTlv + tlv_vbytes(WMS_LIST_MAX_V01 * 8))},
    {WMS_SET_ROUTES_REQ_V01, kMResult, kResultTlv},
    {WMS_GET_ROUTES_REQ_V01, kMRoutesResp, (uint16_t)(kResultTlv + kRoutesBytes)},
    {WMS_GET_SMSC_ADDRESS_REQ_V01, kMSmscResp,
     (uint16_t)(kResultTlv + tlv_str(WMS_SMSC_TYPE_MAX_V01) + tlv_str(WMS_SMSC_DIGITS_MAX_V01))},
    {WMS_SET_SMSC_ADDRESS_REQ_V01, kMResult, kResultTlv},
    {WMS_SETTING_REQ_V01, kMSettingResp, (uint16_t)(kResultTlv + tlv_u32())},
};
constexpr bxp_idl_service_message_table_entry kInds[] = {
    {WMS_EVENT_REPORT_IND_V01, kMEventInd,
     (uint16_t)(3 * tlv_u8() + 2 * tlv_u32() + tlv_vbytes(WMS_ROUTE_DATA_MAX_V01))},
};

const bxp_idl_service_object kWms = {
    BXP_IDL_LIB_VERSION, WMS_V01_IDL_MAJOR_VERS, WMS_SERVICE_ID_V01, 2100,
    {(uint16_t)(sizeof kReqs / sizeof kReqs[0]), (uint16_t)(sizeof kResps / sizeof kResps[0]),
     (uint16_t)(sizeof kInds / sizeof kInds[0])},
    {kReqs, kResps, kInds}, &kTypeTable, WMS_V01_IDL_MINOR_VERS, nullptr};

}  // namespace

extern "C" const bxp_idl_service_object *wms_get_service_object_v01(void) { return &kWms; }
