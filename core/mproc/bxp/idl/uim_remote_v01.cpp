// Element tables of the remote-SIM service (data only).
#include "uim_remote_v01.h"

#include "idl_elems.h"

namespace {

using namespace bxp_idl_elems;
using Event = uim_remote_event_req_msg_v01;
using Apdu = uim_remote_apdu_req_msg_v01;
using Total = uim_remote_apdu_total_v01;
using Result = uim_remote_result_resp_msg_v01;
using Status = uim_remote_status_resp_msg_v01;
using Session = uim_remote_session_v01;
using Limits = uim_remote_limits_resp_msg_v01;
using ApduInd = uim_remote_apdu_ind_msg_v01;
using SlotInd = uim_remote_slot_ind_msg_v01;
using ResetInd = uim_remote_card_reset_ind_msg_v01;
using DownInd = uim_remote_power_down_ind_msg_v01;

// The SIM API fills these records by their byte places.
static_assert(sizeof(Event) == 96 && offsetof(Event, atr_valid) == 8 && offsetof(Event, atr_len) == 12 &&
                  offsetof(Event, atr) == 16 && offsetof(Event, wakeup_valid) == 48 &&
                  offsetof(Event, wakeup) == 49 && offsetof(Event, error_cause_valid) == 50 &&
                  offsetof(Event, error_cause) == 52,
              "the event record's places");
static_assert(sizeof(Apdu) == 1056 && offsetof(Apdu, apdu_id) == 8 && offsetof(Apdu, total_valid) == 12 &&
                  offsetof(Apdu, total) == 16 && offsetof(Apdu, segment_valid) == 24 &&
                  offsetof(Apdu, segment_len) == 28 && offsetof(Apdu, segment) == 32,
              "the response APDU record's places");
static_assert(sizeof(ApduInd) == 680 && offsetof(ApduInd, apdu_id) == 4 && offsetof(ApduInd, apdu_len) == 8 &&
                  offsetof(ApduInd, apdu) == 12,
              "the command APDU record's places");
static_assert(sizeof(SlotInd) == 4 && sizeof(ResetInd) == 20 && sizeof(DownInd) == 12, "indication sizes");

enum : uint8_t { kTTotal = 1, kTSession };
constexpr uint8_t kTotalType[] = {IDL_M32(Total, total_len), IDL_M32(Total, offset), BXP_IDL_AGGREGATE_END};
constexpr uint8_t kSessionType[] = {IDL_M32(Session, connected), IDL_M32(Session, card_state),
                                    IDL_M32(Session, next_apdu_id), BXP_IDL_AGGREGATE_END};
constexpr bxp_idl_type_table_entry kRsimTypes[] = {kTypes[0], {sizeof(Total), kTotalType}, {sizeof(Session), kSessionType}};

constexpr uint8_t kEventReq[] = {
    IDL_TLV(0x01), IDL_U32(Event, event),
    IDL_TLV(0x02), IDL_U32(Event, slot),
    IDL_OPT(Event, atr_valid, atr, 0x10), IDL_VBYTES(Event, atr_len, atr, UIM_REMOTE_ATR_MAX_V01),
    IDL_OPT(Event, wakeup_valid, wakeup, 0x11), IDL_U8(Event, wakeup),
    IDL_OPT_LAST(Event, error_cause_valid, error_cause, 0x12), IDL_U32(Event, error_cause),
};
constexpr uint8_t kApduReq[] = {
    IDL_TLV(0x01), IDL_U32(Apdu, status),
    IDL_TLV(0x02), IDL_U32(Apdu, slot),
    IDL_TLV(0x03), IDL_U32(Apdu, apdu_id),
    IDL_OPT(Apdu, total_valid, total, 0x10), IDL_AGG(Apdu, total, kTTotal),
    IDL_OPT_LAST(Apdu, segment_valid, segment, 0x11),
    IDL_VBYTES(Apdu, segment_len, segment, UIM_REMOTE_RESPONSE_MAX_V01),
};
constexpr uint8_t kResultResp[] = {IDL_RESULT_LAST(Result, resp)};
constexpr uint8_t kStatusResp[] = {
    IDL_RESULT(Status, resp),
    IDL_OPT_LAST(Status, session_valid, session, 0x10), IDL_AGG(Status, session, kTSession),
};
constexpr uint8_t kLimitsResp[] = {
    IDL_RESULT(Limits, resp),
    IDL_OPT(Limits, slots_valid, slots, 0x10), IDL_U32(Limits, slots),
    IDL_OPT(Limits, command_max_valid, command_max, 0x11), IDL_U32(Limits, command_max),
    IDL_OPT_LAST(Limits, response_max_valid, response_max, 0x12), IDL_U32(Limits, response_max),
};
constexpr uint8_t kApduInd[] = {
    IDL_TLV(0x01), IDL_U32(ApduInd, slot),
    IDL_TLV(0x02), IDL_U32(ApduInd, apdu_id),
    IDL_TLV_LAST(0x03), IDL_VBYTES(ApduInd, apdu_len, apdu, UIM_REMOTE_COMMAND_ROOM_V01),
};
constexpr uint8_t kSlotInd[] = {IDL_TLV_LAST(0x01), IDL_U32(SlotInd, slot)};
constexpr uint8_t kResetInd[] = {
    IDL_TLV(0x01), IDL_U32(ResetInd, slot),
    IDL_OPT(ResetInd, reset_kind_valid, reset_kind, 0x10), IDL_U32(ResetInd, reset_kind),
    IDL_OPT_LAST(ResetInd, voltage_class_valid, voltage_class, 0x11), IDL_U32(ResetInd, voltage_class),
};
constexpr uint8_t kDownInd[] = {
    IDL_TLV(0x01), IDL_U32(DownInd, slot),
    IDL_OPT_LAST(DownInd, mode_valid, mode, 0x10), IDL_U32(DownInd, mode),
};

enum : uint16_t { kMEmpty, kMEvent, kMApdu, kMResult, kMStatus, kMLimits, kMApduInd, kMSlotInd, kMResetInd, kMDownInd };
constexpr bxp_idl_message_table_entry kMessages[] = {
    {sizeof(uim_remote_empty_req_msg_v01), nullptr},
    {sizeof(Event), kEventReq},
    {sizeof(Apdu), kApduReq},
    {sizeof(Result), kResultResp},
    {sizeof(Status), kStatusResp},
    {sizeof(Limits), kLimitsResp},
    {sizeof(ApduInd), kApduInd},
    {sizeof(SlotInd), kSlotInd},
    {sizeof(ResetInd), kResetInd},
    {sizeof(DownInd), kDownInd},
};

extern const bxp_idl_type_table_object kTypeTable;
const bxp_idl_type_table_object *const kReferenced[] = {&kTypeTable};
const bxp_idl_type_table_object kTypeTable = {sizeof kRsimTypes / sizeof kRsimTypes[0],
                                              sizeof kMessages / sizeof kMessages[0], 1, kRsimTypes, kMessages,
                                              kReferenced, nullptr};

constexpr uint16_t kEventBytes = (uint16_t)(2 * tlv_u32() + tlv_vbytes(UIM_REMOTE_ATR_MAX_V01) + tlv_u8() + tlv_u32());
constexpr uint16_t kApduBytes = (uint16_t)(3 * tlv_u32() + (3 + 8) + tlv_vbytes(UIM_REMOTE_RESPONSE_MAX_V01));
constexpr uint16_t kApduIndBytes = (uint16_t)(2 * tlv_u32() + tlv_vbytes(UIM_REMOTE_COMMAND_ROOM_V01));
static_assert(kApduBytes <= UIM_REMOTE_MAX_MSG_LEN_V01 && kApduIndBytes <= UIM_REMOTE_MAX_MSG_LEN_V01,
              "every message fits the service's largest length");

// Each table sorted by message id (looked up by halving).
constexpr bxp_idl_service_message_table_entry kReqs[] = {
    {BXP_UIM_REMOTE_RESET_REQ_V01, kMEmpty, 0},
    {BXP_UIM_REMOTE_STATUS_REQ_V01, kMEmpty, 0},
    {BXP_UIM_REMOTE_LIMITS_REQ_V01, kMEmpty, 0},
    {BXP_UIM_REMOTE_EVENT_REQ_V01, kMEvent, kEventBytes},
    {BXP_UIM_REMOTE_APDU_REQ_V01, kMApdu, kApduBytes},
};
constexpr bxp_idl_service_message_table_entry kResps[] = {
    {BXP_UIM_REMOTE_RESET_REQ_V01, kMResult, kResultTlv},
    {BXP_UIM_REMOTE_STATUS_REQ_V01, kMStatus, (uint16_t)(kResultTlv + 3 + 12)},
    {BXP_UIM_REMOTE_LIMITS_REQ_V01, kMLimits, (uint16_t)(kResultTlv + 3 * tlv_u32())},
    {BXP_UIM_REMOTE_EVENT_RESP_V01, kMResult, kResultTlv},
    {BXP_UIM_REMOTE_APDU_RESP_V01, kMResult, kResultTlv},
};
constexpr bxp_idl_service_message_table_entry kInds[] = {
    {BXP_UIM_REMOTE_APDU_IND_V01, kMApduInd, kApduIndBytes},
    {BXP_UIM_REMOTE_CONNECT_IND_V01, kMSlotInd, tlv_u32()},
    {BXP_UIM_REMOTE_DISCONNECT_IND_V01, kMSlotInd, tlv_u32()},
    {BXP_UIM_REMOTE_CARD_RESET_IND_V01, kMResetInd, (uint16_t)(3 * tlv_u32())},
    {BXP_UIM_REMOTE_POWER_DOWN_IND_V01, kMDownInd, (uint16_t)(2 * tlv_u32())},
    {BXP_UIM_REMOTE_CARD_ERROR_IND_V01, kMSlotInd, tlv_u32()},
};

const bxp_idl_service_object kRsim = {
    BXP_IDL_LIB_VERSION, UIM_REMOTE_V01_IDL_MAJOR_VERS, UIM_REMOTE_SERVICE_ID_V01, UIM_REMOTE_MAX_MSG_LEN_V01,
    {(uint16_t)(sizeof kReqs / sizeof kReqs[0]), (uint16_t)(sizeof kResps / sizeof kResps[0]),
     (uint16_t)(sizeof kInds / sizeof kInds[0])},
    {kReqs, kResps, kInds}, &kTypeTable, UIM_REMOTE_V01_IDL_MINOR_VERS, nullptr};

}  // namespace

extern "C" const bxp_idl_service_object *uim_remote_get_service_object_v01(void) { return &kRsim; }
