/*
 * The agent's cryptographic utilities: the credential cipher under which
 * the client stores security keys in its files, file digests, and the
 * per-carrier cipher-suite mode file.
 *
 * Credential cipher. The key never leaves the secure world: each key
 * identifier (0 credentials, 1 session secrets) has a key-master key blob,
 * "/lwm2m/<code>/config/CredKey<id>.blob" of the calling task's carrier,
 * made on first need (useless outside this board's secure world). A sealed
 * value is
 *     u8 version (0x01) | 12-byte nonce, fresh for every encryption |
 *     ciphertext of the PKCS#7-padded plaintext | 16-byte tag
 * so 29 + 16k bytes (0 and 15 plaintext bytes give 45, 16 give 61); the
 * files carry it as upper-case hexadecimal text.
 * An older image's value under the fixed provisioned key sets (AES-128-GCM
 * with a 10-byte IV and 3 bytes of additional data, 16 + 16k bytes, no
 * prefix) is still read when its tag checks: the key sets are a provisioning
 * setting, "/lwm2m/provisioned_keys" (per identifier a 16-byte key and a
 * 10-byte IV, then the 3 bytes of additional data: 55 bytes), not part of
 * the image; without that file such values are refused like any value
 * whose tag does not check. Nothing is ever encrypted in that form: the
 * next save seals it anew.
 *
 * A value whose tag does not check is never returned in part. Every work
 * buffer that held a plaintext or key is wiped before it is freed.
 *
 * Session secrets reach the trace only under appsimage --tls-debug, and
 * then as key-log lines "CLIENT_RANDOM <client random> <master secret>"
 * (lower-case hexadecimal) that tshark reads; otherwise nothing is traced.
 */
#ifndef OSTREL_LWM2M_CRYPTO_H
#define OSTREL_LWM2M_CRYPTO_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Zeroes n bytes in a way the compiler keeps (keys, plaintexts). */
void ostrel_lwm2m_utils_wipe(void *p, size_t n);

#define LWM2M_SEAL_VERSION 0x01u
#define LWM2M_SEAL_OVERHEAD 29u /* version, nonce, tag */
#define LWM2M_PROVISIONED_KEYS_FILE "/lwm2m/provisioned_keys"
#define LWM2M_DIGEST_BYTES 32u

/* Seals length bytes into a new block (module-API pool) that replaces (and
 * frees) *out: 0, -1, or -2 for a key id other than 0 and 1 or a null
 * argument. */
int32_t ostrel_lwm2m_utils_crypto_encrypt(const uint8_t *plain, uint32_t length, uint8_t **out, uint32_t *out_length,
                                          uint32_t key_id);
/* Checks the tag, decrypts and removes the padding into a new block: the
 * sealed form or the older fixed-key form; same results. */
int32_t ostrel_lwm2m_utils_crypto_decrypt(const uint8_t *sealed, uint32_t length, uint8_t **out,
                                          uint32_t *out_length, uint32_t key_id);
/* 1 when the bytes are in the older fixed-key form (the caller reseals). */
int32_t ostrel_lwm2m_utils_crypto_is_legacy(const uint8_t *sealed, uint32_t length);

/* The session's secrets as a key-log line, only under --tls-debug. */
int32_t ostrel_lwm2m_utils_secrets_trace(const uint8_t client_random[32], const uint8_t server_random[32],
                                         const uint8_t *master_secret, uint32_t master_length);

/* HMAC-SHA-256 over the text under the calling agent's derivation key (32
 * random bytes of the secure world, sealed under the credential key in
 * "/lwm2m/<code>/config/PskKey.sealed", made on first need): 0, -1, -2. */
int32_t ostrel_lwm2m_utils_crypto_derive(const char *text, uint8_t out[LWM2M_DIGEST_BYTES]);

int32_t ostrel_lwm2m_utils_file_calc_SHA256(const char *path, uint8_t digest[LWM2M_DIGEST_BYTES]);
int32_t ostrel_lwm2m_utils_file_cmp_SHA256(const uint8_t a[LWM2M_DIGEST_BYTES], const uint8_t b[LWM2M_DIGEST_BYTES],
                                           uint8_t *equal);

int32_t ostrel_lwm2m_cipher_mode_read(uint32_t agent, uint32_t *mode);
int32_t ostrel_lwm2m_cipher_mode_get(uint32_t agent, uint32_t *mode);
/* request[1] is the mode. */
int32_t ostrel_lwm2m_cipher_mode_store(const uint32_t *request);
int32_t ostrel_lwm2m_security_mode_uses_dtls(uint32_t security_mode);

#ifdef __cplusplus
}
#endif
#endif
