/*
 * Figures of the socket layer and its protocols for diagnostics: the UDP
 * and TCP counters of an interface slot, the last reason a datagram or
 * segment was dropped, the memory buffers and the open sockets.
 */
#ifndef NET_SOCK_STATS_H
#define NET_SOCK_STATS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Reasons of the last drop (net_sock_stats.last_drop); TCP adds its own
 * from 16 on. */
enum net_drop_reason {
  NET_DROP_NONE = 0,
  NET_DROP_UDP_MALFORMED = 1,
  NET_DROP_UDP_CHECKSUM = 2,
  NET_DROP_UDP_FILTERED = 3,
  NET_DROP_UDP_NO_PORT = 4,
  NET_DROP_SOCKET_FULL = 5,
  NET_DROP_TCP_FIRST = 16
};

typedef struct net_sock_stats {
  uint32_t udp[6];
  uint32_t tcp[16];
  uint32_t last_drop;
  uint32_t mbufs_in_use, mbuf_copies, mbuf_clones, mbuf_reserve;
  uint32_t open_sockets;
  uint32_t socket_queue_drops; /* datagrams dropped at a full receive queue, all sockets */
} net_sock_stats;

/* What a long run watches of the stack, read without its locks for a
 * host-side look (the control socket's "pools"): each word is whole, the
 * set may be a few packets apart. */
typedef struct net_pools_figures {
  uint32_t pools; /* pools built, at most 3 */
  struct {
    uint32_t size, count, free;
  } pool[3];
  uint32_t mbufs_in_use, mbuf_reserve;
  uint32_t open_sockets;
  uint32_t link_rx_drops;      /* received data that found no packet buffer */
  uint32_t socket_queue_drops; /* datagrams dropped at a full receive queue */
  uint32_t dns_proxy_drops;    /* queries the LAN's proxy refused or could not queue */
} net_pools_figures;
void net_pools_peek(net_pools_figures *out);

/* 0, or -1 for a slot outside 0..5. */
int net_sock_stats_get(int slot, net_sock_stats *out);
/* Records why a datagram or segment was dropped (the last one counts). */
void net_drop_note(uint32_t reason);

#ifdef __cplusplus
}
#endif
#endif
