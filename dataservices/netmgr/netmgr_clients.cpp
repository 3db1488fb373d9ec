// The manager's clients of the modem's six data services and their
// requests. Synchronous requests wait at most NETMGR_REQ_TIMEOUT_MS;
// every failure is logged and answered -1, and clients made for one
// request are released on every path.
#include <cstring>

#include "netmgr_internal.h"
#include "timer.h"
#include "zelt_boot.h"

namespace {

constexpr uint32_t NETMGR_DPM_WAIT_MS = 10000;  // the port-mapping client's wait for its service

constexpr uint8_t kEpType = BXP_DATA_EP_TYPE_V01;
bool g_service_event_registered = false;
bxp_client_handle g_wds_notifier = 0;
// The notifier is a client of one boot: a new boot registers again.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  g_service_event_registered = false;
  g_wds_notifier = 0;
});

// The modem's link number of a data device "rmnet_dataN": N + 1.
uint8_t mux_of(const char *dev) {
  const size_t n = std::strlen(dev);
  return n && dev[n - 1] >= '0' && dev[n - 1] <= '3' ? (uint8_t)(dev[n - 1] - '0' + 1) : 0;
}

// The end point and link number every binding request carries.
template <typename Req>
void bind_fields(Req &q, uint8_t mux) {
  q.ep_id_valid = 1;
  q.ep_id = {kEpType, 0};
  q.mux_id_valid = 1;
  q.mux_id = mux;
}

template <typename Resp>
int sync(bxp_client_handle c, uint32_t msg, const void *req, uint32_t req_len, Resp &resp, const char *what,
         int link = -1) {
  std::memset(&resp, 0, sizeof resp);
  const bxp_client_error e = bxp_client_send_msg_sync(c, msg, req, req_len, &resp, sizeof resp, NETMGR_REQ_TIMEOUT_MS);
  if (e != BXP_NO_ERR || resp.resp.result != 0) {
    netmgr_log_failure(what, link < 0 ? c : 0, link, e, resp.resp.result, resp.resp.error);
    return -1;
  }
  return 0;
}

void notify_cb(bxp_client_handle, const bxp_idl_service_object *, uint32_t event, void *) {
  NETMGR_LOG(NETMGR_LOW, "netmgr: data service event %u", (unsigned)event);
}
void error_cb(bxp_client_handle h, bxp_client_error err, void *) {
  NETMGR_LOG(NETMGR_HIGH, "netmgr: client %u failed (%d)", (unsigned)h, (int)err);
}
void filter_ind_cb(bxp_client_handle, uint32_t msg_id, const void *, uint32_t, void *) {
  NETMGR_LOG(NETMGR_LOW, "netmgr: filter indication 0x%x", (unsigned)msg_id);
}

int client_init(const bxp_idl_service_object *svc, bxp_client_ind_cb cb, void *data, bxp_client_handle *out) {
  *out = 0;
  const bxp_client_error e =
      bxp_client_init_wait(svc, BXP_CLIENT_INSTANCE_ANY, cb, data, nullptr, NETMGR_REQ_TIMEOUT_MS, out);
  if (e != BXP_NO_ERR) {
    if (*out) bxp_client_release(*out);
    *out = 0;
    return e;
  }
  return 0;
}

}  // namespace

void netmgr_log_failure(const char *what, bxp_client_handle h, int link, int32_t err, int32_t result,
                        int32_t error) {
  if (what == nullptr) return;
  if (h == 0)
    NETMGR_LOG(NETMGR_ERR, "Failed to %s for link[%d] with error[%d] and response[%d/%d]", what, link, (int)err,
               (int)result, (int)error);
  else
    NETMGR_LOG(NETMGR_ERR, "Failed to %s for clnt_hndl[%p] with error[%d] and response[%d/%d]", what,
               (void *)(uintptr_t)h, (int)err, (int)result, (int)error);
}

