// Element tables of the module maker's service (data only).
#include "idl_elems.h"
#include "mkr_service_v01.h"

namespace {

using namespace bxp_idl_elems;

using OpenReq = mkr_open_req_msg_v01;
using OpenResp = mkr_open_resp_msg_v01;
using AtReq = mkr_at_cmd_req_msg_v01;
using Result = mkr_result_resp_msg_v01;
using AtInd = mkr_at_resp_ind_msg_v01;
using ReadReq = mkr_nv_read_req_msg_v01;
using ReadResp = mkr_nv_read_resp_msg_v01;
using WriteReq = mkr_nv_write_req_msg_v01;
using WriteResp = mkr_nv_write_resp_msg_v01;
using SizeReq = mkr_nv_size_req_msg_v01;
using SizeResp = mkr_nv_size_resp_msg_v01;
using ModeReq = mkr_mode_req_msg_v01;
using ModeResp = mkr_mode_resp_msg_v01;
using WordInd = mkr_word_ind_msg_v01;
using LineReq = mkr_line_state_req_msg_v01;
using LineResp = mkr_line_state_resp_msg_v01;

// The item TLVs that end every NV request.
#define MKR_ITEM_TLVS(T)                                                                  \
  IDL_OPT(T, id.item_valid, id.item, 0x10), IDL_U32(T, id.item),                          \
      IDL_OPT_LAST(T, id.path_valid, id.path, 0x11), IDL_BYTES(T, id.path, MKR_NV_PATH_LEN)

constexpr uint8_t kOpenReq[] = {IDL_TLV_LAST(0x01), IDL_U32(OpenReq, value)};
constexpr uint8_t kOpenResp[] = {IDL_RESULT(OpenResp, resp), IDL_OPT_LAST(OpenResp, value_valid, value, 0x03),
                                 IDL_U32(OpenResp, value)};
constexpr uint8_t kAtReq[] = {IDL_TLV_LAST(0x01), IDL_STR(AtReq, line, MKR_AT_LINE_MAX)};
constexpr uint8_t kResultResp[] = {IDL_RESULT_LAST(Result, resp)};
constexpr uint8_t kAtInd[] = {IDL_TLV_LAST(0x01), IDL_STR(AtInd, text, MKR_AT_RESP_MAX)};
constexpr uint8_t kReadReq[] = {IDL_TLV(0x01), IDL_U32(ReadReq, length), MKR_ITEM_TLVS(ReadReq)};
constexpr uint8_t kReadResp[] = {IDL_TLV(0x01), IDL_U32(ReadResp, length), IDL_RESULT(ReadResp, resp),
                                 IDL_TLV_LAST(0x03), IDL_BYTES(ReadResp, data, MKR_NV_PIECE_MAX)};
constexpr uint8_t kWriteReq[] = {IDL_TLV(0x01), IDL_U32(WriteReq, length), IDL_TLV(0x02),
                                 IDL_BYTES(WriteReq, data, MKR_NV_PIECE_MAX), MKR_ITEM_TLVS(WriteReq)};
constexpr uint8_t kWriteResp[] = {IDL_TLV(0x01), IDL_U32(WriteResp, written), IDL_RESULT_LAST(WriteResp, resp)};
constexpr uint8_t kSizeReq[] = {MKR_ITEM_TLVS(SizeReq)};
constexpr uint8_t kSizeResp[] = {IDL_RESULT(SizeResp, resp), IDL_TLV_LAST(0x03), IDL_U32(SizeResp, size)};
constexpr uint8_t kModeReq[] = {IDL_TLV_LAST(0x01), IDL_U32(ModeReq, echo)};
constexpr uint8_t kModeResp[] = {IDL_RESULT(ModeResp, resp), IDL_TLV(0x03), IDL_U32(ModeResp, echo),
                                 IDL_TLV_LAST(0x04), IDL_U32(ModeResp, mode)};
constexpr uint8_t kWordInd[] = {IDL_TLV_LAST(0x01), IDL_U32(WordInd, value)};
constexpr uint8_t kLineReq[] = {IDL_TLV(0x01), IDL_U32(LineReq, line), IDL_TLV_LAST(0x02), IDL_U32(LineReq, level)};
constexpr uint8_t kLineResp[] = {IDL_RESULT(LineResp, resp), IDL_TLV(0x03), IDL_U32(LineResp, line),
                                 IDL_TLV_LAST(0x04), IDL_U32(LineResp, level)};

enum : uint16_t {
  kMOpenReq, kMOpenResp, kMAtReq, kMResult, kMAtInd, kMReadReq, kMReadResp, kMWriteReq, kMWriteResp, kMSizeReq,
  kMSizeResp, kMModeReq, kMModeResp, kMWordInd, kMLineReq, kMLineResp,
};
constexpr bxp_idl_message_table_entry kMessages[] = {
    {sizeof(OpenReq), kOpenReq},   {sizeof(OpenResp), kOpenResp},   {sizeof(AtReq), kAtReq},
    {sizeof(Result), kResultResp}, {sizeof(AtInd), kAtInd},         {sizeof(ReadReq), kReadReq},
    {sizeof(ReadResp), kReadResp}, {sizeof(WriteReq), kWriteReq},   {sizeof(WriteResp), kWriteResp},
    {sizeof(SizeReq), kSizeReq},   {sizeof(SizeResp), kSizeResp},   {sizeof(ModeReq), kModeReq},
    {sizeof(ModeResp), kModeResp}, {sizeof(WordInd), kWordInd},     {sizeof(LineReq), kLineReq},
    {sizeof(LineResp), kLineResp},
};

extern const bxp_idl_type_table_object kTypeTable;
const bxp_idl_type_table_object *const kReferenced[] = {&kTypeTable};
const bxp_idl_type_table_object kTypeTable = {1, sizeof kMessages / sizeof kMessages[0], 1, kTypes, kMessages,
                                              kReferenced, nullptr};

constexpr uint16_t kItemMax = tlv_u32() + tlv_bytes(MKR_NV_PATH_LEN);

constexpr bxp_idl_service_message_table_entry kReqs[] = {
    {MKR_OPEN_REQ_V01, kMOpenReq, tlv_u32()},
    {MKR_AT_CMD_REQ_V01, kMAtReq, tlv_str(MKR_AT_LINE_MAX)},
    {MKR_NV_READ_REQ_V01, kMReadReq, (uint16_t)(tlv_u32() + kItemMax)},
    {MKR_NV_WRITE_REQ_V01, kMWriteReq, (uint16_t)(tlv_u32() + tlv_bytes(MKR_NV_PIECE_MAX) + kItemMax)},
    {MKR_NV_SIZE_REQ_V01, kMSizeReq, kItemMax},
    {MKR_MODE_REQ_V01, kMModeReq, tlv_u32()},
    {MKR_LINE_STATE_REQ_V01, kMLineReq, (uint16_t)(2 * tlv_u32())},
};
constexpr bxp_idl_service_message_table_entry kResps[] = {
    {MKR_OPEN_REQ_V01, kMOpenResp, (uint16_t)(kResultTlv + tlv_u32())},
    {MKR_AT_CMD_REQ_V01, kMResult, kResultTlv},
    {MKR_NV_READ_REQ_V01, kMReadResp, (uint16_t)(tlv_u32() + kResultTlv + tlv_bytes(MKR_NV_PIECE_MAX))},
    {MKR_NV_WRITE_REQ_V01, kMWriteResp, (uint16_t)(tlv_u32() + kResultTlv)},
    {MKR_NV_SIZE_REQ_V01, kMSizeResp, (uint16_t)(kResultTlv + tlv_u32())},
    {MKR_MODE_REQ_V01, kMModeResp, (uint16_t)(kResultTlv + 2 * tlv_u32())},
    {MKR_LINE_STATE_REQ_V01, kMLineResp, (uint16_t)(kResultTlv + 2 * tlv_u32())},
};
constexpr bxp_idl_service_message_table_entry kInds[] = {
    {MKR_AT_RESP_IND_V01, kMAtInd, tlv_str(MKR_AT_RESP_MAX)},
    {MKR_STATE_IND_V01, kMWordInd, tlv_u32()},
    {MKR_MODE_IND_V01, kMWordInd, tlv_u32()},
};

const bxp_idl_service_object kMkr = {
    BXP_IDL_LIB_VERSION, MKR_V01_IDL_MAJOR_VERS, MKR_SERVICE_ID_V01, MKR_V01_MAX_MSG_LEN,
    {(uint16_t)(sizeof kReqs / sizeof kReqs[0]), (uint16_t)(sizeof kResps / sizeof kResps[0]),
     (uint16_t)(sizeof kInds / sizeof kInds[0])},
    {kReqs, kResps, kInds}, &kTypeTable, MKR_V01_IDL_MINOR_VERS, nullptr};

}  // namespace

extern "C" const bxp_idl_service_object *mkr_get_service_object_v01(void) { return &kMkr; }
