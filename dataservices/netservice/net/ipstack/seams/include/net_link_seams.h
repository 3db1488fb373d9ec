/*
 * Temporary link drivers of the IP stack (net_link.h), installed by the
 * composition root with net_link_drivers_set(net_link_seam_drivers()):
 *
 *  - data links (slots 0-3): packets over the DMA multiplexer (rmnet_bam);
 *    their state and addresses come from the network manager's data calls.
 *    Frames put on the packet pipe's receive rings (hw/pkt_pipe.h; 4-byte
 *    multiplexing header: pad count, channel = slot + 1, padded length)
 *    still reach the stack.
 *  - the USB Ethernet interface (slot 5, "ecm5"): its frames travel
 *    through the USB stack's Ethernet adaptation layer (usb_ecm.cpp,
 *    ecm_register, ecm_send); they flow while the composition carries the
 *    standard Ethernet function and the host has enabled it. In the other
 *    compositions the registration fails and "ecm5" stays down.
 */
#ifndef NET_LINK_SEAMS_H
#define NET_LINK_SEAMS_H

#include <stdint.h>

#include "net_link.h"

#ifdef __cplusplus
extern "C" {
#endif

const net_link_driver *net_link_seam_drivers(void);

/* The packet pipe's receive rings of the data links (data_link_temporary.cpp). */
int data_link_rx_open(void);
/* Frames of the pipe's receive rings dropped (short, bad channel). */
uint32_t rmnet_rx_drops(void);

/* The USB Ethernet interface (usb_ecm.cpp): the module's 6-byte MAC
 * address, the registration and the send. */
void hsu_al_ecm_mac(uint8_t out[6]);
int ecm_register(void);
int ecm_send(pkt_buf *p);

#ifdef __cplusplus
}
#endif
#endif
