/*
 * Data multiplexer of the serial data bridge: the module's responding side
 * of the 27.010 basic option on the physical stream of bridge record 0,
 * with three logical serial ports 0x901..0x903 (DLCIs 1..3) for the rest
 * of the system. Everything runs on the bridge task ("ryx_bridge_task"):
 * the bridge hands the physical port's bytes in, runs the multiplexer's
 * signal handlers and its command queue; timers and the logical ports'
 * callers only post.
 *
 * States: 1 idle, 2 ready (the host's SABM for DLCI 0 was seen on record
 * 0's stream), 4 active (activated on that stream). Tear-down (DISC or CLD
 * on DLCI 0, DLCI 0's control frames unanswered) goes back to 1 and tells
 * the requester with event 5.
 *
 * Bounds: the receive decoder takes information fields up to
 * DS_MUX_RX_MAX_INFO octets (and a channel's N1); longer frames, bad FCS,
 * unknown DLCIs and frames for unconnected channels are dropped and counted
 * in ds_mux_stats. Control frames wait on their channel's pending queue, at
 * most DS_MUX_PENDING_MAX; beyond that they are dropped and counted.
 */
#ifndef DS_MUX_H
#define DS_MUX_H

#include <stdint.h>

#include "dsm.h"
#include "dsm_queue.h"
#include "sio.h"
#include "zelt.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DS_MUX_DLCIS 4u
#define DS_MUX_PORTS 3u
#define DS_MUX_PORT_FIRST 0x0901u
#define DS_MUX_DEV_FIRST 21u
#define DS_MUX_RX_MAX_INFO 1024u
#define DS_MUX_PENDING_MAX 8u

#define DS_MUX_STATE_IDLE 1u
#define DS_MUX_STATE_READY 2u
#define DS_MUX_STATE_ACTIVE 4u

/* Events given to the requester's callback: the multiplexer is up (2),
 * failed to start (3), went down (5). */
#define DS_MUX_EVENT_UP 2u
#define DS_MUX_EVENT_START_FAILED 3u
#define DS_MUX_EVENT_DOWN 5u
typedef void (*ds_mux_event_fn)(uint32_t event, uint32_t arg, void *data);

/* ---- bridge task dispatch ------------------------------------------------- */
#define DS_MUX_SIGNAL_HANDLERS 16u
#define DS_MUX_SIGNAL_MASK_START 0x601Cu
#define DS_MUX_SIGNAL_CMD 2u     /* command processing */
#define DS_MUX_SIGNAL_RESUME 3u  /* resumption of held channels */
#define DS_MUX_SIGNAL_WAKE 4u    /* the mask changed; no handler runs */
#define DS_MUX_SIGNAL_PHYS_RX 5u
#define DS_MUX_CMD_LINKS 200u

typedef uint32_t (*mux_signal_handler_fn)(uint32_t bit, void *data);
/* Sets the handler of bit 1..15 (null restores the default, which returns
 * 1) and returns the previous one; other bits change nothing. */
mux_signal_handler_fn mux_set_signal_handler(uint32_t bit, mux_signal_handler_fn fn, void *data);
/* Adds the bit to the mask the bridge task waits for, and wakes the task
 * (bit 4) so that it waits on the new mask. */
void mux_enable_signal(uint32_t bit);
uint32_t mux_enabled_mask(void);
/* Queues a command for the bridge task (signal bit 2). Bound: the pool of
 * DS_MUX_CMD_LINKS links; with none free the command is dropped and counted
 * in cmd_pool_exhausted (its data is the caller's to free: 0 returned). */
int mux_post_command(int8_t type, void *data);
/* Writes the numbers of the set bits of words x 4 bitmap bytes (bit 0 of
 * byte 0 first) to out, ascending; returns how many. At most 8 words are
 * read (bit numbers are octets); out holds words x 32 entries. */
