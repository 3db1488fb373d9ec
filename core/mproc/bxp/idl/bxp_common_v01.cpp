// Element tables of the types shared by the services' descriptors (data only).
#include <cstddef>

#include "bxp_common_v01.h"

namespace {

constexpr uint8_t kResponse[] = {
    BXP_IDL_2_BYTE, offsetof(bxp_response_type_v01, result),
    BXP_IDL_2_BYTE, offsetof(bxp_response_type_v01, error),
    BXP_IDL_AGGREGATE_END,
};

constexpr uint8_t kResponseEnum[] = {
    BXP_IDL_2_BYTE_ENUM, offsetof(bxp_response_enum_type_v01, result),
    BXP_IDL_2_BYTE_ENUM, offsetof(bxp_response_enum_type_v01, error),
    BXP_IDL_AGGREGATE_END,
};

constexpr bxp_idl_type_table_entry kTypes[] = {
    {sizeof(bxp_response_type_v01), kResponse},
    {sizeof(bxp_response_enum_type_v01), kResponseEnum},
};

}  // namespace

extern "C" const bxp_idl_type_table_object bxp_common_type_table_v01 = {2, 0, 0, kTypes, nullptr, nullptr, nullptr};
