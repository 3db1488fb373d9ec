/*
 * IPv6 of the IP stack: the entry points transports (UDP, TCP, raw), ICMPv6
 * and the socket layer use, the interface address records and the route
 * table command.
 *
 * Every call here runs under resource lock 4 (net_port.h), as the rest of
 * the network state: callers that do not hold it take it first. Records
 * returned (ip6_addr_rec) belong to the stack; they stay valid while lock 4
 * is held and may go when the interface's IPv6 is torn down or an
 * autoconfigured address expires, so a caller copies what it keeps.
 *
 * Ownership: ip6_output and ip6_send always consume the packet, whatever
 * the result.
 *
 * Decisions:
 *  - A solicited router advertisement (router mode, in answer to a router
 *    solicitation) goes at once, within the 0.5 s RFC 4861 6.2.6 allows,
 *    not after the 1,200 to 9,600 s the stack's old delay formula gave;
 *    only when the previous advertisement is less than 3 s old
 *    (MIN_DELAY_BETWEEN_RAS) does it wait until those 3 s are over.
 *  - The periodic router-mode sender follows RFC 4861 6.2.4. The
 *    advertisement record's first values read as: initial interval 16 s
 *    and initial count 3, link MTU 1280, reachable time 30,000 ms,
 *    retransmission time 1,000 ms, current hop limit 255, router lifetime
 *    64,800 s (capped to 9,000 s, the protocol's maximum). Advertisements
 *    go only on interfaces that advertise (record flag 0x20) with at least
 *    one advertised prefix.
 *  - The route and prefix commands' "standard output" lines are debug
 *    messages.
 *  - Router advertisements arriving on the LAN interface are ignored (a LAN
 *    host must not become the module's default router); an MTU option below
 *    1280 or above the link MTU is ignored (RFC 4861 6.3.4).
 *  - Packet-too-big is taken only when the quoted source is one of this
 *    host's addresses; an MTU below 1280 gives 1280 without forcing
 *    fragment headers on every datagram (RFC 8021).
 *  - The neighbour cache (32 entries), prefix list (8 per interface) and
 *    default-router list (the neighbour cache's router entries) are
 *    bounded; 3 packets wait per unresolved neighbour, the oldest dropped.
 */
#ifndef IPSTACK_IP6_H
#define IPSTACK_IP6_H

#include <stdint.h>

#include "net_if.h"
#include "pkt_buf.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- address records ---- */

/* Flag values of an address record. */
#define IP6_ADDR_USABLE 0x01u
#define IP6_ADDR_DUPLICATE 0x02u
#define IP6_ADDR_TENTATIVE 0x08u
#define IP6_ADDR_STATIC 0x20u
#define IP6_ADDR_AUTOCONF 0x40u

/* Address kinds of ip6_if_addr_add. */
#define IP6_KIND_LINK_LOCAL 0
#define IP6_KIND_GLOBAL1 1
#define IP6_KIND_GLOBAL2 2
#define IP6_KIND_NO_SLOT 3
#define IP6_KIND_ROUTER 4

/* Lifetime words of -1 (all ones) are infinite; times are stack units
 * (net_port.h: 19,200 per second). */
typedef struct ip6_addr_rec {
  uint8_t addr[16];
  uint32_t prefix_len; /* 64 unless set */
  net_if *net;         /* owning interface */
  uint32_t flags;      /* IP6_ADDR_* */
  uint32_t created;
  uint32_t preferred_expiry;
  uint32_t valid_expiry;
  uint32_t dad_received; /* duplicate-detection solicitations received */
  uint32_t dad_allowed;  /* and allowed before a conflict */
} ip6_addr_rec;

/* The address record of this host equal to `address` on `net`, or on any
 * interface when `net` is null; null when there is none. */
const ip6_addr_rec *ip6_local_addr(const uint8_t address[16], const net_if *net);

/* Source address for `dest` (RFC 6724 rules over the interface's
 * link-local and two global addresses). `net` null: the interface comes
 * from the destination (none for a link-local destination). Null when no
 * interface or no candidate address. */
const ip6_addr_rec *ip6_src_select(const uint8_t dest[16], const net_if *net);

