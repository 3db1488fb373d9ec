// UDP services: bind and connect of UDP sockets, the IPv6 send and names,
// multicast fan-out, sending on a chosen interface, packet allocation,
// header byte order, the largest datagram and the counters.
#include <cstring>

#include "dns_internal.h"
#include "ipstack_internal.h"
#include "ip6.h"
#include "ip6_internal.h"
#include "net_filter.h"
#include "net_mcast.h"
#include "net_sock_stats.h"
#include "net_sockcall.h"
#include "net_udp.h"

namespace net {

// Serves PRU_BIND and, for any other request, connect. Bind runs all its checks before it writes
// to the endpoint, so a refused bind leaves the old port and address in place.
int udp_bind_connect(net_socket *so, mbuf *nam, int req) {
  udp_conn *c = udp_conn_of(so);
  if (!nam || nam->len != SOCKADDR4_LEN || !c) return SE_INVAL;
  const uint16_t port = rd16(nam->data + 2);
  const uint32_t a = rd32n(nam->data + 4);
  if (req == PRU_BIND) {
    // Port 0 keeps the port the endpoint already has, normally the one given on attach; a new one
    // is drawn only if there is none.
    uint16_t lport = port ? port : c->lport;
    if (!lport) lport = udp_port_alloc();
    if (!lport) return SE_ADDRINUSE;  // the ephemeral range is used up
    if (a != 0 && !sock_is_if_addr(a)) return SE_ADDRNOTAVAIL;
    // Without SO_REUSEADDR the port alone decides: another endpoint on it conflicts whatever its
    // address, and IPv6 endpoints count too.
    if (!(so->options & SO_REUSEADDR))
      for (udp_conn *e = g_udp_list; e; e = e->next)
        if (e != c && e->lport == lport) return SE_ADDRINUSE;
    c->lport = lport;
    c->laddr = a;
    return 0;
  }
  // A socket without a local address takes that of the interface on the route to the peer. One
  // that is bound, or was connected before, keeps its own.
  if (!c->laddr) {
    const uint32_t src = ipv4_route_if_addr(a);
    if (!src) return SE_TRANSLATED_30;
    c->laddr = src;
  }
  if (!c->lport) c->lport = udp_port_alloc();
  if (!c->lport) return SE_ADDRINUSE;
  c->raddr = a;
  c->rport = port;
  so->state = static_cast<uint16_t>((so->state | SS_ISCONNECTED) &
                                    ~(SS_ISCONNECTING | SS_ISDISCONNECTING));
  // Datagrams queued before the connect may come from other senders, and a connected socket must
  // not read them.
  sbflush(&so->rcv);
  return 0;
}

// Second pass of group input: walks the endpoints that udp_input or udp6_input marked and clears
// each mark as it goes. It takes over p, and marked must equal the number of marks set.
int udp_mcast_deliver(pkt_buf *p, int marked, const uint8_t *from) {
  const int slot = get_index_from_pkt(p);
  bool delivered = false;
  for (udp_conn *e = g_udp_list; e && marked > 0; e = e->next) {
    if (!(e->flags & UDP_F_MARK) || !e->upcall) continue;
    --marked;
    e->flags &= static_cast<uint16_t>(~UDP_F_MARK);
    // Counting down first shows who is last. With three receivers the first two get duplicates and
    // the third gets p itself, saving one copy.
    pkt_buf *give = marked > 0 ? pk_dup(p) : p;
    // Ownership has passed to the last receiver, so the free after the loop must not see p again.
    if (marked == 0) p = nullptr;
    // A failed copy costs only this receiver its datagram; the loop goes on with the others.
    if (!give) {
      udp_count(slot, udpInErrors);
      continue;
    }
    // A nonzero result means the upcall did not keep the packet, so it is freed here.
    if (e->upcall(give, e->arg, from) != 0) {
      udp_count(slot, udpInErrors);
      pk_free(give);
    } else {
      delivered = true;
    }
  }
  if (p) pk_free(p);
  // The datagram counts as received once, however many sockets took it, and as udpNoPorts if none
  // did.
  udp_count(slot, delivered ? udpInDatagrams : udpNoPorts);
  return 0;
}

int udp_send_on_if(uint16_t dport, uint16_t sport, pkt_buf *p, int slot) {
  net_if *n = slot >= 0 && slot < NET_IF_SLOTS ? slots[slot] : nullptr;
  // The DNS client is its only user; without it nothing is sent.
  constexpr bool kDnsClientStarted = false;
  if (!kDnsClientStarted || !n || !n->ip_addr || !n->bcast_ones) {
    if (!n) NET_DBG("udp_send_on_if: no interface in slot %d", slot);
    pk_free(p);
    udp_count(slot, udpNoIf);
    return -1;
  }
  net_res_lock(NET_RES_NET, NET_WAIT_FOREVER);
  p->net = n;
  const int rc = udp_send(dport, sport, p);
  net_res_unlock(NET_RES_NET);
  return rc;
}

namespace {
// A buffer for a datagram of `payload` bytes with the payload placed
// `front` bytes in (headers go in front), its lengths 0.
pkt_buf *dgram_alloc(uint32_t payload, uint32_t extra, uint32_t front, int flag) {
  pkt_buf *p = pk_alloc(((payload + 9) & ~1u) + extra, flag);
  if (!p) return nullptr;
  p->data = p->buffer + front;
  // The caller has to raise both lengths after writing the payload.
  p->len = p->total_len = 0;
  return p;
}
}  // namespace

pkt_buf *udp_pkt_alloc(uint32_t payload, uint32_t headroom, int flag) {
  return dgram_alloc(payload, headroom + 32, headroom + 40, flag);
}

pkt_buf *udp6_pkt_alloc(uint32_t payload, uint32_t headroom, int flag) {
  return dgram_alloc(payload, headroom + 56, headroom + 64, flag);
}

// Swaps the bytes of the four 16-bit header fields in place. Applying it twice restores the
// header, so the caller must keep track of the order it is in.
void udp_hdr_order(uint8_t *hdr) {
  for (int i = 0; i < 8; i += 2) std::swap(hdr[i], hdr[i + 1]);
}

// The limit follows the buffer space that is free now, capped at 65535, so it can change between
// calls. The most it gives is 65535 - 40 = 65495, and with 40 bytes or fewer left it is 0.
uint32_t udp_max_payload() {
  const uint32_t u = pk_unreserved_bytes() > 65535 ? 65535 : pk_unreserved_bytes();
  return u > 40 ? u - 40 : 0;
}

// Works like udp_max_payload but keeps 64 bytes back, so its ceiling is 65471. Attach also uses it
// to size the send buffer of IPv4 sockets.
uint32_t udp6_max_payload() {
  const uint32_t u = pk_unreserved_bytes() > 65535 ? 65535 : pk_unreserved_bytes();
  return u > 64 ? u - 64 : 0;
}

void udp_stats_get(int slot, const uint32_t *request) {
  if (!request || slot < 0 || slot >= 6) return;
  void *dest = reinterpret_cast<void *>(static_cast<uintptr_t>(request[1]));
  if (!dest) return;
  std::memcpy(dest, udp_mib[slot], sizeof udp_mib[slot]);
}

// Clears the counters before copying them out, so the caller receives the zeroed row and not the
// last values.
void udp_stats_reset(int slot, const uint32_t *request) {
  if (!request || slot < 0 || slot >= 6) return;
  std::memset(udp_mib[slot], 0, sizeof udp_mib[slot]);
  udp_stats_get(slot, request);
}

// ---- IPv6 ----

net_if *sock_scope_if(const net_socket *so) {
  if (!so->ip_opts || so->ip_opts->scope_id >= 7) return nullptr;
  const uint32_t id = so->ip_opts->scope_id;
  return slots[id == 0 ? 0 : id - 1];
}

// The last found in list order.
net_if *sock_addr6_owner(const uint8_t addr[16]) {
  net_if *found = nullptr;
  for (int i = 0; i < NET_IF_SLOTS; ++i)
    if (slots[i] && (slots[i]->flags & NET_IF_F_IPV6) && ip6_local_addr(addr, slots[i])) found = slots[i];
  return found;
}

namespace {

const uint8_t kAny6[16] = {};

bool unspecified(const uint8_t *a) { return std::memcmp(a, kAny6, 16) == 0; }
bool link_local(const uint8_t *a) { return a[0] == 0xFE && a[1] == 0x80; }
bool multicast6(const uint8_t *a) { return a[0] == 0xFF; }

uint32_t scope_value(const net_socket *so) {
  return so->ip_opts && so->ip_opts->scope_id < 7 ? so->ip_opts->scope_id : 0;
}

// Expects c to hold the port and address being tried already. Equal addresses conflict, except for
// a group with SO_REUSEADDR on this socket. Different addresses conflict only if one is
// unspecified, as that one covers the other.
bool udp6_port_conflict(const udp_conn *c, const net_socket *so) {
  for (const udp_conn *e = g_udp_list; e; e = e->next) {
    if (e == c || !(e->flags & UDP_F_V6) || e->lport != c->lport) continue;
    if (std::memcmp(e->laddr6, c->laddr6, 16) == 0) {
      if (multicast6(c->laddr6) && (so->options & SO_REUSEADDR)) continue;
      return true;
    }
    if (unspecified(e->laddr6) || unspecified(c->laddr6)) return true;
  }
  return false;
}

}  // namespace

// As in the IPv4 version, anything but PRU_BIND is a connect. The interface is found first, since
// both address selection and the ownership check depend on it.
int udp6_bind_connect(net_socket *so, mbuf *nam, int req) {
  udp_conn *c = udp_conn_of(so);
  if (!nam || nam->len != SOCKADDR6_LEN || !c) return SE_INVAL;
  const uint8_t *addr = nam->data + 8;
  const uint16_t port = rd16(nam->data + 2);
  if (req != PRU_BIND) {
    net_if *n = nullptr;
    // A link-local address means something only on one link, so the socket's scope id has to name
    // the interface. For a group n stays null.
    if (link_local(addr)) {
      n = sock_scope_if(so);
      if (!n) return SE_ADDRNOTAVAIL;
    } else if (!multicast6(addr)) {
      n = ip6_first_if();
      if (!n) {
        NET_DBG("udp6 connect: no IPv6 interface");
        return -11;
      }
    }
    if (unspecified(c->laddr6)) {
      // An endpoint without a local address gets one chosen for this destination and keeps it for
      // later sends.
      const ip6_addr_rec *r = ip6_src_select(addr, n);
      if (!r || unspecified(r->addr)) return SE_TRANSLATED_30;
      std::memcpy(c->laddr6, r->addr, 16);
    }
    if (!c->lport) c->lport = udp_port_alloc();
    if (!c->lport) return SE_ADDRINUSE;
    std::memcpy(c->raddr6, addr, 16);
    c->rport = port;
    so->state = static_cast<uint16_t>((so->state | SS_ISCONNECTED) &
                                      ~(SS_ISCONNECTING | SS_ISDISCONNECTING));
    // Drops what other senders queued before the socket had a peer.
    sbflush(&so->rcv);
    return 0;
  }
  uint16_t lport = port ? port : c->lport;
  if (!lport) lport = udp_port_alloc();
  if (!lport) return SE_ADDRINUSE;  // the ephemeral range is used up
  if (!unspecified(addr)) {
    net_if *n = nullptr;
    if (link_local(addr)) {
      n = sock_scope_if(so);
      if (!n) return SE_ADDRNOTAVAIL;
    } else if (!multicast6(addr)) {
      n = sock_addr6_owner(addr);
      if (!n) {
        NET_DBG("udp6 bind: no interface holds the address");
        return -11;
      }
    }
    if (!ip6_local_addr(addr, n)) return SE_ADDRNOTAVAIL;
  }
  // The conflict check reads the endpoint itself, so the new values go in first and the old ones
  // are kept to be put back on a conflict.
  const uint16_t old_port = c->lport;
  uint8_t old_addr[16];
  std::memcpy(old_addr, c->laddr6, 16);
  c->lport = lport;
  std::memcpy(c->laddr6, addr, 16);
  if (udp6_port_conflict(c, so)) {
    c->lport = old_port;
    std::memcpy(c->laddr6, old_addr, 16);
    return SE_ADDRINUSE;
  }
  return 0;
}

namespace {

// The UDP and IPv6 headers in front of the payload of p, from src to dst.
int send6_from(const uint8_t *src, const uint8_t *dst, uint16_t dport, uint16_t sport, pkt_buf *p,
               const ip6_out_opts *opts) {
  constexpr uint32_t kFront = 40 + 8;
  if (p->data - p->buffer < static_cast<ptrdiff_t>(kFront)) {
    const uint32_t room = max_hdr_len + 12 + kFront;
    pkt_buf *f = pk_prepend(p, room);
    if (!f) return -21;
    f->data = f->buffer + room;
    p = f;
  }
  // Taken before total_len grows by the headers: a payload of 100 gives ulen 108, while the packet
  // ends up at 148 bytes.
  const uint32_t ulen = p->total_len + 8;
  p->data -= kFront;
  p->len += kFront;
  p->total_len += kFront;
  uint8_t *h = p->data;
  std::memset(h, 0, 40);
  h[0] = 0x60;
  wr16(h + 4, static_cast<uint16_t>(ulen));
  h[6] = 17;
  std::memcpy(h + 8, src, 16);
  std::memcpy(h + 24, dst, 16);
  uint8_t *u = h + 40;
  wr16(u, sport);
  wr16(u + 2, dport);
  wr16(u + 4, static_cast<uint16_t>(ulen));
  // The field is part of the range summed next, so it must be 0 at that moment.
  wr16(u + 6, 0);
  uint16_t c = static_cast<uint16_t>(~pk_cksum(p, ip6_pseudo_sum(h, ulen, 17), 40));
  // IPv6 receivers refuse a UDP checksum of 0, so a computed 0 goes out as 0xFFFF, its equal in
  // ones' complement.
  if (c == 0) c = 0xFFFF;
  wr16(u + 6, c);
  p->ip6hdr = h;
  p->type = htons16(NET_TYPE_IPV6);
  udp_count(p->net ? net_if_slot(p->net) : 0, udpOutDatagrams);
  constexpr uint32_t kFlags = IP6_OUT_VERSION | IP6_OUT_PAYLEN | IP6_OUT_HOPLIMIT | IP6_OUT_ROUTE;
  return opts ? ip6_output_opts(p, kFlags, opts) : ip6_output(p, kFlags);
}

}  // namespace

// Sends without a socket and picks the source address itself. p is freed when no source is found.
int udp6_send(const uint8_t *dst, uint32_t scope, uint16_t dport, uint16_t sport, pkt_buf *p) {
  // An interface already set in the packet is kept. Otherwise a link-local destination uses the
  // scope, where 0 and anything above 6 mean slot 0; sock_scope_if gives null for the large ones
  // instead.
  if (!p->net && link_local(dst)) p->net = slots[scope == 0 ? 0 : (scope <= 6 ? scope - 1 : 0)];
  const ip6_addr_rec *r = ip6_src_select(dst, p->net);
  if (!r) {
    udp_count(p->net ? net_if_slot(p->net) : 0, udpNoIf);
    pk_free(p);
    return -34;
  }
  uint8_t src[16];
  std::memcpy(src, r->addr, 16);
  return send6_from(src, dst, dport, sport, p, nullptr);
}

int udp6_send_request(net_socket *so, mbuf *m, mbuf *nam) {
  udp_conn *c = udp_conn_of(so);
  const uint32_t len = m_length(m);
  // Frees the chain and passes the code on. It is meant for failures up to the point where m is
  // freed after copying; from there on only p has to be released.
  auto drop = [&](int rc) {
    m_free_chain(m);
    return rc;
  };
  if (!c) return drop(SE_REFUSED);
  uint8_t dst[16];
  uint16_t dport;
  if (!nam) {
    if (!(so->state & SS_ISCONNECTED)) return drop(SE_INVAL);
    std::memcpy(dst, c->raddr6, 16);
    dport = c->rport;
  } else {
    if (nam->len != SOCKADDR6_LEN) {
      NET_DBG("udp6 send: address of %u bytes", nam->len);
      return drop(SE_INVAL);
    }
    std::memcpy(dst, nam->data + 8, 16);
    dport = rd16(nam->data + 2);
    if (!dport) dport = c->rport;
    if (!dport) return drop(SE_INVAL);
  }
  if (len > udp6_max_payload()) {
    NET_DBG("udp6 send: %u bytes is too large", len);
    return drop(SE_MSGSIZE);
  }
  // Leaves room in front for the link header and the 48 bytes of IPv6 and UDP headers, so
  // send6_from need not prepend a buffer.
  pkt_buf *p = pk_chain_alloc(len, max_hdr_len + 12 + 48);
  if (!p) return drop(SE_NOBUFS);
  uint32_t at = 0;
  for (mbuf *x = m; x; x = x->chain_next) {
    if (pk_copy_in(p, at, x->data, x->len) != static_cast<int>(x->len)) {
      pk_free(p);
      return drop(SE_INVAL);
    }
    at += x->len;
  }
  // The payload now lives in p alone, and the error paths below must not use drop, which would
  // free m a second time.
  m_free_chain(m);
  net_if *n = nullptr;
  if (link_local(dst)) {
    n = sock_scope_if(so);
    if (!n) {
      pk_free(p);
      return SE_ADDRNOTAVAIL;
    }
  } else if (!multicast6(dst)) {
    n = ip6_first_if();
    if (!n) {
      NET_DBG("udp6 send: no IPv6 interface");
      pk_free(p);
      return -11;
    }
  }
  ip6_out_opts opts{};
  // A group is sent with scope 0 and no preset interface, leaving that choice to the source
  // address and the IPv6 output.
  opts.scope = multicast6(dst) ? 0 : scope_value(so);
  opts.hop_limit = so->ip_opts ? so->ip_opts->ttl : 0;
  opts.mc_hop_limit = -1;
  p->net = multicast6(dst) ? nullptr : n;
  uint8_t src[16];
  if (!unspecified(c->laddr6)) {
    net_if *owner = sock_addr6_owner(c->laddr6);
    if (p->net && multicast6(dst) && owner && owner != p->net) {
      pk_free(p);
      return SE_INVAL;
    }
    // A bound source goes out through the interface that owns it, overriding the one chosen from
    // the destination.
    if (owner) p->net = owner;
    std::memcpy(src, c->laddr6, 16);
  } else {
    const ip6_addr_rec *r = ip6_src_select(dst, p->net);
    if (!r) {
      udp_count(p->net ? net_if_slot(p->net) : 0, udpNoIf);
      pk_free(p);
      return -34;
    }
    std::memcpy(src, r->addr, 16);
  }
  const int rc = send6_from(src, dst, dport, c->lport, p, &opts);
  return rc < 0 ? rc : 0;
}

// Writes to nam->data over the full SOCK_ADDR_LEN bytes before setting the shorter SOCKADDR6_LEN.
// PRU_SOCKADDR gives the local end, any other request the remote one.
int udp6_names(net_socket *so, mbuf *nam, int req) {
  udp_conn *c = udp_conn_of(so);
  if (!nam || !nam->data || !c) return SE_INVAL;
  std::memset(nam->data, 0, SOCK_ADDR_LEN);
  const uint16_t fam = 3;
  std::memcpy(nam->data, &fam, 2);
  if (req == PRU_SOCKADDR) {
    wr16(nam->data + 2, c->lport);
    std::memcpy(nam->data + 8, c->laddr6, 16);
  } else {
    wr16(nam->data + 2, c->rport);
    std::memcpy(nam->data + 8, c->raddr6, 16);
  }
  nam->len = SOCKADDR6_LEN;
  return 0;
}

// payload_at is the offset of the UDP header from p->data, past any extension headers. The order
// of checks follows udp_input, with the checksum tested before the port filter.
int udp6_input(pkt_buf *p, uint32_t payload_at) {
  net_if *n = p->net;
  const int slot = n ? net_if_slot(n) : -1;
  if (!n) {
    pk_free(p);
    return -34;
  }
  // May put another buffer in p, so h and u are taken only after it.
  if (pk_pullup(&p, payload_at + 8, PK_PULL_TYPE | PK_PULL_NET | PK_PULL_PEER) != 0) {
    net_drop_note(NET_DROP_UDP_MALFORMED);
    udp_count(slot, udpInErrors);
    pk_free(p);
    return -32;
  }
  const uint8_t *h = p->data;
  const uint8_t *u = h + payload_at;
  const uint32_t ulen = rd16(u + 4);
  // Bounds the UDP length by its own header and by the bytes present; the trim below then cuts
  // what lies behind it.
  if (ulen < 8 || payload_at + ulen > p->total_len) {
    net_drop_note(NET_DROP_UDP_MALFORMED);
    udp_count(slot, udpInErrors);
    pk_free(p);
    return -32;
  }
  if (payload_at + ulen < p->total_len) pk_trim_tail(p, p->total_len - (payload_at + ulen));
  // IPv6 UDP without a checksum is refused (RFC 8200 8.1).
  if (rd16(u + 6) == 0 || pk_cksum(p, ip6_pseudo_sum(h, ulen, 17), payload_at) != 0xFFFF) {
    net_drop_note(NET_DROP_UDP_CHECKSUM);
    udp_count(slot, udpInErrors);
    pk_free(p);
    return -32;
  }
  const uint16_t sport = rd16(u), dport = rd16(u + 2);
  if (filter_count() > 0 && filter_check_port(dport) == -1) {
    net_drop_note(NET_DROP_UDP_FILTERED);
    udp_count(slot, udpFiltered);
    pk_free(p);
    return 2;
  }
  const uint8_t *src = h + 8, *dst = h + 24;
  static const uint8_t kAny[16] = {};
  const bool mcast = dst[0] == 0xFF;
  uint8_t from[SOCK_ADDR_LEN] = {};
  const uint16_t fam = 3;
  std::memcpy(from, &fam, 2);
  wr16(from + 2, sport);
  std::memcpy(from + 8, src, 16);
  // Slot plus 1 is the numbering sock_scope_if reads back, so a reply to a link-local sender can
  // name the link it came in on.
  const uint32_t scope = static_cast<uint32_t>(slot + 1);
  std::memcpy(from + 24, &scope, 4);
  const int dns = sport == 53 && !mcast ? dns_reply_input_at(p, payload_at + 8, dport, from) : 2;
  if (dns == 0) {
    udp_count(slot, udpInDatagrams);
    pk_free(p);
    return 0;
  }
  if (mcast) {
    // A group's datagram goes to every socket bound to the port that joined
    // the group on the receiving interface, each its own copy.
    int marked = 0;
    for (udp_conn *e = g_udp_list; e; e = e->next) {
      // The same marking pass as for IPv4: the marks and their count are handed to
      // udp_mcast_deliver together.
      if (!(e->flags & UDP_F_V6) || e->lport != dport || (e->rport && e->rport != sport)) continue;
      if (std::memcmp(e->raddr6, kAny, 16) && std::memcmp(e->raddr6, src, 16)) continue;
      if (e->upcall != udp_sock_upcall || !ip6_mc_member(static_cast<net_socket *>(e->arg), dst, n)) continue;
      e->flags |= UDP_F_MARK;
      ++marked;
    }
    if (!marked) {
      udp_count(slot, udpNoPorts);
      // Here p is not freed but left to the caller, as with the other -10 below.
      return -10;
    }
    pkt_buf *q = pk_strip_front(p, payload_at + 8, nullptr);
    if (!q) {
      // Without a payload to deliver the marks are taken back, or the next group datagram would go
      // to these endpoints.
      for (udp_conn *e = g_udp_list; e; e = e->next) e->flags &= static_cast<uint16_t>(~UDP_F_MARK);
      pk_free(p);
      return -32;
    }
    return udp_mcast_deliver(q, marked, from);
  }
  udp_conn *match = nullptr;
  // The first match in list order wins. An all-zero address in the endpoint matches any, but the
  // local port must be equal, where IPv4 also accepts an endpoint port of 0.
  for (udp_conn *e = g_udp_list; e && !match; e = e->next) {
    if (!(e->flags & UDP_F_V6) || e->lport != dport) continue;
    if (e->rport && e->rport != sport) continue;
    if (std::memcmp(e->raddr6, kAny, 16) && std::memcmp(e->raddr6, src, 16)) continue;
    if (!mcast && std::memcmp(e->laddr6, kAny, 16) && std::memcmp(e->laddr6, dst, 16)) continue;
    match = e;
  }
  if (!match && dns == 1) {
    // For a port the DNS client waits on: dropped without an error.
    udp_count(slot, udpInDatagrams);
    pk_free(p);
    return 0;
  }
  if (!match) {
    // Port unreachable, unless to a group or from the unspecified address;
    // IPv6 input frees the datagram.
    net_drop_note(NET_DROP_UDP_NO_PORT);
    udp_count(slot, udpNoPorts);
    // Type 1 with code 4 is ICMPv6's port unreachable. The error quotes p, which is still whole
    // because nothing has been stripped on this path.
    if (!mcast && std::memcmp(src, kAny, 16) != 0) icmp6_send_error(p, 1, 4, 0);
    return -10;
  }
  udp_count(slot, udpInDatagrams);
  return udp_deliver(match, p, payload_at + 8, from, slot);
}

}  // namespace net
