// Element tables of the file-access service (data only).
#include <cstddef>

#include "fs_svc_v01.h"

namespace {

constexpr uint8_t kFixed16 = BXP_IDL_1_BYTE | BXP_IDL_FLAGS_IS_ARRAY | BXP_IDL_FLAGS_SZ_IS_16;
constexpr uint8_t kU32At16 = BXP_IDL_4_BYTE | BXP_IDL_FLAGS_OFFSET_IS_16;

using OpenReq = fs_svc_open_req_msg_v01;
using OpenResp = fs_svc_open_resp_msg_v01;
using CloseReq = fs_svc_close_req_msg_v01;
using CloseResp = fs_svc_close_resp_msg_v01;
using WriteReq = fs_svc_write_req_msg_v01;
using ResultResp = fs_svc_result_resp_msg_v01;
using ReadReq = fs_svc_read_req_msg_v01;
using ReadResp = fs_svc_read_resp_msg_v01;
using CommandReq = fs_svc_command_req_msg_v01;
using StatReq = fs_svc_stat_req_msg_v01;
using StatResp = fs_svc_stat_resp_msg_v01;

constexpr uint8_t kOpenReq[] = {
    0x01, kFixed16, offsetof(OpenReq, path), BXP_IDL_U16_BYTES(FS_SVC_PATH_MAX_V01),
    0x02, kU32At16, BXP_IDL_U16_BYTES(offsetof(OpenReq, flags)),
    BXP_IDL_TLV_LAST | 0x03, kU32At16, BXP_IDL_U16_BYTES(offsetof(OpenReq, mode)),
};
constexpr uint8_t kOpenResp[] = {
    0x02, BXP_IDL_AGGREGATE, offsetof(OpenResp, resp), BXP_COMMON_RESPONSE_REF,
    0x03, BXP_IDL_4_BYTE, offsetof(OpenResp, fd),
    BXP_IDL_TLV_LAST | 0x04, BXP_IDL_4_BYTE, offsetof(OpenResp, mode),
};
constexpr uint8_t kCloseReq[] = {
    0x01, BXP_IDL_4_BYTE, offsetof(CloseReq, fd),
    BXP_IDL_TLV_LAST | 0x02, BXP_IDL_4_BYTE, offsetof(CloseReq, arg),
};
constexpr uint8_t kCloseResp[] = {
    0x02, BXP_IDL_AGGREGATE, offsetof(CloseResp, resp), BXP_COMMON_RESPONSE_REF,
    BXP_IDL_TLV_LAST | 0x03, BXP_IDL_4_BYTE, offsetof(CloseResp, value),
};
constexpr uint8_t kWriteReq[] = {
    0x01, BXP_IDL_4_BYTE, offsetof(WriteReq, fd),
    0x02, BXP_IDL_4_BYTE, offsetof(WriteReq, length),
    BXP_IDL_TLV_LAST | 0x03, kFixed16, offsetof(WriteReq, data), BXP_IDL_U16_BYTES(FS_SVC_DATA_MAX_V01),
};
constexpr uint8_t kResultResp[] = {
    BXP_IDL_TLV_LAST | 0x02, BXP_IDL_AGGREGATE, offsetof(ResultResp, resp), BXP_COMMON_RESPONSE_REF,
};
constexpr uint8_t kReadReq[] = {
    0x01, BXP_IDL_4_BYTE, offsetof(ReadReq, fd),
    BXP_IDL_TLV_LAST | 0x02, BXP_IDL_4_BYTE, offsetof(ReadReq, length),
};
constexpr uint8_t kReadResp[] = {
    0x02, BXP_IDL_AGGREGATE, offsetof(ReadResp, resp), BXP_COMMON_RESPONSE_REF,
    0x03, kFixed16, offsetof(ReadResp, data), BXP_IDL_U16_BYTES(FS_SVC_DATA_MAX_V01),
    BXP_IDL_TLV_LAST | 0x04, kU32At16, BXP_IDL_U16_BYTES(offsetof(ReadResp, length)),
};
constexpr uint8_t kCommandReq[] = {
    BXP_IDL_TLV_LAST | 0x01, kFixed16, offsetof(CommandReq, text), BXP_IDL_U16_BYTES(FS_SVC_PATH_MAX_V01),
};
constexpr uint8_t kStatReq[] = {
    BXP_IDL_TLV_LAST | 0x01, kFixed16, offsetof(StatReq, path), BXP_IDL_U16_BYTES(FS_SVC_PATH_MAX_V01),
};
constexpr uint8_t kStatResp[] = {
    0x02, BXP_IDL_AGGREGATE, offsetof(StatResp, resp), BXP_COMMON_RESPONSE_REF,
    BXP_IDL_TLV_LAST | 0x03, BXP_IDL_4_BYTE, offsetof(StatResp, size),
};

constexpr bxp_idl_message_table_entry kMessages[] = {
    {sizeof(OpenReq), kOpenReq},       {sizeof(OpenResp), kOpenResp},       // 0, 1
    {sizeof(CloseReq), kCloseReq},     {sizeof(CloseResp), kCloseResp},     // 2, 3
    {sizeof(WriteReq), kWriteReq},     {sizeof(ResultResp), kResultResp},   // 4, 5
    {sizeof(ReadReq), kReadReq},       {sizeof(ReadResp), kReadResp},       // 6, 7
    {sizeof(CommandReq), kCommandReq}, {sizeof(StatReq), kStatReq},         // 8, 9
    {sizeof(StatResp), kStatResp},                                          // 10
};

extern const bxp_idl_type_table_object kTypeTable;
const bxp_idl_type_table_object *const kReferenced[] = {&kTypeTable, &bxp_common_type_table_v01};
const bxp_idl_type_table_object kTypeTable = {0, 11, 2, nullptr, kMessages, kReferenced, nullptr};

constexpr uint16_t kU32Tlv = 3 + 4, kResultTlv = 3 + 4, kPathTlv = 3 + FS_SVC_PATH_MAX_V01;

constexpr bxp_idl_service_message_table_entry kReqs[] = {
    {FS_SVC_OPEN_V01, 0, kPathTlv + 2 * kU32Tlv},
    {FS_SVC_CLOSE_V01, 2, 2 * kU32Tlv},
    {FS_SVC_WRITE_V01, 4, (uint16_t)FS_SVC_MAX_MSG_LEN_V01},
    {FS_SVC_READ_V01, 6, 2 * kU32Tlv},
    {FS_SVC_COMMAND_V01, 8, kPathTlv},
    {FS_SVC_STAT_V01, 9, kPathTlv},
};
constexpr bxp_idl_service_message_table_entry kResps[] = {
    {FS_SVC_OPEN_V01, 1, kResultTlv + 2 * kU32Tlv},
    {FS_SVC_CLOSE_V01, 3, kResultTlv + kU32Tlv},
    {FS_SVC_WRITE_V01, 5, kResultTlv},
    {FS_SVC_READ_V01, 7, (uint16_t)FS_SVC_MAX_MSG_LEN_V01},
    {FS_SVC_COMMAND_V01, 5, kResultTlv},
    {FS_SVC_STAT_V01, 10, kResultTlv + kU32Tlv},
};

const bxp_idl_service_object kFs = {
    BXP_IDL_LIB_VERSION, FS_SVC_V01_IDL_MAJOR_VERS, FS_SVC_SERVICE_ID_V01, FS_SVC_MAX_MSG_LEN_V01, {6, 6, 0},
    {kReqs, kResps, nullptr}, &kTypeTable, FS_SVC_V01_IDL_MINOR_VERS, nullptr};

}  // namespace

extern "C" const bxp_idl_service_object *bxp_fs_svc_get_service_object(uint32_t major, uint32_t minor,
                                                                       uint32_t library) {
  return bxp_idl_service_if_versions(&kFs, major, minor, library);
}
