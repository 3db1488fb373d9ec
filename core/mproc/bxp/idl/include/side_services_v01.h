/*
 * Three small modem services the device-information service binds at
 * start-up beside its main clients: the radio-mode service (0x2A,
 * interface 1.23), the service 0x4F (interface 1.2) and the voice service
 * (0x09, interface 2.104): their messages, C structures and descriptors,
 * served by the modem processor's stand-in.
 *
 * Every descriptor is handed out only for its own interface version and
 * library version 6 (null for any other triple).
 *
 * Decisions (where nothing fixes an id or a layout):
 *  - Message 37 of 0x2A registers the client for the mode indication; its
 *    three optional settings are sent absent (six zero bytes decoded).
 *  - The mode information travels in TLV 0x10 of the answer of message 36
 *    and of the mode indication 36 as one aggregate {domain, state, mode
 *    mask}; the rest of the 7632-byte answer is not carried.
 *  - The state indication of 0x4F (0x21) carries one byte, the voice
 *    service's record indication (0x30) five.
 */
#ifndef SIDE_SERVICES_V01_H
#define SIDE_SERVICES_V01_H

#include <stddef.h>
#include <stdint.h>

#include "bxp_common_v01.h"
#include "bxp_idl.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The plain answer: result and error as 32-bit words (8 bytes). */
typedef struct side_result_resp_msg_v01 {
  bxp_response_enum_type_v01 resp; /* 0x02 */
} side_result_resp_msg_v01;

/* A request of one byte 0 (no element). */
typedef struct side_empty_req_msg_v01 {
  uint8_t unused;
} side_empty_req_msg_v01;

/* ---- radio mode (0x2A, interface 1.23) ---- */
#define SVC2A_SERVICE_ID_V01 0x2Au
#define SVC2A_V01_IDL_MAJOR_VERS 1u
#define SVC2A_V01_IDL_MINOR_VERS 23u
#define SVC2A_GET_MODE_REQ_V01 0x0024u /* 36 */
#define SVC2A_REGISTER_REQ_V01 0x0025u /* 37 */
#define SVC2A_MODE_IND_V01 0x0024u
#define SVC2A_MODE_RESP_BYTES_V01 7632u

typedef struct svc2a_mode_info_v01 {
  uint32_t domain;
  uint32_t state;     /* 1, 2, 3: the service state as the modem reports it */
  uint64_t mode_mask; /* 0x1000 and 0x2000: the two radio modes */
} svc2a_mode_info_v01;

typedef struct svc2a_register_req_msg_v01 {
  uint8_t mode_valid;
  uint8_t mode; /* 0x10 */
  uint8_t state_valid;
  uint8_t state; /* 0x11 */
  uint8_t other_valid;
  uint8_t other; /* 0x12 */
} svc2a_register_req_msg_v01;

typedef struct svc2a_get_mode_resp_msg_v01 {
  bxp_response_enum_type_v01 resp; /* 0x02 */
  uint8_t info_valid;
  svc2a_mode_info_v01 info; /* 0x10 */
  uint8_t more[SVC2A_MODE_RESP_BYTES_V01 - 32u];
} svc2a_get_mode_resp_msg_v01;

typedef struct svc2a_mode_ind_msg_v01 {
  uint8_t info_valid;
  svc2a_mode_info_v01 info; /* 0x10 */
} svc2a_mode_ind_msg_v01;

/* ---- service 0x4F (interface 1.2) ---- */
#define SVC4F_SERVICE_ID_V01 0x4Fu
#define SVC4F_V01_IDL_MAJOR_VERS 1u
#define SVC4F_V01_IDL_MINOR_VERS 2u
#define SVC4F_STATE_IND_V01 0x0021u

typedef struct svc4f_state_ind_msg_v01 {
  uint8_t state; /* 0x01 */
} svc4f_state_ind_msg_v01;

/* ---- voice (0x09, interface 2.104) ---- */
#define VOICE_SERVICE_ID_V02 0x09u
#define VOICE_V02_IDL_MAJOR_VERS 2u
#define VOICE_V02_IDL_MINOR_VERS 104u
#define VOICE_RECORD_IND_V02 0x0030u
#define VOICE_RECORD_BYTES_V02 5u

typedef struct voice_record_ind_msg_v02 {
  uint8_t record[VOICE_RECORD_BYTES_V02]; /* 0x01 */
} voice_record_ind_msg_v02;

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
/* The service's descriptor, handed out only for its own interface version
 * and library version 6; null for any other triple. */
namespace svc_0x2a {  /* service 0x2A, interface 1.23 */
const bxp_idl_service_object *bxp_get_service_object(uint32_t major, uint32_t minor, uint32_t library);
}
namespace svc_0x4f {  /* service 0x4F, interface 1.2 */
const bxp_idl_service_object *bxp_get_service_object(uint32_t major, uint32_t minor, uint32_t library);
}
namespace svc_0x09 {  /* voice (0x09), interface 2.104 */
const bxp_idl_service_object *bxp_get_service_object(uint32_t major, uint32_t minor, uint32_t library);
}
#endif
#endif
