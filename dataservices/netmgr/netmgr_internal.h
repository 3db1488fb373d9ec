// The network manager's private parts: commands, the state machine, the
// service clients and the link configuration.
//
// Ownership: a command belongs to its producer until netmgr_cmd_enqueue
// returns 0, then to the command thread, which frees it after running it.
// A link record belongs to the call-client slots that refer to it; it is
// freed by whichever operation leaves it without a started family (the
// start response when every family was refused, configure or tear-down,
// or the data-call API when starting fails). Response buffers of
// asynchronous requests belong to the request until its callback, which
// frees them.
#pragma once

#include <cstdint>

#include "ds_cmdq.h"
#include "ds_services_v01.h"
#include "ds_utils.h"
#include "msg.h"
#include "netmgr.h"
#include "stm2.h"
#include "wds_service_v01.h"

#define NETMGR_LOG(level, ...) MSG_SPRINTF(MSG_SSID_DFLT, level, __VA_ARGS__)
#define NETMGR_LOW MSG_LEGACY_LOW
#define NETMGR_MED MSG_LEGACY_MED
#define NETMGR_HIGH MSG_LEGACY_HIGH
#define NETMGR_ERR MSG_LEGACY_ERROR

// Inputs of the state machine.
enum netmgr_event : uint8_t {
  NETMGR_BXP_MSG_CMD = 0,
  NETMGR_CALL_CONNECT_CMD = 1,
  NETMGR_CALL_DISCONNECT_CMD = 2,
  NETMGR_WDS_CONNECTED_EV = 3,
  NETMGR_WDS_DISCONNECTED_EV = 4,
};
constexpr uint8_t kNetmgrEventMax = NETMGR_WDS_DISCONNECTED_EV;
// States.
enum : int32_t { NETMGR_STATE_INITED = 0, NETMGR_STATE_COMING_UP, NETMGR_STATE_UP, NETMGR_STATE_GOING_DOWN };
// Message kinds of a NETMGR_BXP_MSG_CMD.
enum : uint8_t { NETMGR_KIND_WDS_IND = 1, NETMGR_KIND_WDS_RESP = 2, NETMGR_KIND_NIPD_IND = 3 };

constexpr uint32_t kNetmgrInstances = 3 * NETMGR_LINKS;
constexpr uint32_t kNetmgrBodyBytes = 680;
constexpr uint32_t kNetmgrStartRespBytes = 48;
constexpr uint32_t kNetmgrResultRespBytes = 8;
constexpr uint32_t kNetmgrCmdqMax = 100;
constexpr uint16_t kNetmgrCmdqPriority = 49;

static_assert(sizeof(wds_start_network_interface_resp_msg_v01) <= kNetmgrStartRespBytes, "start answer fits");
static_assert(sizeof(wds_result_resp_msg_v01) <= kNetmgrResultRespBytes, "result answer fits");
static_assert(sizeof(wds_pkt_srvc_status_ind_msg_v01) <= kNetmgrBodyBytes, "status fits the body");

struct netmgr_cmd {
  ds_cmd_t hdr;
  uint8_t event;
  uint8_t link;
  netmgr_link *link_rec;
  uint8_t instance;
  uint8_t kind;
  bxp_client_handle client;
  uint32_t msg_id;
  void *nipd; // kind 3: the decoded non-IP data (nipd_data_ind_msg_v01), owned by the command
  alignas(8) uint8_t body[kNetmgrBodyBytes];
};

inline uint32_t netmgr_instance(uint32_t link, int family) { return 3 * link + (uint32_t)family; }
inline int netmgr_family_bit(int family) { return 1 << family; }
inline bool netmgr_family_uses(uint32_t call_family, int family) {
  if (family == NETMGR_FAM_V4) return call_family == 4 || call_family == 10;
  if (family == NETMGR_FAM_V6) return call_family == 6 || call_family == 10;
  return call_family == 2;
}

// ---- commands and state machine (netmgr_sm.cpp) ----
int netmgr_cmdq(void);
netmgr_cmd *netmgr_cmd_get(void);
int netmgr_cmd_enqueue(netmgr_cmd *cmd);
void netmgr_cmd_release(netmgr_cmd *cmd);
// Fills a command's routing (messages of the modem, event 0, go to
// instance 0 with link 0) and queues it; a command the queue refuses is
// released. 0 or -1.
int netmgr_cmd_post(netmgr_cmd *cmd, uint8_t event, netmgr_link *rec, int family, uint8_t kind,
                    bxp_client_handle client, uint32_t msg_id);
