/*
 * Temporary link drivers of the IP stack (net_link.h), installed by the
 * composition root with net_link_drivers_set(net_link_seam_drivers()):
 *
 *  - data links (slots 0-3): packets over the DMA multiplexer (rmnet_bam);
 *    their state and addresses come from the network manager's data calls.
 *    Frames put on the packet pipe's receive rings (hw/pkt_pipe.h; 4-byte
 *    multiplexing header: pad count, channel = slot + 1, padded length)
 *    still reach the stack.
 *  - the USB Ethernet function (slot 5, "ecm5"): the least of the function
 *    the stack needs (hsu_al_ecm_usb_iKorbel_cb_reg), over the Ethernet
 *    frame port of hw/frame_port.h, and the stack's side of it
 *    (ecm_register, ecm_send). Without a host side on the frame port the
 *    registration fails and the stack marks "ecm5" down. Replaced by the
 *    USB device stack.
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

/* The USB Ethernet function (usb_ecm_temporary.cpp). The receive callback
 * gets a whole frame the function owns until it is handed back through the
 * release entry; the transmit entry takes (frame data, packet, length) and
 * calls the transmit-done callback with the packet once the frame is sent
 * (non-zero result: not taken, the packet stays the caller's). */
typedef void (*hsu_ecm_rx_cb)(uint8_t *frame, uint32_t length);
typedef void (*hsu_ecm_release_fn)(uint8_t *frame);
typedef int (*hsu_ecm_transmit_fn)(uint8_t *data, void *packet, uint32_t length);
typedef void (*hsu_ecm_tx_done_cb)(void *packet);
/* Non-zero on success. */
int hsu_al_ecm_usb_iKorbel_cb_reg(hsu_ecm_rx_cb rx, hsu_ecm_release_fn *release_out,
                                  hsu_ecm_transmit_fn *transmit_out, hsu_ecm_tx_done_cb tx_done);
/* The function's 6-byte MAC address. */
void hsu_al_ecm_mac(uint8_t out[6]);
int ecm_register(void);
int ecm_send(pkt_buf *p);

#ifdef __cplusplus
}
#endif
#endif
