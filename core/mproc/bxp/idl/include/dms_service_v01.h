/*
 * Device-management service (service 0x02, interface 1.75): the messages
 * the image uses of it, their C structures and the service descriptor.
 * The modem processor's stand-in serves the same descriptor.
 */
#ifndef DMS_SERVICE_V01_H
#define DMS_SERVICE_V01_H

#include <stdint.h>

#include "bxp_common_v01.h"
#include "bxp_idl.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DMS_SERVICE_ID_V01 0x02u
#define DMS_V01_IDL_MAJOR_VERS 0x01u
#define DMS_V01_IDL_MINOR_VERS 0x4Bu

#define DMS_EVENT_REPORT_IND_V01 0x0001u
#define DMS_GET_DEVICE_IDENTITY_REQ_V01 0x0020u
#define DMS_GET_DEVICE_IDENTITY_RESP_V01 0x0020u

#define DMS_MANUFACTURER_MAX_V01 32u
#define DMS_MODEL_MAX_V01 32u
#define DMS_REVISION_MAX_V01 64u
#define DMS_IMEI_MAX_V01 15u

/* Identity fields asked for (TLV 0x10, optional; absent = all). */
#define DMS_IDENTITY_MANUFACTURER 0x1u
#define DMS_IDENTITY_MODEL 0x2u
#define DMS_IDENTITY_REVISION 0x4u
#define DMS_IDENTITY_IMEI 0x8u

typedef struct dms_get_device_identity_req_msg_v01 {
  uint8_t fields_valid;
  uint32_t fields;
} dms_get_device_identity_req_msg_v01;

typedef struct dms_get_device_identity_resp_msg_v01 {
  bxp_response_type_v01 resp;                           /* 0x02 */
  uint8_t manufacturer_valid;
  char manufacturer[DMS_MANUFACTURER_MAX_V01 + 1];      /* 0x10 */
  uint8_t model_valid;
  char model[DMS_MODEL_MAX_V01 + 1];                    /* 0x11 */
  uint8_t revision_valid;
  char revision[DMS_REVISION_MAX_V01 + 1];              /* 0x12 */
  uint8_t imei_valid;
  char imei[DMS_IMEI_MAX_V01 + 1];                      /* 0x13 */
} dms_get_device_identity_resp_msg_v01;

typedef struct dms_event_report_ind_msg_v01 {
  uint32_t event;                                       /* 0x01 */
} dms_event_report_ind_msg_v01;

const bxp_idl_service_object *dms_get_service_object_v01(void);

#ifdef __cplusplus
}
#endif
#endif
