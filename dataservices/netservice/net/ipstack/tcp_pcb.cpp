// The Internet control blocks of TCP: one circular list with a head record
// for every TCP socket (IPv4 and IPv6), the lookup TCP input uses, bind
// with ephemeral ports, connect, detach and the address forms.
//
// An IPv6 block keeps its addresses in laddr6/faddr6 (all zero: none) and
// is found only by the IPv6 lookup, an IPv4 one only by the IPv4 lookup;
// ports are one space for both, as an ephemeral draw sees them.
//
// Ephemeral ports are drawn at random from the range (IPv4 1024..4999,
// IPv6 49152..65535), a few times; when the draws keep hitting used ports
// the range is scanned once from a random start, so an exhausted range
// fails bind with 20 at once instead of spinning.
#include "ip6.h"
#include "net_socket.h"
#include "net_sockcall.h"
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

namespace {
const uint8_t kNone6[16] = {};
bool none6(const uint8_t *a) { return std::memcmp(a, kNone6, 16) == 0; }
bool same6(const uint8_t *a, const uint8_t *b) { return std::memcmp(a, b, 16) == 0; }

// Moves a found block to the front, where the next segment looks first.
inet_cb *found(inet_cb *best) {
  if (best && best != g_tcb_head.next) {
    unlink(best);
    link_front(best);
  }
  return best;
}

// The block on lport best matching a segment: an exact match, else the one
// with the fewest wildcards (no local address, no peer) when bit 0 of
// `wildcard` allows them. `local` and `peer` tell of a block: -1 it does
// not match, 0 it matches exactly, 1 it matches as a wildcard.
template <typename Local, typename Peer>
inet_cb *best_match(int family, uint16_t lport, int wildcard, Local local, Peer peer) {
  inet_cb *best = nullptr;
  int best_wild = 3;
  for (inet_cb *c = g_tcb_head.next; c != &g_tcb_head; c = c->next) {
    if (c->lport != lport || c->family != family) continue;
    const int l = local(c), f = l < 0 ? -1 : peer(c);
    if (f < 0) continue;
    const int wild = l + f;
    if (wild && !(wildcard & 1)) continue;
    if (wild < best_wild) {
      best = c;
      best_wild = wild;
      if (wild == 0) break;
    }
  }
  return found(best);
}

}  // namespace

inet_cb *inet6_cb_lookup(const uint8_t faddr[16], uint16_t fport, const uint8_t laddr[16], uint16_t lport,
                         int wildcard) {
  return best_match(
      NET_FAMILY_IPV6, lport, wildcard,
      [&](const inet_cb *c) { return none6(c->laddr6) ? 1 : same6(c->laddr6, laddr) ? 0 : -1; },
      [&](const inet_cb *c) { return !c->fport ? 1 : same6(c->faddr6, faddr) && c->fport == fport ? 0 : -1; });
}

inet_cb *inet_cb_lookup(uint32_t faddr, uint16_t fport, uint32_t laddr, uint16_t lport, int wildcard) {
  return best_match(
      NET_FAMILY_IPV4, lport, wildcard, [&](const inet_cb *c) { return !c->laddr ? 1 : c->laddr == laddr ? 0 : -1; },
      [&](const inet_cb *c) { return !c->faddr ? 1 : c->faddr == faddr && c->fport == fport ? 0 : -1; });
}

