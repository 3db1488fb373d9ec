// The smaller data services of the modem: data format (echoes every field
// it is given; a test hook spoils one echo), data-port mapping (opens the
// port; a test hook refuses some opens), data filter (binds clients to a
// link and records every rule it is given), non-IP data (capability,
// binding, sends) and internal IPv6 (the link's internal address
// fd00::<link>). Their state is the call table's (modem_data_internal.h).
#include <algorithm>
#include <cstring>
#include <mutex>

#include "ds_services_v01.h"
#include "modem/modem_bxp.h"
#include "modem/modem_data.h"
#include "modem_data_internal.h"
#include "modem_internal.h"
#include "modem_state.h"

namespace {

using namespace modem_data_internal;

constexpr uint32_t kErrPortRefused = 3;
constexpr size_t kNipdSentKept = 256;  // uplink blocks kept for "modem nipd"

std::recursive_mutex &lock() { return modem_state::record().m; }

Client current() {
  uint32_t node = 0, port = 0;
  modem_bxp_current_client(&node, &port);
  note_client(node, port);
  return {node, port};
}

int32_t result_ok(void *, uint16_t, const void *, void *resp) {
  current();
  std::memset(resp, 0, sizeof(ds_result_resp_msg_v01));
  return 0;
}

int32_t set_format(void *, uint16_t, const void *req_v, void *resp_v) {
  const auto *q = static_cast<const wda_set_data_format_req_msg_v01 *>(req_v);
  auto *r = static_cast<wda_set_data_format_resp_msg_v01 *>(resp_v);
  current();
  std::memset(r, 0, sizeof *r);
  r->f = q->f;
  std::lock_guard<std::recursive_mutex> l(lock());
  if (table().spoil_format) {
    table().spoil_format = false;
    r->f.qos_format_valid = 1;
    r->f.qos_format = 1;
  }
  return 0;
}

int32_t open_port(void *, uint16_t, const void *req_v, void *resp_v) {
  const auto *q = static_cast<const dpm_open_port_req_msg_v01 *>(req_v);
  current();
  auto *r = static_cast<ds_result_resp_msg_v01 *>(resp_v);
  std::memset(r, 0, sizeof *r);
  std::lock_guard<std::recursive_mutex> l(lock());
  if (table().refuse_port_opens) {
    table().refuse_port_opens--;
    r->resp = {1, kErrPortRefused};
    return 0;
  }
  // Control channels named in the request are bound to their end points.
  for (uint32_t i = 0; q->control_ports_valid && i < q->control_ports_len && i < DPM_PORTS_MAX_V01; i++)
    modem_internal::tether_bind(q->control_ports[i].port_name, q->control_ports[i].ep_type,
                                q->control_ports[i].iface_id);
  return 0;
}

int32_t close_port(void *, uint16_t, const void *req_v, void *resp_v) {
  const auto *q = static_cast<const dpm_close_port_req_msg_v01 *>(req_v);
  current();
  std::memset(resp_v, 0, sizeof(ds_result_resp_msg_v01));
  for (uint32_t i = 0; q->control_ports_valid && i < q->control_ports_len && i < DPM_PORTS_MAX_V01; i++)
    modem_internal::tether_release(q->control_ports[i].port_name);
  return 0;
}

int32_t filter_bind(void *, uint16_t, const void *req_v, void *resp) {
  const auto *q = static_cast<const dfs_bind_client_req_msg_v01 *>(req_v);
  const Client who = current();
  std::memset(resp, 0, sizeof(ds_result_resp_msg_v01));
  std::lock_guard<std::recursive_mutex> l(lock());
  if (q->mux_id_valid) table().bound[who] = q->mux_id;
  return 0;
}

int32_t filter_add(void *, uint16_t, const void *req_v, void *resp_v) {
  const auto *q = static_cast<const dfs_add_filters_req_msg_v01 *>(req_v);
  auto *r = static_cast<dfs_add_filters_resp_msg_v01 *>(resp_v);
  const Client who = current();
  std::memset(r, 0, sizeof *r);
  std::lock_guard<std::recursive_mutex> l(lock());
  CallTable &t = table();
  const auto b = t.bound.find(who);
  for (uint32_t i = 0; q->rules_valid && i < q->rules_len; i++) {
    const uint8_t *rule = q->rules[i].rule;
    if (rule[0] != 4 && rule[0] != 6) {
      r->failures_valid = 1;
      r->failures[r->failures_len++] = {i, 1};
      continue;
    }
    modem_data::Filter f{t.next_filter++, b == t.bound.end() ? 0 : b->second, rule[0], rule[1],
                         (uint16_t)(rule[4] | rule[5] << 8), (uint16_t)(rule[6] | rule[7] << 8)};
    t.filters.push_back(f);
    r->handles_valid = 1;
    r->handles[r->handles_len++] = f.handle;
  }
  if (!r->handles_len) r->resp = {1, 1};
  return 0;
}

int32_t filter_remove(void *, uint16_t, const void *req_v, void *resp_v) {
  const auto *q = static_cast<const dfs_remove_filters_req_msg_v01 *>(req_v);
  auto *r = static_cast<ds_result_resp_msg_v01 *>(resp_v);
  current();
  std::memset(r, 0, sizeof *r);
  std::lock_guard<std::recursive_mutex> l(lock());
  auto &v = table().filters;
  for (uint32_t i = 0; q->handles_valid && i < q->handles_len; i++) {
    bool found = false;
    for (auto it = v.begin(); it != v.end(); ++it)
      if (it->handle == q->handles[i]) {
        v.erase(it);
        found = true;
        break;
      }
    if (!found) r->resp = {1, 1};
  }
  return 0;
}

int32_t nipd_send(void *, uint16_t, const void *req_v, void *resp) {
  const auto *q = static_cast<const nipd_send_data_req_msg_v01 *>(req_v);
  current();
  std::memset(resp, 0, sizeof(ds_result_resp_msg_v01));
  std::lock_guard<std::recursive_mutex> l(lock());
  auto &sent = table().nipd_sent;
  if (sent.size() >= kNipdSentKept) sent.erase(sent.begin());  // the latest blocks only
  const uint32_t n = std::min<uint32_t>(q->data_len, sizeof q->data);
  sent.push_back({q->data_len, q->flag1_valid ? q->flag1 : (uint8_t)0, q->flag2_valid ? q->flag2 : (uint8_t)0,
                  std::vector<uint8_t>(q->data, q->data + n)});
  return 0;
}

// The link a non-IP client binds to is where "modem call nonip" data for
// that link's call goes.
int32_t nipd_bind(void *, uint16_t, const void *req_v, void *resp) {
  const auto *q = static_cast<const nipd_bind_client_req_msg_v01 *>(req_v);
  const Client who = current();
  std::memset(resp, 0, sizeof(ds_result_resp_msg_v01));
  std::lock_guard<std::recursive_mutex> l(lock());
  if (q->mux_id_valid) table().nipd_bound[who] = q->mux_id;
  return 0;
}

int32_t nipd_capability(void *, uint16_t, const void *, void *resp_v) {
  current();
  auto *r = static_cast<nipd_get_capability_resp_msg_v01 *>(resp_v);
  std::memset(r, 0, sizeof *r);
  r->max_data_size_valid = 1;
  r->max_data_size = kNipdMaxData;
  return 0;
}

int32_t internal_ipv6(void *, uint16_t, const void *req_v, void *resp_v) {
  const auto *q = static_cast<const iip6_get_address_req_msg_v01 *>(req_v);
  auto *r = static_cast<iip6_get_address_resp_msg_v01 *>(resp_v);
  current();
  std::memset(r, 0, sizeof *r);
  r->addr_valid = 1;
  r->addr[0] = 0xFD;
  r->addr[15] = q->mux_id_valid ? q->mux_id : 0;
  return 0;
}

// Message 46: the feature state, as "modem aux feature" left it.
int32_t feature_state(void *, uint16_t, const void *, void *resp_v) {
  auto *r = static_cast<iip6_get_feature_resp_msg_v01 *>(resp_v);
  std::memset(r, 0, sizeof *r);
  modem_state::Record &st = modem_state::record();
  std::lock_guard<std::recursive_mutex> l(st.m);
  r->value_valid = st.aux.feature >= 0 ? 1 : 0;
  r->value = (uint8_t)(st.aux.feature >= 0 ? st.aux.feature : 0);
  return 0;
}

const modem_bxp_msg_handler kWda[] = {{WDA_SET_DATA_FORMAT_REQ_V01, set_format, 0}};
const modem_bxp_msg_handler kDpm[] = {{DPM_OPEN_PORT_REQ_V01, open_port, 0}, {DPM_CLOSE_PORT_REQ_V01, close_port, 0}};
const modem_bxp_msg_handler kDfs[] = {
    {DFS_BIND_CLIENT_REQ_V01, filter_bind, 0},
    {DFS_ADD_PDN_SHARING_FILTERS_REQ_V01, filter_add, 0},
    {DFS_REMOVE_FILTERS_REQ_V01, filter_remove, 0},
    {DFS_ADD_FILTERS_REQ_V01, filter_add, 0},
};
const modem_bxp_msg_handler kNipd[] = {
    {NIPD_INDICATION_REGISTER_REQ_V01, result_ok, 0},
    {NIPD_BIND_CLIENT_REQ_V01, nipd_bind, 0},
    {NIPD_SEND_DATA_REQ_V01, nipd_send, 0},
    {NIPD_GET_CAPABILITY_REQ_V01, nipd_capability, 0},
};
const modem_bxp_msg_handler kIip6[] = {{IIP6_GET_ADDRESS_REQ_V01, internal_ipv6, 0},
                                      {IIP6_GET_FEATURE_REQ_V01, feature_state, 0}};

#define DS_START(svc, table) modem_internal::serve(svc, table, sizeof table / sizeof table[0])

}  // namespace

namespace modem_internal {

int serve(const bxp_idl_service_object *svc, const modem_bxp_msg_handler *h, uint32_t n) {
  modem_bxp_service s{};
  s.svc = svc;
  s.handlers = h;
  s.handler_count = n;
  return modem_bxp_service_register(&s);
}

int data_services_start() {
  return DS_START(wda_get_service_object_v01(), kWda) | DS_START(dpm_get_service_object_v01(), kDpm) |
         DS_START(dfs_get_service_object_v01(), kDfs) | DS_START(nipd_get_service_object_v01(), kNipd) |
         DS_START(iip6_get_service_object_v01(), kIip6) | tether_start();
}

}  // namespace modem_internal

namespace modem_data {

void format_spoil_next() {
  std::lock_guard<std::recursive_mutex> l(lock());
  table().spoil_format = true;
}

std::vector<NipdSend> nipd_sent() {
  std::lock_guard<std::recursive_mutex> l(lock());
  return table().nipd_sent;
}

void refuse_port_open(unsigned count) {
  std::lock_guard<std::recursive_mutex> l(lock());
  table().refuse_port_opens = count;
}

}  // namespace modem_data
