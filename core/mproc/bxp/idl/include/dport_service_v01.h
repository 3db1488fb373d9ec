/*
 * Modem data-port service (service 0xED, interface 1.0): what this
 * processor asks the modem about one of the modem's data ports (the
 * shared-memory channel ports the data-service bridge carries): the port's
 * state (message 6) and three port requests (message 8). The C structures
 * and the service descriptor; the modem processor's stand-in serves the
 * same descriptor and the maker's VSD API is its client.
 */
#ifndef DPORT_SERVICE_V01_H
#define DPORT_SERVICE_V01_H

#include <stdint.h>

#include "bxp_common_v01.h"
#include "bxp_idl.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DPORT_SERVICE_ID_V01 0xEDu
#define DPORT_V01_IDL_MAJOR_VERS 0x01u
#define DPORT_V01_IDL_MINOR_VERS 0x00u

#define DPORT_GET_STATE_REQ_V01 0x0006u
#define DPORT_PORT_REQ_V01 0x0008u

/* Port states: 0 closed, 1 open, 3 open with its data held by the modem. */
#define DPORT_STATE_CLOSED_V01 0u
#define DPORT_STATE_OPEN_V01 1u
#define DPORT_STATE_HELD_V01 3u

/* The port requests of message 8: open the port, hold its data (an open
 * port only), close it (a held port is released too). */
#define DPORT_REQ_OPEN_V01 1u
#define DPORT_REQ_HOLD_V01 2u
#define DPORT_REQ_CLOSE_V01 3u

/* Errors the service answers (result 1). */
#define DPORT_ERR_NO_SUCH_PORT_V01 0x0031u
#define DPORT_ERR_BAD_REQUEST_V01 0x0030u
#define DPORT_ERR_NOT_OPEN_V01 0x0032u

/* Message 6: the port (TLV 0x01, the serial port id, e.g. 0x040B). */
typedef struct dport_get_state_req_msg_v01 {
  uint32_t port;
} dport_get_state_req_msg_v01;

typedef struct dport_get_state_resp_msg_v01 {
  bxp_response_type_v01 resp; /* 0x02 */
  uint8_t state_valid;        /* 0x10 */
  uint8_t state;
} dport_get_state_resp_msg_v01;

/* Message 8: the port (0x01) and the request (0x02, DPORT_REQ_*). */
typedef struct dport_port_req_msg_v01 {
  uint32_t port;
  uint8_t request;
} dport_port_req_msg_v01;

typedef struct dport_port_resp_msg_v01 {
  bxp_response_type_v01 resp; /* 0x02 */
} dport_port_resp_msg_v01;

const bxp_idl_service_object *dport_get_service_object_v01(void);

#ifdef __cplusplus
}
#endif
#endif
