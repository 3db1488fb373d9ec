/*
 * Farrow's public-key arithmetic for trusted applications: big numbers,
 * RSA with its paddings, and unencrypted PKCS#8 private-key parsing.
 *
 * Big numbers are fixed records of at most 129 32-bit digits (516 bytes,
 * 4128 bits), least significant digit first; the caller owns them. An
 * s_bigint is accepted wherever a BIGINT is expected (its leading fields
 * are a BIGINT).
 *
 * Results
 *  - _ce_util_*, _secmath_*: 0 or a positive status (1 failure, 4
 *    capacity or short output, 5 out of memory, 6 bad argument, 8 bad
 *    radix or text).
 *  - vesk_util_init_s_bigint, vesk_BIGINT_read_unsigned_bin, every
 *    vesk_rsa_* and vesk_secpkcs8_parse: 0 or a negated status.
 * Byte forms are big-endian throughout.
 *
 * An RSA key record and its fields belong to the caller: it allocates one
 * s_bigint per field it uses (vesk_util_init_s_bigint), fills them, sets
 * `type` before each operation, and zeroises and frees them afterwards
 * (vesk_util_free_s_bigint does not zeroise). The library never replaces
 * or frees a field; key generation writes into the records the fields
 * point to.
 */
#ifndef FARROW_RSA_H
#define FARROW_RSA_H

#include <stddef.h>
#include <stdint.h>

#include "farrow_crypto.h" /* SW_HASH_* ids */
#include "farrow_heap.h"   /* FARROW_API */

