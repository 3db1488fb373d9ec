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
enum : uint16_t { kMSendReq, kMSendResp, kMEventInd, kMReportReq, kMResult };
constexpr bxp_idl_message_table_entry kMessages[] = {
    {sizeof(SendReq), kSendReq},
    {sizeof(SendResp), kSendResp},
    {sizeof(Event), kEventInd},
    {sizeof(ReportReq), kReportReq},
    {sizeof(wms_result_resp_msg_v01), kResult},
};

extern const bxp_idl_type_table_object kTypeTable;
const bxp_idl_type_table_object *const kReferenced[] = {&kTypeTable};
const bxp_idl_type_table_object kTypeTable = {sizeof kTypes / sizeof kTypes[0],
                                              sizeof kMessages / sizeof kMessages[0], 1, kTypes, kMessages,
                                              kReferenced, nullptr};

constexpr uint16_t kPdu = (uint16_t)(3 + 2 + WMS_PDU_MAX_V01);
constexpr bxp_idl_service_message_table_entry kReqs[] = {
    {WMS_SET_EVENT_REPORT_REQ_V01, kMReportReq, tlv_u8()},
    {WMS_RAW_SEND_REQ_V01, kMSendReq, (uint16_t)(tlv_u32() + kPdu + tlv_u8())},
};
constexpr bxp_idl_service_message_table_entry kResps[] = {
    {WMS_SET_EVENT_REPORT_REQ_V01, kMResult, kResultTlv},
    {WMS_RAW_SEND_REQ_V01, kMSendResp, (uint16_t)(kResultTlv + 2 * (3 + 2))},
};
constexpr bxp_idl_service_message_table_entry kInds[] = {
    {WMS_EVENT_REPORT_IND_V01, kMEventInd,
     (uint16_t)(3 * tlv_u8() + 2 * tlv_u32() + tlv_vbytes(WMS_ROUTE_DATA_MAX_V01))},
};

const bxp_idl_service_object kWms = {
    BXP_IDL_LIB_VERSION, WMS_V01_IDL_MAJOR_VERS, WMS_SERVICE_ID_V01, 600,
    {(uint16_t)(sizeof kReqs / sizeof kReqs[0]), (uint16_t)(sizeof kResps / sizeof kResps[0]),
     (uint16_t)(sizeof kInds / sizeof kInds[0])},
    {kReqs, kResps, kInds}, &kTypeTable, WMS_V01_IDL_MINOR_VERS, nullptr};

}  // namespace

extern "C" const bxp_idl_service_object *wms_get_service_object_v01(void) { return &kWms; }
