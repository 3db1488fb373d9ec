// UDP: the endpoint list shared by IPv4 and IPv6, input demultiplexing,
// the send path, ephemeral ports, the socket requests, and the services
// other parts of the stack use around UDP (send on a chosen interface,
// packet allocation, counters).
//
// Locks: the endpoint list is guarded by lock 4; upcalls run with it
// released (the list may change meanwhile, so walks restart from a saved
// entry only while it is still listed).
#ifndef NET_UDP_H
#define NET_UDP_H

#include <cstdint>

#include "net_socket.h"

namespace net {

// Upcall of an endpoint: (packet with data at the UDP payload, argument,
// source address record of 16 or 28 bytes) -> 0 when taken; otherwise the
// caller frees the packet.
using udp_upcall_fn = int (*)(pkt_buf *p, void *arg, const uint8_t *from);

constexpr uint16_t UDP_F_V4 = 1;
constexpr uint16_t UDP_F_V6 = 2;
constexpr uint16_t UDP_F_MARK = 4;

struct udp_conn {
  udp_conn *next;
  uint16_t flags;        // UDP_F_*
  uint16_t lport;        // host order; 0 any
  uint16_t rport;
  uint32_t laddr;        // network order; 0 any
  uint32_t raddr;
  uint8_t laddr6[16];    // all zero: any
  uint8_t raddr6[16];
  udp_upcall_fn upcall;
  void *arg;             // the socket for socket endpoints
};

// Counters per interface slot.
constexpr int UDP_MIB_WORDS = 6;
enum udp_mib_word { udpInDatagrams, udpNoPorts, udpInErrors, udpOutDatagrams, udpNoIf, udpFiltered };
extern uint32_t udp_mib[6][UDP_MIB_WORDS];
inline void udp_count(int slot, int word) {
  if (slot >= 0 && slot < 6) ++udp_mib[slot][word];
}

extern udp_conn *g_udp_list;

udp_conn *udp_open(uint32_t raddr, uint16_t rport, uint16_t lport, udp_upcall_fn upcall, void *arg);
udp_conn *udp6_open(const uint8_t *laddr6, uint16_t rport, uint16_t lport, udp_upcall_fn upcall,
                    void *arg);
void udp_close(udp_conn *c);
bool udp_listed(const udp_conn *c);
udp_conn *udp_conn_of(const net_socket *so);

// IPv4 input: the datagram with data at the IP header (lock 4 held).
int udp_input(pkt_buf *p);
// IPv6 input (the taker IPv6 input calls for next header 17): data at the
// IPv6 header, the UDP header payload_at bytes further. -10 when no
// endpoint takes it (the packet is then still IPv6 input's, which frees it).
int udp6_input(pkt_buf *p, uint32_t payload_at);
// Sends the payload of p (data at the payload) to p->peer.
int udp_send(uint16_t dport, uint16_t sport, pkt_buf *p);
int udp6_send(const uint8_t *dst, uint32_t scope, uint16_t dport, uint16_t sport, pkt_buf *p);
uint16_t udp_port_alloc();
int udp_user_request(net_socket *so, int req, mbuf *m, mbuf *nam, int arg);
int udp_sock_upcall(pkt_buf *p, void *arg, const uint8_t *from);
// Hands a datagram (its headers the first `headers` bytes) to the
// endpoint's upcall: 0, or -11 without upcall (the packet freed).
int udp_deliver(udp_conn *match, pkt_buf *p, uint32_t headers, const uint8_t *from, int slot);
// Registers UDP behind the socket switch.
void udp_register();

// ---- services (udp_services.cpp) ----
int udp_bind_connect(net_socket *so, mbuf *nam, int req);
int udp6_bind_connect(net_socket *so, mbuf *nam, int req);
int udp6_send_request(net_socket *so, mbuf *m, mbuf *nam);
int udp6_names(net_socket *so, mbuf *nam, int req);
int udp_mcast_deliver(pkt_buf *p, int marked, const uint8_t *from);
int udp_send_on_if(uint16_t dport, uint16_t sport, pkt_buf *p, int slot);
pkt_buf *udp_pkt_alloc(uint32_t payload, uint32_t headroom, int flag);
pkt_buf *udp6_pkt_alloc(uint32_t payload, uint32_t headroom, int flag);
void udp_hdr_order(uint8_t *hdr);
uint32_t udp_max_payload();
uint32_t udp6_max_payload();
void udp_stats_get(int slot, const uint32_t *request);
void udp_stats_reset(int slot, const uint32_t *request);

}  // namespace net

#endif
