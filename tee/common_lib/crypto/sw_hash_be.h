/*
 * The engine's hash object and its back-end record, shared by the hash
 * files: the SHA family's own file, MD5 and SM3. SM3 runs on the 64-byte
 * block machinery of the SHA-1/SHA-256 back ends (sw_md_update and
 * sw_md_final) with its own initial value, compression and output.
 */
#ifndef FARROW_SW_HASH_BE_H
#define FARROW_SW_HASH_BE_H

#include "sw_internal.h"

struct SwHashObject;

struct SwHashBackend {
  uint32_t digest_len, block_len, state_size;
  void (*reset)(SwHashObject *o);
  uint32_t (*update)(SwHashObject *o, const uint8_t *p, uint32_t n);
  uint32_t (*final)(SwHashObject *o, uint8_t *out, uint32_t n);
};

struct SwHashObject {
  uint32_t tag;
  const SwEnvironment *env;
  uint32_t algorithm;
  uint32_t level;
  uint32_t digest_len;
  uint32_t block_len;
  uint32_t flags;
  void *state;
  uint32_t state_size;
  const SwHashBackend *backend;
};

/* Private state of the 64-byte-block hashes. */
struct sw_md_state {
  uint32_t h[8];
  uint32_t bits_lo, bits_hi;
  uint8_t block[64];
  uint32_t fill;
  void (*compress)(uint32_t h[8], const uint8_t *p, size_t blocks);
  uint32_t out_words;
};

/* Big-endian bit count, 0x80 padding; the output writes the first
 * min(n, digest length) / 4 chaining words big-endian. */
FARROW_HIDDEN uint32_t sw_md_update(SwHashObject *o, const uint8_t *p, uint32_t n);
FARROW_HIDDEN uint32_t sw_md_final(SwHashObject *o, uint8_t *out, uint32_t n);

/* Engine hash algorithms 9 and 10. */
extern const SwHashBackend sw_md5_backend;
extern const SwHashBackend sw_sm3_backend;

#endif
