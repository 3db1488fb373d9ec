// Queries of an up call: addresses, MTU, device name, technology, end
// reasons and counters; filters, non-IP data and the data transfer
// status. Each holds the data-call mutex and, for a bound call, its link
// slot's mutex inside it; modem requests are made while both are held.
#include <cstring>

#include "dss.h"
#include "ds_utils.h"
#include "msg.h"
#include "netmgr.h"

extern "C" netmgr_slot *dss_slot_of(dss_hndl h);

namespace {

#define DSS_LOG(level, ...) MSG_SPRINTF(MSG_SSID_DFLT, level, __VA_ARGS__)

netmgr_global_t &G() { return *netmgr_global(); }

bool bound(const netmgr_slot *s) { return s && s->link < NETMGR_LINKS && s->link_rec != nullptr; }
bool connected(const netmgr_link *r, int f) { return r->fstate[f] == NETMGR_FS_CONNECTED; }
bool ip_connected(const netmgr_link *r) { return connected(r, NETMGR_FAM_V4) || connected(r, NETMGR_FAM_V6); }
bool uses(uint32_t F, int f) {
  return f == NETMGR_FAM_V4 ? (F == 4 || F == 10) : f == NETMGR_FAM_V6 ? (F == 6 || F == 10) : F == 2;
}

// A bound call's slot with its link mutex held; refuses (null) as the
// query needs: connected over IP, or over non-IP too.
struct Bound {
  netmgr_slot *s = nullptr;
  zelt_mutex_t *link_mutex = nullptr;
  Bound(dss_hndl h, bool need_connected, bool nonip_counts) {
    netmgr_slot *slot = dss_slot_of(h);
    if (!bound(slot)) return;
    netmgr_link *r = slot->link_rec;
    if (need_connected && !ip_connected(r) && !(nonip_counts && connected(r, NETMGR_FAM_NIPD))) return;
    s = slot;
    link_mutex = &G().links[slot->link].mutex;
    zelt_pimutex_lock(link_mutex);
  }
  ~Bound() {
    if (link_mutex) zelt_pimutex_unlock(link_mutex);
  }
  netmgr_link *rec() const { return s->link_rec; }
  netmgr_call *call() const { return s->call; }
};

// The one client a request of the link goes to.
bxp_client_handle chosen_client(const netmgr_link *r, bool nonip_counts) {
  if (connected(r, NETMGR_FAM_V4)) return r->wds[NETMGR_FAM_V4];
  if (connected(r, NETMGR_FAM_V6)) return r->wds[NETMGR_FAM_V6];
  if (nonip_counts && connected(r, NETMGR_FAM_NIPD)) return r->wds[NETMGR_FAM_NIPD];
  return 0;
}

void add(dss_data_pkt_stats_t &to, const dss_data_pkt_stats_t &v) {
  to.pkts_tx += v.pkts_tx;
  to.pkts_rx += v.pkts_rx;
  to.bytes_tx += v.bytes_tx;
  to.bytes_rx += v.bytes_rx;
  to.pkts_dropped_tx += v.pkts_dropped_tx;
  to.pkts_dropped_rx += v.pkts_dropped_rx;
}

dss_data_pkt_stats_t from_modem(bxp_client_handle c) {
  dss_data_pkt_stats_t r{};
  wds_pkt_counters_v01 m{};
  if (c == 0 || netmgr_wds_get_pkt_stats(c, &m) != 0) return r;  // logged; counts as zero
  r.pkts_tx = m.tx_ok_count;
  r.pkts_rx = m.rx_ok_count;
  r.bytes_tx = m.tx_ok_bytes_count;
  r.bytes_rx = m.rx_ok_bytes_count;
  r.pkts_dropped_tx = m.tx_dropped_count;
  r.pkts_dropped_rx = m.rx_dropped_count;
  return r;
}

int bearer_ex(const wds_data_bearer_tech_ex_v01 &t) {
  if (t.technology != 0) return 0;
  const uint64_t so = t.so_mask;
  switch (t.rat_value) {
    case 1:
      if (so & 0x8) return 15;
      if (so & 0x10) return 16;
      if (so & 0x20) return 18;
      if ((so & 0x40) || ((so & 0x4) && (so & 0x2))) return 17;
      if (so & 0x4) return 12;
      if (so & 0x2) return 11;
      return 9;
    case 2:
      if (so & 0x100) return 13;
      if (so & 0x80) return 10;
      if (so & 0x200) return 20;
      return 0;
    case 3: return 14;
    case 4: return 19;
    case 5: return 21;
    default: return 0;
  }
}

int bearer_basic(const wds_data_bearer_tech_v01 &t) {
  if (t.current_nw != 2) return 0;
  static const struct { uint32_t bits; int code; } kMap[] = {{0x1, 9},  {0x2, 10},  {0x4, 11},  {0x8, 12},  {0x10, 13},
                                                             {0x20, 14}, {0x40, 15}, {0x80, 16}, {0x100, 18}, {0x200, 19}};
  for (const auto &m : kMap)
    if (t.rat_mask == m.bits) return m.code;
  return 0;
}

}  // namespace

