// The modem's wireless data service and its calls (contract in
// modem/modem_data.h). Handlers run on the router thread with the service
// registry's lock held and take the state record's lock for the call
// table; what must follow an answer (the connected status after a start's
// answer, the last counter report and the disconnected status after a
// stop's) goes to the services' worker thread, which builds the
// indications under the record's lock and sends them after releasing it.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "modem/modem_bxp.h"
#include "modem/modem_control.h"
#include "modem/modem_data.h"
#include "modem/modem_net.h"
#include "modem_data_internal.h"
#include "modem_internal.h"
#include "modem_state.h"
#include "ds_services_v01.h"
#include "wds_service_v01.h"
#include "wds_profile_v01.h"

namespace modem_data_internal {

CallTable &table() {
  static CallTable *t = new CallTable;  // lives for the process, as the record does
  return *t;
}

std::string ip4_text(uint32_t host) {
  char b[16];
  std::snprintf(b, sizeof b, "%u.%u.%u.%u", host >> 24, (host >> 16) & 0xFF, (host >> 8) & 0xFF, host & 0xFF);
  return b;
}

// The compressed text form (the longest run of two or more zero groups as
// "::"). The stand-in keeps its own text helpers: the image it runs beside
// has address-text functions of the same C names.
std::string ip6_text(const uint8_t a[16]) {
  uint16_t g[8];
  for (int i = 0; i < 8; i++) g[i] = (uint16_t)(a[2 * i] << 8 | a[2 * i + 1]);
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && g[j] == 0) j++;
    if (j - i > best_len && j - i >= 2) best = i, best_len = j - i;
    i = j == i ? i + 1 : j;
  }
  std::string out;
  char b[8];
  for (int i = 0; i < 8; i++) {
    if (i == best) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ":";
    std::snprintf(b, sizeof b, "%x", g[i]);
    out += b;
  }
  return out;
}

bool ip4_parse(const std::string &s, uint32_t &out) {
  unsigned p[4];
  char end;
  if (std::sscanf(s.c_str(), "%u.%u.%u.%u%c", &p[0], &p[1], &p[2], &p[3], &end) != 4) return false;
  for (unsigned v : p)
    if (v > 255) return false;
  out = p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3];
  return true;
}

bool ip6_parse(const std::string &s, uint8_t out[16]) {
  uint16_t head[8], tail[8];
  int nh = 0, nt = 0;
  bool gap = false;
  size_t i = 0;
  if (s.compare(0, 2, "::") == 0) gap = true, i = 2;
  while (i < s.size()) {
    size_t j = i;
    unsigned v = 0;
    while (j < s.size() && std::isxdigit((unsigned char)s[j]) && j - i < 4)
      v = v * 16 + (unsigned)std::stoi(std::string(1, s[j++]), nullptr, 16);
    if (j == i || nh + nt >= 8) return false;
    (gap ? tail[nt++] : head[nh++]) = (uint16_t)v;
    if (j == s.size()) break;
    if (s[j] != ':') return false;
    if (j + 1 < s.size() && s[j + 1] == ':') {
      if (gap) return false;
      gap = true;
      j++;
    }
    i = j + 1;
  }
  if (!gap && nh != 8) return false;
  if (gap && nh + nt > 7) return false;
  uint16_t g[8] = {};
  for (int k = 0; k < nh; k++) g[k] = head[k];
  for (int k = 0; k < nt; k++) g[8 - nt + k] = tail[k];
  for (int k = 0; k < 8; k++) out[2 * k] = (uint8_t)(g[k] >> 8), out[2 * k + 1] = (uint8_t)g[k];
  return true;
}

void note_client(uint32_t node, uint32_t port) {
  std::lock_guard<std::recursive_mutex> l(modem_state::record().m);
  table().live.insert({node, port});
}

}  // namespace modem_data_internal

