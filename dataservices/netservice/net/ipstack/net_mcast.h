// Multicast groups of the interfaces and the socket options that join
// them: IPv4 joins and leaves (12, 13) and the IPv6 options (80 to 84).
// The socket-option code calls these with lock 4 held.
//
// IPv4 groups live in the interface record (net_if's mc_groups, 32 per
// interface, reference counted); IPv6 groups in the interface's IPv6 row.
// A group's first join and its last leave are told to the driver through
// the interface's mc_update. No IGMP or MLD report is sent: nothing on the
// module's links (point-to-point data links, one USB host) needs to learn
// of the module's groups to deliver them.
//
// A socket's IPv4 groups are members of its sock_mcast4 record (up to 20),
// left by ip_mc_sock_free when the socket goes. Errors of option 12: 11 not
// in 224.0.0.0/4, 19 no such interface or none with multicast, 20 already
// joined, 28 twenty memberships, 1 no group entry free; of option 13: 11
// not a group, 19 no interface or not joined.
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

// The interface's group record for an IPv4 group (network order), made or
// with its count raised; null for 0, not a group, or a full table.
net_mc_group *in_join_group(uint32_t group, net_if *net);
// Lowers the count; the last leave frees the record and tells the driver.
void in_leave_group(net_if *net, net_mc_group *record);
// The interface holds the group.
bool in_mc_joined(const net_if *net, uint32_t group);
// Options 12 (join) and 13 (leave): {u32 group in network order, i32
// interface id (position in the interface list + 1)}. 0, or the error.
int ip_mc_setopt(int option, net_socket *so, const void *value, uint32_t length);
// The socket's IPv4 multicast record, made with its defaults (TTL 1, loop
// 1) on first use; null when memory runs out.
sock_mcast4 *sock_mcast4_of(net_socket *so);
// The socket has joined the IPv4 group on the interface.
bool ip_mc_member(const net_socket *so, uint32_t group, const net_if *net);
// Leaves the socket's IPv4 groups and frees its IPv4 multicast record.
void ip_mc_sock_free(net_socket *so);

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
