/*
 * Farrow's crypto for trusted applications: the software crypto engine's
 * exported interfaces (hashes, ciphers and authenticated encryption, the
 * generic elliptic-curve code, random bytes) and the C API over the trusted
 * OS's crypto-engine services (ciphers, hashes, HMAC, CMAC).
 *
 * Engine contexts are 32-bit handles. They do not hold an address: each
 * indexes the library's table of live engine objects, whose entry carries the
 * object's kind tag; 0 is no object, and a freed or foreign handle is refused.
 *
 * Results
 *  - vesk_SW_Hash_*, vesk_SW_Cipher_*, vesk_SW_AE_*: the SW_RES_* codes.
 *  - vesk_SW_GENERIC_*: 0 or -1 (the point check: 1 on the curve, 0 not).
 *  - vesk_cipher_*, vesk_hmac_*, vesk_cmac: 0 or -1; vesk_hash_*: 0, -1 for
 *    a failure of the service, 1 for a bad argument.
 * Key components, digests and signatures in byte form are big-endian.
 */
#ifndef FARROW_CRYPTO_H
#define FARROW_CRYPTO_H

#include <stddef.h>
#include <stdint.h>

#include "farrow_heap.h" /* FARROW_API */

#ifdef __cplusplus
extern "C" {
#endif

/* ---- SW API result codes ------------------------------------------------------------ */
#define SW_RES_OK 0u
#define SW_RES_FAILURE 1u
#define SW_RES_UNSUPPORTED 4u
#define SW_RES_NO_MEMORY 15u
#define SW_RES_BAD_ARG 16u

/* Buffer descriptor and output buffer list. Inputs are passed as an array of
 * descriptors and a count; outputs as a list of which only the first
 * descriptor is used. */
typedef struct SwBufDesc {
  void *data;
  uint32_t len;
} SwBufDesc;

typedef struct SwBufList {
  SwBufDesc *bufs;
  uint32_t count;
} SwBufList;

/* ---- hashes ---------------------------------------------------------------------------- */
/* External hash ids. */
#define SW_HASH_SHA1 2u
#define SW_HASH_SHA256 3u
#define SW_HASH_SHA224 4u
#define SW_HASH_SHA384 5u
#define SW_HASH_SHA512 6u
#define SW_HASH_MD5 7u
#define SW_HASH_SM3 8u

/* SetParam ids. */
#define SW_HASH_PARAM_HMAC_KEY 3u
#define SW_HASH_PARAM_COPY 5u      /* value: the source hash context's handle */
#define SW_HASH_PARAM_HMAC_COPY 6u /* value: the source HMAC context's handle */

FARROW_API uint32_t vesk_SW_Hash_Init(uint32_t *ctx, uint32_t hash_id);
FARROW_API uint32_t vesk_SW_Hash_Reset(uint32_t ctx);
FARROW_API uint32_t vesk_SW_Hash_Update(uint32_t ctx, const SwBufDesc *in, uint32_t count);
/* Writes exactly the digest length to the first descriptor's buffer. */
FARROW_API uint32_t vesk_SW_Hash_Final(uint32_t ctx, const SwBufList *out);
FARROW_API uint32_t vesk_SW_Hash_Deinit(uint32_t *ctx);
/* For the copy ids the value is the source handle, (const void *)(uintptr_t)handle. */
FARROW_API uint32_t vesk_SW_Hash_SetParam(uint32_t ctx, uint32_t id, const void *value, uint32_t len,
                                          uint32_t hash_id);

/* ---- HMAC and PBKDF2 ------------------------------------------------------------------- */
/* An HMAC context has a hash but no key after Init; the key is set with
 * vesk_SW_Hash_SetParam(ctx, SW_HASH_PARAM_HMAC_KEY, key, len, hash_id).
 * After Final the context must be reset before the next message. */
FARROW_API uint32_t vesk_SW_Hmac_Init(uint32_t *ctx, uint32_t hash_id);
FARROW_API uint32_t vesk_SW_Hmac_Reset(uint32_t ctx);
/* Only the first descriptor is fed, whatever the count. */
FARROW_API uint32_t vesk_SW_Hmac_Update(uint32_t ctx, const SwBufDesc *in, uint32_t count);
/* Writes the digest length to the first descriptor's buffer. */
FARROW_API uint32_t vesk_SW_Hmac_Final(uint32_t ctx, const SwBufList *out);
FARROW_API uint32_t vesk_SW_Hmac_Deinit(uint32_t *ctx);
/* One shot. A null key with a length up to the block length is the empty key. */
FARROW_API uint32_t vesk_SW_Hmac(const void *key, uint32_t key_len, const SwBufDesc *in, uint32_t count,
                                 const SwBufList *out, uint32_t hash_id);
/* PBKDF2 with HMAC-SHA-1, -SHA-256 or -SHA-512 (ids 2, 3, 6; others 4). */
FARROW_API uint32_t vesk_SW_pbkdf2(uint32_t hash_id, const void *password, uint32_t password_len, const void *salt,
                                   uint32_t salt_len, uint32_t iterations, void *out, uint32_t out_len);

/* ---- ciphers ---------------------------------------------------------------------------- */
/* vesk_SW_Cipher_Init key sizes. */
#define SW_CIPHER_AES128 0u
#define SW_CIPHER_AES256 1u
#define SW_CIPHER_AES192 2u
/* vesk_SW_Cipher_DES_Init algorithms. */
#define SW_CIPHER_DES 0u
#define SW_CIPHER_3DES 1u

/* vesk_SW_Cipher_SetParam ids. */
#define SW_CIPHER_PARAM_DIRECTION 1u /* u32: SW_CIPHER_ENCRYPT or SW_CIPHER_DECRYPT */
#define SW_CIPHER_PARAM_KEY 2u
#define SW_CIPHER_PARAM_IV 3u        /* IV, counter block, tweak or nonce */
#define SW_CIPHER_PARAM_MODE 4u      /* u32: SW_CIPHER_MODE_* */
#define SW_CIPHER_PARAM_AAD_LEN 8u   /* CCM: the length argument is the AAD length */
#define SW_CIPHER_PARAM_TAG 9u       /* expected tag (decrypt); CCM: the length is the tag length */
#define SW_CIPHER_PARAM_NONCE 16u
#define SW_CIPHER_PARAM_PAYLOAD_LEN 17u /* CCM, u32 */
#define SW_CIPHER_PARAM_XTS_DU_SIZE 18u /* u32 */
#define SW_CIPHER_PARAM_XTS_KEY2 19u
#define SW_CIPHER_PARAM_CLONE 21u       /* value: the source cipher's handle, length 4 */

#define SW_CIPHER_ENCRYPT 0u
#define SW_CIPHER_DECRYPT 1u

#define SW_CIPHER_MODE_ECB 0u
#define SW_CIPHER_MODE_CBC 1u
#define SW_CIPHER_MODE_CTR 2u
#define SW_CIPHER_MODE_GCM 3u
#define SW_CIPHER_MODE_CCM 4u
#define SW_CIPHER_MODE_CTS 5u
#define SW_CIPHER_MODE_XTS 6u

/* vesk_SW_Cipher_DES_SetParam ids; the mode is one byte, 0 ECB or 1 CBC. */
#define SW_DES_PARAM_DIRECTION 1u
#define SW_DES_PARAM_KEY 2u
#define SW_DES_PARAM_IV 3u
#define SW_DES_PARAM_MODE 4u
#define SW_DES_PARAM_CLONE 8u

/* A new cipher object is AES in CBC mode, encrypting. */
FARROW_API uint32_t vesk_SW_Cipher_Init(uint32_t *handle, uint32_t key_size);
FARROW_API uint32_t vesk_SW_Cipher_DeInit(uint32_t *handle);
FARROW_API uint32_t vesk_SW_Cipher_Reset(uint32_t handle);
/* One shot: update then final; the output must hold the whole result. */
FARROW_API uint32_t vesk_SW_CipherData(uint32_t handle, const SwBufDesc *in, uint32_t count, const SwBufList *out);
FARROW_API uint32_t vesk_SW_Cipher_SetParam(uint32_t handle, uint32_t id, const void *value, uint32_t len);
/* SW_CIPHER_PARAM_IV reads the IV (the chaining value after CBC);
 * SW_CIPHER_PARAM_TAG the authentication tag, up to len bytes. */
FARROW_API uint32_t vesk_SW_Cipher_GetParam(uint32_t handle, uint32_t id, void *buffer, uint32_t len);

/* Authenticated modes (CCM and GCM over AES). A GCM expected tag shorter
 * than 8 bytes is refused. */
FARROW_API uint32_t vesk_SW_AE_UpdateAAD(uint32_t handle, const void *aad, uint32_t len);
FARROW_API uint32_t vesk_SW_AE_UpdateData(uint32_t handle, const SwBufDesc *in, uint32_t count,
                                          const SwBufList *out);
/* Writes the final bytes to the start of the output (GCM and CCM write all
 * their data in the update). */
FARROW_API uint32_t vesk_SW_AE_FinalData(uint32_t handle, const SwBufDesc *in, uint32_t count,
                                         const SwBufList *out);

FARROW_API uint32_t vesk_SW_Cipher_DES_Init(uint32_t *handle, uint32_t algorithm);
FARROW_API uint32_t vesk_SW_Cipher_DES_DeInit(uint32_t *handle);
FARROW_API uint32_t vesk_SW_Cipher_DES_SetParam(uint32_t handle, uint32_t id, const void *value, uint32_t len);
FARROW_API uint32_t vesk_SW_CipherDESData(uint32_t handle, const SwBufDesc *in, uint32_t count,
                                          const SwBufList *out);

/* ---- elliptic curves ------------------------------------------------------------------- */
#define SW_ECC_WORDS 18u

/* 18 little-endian 32-bit words, word 0 least significant. */
typedef struct SwEccBigval {
  uint32_t data[SW_ECC_WORDS];
} SwEccBigval;

#define SW_ECC_POINT_INFINITY 0x40u
typedef struct SwEccAffinePoint {
  SwEccBigval x;
  SwEccBigval y;
  uint32_t flags; /* SW_ECC_POINT_INFINITY, or 0 for a finite point */
} SwEccAffinePoint;

typedef struct SwEccSignature {
  SwEccBigval r;
  SwEccBigval s;
} SwEccSignature;

/* One curve ready for arithmetic, set up by vesk_SW_GENERIC_ECC_init. The
 * caller allocates sizeof(SwEccContext) bytes; the context points into
 * itself, so a copy at another address is refused by every operation. */
typedef struct SwEccContext {
  uint64_t opaque[200];
} SwEccContext;

/* A modulus descriptor inside a context (vesk_SW_GENERIC_ECC_compare). */
typedef struct SwEccModulus SwEccModulus;

/* Value kinds of the conversions. */
#define SW_ECC_KIND_X 1u
#define SW_ECC_KIND_Y 2u
#define SW_ECC_KIND_PRIVATE 6u
#define SW_ECC_KIND_DIGEST 7u /* the digest rule: leftmost bits of the order's length */
#define SW_ECC_KIND_R 8u
#define SW_ECC_KIND_S 9u

/* p, a, b, Gx, Gy and n as NUL-terminated hexadecimal text. */
FARROW_API int vesk_SW_GENERIC_ECC_init(SwEccContext *ctx, const char *p, const char *a, const char *b,
                                        const char *gx, const char *gy, const char *n, uint32_t cofactor);
FARROW_API int vesk_SW_GENERIC_ECDSA_sign(const uint8_t *digest, uint32_t digest_len, const SwEccBigval *priv,
                                          SwEccSignature *sig, const SwEccContext *ctx);
FARROW_API int vesk_SW_GENERIC_ECDSA_sign_ex(uint32_t hash_id, const uint8_t *msg, uint32_t msg_len,
                                             const SwEccBigval *priv, SwEccSignature *sig,
                                             const SwEccContext *ctx);
/* 0 valid, -1 not valid or error. The point is refused unless on the curve. */
FARROW_API int vesk_SW_GENERIC_ECDSA_verify(const uint8_t *digest, uint32_t digest_len,
                                            const SwEccAffinePoint *pub, const SwEccSignature *sig,
                                            const SwEccContext *ctx);
FARROW_API int vesk_SW_GENERIC_ECDSA_verify_ex(uint32_t hash_id, const uint8_t *msg, uint32_t msg_len,
                                               const SwEccAffinePoint *pub, const SwEccSignature *sig,
                                               const SwEccContext *ctx);
/* The shared secret is the x-coordinate of priv * peer; a peer point off
 * the curve fails and leaves the secret zero. */
FARROW_API int vesk_SW_GENERIC_ECDH_shared_key_derive(SwEccBigval *secret, const SwEccBigval *priv,
                                                      const SwEccAffinePoint *peer, const SwEccContext *ctx);
FARROW_API int vesk_SW_GENERIC_ECC_keypair_generate(SwEccBigval *priv, SwEccAffinePoint *pub,
                                                    const SwEccContext *ctx);
FARROW_API int vesk_SW_GENERIC_ECC_pubkey_generate(const SwEccBigval *priv, SwEccAffinePoint *pub,
                                                   const SwEccContext *ctx);
FARROW_API int vesk_SW_GENERIC_ECC_binary_to_bigval(SwEccBigval *out, const uint8_t *bytes, uint32_t len,
                                                    const SwEccContext *ctx, uint32_t kind);
/* Exactly len big-endian bytes, left-padded with zeros. */
FARROW_API int vesk_SW_GENERIC_ECC_bigval_to_binary(uint8_t *out, uint32_t len, const SwEccBigval *value,
                                                    const SwEccContext *ctx, uint32_t kind);
FARROW_API int vesk_SW_GENERIC_ECC_compare(const SwEccBigval *a, const SwEccBigval *b, const SwEccModulus *m);
/* Radix 10 or 16: NUL-terminated text (len ignored); 256: len bytes. */
FARROW_API int vesk_SW_GENERIC_ECC_string_to_bigval(SwEccBigval *out, const void *in, uint32_t len,
                                                    uint32_t radix);
FARROW_API int vesk_SW_GENERIC_ECC_affine_point_on_curve(const SwEccAffinePoint *point, const SwEccContext *ctx);

/* ---- key derivation --------------------------------------------------------------------- */
/* The engine's key-derivation object: SP 800-108 in counter, feedback and
 * double-pipeline mode over HMAC or CMAC, and PBKDF2 with HMAC. Engine
 * statuses (0 success; 2 bad argument, 5 unsupported, 6 bad handle, 7 out
 * of memory, 11 a range that wraps; 0xC000xx a missing parameter). Engine
 * hash ids: 0 SHA-1, 1 SHA-224, 2 SHA-256, 3 SHA-384, 4 SHA-512, 9 MD5, 10
 * SM3; cipher ids for CMAC: 2 AES-128, 3 AES-192, 4 AES-256. The fixed
 * input is label || 0x00 || context || [L]2, unless given whole. */
#define SW_KDF_COUNTER 1u
#define SW_KDF_FEEDBACK 2u
#define SW_KDF_PIPELINE 3u
#define SW_KDF_PBKDF2 4u

/* Parameter ids. */
#define SW_KDF_PARAM_FUNCTION 1u   /* value: 0 HMAC, 1 CMAC */
#define SW_KDF_PARAM_HASH 2u       /* value: engine hash id */
#define SW_KDF_PARAM_LENGTH 3u     /* value: output bytes */
#define SW_KDF_PARAM_OUTPUT 4u     /* read: buffer, or none and a size-out for the length */
#define SW_KDF_PARAM_CIPHER 5u     /* value: engine cipher id */
#define SW_KDF_PARAM_CTR_LEN 6u    /* value: counter bytes, 1 to 4 */
#define SW_KDF_PARAM_CTR_POS 7u    /* value: 1 before the chaining value, 2 after it, 3 before the fixed input, 4 after it */
#define SW_KDF_PARAM_KEY 8u
#define SW_KDF_PARAM_LABEL 9u
#define SW_KDF_PARAM_CONTEXT 10u
#define SW_KDF_PARAM_IV 11u        /* feedback mode's K(0) */
#define SW_KDF_PARAM_PASSWORD 12u
#define SW_KDF_PARAM_SALT 13u
#define SW_KDF_PARAM_ITERATIONS 14u
/* The whole fixed input as given, in place of label || 0x00 || context ||
 * [L]2, for peers (and published vectors) that frame it themselves. */
#define SW_KDF_PARAM_FIXED_INPUT 15u


FARROW_API uint32_t vesk_SW_KDF_Init(uint32_t *handle, uint32_t algorithm);
FARROW_API uint32_t vesk_SW_KDF_SetParam(uint32_t handle, uint32_t id, uint32_t value, const void *buf, uint32_t len,
                                         uint32_t *size_out);
/* The result stays in the object: read it with SW_KDF_PARAM_OUTPUT. */
FARROW_API uint32_t vesk_SW_KDF_Derive(uint32_t handle);
FARROW_API uint32_t vesk_SW_KDF_DeInit(uint32_t *handle);

/* ---- public-key objects (SM2) ---------------------------------------------------------- */
/* Engine statuses: 0 success, 1 failed, 2 bad argument, 5 unsupported, 6
 * bad handle, 7 out of memory, 11 a range that wraps, 13 not permitted;
 * SM2's own 0x900006 signature not valid, 0x90000B encryption key
 * unusable (or an all-zero KDF output), 0x90000C ciphertext point invalid.
 * Key type 0 is SM2 over a curve given through the controls; levels 0 and 1. */
#define SW_PKEY_SM2 0u
/* Control ids. Values are big-endian; a point is X || Y, halves of equal length. */
#define SW_PKEY_CTRL_P 2u
#define SW_PKEY_CTRL_PUBLIC 3u
#define SW_PKEY_CTRL_PRIVATE 4u
#define SW_PKEY_CTRL_PEER_PUBLIC 5u
#define SW_PKEY_CTRL_A 10u
#define SW_PKEY_CTRL_B 11u
#define SW_PKEY_CTRL_GX 12u
#define SW_PKEY_CTRL_GY 13u
#define SW_PKEY_CTRL_N 14u
#define SW_PKEY_CTRL_COFACTOR 15u     /* 8 bytes, a little-endian u64 */
#define SW_PKEY_CTRL_ID 16u           /* the distinguishing id of this side */
#define SW_PKEY_CTRL_PEER_ID 17u
#define SW_PKEY_CTRL_WIDTH 18u        /* read: 8w, the signature length (size_out alone: 4) */
#define SW_PKEY_CTRL_EPHEMERAL 19u    /* read: this side's ephemeral point, made once */
#define SW_PKEY_CTRL_PEER_EPHEMERAL 20u
#define SW_PKEY_CTRL_ROLE 21u         /* value: non-zero for the initiator */

FARROW_API uint32_t vesk_pkey_new(void);
FARROW_API uint32_t vesk_pkey_free(uint32_t handle);
FARROW_API uint32_t vesk_pkey_init(uint32_t handle, uint32_t key_type, uint32_t level);
FARROW_API uint32_t vesk_pkey_reset(uint32_t handle);
/* size_out is optional: the reads write their length there. */
FARROW_API uint32_t vesk_pkey_ctrl(uint32_t handle, uint32_t id, uint32_t value, const void *buf, uint32_t len,
                                   uint32_t *size_out);
FARROW_API uint32_t vesk_pkey_keygen(uint32_t handle, void *arg, uint32_t len);
/* SM2 signs the message itself (with the user hash), giving r || s. */
FARROW_API uint32_t vesk_pkey_sign(uint32_t handle, const void *in, uint32_t len, void *out, uint32_t cap,
                                   uint32_t *written);
FARROW_API uint32_t vesk_pkey_verify(uint32_t handle, const void *in, uint32_t len, const void *sig,
                                     uint32_t sig_len);
/* Output 04 || C1 || C2 || C3. */
FARROW_API uint32_t vesk_pkey_encrypt(uint32_t handle, const void *in, uint32_t len, void *out, uint32_t cap,
                                      uint32_t *written);
/* The capacity is the plaintext length. */
FARROW_API uint32_t vesk_pkey_decrypt(uint32_t handle, const void *in, uint32_t len, void *out, uint32_t cap,
                                      uint32_t *written);
/* Key exchange: the shared key of len bytes. */
FARROW_API uint32_t vesk_pkey_derive(uint32_t handle, void *key, uint32_t len, uint32_t *written);

/* ---- ECIES ---------------------------------------------------------------------------- */
/* curve: 0 P-224, 1 P-256, 2 P-384, 3 P-521, 4 brainpoolP256r1; kdf: 1 HKDF
 * (HMAC-SHA-256, 32 zero bytes of salt, no info), 2/3 SHA-1/SHA-256 over Z
 * and a little-endian 32-bit counter from 0, 4/5 the same from 1; mac:
 * HMAC with 1 MD5, 2 SHA-1, 3 SHA-224, 4 SHA-256, 5 SHA-384, 6 SHA-512;
 * key_size: AES-128, -192, -256 for 0, 1, 2. */
typedef struct SwEciesParams {
  uint32_t curve;
  uint32_t kdf;
  uint32_t mac;
  uint32_t key_size;
} SwEciesParams;

typedef struct SwEciesContext {
  SwEccContext ecc;
  SwEciesParams params;
} SwEciesContext;

#define SW_ECIES_ENCRYPT 0u
#define SW_ECIES_DECRYPT 1u

/* Results: 0; 1 cipher, padding or hash failure; 0xF out of memory; 0x10
 * bad argument or point; 0x11 output too small to encrypt (the length
 * needed is stored) or an unknown operation; 0x14 ciphertext length field
 * too large; 0x15 output too small to decrypt (the length needed is
 * stored), ECDH failure or a tag that does not match. */
FARROW_API uint32_t vesk_SW_ECIES_init(SwEciesContext *ctx, const SwEciesParams *params);
/* key points at the recipient's SwEccAffinePoint (encrypt) or the private
 * SwEccBigval (decrypt). Encrypt reads the associated data through aad and
 * aad_len; decrypt reports its place inside the input through them when
 * they are given. *out_len holds the capacity and receives the length. */
FARROW_API uint32_t vesk_SW_ECIES_update(const SwEciesContext *ctx, const void *const *key, uint32_t op,
                                         const void *in, uint32_t in_len, const uint8_t **aad, uint32_t *aad_len,
                                         void *out, uint32_t *out_len);
FARROW_API uint32_t vesk_SW_ECIES_finish(SwEciesContext *ctx);

/* ---- fixed-curve P-256 ------------------------------------------------------------ */
/* 9 little-endian words: words 0-7 the value, word 8 a carry word that is 0
 * in every value passed in or out. */
typedef struct SwP256Bigval {
  uint32_t w[9];
} SwP256Bigval;

typedef struct SwP256Point {
  SwP256Bigval x;
  SwP256Bigval y;
  uint32_t infinity; /* non-zero: the point at infinity (x = y = 0) */
} SwP256Point;

typedef struct SwP256Signature {
  SwP256Bigval r;
  SwP256Bigval s;
} SwP256Signature;

/* 0 or -1. */
FARROW_API int vesk_SW_ECC_PubPrivate_Key_generate(SwP256Point *pub, SwP256Bigval *priv);
/* The shared point priv * peer; the peer must be finite, reduced and on the curve. */
FARROW_API int vesk_SW_ECDH_Shared_Key_Derive(SwP256Point *shared, const SwP256Bigval *priv, const SwP256Point *peer);
FARROW_API int vesk_SW_ECDSA_Sign(const SwP256Bigval *digest, const SwP256Bigval *priv, SwP256Signature *sig);
/* 0 valid, -1 not valid or error. */
FARROW_API int vesk_SW_ECDSA_Verify(const SwP256Bigval *digest, const SwP256Point *pub, const SwP256Signature *sig);
/* The leftmost 32 bytes (at most) of the digest as a big-endian integer. */
FARROW_API void vesk_ECC_hash_to_bigval(SwP256Bigval *out, const uint8_t *digest, uint32_t len);
/* 1 on the curve (or flagged infinite), 0 not. */
FARROW_API int vesk_in_curveP(const SwP256Point *point);

/* ---- random bytes ------------------------------------------------------------------------- */
/* 0, or -1 when the buffer is null, the length 0 or the source short. */
FARROW_API int vesk_get_random_bytes(void *buffer, uint32_t len);
/* Flips one random bit of the buffer: 0, 0x10 for a bad argument, -1. */
FARROW_API int vesk_toggle_random_bit(void *buffer, uint32_t len);

/* ---- self-tests and their gate -------------------------------------------------------- */
/* Self-test states. */
#define CRYPTO_SELFTEST_NOT_RUN 0u
#define CRYPTO_SELFTEST_LITE_PASSED 1u
#define CRYPTO_SELFTEST_FULL_PASSED 2u
#define CRYPTO_SELFTEST_FAILED 3u
#define CRYPTO_SELFTEST_RUNNING 4u

/* 1 when the algorithm class may be used (crypto_selftest_check). Classes:
 * 0 AES, 1 elliptic curves, 3 MAC, 4 key derivation, 5 RSA, 6 hash, 7
 * triple DES, 8 the third public-key algorithm. */
FARROW_API uint32_t crypto_algorithm_permitted(uint32_t algorithm_class);
/* 1 when the platform requires pairwise-consistency tests (FIPS mode). */
FARROW_API uint32_t fips_pairwise_test_enabled(void);
/* Stores the state for the TA, and (1, 2, 3) in the trusted OS's
 * self-test status service; 3 is failed. */
FARROW_API void crypto_selftest_set_state(uint32_t state);
FARROW_API uint32_t crypto_selftest_get_state(void);
/* Lite: integrity (FIPS mode), HMAC, AES; 1 or 3, or a known full result.
 * Full: also triple DES, ECDH, ECDSA and RSA; 2 or 3. A stored result is
 * taken over instead of testing again. */
FARROW_API uint32_t crypto_selftest_lite(void);
FARROW_API uint32_t crypto_selftest_full(void);
/* 1 when the caller may go on with an operation of that class. */
FARROW_API uint32_t crypto_selftest_check(uint32_t kind);
FARROW_API uint32_t crypto_fips_mode(void);
FARROW_API uint32_t crypto_selftest_enabled(void);
/* 0 when the library image matches its stored integrity value, else 20. */
FARROW_API uint32_t integrity_check_module(void);

/* ---- crypto-engine services of the trusted OS ---------------------------------------- */
/* Cipher algorithms 0, 1, 2 (classes 35, 36, 37); parameters 2, 3, 6, 7, 8, 9
 * carry a u32 (given as 4 bytes, or 8 with a zero upper half), the others a
 * byte string: 0 key, 1 IV, 2 mode (0 ECB, 1 CBC, 2 CTR). */
typedef struct vesk_cipher_ctx vesk_cipher_ctx;
FARROW_API int vesk_cipher_init(uint32_t algorithm, vesk_cipher_ctx **ctx);
FARROW_API int vesk_cipher_free_ctx(vesk_cipher_ctx *ctx);
FARROW_API int vesk_cipher_set_param(vesk_cipher_ctx *ctx, uint32_t param, const void *value, uint32_t size);
FARROW_API int vesk_cipher_get_param(const vesk_cipher_ctx *ctx, uint32_t param, void *buffer, uint32_t *size);
FARROW_API int vesk_cipher_encrypt(const vesk_cipher_ctx *ctx, const void *in, uint32_t in_len, void *out,
                                   uint32_t *out_len);
FARROW_API int vesk_cipher_decrypt(const vesk_cipher_ctx *ctx, const void *in, uint32_t in_len, void *out,
                                   uint32_t *out_len);
FARROW_API int vesk_cipher_reset(const vesk_cipher_ctx *ctx);

/* Hash algorithms 1 SHA-1, 2 SHA-256, 3 SHA-224, 4 SHA-384, 5 SHA-512
 * (classes 38, 39, 40, 46, 47); parameters 0 and 2 carry a u32. */
typedef struct vesk_hash_ctx vesk_hash_ctx;
FARROW_API int vesk_hash_init(uint32_t algorithm, vesk_hash_ctx **ctx);
FARROW_API int vesk_hash_free_ctx(vesk_hash_ctx *ctx);
FARROW_API int vesk_hash_update(const vesk_hash_ctx *ctx, const void *data, uint32_t len);
FARROW_API int vesk_hash_final(const vesk_hash_ctx *ctx, void *digest, uint32_t size);
FARROW_API int vesk_hash_set_param(const vesk_hash_ctx *ctx, uint32_t param, const void *value, uint32_t size);
FARROW_API int vesk_hash_reset(const vesk_hash_ctx *ctx);
FARROW_API int vesk_hash(uint32_t algorithm, const void *data, uint32_t len, void *digest, uint32_t size);
/* Encrypts or decrypts with the cipher context while the hash context
 * digests (the trusted OS defines the order of the two). */
FARROW_API int vesk_hashcipher_encrypt(const vesk_cipher_ctx *cipher, const vesk_hash_ctx *hash, const void *in,
                                       uint32_t in_len, void *out, uint32_t out_len, void *digest,
                                       uint32_t digest_len);
FARROW_API int vesk_hashcipher_decrypt(const vesk_cipher_ctx *cipher, const vesk_hash_ctx *hash, const void *in,
                                       uint32_t in_len, void *out, uint32_t out_len, void *digest,
                                       uint32_t digest_len);

/* HMAC algorithms 1, 2, 3, 4 (SHA-1, SHA-256, SHA-384, SHA-512; classes 41,
 * 42, 60, 61); parameter 1 is the key. */
typedef struct vesk_hmac_ctx vesk_hmac_ctx;
FARROW_API int vesk_hmac_init(uint32_t algorithm, vesk_hmac_ctx **ctx);
FARROW_API int vesk_hmac_free_ctx(vesk_hmac_ctx *ctx);
FARROW_API int vesk_hmac_update(const vesk_hmac_ctx *ctx, const void *data, uint32_t len);
FARROW_API int vesk_hmac_final(const vesk_hmac_ctx *ctx, void *mac, uint32_t size);
FARROW_API int vesk_hmac_set_param(const vesk_hmac_ctx *ctx, uint32_t param, const void *value, uint32_t size);
/* mac receives the algorithm's digest size. */
FARROW_API int vesk_hmac(uint32_t algorithm, const void *data, uint32_t len, const void *key, uint32_t key_len,
                         void *mac);

/* CMAC over AES (class 11): algorithm 1 AES-128, 2 AES-256. */
FARROW_API int vesk_cmac(uint32_t algorithm, const void *data, uint32_t len, const void *key, uint32_t key_len,
                         void *mac, uint32_t mac_len);

#ifdef __cplusplus
}
#endif

#endif
