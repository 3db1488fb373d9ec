/*
 * Short-message service (service 0x05, interface 1.25): the raw send the
 * device-information service uses, its C structures and the service descriptor. The modem processor's stand-in
 * serves the same descriptor.
 */
#ifndef WMS_SERVICE_V01_H
#define WMS_SERVICE_V01_H

#include <stdint.h>

#include "bxp_common_v01.h"
#include "bxp_idl.h"

#ifdef __cplusplus
extern "C" {
#endif

#define WMS_SERVICE_ID_V01 0x05u
#define WMS_V01_IDL_MAJOR_VERS 0x01u
#define WMS_V01_IDL_MINOR_VERS 25u

#define WMS_SET_EVENT_REPORT_REQ_V01 0x0001u
#define WMS_EVENT_REPORT_IND_V01 0x0001u
#define WMS_RAW_SEND_REQ_V01 0x0020u

#define WMS_PDU_MAX_V01 255u
#define WMS_FORMAT_GW_PP_V01 6u

/* 0x20: the message format and the PDU (service centre first). */
typedef struct wms_raw_send_req_msg_v01 {
  uint32_t format; /* 0x01 */
  uint32_t pdu_len;
  uint8_t pdu[WMS_PDU_MAX_V01]; /* 0x02 */
  uint8_t option_valid;
  uint8_t option; /* 0x10 */
} wms_raw_send_req_msg_v01;

typedef struct wms_raw_send_resp_msg_v01 {
  bxp_response_type_v01 resp; /* 0x02 */
  uint8_t message_id_valid;
  uint16_t message_id; /* 0x10: the message reference the network gave */
  uint8_t cause_valid;
  uint16_t cause; /* 0x11: why the network refused it */
} wms_raw_send_resp_msg_v01;

/* 0x01 request: new-message reporting on (1) or off (0); a plain answer. */
typedef struct wms_set_event_report_req_msg_v01 {
  uint8_t report_mt_message_valid;
  uint8_t report_mt_message; /* 0x10 */
} wms_set_event_report_req_msg_v01;
typedef struct wms_result_resp_msg_v01 {
  bxp_response_type_v01 resp; /* 0x02 */
} wms_result_resp_msg_v01;

/* 0x01 indication, a new message: stored (storage type and index), or handed over on
 * the transfer route (its acknowledgement indicator, transaction id,
 * format and bytes, service centre first). The route's room is larger
 * than a message may be, so an oversized one reaches the client and is
 * refused there. */
#define WMS_ROUTE_DATA_MAX_V01 300u
typedef struct wms_event_report_ind_msg_v01 {
  uint8_t storage_type_valid;
  uint8_t storage_type; /* 0x10 */
  uint8_t storage_index_valid;
  uint32_t storage_index; /* 0x11 */
  uint8_t ack_indicator_valid;
  uint8_t ack_indicator; /* 0x12 */
  uint8_t transaction_id_valid;
  uint32_t transaction_id; /* 0x13 */
  uint8_t route_format_valid;
  uint8_t route_format; /* 0x14 */
  uint8_t route_data_valid;
  uint32_t route_data_len;
  uint8_t route_data[WMS_ROUTE_DATA_MAX_V01]; /* 0x15 */
} wms_event_report_ind_msg_v01;

const bxp_idl_service_object *wms_get_service_object_v01(void);

#ifdef __cplusplus
}
#endif
#endif
