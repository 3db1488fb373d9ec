/* The dictionary format of the compressed modem images ("clade"): an
 * uncoded head (which holds three dictionaries of 2,048 words at 0, 0x2000
 * and 0x4000), then a high and a low region coded word by word against the
 * dictionaries, in 128-byte units: two high-region blocks of 64 source
 * bytes (one per 64-byte half, from its first bit) and one low-region block
 * shared by the two halves (from each half's last bit backwards, in the
 * room the high code leaves), with two exception areas for what does not
 * fit.
 *
 * Settled here (the format leaves it open):
 * - A word: 2-bit type; types 0-2 an 11-bit index and 2, 9 or 15 residual
 *   bits (the word is the dictionary entry with them inserted at the type's
 *   positions), type 3 a 32-bit literal. The coder takes the first type
 *   whose key (the word with the type's bits taken out) is in its
 *   dictionary, at the lowest index holding it.
 * - A high block whose flag and code take more than 493 bits is stored raw
 *   (flag 1, a 12-bit index, its first 60 bytes; its last 4 bytes start the
 *   32-byte entry at index x 32 of the first exception area).
 * - The room of a half is 512 bits less the high code in whole bytes, at
 *   most 256; with 17 bits or more it carries the low fields: 5 bits the
 *   room in bytes less 1, 12 bits of the overflow pointer (low half first),
 *   then low-code bits. The low code fills half 0, then half 1; the rest
 *   goes to the second exception area's first piece, at a 4-byte aligned
 *   offset p inside one 64-byte line, which the pointer names (0xFFFFFF:
 *   nothing overflows). A low block whose unit lacks the fields in a half,
 *   or whose overflow would not fit one line, is stored raw (pointer
 *   0xFFFFFE, or no fields) as the next 64 bytes of the second piece.
 * - The coder's output: head, code, first exception area, the second's two
 *   pieces, back to back from offset 0, each piece 64-byte aligned.
 *
 * Pure functions over caller buffers and callbacks: no flash, no heap. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct fota_clade_desc {
  uint32_t code_offset, code_length;     /* D0, D1 */
  uint32_t exc2a_offset, exc2a_length;   /* D2, D3: overflows */
  uint32_t exc2b_offset, exc2b_length;   /* D4, D5: raw low blocks */
  uint32_t exc1_offset, exc1_length;     /* D6, D7 */
  uint32_t head_offset, head_length;     /* D8, D9 */
  uint32_t high_length, low_length;      /* D26, D27 (45 words) or D12, D13 (14 words) */
} fota_clade_desc;

#define FOTA_CLADE_DESC_WORDS_0 45u /* variant 0 (mode 0) */
#define FOTA_CLADE_DESC_WORDS_3 14u /* variant 3 (mode 1) */
#define FOTA_CLADE_UNIT 128u
#define FOTA_CLADE_DICT_WORDS 2048u
#define FOTA_CLADE_HEAD_MIN 0x6000u
/* Work memory of the coder: the three sorted lookup tables. */
#define FOTA_CLADE_CODER_WORK (3u * FOTA_CLADE_DICT_WORDS * 8u)

/* Results. */
#define FOTA_CLADE_OK 0
#define FOTA_CLADE_ERR_ARGS (-20)   /* a missing argument or buffer */
#define FOTA_CLADE_ERR_HEAD (-21)   /* a head too short for the dictionaries */
#define FOTA_CLADE_ERR_ROOM (-22)   /* the output does not fit */
#define FOTA_CLADE_ERR_EXC (-23)    /* more raw high blocks than 12 bits index */
#define FOTA_CLADE_ERR_DECODE (-12) /* a block that does not decode */
#define FOTA_CLADE_ERR_BOUNDS (-13) /* a descriptor or pointer outside the image */

void fota_clade_desc_read(const uint8_t *descriptor, int mode, fota_clade_desc *out);
void fota_clade_desc_write(const fota_clade_desc *d, int mode, uint8_t *descriptor);

/* Codes the expanded image (head d->head_length bytes, then the high and
 * the low region) into out (room bytes); fills in the layout of d and the
 * output length. work: FOTA_CLADE_CODER_WORK bytes. */
int32_t fota_clade_compress(const uint8_t *image, fota_clade_desc *d, uint8_t *out, uint32_t room,
                            uint32_t *out_length, uint8_t *work);

/* Expands the compressed image, read through `read` (offsets of the
 * image), into out (head + high + low bytes). work: at least 8,192 bytes
 * plus both exception areas. */
typedef int32_t (*fota_clade_read_fn)(void *ctx, uint32_t offset, uint8_t *buf, uint32_t n); /* 0 ok */
int32_t fota_clade_expand(fota_clade_read_fn read, void *ctx, const fota_clade_desc *d, uint8_t *out, uint8_t *work,
                          uint32_t work_size);

/* The bits one 64-byte block codes to (without the flag and alignment). */
uint32_t fota_clade_block_bits(const uint8_t *block, const uint8_t *head);

#ifdef __cplusplus
}
#endif
