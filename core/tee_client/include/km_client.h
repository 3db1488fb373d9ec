/*
 * Key-master client: a key that never leaves the trusted environment. The
 * caller keeps only the key blob (sealed by the key-master application
 * Morvane, class 121, to the kernel's identity); data is encrypted or
 * decrypted with the blob and a 12-byte nonce in AES-256-GCM. Encryption
 * output is the ciphertext and a 16-byte tag; decryption takes that and
 * gives the plaintext back, or nothing when the tag does not verify.
 *
 * The client's parameter buffer and service slot are shared: callers
 * serialise their calls (the certificate store holds its lock); a mutex of
 * the client keeps two unserialised callers apart all the same.
 */
#ifndef KM_CLIENT_H
#define KM_CLIENT_H

#include <stddef.h>
#include <stdint.h>

#include "tee_os.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KM_NONCE_BYTES 12u
#define KM_TAG_BYTES 16u
#define KM_BLOB_MAX 2047u  /* room offered for a key blob */
#define KM_CHUNK_BYTES 512u
#define KM_MODE_ENCRYPT 0
#define KM_MODE_DECRYPT 1
/* The key-master service's code for a blob it cannot use (made on another
 * board, damaged, or from before a key replacement). */
#define KM_E_INVALID_KEY_BLOB (-33)

/* Opens the key-master service through the client opener (the first
 * generate or cipher call does so itself): 0, or the error (-1 when the
 * service cannot be opened, for example without Morvane). */
int km_client_open(void);
/* Replaces a slot's object: the new one retained, the old one released. */
void km_object_assign(BroltObject *slot, BroltObject obj);

/* A new key: 0 with *blob a heap buffer (the caller frees it) and *blob_len
 * its length, or -1. */
int km_generate_key_blob(uint8_t **blob, uint32_t *blob_len);

/* Encrypts (mode 0) or decrypts (mode 1) in with the blob's key and the
 * nonce: 0 with *out a heap buffer of at most in_len + 16 bytes (the caller
 * frees it) and *out_len the bytes produced; -1 for a bad argument or a
 * failure inside the client; else the service's own code unchanged
 * (KM_E_INVALID_KEY_BLOB, or -30 for a decryption that does not verify). */
int km_cipher_with_blob(const uint8_t *blob, uint32_t blob_len, const uint8_t nonce[KM_NONCE_BYTES],
                        const uint8_t *in, uint32_t in_len, uint8_t **out, uint32_t *out_len, int mode);

#ifdef __cplusplus
}
#endif
#endif
