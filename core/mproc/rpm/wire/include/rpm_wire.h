/*
 * What this processor and the power processor (RPM) share: the message
 * RAM with its table of contents and the two G-Link FIFOs, the channel
 * "rpm_requests", the request header, the acknowledgements and the
 * key-value pair encoding. All fields little-endian. Header only; shared
 * by the firmware's RPM transport and client and the RPM's stand-in.
 */
#ifndef RPM_WIRE_H
#define RPM_WIRE_H

#include <stdint.h>

#include "smem_layout.h"

#define RPM_MSG_RAM_PHYS 0x00060000u
#define RPM_MSG_RAM_SIZE 0x3000u
#define RPM_TOC_OFFSET 0x2F00u
#define RPM_TOC_ID 0x67727430u
#define RPM_TOC_MAX_ENTRIES 20u
#define RPM_TOC_ENTRY_SIZE 12u
#define RPM_FIFO_APPS_TO_RPM 0x61703272u /* this processor transmits */
#define RPM_FIFO_RPM_TO_APPS 0x72326170u
#define RPM_FIFO_HDR_SIZE 8u             /* {read index, write index} */
#define RPM_IRQ_TO_APPS 200u
#define RPM_OUT_TARGET 8u
#define RPM_OUT_INTERRUPT 0u
#define RPM_CHANNEL "rpm_requests"
#define RPM_EDGE "rpm"

/* The wake-up record lies at 0x1C0-0x1EF of the message RAM: FIFOs keep
 * clear of it. */
#define RPM_WAKEUP_RECORD_OFFSET 0x1C0u
#define RPM_WAKEUP_RECORD_SIZE 0x30u
/* The record's first two words: the wake-up time (counter ticks, low word
 * first) this processor asks for before a hand-over. */
#define RPM_WAKEUP_OFF_TIME 0u

/* The message area starts with this processor's FIFO; the power
 * processor's sleep statistics record lies 128 bytes before it: 64-bit
 * wake-up indication, bring-up request and bring-up acknowledge times,
 * the wake-up reason (0 rude, 1 timer) and the sleep and wake transition
 * times (ticks). */
#define RPM_MSG_AREA_OFFSET 0x200u
#define RPM_SLEEP_STATS_OFFSET (RPM_MSG_AREA_OFFSET - 128u)
#define RPM_STATS_OFF_WAKEUP_IND 16u
#define RPM_STATS_OFF_BRINGUP_REQ 24u
#define RPM_STATS_OFF_BRINGUP_ACK 32u
#define RPM_STATS_OFF_REASON 40u
#define RPM_STATS_OFF_SLEEP_TRANS 44u
#define RPM_STATS_OFF_WAKE_TRANS 48u
#define RPM_WAKE_REASON_RUDE 0u
#define RPM_WAKE_REASON_TIMER 1u

/* Four-character codes, read as little-endian words. */
#define RPM_FOURCC(a, b, c, d) ((uint32_t)(a) | (uint32_t)(b) << 8 | (uint32_t)(c) << 16 | (uint32_t)(d) << 24)
#define RPM_SERVICE_REQ 0x00716572u /* "req" */
#define RPM_KEY_MSG_ID 0x2367736Du  /* "msg#" */
#define RPM_KEY_ERR 0x00727265u     /* "err" */

/* Request (version 1), 16 bytes before the key-value data. */
#define RPM_REQ_HDR_SIZE 16u
#define RPM_REQ_OFF_LEN 0u      /* u16: 12 + data length */
#define RPM_REQ_OFF_TYPE 2u     /* u8: 0 request */
#define RPM_REQ_OFF_VERSION 3u  /* u8: 1 */
#define RPM_REQ_OFF_MSG_ID 4u
#define RPM_REQ_OFF_RESOURCE 8u
#define RPM_REQ_OFF_DATA_LEN 12u /* u16 */
#define RPM_REQ_OFF_ID_SET 14u   /* u16: id bits 0-11, set bits 12-15 */
#define RPM_REQ_ID_MASK 0xFFFu
#define RPM_REQ_SET_SHIFT 12u

/* Acknowledgement (version 1): word 0 version << 24 | type << 16, word 1
 * the message id, byte 8 a rejection's reason. */
#define RPM_ACK_TYPE_ACK 3u
#define RPM_ACK_TYPE_NACK 4u
#define RPM_NACK_REASONS 5u

#define RPM_SETS 3u
#define RPM_ACTIVE_SET 0u
#define RPM_SLEEP_SET 1u
#define RPM_NEXT_ACTIVE_SET 2u

#ifdef __cplusplus
extern "C" {
#endif

/* Encoded size of a key-value pair of n value bytes. */
static inline uint32_t rpm_kvp_pair_size(uint32_t n) { return 8u + ((n + 3u) & ~3u); }

/* Writes a request header. */
static inline void rpm_req_header_put(uint8_t *h, uint32_t msg_id, uint32_t set, uint32_t resource,
                                      uint32_t id, uint32_t data_len) {
  smem_put16(h + RPM_REQ_OFF_LEN, (uint16_t)(12u + data_len));
  h[RPM_REQ_OFF_TYPE] = 0;
  h[RPM_REQ_OFF_VERSION] = 1;
  smem_put32(h + RPM_REQ_OFF_MSG_ID, msg_id);
  smem_put32(h + RPM_REQ_OFF_RESOURCE, resource);
  smem_put16(h + RPM_REQ_OFF_DATA_LEN, (uint16_t)data_len);
  smem_put16(h + RPM_REQ_OFF_ID_SET, (uint16_t)((id & RPM_REQ_ID_MASK) | set << RPM_REQ_SET_SHIFT));
}

#ifdef __cplusplus
}
#endif
#endif
