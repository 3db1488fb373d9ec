// IPv6 interface addresses and start-up: the per-interface IPv6 rows, the
// address records in their four slots (link-local, two global, default
// router), link-local formation, stateless autoconfiguration, source
// address selection and the listings.
//
// Rows are made by ip6_startup, one per slot, and never freed. Address
// records are heap blocks owned by their slot: ip6_if_teardown, a
// duplicate and prefix expiry free them. All under lock 4.
//
// Decisions:
//  - A data link (no link address) takes its interface identifier from the
//    link-local address the network gave it (net_if_set_addresses); its
//    addresses need no duplicate detection, the network made them unique.
//  - The loopback interface is the one with fixed addresses (the loopback
//    pair); only Ethernet interfaces form a tentative link-local address
//    and run duplicate detection.
//  - ip6_first_if skips interfaces whose IPv6 is down: a data link without
//    a call cannot carry a datagram.
//  - Duplicate detection of the LAN's link-local address starts with the
//    first IPv6 frame the LAN brings (a host is there to defend an address);
//    until it ends the address is tentative and not used. A LAN without an
//    IPv6 host costs nothing.
//  - Router solicitations are sent on data links when the network
//    configures them; the LAN interface is where this module is the
//    router.
#include <algorithm>
#include <cstdio>
#include <new>

#include "ip6_internal.h"
#include "net_utils.h"

