/*
 * Inside Farrow's software crypto engine: the environment record, the
 * handle table and what the engine's files share.
 *
 * Engine objects (hash, cipher, ...) begin with a kind tag and their
 * environment. Callers hold 32-bit handles that index the TA's handle
 * table: {object, tag, generation} per slot. A handle is (generation << 16) |
 * (slot + 1); 0 is no object. Decoding checks the slot's tag and generation,
 * so a freed handle, one of another kind or a made-up one is refused
 * before the object is touched. The table lives in the TA's context block
 * (LibraryContext.crypto_handles) and goes with Farrow_release.
 */
#ifndef FARROW_SW_INTERNAL_H
#define FARROW_SW_INTERNAL_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "farrow_crypto.h"
#include "farrow_internal.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Engine status codes. */
#define SW_OK 0u
#define SW_ERR_FAILED 1u
#define SW_ERR_BAD_ARG 2u
#define SW_ERR_UNSUPPORTED 5u
#define SW_ERR_BAD_HANDLE 6u
#define SW_ERR_NO_MEMORY 7u
#define SW_ERR_SHORT_BUFFER 9u
#define SW_ERR_BAD_STATE 10u
#define SW_ERR_RANGE 11u
#define SW_ERR_NOT_PERMITTED 13u

/* Kind tags: the four letters read as a big-endian word. */
#define SW_TAG_HASH 0x48415348u
#define SW_TAG_MAC 0x004D4143u
#define SW_TAG_CIPHER 0x43504852u
#define SW_TAG_PKEY 0x504B4559u
#define SW_TAG_KDF 0x584B4446u

/* Capability classes of the self-test gate. */
#define SW_CLASS_AES 0u
#define SW_CLASS_ECC 1u
#define SW_CLASS_MAC 3u
#define SW_CLASS_KDF 4u
#define SW_CLASS_RSA 5u
#define SW_CLASS_HASH 6u
#define SW_CLASS_3DES 7u

/* The engine's environment: how it gets memory, byte routines, random
 * bytes and platform decisions. One static read-only record. Slots the
 * library leaves empty are null. */
typedef struct SwEnvironment {
  uint32_t header[2];
  void *(*alloc)(uint32_t size);
  void (*release)(void *p);
  void *(*realloc_)(void *p, uint32_t size);
  void *(*copy)(void *dst, const void *src, size_t n);
  void *(*fill)(void *dst, int byte, size_t n);
  int (*compare)(const void *a, const void *b, uint32_t n); /* constant time: 0 equal, else different */
  void *(*move)(void *dst, const void *src, size_t n);
  uint32_t (*random)(void *buf, uint32_t n);                /* empty in this library */
  void (*log)(const char *format, va_list ap);
  uint32_t (*permitted)(uint32_t cls);
  uint32_t (*pairwise)(void);
  void (*yield)(uint32_t phase);
} SwEnvironment;

FARROW_HIDDEN const SwEnvironment *sw_env_get(void);
FARROW_HIDDEN void *sw_mem_alloc(const SwEnvironment *env, uint32_t size); /* zero-filled */
FARROW_HIDDEN void sw_mem_free(const SwEnvironment *env, void *p);
FARROW_HIDDEN void sw_mem_wipe(const SwEnvironment *env, void *p, uint32_t n);
FARROW_HIDDEN uint32_t sw_mem_copy(const SwEnvironment *env, void *dst, uint32_t cap, const void *src, uint32_t len);
FARROW_HIDDEN uint32_t sw_mem_compare(const SwEnvironment *env, const void *a, const void *b, uint32_t n);
FARROW_HIDDEN uint32_t sw_permitted(const SwEnvironment *env, uint32_t cls);
FARROW_HIDDEN uint32_t sw_random(const SwEnvironment *env, void *buf, uint32_t n);
/* Secret wipe the compiler keeps. */
FARROW_HIDDEN void sw_wipe(void *p, size_t n);

/* Every engine object begins with this head. */
typedef struct SwObjectHead {
  uint32_t tag;
  const SwEnvironment *env;
} SwObjectHead;
/* A zeroed object of `size` bytes with its head written, and its handle; 0
 * when the environment is null or memory (or a table slot) runs out. */
FARROW_HIDDEN uint32_t sw_object_new(const SwEnvironment *env, uint32_t size, uint32_t tag);
/* Forgets the handle, then wipes and releases the object. */
FARROW_HIDDEN void sw_object_free(uint32_t handle, void *object, uint32_t size);
/* A deep copy of a back-end state into *state and *size (none for a null
 * source): SW_OK or SW_ERR_NO_MEMORY, which leaves no state. */
