// Socket options: the IP level (level 1), the socket, multicast and TCP
// options (any other level), and the two names handed to the protocol.
//
// Decisions:
//  - Values are 32-bit integers unless the table says otherwise; a value
//    shorter than its form is refused with 11, a get answers the length
//    written.
//  - Stack-wide values (0x400 window scale, 0x1000 initial window, IP-level
//    18 and 19) give 11 to application modules: one module must not change
//    every other connection of the stack.
//  - The stream upcall (0x1017) and the datagram callback (0x1019) are
//    functions the stack calls in its own context, with its own records
//    (the socket, packet chains) as arguments. From an application module
//    they answer 16, as an unknown option does: the stack never calls an
//    address a module chose, and its records mean nothing in the module's
//    mappings. Firmware callers set them as before.
//  - 0x1000 accepts 1 to 44 segments (44 x 1460 fits the 65535 window cap;
//    larger values overflowed).
//  - IPv4 multicast joins and leaves (12, 13) are the group code's
//    (ip_mc_setopt, on a socket of either family); the IPv6 multicast
//    options (0x50 to 0x54) of an IPv6 socket are too (ip6_mc_setopt/
//    getopt), 16 on any other socket.
//  - 0x1003, the send low-water mark in bytes (0 at each reserve), makes a
//    select call the socket writable only once that much room is free; the
//    module-API sockets set it to the room their send cap needs.
//  - The two names handed to the protocol (0x10000 binds a non-IP socket to
//    a data call, 0x20000 its send flag) are set only: a get answers 16
//    rather than hand the caller's buffer to the protocol as a new value.
#include <cstring>

#include "ipstack_internal.h"
#include "net_mcast.h"
#include "net_raw.h"
#include "net_sockcall.h"
#include "plix_socket.h"
#include "zelt_txm.h"

