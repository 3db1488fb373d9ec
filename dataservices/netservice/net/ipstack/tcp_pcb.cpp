// The Internet control blocks of TCP: one circular list with a head record
// for every TCP socket (IPv4 and IPv6), the lookup TCP input uses, bind
// with ephemeral ports, connect, detach and the address forms.
//
// Ephemeral ports are drawn at random from the range (IPv4 1024..4999,
// IPv6 49152..65535), a few times; when the draws keep hitting used ports
// the range is scanned once from a random start, so an exhausted range
// fails bind with 20 at once instead of spinning.
#include "net_socket.h"
#include "tcp_internal.h"

namespace net::tcp {

inet_cb g_tcb_head = {&g_tcb_head, &g_tcb_head, 0, 0, {}, {}, 0, 0, 0, 0, nullptr, nullptr, nullptr, 0};

namespace {

constexpr uint16_t kV4First = 1024, kV4Last = 4999;
constexpr uint16_t kV6First = 49152, kV6Last = 65535;
constexpr int kPortDraws = 16;

bool port_in_use(uint16_t lport_n, uint32_t laddr, bool any_addr_conflicts) {
  for (inet_cb *c = g_tcb_head.next; c != &g_tcb_head; c = c->next) {
    if (c->lport != lport_n) continue;
    if (any_addr_conflicts || !c->laddr || !laddr || c->laddr == laddr) return true;
  }
  return false;
}

void link_front(inet_cb *icb) {
  icb->next = g_tcb_head.next;
  icb->prev = &g_tcb_head;
  g_tcb_head.next->prev = icb;
  g_tcb_head.next = icb;
}

void unlink(inet_cb *icb) {
  icb->prev->next = icb->next;
  icb->next->prev = icb->prev;
  icb->next = icb->prev = icb;
}

int draw_port(int family, uint16_t *out) {
  uint32_t first = family == NET_FAMILY_IPV6 ? kV6First : kV4First;
  uint32_t last = family == NET_FAMILY_IPV6 ? kV6Last : kV4Last;
  // The network manager's range for the applications replaces both.
  uint16_t apps_first = 0, apps_count = 0;
  if (sock_apps_port_range(&apps_first, &apps_count) == 0 && apps_count) {
    first = apps_first;
    last = std::min<uint32_t>(0xFFFF, static_cast<uint32_t>(apps_first) + apps_count - 1);
  }
  const uint32_t span = last - first + 1;
  for (int i = 0; i < kPortDraws; ++i) {
    const uint16_t p = static_cast<uint16_t>(first + secure_random_u32() % span);
    if (!port_in_use(htons16(p), 0, true)) {
      *out = htons16(p);
      return 0;
    }
  }
  const uint32_t start = secure_random_u32() % span;
  for (uint32_t i = 0; i < span; ++i) {
    const uint16_t p = static_cast<uint16_t>(first + (start + i) % span);
    if (!port_in_use(htons16(p), 0, true)) {
      *out = htons16(p);
      return 0;
    }
  }
  NET_DBG("tcp: no free ephemeral port");
  return 20;
}

}  // namespace

int tcp_port_draw(uint16_t *port_out) { return draw_port(NET_FAMILY_IPV4, port_out); }

int inet_cb_alloc(net_socket *so) {
  auto *icb = static_cast<inet_cb *>(NP_ALLOC(sizeof(inet_cb)));
  if (!icb) return 18;
  icb->dflt_mss = 1460;
  icb->so = so;
  icb->family = static_cast<int>(so->family);
  link_front(icb);
  so->pcb = icb;
  return 0;
}

void inet_cb_detach(inet_cb *icb) {
  net_socket *so = icb->so;
  if (so) {
    so->pcb = nullptr;
    sofree(so);
  }
  unlink(icb);
  NP_FREE(icb);
}

inet_cb *inet_cb_lookup(uint32_t faddr, uint16_t fport, uint32_t laddr, uint16_t lport, int wildcard) {
  inet_cb *best = nullptr;
  int best_wild = 3;
  for (inet_cb *c = g_tcb_head.next; c != &g_tcb_head; c = c->next) {
    if (c->lport != lport || c->family != NET_FAMILY_IPV4) continue;
    int wild = 0;
    if (c->laddr) {
      if (c->laddr != laddr) continue;
    } else {
      ++wild;
    }
    if (c->faddr) {
      if (c->faddr != faddr || c->fport != fport) continue;
    } else {
      ++wild;
    }
    if (wild && !(wildcard & 1)) continue;
    if (wild < best_wild) {
      best = c;
      best_wild = wild;
      if (wild == 0) break;
    }
  }
  if (best && best != g_tcb_head.next) {
    unlink(best);
    link_front(best);
  }
  return best;
}

int inet_cb_bind(inet_cb *icb, const uint8_t *addr, uint32_t addr_len) {
  if (icb->lport || icb->laddr) return 11;
  uint32_t a = 0;
  uint16_t port = 0;
  if (addr && addr_len >= 8) {
    std::memcpy(&port, addr + 2, 2);
    std::memcpy(&a, addr + 4, 4);
  }
  if (a) {
    if (!ipv4_route_if_addr(a)) return 19;
    // Only one of our own addresses may be bound.
    bool own = false;
    for (int i = 0; i < NET_IF_SLOTS; ++i)
      if (slots[i] && slots[i]->ip_addr == a) own = true;
    if (!own) return 19;
  }
  if (port) {
    const net_socket *so = icb->so;
    const bool reuse = so && (so->options & 4u);
    for (inet_cb *c = g_tcb_head.next; c != &g_tcb_head; c = c->next) {
      if (c == icb || c->lport != port) continue;
      if (c->laddr && a && c->laddr != a) continue;
      // With reuse only a socket without a peer on the same address holds it.
      if (reuse && (c->faddr || c->laddr != a)) continue;
      return 20;
    }
  } else {
    const int rc = draw_port(icb->family, &port);
    if (rc) return rc;
    NET_DBG("tcp: ephemeral port %u", htons16(port));
  }
  icb->laddr = a;
  icb->lport = port;
  return 0;
}

int inet_cb_connect(inet_cb *icb, const uint8_t *addr, uint32_t addr_len) {
  if (!addr || addr_len < 16) return 11;
  uint16_t family = static_cast<uint16_t>(addr[0] | addr[1] << 8);
  if (family != NET_FAMILY_IPV4) return 21;
  uint16_t port;
  uint32_t a;
  std::memcpy(&port, addr + 2, 2);
  std::memcpy(&a, addr + 4, 4);
  if (!port) return 19;
  if (a == 0xFFFFFFFFu || net_ip4_is_multicast(a)) return 19;
  if (!a) {
    a = ipv4_route_if_addr(0);
    if (!a) return 19;
  }
  uint32_t src = icb->laddr;
  if (!src) {
    src = ipv4_route_if_addr(a);
    if (!src) return 19;
  }
  for (inet_cb *c = g_tcb_head.next; c != &g_tcb_head; c = c->next)
    if (c != icb && c->faddr == a && c->fport == port && c->lport == icb->lport && icb->lport &&
        (c->laddr == src))
      return 20;
  if (!icb->lport) {
    const int rc = draw_port(icb->family, &icb->lport);
    if (rc) return rc;
  }
  icb->laddr = src;
  icb->faddr = a;
  icb->fport = port;
  return 0;
}

void inet_cb_disconnect(inet_cb *icb) {
  icb->faddr = 0;
  icb->fport = 0;
  if (icb->so && (icb->so->state & SS_NOFDREF)) inet_cb_detach(icb);
}

namespace {
void fill(uint8_t out[16], uint32_t a, uint16_t port) {
  std::memset(out, 0, 16);
  out[0] = NET_FAMILY_IPV4;
  std::memcpy(out + 2, &port, 2);
  std::memcpy(out + 4, &a, 4);
}
}  // namespace

void inet_cb_sockaddr(const inet_cb *icb, uint8_t out[16]) { fill(out, icb->laddr, icb->lport); }
void inet_cb_peeraddr(const inet_cb *icb, uint8_t out[16]) { fill(out, icb->faddr, icb->fport); }

uint32_t tcp_rcv_space(net_socket *so) {
  const int64_t space = static_cast<int64_t>(so->rcv.hiwat) - static_cast<int64_t>(so->rcv.cc) -
                        static_cast<int64_t>(plix_ssl_held_bytes(so));
  return space > 0 ? static_cast<uint32_t>(space) : 0;
}

}  // namespace net::tcp
