/*
 * The network manager: brings data calls up on the modem and binds each to
 * one of the data links rmnet_data0..rmnet_data3 of the IP stack.
 *
 * Its start-up task netmgr_dss builds the global state, reads
 * "/datatx/enable_internal_ipv6" and "/datatx/apps_emb_port_filter_list",
 * opens the data port towards the modem, starts the command queue
 * "netmgr_cmdq" and ends; everything after runs on that queue and on the
 * threads of the data-call API's callers (dataservices/data_call).
 *
 * This header is the manager's face to the data-call API: the shared
 * tables (call-client slots, call records, link records) and the link
 * operations. Lock order: the data-call mutex (netmgr_global()->mutex,
 * recursive) before a link slot's mutex, never the other way round.
 *
 * Decisions:
 *  - State-machine instances: one per link and family, 3 x link + family
 *    (IPv4 0, IPv6 1, non-IP 2), twelve in all; the state log lines name
 *    the IPv4 and IPv6 instances of a link.
 *  - Events for an application module are posted through the module
 *    host's callback queue (a trampoline per module), never called from
 *    the command thread, and nothing sleeps after them; the payload of a
 *    non-IP data event waits in the firmware under a key until the module's
 *    callback thread fetches it into the module's memory.
 *  - The port-open loop retries every NETMGR_PORT_RETRY_MS while the modem
 *    refuses, so a refusing modem does not starve lower-priority threads.
 *  - A module that stops or is unloaded has its calls stopped and its
 *    handles released (module hooks added at start-up).
 *  - The abort of a start names the start's own sequence number as its
 *    transaction id (the messaging client keeps its wire ids to itself).
 */
#ifndef NETMGR_H
#define NETMGR_H

#include <stdint.h>

#include "bxp_client.h"
#include "plix.h"
#include "wds_service_v01.h"
#include "ymra_dss_api.h"
#include "zelt.h"

