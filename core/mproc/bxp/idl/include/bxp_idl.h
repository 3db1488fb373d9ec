/*
 * Message element encoding of the messaging framework: service descriptors
 * (read-only tables) and the codec that turns a message's C structure into
 * its TLV wire form and back, plus the 7-byte message header.
 *
 * Wire form of a message: {u8 control flags (0 request, 2 response,
 * 4 indication), u16 transaction id, u16 message id, u16 TLV length}, then
 * TLVs {u8 type, u16 length, value}; all little-endian. The codec keeps no
 * state and allocates nothing. Shared by this processor and the modem
 * processor's stand-in so both sides write the same bytes.
 */
#ifndef BXP_IDL_H
#define BXP_IDL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BXP_IDL_REQ 0u
#define BXP_IDL_RESP 1u
#define BXP_IDL_IND 2u
#define BXP_IDL_NUM_MSG_TYPES 3u

#define BXP_HEADER_SIZE 7u
#define BXP_TLV_HEADER_SIZE 3u
#define BXP_CTL_REQUEST 0u
#define BXP_CTL_RESPONSE 2u
#define BXP_CTL_INDICATION 4u
#define BXP_IDL_LIB_VERSION 6u
#define BXP_RESULT_TLV 0x02u

/* Codec errors. */
#define BXP_IDL_LIB_ARRAY_LEN_ERR (-41)
#define BXP_IDL_LIB_ARRAY_TOO_BIG (-42)
#define BXP_IDL_LIB_MESSAGE_ID_NOT_FOUND (-43)
#define BXP_IDL_LIB_TLV_DUPLICATED (-44)
#define BXP_IDL_LIB_LENGTH_INCONSISTENCY (-45)
#define BXP_IDL_LIB_MISSING_TLV (-46)
#define BXP_IDL_LIB_PARAMETER_ERROR (-47)
#define BXP_IDL_LIB_UNRECOGNIZED_SERVICE_VERSION (-48)
#define BXP_IDL_LIB_UNKNOWN_MANDATORY_TLV (-49)
#define BXP_IDL_LIB_RANGE_FAILURE (-51)

/* Element flags (the element descriptor's flags word). */
#define BXP_IDL_1_BYTE 0x00u
#define BXP_IDL_2_BYTE 0x01u
#define BXP_IDL_4_BYTE 0x02u
#define BXP_IDL_8_BYTE 0x03u
#define BXP_IDL_1_BYTE_ENUM 0x04u
#define BXP_IDL_2_BYTE_ENUM 0x05u
#define BXP_IDL_STRING 0x06u
#define BXP_IDL_AGGREGATE 0x07u
#define BXP_IDL_TYPE_MASK 0x07u
#define BXP_IDL_FLAGS_SECOND_BYTE 0x08u
#define BXP_IDL_FLAGS_VARIABLE_LEN 0x10u
#define BXP_IDL_FLAGS_SZ_IS_16 0x20u
#define BXP_IDL_FLAGS_IS_ARRAY 0x40u
#define BXP_IDL_FLAGS_OFFSET_IS_16 0x80u
#define BXP_IDL_FLAGS_UTF16_STRING 0x100u
#define BXP_IDL_FLAGS_OFFSET_IS_24 0x200u
#define BXP_IDL_FLAGS_ENUM_UNSIGNED 0x400u
#define BXP_IDL_FLAGS_ARRAY_DATA_ONLY 0x800u
#define BXP_IDL_FLAGS_ARRAY_LEN_ONLY 0x1000u
#define BXP_IDL_FLAGS_ARRAY_NO_PREFIX 0x2000u
#define BXP_IDL_FLAGS_SZ_IS_32 0x4000u
#define BXP_IDL_FLAGS_THIRD_BYTE 0x8000u
#define BXP_IDL_FLAGS_RANGE_CHECKED 0x400000u
#define BXP_IDL_AGGREGATE_END 0x20u

/* TLV list entry byte. */
#define BXP_IDL_TLV_LAST 0x80u
#define BXP_IDL_TLV_OPTIONAL 0x40u

/* Value check: gets an 8-byte scratch copy of the value. Encode: non-zero
 * refuses. Decode: 0 accepts, -1 the scratch was changed (written back),
 * -2 drops the TLV, positive aborts with that value. */
typedef int (*bxp_idl_value_check_fn)(void *value, uint32_t size);

