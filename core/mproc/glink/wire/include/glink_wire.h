/*
 * G-Link over shared memory: the wire format of commands and the byte FIFOs
 * that carry them, shared by this processor's transport and the modem
 * processor's side so that both encode the same bytes.
 *
 * Every command starts with an 8-byte word {u16 id, u16 param1, u32 param2};
 * payloads follow, padded to a multiple of 8. Index pairs are {u32 read
 * index, u32 write index}; indices are byte offsets that wrap at the FIFO
 * size.
 */
#ifndef GLINK_WIRE_H
#define GLINK_WIRE_H

#include <stdint.h>
#include <string.h>

#include "smem_layout.h"

#define GLINK_CMD_VERSION 0u
#define GLINK_CMD_VERSION_ACK 1u
#define GLINK_CMD_OPEN 2u
#define GLINK_CMD_CLOSE 3u
#define GLINK_CMD_OPEN_ACK 4u
#define GLINK_CMD_RX_INTENT 5u
#define GLINK_CMD_RX_DONE 6u
#define GLINK_CMD_RX_INTENT_REQ 7u
#define GLINK_CMD_RX_INTENT_REQ_ACK 8u
#define GLINK_CMD_TX_DATA 9u
#define GLINK_CMD_CLOSE_ACK 11u
#define GLINK_CMD_TX_DATA_CONT 12u
#define GLINK_CMD_READ_NOTIF 13u
#define GLINK_CMD_RX_DONE_REUSE 14u
#define GLINK_CMD_SIGNALS 15u
#define GLINK_CMD_TRACER_PKT 16u
#define GLINK_CMD_TRACER_PKT_CONT 17u

#define GLINK_CMD_WORD_SIZE 8u
#define GLINK_DATA_HDR_SIZE 16u
#define GLINK_MAX_NAME_LEN 32u

#define GLINK_FEATURE_PRIORITY 0x2u
#define GLINK_FEATURE_TRACER 0x4u
#define GLINK_SMEM_VERSION 1u
#define GLINK_SMEM_FEATURES 0x3u
#define GLINK_DEFAULT_PRIORITY 100u

/* Shared-memory items of the transport. */
#define GLINK_SMEM_DESC_ITEM 478u
#define GLINK_SMEM_DESC_SIZE 32u
#define GLINK_SMEM_FIFO_NONZERO_PARTNER 479u /* written by the side whose partner is not 0 */
#define GLINK_SMEM_FIFO_ZERO_PARTNER 480u    /* written by the side whose partner is 0 */
#define GLINK_SMEM_PAIR_SIZE 8u
#define GLINK_PAIR_OFF_READ 0u
#define GLINK_PAIR_OFF_WRITE 4u

/* The modem's doorbells: outgoing {target 2, interrupt 3}, incoming line. */
#define GLINK_SMEM_OUT_TARGET 2u
#define GLINK_SMEM_OUT_INTERRUPT 3u
#define GLINK_SMEM_IN_IRQ 60u

#ifdef __cplusplus
extern "C" {
#endif

static inline uint32_t glink_pad8(uint32_t n) { return (n + 7u) & ~7u; }

typedef struct glink_cmd_word {
  uint16_t id;
  uint16_t param1;
  uint32_t param2;
} glink_cmd_word;

static inline void glink_cmd_encode(uint8_t out[GLINK_CMD_WORD_SIZE], glink_cmd_word w) {
  smem_put16(out, w.id);
  smem_put16(out + 2, w.param1);
  smem_put32(out + 4, w.param2);
}
static inline glink_cmd_word glink_cmd_decode(const uint8_t in[GLINK_CMD_WORD_SIZE]) {
  glink_cmd_word w;
  w.id = smem_le16(in);
  w.param1 = smem_le16(in + 2);
  w.param2 = smem_le32(in + 4);
  return w;
}

/* One direction of the link: the writer owns the write index, the reader
 * the read index; the local copy of one's own index is published with
 * glink_fifo_publish_* after the bytes are in place. */
typedef struct glink_fifo {
  uint8_t *base;
  uint32_t size;
  uint8_t *pair; /* the index pair of this FIFO in the descriptor */
} glink_fifo;

/* Bytes the writer may still add, with read index r and write index w. */
static inline uint32_t glink_fifo_free(uint32_t size, uint32_t r, uint32_t w) {
  return w < r ? r - w : size - w + r;
}
/* Bytes the reader may take. */
static inline uint32_t glink_fifo_avail(uint32_t size, uint32_t r, uint32_t w) {
  return w >= r ? w - r : size - r + w;
}
/* Copies n bytes in at index *w (wrapping); advances *w. */
static inline void glink_fifo_put(const glink_fifo *f, uint32_t *w, const void *src, uint32_t n) {
  const uint8_t *s = (const uint8_t *)src;
  uint32_t first = f->size - *w < n ? f->size - *w : n;
  memcpy(f->base + *w, s, first);
  if (n > first) memcpy(f->base, s + first, n - first);
  *w = (*w + n) % f->size;
}
/* Copies n bytes out at index *r (wrapping); advances *r. */
static inline void glink_fifo_get(const glink_fifo *f, uint32_t *r, void *dst, uint32_t n) {
  uint8_t *d = (uint8_t *)dst;
  uint32_t first = f->size - *r < n ? f->size - *r : n;
  memcpy(d, f->base + *r, first);
  if (n > first) memcpy(d + first, f->base, n - first);
  *r = (*r + n) % f->size;
}
static inline uint32_t glink_fifo_read_index(const glink_fifo *f) {
  return smem_shared_load32(f->pair + GLINK_PAIR_OFF_READ);
}
static inline uint32_t glink_fifo_write_index(const glink_fifo *f) {
  return smem_shared_load32(f->pair + GLINK_PAIR_OFF_WRITE);
}
static inline void glink_fifo_publish_read(const glink_fifo *f, uint32_t r) {
  smem_memory_barrier();
  smem_shared_store32(f->pair + GLINK_PAIR_OFF_READ, r);
}
static inline void glink_fifo_publish_write(const glink_fifo *f, uint32_t w) {
  smem_memory_barrier();
  smem_shared_store32(f->pair + GLINK_PAIR_OFF_WRITE, w);
}

#ifdef __cplusplus
}
#endif
#endif
