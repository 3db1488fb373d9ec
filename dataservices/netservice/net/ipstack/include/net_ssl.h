// What the IP stack offers the platform secure-socket service: a socket's
// secure-connection field, the receive hooks the service installs, and the
// few socket-buffer operations its receive path needs.
//
// The hooks run in the IP-stack task with net-resource lock 4 held (the
// stack's packet processing holds it). Until the service installs them
// every socket is a plain one.
//
// Ownership: a socket's secure-connection field is a borrowed pointer;
// the service owns the connection. The service sets the field on an open
// socket and clears it (net_ssl_attach with null) before the connection
// moves to another socket or is freed, whether or not the socket has been
// closed meanwhile. The stack reads the field only under lock 4, calls no
// receive hook once the socket is closing, and when it frees the record it
// clears the field and tells the connection (socket_closed), which then
// forgets the socket. So either order of socket close and Shutdown is
// safe, and a freed connection is never reached from a socket.
#pragma once

#include <cstdint>

#include "pkt_buf.h"

namespace net {

struct net_ssl_hooks {
  // In-order TCP bytes of a socket carrying a connection: one single-buffer
  // packet whose data and len describe them. The hook takes the packet
  // (frees it, keeps it, or hands it on as plaintext).
  void (*tcp_rx)(void *con, int32_t socket, pkt_buf *p);
  // A datagram for such a socket (address: the 36-byte source record).
  // The hook takes the packet.
  void (*datagram_rx)(void *con, int32_t socket, pkt_buf *p, const uint8_t *address36);
  // The socket under the connection is being freed.
  void (*socket_closed)(void *con);
  // Received bytes the connection holds (they narrow the TCP window).
  uint32_t (*held_bytes)(void *con);
  // The stream under the connection ended: the peer's FIN, a reset, or TCP
  // giving the connection up. No more bytes will come.
  void (*peer_closed)(void *con);
  // A block for a datagram socket of the other family (non-IP data, type
  // 4) carrying a connection; such blocks have no source address. The hook
  // takes the packet. Called by the socket's receive path with lock 4 held.
  void (*datagram_alt_rx)(void *con, int32_t socket, pkt_buf *p);
};
// Once, at the service's start-up; the table must outlive the stack.
void net_ssl_hooks_install(const net_ssl_hooks *hooks);

// Lock 4 as the socket calls take it (counted per task).
void net_ssl_lock();
void net_ssl_unlock();

// Under lock 4. Sets (con) the secure-connection field of an open socket
// that is not closing, or clears it (null) on any listed socket, a closing
// one too: 0, or -2 (unknown; for a set also closing).
int net_ssl_attach(int32_t socket, void *con);
// The socket's type (1 stream, 2 datagram, 3 raw), 0 when not open.
int net_ssl_socket_type(int32_t socket);
// Appends a single-buffer packet of plaintext to a stream socket's receive
// buffer and wakes readers: 0, or -1 (no record; the packet is still the
// caller's).
int net_ssl_deliver_stream(int32_t socket, pkt_buf *p);
// A datagram of plaintext to the socket's datagram delivery: 0 taken, else
// the packet is still the caller's.
int net_ssl_deliver_dgram(int32_t socket, pkt_buf *p, const uint8_t *address36);
// Marks the socket failed (error state 5, error bits 0x30 for datagram
// sockets) and wakes its callers. A stream socket also receives no more,
// so a reader (or a select) sees the failure at once, after any plaintext
// already queued.
void net_ssl_fail_socket(int32_t socket);
// Free packet memory, bytes.
uint32_t net_ssl_free_packet_bytes();
// 0 when an open socket carries the handle and records the module word as
// its owner (0 for firmware), else -1. Takes lock 4.
int sock_owner_match(int32_t handle, uint32_t module);

}  // namespace net
