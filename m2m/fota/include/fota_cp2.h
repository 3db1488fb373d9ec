/* The block format of the compressed modem images ("compressor2"): the
 * image in 64-byte blocks, each coded alone with a four-word dictionary
 * started from four seeds, stored in 16-, 32-, 48- or 64-byte slots (a
 * 64-byte slot holds the block raw; an all-zero block takes none), with
 * 3 bytes of metadata per block.
 *
 * Output, in this order: the data area (one area per size class, each in
 * whole 64-byte lines), zero padding up to the metadata, the metadata
 * (24 bits per block: bits 0-21 the data offset in 16-byte units, bits
 * 22-23 the size class; 0xFFFFFF an all-zero block), the four class lists
 * (per class the free slots left in its last line, 22-bit offsets, 23 to a
 * 64-byte line with 6 zero bits) and the 64-byte table of (address, value)
 * pairs (0x48 + 16 c: r | l << 6 for class c, with l the full lines and r
 * the entries of the last line of its list; 0x100 to 0x10C: the seeds).
 *
 * Pure functions over caller buffers: no allocation, no flash. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The descriptor words the codec uses (offsets of the 180-byte image
 * descriptor of variant 1). */
typedef struct fota_cp2_desc {
  uint32_t data_offset, data_length; /* words at 48, 52 */
  uint32_t meta_offset, meta_length; /* 56, 60 */
  uint32_t image_length;             /* 112 */
  uint32_t seeds[4];                 /* 116 to 128, none 0 */
} fota_cp2_desc;

#define FOTA_CP2_DESC_BYTES 180u
#define FOTA_CP2_BLOCK 64u

/* Error codes (the codec's context keeps the last). */
#define FOTA_CP2_ERR_SEED 1
#define FOTA_CP2_ERR_BUFFER 2
#define FOTA_CP2_ERR_LENGTH 4
#define FOTA_CP2_ERR_ALIGN 5
#define FOTA_CP2_ERR_AREA 6
#define FOTA_CP2_ERR_DECODE 7
#define FOTA_CP2_ERR_RANGE 9

void fota_cp2_desc_read(const uint8_t *descriptor, fota_cp2_desc *out);
void fota_cp2_desc_write(const fota_cp2_desc *d, uint8_t *descriptor);

/* Compresses `image` (d->image_length bytes, a multiple of 64) with
 * d->seeds into `out` (`room` bytes); fills in the data and metadata
 * places of d and the total output length. 0 or an error code. */
int32_t fota_cp2_compress(const uint8_t *image, fota_cp2_desc *d, uint8_t *out, uint32_t room, uint32_t *out_length);
/* Expands blocks [first, first + count) of the compressed image `in`
 * (`in_length` bytes) into out (count * 64 bytes). 0 or an error code. */
int32_t fota_cp2_expand(const uint8_t *in, uint32_t in_length, const fota_cp2_desc *d, uint32_t first, uint32_t count,
                        uint8_t *out);
/* The coded size of one block in bytes (before rounding); 0 for all zero. */
uint32_t fota_cp2_block_bits(const uint8_t *block, const uint32_t seeds[4]);

#ifdef __cplusplus
}
#endif