#ifdef __cplusplus
extern "C" {
#endif

/* ---- big numbers ------------------------------------------------------------------------ */
#define BIGINT_MAX_DIGITS 129u
#define BIGINT_MAX_BYTES 516u

typedef struct BIGINT {
  uint32_t digits[BIGINT_MAX_DIGITS];
  int32_t used;
} BIGINT;

typedef struct s_bigint {
  uint32_t digits[BIGINT_MAX_DIGITS];
  int32_t used;
  int32_t sign; /* 0 non-negative, 1 negative */
} s_bigint;

FARROW_API int vesk_util_init_s_bigint(s_bigint **out); /* zero-filled; 0, -6, -5 */
FARROW_API void vesk_util_free_s_bigint(s_bigint *a);
FARROW_API uint32_t vesk_util_count_bytes(const s_bigint *a);
/* Bit length counted in whole bytes: 0x1FF gives 16. */
FARROW_API uint32_t _ce_util_count_bits(const s_bigint *a);
FARROW_API int _ce_util_cmp(const s_bigint *a, const s_bigint *b); /* magnitudes: 1, 0, -1 */
FARROW_API int _ce_util_add(const s_bigint *a, const s_bigint *b, s_bigint *out);
FARROW_API int _ce_util_sub(const s_bigint *a, const s_bigint *b, s_bigint *out);
FARROW_API int _ce_util_mul(const s_bigint *a, const s_bigint *b, s_bigint *out); /* out may alias */
/* Truncated division; quotient and remainder may each be null. */
FARROW_API int _ce_util_div(const s_bigint *a, const s_bigint *b, s_bigint *quotient, s_bigint *remainder);
FARROW_API int _ce_util_mod(const s_bigint *a, const s_bigint *m, s_bigint *out); /* 0 <= out < m for m > 0 */
FARROW_API int _ce_util_invmod(const s_bigint *a, const s_bigint *m, s_bigint *out);
FARROW_API int _ce_util_invmod_slow(const s_bigint *a, const s_bigint *m, s_bigint *out);
FARROW_API int _ce_util_read_unsigned_bin(s_bigint *a, const uint8_t *bytes, uint32_t len);
/* Writes the byte length of a; *capacity is read, not updated. */
FARROW_API int _ce_util_to_unsigned_bin(const s_bigint *a, uint8_t *out, const uint32_t *capacity);

FARROW_API int vesk_BIGINT_read_unsigned_bin(BIGINT *a, const uint8_t *bytes, uint32_t len);
/* Hexadecimal text only (radix 16): 0 or -1. */
FARROW_API int vesk_BIGINT_read_radix(BIGINT *a, const char *text, uint32_t radix);
/* Writes used x 4 bytes, leading zero bytes of the top digit included. */
FARROW_API int _secmath_BIGINT_to_unsigned_bin(const BIGINT *a, uint8_t *out, uint32_t out_len);
FARROW_API int _secmath_BIGINT_modexp(BIGINT *out, const BIGINT *base, const BIGINT *exponent,
                                      const BIGINT *modulus);
/* Trial division by the odd primes up to 17881, then Miller-Rabin;
 * *result 1 = probable prime. */
FARROW_API int _secmath_BIGINT_prime_test(const BIGINT *n, uint32_t rounds, uint32_t *result);
FARROW_API int _secmath_BIGINT_is_prime(const BIGINT *n, uint32_t rounds, uint8_t *result);
FARROW_API uint32_t _bignum_mod_uint32(const uint32_t *digits, uint32_t divisor, uint32_t count);

/* ---- RSA --------------------------------------------------------------------------------- */
/* Key types. */
#define RSA_KEY_PUBLIC 0u
#define RSA_KEY_PRIVATE 1u
#define RSA_KEY_PRIVATE_CRT 2u
#define RSA_KEY_PAIR 3u
#define RSA_KEY_PAIR_CRT 4u

/* Paddings. */
#define RSA_PAD_PKCS1_SIGN 1u
#define RSA_PAD_PKCS1_ENCRYPT 2u
#define RSA_PAD_OAEP 3u
#define RSA_PAD_PSS 4u
#define RSA_PAD_NONE 5u
#define RSA_PAD_PSS_ANY_SALT 6u /* signing as PSS; verification reads the salt length */

/* Hash ids of the paddings: the SW_HASH_* ids 2 to 7, and 1 for no hash
 * (PKCS#1 v1.5 signatures only: the data goes into the block as given). */
#define RSA_HASH_NONE 1u

/* OAEP modes: label hash / MGF1 hash. 2 SHA-1, 3 SHA-256, 4 SHA-224, 5
 * SHA-384, 6 SHA-512 (both the same); 7 MD5, 8 SHA-256, 9 SHA-224, 10
 * SHA-384, 11 SHA-512, each with MGF1-SHA-1. */
typedef struct vesk_rsa_oaep_params {
  uint32_t mode;
  const uint8_t *label; /* null: the empty label */
  uint32_t label_len;
} vesk_rsa_oaep_params;

typedef struct vesk_rsa_pss_params {
  uint32_t hash_id; /* for M' and MGF1 */
  uint32_t salt_len;
} vesk_rsa_pss_params;

typedef struct vesk_rsa_key {
  uint32_t type;
  uint32_t bits; /* written by key generation */
  s_bigint *e;
  s_bigint *d;
  s_bigint *n;
  s_bigint *p;
  s_bigint *q;
  s_bigint *qinv;
  s_bigint *dp;
  s_bigint *dq;
} vesk_rsa_key;

/* Negated statuses beyond the common ones. */
#define RSA_ERR_REFUSED (-2)        /* the self-test gate refused RSA */
#define RSA_ERR_BAD_SIGNATURE (-0x1000)
#define RSA_ERR_CIPHERTEXT_LEN (-0x1002)
#define RSA_ERR_TOO_LONG (-0x1004)
#define RSA_ERR_KEY_TOO_SHORT (-0x1005)
#define RSA_ERR_KEYGEN_ATTEMPTS (-49) /* key generation gave up after its bounded attempts */

/* Fills n, d, e (and p, q, dp, dq, qinv when `type` is RSA_KEY_PAIR_CRT on
 * entry). Size in bytes: a multiple of 4, 16 to 512; the exponent odd,
 * above 1, at most 5 bytes. The primes differ by more than
 * 2^(bits/2 - 100). */
FARROW_API int vesk_rsa_key_gen(vesk_rsa_key *key, uint32_t size_bytes, const uint8_t *e, uint32_t e_len);
/* Output lengths are in/out: the capacity on entry, the bytes written on
 * success. */
FARROW_API int vesk_rsa_encrypt(vesk_rsa_key *key, uint32_t padding, const vesk_rsa_oaep_params *oaep,
                                const uint8_t *msg, uint32_t msg_len, uint8_t *out, uint32_t *out_len);
FARROW_API int vesk_rsa_decrypt(vesk_rsa_key *key, uint32_t padding, const vesk_rsa_oaep_params *oaep,
                                const uint8_t *in, uint32_t in_len, uint8_t *out, uint32_t *out_len);
FARROW_API int vesk_rsa_sign_hash(vesk_rsa_key *key, uint32_t padding, const vesk_rsa_pss_params *pss,
                                  uint32_t hash_id, const uint8_t *digest, uint32_t digest_len, uint8_t *sig,
                                  uint32_t *sig_len);
FARROW_API int vesk_rsa_sign_ex(vesk_rsa_key *key, uint32_t padding, const vesk_rsa_pss_params *pss,
                                uint32_t hash_id, const uint8_t *msg, uint32_t msg_len, uint8_t *sig,
                                uint32_t *sig_len);
/* 0 = valid. */
FARROW_API int vesk_rsa_verify_signature(vesk_rsa_key *key, uint32_t padding, const vesk_rsa_pss_params *pss,
                                         uint32_t hash_id, const uint8_t *digest, uint32_t digest_len,
                                         const uint8_t *sig, uint32_t sig_len);
FARROW_API int vesk_rsa_verify_signature_ex(vesk_rsa_key *key, uint32_t padding, const vesk_rsa_pss_params *pss,
                                            uint32_t hash_id, const uint8_t *msg, uint32_t msg_len,
                                            const uint8_t *sig, uint32_t sig_len);
/* Raw RSA: mode 0 public (type 0), 1 private (type 1 or 2); k bytes out. */
FARROW_API int vesk_rsa_exptmod(vesk_rsa_key *key, const uint8_t *in, uint32_t in_len, uint8_t *out,
                                uint32_t *out_len, uint32_t mode);

/* ---- PKCS#8 ------------------------------------------------------------------------------ */
#define PKCS8_KEY_RSA 0u
#define PKCS8_KEY_EC 1u
#define PKCS8_CURVE_P256 7u

/* Every pointer points into the parsed buffer, which must outlive the
 * record; lengths are byte counts. */
typedef struct vesk_pkcs8_key {
  uint8_t version;
  uint32_t key_type;
  uint8_t key_version;
  union {
    struct {
      uint16_t n_len;
      const uint8_t *n; /* leading zero bytes removed */
      uint16_t e_len;
      const uint8_t *e;
      uint16_t d_len;
      const uint8_t *d;
      uint16_t p_len;
      const uint8_t *p;
      uint16_t q_len;
      const uint8_t *q;
      uint16_t dp_len;
      const uint8_t *dp;
      uint16_t dq_len;
      const uint8_t *dq;
      uint16_t qinv_len;
      const uint8_t *qinv;
    } rsa;
    struct {
      uint16_t priv_len;
      const uint8_t *priv; /* as stored */
      uint16_t x_len;      /* 0 when the key carries no public point */
      const uint8_t *x;
      uint16_t y_len;
      const uint8_t *y;
      uint8_t point_format; /* 4: uncompressed point present */
      uint16_t curve;       /* PKCS8_CURVE_P256 */
    } ec;
  } u;
} vesk_pkcs8_key;

/* An unencrypted PrivateKeyInfo (DER) of exactly `len` bytes holding an
 * RSA or P-256 key: 0; -1 the outer SEQUENCE does not span len; -4 an
 * unsupported version, algorithm or curve; -16 null input; -21
 * malformed. Never reads outside [der, der + len). */
FARROW_API int vesk_secpkcs8_parse(const uint8_t *der, uint32_t len, vesk_pkcs8_key *out);

#ifdef __cplusplus
}
#endif

#endif
