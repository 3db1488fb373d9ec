// The stack's own socket calls, one per operation, on socket records: the
// platform socket API (plix_socket.cpp) turns handles into records and
// calls these. Each takes resource lock 4, validates the socket with
// sock_check (an invalid one gives -1 without touching its error), stores
// the outcome in the socket's error and returns 0 (or a count, or a record)
// for success and -1 for failure; sock_errno reads the reason.
#ifndef NET_SOCKCALL_H
#define NET_SOCKCALL_H

#include <cstdint>

#include "net_socket.h"
#include "plix_socket.h"

namespace net {

// Flags of send and receive.
constexpr int MSG_OOB = 0x1;
constexpr int MSG_PEEK = 0x2;
constexpr int MSG_DONTROUTE = 0x4;
constexpr int MSG_DONTWAIT = 0x20;
constexpr int MSG_ZEROCOPY = 0x1000;

// Address records of the callers: 16 bytes IPv4, 28 bytes IPv6.
constexpr uint32_t SOCKADDR4_LEN = 16;
constexpr uint32_t SOCKADDR6_LEN = 28;

net_socket *sock_socket(int family, int type, int protocol);
int sock_bind(net_socket *so, const void *address, uint32_t length);
int sock_listen(net_socket *so, int backlog);
net_socket *sock_accept(net_socket *so, void *address_out, int32_t *length_inout);
int sock_connect(net_socket *so, const void *address, uint32_t length);
int sock_getpeername(net_socket *so, void *address_out, int32_t *length_inout);
int sock_getsockname(net_socket *so, void *address_out, int32_t *length_inout);
int32_t sock_recvfrom(net_socket *so, void *buffer, int32_t length, int flags, void *from,
                      int32_t *fromlen);
int32_t sock_sendto(net_socket *so, const void *buffer, int32_t length, int flags, const void *to,
                    int32_t tolen);
int32_t sock_send_packet(net_socket *so, pkt_buf *p, int flags, const void *to, int32_t tolen);
int sock_shutdown(net_socket *so, int how);
int sock_close(net_socket *so);
// The last error (translated when negative); 24 for a socket not listed.
int32_t sock_errno(net_socket *so);

// Options (sock_opt.cpp).
int sock_setsockopt(net_socket *so, int level, int name, const void *value, int32_t length);
int sock_getsockopt(net_socket *so, int level, int name, void *value, int32_t *length);

// Select over working sets of handles (select.cpp); the time-out in stack
// ticks, -1 for ever.
int32_t sock_select(plix_ws_set_t *rd, plix_ws_set_t *wr, plix_ws_set_t *ex, int32_t timeout_ticks);

// The address mbuf of a caller's record (36 bytes, zero-filled, len the
// given length); null when none is left.
mbuf *sock_addr_mbuf(const void *address, uint32_t length);

// The receive path: address_out receives the record's address mbuf when
// not null (the caller frees it); *length_inout keeps what is left.
int sorecv(net_socket *so, mbuf **address_out, uint8_t *buffer, int32_t *length_inout, int flags);
// The send path: *length_inout keeps what was not sent.
int so_send(net_socket *so, mbuf *address, const uint8_t *data, int32_t *length_inout, int flags);

// Largest datagram a socket may send (its family and type): 0 when the
// type cannot send datagrams.
uint32_t sock_max_dgram(const net_socket *so);

}  // namespace net

#endif
