// Raw IP sockets: endpoints, the raw request routine, send and receive,
// capture-all exclusion lists and the rule the platform API refuses by.
//
// Decisions:
//  - A socket that supplies its own IPv4 header (option 2) must give a
//    header of version 4 whose total length is the datagram's and whose
//    source is one of this host's addresses, else 11: the socket must not
//    send as another host. The stack fills an identification of 0 and the
//    header checksum, as for the headers it builds.
//  - Reading option 0x11 fills the caller's array of nodes (linked in
//    order, the length set to the bytes used), so no memory of the stack
//    passes to the caller.
#include <cstring>

#include "ip6.h"
#include "ipstack_internal.h"
#include "net_raw.h"
#include "net_sockcall.h"

namespace net {

namespace {

raw_endpoint *g_raw;

raw_endpoint *endpoint_of(const net_socket *so) {
  for (raw_endpoint *e = g_raw; e; e = e->next)
    if (e->so == so) return e;
  return nullptr;
}

bool capture_all(const raw_endpoint *e) { return e->proto == 255; }

void free_excl(raw_endpoint *e) {
  while (e->excl4) {
    raw_excl4 *n = e->excl4->next;
    NP_FREE(e->excl4);
    e->excl4 = n;
  }
  while (e->excl6) {
    raw_excl6 *n = e->excl6->next;
    NP_FREE(e->excl6);
    e->excl6 = n;
  }
}

bool excluded4(const raw_endpoint *e, uint32_t src) {
  for (const raw_excl4 *x = e->excl4; x; x = x->next)
    if (x->addr == src) return true;
  return false;
}

int raw_input4(pkt_buf *p, net_socket *so) {
  if (!so) return SE_INVAL;
  if (so->rcv.cc + p->total_len >= so->rcv.hiwat) return 1;
  uint8_t from[SOCK_ADDR_LEN] = {};
  const uint16_t fam = 2;
  std::memcpy(from, &fam, 2);
  std::memcpy(from + 4, p->data + 12, 4);
  pkt_buf *q = p;
  if (!(so->options & SO_HDRINCL)) {
    const uint32_t hlen = (p->data[0] & 0x0F) * 4u;
    // Strip in place only when the header sits in the first buffer, so a
    // refused datagram stays whole for the caller.
    if (p->len < hlen) return 1;
    p->data += hlen;
    p->len -= hlen;
    p->total_len -= hlen;
    const int rc = so_deliver_dgram(q, so, from);
    if (rc != 0) {
      p->data -= hlen;
      p->len += hlen;
      p->total_len += hlen;
    }
    return rc;
  }
  return so_deliver_dgram(q, so, from);
}

int bind4(net_socket *so, raw_endpoint *e, mbuf *nam) {
  if (nam->len != SOCKADDR4_LEN) return SE_INVAL;
  const uint32_t a = rd32n(nam->data + 4);
  if (capture_all(e)) {
    if (!a) return SE_INVAL;
    for (raw_endpoint *o = g_raw; o; o = o->next)
      if (o != e && capture_all(o) && o->laddr == a) return SE_INVAL;
  } else if (a) {
    for (raw_endpoint *o = g_raw; o; o = o->next)
      if (o != e && capture_all(o) && o->laddr == a) return SE_INVAL;
  }
  if (a && !sock_is_if_addr(a)) return SE_ADDRNOTAVAIL;
  (void)so;
  e->laddr = a;
  return 0;
}

int connect4(net_socket *so, raw_endpoint *e, mbuf *nam) {
  if (nam->len != SOCKADDR4_LEN) return SE_INVAL;
  if (capture_all(e)) return SE_INVAL;
  e->faddr = rd32n(nam->data + 4);
  if (e->faddr) so->state |= SS_ISCONNECTED;
  else so->state &= static_cast<uint16_t>(~SS_ISCONNECTED);
  sbflush(&so->rcv);
  return 0;
}

uint32_t raw_max(const net_socket *so) { return sock_max_dgram(so); }

const uint8_t kAny6[16] = {};
bool unspecified6(const uint8_t *a) { return std::memcmp(a, kAny6, 16) == 0; }

bool excluded6(const raw_endpoint *e, const uint8_t *src) {
  for (const raw_excl6 *x = e->excl6; x; x = x->next)
    if (std::memcmp(x->addr, src, 16) == 0) return true;
  return false;
}

net_if *scope_if6(const net_socket *so) {
  if (!so->ip_opts || so->ip_opts->scope_id >= 7) return nullptr;
  const uint32_t id = so->ip_opts->scope_id;
  return slots[id == 0 ? 0 : id - 1];
}

int raw_input6(pkt_buf *p, net_socket *so) {
  if (!so) return SE_INVAL;
  if (so->rcv.cc + p->total_len >= so->rcv.hiwat || p->len < 40) return 1;
  uint8_t from[SOCK_ADDR_LEN] = {};
  const uint16_t fam = 3;
  std::memcpy(from, &fam, 2);
  std::memcpy(from + 8, p->data + 8, 16);
  if (so->options & SO_HDRINCL) return so_deliver_dgram(p, so, from);
  p->data += 40;
  p->len -= 40;
  p->total_len -= 40;
  const int rc = so_deliver_dgram(p, so, from);
  if (rc != 0) {
    p->data -= 40;
    p->len += 40;
    p->total_len += 40;
  }
  return rc;
}

int bind6(raw_endpoint *e, net_socket *so, mbuf *nam) {
  if (nam->len != SOCKADDR6_LEN) return SE_INVAL;
  const uint8_t *a = nam->data + 8;
  if (capture_all(e)) {
    if (unspecified6(a)) return SE_INVAL;
    for (raw_endpoint *o = g_raw; o; o = o->next)
      if (o != e && capture_all(o) && std::memcmp(o->laddr6, a, 16) == 0) return SE_INVAL;
  }
  if (!unspecified6(a)) {
    if (a[0] == 0xFF) return SE_ADDRNOTAVAIL;
    net_if *n = (a[0] == 0xFE && a[1] == 0x80) ? scope_if6(so) : nullptr;
    if (a[0] == 0xFE && a[1] == 0x80 && !n) return SE_ADDRNOTAVAIL;
    if (!ip6_local_addr(a, n)) return SE_ADDRNOTAVAIL;
  }
  std::memcpy(e->laddr6, a, 16);
  return 0;
}

int connect6(raw_endpoint *e, net_socket *so, mbuf *nam) {
  if (nam->len != SOCKADDR6_LEN || capture_all(e)) return SE_INVAL;
  std::memcpy(e->faddr6, nam->data + 8, 16);
  if (!unspecified6(e->faddr6)) so->state |= SS_ISCONNECTED;
  else so->state &= static_cast<uint16_t>(~SS_ISCONNECTED);
  sbflush(&so->rcv);
  return 0;
}

int send6(net_socket *so, raw_endpoint *e, mbuf *m, mbuf *nam) {
  const uint32_t len = m_length(m);
  uint8_t dst[16];
  if (nam) {
    if (so->state & SS_ISCONNECTED) {
      m_free_chain(m);
      return SE_ISCONN;
    }
    if (nam->len != SOCKADDR6_LEN) {
      m_free_chain(m);
      return SE_INVAL;
    }
    std::memcpy(dst, nam->data + 8, 16);
  } else {
    if (!(so->state & SS_ISCONNECTED)) {
      m_free_chain(m);
      return SE_NOTCONN;
    }
    std::memcpy(dst, e->faddr6, 16);
  }
  if (len > raw_max(so)) {
    m_free_chain(m);
    return SE_MSGSIZE;
  }
  const bool own = (so->options & SO_HDRINCL) != 0;
  net_if *out = nullptr;
  if (dst[0] == 0xFE && dst[1] == 0x80) {
    out = scope_if6(so);
    if (!out) {
      m_free_chain(m);
      return SE_ADDRNOTAVAIL;
    }
  }
  pkt_buf *p = pk_chain_alloc(len + (own ? 0 : 40), max_hdr_len + 12);
  if (!p) {
    m_free_chain(m);
    return SE_NOBUFS;
  }
  uint32_t at = own ? 0 : 40;
  for (mbuf *x = m; x; x = x->chain_next) {
    pk_copy_in(p, at, x->data, x->len);
    at += x->len;
  }
  m_free_chain(m);
  uint8_t h[40];
  if (own) {
    if (pk_copy_out(p, 0, h, 40) != 40 || (h[0] >> 4) != 6 || 40u + ((h[4] << 8) | h[5]) != p->total_len ||
        !ip6_local_addr(h + 8, nullptr)) {
      pk_free(p);
      return SE_INVAL;
    }
  } else {
    const ip6_addr_rec *src = unspecified6(e->laddr6) ? ip6_src_select(dst, out) : ip6_local_addr(e->laddr6, nullptr);
    if (!src) {
      pk_free(p);
      return -25;
    }
    std::memset(h, 0, 40);
    h[0] = 0x60;
    wr16(h + 4, static_cast<uint16_t>(len));
    h[6] = e->proto;
    std::memcpy(h + 8, src->addr, 16);
    std::memcpy(h + 24, dst, 16);
    pk_copy_in(p, 0, h, 40);
  }
  p->net = out ? out : p->net;
  p->ip6hdr = p->data;
  ip6_out_opts opts{};
  opts.hop_limit = so->ip_opts ? so->ip_opts->ttl : 0;
  opts.mc_hop_limit = -1;
  const int rc = ip6_output_opts(p, own ? 0 : (IP6_OUT_VERSION | IP6_OUT_HOPLIMIT | IP6_OUT_ROUTE), &opts);
  return rc < 0 ? rc : 0;
}

// The caller's own header: version 4, the datagram's length, one of our
// addresses as source.
bool own_header_ok(const pkt_buf *p) {
  uint8_t h[20];
  if (p->total_len < 20 || pk_copy_out(p, 0, h, 20) != 20) return false;
  if ((h[0] >> 4) != 4 || (h[0] & 0x0F) < 5 || p->len < (h[0] & 0x0Fu) * 4u) return false;
  if (rd16(h + 2) != p->total_len) return false;
  return sock_is_if_addr(rd32n(h + 12));
}

int send4(net_socket *so, raw_endpoint *e, mbuf *m, mbuf *nam) {
  const uint32_t len = m_length(m);
  uint32_t dst;
  if (nam) {
    if (so->state & SS_ISCONNECTED) {
      m_free_chain(m);
      return SE_ISCONN;
    }
    if (nam->len != SOCKADDR4_LEN) {
      m_free_chain(m);
      return SE_INVAL;
    }
    dst = rd32n(nam->data + 4);
  } else {
    if (!(so->state & SS_ISCONNECTED)) {
      m_free_chain(m);
      return SE_NOTCONN;
    }
    dst = e->faddr;
  }
  if (len > raw_max(so)) {
    m_free_chain(m);
    return SE_MSGSIZE;
  }
  const bool own = (so->options & SO_HDRINCL) != 0;
  pkt_buf *p = pk_chain_alloc(len, own ? max_hdr_len + 12 : max_hdr_len + 12 + 20);
  if (!p) {
    m_free_chain(m);
    return SE_NOBUFS;
  }
  uint32_t at = 0;
  for (mbuf *x = m; x; x = x->chain_next) {
    pk_copy_in(p, at, x->data, x->len);
    at += x->len;
  }
  m_free_chain(m);
  net_if *out = nullptr;
  if (dst == 0xFFFFFFFFu) {
    for (int i = 0; i < NET_IF_SLOTS && !out; ++i)
      if (slots[i] && e->laddr && slots[i]->ip_addr == e->laddr) out = slots[i];
    for (int i = 0; i < NET_IF_SLOTS && !out; ++i)
      if (slots[i] && slots[i]->mib.ifOperStatus == 1 && i != NET_IF_SLOT_LOOPBACK) out = slots[i];
    if (!out) {
      pk_free(p);
      return SE_ADDRNOTAVAIL;
    }
  }
  int rc;
  if (own) {
    if (!own_header_ok(p)) {
      pk_free(p);
      return SE_INVAL;
    }
    if (out) p->net = out;
    rc = ipv4_send_header(p);
  } else {
    uint32_t src = e->laddr;
    if (!src) src = out ? out->ip_addr : ipv4_route_if_addr(dst);
    const uint8_t ttl = so->ip_opts ? so->ip_opts->ttl : 0;
    rc = ipv4_send(e->proto, p, src, dst, ttl, out);
  }
  return rc < 0 ? rc : 0;
}

int names(net_socket *so, raw_endpoint *e, mbuf *nam, int req) {
  if (!nam) return SE_INVAL;
  std::memset(nam->data, 0, SOCK_ADDR_LEN);
  if (so->family == 3) {
    const uint16_t fam = 3;
    std::memcpy(nam->data, &fam, 2);
    std::memcpy(nam->data + 8, req == PRU_SOCKADDR ? e->laddr6 : e->faddr6, 16);
    nam->len = SOCKADDR6_LEN;
  } else {
    wr32n(nam->data + 4, req == PRU_SOCKADDR ? e->laddr : e->faddr);
    nam->len = SOCKADDR4_LEN;
  }
  return 0;
}

// Every matching endpoint but the last gets a duplicate, the last the
// packet itself: 0 when one took it, -10 with the packet still the
// caller's when none did.
template <typename Match>
int deliver(pkt_buf *p, const Match &matches) {
  bool delivered = false;
  for (raw_endpoint *e = g_raw; e; e = e->next) {
    if (!matches(e)) continue;
    bool last = true;
    for (raw_endpoint *o = e->next; o && last; o = o->next) last = !matches(o);
    if (!last) {
      pkt_buf *d = pk_dup(p);
      if (!d) continue;
      if (e->input(d, e->so) == 0) delivered = true;
      else pk_free(d);
      continue;
    }
    if (e->input(p, e->so) == 0) return 0;
    break;
  }
  if (delivered) {
    pk_free(p);
    return 0;
  }
  return -10;
}

}  // namespace

int raw_usrreq(net_socket *so, int req, mbuf *m, mbuf *nam, int arg) {
  if (!so) {
    if (req == PRU_SEND) m_free_chain(m);
    return SE_INVAL;
  }
  if (req >= 17) {
    if (req == PRU_SEND) m_free_chain(m);
    return SE_LISTENING;
  }
  raw_endpoint *e = endpoint_of(so);
  switch (req) {
    case PRU_ATTACH: {
      const uint32_t size = raw_max(so);
      so_reserve(so, size, size);
      auto *n = static_cast<raw_endpoint *>(NP_ALLOC(sizeof(raw_endpoint)));
      if (!n) return SE_INVAL;
      n->proto = static_cast<uint8_t>(arg & 0xFF);
      n->so = so;
      n->input = so->family == 2 ? raw_input4 : raw_input6;
      // IPv6 input hands raw endpoints the next headers nobody else takes.
      if (so->family == 3 && n->proto != 0 && n->proto != 6 && n->proto != 17 && n->proto != 58 &&
          n->proto != 255)
        ip6_upper_input_set(n->proto, [](pkt_buf *p, uint32_t) { return raw6_demux(p); });
      n->next = g_raw;
      g_raw = n;
      so->pcb = n;
      return 0;
    }
    case PRU_DETACH: {
      if (!e) return SE_INVAL;
      for (raw_endpoint **pp = &g_raw; *pp; pp = &(*pp)->next)
        if (*pp == e) {
          *pp = e->next;
          break;
        }
      free_excl(e);
      NP_FREE(e);
      so->pcb = nullptr;
      sofree(so);
      return 0;
    }
    case PRU_BIND:
    case PRU_CONNECT:
      if (!e || !nam) return SE_INVAL;
      if (so->family == 3) return req == PRU_BIND ? bind6(e, so, nam) : connect6(e, so, nam);
      return req == PRU_BIND ? bind4(so, e, nam) : connect4(so, e, nam);
    case PRU_DISCONNECT:
    case PRU_RCVD:
      return 0;
    case PRU_SEND:
      if (!e) {
        m_free_chain(m);
        return SE_REFUSED;
      }
      return so->family == 3 ? send6(so, e, m, nam) : send4(so, e, m, nam);
    case PRU_SOCKADDR:
    case PRU_PEERADDR:
      if (!e) return SE_INVAL;
      return names(so, e, m, req);
    default:
      return SE_LISTENING;
  }
}

int raw_refused(const net_socket *so) {
  if (so->type != 3) return 0;
  const raw_endpoint *e = endpoint_of(so);
  if (!e) return 1;
  if (!capture_all(e)) return 0;
  static const uint8_t kAny[16] = {};
  if (so->family == 2) return (!e->laddr || !(so->options & SO_HDRINCL)) ? 1 : 0;
  return (std::memcmp(e->laddr6, kAny, 16) == 0 || !(so->options & SO_HDRINCL)) ? 1 : 0;
}

namespace {
// The capture-all endpoint bound to a destination; bind lets only one hold
// an address.
const raw_endpoint *capture_endpoint_v4(uint32_t dst) {
  for (const raw_endpoint *e = g_raw; e; e = e->next)
    if (capture_all(e) && e->so->family == 2 && e->laddr == dst && e->input) return e;
  return nullptr;
}

const raw_endpoint *capture_endpoint_v6(const uint8_t dst[16]) {
  for (const raw_endpoint *e = g_raw; e; e = e->next)
    if (capture_all(e) && e->so->family == 3 && !unspecified6(e->laddr6) && std::memcmp(e->laddr6, dst, 16) == 0 &&
        e->input)
      return e;
  return nullptr;
}
}  // namespace

bool raw_capture_v4(uint32_t dst) { return capture_endpoint_v4(dst) != nullptr; }

bool raw_capture_v4_excluded(uint32_t dst, uint32_t src) {
  const raw_endpoint *e = capture_endpoint_v4(dst);
  return e && excluded4(e, src);
}

bool raw_capture_v6(const uint8_t dst[16]) { return capture_endpoint_v6(dst) != nullptr; }

bool raw_capture_v6_excluded(const uint8_t dst[16], const uint8_t src[16]) {
  const raw_endpoint *e = capture_endpoint_v6(dst);
  return e && excluded6(e, src);
}

int ip_raw_input(pkt_buf *p) {
  const uint8_t *h = p->data;
  const uint8_t proto = h[9];
  const uint32_t src = rd32n(h + 12), dst = rd32n(h + 16);
  auto matches = [&](const raw_endpoint *e) {
    if (e->proto != 0 && e->proto != 255 && e->proto != proto) return false;
    if (e->so->family != 2 || !e->input) return false;
    if (capture_all(e) && (!e->laddr || excluded4(e, src))) return false;
    if (e->laddr && e->laddr != dst) return false;
    if (e->faddr && e->faddr != src) return false;
    return true;
  };
  return deliver(p, matches);
}

int raw6_demux(pkt_buf *p) {
  const uint8_t *h = p->data;
  const uint8_t nh = h[6];
  const uint8_t *src = h + 8, *dst = h + 24;
  auto matches = [&](const raw_endpoint *e) {
    if (e->proto != 0 && e->proto != 255 && e->proto != nh) return false;
    if (e->so->family != 3 || !e->input) return false;
    if (capture_all(e) && (unspecified6(e->laddr6) || excluded6(e, src))) return false;
    if (!unspecified6(e->laddr6) && std::memcmp(e->laddr6, dst, 16) != 0) return false;
    if (!unspecified6(e->faddr6) && std::memcmp(e->faddr6, src, 16) != 0) return false;
    return true;
  };
  return deliver(p, matches);
}

bool raw_excl_list_valid_v4(const raw_excl_node *list) {
  for (; list; list = list->next) {
    uint16_t fam;
    std::memcpy(&fam, list->record, 2);
    const uint32_t a = rd32n(list->record + 4);
    const auto *b = list->record + 4;
    if (fam != 2 || a == 0 || a == 0xFFFFFFFFu || (b[0] & 0xF0) == 0xE0) return false;
  }
  return true;
}

bool raw_excl_list_valid_v6(const raw_excl_node *list) {
  static const uint8_t kZero[16] = {};
  static const uint8_t kOnes[16] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  for (; list; list = list->next) {
    uint16_t fam;
    std::memcpy(&fam, list->record, 2);
    const uint8_t *a = list->record + 8;
    if (fam != 3 || a[0] == 0xFF || std::memcmp(a, kZero, 16) == 0 || std::memcmp(a, kOnes, 16) == 0)
      return false;
  }
  return true;
}

int raw_excl_set(net_socket *so, const void *value) {
  if (so->family != 2 && so->family != 3) return -10;
  raw_endpoint *e = so->type == 3 ? endpoint_of(so) : nullptr;
  if (!e || !capture_all(e)) return -10;
  const auto *list = static_cast<const raw_excl_node *>(value);
  if (so->family == 2 ? !raw_excl_list_valid_v4(list) : !raw_excl_list_valid_v6(list)) return -10;
  free_excl(e);
  for (; list; list = list->next) {
    if (so->family == 2) {
      auto *x = static_cast<raw_excl4 *>(NP_ALLOC(sizeof(raw_excl4)));
      if (!x) {
        free_excl(e);
        return -20;
      }
      x->addr = rd32n(list->record + 4);
      raw_excl4 **tail = &e->excl4;
      while (*tail) tail = &(*tail)->next;
      *tail = x;
    } else {
      auto *x = static_cast<raw_excl6 *>(NP_ALLOC(sizeof(raw_excl6)));
      if (!x) {
        free_excl(e);
        return -20;
      }
      std::memcpy(x->addr, list->record + 8, 16);
      raw_excl6 **tail = &e->excl6;
      while (*tail) tail = &(*tail)->next;
      *tail = x;
    }
  }
  return 0;
}

int raw_excl_get(net_socket *so, void *value, int32_t *length) {
  raw_endpoint *e = so->type == 3 ? endpoint_of(so) : nullptr;
  if (!e || !capture_all(e)) return -10;
  auto *out = static_cast<raw_excl_node *>(value);
  const int32_t room = *length / static_cast<int32_t>(sizeof(raw_excl_node));
  int32_t n = 0;
  auto put = [&](const uint8_t *rec) {
    if (n >= room) return false;
    std::memset(&out[n], 0, sizeof out[n]);
    std::memcpy(out[n].record, rec, so->family == 3 ? SOCKADDR6_LEN : SOCKADDR4_LEN);
    if (n > 0) out[n - 1].next = &out[n];
    ++n;
    return true;
  };
  uint8_t rec[28] = {};
  const uint16_t fam = static_cast<uint16_t>(so->family);
  std::memcpy(rec, &fam, 2);
  bool fits = true;
  for (raw_excl4 *x = e->excl4; x && fits; x = x->next) {
    wr32n(rec + 4, x->addr);
    fits = put(rec);
  }
  for (raw_excl6 *x = e->excl6; x && fits; x = x->next) {
    std::memcpy(rec + 8, x->addr, 16);
    fits = put(rec);
  }
  if (!fits) return SE_INVAL;
  *length = n * static_cast<int32_t>(sizeof(raw_excl_node));
  return 0;
}

void raw_register() {
  g_raw = nullptr;
  protosw_ops ops{};
  ops.usrreq = raw_usrreq;
  sock_proto_register(3, ops);
}

}  // namespace net