/* The first interface of the interface list with IPv6 on and usable
 * (capable and up); null when there is none. */
net_if *ip6_first_if(void);

/* ---- output ---- */

/* Flags of ip6_output. */
#define IP6_OUT_VERSION 1u  /* version 6, traffic class and flow label 0 */
#define IP6_OUT_PAYLEN 2u   /* payload length = packet length - 40 */
#define IP6_OUT_HOPLIMIT 4u /* hop limit from the options or the default */
#define IP6_OUT_ROUTE 8u    /* route through the route table (router mode) */

/* Sending options a socket hands along with a datagram. */
typedef struct ip6_out_opts {
  uint32_t scope;       /* link-local destinations: 0 the first interface, 1..6 slot n-1 */
  int32_t hop_limit;    /* unicast: used when positive */
  net_if *mc_if;        /* multicast interface, or null */
  int32_t mc_hop_limit; /* multicast hop limit, -1 for the default 1 */
  uint8_t mc_loop;      /* multicast copies looped back to this host */
} ip6_out_opts;

/* The packet begins with a 40-byte IPv6 header (addresses and next header
 * filled in); p->net may name the outgoing interface. Results: 0 sent (or
 * queued for neighbour resolution), -30 no header, -11 no interface can be
 * chosen, -33 no route or the interface is down, -21 no buffer. */
int ip6_output(pkt_buf *p, uint32_t flags);
int ip6_output_opts(pkt_buf *p, uint32_t flags, const ip6_out_opts *opts);

/* Hands a complete datagram to its interface (p->net) for `next_hop`
 * (null: the destination). 0 sent, -30 no header or interface, -33 the
 * interface is down, -11 no send operation. */
int ip6_send(pkt_buf *p, const uint8_t next_hop[16]);

/* The stack-wide default hop limit (255 until a router advertisement
 * gives another). */
uint8_t ip6_default_hop_limit(void);

/* ---- input ---- */

/* Every IPv6 datagram the receive path dispatches: 0 consumed or dropped
 * quietly, -10 no taker or an ICMPv6 error returned, -32 header error,
 * -33 not for this host, or the result of the protocol. Always consumes.
 * Runs under lock 4. */
int ip6_rcv(pkt_buf *p);

/* Upper-layer takers the socket layer installs (null: none): they own the
 * packet, whose data begins at the IPv6 header; `payload_at` is the offset
 * of the transport header. Return -10 when nobody takes it (the packet is
 * still theirs to free). */
typedef int (*ip6_upper_input)(pkt_buf *p, uint32_t payload_at);
void ip6_upper_input_set(uint8_t next_header, ip6_upper_input input);

/* The transports' ear for ICMPv6 errors (null: none): type 1 destination
 * unreachable, 2 packet too big, 3 time exceeded or 4 parameter problem,
 * its code, the path MTU a packet too big reports (raised to 1280; 0 for
 * the others), and the datagram it quotes
 * from its IPv6 header on, `length` bytes of it. Runs under lock 4. */
typedef void (*ip6_error_hook)(uint8_t type, uint8_t code, uint32_t mtu, const uint8_t *quoted, uint32_t length);
void ip6_error_hook_set(ip6_error_hook hook);

/* The LAN bridge of tethered IPv6: LAN to WAN follows the USB Ethernet
 * link, WAN to LAN the access point's IPv6; WAN to LAN needs both. */
void ip6_bridge_set(int lan_to_wan, int wan_to_lan);
/* The LAN-to-WAN switch alone (the USB Ethernet link's state). */
void ip6_bridge_lan_set(int lan_to_wan);
/* Forgets the LAN host's learned IPv6 addresses and the network prefix
 * (all unspecified, the rotating index 0). Lock 4 held. */
void ip6_lan_clear(void);

/* Multicast groups of an interface, counted: the first join and the
 * last leave change what the interface accepts. 0, or -1 for a group that
 * is not multicast, no IPv6 on the interface, a full table (16 groups) or
 * a leave of a group not joined. */
int in6_join_group(const uint8_t group[16], net_if *net);
int in6_leave_group(const uint8_t group[16], net_if *net);

/* ---- interface set-up ---- */

