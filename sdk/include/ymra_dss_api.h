/*
 * Data calls for application modules: module requests 0x10259 to 0x10276
 * over the firmware's data-call API (dss_*).
 *
 * A module takes a handle with an event callback, sets the call's
 * parameters, starts the call and hears of it by events: 1 up, 2 down or
 * failed, 3 reconfigured, 4 the second family of an IPv4-and-IPv6 call up,
 * 5 one family of such a call down, 6 non-IP data. Events run on the
 * module's callback thread ("Module Callback Request Thread"), never on a
 * firmware thread; the payload of event 6 is copied into the module's own
 * memory (a buffer of this header's dispatcher) before the callback runs,
 * and is valid only during it.
 *
 * Handles are random numbers valid only for the module that took them;
 * every request on another module's handle is refused (-1). When a module
 * stops or is unloaded its handles are released and its calls stopped.
 * Every pointer passed must point into the module's memory.
 *
 * Results: 0 success, -1 refused or failed, -2 a null handle or pointer,
 * -3 no memory; dss_send_nipd_data also -20027 (the modem refused the
 * data). Records have the layouts below on this host.
 *
 * Request map (first word p0, second p1, then the argument words):
 *   0x10259 init                    -
 *   0x1025A register data callback  handle, user data
 *   0x1025B get handle              out handle, user data, dispatcher, event callback
 *   0x1025C release                 handle
 *   0x1025D set parameter           handle, id, value record
 *   0x1025E start                   handle
 *   0x1025F stop                    handle
 *   0x10260 packet statistics       handle, out record
 *   0x10261 reset statistics        handle
 *   0x10262 end reason              handle, out record, family selector
 *   0x10263 call technology         handle, out byte
 *   0x10264 bearer technology       handle, out byte
 *   0x10265 device name             handle, out text, size
 *   0x10266 address count           handle, out count
 *   0x10267 addresses               handle, out records, count
 *   0x10268 address by family       handle, out record, family 4 or 6
 *   0x10269 link MTU                handle, out MTU
 *   0x1026A link MTU by family      handle, family index, out MTU
 *   0x1026B add filters             handle, input, output
 *   0x1026C remove filters          handle, input
 *   0x1026D send non-IP data        handle, data, length, flag
 *   0x1026E non-IP release assist   handle, value 0..2
 *   0x1026F data transfer status    handle, status
 *   0x10270 transfer status list    handle, entries, count
 *   0x10271 port name               handle, out text, size
 *   0x10272 fetch event data        handle, key, out buffer, size (the dispatcher's)
 *   0x10273..0x10276                unused (-1)
 */
#ifndef YMRA_DSS_API_H
#define YMRA_DSS_API_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DSS_REQ_FIRST 0x10259u
#define DSS_REQ_COUNT 30u
#define DSS_REQ_INIT 0x10259u
#define DSS_REQ_REGISTER_DATA_CB 0x1025Au
#define DSS_REQ_GET_HANDLE 0x1025Bu
#define DSS_REQ_RELEASE 0x1025Cu
#define DSS_REQ_SET_PARAM 0x1025Du
#define DSS_REQ_START 0x1025Eu
#define DSS_REQ_STOP 0x1025Fu
#define DSS_REQ_PKT_STATS 0x10260u
#define DSS_REQ_RESET_STATS 0x10261u
#define DSS_REQ_END_REASON 0x10262u
#define DSS_REQ_CALL_TECH 0x10263u
#define DSS_REQ_BEARER_TECH 0x10264u
#define DSS_REQ_DEVICE_NAME 0x10265u
#define DSS_REQ_ADDR_COUNT 0x10266u
#define DSS_REQ_ADDR 0x10267u
#define DSS_REQ_ADDR_BY_FAMILY 0x10268u
#define DSS_REQ_LINK_MTU 0x10269u
#define DSS_REQ_LINK_MTU_BY_FAMILY 0x1026Au
#define DSS_REQ_ADD_FILTERS 0x1026Bu
#define DSS_REQ_REMOVE_FILTERS 0x1026Cu
#define DSS_REQ_SEND_NIPD 0x1026Du
#define DSS_REQ_SET_NIPD_RAI 0x1026Eu
#define DSS_REQ_TRANSFER_STATUS 0x1026Fu
#define DSS_REQ_TRANSFER_STATUS_LIST 0x10270u
#define DSS_REQ_PORT_NAME 0x10271u
#define DSS_REQ_FETCH 0x10272u
/* The callback id the dispatcher is registered under. */
#define DSS_MODULE_CALLBACK_ID 100259u

typedef uint32_t dss_hndl;

/* Events. */
#define DSS_EVT_NET_CONN 1
#define DSS_EVT_NET_NO_NET 2
#define DSS_EVT_NET_RECONFIG 3
#define DSS_EVT_NET_FAMILY_UP 4
#define DSS_EVT_NET_FAMILY_DOWN 5
#define DSS_EVT_NIPD_DATA 6

