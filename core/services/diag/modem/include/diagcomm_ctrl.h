/*
 * Sending side of the control channel to the modem's diagnostic service:
 * the control messages (8-byte header {u32 id, u32 body length}, then the
 * body, little-endian), the 4,096-byte aggregation buffer that packs them
 * into few transmits, the retry queue of buffers a transmit refused, and
 * the update-pending bits of the masks.
 *
 * Ownership: the caller owns the port record (one per control connection)
 * and keeps it in place for the run. Retry copies are the port's, from a
 * budget of DIAGCOMM_CTRL_RETRY_BYTES: at the bound the buffer is dropped,
 * counted, and the masks it carried stay pending, so the next full update
 * sends them again.
 *
 * Lock order: the port's mutex ("MUTEX_DIAG_SEND_CTRL_CS") is held across
 * the transmit callback, which must not call back into this port.
 *
 * Decisions:
 * - Only stream 1 and preset 1 travel on this channel; a message naming
 *   another is refused (DIAGCOMM_CTRL_EPARAM) instead of stopping the
 *   system, and the tool's request that named it is answered with the
 *   bad-parameters response before it gets here.
 * - The forms with preset (14, 15, 16) are used when both sides advertise
 *   feature bit 0x20 of the first byte (diagcomm_ctrl_set_remote_features).
 */
#ifndef DIAGCOMM_CTRL_H
#define DIAGCOMM_CTRL_H

#include <stdint.h>

#include "zelt.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DIAGCOMM_CTRL_BUF_SIZE 4096u
#define DIAGCOMM_CTRL_RETRY_BYTES 16384u
#define DIAGCOMM_CTRL_HDR_SIZE 8u

#define DIAG_CTRL_MSG_BUF_TX_MODE 3u
#define DIAG_CTRL_MSG_FEATURE_MASK 8u
#define DIAG_CTRL_MSG_LOG_MASK 9u
#define DIAG_CTRL_MSG_EVENT_MASK 10u
#define DIAG_CTRL_MSG_F3_MASK 11u
#define DIAG_CTRL_MSG_PRESET_SWITCH 13u
#define DIAG_CTRL_MSG_LOG_MASK_PRESET 14u
#define DIAG_CTRL_MSG_EVENT_MASK_PRESET 15u
#define DIAG_CTRL_MSG_F3_MASK_PRESET 16u

#define DIAG_CTRL_MASK_ALL_DISABLED 1u
#define DIAG_CTRL_MASK_ALL_ENABLED 2u
#define DIAG_CTRL_MASK_VALID 3u

/* update-pending bits */
#define DIAG_CTRL_MASK_MSG_ALL 0x01u
#define DIAG_CTRL_MASK_EVENT 0x02u
#define DIAG_CTRL_MASK_LOG_ALL 0x04u
#define DIAG_CTRL_MASK_MSG_CHANGED 0x08u
#define DIAG_CTRL_MASK_LOG_CHANGED 0x10u

#define DIAG_FEATURE_MASK_PRESETS 0x20u   /* first byte */
#define DIAG_FEATURE_MASK_CMD_FRAMING 0x40u

#define DIAGCOMM_CTRL_EPARAM (-1)
#define DIAGCOMM_CTRL_ETOOBIG (-2)

/* Transmits one buffer; returns the bytes sent (a short count is a failure). */
typedef int32_t (*diagcomm_ctrl_tx_fn)(void *ctx, const uint8_t *data, uint32_t len);

/* One refused buffer: this record, then len bytes, in one allocation. */
typedef struct diagcomm_ctrl_retry {
  struct diagcomm_ctrl_retry *next;
  uint32_t len;
} diagcomm_ctrl_retry;

typedef struct diagcomm_ctrl_port {
  diagcomm_ctrl_tx_fn tx;
  void *ctx;
  zelt_mutex_t m;
  uint8_t buf[DIAGCOMM_CTRL_BUF_SIZE];
  uint32_t used;
  diagcomm_ctrl_retry *retry_head, *retry_tail;
  uint32_t retry_bytes;
  uint32_t retry_dropped;
  uint32_t pending; /* update-pending bits, stream 1 preset 1 */
  uint8_t remote_features[2];
  uint8_t feature_sent;
} diagcomm_ctrl_port;

/* This processor's feature mask: 0x77, 0x28. */
extern const uint8_t diagcomm_ctrl_local_features[2];

void diagcomm_ctrl_init(diagcomm_ctrl_port *port, diagcomm_ctrl_tx_fn tx, void *ctx);
/* Releases the retry copies. */
void diagcomm_ctrl_deinit(diagcomm_ctrl_port *port);
void diagcomm_ctrl_set_remote_features(diagcomm_ctrl_port *port, const uint8_t *mask, uint32_t len);
/* Both sides advertise the bit of the first feature byte. */
int diagcomm_ctrl_feature_both(const diagcomm_ctrl_port *port, uint8_t bit);

/* Appends one message (hdr may be null: a flush); bytes accepted.
 * *sent is set when a transmit was made. */
int32_t diagcomm_ctrl_send_mult_pkt(diagcomm_ctrl_port *port, const uint8_t *hdr, uint32_t hdr_len,
                                    const uint8_t *body, uint32_t body_len, int send_now, int *sent);
int32_t diagcomm_ctrl_send_feature_mask(diagcomm_ctrl_port *port);
/* Log mask of one equipment id (mask: last_item / 8 + 1 bytes, or null for
 * status 1 or 2). Nothing is sent for status 3 with last item 0. */
int32_t diagcomm_ctrl_send_log_mask(diagcomm_ctrl_port *port, uint8_t stream, uint8_t preset, uint8_t status,
                                    uint8_t equip_id, uint32_t last_item, const uint8_t *mask, int send_now);
int32_t diagcomm_ctrl_send_event_mask(diagcomm_ctrl_port *port, uint8_t stream, uint8_t preset, uint8_t status,
                                      const uint8_t *mask, uint32_t mask_len, int send_now);
/* Message mask of one subsystem-id range (one u32 per id, or none/one for
 * status 1/2). */
int32_t diagcomm_ctrl_send_msg_mask(diagcomm_ctrl_port *port, uint8_t stream, uint8_t preset, uint8_t status,
                                    uint16_t first, uint16_t last, const uint32_t *masks, int send_now);
int32_t diagcomm_ctrl_send_preset_switch(diagcomm_ctrl_port *port, uint8_t preset);
/* Transmits the queued buffers in order; stops at the first failure. Number
 * left queued. */
uint32_t diagcomm_ctrl_resend(diagcomm_ctrl_port *port);
uint32_t diagcomm_ctrl_retry_count(const diagcomm_ctrl_port *port);

void diagcomm_ctrl_set_mask_update(diagcomm_ctrl_port *port, uint32_t bits);
void diagcomm_ctrl_clear_mask_update(diagcomm_ctrl_port *port, uint32_t bits);
int diagcomm_ctrl_test_mask_update(const diagcomm_ctrl_port *port, uint32_t bits);

#ifdef __cplusplus
}
#endif
#endif
