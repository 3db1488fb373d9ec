/*
 * nettest's TCP commands (80 and 81 of nettest.h's subsystem), answered on
 * the diagnostic task from the stack's TCP figures (net_tcp.h).
 *
 *  80 tcp_conns              -> i32 connections, u32 entries, then per entry:
 *       u32 state, u8 laddr[4], u16 lport, u8 faddr[4], u16 fport,
 *       u32 snd_una, snd_nxt, snd_max, snd_wnd, snd_cwnd, snd_ssthresh,
 *       u32 rcv_nxt, rcv_wnd, rcv_adv, rto_ms, srtt_ms, maxseg,
 *       u32 timers[6] (half-seconds: rexmt, persist, keep, 2msl, linger, reass),
 *       u32 rto_left_ms, rxt_count, persist_probes, dupacks, flags,
 *       u32 snd_cc, rcv_cc, reass_segments, u8 snd_scale, rcv_scale,
 *       u8 ip_version (4 or 6), u8 laddr6[16], u8 faddr6[16]
 *     (an IPv6 connection's addresses are laddr6/faddr6; laddr/faddr are IPv4's)
 *     (at most NETTEST_TCP_CONNS entries)
 *  81 tcp_counters           -> i32 count, u32 last drop reason, u32 values[count],
 *       then the counters' names, each ended by a zero byte
 */
#ifndef NETTEST_TCP_H
#define NETTEST_TCP_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define NETTEST_TCP_CONNS_CMD 80u
#define NETTEST_TCP_COUNTERS_CMD 81u
#define NETTEST_TCP_CONNS 32

void *nettest_tcp_handler(void *req, uint16_t len);

#ifdef __cplusplus
}
#endif
#endif
