// Multicast socket options of IPv6 (80 to 84) and the interface's group
// records they use. The socket-option code calls these with lock 4 held.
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

}  // namespace net

#endif
