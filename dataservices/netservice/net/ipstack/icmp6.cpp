// ICMPv6: input of every message ip6_rcv hands over, echo replies, the
// errors the stack sends itself, packet-too-big, and the one output path
// every ICMPv6 message of the stack leaves through.
//
// Packets handed in begin at their IPv6 header; `at` is the offset of the
// ICMPv6 message (extension headers lie between). Every path consumes the
// packet it is given; icmp6_send_error only reads the offending one.
// Under lock 4.
//
// Decisions:
//  - Informational types this stack does not serve (multicast listener
//    messages among them) are counted and dropped silently, as RFC 4443
//    2.4 asks, not answered with a parameter problem.
//  - Packet-too-big is taken only when the quoted datagram's source is one
//    of this host's addresses; an MTU below 1280 gives 1280 and no fragment
//    header is forced on later datagrams (RFC 8021).
#include <algorithm>

#include "ip6_internal.h"

namespace net {

uint8_t icmp6_err_enable = 1;
uint32_t icmp6_mib[NET_IF_SLOTS][ICMP6_MIB_WORDS];

namespace {

constexpr uint32_t kErrorQuoteMax = 1232;

int in_type_word(uint8_t type) {
  switch (type) {
    case 1: return icmp6InDestUnreachs;
    case 2: return icmp6InPktTooBigs;
    case 3: return icmp6InTimeExcds;
    case 4: return icmp6InParmProblems;
    case 128: return icmp6InEchos;
    case 129: return icmp6InEchoReplies;
    case 133: return icmp6InRouterSolicits;
    case 134: return icmp6InRouterAdverts;
    case 135: return icmp6InNeighborSolicits;
    case 136: return icmp6InNeighborAdverts;
    case 137: return icmp6InRedirects;
    default: return -1;
  }
}

int out_type_word(uint8_t type) {
  const int w = in_type_word(type);
  return w < 0 ? -1 : w + (icmp6OutMsgs - icmp6InMsgs);
}

int bad(pkt_buf *p, const net_if *n) {
  icmp6_count(n, icmp6InErrors);
  pk_free(p);
  return -32;
}

int echo_reply(pkt_buf *p, uint32_t at) {
  net_if *n = p->net;
  uint8_t h[40];
  pk_copy_out(p, 0, h, 40);
  const uint8_t *src = h + 8, *dst = h + 24;
  If6 *s = if6_of(n);
  uint8_t from[16];
  if (ip6_is_mcast(dst)) {
    if (!s || !s->ll) {
      pk_free(p);
      return -1;
    }
    std::memcpy(from, s->ll->addr, 16);
  } else {
    std::memcpy(from, dst, 16);
  }
  if (ip6_is_loopback(dst) && !ip6_eq(src, dst) && !(s && s->ll && ip6_eq(src, s->ll->addr))) {
    pk_free(p);
    return -1;
  }
  // The reply is the request's message behind a fresh IPv6 header.
  p = pk_strip_front(p, at, nullptr);
  if (!p) return -1;
  pkt_buf *q = ip6_push_header(p);
  if (!q) {
    icmp6_count(n, icmp6OutErrors);
    return -21;
  }
  if (q->len < kIp6Hdr + 8 && pk_pullup(&q, kIp6Hdr + 8, PK_PULL_NET | PK_PULL_TYPE) != 0) {
    pk_free(q);
    icmp6_count(n, icmp6OutErrors);
    return -21;
  }
  q->net = ip6_is_ll(src) || ip6_is_mcast(dst) ? n : nullptr;
  q->proto_word3 = 0;
  q->data[kIp6Hdr] = 129;
  uint8_t to[16];
  std::memcpy(to, src, 16);
  return icmp6_output(q, from, to, IP6_OUT_ROUTE);
}

ip6_error_hook g_error_hook;

// Hands an error's quoted datagram to the transports: the IPv6 header and
// the transport header's first bytes are what they match it by.
void error_to_transport(const pkt_buf *p, uint32_t at, uint8_t type, uint8_t code, uint32_t mtu) {
  if (!g_error_hook || p->total_len < at + 8 + kIp6Hdr) return;
  uint8_t q[kIp6Hdr + 64];
  const uint32_t n = std::min<uint32_t>(p->total_len - at - 8, sizeof q);
  if (pk_copy_out(p, static_cast<int32_t>(at + 8), q, n) != static_cast<int32_t>(n)) return;
  g_error_hook(type, code, mtu, q, n);
}

// Lowers the path MTU from a packet too big; the MTU it took (at least
// 1280), 0 when the datagram it quotes is not ours.
uint32_t packet_too_big(pkt_buf *p, uint32_t at) {
  uint8_t m[8 + 40];
  if (pk_copy_out(p, static_cast<int32_t>(at), m, sizeof m) != sizeof m) return 0;
  const ip6_addr_rec *own = ip6_local_addr(m + 8 + 8, nullptr);
  if (!own) return 0;
  uint32_t mtu = (uint32_t(m[4]) << 24) | (uint32_t(m[5]) << 16) | (uint32_t(m[6]) << 8) | m[7];
  mtu = std::max(mtu, kIp6MinMtu);
  net_if *n = own->net;
  if (mtu < n->ip6_mtu) {
    n->ip6_mtu = mtu;
    ip6_path_mtu = mtu;
    if (If6 *s = if6_of(n))
      for (nd_prefix &pf : s->prefixes)
        if (pf.used && ip6_prefix_match(m + 8 + 24, pf.prefix, pf.len)) pf.pmtu = mtu;
  }
  return mtu;
}

}  // namespace

void icmp6_count(const net_if *n, int word) {
  const int slot = net_if_slot(n);
  if (slot >= 0 && word >= 0 && word < ICMP6_MIB_WORDS) ++icmp6_mib[slot][word];
}

pkt_buf *ip6_push_header(pkt_buf *p) {
  const uint32_t room = max_hdr_len + 12;
  if (static_cast<uint32_t>(p->data - p->buffer) >= room + kIp6Hdr) {
    p->data -= kIp6Hdr;
    p->len += kIp6Hdr;
    p->total_len += kIp6Hdr;
    return p;
  }
  // Room for the transport header too, which callers pull forward.
  pkt_buf *h = pk_alloc(room + kIp6Hdr + 64, 1);
  if (!h) {
    pk_free(p);
    return nullptr;
  }
  h->data = h->buffer + room;
  h->len = kIp6Hdr;
  h->total_len = p->total_len + kIp6Hdr;
  h->net = p->net;
  h->type = p->type;
  h->chain_next = p;
  p->chain_prev = h;
  return h;
}

pkt_buf *icmp6_alloc(uint32_t len) {
  const uint32_t room = max_hdr_len + 12;
  pkt_buf *p = pk_alloc(room + kIp6Hdr + len, 1);
  if (!p) return nullptr;
  p->data = p->buffer + room;
  p->len = p->total_len = kIp6Hdr + len;
  std::memset(p->data, 0, p->len);
  return p;
}

int icmp6_output(pkt_buf *p, const uint8_t src[16], const uint8_t dst[16], uint32_t flags) {
  if (!p || p->total_len < kIp6Hdr + 4 || p->len < kIp6Hdr + 4) {
    pk_free(p);
    return -30;
  }
  uint8_t *h = p->data;
  const uint8_t type = h[kIp6Hdr];
  h[0] = 0x60;
  h[1] = h[2] = h[3] = 0;
  const uint32_t plen = p->total_len - kIp6Hdr;
  wr16(h + 4, static_cast<uint16_t>(plen));
  h[6] = 58;
  h[7] = type >= 133 && type <= 137 ? 255 : ip6_hop_limit;
  std::memmove(h + 8, src, 16);
  std::memmove(h + 24, dst, 16);
  h[kIp6Hdr + 2] = h[kIp6Hdr + 3] = 0;
  const uint16_t c = static_cast<uint16_t>(~pk_cksum(p, ip6_pseudo_sum(h, plen, 58), kIp6Hdr));
  wr16(h + kIp6Hdr + 2, c);
  if (const ip6_addr_rec *own = ip6_local_addr(h + 8, nullptr)) {
    icmp6_count(own->net, icmp6OutMsgs);
    icmp6_count(own->net, out_type_word(type));
  }
  return ip6_output(p, flags & ~(IP6_OUT_VERSION | IP6_OUT_PAYLEN | IP6_OUT_HOPLIMIT));
}

void icmp6_send_error(const pkt_buf *p, uint8_t type, uint8_t code, uint32_t param) {
  if (!icmp6_err_enable || !p || p->total_len < kIp6Hdr) return;
  uint8_t h[40];
  pk_copy_out(p, 0, h, 40);
  const uint8_t *src = h + 8, *dst = h + 24;
  if (ip6_is_unspec(src) || ip6_is_mcast(src)) return;
  if (h[6] == 58) {
    uint8_t t = 0;
    // The ICMPv6 type right after the fixed header; behind extension
    // headers the datagram is no error or ND message this check can miss.
    if (pk_copy_out(p, 40, &t, 1) == 1 && (t < 128 || t == 135 || t == 136 || t == 137)) return;
  }
  const uint32_t quote = std::min(p->total_len, kErrorQuoteMax);
  pkt_buf *e = icmp6_alloc(8 + quote);
  net_if *n = p->net;
  if (!e) {
    icmp6_count(n, icmp6OutErrors);
    return;
  }
  uint8_t *m = e->data + kIp6Hdr;
  m[0] = type;
  m[1] = code;
  m[4] = static_cast<uint8_t>(param >> 24);
  m[5] = static_cast<uint8_t>(param >> 16);
  m[6] = static_cast<uint8_t>(param >> 8);
  m[7] = static_cast<uint8_t>(param);
  pk_copy_out(p, 0, m + 8, quote);
  const ip6_addr_rec *from = ip6_is_mcast(dst) ? nullptr : ip6_local_addr(dst, nullptr);
  if (!from) from = ip6_src_select(src, n);
  if (!from) {
    pk_free(e);
    return;
  }
  e->net = n;
  uint8_t a[16], b[16];
  std::memcpy(a, from->addr, 16);
  std::memcpy(b, src, 16);
  if (const ip6_addr_rec *own = ip6_local_addr(dst, nullptr)) icmp6_count(own->net, icmp6OutErrors);
  icmp6_output(e, a, b, IP6_OUT_ROUTE);
}

int icmp6_input(pkt_buf *p, uint32_t at) {
  net_if *n = p->net;
  icmp6_count(n, icmp6InMsgs);
  uint8_t h[40], m[8];
  if (p->total_len < at + 8 || pk_copy_out(p, 0, h, 40) != 40 || pk_copy_out(p, static_cast<int32_t>(at), m, 8) != 8)
    return bad(p, n);
  const uint8_t type = m[0];
  const uint32_t plen = p->total_len - at;
  if (type > 137 || type == 131 || type == 132 || (type > 129 && type < 133 && ip6_is_loopback(h + 24)))
    return bad(p, n);
  const uint16_t c = pk_cksum(p, ip6_pseudo_sum(h, plen, 58), at);
  if (c != 0xFFFF && c != 0) return bad(p, n);
  icmp6_count(n, in_type_word(type));
  switch (type) {
    case 129:
      if (ip6_is_unspec(h + 8)) return bad(p, n);
      return ping6_reply_input(p, at);
    case 128:
      if (ip6_is_unspec(h + 8)) return bad(p, n);
      return echo_reply(p, at);
    case 1:
      if (m[1] == 1) icmp6_count(n, icmp6InAdminProhibs);
      error_to_transport(p, at, type, m[1], 0);
      pk_free(p);
      return 0;
    case 3:
    case 4:
      error_to_transport(p, at, type, m[1], 0);
      pk_free(p);
      return 0;
    case 2:
      if (const uint32_t mtu = packet_too_big(p, at)) error_to_transport(p, at, type, m[1], mtu);
      pk_free(p);
      return 0;
    case 133: case 134: case 135: case 136: case 137:
      return nd_input(p, at);
    default:
      icmp6_count(n, icmp6InErrors);
      pk_free(p);
      return -1;
  }
}

}  // namespace net

extern "C" {

int ip6_mib_get(int slot, uint32_t out[IP6_MIB_WORDS]) {
  net_if *n = net_if_at(slot);
  if (!n || !out) return -1;
  std::memcpy(out, n->ip6_mib, sizeof n->ip6_mib);
  return 0;
}

void ip6_error_hook_set(ip6_error_hook hook) { net::g_error_hook = hook; }

int icmp6_mib_get(int slot, uint32_t out[IP6_ICMP_MIB_WORDS]) {
  if (slot < 0 || slot >= NET_IF_SLOTS || !out) return -1;
  std::memcpy(out, net::icmp6_mib[slot], sizeof net::icmp6_mib[slot]);
  return 0;
}

}  // extern "C"
