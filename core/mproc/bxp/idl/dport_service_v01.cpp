// Element tables of the modem data-port service (data only).
#include "dport_service_v01.h"

#include "idl_elems.h"

namespace {

using namespace bxp_idl_elems;
using StateReq = dport_get_state_req_msg_v01;
using StateResp = dport_get_state_resp_msg_v01;
using PortReq = dport_port_req_msg_v01;
using PortResp = dport_port_resp_msg_v01;

constexpr uint8_t kStateReq[] = {IDL_TLV_LAST(0x01), IDL_U32(StateReq, port)};
constexpr uint8_t kStateResp[] = {IDL_RESULT(StateResp, resp), IDL_OPT_LAST(StateResp, state_valid, state, 0x10),
                                  IDL_U8(StateResp, state)};
constexpr uint8_t kPortReq[] = {IDL_TLV(0x01), IDL_U32(PortReq, port), IDL_TLV_LAST(0x02), IDL_U8(PortReq, request)};
constexpr uint8_t kPortResp[] = {IDL_RESULT_LAST(PortResp, resp)};

enum : uint16_t { kMStateReq, kMStateResp, kMPortReq, kMPortResp };
constexpr bxp_idl_message_table_entry kMessages[] = {
    {sizeof(StateReq), kStateReq},
    {sizeof(StateResp), kStateResp},
    {sizeof(PortReq), kPortReq},
    {sizeof(PortResp), kPortResp},
};

extern const bxp_idl_type_table_object kTypeTable;
const bxp_idl_type_table_object *const kReferenced[] = {&kTypeTable};
const bxp_idl_type_table_object kTypeTable = {sizeof kTypes / sizeof kTypes[0],
                                              sizeof kMessages / sizeof kMessages[0], 1, kTypes, kMessages,
                                              kReferenced, nullptr};

constexpr uint16_t kStateRespMax = (uint16_t)(kResultTlv + tlv_u8());
constexpr bxp_idl_service_message_table_entry kReqs[] = {
    {DPORT_GET_STATE_REQ_V01, kMStateReq, tlv_u32()},
    {DPORT_PORT_REQ_V01, kMPortReq, (uint16_t)(tlv_u32() + tlv_u8())},
};
constexpr bxp_idl_service_message_table_entry kResps[] = {
    {DPORT_GET_STATE_REQ_V01, kMStateResp, kStateRespMax},
    {DPORT_PORT_REQ_V01, kMPortResp, kResultTlv},
};

const bxp_idl_service_object kDport = {
    BXP_IDL_LIB_VERSION, DPORT_V01_IDL_MAJOR_VERS, DPORT_SERVICE_ID_V01, (uint32_t)(tlv_u32() + tlv_u8()),
    {(uint16_t)(sizeof kReqs / sizeof kReqs[0]), (uint16_t)(sizeof kResps / sizeof kResps[0]), 0},
    {kReqs, kResps, nullptr}, &kTypeTable, DPORT_V01_IDL_MINOR_VERS, nullptr};

}  // namespace

extern "C" const bxp_idl_service_object *dport_get_service_object_v01(void) { return &kDport; }
