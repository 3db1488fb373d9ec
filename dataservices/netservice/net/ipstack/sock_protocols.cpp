// The protocols behind the socket switch: each row here registers one
// (sock_proto_register), and ICMP and ICMPv6 errors are handed to the
// protocol of the datagram they quote.
#include <cstring>

#include "dns_proxy.h"
#include "ip6.h"
#include "net_link.h"
#include "ipstack_internal.h"
#include "net_sock_stats.h"
#include "net_raw.h"
#include "net_socket.h"
#include "net_udp.h"

namespace net {

namespace tcp {
// Fills the protocol switch at start-up and passes ICMP errors back through it, so that TCP and
// UDP learn of failed datagrams by way of their own ctlinput. sock_protocols_init has to run
// before the first socket is created, since so_create fails on a row without a usrreq. The C
// functions at the end gather drop, buffer and socket figures: net_pools_peek takes no lock
// itself, while net_sock_stats_get copies one interface slot's counters under the stack's lock.
void tcp_proto_register();
}
void nipd_register();

namespace {

// The row whose protocol carried the quoted datagram (IPv4 protocol or the
// IPv6 next header directly after the fixed header).
void error_to_row(int kind, int code, uint32_t mtu, uint8_t proto, const uint8_t *quoted, uint32_t length) {
  const protosw *pr = nullptr;
  if (proto == 6) pr = sock_proto_of_type(1);
  else if (proto == 17) pr = sock_proto_of_type(2);
  // An error quoting a protocol other than 6 or 17, or one whose row has no ctlinput, ends here.
  if (pr && pr->ops.ctlinput) pr->ops.ctlinput(kind, code, mtu, quoted, length);
}

void error4_to_protocol(int type, int code, const uint8_t *quoted, uint32_t length) {
  // Shorter than an IPv4 header without options; the protocol byte read below is at offset 9.
  if (length < 20) return;
  // Type 11 becomes CTL_TIMXCEED, for instance, while type 0 gives 0 and is not passed on.
  const int kind = type == 3 ? CTL_UNREACH : type == 11 ? CTL_TIMXCEED : type == 12 ? CTL_PARAMPROB : 0;
  if (kind) error_to_row(kind, code, 0, quoted[9], quoted, length);
}

void error6_to_protocol(uint8_t type, uint8_t code, uint32_t mtu, const uint8_t *quoted, uint32_t length) {
  if (length >= 40 && type >= CTL_UNREACH && type <= CTL_PARAMPROB)
    error_to_row(type, code, type == CTL_PKTTOOBIG ? mtu : 0, quoted[6], quoted, length);
}

}  // namespace

void sock_protocols_init() {
  tcp::tcp_proto_register();
  udp_register();
  ip6_upper_input_set(17, udp6_input);
  raw_register();
  nipd_register();
  icmp_unreach_hook_set(error4_to_protocol);
  ip6_error_hook_set(error6_to_protocol);
}

}  // namespace net

namespace {
uint32_t g_last_drop;
}  // namespace

extern "C" {

void net_drop_note(uint32_t reason) { __atomic_store_n(&g_last_drop, reason, __ATOMIC_RELAXED); }

void net_pools_peek(net_pools_figures *out) {
  if (!out) return;
  *out = net_pools_figures{};
  for (int i = 0; i < 3; ++i) {
    pk_pool_figures f{};
    // The first pool that cannot be read ends the loop, so pools counts the leading entries
    // filled: a failure at i = 2 leaves it at 2.
    if (pk_pool_figures_peek(i, &f) != 0) break;
    out->pool[i] = {f.size, f.count, f.free};
    out->pools = static_cast<uint32_t>(i + 1);
  }
  out->mbufs_in_use = net::mbuf_in_use_peek();
  out->mbuf_reserve = net::pk_mbuf_reserve();
  net::sock_figures s{};
  net::sock_figures_peek(&s);
  out->open_sockets = s.open_sockets;
  out->socket_queue_drops = s.dgram_queue_drops;
  out->link_rx_drops = net_link_rx_drops();
  out->dns_proxy_drops = dns_proxy_drops_peek();
}

int net_sock_stats_get(int slot, net_sock_stats *out) {
  if (slot < 0 || slot >= NET_IF_SLOTS || !out) return -1;
  *out = net_sock_stats{};
  net::mbuf_figures m;
  net::mbuf_figures_get(&m);
  net::sock_figures s;
  net::sock_figures_get(&s);
  // sock_figures_get has taken and released this lock already, so its figures can be slightly
  // older than the MIB rows copied here.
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
  out->socket_queue_drops = s.dgram_queue_drops;
  return 0;
}

}  // extern "C"
