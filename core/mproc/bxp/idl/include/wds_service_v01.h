/*
 * Wireless data service (service 0x01, interface 1.185): the requests,
 * answers and indications of data calls that the network manager sends and
 * reads, their C structures and the service descriptor. The modem
 * processor's stand-in serves the same descriptor.
 *
 * Decisions (where nothing fixes an id or a layout):
 *  - Start request: besides APN 0x14, IP family 0x19, extended technology
 *    0x34, 0x35, end point 0x3B and 0x3C, the call's other parameters
 *    travel as authentication 0x16, user name 0x17, password 0x18,
 *    technology 0x30, profile 0x31 {profile, reserved, second profile} and
 *    the two call-option flag bytes 0x3D.
 *  - The basic data-technology query is message 0x44: answer 0x10
 *    {network type, radio bits}.
 *  - The packet counters travel with the same TLV numbers in the
 *    statistics answer 0x24 and in the event report 0x01.
 */
#ifndef WDS_SERVICE_V01_H
#define WDS_SERVICE_V01_H

#include <stdint.h>

#include "bxp_idl.h"
#include "dms_service_v01.h"

#ifdef __cplusplus
extern "C" {
#endif

#define WDS_SERVICE_ID_V01 0x01u
#define WDS_V01_IDL_MAJOR_VERS 0x01u
#define WDS_V01_IDL_MINOR_VERS 0xB9u
#define WDS_V01_MAX_MSG_LEN 1024u

#define WDS_EVENT_REPORT_IND_V01 0x0001u
#define WDS_ABORT_REQ_V01 0x0002u
#define WDS_START_NETWORK_INTERFACE_REQ_V01 0x0020u
#define WDS_STOP_NETWORK_INTERFACE_REQ_V01 0x0021u
#define WDS_PKT_SRVC_STATUS_IND_V01 0x0022u
#define WDS_GET_PKT_STATISTICS_REQ_V01 0x0024u
#define WDS_GET_DATA_BEARER_TECH_REQ_V01 0x0044u
#define WDS_RESET_PKT_STATISTICS_REQ_V01 0x0086u
#define WDS_GET_DATA_BEARER_TECH_EX_REQ_V01 0x0091u
#define WDS_BIND_MUX_DATA_PORT_REQ_V01 0x00A2u
#define WDS_SET_DATA_TRANSFER_STATUS_REQ_V01 0x00D5u
#define WDS_GET_SAVED_IPV6_CONTEXT_REQ_V01 0x00E3u
/* Two indications the modem may send whose contents this side does not
 * use: their descriptors have no TLVs (an empty indication encodes and
 * decodes; one with a body does not), and a client queues and logs them
 * without decoding. */
#define WDS_QUEUED_IND_8C_V01 0x008Cu
#define WDS_QUEUED_IND_BB_V01 0x00BBu

#define WDS_APN_NAME_MAX_V01 150u
#define WDS_USER_NAME_MAX_V01 127u
#define WDS_PASSWORD_MAX_V01 127u

/* IP family preference codes of the start request. */
#define WDS_IP_FAMILY_NON_IP_V01 2u
#define WDS_IP_FAMILY_IPV4_V01 4u
#define WDS_IP_FAMILY_IPV6_V01 6u
#define WDS_IP_FAMILY_IPV4V6_V01 8u
/* Extended technology of a non-IP call. */
#define WDS_EXT_TECH_NON_IP_V01 (-30588)

/* Connection status of the packet-service status. */
#define WDS_CONNECTION_STATUS_DISCONNECTED_V01 1u
#define WDS_CONNECTION_STATUS_CONNECTED_V01 2u
/* Settings mask bits of the packet-service status. */
#define WDS_MASK_DNS_V01 0x0010u
#define WDS_MASK_IP_ADDR_V01 0x0100u
#define WDS_MASK_GATEWAY_V01 0x0200u
#define WDS_MASK_MTU_V01 0x2000u
#define WDS_MASK_IP_FAMILY_V01 0x8000u
/* Counter mask of the statistics request: the six counters. */
#define WDS_STATS_MASK_V01 0x3C3u
/* The abort's "nothing to abort" error. */
#define WDS_ERR_NO_EFFECT_V01 22u
/* The start's verbose end reason that still counts as accepted. */
#define WDS_VCER_ACCEPTED_V01 236u

/* The data end point of every binding and format request. */
typedef struct bxp_data_ep_id_v01 {
  uint32_t ep_type;  /* 5 */
  uint32_t iface_id; /* 0 */
} bxp_data_ep_id_v01;
#define BXP_DATA_EP_TYPE_V01 5u

typedef struct wds_verbose_call_end_reason_v01 {
  uint32_t call_end_reason_type;
  uint16_t call_end_reason;
} wds_verbose_call_end_reason_v01;

typedef struct wds_profile_v01 {
  uint8_t profile;
  uint8_t reserved;
  uint8_t second_profile;
} wds_profile_v01;

typedef struct wds_call_option_flags_v01 {
  uint8_t flag1;
  uint8_t flag2;
} wds_call_option_flags_v01;

typedef struct wds_start_network_interface_req_msg_v01 {
  uint8_t apn_name_valid;
  char apn_name[WDS_APN_NAME_MAX_V01 + 1]; /* 0x14 */
  uint8_t authentication_preference_valid;
  uint8_t authentication_preference; /* 0x16 */
  uint8_t username_valid;
  char username[WDS_USER_NAME_MAX_V01 + 1]; /* 0x17 */
  uint8_t password_valid;
  char password[WDS_PASSWORD_MAX_V01 + 1]; /* 0x18 */
  uint8_t ip_family_preference_valid;
  uint32_t ip_family_preference; /* 0x19 */
  uint8_t technology_preference_valid;
  uint8_t technology_preference; /* 0x30 */
  uint8_t profile_valid;
  wds_profile_v01 profile; /* 0x31 */
  uint8_t ext_technology_preference_valid;
  int32_t ext_technology_preference; /* 0x34 */
  uint8_t call_type_valid;
  uint32_t call_type; /* 0x35 */
  uint8_t ep_id_valid;
  bxp_data_ep_id_v01 ep_id; /* 0x3B */
  uint8_t bring_up_by_apn_valid;
  uint8_t bring_up_by_apn; /* 0x3C */
  uint8_t call_option_flags_valid;
  wds_call_option_flags_v01 call_option_flags; /* 0x3D */
} wds_start_network_interface_req_msg_v01;

typedef struct wds_start_network_interface_resp_msg_v01 {
  bxp_response_type_v01 resp;  /* 0x02 */
  uint32_t pkt_data_handle;    /* 0x01 */
  uint8_t call_end_reason_valid;
  uint16_t call_end_reason; /* 0x10 */
  uint8_t verbose_call_end_reason_valid;
  wds_verbose_call_end_reason_v01 verbose_call_end_reason; /* 0x11 */
  uint8_t mux_id_valid;
  uint8_t mux_id; /* 0x13: the modem's link number 1..4 */
} wds_start_network_interface_resp_msg_v01;

typedef struct wds_stop_network_interface_req_msg_v01 {
  uint32_t pkt_data_handle; /* 0x01 */
} wds_stop_network_interface_req_msg_v01;

typedef struct wds_abort_req_msg_v01 {
  uint16_t tx_id; /* 0x01 */
} wds_abort_req_msg_v01;

/* Answers that carry only the result (stop, abort, bind, reset, 0xD5). */
typedef struct wds_result_resp_msg_v01 {
  bxp_response_type_v01 resp; /* 0x02 */
} wds_result_resp_msg_v01;

typedef struct wds_bind_mux_data_port_req_msg_v01 {
  uint8_t ep_id_valid;
  bxp_data_ep_id_v01 ep_id; /* 0x10 */
  uint8_t mux_id_valid;
  uint8_t mux_id; /* 0x11 */
} wds_bind_mux_data_port_req_msg_v01;

typedef struct wds_ipv6_addr_v01 {
  uint8_t addr[16];
  uint8_t prefix_len;
} wds_ipv6_addr_v01;

typedef struct wds_get_saved_ipv6_context_resp_msg_v01 {
  bxp_response_type_v01 resp; /* 0x02 */
  uint8_t ipv6_addr_valid;
  wds_ipv6_addr_v01 ipv6_addr; /* 0x10 */
} wds_get_saved_ipv6_context_resp_msg_v01;

typedef struct wds_get_pkt_statistics_req_msg_v01 {
  uint32_t stats_mask; /* 0x01 */
} wds_get_pkt_statistics_req_msg_v01;

/* The six counters, in the statistics answer and the event report. */
typedef struct wds_pkt_counters_v01 {
  uint8_t tx_ok_count_valid;
  uint32_t tx_ok_count; /* 0x10 */
  uint8_t rx_ok_count_valid;
  uint32_t rx_ok_count; /* 0x11 */
  uint8_t tx_ok_bytes_count_valid;
  uint64_t tx_ok_bytes_count; /* 0x19 */
  uint8_t rx_ok_bytes_count_valid;
  uint64_t rx_ok_bytes_count; /* 0x1A */
  uint8_t tx_dropped_count_valid;
  uint32_t tx_dropped_count; /* 0x25 */
  uint8_t rx_dropped_count_valid;
  uint32_t rx_dropped_count; /* 0x26 */
} wds_pkt_counters_v01;

typedef struct wds_get_pkt_statistics_resp_msg_v01 {
  bxp_response_type_v01 resp; /* 0x02 */
  wds_pkt_counters_v01 c;
} wds_get_pkt_statistics_resp_msg_v01;

typedef struct wds_event_report_ind_msg_v01 {
  wds_pkt_counters_v01 c;
} wds_event_report_ind_msg_v01;

typedef struct wds_data_bearer_tech_ex_v01 {
  uint32_t technology; /* network type */
  uint32_t rat_value;
  uint64_t so_mask;
} wds_data_bearer_tech_ex_v01;

typedef struct wds_get_data_bearer_tech_ex_resp_msg_v01 {
  bxp_response_type_v01 resp; /* 0x02 */
  uint8_t bearer_tech_valid;
  wds_data_bearer_tech_ex_v01 bearer_tech; /* 0x10 */
} wds_get_data_bearer_tech_ex_resp_msg_v01;

typedef struct wds_data_bearer_tech_v01 {
  uint32_t current_nw;
  uint32_t rat_mask;
} wds_data_bearer_tech_v01;

typedef struct wds_get_data_bearer_tech_resp_msg_v01 {
  bxp_response_type_v01 resp; /* 0x02 */
  uint8_t bearer_tech_valid;
  wds_data_bearer_tech_v01 bearer_tech; /* 0x10 */
} wds_get_data_bearer_tech_resp_msg_v01;

typedef struct wds_set_data_transfer_status_req_msg_v01 {
  uint8_t status_valid;
  int64_t status; /* 0x10 */
  uint8_t byte_valid;
  uint8_t byte; /* 0x11 */
} wds_set_data_transfer_status_req_msg_v01;

typedef struct wds_connection_status_v01 {
  uint32_t connection_status; /* 1 disconnected, 2 connected */
  uint8_t reconfiguration_required;
} wds_connection_status_v01;

typedef struct wds_pkt_srvc_status_ind_msg_v01 {
  wds_connection_status_v01 status; /* 0x01 */
  uint8_t verbose_call_end_reason_valid;
  wds_verbose_call_end_reason_v01 verbose_call_end_reason; /* 0x11 */
  uint8_t ip_family_valid;
  uint8_t ip_family; /* 0x12: 4 or 6 */
  uint8_t tech_name_valid;
  uint32_t tech_name; /* 0x13 */
  uint8_t mask_valid;
  uint32_t mask; /* 0x16 */
  uint8_t ipv4_address_valid;
  uint32_t ipv4_address; /* 0x17, host order */
  uint8_t ipv6_address_valid;
  wds_ipv6_addr_v01 ipv6_address; /* 0x18 */
  uint8_t ipv4_gateway_valid;
  uint32_t ipv4_gateway; /* 0x19 */
  uint8_t ipv4_subnet_mask_valid;
  uint32_t ipv4_subnet_mask; /* 0x1A */
  uint8_t ipv6_gateway_valid;
  wds_ipv6_addr_v01 ipv6_gateway; /* 0x1B */
  uint8_t primary_dns_ipv4_valid;
  uint32_t primary_dns_ipv4; /* 0x1C */
  uint8_t secondary_dns_ipv4_valid;
  uint32_t secondary_dns_ipv4; /* 0x1D */
  uint8_t primary_dns_ipv6_valid;
  uint8_t primary_dns_ipv6[16]; /* 0x1E */
  uint8_t secondary_dns_ipv6_valid;
  uint8_t secondary_dns_ipv6[16]; /* 0x1F */
  uint8_t mtu_valid;
  uint32_t mtu; /* 0x20 */
} wds_pkt_srvc_status_ind_msg_v01;

const bxp_idl_service_object *wds_get_service_object_v01(void);

#ifdef __cplusplus
}
#endif
#endif