int netmgr_wds_client_init(const char *dev, int family, bxp_client_handle *out, void *link_rec, int with_ind) {
  if (dev == nullptr || out == nullptr) return -1;
  const int e = client_init(wds_get_service_object_v01(), with_ind ? netmgr_wds_ind_cb : nullptr, link_rec, out);
  if (e != 0) {
    NETMGR_LOG(NETMGR_ERR, "Failed initialize the BXP client instance[%s] with error[%d]", dev, e);
    return -1;
  }
  if (const uint8_t mux = mux_of(dev)) {
    wds_bind_mux_data_port_req_msg_v01 q{};
    bind_fields(q, mux);
    wds_result_resp_msg_v01 r;
    if (sync(*out, WDS_BIND_MUX_DATA_PORT_REQ_V01, &q, sizeof q, r, "bind mux data port") != 0) {
      bxp_client_release(*out);
      *out = 0;
      return -1;
    }
  }
  if (!g_service_event_registered) {
    g_service_event_registered = true;
    bxp_client_register_error_cb(*out, error_cb, link_rec);
    if (bxp_client_notifier_init(wds_get_service_object_v01(), nullptr, &g_wds_notifier) == BXP_NO_ERR)
      bxp_client_register_notify_cb(g_wds_notifier, notify_cb, link_rec);
  }
  NETMGR_LOG(NETMGR_LOW, "netmgr: WDS client of family %d on %s", family, dev);
  return 0;
}

int netmgr_filter_client_init(const char *dev, int family, bxp_client_handle *out, void *link_rec, int with_ind) {
  if (client_init(dfs_get_service_object_v01(), with_ind ? filter_ind_cb : nullptr, link_rec, out) != 0) {
    NETMGR_LOG(NETMGR_ERR, "netmgr: filter client of family %d on %s failed", family, dev);
    return -1;
  }
  return 0;
}

int netmgr_nipd_client_init(const char *dev, bxp_client_handle *out, void *link_rec, int with_ind) {
  const int e = client_init(nipd_get_service_object_v01(), with_ind ? netmgr_nipd_ind_cb : nullptr, link_rec, out);
  if (e != 0) {
    NETMGR_LOG(NETMGR_ERR, "Failed initialize the BXP client instance[%s] with error[%d]", dev, e);
    return -1;
  }
  return 0;
}

int netmgr_ipv6_client_init(const char *dev, bxp_client_handle *out, void *link_rec) {
  if (client_init(iip6_get_service_object_v01(), nullptr, link_rec, out) != 0) {
    NETMGR_LOG(NETMGR_ERR, "netmgr: internal IPv6 client on %s failed", dev);
    return -1;
  }
  return 0;
}

void netmgr_client_release(bxp_client_handle *h, int link) {
  if (*h == 0) return;
  const bxp_client_error e = bxp_client_release(*h);
  if (e != BXP_NO_ERR)
    NETMGR_LOG(NETMGR_ERR, "netmgr: release of client %u of link %d failed (%d)", (unsigned)*h, link, (int)e);
  *h = 0;
}

int netmgr_wds_start(bxp_client_handle c, const wds_start_network_interface_req_msg_v01 *params, netmgr_link *rec,
                     bxp_txn_handle *txn) {
  wds_start_network_interface_req_msg_v01 q = *params;
  if (!q.call_type_valid) {
    q.call_type_valid = 1;
    q.call_type = 1;
  }
  if (!q.bring_up_by_apn_valid) {
    q.bring_up_by_apn_valid = 1;
    q.bring_up_by_apn = 1;
  }
  if (!q.ep_id_valid) {
    q.ep_id_valid = 1;
    q.ep_id = {kEpType, 0};
  }
  void *resp = ds_malloc(sizeof(wds_start_network_interface_resp_msg_v01), __LINE__);
  if (resp == nullptr) return -1;
  const bxp_client_error e =
      bxp_client_send_msg_async(c, WDS_START_NETWORK_INTERFACE_REQ_V01, &q, sizeof q, resp,
                                sizeof(wds_start_network_interface_resp_msg_v01), netmgr_wds_rsp_cb, rec, txn);
  std::memset(&q.password, 0, sizeof q.password);
  if (e != BXP_NO_ERR) {
    netmgr_log_failure("start network interface", c, -1, e, 0, 0);
    ds_free(resp, __LINE__);
    return -1;
  }
  return 0;
}

