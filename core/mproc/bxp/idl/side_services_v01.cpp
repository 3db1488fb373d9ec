// Element tables of the radio-mode service (0x2A), the service 0x4F and
// the voice service (0x09) (data only). The three share one type table.
#include "idl_elems.h"
#include "side_services_v01.h"

namespace {

using namespace bxp_idl_elems;

using Result = side_result_resp_msg_v01;
using Info = svc2a_mode_info_v01;
using RegReq = svc2a_register_req_msg_v01;
using ModeResp = svc2a_get_mode_resp_msg_v01;
using ModeInd = svc2a_mode_ind_msg_v01;
using StateInd = svc4f_state_ind_msg_v01;
using VoiceInd = voice_record_ind_msg_v02;

static_assert(sizeof(Result) == 8, "the plain answer is two words");
static_assert(sizeof(ModeResp) == SVC2A_MODE_RESP_BYTES_V01 && offsetof(ModeResp, info_valid) == 8 &&
                  offsetof(ModeResp, info) + offsetof(Info, state) == 20 &&
                  offsetof(ModeResp, info) + offsetof(Info, mode_mask) == 24,
              "the mode answer's fields sit where its readers look");
static_assert(sizeof(RegReq) == 6, "the registration is six bytes");

enum : uint8_t { kTInfo };
constexpr uint8_t kInfoType[] = {IDL_M32(Info, domain), IDL_M32(Info, state), IDL_M64(Info, mode_mask),
                                 BXP_IDL_AGGREGATE_END};
constexpr bxp_idl_type_table_entry kSideTypes[] = {{sizeof(Info), kInfoType}};

constexpr uint8_t kResult[] = {BXP_IDL_TLV_LAST | BXP_RESULT_TLV, BXP_IDL_AGGREGATE, offsetof(Result, resp),
                               BXP_COMMON_RESPONSE_ENUM_REF};
constexpr uint8_t kRegReq[] = {
    IDL_OPT(RegReq, mode_valid, mode, 0x10),        IDL_U8(RegReq, mode),
    IDL_OPT(RegReq, state_valid, state, 0x11),      IDL_U8(RegReq, state),
    IDL_OPT_LAST(RegReq, other_valid, other, 0x12), IDL_U8(RegReq, other),
};
constexpr uint8_t kModeResp[] = {
    BXP_RESULT_TLV, BXP_IDL_AGGREGATE, offsetof(ModeResp, resp), BXP_COMMON_RESPONSE_ENUM_REF,
    IDL_OPT_LAST(ModeResp, info_valid, info, 0x10), IDL_AGG(ModeResp, info, kTInfo),
};
constexpr uint8_t kModeInd[] = {IDL_OPT_LAST(ModeInd, info_valid, info, 0x10), IDL_AGG(ModeInd, info, kTInfo)};
constexpr uint8_t kStateInd[] = {IDL_TLV_LAST(0x01), IDL_U8(StateInd, state)};
constexpr uint8_t kVoiceInd[] = {IDL_TLV_LAST(0x01), IDL_BYTES(VoiceInd, record, VOICE_RECORD_BYTES_V02)};

enum : uint16_t { kMEmpty, kMResult, kMRegReq, kMModeResp, kMModeInd, kMStateInd, kMVoiceInd };
constexpr bxp_idl_message_table_entry kMessages[] = {
    {sizeof(side_empty_req_msg_v01), nullptr}, {sizeof(Result), kResult},       {sizeof(RegReq), kRegReq},
    {sizeof(ModeResp), kModeResp},             {sizeof(ModeInd), kModeInd},     {sizeof(StateInd), kStateInd},
    {sizeof(VoiceInd), kVoiceInd},
};

extern const bxp_idl_type_table_object kTypeTable;
const bxp_idl_type_table_object *const kReferenced[] = {&kTypeTable, &bxp_common_type_table_v01};
const bxp_idl_type_table_object kTypeTable = {sizeof kSideTypes / sizeof kSideTypes[0],
                                              sizeof kMessages / sizeof kMessages[0], 2, kSideTypes, kMessages,
                                              kReferenced, nullptr};

constexpr uint16_t kInfoTlv = 3 + sizeof(Info);
constexpr uint16_t kMax = 64;

constexpr bxp_idl_service_message_table_entry k2aReqs[] = {
    {SVC2A_GET_MODE_REQ_V01, kMEmpty, 0},
    {SVC2A_REGISTER_REQ_V01, kMRegReq, (uint16_t)(3 * tlv_u8())},
};
constexpr bxp_idl_service_message_table_entry k2aResps[] = {
    {SVC2A_GET_MODE_REQ_V01, kMModeResp, (uint16_t)(kResultTlv + kInfoTlv)},
    {SVC2A_REGISTER_REQ_V01, kMResult, kResultTlv},
};
constexpr bxp_idl_service_message_table_entry k2aInds[] = {{SVC2A_MODE_IND_V01, kMModeInd, kInfoTlv}};
constexpr bxp_idl_service_message_table_entry k4fInds[] = {{SVC4F_STATE_IND_V01, kMStateInd, tlv_u8()}};
constexpr bxp_idl_service_message_table_entry kVoiceInds[] = {
    {VOICE_RECORD_IND_V02, kMVoiceInd, tlv_bytes(VOICE_RECORD_BYTES_V02)}};

const bxp_idl_service_object k2a = {BXP_IDL_LIB_VERSION, SVC2A_V01_IDL_MAJOR_VERS, SVC2A_SERVICE_ID_V01, kMax,
                                    {2, 2, 1}, {k2aReqs, k2aResps, k2aInds}, &kTypeTable,
                                    SVC2A_V01_IDL_MINOR_VERS, nullptr};
const bxp_idl_service_object k4f = {BXP_IDL_LIB_VERSION, SVC4F_V01_IDL_MAJOR_VERS, SVC4F_SERVICE_ID_V01, kMax,
                                    {0, 0, 1}, {nullptr, nullptr, k4fInds}, &kTypeTable,
                                    SVC4F_V01_IDL_MINOR_VERS, nullptr};
const bxp_idl_service_object kVoice = {BXP_IDL_LIB_VERSION, VOICE_V02_IDL_MAJOR_VERS, VOICE_SERVICE_ID_V02, kMax,
                                       {0, 0, 1}, {nullptr, nullptr, kVoiceInds}, &kTypeTable,
                                       VOICE_V02_IDL_MINOR_VERS, nullptr};

}  // namespace

const bxp_idl_service_object *svc_0x2a::bxp_get_service_object(uint32_t major, uint32_t minor, uint32_t library) {
  return bxp_idl_service_if_versions(&k2a, major, minor, library);
}
const bxp_idl_service_object *svc_0x4f::bxp_get_service_object(uint32_t major, uint32_t minor, uint32_t library) {
  return bxp_idl_service_if_versions(&k4f, major, minor, library);
}
const bxp_idl_service_object *svc_0x09::bxp_get_service_object(uint32_t major, uint32_t minor, uint32_t library) {
  return bxp_idl_service_if_versions(&kVoice, major, minor, library);
}
