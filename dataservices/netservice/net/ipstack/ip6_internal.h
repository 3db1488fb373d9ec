// What the IPv6 files of the stack share: the per-interface IPv6 state, the
// neighbour cache, the prefix list, multicast groups and the calls between
// input, output, ICMPv6 and neighbour discovery.
//
// Everything here is network state under lock 4 (net_port.h). The IPv6
// state of an interface lives in a table beside the interface records,
// one row per slot, made at IPv6 start-up and never freed; address
// records are heap blocks owned by their row and freed by teardown or
// expiry. Neighbour entries own the packets queued on them.
#ifndef IPSTACK_IP6_INTERNAL_H
#define IPSTACK_IP6_INTERNAL_H

#include "ip6.h"
#include "ipstack_internal.h"
#include "net_link.h"

namespace net {

constexpr uint32_t kIp6Hdr = 40;
constexpr uint32_t kIp6MinMtu = 1280;
constexpr uint32_t kInfinite = 0xFFFFFFFFu;
// Lifetimes from this many seconds on are infinite: their stack units would
// no longer fit 32 bits.
constexpr uint32_t kInfiniteLifetimeS = 223696;
constexpr int kPrefixesPerIf = 8;
constexpr int kGroupsPerIf = 32;  // the stack's own groups and a socket's twenty

inline bool ip6_is_mcast(const uint8_t *a) { return a[0] == 0xFF; }
inline bool ip6_is_ll(const uint8_t *a) { return a[0] == 0xFE && (a[1] & 0xC0) == 0x80; }
inline bool ip6_is_unspec(const uint8_t *a) {
  static const uint8_t z[16] = {};
  return std::memcmp(a, z, 16) == 0;
}
inline bool ip6_is_loopback(const uint8_t *a) {
  static const uint8_t l[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(a, l, 16) == 0;
}
// Global (2000::/3) or unique-local (fc00::/7).
inline bool ip6_is_global(const uint8_t *a) { return (a[0] >= 0x20 && a[0] <= 0x3F) || a[0] == 0xFC || a[0] == 0xFD; }
inline bool ip6_eq(const uint8_t *a, const uint8_t *b) { return std::memcmp(a, b, 16) == 0; }
uint32_t rd32be(const uint8_t *p);
inline void wr32be(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
bool ip6_prefix_match(const uint8_t *a, const uint8_t *b, uint32_t bits);
// Address text for debug messages (one of four rotating buffers).
const char *ip6_text(const uint8_t *a);
uint32_t s_to_units(uint32_t seconds);  // infinite from kInfiniteLifetimeS on
inline bool expired(uint32_t expiry, uint32_t now) {
  return expiry != kInfinite && static_cast<int32_t>(expiry - now) <= 0;
}

extern const uint8_t kAllNodes[16];    // ff02::1
extern const uint8_t kAllRouters[16];  // ff02::2

struct nd_prefix {
  bool used;
  uint8_t prefix[16];
  uint32_t len;
  uint32_t flags;  // option flags; value 8 on-link here
  uint32_t pmtu;
  uint32_t valid_expiry, preferred_expiry;
};
constexpr uint32_t kPrefixOnLink = 8;

struct Group {
  uint8_t addr[16];
  uint32_t refs;  // 0: free
};

// IPv6 state of one interface (one per slot).
struct If6 {
  net_if *net;
  uint8_t state;  // 0 off, 1 on, 2 administratively down
  ip6_addr_rec *ll, *global[2], *router;
  uint8_t perms;  // 1 global prefixes, 2 unique-local prefixes
  uint8_t managed, other;
  uint8_t dad_transmits;
  uint32_t addr_changes;
  uint32_t reachable;      // randomised reachable time, stack units
  uint32_t reachable_at;   // when it was computed
  uint32_t retrans;        // neighbour retransmission interval, stack units
  bool rs_wanted;
  uint8_t rs_sent;
  uint32_t rs_next;
  uint32_t dad_next;       // next duplicate-detection step, 0: none
  bool dad_on_first_frame; // detection starts when the link first carries IPv6
  bool has_router;
  nd_prefix prefixes[kPrefixesPerIf];
  Group groups[kGroupsPerIf];
};

If6 *if6_of(const net_if *net);  // null for none or an interface without a row
If6 *if6_at(int slot);
extern uint8_t ip6_router_mode;
extern uint8_t ip6_forwarding;  // 1 forwarding, 2 not
extern uint8_t ip6_hop_limit;   // stack-wide default
extern uint32_t ip6_path_mtu;

// ---- addresses (ip6_addr.cpp) ----
// The interface identifier used to form addresses: EUI-64 of the link
// address, or the one the network gave a link without link address.
bool ip6_iid(const net_if *net, uint8_t out[8]);
// Stateless autoconfiguration from a prefix option.
void ip6_autoconf(net_if *net, const uint8_t prefix[16], uint32_t len, uint32_t valid_s, uint32_t preferred_s);
// Frees autoconfigured addresses formed from the prefix; true when any went.
bool ip6_addr_drop_prefix(If6 &s, const uint8_t prefix[16], uint32_t len);
void ip6_addr_duplicate(If6 &s, ip6_addr_rec *rec);
ip6_addr_rec *ip6_tentative(const uint8_t a[16], const net_if *net);
// Called by the interface table when the network configures or removes
// IPv6 of a link.
void ip6_if_configured(net_if *net);
uint32_t ip6_reachable_time(uint32_t ms);

// ---- multicast groups (ip6_mcast.cpp) ----
bool in6_join(net_if *net, const uint8_t group[16]);
void in6_leave(net_if *net, const uint8_t group[16]);
bool in6_joined(const net_if *net, const uint8_t group[16]);
void solicited_node(const uint8_t a[16], uint8_t out[16]);

// ---- input (ip6_input.cpp) ----
void ip6_count(const net_if *n, int word);
int ip6_lan_send(pkt_buf *p);

// ---- output (ip6_output.cpp) ----
constexpr uint32_t kMarkMcast = 0x100u;  // proto_word3: frame to 33:33:...
constexpr uint32_t kMarkBcast = 0x200u;
bool ip6_on_link(const uint8_t dst[16], const net_if *net, const nd_prefix **out);
net_if *ip6_if_for_dest(const uint8_t dst[16], net_if *net);
// The router IPv6 output takes today towards `dst` when it leaves through
// `net`: the next hop of the first matching route when that route is on
// `net` (none for an on-link route), else the interface's default router.
const uint8_t *ip6_route_first_hop(const uint8_t dst[16], const net_if *net);
void ip6_routes_reset();
// Forwarding: the route for a datagram from `in`; dropped (-33) when it
// would leave where it came from, packet-too-big above the MTU.
int ip6_forward_send(pkt_buf *p, net_if *in);
// Transport checksum of a TCP or UDP datagram recomputed after an address
// rewrite (no extension headers in between).
void ip6_transport_resum(pkt_buf *p);

// ---- ICMPv6 (icmp6.cpp) ----
extern uint8_t icmp6_err_enable;
int icmp6_input(pkt_buf *p, uint32_t at);
// p: room for the IPv6 header (40 bytes) then the message.
int icmp6_output(pkt_buf *p, const uint8_t src[16], const uint8_t dst[16], uint32_t flags);
void icmp6_send_error(const pkt_buf *p, uint8_t type, uint8_t code, uint32_t param);
// A new packet with room for link and IPv6 headers and `len` bytes of
// message after them; data starts at the IPv6 header.
pkt_buf *icmp6_alloc(uint32_t len);
// 40 bytes in front of the packet's data for an IPv6 header, in its first
// buffer's headroom or a new leading buffer; null (the packet freed) when
// no buffer is free.
pkt_buf *ip6_push_header(pkt_buf *p);
enum icmp6_mib_word {
  icmp6InMsgs, icmp6InErrors, icmp6InDestUnreachs, icmp6InAdminProhibs, icmp6InTimeExcds,
  icmp6InParmProblems, icmp6InPktTooBigs, icmp6InEchos, icmp6InEchoReplies, icmp6InRouterSolicits,
  icmp6InRouterAdverts, icmp6InNeighborSolicits, icmp6InNeighborAdverts, icmp6InRedirects,
  icmp6InGroupMembQueries, icmp6InGroupMembResponses, icmp6InGroupMembReductions, icmp6OutMsgs,
  icmp6OutErrors, icmp6OutDestUnreachs, icmp6OutAdminProhibs, icmp6OutTimeExcds, icmp6OutParmProblems,
  icmp6OutPktTooBigs, icmp6OutEchos, icmp6OutEchoReplies, icmp6OutRouterSolicits, icmp6OutRouterAdverts,
  icmp6OutNeighborSolicits, icmp6OutNeighborAdverts, icmp6OutRedirects, icmp6OutGroupMembQueries,
  icmp6OutGroupMembResponses, icmp6OutGroupMembReductions, ICMP6_MIB_WORDS
};
static_assert(ICMP6_MIB_WORDS == IP6_ICMP_MIB_WORDS);
extern uint32_t icmp6_mib[NET_IF_SLOTS][ICMP6_MIB_WORDS];
void icmp6_count(const net_if *n, int word);
int ping6_reply_input(pkt_buf *p, uint32_t at);

// ---- neighbour discovery (nd6.cpp) ----
int nd_input(pkt_buf *p, uint32_t at);
void nd_timer();
// Stack units until the periodic pass has work again; 0 when none.
uint32_t nd_next_units();
void nd_wake();
// Sends an IPv6 datagram on an Ethernet or loopback interface through
// neighbour resolution; consumes the packet.
int nd_resolve_send(pkt_buf *p, const uint8_t next_hop[16]);
void nd_touch(const uint8_t addr[16], const net_if *net);
bool nd_has_entry(const uint8_t addr[16], const net_if *net);
void nd_routing_header_source(const uint8_t src[16], net_if *net, bool *ok);
void nd_if_teardown(net_if *net);
void nd_send_router_solicitation(net_if *net);
void nd_send_solicitation(net_if *net, const uint8_t target[16], const uint8_t *dst, bool dad);
void nd_dad_start(If6 &s);
const uint8_t *nd_default_router(const net_if *net);
void nd_reset();
// Neighbour-discovery options written at `at`; each returns the end.
uint8_t *nd_opt_lladdr(uint8_t *at, uint8_t type, const uint8_t mac[6]);
uint8_t *nd_opt_mtu(uint8_t *at, uint32_t mtu);
uint8_t *nd_opt_prefix(uint8_t *at, const uint8_t *prefix, uint32_t prefix_bytes, uint8_t len, uint8_t flags,
                       uint32_t valid_s, uint32_t preferred_s);
struct NdStats {
  uint32_t entries, queued_drops;
};
NdStats nd_stats();

// ---- router mode (ip6_ra.cpp) ----
void ra_startup(If6 &s);
void ra_solicited(net_if *net);
void ra_timer();
uint32_t ra_next_units();  // 0: no advertisement scheduled
bool ra_on_link(const uint8_t dst[16], const net_if **net_out, uint32_t *pmtu);
extern uint8_t ip6_net_prefix[8];  // the last prefix a network advertisement gave

// ---- extension header helpers (ip6_input.cpp) ----
int ip6_options(pkt_buf *p, uint8_t nh, uint32_t at, bool dst_mcast, bool *router_alert);

}  // namespace net

#endif
