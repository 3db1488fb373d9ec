// Router mode: the router-advertisement record of each interface slot,
// its advertised prefixes (at most kAdvPrefixes), the prefix command, the
// periodic and solicited advertisements (RFC 4861 6.2.4 and 6.2.6, the
// parameters as ip6.h reads the record's values) and the withdrawal
// advertisement for the LAN host.
//
// Records are made at IPv6 start-up in router mode, one per slot, never
// freed. Under lock 4; the periodic pass runs with neighbour discovery's.
#include <algorithm>

#include "ip6_internal.h"

namespace net {
namespace {

constexpr int kAdvPrefixes = 8;
constexpr uint32_t kFlagAdvertising = 0x20, kFlagPrefixes = 0x01, kFlagScheduled = 0x10;
constexpr uint32_t kMaxIntervalS = 600;    // MaxRtrAdvInterval
constexpr uint32_t kMinDelayBetweenS = 3;  // MIN_DELAY_BETWEEN_RAS
constexpr uint32_t kMaxRouterLifetimeS = 9000;

struct AdvPrefix {
  bool used;
  uint8_t prefix[16];
  uint32_t len;
  uint8_t flags;
  uint32_t pmtu;
  uint32_t valid_expiry, preferred_expiry;  // stack units, kInfinite
};

struct RaRecord {
  bool made;
  uint32_t initial_interval_s = 16, initial_count = 3;
  uint32_t next_at = 0, last_at = 0;
  uint32_t sent = 0;
  uint32_t mtu = 1280, reachable_ms = 30000, retrans_ms = 1000, hop_limit = 255, lifetime_s = 64800;
  net_if *net = nullptr;
  uint32_t flags = 0;
  AdvPrefix prefixes[kAdvPrefixes] = {};
};

RaRecord g_ra[NET_IF_SLOTS];

uint32_t left_s(uint32_t expiry, uint32_t now) {
  if (expiry == kInfinite) return kInfinite;
  const int32_t d = static_cast<int32_t>(expiry - now);
  return d <= 0 ? 0 : static_cast<uint32_t>(d) / NET_STACK_TIME_PER_S;
}

void send_ra(RaRecord &r) {
  net_if *n = r.net;
  const If6 *s = if6_of(n);
  if (!s || s->state != 1 || !s->ll || !(s->ll->flags & IP6_ADDR_USABLE)) return;
  const uint32_t now = net_now();
  int np = 0;
  for (const AdvPrefix &a : r.prefixes) np += a.used && !expired(a.valid_expiry, now);
  const bool ll = n->ll_addr_len == 6;
  pkt_buf *p = icmp6_alloc(16 + (ll ? 8 : 0) + 8 + 32u * static_cast<uint32_t>(np));
  if (!p) {
    icmp6_count(n, icmp6OutErrors);
    return;
  }
  uint8_t *m = p->data + kIp6Hdr;
  m[0] = 134;
  m[4] = static_cast<uint8_t>(r.hop_limit);
  wr16(m + 6, static_cast<uint16_t>(std::min(r.lifetime_s, kMaxRouterLifetimeS)));
  wr32be(m + 8, r.reachable_ms);
  wr32be(m + 12, r.retrans_ms);
  uint8_t *o = m + 16;
  if (ll) o = nd_opt_lladdr(o, 1, n->mac);
  o = nd_opt_mtu(o, r.mtu);
  for (const AdvPrefix &a : r.prefixes)
    if (a.used && !expired(a.valid_expiry, now))
      o = nd_opt_prefix(o, a.prefix, 16, static_cast<uint8_t>(a.len), a.flags, left_s(a.valid_expiry, now),
                        left_s(a.preferred_expiry, now));
  p->net = n;
  r.last_at = now;
  ++r.sent;
  uint8_t from[16], to[16];
  std::memcpy(from, s->ll->addr, 16);
  std::memcpy(to, kAllNodes, 16);
  icmp6_output(p, from, to, 0);
}

void schedule(RaRecord &r, uint32_t now) {
  uint32_t interval_s;
  if (r.sent < r.initial_count) {
    interval_s = std::min(r.initial_interval_s, kMaxIntervalS);
  } else {
    const uint32_t lo = kMaxIntervalS / 3;
    interval_s = lo + secure_random_u32() % (kMaxIntervalS - lo + 1);
  }
  r.next_at = (now + interval_s * NET_STACK_TIME_PER_S) | 1;
  r.flags |= kFlagScheduled;
}

bool advertising(const RaRecord &r) {
  return r.made && (r.flags & (kFlagAdvertising | kFlagPrefixes)) == (kFlagAdvertising | kFlagPrefixes);
}

}  // namespace

void ra_startup(If6 &s) {
  const int slot = net_if_slot(s.net);
  if (slot < 0) return;
  g_ra[slot] = RaRecord{};
  g_ra[slot].made = true;
  g_ra[slot].net = s.net;
}

bool ra_on_link(const uint8_t dst[16], const net_if **net_out, uint32_t *pmtu) {
  const uint32_t now = net_now();
  for (const RaRecord &r : g_ra) {
    if (!advertising(r)) continue;
    for (const AdvPrefix &a : r.prefixes)
      if (a.used && !expired(a.valid_expiry, now) && ip6_prefix_match(dst, a.prefix, a.len)) {
        *net_out = r.net;
        *pmtu = a.pmtu;
        return true;
      }
  }
  return false;
}

// An answer to a router solicitation: at once, unless the last
// advertisement went less than MIN_DELAY_BETWEEN_RAS ago; then when that
// time is over.
void ra_solicited(net_if *net) {
  const int slot = net_if_slot(net);
  if (slot < 0 || !advertising(g_ra[slot])) return;
  RaRecord &r = g_ra[slot];
  const uint32_t now = net_now();
  const uint32_t earliest = r.last_at + kMinDelayBetweenS * NET_STACK_TIME_PER_S;
  if (!r.last_at || static_cast<int32_t>(now - earliest) >= 0) {
    send_ra(r);
    schedule(r, now);
    return;
  }
  if (static_cast<int32_t>(r.next_at - earliest) > 0) r.next_at = earliest | 1;
  nd_wake();
}

void ra_timer() {
  const uint32_t now = net_now();
  for (RaRecord &r : g_ra) {
    if (!advertising(r)) continue;
    if (!(r.flags & kFlagScheduled)) {
      send_ra(r);
      schedule(r, now);
      continue;
    }
    if (static_cast<int32_t>(r.next_at - now) <= 0) {
      send_ra(r);
      schedule(r, now);
    }
  }
}

uint32_t ra_next_units() {
  const uint32_t now = net_now();
  uint32_t best = 0;
  for (const RaRecord &r : g_ra) {
    if (!advertising(r)) continue;
    const int32_t d = (r.flags & kFlagScheduled) ? static_cast<int32_t>(r.next_at - now) : 0;
    const uint32_t u = d <= 0 ? 1u : static_cast<uint32_t>(d);
    if (!best || u < best) best = u;
  }
  return best;
}

int ra_prefix_add(const uint8_t prefix[16], uint32_t len, net_if *net, uint32_t pmtu, uint32_t valid_units,
                  uint32_t preferred_units, uint8_t flags) {
  const int slot = net_if_slot(net);
  if (slot < 0 || !g_ra[slot].made) {
    NET_DBG("ra_prefix_add: no advertisement record");
    return 1;
  }
  for (const RaRecord &r : g_ra)
    if (r.made && r.net != net && (r.flags & kFlagAdvertising))
      for (const AdvPrefix &a : r.prefixes)
        if (a.used && a.len == len && ip6_prefix_match(a.prefix, prefix, len))
          NET_DBG("Prefix is already used on %s", r.net->name);
  RaRecord &r = g_ra[slot];
  AdvPrefix *e = nullptr;
  for (AdvPrefix &a : r.prefixes)
    if (!a.used && !e) e = &a;
  if (!e) return 1;
  const uint32_t now = net_now();
  *e = AdvPrefix{};
  e->used = true;
  std::memcpy(e->prefix, prefix, 16);
  e->len = len;
  e->flags = flags;
  e->pmtu = pmtu;
  e->valid_expiry = valid_units == kInfinite ? kInfinite : now + valid_units;
  e->preferred_expiry = preferred_units == kInfinite ? kInfinite : now + preferred_units;
  r.flags |= kFlagAdvertising | kFlagPrefixes;
  r.flags &= ~kFlagScheduled;
  r.sent = 0;
  nd_wake();
  return 0;
}

}  // namespace net