int32_t netmgr_sm_state(uint32_t instance);
const char *netmgr_event_name(uint8_t event);

// ---- dispatch (netmgr_bxp.cpp) ----
void netmgr_wds_ind_cb(bxp_client_handle h, uint32_t msg_id, const void *buf, uint32_t len, void *data);
void netmgr_nipd_ind_cb(bxp_client_handle h, uint32_t msg_id, const void *buf, uint32_t len, void *data);
void netmgr_wds_rsp_cb(bxp_client_handle h, uint32_t msg_id, void *resp, uint32_t len, void *data,
                       bxp_client_error err);
int netmgr_process_bxp_msg(netmgr_cmd *cmd);
// The family a client is on a link record (NETMGR_FAM_*), -1 when none.
int netmgr_client_family(const netmgr_link *rec, bxp_client_handle h);

// ---- link control (netmgr_link.cpp) ----
bool netmgr_link_slot_of(netmgr_link *rec, netmgr_link_slot **out);
int netmgr_link_user_add(netmgr_link *rec, int family);
int netmgr_link_user_remove(netmgr_link *rec, int family);
void netmgr_start_response(netmgr_link *rec, bxp_client_handle h, int32_t status, int32_t error,
                           const wds_start_network_interface_resp_msg_v01 *resp);
void netmgr_stop_response(netmgr_link *rec, bxp_client_handle h, int32_t status, int32_t error,
                          const wds_result_resp_msg_v01 *resp);
void netmgr_map_end_reason(netmgr_call *call, int family, const wds_start_network_interface_resp_msg_v01 *resp,
                           const wds_pkt_srvc_status_ind_msg_v01 *ind);
void netmgr_link_release_clients(netmgr_link *rec);
void netmgr_apn_stats_add(const char *apn, uint32_t link, int family, const wds_pkt_counters_v01 &c);
const char *netmgr_link_name(uint32_t link);

// ---- service clients (netmgr_clients.cpp) ----
void netmgr_log_failure(const char *what, bxp_client_handle h, int link, int32_t err, int32_t result, int32_t error);
int netmgr_wds_client_init(const char *dev, int family, bxp_client_handle *out, void *link_rec, int with_ind);
int netmgr_filter_client_init(const char *dev, int family, bxp_client_handle *out, void *link_rec, int with_ind);
int netmgr_nipd_client_init(const char *dev, bxp_client_handle *out, void *link_rec, int with_ind);
int netmgr_ipv6_client_init(const char *dev, bxp_client_handle *out, void *link_rec);
void netmgr_client_release(bxp_client_handle *h, int link);
int netmgr_wds_start(bxp_client_handle c, const wds_start_network_interface_req_msg_v01 *params, netmgr_link *rec,
                     bxp_txn_handle *txn);
int netmgr_wds_stop(bxp_client_handle c, uint32_t pkt_handle, netmgr_link *rec, bxp_txn_handle *txn);
int netmgr_wds_abort(bxp_client_handle c, uint16_t txn_id, int *aborted);
int netmgr_wds_saved_ipv6_context(bxp_client_handle c, wds_ipv6_addr_v01 *out);
int netmgr_wda_client_init(bxp_client_handle *out);
int netmgr_wda_set_data_format(const char *dev, wda_set_data_format_req_msg_v01 *req,
                               wda_set_data_format_resp_msg_v01 *resp);
int netmgr_port_open(void);
/* The network manager's own client of the port-mapping service (any
 * instance, waiting up to 10 s): 0 with the handle stored, -1. */
int netmgr_dpm_client_init(bxp_client_handle *out);
int netmgr_filter_bind(uint8_t modem_link, bxp_client_handle c, uint32_t family);
int netmgr_filter_add_pdn_sharing(bxp_client_handle c, const uint8_t *rule, uint32_t *handle);
int netmgr_nipd_register_ind(bxp_client_handle c);
int netmgr_nipd_capability(bxp_client_handle c, uint32_t *max);
int netmgr_nipd_bind(uint8_t modem_link, bxp_client_handle c);
int netmgr_ipv6_request(bxp_client_handle c, uint8_t modem_link, uint8_t out[16]);

// ---- configuration (netmgr_cfg.cpp) ----
int32_t netmgr_link_configure(bxp_client_handle c, netmgr_link *rec);
int32_t netmgr_link_reconfigure(bxp_client_handle c, netmgr_link *rec);
int32_t netmgr_link_teardown(bxp_client_handle c, netmgr_link *rec, int remove_addresses);
int netmgr_add_port_filters(netmgr_link *rec, bxp_client_handle filter_client, int family);

