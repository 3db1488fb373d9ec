// Building blocks of the services' element tables: every element written
// with a 16-bit offset (and a 16-bit count for arrays), so a table does not
// change form when a structure grows past 255 bytes. Data only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bxp_idl.h"
#include "dms_service_v01.h"

#define IDL_LO(v) (uint8_t)((v) & 0xFFu)
#define IDL_HI(v) (uint8_t)(((v) >> 8) & 0xFFu)
#define IDL_OFF(T, f) IDL_LO(offsetof(T, f)), IDL_HI(offsetof(T, f))

// TLV list entries: a mandatory TLV (type below 16) or an optional one,
// whose presence byte sits `dist` bytes before its value.
#define IDL_TLV(type) (uint8_t)(type)
#define IDL_TLV_LAST(type) (uint8_t)(BXP_IDL_TLV_LAST | (type))
#define IDL_OPT(T, valid, f, type) \
  (uint8_t)(BXP_IDL_TLV_OPTIONAL | (offsetof(T, f) - offsetof(T, valid))), (uint8_t)(type)
#define IDL_OPT_LAST(T, valid, f, type) \
  (uint8_t)(BXP_IDL_TLV_LAST | BXP_IDL_TLV_OPTIONAL | (offsetof(T, f) - offsetof(T, valid))), (uint8_t)(type)

// Elements.
#define IDL_U8(T, f) (uint8_t)(BXP_IDL_1_BYTE | BXP_IDL_FLAGS_OFFSET_IS_16), IDL_OFF(T, f)
#define IDL_U16(T, f) (uint8_t)(BXP_IDL_2_BYTE | BXP_IDL_FLAGS_OFFSET_IS_16), IDL_OFF(T, f)
#define IDL_U32(T, f) (uint8_t)(BXP_IDL_4_BYTE | BXP_IDL_FLAGS_OFFSET_IS_16), IDL_OFF(T, f)
// A text of at most `max` characters (the field holds max + 1).
#define IDL_STR(T, f, max)                                                                                     \
  (uint8_t)(BXP_IDL_STRING | BXP_IDL_FLAGS_VARIABLE_LEN | BXP_IDL_FLAGS_IS_ARRAY | BXP_IDL_FLAGS_SZ_IS_16 |  \
            BXP_IDL_FLAGS_OFFSET_IS_16),                                                                       \
      IDL_OFF(T, f), IDL_LO(max), IDL_HI(max)
// A fixed array of `n` bytes.
#define IDL_BYTES(T, f, n)                                                                                  \
  (uint8_t)(BXP_IDL_1_BYTE | BXP_IDL_FLAGS_IS_ARRAY | BXP_IDL_FLAGS_SZ_IS_16 | BXP_IDL_FLAGS_OFFSET_IS_16), \
      IDL_OFF(T, f), IDL_LO(n), IDL_HI(n)
// A byte array of at most `n` bytes, its u32 count in `count`.
#define IDL_VBYTES(T, count, f, n)                                                                        \
  (uint8_t)(BXP_IDL_1_BYTE | BXP_IDL_FLAGS_IS_ARRAY | BXP_IDL_FLAGS_VARIABLE_LEN | BXP_IDL_FLAGS_SZ_IS_16 | \
            BXP_IDL_FLAGS_OFFSET_IS_16),                                                                  \
      IDL_OFF(T, f), IDL_LO(n), IDL_HI(n), (uint8_t)(offsetof(T, f) - offsetof(T, count))
// The standard result TLV 0x02 (aggregate 0 of the service's type table).
#define IDL_RESULT(T, f) \
  (uint8_t)BXP_RESULT_TLV, (uint8_t)(BXP_IDL_AGGREGATE | BXP_IDL_FLAGS_OFFSET_IS_16), IDL_OFF(T, f), 0x00, 0x00

#define IDL_RESULT_LAST(T, f)                                                                                \
  (uint8_t)(BXP_IDL_TLV_LAST | BXP_RESULT_TLV), (uint8_t)(BXP_IDL_AGGREGATE | BXP_IDL_FLAGS_OFFSET_IS_16), \
      IDL_OFF(T, f), 0x00, 0x00

namespace bxp_idl_elems {

// The result aggregate {u16 result, u16 error}: type 0 of every service.
inline constexpr uint8_t kResponseType[] = {
    BXP_IDL_2_BYTE, offsetof(bxp_response_type_v01, result),
    BXP_IDL_2_BYTE, offsetof(bxp_response_type_v01, error),
    BXP_IDL_AGGREGATE_END,
};
inline constexpr bxp_idl_type_table_entry kTypes[] = {{sizeof(bxp_response_type_v01), kResponseType}};

// Wire sizes, for the descriptors' largest lengths.
constexpr uint16_t kResultTlv = 3 + 4;
constexpr uint16_t tlv_u8() { return 3 + 1; }
constexpr uint16_t tlv_u32() { return 3 + 4; }
constexpr uint16_t tlv_str(uint32_t max) { return (uint16_t)(3 + max); }  // no prefix at the top level
constexpr uint16_t tlv_bytes(uint32_t n) { return (uint16_t)(3 + n); }
constexpr uint16_t tlv_vbytes(uint32_t n) { return (uint16_t)(3 + 2 + n); }

}  // namespace bxp_idl_elems

// An 8-byte value; an aggregate TLV of type index `type` of the service's
// type table (16-bit offset).
#define IDL_U64(T, f) (uint8_t)(BXP_IDL_8_BYTE | BXP_IDL_FLAGS_OFFSET_IS_16), IDL_OFF(T, f)
#define IDL_AGG(T, f, type) (uint8_t)(BXP_IDL_AGGREGATE | BXP_IDL_FLAGS_OFFSET_IS_16), IDL_OFF(T, f), (uint8_t)(type), 0x00
// A variable array of at most `n` aggregates of type index `type`, its u32
// count in `count` (a 16-bit count prefix on the wire).
#define IDL_VAGG(T, count, f, n, type)                                                                        \
  (uint8_t)(BXP_IDL_AGGREGATE | BXP_IDL_FLAGS_IS_ARRAY | BXP_IDL_FLAGS_VARIABLE_LEN | BXP_IDL_FLAGS_SZ_IS_16 | \
            BXP_IDL_FLAGS_OFFSET_IS_16),                                                                      \
      IDL_OFF(T, f), IDL_LO(n), IDL_HI(n), (uint8_t)(offsetof(T, f) - offsetof(T, count)), (uint8_t)(type), 0x00
// Inside an aggregate type (8-bit offsets).
#define IDL_M8(T, f) (uint8_t)BXP_IDL_1_BYTE, (uint8_t)offsetof(T, f)
#define IDL_M16(T, f) (uint8_t)BXP_IDL_2_BYTE, (uint8_t)offsetof(T, f)
#define IDL_M32(T, f) (uint8_t)BXP_IDL_4_BYTE, (uint8_t)offsetof(T, f)
#define IDL_M64(T, f) (uint8_t)BXP_IDL_8_BYTE, (uint8_t)offsetof(T, f)
#define IDL_MBYTES(T, f, n) (uint8_t)(BXP_IDL_1_BYTE | BXP_IDL_FLAGS_IS_ARRAY), (uint8_t)offsetof(T, f), (uint8_t)(n)
