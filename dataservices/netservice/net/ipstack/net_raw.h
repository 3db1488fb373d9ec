// Raw IP sockets: one endpoint per raw socket on one list that IP input
// consults; protocol 255 makes a capture-all endpoint, which sees every
// datagram to its bound address except from the sources on its exclusion
// list.
#ifndef NET_RAW_H
#define NET_RAW_H

#include <cstdint>

#include "net_socket.h"

namespace net {

struct raw_excl4 {
  raw_excl4 *next;
  uint32_t addr;
};
struct raw_excl6 {
  raw_excl6 *next;
  uint8_t addr[16];
};

// Input callback: (packet chain with data at the IP header, socket) -> 0
// taken, non-zero refused (the caller frees it).
using raw_input_fn = int (*)(pkt_buf *p, net_socket *so);

struct raw_endpoint {
  raw_endpoint *next;
  uint32_t laddr, faddr;  // network order, 0 unset
  uint8_t laddr6[16], faddr6[16];
  raw_input_fn input;
  net_socket *so;
  uint8_t proto;  // 255 capture-all
  raw_excl4 *excl4;
  raw_excl6 *excl6;
};

// The node of the option value of 0x11: {next, address record}.
struct raw_excl_node {
  raw_excl_node *next;
  uint8_t record[28];  // 16-byte IPv4 or 28-byte IPv6 address record
};

int raw_usrreq(net_socket *so, int req, mbuf *m, mbuf *nam, int arg);
void raw_register();
// 1 when the platform API must refuse the socket.
int raw_refused(const net_socket *so);
// Delivery of an IPv4 datagram (data at the IP header, lock 4 held): 0
// taken, -10 no taker (the packet stays the caller's).
int ip_raw_input(pkt_buf *p);
// The capture check of the receive path: whether a capture-all endpoint is
// bound to dst, and whether src is on that endpoint's exclusion list.
bool raw_capture_v4(uint32_t dst);
bool raw_capture_v4_excluded(uint32_t dst, uint32_t src);
// The same for IPv6 (16-byte addresses).
bool raw_capture_v6(const uint8_t dst[16]);
bool raw_capture_v6_excluded(const uint8_t dst[16], const uint8_t src[16]);
// Delivery of an IPv6 datagram (data at the IPv6 header, lock 4 held), as
// ip_raw_input.
int raw6_demux(pkt_buf *p);
// Option 0x11 (lock 4 held): set from a list (null clears) and read.
int raw_excl_set(net_socket *so, const void *list);
int raw_excl_get(net_socket *so, void *value, int32_t *length);
bool raw_excl_list_valid_v4(const raw_excl_node *list);
bool raw_excl_list_valid_v6(const raw_excl_node *list);

}  // namespace net

#endif
