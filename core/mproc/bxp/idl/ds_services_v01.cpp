// Element tables of the data format, data-port mapping, data filter,
// non-IP data and internal IPv6 services (data only). The five services
// share one type table.
#include "ds_services_v01.h"
#include "idl_elems.h"

namespace {

using namespace bxp_idl_elems;

using Ep = bxp_data_ep_id_v01;
using Port = dpm_hw_data_port_v01;
using Rule = dfs_filter_rule_v01;
using Fail = dfs_failure_v01;
using FmtReq = wda_set_data_format_req_msg_v01;
using FmtResp = wda_set_data_format_resp_msg_v01;
using OpenReq = dpm_open_port_req_msg_v01;
using CloseReq = dpm_close_port_req_msg_v01;
using CtlPort = dpm_control_port_v01;
using BindReq = dfs_bind_client_req_msg_v01;
using AddReq = dfs_add_filters_req_msg_v01;
using AddResp = dfs_add_filters_resp_msg_v01;
using RemReq = dfs_remove_filters_req_msg_v01;
using RegReq = nipd_indication_register_req_msg_v01;
using NBindReq = nipd_bind_client_req_msg_v01;
using CapResp = nipd_get_capability_resp_msg_v01;
using SendReq = nipd_send_data_req_msg_v01;
using DataInd = nipd_data_ind_msg_v01;
using V6Req = iip6_get_address_req_msg_v01;
using V6Resp = iip6_get_address_resp_msg_v01;
using Result = ds_result_resp_msg_v01;
using FeatResp = iip6_get_feature_resp_msg_v01;
static_assert(sizeof(FeatResp) == 12, "the feature answer is 12 bytes");

enum : uint8_t { kTEp = 1, kTPort, kTRule, kTFail, kTCtlPort };
constexpr uint8_t kEpType[] = {IDL_M32(Ep, ep_type), IDL_M32(Ep, iface_id), BXP_IDL_AGGREGATE_END};
constexpr uint8_t kPortType[] = {IDL_M32(Port, ep_type), IDL_M32(Port, iface_id), IDL_M32(Port, rx_endpoint),
                                 IDL_M32(Port, tx_endpoint), BXP_IDL_AGGREGATE_END};
constexpr uint8_t kRuleType[] = {IDL_MBYTES(Rule, rule, DFS_RULE_BYTES_V01), BXP_IDL_AGGREGATE_END};
constexpr uint8_t kFailType[] = {IDL_M32(Fail, rule_index), IDL_M32(Fail, error), BXP_IDL_AGGREGATE_END};
constexpr uint8_t kCtlPortType[] = {IDL_MBYTES(CtlPort, port_name, DPM_PORT_NAME_BYTES_V01), IDL_M32(CtlPort, ep_type),
                                    IDL_M32(CtlPort, iface_id), BXP_IDL_AGGREGATE_END};
constexpr bxp_idl_type_table_entry kDsTypes[] = {
    kTypes[0], {sizeof(Ep), kEpType}, {sizeof(Port), kPortType}, {sizeof(Rule), kRuleType},
    {sizeof(Fail), kFailType}, {sizeof(CtlPort), kCtlPortType},
};

// The data format fields, in the request (further fields 0x18-0x1A) and
// in the echo (0x19-0x1B).
#define WDA_FIELDS(T, f18, f19)                                                                                \
  IDL_OPT(T, f.qos_format_valid, f.qos_format, 0x10), IDL_U8(T, f.qos_format),                                \
      IDL_OPT(T, f.link_prot_valid, f.link_prot, 0x11), IDL_U32(T, f.link_prot),                              \
      IDL_OPT(T, f.ul_data_aggregation_protocol_valid, f.ul_data_aggregation_protocol, 0x12),                 \
      IDL_U32(T, f.ul_data_aggregation_protocol),                                                             \
      IDL_OPT(T, f.dl_data_aggregation_protocol_valid, f.dl_data_aggregation_protocol, 0x13),                 \
      IDL_U32(T, f.dl_data_aggregation_protocol),                                                             \
      IDL_OPT(T, f.dl_data_aggregation_max_datagrams_valid, f.dl_data_aggregation_max_datagrams, 0x15),       \
      IDL_U32(T, f.dl_data_aggregation_max_datagrams),                                                        \
      IDL_OPT(T, f.dl_data_aggregation_max_size_valid, f.dl_data_aggregation_max_size, 0x16),                 \
      IDL_U32(T, f.dl_data_aggregation_max_size), IDL_OPT(T, f.further1_valid, f.further1, f18),               \
      IDL_U32(T, f.further1), IDL_OPT(T, f.further2_valid, f.further2, f19), IDL_U32(T, f.further2)
constexpr uint8_t kFmtReq[] = {
    WDA_FIELDS(FmtReq, 0x18, 0x19),
    IDL_OPT(FmtReq, f.further3_valid, f.further3, 0x1A), IDL_U8(FmtReq, f.further3),
    IDL_OPT_LAST(FmtReq, ep_id_valid, ep_id, 0x17), IDL_AGG(FmtReq, ep_id, kTEp),
};
constexpr uint8_t kFmtResp[] = {
    IDL_RESULT(FmtResp, resp), WDA_FIELDS(FmtResp, 0x19, 0x1A),
    IDL_OPT_LAST(FmtResp, f.further3_valid, f.further3, 0x1B), IDL_U8(FmtResp, f.further3),
};
constexpr uint8_t kOpenReq[] = {
    IDL_OPT(OpenReq, control_ports_valid, control_ports, 0x10),
    IDL_VAGG(OpenReq, control_ports_len, control_ports, DPM_PORTS_MAX_V01, kTCtlPort),
    IDL_OPT_LAST(OpenReq, hw_data_ports_valid, hw_data_ports, 0x11),
    IDL_VAGG(OpenReq, hw_data_ports_len, hw_data_ports, DPM_PORTS_MAX_V01, kTPort),
};
constexpr uint8_t kCloseReq[] = {
    IDL_OPT(CloseReq, control_ports_valid, control_ports, 0x10),
    IDL_VAGG(CloseReq, control_ports_len, control_ports, DPM_PORTS_MAX_V01, kTCtlPort),
    IDL_OPT_LAST(CloseReq, data_eps_valid, data_eps, 0x11),
    IDL_VAGG(CloseReq, data_eps_len, data_eps, DPM_PORTS_MAX_V01, kTEp),
};
constexpr uint8_t kResult[] = {IDL_RESULT_LAST(Result, resp)};
constexpr uint8_t kBindReq[] = {
    IDL_OPT(BindReq, ip_preference_valid, ip_preference, 0x11), IDL_U32(BindReq, ip_preference),
    IDL_OPT(BindReq, ep_id_valid, ep_id, 0x12), IDL_AGG(BindReq, ep_id, kTEp),
    IDL_OPT_LAST(BindReq, mux_id_valid, mux_id, 0x13), IDL_U8(BindReq, mux_id),
};
constexpr uint8_t kAddReq[] = {
    IDL_OPT_LAST(AddReq, rules_valid, rules, 0x10),
    IDL_VAGG(AddReq, rules_len, rules, DFS_RULES_PER_REQ_V01, kTRule),
};
constexpr uint8_t kAddResp[] = {
    IDL_RESULT(AddResp, resp), IDL_OPT(AddResp, handles_valid, handles, 0x10),
    (uint8_t)(BXP_IDL_4_BYTE | BXP_IDL_FLAGS_IS_ARRAY | BXP_IDL_FLAGS_VARIABLE_LEN | BXP_IDL_FLAGS_SZ_IS_16 |
              BXP_IDL_FLAGS_OFFSET_IS_16),
    IDL_OFF(AddResp, handles), IDL_LO(DFS_RULES_PER_REQ_V01), IDL_HI(DFS_RULES_PER_REQ_V01),
    (uint8_t)(offsetof(AddResp, handles) - offsetof(AddResp, handles_len)),
    IDL_OPT_LAST(AddResp, failures_valid, failures, 0x11),
    IDL_VAGG(AddResp, failures_len, failures, DFS_RULES_PER_REQ_V01, kTFail),
};
constexpr uint8_t kRemReq[] = {
    IDL_OPT_LAST(RemReq, handles_valid, handles, 0x10),
    (uint8_t)(BXP_IDL_4_BYTE | BXP_IDL_FLAGS_IS_ARRAY | BXP_IDL_FLAGS_VARIABLE_LEN | BXP_IDL_FLAGS_SZ_IS_16 |
              BXP_IDL_FLAGS_OFFSET_IS_16),
    IDL_OFF(RemReq, handles), IDL_LO(DFS_HANDLES_MAX_V01), IDL_HI(DFS_HANDLES_MAX_V01),
    (uint8_t)(offsetof(RemReq, handles) - offsetof(RemReq, handles_len)),
};
constexpr uint8_t kRegReq[] = {IDL_OPT_LAST(RegReq, report_valid, report, 0x10), IDL_U8(RegReq, report)};
constexpr uint8_t kNBindReq[] = {
    IDL_OPT(NBindReq, ep_id_valid, ep_id, 0x10), IDL_AGG(NBindReq, ep_id, kTEp),
    IDL_OPT_LAST(NBindReq, mux_id_valid, mux_id, 0x11), IDL_U8(NBindReq, mux_id),
};
constexpr uint8_t kCapResp[] = {
    IDL_RESULT(CapResp, resp), IDL_OPT_LAST(CapResp, max_data_size_valid, max_data_size, 0x10),
    IDL_U32(CapResp, max_data_size),
};
constexpr uint8_t kSendReq[] = {
    IDL_TLV(0x01), IDL_VBYTES(SendReq, data_len, data, NIPD_DATA_MAX_V01),
    IDL_OPT(SendReq, flag1_valid, flag1, 0x10), IDL_U8(SendReq, flag1),
    IDL_OPT_LAST(SendReq, flag2_valid, flag2, 0x11), IDL_U8(SendReq, flag2),
};
constexpr uint8_t kDataInd[] = {IDL_TLV_LAST(0x01), IDL_VBYTES(DataInd, data_len, data, NIPD_DATA_MAX_V01)};
constexpr uint8_t kV6Req[] = {
    IDL_OPT(V6Req, ep_id_valid, ep_id, 0x10), IDL_AGG(V6Req, ep_id, kTEp),
    IDL_OPT_LAST(V6Req, mux_id_valid, mux_id, 0x11), IDL_U8(V6Req, mux_id),
};
constexpr uint8_t kV6Resp[] = {
    IDL_RESULT(V6Resp, resp), IDL_OPT_LAST(V6Resp, addr_valid, addr, 0x10), IDL_BYTES(V6Resp, addr, 16),
};
constexpr uint8_t kFeatResp[] = {
    BXP_RESULT_TLV, BXP_IDL_AGGREGATE, offsetof(FeatResp, resp), BXP_COMMON_RESPONSE_ENUM_REF,
    IDL_OPT_LAST(FeatResp, value_valid, value, 0x10), IDL_U8(FeatResp, value),
};

enum : uint16_t {
  kMFmtReq, kMFmtResp, kMOpenReq, kMResult, kMBindReq, kMAddReq, kMAddResp, kMRemReq, kMRegReq, kMNBindReq,
  kMEmpty, kMCapResp, kMSendReq, kMDataInd, kMV6Req, kMV6Resp, kMFeatResp, kMCloseReq,
};
constexpr bxp_idl_message_table_entry kMessages[] = {
    {sizeof(FmtReq), kFmtReq},   {sizeof(FmtResp), kFmtResp}, {sizeof(OpenReq), kOpenReq},
    {sizeof(Result), kResult},   {sizeof(BindReq), kBindReq}, {sizeof(AddReq), kAddReq},
    {sizeof(AddResp), kAddResp}, {sizeof(RemReq), kRemReq},   {sizeof(RegReq), kRegReq},
    {sizeof(NBindReq), kNBindReq}, {sizeof(dms_empty_req_msg_v01), nullptr}, {sizeof(CapResp), kCapResp},
    {sizeof(SendReq), kSendReq}, {sizeof(DataInd), kDataInd}, {sizeof(V6Req), kV6Req},
    {sizeof(V6Resp), kV6Resp},   {sizeof(FeatResp), kFeatResp}, {sizeof(CloseReq), kCloseReq},
};

extern const bxp_idl_type_table_object kTypeTable;
const bxp_idl_type_table_object *const kReferenced[] = {&kTypeTable, &bxp_common_type_table_v01};
const bxp_idl_type_table_object kTypeTable = {sizeof kDsTypes / sizeof kDsTypes[0],
                                              sizeof kMessages / sizeof kMessages[0], 2, kDsTypes, kMessages,
                                              kReferenced, nullptr};

constexpr uint16_t kEpMax = 3 + 8;
constexpr uint16_t kFmtMax = tlv_u8() + 7 * tlv_u32() + tlv_u8();

#define DS_N(a) (uint16_t)(sizeof(a) / sizeof((a)[0]))
#define DS_SERVICE(name, id, minor, max, reqs, resps, inds, n_inds)                                            \
  const bxp_idl_service_object name = {BXP_IDL_LIB_VERSION, 1, id, max, {DS_N(reqs), DS_N(resps), n_inds}, \
                                       {reqs, resps, inds}, &kTypeTable, minor, nullptr}

constexpr bxp_idl_service_message_table_entry kWdaReqs[] = {
    {WDA_SET_DATA_FORMAT_REQ_V01, kMFmtReq, (uint16_t)(kFmtMax + kEpMax)}};
constexpr bxp_idl_service_message_table_entry kWdaResps[] = {
    {WDA_SET_DATA_FORMAT_REQ_V01, kMFmtResp, (uint16_t)(kResultTlv + kFmtMax)}};
DS_SERVICE(kWda, WDA_SERVICE_ID_V01, WDA_V01_IDL_MINOR_VERS, 512, kWdaReqs, kWdaResps, nullptr, 0);

constexpr uint16_t kCtlPortsMax = 3 + 2 + DPM_PORTS_MAX_V01 * (DPM_PORT_NAME_BYTES_V01 + 8);
constexpr bxp_idl_service_message_table_entry kDpmReqs[] = {
    {DPM_OPEN_PORT_REQ_V01, kMOpenReq, (uint16_t)(kCtlPortsMax + 3 + 2 + DPM_PORTS_MAX_V01 * 16)},
    {DPM_CLOSE_PORT_REQ_V01, kMCloseReq, (uint16_t)(kCtlPortsMax + 3 + 2 + DPM_PORTS_MAX_V01 * 8)}};
constexpr bxp_idl_service_message_table_entry kDpmResps[] = {{DPM_OPEN_PORT_REQ_V01, kMResult, kResultTlv},
                                                             {DPM_CLOSE_PORT_REQ_V01, kMResult, kResultTlv}};
DS_SERVICE(kDpm, DPM_SERVICE_ID_V01, DPM_V01_IDL_MINOR_VERS, 512, kDpmReqs, kDpmResps, nullptr, 0);

constexpr uint16_t kRulesMax = 3 + 2 + DFS_RULES_PER_REQ_V01 * DFS_RULE_BYTES_V01;
constexpr bxp_idl_service_message_table_entry kDfsReqs[] = {
    {DFS_BIND_CLIENT_REQ_V01, kMBindReq, (uint16_t)(tlv_u32() + kEpMax + tlv_u8())},
    {DFS_ADD_PDN_SHARING_FILTERS_REQ_V01, kMAddReq, kRulesMax},
    {DFS_REMOVE_FILTERS_REQ_V01, kMRemReq, (uint16_t)(3 + 2 + DFS_HANDLES_MAX_V01 * 4)},
    {DFS_ADD_FILTERS_REQ_V01, kMAddReq, kRulesMax},
};
constexpr uint16_t kAddRespMax =
    kResultTlv + (3 + 2 + DFS_RULES_PER_REQ_V01 * 4) + (3 + 2 + DFS_RULES_PER_REQ_V01 * 8);
constexpr bxp_idl_service_message_table_entry kDfsResps[] = {
    {DFS_BIND_CLIENT_REQ_V01, kMResult, kResultTlv},
    {DFS_ADD_PDN_SHARING_FILTERS_REQ_V01, kMAddResp, kAddRespMax},
    {DFS_REMOVE_FILTERS_REQ_V01, kMResult, kResultTlv},
    {DFS_ADD_FILTERS_REQ_V01, kMAddResp, kAddRespMax},
};
DS_SERVICE(kDfs, DFS_SERVICE_ID_V01, DFS_V01_IDL_MINOR_VERS, kRulesMax, kDfsReqs, kDfsResps, nullptr, 0);

constexpr uint16_t kNipdDataMax = 3 + 2 + NIPD_DATA_MAX_V01;
constexpr bxp_idl_service_message_table_entry kNipdReqs[] = {
    {NIPD_INDICATION_REGISTER_REQ_V01, kMRegReq, tlv_u8()},
    {NIPD_BIND_CLIENT_REQ_V01, kMNBindReq, (uint16_t)(kEpMax + tlv_u8())},
    {NIPD_SEND_DATA_REQ_V01, kMSendReq, (uint16_t)(kNipdDataMax + 2 * tlv_u8())},
    {NIPD_GET_CAPABILITY_REQ_V01, kMEmpty, 0},
};
constexpr bxp_idl_service_message_table_entry kNipdResps[] = {
    {NIPD_INDICATION_REGISTER_REQ_V01, kMResult, kResultTlv},
    {NIPD_BIND_CLIENT_REQ_V01, kMResult, kResultTlv},
    {NIPD_SEND_DATA_REQ_V01, kMResult, kResultTlv},
    {NIPD_GET_CAPABILITY_REQ_V01, kMCapResp, (uint16_t)(kResultTlv + tlv_u32())},
};
constexpr bxp_idl_service_message_table_entry kNipdInds[] = {{NIPD_DATA_IND_V01, kMDataInd, kNipdDataMax}};
DS_SERVICE(kNipd, NIPD_SERVICE_ID_V01, NIPD_V01_IDL_MINOR_VERS, kNipdDataMax + 16, kNipdReqs, kNipdResps,
           kNipdInds, 1);

constexpr bxp_idl_service_message_table_entry kIip6Reqs[] = {
    {IIP6_GET_ADDRESS_REQ_V01, kMV6Req, (uint16_t)(kEpMax + tlv_u8())}, {IIP6_GET_FEATURE_REQ_V01, kMEmpty, 0}};
constexpr bxp_idl_service_message_table_entry kIip6Resps[] = {
    {IIP6_GET_ADDRESS_REQ_V01, kMV6Resp, (uint16_t)(kResultTlv + 3 + 16)},
    {IIP6_GET_FEATURE_REQ_V01, kMFeatResp, (uint16_t)(kResultTlv + tlv_u8())}};
DS_SERVICE(kIip6, IIP6_SERVICE_ID_V01, IIP6_V01_IDL_MINOR_VERS, 128, kIip6Reqs, kIip6Resps, nullptr, 0);

}  // namespace

extern "C" {
const bxp_idl_service_object *wda_get_service_object_v01(void) { return &kWda; }
const bxp_idl_service_object *dpm_get_service_object_v01(void) { return &kDpm; }
const bxp_idl_service_object *dfs_get_service_object_v01(void) { return &kDfs; }
const bxp_idl_service_object *nipd_get_service_object_v01(void) { return &kNipd; }
const bxp_idl_service_object *iip6_get_service_object_v01(void) { return &kIip6; }
}

const bxp_idl_service_object *svc_0x49::bxp_get_service_object(uint32_t major, uint32_t minor, uint32_t library) {
  return bxp_idl_service_if_versions(&kIip6, major, minor, library);
}
