/*
 * AT-parser service (service 0xEC, interface 1.1) that this processor
 * hosts for the modem: the modem hands one AT command line to this
 * processor's AT engine and gets its answer back.
 *
 * Decisions (the request's layout carries no meaning of its own):
 * - TLV 10 is the command and TLV 11 its parameters; the line run is the
 *   command followed by the parameter bytes, with "AT" put in front when
 *   the command does not begin with it ("AT", "+CGMI", "ATE1", "+CMEE" with
 *   parameters "=2" ...). Parameters are text: a NUL or a line terminator
 *   among them refuses the request.
 * - TLVs 1 to 9 are kept as they come and do not change what runs.
 * - The response's result is 0 when the line ended with OK and 1 otherwise
 *   (ERROR, +CME ERROR, no answer in time), error 0; TLV 3 is the number of
 *   answer bytes in TLV 4, which holds the line's answer as a terminal
 *   would see it (information text and final result, no echo), cut at 100
 *   bytes.
 */
#ifndef AT_PARSER_SVC_V01_H
#define AT_PARSER_SVC_V01_H

#include <stdint.h>

#include "bxp_common_v01.h"
#include "bxp_idl.h"

#ifdef __cplusplus
extern "C" {
#endif

#define AT_PARSER_SVC_SERVICE_ID_V01 0xECu
#define AT_PARSER_SVC_V01_IDL_MAJOR_VERS 0x01u
#define AT_PARSER_SVC_V01_IDL_MINOR_VERS 0x01u

#define AT_PARSER_SVC_INVOKE_V01 0x01u
#define AT_PARSER_SVC_IND_V01 0x01u /* declared; never sent */

#define AT_PARSER_SVC_COMMAND_MAX_V01 64u
#define AT_PARSER_SVC_PARAMS_MAX_V01 260u
#define AT_PARSER_SVC_ANSWER_MAX_V01 100u

typedef struct at_parser_svc_invoke_req_msg_v01 {
  uint32_t f1;                                       /* 0x01 */
  uint8_t f2;                                        /* 0x02 */
  uint16_t f3, f4, f5, f6, f7;                       /* 0x03..0x07 */
  uint32_t f8, f9;                                   /* 0x08, 0x09 */
  char command[AT_PARSER_SVC_COMMAND_MAX_V01 + 1];   /* 0x0A */
  uint32_t params_len;
  uint8_t params[AT_PARSER_SVC_PARAMS_MAX_V01];      /* 0x0B */
} at_parser_svc_invoke_req_msg_v01;

typedef struct at_parser_svc_invoke_resp_msg_v01 {
  bxp_response_enum_type_v01 resp;                   /* 0x02 */
  uint32_t answer_len;                               /* 0x03 */
  uint8_t answer[AT_PARSER_SVC_ANSWER_MAX_V01];      /* 0x04 */
} at_parser_svc_invoke_resp_msg_v01;

typedef struct at_parser_svc_ind_msg_v01 {
  uint8_t data[4]; /* 0x01 */
} at_parser_svc_ind_msg_v01;

/* The descriptor for (1, 1, 6); null for any other versions. */
const bxp_idl_service_object *bxp_at_parser_svc_get_service_object(uint32_t major, uint32_t minor,
                                                                   uint32_t library);

#ifdef __cplusplus
}
#endif
#endif
