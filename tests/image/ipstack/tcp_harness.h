// The module's end of a TCP connection in the in-process tests: a stream
// socket of the socket layer driven through its protocol's requests (as
// the socket calls do), its buffers read and written under the stack's
// lock.
#pragma once

#include <cstring>

#include "ipstack_internal.h"
#include "net_socket.h"
#include "net_tcp.h"
#include "tcp_internal.h"
#include "tcp_peer.h"

namespace tcp_harness {

using ipstack_fixture::Bytes;

struct Locked {
  Locked() { net_res_lock(NET_RES_NET, NET_WAIT_FOREVER); }
  ~Locked() { net_res_unlock(NET_RES_NET); }
};

inline net::net_socket *stream_socket() {
  Locked l;
  return net::so_create(2, 1, 0);
}

inline int request(net::net_socket *so, int req, net::mbuf *m = nullptr, net::mbuf *nam = nullptr) {
  Locked l;
  so->request = static_cast<uint32_t>(req);
  return so->proto->ops.usrreq(so, req, m, nam, 0);
}

inline net::mbuf *address(uint32_t a, uint16_t port) {
  uint8_t b[16] = {};
  b[0] = 2;
  b[2] = uint8_t(port >> 8), b[3] = uint8_t(port);
  std::memcpy(b + 4, &a, 4);
  return net::m_get_copy(b, 16, net::MT_SONAME);
}

inline int connect(net::net_socket *so, uint32_t a, uint16_t port) {
  net::mbuf *nam = address(a, port);
  const int rc = request(so, net::PRU_CONNECT, nullptr, nam);
  net::m_free(nam);
  return rc;
}

inline int bind_listen(net::net_socket *so, uint16_t port, int backlog) {
  net::mbuf *nam = address(0, port);
  int rc = request(so, net::PRU_BIND, nullptr, nam);
  net::m_free(nam);
  if (rc) return rc;
  rc = request(so, net::PRU_LISTEN);
  Locked l;
  so->options |= net::SO_LISTENMARK;
  so->q0 = so->q = so;
  so->qlimit = static_cast<uint8_t>(backlog);
  return rc;
}

// Queues bytes as the stream send path does (pieces of 1460); the number
// taken (the send buffer's room bounds it).
inline size_t send(net::net_socket *so, const uint8_t *data, size_t n) {
  size_t done = 0;
  while (done < n) {
    size_t piece = std::min<size_t>(1460, n - done);
    {
      Locked l;
      piece = std::min<size_t>(piece, net::sb_space(&so->snd));
    }
    if (!piece) break;
    net::mbuf *m = net::m_getnbuf(net::MT_HEADER, static_cast<uint32_t>(piece));
    if (!m) break;
    std::memcpy(m->data, data + done, piece);
    m->len = static_cast<uint32_t>(piece);
    if (request(so, net::PRU_SEND, m) != 0) break;
    done += piece;
  }
  return done;
}
inline size_t send(net::net_socket *so, const Bytes &b) { return send(so, b.data(), b.size()); }

// Everything in the receive buffer, taken out (and the window update sent).
inline Bytes receive(net::net_socket *so) {
  Bytes out;
  {
    Locked l;
    for (net::mbuf *r = so->rcv.mb; r; r = r->rec_next)
      for (net::mbuf *m = r; m; m = m->chain_next) out.insert(out.end(), m->data, m->data + m->len);
    if (so->rcv.cc) net::sbdrop(&so->rcv, so->rcv.cc);
  }
  if (!out.empty() && so->pcb) request(so, net::PRU_RCVD);
  return out;
}

// The first completed connection of a listener, taken off its queue.
inline net::net_socket *accept(net::net_socket *head) {
  Locked l;
  net::net_socket *so = head->q;
  if (!so || so == head) return nullptr;
  net::so_qremove(so, 1);
  so->state &= static_cast<uint16_t>(~net::SS_NOFDREF);
  return so;
}

// The owner's close: marked closing, then detach (the connection may live
// on until its data is out).
inline void close(net::net_socket *so) {
  {
    Locked l;
    so->state |= net::SS_NOFDREF;
  }
  if (so->pcb) request(so, net::PRU_DETACH);
  else {
    Locked l;
    net::sofree(so);
  }
}

inline net::tcp::tcpcb *tcb(net::net_socket *so) {
  Locked l;
  return net::tcp::sototcpcb(so);
}
inline uint32_t state(net::net_socket *so) {
  Locked l;
  const net::tcp::tcpcb *tp = net::tcp::sototcpcb(so);
  return tp ? tp->state : 0;
}

inline uint32_t counter(const char *name) {
  for (int i = 0; i < tcp_counter_count(); ++i)
    if (std::strcmp(tcp_counter_name(i), name) == 0) return tcp_counter_get(i);
  ADD_FAILURE() << "no counter " << name;
  return 0;
}

inline Bytes pattern(size_t n, uint8_t seed = 1) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 7 + seed + (i >> 8));
  return b;
}

}  // namespace tcp_harness
