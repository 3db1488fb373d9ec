// The non-IP data protocol behind row 4 of the socket switch: the binding
// records that tie a socket to a data call, its requests, and the data path
// to and from the data-call layer (net_nipd.h).
//
// Ownership: a family-2 socket's attach creates its binding record (the
// socket's pcb, on the binding list); detach unlinks and frees it. The
// record names its socket by pointer for the requests (lock 4 held, the
// socket alive) and by handle for the data call, whose callback may come
// after the socket is gone: received data finds its record by call and
// handle, so a late block for a closed socket finds nothing and is dropped.
//
// Locks: the list and every record are guarded by lock 4. The data-call
// entry points take the data-call layer's own locks and that layer calls
// back into nipd_receive holding them, so lock 4 is never held across
// a call out: the requests release it entirely (sock_lock_release_all) and
// re-validate what they use afterwards.
//
// Decisions:
//  - A socket of family 3 is refused at attach (11): non-IP data has no
//    IPv6 form, and such a socket could neither bind nor send.
//  - A send from a socket not yet bound to a call fails with 7, as one
//    without binding does.
//  - A send goes to the call straight from the caller's bytes (one piece,
//    the socket layer's datagram path); only a chained send is gathered.
#include <cstring>

#include "ipstack_internal.h"
#include "net_nipd.h"
#include "net_socket.h"