/* Parameter ids of dss_set_data_call_param. */
#define PLIX_DSS_CALL_INFO_PROFILE_IDX_E 1
#define PLIX_DSS_CALL_INFO_APN_NAME_E 2
#define PLIX_DSS_CALL_INFO_USERNAME_E 3
#define PLIX_DSS_CALL_INFO_PASSWORD_E 4
#define PLIX_DSS_CALL_INFO_AUTH_PREF_E 5
#define PLIX_DSS_CALL_INFO_SECOND_PROFILE_IDX_E 6
#define PLIX_DSS_CALL_INFO_TECH_PREF_E 7
#define PLIX_DSS_CALL_INFO_IP_VERSION_E 8
#define PLIX_DSS_CALL_INFO_EXT_TECH_E 9
#define PLIX_DSS_CALL_INFO_CALL_OPTION_E 10

#define DSS_APN_MAX 150u
#define DSS_USERNAME_MAX 127u
#define DSS_PASSWORD_MAX 127u
#define DSS_DEVICE_NAME_MIN 13u
#define DSS_NIPD_MAX 16384u
#define DSS_FILTER_RULE_BYTES 176u
#define DSS_FILTERS_MAX 255u

/* Value of dss_set_data_call_param: the characters and their count for
 * ids 2 to 4, else the number. */
typedef struct dss_call_param_value {
  const char *buf_val;
  uint32_t num_val;
} dss_call_param_value_t;

/* The payload of an event: both 0 when it carries no data. */
typedef struct dss_evt_payload {
  void *data;
  uint32_t data_len;
} dss_evt_payload_t;

typedef void (*dss_net_cb_fcn)(dss_hndl hndl, void *user_data, int event, dss_evt_payload_t *payload);

/* Address information of one family (112 bytes). IPv4 in addr[0..3],
 * network byte order; mask: the IPv4 subnet mask in network order or the
 * IPv6 prefix length. */
typedef struct dss_addr_info {
  uint8_t iface_addr_valid;
  uint8_t reserved0[7];
  uint8_t iface_addr[16];
  uint32_t iface_mask;
  uint32_t reserved1;
  uint8_t gtwy_addr_valid;
  uint8_t reserved2[7];
  uint8_t gtwy_addr[16];
  uint32_t gtwy_mask;
  uint32_t reserved3;
  uint8_t dnsp_addr_valid;
  uint8_t reserved4[7];
  uint8_t dnsp_addr[16];
  uint8_t dnss_addr_valid;
  uint8_t reserved5[7];
  uint8_t dnss_addr[16];
} dss_addr_info_t;

/* Packet counters (32 bytes). */
typedef struct dss_data_pkt_stats {
  uint32_t pkts_tx;
  uint32_t pkts_rx;
  uint64_t bytes_tx;
  uint64_t bytes_rx;
  uint32_t pkts_dropped_tx;
  uint32_t pkts_dropped_rx;
} dss_data_pkt_stats_t;

typedef struct dss_ce_reason {
  int32_t reason_type; /* a 16-bit value */
  uint32_t reason_code;
} dss_ce_reason_t;

/* Filters: input {reserved, count, rules}, output as below. */
typedef struct dss_filter_input {
  uint32_t reserved;
  uint32_t count;
  uint8_t rules[DSS_FILTERS_MAX][DSS_FILTER_RULE_BYTES];
} dss_filter_input_t;
typedef struct dss_filter_output {
  uint8_t success;
  uint8_t reserved0[3];
  uint32_t num_handles;
  uint32_t handles[DSS_FILTERS_MAX];
  uint8_t failure;
  uint8_t reserved1[3];
  uint32_t num_failures;
  uint32_t reserved2;
  uint8_t failures[DSS_FILTERS_MAX][8];
} dss_filter_output_t;
typedef struct dss_filter_remove {
  uint32_t count;
  uint32_t handles[DSS_FILTERS_MAX];
} dss_filter_remove_t;

/* One entry of the transfer status list (144 bytes). */
typedef struct dss_transfer_option {
  uint32_t kind; /* 1 status, 2 byte */
  uint32_t reserved;
  int64_t value;
  uint8_t rest[128];
} dss_transfer_option_t;

#ifndef YMRA_FIRMWARE_SIDE
/* ---- module side ------------------------------------------------------------ */
#include "zelt_module.h"

static inline int32_t dss_req(uint32_t request, uintptr_t a1, uintptr_t a2, uintptr_t a3, uintptr_t a4) {
  uintptr_t args[ZM_ARG_WORDS] = {a3, a4, 0, 0, 0, 0, 0, 0, 0, 0};
  return zm_request(request, a1, a2, args);
}

/* Runs on the module's callback thread: words {handle, callback, user
 * data, event, data key, data length, -, sequence}. */
