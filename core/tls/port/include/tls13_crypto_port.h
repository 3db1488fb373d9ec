/*
 * The TLS 1.3 engine's crypto over the kit's primitives: the two hash
 * kinds, the two AEAD kinds, the three cipher suites and the three NIST
 * groups. X25519 is the engine's own (tls13_group_x25519).
 */
#ifndef TLS13_CRYPTO_PORT_H
#define TLS13_CRYPTO_PORT_H

#include "tls13.h"

#ifdef __cplusplus
extern "C" {
#endif

extern const tls13_hash_kind tls13_sha256;
extern const tls13_hash_kind tls13_sha384;
extern const tls13_aead_kind tls13_aes128_gcm;
extern const tls13_aead_kind tls13_aes256_gcm;
extern const tls13_aead_kind tls13_chacha20_poly1305;
extern const tls13_suite tls13_suite_aes128_gcm_sha256;       /* 0x1301 */
extern const tls13_suite tls13_suite_aes256_gcm_sha384;       /* 0x1302 */
extern const tls13_suite tls13_suite_chacha20_poly1305_sha256; /* 0x1303 */
/* The built-in list, null-terminated, in preference order. */
extern const tls13_suite *const tls13_builtin_suites[4];
extern const tls13_group tls13_group_secp256r1;
extern const tls13_group tls13_group_secp384r1;
extern const tls13_group tls13_group_secp521r1;

/* The built-in suite with that id, or null. */
const tls13_suite *hal_cipher_suite_find(uint16_t id);

#ifdef __cplusplus
}
#endif

#endif
