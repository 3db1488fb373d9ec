/*
 * nettest: the firmware's network test service behind the diagnostic port.
 * A dispatch table of subsystem NETTEST_DIAG_SUBSYS_ID (subsystem command
 * 0x4B), live only when "/nv/item_files/test/nettest" holds "1" when the
 * service starts (start-up entry "nettest"); otherwise the subsystem is
 * unknown to the port. tools/diag/diag_tool.py speaks it ("nettest ...").
 *
 * Every request is {0x4B, NETTEST_DIAG_SUBSYS_ID, u16 command} followed by
 * the command's fields; every response echoes those four bytes and carries
 * a 32-bit result first (0 or the call's own result, -1 for a slot or index
 * that does not exist). Fields are little-endian; IPv4 addresses are four
 * bytes in network order (a.b.c.d as written). A request of the wrong
 * length is answered "bad length" (0x15), bad field values "bad parameters"
 * (0x14).
 *
 *   0 ping4       u8 addr[4], u32 size            -> i32 result, u32 elapsed_ms
 *   1 ping4_ext   u32 flags, u8 addr[4], u8 source[4], u32 size,
 *                 u32 timeout_ms (at most NETTEST_PING_TIMEOUT_MAX_MS), u32 ttl
 *                                                 -> i32 result, i32 type, i32 code,
 *                                                    char text[128], i32 ttl, u32 elapsed_ms
 *   2 filter_add  the 40-byte filter record (net_filter.h) -> i32 result
 *   3 filter_del  the same                        -> i32 result
 *   4 ip_mib      u8 slot                         -> i32 result, u32 words[21]
 *   5 icmp_mib    u8 slot                         -> i32 result, u32 words[26]
 *   6 arp                                         -> i32 0, u32 counters[6]
 *   7 pools                                       -> i32 free bytes of all pools, u32 pool count,
 *                                                    3 x (u32 size, count, free),
 *                                                    u32 errors[4], u32 link receive drops
 *   8 interface   u8 slot                         -> i32 result, char name[20], u32 type, admin,
 *                                                    oper, u8 addr[4], mask[4], gateway[4],
 *                                                    u32 mtu, flags, u8 mac[6], u32 in_ucast,
 *                                                    in_nucast, in_discards, in_unknown,
 *                                                    out_ucast, out_octets, in_octets,
 *                                                    u8 peer_mac[6] (the LAN host's MAC the
 *                                                    stack frames to on "ecm5"; zero elsewhere
 *                                                    and while unknown)
 *   9 route       u8 index (0..15)                -> i32 result, u8 dest[4], mask[4],
 *                                                    next_hop[4], u32 if_index, type, proto,
 *                                                    age, char if_name[20]
 *  10 mib_reset   u8 slot                         -> i32 result (both blocks of the slot cleared)
 *  40..59         the socket commands and data jobs of nettest_sock.h
 *  68..72         DNS client commands, the proxy's and DHCP server's figures, of nettest_dns.h
 *  75             the mobile access point's client requests, of nettest_ap.h
 *  80..84         the TCP connection list and counters, and the IPv6 bind,
 *                 connect and accept, of nettest_tcp.h
 *  96..99, 110..113 the secure-socket commands of nettest_tls.h
 *
 * IPv6 and NAT (nettest_ip6.cpp, commands 60 to 67, after the socket
 * commands' 40..59); addresses are their 16 bytes, names 20 bytes:
 *  60 ping6       u8 addr[16], u32 scope, u32 size, u32 timeout_ms (0: 1 s)
 *                                                 -> i32 result (ip6.h ping6), u32 hop_limit,
 *                                                    rtt_ms, u8 source[16], u32 elapsed_ms
 *  61 ip6_info    u8 slot                         -> i32 result, char name[20], u32 state, mtu,
 *                                                    u8 link_local[16], u32 flags,
 *                                                    2 x (u8 global[16], u32 flags),
 *                                                    u8 router[16], u32 hop_limit, u32 0
 *  62 ip6_prefix  u8 slot, u8 index               -> i32 result, u8 prefix[16], u32 length,
 *                                                    flags, valid_s, preferred_s (~0: infinite)
 *  63 ip6_route   u8 command (0 add, 1 delete, 2 list), char if_name[20], u8 prefix[16],
 *                 u32 length, u8 next_hop[16]     -> i32 result (0 or 1), u32 count,
 *                                                    count x 64-byte records (ip6.h)
 *  64 ip6_advertise char if_name[20], u8 prefix[16], u32 length, valid_s, preferred_s
 *                                                 -> i32 result (0 or 1)
 *  65 ip6_mib     u8 slot                         -> i32 result, u32 ip6[22], u32 icmp6[34]
 *
 * The NAT's table (nettest_ip6.cpp); the mobile access point sets the NAT
 * up, and nettest_ap.h asks it:
 *  67 nat         u8 what (2 entry; others are refused), u8 0, u8 0[4], u32 index
 *                                                 -> i32 result, u32 stats[8] (net_nat.h),
 *                                                    u8 proto, state, u8 private[4],
 *                                                    u16 private_port, u8 public[4],
 *                                                    u16 public_port, u8 remote[4],
 *                                                    u16 remote_port, u32 idle_s,
 *                                                    packets_out, packets_in
 *
 * Pings block the diagnostic task until their outcome is known, so the
 * time-out a request may ask for is bounded.
 */
#ifndef NETTEST_H
#define NETTEST_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define NETTEST_DIAG_SUBSYS_ID 75u
#define NETTEST_ENABLE_FILE "/nv/item_files/test/nettest"
#define NETTEST_PING_TIMEOUT_MAX_MS 10000u

enum nettest_cmd {
  NETTEST_PING4 = 0,
  NETTEST_PING4_EXT = 1,
  NETTEST_FILTER_ADD = 2,
  NETTEST_FILTER_DEL = 3,
  NETTEST_IP_MIB = 4,
  NETTEST_ICMP_MIB = 5,
  NETTEST_ARP = 6,
  NETTEST_POOLS = 7,
  NETTEST_INTERFACE = 8,
  NETTEST_ROUTE = 9,
  NETTEST_MIB_RESET = 10,
  NETTEST_CMD_COUNT,
  NETTEST_PING6 = 60,
  NETTEST_IP6_INFO = 61,
  NETTEST_IP6_PREFIX = 62,
  NETTEST_IP6_ROUTE = 63,
  NETTEST_IP6_ADVERTISE = 64,
  NETTEST_IP6_MIB = 65,
  NETTEST_NAT = 67
};

/* Start-up init function (entry "nettest"): registers the table when the
 * enable file says so. */
void nettest_init(void);
/* The IPv6 commands' own table (nettest_ip6.cpp), registered with the
 * service's. */
void nettest_ip6_register(void);
/* 1 when the table is registered. */
int nettest_is_live(void);

#ifdef __cplusplus
}
#endif
#endif
