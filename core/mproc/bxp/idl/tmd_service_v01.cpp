// Element tables of the thermal-mitigation service (data only).
#include "tmd_service_v01.h"

#include "idl_elems.h"

namespace {

using namespace bxp_idl_elems;
using Entry = tmd_device_entry_v01;
using ListResp = tmd_get_device_list_resp_msg_v01;
using SetReq = tmd_set_level_req_msg_v01;
using SetResp = tmd_set_level_resp_msg_v01;

enum : uint8_t { kTEntry = 1 };
constexpr uint8_t kEntryType[] = {
    (uint8_t)(BXP_IDL_STRING | BXP_IDL_FLAGS_VARIABLE_LEN | BXP_IDL_FLAGS_IS_ARRAY | BXP_IDL_FLAGS_SZ_IS_16),
    (uint8_t)offsetof(Entry, id.device), IDL_LO(TMD_DEVICE_ID_MAX_V01), IDL_HI(TMD_DEVICE_ID_MAX_V01),
    IDL_M8(Entry, max_level),
    BXP_IDL_AGGREGATE_END,
};
constexpr bxp_idl_type_table_entry kTmdTypes[] = {kTypes[0], {sizeof(Entry), kEntryType}};

constexpr uint8_t kListResp[] = {
    IDL_RESULT(ListResp, resp),
    IDL_OPT_LAST(ListResp, list_valid, list, 0x10),
    IDL_VAGG(ListResp, list_len, list, TMD_DEVICE_LIST_MAX_V01, kTEntry),
};
constexpr uint8_t kSetReq[] = {
    IDL_TLV(0x01), IDL_STR(SetReq, id.device, TMD_DEVICE_ID_MAX_V01),
    IDL_TLV_LAST(0x02), IDL_U8(SetReq, level),
};
constexpr uint8_t kSetResp[] = {IDL_RESULT_LAST(SetResp, resp)};

enum : uint16_t { kMEmpty, kMListResp, kMSetReq, kMSetResp };
constexpr bxp_idl_message_table_entry kMessages[] = {
    {sizeof(tmd_get_device_list_req_msg_v01), nullptr},
    {sizeof(ListResp), kListResp},
    {sizeof(SetReq), kSetReq},
    {sizeof(SetResp), kSetResp},
};

extern const bxp_idl_type_table_object kTypeTable;
const bxp_idl_type_table_object *const kReferenced[] = {&kTypeTable};
const bxp_idl_type_table_object kTypeTable = {sizeof kTmdTypes / sizeof kTmdTypes[0],
                                              sizeof kMessages / sizeof kMessages[0], 1, kTmdTypes, kMessages,
                                              kReferenced, nullptr};

// One entry on the wire: the identifier (2-byte length and up to 32
// characters) and the level byte.
constexpr uint16_t kEntryWire = 2 + TMD_DEVICE_ID_MAX_V01 + 1;
constexpr uint16_t kList = (uint16_t)(3 + 2 + TMD_DEVICE_LIST_MAX_V01 * kEntryWire);
constexpr uint16_t kSet = (uint16_t)(tlv_str(TMD_DEVICE_ID_MAX_V01) + tlv_u8());
constexpr bxp_idl_service_message_table_entry kReqs[] = {
    {TMD_GET_MITIGATION_DEVICE_LIST_REQ_V01, kMEmpty, 0},
    {TMD_SET_MITIGATION_LEVEL_REQ_V01, kMSetReq, kSet},
};
constexpr bxp_idl_service_message_table_entry kResps[] = {
    {TMD_GET_MITIGATION_DEVICE_LIST_REQ_V01, kMListResp, (uint16_t)(kResultTlv + kList)},
    {TMD_SET_MITIGATION_LEVEL_REQ_V01, kMSetResp, kResultTlv},
};

const bxp_idl_service_object kTmd = {
    BXP_IDL_LIB_VERSION, TMD_V01_IDL_MAJOR_VERS, TMD_SERVICE_ID_V01, (uint32_t)(kResultTlv + kList),
    {(uint16_t)(sizeof kReqs / sizeof kReqs[0]), (uint16_t)(sizeof kResps / sizeof kResps[0]), 0},
    {kReqs, kResps, nullptr}, &kTypeTable, TMD_V01_IDL_MINOR_VERS, nullptr};

}  // namespace

extern "C" const bxp_idl_service_object *tmd_get_service_object_v01(void) { return &kTmd; }
extern "C" const bxp_idl_service_object *tmd_get_service_object(uint32_t major, uint32_t minor, uint32_t library) {
  return bxp_idl_service_if_versions(&kTmd, major, minor, library);
}