namespace {

using namespace modem_data_internal;
using modem_data::Family;

constexpr uint32_t kErrInvalidHandle = 15;
constexpr uint32_t kErrCallFailed = 14;
constexpr uint32_t kErrNoEffect = WDS_ERR_NO_EFFECT_V01;
// Verbose end reasons the modem gives itself: {type, reason}.
constexpr uint32_t kReasonTypeInternal = 3;
constexpr uint32_t kReasonNoLink = 2004;     // every link holds another APN
constexpr uint32_t kReasonClientEnd = 2000;  // the last client stopped
constexpr uint32_t kReasonTypeNetwork = 6;
constexpr uint32_t kReasonRegularDeactivation = 36;
constexpr uint32_t kTech3gpp = 0xFFFF8001u;
constexpr uint32_t kCounterPacketBytes = 100;  // what "modem call traffic" counts a packet as
constexpr int kMaxCid = 15;

modem_state::Record &rec() { return modem_state::record(); }

Client current() {
  uint32_t node = 0, port = 0;
  modem_bxp_current_client(&node, &port);
  return {node, port};
}

Family family_of(const wds_start_network_interface_req_msg_v01 &q) {
  if ((q.ext_technology_preference_valid && q.ext_technology_preference == WDS_EXT_TECH_NON_IP_V01) ||
      (q.ip_family_preference_valid && q.ip_family_preference == WDS_IP_FAMILY_NON_IP_V01))
    return modem_data::kNonIp;
  if (q.ip_family_preference_valid && q.ip_family_preference == WDS_IP_FAMILY_IPV6_V01) return modem_data::kV6;
  return modem_data::kV4;
}

const char *pdp_type(Family f) { return f == modem_data::kV6 ? "IPV6" : f == modem_data::kNonIp ? "Non-IP" : "IP"; }

// The PDP context of the APN in the state record (made when missing): its
// cid, or 0 when every cid is taken.
int pdp_of(modem_state::Record &st, const std::string &apn, Family f) {
  for (auto &kv : st.pdp)
    if (kv.second.apn == apn) return kv.first;
  for (int cid = 1; cid <= kMaxCid; cid++)
    if (!st.pdp.count(cid)) {
      st.pdp[cid].apn = apn;
      st.pdp[cid].type = pdp_type(f);
      return cid;
    }
  return 0;
}

bool link_taken(const CallTable &t, int link) {
  for (const auto &kv : t.calls)
    if (kv.second.link == link) return true;
  return false;
}

// The link for a new call of the APN: its pinned link when free, else the
// first free one with a host side on the packet bridge, else the first
// free one; 0 when all four are taken.
int choose_link(const CallTable &t, const std::string &apn) {
  auto pin = t.pins.find(apn);
  if (pin != t.pins.end() && !link_taken(t, pin->second)) return pin->second;
  modem_net::AddressPlan p;
  for (int l = 1; l <= modem_data::kLinks; l++)
    if (!link_taken(t, l) && !modem_net::link_claimed(l - 1) && modem_net::link_plan(l - 1, p)) return l;
  for (int l = 1; l <= modem_data::kLinks; l++)
    if (!link_taken(t, l) && !modem_net::link_claimed(l - 1)) return l;
  return 0;
}

void default_addresses(Call &c) {
  const uint32_t n = (uint32_t)c.cid & 0xFF;
  c.v4 = 0x0A400002u | (n << 8);
  c.v4_gw = 0x0A400001u | (n << 8);
  c.v4_mask = 0xFFFFFFFCu;
  c.v4_dns[0] = 0x0A40FF35u;
  c.v4_dns[1] = 0x0A40FF36u;
  c.mtu = modem_data::kMtu;
  modem_net::AddressPlan p;
  if (modem_net::link_plan(c.link - 1, p) && p.address) {
    c.v4 = p.address;
    c.v4_gw = p.gateway;
    c.v4_mask = p.netmask;
    // A host side of a /24 or wider serves DNS at .3 of its net (the
    // user-mode NAT does); a point-to-point link names its gateway.
    const bool wide = p.netmask <= 0xFFFFFF00u;
    c.v4_dns[0] = wide ? (p.address & p.netmask) | 3 : p.gateway;
    c.v4_dns[1] = wide ? p.gateway : 0x0A40FF35u;
    if (p.mtu) c.mtu = p.mtu;
  }
  const uint8_t base[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, (uint8_t)n, 0, 0, 0, 0, 0, 0, 0, 2};
  std::memcpy(c.v6, base, 16);
  std::memcpy(c.v6_gw, base, 16);
  c.v6_gw[15] = 1;
  c.v6_prefix = 64;
  const uint8_t dns[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x53};
  std::memcpy(c.v6_dns[0], dns, 16);
  std::memcpy(c.v6_dns[1], dns, 16);
  c.v6_dns[1][15] = 0x54;
  // A host side with IPv6 (the TUN's 2001:db8:n::1/64) gives the link's
  // own address and gateway.
  static const uint8_t kNone[16] = {};
  if (modem_net::link_plan(c.link - 1, p) && std::memcmp(p.address6, kNone, 16) != 0) {
    std::memcpy(c.v6, p.address6, 16);
    std::memcpy(c.v6_gw, p.gateway6, 16);
  }
}

// What the profile gives the APN's calls comes over the defaults (record
// lock held; the call's context is the APN's).
void profile_addresses(Call &c) {
  auto it = rec().pdp.find(c.cid);
  if (it == rec().pdp.end() || it->second.apn != c.apn) return;
  const modem_state::CallPlan &pl = it->second.plan;
  if (pl.v4) c.v4 = pl.v4_addr, c.v4_mask = pl.v4_mask;
  if (pl.gw) c.v4_gw = pl.v4_gw;
  if (pl.dns_count) c.v4_dns[0] = pl.dns[0], c.v4_dns[1] = pl.dns[1];
  if (pl.v6) {
    std::memcpy(c.v6, pl.v6_addr, 16);
    c.v6_prefix = pl.v6_prefix;
  }
  if (pl.gw6) std::memcpy(c.v6_gw, pl.v6_gw, 16);
  if (pl.dns6_count) std::memcpy(c.v6_dns, pl.dns6, sizeof c.v6_dns);
  if (pl.mtu) c.mtu = pl.mtu;
}

// What the packet bridge counted on the call's link so far.
Counters link_counters(int link) {
  const modem_net::Stats s = modem_net::stats(link - 1);
  return {s.tx_packets, s.rx_packets, s.tx_bytes, s.rx_bytes, s.tx_drops, s.rx_drops};
}

// The family the data path's counters belong to: IPv4 when it is up.
bool counts_link(const Call &c, Family f) {
  return f == modem_data::kV4 || (f == modem_data::kV6 && !c.fam[modem_data::kV4].up);
}

Counters counters(const Call &c, Family f) {
  Counters r = c.fam[f].added;
  if (counts_link(c, f)) {
    const Counters now = link_counters(c.link), &b = c.fam[f].base;
    r.tx_pkts += now.tx_pkts - b.tx_pkts;
    r.rx_pkts += now.rx_pkts - b.rx_pkts;
    r.tx_bytes += now.tx_bytes - b.tx_bytes;
    r.rx_bytes += now.rx_bytes - b.rx_bytes;
    r.tx_drops += now.tx_drops - b.tx_drops;
    r.rx_drops += now.rx_drops - b.rx_drops;
  }
  return r;
}

void fill_counters(wds_pkt_counters_v01 &o, const Counters &c) {
  o.tx_ok_count_valid = o.rx_ok_count_valid = o.tx_ok_bytes_count_valid = o.rx_ok_bytes_count_valid = 1;
  o.tx_dropped_count_valid = o.rx_dropped_count_valid = 1;
  o.tx_ok_count = (uint32_t)c.tx_pkts;
  o.rx_ok_count = (uint32_t)c.rx_pkts;
  o.tx_ok_bytes_count = c.tx_bytes;
  o.rx_ok_bytes_count = c.rx_bytes;
  o.tx_dropped_count = (uint32_t)c.tx_drops;
  o.rx_dropped_count = (uint32_t)c.rx_drops;
}

// The connected status of a family, with every runtime setting.
wds_pkt_srvc_status_ind_msg_v01 connected_status(const Call &c, Family f, bool reconfigure) {
  wds_pkt_srvc_status_ind_msg_v01 s{};
  s.status = {WDS_CONNECTION_STATUS_CONNECTED_V01, (uint8_t)(reconfigure ? 1 : 0)};
  s.tech_name_valid = 1;
  s.tech_name = kTech3gpp;
  s.mask_valid = 1;
  s.mask = WDS_MASK_MTU_V01 | WDS_MASK_IP_FAMILY_V01;
  s.mtu_valid = 1;
  s.mtu = c.mtu;
  s.ip_family_valid = 1;
  s.ip_family = f == modem_data::kV6 ? 6 : 4;
  if (f == modem_data::kNonIp) return s;
  s.mask |= WDS_MASK_DNS_V01 | WDS_MASK_IP_ADDR_V01 | WDS_MASK_GATEWAY_V01;
  if (f == modem_data::kV4) {
    s.ipv4_address_valid = s.ipv4_gateway_valid = s.ipv4_subnet_mask_valid = 1;
    s.ipv4_address = c.v4;
    s.ipv4_gateway = c.v4_gw;
    s.ipv4_subnet_mask = c.v4_mask;
    s.primary_dns_ipv4_valid = 1;
    s.primary_dns_ipv4 = c.v4_dns[0];
    s.secondary_dns_ipv4_valid = c.v4_dns[1] != 0;
    s.secondary_dns_ipv4 = c.v4_dns[1];
  } else {
    s.ipv6_address_valid = s.ipv6_gateway_valid = 1;
    std::memcpy(s.ipv6_address.addr, c.v6, 16);
    s.ipv6_address.prefix_len = c.v6_prefix;
    std::memcpy(s.ipv6_gateway.addr, c.v6_gw, 16);
    s.ipv6_gateway.prefix_len = c.v6_prefix;
    s.primary_dns_ipv6_valid = 1;
    std::memcpy(s.primary_dns_ipv6, c.v6_dns[0], 16);
    static const uint8_t kZero[16] = {};
    s.secondary_dns_ipv6_valid = std::memcmp(c.v6_dns[1], kZero, 16) != 0;
    std::memcpy(s.secondary_dns_ipv6, c.v6_dns[1], 16);
  }
  return s;
}

struct Ind {
  Client to;
  bool report;
  wds_event_report_ind_msg_v01 counters;
  wds_pkt_srvc_status_ind_msg_v01 status;
};

void send(const std::vector<Ind> &v) {
  for (const Ind &i : v) {
    if (i.report) modem_bxp_send_ind_to(WDS_SERVICE_ID_V01, i.to.first, i.to.second, WDS_EVENT_REPORT_IND_V01, &i.counters);
    modem_bxp_send_ind_to(WDS_SERVICE_ID_V01, i.to.first, i.to.second, WDS_PKT_SRVC_STATUS_IND_V01, &i.status);
  }
}

// Takes a family down (record lock held): a last counter report and the
// disconnected status for each client in `tell`; the PDP context goes
// inactive and the call away with its last family.
void family_down(CallTable &t, const std::string &apn, Family f, uint32_t type, uint32_t reason,
                 const std::vector<Client> &tell, std::vector<Ind> &out) {
  auto it = t.calls.find(apn);
  if (it == t.calls.end()) return;
  Call &c = it->second;
  Ind ind{};
  ind.report = true;
  fill_counters(ind.counters.c, counters(c, f));
  ind.status.status = {WDS_CONNECTION_STATUS_DISCONNECTED_V01, 0};
  ind.status.verbose_call_end_reason_valid = 1;
  ind.status.verbose_call_end_reason = {type, (uint16_t)reason};
  ind.status.ip_family_valid = 1;
  ind.status.ip_family = f == modem_data::kV6 ? 6 : 4;
  for (const Client &cl : tell) {
    ind.to = cl;
    out.push_back(ind);
  }
  c.fam[f] = Fam{};
  if (!c.fam[0].up && !c.fam[1].up && !c.fam[2].up) {
    modem_state::Record &st = rec();
    auto p = st.pdp.find(c.cid);
    if (p != st.pdp.end()) {
      p->second.active = false;
      p->second.address.clear();
    }
    t.calls.erase(it);
  }
}

std::vector<Client> clients_of(const Fam &fm) {
  std::vector<Client> v;
  for (const Share &s : fm.shares) v.push_back(s.client);
  return v;
}

// ---- handlers -----------------------------------------------------------------

int32_t start(void *, uint16_t, const void *req_v, void *resp_v) {
  const auto *q = static_cast<const wds_start_network_interface_req_msg_v01 *>(req_v);
  auto *r = static_cast<wds_start_network_interface_resp_msg_v01 *>(resp_v);
  std::memset(r, 0, sizeof *r);
  const Client who = current();
  note_client(who.first, who.second);
  const Family f = family_of(*q);
  const std::string apn = q->apn_name_valid ? q->apn_name : "";
  modem_state::Record &st = rec();
  std::lock_guard<std::recursive_mutex> l(st.m);
  CallTable &t = table();
  t.start_requests++;
  auto refuse = [&](uint32_t type, uint32_t reason) {
    r->resp = {1, kErrCallFailed};
    r->verbose_call_end_reason_valid = 1;
    r->verbose_call_end_reason = {type, (uint16_t)reason};
    return 0;
  };
  bool accepted_anyway = false;
  if (auto rf = t.refusals.find(apn); rf != t.refusals.end()) {
    if (rf->second.second != WDS_VCER_ACCEPTED_V01) return refuse(rf->second.first, rf->second.second);
    accepted_anyway = true;
  }
  auto it = t.calls.find(apn);
  if (it == t.calls.end()) {
    const int link = choose_link(t, apn);
    const int cid = link ? pdp_of(st, apn, f) : 0;
    if (!cid) return refuse(kReasonTypeInternal, kReasonNoLink);
    Call c;
    c.apn = apn;
    c.link = link;
    c.cid = cid;
    default_addresses(c);
    profile_addresses(c);
    it = t.calls.emplace(apn, c).first;
  }
  Call &c = it->second;
  Fam &fm = c.fam[f];
  const uint32_t handle = t.next_handle++;
  if (t.next_handle == 0) t.next_handle = 1;
  const bool first = !fm.up;
  fm.shares.push_back({who, handle});
  if (first) {
    fm.up = true;
    fm.base = link_counters(c.link);
    st.pdp[c.cid].active = true;
    if (f == modem_data::kV4) st.pdp[c.cid].address = ip4_text(c.v4);
    const std::string key = apn;
    modem_internal::defer([key, f, who] {
      wds_pkt_srvc_status_ind_msg_v01 s;
      {
        std::lock_guard<std::recursive_mutex> g(rec().m);
        auto ct = table().calls.find(key);
        if (ct == table().calls.end() || !ct->second.fam[f].up) return;
        s = connected_status(ct->second, f, false);
      }
      modem_bxp_send_ind_to(WDS_SERVICE_ID_V01, who.first, who.second, WDS_PKT_SRVC_STATUS_IND_V01, &s);
    });
  }
  r->pkt_data_handle = handle;
  r->mux_id_valid = 1;
  r->mux_id = (uint8_t)c.link;
  if (accepted_anyway) {
    r->resp = {1, kErrCallFailed};
    r->verbose_call_end_reason_valid = 1;
    r->verbose_call_end_reason = {t.refusals[apn].first, (uint16_t)WDS_VCER_ACCEPTED_V01};
  }
  return 0;
}

// The family and call of a share's handle (record lock held); false when
// no share has it.
bool find_handle(CallTable &t, uint32_t handle, std::string &apn, Family &f) {
  for (auto &kv : t.calls)
    for (int i = 0; i < 3; i++)
      for (const Share &s : kv.second.fam[i].shares)
        if (s.handle == handle) {
          apn = kv.first;
          f = (Family)i;
          return true;
        }
  return false;
}

int32_t stop(void *, uint16_t, const void *req_v, void *resp_v) {
  const auto *q = static_cast<const wds_stop_network_interface_req_msg_v01 *>(req_v);
  auto *r = static_cast<wds_result_resp_msg_v01 *>(resp_v);
  std::memset(r, 0, sizeof *r);
  const Client who = current();
  note_client(who.first, who.second);
  std::lock_guard<std::recursive_mutex> l(rec().m);
  CallTable &t = table();
  std::string apn;
  Family f;
  if (!find_handle(t, q->pkt_data_handle, apn, f)) {
    r->resp = {1, kErrInvalidHandle};
    return 0;
  }
  Fam &fm = t.calls[apn].fam[f];
  Client owner = who;
  fm.shares.erase(std::remove_if(fm.shares.begin(), fm.shares.end(),
                                 [&](const Share &s) {
                                   if (s.handle != q->pkt_data_handle) return false;
                                   owner = s.client;
                                   return true;
                                 }),
                  fm.shares.end());
  if (!fm.shares.empty()) return 0;
  modem_internal::defer([apn, f, owner] {
    std::vector<Ind> out;
    {
      std::lock_guard<std::recursive_mutex> g(rec().m);
      auto ct = table().calls.find(apn);
      if (ct == table().calls.end() || !ct->second.fam[f].up || !ct->second.fam[f].shares.empty()) return;
      family_down(table(), apn, f, kReasonTypeInternal, kReasonClientEnd, {owner}, out);
    }
    send(out);
  });
  return 0;
}

int32_t abort_start(void *, uint16_t, const void *, void *resp_v) {
  // Starts are answered at once: there is never one left to abort.
  auto *r = static_cast<wds_result_resp_msg_v01 *>(resp_v);
  std::memset(r, 0, sizeof *r);
  r->resp = {1, kErrNoEffect};
  return 0;
}

int32_t bind(void *, uint16_t, const void *req_v, void *resp_v) {
  const auto *q = static_cast<const wds_bind_mux_data_port_req_msg_v01 *>(req_v);
  std::memset(resp_v, 0, sizeof(wds_result_resp_msg_v01));
  const Client who = current();
  note_client(who.first, who.second);
  std::lock_guard<std::recursive_mutex> l(rec().m);
  if (q->mux_id_valid) table().bound[who] = q->mux_id;
  return 0;
}

int32_t saved_ipv6(void *, uint16_t, const void *, void *resp_v) {
  std::memset(resp_v, 0, sizeof(wds_get_saved_ipv6_context_resp_msg_v01));  // no saved context
  return 0;
}

// The family whose shares hold the asking client, IPv4 first.
bool family_of_client(CallTable &t, const Client &who, Call *&call, Family &f) {
  for (auto &kv : t.calls)
    for (int i = 0; i < 3; i++)
      for (const Share &s : kv.second.fam[i].shares)
        if (s.client == who) {
          call = &kv.second;
          f = (Family)i;
          return true;
        }
  return false;
}

int32_t stats(void *, uint16_t, const void *, void *resp_v) {
  auto *r = static_cast<wds_get_pkt_statistics_resp_msg_v01 *>(resp_v);
  std::memset(r, 0, sizeof *r);
  const Client who = current();
  std::lock_guard<std::recursive_mutex> l(rec().m);
  Call *c = nullptr;
  Family f;
  fill_counters(r->c, family_of_client(table(), who, c, f) ? counters(*c, f) : Counters{});
  return 0;
}

int32_t reset_stats(void *, uint16_t, const void *, void *resp_v) {
  std::memset(resp_v, 0, sizeof(wds_result_resp_msg_v01));
  const Client who = current();
  std::lock_guard<std::recursive_mutex> l(rec().m);
  Call *c = nullptr;
  Family f;
  if (family_of_client(table(), who, c, f)) {
    c->fam[f].added = Counters{};
    c->fam[f].base = link_counters(c->link);
  }
  return 0;
}

int32_t tech_ex(void *, uint16_t, const void *, void *resp_v) {
  auto *r = static_cast<wds_get_data_bearer_tech_ex_resp_msg_v01 *>(resp_v);
  std::memset(r, 0, sizeof *r);
  r->bearer_tech_valid = 1;
  r->bearer_tech = {0, 5, 0};  // 3GPP, LTE
  return 0;
}

int32_t tech(void *, uint16_t, const void *, void *resp_v) {
  auto *r = static_cast<wds_get_data_bearer_tech_resp_msg_v01 *>(resp_v);
  std::memset(r, 0, sizeof *r);
  r->bearer_tech_valid = 1;
  r->bearer_tech = {2, 0x200};  // LTE
  return 0;
}

int32_t transfer_status(void *, uint16_t, const void *, void *resp_v) {
  std::memset(resp_v, 0, sizeof(wds_result_resp_msg_v01));
  return 0;
}

const modem_bxp_msg_handler kHandlers[] = {
    {WDS_ABORT_REQ_V01, abort_start, 0},
    {WDS_START_NETWORK_INTERFACE_REQ_V01, start, 0},
    {WDS_STOP_NETWORK_INTERFACE_REQ_V01, stop, 0},
    {WDS_GET_PKT_STATISTICS_REQ_V01, stats, 0},
    {WDS_GET_DATA_BEARER_TECH_REQ_V01, tech, 0},
    {WDS_RESET_PKT_STATISTICS_REQ_V01, reset_stats, 0},
    {WDS_GET_DATA_BEARER_TECH_EX_REQ_V01, tech_ex, 0},
    {WDS_BIND_MUX_DATA_PORT_REQ_V01, bind, 0},
    {WDS_SET_DATA_TRANSFER_STATUS_REQ_V01, transfer_status, 0},
    {WDS_GET_SAVED_IPV6_CONTEXT_REQ_V01, saved_ipv6, 0},
    {WDS_ADD_PROFILE_SETTINGS_REQ_V01, modem_internal::wds_profile_add, 0},
    {WDS_SET_PROFILE_SETTINGS_REQ_V01, modem_internal::wds_profile_set, 0},
    {WDS_DELETE_PROFILE_SETTINGS_REQ_V01, modem_internal::wds_profile_delete, 0},
    {WDS_GET_PROFILE_LIST_REQ_V01, modem_internal::wds_profile_list, 0},
    {WDS_GET_PROFILE_SETTINGS_REQ_V01, modem_internal::wds_profile_get_settings, 0},
    {WDS_GET_PROFILE_REQ_V01, modem_internal::wds_profile_get, 0},
    {WDS_CREATE_PROFILE_REQ_V01, modem_internal::wds_profile_create, 0},
    {WDS_GET_ATTACH_PARAMS_REQ_V01, modem_internal::wds_profile_attach, 0},
};

// A client of this processor went away: its shares go, and a family left
// without shares goes down (nobody is left to tell).
void client_gone(uint32_t node, uint32_t port) {
  std::lock_guard<std::recursive_mutex> l(rec().m);
  CallTable &t = table();
  const Client who{node, port};
  t.live.erase(who);
  t.bound.erase(who);
  t.nipd_bound.erase(who);
  std::vector<std::pair<std::string, Family>> down;
  for (auto &kv : t.calls)
    for (int i = 0; i < 3; i++) {
      Fam &fm = kv.second.fam[i];
      const size_t before = fm.shares.size();
      fm.shares.erase(std::remove_if(fm.shares.begin(), fm.shares.end(), [&](const Share &s) { return s.client == who; }),
                      fm.shares.end());
      if (fm.up && before && fm.shares.empty()) down.push_back({kv.first, (Family)i});
    }
  std::vector<Ind> none;
  for (const auto &d : down) family_down(t, d.first, d.second, kReasonTypeInternal, kReasonClientEnd, {}, none);
}

}  // namespace

