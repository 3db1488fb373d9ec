// Element tables of the real-time-clock alarm service (data only).
#include <cstddef>

#include "rtc_svc_v01.h"

namespace {

using SetReq = rtc_svc_set_alarm_req_msg_v01;
using SetResp = rtc_svc_set_alarm_resp_msg_v01;
using ClearResp = rtc_svc_clear_alarm_resp_msg_v01;
using NoteReq = rtc_svc_note_req_msg_v01;
using NoteResp = rtc_svc_note_resp_msg_v01;
using Ind = rtc_svc_alarm_ind_msg_v01;

constexpr uint8_t kSetReq[] = {BXP_IDL_TLV_LAST | 0x01, BXP_IDL_4_BYTE, offsetof(SetReq, seconds)};
constexpr uint8_t kSetResp[] = {
    0x02, BXP_IDL_AGGREGATE, offsetof(SetResp, resp), BXP_COMMON_RESPONSE_REF,
    BXP_IDL_TLV_LAST | 0x03, BXP_IDL_4_BYTE, offsetof(SetResp, outcome),
};
constexpr uint8_t kClearResp[] = {
    0x02, BXP_IDL_AGGREGATE, offsetof(ClearResp, resp), BXP_COMMON_RESPONSE_REF,
    BXP_IDL_TLV_LAST | 0x03, BXP_IDL_4_BYTE, offsetof(ClearResp, value),
};
constexpr uint8_t kNoteReq[] = {BXP_IDL_TLV_LAST | 0x01, BXP_IDL_4_BYTE, offsetof(NoteReq, value)};
constexpr uint8_t kNoteResp[] = {
    BXP_IDL_TLV_LAST | 0x02, BXP_IDL_AGGREGATE, offsetof(NoteResp, resp), BXP_COMMON_RESPONSE_REF,
};
constexpr uint8_t kInd[] = {
    0x01, BXP_IDL_1_BYTE, offsetof(Ind, kind),
    0x02, BXP_IDL_4_BYTE, offsetof(Ind, value),
    BXP_IDL_TLV_LAST | 0x03, BXP_IDL_4_BYTE, offsetof(Ind, event),
};

constexpr bxp_idl_message_table_entry kMessages[] = {
    {sizeof(SetReq), kSetReq},   {sizeof(SetResp), kSetResp},   {0, nullptr},
    {sizeof(ClearResp), kClearResp}, {sizeof(NoteReq), kNoteReq}, {sizeof(NoteResp), kNoteResp},
    {sizeof(Ind), kInd},
};

extern const bxp_idl_type_table_object kTypeTable;
const bxp_idl_type_table_object *const kReferenced[] = {&kTypeTable, &bxp_common_type_table_v01};
const bxp_idl_type_table_object kTypeTable = {0, 7, 2, nullptr, kMessages, kReferenced, nullptr};

constexpr uint16_t kU32Tlv = 3 + 4, kResultTlv = 3 + 4;

constexpr bxp_idl_service_message_table_entry kReqs[] = {
    {RTC_SVC_SET_ALARM_V01, 0, kU32Tlv},
    {RTC_SVC_CLEAR_ALARM_V01, 2, 0},
    {RTC_SVC_NOTE_V01, 4, kU32Tlv},
};
constexpr bxp_idl_service_message_table_entry kResps[] = {
    {RTC_SVC_SET_ALARM_V01, 1, kResultTlv + kU32Tlv},
    {RTC_SVC_CLEAR_ALARM_V01, 3, kResultTlv + kU32Tlv},
    {RTC_SVC_NOTE_V01, 5, kResultTlv},
};
constexpr bxp_idl_service_message_table_entry kInds[] = {{RTC_SVC_ALARM_IND_V01, 6, 4 + 2 * kU32Tlv}};

const bxp_idl_service_object kRtc = {
    BXP_IDL_LIB_VERSION, RTC_SVC_V01_IDL_MAJOR_VERS, RTC_SVC_SERVICE_ID_V01, kResultTlv + kU32Tlv, {3, 3, 1},
    {kReqs, kResps, kInds}, &kTypeTable, RTC_SVC_V01_IDL_MINOR_VERS, nullptr};

}  // namespace

extern "C" const bxp_idl_service_object *bxp_rtc_svc_get_service_object(uint32_t major, uint32_t minor,
                                                                        uint32_t library) {
  return bxp_idl_service_if_versions(&kRtc, major, minor, library);
}
