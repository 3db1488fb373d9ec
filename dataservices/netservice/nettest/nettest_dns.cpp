// nettest's name and LAN service commands (nettest_dns.h): the DNS client's
// platform calls, a bounded resolution, the LAN proxy's figures, the DHCP
// server's leases. The proxy and the DHCP server are the mobile access
// point's to set, so these only read them.
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "dhcp_server.h"
#include "dns.h"
#include "dns_proxy.h"
#include "net_if_api.h"
#include "nettest_dns.h"
#include "nettest_wire.h"
#include "zelt.h"

namespace {

using namespace nettest_wire;

// A text field of n bytes, terminated within it.
void field(char *out, const uint8_t *in, uint32_t n) {
  std::memcpy(out, in, n);
  out[n] = 0;
}

const char *if_or_default(const char *name) { return name[0] ? name : nullptr; }

void *ctl_handler(void *req, uint16_t len) {
  auto *q = static_cast<uint8_t *>(req);
  if (len != kHdr + 8 + 20 + 64) return bad_len(req, len);
  const uint32_t value = rd32(q + 8);
  char ifname[21], text[65];
  field(ifname, q + 12, 20);
  field(text, q + 32, 64);
  int rc = 0;
  switch (q[4]) {
    case 0: rc = plix_Net_DNSc_Command(1); break;
    case 1: rc = plix_Net_DNSc_Command(2); break;
    case 2: rc = plix_Net_DNSc_Add_Server(text, value, if_or_default(ifname)); break;
    case 3: rc = plix_Net_DNSc_Del_Server(value, if_or_default(ifname)); break;
    case 4: rc = plix_Net_DNSc_Set_Client_timeout(value); break;
    case 5: break;
    default: return bad_parm(req, len);
  }
  dns_client_stats st{};
  dns_client_stats_get(&st);
  plix_dns_server_list list{};
  const int ifx = ifname[0] ? dns_if_index(ifname) : 0;
  (void)plix_Net_DNSc_Get_Server_List(&list, ifx);
  uint8_t *r = rsp(q, 4 + 8 + 4 * 6 + 4 * 20);
  if (!r) return nullptr;
  Out o(r);
  o.i32(rc);
  o.u32(static_cast<uint32_t>(plix_Net_DNSc_Is_Started()));
  o.u32(dns_client_timeout_ms());
  for (uint32_t w : {st.requests_sent, st.replies_taken, st.replies_refused, st.replies_failed,
                     st.entries, st.evictions})
    o.u32(w);
  for (const plix_ip_addr &a : list.server) {
    o.u32(a.family);
    o.bytes(&a.addr, 16);
  }
  return r - kHdr;
}

void *resolve_handler(void *req, uint16_t len) {
  auto *q = static_cast<uint8_t *>(req);
  if (len != kHdr + 4 + 20 + 256) return bad_len(req, len);
  const uint32_t type = rd32(q + 4);
  if (type != 1 && type != 28) return bad_parm(req, len);
  char ifname[21], name[257];
  field(ifname, q + 8, 20);
  field(name, q + 28, 256);
  const uint64_t t0 = timetick_get();
  plix_ip_addr rec{};
  rec.family = type == 1 ? 2 : 3;
  int rc;
  const int ifx = ifname[0] ? dns_if_index(ifname) : 0;
  plix_dns_server_list servers{};
  bool any = false;
  if (plix_Net_DNSc_Get_Server_List(&servers, ifx) == 0)
    for (const plix_ip_addr &a : servers.server) any = any || a.family != 0;
  if (!plix_Net_DNSc_Is_Started() || ifx < 0 || !name[0] || !any) {
    rc = plix_Net_DNSc_Reshost(name, &rec, if_or_default(ifname));
  } else {
    // The platform call blocks until the resolver gives up, which a long
    // time-out and four servers stretch past what the tool waits; the
    // steps here stop after NETTEST_DNS_WAIT_MAX_MS with 1 (pending).
    dns_query_entry e{};
    for (;;) {
      rc = dns_query(name, &e, static_cast<int>(type), ifx);
      if (rc != 1 || elapsed_ms(t0) >= NETTEST_DNS_WAIT_MAX_MS) break;
      zelt_sleep(1);
    }
    if (rc == 0) {
      const uint32_t n = type == 1 ? e.n_ipv4 : e.n_ipv6;
      const void *first = type == 1 ? static_cast<const void *>(&e.ipv4[0]) : e.ipv6[0];
      if (n == 0 || !ip_addr_is_valid_unicast(rec.family, first)) rc = PLIX_DNS_ERR_BAD_ADDR;
      else std::memcpy(&rec.addr, first, type == 1 ? 4 : 16);
    }
  }
  const uint32_t ms = elapsed_ms(t0);
  uint8_t *r = rsp(q, 4 + 4 + 20);
  if (!r) return nullptr;
  Out o(r);
  o.i32(rc);
  o.u32(ms);
  o.u32(rc == 0 ? rec.family : 0);
  o.bytes(&rec.addr, 16);
  return r - kHdr;
}

void *series_handler(void *req, uint16_t len) {
  auto *q = static_cast<uint8_t *>(req);
  if (len != kHdr + 12 + 20 + 64) return bad_len(req, len);
  const uint32_t type = rd32(q + 4), count = rd32(q + 8), first = rd32(q + 12);
  if ((type != 1 && type != 28) || count == 0) return bad_parm(req, len);
  char ifname[21], suffix[65];
  field(ifname, q + 16, 20);
  field(suffix, q + 36, 64);
  const int ifx = ifname[0] ? dns_if_index(ifname) : 0;
  const uint64_t t0 = timetick_get();
  uint32_t answered = 0, failures = 0;
  dns_query_entry e{};
  for (uint32_t i = 0; i < count && elapsed_ms(t0) < NETTEST_DNS_WAIT_MAX_MS; ++i) {
    char name[DNS_NAME_BYTES];
    std::snprintf(name, sizeof name, "n%u.%s", first + i, suffix);
    const int rc = in46_reshost(name, static_cast<int>(type), &e, ifx);
    if (rc == 0) ++answered;
    else ++failures;
  }
  const auto us = static_cast<uint32_t>((timetick_get() - t0) * 1000u / HW_COUNTER_TICKS_PER_MS);
  uint8_t *r = rsp(q, 12);
  if (!r) return nullptr;
  Out o(r);
  o.i32(static_cast<int32_t>(failures));
  o.u32(answered);
  o.u32(us);
  return r - kHdr;
}

void *proxy_handler(void *req, uint16_t len) {
  auto *q = static_cast<uint8_t *>(req);
  if (len != kHdr + 4 + 64) return bad_len(req, len);
  if (q[4] != 2) return bad_parm(req, len);
  dns_proxy_stats st{};
  dns_proxy_stats_get(&st);
  uint8_t *r = rsp(q, 4 + 8 + 4 * 5 + 5 * 68);
  if (!r) return nullptr;
  Out o(r);
  o.i32(0);
  o.u32(static_cast<uint32_t>(dns_proxy_a_enabled()));
  o.u32(static_cast<uint32_t>(dns_proxy_aaaa_enabled()));
  for (uint32_t w : {st.queued, st.dropped, st.answered, st.unanswered, st.waiting}) o.u32(w);
  for (int i = 0; i < 5; ++i) {
    char name[256] = {};
    uint32_t a = 0;
    (void)local_name_get(i, name, &a);
    o.bytes(name, 64);
    o.addr(a);
  }
  return r - kHdr;
}

void *dhcp_handler(void *req, uint16_t len) {
  auto *q = static_cast<uint8_t *>(req);
  if (len != kHdr + 4 + 16 + 4) return bad_len(req, len);
  if (q[4] != 2) return bad_parm(req, len);
  const int rc = 0;
  uint32_t st[DHCPS_STAT_WORDS];
  dhcps_stats_get(st);
  uint8_t *r = rsp(q, 8 + 4 * DHCPS_STAT_WORDS + DHCPS_LEASES * 16);
  if (!r) return nullptr;
  Out o(r);
  o.i32(rc);
  o.u32(static_cast<uint32_t>(dhcps_enabled()));
  for (uint32_t w : st) o.u32(w);
  for (int i = 0; i < DHCPS_LEASES; ++i) {
    dhcps_lease_info l{};
    (void)dhcps_lease_get(i, &l);
    const uint8_t a[4] = {static_cast<uint8_t>(l.address >> 24), static_cast<uint8_t>(l.address >> 16),
                          static_cast<uint8_t>(l.address >> 8), static_cast<uint8_t>(l.address)};
    o.bytes(a, 4);
    o.bytes(l.chaddr, 6);
    const uint8_t tail[2] = {static_cast<uint8_t>(l.state), 0};
    o.bytes(tail, 2);
    o.u32(l.left_s);
  }
  return r - kHdr;
}

void *if_api_handler(void *req, uint16_t len) {
  auto *q = static_cast<uint8_t *>(req);
  if (len != kHdr + 4 + 20 + 12) return bad_len(req, len);
  char ifname[21];
  field(ifname, q + 8, 20);
  uint32_t v[3];
  std::memcpy(v, q + 28, 12);
  constexpr uint32_t kList = 4 + 16 * NET_ROUTE_RECORD_BYTES;
  uint8_t body[kList] = {};
  uint32_t body_len = 0;
  int rc;
  switch (q[4]) {
    case 0:
    case 1:
      rc = plix_Net_IPv4_Config(ifname, q[4], &v[0], &v[1], &v[2]);
      if (q[4] == 1) (void)plix_Net_IPv4_Config(ifname, 0, &v[0], &v[1], &v[2]);
      std::memcpy(body, v, 12);
      body_len = 12;
      break;
    case 2:
    case 3:
    case 4:
      rc = plix_Net_IPv4_Route(ifname, q[4] - 2, &v[0], &v[1], &v[2], body, kList);
      body_len = kList;
      break;
    case 5:
    case 6:
      rc = net_if_stats(ifname, q[5], q[4] == 6, body, 34 * 4);
      body_len = 34 * 4;
      break;
    case 7: {
      int32_t n = 0;
      rc = net_if_number(ifname, &n);
      std::memcpy(body, &n, 4);
      body_len = 4;
      break;
    }
    default:
      return bad_parm(req, len);
  }
  uint8_t *r = rsp(q, 4 + body_len);
  if (!r) return nullptr;
  Out o(r);
  o.i32(rc);
  o.bytes(body, body_len);
  return r - kHdr;
}

const diagpkt_user_table_entry_type kRows[] = {
    {NETTEST_DNS_CTL, NETTEST_DNS_CTL, ctl_handler, 0},
    {NETTEST_DNS_RESOLVE, NETTEST_DNS_RESOLVE, resolve_handler, 0},
    {NETTEST_DNS_PROXY, NETTEST_DNS_PROXY, proxy_handler, 0},
    {NETTEST_DHCP, NETTEST_DHCP, dhcp_handler, 0},
    {NETTEST_DNS_SERIES, NETTEST_DNS_SERIES, series_handler, 0},
    {NETTEST_IF_API, NETTEST_IF_API, if_api_handler, 0},
};
diagpkt_user_table_type g_table = {0, 0xFF, NETTEST_DIAG_SUBSYS_ID, sizeof kRows / sizeof kRows[0], 1, -1, kRows};

}  // namespace

extern "C" void nettest_dns_register(void) { diagpkt_tbl_register(&g_table); }