bool modem_data_internal::dialup_plan(int cid, const std::string &apn, int link, Call &out) {
  const CallTable &t = table();
  if (link_taken(t, link) || t.calls.count(apn)) return false;
  out = Call{};
  out.apn = apn;
  out.link = link;
  out.cid = cid;
  default_addresses(out);
  profile_addresses(out);
  return true;
}

namespace modem_internal {

int wds_start() {
  modem_bxp_add_client_gone(client_gone);
  modem_bxp_service s{};
  s.svc = wds_get_service_object_v01();
  s.handlers = kHandlers;
  s.handler_count = sizeof kHandlers / sizeof kHandlers[0];
  return modem_bxp_service_register(&s);
}

}  // namespace modem_internal

// ---- the control side ---------------------------------------------------------

namespace modem_data {

namespace mi = modem_data_internal;

std::string list_json() {
  std::lock_guard<std::recursive_mutex> l(rec().m);
  mi::CallTable &t = mi::table();
  auto q = [](const std::string &s) { return "\"" + s + "\""; };
  std::string calls, links;
  for (const auto &kv : t.calls) {
    const mi::Call &c = kv.second;
    std::string fams, v4, v6;
    static const char *kNames[] = {"v4", "v6", "nonip"};
    unsigned shares = 0;
    for (int i = 0; i < 3; i++)
      if (c.fam[i].up) {
        fams += (fams.empty() ? "" : ",") + q(kNames[i]);
        shares += (unsigned)c.fam[i].shares.size();
      }
    if (c.fam[kV4].up)
      v4 = ",\"v4\":{\"address\":" + q(mi::ip4_text(c.v4)) + ",\"mask\":" + q(mi::ip4_text(c.v4_mask)) +
           ",\"gateway\":" + q(mi::ip4_text(c.v4_gw)) + ",\"dns\":[" + q(mi::ip4_text(c.v4_dns[0])) +
           (c.v4_dns[1] ? "," + q(mi::ip4_text(c.v4_dns[1])) : "") + "]}";
    if (c.fam[kV6].up)
      v6 = ",\"v6\":{\"address\":" + q(mi::ip6_text(c.v6)) + ",\"prefix\":" + std::to_string(c.v6_prefix) +
           ",\"gateway\":" + q(mi::ip6_text(c.v6_gw)) + ",\"dns\":[" + q(mi::ip6_text(c.v6_dns[0])) + "," +
           q(mi::ip6_text(c.v6_dns[1])) + "]}";
    calls += std::string(calls.empty() ? "" : ",") + "{\"apn\":" + q(c.apn) + ",\"link\":" + std::to_string(c.link) +
             ",\"device\":\"rmnet_data" + std::to_string(c.link - 1) + "\",\"cid\":" + std::to_string(c.cid) +
             ",\"families\":[" + fams + "],\"shares\":" + std::to_string(shares) + ",\"mtu\":" + std::to_string(c.mtu) +
             v4 + v6 + "}";
    links += (links.empty() ? "" : ",") + std::to_string(c.link);
  }
  std::string filters;
  for (const auto &f : t.filters)
    filters += std::string(filters.empty() ? "" : ",") + "{\"handle\":" + std::to_string(f.handle) +
               ",\"link\":" + std::to_string(f.link) + ",\"ip\":" + std::to_string(f.ip) +
               ",\"proto\":" + std::to_string(f.proto) + ",\"start\":" + std::to_string(f.start) +
               ",\"count\":" + std::to_string(f.count) + "}";
  return "\"calls\":[" + calls + "],\"links\":[" + links + "],\"start_requests\":" + std::to_string(t.start_requests) +
         ",\"live_clients\":" + std::to_string(t.live.size()) +
         ",\"filters\":[" + filters + "]";
}

int drop(const std::string &apn, unsigned mask, uint32_t type, uint32_t reason) {
  std::vector<Ind> out;
  {
    std::lock_guard<std::recursive_mutex> l(rec().m);
    mi::CallTable &t = mi::table();
    auto it = t.calls.find(apn);
    if (it == t.calls.end()) return -1;
    bool any = false;
    for (int i = 0; i < 3; i++) {
      auto cit = t.calls.find(apn);
      if (cit == t.calls.end() || !(mask & (1u << i)) || !cit->second.fam[i].up) continue;
      any = true;
      family_down(t, apn, (Family)i, type, reason, clients_of(cit->second.fam[i]), out);
    }
    if (!any) return -1;
  }
  send(out);
  return 0;
}

int drop_all(uint32_t type, uint32_t reason) {
  std::vector<Ind> out;
  int n = 0;
  {
    std::lock_guard<std::recursive_mutex> l(rec().m);
    mi::CallTable &t = mi::table();
    std::vector<std::string> apns;
    for (const auto &kv : t.calls) apns.push_back(kv.first);
    for (const std::string &apn : apns)
      for (int i = 0; i < 3; i++) {
        auto it = t.calls.find(apn);
        if (it == t.calls.end() || !it->second.fam[i].up) continue;
        family_down(t, apn, (Family)i, type, reason, clients_of(it->second.fam[i]), out);
        n++;
      }
  }
  send(out);
  return n;
}

int nonip_data(const std::string &apn, const std::vector<uint8_t> &data, std::string &error) {
  if (data.empty() || data.size() > mi::kNipdMaxData) {
    error = "data must be 1.." + std::to_string(mi::kNipdMaxData) + " bytes";
    return -1;
  }
  std::vector<Client> to;
  {
    std::lock_guard<std::recursive_mutex> l(rec().m);
    mi::CallTable &t = mi::table();
    auto it = t.calls.find(apn);
    if (it == t.calls.end() || !it->second.fam[kNonIp].up) {
      error = "no non-IP call up on the APN";
      return -1;
    }
    for (const auto &kv : t.nipd_bound)
      if (kv.second == it->second.link) to.push_back(kv.first);
  }
  if (to.empty()) {
    error = "no non-IP client bound to the call's link";
    return -1;
  }
  auto ind = std::make_unique<nipd_data_ind_msg_v01>();
  ind->data_len = (uint32_t)data.size();
  std::memcpy(ind->data, data.data(), data.size());
  for (const Client &c : to) modem_bxp_send_ind_to(NIPD_SERVICE_ID_V01, c.first, c.second, NIPD_DATA_IND_V01, ind.get());
  return (int)to.size();
}

namespace {
bool parse_v4(const std::string &s, uint32_t &out) { return mi::ip4_parse(s, out); }
bool parse_v6(const std::string &s, uint8_t out[16]) { return mi::ip6_parse(s, out); }
}  // namespace

int set_addr(const std::string &apn, Family f, const std::string &addr_len, const std::string &gw,
             const std::vector<std::string> &dns, uint32_t mtu, std::string &error) {
  std::vector<Ind> out;
  {
    std::lock_guard<std::recursive_mutex> l(rec().m);
    mi::CallTable &t = mi::table();
    auto it = t.calls.find(apn);
    if (it == t.calls.end() || f == kNonIp || !it->second.fam[f].up) {
      error = "no such family up";
      return -1;
    }
    mi::Call c = it->second;
    const size_t slash = addr_len.find('/');
    const std::string addr = addr_len.substr(0, slash);
    long len = 0;
    if (slash == std::string::npos || !modem_control::parse_int(addr_len.substr(slash + 1), 0, f == kV4 ? 32 : 128, len) ||
        dns.empty() || dns.size() > 2) {
      error = "bad address";
      return -1;
    }
    bool ok = true;
    if (f == kV4) {
      ok = parse_v4(addr, c.v4) && parse_v4(gw, c.v4_gw) && parse_v4(dns[0], c.v4_dns[0]);
      c.v4_dns[1] = 0;
      if (dns.size() == 2) ok = ok && parse_v4(dns[1], c.v4_dns[1]);
      c.v4_mask = len ? 0xFFFFFFFFu << (32 - len) : 0;
    } else {
      ok = parse_v6(addr, c.v6) && parse_v6(gw, c.v6_gw) && parse_v6(dns[0], c.v6_dns[0]);
      std::memset(c.v6_dns[1], 0, 16);
      if (dns.size() == 2) ok = ok && parse_v6(dns[1], c.v6_dns[1]);
      c.v6_prefix = (uint8_t)len;
    }
    if (!ok) {
      error = "bad address";
      return -1;
    }
    if (mtu) c.mtu = mtu;
    it->second = c;
    if (f == kV4) rec().pdp[c.cid].address = mi::ip4_text(c.v4);
    Ind ind{};
    ind.status = connected_status(c, f, true);
    for (const Client &cl : clients_of(c.fam[f])) {
      ind.to = cl;
      out.push_back(ind);
    }
  }
  send(out);
  return 0;
}

void refuse_apn(const std::string &apn, uint32_t type, uint32_t reason) {
  std::lock_guard<std::recursive_mutex> l(rec().m);
  mi::table().refusals[apn] = {type, reason};
}

void accept_apn(const std::string &apn) {
  std::lock_guard<std::recursive_mutex> l(rec().m);
  mi::table().refusals.erase(apn);
}

void pin_link(const std::string &apn, int link) {
  std::lock_guard<std::recursive_mutex> l(rec().m);
  if (link) mi::table().pins[apn] = link;
  else mi::table().pins.erase(apn);
}

int traffic(const std::string &apn, Family f, uint32_t tx, uint32_t rx) {
  std::lock_guard<std::recursive_mutex> l(rec().m);
  auto it = mi::table().calls.find(apn);
  if (it == mi::table().calls.end() || !it->second.fam[f].up) return -1;
  mi::Counters &a = it->second.fam[f].added;
  a.tx_pkts += tx;
  a.rx_pkts += rx;
  a.tx_bytes += (uint64_t)tx * kCounterPacketBytes;
  a.rx_bytes += (uint64_t)rx * kCounterPacketBytes;
  return 0;
}

unsigned live_clients() {
  std::lock_guard<std::recursive_mutex> l(rec().m);
  return (unsigned)mi::table().live.size();
}

std::vector<Filter> filters() {
  std::lock_guard<std::recursive_mutex> l(rec().m);
  return mi::table().filters;
}

void reset() {
  std::lock_guard<std::recursive_mutex> l(rec().m);
  mi::CallTable &t = mi::table();
  for (auto &kv : t.calls) {
    auto p = rec().pdp.find(kv.second.cid);
    if (p != rec().pdp.end()) p->second.active = false;
  }
  t = mi::CallTable{};
}

}  // namespace modem_data
