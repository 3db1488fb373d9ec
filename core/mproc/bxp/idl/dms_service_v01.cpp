// Element tables of the device-management service (data only).
#include <cstddef>

#include "dms_service_v01.h"

namespace {

constexpr uint8_t kString = BXP_IDL_STRING | BXP_IDL_FLAGS_VARIABLE_LEN | BXP_IDL_FLAGS_IS_ARRAY;

constexpr uint8_t kResponseType[] = {
    BXP_IDL_2_BYTE, offsetof(bxp_response_type_v01, result),
    BXP_IDL_2_BYTE, offsetof(bxp_response_type_v01, error),
    BXP_IDL_AGGREGATE_END,
};

constexpr bxp_idl_type_table_entry kTypes[] = {
    {sizeof(bxp_response_type_v01), kResponseType},
};

using Req = dms_get_device_identity_req_msg_v01;
using Resp = dms_get_device_identity_resp_msg_v01;
using Ind = dms_event_report_ind_msg_v01;

constexpr uint8_t kIdentityReq[] = {
    BXP_IDL_TLV_LAST | BXP_IDL_TLV_OPTIONAL | (offsetof(Req, fields) - offsetof(Req, fields_valid)), 0x10,
    BXP_IDL_4_BYTE, offsetof(Req, fields),
};

constexpr uint8_t kIdentityResp[] = {
    0x02, BXP_IDL_AGGREGATE, offsetof(Resp, resp), 0x00, 0x00,
    BXP_IDL_TLV_OPTIONAL | (offsetof(Resp, manufacturer) - offsetof(Resp, manufacturer_valid)), 0x10,
    kString, offsetof(Resp, manufacturer), DMS_MANUFACTURER_MAX_V01,
    BXP_IDL_TLV_OPTIONAL | (offsetof(Resp, model) - offsetof(Resp, model_valid)), 0x11,
    kString, offsetof(Resp, model), DMS_MODEL_MAX_V01,
    BXP_IDL_TLV_OPTIONAL | (offsetof(Resp, revision) - offsetof(Resp, revision_valid)), 0x12,
    kString, offsetof(Resp, revision), DMS_REVISION_MAX_V01,
    BXP_IDL_TLV_LAST | BXP_IDL_TLV_OPTIONAL | (offsetof(Resp, imei) - offsetof(Resp, imei_valid)), 0x13,
    kString, offsetof(Resp, imei), DMS_IMEI_MAX_V01,
};

constexpr uint8_t kEventReportInd[] = {
    BXP_IDL_TLV_LAST | 0x01, BXP_IDL_4_BYTE, offsetof(Ind, event),
};

constexpr bxp_idl_message_table_entry kMessages[] = {
    {sizeof(Req), kIdentityReq},
    {sizeof(Resp), kIdentityResp},
    {sizeof(Ind), kEventReportInd},
};

extern const bxp_idl_type_table_object kTypeTable;
const bxp_idl_type_table_object *const kReferenced[] = {&kTypeTable};
const bxp_idl_type_table_object kTypeTable = {1, 3, 1, kTypes, kMessages, kReferenced, nullptr};

constexpr uint16_t kStrTlv(uint32_t max) { return (uint16_t)(3 + 1 + max); }
constexpr uint16_t kIdentityRespMax =
    7 + kStrTlv(DMS_MANUFACTURER_MAX_V01) + kStrTlv(DMS_MODEL_MAX_V01) + kStrTlv(DMS_REVISION_MAX_V01) +
    kStrTlv(DMS_IMEI_MAX_V01);

constexpr bxp_idl_service_message_table_entry kReqs[] = {{DMS_GET_DEVICE_IDENTITY_REQ_V01, 0x0000, 7}};
constexpr bxp_idl_service_message_table_entry kResps[] = {
    {DMS_GET_DEVICE_IDENTITY_RESP_V01, 0x0001, kIdentityRespMax}};
constexpr bxp_idl_service_message_table_entry kInds[] = {{DMS_EVENT_REPORT_IND_V01, 0x0002, 7}};

const bxp_idl_service_object kDms = {
    BXP_IDL_LIB_VERSION, DMS_V01_IDL_MAJOR_VERS, DMS_SERVICE_ID_V01, kIdentityRespMax, {1, 1, 1},
    {kReqs, kResps, kInds}, &kTypeTable, DMS_V01_IDL_MINOR_VERS, nullptr};

}  // namespace

extern "C" const bxp_idl_service_object *dms_get_service_object_v01(void) { return &kDms; }