#ifdef __cplusplus
extern "C" {
#endif

#define NETMGR_LINKS 4
#define NETMGR_CALL_SLOTS 20
#define NETMGR_UNBOUND 0xFFFFFFFFu
#define NETMGR_FAM_V4 0
#define NETMGR_FAM_V6 1
#define NETMGR_FAM_NIPD 2
#define NETMGR_STARTED_V4 0x1u
#define NETMGR_STARTED_V6 0x2u
#define NETMGR_STARTED_NIPD 0x4u
/* Family states of a link. */
#define NETMGR_FS_IDLE 0
#define NETMGR_FS_COMING_UP 1
#define NETMGR_FS_CONNECTED 2
#define NETMGR_FS_GOING_DOWN 3
#define NETMGR_TECH_NONE 0x7fffffffu
#define NETMGR_PORT_RETRY_MS 100u
#define NETMGR_REQ_TIMEOUT_MS 10000u
/* End reason "none yet" and the manager's own start failure. */
#define NETMGR_CE_NONE_TYPE (-2)
#define NETMGR_CE_NONE_CODE 0xFFFFFFFFu
#define NETMGR_CE_LOCAL_TYPE 255
#define NETMGR_CE_LOCAL_CODE 201

/* Client context of a handle (freed with the handle). */
typedef struct netmgr_client_ctx {
  dss_hndl handle;
  uint32_t owner_id;
  rtos_module_instance *owner; /* null: a firmware caller */
  dss_net_cb_fcn cb;
  void *user;
  dss_net_cb_fcn data_cb;
  void *data_user;
  plix_trampoline_t deliver; /* a module's trampoline (its dispatcher) */
  /* data_cb is the firmware's (a non-IP socket bound to the call): it is
   * called on the data-call task even when a module owns the call. */
  uint8_t data_cb_local;
} netmgr_client_ctx;

typedef struct netmgr_end_reason {
  int16_t type;
  uint32_t code;
} netmgr_end_reason;

/* Call record, one per handle. The parameter block is the modem's start
 * request, filled by dss_set_data_call_param. */
typedef struct netmgr_call {
  dss_hndl handle;
  uint32_t owner_id;
  rtos_module_instance *owner;
  netmgr_client_ctx *ctx;
  uint32_t family;      /* 0 undecided, 2 non-IP, 4, 6, 10 */
  uint32_t call_option; /* 0, 1, 2 */
  uint32_t tech_pref;
  uint8_t state;
  uint8_t release_pending;
  uint8_t nipd_rai; /* release assistance of the next non-IP block (0..2) */
  wds_start_network_interface_req_msg_v01 params;
  netmgr_end_reason end_reason[3];
} netmgr_call;

typedef struct netmgr_start_stop {
  bxp_txn_handle start_txn;
  uint16_t start_seq;
  uint8_t start_pending;
  int32_t start_status; /* 0 accepted, -2 refused */
  int32_t start_error;
  wds_start_network_interface_resp_msg_v01 start_resp;
  bxp_txn_handle stop_txn;
  uint8_t stop_pending;
  uint8_t stop_deferred; /* a stop came after the modem answered the start, before the answer was handled */
  int32_t stop_status;
  int32_t stop_error;
  wds_result_resp_msg_v01 stop_resp;
} netmgr_start_stop;

/* Link record: one data call on the modem. */
typedef struct netmgr_link {
  const char *ctrl_dev;
  const char *data_dev;
  uint32_t mtu[3];
  uint8_t call_option;
  uint8_t nonip;
  uint8_t link;
  uint8_t fstate[3];
  uint8_t started;
  uint32_t tech;
  bxp_client_handle wds[3]; /* IPv4, IPv6, non-IP */
  bxp_client_handle dfs[2];
  bxp_client_handle iip6;
  bxp_client_handle nipd;
  uint32_t nipd_max;
  dss_addr_info_t addr[2];
  netmgr_start_stop ss[3];
} netmgr_link;

typedef struct netmgr_slot {
  uint8_t in_use;
  uint32_t link; /* 0..3, or NETMGR_UNBOUND */
  netmgr_link *link_rec;
  netmgr_call *call;
} netmgr_slot;

typedef struct netmgr_link_slot {
  uint8_t in_use;
  zelt_mutex_t mutex;
  int32_t users[2]; /* IPv4, IPv6 */
} netmgr_link_slot;

typedef struct netmgr_global {
  uint8_t initialised;
  uint8_t data_format_set;
  zelt_mutex_t mutex; /* the data-call mutex (recursive): take it through netmgr_mutex() */
  uint8_t mutex_ready;
  netmgr_slot slots[NETMGR_CALL_SLOTS];
  netmgr_link_slot links[NETMGR_LINKS];
  uint8_t internal_ipv6;
  uint8_t port_range_valid;
  uint16_t app_start_port;
  uint16_t app_port_count;
} netmgr_global_t;

netmgr_global_t *netmgr_global(void);
/* The data-call mutex, made on first use. */
zelt_mutex_t *netmgr_mutex(void);

/* Start-up task entry. */
void netmgr_dss(uintptr_t arg);
/* The module-request handler of the data-call API, handed in by the
 * composition root before boot. */
void netmgr_set_request_handler(plix_handler_t handler);
/* A module went away: its calls stopped, its handles released (the data-call
 * API's hook, handed in the same way). */
typedef void (*netmgr_module_gone_fn)(rtos_module_instance *instance);
void netmgr_set_module_gone(netmgr_module_gone_fn fn);

int netmgr_get_apps_emb_port_filter(uint16_t *start, uint16_t *count);
int netmgr_process_apps_emb_port_filter_list(const char *text, uint32_t len);

/* Link operations (data-call mutex held by the caller). */
int netmgr_link_open(uint32_t link, netmgr_call *call, netmgr_link **out);
int netmgr_link_start(netmgr_call *call, int first_start, netmgr_link *rec);
int netmgr_link_stop(int family, netmgr_link *rec);
int netmgr_link_release(uint32_t link, netmgr_link *rec);
void netmgr_link_free(netmgr_link *rec);
int netmgr_link_user_count(netmgr_link *rec, int family, int32_t *count);

/* Queries of the modem for the data-call API. */
int netmgr_wds_get_pkt_stats(bxp_client_handle c, wds_pkt_counters_v01 *out);
int netmgr_wds_reset_pkt_stats(bxp_client_handle c);
int netmgr_wds_query_tech(bxp_client_handle c, int extended, wds_data_bearer_tech_ex_v01 *ex,
                          wds_data_bearer_tech_v01 *basic);
int netmgr_wds_set_transfer_status(bxp_client_handle c, int64_t status, int byte_valid, uint8_t byte);
int netmgr_filter_add(bxp_client_handle c, const uint8_t *rule, uint32_t *handle, uint32_t *error);
int netmgr_filter_remove(bxp_client_handle c, uint32_t handle);
int netmgr_nipd_send(bxp_client_handle c, const void *data, uint32_t len, int flag);

/* The APN statistics list: the saved counters of the call's APN (IPv4 and
 * IPv6), the entry's link (NETMGR_UNBOUND when not bound). 0, or -1 when
 * the APN was never seen; reset zeroes the family's set. */
int netmgr_apn_stats(const char *apn, int match_link, uint32_t link, dss_data_pkt_stats_t *v4,
                     dss_data_pkt_stats_t *v6, uint32_t *entry_link);
void netmgr_apn_stats_reset(const char *apn, int family);

/* Event delivery: to a firmware caller's callback, or
 * posted to a module's callback queue. data (ds_malloc'd, may be null) is
 * taken over. 0 or a negative code. */
int netmgr_notify_client(int event, netmgr_client_ctx *ctx, void *data, uint32_t len);
/* A module's callback thread takes the data of an event it was told of;
 * 0, or -1 when the key names nothing of that handle. */
int netmgr_event_data_take(dss_hndl handle, uint32_t key, void *buf, uint32_t size, uint32_t *len);
void netmgr_event_data_drop(dss_hndl handle);

#ifdef __cplusplus
}
#endif
#endif
