/*
 * Packet pipe: the data links' shared memory with the modem, until the
 * DMA multiplexer path carries them. Each of the four links has, in
 * simulated shared memory,
 *   - a status block the modem writes: link state and address plan, and a
 *     generation word bumped at every change;
 *   - a transmit ring (this processor to the modem) and a receive ring (the
 *     modem to this processor), in the layout of hw/pkt_ring.h; a record
 *     is one frame of the data link: the 4-byte multiplexing header, the IP
 *     packet and its pad bytes;
 * and one interrupt each way: a write of the doorbell register rings the
 * modem for the links whose bits are set, and the modem raises
 * HW_PKT_PIPE_IRQ(n) when it put records on link n's receive ring or
 * changed its status block.
 *
 * The modem's side of the pipe (the far end) is reached through the calls
 * below, from the modem stand-in's host threads only.
 */
#ifndef HW_PKT_PIPE_H
#define HW_PKT_PIPE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HW_PKT_PIPE_LINKS 4u
#define HW_PKT_PIPE_IRQ(n) (180u + (n))
/* Doorbell: write a mask of links (bit n = link n) with records to take. */
#define HW_PKT_PIPE_REG_BASE 0x0B0E0000u
#define HW_PKT_PIPE_DOORBELL 0x000u

#define HW_PKT_PIPE_PHYS_BASE 0x88400000u
#define HW_PKT_PIPE_LINK_STRIDE 0x80000u
#define HW_PKT_PIPE_SLOTS 64u
#define HW_PKT_PIPE_SLOT_BYTES 2048u
/* Offsets inside a link's area. */
#define HW_PKT_PIPE_STATUS 0x0000u
#define HW_PKT_PIPE_TX_RING 0x1000u
#define HW_PKT_PIPE_RX_RING 0x22000u
#define HW_PKT_PIPE_LINK_AREA(n) (HW_PKT_PIPE_PHYS_BASE + (n) * HW_PKT_PIPE_LINK_STRIDE)

/* Status block, 32-bit little-endian words (addresses in host order). */
#define HW_PKT_PIPE_ST_STATE 0x00u /* 1 up, 0 down */
#define HW_PKT_PIPE_ST_ADDRESS 0x04u
#define HW_PKT_PIPE_ST_NETMASK 0x08u
#define HW_PKT_PIPE_ST_GATEWAY 0x0Cu
#define HW_PKT_PIPE_ST_MTU 0x10u
#define HW_PKT_PIPE_ST_GENERATION 0x14u
/* IPv6 address and gateway, 16 bytes each as written (network order);
 * all zero: no IPv6 on the link. */
#define HW_PKT_PIPE_ST_ADDRESS6 0x18u
#define HW_PKT_PIPE_ST_GATEWAY6 0x28u

/* The 4-byte multiplexing header in front of every packet: byte 0 bits
 * 0-5 the pad count (0..3), byte 1 the channel (link + 1), bytes 2-3 the
 * padded length, most significant byte first. */
#define HW_PKT_PIPE_MUX_HEADER_BYTES 4u

/* Installs the pipe's memory and doorbell (idempotent; hw_board_init does
 * it) and formats the rings at power-on. */
void hw_pkt_pipe_install(void);

/* ---- the modem's side ---------------------------------------------------- */
/* Called on the writing thread (a kernel thread) when the doorbell rings
 * link n: it may only note the work and wake its own thread. */
typedef void (*hw_pkt_pipe_doorbell_fn)(void *ctx, uint32_t link);
void hw_pkt_pipe_far_listen(hw_pkt_pipe_doorbell_fn fn, void *ctx);
/* Takes the oldest record of link's transmit ring: its length, or -1. */
int32_t hw_pkt_pipe_far_take(uint32_t link, void *out, uint32_t size);
/* Puts a record on link's receive ring and raises its interrupt: 0, or -1
 * when the ring is full (the record is dropped). */
int hw_pkt_pipe_far_put(uint32_t link, const void *header, uint32_t header_len, const void *body,
                        uint32_t body_len);
/* Writes link's status block, bumps its generation and raises the
 * interrupt. Addresses in host order. */
void hw_pkt_pipe_far_status(uint32_t link, int up, uint32_t address, uint32_t netmask, uint32_t gateway,
                            uint32_t mtu);
/* Writes link's IPv6 address and gateway (16 bytes each, null: none) into
 * its status block; the next hw_pkt_pipe_far_status publishes them. */
void hw_pkt_pipe_far_status6(uint32_t link, const uint8_t *address6, const uint8_t *gateway6);
/* Records this processor has not taken yet from link's receive ring. */
uint32_t hw_pkt_pipe_rx_pending(uint32_t link);

#ifdef __cplusplus
}
#endif
#endif
