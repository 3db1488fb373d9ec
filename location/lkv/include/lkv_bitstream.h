/*
 * The bit stream of the terrestrial-positioning (LKV) protocol: one record
 * for both directions. The encoder writes fields of 0 to 64 bits at a
 * running bit position, most significant bit first; the decoder reads them
 * back the same way from the server's answer.
 *
 * Bit 7 of buffer byte 0 is bit 0 of the stream. A write of n bits stores
 * the value's low n bits; the bits around the field in the touched bytes
 * keep their old values. A write "in place" (advance 0) leaves the
 * position where it was, so a length field can be patched later through a
 * saved copy of the record.
 *
 * Refusals change nothing: a write wider than 64 minus the bit offset, a
 * write or read of more bits than remain, a null stream.
 *
 * The stream owns nothing: the buffer is the caller's for the stream's
 * whole life. No locks: one stream belongs to one encoding or decoding.
 */
#ifndef LKV_BITSTREAM_H
#define LKV_BITSTREAM_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct bitstream_t {
  uint8_t *buffer;
  uint32_t size;     /* bytes */
  uint32_t byte_pos; /* the byte holding the next bit */
  uint8_t bit_off;   /* bits of that byte already used, from its top */
} bitstream_t;

/* Sets the module-wide byte order (once; later calls change nothing). */
void bitstream_detect_byte_order(void);
/* 1 on a little-endian host; valid after bitstream_detect_byte_order. */
uint8_t bitstream_little_endian(void);
/* 1, or 0 for a null stream or buffer or a zero size. */
uint32_t bitstream_init(bitstream_t *s, uint8_t *buffer, uint32_t size);
/* As bitstream_init, after clearing the buffer. */
uint32_t bitstream_init_zeroed(bitstream_t *s, uint8_t *buffer, uint32_t size);
/* 1 when written, 0 when refused; advance 0 keeps the position. */
uint32_t bitstream_put_bits(bitstream_t *s, uint32_t n, uint64_t value, uint32_t advance);
/* 1 with the n (1 to 64) bits read into *value and the position moved;
 * 0 (nothing moves) past the end, for n 0 or above 64, or null pointers. */
uint32_t bitstream_get_bits(bitstream_t *s, uint32_t n, uint64_t *value);
void bitstream_byte_align(bitstream_t *s);
/* The buffer and the bytes used (a partial byte counts). */
void bitstream_get_data(const bitstream_t *s, uint8_t **buffer, uint32_t *length);
/* Bits not yet written or read. */
uint64_t bitstream_free_bits(const bitstream_t *s);

#ifdef __cplusplus
}
#endif
#endif