int netmgr_wds_stop(bxp_client_handle c, uint32_t pkt_handle, netmgr_link *rec, bxp_txn_handle *txn) {
  wds_stop_network_interface_req_msg_v01 q{pkt_handle};
  void *resp = ds_malloc(sizeof(wds_result_resp_msg_v01), __LINE__);
  if (resp == nullptr) return -1;
  const bxp_client_error e = bxp_client_send_msg_async(c, WDS_STOP_NETWORK_INTERFACE_REQ_V01, &q, sizeof q, resp,
                                                       sizeof(wds_result_resp_msg_v01), netmgr_wds_rsp_cb, rec, txn);
  if (e != BXP_NO_ERR) {
    netmgr_log_failure("stop network interface", c, -1, e, 0, 0);
    ds_free(resp, __LINE__);
    return -1;
  }
  return 0;
}

int netmgr_wds_abort(bxp_client_handle c, uint16_t txn_id, int *aborted) {
  wds_abort_req_msg_v01 q{txn_id};
  wds_result_resp_msg_v01 r{};
  *aborted = 0;
  const bxp_client_error e =
      bxp_client_send_msg_sync(c, WDS_ABORT_REQ_V01, &q, sizeof q, &r, sizeof r, NETMGR_REQ_TIMEOUT_MS);
  if (e == BXP_NO_ERR && r.resp.result == 0) {
    *aborted = 1;
    return 0;
  }
  if (e == BXP_NO_ERR && r.resp.error == WDS_ERR_NO_EFFECT_V01) return 0;  // nothing to abort
  netmgr_log_failure("abort network interface", c, -1, e, r.resp.result, r.resp.error);
  return -1;
}

int netmgr_wds_saved_ipv6_context(bxp_client_handle c, wds_ipv6_addr_v01 *out) {
  wds_get_saved_ipv6_context_resp_msg_v01 r;
  if (sync(c, WDS_GET_SAVED_IPV6_CONTEXT_REQ_V01, nullptr, 0, r, "get saved IPv6 context") != 0 || !r.ipv6_addr_valid)
    return -1;
  *out = r.ipv6_addr;
  return 0;
}

int netmgr_wda_client_init(bxp_client_handle *out) {
  if (client_init(wda_get_service_object_v01(), nullptr, nullptr, out) != 0) {
    NETMGR_LOG(NETMGR_ERR, "netmgr: no data format client");
    return -1;
  }
  return 0;
}

