// Element tables of the short-message service (data only).
#include "idl_elems.h"
#include "wms_service_v01.h"

namespace {

using namespace bxp_idl_elems;
using SendReq = wms_raw_send_req_msg_v01;
using SendResp = wms_raw_send_resp_msg_v01;

constexpr uint8_t kSendReq[] = {
    IDL_TLV(0x01), IDL_U32(SendReq, format),
    IDL_TLV(0x02), IDL_VBYTES(SendReq, pdu_len, pdu, WMS_SEND_PDU_MAX_V01),
    IDL_OPT(SendReq, option_valid, option, 0x10), IDL_U8(SendReq, option),
    IDL_OPT_LAST(SendReq, retry_valid, retry, 0x11), IDL_U8(SendReq, retry),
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
    IDL_OPT(Event, route_data_valid, route_data, 0x15),
    IDL_VBYTES(Event, route_data_len, route_data, WMS_ROUTE_DATA_MAX_V01),
    IDL_OPT(Event, mode_valid, mode, 0x16), IDL_U32(Event, mode),
    IDL_OPT_LAST(Event, on_ims_valid, on_ims, 0x17), IDL_U8(Event, on_ims),
};
using ReportReq = wms_set_event_report_req_msg_v01;
constexpr uint8_t kReportReq[] = {
    IDL_OPT(ReportReq, report_mt_message_valid, report_mt_message, 0x10), IDL_U8(ReportReq, report_mt_message),
    IDL_OPT(ReportReq, report_call_control_valid, report_call_control, 0x11),
    IDL_U8(ReportReq, report_call_control),
    IDL_OPT_LAST(ReportReq, report_mwi_valid, report_mwi, 0x12), IDL_U8(ReportReq, report_mwi),
};
using WordInd = wms_word_ind_msg_v01;
constexpr uint8_t kWordInd[] = {
    IDL_TLV(0x01), IDL_U32(WordInd, value),
    IDL_OPT_LAST(WordInd, extra_valid, extra, 0x10), IDL_U32(WordInd, extra),
};
using IndReg = wms_indication_register_req_msg_v01;
constexpr uint8_t kIndReg[] = {
    IDL_OPT(IndReg, transport_layer_valid, transport_layer, 0x10), IDL_U8(IndReg, transport_layer),
    IDL_OPT(IndReg, transport_nw_reg_valid, transport_nw_reg, 0x11), IDL_U8(IndReg, transport_nw_reg),
    IDL_OPT(IndReg, call_status_valid, call_status, 0x12), IDL_U8(IndReg, call_status),
    IDL_OPT(IndReg, service_ready_valid, service_ready, 0x13), IDL_U8(IndReg, service_ready),
    IDL_OPT_LAST(IndReg, memory_full_valid, memory_full, 0x14), IDL_U8(IndReg, memory_full),
};
constexpr uint8_t kResult[] = {IDL_RESULT_LAST(wms_result_resp_msg_v01, resp)};

using Entry = wms_list_entry_v01;
using Route = wms_route_v01;
using Cause = wms_ack_cause_v01;
enum : uint8_t { kTEntry = 1, kTRoute, kTCause };
constexpr uint8_t kEntryType[] = {IDL_M32(Entry, index), IDL_M32(Entry, tag), BXP_IDL_AGGREGATE_END};
constexpr uint8_t kRouteType[] = {IDL_M32(Route, w[0]), IDL_M32(Route, w[1]), IDL_M32(Route, w[2]),
                                  IDL_M32(Route, w[3]), BXP_IDL_AGGREGATE_END};
constexpr uint8_t kCauseType[] = {IDL_M32(Cause, cause1), IDL_M32(Cause, cause2), BXP_IDL_AGGREGATE_END};
constexpr bxp_idl_type_table_entry kWmsTypes[] = {
    kTypes[0], {sizeof(Entry), kEntryType}, {sizeof(Route), kRouteType}, {sizeof(Cause), kCauseType}};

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
using AckReq = wms_send_ack_req_msg_v01;
using AckResp = wms_send_ack_resp_msg_v01;
constexpr uint8_t kAckReq[] = {
    IDL_TLV(0x01), IDL_U32(AckReq, transaction_id),
    IDL_TLV(0x02), IDL_U32(AckReq, message_protocol),
    IDL_TLV(0x03), IDL_U8(AckReq, success),
    IDL_OPT(AckReq, cause_a_valid, cause_a, 0x10), IDL_AGG(AckReq, cause_a, kTCause),
    IDL_OPT(AckReq, cause_b_valid, cause_b, 0x11), IDL_AGG(AckReq, cause_b, kTCause),
    IDL_OPT_LAST(AckReq, retry_valid, retry, 0x12), IDL_U8(AckReq, retry),
};
constexpr uint8_t kAckResp[] = {
    IDL_RESULT(AckResp, resp),
    IDL_OPT_LAST(AckResp, failure_cause_valid, failure_cause, 0x10), IDL_U32(AckResp, failure_cause),
};
using TagReq = wms_modify_tag_req_msg_v01;
constexpr uint8_t kTagReq[] = {
    IDL_TLV(0x01), IDL_U32(TagReq, storage_type),
    IDL_TLV(0x02), IDL_U32(TagReq, storage_index),
    IDL_TLV(0x03), IDL_U32(TagReq, tag),
    IDL_OPT_LAST(TagReq, mode_valid, mode, 0x10), IDL_U32(TagReq, mode),
};
using MaxReq = wms_get_store_max_size_req_msg_v01;
using MaxResp = wms_get_store_max_size_resp_msg_v01;
constexpr uint8_t kMaxReq[] = {
    IDL_TLV(0x01), IDL_U32(MaxReq, storage_type),
    IDL_OPT_LAST(MaxReq, mode_valid, mode, 0x10), IDL_U32(MaxReq, mode),
};
constexpr uint8_t kMaxResp[] = {
    IDL_RESULT(MaxResp, resp),
    IDL_TLV(0x01), IDL_U32(MaxResp, max_size),
    IDL_OPT_LAST(MaxResp, used_valid, used, 0x10), IDL_U32(MaxResp, used),
};
using MemReq = wms_send_from_mem_store_req_msg_v01;
using MemResp = wms_send_from_mem_store_resp_msg_v01;
constexpr uint8_t kMemReq[] = {
    IDL_TLV(0x01), IDL_U32(MemReq, storage_type),
    IDL_TLV(0x02), IDL_U32(MemReq, storage_index),
    IDL_TLV(0x03), IDL_U32(MemReq, mode),
    IDL_OPT_LAST(MemReq, retry_valid, retry, 0x10), IDL_U8(MemReq, retry),
};
constexpr uint8_t kMemResp[] = {
    IDL_RESULT(MemResp, resp),
    IDL_OPT(MemResp, message_id_valid, message_id, 0x10), IDL_U16(MemResp, message_id),
    IDL_OPT_LAST(MemResp, cause_valid, cause, 0x11), IDL_U16(MemResp, cause),
};

enum : uint16_t {
  kMSendReq, kMSendResp, kMEventInd, kMReportReq, kMResult, kMWriteReq, kMWriteResp, kMReadReq, kMReadResp,
  kMDeleteReq, kMListReq, kMListResp, kMRoutes, kMRoutesResp, kMEmpty, kMSmscReq, kMSmscResp, kMSetSmsc,
  kMAckReq, kMAckResp, kMWordInd, kMIndReg, kMTagReq, kMMaxReq, kMMaxResp, kMMemReq, kMMemResp,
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
    {sizeof(AckReq), kAckReq},
    {sizeof(AckResp), kAckResp},
    {sizeof(WordInd), kWordInd},
    {sizeof(IndReg), kIndReg},
    {sizeof(TagReq), kTagReq},
    {sizeof(MaxReq), kMaxReq},
    {sizeof(MaxResp), kMaxResp},
    {sizeof(MemReq), kMemReq},
    {sizeof(MemResp), kMemResp},
};

extern const bxp_idl_type_table_object kTypeTable;
const bxp_idl_type_table_object *const kReferenced[] = {&kTypeTable};
const bxp_idl_type_table_object kTypeTable = {sizeof kWmsTypes / sizeof kWmsTypes[0],
                                              sizeof kMessages / sizeof kMessages[0], 1, kWmsTypes, kMessages,
                                              kReferenced, nullptr};

constexpr uint16_t kPdu = (uint16_t)(3 + 2 + WMS_PDU_MAX_V01);
constexpr uint16_t kSendPdu = (uint16_t)(3 + 2 + WMS_SEND_PDU_MAX_V01);
constexpr uint16_t kCauseTlv = 3 + 8;
constexpr uint16_t kRoutesBytes = (uint16_t)(tlv_vbytes(WMS_ROUTES_MAX_V01 * 16) + tlv_u8());
// Each table sorted by message id (looked up by halving).
constexpr bxp_idl_service_message_table_entry kReqs[] = {
    {WMS_SET_EVENT_REPORT_REQ_V01, kMReportReq, (uint16_t)(3 * tlv_u8())},
    {WMS_RAW_SEND_REQ_V01, kMSendReq, (uint16_t)(tlv_u32() + kSendPdu + 2 * tlv_u8())},
    {WMS_RAW_WRITE_REQ_V01, kMWriteReq, (uint16_t)(3 * tlv_u32() + kPdu)},
    {WMS_RAW_READ_REQ_V01, kMReadReq, (uint16_t)(3 * tlv_u32() + tlv_u8())},
    {WMS_MODIFY_TAG_REQ_V01, kMTagReq, (uint16_t)(4 * tlv_u32())},
    {WMS_DELETE_REQ_V01, kMDeleteReq, (uint16_t)(4 * tlv_u32())},
    {WMS_LIST_MESSAGES_REQ_V01, kMListReq, (uint16_t)(3 * tlv_u32())},
    {WMS_SET_ROUTES_REQ_V01, kMRoutes, kRoutesBytes},
    {WMS_GET_ROUTES_REQ_V01, kMEmpty, 0},
    {WMS_GET_SMSC_ADDRESS_REQ_V01, kMSmscReq, tlv_u8()},
    {WMS_SET_SMSC_ADDRESS_REQ_V01, kMSetSmsc,
     (uint16_t)(tlv_str(WMS_SMSC_DIGITS_MAX_V01) + tlv_str(WMS_SMSC_TYPE_MAX_V01) + tlv_u8())},
    {WMS_GET_STORE_MAX_SIZE_REQ_V01, kMMaxReq, (uint16_t)(2 * tlv_u32())},
    {WMS_SEND_ACK_REQ_V01, kMAckReq, (uint16_t)(2 * tlv_u32() + 2 * tlv_u8() + 2 * kCauseTlv)},
    {WMS_SEND_FROM_MEM_STORE_REQ_V01, kMMemReq, (uint16_t)(3 * tlv_u32() + tlv_u8())},
    {WMS_INDICATION_REGISTER_REQ_V01, kMIndReg, (uint16_t)(5 * tlv_u8())},
};
constexpr bxp_idl_service_message_table_entry kResps[] = {
    {WMS_SET_EVENT_REPORT_REQ_V01, kMResult, kResultTlv},
    {WMS_RAW_SEND_REQ_V01, kMSendResp, (uint16_t)(kResultTlv + 2 * (3 + 2))},
    {WMS_RAW_WRITE_REQ_V01, kMWriteResp, (uint16_t)(kResultTlv + tlv_u32())},
    {WMS_RAW_READ_REQ_V01, kMReadResp, (uint16_t)(kResultTlv + 2 * tlv_u32() + kPdu)},
    {WMS_MODIFY_TAG_REQ_V01, kMResult, kResultTlv},
    {WMS_DELETE_REQ_V01, kMResult, kResultTlv},
    {WMS_LIST_MESSAGES_REQ_V01, kMListResp, (uint16_t)(kResultTlv + tlv_vbytes(WMS_LIST_MAX_V01 * 8))},
    {WMS_SET_ROUTES_REQ_V01, kMResult, kResultTlv},
    {WMS_GET_ROUTES_REQ_V01, kMRoutesResp, (uint16_t)(kResultTlv + kRoutesBytes)},
    {WMS_GET_SMSC_ADDRESS_REQ_V01, kMSmscResp,
     (uint16_t)(kResultTlv + tlv_str(WMS_SMSC_TYPE_MAX_V01) + tlv_str(WMS_SMSC_DIGITS_MAX_V01))},
    {WMS_SET_SMSC_ADDRESS_REQ_V01, kMResult, kResultTlv},
    {WMS_GET_STORE_MAX_SIZE_REQ_V01, kMMaxResp, (uint16_t)(kResultTlv + 2 * tlv_u32())},
    {WMS_SEND_ACK_REQ_V01, kMAckResp, (uint16_t)(kResultTlv + tlv_u32())},
    {WMS_SEND_FROM_MEM_STORE_REQ_V01, kMMemResp, (uint16_t)(kResultTlv + 2 * (3 + 2))},
    {WMS_INDICATION_REGISTER_REQ_V01, kMResult, kResultTlv},
};
constexpr bxp_idl_service_message_table_entry kInds[] = {
    {WMS_EVENT_REPORT_IND_V01, kMEventInd,
     (uint16_t)(4 * tlv_u8() + 3 * tlv_u32() + tlv_vbytes(WMS_ROUTE_DATA_MAX_V01))},
    {WMS_MEMORY_FULL_IND_V01, kMWordInd, (uint16_t)(2 * tlv_u32())},
    {WMS_TRANSPORT_NW_REG_IND_V01, kMWordInd, (uint16_t)(2 * tlv_u32())},
};

const bxp_idl_service_object kWms = {
    BXP_IDL_LIB_VERSION, WMS_V01_IDL_MAJOR_VERS, WMS_SERVICE_ID_V01, 46422,
    {(uint16_t)(sizeof kReqs / sizeof kReqs[0]), (uint16_t)(sizeof kResps / sizeof kResps[0]),
     (uint16_t)(sizeof kInds / sizeof kInds[0])},
    {kReqs, kResps, kInds}, &kTypeTable, WMS_V01_IDL_MINOR_VERS, nullptr};

}  // namespace

extern "C" const bxp_idl_service_object *wms_get_service_object_v01(void) { return &kWms; }
