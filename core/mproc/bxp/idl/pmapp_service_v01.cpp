// Element tables of the PMIC application service (data only).
#include "pmapp_service_v01.h"

#include "idl_elems.h"

namespace {

using namespace bxp_idl_elems;
using Req = pmapp_vbus_status_req_msg_v01;
using Resp = pmapp_vbus_status_resp_msg_v01;

constexpr uint8_t kReq[] = {IDL_OPT_LAST(Req, vbus_valid, vbus, 0x10), IDL_U8(Req, vbus)};
constexpr uint8_t kResp[] = {IDL_RESULT_LAST(Resp, resp)};

enum : uint16_t { kMReq, kMResp };
constexpr bxp_idl_message_table_entry kMessages[] = {
    {sizeof(Req), kReq},
    {sizeof(Resp), kResp},
};

extern const bxp_idl_type_table_object kTypeTable;
const bxp_idl_type_table_object *const kReferenced[] = {&kTypeTable};
const bxp_idl_type_table_object kTypeTable = {sizeof kTypes / sizeof kTypes[0],
                                              sizeof kMessages / sizeof kMessages[0], 1, kTypes, kMessages,
                                              kReferenced, nullptr};

constexpr bxp_idl_service_message_table_entry kReqs[] = {{PMAPP_VBUS_STATUS_REQ_V01, kMReq, tlv_u8()}};
constexpr bxp_idl_service_message_table_entry kResps[] = {{PMAPP_VBUS_STATUS_REQ_V01, kMResp, kResultTlv}};

const bxp_idl_service_object kPmapp = {
    BXP_IDL_LIB_VERSION, PMAPP_V01_IDL_MAJOR_VERS, PMAPP_SERVICE_ID_V01, PMAPP_MAX_MSG_LEN_V01,
    {(uint16_t)(sizeof kReqs / sizeof kReqs[0]), (uint16_t)(sizeof kResps / sizeof kResps[0]), 0},
    {kReqs, kResps, nullptr}, &kTypeTable, PMAPP_V01_IDL_MINOR_VERS, nullptr};

}  // namespace

extern "C" const bxp_idl_service_object *pmapp_get_service_object_v01(void) { return &kPmapp; }
