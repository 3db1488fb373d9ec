// Element tables of the persistent-device-configuration service (data only).
#include "idl_elems.h"
#include "pdc_service_v01.h"

namespace {

using namespace bxp_idl_elems;

using Config = pdc_config_info_v01;
using Empty = pdc_empty_req_msg_v01;
using Result = pdc_result_resp_msg_v01;
using Supported = pdc_supported_msgs_resp_msg_v01;
using IndReg = pdc_indication_register_req_msg_v01;
using TypeReq = pdc_type_req_msg_v01;
using ListReq = pdc_list_configs_req_msg_v01;
using ConfigReq = pdc_config_req_msg_v01;
using ResultInd = pdc_result_ind_msg_v01;
using ChangeInd = pdc_config_change_ind_msg_v01;
using SelectedInd = pdc_get_selected_config_ind_msg_v01;
using ListInd = pdc_list_configs_ind_msg_v01;
using InfoInd = pdc_get_config_info_ind_msg_v01;

#define PDC_DIST(T, count, f) (uint8_t)(offsetof(T, f) - offsetof(T, count))

// Type 1 of the table (0 is the result aggregate): the configuration record.
constexpr uint8_t kConfigType[] = {
    BXP_IDL_4_BYTE, offsetof(Config, config_type),
    BXP_IDL_1_BYTE | BXP_IDL_FLAGS_IS_ARRAY | BXP_IDL_FLAGS_VARIABLE_LEN, offsetof(Config, config_id),
    PDC_CONFIG_ID_MAX_V01, PDC_DIST(Config, config_id_len, config_id), BXP_IDL_AGGREGATE_END,
};
constexpr bxp_idl_type_table_entry kPdcTypes[] = {kTypes[0], {sizeof(Config), kConfigType}};

#define PDC_CONFIG(T, f) (uint8_t)(BXP_IDL_AGGREGATE | BXP_IDL_FLAGS_OFFSET_IS_16), IDL_OFF(T, f), 0x01, 0x00
// A variable list of configuration records with a one-byte count.
#define PDC_CONFIGS(T, count, f, n)                                                                             \
  (uint8_t)(BXP_IDL_AGGREGATE | BXP_IDL_FLAGS_IS_ARRAY | BXP_IDL_FLAGS_VARIABLE_LEN | BXP_IDL_FLAGS_OFFSET_IS_16), \
      IDL_OFF(T, f), (uint8_t)(n), PDC_DIST(T, count, f), 0x01, 0x00
// A variable byte array of at most n (below 256) bytes with a one-byte count.
#define PDC_ID(T, count, f, n)                                                                         \
  (uint8_t)(BXP_IDL_1_BYTE | BXP_IDL_FLAGS_IS_ARRAY | BXP_IDL_FLAGS_VARIABLE_LEN | BXP_IDL_FLAGS_OFFSET_IS_16), \
      IDL_OFF(T, f), (uint8_t)(n), PDC_DIST(T, count, f)
// The token every request and indication may carry.
#define PDC_TOKEN_LAST(T) IDL_OPT_LAST(T, token_valid, token, 0x10), IDL_U32(T, token)
#define PDC_TOKEN(T) IDL_OPT(T, token_valid, token, 0x10), IDL_U32(T, token)

constexpr uint8_t kResultResp[] = {IDL_RESULT_LAST(Result, resp)};
constexpr uint8_t kSupportedResp[] = {
    IDL_RESULT(Supported, resp), IDL_OPT_LAST(Supported, supported_valid, supported, 0x10),
    (uint8_t)(BXP_IDL_1_BYTE | BXP_IDL_FLAGS_IS_ARRAY | BXP_IDL_FLAGS_VARIABLE_LEN | BXP_IDL_FLAGS_SZ_IS_16 |
              BXP_IDL_FLAGS_OFFSET_IS_16),
    IDL_OFF(Supported, supported), IDL_LO(PDC_SUPPORTED_MSGS_MAX_V01), IDL_HI(PDC_SUPPORTED_MSGS_MAX_V01),
    PDC_DIST(Supported, supported_len, supported),
};
constexpr uint8_t kIndRegReq[] = {IDL_OPT_LAST(IndReg, reg_config_change_valid, reg_config_change, 0x10),
                                  IDL_U8(IndReg, reg_config_change)};
constexpr uint8_t kTypeReq[] = {IDL_TLV(0x01), IDL_U32(TypeReq, config_type), PDC_TOKEN_LAST(TypeReq)};
// The list request names its type in optional TLV 0x11.
constexpr uint8_t kListReq[] = {PDC_TOKEN(ListReq), IDL_OPT_LAST(ListReq, config_type_valid, config_type, 0x11),
                                IDL_U32(ListReq, config_type)};
constexpr uint8_t kConfigReq[] = {IDL_TLV(0x01), PDC_CONFIG(ConfigReq, config), PDC_TOKEN_LAST(ConfigReq)};
constexpr uint8_t kResultInd[] = {IDL_TLV(0x01), IDL_U16(ResultInd, error), PDC_TOKEN_LAST(ResultInd)};
constexpr uint8_t kChangeInd[] = {IDL_TLV_LAST(0x01), PDC_CONFIG(ChangeInd, config)};
constexpr uint8_t kSelectedInd[] = {
    IDL_TLV(0x01), IDL_U16(SelectedInd, error), PDC_TOKEN(SelectedInd),
    IDL_OPT(SelectedInd, active_valid, active, 0x11), PDC_ID(SelectedInd, active_len, active, PDC_CONFIG_ID_MAX_V01),
    IDL_OPT_LAST(SelectedInd, pending_valid, pending, 0x12),
    PDC_ID(SelectedInd, pending_len, pending, PDC_CONFIG_ID_MAX_V01),
};
constexpr uint8_t kListInd[] = {
    IDL_TLV(0x01), IDL_U16(ListInd, error), PDC_TOKEN(ListInd), IDL_OPT_LAST(ListInd, list_valid, list, 0x11),
    PDC_CONFIGS(ListInd, list_len, list, PDC_CONFIG_LIST_MAX_V01),
};
constexpr uint8_t kInfoInd[] = {
    IDL_TLV(0x01), IDL_U16(InfoInd, error), PDC_TOKEN(InfoInd),
    IDL_OPT(InfoInd, size_valid, size, 0x11), IDL_U32(InfoInd, size),
    IDL_OPT(InfoInd, desc_valid, desc, 0x12), PDC_ID(InfoInd, desc_len, desc, PDC_CONFIG_DESC_MAX_V01),
    IDL_OPT(InfoInd, version_valid, version, 0x13), IDL_U32(InfoInd, version),
    IDL_OPT(InfoInd, base_version_valid, base_version, 0x14), IDL_U32(InfoInd, base_version),
    IDL_OPT(InfoInd, text_valid, text, 0x15),
    (uint8_t)(BXP_IDL_2_BYTE | BXP_IDL_FLAGS_SECOND_BYTE | BXP_IDL_FLAGS_IS_ARRAY | BXP_IDL_FLAGS_VARIABLE_LEN |
              BXP_IDL_FLAGS_OFFSET_IS_16),
    (uint8_t)(BXP_IDL_FLAGS_UTF16_STRING >> 8), IDL_OFF(InfoInd, text), (uint8_t)PDC_CONFIG_TEXT_MAX_V01,
    IDL_OPT_LAST(InfoInd, storage_valid, storage, 0x16), IDL_U32(InfoInd, storage),
};

enum : uint16_t {
  kMEmpty, kMResult, kMSupported, kMIndReg, kMTypeReq, kMListReq, kMConfigReq, kMResultInd, kMChangeInd,
  kMSelectedInd, kMListInd, kMInfoInd,
};
constexpr bxp_idl_message_table_entry kMessages[] = {
    {sizeof(Empty), nullptr},           {sizeof(Result), kResultResp},     {sizeof(Supported), kSupportedResp},
    {sizeof(IndReg), kIndRegReq},       {sizeof(TypeReq), kTypeReq},       {sizeof(ListReq), kListReq},
    {sizeof(ConfigReq), kConfigReq},    {sizeof(ResultInd), kResultInd},   {sizeof(ChangeInd), kChangeInd},
    {sizeof(SelectedInd), kSelectedInd}, {sizeof(ListInd), kListInd},      {sizeof(InfoInd), kInfoInd},
};

extern const bxp_idl_type_table_object kTypeTable;
const bxp_idl_type_table_object *const kReferenced[] = {&kTypeTable};
const bxp_idl_type_table_object kTypeTable = {sizeof kPdcTypes / sizeof kPdcTypes[0],
                                              sizeof kMessages / sizeof kMessages[0], 1, kPdcTypes, kMessages,
                                              kReferenced, nullptr};

// Wire sizes.
constexpr uint16_t kConfigTlv = 3 + 4 + 1 + PDC_CONFIG_ID_MAX_V01;
constexpr uint16_t kIdTlv = 3 + 1 + PDC_CONFIG_ID_MAX_V01;
constexpr uint16_t kTypeReqMax = 2 * tlv_u32();
constexpr uint16_t kConfigReqMax = kConfigTlv + tlv_u32();
constexpr uint16_t kErrorTlv = 3 + 2;
constexpr uint16_t kResultIndMax = kErrorTlv + tlv_u32();

constexpr bxp_idl_service_message_table_entry kReqs[] = {
    {PDC_RESET_REQ_V01, kMEmpty, 0},
    {PDC_GET_SUPPORTED_MSGS_REQ_V01, kMEmpty, 0},
    {PDC_INDICATION_REGISTER_REQ_V01, kMIndReg, tlv_u8()},
    {PDC_GET_SELECTED_CONFIG_REQ_V01, kMTypeReq, kTypeReqMax},
    {PDC_SET_SELECTED_CONFIG_REQ_V01, kMConfigReq, kConfigReqMax},
    {PDC_LIST_CONFIGS_REQ_V01, kMListReq, kTypeReqMax},
    {PDC_GET_CONFIG_INFO_REQ_V01, kMConfigReq, kConfigReqMax},
    {PDC_GET_DEFAULT_CONFIG_INFO_REQ_V01, kMTypeReq, kTypeReqMax},
    {PDC_DEACTIVATE_CONFIG_REQ_V01, kMTypeReq, kTypeReqMax},
};
constexpr bxp_idl_service_message_table_entry kResps[] = {
    {PDC_RESET_REQ_V01, kMResult, kResultTlv},
    {PDC_GET_SUPPORTED_MSGS_REQ_V01, kMSupported, (uint16_t)(kResultTlv + tlv_vbytes(PDC_SUPPORTED_MSGS_MAX_V01))},
    {PDC_INDICATION_REGISTER_REQ_V01, kMResult, kResultTlv},
    {PDC_GET_SELECTED_CONFIG_REQ_V01, kMResult, kResultTlv},
    {PDC_SET_SELECTED_CONFIG_REQ_V01, kMResult, kResultTlv},
    {PDC_LIST_CONFIGS_REQ_V01, kMResult, kResultTlv},
    {PDC_GET_CONFIG_INFO_REQ_V01, kMResult, kResultTlv},
    {PDC_GET_DEFAULT_CONFIG_INFO_REQ_V01, kMResult, kResultTlv},
    {PDC_DEACTIVATE_CONFIG_REQ_V01, kMResult, kResultTlv},
};
constexpr bxp_idl_service_message_table_entry kInds[] = {
    {PDC_CONFIG_CHANGE_IND_V01, kMChangeInd, kConfigTlv},
    {PDC_GET_SELECTED_CONFIG_REQ_V01, kMSelectedInd, (uint16_t)(kResultIndMax + 2 * kIdTlv)},
    {PDC_SET_SELECTED_CONFIG_REQ_V01, kMResultInd, kResultIndMax},
    {PDC_LIST_CONFIGS_REQ_V01, kMListInd,
     (uint16_t)(kResultIndMax + 3 + 1 + PDC_CONFIG_LIST_MAX_V01 * (4 + 1 + PDC_CONFIG_ID_MAX_V01))},
    {PDC_GET_CONFIG_INFO_REQ_V01, kMInfoInd,
     (uint16_t)(kResultIndMax + 4 * tlv_u32() + 3 + 1 + PDC_CONFIG_DESC_MAX_V01 + 3 + 1 + 2 * PDC_CONFIG_TEXT_MAX_V01)},
    {PDC_GET_DEFAULT_CONFIG_INFO_REQ_V01, kMResultInd, kResultIndMax},
    {PDC_DEACTIVATE_CONFIG_REQ_V01, kMResultInd, kResultIndMax},
};

constexpr uint16_t count(size_t n) { return (uint16_t)n; }

const bxp_idl_service_object kPdc = {
    BXP_IDL_LIB_VERSION, PDC_V01_IDL_MAJOR_VERS, PDC_SERVICE_ID_V01, PDC_V01_MAX_MSG_LEN,
    {count(sizeof kReqs / sizeof kReqs[0]), count(sizeof kResps / sizeof kResps[0]), count(sizeof kInds / sizeof kInds[0])},
    {kReqs, kResps, kInds}, &kTypeTable, PDC_V01_IDL_MINOR_VERS, nullptr};

}  // namespace

extern "C" const bxp_idl_service_object *pdc_get_service_object_v01(void) { return &kPdc; }
