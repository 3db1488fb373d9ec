// UDP: the endpoint list, IPv4 input, the send path, ephemeral ports and
// the socket requests.
//
// Decisions:
//  - Socket endpoints are served with lock 4 held: the socket layer's
//    delivery takes it again (the locks are recursive), and releasing it
//    would let a close free the socket between lookup and delivery.
//  - A datagram larger than one packet buffer is sent as a chain, which IP
//    output fragments.
#include <cstring>

#include "dns_internal.h"
#include "ipstack_internal.h"
#include "net_filter.h"
#include "net_mcast.h"
#include "net_sock_stats.h"
#include "net_sockcall.h"
#include "net_udp.h"

namespace net {

// One row of counters per interface slot, 0 to 5; udp_stats_get and udp_stats_reset refuse slots
// outside that range.
uint32_t udp_mib[6][UDP_MIB_WORDS];
// Head of the one list that holds IPv4 and IPv6 endpoints together, in the order they were opened.
// Code that walks it for one family has to test UDP_F_V4 or UDP_F_V6 itself.
udp_conn *g_udp_list;

namespace {

constexpr uint32_t kHdr = 8;

// Sums the 12-byte IPv4 pseudo header: source, destination, a zero byte, protocol 17 and the UDP
// length. The result is not complemented, as it seeds pk_cksum over the datagram itself.
uint16_t pseudo_sum(uint32_t src, uint32_t dst, uint32_t ulen) {
  uint8_t ph[12];
  wr32n(ph, src);
  wr32n(ph + 4, dst);
  ph[8] = 0;
  ph[9] = 17;
  wr16(ph + 10, static_cast<uint16_t>(ulen));
  return ip_sum16(ph, 6);
}

// Appending keeps the oldest endpoint first. Input takes the first match, so this order decides
// which of two matching endpoints receives.
void add_tail(udp_conn *c) {
  udp_conn **pp = &g_udp_list;
  while (*pp) pp = &(*pp)->next;
  *pp = c;
}

// The endpoint is on the list as soon as this returns, so the callers fill in the addresses of one
// that input could already find.
udp_conn *new_conn(uint16_t flags, uint16_t rport, uint16_t lport, udp_upcall_fn upcall, void *arg) {
  auto *c = static_cast<udp_conn *>(NP_ALLOC(sizeof(udp_conn)));
  if (!c) return nullptr;
  c->flags = flags;
  c->rport = rport;
  c->lport = lport;
  c->upcall = upcall;
  c->arg = arg;
  add_tail(c);
  return c;
}

// A fourth stored byte of 255 is enough for a yes, whatever the netmask of the interface. The
// answer lets a datagram past an endpoint's local address and keeps port unreachable from being
// sent.
bool dest_is_broadcast(const net_if *n, uint32_t dst) {
  const auto *b = reinterpret_cast<const uint8_t *>(&dst);
  return net_ip4_is_broadcast(n, dst) || (n && dst == n->bcast_ones) || b[3] == 255;
}

}  // namespace

// Compares addresses and never reads through c, so it can be asked about an endpoint that has
// already been freed.
bool udp_listed(const udp_conn *c) {
  for (udp_conn *e = g_udp_list; e; e = e->next)
    if (e == c) return true;
  return false;
}

// Finds the endpoint by its upcall argument rather than through so->pcb, so a socket whose
// endpoint was closed gets null instead of a stale pointer.
udp_conn *udp_conn_of(const net_socket *so) {
  for (udp_conn *e = g_udp_list; e; e = e->next)
    if (e->arg == so) return e;
  return nullptr;
}

// Null means either that an endpoint with the same ports and remote address and no local address
// exists, or that memory ran out; the caller can't tell which.
udp_conn *udp_open(uint32_t raddr, uint16_t rport, uint16_t lport, udp_upcall_fn upcall, void *arg) {
  for (udp_conn *e = g_udp_list; e; e = e->next)
    if ((e->flags & UDP_F_V4) && e->lport == lport && e->rport == rport && e->raddr == raddr &&
        e->laddr == 0)
      return nullptr;
  udp_conn *c = new_conn(UDP_F_V4, rport, lport, upcall, arg);
  if (c) c->raddr = raddr;
  return c;
}

udp_conn *udp6_open(const uint8_t *laddr6, uint16_t rport, uint16_t lport, udp_upcall_fn upcall,
                    void *arg) {
  static const uint8_t kAny[16] = {};
  // A null address stands for the unspecified one, which keeps the memcmp and memcpy below valid.
  if (!laddr6) laddr6 = kAny;
  for (udp_conn *e = g_udp_list; e; e = e->next)
    if ((e->flags & UDP_F_V6) && e->lport == lport && e->rport == rport &&
        std::memcmp(e->laddr6, laddr6, 16) == 0)
      return nullptr;
  udp_conn *c = new_conn(UDP_F_V6, rport, lport, upcall, arg);
  if (c) std::memcpy(c->laddr6, laddr6, 16);
  return c;
}

// Unlinks and frees under the network lock, and only if c is still listed; closing an endpoint
// that is no longer there does nothing.
void udp_close(udp_conn *c) {
  net_res_lock(NET_RES_NET, NET_WAIT_FOREVER);
  for (udp_conn **pp = &g_udp_list; *pp; pp = &(*pp)->next)
    if (*pp == c) {
      *pp = c->next;
      NP_FREE(c);
      break;
    }
  net_res_unlock(NET_RES_NET);
}

// Picks a local port that no endpoint of either family uses and returns 0 when there is none. It
// reserves nothing: the port counts as used only once an endpoint on the list carries it.
uint16_t udp_port_alloc() {
  uint16_t start = 49152, count = 16384;
  uint16_t s = 0, n = 0;
  if (sock_apps_port_range(&s, &n) == 0 && n > 0) {
    start = s;
    count = n;
  }
  // Clips the range at the last port. The default gives 49152 + 16384 - 1 = 65535; a start of
  // 65000 with 1000 ports would reach 65999 and is cut to 65535.
  const uint32_t last = static_cast<uint32_t>(start) + count - 1 > 65535 ? 65535 : start + count - 1u;
  auto used = [](uint32_t port) {
    for (udp_conn *e = g_udp_list; e; e = e->next)
      if (e->lport == port) return true;
    return false;
  };
  // Random draws first, then a scan, so a crowded range still ends.
  for (int i = 0; i < 64; ++i) {
    const uint32_t port = sock_random_in(start, last);
    if (!used(port)) {
      NET_DBG("udp_port_alloc: range %u-%u, port %u", start, last, port);
      return static_cast<uint16_t>(port);
    }
  }
  // The counter is 32 bits wide on purpose of the loop's end: with last at 65535 a 16-bit one
  // would wrap to 0 and never pass it.
  for (uint32_t port = start; port <= last; ++port)
    if (!used(port)) return static_cast<uint16_t>(port);
  NET_DBG("udp_port_alloc: range %u-%u exhausted", start, last);
  return 0;
}

// Takes a packet with the IPv4 header at p->data and disposes of it on each path, by freeing it or
// handing it on. The checks run from length to port filter to checksum; only then are the DNS
// client, the group members and the single endpoint tried, in that order.
int udp_input(pkt_buf *p) {
  const int slot = get_index_from_pkt(p);
  uint8_t *h = p->data;
  // The low four bits count 32-bit words: 0x45 gives 5 x 4 = 20 bytes, more when IP options are
  // present.
  const uint32_t hlen = (h[0] & 0x0F) * 4u;
  // Brings both headers into one contiguous piece so that they can be read through plain pointers.
  // It may replace p, which is why h is loaded again afterwards.
  if (pk_pullup(&p, hlen + kHdr, PK_PULL_TYPE | PK_PULL_NET | PK_PULL_PEER) != 0) {
    net_drop_note(NET_DROP_UDP_MALFORMED);
    udp_count(slot, udpInErrors);
    pk_free(p);
    return -32;
  }
  h = p->data;
  p->nethdr = h;
  const uint8_t *u = h + hlen;
  const uint32_t ulen = rd16(u + 4);
  const uint32_t ip_payload = rd16(h + 2) > hlen ? rd16(h + 2) - hlen : 0;
  // The UDP length must cover its own header and fit both the IP length and the bytes present.
  // With a 20-byte header and an IP length of 48, ulen may be 8 to 28.
  if (ulen < kHdr || ulen > ip_payload || hlen + ulen > p->total_len) {
    net_drop_note(NET_DROP_UDP_MALFORMED);
    udp_count(slot, udpInErrors);
    pk_free(p);
    return -32;
  }
  // Link padding past the UDP length is no part of the datagram.
  if (hlen + ulen < p->total_len) pk_trim_tail(p, p->total_len - (hlen + ulen));
  const uint16_t sport = rd16(u), dport = rd16(u + 2);
  if (filter_count() > 0 && filter_check_port(dport) == -1) {
    net_drop_note(NET_DROP_UDP_FILTERED);
    udp_count(slot, udpFiltered);
    pk_free(p);
    return 2;
  }
  const uint32_t src = rd32n(h + 12), dst = rd32n(h + 16);
  // In UDP over IPv4 a checksum field of 0 means the sender computed none, so such a datagram is
  // accepted unchecked.
  if (rd16(u + 6) != 0) {
    const uint16_t s = pk_cksum(p, pseudo_sum(src, dst, ulen), hlen);
    // Over the whole datagram including its checksum: all ones when good.
    if (s != 0xFFFF) {
      net_drop_note(NET_DROP_UDP_CHECKSUM);
      udp_count(slot, udpInErrors);
      pk_free(p);
      return -32;
    }
  }
  net_if *n = p->net;
  const bool mcast = net_ip4_is_multicast(dst) != 0;
  const bool bcast = !mcast && dest_is_broadcast(n, dst);
  // The source record upcalls get, 36 bytes for the socket layer.
  uint8_t from[SOCK_ADDR_LEN] = {};
  const uint16_t fam = 2;
  std::memcpy(from, &fam, 2);
  wr16(from + 2, sport);
  wr32n(from + 4, src);
  // Replies of DNS servers go to the DNS client first; only one it takes
  // ends here (a socket of an application may ask servers itself).
  const int dns = sport == 53 && !mcast ? dns_reply_input_at(p, hlen + kHdr, dport, from) : 2;
  if (dns == 0) {
    udp_count(slot, udpInDatagrams);
    pk_free(p);
    return 0;
  }
  if (mcast) {
    // A group's datagram goes to every socket bound to the port that joined
    // the group on the receiving interface, each its own copy.
    int marked = 0;
    // First pass: mark the receivers and count them, so that delivery knows which one is last and
    // can have the original packet instead of a copy.
    for (udp_conn *e = g_udp_list; e; e = e->next) {
      if (!(e->flags & UDP_F_V4) || e->lport != dport || (e->rport && e->rport != sport)) continue;
      if (e->raddr && e->raddr != src) continue;
      // The upcall is compared first because arg is a net_socket only for endpoints with the
      // socket layer's upcall; the cast would be wrong for others.
      if (e->upcall != udp_sock_upcall || !ip_mc_member(static_cast<net_socket *>(e->arg), dst, n)) continue;
      e->flags |= UDP_F_MARK;
      ++marked;
    }
    pkt_buf *q = marked ? pk_strip_front(p, hlen + kHdr, nullptr) : nullptr;
    if (!q) {
      // Marks must not outlive this datagram: one left set would make the next group delivery hand
      // its packet to an endpoint that did not match.
      for (udp_conn *e = g_udp_list; e; e = e->next) e->flags &= static_cast<uint16_t>(~UDP_F_MARK);
      udp_count(slot, udpNoPorts);
      pk_free(p);
      return 2;
    }
    return udp_mcast_deliver(q, marked, from);
  }
  udp_conn *match = nullptr;
  // The first match in list order wins; a more specific endpoint further down gets no preference.
  // A zero port or address in an endpoint matches anything.
  for (udp_conn *e = g_udp_list; e && !match; e = e->next) {
    if (!(e->flags & UDP_F_V4)) continue;
    if (e->lport && e->lport != dport) continue;
    if (e->rport && e->rport != sport) continue;
    if (e->raddr && e->raddr != src) continue;
    // A broadcast reaches an endpoint bound to a particular local address too, although the
    // destination differs from that address.
    if (e->laddr && e->laddr != dst && !bcast) continue;
    match = e;
  }
  if (!match && dns == 1) {
    // For a port the DNS client waits on: dropped without an error.
    udp_count(slot, udpInDatagrams);
    pk_free(p);
    return 0;
  }
  if (!match) {
    net_drop_note(NET_DROP_UDP_NO_PORT);
    // Broadcasts, and packets with bit 0 of proto_word3 set, are dropped without an ICMP answer.
    if (bcast || (p->proto_word3 & 1u)) {
      udp_count(slot, udpInErrors);
    } else {
      // Must come before pk_free, as the error is built from the packet that caused it.
      icmp_send_unreach(3, p, nullptr);
      udp_count(slot, udpNoPorts);
    }
    pk_free(p);
    return 2;
  }
  udp_count(slot, udpInDatagrams);
  return udp_deliver(match, p, hlen + kHdr, from, slot);
}

// Takes over p. Once stripped, the payload belongs to the upcall if it returns 0; otherwise it is
// freed here. The caller has already counted the datagram as received, so a refused one shows up
// in udpInErrors as well, and the result is still 0.
int udp_deliver(udp_conn *match, pkt_buf *p, uint32_t headers, const uint8_t *from, int slot) {
  if (!match->upcall) {
    pk_free(p);
    return -11;
  }
  // The payload alone: the headers off (the packet is already trimmed to
  // the UDP length).
  pkt_buf *q = pk_strip_front(p, headers, nullptr);
  if (!q) {
    pk_free(p);
    return -32;
  }
  if (match->upcall(q, match->arg, from) != 0) {
    net_drop_note(NET_DROP_SOCKET_FULL);
    udp_count(slot, udpInErrors);
    pk_free(q);
  }
  return 0;
}

namespace {

// Room in front of a datagram's payload: UDP, IPv4 and a link header.
uint32_t front_room() { return max_hdr_len + 12 + 20 + kHdr; }

// The UDP header in front of the payload of p (p->data at the payload).
pkt_buf *put_header(pkt_buf *p, uint16_t dport, uint16_t sport) {
  if (p->data - p->buffer < static_cast<ptrdiff_t>(kHdr)) {
    const uint32_t room = front_room();
    pkt_buf *f = pk_prepend(p, room);
    if (!f) return nullptr;
    // Placing data at the end of the new room lets the subtraction below work the same way in both
    // cases and leaves space for the IP and link headers.
    f->data = f->buffer + room;
    f->peer = p->peer;
    p = f;
  }
  p->data -= kHdr;
  p->len += kHdr;
  p->total_len += kHdr;
  uint8_t *u = p->data;
  wr16(u, sport);
  wr16(u + 2, dport);
  wr16(u + 4, static_cast<uint16_t>(p->total_len));
  wr16(u + 6, 0);
  return p;
}

}  // namespace

// Expects the payload at p->data and its parameters in the packet: peer is the destination, net
// the interface or null, proto_word1 a source address or 0, and the low byte of proto_word2 the
// TTL.
int udp_send(uint16_t dport, uint16_t sport, pkt_buf *p) {
  // Read before put_header, which may return a different buffer.
  const uint32_t dst = p->peer;
  p = put_header(p, dport, sport);
  if (!p) return -21;
  net_if *out = p->net;
  uint32_t src = 0;
  // A limited broadcast can't be routed by its address, so it needs an interface; v4_send_request
  // turns the -34 into SE_ADDRNOTAVAIL.
  if (dst == 0xFFFFFFFFu) {
    if (!out) {
      pk_free(p);
      udp_count(0, udpNoIf);
      return -34;
    }
    src = out->ip_addr;
  } else if (out && (net_ip4_is_multicast(dst) || out->ip_addr)) {
    src = out->ip_addr;
  } else {
    src = ipv4_route_if_addr(dst);
  }
  if (p->proto_word1) src = p->proto_word1;  // the endpoint's own address
  // The source has to be final by now, since the pseudo header includes it.
  uint16_t c = static_cast<uint16_t>(~pk_cksum(p, pseudo_sum(src, dst, p->total_len), 0));
  // A computed 0 is sent as 0xFFFF, because 0 on the wire would tell the receiver that there is no
  // checksum.
  if (c == 0) c = 0xFFFF;
  wr16(p->data + 6, c);
  const int slot = out ? net_if_slot(out) : 0;
  udp_count(slot, udpOutDatagrams);
  uint8_t ttl = static_cast<uint8_t>(p->proto_word2 & 0xFF);
  return ipv4_send(17, p, src, dst, ttl, out);
}

// Returns 0 when the packet was taken and 1 when it was not, in which case the caller frees it.
// plix_ssl_datagram_rx sees each datagram first, and only what it declines goes on to the socket's
// queue.
int udp_sock_upcall(pkt_buf *p, void *arg, const uint8_t *from) {
  auto *so = static_cast<net_socket *>(arg);
  uint8_t addr[SOCK_ADDR_LEN] = {};
  std::memcpy(addr, from, so->family == 3 ? SOCKADDR6_LEN : SOCKADDR4_LEN);
  if (plix_ssl_datagram_rx(so, p, addr)) return 0;
  return so_deliver_dgram(p, so, addr) == 0 ? 0 : 1;
}

namespace {

// Turns a socket send into a packet for udp_send. The chain m is consumed on success and failure
// alike, so the caller must not touch it afterwards.
int v4_send_request(net_socket *so, mbuf *m, mbuf *nam) {
  udp_conn *c = udp_conn_of(so);
  const uint32_t len = m_length(m);
  if (!c) {
    m_free_chain(m);
    return SE_REFUSED;
  }
  uint32_t dst;
  uint16_t dport;
  if (!nam) {
    if (!(so->state & SS_ISCONNECTED)) {
      m_free_chain(m);
      return SE_INVAL;
    }
    dst = c->raddr;
    dport = c->rport;
  } else {
    if (nam->len != SOCKADDR4_LEN) {
      m_free_chain(m);
      return SE_INVAL;
    }
    dport = rd16(nam->data + 2);
    dst = rd32n(nam->data + 4);
    // A destination port of 0 falls back to the connected one; if that is 0 too, there is nowhere
    // to send.
    if (dport == 0) dport = c->rport;
    if (dport == 0) {
      m_free_chain(m);
      return SE_INVAL;
    }
  }
  if (len > udp_max_payload()) {
    m_free_chain(m);
    return SE_MSGSIZE;
  }
  pkt_buf *p;
  // Holds only when a single mbuf covers exactly the whole packet. A chain, or an mbuf showing
  // just part of its packet, is copied instead.
  if (m->pkt && !m->chain_next && m->data == m->pkt->data && m->len == m->pkt->total_len) {
    // A packet handed over whole (the zero-copy send).
    p = m->pkt;
    // Detaches the packet first, so that freeing the mbuf leaves it alone.
    m->pkt = nullptr;
    m_free(m);
  } else {
    p = pk_chain_alloc(len, front_room());
    if (!p) {
      m_free_chain(m);
      return SE_NOBUFS;
    }
    uint32_t at = 0;
    for (mbuf *x = m; x; x = x->chain_next) {
      if (pk_copy_in(p, at, x->data, x->len) != static_cast<int>(x->len)) {
        pk_free(p);
        m_free_chain(m);
        return SE_INVAL;
      }
      at += x->len;
    }
    m_free_chain(m);
  }
  p->peer = dst;
  net_if *out = nullptr;
  if (dst == 0xFFFFFFFFu) {
    // For a limited broadcast the interface holding the bound address comes first. Failing that,
    // the first one that is up, has an address and is not the loopback is taken.
    for (int i = 0; i < NET_IF_SLOTS && !out; ++i)
      if (slots[i] && c->laddr && slots[i]->ip_addr == c->laddr) out = slots[i];
    for (int i = 0; i < NET_IF_SLOTS && !out; ++i)
      if (slots[i] && slots[i]->ip_addr && slots[i]->mib.ifOperStatus == 1 &&
          i != NET_IF_SLOT_LOOPBACK)
        out = slots[i];
    if (!out) {
      pk_free(p);
      return SE_ADDRNOTAVAIL;
    }
  } else if (net_ip4_is_multicast(dst) && so->mcast_opts) {
    auto *mo = static_cast<sock_mcast4 *>(so->mcast_opts);
    if (mo->if_id) out = if_by_index(static_cast<int>(mo->if_id));
  }
  p->net = out;
  p->proto_word1 = c->laddr;
  uint8_t ttl = 0;
  // Group traffic gets a TTL of 1 unless the socket has multicast options, which keeps it on the
  // local network. For unicast without options ttl stays 0.
  if (net_ip4_is_multicast(dst)) ttl = so->mcast_opts ? static_cast<sock_mcast4 *>(so->mcast_opts)->ttl : 1;
  else if (so->ip_opts) ttl = so->ip_opts->ttl;
  p->proto_word2 = ttl;
  uint16_t sport = c->lport;
  const int rc = udp_send(dport, sport, p);
  if (rc == -34) return SE_ADDRNOTAVAIL;
  return rc < 0 ? sock_err_translate(rc) : 0;
}

// Clears the full SOCK_ADDR_LEN bytes, so nam must have that much room although the length
// reported is only SOCKADDR4_LEN.
int names_v4(net_socket *so, mbuf *nam, int req) {
  udp_conn *c = udp_conn_of(so);
  if (!c || !nam) return SE_INVAL;
  std::memset(nam->data, 0, SOCK_ADDR_LEN);
  const uint16_t fam = 2;
  std::memcpy(nam->data, &fam, 2);
  if (req == PRU_SOCKADDR) {
    wr16(nam->data + 2, c->lport);
    wr32n(nam->data + 4, c->laddr);
  } else {
    wr16(nam->data + 2, c->rport);
    wr32n(nam->data + 4, c->raddr);
  }
  nam->len = SOCKADDR4_LEN;
  return 0;
}

}  // namespace

int udp_user_request(net_socket *so, int req, mbuf *m, mbuf *nam, int) {
  if (!so) return SE_INVAL;
  switch (req) {
    case PRU_ATTACH: {
      sb_reserve(&so->rcv, 32768);
      sb_reserve(&so->snd, udp6_max_payload());
      // Each socket gets an ephemeral port on attach, so it can send without a bind; a later bind
      // to port 0 keeps this one.
      const uint16_t port = udp_port_alloc();
      if (port == 0) return SE_INVAL;
      udp_conn *c = so->family == 3 ? udp6_open(nullptr, 0, port, udp_sock_upcall, so)
                                    : udp_open(0, 0, port, udp_sock_upcall, so);
      if (!c) return SE_INVAL;
      so->pcb = c;
      return 0;
    }
    case PRU_DETACH: {
      auto *c = static_cast<udp_conn *>(so->pcb);
      // The endpoint may have been closed separately, so pcb is looked up on the list before
      // anything is read through it or freed.
      if (c && udp_listed(c)) {
        for (udp_conn **pp = &g_udp_list; *pp; pp = &(*pp)->next)
          if (*pp == c) {
            *pp = c->next;
            NP_FREE(c);
            break;
          }
      }
      so->pcb = nullptr;
      sofree(so);
      return 0;
    }
    case PRU_BIND:
    case PRU_CONNECT:
      return so->family == 3 ? udp6_bind_connect(so, nam, req) : udp_bind_connect(so, nam, req);
    case PRU_SEND:
      return so->family == 3 ? udp6_send_request(so, m, nam) : v4_send_request(so, m, nam);
    case PRU_SOCKADDR:
    case PRU_PEERADDR:
      // For the two name requests the buffer to fill arrives in m, not in nam.
      return so->family == 3 ? udp6_names(so, m, req) : names_v4(so, m, req);
    case PRU_DISCONNECT: {
      udp_conn *c = udp_conn_of(so);
      if (c) {
        // Zero remote values act as wildcards on input, so the socket accepts datagrams from
        // anyone again. The local address and port stay as they were.
        c->raddr = 0;
        c->rport = 0;
        std::memset(c->raddr6, 0, 16);
      }
      so->state &= static_cast<uint16_t>(~SS_ISCONNECTED);
      return 0;
    }
    case PRU_RCVD:
      return 0;
    default:
      if (req == PRU_SEND && m) m_free_chain(m);
      return SE_LISTENING;
  }
}

namespace {

// An ICMP or ICMPv6 error (unreachable, time exceeded, parameter problem)
// for a datagram this host sent: the socket whose endpoint sent it (local
// port the quoted source port, remote address the quoted destination,
// remote port the quoted one or 0) gets error 7 and is woken, so a
// connected socket's next call reports it. A packet too big is IP's
// business alone.
void udp_ctlinput(int kind, int code, uint32_t, const uint8_t *q, uint32_t length) {
  if (kind == CTL_PKTTOOBIG || length < 20) return;
  const bool v6 = (q[0] >> 4) == 6;
  const uint32_t hlen = v6 ? 40u : (q[0] & 0x0F) * 4u;
  // Needs the quoted IP header plus the first 4 bytes of UDP, which hold the ports: 24 bytes for a
  // plain IPv4 header. The protocol is byte 9 in IPv4 and byte 6 in IPv6.
  if (hlen < 20 || length < hlen + 4 || q[v6 ? 6 : 9] != 17) return;
  const uint16_t sport = rd16(q + hlen), dport = rd16(q + hlen + 2);
  static constexpr uint8_t kAny6[16] = {};
  // There is no early exit, so each matching socket is told of the error.
  for (udp_conn *e = g_udp_list; e; e = e->next) {
    if (e->lport != sport || (e->rport && e->rport != dport) || e->upcall != udp_sock_upcall) continue;
    if (v6) {
      if (!(e->flags & UDP_F_V6) || std::memcmp(e->raddr6, q + 24, 16) != 0) continue;
      if (std::memcmp(e->laddr6, kAny6, 16) != 0 && std::memcmp(e->laddr6, q + 8, 16) != 0) continue;
    } else {
      const uint32_t src = rd32n(q + 12), dst = rd32n(q + 16);
      // The quoted packet is one this host sent, so its source is compared with the local address
      // and its destination with the remote one. An unconnected endpoint has raddr 0 and does not
      // match an ordinary destination.
      if (!(e->flags & UDP_F_V4) || e->raddr != dst || (e->laddr && e->laddr != src)) continue;
    }
    auto *so = static_cast<net_socket *>(e->arg);
    NET_DBG("udp: ICMP error %d/%d for port %u", kind, code, dport);
    so->error = SE_REFUSED;
    sorwakeup(so);
    sowwakeup(so);
    so_wakeup(so);
  }
}

}  // namespace

// Empties the list and the counters, so it has to run before the first endpoint is opened; an
// earlier one would drop off the list without being freed.
void udp_register() {
  g_udp_list = nullptr;
  std::memset(udp_mib, 0, sizeof udp_mib);
  protosw_ops ops{};
  ops.input = udp_input;
  ops.usrreq = udp_user_request;
  ops.ctlinput = udp_ctlinput;
  sock_proto_register(2, ops);
}

}  // namespace net