int netmgr_wda_set_data_format(const char *dev, wda_set_data_format_req_msg_v01 *req,
                               wda_set_data_format_resp_msg_v01 *resp) {
  if (dev == nullptr || req == nullptr || resp == nullptr) return -1;
  const wda_set_data_format_req_msg_v01 &q = *req;
  NETMGR_LOG(NETMGR_MED, "Setting WDA data format : dev=%s, ll_prot=%d, qos=%d, ul=%d, dl=%d", dev,
             (int)q.f.link_prot, (int)q.f.qos_format, (int)q.f.ul_data_aggregation_protocol,
             (int)q.f.dl_data_aggregation_protocol);
  req->ep_id_valid = 1;
  req->ep_id = {kEpType, 0};
  bxp_client_handle c = 0;
  if (netmgr_wda_client_init(&c) != 0) return -1;
  wda_set_data_format_resp_msg_v01 &r = *resp;
  int rc = sync(c, WDA_SET_DATA_FORMAT_REQ_V01, &q, sizeof q, r, "set data format");
  // Every field asked for must come back with the same value.
  const wda_data_format_v01 &a = q.f, &b = r.f;
  auto same8 = [](uint8_t va, uint8_t x, uint8_t vb, uint8_t y) { return !va || (vb && x == y); };
  auto same32 = [](uint8_t va, uint32_t x, uint8_t vb, uint32_t y) { return !va || (vb && x == y); };
  const bool echoed =
      same8(a.qos_format_valid, a.qos_format, b.qos_format_valid, b.qos_format) &&
      same32(a.link_prot_valid, a.link_prot, b.link_prot_valid, b.link_prot) &&
      same32(a.ul_data_aggregation_protocol_valid, a.ul_data_aggregation_protocol, b.ul_data_aggregation_protocol_valid,
             b.ul_data_aggregation_protocol) &&
      same32(a.dl_data_aggregation_protocol_valid, a.dl_data_aggregation_protocol, b.dl_data_aggregation_protocol_valid,
             b.dl_data_aggregation_protocol) &&
      same32(a.dl_data_aggregation_max_datagrams_valid, a.dl_data_aggregation_max_datagrams,
             b.dl_data_aggregation_max_datagrams_valid, b.dl_data_aggregation_max_datagrams) &&
      same32(a.dl_data_aggregation_max_size_valid, a.dl_data_aggregation_max_size, b.dl_data_aggregation_max_size_valid,
             b.dl_data_aggregation_max_size) &&
      same32(a.further1_valid, a.further1, b.further1_valid, b.further1) &&
      same32(a.further2_valid, a.further2, b.further2_valid, b.further2) &&
      same8(a.further3_valid, a.further3, b.further3_valid, b.further3);
  if (rc == 0 && !echoed) {
    NETMGR_LOG(NETMGR_ERR, "Modem rejected data format and responded with : dev=%s, ll_prot=%d, qos=%d, ul=%d, dl=%d",
               dev, (int)b.link_prot, (int)b.qos_format, (int)b.ul_data_aggregation_protocol,
               (int)b.dl_data_aggregation_protocol);
    rc = -1;
  }
  bxp_client_release(c);
  return rc;
}

int netmgr_port_open(void) {
  // The service may come later than this task: look for it until it is
  // there, then ask until the modem opens the port, pausing between tries.
  for (;;) {
    bxp_client_handle c = 0;
    if (netmgr_dpm_client_init(&c) != 0) {
      NETMGR_LOG(NETMGR_HIGH, "netmgr: no port-mapping service yet");
      time_sleep_ms(NETMGR_PORT_RETRY_MS);
      continue;
    }
    dpm_open_port_req_msg_v01 q{};
    q.hw_data_ports_valid = 1;
    q.hw_data_ports_len = 1;
    q.hw_data_ports[0].ep_type = kEpType;
    ds_result_resp_msg_v01 r;
    const int rc = sync(c, DPM_OPEN_PORT_REQ_V01, &q, sizeof q, r, "open data port");
    bxp_client_release(c);
    if (rc == 0) return 0;
    time_sleep_ms(NETMGR_PORT_RETRY_MS);
  }
}

int netmgr_dpm_client_init(bxp_client_handle *out) {
  if (out == nullptr) return -1;
  *out = 0;
  const bxp_idl_service_object *svc = dpm_get_service_object_v01();
  if (svc == nullptr) {
    NETMGR_LOG(NETMGR_ERR, "netmgr: no port-mapping service object");
    return -1;
  }
  const bxp_client_error e =
      bxp_client_init_wait(svc, BXP_CLIENT_INSTANCE_ANY, nullptr, nullptr, nullptr, NETMGR_DPM_WAIT_MS, out);
  if (e != BXP_NO_ERR) {
    if (*out != 0) bxp_client_release(*out);
    *out = 0;
    NETMGR_LOG(NETMGR_ERR, "netmgr: port-mapping client failed (%d)", (int)e);
    return -1;
  }
  NETMGR_LOG(NETMGR_LOW, "netmgr: port-mapping client %u", (unsigned)*out);
  return 0;
}

