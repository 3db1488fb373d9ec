/*
 * Data multiplexer over the BAM towards the modem: nine logical channels
 * (ids 0 to 8) on one pair of pipes, an open handshake per channel, and the
 * A2 power handshake that lets the modem's end of the pipes sleep while the
 * link is idle. The wire formats are in bam_dmux_wire.h.
 *
 * A client opens its channel with three callbacks, transmits buffers that
 * carry 8 bytes of headroom in front of the payload (their first word the
 * signature BAM_DMUX_HEADROOM_SIG), gets received payloads through its
 * receive callback and hands each received buffer back with
 * bam_dmux_rx_done. There is no close: a channel the client opened stays
 * opened on this side.
 *
 * Ownership: a transmitted buffer belongs to the multiplexer from an
 * accepted bam_dmux_tx (result 0) until tx_done_cb hands it back; a refused
 * one (any other result) stays the caller's. A received buffer belongs to
 * the client from rx_cb until bam_dmux_rx_done.
 *
 * Callbacks run with no multiplexer mutex held: receive and transmit
 * completions in the BAM driver's deferred-service thread (transmit
 * completions also in the thread of a client that reaps, below), power
 * events in the handshake's deferred-service thread or a timer callback. A
 * callback may transmit, and may return a received buffer.
 *
 * Decisions:
 *  - The headroom signature is 0xF4520BAD (the rmnet driver's marker).
 *  - One transmit entry, bam_dmux_tx, with the checks and codes below; the
 *    rmnet driver's write is this entry.
 */
#ifndef BAM_DMUX_H
#define BAM_DMUX_H

#include <stdint.h>

#include "bam_dmux_wire.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct bam_dmux_channel *bam_dmux_handle;

typedef enum {
  BAM_DMUX_EVENT_OPEN = 1,         /* data: const uint16_t * the peer's receive-buffer size */
  BAM_DMUX_EVENT_TX_RESUME = 2,    /* data: null */
  BAM_DMUX_EVENT_REMOTE_CLOSE = 3, /* data: null */
  BAM_DMUX_EVENT_POWER = 5,        /* data: const uint8_t *, 1 link up, 0 down */
} bam_dmux_event;

typedef void (*bam_dmux_event_cb)(bam_dmux_handle h, void *priv, bam_dmux_event event, const void *data);
/* data: the headroom pointer given to bam_dmux_tx; len: payload + 8. */
typedef void (*bam_dmux_tx_done_cb)(bam_dmux_handle h, void *priv, void *cookie, void *data, uint16_t len,
                                    int status);
/* data: the payload (8 bytes into the buffer); token: for bam_dmux_rx_done. */
typedef void (*bam_dmux_rx_cb)(bam_dmux_handle h, void *priv, void *token, const uint8_t *data, uint16_t len);

/* Result codes. */
#define BAM_DMUX_OK 0
#define BAM_DMUX_EINVAL (-1)  /* bad arguments, or longer than the peer takes */
#define BAM_DMUX_ESTATE (-2)  /* not opened on both sides (open: already opened) */
#define BAM_DMUX_EBUSY (-3)   /* no transmit descriptor free: wait for TX_RESUME */
#define BAM_DMUX_ENOSIG (-4)  /* headroom signature missing */

/* Start-up entry "bam_dmux" (after shared memory and the state bits). */
void bam_dmux_init(void);

int bam_dmux_open(uint8_t ch_id, void *priv, bam_dmux_event_cb event_cb, bam_dmux_tx_done_cb tx_done_cb,
                  bam_dmux_rx_cb rx_cb, bam_dmux_handle *handle);
/* Transmits len payload bytes that follow the 8-byte headroom at data. */
int bam_dmux_tx(bam_dmux_handle h, void *cookie, void *data, uint16_t len);
/* As bam_dmux_tx, for a caller that calls bam_dmux_tx_reap afterwards.
 * The far end mostly takes a frame while it is handed over; reaping then
 * completes it (tx_done_cb, resumes) in the caller's thread, and the
 * transmit pipe's completion interrupt, whose deferred service would take
 * the CPU from the caller for every frame, stays off while no frame is in
 * flight. Frames left in flight complete through the interrupt. */
int bam_dmux_tx_reaped(bam_dmux_handle h, void *cookie, void *data, uint16_t len);
/* Completes every frame the transmit pipe has finished, of any channel.
 * Called holding none of the caller's own locks that its callbacks take,
 * and never from a multiplexer callback. */
void bam_dmux_tx_reap(void);
int bam_dmux_rx_done(bam_dmux_handle h, void *token);

/* Counters of the multiplexer, for diagnostics and tests. */
typedef struct bam_dmux_stats {
  uint32_t tx_frames, rx_frames;
  uint32_t rx_dropped;     /* bad header, command or length, channel not open */
  uint32_t tx_blocked;     /* transmits refused for want of a descriptor */
  uint32_t votes, unvotes; /* vote requests of this side */
  uint32_t bam_enables;
  uint32_t rx_polled;       /* received frames taken by the work-loop poll */
  uint32_t rx_poll_handoffs; /* bursts that moved the receive pipe to the poll */
  uint8_t local_vote, remote_power, bam_state;
} bam_dmux_stats;
void bam_dmux_stats_get(bam_dmux_stats *out);

/* Copies the lines of the "BAM_DMUX_INFO" (which 0) or "BAM_DMUX_DBG"
 * (1) log, oldest first, '\n' after each; returns the length (NUL not
 * counted). */
uint32_t bam_dmux_log_text(uint32_t which, char *out, uint32_t size);

#ifdef __cplusplus
}
#endif
#endif
