// Multicast socket options of IPv6 (80 to 84) and the interface's group
// records they use. The socket-option code calls these with lock 4 held.
//
// A socket's record (mcast6_opts: multicast interface, hop limit, loop and
// up to 20 memberships) is made on first use and freed when it holds only
// defaults again; each membership holds one reference on its interface's
// group, dropped on leave or by ip6_mc_sock_free when the socket goes.
// Errors: 11 bad value or not a group, 19 no such interface, none with
// multicast, or not joined, 20 already joined, 28 twenty memberships.
#ifndef NET_MCAST_H
#define NET_MCAST_H

#include <cstdint>

#include "net_socket.h"

namespace net {

// Option 80 interface index (32 bits), 81 hop limit, 82 loop (32 bits
// each), 83 join and 84 leave (16-byte group, then a 32-bit interface
// index). 0, or the socket-layer error number.
int ip6_mc_setopt(int option, net_socket *so, const void *value, uint32_t length);
// Options 80 to 82 into a 32-bit value: 0, or 11.
int ip6_mc_getopt(int option, net_socket *so, void *value, uint32_t *length);
// The socket has joined the group on the interface.
bool ip6_mc_member(const net_socket *so, const uint8_t group[16], const net_if *net);
// Leaves the socket's groups and frees its record (the socket's release).
void ip6_mc_sock_free(net_socket *so);

}  // namespace net

#endif
