/*
 * The smaller data services beside the wireless data service: data format
 * (0x1A), data-port mapping (0x2F), data filter (0x30), non-IP data (0x48)
 * and internal IPv6 (0x49): their messages, C structures and descriptors,
 * served by the modem processor's stand-in.
 *
 * Decisions (where nothing fixes an id or a layout):
 *  - A filter rule is 176 bytes in the modem's layout: byte 0 the IP
 *    version (4 or 6), 1 the transport protocol, 2 and 3 the two selector
 *    fields, 4-5 the start port and 6-7 the port count (little-endian),
 *    the rest zero. One request carries at most DFS_RULES_PER_REQ_V01
 *    rules: every sender here sends one rule per request.
 *  - A refused rule comes back in answer TLV 0x11 as {rule index, error}.
 *  - Non-IP data is sent with message 0x21: data 0x01 (at most 16,384
 *    bytes), the two flag bytes 0x10 and 0x11.
 */
#ifndef DS_SERVICES_V01_H
#define DS_SERVICES_V01_H

#include <stdint.h>

#include "bxp_idl.h"
#include "wds_service_v01.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- data format (0x1A, interface 1.26) ---- */
#define WDA_SERVICE_ID_V01 0x1Au
#define WDA_V01_IDL_MINOR_VERS 26u
#define WDA_SET_DATA_FORMAT_REQ_V01 0x0020u

typedef struct wda_data_format_v01 {
  uint8_t qos_format_valid;
  uint8_t qos_format;
  uint8_t link_prot_valid;
  uint32_t link_prot;
  uint8_t ul_data_aggregation_protocol_valid;
  uint32_t ul_data_aggregation_protocol;
  uint8_t dl_data_aggregation_protocol_valid;
  uint32_t dl_data_aggregation_protocol;
  uint8_t dl_data_aggregation_max_datagrams_valid;
  uint32_t dl_data_aggregation_max_datagrams;
  uint8_t dl_data_aggregation_max_size_valid;
  uint32_t dl_data_aggregation_max_size;
  uint8_t further1_valid;
  uint32_t further1;
  uint8_t further2_valid;
  uint32_t further2;
  uint8_t further3_valid;
  uint8_t further3;
} wda_data_format_v01;

/* Request: 0x10 qos, 0x11, 0x12, 0x13, 0x15, 0x16, end point 0x17, further 0x18, 0x19, 0x1A. */
typedef struct wda_set_data_format_req_msg_v01 {
  wda_data_format_v01 f;
  uint8_t ep_id_valid;
  bxp_data_ep_id_v01 ep_id; /* 0x17 */
} wda_set_data_format_req_msg_v01;

/* Answer: the same fields echoed, the further ones as 0x19, 0x1A, 0x1B. */
typedef struct wda_set_data_format_resp_msg_v01 {
  bxp_response_type_v01 resp;
  wda_data_format_v01 f;
} wda_set_data_format_resp_msg_v01;

/* ---- data-port mapping (0x2F) ---- */
#define DPM_SERVICE_ID_V01 0x2Fu
#define DPM_V01_IDL_MINOR_VERS 1u
#define DPM_OPEN_PORT_REQ_V01 0x0020u
#define DPM_CLOSE_PORT_REQ_V01 0x0021u
#define DPM_PORTS_MAX_V01 4u
#define DPM_PORT_NAME_BYTES_V01 12u

/* A control channel bound to a data end point: the channel's name
 * (zero-padded) and the end point. */
typedef struct dpm_control_port_v01 {
  char port_name[DPM_PORT_NAME_BYTES_V01];
  uint32_t ep_type;
  uint32_t iface_id;
} dpm_control_port_v01;

typedef struct dpm_hw_data_port_v01 {
  uint32_t ep_type;
  uint32_t iface_id;
  uint32_t rx_endpoint;
  uint32_t tx_endpoint;
} dpm_hw_data_port_v01;

typedef struct dpm_open_port_req_msg_v01 {
  uint8_t control_ports_valid;
  uint32_t control_ports_len;
  dpm_control_port_v01 control_ports[DPM_PORTS_MAX_V01]; /* 0x10 */
  uint8_t hw_data_ports_valid;
  uint32_t hw_data_ports_len;
  dpm_hw_data_port_v01 hw_data_ports[DPM_PORTS_MAX_V01]; /* 0x11 */
} dpm_open_port_req_msg_v01;

/* Release: the control channels and the data end points they were bound to. */
typedef struct dpm_close_port_req_msg_v01 {
  uint8_t control_ports_valid;
  uint32_t control_ports_len;
  dpm_control_port_v01 control_ports[DPM_PORTS_MAX_V01]; /* 0x10 */
  uint8_t data_eps_valid;
  uint32_t data_eps_len;
  bxp_data_ep_id_v01 data_eps[DPM_PORTS_MAX_V01]; /* 0x11 */
} dpm_close_port_req_msg_v01;

/* ---- data filter (0x30) ---- */
#define DFS_SERVICE_ID_V01 0x30u
#define DFS_V01_IDL_MINOR_VERS 1u
#define DFS_BIND_CLIENT_REQ_V01 0x0021u
#define DFS_ADD_PDN_SHARING_FILTERS_REQ_V01 0x0026u
#define DFS_REMOVE_FILTERS_REQ_V01 0x0037u
#define DFS_ADD_FILTERS_REQ_V01 0x0038u
#define DFS_RULE_BYTES_V01 176u
#define DFS_RULES_PER_REQ_V01 8u
#define DFS_HANDLES_MAX_V01 255u

typedef struct dfs_filter_rule_v01 {
  uint8_t rule[DFS_RULE_BYTES_V01];
} dfs_filter_rule_v01;

