// Element tables of the wireless data service (data only).
#include "idl_elems.h"
#include "wds_service_v01.h"
#include "wds_profile_v01.h"

namespace {

using namespace bxp_idl_elems;

using Ep = bxp_data_ep_id_v01;
using Vcer = wds_verbose_call_end_reason_v01;
using Prof = wds_profile_v01;
using Flags = wds_call_option_flags_v01;
using V6 = wds_ipv6_addr_v01;
using TechEx = wds_data_bearer_tech_ex_v01;
using Tech = wds_data_bearer_tech_v01;
using Conn = wds_connection_status_v01;
using StartReq = wds_start_network_interface_req_msg_v01;
using StartResp = wds_start_network_interface_resp_msg_v01;
using StopReq = wds_stop_network_interface_req_msg_v01;
using AbortReq = wds_abort_req_msg_v01;
using Result = wds_result_resp_msg_v01;
using BindReq = wds_bind_mux_data_port_req_msg_v01;
using SavedResp = wds_get_saved_ipv6_context_resp_msg_v01;
using StatsReq = wds_get_pkt_statistics_req_msg_v01;
using StatsResp = wds_get_pkt_statistics_resp_msg_v01;
using Report = wds_event_report_ind_msg_v01;
using TechExResp = wds_get_data_bearer_tech_ex_resp_msg_v01;
using TechResp = wds_get_data_bearer_tech_resp_msg_v01;
using XferReq = wds_set_data_transfer_status_req_msg_v01;
using Status = wds_pkt_srvc_status_ind_msg_v01;

enum : uint8_t { kTEp = 1, kTVcer, kTProf, kTFlags, kTV6, kTTechEx, kTTech, kTConn };
constexpr uint8_t kEpType[] = {IDL_M32(Ep, ep_type), IDL_M32(Ep, iface_id), BXP_IDL_AGGREGATE_END};
constexpr uint8_t kVcerType[] = {IDL_M32(Vcer, call_end_reason_type), IDL_M16(Vcer, call_end_reason),
                                 BXP_IDL_AGGREGATE_END};
constexpr uint8_t kProfType[] = {IDL_M8(Prof, profile), IDL_M8(Prof, reserved), IDL_M8(Prof, second_profile),
                                 BXP_IDL_AGGREGATE_END};
constexpr uint8_t kFlagsType[] = {IDL_M8(Flags, flag1), IDL_M8(Flags, flag2), BXP_IDL_AGGREGATE_END};
constexpr uint8_t kV6Type[] = {IDL_MBYTES(V6, addr, 16), IDL_M8(V6, prefix_len), BXP_IDL_AGGREGATE_END};
constexpr uint8_t kTechExType[] = {IDL_M32(TechEx, technology), IDL_M32(TechEx, rat_value),
                                   IDL_M64(TechEx, so_mask), BXP_IDL_AGGREGATE_END};
constexpr uint8_t kTechType[] = {IDL_M32(Tech, current_nw), IDL_M32(Tech, rat_mask), BXP_IDL_AGGREGATE_END};
constexpr uint8_t kConnType[] = {IDL_M32(Conn, connection_status), IDL_M8(Conn, reconfiguration_required),
                                 BXP_IDL_AGGREGATE_END};
constexpr bxp_idl_type_table_entry kWdsTypes[] = {
    kTypes[0],          {sizeof(Ep), kEpType},         {sizeof(Vcer), kVcerType},   {sizeof(Prof), kProfType},
    {sizeof(Flags), kFlagsType}, {sizeof(V6), kV6Type}, {sizeof(TechEx), kTechExType}, {sizeof(Tech), kTechType},
    {sizeof(Conn), kConnType},
};

constexpr uint8_t kStartReq[] = {
    IDL_OPT(StartReq, apn_name_valid, apn_name, 0x14), IDL_STR(StartReq, apn_name, WDS_APN_NAME_MAX_V01),
    IDL_OPT(StartReq, authentication_preference_valid, authentication_preference, 0x16),
    IDL_U8(StartReq, authentication_preference),
    IDL_OPT(StartReq, username_valid, username, 0x17), IDL_STR(StartReq, username, WDS_USER_NAME_MAX_V01),
    IDL_OPT(StartReq, password_valid, password, 0x18), IDL_STR(StartReq, password, WDS_PASSWORD_MAX_V01),
    IDL_OPT(StartReq, ip_family_preference_valid, ip_family_preference, 0x19),
    IDL_U32(StartReq, ip_family_preference),
    IDL_OPT(StartReq, technology_preference_valid, technology_preference, 0x30),
    IDL_U8(StartReq, technology_preference),
    IDL_OPT(StartReq, profile_valid, profile, 0x31), IDL_AGG(StartReq, profile, kTProf),
    IDL_OPT(StartReq, ext_technology_preference_valid, ext_technology_preference, 0x34),
    IDL_U32(StartReq, ext_technology_preference),
    IDL_OPT(StartReq, call_type_valid, call_type, 0x35), IDL_U32(StartReq, call_type),
    IDL_OPT(StartReq, ep_id_valid, ep_id, 0x3B), IDL_AGG(StartReq, ep_id, kTEp),
    IDL_OPT(StartReq, bring_up_by_apn_valid, bring_up_by_apn, 0x3C), IDL_U8(StartReq, bring_up_by_apn),
    IDL_OPT_LAST(StartReq, call_option_flags_valid, call_option_flags, 0x3D),
    IDL_AGG(StartReq, call_option_flags, kTFlags),
};
constexpr uint8_t kStartResp[] = {
    IDL_TLV(0x01), IDL_U32(StartResp, pkt_data_handle), IDL_RESULT(StartResp, resp),
    IDL_OPT(StartResp, call_end_reason_valid, call_end_reason, 0x10), IDL_U16(StartResp, call_end_reason),
    IDL_OPT(StartResp, verbose_call_end_reason_valid, verbose_call_end_reason, 0x11),
    IDL_AGG(StartResp, verbose_call_end_reason, kTVcer),
    IDL_OPT_LAST(StartResp, mux_id_valid, mux_id, 0x13), IDL_U8(StartResp, mux_id),
};
constexpr uint8_t kStopReq[] = {IDL_TLV_LAST(0x01), IDL_U32(StopReq, pkt_data_handle)};
constexpr uint8_t kAbortReq[] = {IDL_TLV_LAST(0x01), IDL_U16(AbortReq, tx_id)};
constexpr uint8_t kResult[] = {IDL_RESULT_LAST(Result, resp)};
constexpr uint8_t kBindReq[] = {
    IDL_OPT(BindReq, ep_id_valid, ep_id, 0x10), IDL_AGG(BindReq, ep_id, kTEp),
    IDL_OPT_LAST(BindReq, mux_id_valid, mux_id, 0x11), IDL_U8(BindReq, mux_id),
};
constexpr uint8_t kSavedResp[] = {
    IDL_RESULT(SavedResp, resp), IDL_OPT_LAST(SavedResp, ipv6_addr_valid, ipv6_addr, 0x10),
    IDL_AGG(SavedResp, ipv6_addr, kTV6),
};
constexpr uint8_t kStatsReq[] = {IDL_TLV_LAST(0x01), IDL_U32(StatsReq, stats_mask)};
#define WDS_COUNTERS(T)                                                                                  \
  IDL_OPT(T, c.tx_ok_count_valid, c.tx_ok_count, 0x10), IDL_U32(T, c.tx_ok_count),                      \
      IDL_OPT(T, c.rx_ok_count_valid, c.rx_ok_count, 0x11), IDL_U32(T, c.rx_ok_count),                  \
      IDL_OPT(T, c.tx_ok_bytes_count_valid, c.tx_ok_bytes_count, 0x19), IDL_U64(T, c.tx_ok_bytes_count), \
      IDL_OPT(T, c.rx_ok_bytes_count_valid, c.rx_ok_bytes_count, 0x1A), IDL_U64(T, c.rx_ok_bytes_count), \
      IDL_OPT(T, c.tx_dropped_count_valid, c.tx_dropped_count, 0x25), IDL_U32(T, c.tx_dropped_count),   \
      IDL_OPT_LAST(T, c.rx_dropped_count_valid, c.rx_dropped_count, 0x26), IDL_U32(T, c.rx_dropped_count)
constexpr uint8_t kStatsResp[] = {IDL_RESULT(StatsResp, resp), WDS_COUNTERS(StatsResp)};
constexpr uint8_t kReport[] = {WDS_COUNTERS(Report)};
constexpr uint8_t kTechExResp[] = {
    IDL_RESULT(TechExResp, resp), IDL_OPT_LAST(TechExResp, bearer_tech_valid, bearer_tech, 0x10),
    IDL_AGG(TechExResp, bearer_tech, kTTechEx),
};
constexpr uint8_t kTechResp[] = {
    IDL_RESULT(TechResp, resp), IDL_OPT_LAST(TechResp, bearer_tech_valid, bearer_tech, 0x10),
    IDL_AGG(TechResp, bearer_tech, kTTech),
};
constexpr uint8_t kXferReq[] = {
    IDL_OPT(XferReq, status_valid, status, 0x10), IDL_U64(XferReq, status),
    IDL_OPT_LAST(XferReq, byte_valid, byte, 0x11), IDL_U8(XferReq, byte),
};
constexpr uint8_t kStatus[] = {
    IDL_TLV(0x01), IDL_AGG(Status, status, kTConn),
    IDL_OPT(Status, verbose_call_end_reason_valid, verbose_call_end_reason, 0x11),
    IDL_AGG(Status, verbose_call_end_reason, kTVcer),
    IDL_OPT(Status, ip_family_valid, ip_family, 0x12), IDL_U8(Status, ip_family),
    IDL_OPT(Status, tech_name_valid, tech_name, 0x13), IDL_U32(Status, tech_name),
    IDL_OPT(Status, mask_valid, mask, 0x16), IDL_U32(Status, mask),
    IDL_OPT(Status, ipv4_address_valid, ipv4_address, 0x17), IDL_U32(Status, ipv4_address),
    IDL_OPT(Status, ipv6_address_valid, ipv6_address, 0x18), IDL_AGG(Status, ipv6_address, kTV6),
    IDL_OPT(Status, ipv4_gateway_valid, ipv4_gateway, 0x19), IDL_U32(Status, ipv4_gateway),
    IDL_OPT(Status, ipv4_subnet_mask_valid, ipv4_subnet_mask, 0x1A), IDL_U32(Status, ipv4_subnet_mask),
    IDL_OPT(Status, ipv6_gateway_valid, ipv6_gateway, 0x1B), IDL_AGG(Status, ipv6_gateway, kTV6),
    IDL_OPT(Status, primary_dns_ipv4_valid, primary_dns_ipv4, 0x1C), IDL_U32(Status, primary_dns_ipv4),
    IDL_OPT(Status, secondary_dns_ipv4_valid, secondary_dns_ipv4, 0x1D), IDL_U32(Status, secondary_dns_ipv4),
    IDL_OPT(Status, primary_dns_ipv6_valid, primary_dns_ipv6, 0x1E), IDL_BYTES(Status, primary_dns_ipv6, 16),
    IDL_OPT(Status, secondary_dns_ipv6_valid, secondary_dns_ipv6, 0x1F),
    IDL_BYTES(Status, secondary_dns_ipv6, 16),
    IDL_OPT_LAST(Status, mtu_valid, mtu, 0x20), IDL_U32(Status, mtu),
};

enum : uint16_t {
  kMStartReq, kMStartResp, kMStopReq, kMAbortReq, kMResult, kMBindReq, kMEmpty, kMSavedResp, kMStatsReq,
  kMStatsResp, kMReport, kMTechExResp, kMTechResp, kMXferReq, kMStatus,
};
constexpr bxp_idl_message_table_entry kMessages[] = {
    {sizeof(StartReq), kStartReq},   {sizeof(StartResp), kStartResp}, {sizeof(StopReq), kStopReq},
    {sizeof(AbortReq), kAbortReq},   {sizeof(Result), kResult},       {sizeof(BindReq), kBindReq},
    {sizeof(dms_empty_req_msg_v01), nullptr}, {sizeof(SavedResp), kSavedResp}, {sizeof(StatsReq), kStatsReq},
    {sizeof(StatsResp), kStatsResp}, {sizeof(Report), kReport},       {sizeof(TechExResp), kTechExResp},
    {sizeof(TechResp), kTechResp},   {sizeof(XferReq), kXferReq},     {sizeof(Status), kStatus},
};

extern const bxp_idl_type_table_object kTypeTable;
// Reference 1: the PDP profile messages (wds_profile_v01.cpp).
const bxp_idl_type_table_object *const kReferenced[] = {&kTypeTable, &wds_profile_type_table_v01};
const bxp_idl_type_table_object kTypeTable = {sizeof kWdsTypes / sizeof kWdsTypes[0],
                                              sizeof kMessages / sizeof kMessages[0], 2, kWdsTypes, kMessages,
                                              kReferenced, nullptr};

constexpr uint16_t kProfile = 1u << 12;  // messages of reference 1
constexpr uint16_t kEpMax = 3 + 8, kVcerMax = 3 + 6, kV6Max = 3 + 17;
constexpr uint16_t kCountersMax = 4 * tlv_u32() + 2 * (3 + 8);

// The profile messages' largest forms.
#define FIELD_MAX(name, type, bit) +(3 + sizeof(type))
constexpr uint16_t kProfileFieldsMax = 0 WDS_PROFILE_FIELDS_V01(FIELD_MAX);
#undef FIELD_MAX
constexpr uint16_t kProfileSetMax = (uint16_t)(tlv_u8() + 2 * tlv_str(WDS_PROFILE_APN_MAX_V01) + tlv_u8() +
                                               2 * tlv_str(WDS_PROFILE_AUTH_MAX_V01) + 3 * tlv_u8() +
                                               kProfileFieldsMax);
constexpr uint16_t kProfileKeyMax = (uint16_t)(tlv_u8() + tlv_str(WDS_PROFILE_APN_MAX_V01));
constexpr uint16_t kProfileResultMax = (uint16_t)(kResultTlv + 3 + 2);

// Sorted by message id.
constexpr bxp_idl_service_message_table_entry kReqs[] = {
    {WDS_ABORT_REQ_V01, kMAbortReq, 3 + 2},
    {WDS_START_NETWORK_INTERFACE_REQ_V01, kMStartReq,
     (uint16_t)(tlv_str(WDS_APN_NAME_MAX_V01) + tlv_u8() + tlv_str(WDS_USER_NAME_MAX_V01) +
                tlv_str(WDS_PASSWORD_MAX_V01) + tlv_u32() + tlv_u8() + (3 + 3) + 2 * tlv_u32() + kEpMax +
                tlv_u8() + (3 + 2))},
    {WDS_STOP_NETWORK_INTERFACE_REQ_V01, kMStopReq, tlv_u32()},
    {WDS_GET_PKT_STATISTICS_REQ_V01, kMStatsReq, tlv_u32()},
    {WDS_CREATE_PROFILE_REQ_V01, kProfile | WDS_PROFILE_MSG_CREATE_REQ, (uint16_t)(3 * tlv_u8())},
    {WDS_GET_PROFILE_REQ_V01, kProfile | WDS_PROFILE_MSG_GET_REQ, (uint16_t)(3 + 2)},
    {WDS_GET_DATA_BEARER_TECH_REQ_V01, kMEmpty, 0},
    {WDS_GET_ATTACH_PARAMS_REQ_V01, kProfile | WDS_PROFILE_MSG_EMPTY, 0},
    {WDS_RESET_PKT_STATISTICS_REQ_V01, kMEmpty, 0},
    {WDS_GET_DATA_BEARER_TECH_EX_REQ_V01, kMEmpty, 0},
    {WDS_BIND_MUX_DATA_PORT_REQ_V01, kMBindReq, (uint16_t)(kEpMax + tlv_u8())},
    {WDS_SET_DATA_TRANSFER_STATUS_REQ_V01, kMXferReq, (uint16_t)(3 + 8 + tlv_u8())},
    {WDS_GET_SAVED_IPV6_CONTEXT_REQ_V01, kMEmpty, 0},
    {WDS_ADD_PROFILE_SETTINGS_REQ_V01, kProfile | WDS_PROFILE_MSG_SET_REQ, kProfileSetMax},
    {WDS_SET_PROFILE_SETTINGS_REQ_V01, kProfile | WDS_PROFILE_MSG_SET_REQ, kProfileSetMax},
    {WDS_DELETE_PROFILE_SETTINGS_REQ_V01, kProfile | WDS_PROFILE_MSG_GET_SETTINGS_REQ, kProfileKeyMax},
    {WDS_GET_PROFILE_SETTINGS_REQ_V01, kProfile | WDS_PROFILE_MSG_GET_SETTINGS_REQ, kProfileKeyMax},
    {WDS_GET_PROFILE_LIST_REQ_V01, kProfile | WDS_PROFILE_MSG_EMPTY, 0},
};
constexpr bxp_idl_service_message_table_entry kResps[] = {
    {WDS_ABORT_REQ_V01, kMResult, kResultTlv},
    {WDS_START_NETWORK_INTERFACE_REQ_V01, kMStartResp,
     (uint16_t)(kResultTlv + tlv_u32() + (3 + 2) + kVcerMax + tlv_u8())},
    {WDS_STOP_NETWORK_INTERFACE_REQ_V01, kMResult, kResultTlv},
    {WDS_GET_PKT_STATISTICS_REQ_V01, kMStatsResp, (uint16_t)(kResultTlv + kCountersMax)},
    {WDS_CREATE_PROFILE_REQ_V01, kProfile | WDS_PROFILE_MSG_CREATE_RESP, (uint16_t)(kResultTlv + (3 + 2) + (3 + 2))},
    {WDS_GET_PROFILE_REQ_V01, kProfile | WDS_PROFILE_MSG_GET_RESP, (uint16_t)(kResultTlv + tlv_u8() + (3 + 2))},
    {WDS_GET_DATA_BEARER_TECH_REQ_V01, kMTechResp, (uint16_t)(kResultTlv + 3 + 8)},
    {WDS_GET_ATTACH_PARAMS_REQ_V01, kProfile | WDS_PROFILE_MSG_ATTACH_RESP,
     (uint16_t)(kResultTlv + tlv_str(WDS_PROFILE_APN_MAX_V01))},
    {WDS_RESET_PKT_STATISTICS_REQ_V01, kMResult, kResultTlv},
    {WDS_GET_DATA_BEARER_TECH_EX_REQ_V01, kMTechExResp, (uint16_t)(kResultTlv + 3 + 16)},
    {WDS_BIND_MUX_DATA_PORT_REQ_V01, kMResult, kResultTlv},
    {WDS_SET_DATA_TRANSFER_STATUS_REQ_V01, kMResult, kResultTlv},
    {WDS_GET_SAVED_IPV6_CONTEXT_REQ_V01, kMSavedResp, (uint16_t)(kResultTlv + kV6Max)},
    {WDS_ADD_PROFILE_SETTINGS_REQ_V01, kProfile | WDS_PROFILE_MSG_RESULT, kProfileResultMax},
    {WDS_SET_PROFILE_SETTINGS_REQ_V01, kProfile | WDS_PROFILE_MSG_RESULT, kProfileResultMax},
    {WDS_DELETE_PROFILE_SETTINGS_REQ_V01, kProfile | WDS_PROFILE_MSG_RESULT, kProfileResultMax},
    {WDS_GET_PROFILE_SETTINGS_REQ_V01, kProfile | WDS_PROFILE_MSG_GET_SETTINGS_RESP,
     (uint16_t)(kResultTlv + tlv_u8() + tlv_str(WDS_PROFILE_APN_MAX_V01) + tlv_str(WDS_PROFILE_AUTH_MAX_V01) +
                3 * tlv_u8() + kProfileFieldsMax + (3 + 2))},
    {WDS_GET_PROFILE_LIST_REQ_V01, kProfile | WDS_PROFILE_MSG_LIST_RESP,
     (uint16_t)(kResultTlv + 3 + 2 + WDS_PROFILE_LIST_MAX_V01 * (1 + 2 + WDS_PROFILE_APN_MAX_V01))},
};
constexpr bxp_idl_service_message_table_entry kInds[] = {
    {WDS_EVENT_REPORT_IND_V01, kMReport, kCountersMax},
    {WDS_PKT_SRVC_STATUS_IND_V01, kMStatus,
     (uint16_t)((3 + 5) + kVcerMax + tlv_u8() + 3 * tlv_u32() + 2 * kV6Max + 5 * tlv_u32() + 2 * (3 + 16) +
                tlv_u32())},
    {WDS_QUEUED_IND_8C_V01, kMEmpty, WDS_V01_MAX_MSG_LEN},
    {WDS_QUEUED_IND_BB_V01, kMEmpty, WDS_V01_MAX_MSG_LEN},
};

const bxp_idl_service_object kWds = {
    BXP_IDL_LIB_VERSION, WDS_V01_IDL_MAJOR_VERS, WDS_SERVICE_ID_V01, WDS_V01_MAX_MSG_LEN,
    {(uint16_t)(sizeof kReqs / sizeof kReqs[0]), (uint16_t)(sizeof kResps / sizeof kResps[0]),
     (uint16_t)(sizeof kInds / sizeof kInds[0])},
    {kReqs, kResps, kInds}, &kTypeTable, WDS_V01_IDL_MINOR_VERS, nullptr};

}  // namespace

extern "C" const bxp_idl_service_object *wds_get_service_object_v01(void) { return &kWds; }