int netmgr_filter_bind(uint8_t modem_link, bxp_client_handle c, uint32_t family) {
  dfs_bind_client_req_msg_v01 q{};
  q.ip_preference_valid = 1;
  q.ip_preference = family;
  bind_fields(q, modem_link);
  ds_result_resp_msg_v01 r;
  return sync(c, DFS_BIND_CLIENT_REQ_V01, &q, sizeof q, r, "set IP preference with", modem_link - 1);
}

namespace {
int filter_request(bxp_client_handle c, uint32_t msg, const uint8_t *rule, uint32_t *handle, uint32_t *error,
                   const char *what) {
  auto *q = static_cast<dfs_add_filters_req_msg_v01 *>(ds_malloc(sizeof(dfs_add_filters_req_msg_v01), __LINE__));
  auto *r = static_cast<dfs_add_filters_resp_msg_v01 *>(ds_malloc(sizeof(dfs_add_filters_resp_msg_v01), __LINE__));
  int rc = -1;
  if (q && r) {
    q->rules_valid = 1;
    q->rules_len = 1;
    std::memcpy(q->rules[0].rule, rule, DFS_RULE_BYTES_V01);
    const bxp_client_error e = bxp_client_send_msg_sync(c, msg, q, sizeof *q, r, sizeof *r, NETMGR_REQ_TIMEOUT_MS);
    if (e == BXP_NO_ERR && r->resp.result == 0 && r->handles_valid && r->handles_len >= 1) {
      *handle = r->handles[0];
      rc = 0;
    } else {
      if (error) *error = r->failures_valid && r->failures_len ? r->failures[0].error : r->resp.error;
      netmgr_log_failure(what, c, -1, e, r->resp.result, r->resp.error);
    }
  }
  ds_free(q, __LINE__);
  ds_free(r, __LINE__);
  return rc;
}
}  // namespace

int netmgr_filter_add_pdn_sharing(bxp_client_handle c, const uint8_t *rule, uint32_t *handle) {
  return filter_request(c, DFS_ADD_PDN_SHARING_FILTERS_REQ_V01, rule, handle, nullptr, "add pdn sharing filters");
}

int netmgr_filter_add(bxp_client_handle c, const uint8_t *rule, uint32_t *handle, uint32_t *error) {
  return filter_request(c, DFS_ADD_FILTERS_REQ_V01, rule, handle, error, "add filters");
}

int netmgr_filter_remove(bxp_client_handle c, uint32_t handle) {
  auto *q = static_cast<dfs_remove_filters_req_msg_v01 *>(ds_malloc(sizeof(dfs_remove_filters_req_msg_v01), __LINE__));
  if (q == nullptr) return -1;
  q->handles_valid = 1;
  q->handles_len = 1;
  q->handles[0] = handle;
  ds_result_resp_msg_v01 r;
  const int rc = sync(c, DFS_REMOVE_FILTERS_REQ_V01, q, sizeof *q, r, "remove filters");
  ds_free(q, __LINE__);
  return rc;
}

int netmgr_nipd_register_ind(bxp_client_handle c) {
  nipd_indication_register_req_msg_v01 q{1, 1};
  ds_result_resp_msg_v01 r;
  return sync(c, NIPD_INDICATION_REGISTER_REQ_V01, &q, sizeof q, r, "register non ip data ind");
}

int netmgr_nipd_capability(bxp_client_handle c, uint32_t *max) {
  nipd_get_capability_resp_msg_v01 r;
  if (sync(c, NIPD_GET_CAPABILITY_REQ_V01, nullptr, 0, r, "get client capability") != 0 || !r.max_data_size_valid)
    return -1;
  *max = r.max_data_size;
  return 0;
}

int netmgr_nipd_bind(uint8_t modem_link, bxp_client_handle c) {
  nipd_bind_client_req_msg_v01 q{};
  bind_fields(q, modem_link);
  ds_result_resp_msg_v01 r{};
  const bxp_client_error e =
      bxp_client_send_msg_sync(c, NIPD_BIND_CLIENT_REQ_V01, &q, sizeof q, &r, sizeof r, NETMGR_REQ_TIMEOUT_MS);
  return e == BXP_NO_ERR ? 0 : -1;
}