namespace net {

namespace {

constexpr uint32_t kRecvBytes = 32768;
constexpr int kEventData = 6;

struct nipd_bind {
  nipd_bind *next;
  uint8_t flag;       // passed with every send (option 0x20000)
  uint32_t call;      // data-call handle, 0 until bound
  net_socket *so;
  int32_t handle;     // the socket's, what the data call's callback carries
};

nipd_bind *g_binds;  // newest first
const net_nipd_calls *g_calls;

nipd_bind *bind_of(const net_socket *so) {
  for (nipd_bind *b = g_binds; b; b = b->next)
    if (b->so == so) return b;
  return nullptr;
}

nipd_bind *nipd_bind_add(net_socket *so) {
  auto *b = static_cast<nipd_bind *>(NP_ALLOC(sizeof(nipd_bind)));
  if (!b) return nullptr;
  std::memset(b, 0, sizeof *b);
  b->so = so;
  b->handle = so->handle;
  b->next = g_binds;
  g_binds = b;
  return b;
}

void bind_remove(nipd_bind *b) {
  for (nipd_bind **pp = &g_binds; *pp; pp = &(*pp)->next)
    if (*pp == b) {
      *pp = b->next;
      NP_FREE(b);
      return;
    }
  NET_DBG("nipd: binding record not listed");
}

uint32_t nipd_max_len() {
  const uint32_t u = pk_unreserved_bytes();
  return u > 65535 ? 65535 : u;
}

// The 4-byte or 1-byte value of an option request.
bool option_value(const mbuf *m, uint32_t size, uint32_t *out) {
  if (!m || m->len != size || !m->data) return false;
  *out = 0;
  std::memcpy(out, m->data, size);
  return true;
}

int nipd_bind_call(net_socket *so, const mbuf *m) {
  uint32_t call = 0;
  if (!option_value(m, 4, &call) || call == 0) return SE_INVAL;
  nipd_bind *b = bind_of(so);
  if (!b) {
    NET_DBG("nipd: bind without record");
    return SE_INVAL;
  }
  for (nipd_bind *o = g_binds; o; o = o->next)
    if (o != b && o->call == call) return SE_CALLTAKEN;
  if (!g_calls || !g_calls->bind) return SE_CALLFAILED;
  // The call is this record's while the lock is out, so a second socket
  // binding it meanwhile gets 28.
  const uint32_t before = b->call;
  b->call = call;
  const int32_t handle = so->handle;
  const int depth = sock_lock_release_all();
  const int rc = g_calls->bind(call, reinterpret_cast<void *>(static_cast<intptr_t>(handle)));
  sock_lock_retake(depth);
  if (sock_check(so) != 0 || bind_of(so) != b) return SE_INVAL;
  if (rc != 0) {
    NET_DBG("nipd: the data call refused the binding (%d)", rc);
    b->call = before;
    return SE_CALLFAILED;
  }
  so->state = static_cast<uint16_t>((so->state | SS_ISCONNECTED) & ~(SS_ISCONNECTING | SS_ISDISCONNECTING));
  so_wakeup(so);
  return 0;
}

// Option 0x20000: the 1-byte flag passed with every send.
int nipd_set_flag(net_socket *so, const mbuf *m) {
  uint32_t flag = 0;
  if (!option_value(m, 1, &flag)) return SE_INVAL;
  static_cast<nipd_bind *>(so->pcb)->flag = static_cast<uint8_t>(flag);
  return 0;
}

int send_block(net_socket *so, mbuf *m) {
  nipd_bind *b = bind_of(so);
  const uint32_t len = m_length(m);
  if (!b || !b->call) {
    NET_DBG("nipd: send on a socket without binding");
    m_free_chain(m);
    return SE_REFUSED;
  }
  if (len > nipd_max_len()) {
    m_free_chain(m);
    return SE_MSGSIZE;
  }
  // One piece is sent from where it lies; a chain is gathered first.
  pkt_buf *gathered = nullptr;
  const uint8_t *bytes = m->data;
  if (m->chain_next) {
    gathered = pk_alloc(len ? len : 1, 1);
    if (!gathered) {
      m_free_chain(m);
      return SE_NOBUFS;
    }
    uint32_t at = 0;
    for (const mbuf *x = m; x; x = x->chain_next) {
      std::memcpy(gathered->data + at, x->data, x->len);
      at += x->len;
    }
    m_free_chain(m);
    m = nullptr;
    bytes = gathered->data;
  }
  const uint32_t call = b->call;
  const int flag = b->flag;
  int rc = -1;
  if (g_calls && g_calls->send) {
    const int depth = sock_lock_release_all();
    rc = g_calls->send(call, bytes, len, flag);
    sock_lock_retake(depth);
  }
  if (m) m_free_chain(m);
  if (gathered) pk_free(gathered);
  if (rc != 0) {
    NET_DBG("nipd: the data call refused %u bytes (%d)", len, rc);
    return SE_CALLFAILED;
  }
  return 0;
}

int nipd_usrreq(net_socket *so, int req, mbuf *m, mbuf *, int) {
  if (req != PRU_ATTACH && !so->pcb) {
    if (req == PRU_SEND) m_free_chain(m);
    return SE_INVAL;
  }
  switch (req) {
    case PRU_ATTACH: {
      if (so->pcb) return SE_ISCONN;
      if (so->family != 2) return SE_INVAL;
      so_reserve(so, nipd_max_len(), kRecvBytes);
      nipd_bind *b = nipd_bind_add(so);
      if (!b) return SE_INVAL;
      so->pcb = b;
      return 0;
    }
    case PRU_DETACH: {
      nipd_bind *b = bind_of(so);
      if (!b) return SE_INVAL;
      bind_remove(b);
      so->pcb = nullptr;
      sofree(so);
      return 0;
    }
    case PRU_DISCONNECT:
    case PRU_RCVD:
      return 0;
    case PRU_SEND:
      if (!m) return SE_INVAL;
      return send_block(so, m);
    case PRU_OPT_10000:
      return nipd_bind_call(so, m);
    case PRU_OPT_20000:
      return nipd_set_flag(so, m);
    default:
      return SE_LISTENING;  // not supported (4)
  }
}

}  // namespace

void nipd_register() {
  g_binds = nullptr;
  protosw_ops ops{};
  ops.usrreq = nipd_usrreq;
  sock_proto_register(4, ops);
}

}  // namespace net

using namespace net;

extern "C" {

void net_nipd_calls_set(const net_nipd_calls *calls) { g_calls = calls; }

void nipd_receive(uint32_t call, void *user, int event, const void *data, uint32_t length) {
  if (event != kEventData || !data || length == 0) return;
  const auto handle = static_cast<int32_t>(reinterpret_cast<intptr_t>(user));
  SockLock l;
  nipd_bind *b = g_binds;
  while (b && !(b->call == call && b->handle == handle)) b = b->next;
  if (!b || sock_check(b->so) != 0) {
    NET_DBG("nipd: %u bytes for no bound socket", length);
    return;
  }
  pkt_buf *p = pk_chain_alloc(length, 0);
  if (!p) {
    NET_DBG("nipd: no buffers for %u bytes", length);
    return;
  }
  pk_copy_in(p, 0, data, length);
  // A socket that carries a secure connection hands the block to it; the
  // plaintext comes back through the same delivery.
  if (plix_ssl_datagram_alt_rx(b->so, p)) return;
  if (so_deliver_dgram(p, b->so, nullptr) != 0) {
    NET_DBG("nipd: %u bytes do not fit the receive buffer", length);
    pk_free(p);
  }
}

}  // extern "C"
