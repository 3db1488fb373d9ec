// IPv6 output: header completion, interface and next-hop choice (the route
// table in router mode, on-link prefixes, the interface owning the source,
// the default router), fragmentation above the interface's IPv6 MTU, and
// the hand-over to the interface by link type; the route table (50
// entries) and its command.
//
// Called with lock 4 held; every path consumes the packet.
//
// Decisions:
//  - A datagram to one of this host's own addresses on a link without
//    neighbour discovery goes back onto the receive queue, as it does on
//    Ethernet.
//  - No route: the datagram is dropped and counted; no destination
//    unreachable is sent, since its source is this host.
//  - A datagram forwarded back out of the interface it came in on is
//    dropped (-33) without a redirect; one above the outgoing MTU gets a
//    packet-too-big, as routers do not fragment.
#include <algorithm>

#include "ip6_internal.h"
#include "zelt_boot.h"

namespace net {
namespace {

constexpr int kRoutes = 50;
constexpr uint32_t kRouteRecordBytes = 64;
constexpr uint32_t kRouteEntryBytes = 112;

struct Route {
  net_if *net;
  uint8_t prefix[16];
  uint32_t len;
  uint8_t next_hop[16];
  uint32_t word1, word2;
  uint8_t flags;  // 1 in use
};
Route *g_routes;
// The routes live in the boot's heap.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] { g_routes = nullptr; });

Route *ip6_route_find(const uint8_t dst[16]) {
  if (!g_routes) return nullptr;
  for (int i = 0; i < kRoutes; ++i)
    if ((g_routes[i].flags & 1) && ip6_prefix_match(dst, g_routes[i].prefix, g_routes[i].len)) return &g_routes[i];
  return nullptr;
}

// A route in the first free entry; null when the table is full.
Route *ip6_route_add(const uint8_t prefix[16], uint32_t prefix_len, const uint8_t next_hop[16], net_if *n) {
  for (int i = 0; i < kRoutes; ++i) {
    Route &r = g_routes[i];
    if (r.flags & 1) continue;
    r = Route{};
    r.net = n;
    std::memcpy(r.prefix, prefix, 16);
    r.len = prefix_len;
    if (next_hop) std::memcpy(r.next_hop, next_hop, 16);
    r.flags = 1;
    return &r;
  }
  return nullptr;
}

// Removes the routes of that prefix on n (a host route only once); the
// number removed.
uint32_t ip6_route_delete(const uint8_t prefix[16], uint32_t prefix_len, const net_if *n) {
  uint32_t removed = 0;
  for (int i = 0; i < kRoutes; ++i) {
    Route &r = g_routes[i];
    if (!(r.flags & 1) || r.net != n || r.len != prefix_len || !ip6_prefix_match(r.prefix, prefix, prefix_len))
      continue;
    r.flags = 0;
    ++removed;
    if (prefix_len == 128) break;
  }
  return removed;
}

bool usable6(const net_if *n) {
  const If6 *s = if6_of(n);
  return s && s->state == 1 && n->ip6_admin == 1;
}

// Route choice for a datagram without interface: 0 with *out and the next
// hop set, -33 without a route.
int ip6_route_select(pkt_buf *p, net_if **out, uint8_t nh[16]) {
  const uint8_t *h = p->data;
  const uint8_t *dst = h + 24, *src = h + 8;
  std::memcpy(nh, dst, 16);
  if (ip6_is_loopback(dst) && loopback_if) {
    *out = loopback_if;
    return 0;
  }
  const nd_prefix *pf = nullptr;
  for (int i = 0; i < NET_IF_SLOTS; ++i) {
    If6 *s = if6_at(i);
    if (s && usable6(s->net) && ip6_on_link(dst, s->net, &pf)) {
      *out = s->net;
      return 0;
    }
  }
  const net_if *adv = nullptr;
  uint32_t pmtu = 0;
  if (ip6_router_mode && ra_on_link(dst, &adv, &pmtu) && usable6(adv)) {
    *out = const_cast<net_if *>(adv);
    return 0;
  }
  if (Route *r = ip6_route_find(dst)) {
    if (usable6(r->net)) {
      *out = r->net;
      if (!ip6_is_unspec(r->next_hop)) std::memcpy(nh, r->next_hop, 16);
      return 0;
    }
  }
  if (const ip6_addr_rec *own = ip6_local_addr(src, nullptr); own && usable6(own->net) && !ip6_is_ll(src)) {
    *out = own->net;
    if (const uint8_t *router = nd_default_router(own->net)) std::memcpy(nh, router, 16);
    return 0;
  }
  for (auto *n = static_cast<net_if *>(if_list.head); n; n = n->q_next)
    if (usable6(n))
      if (const uint8_t *router = nd_default_router(n)) {
        *out = n;
        std::memcpy(nh, router, 16);
        return 0;
      }
  return -33;
}

int link_send(pkt_buf *p) {
  net_if *n = p->net;
  if (!(n->flags & NET_IF_F_CHAIN_OK) && p->chain_next) {
    pkt_buf *g = pk_gather(p, max_hdr_len + 12);
    if (!g) {
      pk_free(p);
      return -21;
    }
    p = g;
  }
  if (n->ip6_admin == 2) {
    NET_DBG("ip6_send: %s is down", n->name);
    ip6_count(n, ip6OutDiscards);
    pk_free(p);
    return -33;
  }
  if (!n->pkt_send) {
    NET_DBG("ip6_send: %s has no send operation", n->name);
    pk_free(p);
    return -11;
  }
  p->type = htons16(NET_TYPE_IPV6);
  n->mib.ifOutOctets += p->total_len;
  ++n->mib.ifOutUcastPkts;
  return n->pkt_send(p);
}

}  // namespace

int ip6_forward_send(pkt_buf *p, net_if *in) {
  net_if *out = nullptr;
  uint8_t nh[16];
  if (ip6_route_select(p, &out, nh) != 0) {
    ip6_count(in, ip6OutNoRoutes);
    pk_free(p);
    return -33;
  }
  if (out == in) {
    ip6_count(in, ip6OutDiscards);
    pk_free(p);
    return -33;
  }
  // A router does not fragment: the sender learns the MTU.
  const uint32_t mtu = std::max(out->ip6_mtu, kIp6MinMtu);
  if (p->total_len > mtu) {
    icmp6_send_error(p, 2, 0, mtu);
    pk_free(p);
    return -10;
  }
  p->net = out;
  ip6_count(out, ip6OutRequests);
  return ip6_send(p, nh);
}

void ip6_transport_resum(pkt_buf *p) {
  const uint8_t proto = p->data[6];
  if (proto != 6 && proto != 17) return;
  const uint32_t csum_at = kIp6Hdr + (proto == 6 ? 16u : 6u);
  if (p->total_len < csum_at + 2) return;
  const uint8_t zero[2] = {};
  pk_copy_in(p, csum_at, zero, 2);
  const uint32_t plen = p->total_len - kIp6Hdr;
  uint16_t c = static_cast<uint16_t>(~pk_cksum(p, ip6_pseudo_sum(p->data, plen, proto), kIp6Hdr));
  if (proto == 17 && c == 0) c = 0xFFFF;
  const uint8_t cb[2] = {static_cast<uint8_t>(c >> 8), static_cast<uint8_t>(c)};
  pk_copy_in(p, csum_at, cb, 2);
}

void ip6_routes_reset() {
  if (!ip6_router_mode) return;
  if (!g_routes) g_routes = static_cast<Route *>(NP_ALLOC(sizeof(Route) * kRoutes));
  if (g_routes) std::memset(g_routes, 0, sizeof(Route) * kRoutes);
}

bool ip6_on_link(const uint8_t dst[16], const net_if *net, const nd_prefix **out) {
  const If6 *s = if6_of(net);
  if (!s) return false;
  for (const nd_prefix &p : s->prefixes)
    if (p.used && (p.flags & kPrefixOnLink) && ip6_prefix_match(dst, p.prefix, p.len)) {
      if (out) *out = &p;
      return true;
    }
  return false;
}

const uint8_t *ip6_route_first_hop(const uint8_t dst[16], const net_if *net) {
  if (const Route *r = ip6_route_find(dst); r && r->net == net) return ip6_is_unspec(r->next_hop) ? nullptr : r->next_hop;
  return nd_default_router(net);
}

net_if *ip6_if_for_dest(const uint8_t dst[16], net_if *net) {
  if (net && ip6_on_link(dst, net, nullptr)) return net;
  for (auto *n = static_cast<net_if *>(if_list.head); n; n = n->q_next)
    if (usable6(n) && nd_default_router(n)) return n;
  for (auto *n = static_cast<net_if *>(if_list.head); n; n = n->q_next)
    if (usable6(n) && ip6_on_link(dst, n, nullptr)) return n;
  return nullptr;
}

}  // namespace net