int netmgr_nipd_send(bxp_client_handle c, const void *data, uint32_t len, int flag) {
  if (len > NIPD_DATA_MAX_V01) return -1;
  auto *q = static_cast<nipd_send_data_req_msg_v01 *>(ds_malloc(sizeof(nipd_send_data_req_msg_v01), __LINE__));
  if (q == nullptr) return -1;
  q->data_len = len;
  std::memcpy(q->data, data, len);
  q->flag1_valid = q->flag2_valid = 1;
  q->flag1 = q->flag2 = flag == 2 ? 1 : 0;
  ds_result_resp_msg_v01 r{};
  const bxp_client_error e =
      bxp_client_send_msg_sync(c, NIPD_SEND_DATA_REQ_V01, q, sizeof *q, &r, sizeof r, NETMGR_REQ_TIMEOUT_MS);
  ds_free(q, __LINE__);
  if (e == BXP_NO_ERR && r.resp.result == 0) return 0;
  if (e == BXP_NO_ERR && r.resp.error == NIPD_ERR_REFUSED_V01) return -2;
  return -1;
}

int netmgr_ipv6_request(bxp_client_handle c, uint8_t modem_link, uint8_t out[16]) {
  iip6_get_address_req_msg_v01 q{};
  bind_fields(q, modem_link);
  iip6_get_address_resp_msg_v01 r;
  if (sync(c, IIP6_GET_ADDRESS_REQ_V01, &q, sizeof q, r, "get internal IPv6 address") != 0 || !r.addr_valid)
    return -1;
  std::memcpy(out, r.addr, 16);
  return 0;
}

extern "C" {

int netmgr_wds_get_pkt_stats(bxp_client_handle c, wds_pkt_counters_v01 *out) {
  wds_get_pkt_statistics_req_msg_v01 q{WDS_STATS_MASK_V01};
  wds_get_pkt_statistics_resp_msg_v01 r;
  if (sync(c, WDS_GET_PKT_STATISTICS_REQ_V01, &q, sizeof q, r, "get packet statistics") != 0) return -1;
  *out = r.c;
  return 0;
}

int netmgr_wds_reset_pkt_stats(bxp_client_handle c) {
  wds_result_resp_msg_v01 r;
  return sync(c, WDS_RESET_PKT_STATISTICS_REQ_V01, nullptr, 0, r, "reset packet statistics");
}

int netmgr_wds_query_tech(bxp_client_handle c, int extended, wds_data_bearer_tech_ex_v01 *ex,
                          wds_data_bearer_tech_v01 *basic) {
  if (extended) {
    wds_get_data_bearer_tech_ex_resp_msg_v01 r;
    if (sync(c, WDS_GET_DATA_BEARER_TECH_EX_REQ_V01, nullptr, 0, r, "query extended data tech") != 0 ||
        !r.bearer_tech_valid)
      return -1;
    *ex = r.bearer_tech;
    return 0;
  }
  wds_get_data_bearer_tech_resp_msg_v01 r;
  if (sync(c, WDS_GET_DATA_BEARER_TECH_REQ_V01, nullptr, 0, r, "query data tech") != 0 || !r.bearer_tech_valid)
    return -1;
  *basic = r.bearer_tech;
  return 0;
}

int netmgr_wds_set_transfer_status(bxp_client_handle c, int64_t status, int byte_valid, uint8_t byte) {
  wds_set_data_transfer_status_req_msg_v01 q{};
  q.status_valid = 1;
  q.status = status;
  q.byte_valid = byte_valid ? 1 : 0;
  q.byte = byte;
  wds_result_resp_msg_v01 r;
  return sync(c, WDS_SET_DATA_TRANSFER_STATUS_REQ_V01, &q, sizeof q, r, "set data transfer status");
}

}  // extern "C"
