/*
 * Trace control of another processor (service 0x3C, interface 1.0): the
 * debug agent of this processor switches the other processor's software
 * trace, its entities and events, its ETM and the power processor's event
 * routing, and writes its trace registers.
 *
 * Every message (ids 32-47) carries the same request and response: the
 * request's fields as consecutive little-endian words in TLV 0x01; the
 * response's result TLV {i32 result, i32 error} and, for a read, the value
 * read in the optional TLV 0x10 (a u32, the 32-byte entity mask, the
 * 12-character tag or the configuration text).
 */
#ifndef TRACECTL_V01_H
#define TRACECTL_V01_H

#include <stdint.h>

#include "bxp_common_v01.h"
#include "bxp_idl.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TRACECTL_SERVICE_ID_V01 0x3Cu
#define TRACECTL_V01_IDL_MAJOR_VERS 0x01u
#define TRACECTL_V01_IDL_MINOR_VERS 0x00u
#define TRACECTL_DATA_MAX_V01 136u
#define TRACECTL_VALUE_MAX_V01 129u
#define TRACECTL_V01_MAX_MSG_LEN 160u

#define TRACECTL_GET_SWT_V01 32u
#define TRACECTL_SET_SWT_V01 33u
#define TRACECTL_GET_ENTITY_V01 34u
#define TRACECTL_SET_ENTITY_V01 35u
#define TRACECTL_GET_ENTITIES_V01 36u
#define TRACECTL_SET_ALL_ENTITIES_V01 37u
#define TRACECTL_GET_TAG_V01 38u
#define TRACECTL_GET_EVENT_V01 39u
#define TRACECTL_SET_EVENT_V01 40u
#define TRACECTL_RPM_EVENTS_V01 41u
#define TRACECTL_WRITE_REG_V01 42u
#define TRACECTL_GET_ETM_V01 43u
#define TRACECTL_SET_ETM_V01 44u
#define TRACECTL_SET_RPM_ETM_V01 45u
#define TRACECTL_GET_ETM_CONFIG_V01 46u
#define TRACECTL_SET_ETM_CONFIG_V01 47u

typedef struct tracectl_req_msg_v01 {
  uint32_t data_len;
  uint8_t data[TRACECTL_DATA_MAX_V01]; /* 0x01 */
} tracectl_req_msg_v01;

typedef struct tracectl_resp_msg_v01 {
  bxp_response_enum_type_v01 resp; /* 0x02 */
  uint8_t value_valid;
  uint32_t value_len;
  uint8_t value[TRACECTL_VALUE_MAX_V01]; /* 0x10 */
} tracectl_resp_msg_v01;

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
/* The service's descriptor, handed out only for its own interface version
 * and library version 6; null for any other triple. */
namespace svc_0x3c {  /* trace control (0x3C), interface 1.0 */
const bxp_idl_service_object *bxp_get_service_object(uint32_t major, uint32_t minor, uint32_t library);
}
#endif
#endif
