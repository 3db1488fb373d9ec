// Element tables of the wireless data service's PDP profile messages (data
// only): a type table the service's descriptor references.
#include <cstddef>

#include "idl_elems.h"
#include "wds_profile_v01.h"

namespace {

using namespace bxp_idl_elems;

using Entry = wds_profile_entry_v01;
using List = wds_get_profile_list_resp_msg_v01;
using Set = wds_set_profile_settings_req_msg_v01;
using Result = wds_profile_result_resp_msg_v01;
using GetSetReq = wds_get_profile_settings_req_msg_v01;
using GetSetResp = wds_get_profile_settings_resp_msg_v01;
using Id = wds_profile_id_v01;
using GetReq = wds_get_profile_req_msg_v01;
using GetResp = wds_get_profile_resp_msg_v01;
using CreateReq = wds_create_profile_req_msg_v01;
using CreateResp = wds_create_profile_resp_msg_v01;
using AttachResp = wds_get_attach_params_resp_msg_v01;

// The modem's own settings of a profile, one optional element each.
#define ELEM_uint8_t IDL_U8
#define ELEM_uint16_t IDL_U16
#define ELEM_uint32_t IDL_U32
#define ELEM_uint64_t IDL_U64
#define SET_FIELD(name, type, bit) \
  IDL_OPT(Set, x.name##_valid, x.name, WDS_PROFILE_FIELD_TLV_V01(bit)), ELEM_##type(Set, x.name),
#define RESP_FIELD(name, type, bit) \
  IDL_OPT(GetSetResp, x.name##_valid, x.name, WDS_PROFILE_FIELD_TLV_V01(bit)), ELEM_##type(GetSetResp, x.name),

constexpr uint8_t kEntry[] = {
    IDL_M8(Entry, pdp_type), IDL_STR(Entry, apn, WDS_PROFILE_APN_MAX_V01), BXP_IDL_AGGREGATE_END,
};
constexpr uint8_t kId[] = {IDL_M8(Id, profile_type), IDL_M8(Id, profile_index), BXP_IDL_AGGREGATE_END};
enum : uint8_t { kTEntry = 1, kTId };
constexpr bxp_idl_type_table_entry kTypesTable[] = {kTypes[0], {sizeof(Entry), kEntry}, {sizeof(Id), kId}};

constexpr uint8_t kListResp[] = {
    IDL_RESULT(List, resp),
    IDL_OPT_LAST(List, list_valid, list, 0x10), IDL_VAGG(List, list_len, list, WDS_PROFILE_LIST_MAX_V01, kTEntry),
};
constexpr uint8_t kSetReq[] = {
    IDL_TLV(0x01), IDL_U8(Set, pdp_type),
    IDL_OPT(Set, apn_valid, apn, 0x10), IDL_STR(Set, apn, WDS_PROFILE_APN_MAX_V01),
    IDL_OPT(Set, new_apn_valid, new_apn, 0x11), IDL_STR(Set, new_apn, WDS_PROFILE_APN_MAX_V01),
    IDL_OPT(Set, new_pdp_type_valid, new_pdp_type, 0x12), IDL_U8(Set, new_pdp_type),
    IDL_OPT(Set, user_valid, user, 0x17), IDL_STR(Set, user, WDS_PROFILE_AUTH_MAX_V01),
    IDL_OPT(Set, password_valid, password, 0x18), IDL_STR(Set, password, WDS_PROFILE_AUTH_MAX_V01),
    IDL_OPT(Set, option_c_valid, option_c, 0x19), IDL_U8(Set, option_c),
    IDL_OPT(Set, option_b_valid, option_b, 0x1F), IDL_U8(Set, option_b),
    WDS_PROFILE_FIELDS_V01(SET_FIELD)
    IDL_OPT_LAST(Set, option_a_valid, option_a, 0x21), IDL_U8(Set, option_a),
};
constexpr uint8_t kResult[] = {
    IDL_RESULT(Result, resp),
    IDL_OPT_LAST(Result, ext_error_valid, ext_error, 0xE0), IDL_U16(Result, ext_error),
};
constexpr uint8_t kGetSetReq[] = {
    IDL_TLV(0x01), IDL_U8(GetSetReq, pdp_type),
    IDL_OPT_LAST(GetSetReq, apn_valid, apn, 0x10), IDL_STR(GetSetReq, apn, WDS_PROFILE_APN_MAX_V01),
};
constexpr uint8_t kGetSetResp[] = {
    IDL_RESULT(GetSetResp, resp),
    IDL_OPT(GetSetResp, pdp_type_valid, pdp_type, 0x10), IDL_U8(GetSetResp, pdp_type),
    IDL_OPT(GetSetResp, apn_valid, apn, 0x11), IDL_STR(GetSetResp, apn, WDS_PROFILE_APN_MAX_V01),
    IDL_OPT(GetSetResp, user_valid, user, 0x16), IDL_STR(GetSetResp, user, WDS_PROFILE_AUTH_MAX_V01),
    IDL_OPT(GetSetResp, option_c_valid, option_c, 0x17), IDL_U8(GetSetResp, option_c),
    IDL_OPT(GetSetResp, option_b_valid, option_b, 0x1D), IDL_U8(GetSetResp, option_b),
    IDL_OPT(GetSetResp, option_a_valid, option_a, 0x1F), IDL_U8(GetSetResp, option_a),
    WDS_PROFILE_FIELDS_V01(RESP_FIELD)
    IDL_OPT_LAST(GetSetResp, ext_error_valid, ext_error, 0xE0), IDL_U16(GetSetResp, ext_error),
};
constexpr uint8_t kGetReq[] = {IDL_TLV_LAST(0x01), IDL_AGG(GetReq, profile, kTId)};
constexpr uint8_t kGetResp[] = {
    IDL_RESULT(GetResp, resp),
    IDL_OPT(GetResp, context_valid, context, 0x25), IDL_U8(GetResp, context),
    IDL_OPT_LAST(GetResp, ext_error_valid, ext_error, 0xE0), IDL_U16(GetResp, ext_error),
};
constexpr uint8_t kCreateReq[] = {
    IDL_TLV(0x01), IDL_U8(CreateReq, profile_type),
    IDL_OPT(CreateReq, context_valid, context, 0x25), IDL_U8(CreateReq, context),
    IDL_OPT_LAST(CreateReq, context_31_valid, context_31, 0x31), IDL_U8(CreateReq, context_31),
};
constexpr uint8_t kCreateResp[] = {
    IDL_RESULT(CreateResp, resp),
    IDL_TLV(0x01), IDL_AGG(CreateResp, profile, kTId),
    IDL_OPT_LAST(CreateResp, ext_error_valid, ext_error, 0xE0), IDL_U16(CreateResp, ext_error),
};
constexpr uint8_t kAttachResp[] = {
    IDL_RESULT(AttachResp, resp),
    IDL_OPT_LAST(AttachResp, apn_valid, apn, 0x10), IDL_STR(AttachResp, apn, WDS_PROFILE_APN_MAX_V01),
};

constexpr bxp_idl_message_table_entry kMessages[] = {
    {sizeof(List), kListResp},
    {sizeof(Set), kSetReq},
    {sizeof(Result), kResult},
    {sizeof(dms_empty_req_msg_v01), nullptr},
    {sizeof(GetSetReq), kGetSetReq},
    {sizeof(GetSetResp), kGetSetResp},
    {sizeof(GetReq), kGetReq},
    {sizeof(GetResp), kGetResp},
    {sizeof(CreateReq), kCreateReq},
    {sizeof(CreateResp), kCreateResp},
    {sizeof(AttachResp), kAttachResp},
};

const bxp_idl_type_table_object *const kReferenced[] = {&wds_profile_type_table_v01};

}  // namespace

extern "C" const bxp_idl_type_table_object wds_profile_type_table_v01 = {
    sizeof kTypesTable / sizeof kTypesTable[0], sizeof kMessages / sizeof kMessages[0], 1, kTypesTable, kMessages,
    kReferenced, nullptr};
