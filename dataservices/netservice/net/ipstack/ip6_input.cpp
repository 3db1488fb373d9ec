// IPv6 input: ip6_rcv checks the fixed header, applies the alias and the
// source filter, decides between the LAN bridge, local delivery and
// forwarding, and walks the extension headers to ICMPv6, the transports,
// reassembly or the raw taker. Also the options processor, the routing
// header check and the LAN bridge of tethered IPv6.
//
// Every path consumes the packet. Before anything reads past the fixed
// header, the payload length is checked against what arrived; extension
// headers are read with bounds-checked copies, never in place. Runs on
// "netmain" under lock 4.
#include <algorithm>

#include "ip6_internal.h"
#include "net_filter.h"

namespace net {

uint8_t ip6_net_prefix[8];

namespace {

ip6_upper_input g_upper[256];
uint8_t g_lan_to_wan, g_wan_to_lan;

struct ip6_lan_addrs {
  uint8_t addrs[3][16];
  bool used[3];
  int rotate;
  uint8_t ll[16];
  uint8_t iid[8];
} g_lan;

uint8_t g_lan_mac[6];
bool g_lan_mac_known;

// The LAN host's link address: the source of the Ethernet header the
// receive pass stripped in front of the datagram.
void lan_note_mac(const pkt_buf *p) {
  if (p->chain_prev || p->data - p->buffer < 14) return;
  std::memcpy(g_lan_mac, p->data - 8, 6);
  g_lan_mac_known = true;
}

pkt_buf *copy_packet(const pkt_buf *p) {
  pkt_buf *c = pk_alloc(max_hdr_len + 12 + p->total_len, 1);
  if (!c) return nullptr;
  c->data = c->buffer + max_hdr_len + 12;
  pk_copy_out(p, 0, c->data, p->total_len);
  c->len = c->total_len = p->total_len;
  c->net = p->net;
  c->type = p->type;
  return c;
}

int hdr_error(pkt_buf *p, const net_if *n) {
  ip6_count(n, ip6InHdrErrors);
  pk_free(p);
  return -32;
}

bool accept_mcast(const net_if *n, const uint8_t *dst) {
  if (n == loopback_if || ip6_eq(dst, kAllNodes) || ip6_is_loopback(dst)) return true;
  if (ip6_router_mode && ip6_eq(dst, kAllRouters)) return true;
  return in6_joined(n, dst);
}

void lan_learn(const uint8_t a[16]) {
  if (ip6_is_ll(a)) {
    std::memcpy(g_lan.ll, a, 16);
    std::memcpy(g_lan.iid, a + 8, 8);
    return;
  }
  if (!ip6_is_global(a)) return;
  for (int i = 0; i < 3; ++i)
    if (g_lan.used[i] && ip6_eq(g_lan.addrs[i], a)) return;
  for (int i = 0; i < 3; ++i)
    if (!g_lan.used[i]) {
      std::memcpy(g_lan.addrs[i], a, 16);
      g_lan.used[i] = true;
      return;
    }
  std::memcpy(g_lan.addrs[g_lan.rotate], a, 16);
  g_lan.rotate = (g_lan.rotate + 1) % 3;
}

bool lan_known(const uint8_t a[16]) {
  for (int i = 0; i < 3; ++i)
    if (g_lan.used[i] && ip6_eq(g_lan.addrs[i], a)) return true;
  return false;
}

int ip6_lan_to_wan(pkt_buf *p) {
  net_if *out = static_cast<net_if *>(if_list.head);
  const If6 *s = if6_of(out);
  if (!s || s->state != 1 || out->ip6_admin != 1) {
    pk_free(p);
    return -1;
  }
  uint8_t h[40], m[24];
  pk_copy_out(p, 0, h, 40);
  if (h[6] == 58 && pk_copy_out(p, 40, m, 24) == 24 && m[0] == 135) lan_learn(m + 8);
  p->net = out;
  return ip6_send(p, nullptr);
}

// The prefix of the first prefix-information option of a router
// advertisement; false when it has none (or the message is short).
bool ra_prefix(const pkt_buf *p, uint32_t at, uint8_t out[8]) {
  uint8_t o[32];
  for (uint32_t pos = at + 16; pos + 8 <= p->total_len;) {
    if (pk_copy_out(p, static_cast<int32_t>(pos), o, 2) != 2 || o[1] == 0) return false;
    if (o[0] == 3 && o[1] == 4) {
      if (pk_copy_out(p, static_cast<int32_t>(pos), o, 32) != 32) return false;
      std::memcpy(out, o + 16, 8);
      return true;
    }
    pos += o[1] * 8u;
  }
  return false;
}

// A router or neighbour advertisement bridged to the LAN names the
// module's LAN MAC as the sender's link address (option 1 of an
// advertisement from a router, option 2 of a neighbour's): the WAN is
// no Ethernet, its peer's messages carry no such option (or one of no
// use on the LAN), and the module is the LAN host's next hop for every
// WAN address. The message is rebuilt with the option in place of any
// it had, its length and checksum made again; null when it cannot be
// (it is then dropped: the host would learn nothing from it).
pkt_buf *with_lan_link_address(pkt_buf *p, uint8_t type, const uint8_t mac[6]) {
  const uint32_t fixed = type == 134 ? 16u : 24u;  // the message before its options
  const uint8_t option = type == 134 ? 1 : 2;
  if (p->total_len < kIp6Hdr + fixed || p->total_len > 1500) return nullptr;
  uint8_t in[1500];
  if (pk_copy_out(p, 0, in, p->total_len) != static_cast<int32_t>(p->total_len)) return nullptr;
  uint8_t out[1500 + 8];
  uint32_t n = kIp6Hdr + fixed;
  std::memcpy(out, in, n);
  for (uint32_t at = n; at + 2 <= p->total_len;) {
    const uint32_t olen = in[at + 1] * 8u;
    if (olen == 0 || at + olen > p->total_len) return nullptr;  // malformed options
    if (in[at] != option) {
      std::memcpy(out + n, in + at, olen);
      n += olen;
    }
    at += olen;
  }
  out[n] = option;
  out[n + 1] = 1;
  std::memcpy(out + n + 2, mac, 6);
  n += 8;
  pkt_buf *c = pk_alloc(max_hdr_len + 12 + n, 1);
  if (!c) return nullptr;
  c->data = c->buffer + max_hdr_len + 12;
  std::memcpy(c->data, out, n);
  c->len = c->total_len = n;
  c->net = p->net;
  c->type = p->type;
  c->proto_word3 = p->proto_word3;
  c->nethdr = c->ip6hdr = c->data;
  uint8_t *h = c->data;
  wr16(h + 4, static_cast<uint16_t>(n - kIp6Hdr));
  h[kIp6Hdr + 2] = h[kIp6Hdr + 3] = 0;
  wr16(h + kIp6Hdr + 2, static_cast<uint16_t>(~pk_cksum(c, ip6_pseudo_sum(h, n - kIp6Hdr, 58), kIp6Hdr)));
  return c;
}

int ip6_wan_to_lan(pkt_buf *p) {
  net_if *lan = net_if_find("ecm5");
  if (!lan) {
    pk_free(p);
    return -42;
  }
  const If6 *s = if6_of(lan);
  if (!s || s->state != 1) {
    pk_free(p);
    return -1;
  }
  uint8_t h[40];
  pk_copy_out(p, 0, h, 40);
  uint8_t t = 0;
  if (h[6] == 58 && pk_copy_out(p, 40, &t, 1) == 1 && (t == 134 || t == 136)) {
    pkt_buf *c = with_lan_link_address(p, t, lan->mac);
    pk_free(p);
    if (!c) return -42;
    p = c;
  }
  if (ip6_is_ll(h + 8)) {
    if (h[6] != 58 || (t != 134 && t != 136)) {
      pk_free(p);
      return -42;
    }
    if (t == 134) {
      if (ip6_is_mcast(h + 24)) p->proto_word3 |= kMarkMcast;
      uint8_t prefix[8], a[16];
      if (ra_prefix(p, 40, prefix)) {
        std::memcpy(a, prefix, 8);
        std::memcpy(a + 8, g_lan.iid, 8);
        lan_learn(a);
      }
    }
  } else if (t != 136 && (!ip6_is_global(h + 24) || !lan_known(h + 24))) {
    // Neighbour advertisements answer the LAN host's solicitations, which
    // it may send from its link-local address.
    pk_free(p);
    return -1;
  }
  p->net = lan;
  return ip6_lan_send(p);
}

int forward(pkt_buf *p, net_if *in) {
  uint8_t *h = p->data;
  const uint8_t *dst = h + 24;
  if (!ip6_router_mode || ip6_forwarding != 1 || ip6_is_ll(dst)) {
    ip6_count(in, ip6InAddrErrors);
    pk_free(p);
    return -10;
  }
  if (h[7] < 2) {
    if (!ip6_is_mcast(dst)) icmp6_send_error(p, 3, 0, 0);
    pk_free(p);
    return -10;
  }
  if (ip6_is_mcast(dst)) {
    pk_free(p);
    return -10;
  }
  --h[7];
  p->proto_word3 = 0;
  const int rc = ip6_forward_send(p, in);
  return rc == 0 ? 0 : -10;
}

// The extension-header walk of local delivery.
int deliver(pkt_buf *p) {
  net_if *n = p->net;
  uint8_t h[40];
  pk_copy_out(p, 0, h, 40);
  const bool dst_mc = ip6_is_mcast(h + 24);
  uint8_t nh = h[6];
  uint32_t at = 40, nh_at = 6;
  uint8_t x[8];
  // Past an options or routing header whose first bytes are in x.
  auto next = [&] {
    nh_at = at;
    nh = x[0];
    at += (x[1] + 1u) * 8u;
  };
  for (int hops = 0; hops < 32; ++hops) {
    switch (nh) {
      case 0:
      case 60: {
        if ((nh == 0 && at != 40) || pk_copy_out(p, static_cast<int32_t>(at), x, 2) != 2 ||
            at + (x[1] + 1u) * 8u > p->total_len) {
          icmp6_send_error(p, 4, nh == 0 ? 1 : 0, nh == 0 ? nh_at : at);
          pk_free(p);
          return -10;
        }
        bool alert = false;
        if (ip6_options(p, nh, at, dst_mc, &alert) != 0) {
          pk_free(p);
          return -10;
        }
        next();
        continue;
      }
      case 43: {
        if (pk_copy_out(p, static_cast<int32_t>(at), x, 4) != 4 || at + (x[1] + 1u) * 8u > p->total_len) {
          icmp6_send_error(p, 4, 0, at);
          pk_free(p);
          return -10;
        }
        bool ok = false;
        nd_routing_header_source(h + 8, n, &ok);
        // Type 0 (deprecated, RFC 5095) and 33 are not served: with
        // segments left the datagram would be source-routed through here.
        if (!ok || ((x[2] == 0 || x[2] == 33) && x[3] != 0)) {
          pk_free(p);
          return -10;
        }
        next();
        continue;
      }
      case 44: {
        if (pk_copy_out(p, static_cast<int32_t>(at), x, 8) != 8) return hdr_error(p, n);
        const uint32_t off = rd16(x + 2) & 0xFFF8u;
        const bool more = (x[3] & 1) != 0;
        const uint32_t len = p->total_len - at - 8;
        if (more && (len % 8)) {
          icmp6_send_error(p, 4, 0, 4);
          pk_free(p);
          return -10;
        }
        if (off + len > 65535u) {
          icmp6_send_error(p, 4, 0, at + 2);
          pkt_buf *hold = p;
          ip6_reasm_input(&hold, at);  // drops the datagram's whole reassembly
          pk_free(hold);
          return -10;
        }
        pkt_buf *hold = p;
        const int rc = ip6_reasm_input(&hold, at);
        if (!hold) return rc < 0 ? rc : 0;
        hold->net = n;
        return ip6_rcv(hold);
      }
      case 58: {
        ip6_count(n, ip6InDelivers);
        const int rc = icmp6_input(p, at);
        return rc;
      }
      case 59:
        pk_free(p);
        return 0;
      case 41: {
        pkt_buf *q = pk_strip_front(p, at, nullptr);
        if (!q) return hdr_error(p, n);
        q->net = n;
        q->nethdr = q->data;
        return ip6_rcv(q);
      }
      default: {
        if (ip6_upper_input up = g_upper[nh]) {
          if (nh == 6 || nh == 17) ip6_count(n, ip6InDelivers);
          const int rc = up(p, at);
          if (rc != -10) return rc;
          pk_free(p);
          ip6_count(n, ip6InUnknownProtos);
          return -10;
        }
        ip6_count(n, ip6InUnknownProtos);
        // TCP and UDP are spoken here once their sockets exist; until then
        // no unrecognised-header error tells the peer otherwise.
        if (nh != 6 && nh != 17 && !dst_mc) icmp6_send_error(p, 4, 1, nh_at);
        pk_free(p);
        return -10;
      }
    }
  }
  return hdr_error(p, n);
}

}  // namespace

void ip6_count(const net_if *n, int word) {
  if (n) ++const_cast<net_if *>(n)->ip6_mib[word];
}

// Hop-by-hop and destination options: 0 continue, -10 discard.
int ip6_options(pkt_buf *p, uint8_t, uint32_t at, bool dst_mcast, bool *router_alert) {
  uint8_t x[2];
  if (pk_copy_out(p, static_cast<int32_t>(at), x, 2) != 2) return -10;
  const uint32_t end = at + (x[1] + 1u) * 8u;
  for (uint32_t o = at + 2; o < end;) {
    uint8_t t[2];
    if (pk_copy_out(p, static_cast<int32_t>(o), t, 1) != 1) return -10;
    if (t[0] == 0) {
      ++o;
      continue;
    }
    if (pk_copy_out(p, static_cast<int32_t>(o), t, 2) != 2 || o + 2 + t[1] > end) {
      icmp6_send_error(p, 4, 0, o + 1);
      return -10;
    }
    if (t[0] == 5) *router_alert = true;
    if (t[0] != 1 && t[0] != 5) {
      switch (t[0] >> 6) {
        case 0: break;
        case 1: return -10;
        case 2: icmp6_send_error(p, 4, 2, o); return -10;
        case 3:
          if (!dst_mcast) icmp6_send_error(p, 4, 2, o);
          return -10;
      }
    }
    o += 2u + t[1];
  }
  return 0;
}

int ip6_lan_send(pkt_buf *p) {
  net_if *n = p->net;
  static const uint8_t kBcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  uint8_t dst[16];
  pk_copy_out(p, 24, dst, 16);
  if (p->chain_next) {
    pkt_buf *g = pk_gather(p, max_hdr_len + 12);
    if (!g) {
      ++n->mib.ifOutDiscards;
      pk_free(p);
      return -22;
    }
    p = g;
  }
  pkt_buf *q = pk_ensure_headroom(p, 14);
  if (!q) {
    NET_DBG("ip6_lan_send: no link header room");
    ++n->mib.ifOutDiscards;
    pk_free(p);
    return -20;
  }
  p = q;
  uint8_t mac[6];
  if (p->proto_word3 & kMarkBcast) std::memcpy(mac, kBcast, 6);
  else if ((p->proto_word3 & kMarkMcast) || ip6_is_mcast(dst)) {
    const uint8_t m[6] = {0x33, 0x33, dst[12], dst[13], dst[14], dst[15]};
    std::memcpy(mac, m, 6);
  } else if (g_lan_mac_known) {
    std::memcpy(mac, g_lan_mac, 6);
  } else {
    pk_free(p);
    return -1;
  }
  p->data -= 14;
  p->len += 14;
  p->total_len += 14;
  std::memcpy(p->data, mac, 6);
  std::memcpy(p->data + 6, n->mac, 6);
  wr16(p->data + 12, NET_TYPE_IPV6);
  if (!n->pkt_send) {
    pk_free(p);
    return -1;
  }
  return n->pkt_send(p);
}

}  // namespace net

