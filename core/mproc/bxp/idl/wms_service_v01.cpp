// Element tables of the short-message service (data only).
#include "idl_elems.h"
#include "wms_service_v01.h"

namespace {

using namespace bxp_idl_elems;
using SendReq = wms_raw_send_req_msg_v01;
using SendResp = wms_raw_send_resp_msg_v01;

constexpr uint8_t kSendReq[] = {
    IDL_TLV(0x01), IDL_U32(SendReq, format),
    IDL_TLV(0x02), IDL_VBYTES(SendReq, pdu_len, pdu, WMS_PDU_MAX_V01),
    IDL_OPT_LAST(SendReq, option_valid, option, 0x10), IDL_U8(SendReq, option),
};
constexpr uint8_t kSendResp[] = {
    IDL_RESULT(SendResp, resp),
    IDL_OPT(SendResp, message_id_valid, message_id, 0x10), IDL_U16(SendResp, message_id),
    IDL_OPT_LAST(SendResp, cause_valid, cause, 0x11), IDL_U16(SendResp, cause),
};
enum : uint16_t { kMSendReq, kMSendResp };
constexpr bxp_idl_message_table_entry kMessages[] = {
    {sizeof(SendReq), kSendReq},
    {sizeof(SendResp), kSendResp},
};

extern const bxp_idl_type_table_object kTypeTable;
const bxp_idl_type_table_object *const kReferenced[] = {&kTypeTable};
const bxp_idl_type_table_object kTypeTable = {sizeof kTypes / sizeof kTypes[0],
                                              sizeof kMessages / sizeof kMessages[0], 1, kTypes, kMessages,
                                              kReferenced, nullptr};

constexpr uint16_t kPdu = (uint16_t)(3 + 2 + WMS_PDU_MAX_V01);
constexpr bxp_idl_service_message_table_entry kReqs[] = {
    {WMS_RAW_SEND_REQ_V01, kMSendReq, (uint16_t)(tlv_u32() + kPdu + tlv_u8())},
};
constexpr bxp_idl_service_message_table_entry kResps[] = {
    {WMS_RAW_SEND_REQ_V01, kMSendResp, (uint16_t)(kResultTlv + 2 * (3 + 2))},
};

const bxp_idl_service_object kWms = {
    BXP_IDL_LIB_VERSION, WMS_V01_IDL_MAJOR_VERS, WMS_SERVICE_ID_V01, 600,
    {(uint16_t)(sizeof kReqs / sizeof kReqs[0]), (uint16_t)(sizeof kResps / sizeof kResps[0]),
     0},
    {kReqs, kResps, nullptr}, &kTypeTable, WMS_V01_IDL_MINOR_VERS, nullptr};

}  // namespace

extern "C" const bxp_idl_service_object *wms_get_service_object_v01(void) { return &kWms; }
