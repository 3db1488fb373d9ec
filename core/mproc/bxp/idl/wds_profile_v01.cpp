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

constexpr uint8_t kEntry[] = {
    IDL_M8(Entry, pdp_type), IDL_STR(Entry, apn, WDS_PROFILE_APN_MAX_V01), BXP_IDL_AGGREGATE_END,
};
constexpr bxp_idl_type_table_entry kTypesTable[] = {kTypes[0], {sizeof(Entry), kEntry}};

constexpr uint8_t kListResp[] = {
    IDL_RESULT(List, resp),
    IDL_OPT_LAST(List, list_valid, list, 0x10), IDL_VAGG(List, list_len, list, WDS_PROFILE_LIST_MAX_V01, 1),
};
constexpr uint8_t kSetReq[] = {
    IDL_TLV(0x01), IDL_U8(Set, pdp_type),
    IDL_OPT(Set, apn_valid, apn, 0x10), IDL_STR(Set, apn, WDS_PROFILE_APN_MAX_V01),
    IDL_OPT(Set, new_apn_valid, new_apn, 0x11), IDL_STR(Set, new_apn, WDS_PROFILE_APN_MAX_V01),
    IDL_OPT(Set, new_pdp_type_valid, new_pdp_type, 0x12), IDL_U8(Set, new_pdp_type),
    IDL_OPT(Set, user_valid, user, 0x17), IDL_STR(Set, user, WDS_PROFILE_AUTH_MAX_V01),
    IDL_OPT_LAST(Set, password_valid, password, 0x18), IDL_STR(Set, password, WDS_PROFILE_AUTH_MAX_V01),
};
constexpr uint8_t kResult[] = {IDL_RESULT_LAST(Result, resp)};

constexpr bxp_idl_message_table_entry kMessages[] = {
    {sizeof(List), kListResp},
    {sizeof(Set), kSetReq},
    {sizeof(Result), kResult},
    {sizeof(dms_empty_req_msg_v01), nullptr},
};

const bxp_idl_type_table_object *const kReferenced[] = {&wds_profile_type_table_v01};

}  // namespace

extern "C" const bxp_idl_type_table_object wds_profile_type_table_v01 = {
    sizeof kTypesTable / sizeof kTypesTable[0], sizeof kMessages / sizeof kMessages[0], 1, kTypesTable, kMessages,
    kReferenced, nullptr};