namespace {

// Bind of an IPv6 block: the address (+8) one of our own, or none; the
// port (+2) free among the blocks whose address could take the same
// segments, else drawn.
int inet6_cb_bind(inet_cb *icb, const uint8_t *addr, uint32_t addr_len) {
  uint8_t a[16] = {};
  uint16_t port = 0;
  if (addr && addr_len >= SOCKADDR6_LEN) {
    std::memcpy(&port, addr + 2, 2);
    std::memcpy(a, addr + 8, 16);
  }
  if (!none6(a)) {
    if (a[0] == 0xFF) return 19;
    const net_if *n = (a[0] == 0xFE && a[1] == 0x80) ? sock_scope_if(icb->so) : sock_addr6_owner(a);
    if (!n || !ip6_local_addr(a, n)) return 19;
  }
  if (port) {
    const bool reuse = icb->so && (icb->so->options & 4u);
    for (inet_cb *c = g_tcb_head.next; c != &g_tcb_head; c = c->next) {
      if (c == icb || c->lport != port || c->family != NET_FAMILY_IPV6) continue;
      if (!none6(c->laddr6) && !none6(a) && !same6(c->laddr6, a)) continue;
      if (reuse && (c->fport || !same6(c->laddr6, a))) continue;
      return 20;
    }
  } else {
    const int rc = draw_port(icb->family, &port);
    if (rc) return rc;
  }
  std::memcpy(icb->laddr6, a, 16);
  icb->lport = port;
  return 0;
}

// Connect of an IPv6 block: a unicast peer, the source chosen for it on
// the socket's scope interface (link-local) or the first IPv6 interface.
int inet6_cb_connect(inet_cb *icb, const uint8_t *addr, uint32_t addr_len) {
  if (!addr || addr_len < SOCKADDR6_LEN) return 11;
  uint16_t port;
  uint8_t a[16];
  std::memcpy(&port, addr + 2, 2);
  std::memcpy(a, addr + 8, 16);
  if (!port || none6(a) || a[0] == 0xFF) return 19;
  net_if *n = (a[0] == 0xFE && a[1] == 0x80) ? sock_scope_if(icb->so) : ip6_first_if();
  if (!n) return 19;
  uint8_t src[16];
  if (!none6(icb->laddr6)) {
    std::memcpy(src, icb->laddr6, 16);
  } else {
    const ip6_addr_rec *r = ip6_src_select(a, n);
    if (!r || none6(r->addr)) return 19;
    std::memcpy(src, r->addr, 16);
  }
  for (inet_cb *c = g_tcb_head.next; c != &g_tcb_head; c = c->next)
    if (c != icb && c->family == NET_FAMILY_IPV6 && c->fport == port && c->lport == icb->lport && icb->lport &&
        same6(c->faddr6, a) && same6(c->laddr6, src))
      return 20;
  if (!icb->lport) {
    const int rc = draw_port(icb->family, &icb->lport);
    if (rc) return rc;
  }
  std::memcpy(icb->laddr6, src, 16);
  std::memcpy(icb->faddr6, a, 16);
  icb->fport = port;
  icb->route = (a[0] == 0xFE && a[1] == 0x80) ? n : nullptr;
  return 0;
}

}  // namespace

int inet_cb_bind(inet_cb *icb, const uint8_t *addr, uint32_t addr_len) {
  if (icb->lport || icb->laddr || !none6(icb->laddr6)) return 11;
  if (icb->family == NET_FAMILY_IPV6) return inet6_cb_bind(icb, addr, addr_len);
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
  if (icb->family == NET_FAMILY_IPV6) return inet6_cb_connect(icb, addr, addr_len);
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
  std::memset(icb->faddr6, 0, 16);
  icb->fport = 0;
  if (icb->so && (icb->so->state & SS_NOFDREF)) inet_cb_detach(icb);
}

namespace {
// The 28-byte IPv6 form, zero-filled.
uint32_t fill6(const inet_cb *icb, uint8_t *out, const uint8_t *a6, uint16_t port) {
  std::memset(out, 0, SOCKADDR6_LEN);
  out[0] = NET_FAMILY_IPV6;
  std::memcpy(out + 2, &port, 2);
  std::memcpy(out + 8, a6, 16);
  // A link-local address names its interface: slot n is scope n + 1.
  if (a6[0] == 0xFE && a6[1] == 0x80 && icb->route) {
    const uint32_t scope = static_cast<uint32_t>(net_if_slot(icb->route)) + 1;
    std::memcpy(out + 24, &scope, 4);
  }
  return SOCKADDR6_LEN;
}

// The 16-byte IPv4 form.
uint32_t fill4(uint8_t *out, uint32_t a, uint16_t port) {
  std::memset(out, 0, 16);
  out[0] = NET_FAMILY_IPV4;
  std::memcpy(out + 2, &port, 2);
  std::memcpy(out + 4, &a, 4);
  return 16;
}
}  // namespace

