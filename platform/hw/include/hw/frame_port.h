/*
 * Ethernet frame port: the host end of the USB Ethernet function until the
 * USB device stack and its host model exist. Its host side is a TAP device
 * (appsimage --ecm tap:IFNAME) or nothing.
 *
 * Registers (32-bit): the doorbell (write 1 when the transmit ring holds
 * frames), the present word (1 when the port has a host side), the
 * function's MAC address (bytes 0-3 little-endian in MAC_LO, 4-5 in
 * MAC_HI). In simulated shared memory, a transmit ring and a receive ring
 * in the layout of hw/pkt_ring.h, one whole Ethernet frame per record
 * (14-byte header, no frame check sequence). HW_FRAME_PORT_IRQ is raised
 * when frames arrive on the receive ring.
 *
 * The host thread sends the transmit ring's frames to the TAP and puts what
 * the TAP gives on the receive ring; a full ring drops the frame and counts
 * it. It is busy for virtual time while frames of the module wait and for
 * a short grace after each send, so a LAN host's answer comes in time.
 */
#ifndef HW_FRAME_PORT_H
#define HW_FRAME_PORT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HW_FRAME_PORT_IRQ 185u
#define HW_FRAME_PORT_REG_BASE 0x0B0E1000u
#define HW_FRAME_PORT_DOORBELL 0x00u
#define HW_FRAME_PORT_PRESENT 0x04u
#define HW_FRAME_PORT_MAC_LO 0x08u
#define HW_FRAME_PORT_MAC_HI 0x0Cu

#define HW_FRAME_PORT_PHYS_BASE 0x88C00000u
#define HW_FRAME_PORT_SLOTS 64u
#define HW_FRAME_PORT_SLOT_BYTES 2048u
#define HW_FRAME_PORT_TX_RING (HW_FRAME_PORT_PHYS_BASE + 0x0u)
#define HW_FRAME_PORT_RX_RING (HW_FRAME_PORT_PHYS_BASE + 0x21000u)
#define HW_FRAME_PORT_AREA_BYTES 0x42000u

/* Installs the registers and memory (idempotent; hw_board_init does it). */
void hw_frame_port_install(void);
/* Chooses and opens the host side: "tap:IFNAME" or "none" (the default).
 * 0, or -1 with the reason on stderr. Once, before boot. */
int hw_frame_port_configure_host(const char *spec);
/* Frames each way and drops, for the control socket and tests. */
typedef struct hw_frame_port_stats {
  uint64_t tx_frames, tx_drops, rx_frames, rx_drops;
} hw_frame_port_stats;
void hw_frame_port_get_stats(hw_frame_port_stats *out);
/* Registers "ecm" (stats) with the control socket. */
void hw_frame_port_register_control_commands(void);

#ifdef __cplusplus
}
#endif
#endif