uint32_t mux_bits_to_indices(const uint8_t *bitmap, uint32_t words, uint8_t *out);

/* The bridge's side: links, handlers and mask at init; the signal object
 * the bridge task waits on; and the handlers of the bits it received. */
void mux_dispatch_init(void);
void mux_dispatch_set_task(zelt_signal_t *sig);
void mux_run_signals(uint32_t bits);

/* ---- the multiplexer ------------------------------------------------------ */
void ds_mux_start(void);
uint8_t ds_mux_state(void);
/* Idle -> ready: when the chain holds the host's SABM for DLCI 0 while the
 * multiplexer is idle, the state becomes ready and the offset of its
 * opening flag is returned; -1 otherwise. */
int32_t ds_mux_detect_start(const dsm_item_type *chain);
/* 4 unless ready; 1 when the stream is closed or memory runs out; 0 when
 * active. The callback gets DS_MUX_EVENT_UP before this returns. */
int ds_mux_activate(int16_t phys_stream, ds_mux_event_fn cb, void *data);
/* Bytes from the physical port (the packet is taken). */
void ds_mux_phys_rx(dsm_item_type *packet);
/* The physical port's DTR changed: held channels and their resumption. */
void ds_mux_phys_dtr_changed(void);
/* 0 sent or queued, 1 failed (the packet is freed then). */
int ds_mux_channel_transmit(uint8_t dlci, uint8_t fc, uint8_t rtc, uint8_t dv, dsm_item_type *packet);
int ds_mux_send_msc(uint8_t dlci, uint8_t fc, uint8_t rtc, uint8_t dv, uint8_t ic, uint8_t rtr);
/* 0 sent, 1 refused (the chain stays the caller's). */
int ds_mux_phys_send(dsm_item_type *chain);
void ds_mux_teardown(void);

typedef struct ds_mux_stats {
  uint32_t rx_frames;
  uint32_t rx_bad_fcs, rx_over_length, rx_bad_form; /* decoder drops by kind */
  uint32_t rx_unknown_dlci;   /* DLCI above 3 */
  uint32_t rx_not_connected;  /* information for a channel that is not connected */
  uint32_t rx_unknown_control;/* a control message we do not serve (answered NSC) */
  uint32_t tx_frames;
  uint32_t retransmissions;
  uint32_t closed_unanswered; /* channels closed after N2 retransmissions */
  uint32_t pending_dropped;   /* control frames beyond DS_MUX_PENDING_MAX */
  uint32_t cmd_posted;
  uint32_t cmd_pool_exhausted;
  uint32_t map_requests;      /* port-map requests for the logical ports, retries included */
  uint32_t map_given_up;      /* offers ended by a busy map after the last retry */
} ds_mux_stats;
const ds_mux_stats *ds_mux_get_stats(void);

/* Channel state for tests and the bridge: 0 no record, else the record's
 * state (2 connected) and flow-stop flags. */
uint8_t ds_mux_channel_state(uint8_t dlci);
uint8_t ds_mux_channel_flags(uint8_t dlci);
/* Convergence layer 1..4 of an existing channel (negotiation keeps 1; the
 * other layers are reached only this way). 0 done, 1 refused. */
int ds_mux_channel_set_layer(uint8_t dlci, uint8_t layer);
uint16_t ds_mux_channel_n1(uint8_t dlci);

/* ---- logical ports -------------------------------------------------------- */
/* Serial driver entry: registers ports 0x901..0x903; 1, or 0 without a
 * registration function. */
uint32_t ds_mux_dev_init(sio_register_device_func_type register_fn);
/* Assignment state of logical port index 0..2 (0, 1, 2 assigned, 3 open). */
uint8_t ds_mux_port_state(uint32_t index);
/* The next packet of the receive queue of the port with this DLCI. */
dsm_item_type *ds_mux_port_rx_pump(uint8_t dlci);

#ifdef __cplusplus
}
#endif
#endif