using namespace net;

extern "C" {

void ip6_upper_input_set(uint8_t next_header, ip6_upper_input input) { g_upper[next_header] = input; }

void ip6_bridge_set(int lan_to_wan_on, int wan_to_lan_on) {
  g_lan_to_wan = lan_to_wan_on ? 1 : 0;
  g_wan_to_lan = wan_to_lan_on ? 1 : 0;
}

void ip6_bridge_lan_set(int lan_to_wan_on) { g_lan_to_wan = lan_to_wan_on ? 1 : 0; }

void ip6_lan_clear(void) {
  g_lan = ip6_lan_addrs{};
  std::memset(ip6_net_prefix, 0, sizeof ip6_net_prefix);
}

int ip6_rcv(pkt_buf *p) {
  if (!p) return 0;
  net_if *n = p->net;
  If6 *s = if6_of(n);
  if (s && s->dad_on_first_frame) {
    s->dad_on_first_frame = false;
    nd_dad_start(*s);
  }
  if (!s || s->state != 1) {
    if (n) ip6_count(n, ip6InDiscards);
    pk_free(p);
    return 0;
  }
  if (p->nethdr && p->nethdr != p->data) {
    const uint32_t off = static_cast<uint32_t>(p->nethdr - p->data);
    if (off < p->len) p = pk_strip_front(p, off, nullptr);
  }
  if (p->total_len < kIp6Hdr) return hdr_error(p, n);
  if (p->len < kIp6Hdr && pk_pullup(&p, kIp6Hdr, PK_PULL_TYPE | PK_PULL_NET) != 0) return hdr_error(p, n);
  p->nethdr = p->ip6hdr = p->data;
  uint8_t *h = p->data;
  NET_DBG("In ip6_rcv SRCIP : %s DSTIP : %s ", ip6_text(h + 8), ip6_text(h + 24));
  ip6_count(n, ip6InReceives);
  if (ip6_is_mcast(h + 24)) ip6_count(n, ip6InMcastPkts);
  const uint32_t plen = rd16(h + 4);
  if ((h[0] >> 4) != 6) return hdr_error(p, n);
  if (plen + kIp6Hdr > p->total_len) {
    ip6_count(n, ip6InTruncatedPkts);
    icmp6_send_error(p, 4, 0, 4);
    pk_free(p);
    return -10;
  }
  if (p->total_len > plen + kIp6Hdr && pk_trim_tail(p, p->total_len - plen - kIp6Hdr) != 0) return hdr_error(p, n);
  // The alias the network knows this host by becomes its own address.
  if (n->ip6_cfg_valid && ip6_eq(h + 24, n->ip6_cfg_addr) && s->global[0]) {
    std::memcpy(h + 24, s->global[0]->addr, 16);
    ip6_transport_resum(p);
  }
  if (filter_count() > 0 && filter_check_ipv6(h + 8) == -1) {
    ip6_count(n, ip6FilterDrops);
    pk_free(p);
    return 0;
  }
  const bool mc = ip6_is_mcast(h + 24);
  const ip6_addr_rec *own = mc ? nullptr : ip6_local_addr(h + 24, nullptr);
  if (g_lan_to_wan && std::strncmp(n->name, "ecm", 3) == 0) {
    lan_note_mac(p);
    // Multicast this host takes too (neighbour discovery on the LAN) is
    // bridged as a copy, so the LAN still reaches the module's own
    // addresses while the bridge is on.
    if (!own && (!mc || !accept_mcast(n, h + 24))) return ip6_lan_to_wan(p);
    if (!own) {
      if (pkt_buf *c = copy_packet(p)) ip6_lan_to_wan(c);
    }
  }
  if (g_lan_to_wan && g_wan_to_lan && std::strncmp(n->name, "rmnet_data", 10) == 0 && !own) {
    // Multicast this host takes too (the network's advertisements) is
    // bridged as a copy.
    if (!mc || !accept_mcast(n, h + 24)) return ip6_wan_to_lan(p);
    if (pkt_buf *c = copy_packet(p)) ip6_wan_to_lan(c);
  }
  nd_touch(h + 8, n);
  if (mc) {
    if (!accept_mcast(n, h + 24)) {
      pk_free(p);
      return 0;
    }
  } else if (!own) {
    NET_DBG("ip6_rcv: %s is not for this host", ip6_text(h + 24));
    if (ip6_router_mode && ip6_forwarding == 1 && !ip6_is_ll(h + 24)) return forward(p, n);
    ip6_count(n, ip6InAddrErrors);
    pk_free(p);
    return -33;
  }
  return deliver(p);
}

}  // extern "C"
