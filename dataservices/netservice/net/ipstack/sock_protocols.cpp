// The protocols behind the socket switch: each row here registers one
// (sock_proto_register), and destination-unreachables are handed to the
// protocol of the datagram they quote.
#include <cstring>

#include "ip6.h"
#include "ipstack_internal.h"
#include "net_sock_stats.h"
#include "net_raw.h"
#include "net_socket.h"
#include "net_udp.h"

namespace net {

void nipd_register();  // nipd_socket.cpp

namespace tcp {
void tcp_proto_register();
void tcp_icmp6_error(uint8_t type, uint8_t code, uint32_t mtu, const uint8_t *quoted, uint32_t length);
}

namespace {

void unreach_to_protocol(const uint8_t *quoted, uint32_t length, int code) {
  if (length < 20) return;
  const protosw *pr = nullptr;
  if (quoted[9] == 6) pr = sock_proto_of_type(1);
  else if (quoted[9] == 17) pr = sock_proto_of_type(2);
  if (pr && pr->ops.ctlinput) pr->ops.ctlinput(quoted, length, code);
}

// ICMPv6 errors go to the transport whose datagram directly follows the
// quoted IPv6 header.
void error6_to_protocol(uint8_t type, uint8_t code, uint32_t mtu, const uint8_t *quoted, uint32_t length) {
  if (length >= 40 && quoted[6] == 6) tcp::tcp_icmp6_error(type, code, mtu, quoted, length);
}

}  // namespace

void sock_protocols_init() {
  tcp::tcp_proto_register();
  udp_register();
  ip6_upper_input_set(17, udp6_input);
  raw_register();
  nipd_register();
  icmp_unreach_hook_set(unreach_to_protocol);
  ip6_error_hook_set(error6_to_protocol);
}

}  // namespace net

namespace {
uint32_t g_last_drop;
}  // namespace

extern "C" {

void net_drop_note(uint32_t reason) { __atomic_store_n(&g_last_drop, reason, __ATOMIC_RELAXED); }

int net_sock_stats_get(int slot, net_sock_stats *out) {
  if (slot < 0 || slot >= NET_IF_SLOTS || !out) return -1;
  *out = net_sock_stats{};
  net::mbuf_figures m;
  net::mbuf_figures_get(&m);
  net::sock_figures s;
  net::sock_figures_get(&s);
  net_res_lock(NET_RES_NET, NET_WAIT_FOREVER);
  std::memcpy(out->udp, net::udp_mib[slot], sizeof out->udp);
  std::memcpy(out->tcp, net::tcp_mib[slot], sizeof out->tcp);
  net_res_unlock(NET_RES_NET);
  out->last_drop = __atomic_load_n(&g_last_drop, __ATOMIC_RELAXED);
  out->mbufs_in_use = m.in_use;
  out->mbuf_copies = m.copies;
  out->mbuf_clones = m.clones;
  out->mbuf_reserve = m.reserve;
  out->open_sockets = s.open_sockets;
  return 0;
}

}  // extern "C"
