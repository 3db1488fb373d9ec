/*
 * PMIC application service (service 0x11, interface 1.10): the VBUS state
 * this processor reports to the power-management side (message 0x27); the
 * C structures and the service descriptor. The modem processor's stand-in
 * serves the same descriptor; the USB stack's VBUS detection is its
 * client.
 */
#ifndef PMAPP_SERVICE_V01_H
#define PMAPP_SERVICE_V01_H

#include <stdint.h>

#include "bxp_common_v01.h"
#include "bxp_idl.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PMAPP_SERVICE_ID_V01 0x11u
#define PMAPP_V01_IDL_MAJOR_VERS 0x01u
#define PMAPP_V01_IDL_MINOR_VERS 10u
#define PMAPP_MAX_MSG_LEN_V01 8204u

#define PMAPP_VBUS_STATUS_REQ_V01 0x0027u

/* The VBUS level (0 low, 1 high), an optional TLV 0x10. */
typedef struct pmapp_vbus_status_req_msg_v01 {
  uint8_t vbus_valid;
  uint8_t vbus;
} pmapp_vbus_status_req_msg_v01;

typedef struct pmapp_vbus_status_resp_msg_v01 {
  bxp_response_type_v01 resp; /* 0x02 */
} pmapp_vbus_status_resp_msg_v01;

/* The descriptor for interface 1.10 and library version 6. */
const bxp_idl_service_object *pmapp_get_service_object_v01(void);

#ifdef __cplusplus
}
#endif
#endif