typedef struct dfs_failure_v01 {
  uint32_t rule_index;
  uint32_t error;
} dfs_failure_v01;

typedef struct dfs_bind_client_req_msg_v01 {
  uint8_t ip_preference_valid;
  uint32_t ip_preference; /* 0x11: 4 or 6 */
  uint8_t ep_id_valid;
  bxp_data_ep_id_v01 ep_id; /* 0x12 */
  uint8_t mux_id_valid;
  uint8_t mux_id; /* 0x13 */
} dfs_bind_client_req_msg_v01;

typedef struct dfs_add_filters_req_msg_v01 {
  uint8_t rules_valid;
  uint32_t rules_len;
  dfs_filter_rule_v01 rules[DFS_RULES_PER_REQ_V01]; /* 0x10 */
} dfs_add_filters_req_msg_v01;

typedef struct dfs_add_filters_resp_msg_v01 {
  bxp_response_type_v01 resp;
  uint8_t handles_valid;
  uint32_t handles_len;
  uint32_t handles[DFS_RULES_PER_REQ_V01]; /* 0x10 */
  uint8_t failures_valid;
  uint32_t failures_len;
  dfs_failure_v01 failures[DFS_RULES_PER_REQ_V01]; /* 0x11 */
} dfs_add_filters_resp_msg_v01;

typedef struct dfs_remove_filters_req_msg_v01 {
  uint8_t handles_valid;
  uint32_t handles_len;
  uint32_t handles[DFS_HANDLES_MAX_V01]; /* 0x10 */
} dfs_remove_filters_req_msg_v01;

/* ---- non-IP data (0x48) ---- */
#define NIPD_SERVICE_ID_V01 0x48u
#define NIPD_V01_IDL_MINOR_VERS 1u
#define NIPD_INDICATION_REGISTER_REQ_V01 0x0003u
#define NIPD_BIND_CLIENT_REQ_V01 0x0020u
#define NIPD_SEND_DATA_REQ_V01 0x0021u
#define NIPD_GET_CAPABILITY_REQ_V01 0x0022u
#define NIPD_DATA_IND_V01 0x0023u
#define NIPD_DATA_MAX_V01 16384u
#define NIPD_ERR_REFUSED_V01 44u

typedef struct nipd_indication_register_req_msg_v01 {
  uint8_t report_valid;
  uint8_t report; /* 0x10 */
} nipd_indication_register_req_msg_v01;

typedef struct nipd_bind_client_req_msg_v01 {
  uint8_t ep_id_valid;
  bxp_data_ep_id_v01 ep_id; /* 0x10 */
  uint8_t mux_id_valid;
  uint8_t mux_id; /* 0x11 */
} nipd_bind_client_req_msg_v01;

typedef struct nipd_get_capability_resp_msg_v01 {
  bxp_response_type_v01 resp;
  uint8_t max_data_size_valid;
  uint32_t max_data_size; /* 0x10 */
} nipd_get_capability_resp_msg_v01;

typedef struct nipd_send_data_req_msg_v01 {
  uint32_t data_len;
  uint8_t data[NIPD_DATA_MAX_V01]; /* 0x01 */
  uint8_t flag1_valid;
  uint8_t flag1; /* 0x10 */
  uint8_t flag2_valid;
  uint8_t flag2; /* 0x11 */
} nipd_send_data_req_msg_v01;

typedef struct nipd_data_ind_msg_v01 {
  uint32_t data_len;
  uint8_t data[NIPD_DATA_MAX_V01]; /* 0x01 */
} nipd_data_ind_msg_v01;

/* ---- internal IPv6 (0x49, interface 1.9) ---- */
#define IIP6_SERVICE_ID_V01 0x49u
#define IIP6_V01_IDL_MAJOR_VERS 1u
#define IIP6_V01_IDL_MINOR_VERS 9u
#define IIP6_GET_ADDRESS_REQ_V01 0x002Cu
#define IIP6_GET_FEATURE_REQ_V01 0x002Eu /* 46: the feature state (request: one byte 0) */

typedef struct iip6_get_address_req_msg_v01 {
  uint8_t ep_id_valid;
  bxp_data_ep_id_v01 ep_id; /* 0x10 */
  uint8_t mux_id_valid;
  uint8_t mux_id; /* 0x11 */
} iip6_get_address_req_msg_v01;

typedef struct iip6_get_address_resp_msg_v01 {
  bxp_response_type_v01 resp;
  uint8_t addr_valid;
  uint8_t addr[16]; /* 0x10 */
} iip6_get_address_resp_msg_v01;

/* 46: the feature's state, its result as two words (12 bytes). */
typedef struct iip6_get_feature_resp_msg_v01 {
  bxp_response_enum_type_v01 resp; /* 0x02 */
  uint8_t value_valid;
  uint8_t value; /* 0x10 */
} iip6_get_feature_resp_msg_v01;

/* Answers of only the result. */
typedef struct ds_result_resp_msg_v01 {
  bxp_response_type_v01 resp;
} ds_result_resp_msg_v01;

const bxp_idl_service_object *wda_get_service_object_v01(void);
const bxp_idl_service_object *dpm_get_service_object_v01(void);
const bxp_idl_service_object *dfs_get_service_object_v01(void);
const bxp_idl_service_object *nipd_get_service_object_v01(void);
const bxp_idl_service_object *iip6_get_service_object_v01(void);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
/* The service's descriptor, handed out only for its own interface version
 * and library version 6; null for any other triple. */
namespace svc_0x49 {  /* internal IPv6 (0x49), interface 1.9 */
const bxp_idl_service_object *bxp_get_service_object(uint32_t major, uint32_t minor, uint32_t library);
}
#endif
#endif
