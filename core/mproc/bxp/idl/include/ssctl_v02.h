/*
 * Subsystem control (service 0x2B, interface 2.5): processors ask one
 * another to restart or shut down, report why they failed and announce
 * other subsystems' restarts. Its messages, C structures and descriptor;
 * the result TLV is {i32 result, i32 error}.
 */
#ifndef SSCTL_V02_H
#define SSCTL_V02_H

#include <stdint.h>

#include "bxp_common_v01.h"
#include "bxp_idl.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SSCTL_SERVICE_ID_V02 0x2Bu
#define SSCTL_V02_IDL_MAJOR_VERS 0x02u
#define SSCTL_V02_IDL_MINOR_VERS 0x05u
#define SSCTL_V02_MAX_MSG_LEN 362u

#define SSCTL_RESTART_V02 0x20u
#define SSCTL_SHUTDOWN_V02 0x21u
#define SSCTL_GET_FAILURE_REASON_V02 0x22u
#define SSCTL_SUBSYS_EVENT_V02 0x23u
#define SSCTL_HIBERNATION_V02 0x24u

#define SSCTL_SUBSYS_NAME_MAX_V02 15u
#define SSCTL_ERROR_REASON_MAX_V02 90u
#define SSCTL_DUMP_MAX_V02 256u

/* Events of request 0x23. */
#define SSCTL_EVENT_BEFORE_POWERUP_V02 0u
#define SSCTL_EVENT_AFTER_POWERUP_V02 1u
#define SSCTL_EVENT_BEFORE_SHUTDOWN_V02 2u
#define SSCTL_EVENT_AFTER_SHUTDOWN_V02 3u

/* Response of 0x20, 0x21, 0x23, 0x24. */
typedef struct ssctl_result_resp_msg_v02 {
  bxp_response_enum_type_v01 resp; /* 0x02 */
} ssctl_result_resp_msg_v02;

typedef struct ssctl_get_failure_reason_resp_msg_v02 {
  bxp_response_enum_type_v01 resp;                   /* 0x02 */
  uint8_t error_message_valid;
  uint32_t error_message_len;
  uint8_t error_message[SSCTL_ERROR_REASON_MAX_V02]; /* 0x10 */
  uint8_t dump_valid;
  uint32_t dump_len;
  uint8_t dump[SSCTL_DUMP_MAX_V02];                  /* 0x11 */
} ssctl_get_failure_reason_resp_msg_v02;

/* The 32-byte request of command 0x23. */
typedef struct ssctl_subsys_event_req_msg_v02 {
  uint32_t subsys_name_len;
  char subsys_name[SSCTL_SUBSYS_NAME_MAX_V02]; /* 0x01 */
  uint32_t event;                              /* 0x02 */
  uint8_t evt_driven_valid;
  uint32_t evt_driven;                         /* 0x10 */
} ssctl_subsys_event_req_msg_v02;

/* The descriptor for (2, 5, 6); null for any other versions. */
const bxp_idl_service_object *ssctl_get_service_object_v02(uint32_t major, uint32_t minor, uint32_t library);
/* Name of an event of request 0x23, null for a value without one. */
const char *ssctl_event_name_v02(uint32_t event);

#ifdef __cplusplus
}
#endif
#endif