static uint8_t dss_event_buf[DSS_NIPD_MAX];
static void dss_dispatch(uintptr_t h, uintptr_t cb, uintptr_t user, uintptr_t event, uintptr_t key, uintptr_t len,
                         uintptr_t w6, uintptr_t w7) {
  (void)w6;
  (void)w7;
  dss_evt_payload_t p = {0, 0};
  if (key && len && len <= sizeof dss_event_buf &&
      dss_req(DSS_REQ_FETCH, h, key, (uintptr_t)dss_event_buf, sizeof dss_event_buf) == 0) {
    p.data = dss_event_buf;
    p.data_len = (uint32_t)len;
  }
  if (cb) ((dss_net_cb_fcn)cb)((dss_hndl)h, (void *)user, (int)event, &p);
}

static inline int dss_get_data_srvc_hndl(dss_net_cb_fcn cb, void *user_data, dss_hndl *hndl) {
  return dss_req(DSS_REQ_GET_HANDLE, (uintptr_t)hndl, (uintptr_t)user_data, (uintptr_t)dss_dispatch,
                 (uintptr_t)cb);
}
static inline int dss_register_data_cb(dss_hndl h, void *user_data, dss_net_cb_fcn cb) {
  return dss_req(DSS_REQ_REGISTER_DATA_CB, h, (uintptr_t)user_data, (uintptr_t)cb, 0);
}
static inline int dss_rel_data_srvc_hndl(dss_hndl h) { return dss_req(DSS_REQ_RELEASE, h, 0, 0, 0); }
static inline int dss_set_data_call_param(dss_hndl h, int id, const dss_call_param_value_t *v) {
  return dss_req(DSS_REQ_SET_PARAM, h, (uintptr_t)id, (uintptr_t)v, 0);
}
static inline int dss_start_data_call(dss_hndl h) { return dss_req(DSS_REQ_START, h, 0, 0, 0); }
static inline int dss_stop_data_call(dss_hndl h) { return dss_req(DSS_REQ_STOP, h, 0, 0, 0); }
static inline int dss_get_pkt_stats(dss_hndl h, dss_data_pkt_stats_t *s) {
  return dss_req(DSS_REQ_PKT_STATS, h, (uintptr_t)s, 0, 0);
}
static inline int dss_reset_pkt_stats(dss_hndl h) { return dss_req(DSS_REQ_RESET_STATS, h, 0, 0, 0); }
static inline int dss_get_call_end_reason(dss_hndl h, dss_ce_reason_t *r, int family) {
  return dss_req(DSS_REQ_END_REASON, h, (uintptr_t)r, (uintptr_t)family, 0);
}
static inline int dss_get_call_tech(dss_hndl h, uint8_t *tech) { return dss_req(DSS_REQ_CALL_TECH, h, (uintptr_t)tech, 0, 0); }
static inline int dss_get_current_data_bearer_tech(dss_hndl h, uint8_t *tech) {
  return dss_req(DSS_REQ_BEARER_TECH, h, (uintptr_t)tech, 0, 0);
}
static inline int dss_get_device_name(dss_hndl h, char *buf, uint32_t size) {
  return dss_req(DSS_REQ_DEVICE_NAME, h, (uintptr_t)buf, size, 0);
}
static inline int dss_get_port_name(dss_hndl h, char *buf, uint32_t size) {
  return dss_req(DSS_REQ_PORT_NAME, h, (uintptr_t)buf, size, 0);
}
static inline int dss_get_ip_addr_count(dss_hndl h, uint32_t *n) { return dss_req(DSS_REQ_ADDR_COUNT, h, (uintptr_t)n, 0, 0); }
static inline int dss_get_ip_addr(dss_hndl h, dss_addr_info_t *a, int n) {
  return dss_req(DSS_REQ_ADDR, h, (uintptr_t)a, (uintptr_t)n, 0);
}
static inline int dss_get_ip_addr_by_family(dss_hndl h, dss_addr_info_t *a, int family) {
  return dss_req(DSS_REQ_ADDR_BY_FAMILY, h, (uintptr_t)a, (uintptr_t)family, 0);
}
static inline int dss_get_link_mtu(dss_hndl h, uint32_t *mtu) { return dss_req(DSS_REQ_LINK_MTU, h, (uintptr_t)mtu, 0, 0); }
static inline int dss_get_link_mtu_by_family(dss_hndl h, int family, uint32_t *mtu) {
  return dss_req(DSS_REQ_LINK_MTU_BY_FAMILY, h, (uintptr_t)family, (uintptr_t)mtu, 0);
}
static inline int dss_send_nipd_data(dss_hndl h, const void *data, uint32_t len, int flag) {
  return dss_req(DSS_REQ_SEND_NIPD, h, (uintptr_t)data, len, (uintptr_t)flag);
}
static inline int dss_set_data_transfer_status(dss_hndl h, int status) {
  return dss_req(DSS_REQ_TRANSFER_STATUS, h, (uintptr_t)status, 0, 0);
}
#endif

#ifdef __cplusplus
}
#endif
#endif
