// nettest (nettest.h): each command checks its request's length and
// fields, calls the stack and encodes the answer byte by byte. The table
// is data at the end of the file. Handlers run on the diagnostic task; a
// ping blocks it for at most its time-out.
#include "nettest.h"
#include "nettest_wire.h"

#include <cstring>
#include <initializer_list>

#include "diag.h"
#include "efs.h"
#include "ipstack.h"
#include "net_filter.h"
#include "net_if.h"
#include "net_link.h"
#include "net_ping.h"
#include "nettest_sock.h"
#include "nettest_ap.h"
#include "nettest_dns.h"
#include "nettest_tls.h"
#include "nettest_tcp.h"
#include "pkt_buf.h"
#include "hw/hw.h"
#include "timetick.h"

namespace {

using namespace nettest_wire;
constexpr uint32_t kOutcomeText = 128;

int g_live = 0;

// ---- handlers ----
void *ping4_handler(void *req, uint16_t len) {
  auto *q = static_cast<uint8_t *>(req);
  if (len != kHdr + 8) return bad_len(req, len);
  const uint64_t t0 = timetick_get();
  const int rc = ping4(rd_addr(q + 4), rd32(q + 8));
  const uint32_t ms = elapsed_ms(t0);
  uint8_t *r = rsp(q, 8);
  if (!r) return nullptr;
  Out o(r);
  o.i32(rc);
  o.u32(ms);
  return r - kHdr;
}

void *ping4_ext_handler(void *req, uint16_t len) {
  auto *q = static_cast<uint8_t *>(req);
  if (len != kHdr + 24) return bad_len(req, len);
  ping4_params p{};
  p.flags = rd32(q + 4);
  p.address = rd_addr(q + 8);
  p.source = rd_addr(q + 12);
  p.size = rd32(q + 16);
  p.timeout_ms = rd32(q + 20);
  p.ttl = rd32(q + 24);
  if ((p.flags & PING_P_TIMEOUT) && p.timeout_ms > NETTEST_PING_TIMEOUT_MAX_MS) return bad_parm(req, len);
  ping_outcome out{};
  const uint64_t t0 = timetick_get();
  const int rc = ping4_ext(&p, &out);
  const uint32_t ms = elapsed_ms(t0);
  uint8_t *r = rsp(q, 4 + 4 + 4 + kOutcomeText + 4 + 4);
  if (!r) return nullptr;
  Out o(r);
  o.i32(rc);
  o.i32(out.type);
  o.i32(out.code);
  out.text[kOutcomeText - 1] = 0;
  o.bytes(out.text, kOutcomeText);
  o.i32(out.ttl);
  o.u32(ms);
  return r - kHdr;
}

void *filter_handler(void *req, uint16_t len) {
  auto *q = static_cast<uint8_t *>(req);
  if (len != kHdr + FILTER_RECORD_BYTES) return bad_len(req, len);
  const uint32_t request = cmd_of(q) == NETTEST_FILTER_ADD ? FILTER_REQ_ADD : FILTER_REQ_REMOVE;
  const int rc = filter_record_apply(request, q + kHdr, FILTER_RECORD_BYTES);
  uint8_t *r = rsp(q, 4);
  if (!r) return nullptr;
  Out(r).i32(rc);
  return r - kHdr;
}

void *mib_handler(void *req, uint16_t len) {
  auto *q = static_cast<uint8_t *>(req);
  if (len != kHdr + 1) return bad_len(req, len);
  const bool ip = cmd_of(q) == NETTEST_IP_MIB;
  const uint32_t words = ip ? IP_MIB_WORDS : ICMP_MIB_WORDS;
  uint32_t v[ICMP_MIB_WORDS > IP_MIB_WORDS ? ICMP_MIB_WORDS : IP_MIB_WORDS] = {};
  const int rc = ip ? ip_mib_get(q[4], v) : icmp_mib_get(q[4], v);
  uint8_t *r = rsp(q, 4 + 4 * words);
  if (!r) return nullptr;
  Out o(r);
  o.i32(rc);
  for (uint32_t i = 0; i < words; i++) o.u32(v[i]);
  return r - kHdr;
}

void *arp_handler(void *req, uint16_t len) {
  auto *q = static_cast<uint8_t *>(req);
  if (len != kHdr) return bad_len(req, len);
  uint32_t v[ARP_STAT_WORDS];
  arp_stats_get(v);
  uint8_t *r = rsp(q, 4 + 4 * ARP_STAT_WORDS);
  if (!r) return nullptr;
  Out o(r);
  o.i32(0);
  for (uint32_t w : v) o.u32(w);
  return r - kHdr;
}

void *pools_handler(void *req, uint16_t len) {
  auto *q = static_cast<uint8_t *>(req);
  if (len != kHdr) return bad_len(req, len);
  uint8_t *r = rsp(q, 4 + 4 + PK_MAX_POOLS * 12 + 16 + 4);
  if (!r) return nullptr;
  Out o(r);
  o.i32(pk_free_bytes(-1));
  o.u32(static_cast<uint32_t>(pk_pool_count()));
  for (int i = 0; i < static_cast<int>(PK_MAX_POOLS); i++) {
    pk_pool_figures f{};
    pk_pool_figures_get(i, &f);
    o.u32(f.size);
    o.u32(f.count);
    o.u32(f.free);
  }
  uint32_t e[4];
  pk_error_counts(e);
  for (uint32_t w : e) o.u32(w);
  o.u32(net_link_rx_drops());
  return r - kHdr;
}

void *interface_handler(void *req, uint16_t len) {
  auto *q = static_cast<uint8_t *>(req);
  if (len != kHdr + 1) return bad_len(req, len);
  net_if_info i{};
  const int rc = net_if_info_get(q[4], &i);
  uint8_t *r = rsp(q, 4 + 20 + 12 + 12 + 8 + 6 + 28 + 6);
  if (!r) return nullptr;
  Out o(r);
  o.i32(rc);
  uint8_t peer[6] = {};
  if (q[4] == NET_IF_SLOT_ECM && ecm_peer_mac(peer) != 1) std::memset(peer, 0, sizeof peer);
  i.name[sizeof i.name - 1] = 0;
  o.bytes(i.name, 20);
  o.u32(i.if_type);
  o.u32(i.admin);
  o.u32(i.oper);
  o.addr(i.ip_addr);
  o.addr(i.netmask);
  o.addr(i.gateway);
  o.u32(i.mtu);
  o.u32(i.flags);
  o.bytes(i.mac, 6);
  for (uint32_t w : {i.in_ucast, i.in_nucast, i.in_discards, i.in_unknown, i.out_ucast, i.out_octets, i.in_octets})
    o.u32(w);
  o.bytes(peer, 6);
  return r - kHdr;
}

void *route_handler(void *req, uint16_t len) {
  auto *q = static_cast<uint8_t *>(req);
  if (len != kHdr + 1) return bad_len(req, len);
  ipv4_route_info i{};
  const int rc = ipv4_route_info_get(q[4], &i);
  uint8_t *r = rsp(q, 4 + 12 + 16 + 20);
  if (!r) return nullptr;
  Out o(r);
  o.i32(rc);
  o.addr(i.dest);
  o.addr(i.mask);
  o.addr(i.next_hop);
  o.u32(i.if_index);
  o.u32(i.type);
  o.u32(i.proto);
  o.u32(i.age);
  i.if_name[sizeof i.if_name - 1] = 0;
  o.bytes(i.if_name, 20);
  return r - kHdr;
}

void *mib_reset_handler(void *req, uint16_t len) {
  auto *q = static_cast<uint8_t *>(req);
  if (len != kHdr + 1) return bad_len(req, len);
  if (q[4] >= NET_IF_SLOTS) return bad_parm(req, len);
  ip_mib_reset(q[4]);
  icmp_mib_reset(q[4]);
  uint8_t *r = rsp(q, 4);
  if (!r) return nullptr;
  Out(r).i32(0);
  return r - kHdr;
}

const diagpkt_user_table_entry_type kRows[] = {
    {NETTEST_PING4, NETTEST_PING4, ping4_handler, 0},
    {NETTEST_PING4_EXT, NETTEST_PING4_EXT, ping4_ext_handler, 0},
    {NETTEST_FILTER_ADD, NETTEST_FILTER_DEL, filter_handler, 0},
    {NETTEST_IP_MIB, NETTEST_ICMP_MIB, mib_handler, 0},
    {NETTEST_ARP, NETTEST_ARP, arp_handler, 0},
    {NETTEST_POOLS, NETTEST_POOLS, pools_handler, 0},
    {NETTEST_INTERFACE, NETTEST_INTERFACE, interface_handler, 0},
    {NETTEST_ROUTE, NETTEST_ROUTE, route_handler, 0},
    {NETTEST_MIB_RESET, NETTEST_MIB_RESET, mib_reset_handler, 0},
    {NETTEST_SOCK_FIRST, NETTEST_SOCK_LAST, nettest_sock_handler, 0},
    {NETTEST_SOCK6_FIRST, NETTEST_SOCK6_LAST, nettest_sock_handler, 0},
    {NETTEST_MCAST_CMD, NETTEST_MCAST_CMD, nettest_sock_handler, 0},
    {NETTEST_TCP_CONNS_CMD, NETTEST_TCP_COUNTERS_CMD, nettest_tcp_handler, 0},
};
diagpkt_user_table_type g_table = {0, 0xFF, NETTEST_DIAG_SUBSYS_ID, sizeof kRows / sizeof kRows[0], 1, -1, kRows};

}  // namespace

extern "C" {

void nettest_init(void) {
  if (g_live || !enabled_by_file(NETTEST_ENABLE_FILE)) return;
  nettest_sock_start();
  diagpkt_tbl_register(&g_table);
  nettest_ip6_register();
  nettest_dns_register();
  nettest_tls_register();
  nettest_ap_register();
  g_live = 1;
}

int nettest_is_live(void) { return g_live; }

}  // extern "C"