using namespace net;

extern "C" {

int ip6_prefix_command(const char *if_name, const uint8_t prefix[16], uint32_t prefix_len, uint32_t valid_s,
                       uint32_t preferred_s) {
  if (!prefix || prefix_len == 0 || prefix_len > 128 || preferred_s > valid_s) return 1;
  net_res_lock(NET_RES_NET, NET_WAIT_FOREVER);
  net_if *n = net_if_find(if_name);
  int rc = 1;
  if (n && (n->flags & NET_IF_F_IPV6) && if6_of(n)) {
    NET_DBG("%s Adding prefix=%s len=%d pmtu=%ld flags=%x ifindex=%d\r\n", n->name, ip6_text(prefix), prefix_len,
            1280L, 0xE1, net_if_slot(n));
    rc = ra_prefix_add(prefix, prefix_len, n, 1280, s_to_units(valid_s), s_to_units(preferred_s), 0xE1);
  }
  net_res_unlock(NET_RES_NET);
  return rc;
}

int ip6_send_router_solicitation(const char *if_name) {
  if (if_name == nullptr) return -1;
  net_res_lock(NET_RES_NET, NET_WAIT_FOREVER);
  net_if *n = net_if_find(if_name);
  if (n != nullptr) nd_send_router_solicitation(n);
  net_res_unlock(NET_RES_NET);
  return n != nullptr ? 0 : -1;
}

int ip6_lan_send_ra(void) {
  net_res_lock(NET_RES_NET, NET_WAIT_FOREVER);
  net_if *n = net_if_find("ecm5");
  const If6 *s = if6_of(n);
  int rc = -1;
  if (s && s->ll) {
    pkt_buf *p = icmp6_alloc(16 + 8 + 8 + 32);
    if (!p) {
      icmp6_count(n, icmp6OutErrors);
      rc = -21;
    } else {
      uint8_t *h = p->data, *m = h + kIp6Hdr;
      m[0] = 134;
      m[4] = 64;
      uint8_t *o = nd_opt_lladdr(m + 16, 1, n->mac);
      o = nd_opt_mtu(o, 1280);
      nd_opt_prefix(o, ip6_net_prefix, 8, 64, 0xC0, 2, 1);
      h[0] = 0x60;
      wr16(h + 4, static_cast<uint16_t>(p->total_len - kIp6Hdr));
      h[6] = 58;
      h[7] = 255;
      std::memcpy(h + 8, s->ll->addr, 16);
      std::memcpy(h + 24, kAllNodes, 16);
      const uint16_t c = static_cast<uint16_t>(~pk_cksum(p, ip6_pseudo_sum(h, p->total_len - kIp6Hdr, 58), kIp6Hdr));
      wr16(m + 2, c);
      p->proto_word3 |= kMarkMcast;
      p->net = n;
      // Counted as sent once handed to the link, whether or not the link
      // (a host that has just left) takes it.
      icmp6_count(n, icmp6OutMsgs);
      icmp6_count(n, icmp6OutRouterAdverts);
      rc = ip6_lan_send(p);
    }
  }
  net_res_unlock(NET_RES_NET);
  return rc;
}

}  // extern "C"