uint32_t inet6_cb_sockaddr(const inet_cb *icb, uint8_t *out) { return fill6(icb, out, icb->laddr6, icb->lport); }
uint32_t inet6_cb_peeraddr(const inet_cb *icb, uint8_t *out) { return fill6(icb, out, icb->faddr6, icb->fport); }

uint32_t inet_cb_sockaddr(const inet_cb *icb, uint8_t *out) {
  if (icb->family == NET_FAMILY_IPV6) return inet6_cb_sockaddr(icb, out);
  return fill4(out, icb->laddr, icb->lport);
}
uint32_t inet_cb_peeraddr(const inet_cb *icb, uint8_t *out) {
  if (icb->family == NET_FAMILY_IPV6) return inet6_cb_peeraddr(icb, out);
  return fill4(out, icb->faddr, icb->fport);
}

uint32_t tcp_rcv_space(net_socket *so) {
  const int64_t space = static_cast<int64_t>(so->rcv.hiwat) - static_cast<int64_t>(so->rcv.cc) -
                        static_cast<int64_t>(plix_ssl_held_bytes(so));
  return space > 0 ? static_cast<uint32_t>(space) : 0;
}

uint32_t tcp_pool_buffers() {
  uint32_t n = 0;
  for (int i = 0; i < pk_pool_count(); ++i) {
    pk_pool_figures f{};
    if (pk_pool_figures_get(i, &f) == 0) n += f.count;
  }
  return n;
}

bool tcp_pools_short() {
  // Counted over the pools whose buffers hold a whole segment (what every
  // other connection needs to receive), or over all when none does.
  constexpr uint32_t kSegmentBytes = 1460 + 20 + kHdrLen + kMaxOptBytes;
  uint32_t all = 0, free = 0, seg_all = 0, seg_free = 0;
  for (int i = 0; i < pk_pool_count(); ++i) {
    pk_pool_figures f{};
    if (pk_pool_figures_get(i, &f) != 0) continue;
    all += f.count;
    free += f.free;
    if (f.size >= kSegmentBytes) {
      seg_all += f.count;
      seg_free += f.free;
    }
  }
  return seg_all ? 2 * seg_free <= seg_all : 2 * free <= all;
}

tcpcb *tcp_orphan_reclaim(tcpcb *tp) {
  const net_socket *so = icb_socket(tp->icb);
  if (!so || !(so->state & SS_NOFDREF) || tp->snd_wnd != 0 || so->snd.cc == 0 || !tcp_pools_short()) return tp;
  NET_DBG("tcp: closed socket on a closed window while the pools are short, resetting");
  count(cOrphanDrops);
  return tcp_drop(tp, SE_ABORTED);
}

uint32_t tcp_rcv_window(tcpcb *tp, net_socket *so) {
  const uint32_t space = tcp_rcv_space(so);
  // Never less than a default buffer holding the same bytes would offer, so
  // a buffer up to the default size is offered whole, as it always was.
  const uint32_t above_default = so->rcv.hiwat > kRcvBufDefault ? so->rcv.hiwat - kRcvBufDefault : 0;
  const uint32_t floor = space > above_default ? space - above_default : 0;
  if (space <= floor || !tp->maxseg) return space;
  const uint32_t ip_hdr = tp->icb->family == NET_FAMILY_IPV6 ? kIp6HdrBytes : 20;
  const uint32_t segment = tcp_mss(tp, 0) + ip_hdr + kHdrLen + kMaxOptBytes;
  const uint32_t backed = pk_spare_free_of(segment) * tp->maxseg;
  return std::max(floor, std::min(space, backed));
}

}  // namespace net::tcp
