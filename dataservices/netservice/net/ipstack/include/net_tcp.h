/*
 * What the stack's TCP shows to diagnostics: its connections (state,
 * sequence variables, windows, congestion window, time-out, timers), its
 * stack-wide counters with their names and the last drop reason, and the
 * per-interface MIB-II TCP blocks. Every call copies under the stack's
 * network lock (4); none may be called with that lock held.
 */
#ifndef NET_TCP_H
#define NET_TCP_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct tcp_conn_info {
  uint32_t state; /* 0 CLOSED .. 10 TIME_WAIT */
  uint32_t laddr, faddr; /* network order */
  uint16_t lport, fport; /* host order */
  uint32_t snd_una, snd_nxt, snd_max, snd_wnd, snd_cwnd, snd_ssthresh;
  uint32_t rcv_nxt, rcv_wnd, rcv_adv;
  uint32_t rto_ms, srtt_ms, maxseg;
  uint32_t timers[6]; /* half-seconds left: rexmt, persist, keep, 2msl, linger, reass */
  uint32_t rto_left_ms;
  uint32_t rxt_count, persist_probes, dupacks, flags;
  uint32_t snd_cc, rcv_cc, reass_segments;
  uint8_t snd_scale, rcv_scale;
  uint8_t ip_version; /* 4 or 6: which pair of addresses holds the connection's */
  uint8_t laddr6[16], faddr6[16];
} tcp_conn_info;

/* Fills up to max entries; returns how many connections there are. */
int tcp_conn_list(tcp_conn_info *out, int max);
const char *tcp_state_name(uint32_t state);

/* Stack-wide counters: their number, one by index (0 past the end), its
 * name (null past the end), and the last drop reason of TCP input. */
int tcp_counter_count(void);
uint32_t tcp_counter_get(int index);
const char *tcp_counter_name(int index);
uint32_t tcp_last_drop_reason(void);

/* The MIB-II TCP block of an interface slot (16 words): 0, or -1. */
#define TCP_MIB_BLOCK_WORDS 16
int tcp_mib_get(int slot, uint32_t out[TCP_MIB_BLOCK_WORDS]);

#ifdef __cplusplus
}
#endif

#endif
