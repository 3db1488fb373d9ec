/*
 * Growable byte arrays and the key-value buffers power drivers build their
 * RPM requests in: pairs {u32 key, u32 length, value, zero padding to a
 * multiple of 4} back to back. An attached (external) array is never
 * freed or grown; a put into it does nothing. Allocation failures stop the
 * system. Not thread-safe: a buffer has one user at a time.
 */
#ifndef KVP_H
#define KVP_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct bytearray {
  uint32_t external;
  uint32_t length;
  uint32_t capacity;
  uint8_t *data;
} bytearray_t;

bytearray_t *bytearray_create(uint32_t capacity);
void bytearray_destroy(bytearray_t *b);
void bytearray_put(bytearray_t *b, const void *bytes, uint32_t n);
void bytearray_reserve(bytearray_t *b, uint32_t capacity);
void bytearray_attach(bytearray_t *b, void *data, uint32_t size);
uint8_t *bytearray_at(bytearray_t *b, uint32_t offset);
uint32_t bytearray_size(const bytearray_t *b);
void bytearray_clear(bytearray_t *b);

typedef struct kvp {
  bytearray_t *data;
  uint32_t read_pos;
} kvp_t;

kvp_t *kvp_create(uint32_t capacity);
void kvp_destroy(kvp_t *k);
/* Appends one pair. The power drivers' kvp_write_pair is this routine. */
void kvp_put(kvp_t *k, uint32_t key, uint32_t length, const void *value);
/* 1 with the next pair (a zero length gives a null value), 0 when no
 * complete pair remains (nothing consumed). */
int kvp_get(kvp_t *k, uint32_t *key, uint32_t *length, const uint8_t **value);
int kvp_eof(const kvp_t *k);
uint32_t kvp_remaining(const kvp_t *k);
void kvp_reset(kvp_t *k);
void kvp_attach(kvp_t *k, const void *data, uint32_t size);
void kvp_rewind(kvp_t *k);
const uint8_t *kvp_raw_bytes(const kvp_t *k);
uint32_t kvp_raw_size(const kvp_t *k);

#define kvp_write_pair kvp_put

#ifdef __cplusplus
}
#endif
#endif
