// UDP services: bind and connect of UDP sockets, the IPv6 send and names,
// multicast fan-out, sending on a chosen interface, packet allocation,
// header byte order, the largest datagram and the counters.
#include <cstring>

#include "ipstack_internal.h"
#include "net_sockcall.h"
#include "net_udp.h"

namespace net {

int udp_bind_connect(net_socket *so, mbuf *nam, int req) {
  udp_conn *c = udp_conn_of(so);
  if (!nam || nam->len != SOCKADDR4_LEN || !c) return SE_INVAL;
  const uint16_t port = rd16(nam->data + 2);
  const uint32_t a = rd32n(nam->data + 4);
  if (req == PRU_BIND) {
    uint16_t lport = port ? port : c->lport;
    if (!lport) lport = udp_port_alloc();
    if (a != 0 && !sock_is_if_addr(a)) return SE_ADDRNOTAVAIL;
    if (!(so->options & SO_REUSEADDR))
      for (udp_conn *e = g_udp_list; e; e = e->next)
        if (e != c && e->lport == lport) return SE_ADDRINUSE;
    c->lport = lport;
    c->laddr = a;
    return 0;
  }
  if (!c->laddr) {
    const uint32_t src = ipv4_route_if_addr(a);
    if (!src) return SE_TRANSLATED_30;
    c->laddr = src;
  }
  if (!c->lport) c->lport = udp_port_alloc();
  c->raddr = a;
  c->rport = port;
  so->state = static_cast<uint16_t>((so->state | SS_ISCONNECTED) &
                                    ~(SS_ISCONNECTING | SS_ISDISCONNECTING));
  sbflush(&so->rcv);
  return 0;
}

int udp_mcast_deliver(pkt_buf *p, int marked, const uint8_t *from) {
  const int slot = get_index_from_pkt(p);
  bool delivered = false;
  for (udp_conn *e = g_udp_list; e && marked > 0; e = e->next) {
    if (!(e->flags & UDP_F_MARK) || !e->upcall) continue;
    --marked;
    e->flags &= static_cast<uint16_t>(~UDP_F_MARK);
    pkt_buf *give = marked > 0 ? pk_dup(p) : p;
    if (marked == 0) p = nullptr;
    if (!give) {
      udp_count(slot, udpInErrors);
      continue;
    }
    if (e->upcall(give, e->arg, from) != 0) {
      udp_count(slot, udpInErrors);
      pk_free(give);
    } else {
      delivered = true;
    }
  }
  if (p) pk_free(p);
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

void udp_hdr_order(uint8_t *hdr) {
  for (int i = 0; i < 8; i += 2) std::swap(hdr[i], hdr[i + 1]);
}

uint32_t udp_max_payload() {
  const uint32_t u = pk_unreserved_bytes() > 65535 ? 65535 : pk_unreserved_bytes();
  return u > 40 ? u - 40 : 0;
}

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

void udp_stats_reset(int slot, const uint32_t *request) {
  if (!request || slot < 0 || slot >= 6) return;
  std::memset(udp_mib[slot], 0, sizeof udp_mib[slot]);
  udp_stats_get(slot, request);
}

// ---- IPv6 ----

int udp6_bind_connect(net_socket *so, mbuf *nam, int) {
  if (!nam || nam->len != SOCKADDR6_LEN || !udp_conn_of(so)) return SE_INVAL;
  NET_DBG("udp6: no IPv6 interface");
  return -11;
}

int udp6_send_request(net_socket *so, mbuf *m, mbuf *nam) {
  m_free_chain(m);
  if (!udp_conn_of(so)) return SE_REFUSED;
  if (!nam && !(so->state & SS_ISCONNECTED)) return SE_INVAL;
  if (nam && nam->len != SOCKADDR6_LEN) return SE_INVAL;
  return -11;
}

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

int udp6_input(pkt_buf *p, const uint8_t *, uint32_t) {
  pk_free(p);
  return -34;
}

int udp6_send(const uint8_t *, uint32_t, uint16_t, uint16_t, pkt_buf *p) {
  pk_free(p);
  return -34;
}

}  // namespace net
