// What the stack's own files share and nothing outside uses.
#ifndef IPSTACK_INTERNAL_H
#define IPSTACK_INTERNAL_H

#include <cstdint>
#include <cstring>
#include <functional>

#include "ipstack.h"
#include "msg.h"
#include "net_if.h"
#include "net_port.h"
#include "pkt_buf.h"
#include "zelt.h"

// Debug messages of the stack: formatted only when the diagnostic tool has
// the message enabled, so a packet path never formats text for nobody.
#define NET_DBG(...)                                                                  \
  do {                                                                                \
    static const msg_const_type net_msg_c_ = {(uint16_t)__LINE__, MSG_SSID_DFLT,      \
                                              MSG_LEGACY_LOW,                         \
                                              _ZELT_MSG_FIRST(__VA_ARGS__, 0), __FILE__}; \
    if (msg_text_enabled(&net_msg_c_)) diag_msg_sprintf(&net_msg_c_ _ZELT_MSG_REST(__VA_ARGS__, 0)); \
  } while (0)

struct ulog_handle_s;
extern "C" {
// What start-up made for the data path (net_startup.cpp): the debug ring
// logs "NET_TX_INFO" and "NET_RX_INFO" (the second only when enabled, else
// null); its item pools are in ipstack.h.
ulog_handle_s *net_tx_log(void);
ulog_handle_s *net_rx_log(void);
}

namespace net {

inline uint16_t rd16(const uint8_t *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline void wr16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline uint32_t rd32n(const uint8_t *p) {  // network-order word kept as stored
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline void wr32n(uint8_t *p, uint32_t v) { std::memcpy(p, &v, 4); }
inline uint16_t htons16(uint16_t v) { return static_cast<uint16_t>((v >> 8) | (v << 8)); }
inline uint32_t addr(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {  // network order
  const uint8_t x[4] = {a, b, c, d};
  return rd32n(x);
}
inline uint32_t ntohl32(uint32_t v) { return __builtin_bswap32(v); }

// Counters, per slot.
extern uint32_t ip_mib[NET_IF_SLOTS][IP_MIB_WORDS];
extern uint32_t icmp_mib[NET_IF_SLOTS][ICMP_MIB_WORDS];
inline void ip_count(int slot, int word) {
  if (slot >= 0 && slot < NET_IF_SLOTS) ++ip_mib[slot][word];
}
inline void icmp_count(int slot, int word) {
  if (slot >= 0 && slot < NET_IF_SLOTS) ++icmp_mib[slot][word];
}

// Interfaces (net_if.cpp).
extern net_if *slots[NET_IF_SLOTS];
extern net_queue if_list;
extern net_if *loopback_if;
extern uint32_t max_hdr_len, max_mtu;
int net_if_create_all();
int net_if_bring_up();
int if_slot_from_name(const char *name);
int get_index_from_pkt(const pkt_buf *p);
net_if *if_by_index(int index);
int if_index_of(const net_if *net);
// Broadcast and network words again after the IPv4 address or mask changed.
void if_addresses_changed(net_if *n);
void net_if_mark_down(int first_slot, int last_slot);

// Receive queue and wake-ups (net_tasks.cpp).
extern net_queue rx_queue;
void wake_main();
void wake_frag_tick();
void wake_arp_tick();
void wake_ping();
void wake_tcp_tick();
void wake_timer_tick();
void timer_tick_task(zelt_signal_t *wake);  // tcp_timer.cpp
namespace tcp {
void tcp_tick_task(zelt_signal_t *wake);
// The receive queue's batch (pktdemux): between begin and end, an
// acknowledgement that segments made due is held and sent once at the end,
// with lock 4 held (tcp_input.cpp).
void tcp_ack_batch_begin();
void tcp_ack_batch_end();
}
extern zelt_signal_t *ping_req_signal;
extern zelt_signal_t *ping_timer_signal;
int net_tasks_init();
int net_tasks_start();
void rx_queue_put(pkt_buf *p);

// IPv4 (ip_input.cpp, ip_output.cpp).
void pktdemux();
int ip_rcv(pkt_buf *p);
int ip_demux(pkt_buf *p);
int ip_startup();
int ipv4_send(uint8_t protocol, pkt_buf *p, uint32_t src, uint32_t dst, uint8_t ttl, net_if *out);
int ipv4_route_and_send(pkt_buf *p);
// A datagram that carries its whole header (raw sockets), in the first
// buffer: an identification when it has none, the header checksum, then
// routed and sent.
int ipv4_send_header(pkt_buf *p);
int ipv4_link_send(pkt_buf *p, uint32_t next_hop);
net_if *ipv4_route_lookup(uint32_t dst, uint32_t *next_hop);
net_if *ipv4_route_for_packet(uint32_t dst, uint32_t src, uint32_t *next_hop);
uint32_t ipv4_route_if_addr(uint32_t dst);
uint16_t ip_header_sum(const uint8_t *hdr, uint32_t hlen);
void ip_routes_reset();

// ICMP (icmp.cpp).
int icmp_input(pkt_buf *p);
void icmp_send_unreach(int code, const pkt_buf *offending, net_if *mtu_if);
void icmp_send_time_exceeded(const pkt_buf *offending, int code);
// Notices to TCP and UDP about an error for a datagram this host sent
// (destination unreachable other than fragmentation needed, time exceeded,
// parameter problem; filled by the socket layer): the ICMP type and code,
// the quoted header and what came of its payload.
using icmp_unreach_hook = void (*)(int type, int code, const uint8_t *quoted, uint32_t length);
void icmp_unreach_hook_set(icmp_unreach_hook hook);

// ARP (arp.cpp).
int arp_register();
int arp_send(pkt_buf *p, uint32_t next_hop);
int arp_input(pkt_buf *p);
void arp_tick();
int arp_busy();
void arp_reset();

// Reassembly (ip_reasm.cpp).
int ip_reasm_input(pkt_buf *p);
void ip4_reasm_timeout();
bool ip4_reasm_pending();
uint32_t ip4_reasm_earliest();
uint32_t ip4_reasm_memory();
void ip4_reasm_reset();

// IPv6 reassembly and fragmentation (ip6_frag.cpp), called by IPv6 input
// and output.
using ip6_send_fn = std::function<void(pkt_buf *)>;
int ip6_reasm_init();
bool ip6_reasm_pending();
int ip6_reasm_input(pkt_buf **packet_holder, uint32_t frag_at);
void ip6_reasm_timeout();
uint32_t ip6_unfrag_len(const pkt_buf *p, uint32_t *nh_at);
int ip6_fragment(pkt_buf *p, const ip6_send_fn &send);

// NAT (nat.cpp): 0 when it took the datagram, 1 when IPv4 input goes on
// with *pp (which it may have replaced while making headers contiguous).
int nat_input(pkt_buf **pp);
void nat_age();
bool nat_has_entries();

// Ping (ping.cpp).
int ping_reply_input(pkt_buf *p, int slot);
void ping_error_input(const uint8_t *icmp, uint32_t length, uint8_t ttl);
void ping_task(void *);


}  // namespace net

#endif
