// Element tables of the network time service (data only).
#include <cstddef>

#include "idl_elems.h"
#include "time_svc_v01.h"

namespace {

using namespace bxp_idl_elems;
using SetReq = time_svc_set_base_req_msg_v01;
using SetResp = time_svc_set_base_resp_msg_v01;
using OnReq = time_svc_turn_on_ind_req_msg_v01;
using OnResp = time_svc_turn_on_ind_resp_msg_v01;
using StatusResp = time_svc_get_status_resp_msg_v01;
using Ind = time_svc_base_ind_msg_v01;

#define IDL_U64(T, f) (uint8_t)(BXP_IDL_8_BYTE | BXP_IDL_FLAGS_OFFSET_IS_16), IDL_OFF(T, f)

constexpr uint8_t kSetReq[] = {IDL_TLV(0x01), IDL_U32(SetReq, base), IDL_TLV_LAST(0x02), IDL_U64(SetReq, offset)};
constexpr uint8_t kSetResp[] = {IDL_RESULT_LAST(SetResp, resp)};
constexpr uint8_t kOnReq[] = {IDL_TLV_LAST(0x01), IDL_U32(OnReq, enable)};
constexpr uint8_t kOnResp[] = {IDL_RESULT(OnResp, resp), IDL_OPT_LAST(OnResp, bases_valid, bases, 0x10),
                               IDL_U32(OnResp, bases)};
constexpr uint8_t kStatusResp[] = {IDL_RESULT(StatusResp, resp),
                                   IDL_OPT_LAST(StatusResp, status_valid, status, 0x10),
                                   IDL_BYTES(StatusResp, status, 2)};
constexpr uint8_t kInd[] = {IDL_TLV(0x01), IDL_U32(Ind, base), IDL_TLV_LAST(0x02), IDL_U64(Ind, offset)};

enum : uint16_t { kMSetReq, kMSetResp, kMOnReq, kMOnResp, kMEmpty, kMStatusResp, kMInd };
constexpr bxp_idl_message_table_entry kMessages[] = {
    {sizeof(SetReq), kSetReq}, {sizeof(SetResp), kSetResp}, {sizeof(OnReq), kOnReq},        {sizeof(OnResp), kOnResp},
    {0, nullptr},              {sizeof(StatusResp), kStatusResp}, {sizeof(Ind), kInd},
};

extern const bxp_idl_type_table_object kTypeTable;
const bxp_idl_type_table_object *const kReferenced[] = {&kTypeTable};
const bxp_idl_type_table_object kTypeTable = {sizeof kTypes / sizeof kTypes[0],
                                              sizeof kMessages / sizeof kMessages[0], 1, kTypes, kMessages,
                                              kReferenced, nullptr};

constexpr uint16_t kU64Tlv = 3 + 8;
constexpr uint16_t kBaseTlvs = (uint16_t)(tlv_u32() + kU64Tlv);

constexpr bxp_idl_service_message_table_entry kReqs[] = {
    {TIME_SVC_SET_BASE_V01, kMSetReq, kBaseTlvs},
    {TIME_SVC_TURN_ON_IND_V01, kMOnReq, tlv_u32()},
    {TIME_SVC_GET_STATUS_V01, kMEmpty, 0},
};
constexpr bxp_idl_service_message_table_entry kResps[] = {
    {TIME_SVC_SET_BASE_V01, kMSetResp, kResultTlv},
    {TIME_SVC_TURN_ON_IND_V01, kMOnResp, (uint16_t)(kResultTlv + tlv_u32())},
    {TIME_SVC_GET_STATUS_V01, kMStatusResp, (uint16_t)(kResultTlv + tlv_bytes(2))},
};
constexpr bxp_idl_service_message_table_entry kInds[] = {
    {TIME_SVC_BASE_UPDATE_IND_V01, kMInd, kBaseTlvs},
    {TIME_SVC_BASE_SYNC_IND_V01, kMInd, kBaseTlvs},
    {TIME_SVC_BASE_RESTORE_IND_V01, kMInd, kBaseTlvs},
    {TIME_SVC_BASE_NETWORK_IND_V01, kMInd, kBaseTlvs},
};

const bxp_idl_service_object kTime = {
    BXP_IDL_LIB_VERSION, TIME_SVC_V01_IDL_MAJOR_VERS, TIME_SVC_SERVICE_ID_V01, kBaseTlvs,
    {(uint16_t)(sizeof kReqs / sizeof kReqs[0]), (uint16_t)(sizeof kResps / sizeof kResps[0]),
     (uint16_t)(sizeof kInds / sizeof kInds[0])},
    {kReqs, kResps, kInds}, &kTypeTable, TIME_SVC_V01_IDL_MINOR_VERS, nullptr};

}  // namespace

extern "C" {

const bxp_idl_service_object *time_svc_get_service_object_v01(void) { return &kTime; }

const bxp_idl_service_object *bxp_time_svc_get_service_object(uint32_t major, uint32_t minor, uint32_t library) {
  return bxp_idl_service_if_versions(&kTime, major, minor, library);
}

}  // extern "C"
