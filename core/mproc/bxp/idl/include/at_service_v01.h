/*
 * The modem's AT messaging service (service 8, interface 1.6): six
 * requests, each answered by a response of the same id, and four
 * indications. A request and an indication carry one byte block of up to
 * 4096 bytes (TLV 0x01); a response carries the result. The AT task only
 * waits for the service at its start-up.
 *
 * The modem's AT service reaches the virtual SIM with 0x28: a client
 * registers for it with request 0x28 of request number 0, and the modem
 * then sends it indications 0x28 (request 1 select the virtual SIM
 * {enable, persist}, 2 ready query {slot 1, query 2}, 17 wake a dormant
 * virtual SIM); the client answers each with request 0x28 naming the
 * request number and token, answer 0 or the error (47, 94).
 */
#ifndef AT_SERVICE_V01_H
#define AT_SERVICE_V01_H

#include <stdint.h>

#include "bxp_common_v01.h"
#include "bxp_idl.h"

#ifdef __cplusplus
extern "C" {
#endif

#define AT_SERVICE_ID_V01 0x08u
#define AT_SERVICE_V01_IDL_MAJOR_VERS 0x01u
#define AT_SERVICE_V01_IDL_MINOR_VERS 0x06u
#define AT_SERVICE_MAX_MSG_LEN_V01 4101u
#define AT_SERVICE_DATA_MAX_V01 4096u

#define AT_SERVICE_RESET_REQ_V01 0x00u
#define AT_SERVICE_REG_REQ_V01 0x20u
#define AT_SERVICE_CMD_IND_V01 0x21u
#define AT_SERVICE_FWD_RESP_REQ_V01 0x22u
#define AT_SERVICE_URC_IND_V01 0x23u
#define AT_SERVICE_CMD_REQ_V01 0x24u
#define AT_SERVICE_ABORT_REQ_V01 0x25u
#define AT_SERVICE_ABORT_IND_V01 0x26u
#define AT_SERVICE_STATE_REQ_V01 0x27u
#define AT_SERVICE_VSIM_REQ_V01 0x28u
#define AT_SERVICE_VSIM_IND_V01 0x28u
#define AT_SERVICE_SPARE_IND_V01 0xFFu

typedef struct at_service_data_msg_v01 {
  uint32_t data_len;
  uint8_t data[AT_SERVICE_DATA_MAX_V01]; /* 0x01 */
} at_service_data_msg_v01;

typedef struct at_service_resp_msg_v01 {
  bxp_response_enum_type_v01 resp; /* 0x02 */
} at_service_resp_msg_v01;

#define AT_SERVICE_VSIM_REGISTER_V01 0u
#define AT_SERVICE_VSIM_SELECT_V01 1u
#define AT_SERVICE_VSIM_READY_V01 2u
#define AT_SERVICE_VSIM_WAKE_V01 17u

/* 0x28 indication: one request to the virtual SIM. */
typedef struct at_service_vsim_ind_msg_v01 {
  uint32_t request; /* 0x01 */
  uint32_t token;   /* 0x02: named again by the answer */
  uint32_t field1;  /* 0x03: request 1 enable flag, request 2 slot */
  uint32_t field2;  /* 0x04: request 1 persist flag, request 2 query (2) */
} at_service_vsim_ind_msg_v01;

/* 0x28 request: the registration (request 0) or an answer. */
typedef struct at_service_vsim_req_msg_v01 {
  uint32_t request; /* 0x01 */
  uint32_t token;   /* 0x02 */
  uint32_t answer;  /* 0x03: 0 done, else the error number */
} at_service_vsim_req_msg_v01;

/* The descriptor when major, minor and library version are 1, 6 and 6;
 * null otherwise. */
const bxp_idl_service_object *bxp_at_service_object(uint32_t major, uint32_t minor, uint32_t library);

#ifdef __cplusplus
}
#endif
#endif
