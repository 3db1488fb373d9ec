// Element tables of the other processors' trace control (data only).
#include <cstddef>

#include "tracectl_v01.h"

namespace {

using Req = tracectl_req_msg_v01;
using Resp = tracectl_resp_msg_v01;

constexpr uint8_t kBytes8 = BXP_IDL_1_BYTE | BXP_IDL_FLAGS_VARIABLE_LEN | BXP_IDL_FLAGS_IS_ARRAY;

constexpr uint8_t kReq[] = {
    BXP_IDL_TLV_LAST | 0x01, kBytes8, offsetof(Req, data), TRACECTL_DATA_MAX_V01,
    offsetof(Req, data) - offsetof(Req, data_len),
};
constexpr uint8_t kResp[] = {
    0x02, BXP_IDL_AGGREGATE, offsetof(Resp, resp), BXP_COMMON_RESPONSE_ENUM_REF,
    BXP_IDL_TLV_LAST | BXP_IDL_TLV_OPTIONAL | (offsetof(Resp, value) - offsetof(Resp, value_valid)), 0x10,
    kBytes8, offsetof(Resp, value), TRACECTL_VALUE_MAX_V01, offsetof(Resp, value) - offsetof(Resp, value_len),
};

constexpr bxp_idl_message_table_entry kMessages[] = {{sizeof(Req), kReq}, {sizeof(Resp), kResp}};

extern const bxp_idl_type_table_object kTypeTable;
const bxp_idl_type_table_object *const kReferenced[] = {&kTypeTable, &bxp_common_type_table_v01};
const bxp_idl_type_table_object kTypeTable = {0, 2, 2, nullptr, kMessages, kReferenced, nullptr};

constexpr uint16_t kReqMax = 3 + 1 + TRACECTL_DATA_MAX_V01;
constexpr uint16_t kRespMax = 3 + 8 + 3 + 1 + TRACECTL_VALUE_MAX_V01;

#define ROW(id, table, max) {id, table, max}
constexpr bxp_idl_service_message_table_entry kReqs[] = {
    ROW(32, 0, kReqMax), ROW(33, 0, kReqMax), ROW(34, 0, kReqMax), ROW(35, 0, kReqMax),
    ROW(36, 0, kReqMax), ROW(37, 0, kReqMax), ROW(38, 0, kReqMax), ROW(39, 0, kReqMax),
    ROW(40, 0, kReqMax), ROW(41, 0, kReqMax), ROW(42, 0, kReqMax), ROW(43, 0, kReqMax),
    ROW(44, 0, kReqMax), ROW(45, 0, kReqMax), ROW(46, 0, kReqMax), ROW(47, 0, kReqMax),
};
constexpr bxp_idl_service_message_table_entry kResps[] = {
    ROW(32, 1, kRespMax), ROW(33, 1, kRespMax), ROW(34, 1, kRespMax), ROW(35, 1, kRespMax),
    ROW(36, 1, kRespMax), ROW(37, 1, kRespMax), ROW(38, 1, kRespMax), ROW(39, 1, kRespMax),
    ROW(40, 1, kRespMax), ROW(41, 1, kRespMax), ROW(42, 1, kRespMax), ROW(43, 1, kRespMax),
    ROW(44, 1, kRespMax), ROW(45, 1, kRespMax), ROW(46, 1, kRespMax), ROW(47, 1, kRespMax),
};
#undef ROW

const bxp_idl_service_object kTracectl = {
    BXP_IDL_LIB_VERSION, TRACECTL_V01_IDL_MAJOR_VERS, TRACECTL_SERVICE_ID_V01, TRACECTL_V01_MAX_MSG_LEN, {16, 16, 0},
    {kReqs, kResps, nullptr}, &kTypeTable, TRACECTL_V01_IDL_MINOR_VERS, nullptr};

}  // namespace

const bxp_idl_service_object *svc_0x3c::bxp_get_service_object(uint32_t major, uint32_t minor, uint32_t library) {
  return bxp_idl_service_if_versions(&kTracectl, major, minor, library);
}
