// Element tables of the location service (data only).
#include "idl_elems.h"
#include "loc_service_v02.h"

namespace {

using namespace bxp_idl_elems;
using Reg = loc_reg_events_req_msg_v02;
using Start = loc_start_req_msg_v02;
using Stop = loc_stop_req_msg_v02;
using Pos = loc_position_report_ind_msg_v02;
using BestReq = loc_best_position_req_msg_v02;
using Best = loc_best_position_ind_msg_v02;
using Del = loc_delete_aiding_req_msg_v02;
using Status = loc_status_ind_msg_v02;
using Part = loc_inject_part_req_msg_v02;
using PartInd = loc_inject_part_ind_msg_v02;
using Nmea = loc_nmea_ind_msg_v02;
using Result = loc_result_resp_msg_v02;
using Pair = loc_mask_pair_v02;
using PravoReq = loc_pravo_request_ind_msg_v02;

constexpr uint8_t kRegReq[] = {
    IDL_TLV(0x01), IDL_U64(Reg, event_mask),
    IDL_OPT_LAST(Reg, client_valid, client, 0x10), IDL_STR(Reg, client, 4),
};
constexpr uint8_t kStartReq[] = {
    IDL_TLV(0x01), IDL_U8(Start, session_id),
    IDL_OPT(Start, recurrence_valid, recurrence, 0x10), IDL_U32(Start, recurrence),
    IDL_OPT(Start, accuracy_valid, accuracy, 0x11), IDL_U32(Start, accuracy),
    IDL_OPT(Start, intermediate_valid, intermediate, 0x12), IDL_U32(Start, intermediate),
    IDL_OPT(Start, min_interval_valid, min_interval, 0x13), IDL_U32(Start, min_interval),
    IDL_OPT(Start, setting_valid, setting, 0x14), IDL_U32(Start, setting),
    IDL_OPT(Start, tbf_valid, tbf, 0x15), IDL_U32(Start, tbf),
    IDL_OPT(Start, timeout_valid, timeout, 0x16), IDL_U32(Start, timeout),
    IDL_OPT_LAST(Start, flag_valid, flag, 0x18), IDL_U8(Start, flag),
};
constexpr uint8_t kStopReq[] = {IDL_TLV_LAST(0x01), IDL_U8(Stop, session_id)};
constexpr uint8_t kPosInd[] = {
    IDL_TLV(0x01), IDL_U32(Pos, status),
    IDL_TLV(0x02), IDL_U8(Pos, session_id),
    IDL_OPT(Pos, latitude_valid, latitude, 0x10), IDL_U64(Pos, latitude),
    IDL_OPT(Pos, longitude_valid, longitude, 0x11), IDL_U64(Pos, longitude),
    IDL_OPT(Pos, uncertainty_valid, uncertainty, 0x12), IDL_U32(Pos, uncertainty),
    IDL_OPT(Pos, speed_valid, speed, 0x18), IDL_U32(Pos, speed),
    IDL_OPT(Pos, altitude_valid, altitude, 0x1B), IDL_U32(Pos, altitude),
    IDL_OPT(Pos, vspeed_valid, vspeed, 0x1F), IDL_U32(Pos, vspeed),
    IDL_OPT(Pos, heading_valid, heading, 0x20), IDL_U32(Pos, heading),
    IDL_OPT_LAST(Pos, timestamp_valid, timestamp, 0x25), IDL_U64(Pos, timestamp),
};
constexpr uint8_t kBestReq[] = {IDL_TLV_LAST(0x01), IDL_U32(BestReq, transaction_id)};
constexpr uint8_t kBestInd[] = {
    IDL_TLV(0x01), IDL_U32(Best, status),
    IDL_OPT(Best, latitude_valid, latitude, 0x11), IDL_U64(Best, latitude),
    IDL_OPT(Best, longitude_valid, longitude, 0x12), IDL_U64(Best, longitude),
    IDL_OPT(Best, uncertainty_valid, uncertainty, 0x13), IDL_U32(Best, uncertainty),
    IDL_OPT(Best, altitude_ell_valid, altitude_ell, 0x14), IDL_U32(Best, altitude_ell),
    IDL_OPT(Best, vuncertainty_valid, vuncertainty, 0x15), IDL_U32(Best, vuncertainty),
    IDL_OPT(Best, timestamp_valid, timestamp, 0x16), IDL_U64(Best, timestamp),
    IDL_OPT(Best, confidence_valid, confidence, 0x1B), IDL_U8(Best, confidence),
    IDL_OPT(Best, speed_valid, speed, 0x1E), IDL_U32(Best, speed),
    IDL_OPT(Best, speed_unc_valid, speed_unc, 0x1F), IDL_U32(Best, speed_unc),
    IDL_OPT(Best, altitude_valid, altitude, 0x20), IDL_U32(Best, altitude),
    IDL_OPT(Best, heading_valid, heading, 0x25), IDL_U32(Best, heading),
    IDL_OPT_LAST(Best, heading_unc_valid, heading_unc, 0x26), IDL_U32(Best, heading_unc),
};
enum : uint8_t { kTPair = 1 };
constexpr uint8_t kPairType[] = {IDL_M32(Pair, first), IDL_M32(Pair, second), BXP_IDL_AGGREGATE_END};
constexpr bxp_idl_type_table_entry kLocTypes[] = {kTypes[0], {sizeof(Pair), kPairType}};
constexpr uint8_t kDelReq[] = {
    IDL_TLV(0x01), IDL_U8(Del, delete_all),
    IDL_OPT(Del, all_mask_valid, all_mask, 0x11), IDL_U32(Del, all_mask),
    IDL_OPT(Del, third_mask_valid, third_mask, 0x12), IDL_U32(Del, third_mask),
    IDL_OPT_LAST(Del, masks_valid, masks, 0x13), IDL_AGG(Del, masks, kTPair),
};
constexpr uint8_t kStatusInd[] = {IDL_TLV_LAST(0x01), IDL_U32(Status, status)};
constexpr uint8_t kPartReq[] = {
    IDL_TLV(0x01), IDL_U32(Part, total_size),
    IDL_TLV(0x02), IDL_U16(Part, total_parts),
    IDL_TLV(0x03), IDL_U16(Part, part_number),
    IDL_TLV(0x04), IDL_VBYTES(Part, data_len, data, LOC_PART_MAX_V02),
    IDL_OPT_LAST(Part, format_valid, format, 0x10), IDL_U32(Part, format),
};
constexpr uint8_t kPartInd[] = {
    IDL_TLV(0x01), IDL_U32(PartInd, status),
    IDL_OPT(PartInd, part_number_valid, part_number, 0x10), IDL_U16(PartInd, part_number),
    IDL_OPT_LAST(PartInd, extra_valid, extra, 0x11), IDL_U64(PartInd, extra),
};
constexpr uint8_t kNmeaInd[] = {
    IDL_TLV(0x01), IDL_STR(Nmea, nmea, LOC_NMEA_MAX_V02),
    IDL_OPT_LAST(Nmea, expanded_valid, expanded, 0x10), IDL_STR(Nmea, expanded, LOC_NMEA_EXPANDED_MAX_V02),
};
constexpr uint8_t kPravoReqInd[] = {IDL_TLV_LAST(0x01), IDL_AGG(PravoReq, words, kTPair)};
constexpr uint8_t kResult[] = {IDL_RESULT_LAST(Result, resp)};

enum : uint16_t { kMReg, kMStart, kMStop, kMPos, kMBestReq, kMBest, kMDel, kMStatus, kMPart, kMPartInd, kMNmea, kMResult, kMPravoReq };
constexpr bxp_idl_message_table_entry kMessages[] = {
    {sizeof(Reg), kRegReq},       {sizeof(Start), kStartReq},   {sizeof(Stop), kStopReq},
    {sizeof(Pos), kPosInd},       {sizeof(BestReq), kBestReq},  {sizeof(Best), kBestInd},
    {sizeof(Del), kDelReq},       {sizeof(Status), kStatusInd}, {sizeof(Part), kPartReq},
    {sizeof(PartInd), kPartInd},  {sizeof(Nmea), kNmeaInd},     {sizeof(Result), kResult},
    {sizeof(PravoReq), kPravoReqInd},
};

extern const bxp_idl_type_table_object kTypeTable;
const bxp_idl_type_table_object *const kReferenced[] = {&kTypeTable};
const bxp_idl_type_table_object kTypeTable = {sizeof kLocTypes / sizeof kLocTypes[0],
                                              sizeof kMessages / sizeof kMessages[0], 1, kLocTypes, kMessages,
                                              kReferenced, nullptr};

constexpr bxp_idl_service_message_table_entry kReqs[] = {
    {LOC_REG_EVENTS_REQ_V02, kMReg, (uint16_t)(3 + 8 + tlv_str(4))},
    {LOC_START_REQ_V02, kMStart, (uint16_t)(tlv_u8() * 2 + tlv_u32() * 7)},
    {LOC_STOP_REQ_V02, kMStop, tlv_u8()},
    {LOC_BEST_POSITION_REQ_V02, kMBestReq, tlv_u32()},
    {LOC_DELETE_AIDING_REQ_V02, kMDel, (uint16_t)(tlv_u8() + 2 * tlv_u32() + 3 + 8)},
    {LOC_INJECT_PART_REQ_V02, kMPart, (uint16_t)(2 * tlv_u32() + 2 * (3 + 2) + tlv_vbytes(LOC_PART_MAX_V02))},
};
constexpr bxp_idl_service_message_table_entry kResps[] = {
    {LOC_REG_EVENTS_REQ_V02, kMResult, kResultTlv},    {LOC_START_REQ_V02, kMResult, kResultTlv},
    {LOC_STOP_REQ_V02, kMResult, kResultTlv},          {LOC_BEST_POSITION_REQ_V02, kMResult, kResultTlv},
    {LOC_DELETE_AIDING_REQ_V02, kMResult, kResultTlv}, {LOC_INJECT_PART_REQ_V02, kMResult, kResultTlv},
};
constexpr bxp_idl_service_message_table_entry kInds[] = {
    {LOC_POSITION_REPORT_IND_V02, kMPos, (uint16_t)(tlv_u32() + tlv_u8() + 3 * 11 + 5 * tlv_u32())},
    {LOC_PRAVO_REQUEST_IND_V02, kMPravoReq, (uint16_t)(3 + 8)},
    {LOC_BEST_POSITION_REQ_V02, kMBest, (uint16_t)(2 * tlv_u32() + 3 * 11 + 9 * tlv_u32() + tlv_u8())},
    {LOC_DELETE_AIDING_REQ_V02, kMStatus, tlv_u32()},
    {LOC_INJECT_PART_REQ_V02, kMPartInd, (uint16_t)(tlv_u32() + 3 + 2 + 11)},
    {LOC_NMEA_IND_V02, kMNmea, (uint16_t)(tlv_str(LOC_NMEA_MAX_V02) + 2 + tlv_str(LOC_NMEA_EXPANDED_MAX_V02))},
};

const bxp_idl_service_object kLoc = {
    BXP_IDL_LIB_VERSION, LOC_V02_IDL_MAJOR_VERS, LOC_SERVICE_ID_V02, LOC_MAX_MSG_LEN_V02,
    {(uint16_t)(sizeof kReqs / sizeof kReqs[0]), (uint16_t)(sizeof kResps / sizeof kResps[0]),
     (uint16_t)(sizeof kInds / sizeof kInds[0])},
    {kReqs, kResps, kInds}, &kTypeTable, LOC_V02_IDL_MINOR_VERS, nullptr};

}  // namespace

extern "C" const bxp_idl_service_object *loc_get_service_object_v02(void) { return &kLoc; }

extern "C" const bxp_idl_service_object *loc_service_object_get(uint32_t major, uint32_t minor, uint32_t tool) {
  return major == LOC_V02_IDL_MAJOR_VERS && minor == LOC_V02_IDL_MINOR_VERS && tool == LOC_V02_IDL_TOOL_VERS ? &kLoc
                                                                                                               : nullptr;
}