typedef struct bxp_idl_type_table_entry {
  uint32_t c_struct_sz;
  const uint8_t *p_encoded_type_data;
} bxp_idl_type_table_entry;

typedef struct bxp_idl_message_table_entry {
  uint32_t c_struct_sz;
  const uint8_t *p_encoded_tlv_data;
} bxp_idl_message_table_entry;

typedef struct bxp_idl_type_table_object {
  uint16_t n_types;
  uint16_t n_messages;
  uint8_t n_referenced_tables;
  const bxp_idl_type_table_entry *p_types;
  const bxp_idl_message_table_entry *p_messages;
  const struct bxp_idl_type_table_object *const *p_referenced_tables;
  const bxp_idl_value_check_fn *p_ranges;
} bxp_idl_type_table_object;

typedef struct bxp_idl_service_message_table_entry {
  uint16_t message_id;
  uint16_t message_table_message_id; /* (referenced table << 12) | message index */
  uint16_t max_msg_len;
} bxp_idl_service_message_table_entry;

typedef struct bxp_idl_service_object {
  uint32_t library_version;
  uint32_t idl_version;
  uint32_t service_id;
  uint32_t max_msg_len;
  uint16_t n_msgs[BXP_IDL_NUM_MSG_TYPES];
  const bxp_idl_service_message_table_entry *msgid_to_msg[BXP_IDL_NUM_MSG_TYPES];
  const bxp_idl_type_table_object *p_type_table;
  uint32_t idl_minor_version;
  const struct bxp_idl_service_object *parent_service_obj;
} bxp_idl_service_object;

int32_t bxp_idl_message_encode(const bxp_idl_service_object *svc, uint32_t msg_type, uint16_t msg_id,
                               const void *c_struct, uint32_t c_struct_len, void *buf, uint32_t buf_len,
                               uint32_t *encoded_len);
int32_t bxp_idl_message_decode(const bxp_idl_service_object *svc, uint32_t msg_type, uint16_t msg_id,
                               const void *buf, uint32_t buf_len, void *c_struct, uint32_t c_struct_len);
int32_t bxp_idl_get_max_message_len(const bxp_idl_service_object *svc, uint32_t msg_type, uint16_t msg_id,
                                    uint32_t *len);
int32_t bxp_idl_get_message_c_struct_len(const bxp_idl_service_object *svc, uint32_t msg_type, uint16_t msg_id,
                                         uint32_t *size);
int32_t bxp_idl_get_service_id(const bxp_idl_service_object *svc, uint32_t *service_id);
int32_t bxp_idl_get_idl_version(const bxp_idl_service_object *svc, uint32_t *version);
int32_t bxp_idl_get_max_service_len(const bxp_idl_service_object *svc, uint32_t *len);
/* Length in bytes of an element-descriptor stream, read within avail
 * bytes: kind BXP_IDL_STREAM_TYPE a type's members up to and with its
 * BXP_IDL_AGGREGATE_END, kind BXP_IDL_STREAM_TLVS a message's TLV list up
 * to and with its last entry. -1 when the stream does not end within avail
 * (a descriptor from outside, such as a module's, is measured before it is
 * copied and used). */
#define BXP_IDL_STREAM_TYPE 0u
#define BXP_IDL_STREAM_TLVS 1u
int32_t bxp_idl_stream_length(const uint8_t *p, uint32_t avail, uint32_t kind);
/* A descriptor getter's version check: svc when (major, minor, library)
 * are its interface versions and the codec's library version, else null. */
const bxp_idl_service_object *bxp_idl_service_if_versions(const bxp_idl_service_object *svc, uint32_t major,
                                                          uint32_t minor, uint32_t library);

/* Error responses, the same on every processor: the error number carried
 * for a request that failed to decode with rc, and the 14-byte response
 * {header, result TLV {1, err}} written into buf. */
#define BXP_ERROR_RESPONSE_SIZE 14u
uint16_t bxp_idl_decode_error_number(int32_t rc);
void bxp_error_response_encode(uint8_t buf[BXP_ERROR_RESPONSE_SIZE], uint16_t txn_id, uint16_t msg_id, uint16_t err);

void bxp_header_encode(uint8_t *buf, uint8_t ctl_flags, uint16_t txn_id, uint16_t msg_id, uint16_t msg_len);
void bxp_header_decode(const uint8_t *buf, uint8_t *ctl_flags, uint16_t *txn_id, uint16_t *msg_id,
                       uint16_t *msg_len);

#ifdef __cplusplus
}
#endif
#endif
