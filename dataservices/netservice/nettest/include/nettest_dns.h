/*
 * nettest's name commands (nettest_dns.cpp, a table of its own in the
 * subsystem of nettest.h): the DNS client's platform calls, resolution and
 * the figures of the LAN's DNS proxy and DHCP server (the mobile access
 * point configures both). Names are zero-padded text fields; results are the
 * calls' own (dns.h, dns_proxy.h).
 *
 *  68 dns_ctl     u8 what, u8 pad[3], u32 value, char if_name[20], char text[64]
 *                   what 0 start, 1 stop, 2 add server text at slot value
 *                   (0xFFFF the first free one), 3 delete the server at slot
 *                   value, 4 set the time-out to value ms, 5 read
 *                                                 -> i32 result, u32 started, u32 timeout_ms,
 *                                                    u32 stats[6] (dns_client_stats),
 *                                                    4 x (u16 family, u16 0, u8 addr[16])
 *                                                    (the servers of if_name)
 *  69 dns_resolve u32 type (1 A, 28 AAAA), char if_name[20], char name[256]
 *                                                 -> i32 result (plix_Net_DNSc_Reshost's, 1
 *                                                    when still pending after
 *                                                    NETTEST_DNS_WAIT_MAX_MS), u32 elapsed_ms,
 *                                                    u16 family, u16 0, u8 addr[16]
 *  70 dns_proxy   u8 what (2 read; others are refused), u8 0, u8 pad[2], char 0[64]
 *                                                 -> i32 result, u32 a_on, u32 aaaa_on,
 *                                                    u32 stats[5] (dns_proxy_stats),
 *                                                    5 x (u8 name[64], u8 addr[4])
 *                                                    (the local host table, free: zeros)
 *  71 dhcp        u8 what (2 read; others are refused), u8 0, u8 pad[2], u8 0[20]
 *                                                 -> i32 result, u32 enabled,
 *                                                    u32 stats[7] (dhcp_server.h),
 *                                                    10 x (u8 addr[4], u8 chaddr[6], u8 state,
 *                                                    u8 0, u32 left_s)
 *  72 dns_series  u32 type, u32 count, u32 first, char if_name[20], char suffix[64]
 *                   resolves "n<first>.<suffix>" .. "n<first+count-1>.<suffix>"
 *                   one after the other (the benchmark's load)
 *                                                 -> i32 failures, u32 answered,
 *                                                    u32 elapsed_us
 *  74 if_api      u8 op, u8 kind, u8 pad[2], char if_name[20], u8 a[4], u8 b[4], u8 c[4]
 *                   (net_if_api.h; addresses in network order)
 *                   op 0 IPv4 read, 1 IPv4 write {a address, b mask, c gateway}
 *                                                 -> i32 result, u8 address[4], mask[4], gateway[4]
 *                   op 2 route add, 3 route delete {a destination, b mask, c gateway},
 *                   4 route list                  -> i32 result, the route list record
 *                                                    (u32 count, 16 x 44 bytes)
 *                   op 5 counters of `kind` (1..6), 6 the same after a reset
 *                                                 -> i32 result (the block's bytes or -1),
 *                                                    u32 words[34]
 *                   op 7 interface number         -> i32 result, i32 number
 */
#ifndef NETTEST_DNS_H
#define NETTEST_DNS_H

#ifdef __cplusplus
extern "C" {
#endif

/* A resolution blocks the diagnostic task at most this long. */
#define NETTEST_DNS_WAIT_MAX_MS 15000u

enum nettest_dns_cmd { NETTEST_DNS_CTL = 68, NETTEST_DNS_RESOLVE = 69, NETTEST_DNS_PROXY = 70, NETTEST_DHCP = 71, NETTEST_DNS_SERIES = 72, NETTEST_IF_API = 74 };

void nettest_dns_register(void);

#ifdef __cplusplus
}
#endif
#endif