/* Runs the IPv6 start-up of every IPv6-capable interface (stack start-up). */
int ip6_startup(void);
/* IPv6 set-up of one interface; -20 when a group cannot be joined, -1 when
 * an address cannot be made. */
int ip6_if_start(net_if *net);
/* Adds an address record of `kind` (IP6_KIND_*); kind 0 without an address
 * (or ::) forms the link-local address. Null on refusal. */
ip6_addr_rec *ip6_if_addr_add(net_if *net, int kind, const uint8_t address[16]);
/* Frees the interface's address records, neighbour and prefix entries. */
void ip6_if_teardown(net_if *net);

/* ---- routes and prefixes ---- */

/* Command 0 add, 1 delete, 2 list; 0 success, 1 failure. The list fills
 * `result` with a count word followed by 64-byte records (prefix, length,
 * next hop, two words, interface name of 20 bytes); `result` holds 4 +
 * 50 x 64 bytes. */
#define IP6_ROUTE_RESULT_BYTES (4u + 50u * 64u)
int ip6_route_command(const char *if_name, int command, const uint8_t prefix[16],
                      uint32_t prefix_len, const uint8_t next_hop[16], uint8_t *result);
/* Advertises a prefix in router mode: 0 added, 1 refused. */
int ip6_prefix_command(const char *if_name, const uint8_t prefix[16], uint32_t prefix_len,
                       uint32_t valid_s, uint32_t preferred_s);

/* Withdraws the network's prefix from the LAN host: a router
 * advertisement with router lifetime 0 and the prefix valid 2 s. */
int ip6_lan_send_ra(void);
/* A router solicitation on the named interface (while it still wants
 * one): the access point asks the WAN's router once its IPv6 call is up.
 * 0, or -1 without such an interface. Takes lock 4. */
int ip6_send_router_solicitation(const char *if_name);

/* ---- ping ---- */

#define PING6_INVALID (-20021)
/* Largest payload: 65,535 - 8 (ICMPv6). */
#define PING6_MAX_SIZE 65527u
typedef struct ping6_outcome {
  uint32_t hop_limit; /* of the reply */
  uint32_t rtt_ms;
  uint8_t source[16]; /* the address the request went from */
} ping6_outcome;
/* One echo request; blocks until the reply or time-out_ms (0: 1,000).
 * `scope` names the interface of a link-local destination (0 the first,
 * n slot n-1). 0 reply, 1 time-out, -1 not sent (no source address, no
 * route, another ping in flight), -20021 invalid. */
int ping6(const uint8_t address[16], uint32_t scope, uint32_t size, uint32_t timeout_ms, ping6_outcome *out);

/* ---- listings for diagnostics ---- */

/* The interface's IPv6 counters (ip6_mib_word of ipstack.h) and its
 * ICMPv6 counters (the ipv6IfIcmpTable order of RFC 2466): 0, or -1 for a
 * slot outside 0..5. */
#define IP6_MIB_WORDS 22
#define IP6_ICMP_MIB_WORDS 34
int ip6_mib_get(int slot, uint32_t out[IP6_MIB_WORDS]);
int icmp6_mib_get(int slot, uint32_t out[IP6_ICMP_MIB_WORDS]);


typedef struct ip6_if_info {
  char name[20];
  uint32_t state; /* 0 off, 1 on, 2 down */
  uint32_t mtu;
  uint8_t link_local[16];
  uint32_t ll_flags;
  uint8_t global[2][16];
  uint32_t global_flags[2];
  uint8_t router[16]; /* all zero: no default router */
  uint8_t hop_limit;
} ip6_if_info;
/* 0 with the slot's IPv6 state, -1 when the slot is empty. */
int ip6_if_info_get(int slot, ip6_if_info *out);

typedef struct ip6_prefix_info {
  uint8_t prefix[16];
  uint32_t prefix_len;
  uint32_t flags;
  uint32_t valid_left_s, preferred_left_s; /* 0xFFFFFFFF: infinite */
} ip6_prefix_info;
/* Prefix-list entry `index` of the slot: 0, or -1 past the end. */
int ip6_prefix_info_get(int slot, int index, ip6_prefix_info *out);

#ifdef __cplusplus
}
#endif

#endif
