// The non-IP data protocol behind row 4 of the socket switch (net_nipd.h):
// one binding record per socket, kept on one list, newest first, tying the
// socket to a data call. The records are made on attach and freed on
// detach, both under lock 4 (the socket layer's); the data-call layer's
// callback finds a record by handle and socket under lock 4 too, so a
// callback racing a close finds nothing and drops the data.
#include <cstring>

#include "ipstack_internal.h"
#include "net_mbuf.h"
#include "net_nipd.h"
#include "net_socket.h"

namespace net {
namespace {

constexpr uint32_t kRecvBytes = 32768;
constexpr int kSendRefused = 23;  // the data call refused the data or the callback

struct Binding {
  Binding *next;
  uint8_t flag;
  uint32_t handle;  // 0 until bound
  net_socket *so;
};

Binding *g_bindings;
const net_nipd_calls *g_calls;

const net_nipd_calls *calls() { return __atomic_load_n(&g_calls, __ATOMIC_ACQUIRE); }

Binding *find(const net_socket *so) {
  for (Binding *b = g_bindings; b; b = b->next)
    if (b->so == so) return b;
  return nullptr;
}

void remove(Binding *gone) {
  for (Binding **pp = &g_bindings; *pp; pp = &(*pp)->next)
    if (*pp == gone) {
      *pp = gone->next;
      NP_FREE(gone);
      return;
    }
  NET_DBG("nipd: binding %p not listed", static_cast<void *>(gone));
}

// Data from the call: one record of the socket when its receive buffer has
// room, else dropped.
void receive(uint32_t handle, void *user, int event, const void *data) {
  const auto *d = static_cast<const nipd_data *>(data);
  if (event != NIPD_EVENT_DATA || !d || !d->data || !d->length) return;
  net_res_lock(NET_RES_NET, NET_WAIT_FOREVER);
  net_socket *so = nullptr;
  for (Binding *b = g_bindings; b; b = b->next)
    if (b->handle == handle && b->so == user) so = b->so;
  pkt_buf *p = so ? pk_chain_alloc(d->length, 0) : nullptr;
  uint32_t at = 0;
  for (pkt_buf *q = p; q; q = q->chain_next) {
    std::memcpy(q->data, d->data + at, q->len);
    at += q->len;
  }
  if (p) p->type = 2;
  if (p && so_deliver_dgram(p, so, nullptr) != 0) {
    NET_DBG("nipd: %u bytes dropped, no room", d->length);
    pk_free(p);
  }
  net_res_unlock(NET_RES_NET);
}

int send(net_socket *so, mbuf *m) {
  Binding *b = find(so);
  const uint32_t length = m_length(m);
  if (!b) {
    m_free_chain(m);
    NET_DBG("nipd: send without a binding");
    return SE_REFUSED;
  }
  if (length > nipd_max_len()) {
    m_free_chain(m);
    return SE_MSGSIZE;
  }
  pkt_buf *p = pk_alloc(length ? length : 1, 1);
  if (!p) {
    m_free_chain(m);
    return SE_NOBUFS;
  }
  uint32_t at = 0;
  for (const mbuf *x = m; x && at < length; x = x->chain_next) {
    std::memcpy(p->data + at, x->data, x->len);
    at += x->len;
  }
  m_free_chain(m);
  int rc = 0;
  const net_nipd_calls *c = calls();
  if (!c || !c->send || c->send(b->handle, p->data, length, b->flag) != 0) {
    NET_DBG("nipd: the call refused %u bytes", length);
    rc = kSendRefused;
  }
  pk_free(p);
  return rc;
}

int bind_call(net_socket *so, const mbuf *value) {
  uint32_t handle = 0;
  if (!value || value->len != 4) return SE_INVAL;
  std::memcpy(&handle, value->data, 4);
  Binding *b = find(so);
  if (!handle || !b) return SE_INVAL;
  for (Binding *o = g_bindings; o; o = o->next)
    if (o != b && o->handle == handle) return SE_MEMBERSHIPS;
  const net_nipd_calls *c = calls();
  if (!c || !c->register_data_cb || c->register_data_cb(handle, so, receive) != 0) {
    NET_DBG("nipd: data callback refused for 0x%x", handle);
    return kSendRefused;
  }
  b->handle = handle;
  so->state = static_cast<uint16_t>((so->state | SS_ISCONNECTED) & ~(SS_ISCONNECTING | SS_ISDISCONNECTING));
  return 0;
}

int nipd_usrreq(net_socket *so, int req, mbuf *m, mbuf *, int) {
  switch (req) {
    case PRU_ATTACH: {
      if (so->family != 2) return SE_INVAL;
      so_reserve(so, nipd_max_len(), kRecvBytes);
      so->rcv.lowat = 0;
      auto *b = static_cast<Binding *>(NP_ALLOC(sizeof(Binding)));
      if (!b) return SE_INVAL;
      b->so = so;
      b->next = g_bindings;
      g_bindings = b;
      so->pcb = b;
      return 0;
    }
    case PRU_DETACH: {
      Binding *b = find(so);
      if (b) remove(b);
      so->pcb = nullptr;
      sofree(so);
      return b ? 0 : SE_INVAL;
    }
    case PRU_DISCONNECT:
    case PRU_RCVD:
      return 0;
    case PRU_SEND:
      if (!m || so->family != 2) {
        m_free_chain(m);
        return SE_INVAL;
      }
      return send(so, m);
    case PRU_OPT_10000:
      return so->family == 2 ? bind_call(so, m) : SE_INVAL;
    case PRU_OPT_20000: {
      Binding *b = find(so);
      if (!m || m->len != 1 || !b) return SE_INVAL;
      b->flag = m->data[0];
      return 0;
    }
    default:
      return SE_LISTENING;  // not supported
  }
}

}  // namespace

void nipd_register() {
  g_bindings = nullptr;
  protosw_ops ops{};
  ops.usrreq = nipd_usrreq;
  sock_proto_register(4, ops);
}

}  // namespace net

extern "C" {

void net_nipd_calls_set(const net_nipd_calls *calls) { __atomic_store_n(&net::g_calls, calls, __ATOMIC_RELEASE); }

uint32_t nipd_max_len(void) {
  const uint32_t n = net::pk_unreserved_bytes();
  return n > 65535u ? 65535u : n;
}

}  // extern "C"
