/*
 * A packet ring in shared memory: the layout the packet pipe shares with
 * its driver, and the two ends' steps.
 *
 * One producer and one consumer, each on its own side. Layout (all words
 * little-endian, at a 64-byte aligned physical address):
 *   +0   head: records put so far (the producer writes it)
 *   +4   tail: records taken so far (the consumer writes it)
 *   +8   slot count (a power of two), +12 slot size in bytes
 *   +64  the slots; slot i % count holds one record: a 32-bit length, then
 *        that many bytes (at most slot size - 4)
 * The ring is empty when head equals tail and full when head - tail equals
 * the slot count. A producer fills the slot before it publishes the new
 * head (release); a consumer reads the head (acquire) and publishes the new
 * tail only once it has copied the record out, so neither side ever sees a
 * half-written record.
 *
 * The index words are read and written as atomics through their host
 * pointers: the two sides run on different host threads.
 */
#ifndef HW_PKT_RING_H
#define HW_PKT_RING_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#define HW_PKT_RING_HEADER_BYTES 64u
#define HW_PKT_RING_RECORD_LEN_BYTES 4u

static inline uint32_t hw_pkt_ring_load(const uint8_t *word) {
  return __atomic_load_n((const uint32_t *)(const void *)word, __ATOMIC_ACQUIRE);
}
static inline void hw_pkt_ring_store(uint8_t *word, uint32_t v) {
  __atomic_store_n((uint32_t *)(void *)word, v, __ATOMIC_RELEASE);
}

/* Bytes a ring of count slots of slot_size bytes takes. */
static inline uint32_t hw_pkt_ring_bytes(uint32_t count, uint32_t slot_size) {
  return HW_PKT_RING_HEADER_BYTES + count * slot_size;
}

/* Empties the ring and sets its geometry (the model, at power-on). */
static inline void hw_pkt_ring_format(uint8_t *ring, uint32_t count, uint32_t slot_size) {
  memset(ring, 0, HW_PKT_RING_HEADER_BYTES);
  hw_pkt_ring_store(ring + 8, count);
  hw_pkt_ring_store(ring + 12, slot_size);
}

static inline uint32_t hw_pkt_ring_used(const uint8_t *ring) {
  return hw_pkt_ring_load(ring) - hw_pkt_ring_load(ring + 4);
}

/* Largest record the ring holds. */
static inline uint32_t hw_pkt_ring_max_record(const uint8_t *ring) {
  return hw_pkt_ring_load(ring + 12) - HW_PKT_RING_RECORD_LEN_BYTES;
}

/* Producer: one record from up to two pieces (a header and a body); 0, or
 * -1 when the ring is full or the record does not fit a slot. */
static inline int hw_pkt_ring_put2(uint8_t *ring, const void *a, uint32_t alen, const void *b, uint32_t blen) {
  const uint32_t head = hw_pkt_ring_load(ring), tail = hw_pkt_ring_load(ring + 4);
  const uint32_t count = hw_pkt_ring_load(ring + 8), slot_size = hw_pkt_ring_load(ring + 12);
  if (count == 0 || head - tail >= count || alen + blen + HW_PKT_RING_RECORD_LEN_BYTES > slot_size) return -1;
  uint8_t *slot = ring + HW_PKT_RING_HEADER_BYTES + (head & (count - 1)) * slot_size;
  const uint32_t len = alen + blen;
  slot[0] = (uint8_t)len, slot[1] = (uint8_t)(len >> 8), slot[2] = (uint8_t)(len >> 16), slot[3] = (uint8_t)(len >> 24);
  if (alen) memcpy(slot + 4, a, alen);
  if (blen) memcpy(slot + 4 + alen, b, blen);
  hw_pkt_ring_store(ring, head + 1);
  return 0;
}

static inline int hw_pkt_ring_put(uint8_t *ring, const void *data, uint32_t len) {
  return hw_pkt_ring_put2(ring, data, len, NULL, 0);
}

/* Consumer: copies the oldest record (at most size bytes; a longer one is
 * cut) and takes it off the ring. The record's length, or -1 when empty. */
static inline int32_t hw_pkt_ring_take(uint8_t *ring, void *out, uint32_t size) {
  const uint32_t head = hw_pkt_ring_load(ring), tail = hw_pkt_ring_load(ring + 4);
  const uint32_t count = hw_pkt_ring_load(ring + 8), slot_size = hw_pkt_ring_load(ring + 12);
  if (count == 0 || head == tail) return -1;
  const uint8_t *slot = ring + HW_PKT_RING_HEADER_BYTES + (tail & (count - 1)) * slot_size;
  uint32_t len = (uint32_t)slot[0] | (uint32_t)slot[1] << 8 | (uint32_t)slot[2] << 16 | (uint32_t)slot[3] << 24;
  if (len > slot_size - HW_PKT_RING_RECORD_LEN_BYTES) len = slot_size - HW_PKT_RING_RECORD_LEN_BYTES;
  memcpy(out, slot + 4, len < size ? len : size);
  hw_pkt_ring_store(ring + 4, tail + 1);
  return (int32_t)len;
}

#endif