extern "C" {

int dss_get_pkt_stats(dss_hndl h, dss_data_pkt_stats_t *out) {
  if (h == 0 || out == nullptr) return -2;
  zelt_pimutex_guard g(netmgr_mutex());
  netmgr_slot *s = dss_slot_of(h);
  if (s == nullptr) return -1;
  *out = {};
  netmgr_call *c = s->call;
  if (s->link != NETMGR_UNBOUND) {
    Bound b(h, true, false);
    if (!b.s) return -1;
    for (int f = 0; f < 2; f++) {
      if (!uses(c->family, f)) continue;
      add(*out, from_modem(b.rec()->wds[f]));
      dss_data_pkt_stats_t saved[2] = {};
      if (netmgr_apn_stats(c->params.apn_name, 1, s->link, &saved[0], &saved[1], nullptr) == 0) add(*out, saved[f]);
    }
    return 0;
  }
  dss_data_pkt_stats_t saved[2] = {};
  uint32_t entry_link = NETMGR_UNBOUND;
  if (netmgr_apn_stats(c->params.apn_name, 0, 0, &saved[0], &saved[1], &entry_link) != 0) return -1;
  if (entry_link < NETMGR_LINKS) {
    for (int f = 0; f < 2; f++)
      for (const netmgr_slot &o : G().slots)
        if (o.in_use && o.link == entry_link && o.link_rec && o.call && uses(o.call->family, f)) {
          add(*out, from_modem(o.link_rec->wds[f]));
          break;
        }
  }
  for (int f = 0; f < 2; f++)
    if (uses(c->family, f)) add(*out, saved[f]);
  return 0;
}

int dss_reset_pkt_stats(dss_hndl h) {
  if (h == 0) return -2;
  zelt_pimutex_guard g(netmgr_mutex());
  Bound b(h, true, false);
  if (!b.s) return -1;
  for (int f = 0; f < 2; f++) {
    if (!uses(b.call()->family, f)) continue;
    if (netmgr_wds_reset_pkt_stats(b.rec()->wds[f]) != 0) return -1;
    netmgr_apn_stats_reset(b.call()->params.apn_name, f);
  }
  return 0;
}

int dss_get_call_end_reason(dss_hndl h, dss_ce_reason_t *r, int family) {
  if (h == 0 || r == nullptr) return -2;
  zelt_pimutex_guard g(netmgr_mutex());
  netmgr_slot *s = dss_slot_of(h);
  if (s == nullptr || family < 0 || family > 2) return -1;
  const netmgr_end_reason &e = s->call->end_reason[family == 2 ? 0 : family];
  r->reason_type = e.type;
  r->reason_code = e.code;
  return 0;
}

int dss_get_call_tech(dss_hndl h, uint8_t *tech) {
  if (h == 0 || tech == nullptr) return -2;
  zelt_pimutex_guard g(netmgr_mutex());
  Bound b(h, true, false);
  if (!b.s) return -1;
  const uint32_t t = b.rec()->tech;
  *tech = t == 0xFFFF8001u ? 1 : t == 0xFFFF8004u ? 2 : 0;
  return 0;
}

int dss_get_current_data_bearer_tech(dss_hndl h, uint8_t *tech) {
  if (h == 0 || tech == nullptr) return -2;
  zelt_pimutex_guard g(netmgr_mutex());
  Bound b(h, true, false);
  if (!b.s) return -1;
  const bxp_client_handle c = chosen_client(b.rec(), false);
  wds_data_bearer_tech_ex_v01 ex{};
  wds_data_bearer_tech_v01 basic{};
  if (netmgr_wds_query_tech(c, 1, &ex, &basic) == 0) *tech = (uint8_t)bearer_ex(ex);
  else if (netmgr_wds_query_tech(c, 0, &ex, &basic) == 0) *tech = (uint8_t)bearer_basic(basic);
  else return -1;
  return 0;
}

int dss_get_device_name(dss_hndl h, char *buf, uint32_t size) {
  if (h == 0 || buf == nullptr) return -2;
  if (size < DSS_DEVICE_NAME_MIN) return -1;
  zelt_pimutex_guard g(netmgr_mutex());
  Bound b(h, false, false);
  if (!b.s) return -1;
  std::memset(buf, 0, size);
  std::strncpy(buf, b.rec()->data_dev, size - 1);
  return 0;
}

int dss_get_port_name(dss_hndl h, char *buf, uint32_t size) { return dss_get_device_name(h, buf, size); }

int dss_get_ip_addr_count(dss_hndl h, uint32_t *count) {
  if (h == 0 || count == nullptr) return -2;
  zelt_pimutex_guard g(netmgr_mutex());
  Bound b(h, true, false);
  if (!b.s) return -1;
  *count = 0;
  for (int f = 0; f < 2; f++)
    if (uses(b.call()->family, f) && b.rec()->addr[f].iface_addr_valid) (*count)++;
  return 0;
}

int dss_get_ip_addr(dss_hndl h, dss_addr_info_t *info, int count) {
  if (h == 0 || info == nullptr) return -2;
  if (count <= 0) return -1;
  zelt_pimutex_guard g(netmgr_mutex());
  Bound b(h, true, false);
  if (!b.s) return -1;
  std::memset(info, 0, sizeof *info * (size_t)count);
  int n = 0;
  for (int f = 0; f < 2 && n < count; f++)
    if (uses(b.call()->family, f) && b.rec()->addr[f].iface_addr_valid) info[n++] = b.rec()->addr[f];
  return n ? 0 : -1;
}

int dss_get_ip_addr_by_family(dss_hndl h, dss_addr_info_t *info, int family) {
  if (h == 0 || info == nullptr) return -2;
  if (family != 4 && family != 6) return -1;
  zelt_pimutex_guard g(netmgr_mutex());
  Bound b(h, true, false);
  if (!b.s) return -1;
  const dss_addr_info_t &a = b.rec()->addr[family == 4 ? 0 : 1];
  if (!a.iface_addr_valid) return -1;
  *info = a;
  return 0;
}

int dss_get_link_mtu(dss_hndl h, uint32_t *mtu) {
  if (h == 0 || mtu == nullptr) return -2;
  zelt_pimutex_guard g(netmgr_mutex());
  Bound b(h, true, true);
  if (!b.s) return -1;
  const netmgr_link *r = b.rec();
  const bool v4 = connected(r, 0), v6 = connected(r, 1), nip = connected(r, 2);
  uint32_t m = 0;
  switch (b.call()->family) {
    case 4: if (v4) m = r->mtu[0]; break;
    case 6: if (v6) m = r->mtu[1]; break;
    case 2: if (nip) m = r->mtu[2]; break;
    case 10:
      if (v4 && v6) m = r->mtu[0] < r->mtu[1] ? r->mtu[0] : r->mtu[1];
      else if (v4) m = r->mtu[0];
      else if (v6) m = r->mtu[1];
      break;
    default: break;
  }
  if (m == 0) return -1;
  *mtu = m;
  return 0;
}

int dss_get_link_mtu_by_family(dss_hndl h, int family, uint32_t *mtu) {
  if (h == 0 || mtu == nullptr) return -2;
  if (family < 0 || family > 2) return -1;
  zelt_pimutex_guard g(netmgr_mutex());
  Bound b(h, false, false);
  if (!b.s || !connected(b.rec(), family) || b.rec()->mtu[family] == 0) return -1;
  *mtu = b.rec()->mtu[family];
  return 0;
}

int dss_add_filters(dss_hndl h, const dss_filter_input_t *in, dss_filter_output_t *out) {
  if (h == 0 || in == nullptr || out == nullptr) return -2;
  if (in->count > DSS_FILTERS_MAX) return -1;
  zelt_pimutex_guard g(netmgr_mutex());
  Bound b(h, true, false);
  if (!b.s) return -1;
  std::memset(out, 0, sizeof *out);
  const uint32_t F = b.call()->family;
  for (uint32_t i = 0; i < in->count; i++) {
    const uint8_t *rule = in->rules[i];
    bxp_client_handle c = 0;
    if (uses(F, 0) && rule[0] == 4) c = b.rec()->dfs[0];
    else if (uses(F, 1) && rule[0] == 6) c = b.rec()->dfs[1];
    if (c == 0) continue;
    uint32_t handle = 0, error = 0;
    if (netmgr_filter_add(c, rule, &handle, &error) == 0) {
      out->handles[i] = handle;
      out->num_handles++;
      out->success = 1;
    } else {
      std::memcpy(out->failures[i], &i, 4);
      std::memcpy(out->failures[i] + 4, &error, 4);
      out->num_failures++;
      out->failure = 1;
    }
  }
  return out->num_handles ? 0 : -1;
}

int dss_remove_filters(dss_hndl h, const dss_filter_remove_t *in) {
  if (h == 0 || in == nullptr) return -2;
  if (in->count > DSS_FILTERS_MAX) return -1;
  zelt_pimutex_guard g(netmgr_mutex());
  Bound b(h, true, false);
  if (!b.s) return -1;
  for (uint32_t i = 0; i < in->count; i++)
    if (netmgr_filter_remove(b.rec()->dfs[0], in->handles[i]) != 0 &&
        netmgr_filter_remove(b.rec()->dfs[1], in->handles[i]) != 0)
      return -1;
  return 0;
}

int dss_send_nipd_data(dss_hndl h, const void *data, uint32_t len, int flag) {
  if (h == 0 || data == nullptr) return -2;
  if (len > DSS_NIPD_MAX) return -1;
  zelt_pimutex_guard g(netmgr_mutex());
  Bound b(h, false, false);
  if (!b.s || !connected(b.rec(), NETMGR_FAM_NIPD) || b.rec()->nipd == 0 ||
      (b.rec()->nipd_max && len > b.rec()->nipd_max))
    return -1;
  // A block sent without a flag of its own takes the release assistance
  // set for it, once.
  const int f = flag ? flag : b.call()->nipd_rai;
  b.call()->nipd_rai = 0;
  const int rc = netmgr_nipd_send(b.rec()->nipd, data, len, f);
  return rc == -2 ? -20027 : rc;
}

int dss_set_nipd_rai(dss_hndl h, int value) {
  if (h == 0) return -2;
  if (value < 0 || value > 2) return -1;
  zelt_pimutex_guard g(netmgr_mutex());
  netmgr_slot *s = dss_slot_of(h);
  if (s == nullptr) return -1;
  s->call->nipd_rai = (uint8_t)value;
  return 0;
}

int dss_set_data_transfer_status(dss_hndl h, int status) {
  if (h == 0) return -2;
  if (status < 0 || status > 2) {
    DSS_LOG(MSG_LEGACY_ERROR, "dss: transfer status %d refused", status);
    return -2;
  }
  zelt_pimutex_guard g(netmgr_mutex());
  Bound b(h, true, true);
  if (!b.s) return -1;
  return netmgr_wds_set_transfer_status(chosen_client(b.rec(), true), status, 0, 0);
}

int dss_set_data_transfer_status_list(dss_hndl h, const dss_transfer_option_t *e, uint32_t count) {
  if (h == 0 || e == nullptr) return -2;
  bool have_status = false, have_byte = false;
  int64_t status = 0;
  uint8_t byte = 0;
  for (uint32_t i = 0; i < count; i++) {
    if (e[i].kind == 1) {
      if (e[i].value < 0 || e[i].value >= 3) return -2;
      have_status = true;
      status = e[i].value;
    } else if (e[i].kind == 2) {
      if (e[i].value < 0 || e[i].value > 255 || count < 2) return -2;
      have_byte = true;
      byte = (uint8_t)e[i].value;
    } else {
      DSS_LOG(MSG_LEGACY_LOW, "dss: transfer option kind %u skipped", (unsigned)e[i].kind);
    }
  }
  if (!have_status) return -2;
  zelt_pimutex_guard g(netmgr_mutex());
  Bound b(h, true, true);
  if (!b.s) return -1;
  return netmgr_wds_set_transfer_status(chosen_client(b.rec(), true), status, have_byte, byte);
}

}  // extern "C"