using namespace net;

extern "C" {

uint8_t ip6_default_hop_limit(void) { return ip6_hop_limit; }

int ip6_send(pkt_buf *p, const uint8_t next_hop[16]) {
  if (!p || !p->net || p->total_len < kIp6Hdr || p->len < kIp6Hdr) {
    pk_free(p);
    return -30;
  }
  net_if *n = p->net;
  const uint8_t *dst = p->data + 24;
  if (ip6_is_mcast(dst)) {
    ip6_count(n, ip6OutMcastPkts);
    p->proto_word3 |= kMarkMcast;
  }
  NET_DBG("In ip6_send SRCIP : %s DSTIP : %s ", ip6_text(p->data + 8), ip6_text(dst));
  If6 *s = if6_of(n);
  // Alias: what the network knows this host by on the link.
  if (n->ip6_cfg_valid && (p->data[6] == 6 || p->data[6] == 17)) {
    std::memcpy(p->data + 8, n->ip6_cfg_addr, 16);
    ip6_transport_resum(p);
  }
  if (n->mib.ifType == NET_IFTYPE_ETHERNET) return nd_resolve_send(p, next_hop ? next_hop : dst);
  if (!ip6_is_mcast(dst) && s && ip6_local_addr(dst, nullptr) && n != loopback_if) {
    p->type = htons16(NET_TYPE_IPV6);
    return net_rx_enqueue(p);
  }
  return link_send(p);
}

int ip6_output_opts(pkt_buf *p, uint32_t flags, const ip6_out_opts *o) {
  if (!p || p->total_len < kIp6Hdr) {
    pk_free(p);
    return -30;
  }
  if (p->len < kIp6Hdr && pk_pullup(&p, kIp6Hdr, PK_PULL_NET | PK_PULL_TYPE | PK_PULL_PROTO) != 0) {
    pk_free(p);
    return -30;
  }
  uint8_t *h = p->data;
  p->ip6hdr = p->nethdr = h;
  const uint8_t *dst = h + 24;
  const bool mc = ip6_is_mcast(dst);
  if (flags & IP6_OUT_VERSION) {
    h[0] = 0x60;
    h[1] = h[2] = h[3] = 0;
  }
  if (flags & IP6_OUT_PAYLEN) wr16(h + 4, static_cast<uint16_t>(p->total_len - kIp6Hdr));
  if (mc) {
    if (o && o->mc_if && !p->net) p->net = o->mc_if;
    if (flags & IP6_OUT_HOPLIMIT) h[7] = static_cast<uint8_t>(o && o->mc_hop_limit >= 0 ? o->mc_hop_limit : 1);
  } else if (flags & IP6_OUT_HOPLIMIT) {
    h[7] = o && o->hop_limit > 0 ? static_cast<uint8_t>(o->hop_limit) : ip6_hop_limit;
  }
  uint8_t nh[16];
  std::memcpy(nh, dst, 16);
  if (!p->net) {
    const bool link_scope = ip6_is_ll(dst) || (mc && (dst[1] & 0x0F) <= 2);
    if (link_scope) {
      const uint32_t scope = o ? o->scope : 0;
      if (scope > NET_IF_SLOTS) {
        NET_DBG("ip6_output: scope %u out of range", scope);
        pk_free(p);
        return -11;
      }
      p->net = slots[scope == 0 ? 0 : scope - 1];
    } else if (ip6_router_mode && (flags & IP6_OUT_ROUTE)) {
      net_if *out = nullptr;
      if (ip6_route_select(p, &out, nh) != 0) {
        NET_DBG("IPV6: No Route Found Dropping the Packet PKTID and destination %s ", ip6_text(dst));
        for (auto *n = static_cast<net_if *>(if_list.head); n; n = n->q_next)
          if (ip6_local_addr(h + 8, n)) ip6_count(n, ip6OutNoRoutes);
        pk_free(p);
        return -33;
      }
      p->net = out;
    } else {
      p->net = ip6_if_for_dest(dst, nullptr);
      if (p->net && !ip6_on_link(dst, p->net, nullptr))
        if (const uint8_t *router = nd_default_router(p->net)) std::memcpy(nh, router, 16);
    }
    if (!p->net) {
      NET_DBG("ip6_output: no interface for %s", ip6_text(dst));
      pk_free(p);
      return -11;
    }
  } else if (p->net->mib.ifType == NET_IFTYPE_ETHERNET && !mc && !ip6_is_ll(dst) &&
             !ip6_on_link(dst, p->net, nullptr)) {
    if (const uint8_t *router = nd_default_router(p->net)) std::memcpy(nh, router, 16);
  }
  net_if *n = p->net;
  ip6_count(n, ip6OutRequests);
  const uint32_t mtu = std::max(n->ip6_mtu, kIp6MinMtu);
  if (p->total_len > mtu && h[6] != 44) {
    uint8_t next_hop[16];
    std::memcpy(next_hop, nh, 16);
    return ip6_fragment(p, [&next_hop](pkt_buf *f) { ip6_send(f, next_hop); });
  }
  return ip6_send(p, nh);
}

int ip6_output(pkt_buf *p, uint32_t flags) { return ip6_output_opts(p, flags, nullptr); }

int ip6_route_command(const char *if_name, int command, const uint8_t prefix[16], uint32_t prefix_len,
                      const uint8_t next_hop[16], uint8_t *result) {
  NET_DBG("sizeof(ip6_route)=%u\r\n", kRouteEntryBytes);
  if (!g_routes) return 1;
  if (command == 2) {
    if (!result) return 1;
    net_res_lock(NET_RES_NET, NET_WAIT_FOREVER);
    uint32_t count = 0;
    for (int i = 0; i < kRoutes; ++i) {
      const Route &r = g_routes[i];
      if (!(r.flags & 1)) continue;
      NET_DBG("%s/%d %s %s\r\n", ip6_text(r.prefix), r.len, r.net->name, ip6_text(r.next_hop));
      uint8_t *rec = result + 4 + count * kRouteRecordBytes;
      std::memset(rec, 0, kRouteRecordBytes);
      std::memcpy(rec, r.prefix, 16);
      rec[16] = static_cast<uint8_t>(r.len);
      std::memcpy(rec + 20, r.next_hop, 16);
      std::memcpy(rec + 36, &r.word1, 4);
      std::memcpy(rec + 40, &r.word2, 4);
      std::memcpy(rec + 44, r.net->name, 20);
      rec[63] = 0;
      ++count;
    }
    std::memcpy(result, &count, 4);
    NET_DBG("route count=%d\r\n", count);
    net_res_unlock(NET_RES_NET);
    return 0;
  }
  if ((command != 0 && command != 1) || !prefix || prefix_len < 1 || prefix_len > 128) return 1;
  net_res_lock(NET_RES_NET, NET_WAIT_FOREVER);
  net_if *n = net_if_find(if_name);
  int rc = 1;
  if (n && if6_of(n)) {
    if (command == 0) rc = ip6_route_add(prefix, prefix_len, next_hop, n) ? 0 : 1;
    else rc = ip6_route_delete(prefix, prefix_len, n) ? 0 : 1;
  }
  net_res_unlock(NET_RES_NET);
  return rc;
}

}  // extern "C"
