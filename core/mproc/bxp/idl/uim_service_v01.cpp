// Element tables of the identity-module service (data only).
#include "idl_elems.h"
#include "uim_service_v01.h"

namespace {

using namespace bxp_idl_elems;

using Session = uim_session_v01;
using FileId = uim_file_id_v01;
using Card = uim_card_result_v01;
using WriteData = uim_write_data_v01;
using ReadReq = uim_read_transparent_req_msg_v01;
using ReadResp = uim_read_transparent_resp_msg_v01;
using WriteReq = uim_write_transparent_req_msg_v01;
using CardResp = uim_card_resp_msg_v01;
using AttrReq = uim_get_file_attributes_req_msg_v01;
using AttrResp = uim_get_file_attributes_resp_msg_v01;
using PinValue = uim_pin_value_v01;
using PinPair = uim_pin_pair_v01;
using PinProt = uim_pin_protection_v01;
using Retries = uim_retries_v01;
using VerifyReq = uim_verify_pin_req_msg_v01;
using PairReq = uim_pin_pair_req_msg_v01;
using ProtReq = uim_set_pin_protection_req_msg_v01;
using PinResp = uim_pin_resp_msg_v01;
using ApduReq = uim_send_apdu_req_msg_v01;
using ApduResp = uim_send_apdu_resp_msg_v01;
using RecReq = uim_read_record_req_msg_v01;

#define UIM_DIST(T, count, f) (uint8_t)(offsetof(T, f) - offsetof(T, count))

// Types 1-4 of the table (0 is the result aggregate). A TLV of several
// fields is one aggregate.
constexpr uint8_t kSessionType[] = {
    BXP_IDL_1_BYTE, offsetof(Session, session_type),
    BXP_IDL_1_BYTE | BXP_IDL_FLAGS_IS_ARRAY | BXP_IDL_FLAGS_VARIABLE_LEN, offsetof(Session, aid), UIM_AID_MAX_V01,
    UIM_DIST(Session, aid_len, aid), BXP_IDL_AGGREGATE_END,
};
constexpr uint8_t kFileIdType[] = {
    BXP_IDL_2_BYTE, offsetof(FileId, file_id),
    BXP_IDL_1_BYTE | BXP_IDL_FLAGS_IS_ARRAY | BXP_IDL_FLAGS_VARIABLE_LEN, offsetof(FileId, path), UIM_PATH_MAX_V01,
    UIM_DIST(FileId, path_len, path), BXP_IDL_AGGREGATE_END,
};
constexpr uint8_t kCardType[] = {
    BXP_IDL_1_BYTE, offsetof(Card, sw1), BXP_IDL_1_BYTE, offsetof(Card, sw2), BXP_IDL_AGGREGATE_END,
};
constexpr uint8_t kWriteDataType[] = {
    BXP_IDL_2_BYTE, offsetof(WriteData, offset),
    BXP_IDL_1_BYTE | BXP_IDL_FLAGS_IS_ARRAY | BXP_IDL_FLAGS_VARIABLE_LEN | BXP_IDL_FLAGS_SZ_IS_16,
    offsetof(WriteData, data), IDL_LO(UIM_CONTENT_MAX_V01), IDL_HI(UIM_CONTENT_MAX_V01),
    UIM_DIST(WriteData, data_len, data), BXP_IDL_AGGREGATE_END,
};
constexpr uint8_t kPinString = BXP_IDL_STRING | BXP_IDL_FLAGS_VARIABLE_LEN | BXP_IDL_FLAGS_IS_ARRAY;
constexpr uint8_t kPinValueType[] = {
    BXP_IDL_1_BYTE, offsetof(PinValue, pin_id), kPinString, offsetof(PinValue, pin_value), UIM_PIN_MAX_V01,
    BXP_IDL_AGGREGATE_END,
};
constexpr uint8_t kPinPairType[] = {
    BXP_IDL_1_BYTE, offsetof(PinPair, pin_id), kPinString, offsetof(PinPair, first), UIM_PIN_MAX_V01,
    kPinString, offsetof(PinPair, second), UIM_PIN_MAX_V01, BXP_IDL_AGGREGATE_END,
};
constexpr uint8_t kPinProtType[] = {
    BXP_IDL_1_BYTE, offsetof(PinProt, pin_id), BXP_IDL_1_BYTE, offsetof(PinProt, enable),
    kPinString, offsetof(PinProt, pin_value), UIM_PIN_MAX_V01, BXP_IDL_AGGREGATE_END,
};
constexpr uint8_t kRetriesType[] = {
    BXP_IDL_1_BYTE, offsetof(Retries, verify_left), BXP_IDL_1_BYTE, offsetof(Retries, unblock_left),
    BXP_IDL_AGGREGATE_END,
};
constexpr bxp_idl_type_table_entry kUimTypes[] = {
    kTypes[0],
    {sizeof(Session), kSessionType},
    {sizeof(FileId), kFileIdType},
    {sizeof(Card), kCardType},
    {sizeof(WriteData), kWriteDataType},
    {sizeof(PinValue), kPinValueType},
    {sizeof(PinPair), kPinPairType},
    {sizeof(PinProt), kPinProtType},
    {sizeof(Retries), kRetriesType},
};

#define UIM_AGG(T, f, type) (uint8_t)(BXP_IDL_AGGREGATE | BXP_IDL_FLAGS_OFFSET_IS_16), IDL_OFF(T, f), (type), 0x00

// TLV 0x03 of the read holds two u16 values: offset, then length.
constexpr uint8_t kReadReqFixed[] = {
    IDL_TLV(0x01), UIM_AGG(ReadReq, session, 1), IDL_TLV(0x02), UIM_AGG(ReadReq, file, 2),
    IDL_TLV_LAST(0x03), (uint8_t)(BXP_IDL_2_BYTE | BXP_IDL_FLAGS_IS_ARRAY | BXP_IDL_FLAGS_OFFSET_IS_16),
    IDL_OFF(ReadReq, offset), 2,
};
constexpr uint8_t kReadResp[] = {
    IDL_RESULT(ReadResp, resp),
    IDL_OPT(ReadResp, card_result_valid, card_result, 0x10), UIM_AGG(ReadResp, card_result, 3),
    IDL_OPT_LAST(ReadResp, read_result_valid, content, 0x11),
    (uint8_t)(BXP_IDL_1_BYTE | BXP_IDL_FLAGS_IS_ARRAY | BXP_IDL_FLAGS_VARIABLE_LEN | BXP_IDL_FLAGS_SZ_IS_16 |
              BXP_IDL_FLAGS_OFFSET_IS_16),
    IDL_OFF(ReadResp, content), IDL_LO(UIM_CONTENT_MAX_V01), IDL_HI(UIM_CONTENT_MAX_V01),
    UIM_DIST(ReadResp, content_len, content),
};
constexpr uint8_t kWriteReq[] = {
    IDL_TLV(0x01), UIM_AGG(WriteReq, session, 1), IDL_TLV(0x02), UIM_AGG(WriteReq, file, 2),
    IDL_TLV_LAST(0x03), UIM_AGG(WriteReq, write, 4),
};
constexpr uint8_t kCardResp[] = {
    IDL_RESULT(CardResp, resp), IDL_OPT_LAST(CardResp, card_result_valid, card_result, 0x10),
    UIM_AGG(CardResp, card_result, 3),
};
constexpr uint8_t kAttrReq[] = {
    IDL_TLV(0x01), UIM_AGG(AttrReq, session, 1), IDL_TLV_LAST(0x02), UIM_AGG(AttrReq, file, 2),
};
constexpr uint8_t kAttrResp[] = {
    IDL_RESULT(AttrResp, resp),
    IDL_OPT(AttrResp, card_result_valid, card_result, 0x10), UIM_AGG(AttrResp, card_result, 3),
    IDL_OPT_LAST(AttrResp, file_attributes_valid, file_size, 0x11), IDL_U16(AttrResp, file_size),
};

constexpr uint8_t kVerifyReq[] = {
    IDL_TLV(0x01), UIM_AGG(VerifyReq, session, 1), IDL_TLV_LAST(0x02), UIM_AGG(VerifyReq, pin, 5),
};
constexpr uint8_t kPairReq[] = {
    IDL_TLV(0x01), UIM_AGG(PairReq, session, 1), IDL_TLV_LAST(0x02), UIM_AGG(PairReq, pins, 6),
};
constexpr uint8_t kProtReq[] = {
    IDL_TLV(0x01), UIM_AGG(ProtReq, session, 1), IDL_TLV_LAST(0x02), UIM_AGG(ProtReq, pin, 7),
};
constexpr uint8_t kPinResp[] = {
    IDL_RESULT(PinResp, resp), IDL_OPT_LAST(PinResp, retries_left_valid, retries_left, 0x10),
    UIM_AGG(PinResp, retries_left, 8),
};
constexpr uint8_t kApduReq[] = {
    IDL_TLV(0x01), IDL_U8(ApduReq, slot), IDL_TLV_LAST(0x02), IDL_VBYTES(ApduReq, apdu_len, apdu, UIM_APDU_MAX_V01),
};
constexpr uint8_t kApduResp[] = {
    IDL_RESULT(ApduResp, resp),
    IDL_OPT(ApduResp, apdu_valid, apdu, 0x10), IDL_VBYTES(ApduResp, apdu_len, apdu, UIM_APDU_MAX_V01),
    IDL_OPT_LAST(ApduResp, status_error_valid, status_error, 0x11), IDL_U16(ApduResp, status_error),
};
constexpr uint8_t kRecReq[] = {
    IDL_TLV(0x01), UIM_AGG(RecReq, session, 1), IDL_TLV(0x02), UIM_AGG(RecReq, file, 2),
    IDL_TLV_LAST(0x03), (uint8_t)(BXP_IDL_2_BYTE | BXP_IDL_FLAGS_IS_ARRAY | BXP_IDL_FLAGS_OFFSET_IS_16),
    IDL_OFF(RecReq, record), 2,
};

enum : uint16_t {
  kMReadReq, kMReadResp, kMWriteReq, kMCardResp, kMAttrReq, kMAttrResp,
  kMVerifyReq, kMPairReq, kMProtReq, kMPinResp, kMApduReq, kMApduResp, kMRecReq,
};
constexpr bxp_idl_message_table_entry kMessages[] = {
    {sizeof(ReadReq), kReadReqFixed}, {sizeof(ReadResp), kReadResp}, {sizeof(WriteReq), kWriteReq},
    {sizeof(CardResp), kCardResp},    {sizeof(AttrReq), kAttrReq},   {sizeof(AttrResp), kAttrResp},
    {sizeof(VerifyReq), kVerifyReq},  {sizeof(PairReq), kPairReq},   {sizeof(ProtReq), kProtReq},
    {sizeof(PinResp), kPinResp},      {sizeof(ApduReq), kApduReq},   {sizeof(ApduResp), kApduResp},
    {sizeof(RecReq), kRecReq},
};

extern const bxp_idl_type_table_object kTypeTable;
const bxp_idl_type_table_object *const kReferenced[] = {&kTypeTable};
const bxp_idl_type_table_object kTypeTable = {sizeof kUimTypes / sizeof kUimTypes[0],
                                              sizeof kMessages / sizeof kMessages[0], 1, kUimTypes, kMessages,
                                              kReferenced, nullptr};

constexpr uint16_t kSessionMax = 3 + 1 + 1 + UIM_AID_MAX_V01, kFileMax = 3 + 2 + 1 + UIM_PATH_MAX_V01;
constexpr uint16_t kCardMax = 3 + 2;
constexpr uint16_t kPinMax = 1 + 1 + UIM_PIN_MAX_V01;
constexpr uint16_t kPinRespMax = kResultTlv + 3 + 2;
constexpr uint16_t kApduMax = 3 + 2 + UIM_APDU_MAX_V01;

constexpr bxp_idl_service_message_table_entry kReqs[] = {
    {UIM_READ_TRANSPARENT_REQ_V01, kMReadReq, (uint16_t)(kSessionMax + kFileMax + 3 + 4)},
    {UIM_READ_RECORD_REQ_V01, kMRecReq, (uint16_t)(kSessionMax + kFileMax + 3 + 4)},
    {UIM_WRITE_TRANSPARENT_REQ_V01, kMWriteReq, (uint16_t)(kSessionMax + kFileMax + 3 + 2 + 2 + UIM_CONTENT_MAX_V01)},
    {UIM_GET_FILE_ATTRIBUTES_REQ_V01, kMAttrReq, (uint16_t)(kSessionMax + kFileMax)},
    {UIM_SET_PIN_PROTECTION_REQ_V01, kMProtReq, (uint16_t)(kSessionMax + 3 + 1 + kPinMax)},
    {UIM_VERIFY_PIN_REQ_V01, kMVerifyReq, (uint16_t)(kSessionMax + 3 + kPinMax)},
    {UIM_UNBLOCK_PIN_REQ_V01, kMPairReq, (uint16_t)(kSessionMax + 3 + kPinMax + 1 + UIM_PIN_MAX_V01)},
    {UIM_CHANGE_PIN_REQ_V01, kMPairReq, (uint16_t)(kSessionMax + 3 + kPinMax + 1 + UIM_PIN_MAX_V01)},
    {UIM_SEND_APDU_REQ_V01, kMApduReq, (uint16_t)(3 + 1 + kApduMax)},
};
constexpr bxp_idl_service_message_table_entry kResps[] = {
    {UIM_READ_TRANSPARENT_REQ_V01, kMReadResp, (uint16_t)(kResultTlv + kCardMax + 3 + 2 + UIM_CONTENT_MAX_V01)},
    {UIM_READ_RECORD_REQ_V01, kMReadResp, (uint16_t)(kResultTlv + kCardMax + 3 + 2 + UIM_CONTENT_MAX_V01)},
    {UIM_WRITE_TRANSPARENT_REQ_V01, kMCardResp, (uint16_t)(kResultTlv + kCardMax)},
    {UIM_GET_FILE_ATTRIBUTES_REQ_V01, kMAttrResp, (uint16_t)(kResultTlv + kCardMax + 3 + 2)},
    {UIM_SET_PIN_PROTECTION_REQ_V01, kMPinResp, kPinRespMax},
    {UIM_VERIFY_PIN_REQ_V01, kMPinResp, kPinRespMax},
    {UIM_UNBLOCK_PIN_REQ_V01, kMPinResp, kPinRespMax},
    {UIM_CHANGE_PIN_REQ_V01, kMPinResp, kPinRespMax},
    {UIM_SEND_APDU_REQ_V01, kMApduResp, (uint16_t)(kResultTlv + kApduMax + 3 + 2)},
};

const bxp_idl_service_object kUim = {
    BXP_IDL_LIB_VERSION, UIM_V01_IDL_MAJOR_VERS, UIM_SERVICE_ID_V01, UIM_V01_MAX_MSG_LEN,
    {(uint16_t)(sizeof kReqs / sizeof kReqs[0]), (uint16_t)(sizeof kResps / sizeof kResps[0]), 0},
    {kReqs, kResps, nullptr}, &kTypeTable, UIM_V01_IDL_MINOR_VERS, nullptr};

}  // namespace

extern "C" const bxp_idl_service_object *uim_get_service_object_v01(void) { return &kUim; }
