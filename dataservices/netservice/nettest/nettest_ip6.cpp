// nettest's IPv6 and NAT commands (nettest.h lists them): ping6, the
// interface's IPv6 state, its prefix list, the route table, router-mode
// prefixes, the IPv6 and ICMPv6 counters and the NAT's table. IPv6
// addresses are their 16 bytes as written; names are 20 bytes, zero-padded. A table
// of its own in the same subsystem, registered with the service's.
#include <cstring>

#include "ip6.h"
#include "net_if.h"
#include "net_nat.h"
#include "nettest.h"
#include "nettest_wire.h"

namespace {

using namespace nettest_wire;

void *ping6_handler(void *req, uint16_t len) {
  auto *q = static_cast<uint8_t *>(req);
  if (len != kHdr + 16 + 12) return bad_len(req, len);
  const uint32_t scope = rd32(q + 20), size = rd32(q + 24), timeout = rd32(q + 28);
  if (timeout > NETTEST_PING_TIMEOUT_MAX_MS) return bad_parm(req, len);
  ping6_outcome out{};
  const uint64_t t0 = timetick_get();
  const int rc = ping6(q + 4, scope, size, timeout, &out);
  const uint32_t ms = elapsed_ms(t0);
  uint8_t *r = rsp(q, 4 + 4 + 4 + 16 + 4);
  if (!r) return nullptr;
  Out o(r);
  o.i32(rc);
  o.u32(out.hop_limit);
  o.u32(out.rtt_ms);
  o.bytes(out.source, 16);
  o.u32(ms);
  return r - kHdr;
}

void *info_handler(void *req, uint16_t len) {
  auto *q = static_cast<uint8_t *>(req);
  if (len != kHdr + 1) return bad_len(req, len);
  ip6_if_info i{};
  const int rc = ip6_if_info_get(q[4], &i);
  uint8_t *r = rsp(q, 4 + 20 + 8 + 4 * 20 + 4);
  if (!r) return nullptr;
  Out o(r);
  o.i32(rc);
  i.name[sizeof i.name - 1] = 0;
  o.bytes(i.name, 20);
  o.u32(i.state);
  o.u32(i.mtu);
  o.bytes(i.link_local, 16);
  o.u32(i.ll_flags);
  for (int g = 0; g < 2; g++) {
    o.bytes(i.global[g], 16);
    o.u32(i.global_flags[g]);
  }
  o.bytes(i.router, 16);
  o.u32(i.hop_limit);
  o.u32(0);
  return r - kHdr;
}

void *prefix_handler(void *req, uint16_t len) {
  auto *q = static_cast<uint8_t *>(req);
  if (len != kHdr + 2) return bad_len(req, len);
  ip6_prefix_info p{};
  const int rc = ip6_prefix_info_get(q[4], q[5], &p);
  uint8_t *r = rsp(q, 4 + 16 + 16);
  if (!r) return nullptr;
  Out o(r);
  o.i32(rc);
  o.bytes(p.prefix, 16);
  o.u32(p.prefix_len);
  o.u32(p.flags);
  o.u32(p.valid_left_s);
  o.u32(p.preferred_left_s);
  return r - kHdr;
}

// u8 command (0 add, 1 delete, 2 list), name[20], prefix[16], u32 length,
// next hop[16] -> i32 result, u32 count, count x 64-byte records.
void *route_handler(void *req, uint16_t len) {
  auto *q = static_cast<uint8_t *>(req);
  if (len != kHdr + 1 + 20 + 16 + 4 + 16) return bad_len(req, len);
  char name[NET_IF_NAME_MAX + 1] = {};
  std::memcpy(name, q + 5, 20);
  static uint8_t result[IP6_ROUTE_RESULT_BYTES];  // the diagnostic task's, one request at a time
  std::memset(result, 0, 4);
  const int rc = ip6_route_command(name, q[4], q + 25, rd32(q + 41), q + 45, result);
  uint32_t count = 0;
  if (q[4] == 2 && rc == 0) std::memcpy(&count, result, 4);
  uint8_t *r = rsp(q, 8 + 64 * count);
  if (!r) return nullptr;
  Out o(r);
  o.i32(rc);
  o.u32(count);
  o.bytes(result + 4, 64 * count);
  return r - kHdr;
}

// name[20], prefix[16], u32 length, valid_s, preferred_s -> i32 result.
void *advertise_handler(void *req, uint16_t len) {
  auto *q = static_cast<uint8_t *>(req);
  if (len != kHdr + 20 + 16 + 12) return bad_len(req, len);
  char name[NET_IF_NAME_MAX + 1] = {};
  std::memcpy(name, q + 4, 20);
  const int rc = ip6_prefix_command(name, q + 24, rd32(q + 40), rd32(q + 44), rd32(q + 48));
  uint8_t *r = rsp(q, 4);
  if (!r) return nullptr;
  Out(r).i32(rc);
  return r - kHdr;
}

void *mib_handler(void *req, uint16_t len) {
  auto *q = static_cast<uint8_t *>(req);
  if (len != kHdr + 1) return bad_len(req, len);
  uint32_t ip[IP6_MIB_WORDS] = {}, icmp[IP6_ICMP_MIB_WORDS] = {};
  const int rc = ip6_mib_get(q[4], ip) | icmp6_mib_get(q[4], icmp);
  uint8_t *r = rsp(q, 4 + 4 * (IP6_MIB_WORDS + IP6_ICMP_MIB_WORDS));
  if (!r) return nullptr;
  Out o(r);
  o.i32(rc < 0 ? -1 : 0);
  for (uint32_t w : ip) o.u32(w);
  for (uint32_t w : icmp) o.u32(w);
  return r - kHdr;
}

// NAT: what 2 reads entry `index` and the counters. The NAT's interfaces
// and DMZ host are the mobile access point's to set (nettest_ap.h asks
// it), so what 0 and 1 are refused.
void *nat_handler(void *req, uint16_t len) {
  auto *q = static_cast<uint8_t *>(req);
  if (len != kHdr + 10) return bad_len(req, len);
  if (q[4] != 2) return bad_parm(req, len);
  nat_entry_info e{};
  const int rc = nat_entry_get(static_cast<int>(rd32(q + 10)), &e);
  uint32_t st[NAT_STAT_WORDS];
  nat_stats_get(st);
  // The first eight counters lead; later ones follow the entry.
  constexpr int kLead = NAT_STAT_AGED + 1;
  uint8_t *r = rsp(q, 4 + 4 * NAT_STAT_WORDS + 2 + 18 + 12);
  if (!r) return nullptr;
  Out o(r);
  o.i32(rc);
  for (int i = 0; i < kLead; ++i) o.u32(st[i]);
  const uint8_t ps[2] = {e.proto, e.state};
  o.bytes(ps, 2);
  auto port = [&](uint16_t v) {
    const uint8_t b[2] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
    o.bytes(b, 2);
  };
  o.addr(e.private_addr);
  port(e.private_port);
  o.addr(e.public_addr);
  port(e.public_port);
  o.addr(e.remote_addr);
  port(e.remote_port);
  o.u32(e.idle_s);
  o.u32(e.packets_out);
  o.u32(e.packets_in);
  for (int i = kLead; i < NAT_STAT_WORDS; ++i) o.u32(st[i]);
  return r - kHdr;
}

const diagpkt_user_table_entry_type kRows[] = {
    {NETTEST_PING6, NETTEST_PING6, ping6_handler, 0},
    {NETTEST_IP6_INFO, NETTEST_IP6_INFO, info_handler, 0},
    {NETTEST_IP6_PREFIX, NETTEST_IP6_PREFIX, prefix_handler, 0},
    {NETTEST_IP6_ROUTE, NETTEST_IP6_ROUTE, route_handler, 0},
    {NETTEST_IP6_ADVERTISE, NETTEST_IP6_ADVERTISE, advertise_handler, 0},
    {NETTEST_IP6_MIB, NETTEST_IP6_MIB, mib_handler, 0},
    {NETTEST_NAT, NETTEST_NAT, nat_handler, 0},
};
diagpkt_user_table_type g_table = {0, 0xFF, NETTEST_DIAG_SUBSYS_ID, sizeof kRows / sizeof kRows[0], 1, -1, kRows};

}  // namespace

extern "C" void nettest_ip6_register(void) { diagpkt_tbl_register(&g_table); }
