/*
 * nettest's socket commands (commands 40 to 59 and 82 to 84 of nettest.h's
 * subsystem).
 * They run on the nettest socket task ("nettest_sock") through the platform
 * socket API only; the diagnostic handler hands a command to the task and
 * waits for its answer (NETTEST_SOCK_WAIT_MS at most, then result -2 and
 * the command finishes on the task alone). The task also runs the data
 * jobs, all sockets non-blocking, over select.
 *
 * Requests and answers as in nettest.h (little-endian; addresses four
 * bytes in network order; ports u16 host value). Every answer starts with
 * i32 result (the call's own result) and i32 error (plix_errno of the
 * handle afterwards, -1 when it is gone).
 *
 *  40 open      u32 family, u32 type, u32 protocol      -> result = handle
 *  41 bind      i32 h, u8 addr[4], u16 port
 *  42 listen    i32 h, i32 backlog
 *  43 accept    i32 h, u32 wait_ms                      -> result = handle (-1 none
 *                                                          within wait_ms), u8 addr[4], u16 port
 *  44 connect   i32 h, u8 addr[4], u16 port, u32 wait_ms (0: as the socket is, blocking or not)
 *  45 opt       i32 h, u8 set, i32 level, i32 name, i32 value, i32 value2
 *                                                       -> i32 value, i32 value2
 *               (linger: {on, seconds}; time-outs: {seconds, microseconds})
 *  46 shutdown  i32 h, i32 how
 *  47 close     i32 h
 *  48 status    i32 h  -> u32 readable, u32 send queued, u32 job kind, u32 job state,
 *                         u64 job bytes, u8 sha256[32], i32 job error
 *               (sha256: of the bytes read, or for a source of the stream it made so far)
 *               (kinds 0 none, 1 source, 2 sink, 3 echo, 4 udp echo; state bits 1 running,
 *                2 done, 4 paused, 8 failed)
 *  49 source    i32 h, u64 bytes, u32 seed  (the stream below, then shutdown 1)
 *  50 sink      i32 h                       (reads to the end, hashing)
 *  51 echo      i32 h                       (sends back what it reads; at the end shutdown 1)
 *  52 pause     i32 h                       (stops reading)
 *  53 resume    i32 h
 *  54 udp_echo  u16 port                    -> result = handle of the echoing socket
 *  55 udp_send  i32 h (0: a new socket, closed after), u8 addr[4], u16 port, u32 size,
 *               u32 seed, u32 wait_ms       -> i32 received bytes (-1 none), u8 equal
 *               (address 0 with a socket h: sent to h's peer, either family)
 *  57 udp_echo6 u16 port                    -> result = handle of the echoing IPv6 socket
 *  82 bind6     i32 h, u8 addr[16], u16 port     (IPv6 forms of 41, 44 and 43; the
 *  83 connect6  i32 h, u8 addr[16], u16 port, u32 wait_ms     socket opened with family 3)
 *  84 accept6   i32 h, u32 wait_ms               -> result = handle, u8 addr[16], u16 port
 *  73 mcast     i32 h, u8 join (1 join, 0 leave), u8 family (2 IPv4: the group's
 *               first 4 bytes, 3 IPv6), u8 group[16], u32 interface (position + 1)
 *               (options 12/13 or 0x53/0x54 on the socket)
 *  56 counters  u8 slot -> u32 udp[6], u32 tcp[16], u32 last drop, u32 mbufs in use,
 *                          u32 mbuf copies, u32 mbuf clones, u32 mbuf reserve,
 *                          i32 pool free bytes, u32 open sockets
 *
 * The source stream: x = seed (1 when 0), 64 bits; for every 8 bytes
 * x ^= x << 13, x ^= x >> 7, x ^= x << 17 and the bytes of x little-endian
 * (a last step of fewer bytes takes the low ones). The same stream fills
 * udp_send's datagram.
 */
#ifndef NETTEST_SOCK_H
#define NETTEST_SOCK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define NETTEST_SOCK_FIRST 40u
#define NETTEST_SOCK_LAST 59u
#define NETTEST_SOCK6_FIRST 82u
#define NETTEST_SOCK6_LAST 84u
#define NETTEST_MCAST_CMD 73u
#define NETTEST_SOCK_WAIT_MS 15000u
#define NETTEST_SOCK_JOBS 8

enum nettest_sock_cmd {
  NETTEST_SOCK_OPEN = 40,
  NETTEST_SOCK_BIND = 41,
  NETTEST_SOCK_LISTEN = 42,
  NETTEST_SOCK_ACCEPT = 43,
  NETTEST_SOCK_CONNECT = 44,
  NETTEST_SOCK_OPT = 45,
  NETTEST_SOCK_SHUTDOWN = 46,
  NETTEST_SOCK_CLOSE = 47,
  NETTEST_SOCK_STATUS = 48,
  NETTEST_JOB_SOURCE = 49,
  NETTEST_JOB_SINK = 50,
  NETTEST_JOB_ECHO = 51,
  NETTEST_JOB_PAUSE = 52,
  NETTEST_JOB_RESUME = 53,
  NETTEST_UDP_ECHO = 54,
  NETTEST_UDP_SEND = 55,
  NETTEST_COUNTERS = 56,
  NETTEST_UDP_ECHO6 = 57,
  NETTEST_SOCK_BIND6 = 82,
  NETTEST_SOCK_CONNECT6 = 83,
  NETTEST_SOCK_ACCEPT6 = 84,
  NETTEST_MCAST = 73,
};

/* The diagnostic handler of commands 40..59, 73 and 82..84. */
void *nettest_sock_handler(void *req, uint16_t len);
/* Starts the socket task (once). */
int nettest_sock_start(void);

#ifdef __cplusplus
}
#endif
#endif
