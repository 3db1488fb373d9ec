/*
 * Types shared by the messaging services' descriptors: the result TLV
 * (0x02) of responses in its two forms, and the type table that holds
 * their element descriptors (referenced by each service's own table).
 */
#ifndef BXP_COMMON_V01_H
#define BXP_COMMON_V01_H

#include <stdint.h>

#include "bxp_idl.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Result TLV: result 0 success / 1 failure, and an error number. */
typedef struct bxp_response_type_v01 {
  uint16_t result;
  uint16_t error;
} bxp_response_type_v01;

/* The same two values as 2-byte enumerations widened into 32-bit fields
 * (the low 16 bits travel). */
typedef struct bxp_response_enum_type_v01 {
  int32_t result;
  int32_t error;
} bxp_response_enum_type_v01;

/* Type table with type 0 bxp_response_type_v01 and type 1
 * bxp_response_enum_type_v01. */
extern const bxp_idl_type_table_object bxp_common_type_table_v01;

/* Element-descriptor bytes: an offset beyond 255 (with
 * BXP_IDL_FLAGS_OFFSET_IS_16), a 16-bit count (with BXP_IDL_FLAGS_SZ_IS_16),
 * and an aggregate of the common table (referenced as table 1). */
#define BXP_IDL_U16_BYTES(v) (uint8_t)((v) & 0xFFu), (uint8_t)(((v) >> 8) & 0xFFu)
#define BXP_COMMON_RESPONSE_REF 0x00, 0x01
#define BXP_COMMON_RESPONSE_ENUM_REF 0x01, 0x01

#ifdef __cplusplus
}
#endif
#endif
