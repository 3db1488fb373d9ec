// Element tables of the modem's AT messaging service, service 8 (data only).
#include "at_service_v01.h"
#include "idl_elems.h"

namespace {

using namespace bxp_idl_elems;

using Data = at_service_data_msg_v01;
using Resp = at_service_resp_msg_v01;
using VsimInd = at_service_vsim_ind_msg_v01;
using VsimReq = at_service_vsim_req_msg_v01;

constexpr uint8_t kData[] = {IDL_TLV_LAST(0x01), IDL_VBYTES(Data, data_len, data, AT_SERVICE_DATA_MAX_V01)};
constexpr uint8_t kResp[] = {BXP_IDL_TLV_LAST | BXP_RESULT_TLV, BXP_IDL_AGGREGATE, offsetof(Resp, resp),
                             BXP_COMMON_RESPONSE_ENUM_REF};

constexpr uint8_t kVsimInd[] = {
    IDL_TLV(0x01), IDL_U32(VsimInd, request), IDL_TLV(0x02), IDL_U32(VsimInd, token),
    IDL_TLV(0x03), IDL_U32(VsimInd, field1),  IDL_TLV_LAST(0x04), IDL_U32(VsimInd, field2),
};
constexpr uint8_t kVsimReq[] = {
    IDL_TLV(0x01), IDL_U32(VsimReq, request), IDL_TLV(0x02), IDL_U32(VsimReq, token),
    IDL_TLV_LAST(0x03), IDL_U32(VsimReq, answer),
};

enum : uint16_t { kMData, kMResp, kMVsimInd, kMVsimReq };
constexpr bxp_idl_message_table_entry kMessages[] = {
    {sizeof(Data), kData}, {sizeof(Resp), kResp}, {sizeof(VsimInd), kVsimInd}, {sizeof(VsimReq), kVsimReq}};

extern const bxp_idl_type_table_object kTypeTable;
const bxp_idl_type_table_object *const kReferenced[] = {&kTypeTable, &bxp_common_type_table_v01};
const bxp_idl_type_table_object kTypeTable = {0, sizeof kMessages / sizeof kMessages[0], 2, nullptr, kMessages,
                                              kReferenced, nullptr};

constexpr uint16_t kDataMax = tlv_vbytes(AT_SERVICE_DATA_MAX_V01);
static_assert(kDataMax == AT_SERVICE_MAX_MSG_LEN_V01, "the longest message is one full byte block");

constexpr bxp_idl_service_message_table_entry kReqs[] = {
    {AT_SERVICE_RESET_REQ_V01, kMData, kDataMax},    {AT_SERVICE_REG_REQ_V01, kMData, kDataMax},
    {AT_SERVICE_FWD_RESP_REQ_V01, kMData, kDataMax}, {AT_SERVICE_CMD_REQ_V01, kMData, kDataMax},
    {AT_SERVICE_ABORT_REQ_V01, kMData, kDataMax},    {AT_SERVICE_STATE_REQ_V01, kMData, kDataMax},
    {AT_SERVICE_VSIM_REQ_V01, kMVsimReq, (uint16_t)(3 * tlv_u32())},
};
constexpr bxp_idl_service_message_table_entry kResps[] = {
    {AT_SERVICE_RESET_REQ_V01, kMResp, kResultTlv},    {AT_SERVICE_REG_REQ_V01, kMResp, kResultTlv},
    {AT_SERVICE_FWD_RESP_REQ_V01, kMResp, kResultTlv}, {AT_SERVICE_CMD_REQ_V01, kMResp, kResultTlv},
    {AT_SERVICE_ABORT_REQ_V01, kMResp, kResultTlv},    {AT_SERVICE_STATE_REQ_V01, kMResp, kResultTlv},
    {AT_SERVICE_VSIM_REQ_V01, kMResp, kResultTlv},
};
constexpr bxp_idl_service_message_table_entry kInds[] = {
    {AT_SERVICE_CMD_IND_V01, kMData, kDataMax},
    {AT_SERVICE_URC_IND_V01, kMData, kDataMax},
    {AT_SERVICE_ABORT_IND_V01, kMData, kDataMax},
    {AT_SERVICE_VSIM_IND_V01, kMVsimInd, (uint16_t)(4 * tlv_u32())},
    {AT_SERVICE_SPARE_IND_V01, kMData, kDataMax},
};

const bxp_idl_service_object kAt = {BXP_IDL_LIB_VERSION,
                                    AT_SERVICE_V01_IDL_MAJOR_VERS,
                                    AT_SERVICE_ID_V01,
                                    AT_SERVICE_MAX_MSG_LEN_V01,
                                    {7, 7, 5},
                                    {kReqs, kResps, kInds},
                                    &kTypeTable,
                                    AT_SERVICE_V01_IDL_MINOR_VERS,
                                    nullptr};

}  // namespace

extern "C" const bxp_idl_service_object *bxp_at_service_object(uint32_t major, uint32_t minor, uint32_t library) {
  return bxp_idl_service_if_versions(&kAt, major, minor, library);
}
