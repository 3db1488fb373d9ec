/*
 * Short-message service (service 0x05, interface 1.25): what the
 * device-information service and the SMS API use of it (the raw send and
 * the send from storage, the message store with its write, read, modify
 * tag, delete, list and capacity, the routes, the service-centre address,
 * the acknowledgement of a message handed over on the transfer route and
 * the indication registration), their C structures and the service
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
#define WMS_MODIFY_TAG_REQ_V01 0x0023u
#define WMS_DELETE_REQ_V01 0x0024u
#define WMS_LIST_MESSAGES_REQ_V01 0x0031u
#define WMS_SET_ROUTES_REQ_V01 0x0032u
#define WMS_GET_ROUTES_REQ_V01 0x0033u
#define WMS_GET_SMSC_ADDRESS_REQ_V01 0x0034u
#define WMS_SET_SMSC_ADDRESS_REQ_V01 0x0035u
#define WMS_GET_STORE_MAX_SIZE_REQ_V01 0x0036u
#define WMS_SEND_ACK_REQ_V01 0x0037u
#define WMS_MEMORY_FULL_IND_V01 0x003Fu
#define WMS_SEND_FROM_MEM_STORE_REQ_V01 0x0042u
#define WMS_INDICATION_REGISTER_REQ_V01 0x0047u
#define WMS_TRANSPORT_NW_REG_IND_V01 0x0061u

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

/* A stored message holds up to WMS_PDU_MAX_V01 bytes; a send takes up to
 * WMS_SEND_PDU_MAX_V01 (the modem refuses what is no SMS-SUBMIT). */
#define WMS_PDU_MAX_V01 256u
#define WMS_SEND_PDU_MAX_V01 276u
#define WMS_FORMAT_GW_PP_V01 6u

/* 0x20: the message format and the PDU (service centre first); two
 * optional bytes (a link option, the value 5 of the SMS API's third flag,
 * and a retry flag, its second flag). */
typedef struct wms_raw_send_req_msg_v01 {
  uint32_t format; /* 0x01 */
  uint32_t pdu_len;
  uint8_t pdu[WMS_SEND_PDU_MAX_V01]; /* 0x02 */
  uint8_t option_valid;
  uint8_t option; /* 0x10 */
  uint8_t retry_valid;
  uint8_t retry; /* 0x11 */
} wms_raw_send_req_msg_v01;

typedef struct wms_raw_send_resp_msg_v01 {
  bxp_response_type_v01 resp; /* 0x02 */
  uint8_t message_id_valid;
  uint16_t message_id; /* 0x10: the message reference the network gave */
  uint8_t cause_valid;
  uint16_t cause; /* 0x11: why the network refused it */
} wms_raw_send_resp_msg_v01;

/* 0x01 request: new-message reporting on (1) or off (0), and two further
 * reports the stand-in takes and ignores; a plain answer. */
typedef struct wms_set_event_report_req_msg_v01 {
  uint8_t report_mt_message_valid;
  uint8_t report_mt_message; /* 0x10 */
  uint8_t report_call_control_valid;
  uint8_t report_call_control; /* 0x11 */
  uint8_t report_mwi_valid;
  uint8_t report_mwi; /* 0x12 */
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
  uint8_t mode_valid;
  uint32_t mode; /* 0x16: 0 a GSM/UMTS message */
  uint8_t on_ims_valid;
  uint8_t on_ims; /* 0x17: the message came over IMS */
} wms_event_report_ind_msg_v01;

/* 0x3F and 0x61 indications: one word each (0x3F: the storage that ran
 * full; 0x61: the transport's registration state) and a spare word. */
typedef struct wms_word_ind_msg_v01 {
  uint32_t value; /* 0x01 */
  uint8_t extra_valid;
  uint32_t extra; /* 0x10 */
} wms_word_ind_msg_v01;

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

/* 0x37: the acknowledgement of a message handed over on the transfer
 * route, by its transaction id: the protocol (1), success, and on failure
 * the causes of one of two groups (two words each); an optional retry
 * flag. A refused acknowledgement may carry the modem's failure cause. */
typedef struct wms_ack_cause_v01 {
  uint32_t cause1;
  uint32_t cause2;
} wms_ack_cause_v01;
typedef struct wms_send_ack_req_msg_v01 {
  uint32_t transaction_id;   /* 0x01 */
  uint32_t message_protocol; /* 0x02 */
  uint8_t success;           /* 0x03 */
  uint8_t cause_a_valid;
  wms_ack_cause_v01 cause_a; /* 0x10 */
  uint8_t cause_b_valid;
  wms_ack_cause_v01 cause_b; /* 0x11 */
  uint8_t retry_valid;
  uint8_t retry; /* 0x12 */
} wms_send_ack_req_msg_v01;
typedef struct wms_send_ack_resp_msg_v01 {
  bxp_response_type_v01 resp; /* 0x02 */
  uint8_t failure_cause_valid;
  uint32_t failure_cause; /* 0x10 */
} wms_send_ack_resp_msg_v01;

/* 0x23: a stored message's new tag. */
typedef struct wms_modify_tag_req_msg_v01 {
  uint32_t storage_type;  /* 0x01 */
  uint32_t storage_index; /* 0x02 */
  uint32_t tag;           /* 0x03 */
  uint8_t mode_valid;
  uint32_t mode; /* 0x10 */
} wms_modify_tag_req_msg_v01;

/* 0x36: how many messages a storage holds, and how many it has. */
typedef struct wms_get_store_max_size_req_msg_v01 {
  uint32_t storage_type; /* 0x01 */
  uint8_t mode_valid;
  uint32_t mode; /* 0x10 */
} wms_get_store_max_size_req_msg_v01;
typedef struct wms_get_store_max_size_resp_msg_v01 {
  bxp_response_type_v01 resp; /* 0x02 */
  uint32_t max_size;          /* 0x01 */
  uint8_t used_valid;
  uint32_t used; /* 0x10 */
} wms_get_store_max_size_resp_msg_v01;

/* 0x42: a stored SMS-SUBMIT sent; the answer as the raw send's. */
typedef struct wms_send_from_mem_store_req_msg_v01 {
  uint32_t storage_type;  /* 0x01 */
  uint32_t storage_index; /* 0x02 */
  uint32_t mode;          /* 0x03 */
  uint8_t retry_valid;
  uint8_t retry; /* 0x10 */
} wms_send_from_mem_store_req_msg_v01;
typedef struct wms_send_from_mem_store_resp_msg_v01 {
  bxp_response_type_v01 resp; /* 0x02 */
  uint8_t message_id_valid;
  uint16_t message_id; /* 0x10 */
  uint8_t cause_valid;
  uint16_t cause; /* 0x11 */
} wms_send_from_mem_store_resp_msg_v01;

/* 0x47: which further indications the client wants, five switches. */
typedef struct wms_indication_register_req_msg_v01 {
  uint8_t transport_layer_valid;
  uint8_t transport_layer; /* 0x10 */
  uint8_t transport_nw_reg_valid;
  uint8_t transport_nw_reg; /* 0x11: the 0x61 indication */
  uint8_t call_status_valid;
  uint8_t call_status; /* 0x12 */
  uint8_t service_ready_valid;
  uint8_t service_ready; /* 0x13 */
  uint8_t memory_full_valid;
  uint8_t memory_full; /* 0x14: the 0x3F indication */
} wms_indication_register_req_msg_v01;

const bxp_idl_service_object *wms_get_service_object_v01(void);

#ifdef __cplusplus
}
#endif
#endif
