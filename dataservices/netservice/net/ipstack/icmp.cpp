// ICMP for IPv4: input (echo answered, echo replies and errors quoting our
// echoes to ping, redirects, unreachables, time exceeded and parameter
// problems to the sockets' hook) and the two errors the stack sends
// itself.
//
// Errors follow the host rules: none about an ICMP error, about a datagram
// to a broadcast or multicast address or one that came as a link
// broadcast, about a fragment other than the first, or about a source
// that names no single host (0, broadcast, multicast, loopback).
#include "ipstack_internal.h"

namespace net {

uint32_t icmp_mib[NET_IF_SLOTS][ICMP_MIB_WORDS];

namespace {

constexpr uint32_t kMinMessage = 8;
icmp_unreach_hook g_unreach_hook;

// May this datagram be answered with an ICMP error?
bool error_allowed(const pkt_buf *p) {
  const uint8_t *h = p->nethdr ? p->nethdr : p->data;
  const uint32_t hlen = (h[0] & 0x0F) * 4u;
  const uint32_t src = rd32n(h + 12), dst = rd32n(h + 16);
  const net_if *n = p->net;
  if (rd16(h + 6) & 0x1FFF) return false;  // not the first fragment
  if (net_ip4_is_broadcast(n, dst) || net_ip4_is_multicast(dst)) return false;
  if (n && (dst == n->bcast_ones || (n->ip_addr && dst == n->net_addr))) return false;
  if (!src || net_ip4_is_broadcast(n, src) || net_ip4_is_multicast(src) ||
      reinterpret_cast<const uint8_t *>(&src)[0] == 127 || (src & 0xF0) == 0xF0)
    return false;
  if (p->proto_word3 & 1u) return false;  // came as a link broadcast
  if (h[9] == 1) {
    uint8_t type = 0;
    if (pk_copy_out(p, static_cast<int32_t>((h - p->data) + hlen), &type, 1) != 1) return false;
    if (type != 0 && type != 8 && type != 13 && type != 14 && type != 15 && type != 16 &&
        type != 17 && type != 18)
      return false;
  }
  return true;
}

void send_error(uint8_t type, uint8_t code, const pkt_buf *p, const net_if *mtu_if) {
  if (!icmp_err_enable || !error_allowed(p)) return;
  const uint8_t *h = p->nethdr ? p->nethdr : p->data;
  const uint32_t hlen = (h[0] & 0x0F) * 4u;
  const int32_t at = static_cast<int32_t>(h - p->data);
  const int slot = get_index_from_pkt(p);
  const uint32_t quote = hlen + 8;
  pkt_buf *e = pk_alloc(max_hdr_len + 12 + 20 + 8 + quote, 1);
  if (!e) {
    icmp_count(slot, icmpOutErrors);
    return;
  }
  e->data = e->buffer + max_hdr_len + 12 + 20;
  uint8_t *m = e->data;
  std::memset(m, 0, 8);
  m[0] = type;
  m[1] = code;
  if (type == 3 && code == 4 && mtu_if) wr16(m + 6, static_cast<uint16_t>(mtu_if->mtu - mtu_if->hdr_len));
  const int got = pk_copy_out(p, at, m + 8, quote);
  if (got < static_cast<int>(hlen)) {
    icmp_count(slot, icmpOutErrors);
    pk_free(e);
    return;
  }
  e->len = e->total_len = 8 + static_cast<uint32_t>(got);
  wr16(m + 2, static_cast<uint16_t>(~pk_cksum(e, 0, 0)));
  const uint32_t src = rd32n(h + 12), dst = rd32n(h + 16);
  // The error leaves from the address the datagram was sent to when that is
  // ours, else from the receiving interface.
  uint32_t from = p->net && p->net->ip_addr ? p->net->ip_addr : 0;
  if (p->net && dst == p->net->ip_addr) from = dst;
  const int rc = ipv4_send(1, e, from, src, 64, nullptr);
  if (rc < 0) {
    icmp_count(slot, icmpOutErrors);
    return;
  }
  icmp_count(slot, icmpOutMsgs);
  icmp_count(slot, type == 3 ? icmpOutDestUnreachs : icmpOutTimeExcds);
}

int echo_reply(pkt_buf *p, int slot, uint8_t reply_type, int out_word) {
  uint8_t *h = p->nethdr;
  const uint32_t hlen = (h[0] & 0x0F) * 4u;
  const uint32_t src = rd32n(h + 12), dst = rd32n(h + 16);
  net_if *n = p->net;
  uint32_t from = dst;
  if (net_ip4_is_broadcast(n, dst) || net_ip4_is_multicast(dst) || (n && dst == n->bcast_ones))
    from = n ? n->ip_addr : 0;
  pkt_buf *m = pk_strip_front(p, hlen, nullptr);
  if (!m) {
    pk_free(p);
    return -32;
  }
  // The message may be a chain; its type and checksum sit in the first
  // buffer after the pull-up input did.
  m->data[0] = reply_type;
  wr16(m->data + 2, 0);
  wr16(m->data + 2, static_cast<uint16_t>(~pk_cksum(m, 0, 0)));
  m->nethdr = nullptr;
  icmp_count(slot, out_word);
  icmp_count(slot, icmpOutMsgs);
  const uint8_t ttl = 64;
  const int rc = ipv4_send(1, m, from, src, ttl, nullptr);
  return rc < 0 ? rc : 0;
}

}  // namespace

void icmp_unreach_hook_set(icmp_unreach_hook hook) { g_unreach_hook = hook; }

void icmp_send_unreach(int code, const pkt_buf *offending, net_if *mtu_if) {
  send_error(3, static_cast<uint8_t>(code), offending, mtu_if);
}

void icmp_send_time_exceeded(const pkt_buf *offending, int code) {
  send_error(11, static_cast<uint8_t>(code), offending, nullptr);
}

int icmp_input(pkt_buf *p) {
  const int slot = get_index_from_pkt(p);
  icmp_count(slot, icmpInMsgs);
  uint8_t *h = p->nethdr;
  const uint32_t hlen = (h[0] & 0x0F) * 4u;
  const uint32_t msg_len = p->total_len - static_cast<uint32_t>(h - p->data) - hlen;
  if (msg_len < kMinMessage) {
    icmp_count(slot, icmpInErrors);
    pk_free(p);
    return -32;
  }
  if (p->len < hlen + kMinMessage &&
      pk_pullup(&p, hlen + kMinMessage, PK_PULL_TYPE | PK_PULL_NET | PK_PULL_PEER) != 0) {
    icmp_count(slot, icmpInErrors);
    pk_free(p);
    return -32;
  }
  p->nethdr = h = p->data;
  uint8_t *m = h + hlen;
  if (rd16(m + 2) != 0 && pk_cksum(p, 0, hlen) != 0xFFFF) {
    icmp_count(slot, icmpInErrors);
    pk_free(p);
    return -32;
  }
  const uint8_t type = m[0];
  switch (type) {
    case 0: {
      icmp_count(slot, icmpInEchoReps);
      return ping_reply_input(p, slot);
    }
    case 3:
    case 11:
    case 12:
    case 4:
    case 5: {
      icmp_count(slot, type == 3   ? icmpInDestUnreachs
                       : type == 11 ? icmpInTimeExcds
                       : type == 12 ? icmpInParmProbs
                       : type == 4  ? icmpInSrcQuenchs
                                    : icmpInRedirects);
      uint8_t body[8 + 60 + 8];
      const int n = pk_copy_out(p, static_cast<int32_t>(hlen), body, sizeof body);
      if (n >= 8 + 20 + 8) {
        const uint32_t qlen = (body[8] & 0x0F) * 4u;
        // The transports hear unreachables (fragmentation needed aside),
        // time exceeded and parameter problems about their datagrams.
        if (g_unreach_hook && ((type == 3 && body[1] != 4) || type == 11 || type == 12))
          g_unreach_hook(type, body[1], body + 8, static_cast<uint32_t>(n) - 8);
        if (type == 5) {
          // Accepted only from the current first hop towards the quoted
          // destination, for a gateway on the receiving interface's subnet.
          const uint32_t qdst = rd32n(body + 8 + 16), gw = rd32n(body + 4);
          uint32_t cur = 0;
          net_if *out = ipv4_route_lookup(qdst, &cur);
          if (out && cur == rd32n(h + 12) && p->net &&
              (gw & p->net->netmask) == (p->net->ip_addr & p->net->netmask))
            ipv4_route_add(qdst, 0xFFFFFFFFu, gw, if_index_of(p->net), 4);
        }
        if (type != 5 && type != 4 && static_cast<uint32_t>(n) >= 8 + qlen + 8 && body[8 + 9] == 1)
          ping_error_input(body, static_cast<uint32_t>(n), h[8]);
      }
      pk_free(p);
      return 2;
    }
    case 8:
      icmp_count(slot, icmpInEchos);
      return echo_reply(p, slot, 0, icmpOutEchoReps);
    case 13:
      icmp_count(slot, icmpInTimestamps);
      return echo_reply(p, slot, 14, icmpOutTimestampReps);
    default:
      pk_free(p);
      return 2;
  }
}

}  // namespace net

extern "C" {

int icmp_mib_get(int slot, uint32_t out[ICMP_MIB_WORDS]) {
  if (slot < 0 || slot >= NET_IF_SLOTS || !out) return -1;
  std::memcpy(out, net::icmp_mib[slot], sizeof net::icmp_mib[slot]);
  return 0;
}

void icmp_mib_reset(int slot) {
  if (slot >= 0 && slot < NET_IF_SLOTS) std::memset(net::icmp_mib[slot], 0, sizeof net::icmp_mib[slot]);
}

}  // extern "C"
