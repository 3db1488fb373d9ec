// Element tables of the AT-parser service (data only).
#include <cstddef>

#include "at_parser_svc_v01.h"

namespace {

using Req = at_parser_svc_invoke_req_msg_v01;
using Resp = at_parser_svc_invoke_resp_msg_v01;
using Ind = at_parser_svc_ind_msg_v01;

constexpr uint8_t kString = BXP_IDL_STRING | BXP_IDL_FLAGS_VARIABLE_LEN | BXP_IDL_FLAGS_IS_ARRAY;
constexpr uint8_t kBytes16 =
    BXP_IDL_1_BYTE | BXP_IDL_FLAGS_VARIABLE_LEN | BXP_IDL_FLAGS_IS_ARRAY | BXP_IDL_FLAGS_SZ_IS_16;

constexpr uint8_t kReq[] = {
    0x01, BXP_IDL_4_BYTE, offsetof(Req, f1),
    0x02, BXP_IDL_1_BYTE, offsetof(Req, f2),
    0x03, BXP_IDL_2_BYTE, offsetof(Req, f3),
    0x04, BXP_IDL_2_BYTE, offsetof(Req, f4),
    0x05, BXP_IDL_2_BYTE, offsetof(Req, f5),
    0x06, BXP_IDL_2_BYTE, offsetof(Req, f6),
    0x07, BXP_IDL_2_BYTE, offsetof(Req, f7),
    0x08, BXP_IDL_4_BYTE, offsetof(Req, f8),
    0x09, BXP_IDL_4_BYTE, offsetof(Req, f9),
    0x0A, kString, offsetof(Req, command), AT_PARSER_SVC_COMMAND_MAX_V01,
    BXP_IDL_TLV_LAST | 0x0B, kBytes16, offsetof(Req, params), BXP_IDL_U16_BYTES(AT_PARSER_SVC_PARAMS_MAX_V01),
    offsetof(Req, params) - offsetof(Req, params_len),
};
constexpr uint8_t kResp[] = {
    0x02, BXP_IDL_AGGREGATE, offsetof(Resp, resp), BXP_COMMON_RESPONSE_ENUM_REF,
    0x03, BXP_IDL_4_BYTE, offsetof(Resp, answer_len),
    BXP_IDL_TLV_LAST | 0x04, BXP_IDL_1_BYTE | BXP_IDL_FLAGS_IS_ARRAY, offsetof(Resp, answer),
    AT_PARSER_SVC_ANSWER_MAX_V01,
};
constexpr uint8_t kInd[] = {
    BXP_IDL_TLV_LAST | 0x01, BXP_IDL_1_BYTE | BXP_IDL_FLAGS_IS_ARRAY, offsetof(Ind, data), 4,
};

constexpr bxp_idl_message_table_entry kMessages[] = {
    {sizeof(Req), kReq}, {sizeof(Resp), kResp}, {sizeof(Ind), kInd}};

extern const bxp_idl_type_table_object kTypeTable;
const bxp_idl_type_table_object *const kReferenced[] = {&kTypeTable, &bxp_common_type_table_v01};
const bxp_idl_type_table_object kTypeTable = {0, 3, 2, nullptr, kMessages, kReferenced, nullptr};

constexpr uint16_t kReqMax = 7 + 4 + 5 * 5 + 2 * 7 + 3 + AT_PARSER_SVC_COMMAND_MAX_V01 + 3 + 2 +
                             AT_PARSER_SVC_PARAMS_MAX_V01;
constexpr uint16_t kRespMax = 7 + 7 + 3 + AT_PARSER_SVC_ANSWER_MAX_V01;

constexpr bxp_idl_service_message_table_entry kReqs[] = {{AT_PARSER_SVC_INVOKE_V01, 0, kReqMax}};
constexpr bxp_idl_service_message_table_entry kResps[] = {{AT_PARSER_SVC_INVOKE_V01, 1, kRespMax}};
constexpr bxp_idl_service_message_table_entry kInds[] = {{AT_PARSER_SVC_IND_V01, 2, 3 + 4}};

const bxp_idl_service_object kAtParser = {
    BXP_IDL_LIB_VERSION, AT_PARSER_SVC_V01_IDL_MAJOR_VERS, AT_PARSER_SVC_SERVICE_ID_V01, kReqMax, {1, 1, 1},
    {kReqs, kResps, kInds}, &kTypeTable, AT_PARSER_SVC_V01_IDL_MINOR_VERS, nullptr};

}  // namespace

extern "C" const bxp_idl_service_object *bxp_at_parser_svc_get_service_object(uint32_t major, uint32_t minor,
                                                                              uint32_t library) {
  return bxp_idl_service_if_versions(&kAtParser, major, minor, library);
}