namespace net {

const uint8_t kAllNodes[16] = {0xFF, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const uint8_t kAllRouters[16] = {0xFF, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
uint8_t ip6_router_mode = 1;
uint8_t ip6_forwarding = 1;
uint8_t ip6_hop_limit = 255;
uint32_t ip6_path_mtu = kIp6MinMtu;

namespace {

constexpr uint32_t kFixedAddrs = 0x1000u;
constexpr uint32_t kEui64 = 0x20u;
constexpr uint32_t kLinkAddr8 = 0x40u;
constexpr uint8_t kAllRouters5[16] = {0xFF, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
constexpr uint8_t kLoopbackLl[16] = {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
constexpr uint8_t kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

If6 g_rows[NET_IF_SLOTS];
bool g_started;

ip6_addr_rec *new_rec(net_if *net, const uint8_t a[16], uint32_t flags) {
  auto *r = static_cast<ip6_addr_rec *>(NP_ALLOC(sizeof(ip6_addr_rec)));
  if (!r) return nullptr;
  std::memcpy(r->addr, a, 16);
  r->prefix_len = 64;
  r->net = net;
  r->flags = flags;
  r->created = net_now();
  r->preferred_expiry = r->valid_expiry = kInfinite;
  r->dad_allowed = 1;
  return r;
}

void free_rec(If6 &s, ip6_addr_rec *&slot) {
  if (!slot) return;
  if (slot != s.router) {
    uint8_t sn[16];
    solicited_node(slot->addr, sn);
    in6_leave(s.net, sn);
  }
  NP_FREE(slot);
  slot = nullptr;
  ++s.addr_changes;
}

int scope_of(const uint8_t *a) {
  if (ip6_is_mcast(a)) return a[1] & 0x0F;
  if (ip6_is_ll(a) || ip6_is_loopback(a)) return 2;
  if (a[0] == 0xFE && (a[1] & 0xC0) == 0xC0) return 5;
  return 14;
}

// The default policy table of address selection (RFC 6724).
struct Policy {
  uint8_t prefix[16];
  uint32_t len;
  int label;
};
constexpr Policy kPolicy[] = {
    {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128, 0},
    {{}, 0, 1},
    {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0}, 96, 4},
    {{0x20, 0x02}, 16, 2},
    {{0x20, 0x01, 0, 0}, 32, 5},
    {{0xFC}, 7, 13},
    {{}, 96, 3},
    {{0xFE, 0xC0}, 10, 11},
    {{0x3F, 0xFE}, 16, 12},
};

int label_of(const uint8_t *a) {
  int best = 1;
  uint32_t best_len = 0;
  for (const Policy &p : kPolicy)
    if (p.len >= best_len && ip6_prefix_match(a, p.prefix, p.len)) {
      best = p.label;
      best_len = p.len;
    }
  return best;
}

uint32_t common_bits(const uint8_t *a, const uint8_t *b) {
  uint32_t n = 0;
  for (int i = 0; i < 16; ++i) {
    const uint8_t x = a[i] ^ b[i];
    if (!x) {
      n += 8;
      continue;
    }
    return n + static_cast<uint32_t>(__builtin_clz(x) - 24);
  }
  return n;
}

// The better of two candidates for `dst` (RFC 6724 rules 1, 2, 3, 6, 8).
const ip6_addr_rec *better(const ip6_addr_rec *a, const ip6_addr_rec *b, const uint8_t *dst) {
  if (!a) return b;
  if (!b) return a;
  if (ip6_eq(a->addr, dst)) return a;
  if (ip6_eq(b->addr, dst)) return b;
  const int sa = scope_of(a->addr), sb = scope_of(b->addr), sd = scope_of(dst);
  if (sa != sb) {
    const ip6_addr_rec *small = sa < sb ? a : b, *large = sa < sb ? b : a;
    return std::min(sa, sb) < sd ? large : small;
  }
  const bool ua = (a->flags & IP6_ADDR_USABLE) && !(a->flags & IP6_ADDR_DUPLICATE);
  const bool ub = (b->flags & IP6_ADDR_USABLE) && !(b->flags & IP6_ADDR_DUPLICATE);
  if (ua != ub) return ua ? a : b;
  const int ld = label_of(dst);
  if ((label_of(a->addr) == ld) != (label_of(b->addr) == ld)) return label_of(a->addr) == ld ? a : b;
  return common_bits(a->addr, dst) >= common_bits(b->addr, dst) ? a : b;
}

bool candidate(const ip6_addr_rec *r) {
  return r && (r->flags & IP6_ADDR_USABLE) && !(r->flags & (IP6_ADDR_TENTATIVE | IP6_ADDR_DUPLICATE));
}

void join_groups(If6 &s) {
  net_if *n = s.net;
  if (!(n->flags & NET_IF_F_MCAST)) return;
  in6_join(n, kAllNodes);
  if (ip6_router_mode) {
    in6_join(n, kAllRouters);
    in6_join(n, kAllRouters5);
  }
}

}  // namespace

bool ip6_prefix_match(const uint8_t *a, const uint8_t *b, uint32_t bits) {
  if (bits > 128) bits = 128;
  const uint32_t bytes = bits / 8, rest = bits % 8;
  if (std::memcmp(a, b, bytes) != 0) return false;
  if (!rest) return true;
  const uint8_t mask = static_cast<uint8_t>(0xFF << (8 - rest));
  return (a[bytes] & mask) == (b[bytes] & mask);
}

const char *ip6_text(const uint8_t *a) {
  static char bufs[4][48];
  static int next;
  char *b = bufs[next++ & 3];
  if (!inet_ntop(NET_AF_INET6, a, b, sizeof bufs[0])) std::snprintf(b, sizeof bufs[0], "?");
  return b;
}

uint32_t s_to_units(uint32_t seconds) {
  return seconds >= kInfiniteLifetimeS ? kInfinite : seconds * NET_STACK_TIME_PER_S;
}

If6 *if6_at(int slot) {
  if (slot < 0 || slot >= NET_IF_SLOTS || !g_rows[slot].net) return nullptr;
  return &g_rows[slot];
}

If6 *if6_of(const net_if *net) { return net ? if6_at(net_if_slot(net)) : nullptr; }

bool ip6_iid(const net_if *net, uint8_t out[8]) {
  if (!net) return false;
  if (net->flags & kLinkAddr8) {
    std::memcpy(out, net->mac, 6);
    out[6] = out[7] = 0;
    return true;
  }
  if ((net->flags & kEui64) && net->ll_addr_len == 6) {
    out[0] = net->mac[0];
    out[1] = net->mac[1];
    out[2] = net->mac[2];
    out[3] = 0xFF;
    out[4] = 0xFE;
    out[5] = net->mac[3];
    out[6] = net->mac[4];
    out[7] = net->mac[5];
    if (net->mib.ifType != 23) out[0] |= 2;
    return true;
  }
  const If6 *s = if6_of(net);
  if (s && s->ll) {
    std::memcpy(out, s->ll->addr + 8, 8);
    return true;
  }
  return false;
}

uint32_t ip6_reachable_time(uint32_t ms) {
  const uint32_t base = ms / 1000 * NET_STACK_TIME_PER_S;
  const uint32_t r = (base >> (secure_random_u32() & 7)) + base / 2;
  return std::max(r, base);
}

ip6_addr_rec *ip6_tentative(const uint8_t a[16], const net_if *net) {
  If6 *s = if6_of(net);
  if (!s) return nullptr;
  for (ip6_addr_rec *r : {s->ll, s->global[0], s->global[1]})
    if (r && (r->flags & IP6_ADDR_TENTATIVE) && ip6_eq(r->addr, a)) return r;
  return nullptr;
}

void ip6_addr_duplicate(If6 &s, ip6_addr_rec *rec) {
  NET_DBG("IPv6: duplicate address %s on %s", ip6_text(rec->addr), s.net->name);
  if (rec == s.ll) {
    // Without a unique link-local address the interface cannot speak IPv6.
    rec->flags = (rec->flags | IP6_ADDR_DUPLICATE) & ~(IP6_ADDR_TENTATIVE | IP6_ADDR_USABLE);
    s.state = 0;
    s.dad_next = 0;
    return;
  }
  for (auto &g : s.global)
    if (g == rec) free_rec(s, g);
  nd_dad_start(s);
}

bool ip6_addr_drop_prefix(If6 &s, const uint8_t prefix[16], uint32_t len) {
  bool any = false;
  for (auto &g : s.global)
    if (g && (g->flags & IP6_ADDR_AUTOCONF) && ip6_prefix_match(g->addr, prefix, len)) {
      free_rec(s, g);
      any = true;
    }
  if (!s.global[0] && s.global[1]) std::swap(s.global[0], s.global[1]);
  return any;
}

void ip6_autoconf(net_if *net, const uint8_t prefix[16], uint32_t len, uint32_t valid_s, uint32_t preferred_s) {
  If6 *s = if6_of(net);
  uint8_t iid[8];
  if (!s || len < 1 || len > 64 || !ip6_iid(net, iid)) return;
  const bool ula = prefix[0] == 0xFC || prefix[0] == 0xFD;
  if (!(s->perms & (ula ? 2 : 1))) return;
  uint8_t a[16];
  std::memcpy(a, prefix, 8);
  std::memcpy(a + 8, iid, 8);
  ip6_addr_rec **slot = nullptr;
  for (auto &g : s->global)
    if (g && ip6_eq(g->addr, a)) slot = &g;
  if (!slot)
    for (auto &g : s->global)
      if (!g && !slot) slot = &g;
  if (!slot) return;
  if (!*slot) {
    const int kind = slot == &s->global[0] ? IP6_KIND_GLOBAL1 : IP6_KIND_GLOBAL2;
    if (!ip6_if_addr_add(net, kind, a)) return;
  }
  ip6_addr_rec *r = *slot;
  if (r->flags & IP6_ADDR_STATIC) return;
  const uint32_t now = net_now();
  r->prefix_len = len;
  r->flags |= IP6_ADDR_AUTOCONF;
  r->valid_expiry = s_to_units(valid_s) == kInfinite ? kInfinite : now + s_to_units(valid_s);
  r->preferred_expiry = s_to_units(preferred_s) == kInfinite ? kInfinite : now + s_to_units(preferred_s);
}

void ip6_if_configured(net_if *net) {
  If6 *s = if6_of(net);
  if (!s) return;
  for (auto &g : s->global) free_rec(*s, g);
  free_rec(*s, s->ll);
  s->state = 1;
  if (ip6_if_addr_add(net, IP6_KIND_LINK_LOCAL, net->ip6_addr_ll))
    s->ll->flags = IP6_ADDR_USABLE | IP6_ADDR_STATIC;
  if (ip6_is_global(net->ip6_global) && ip6_if_addr_add(net, IP6_KIND_GLOBAL1, net->ip6_global))
    s->global[0]->flags = IP6_ADDR_USABLE | IP6_ADDR_STATIC;
  join_groups(*s);
  s->rs_wanted = true;
  s->rs_sent = 0;
  s->has_router = false;
  nd_send_router_solicitation(net);
  nd_wake();
}

}  // namespace net

using namespace net;

extern "C" {

ip6_addr_rec *ip6_if_addr_add(net_if *net, int kind, const uint8_t address[16]) {
  If6 *s = if6_of(net);
  if (!s) return nullptr;
  const bool given = address && !ip6_is_unspec(address);
  uint8_t a[16] = {0xFE, 0x80};
  ip6_addr_rec **slot = nullptr;
  switch (kind) {
    case IP6_KIND_LINK_LOCAL:
      if (given) {
        std::memcpy(a, address, 16);
      } else if (!(net->flags & (kEui64 | kLinkAddr8)) || !ip6_iid(net, a + 8)) {
        NET_DBG("ip6_if_addr_add: no interface identifier on %s", net->name);
        return nullptr;
      }
      slot = &s->ll;
      break;
    case IP6_KIND_GLOBAL1:
    case IP6_KIND_GLOBAL2:
    case IP6_KIND_ROUTER:
      if (!given) {
        NET_DBG("ip6_if_addr_add: kind %d needs an address", kind);
        return nullptr;
      }
      std::memcpy(a, address, 16);
      slot = kind == IP6_KIND_ROUTER ? &s->router : &s->global[kind - 1];
      break;
    case IP6_KIND_NO_SLOT:
    default:
      NET_DBG("ip6_if_addr_add: kind %d refused", kind);
      return nullptr;
  }
  ip6_addr_rec *r = new_rec(net, a, IP6_ADDR_USABLE);
  if (!r) return nullptr;
  if (kind != IP6_KIND_ROUTER) {
    uint8_t sn[16];
    solicited_node(a, sn);
    if ((net->flags & NET_IF_F_MCAST) && !in6_join(net, sn)) {
      NP_FREE(r);
      return nullptr;
    }
  }
  if (*slot) free_rec(*s, *slot);
  *slot = r;
  ++s->addr_changes;
  return r;
}

int ip6_if_start(net_if *net) {
  If6 *s = if6_of(net);
  if (!s) return -1;
  if (net->mib.ifType == NET_IFTYPE_ETHERNET) net->flags |= NET_IF_F_MCAST | kEui64;
  if (net == loopback_if) net->flags |= NET_IF_F_MCAST;
  if (net->flags & NET_IF_F_MCAST) {
    uint8_t iid[8], a[16] = {0xFE, 0x80}, sn[16];
    if (ip6_iid(net, iid)) {
      std::memcpy(a + 8, iid, 8);
      solicited_node(a, sn);
      if (!in6_join(net, sn)) return -20;
    }
  }
  join_groups(*s);
  if (net->flags & kFixedAddrs) {
    if (!ip6_if_addr_add(net, IP6_KIND_LINK_LOCAL, kLoopbackLl) ||
        !ip6_if_addr_add(net, IP6_KIND_GLOBAL2, kLoopback))
      return -1;
    s->global[1]->prefix_len = 128;
    s->ll->flags = s->global[1]->flags = IP6_ADDR_USABLE | IP6_ADDR_STATIC;
  } else if (!s->ll && (net->flags & (kEui64 | kLinkAddr8))) {
    if (!ip6_if_addr_add(net, IP6_KIND_LINK_LOCAL, nullptr)) return -1;
    s->ll->flags = IP6_ADDR_TENTATIVE;
    s->dad_on_first_frame = true;
  }
  return 0;
}

int ip6_startup(void) {
  for (int i = 0; i < NET_IF_SLOTS; ++i) {
    net_if *n = slots[i];
    if (!n || !(n->flags & NET_IF_F_IPV6)) continue;
    If6 &s = g_rows[i];
    s = If6{};
    s.net = n;
    s.state = 1;
    s.dad_transmits = 3;
    s.perms = 3;
    s.retrans = NET_STACK_TIME_PER_S;
    s.reachable = ip6_reachable_time(30000);
    s.reachable_at = net_now();
    if (n == loopback_if) n->flags |= kFixedAddrs;
    if (ip6_router_mode) ra_startup(s);
  }
  ip6_forwarding = ip6_router_mode ? 1 : 2;
  ip6_routes_reset();
  g_started = true;
  for (int i = 0; i < NET_IF_SLOTS; ++i)
    if (g_rows[i].net) ip6_if_start(g_rows[i].net);
  return 0;
}

void ip6_if_teardown(net_if *net) {
  If6 *s = if6_of(net);
  if (!s) return;
  nd_if_teardown(net);
  for (auto &g : s->global) free_rec(*s, g);
  free_rec(*s, s->ll);
  free_rec(*s, s->router);
  for (nd_prefix &p : s->prefixes) p = nd_prefix{};
  s->has_router = false;
  s->rs_wanted = false;
  s->dad_next = 0;
}

const ip6_addr_rec *ip6_local_addr(const uint8_t address[16], const net_if *net) {
  if (!address) return nullptr;
  for (int i = 0; i < NET_IF_SLOTS; ++i) {
    const If6 &s = g_rows[i];
    if (!s.net || (net && s.net != net)) continue;
    for (const ip6_addr_rec *r : {s.ll, s.global[0], s.global[1]})
      if (r && ip6_eq(r->addr, address)) return r;
  }
  return nullptr;
}

const ip6_addr_rec *ip6_src_select(const uint8_t dest[16], const net_if *net) {
  if (!dest) return nullptr;
  if (ip6_is_loopback(dest) && loopback_if) {
    const If6 *s = if6_of(loopback_if);
    return s ? s->global[1] : nullptr;
  }
  if (!net) {
    if (ip6_is_ll(dest)) return nullptr;
    net = ip6_if_for_dest(dest, nullptr);
    if (!net) return nullptr;
  }
  const If6 *s = if6_of(net);
  if (!s || s->state != 1) return nullptr;
  if (ip6_is_ll(dest) || (ip6_is_mcast(dest) && scope_of(dest) <= 2))
    return candidate(s->ll) ? s->ll : nullptr;
  const ip6_addr_rec *best = nullptr;
  for (const ip6_addr_rec *r : {s->ll, s->global[0], s->global[1]})
    if (candidate(r)) best = better(best, r, dest);
  return best;
}

net_if *ip6_first_if(void) {
  for (auto *n = static_cast<net_if *>(if_list.head); n; n = n->q_next) {
    const If6 *s = if6_of(n);
    if (s && s->state == 1 && (n->flags & NET_IF_F_IPV6) && n->ip6_admin == 1) return n;
  }
  return nullptr;
}

int ip6_if_info_get(int slot, ip6_if_info *out) {
  const If6 *s = if6_at(slot);
  if (!s || !out) return -1;
  net_res_lock(NET_RES_NET, NET_WAIT_FOREVER);
  std::memset(out, 0, sizeof *out);
  std::snprintf(out->name, sizeof out->name, "%s", s->net->name);
  out->state = s->net->ip6_admin == 2 ? 2 : s->state;
  out->mtu = s->net->ip6_mtu;
  if (s->ll) {
    std::memcpy(out->link_local, s->ll->addr, 16);
    out->ll_flags = s->ll->flags;
  }
  for (int i = 0; i < 2; ++i)
    if (s->global[i]) {
      std::memcpy(out->global[i], s->global[i]->addr, 16);
      out->global_flags[i] = s->global[i]->flags;
    }
  if (s->has_router && s->router) std::memcpy(out->router, s->router->addr, 16);
  out->hop_limit = ip6_hop_limit;
  net_res_unlock(NET_RES_NET);
  return 0;
}

int ip6_prefix_info_get(int slot, int index, ip6_prefix_info *out) {
  const If6 *s = if6_at(slot);
  if (!s || !out || index < 0) return -1;
  net_res_lock(NET_RES_NET, NET_WAIT_FOREVER);
  int rc = -1, seen = 0;
  const uint32_t now = net_now();
  auto left = [now](uint32_t e) {
    if (e == kInfinite) return kInfinite;
    const int32_t d = static_cast<int32_t>(e - now);
    return d <= 0 ? 0u : static_cast<uint32_t>(d) / NET_STACK_TIME_PER_S;
  };
  for (const nd_prefix &p : s->prefixes) {
    if (!p.used || seen++ != index) continue;
    std::memcpy(out->prefix, p.prefix, 16);
    out->prefix_len = p.len;
    out->flags = p.flags;
    out->valid_left_s = left(p.valid_expiry);
    out->preferred_left_s = left(p.preferred_expiry);
    rc = 0;
    break;
  }
  net_res_unlock(NET_RES_NET);
  return rc;
}

}  // extern "C"