namespace net {

uint32_t g_ip_reasm_timeout = 100;
uint32_t g_ip_reasm_max_frags = 16;

namespace {


int fail(net_socket *so, int32_t code) {
  so->error = code;
  return code == 0 ? 0 : -1;
}

bool module_caller() {
  rtos_module_instance *inst = nullptr;
  return zelt_thread_get_module(&inst) == 0 && inst && inst != ZELT_KERNEL_MODULE;
}

sock_mcast4 *mcast_of(net_socket *so) { return sock_mcast4_of(so); }

bool read_int(const void *value, int32_t length, int32_t *out) {
  if (!value || length < 4) return false;
  std::memcpy(out, value, 4);
  return true;
}

int put_int(void *value, int32_t *length, int32_t v) {
  if (*length < 4) return SE_INVAL;
  std::memcpy(value, &v, 4);
  *length = 4;
  return 0;
}

void set_bit(net_socket *so, uint32_t bit, int32_t on) {
  if (on) so->options |= bit;
  else so->options &= ~bit;
}

// Stack ticks of a {seconds, microseconds} record.
uint32_t ticks_of(const plix_timeval &tv) {
  const uint64_t us = static_cast<uint64_t>(tv.sec) * 1000000u + static_cast<uint64_t>(tv.usec);
  const uint64_t t = us * NET_STACK_TIME_PER_S / 1000000u;
  return t > 0x7FFFFFFFu ? 0x7FFFFFFFu : static_cast<uint32_t>(t);
}

uint32_t ms_of(uint32_t ticks) {
  return static_cast<uint32_t>(static_cast<uint64_t>(ticks) * 1000u / NET_STACK_TIME_PER_S);
}

int ip_level_set(net_socket *so, int name, const void *value, int32_t length) {
  int32_t v = 0;
  if (!read_int(value, length, &v)) return SE_INVAL;
  if ((name == 18 || name == 19) && module_caller()) return SE_INVAL;
  switch (name) {
    case 18:
      if (v < 1 || v > 255000) return SE_INVAL;
      g_ip_reasm_timeout = static_cast<uint32_t>(v);
      return 0;
    case 19:
      if (v < 1 || v > 18) return SE_INVAL;
      g_ip_reasm_max_frags = static_cast<uint32_t>(v);
      return 0;
    case 512:
      so->options |= 0x200;
      return 0;
    case 3:
    case 4:
    case 14:
    case 15: {
      sock_ip_opts *o = sock_ip_opts_get(so);
      if (!o) return SE_NOBUFS;
      if (name == 3) o->tos = static_cast<uint8_t>(v);
      else if (name == 4) o->ttl = static_cast<uint8_t>(v);
      else if (name == 14) o->scope_id = static_cast<uint32_t>(v);
      else o->opt15 = static_cast<uint8_t>(v);
      return 0;
    }
    default:
      return SE_INVAL;
  }
}

int ip_level_get(net_socket *so, int name, void *value, int32_t *length) {
  switch (name) {
    case 3:
      return put_int(value, length, so->ip_opts ? so->ip_opts->tos : 0);
    case 4:
      return put_int(value, length, so->ip_opts ? so->ip_opts->ttl : 64);
    case 18:
      return put_int(value, length, static_cast<int32_t>(g_ip_reasm_timeout));
    case 19:
      return put_int(value, length, static_cast<int32_t>(g_ip_reasm_max_frags));
    default:
      return SE_INVAL;
  }
}

int tcp_option(net_socket *so, int set, int name, int32_t *v) {
  if (so->type != 1) return SE_INVAL;
  if (!so->pcb || !so->proto->ops.ctloutput) return SE_NOTCONN;
  return so->proto->ops.ctloutput(so, set, name, v);
}

int sock_level_set(net_socket *so, int name, const void *value, int32_t length) {
  int32_t v = 0;
  // Names whose value may be null.
  switch (name) {
    case 0x1014:
      so->state |= SS_NBIO;
      return 0;
    case 0x1015:
      so->state &= static_cast<uint16_t>(~SS_NBIO);
      return 0;
    case 0x1018:
      so->wake_sig = so->own_sig;
      return 0;
    case 0x11:
      return raw_excl_set(so, value);
    case 0x1017:
    case 0x1019:
      // The stack calls these values as functions in its own context:
      // never an address a module chose.
      if (module_caller()) return SE_NOPROTOOPT;
      if (so->type != (name == 0x1017 ? 1 : 2)) return SE_INVAL;
      (name == 0x1017 ? so->upcall : so->dgram_cb) = const_cast<void *>(value);
      return 0;
    case 12:
    case 13:
      return ip_mc_setopt(name, so, value, length < 0 ? 0 : static_cast<uint32_t>(length));
    case 0x50:
    case 0x51:
    case 0x52:
    case 0x53:
    case 0x54:
      if (so->family != 3) return SE_NOPROTOOPT;
      return ip6_mc_setopt(name, so, value, length < 0 ? 0 : static_cast<uint32_t>(length));
    default:
      break;
  }
  if (!value) return -10;
  if (name == 0x80) {
    if (length < static_cast<int32_t>(sizeof(plix_linger))) return SE_INVAL;
    plix_linger lg;
    std::memcpy(&lg, value, sizeof lg);
    set_bit(so, SO_LINGER, lg.on);
    so->linger = static_cast<uint16_t>(lg.seconds < 0 ? 0 : lg.seconds > 0xFFFF ? 0xFFFF : lg.seconds);
    return 0;
  }
  if (name == 0x1005 || name == 0x1006) {
    if (length < static_cast<int32_t>(sizeof(plix_timeval))) return SE_INVAL;
    plix_timeval tv;
    std::memcpy(&tv, value, sizeof tv);
    if (tv.sec < 0 || tv.usec < 0 || tv.usec >= 1000000) return SE_INVAL;
    (name == 0x1005 ? so->snd : so->rcv).timeout = ticks_of(tv);
    return 0;
  }
  if (!read_int(value, length, &v)) return SE_INVAL;
  switch (name) {
    case 1:
    case 4:
    case 8:
    case 0x100:
    case 0x200:
    case 0x800:
    case 0x4000:
      set_bit(so, static_cast<uint32_t>(name), v);
      return 0;
    case 2:
      set_bit(so, SO_HDRINCL, v);
      return 0;
    case 9: {
      if (v != 0) {
        net_if *n = if_by_index(v);
        if (!n || !(n->flags & NET_IF_F_MCAST)) return SE_ADDRNOTAVAIL;
      }
      sock_mcast4 *m = mcast_of(so);
      if (!m) return SE_NOBUFS;
      m->if_id = static_cast<uint32_t>(v);
      return 0;
    }
    case 10: {
      sock_mcast4 *m = mcast_of(so);
      if (!m) return SE_NOBUFS;
      m->ttl = static_cast<uint8_t>(v);
      return 0;
    }
    case 11: {
      if (v != 0 && v != 1) return SE_INVAL;
      sock_mcast4 *m = mcast_of(so);
      if (!m) return SE_NOBUFS;
      m->loop = static_cast<uint8_t>(v);
      return 0;
    }
    case 0x400:
      if (so->type != 1 || module_caller()) return SE_INVAL;
      if (v == 0) {
        so->options &= ~SO_WSCALE;
        return 0;
      }
      if (v < 1 || v > 14) return SE_INVAL;
      so->options |= SO_WSCALE;
      g_tcp_wscale_shift = static_cast<uint32_t>(v);
      return 0;
    case 0x1000:
      if (so->type != 1 || module_caller()) return SE_INVAL;
      if (v == 0) {
        so->options &= ~SO_INITCWND;
        return 0;
      }
      if (v < 1 || v > 44) return SE_INVAL;
      so->options |= SO_INITCWND;
      g_tcp_initial_cwnd = static_cast<uint32_t>(v) * 1460u;
      return 0;
    case 0x1001:
    case 0x1002:
      if (v < 0) return SE_INVAL;
      sb_reserve(name == 0x1001 ? &so->snd : &so->rcv, static_cast<uint32_t>(v));
      return 0;
    case 0x1003:
      // The send low-water mark: a select calls the socket writable once
      // this much room is free (a reserve clears it).
      if (v < 0) return SE_INVAL;
      so->snd.lowat = static_cast<uint32_t>(v);
      return 0;
    case 0x1016:
      if (v) so->state |= SS_NBIO;
      else so->state &= static_cast<uint16_t>(~SS_NBIO);
      return 0;
    case 0x1010:
      return tcp_option(so, 1, 0x2003, &v);
    case 0x10:
    case 0x20:
    case 0x92:
    case 0x1007:
    case 0x1008:
    case 0x1011:
    case 0x1012:
    case 0x1013:
      return SE_NOPROTOOPT;
    default:
      if (name >= 0x2001 && name <= 0x2016) return tcp_option(so, 1, name, &v);
      return SE_NOPROTOOPT;
  }
}

// Bytes readable: queued receive bytes, less the first address mbuf for
// address protocols.
int32_t readable(const net_socket *so) {
  uint32_t n = so->rcv.cc;
  if ((so->proto->flags & PR_ADDR) && so->rcv.mb && so->rcv.mb->type == MT_SONAME)
    n -= so->rcv.mb->len < n ? so->rcv.mb->len : n;
  return static_cast<int32_t>(n);
}

int sock_level_get(net_socket *so, int name, void *value, int32_t *length) {
  switch (name) {
    case 0x11:
      return raw_excl_get(so, value, length);
    case 0x50:
    case 0x51:
    case 0x52: {
      if (so->family != 3 || *length < 0) return SE_NOPROTOOPT;
      uint32_t len = static_cast<uint32_t>(*length);
      const int rc = ip6_mc_getopt(name, so, value, &len);
      if (rc == 0) *length = static_cast<int32_t>(len);
      return rc;
    }
    case 0x80: {
      if (*length < static_cast<int32_t>(sizeof(plix_linger))) return SE_INVAL;
      const plix_linger lg = {(so->options & SO_LINGER) ? 1 : 0, so->linger};
      std::memcpy(value, &lg, sizeof lg);
      *length = sizeof lg;
      return 0;
    }
    case 1:
    case 4:
    case 8:
    case 0x10:
    case 0x20:
    case 0x100:
    case 0x200:
    case 0x800:
    case 0x1000:
    case 0x4000:
      return put_int(value, length, (so->options & static_cast<uint32_t>(name)) ? 1 : 0);
    case 2:
      return put_int(value, length, (so->options & SO_HDRINCL) ? 1 : 0);
    case 9:
      return put_int(value, length,
                     so->mcast_opts ? static_cast<int32_t>(static_cast<sock_mcast4 *>(so->mcast_opts)->if_id) : 0);
    case 10:
      return put_int(value, length, so->mcast_opts ? static_cast<sock_mcast4 *>(so->mcast_opts)->ttl : 1);
    case 11:
      return put_int(value, length, so->mcast_opts ? static_cast<sock_mcast4 *>(so->mcast_opts)->loop : 1);
    case 0x92:
      return put_int(value, length, so_listening(so) ? 1 : 0);
    case 0x400:
      return put_int(value, length,
                     (so->options & SO_WSCALE) ? static_cast<int32_t>(g_tcp_wscale_shift) : 0);
    case 0x1001:
      return put_int(value, length, static_cast<int32_t>(so->snd.hiwat));
    case 0x1002:
      return put_int(value, length, static_cast<int32_t>(so->rcv.hiwat));
    case 0x1003:
      return put_int(value, length, static_cast<int32_t>(so->snd.lowat));
    case 0x1005:
      return put_int(value, length, static_cast<int32_t>(ms_of(so->snd.timeout)));
    case 0x1006:
      return put_int(value, length, static_cast<int32_t>(ms_of(so->rcv.timeout)));
    case 0x1007: {
      const int rc = put_int(value, length, sock_err_translate(so->error));
      if (rc == 0) so->error = 0;
      return rc == 0 ? -1000 : rc;  // the call itself must not store a new error
    }
    case 0x1008:
      return put_int(value, length, so->type);
    case 0x1011:
      return put_int(value, length, readable(so));
    case 0x1012:
      return put_int(value, length, static_cast<int32_t>(so->snd.cc));
    case 0x1013:
      return put_int(value, length, static_cast<int32_t>(sock_if_value(so)));
    case 0x1016:
      return put_int(value, length, (so->state & SS_NBIO) ? 1 : 0);
    case 0x1010:
    case 0x2003: {
      int32_t v = 0;
      const int rc = tcp_option(so, 0, 0x2003, &v);
      return rc ? rc : put_int(value, length, v);
    }
    default:
      if (name >= 0x2001 && name <= 0x2016) {
        int32_t v = 0;
        const int rc = tcp_option(so, 0, name, &v);
        return rc ? rc : put_int(value, length, v);
      }
      return SE_NOPROTOOPT;
  }
}

int to_protocol(net_socket *so, int name, const void *value, int32_t length) {
  if (!value || length < 0) return SE_INVAL;
  mbuf *m = m_get_copy(value, static_cast<uint32_t>(length), MT_DATA);
  if (!m) return SE_NOBUFS;
  so->request = name == 0x10000 ? PRU_OPT_10000 : PRU_OPT_20000;
  const int rc = so->proto->ops.usrreq
                     ? so->proto->ops.usrreq(so, static_cast<int>(so->request), m, nullptr, 0)
                     : SE_NOPROTOOPT;
  m_free(m);
  return rc;
}

}  // namespace

uint32_t sock_if_value(net_socket *so) {
  // The interface's position in the interface list plus 1: of the route to
  // the peer when connected, of the default route otherwise; 0 none.
  uint32_t peer = 0;
  if ((so->state & SS_ISCONNECTED) && so->family == 2 && so->proto->ops.usrreq) {
    mbuf *nam = m_getnbuf(MT_SONAME, SOCK_ADDR_LEN);
    if (nam) {
      std::memset(nam->data, 0, SOCK_ADDR_LEN);
      so->request = PRU_PEERADDR;
      if (so->proto->ops.usrreq(so, PRU_PEERADDR, nam, nullptr, 0) == 0) peer = rd32n(nam->data + 4);
      m_free(nam);
    }
  }
  uint32_t next_hop = 0;
  net_if *n = ipv4_route_lookup(peer, &next_hop);
  return n ? static_cast<uint32_t>(if_index_of(n)) : 0;
}

int sock_setsockopt(net_socket *so, int level, int name, const void *value, int32_t length) {
  SockLock l;
  if (sock_check(so) != 0) return -1;
  int rc;
  if (level == 1) rc = ip_level_set(so, name, value, length);
  else if (name == 0x10000 || name == 0x20000) rc = to_protocol(so, name, value, length);
  else rc = sock_level_set(so, name, value, length);
  if (rc != 0) NET_DBG("setsockopt 0x%x level %d: %d", name, level, rc);
  return fail(so, sock_err_translate(rc));
}

int sock_getsockopt(net_socket *so, int level, int name, void *value, int32_t *length) {
  SockLock l;
  if (sock_check(so) != 0) return -1;
  int rc;
  if (!value || !length) rc = -10;
  else if (level == 1) rc = ip_level_get(so, name, value, length);
  else if (name == 0x10000 || name == 0x20000) rc = SE_NOPROTOOPT;  // set only: a get must not bind
  else rc = sock_level_get(so, name, value, length);
  if (rc == -1000) return 0;  // the error was read and cleared
  return fail(so, sock_err_translate(rc));
}

}  // namespace net
