/*
 * How link drivers meet the IP stack.
 *
 * The stack owns the six interface records (net_if.h). A link driver never
 * creates one; it is installed once, before boot, by the composition root
 * (image_compose) with net_link_drivers_set, and the stack's start-up calls
 * it:
 *   step 8   data_open()     open the modem data channel of slots 0-3;
 *   step 9   ecm_register()  register with the USB Ethernet function;
 *            ecm_mac(out)    the function's 6-byte MAC (set-up of slot 5).
 * mc_update, when given, hears each multicast group an interface adds or
 * finally removes (once per group, not per socket), for a hardware filter.
 * A missing driver, or a negative result, marks the interfaces concerned
 * down (ifOperStatus 2) and start-up goes on.
 *
 * Transmit: the interface's pkt_send is the driver's data_send (slots 0-3)
 * or ecm_send (slot 5). It is called on a stack task holding lock 4 and
 * must not block for long; it always consumes the packet (pk_free when it
 * is done or fails). A data-link packet is one buffer holding one IP
 * datagram with at least 12 bytes of headroom in front of data (room for
 * a 4-byte multiplexing header and an 8-byte marker); net_pkt_slot gives
 * the slot (0-3). Nothing is promised behind the datagram: senders size
 * their buffers to the byte, so a driver that pads makes its own room.
 * An ECM packet is one buffer holding a whole Ethernet
 * frame (14-byte header included).
 *
 * Receive: the driver calls net_link_receive (copying) or net_rx_enqueue
 * (a packet it built) from any task or DSR thread, never from an interrupt
 * handler. Data links hand one IP datagram without link header (the type
 * comes from the version nibble); slot 5 hands a whole Ethernet frame, which
 * the stack's receive pass parses (IPv4, ARP, IPv6 by EtherType); a frame
 * under 15 bytes (no byte behind the header) is dropped and counted.
 *
 * The receive queue's bound: packets are held only in packet buffers of the
 * stack's pools; when no buffer is free the received data is dropped and
 * counted (ifInDiscards of the slot, net_link_rx_drops). Nothing else
 * limits the queue, and nothing blocks.
 */
#ifndef NET_LINK_H
#define NET_LINK_H

#include <stdint.h>

#include "net_if.h"
#include "pkt_buf.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct net_link_driver {
  int (*data_open)(void);
  int (*data_send)(pkt_buf *p);
  int (*ecm_register)(void);
  void (*ecm_mac)(uint8_t out[6]);
  int (*ecm_send)(pkt_buf *p);
  /* Optional: the interface's group filter changed (net_if's mc_update). */
  void (*mc_update)(int slot, int family, const uint8_t *group, int joined);
} net_link_driver;

/* Installs the drivers (null fields: that link is absent). Before boot. */
void net_link_drivers_set(const net_link_driver *drivers);
/* The installed drivers, null before any were. */
const net_link_driver *net_link_drivers_get(void);

/* Copies a received datagram or frame into a packet buffer and queues it
 * for the stack: 0, or -1 when dropped (bad slot, empty, no buffer). */
int net_link_receive(int slot, const uint8_t *data, uint32_t length);
/* Queues a packet the driver built (p->net set, type set for data links):
 * consumes it; 0. */
int net_rx_enqueue(pkt_buf *p);
uint32_t net_link_rx_drops(void);

/* Slot of a packet's interface, -1 when none. */
int net_pkt_slot(const pkt_buf *p);

#ifdef __cplusplus
}
#endif

#endif
