// Element tables of subsystem control (data only).
#include <cstddef>

#include "ssctl_v02.h"

namespace {

using Result = ssctl_result_resp_msg_v02;
using Sfr = ssctl_get_failure_reason_resp_msg_v02;
using Event = ssctl_subsys_event_req_msg_v02;

constexpr uint8_t kBytes8 = BXP_IDL_1_BYTE | BXP_IDL_FLAGS_VARIABLE_LEN | BXP_IDL_FLAGS_IS_ARRAY;
constexpr uint8_t kBytes16 = kBytes8 | BXP_IDL_FLAGS_SZ_IS_16;

constexpr uint8_t kResult[] = {
    BXP_IDL_TLV_LAST | 0x02, BXP_IDL_AGGREGATE, offsetof(Result, resp), BXP_COMMON_RESPONSE_ENUM_REF,
};
constexpr uint8_t kSfr[] = {
    0x02, BXP_IDL_AGGREGATE, offsetof(Sfr, resp), BXP_COMMON_RESPONSE_ENUM_REF,
    BXP_IDL_TLV_OPTIONAL | (offsetof(Sfr, error_message) - offsetof(Sfr, error_message_valid)), 0x10,
    kBytes8, offsetof(Sfr, error_message), SSCTL_ERROR_REASON_MAX_V02,
    offsetof(Sfr, error_message) - offsetof(Sfr, error_message_len),
    BXP_IDL_TLV_LAST | BXP_IDL_TLV_OPTIONAL | (offsetof(Sfr, dump) - offsetof(Sfr, dump_valid)), 0x11,
    kBytes16, offsetof(Sfr, dump), BXP_IDL_U16_BYTES(SSCTL_DUMP_MAX_V02), offsetof(Sfr, dump) - offsetof(Sfr, dump_len),
};
constexpr uint8_t kEvent[] = {
    0x01, kBytes8, offsetof(Event, subsys_name), SSCTL_SUBSYS_NAME_MAX_V02,
    offsetof(Event, subsys_name) - offsetof(Event, subsys_name_len),
    0x02, BXP_IDL_4_BYTE, offsetof(Event, event),
    BXP_IDL_TLV_LAST | BXP_IDL_TLV_OPTIONAL | (offsetof(Event, evt_driven) - offsetof(Event, evt_driven_valid)), 0x10,
    BXP_IDL_4_BYTE, offsetof(Event, evt_driven),
};

constexpr bxp_idl_message_table_entry kMessages[] = {
    {0, nullptr}, {sizeof(Result), kResult}, {sizeof(Sfr), kSfr}, {sizeof(Event), kEvent}};

extern const bxp_idl_type_table_object kTypeTable;
const bxp_idl_type_table_object *const kReferenced[] = {&kTypeTable, &bxp_common_type_table_v01};
const bxp_idl_type_table_object kTypeTable = {0, 4, 2, nullptr, kMessages, kReferenced, nullptr};

constexpr uint16_t kResultTlv = 3 + 8;
constexpr uint16_t kSfrMax = kResultTlv + 3 + 1 + SSCTL_ERROR_REASON_MAX_V02 + 3 + 2 + SSCTL_DUMP_MAX_V02;
constexpr uint16_t kEventMax = 3 + 1 + SSCTL_SUBSYS_NAME_MAX_V02 + 7 + 7;

constexpr bxp_idl_service_message_table_entry kReqs[] = {
    {SSCTL_RESTART_V02, 0, 0},
    {SSCTL_SHUTDOWN_V02, 0, 0},
    {SSCTL_GET_FAILURE_REASON_V02, 0, 0},
    {SSCTL_SUBSYS_EVENT_V02, 3, kEventMax},
    {SSCTL_HIBERNATION_V02, 0, 0},
};
constexpr bxp_idl_service_message_table_entry kResps[] = {
    {SSCTL_RESTART_V02, 1, kResultTlv},
    {SSCTL_SHUTDOWN_V02, 1, kResultTlv},
    {SSCTL_GET_FAILURE_REASON_V02, 2, kSfrMax},
    {SSCTL_SUBSYS_EVENT_V02, 1, kResultTlv},
    {SSCTL_HIBERNATION_V02, 1, kResultTlv},
};
constexpr bxp_idl_service_message_table_entry kInds[] = {
    {SSCTL_RESTART_V02, 0, 0},
    {SSCTL_SHUTDOWN_V02, 0, 0},
    {SSCTL_SUBSYS_EVENT_V02, 0, 0},
    {SSCTL_HIBERNATION_V02, 0, 0},
};

const bxp_idl_service_object kSsctl = {
    BXP_IDL_LIB_VERSION, SSCTL_V02_IDL_MAJOR_VERS, SSCTL_SERVICE_ID_V02, SSCTL_V02_MAX_MSG_LEN, {5, 5, 4},
    {kReqs, kResps, kInds}, &kTypeTable, SSCTL_V02_IDL_MINOR_VERS, nullptr};

constexpr const char *kEventNames[] = {"before_powerup", "after_powerup", "before_shutdown", "after_shutdown"};

}  // namespace

extern "C" {

const bxp_idl_service_object *ssctl_get_service_object_v02(uint32_t major, uint32_t minor, uint32_t library) {
  return bxp_idl_service_if_versions(&kSsctl, major, minor, library);
}

const char *ssctl_event_name_v02(uint32_t event) {
  return event < sizeof kEventNames / sizeof kEventNames[0] ? kEventNames[event] : nullptr;
}

}  // extern "C"
