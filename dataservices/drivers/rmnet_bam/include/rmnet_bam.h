/*
 * The rmnet link driver: the IP stack's data links rmnet_data0 to
 * rmnet_data3 (slots 0-3, channel numbers 1-4 of the multiplexing header)
 * over channel 0 of the data multiplexer.
 *
 * Transmit (rmnet_bam_send, the links' data_send): the packet is padded
 * to a multiple of 4 bytes, gets the 4-byte multiplexing header and the
 * 8-byte headroom marker in front and goes to the multiplexer. The driver
 * always consumes the packet: it is released (pk_free) once the pipe has
 * sent it, or at once when it cannot be prepared or written. A packet the
 * multiplexer refuses for want of a descriptor waits in its link's queue
 * (RMNET_BAM_TXQ_MAX packets, in order) until the multiplexer reports
 * transmit resume or the link comes up; a packet that finds the queue full
 * is dropped and counted.
 *
 * Receive: each IP packet of channel 0 goes, header and padding stripped,
 * to the receive hook with its slot, or to the IP stack's receive queue
 * (net_link_receive) while no hook is installed. The hook runs in the
 * multiplexer's receive context and must copy what it keeps. Packets are
 * copied to the diagnostic log 0x11EB in pieces of up to 256 bytes when
 * that log is on, both ways, through a copy in an item of the IP stack's
 * first data-path pool (net_data_pool(1)): with no item free, or a packet
 * larger than one, the packet is not logged and its direction's counter
 * (the pieces' identifier) stays.
 *
 * Locks: the driver's mutex guards the queues and counters; it is taken
 * before the multiplexer's locks and never held across the receive hook.
 */
#ifndef RMNET_BAM_H
#define RMNET_BAM_H

#include <stdint.h>

#include "pkt_buf.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RMNET_BAM_CHANNEL 0u
#define RMNET_BAM_LINKS 4u
#define RMNET_BAM_TXQ_MAX 32u
#define RMNET_BAM_HEADROOM 12u /* marker + multiplexing header */
#define RMNET_BAM_LOG_CODE 0x11EBu
#define RMNET_BAM_LOG_PIECE 256u

/* Opens multiplexer channel 0: 0, or the multiplexer's error. */
int rmnet_bam_open(void);
/* A link's send call: 0, the multiplexer's error, or -3 when the packet
 * could not be prepared (no headroom or tail room, no link slot). */
int rmnet_bam_send(pkt_buf *p);

typedef void (*rmnet_bam_rx_hook)(int slot, const uint8_t *packet, uint32_t length);
/* Null gives the receive path back to the IP stack. */
void rmnet_bam_set_rx_hook(rmnet_bam_rx_hook hook);

/* The stack's link drivers for slots 0-3 (net_link_drivers_set). */
struct net_link_driver;
const struct net_link_driver *rmnet_bam_link_driver(void);

typedef struct rmnet_bam_stats {
  uint32_t tx_packets;  /* accepted by the multiplexer */
  uint32_t tx_queued;   /* refused once and queued */
  uint32_t tx_dropped;  /* queue full, or not prepared or written */
  uint32_t tx_resumes;  /* transmit-resume events */
  uint32_t rx_packets;
  uint32_t rx_dropped;  /* short, bad channel number or length, refused by the stack */
  uint32_t queued_now;  /* waiting in the queues */
} rmnet_bam_stats;
void rmnet_bam_stats_get(rmnet_bam_stats *out);

#ifdef __cplusplus
}
#endif
#endif