FARROW_HIDDEN uint32_t sw_state_copy(const SwEnvironment *env, void **state, uint32_t *size, const void *src,
                                     uint32_t src_size);

/* Wipes and releases a back-end state and forgets it. */
FARROW_HIDDEN void sw_state_free(const SwEnvironment *env, void **state, uint32_t *size);

/* Handle table. */
FARROW_HIDDEN uint32_t sw_handle_encode(void *object, uint32_t tag); /* 0 when the table is full */
FARROW_HIDDEN void *sw_handle_decode(uint32_t handle, uint32_t tag);  /* null: refused */
FARROW_HIDDEN void sw_handle_forget(uint32_t handle);

/* A range that wraps the address space. */
static inline int sw_wraps(const void *p, uint32_t len) { return (uintptr_t)p + len < (uintptr_t)p; }

/* Engine status to SW API result. */
FARROW_HIDDEN uint32_t sw_status_map(uint32_t status);

/* Hashes (engine algorithm ids 0 SHA-1, 1 SHA-224, 2 SHA-256, 3 SHA-384, 4 SHA-512). */
FARROW_HIDDEN uint32_t sw_hash_id_map(uint32_t external_id);
FARROW_HIDDEN uint32_t sw_hash_oneshot(uint32_t external_id, const void *data, uint32_t len, void *out, uint32_t cap);
FARROW_HIDDEN uint32_t sw_digest_length(uint32_t external_id);

/* Hash objects for the engine's own use (HMAC, MGF1): engine statuses. */
FARROW_HIDDEN uint32_t sw_hash_new(const SwEnvironment *env);
FARROW_HIDDEN uint32_t sw_hash_select(uint32_t h, uint32_t algorithm, uint32_t level);
FARROW_HIDDEN uint32_t sw_hash_update(uint32_t h, const void *data, uint32_t len);
FARROW_HIDDEN uint32_t sw_hash_final(uint32_t h, void *out, uint32_t cap);
FARROW_HIDDEN uint32_t sw_hash_copy(uint32_t h, uint32_t source);
FARROW_HIDDEN uint32_t sw_hash_reset(uint32_t h);
FARROW_HIDDEN uint32_t sw_hash_free(uint32_t h);
FARROW_HIDDEN uint32_t sw_hash_lengths(uint32_t h, uint32_t *digest_len, uint32_t *block_len);

/* The HMAC uses of vesk_SW_Hash_SetParam (ids 3 and 6): SW API results. */
FARROW_HIDDEN uint32_t sw_hmac_set_key(uint32_t ctx, const void *key, uint32_t len, uint32_t hash_id);
FARROW_HIDDEN uint32_t sw_hmac_copy(uint32_t ctx, uint32_t source);

/* AES block cipher (FIPS 197). */
typedef struct SwAesKey {
  uint32_t rk[60];
  uint32_t rounds;
} SwAesKey;
FARROW_HIDDEN void sw_aes_setkey_enc(SwAesKey *k, const uint8_t *key, uint32_t len);
FARROW_HIDDEN void sw_aes_setkey_dec(SwAesKey *k, const uint8_t *key, uint32_t len);
FARROW_HIDDEN void sw_aes_encrypt(const SwAesKey *k, const uint8_t in[16], uint8_t out[16]);
FARROW_HIDDEN void sw_aes_decrypt(const SwAesKey *k, const uint8_t in[16], uint8_t out[16]);

/* DES (FIPS 46-3): 16 round keys of 48 bits. */
typedef struct SwDesKey {
  uint64_t k[16];
} SwDesKey;
FARROW_HIDDEN void sw_des_setkey(SwDesKey *k, const uint8_t key[8]);
FARROW_HIDDEN void sw_des_block(const SwDesKey *k, int decrypt, const uint8_t in[8], uint8_t out[8]);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
/* One object kind's back ends: rows of {(algorithm << 16) | (mode << 8) |
 * level, back end}, searched in order; the first row with the key wins. */
template <class Backend>
struct SwBackendTable {
  struct Row {
    uint32_t key;
    const Backend *backend;
  };
  const Row *rows;
  uint32_t count;
  const Backend *find(uint32_t key) const {
    for (uint32_t i = 0; i < count; i++)
      if (rows[i].key == key) return rows[i].backend;
    return nullptr;
  }
};
#endif

#endif
