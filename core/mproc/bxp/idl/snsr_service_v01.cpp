// Element tables of the sensor service (data only).
#include "idl_elems.h"
#include "snsr_service_v01.h"

namespace {

using namespace bxp_idl_elems;
using Enable = snsr_enable_ind_req_msg_v01;
using SetCfg = snsr_set_config_req_msg_v01;
using GetCfg = snsr_get_config_req_msg_v01;
using GetCfgR = snsr_get_config_resp_msg_v01;
using Values = snsr_values_msg_v01;
using Result = snsr_result_resp_msg_v01;

constexpr uint8_t kEnableReq[] = {
    IDL_OPT(Enable, report_valid, report, 0x10), IDL_U8(Enable, report),
    IDL_OPT_LAST(Enable, report_all_valid, report_all, 0x11), IDL_U8(Enable, report_all),
};
constexpr uint8_t kSetCfgReq[] = {
    IDL_TLV(0x01), IDL_U8(SetCfg, context),
    IDL_OPT_LAST(SetCfg, configs_valid, configs, 0x10), IDL_VBYTES(SetCfg, configs_len, configs, SNSR_CONFIG_AREA_V01),
};
constexpr uint8_t kGetCfgReq[] = {IDL_TLV_LAST(0x01), IDL_U16(GetCfg, sensor_id)};
constexpr uint8_t kGetCfgResp[] = {
    IDL_RESULT(GetCfgR, resp),
    IDL_OPT_LAST(GetCfgR, configs_valid, configs, 0x10), IDL_VBYTES(GetCfgR, configs_len, configs, SNSR_CONFIG_AREA_V01),
};
constexpr uint8_t kValuesResp[] = {
    IDL_RESULT(Values, resp),
    IDL_OPT(Values, v1_valid, v1, 0x10), IDL_U16(Values, v1),
    IDL_OPT(Values, v2_valid, v2, 0x11), IDL_U16(Values, v2),
    IDL_OPT_LAST(Values, v3_valid, v3, 0x12), IDL_U16(Values, v3),
};
constexpr uint8_t kValuesInd[] = {
    IDL_OPT(Values, v1_valid, v1, 0x10), IDL_U16(Values, v1),
    IDL_OPT(Values, v2_valid, v2, 0x11), IDL_U16(Values, v2),
    IDL_OPT_LAST(Values, v3_valid, v3, 0x12), IDL_U16(Values, v3),
};
constexpr uint8_t kResultResp[] = {IDL_RESULT_LAST(Result, resp)};

using State = snsr_get_state_resp_msg_v01;
constexpr uint8_t kStateResp[] = {
    IDL_RESULT(State, resp),
    IDL_OPT_LAST(State, words_valid, words, 0x10), IDL_BYTES(State, words, 4 * SNSR_STATE_WORDS_V01),
};
enum : uint16_t { kMEmpty, kMEnable, kMSetCfg, kMGetCfg, kMGetCfgResp, kMValuesResp, kMValuesInd, kMResult, kMState };
constexpr bxp_idl_message_table_entry kMessages[] = {
    {sizeof(snsr_empty_req_msg_v01), nullptr}, {sizeof(Enable), kEnableReq},      {sizeof(SetCfg), kSetCfgReq},
    {sizeof(GetCfg), kGetCfgReq},              {sizeof(GetCfgR), kGetCfgResp},    {sizeof(Values), kValuesResp},
    {sizeof(Values), kValuesInd},              {sizeof(Result), kResultResp},     {sizeof(State), kStateResp},
};

extern const bxp_idl_type_table_object kTypeTable;
const bxp_idl_type_table_object *const kReferenced[] = {&kTypeTable};
const bxp_idl_type_table_object kTypeTable = {sizeof kTypes / sizeof kTypes[0],
                                              sizeof kMessages / sizeof kMessages[0], 1, kTypes, kMessages,
                                              kReferenced, nullptr};

constexpr uint16_t kCfg = (uint16_t)(3 + 2 + SNSR_CONFIG_AREA_V01);
constexpr uint16_t kValues = (uint16_t)(3 * (3 + 2));
constexpr bxp_idl_service_message_table_entry kReqs[] = {
    {SNSR_ENABLE_IND_REQ_V01, kMEnable, (uint16_t)(2 * tlv_u8())},
    {SNSR_GET_STATE_REQ_V01, kMEmpty, 0},
    {SNSR_SET_CONFIG_REQ_V01, kMSetCfg, (uint16_t)(tlv_u8() + kCfg)},
    {SNSR_GET_CONFIG_REQ_V01, kMGetCfg, 3 + 2},
    {SNSR_TRIGGER_REQ_V01, kMEmpty, 0},
    {SNSR_GET_VALUES_REQ_V01, kMEmpty, 0},
};
constexpr bxp_idl_service_message_table_entry kResps[] = {
    {SNSR_ENABLE_IND_REQ_V01, kMResult, kResultTlv},
    {SNSR_GET_STATE_REQ_V01, kMState, (uint16_t)(kResultTlv + tlv_bytes(4 * SNSR_STATE_WORDS_V01))},
    {SNSR_SET_CONFIG_REQ_V01, kMResult, kResultTlv},
    {SNSR_GET_CONFIG_REQ_V01, kMGetCfgResp, (uint16_t)(kResultTlv + kCfg)},
    {SNSR_TRIGGER_REQ_V01, kMResult, kResultTlv},
    {SNSR_GET_VALUES_REQ_V01, kMValuesResp, (uint16_t)(kResultTlv + kValues)},
};
constexpr bxp_idl_service_message_table_entry kInds[] = {
    {SNSR_VALUES_IND_V01, kMValuesInd, kValues},
};

const bxp_idl_service_object kSnsr = {
    BXP_IDL_LIB_VERSION, SNSR_V01_IDL_MAJOR_VERS, SNSR_SERVICE_ID_V01, (uint32_t)(kResultTlv + kCfg + tlv_u8()),
    {(uint16_t)(sizeof kReqs / sizeof kReqs[0]), (uint16_t)(sizeof kResps / sizeof kResps[0]),
     (uint16_t)(sizeof kInds / sizeof kInds[0])},
    {kReqs, kResps, kInds}, &kTypeTable, SNSR_V01_IDL_MINOR_VERS, nullptr};

}  // namespace

extern "C" const bxp_idl_service_object *snsr_get_service_object_v01(void) { return &kSnsr; }
const bxp_idl_service_object *svc_0x53::bxp_get_service_object(uint32_t major, uint32_t minor, uint32_t library) {
  return bxp_idl_service_if_versions(&kSnsr, major, minor, library);
}
