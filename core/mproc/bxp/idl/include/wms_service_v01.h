/*
 * Short-message service (service 0x05, interface 1.25): what the
 * device-information service uses of it (the raw send, the message store
 * with its write, read, delete and list, the routes, the service-centre
 * address and the setting 0x37), their C structures and the service
 * descriptor. The modem processor's stand-in serves the same descriptor.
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
#define WMS_RAW_WRITE_REQ_V01 0x0021u
#define WMS_RAW_READ_REQ_V01 0x0022u
#define WMS_DELETE_REQ_V01 0x0024u
#define WMS_LIST_MESSAGES_REQ_V01 0x0031u
#define WMS_SET_ROUTES_REQ_V01 0x0032u
#define WMS_GET_ROUTES_REQ_V01 0x0033u
#define WMS_GET_SMSC_ADDRESS_REQ_V01 0x0034u
#define WMS_SET_SMSC_ADDRESS_REQ_V01 0x0035u
#define WMS_SETTING_REQ_V01 0x0037u

/* Storage types and message tags, as the modem numbers them. */
#define WMS_STORAGE_CARD_V01 0u
#define WMS_STORAGE_MODEM_V01 1u
#define WMS_TAG_MT_READ_V01 0u
#define WMS_TAG_MT_NOT_READ_V01 1u
#define WMS_TAG_MO_SENT_V01 2u
#define WMS_TAG_MO_NOT_SENT_V01 3u
#define WMS_LIST_MAX_V01 255u
#define WMS_ROUTES_MAX_V01 10u
#define WMS_SMSC_DIGITS_MAX_V01 21u
#define WMS_SMSC_TYPE_MAX_V01 3u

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

/* Requests without fields (0x33). */
typedef struct wms_empty_req_msg_v01 {
  uint8_t unused;
} wms_empty_req_msg_v01;

/* 0x21: a message into storage; the answer names its index. */
typedef struct wms_raw_write_req_msg_v01 {
  uint32_t storage_type; /* 0x01 */
  uint32_t format;       /* 0x02 */
  uint32_t pdu_len;
  uint8_t pdu[WMS_PDU_MAX_V01]; /* 0x03 */
  uint8_t tag_valid;
  uint32_t tag; /* 0x10 */
} wms_raw_write_req_msg_v01;
typedef struct wms_raw_write_resp_msg_v01 {
  bxp_response_type_v01 resp; /* 0x02 */
  uint32_t storage_index;     /* 0x01 */
} wms_raw_write_resp_msg_v01;

/* 0x22: a stored message, as stored (service centre first). */
typedef struct wms_raw_read_req_msg_v01 {
  uint32_t storage_type;  /* 0x01 */
  uint32_t storage_index; /* 0x02 */
  uint8_t mode_valid;
  uint32_t mode; /* 0x10 */
  uint8_t flag_valid;
  uint8_t flag; /* 0x11 */
} wms_raw_read_req_msg_v01;
typedef struct wms_raw_read_resp_msg_v01 {
  bxp_response_type_v01 resp; /* 0x02 */
  uint32_t tag;               /* 0x01 */
  uint32_t format;            /* 0x03 */
  uint32_t pdu_len;
  uint8_t pdu[WMS_PDU_MAX_V01]; /* 0x04 */
} wms_raw_read_resp_msg_v01;

/* 0x24: one message (index), those of a tag, or the whole storage. */
typedef struct wms_delete_req_msg_v01 {
  uint32_t storage_type; /* 0x01 */
  uint8_t index_valid;
  uint32_t index; /* 0x10 */
  uint8_t tag_valid;
  uint32_t tag; /* 0x11 */
  uint8_t mode_valid;
  uint32_t mode; /* 0x12 */
} wms_delete_req_msg_v01;

/* 0x31: the stored messages (of a tag), by index. */
typedef struct wms_list_req_msg_v01 {
  uint32_t storage_type; /* 0x01 */
  uint8_t tag_valid;
  uint32_t tag; /* 0x10 */
  uint8_t mode_valid;
  uint32_t mode; /* 0x11 */
} wms_list_req_msg_v01;
typedef struct wms_list_entry_v01 {
  uint32_t index;
  uint32_t tag;
} wms_list_entry_v01;
typedef struct wms_list_resp_msg_v01 {
  bxp_response_type_v01 resp; /* 0x02 */
  uint32_t entries_len;
  wms_list_entry_v01 entries[WMS_LIST_MAX_V01]; /* 0x01 */
} wms_list_resp_msg_v01;

/* 0x32 and 0x33: where new messages go, four words a route, and the
 * transfer flag. */
typedef struct wms_route_v01 {
  uint32_t w[4];
} wms_route_v01;
typedef struct wms_routes_msg_v01 {
  uint32_t routes_len;
  wms_route_v01 routes[WMS_ROUTES_MAX_V01]; /* 0x01 */
  uint8_t transfer_valid;
  uint8_t transfer; /* 0x10 */
} wms_routes_msg_v01;
typedef struct wms_get_routes_resp_msg_v01 {
  bxp_response_type_v01 resp; /* 0x02 */
  wms_routes_msg_v01 r;
} wms_get_routes_resp_msg_v01;

/* 0x34 and 0x35: the service-centre address, its type of address as
 * decimal text ("145" international) and its digits. */
typedef struct wms_get_smsc_req_msg_v01 {
  uint8_t which_valid;
  uint8_t which; /* 0x10 */
} wms_get_smsc_req_msg_v01;
typedef struct wms_get_smsc_resp_msg_v01 {
  bxp_response_type_v01 resp;             /* 0x02 */
  char type[WMS_SMSC_TYPE_MAX_V01 + 1];   /* 0x01 */
  char digits[WMS_SMSC_DIGITS_MAX_V01 + 1]; /* 0x03 */
} wms_get_smsc_resp_msg_v01;
typedef struct wms_set_smsc_req_msg_v01 {
  char digits[WMS_SMSC_DIGITS_MAX_V01 + 1]; /* 0x01 */
  uint8_t type_valid;
  char type[WMS_SMSC_TYPE_MAX_V01 + 1]; /* 0x10 */
  uint8_t which_valid;
  uint8_t which; /* 0x11 */
} wms_set_smsc_req_msg_v01;

/* 0x37: a setting of the modem's (two words and a byte, two optional
 * words and an optional byte); the answer may carry a value. */
typedef struct wms_setting_req_msg_v01 {
  uint32_t word1; /* 0x01 */
  uint32_t word2; /* 0x02 */
  uint8_t byte1;  /* 0x03 */
  uint8_t opt1_valid;
  uint32_t opt1; /* 0x10 */
  uint8_t opt2_valid;
  uint32_t opt2; /* 0x11 */
  uint8_t opt3_valid;
  uint8_t opt3; /* 0x12 */
} wms_setting_req_msg_v01;
typedef struct wms_setting_resp_msg_v01 {
  bxp_response_type_v01 resp; /* 0x02 */
  uint8_t value_valid;
  uint32_t value; /* 0x10 */
} wms_setting_resp_msg_v01;

const bxp_idl_service_object *wms_get_service_object_v01(void);

#ifdef __cplusplus
}
#endif
#endif
