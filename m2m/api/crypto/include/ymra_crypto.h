/*
 * The crypto client of the module API: every digest, MAC and cipher the
 * module API offers runs inside the crypto trusted application Quillon
 * ("/firmware/image/Quillon.mbn"), one command per invoke.
 *
 * A command is a request buffer (u32 command id, then the command's fields,
 * little-endian, packed) and a response buffer (echoed id, i32 status, i32
 * result whose low byte the operations read, 1 = success; outputs from
 * byte 12). The first command loads Quillon; a failed or unfinished first
 * load answers YMRA_CRYPTO_E_NOT_LOADED to every later command without
 * reaching it.
 */
#ifndef YMRA_CRYPTO_H
#define YMRA_CRYPTO_H

#include <stddef.h>
#include <stdint.h>

#include "tee_os.h"

#ifdef __cplusplus
extern "C" {
#endif

#define YMRA_CRYPTO_IMAGE "/firmware/image/Quillon.mbn"
#define YMRA_CRYPTO_CLASS 0x1000u
/* Quillon's accept buffer: a larger request is refused before sending. */
#define YMRA_CRYPTO_MAX_REQUEST 16384u

#define YMRA_CRYPTO_E_NOT_LOADED (-999)
#define YMRA_CRYPTO_E_NO_APP (-888)
#define YMRA_CRYPTO_E_TOO_LARGE (-997)
#define YMRA_CRYPTO_E_ARGS (-996)
#define YMRA_CRYPTO_CMD_COUNT 74u

/* Command ids of Quillon (request word 0). */
enum {
  YMRA_MD_INIT_ID = 2, YMRA_MD_UPDATE_ID = 3, YMRA_MD_FINAL_ID = 4, YMRA_MD_ID = 5, YMRA_MD_SETUP_ID = 6,
  YMRA_MD_DEINIT_ID = 7, YMRA_HMAC_ID = 12, YMRA_CMAC_ID = 19, YMRA_AES_INIT_ID = 49,
  YMRA_AES_CBC_ENCDEC_ID = 51, YMRA_AES_EXTERNAL_KEY_IMPORT_ID = 53, YMRA_AES_KEYBLOB_IMPORT_ID = 54,
  YMRA_AES_FREE_ID = 56, YMRA_PRNG_ID = 67, YMRA_ECC_INIT_ID = 36, YMRA_ECC_DP_INIT_ID = 37,
  YMRA_ECC_KEYPAIR_GENERATE_ID = 38, YMRA_ECDH_SHAREDKEY_DERIVE_ID = 39, YMRA_ECC_PUBLIC_KEY_EXPORT_ID = 45,
  YMRA_ECC_DEINIT_ID = 48, YMRA_RSA_INIT_ID = 22, YMRA_RSA_ENCRYPT_ID = 26, YMRA_RSA_DECRYPT_ID = 27,
  YMRA_RSA_SIGN_ID = 28, YMRA_RSA_VERIFY_ID = 29, YMRA_RSA_EXTERNAL_KEY_IMPORT_ID = 30,
  YMRA_RSA_PUBLIC_KEY_IMPORT_ID = 31, YMRA_RSA_DEINIT_ID = 35, YMRA_SECURE_MS_ID = 72,
};

/* Loads Quillon on the first call: 0 when loaded; YMRA_CRYPTO_E_NOT_LOADED
 * on any later call that finds no application object; the TEE client's
 * error (YMRA_CRYPTO_E_NO_APP without an application object) when the first
 * load fails. */
int32_t ymra_crypto_tz_load(void);
/* Invokes op 0 of app (counts 0x12): the 4-byte word, the request, the
 * response; the TEE client's result, *produced the response bytes. */
int32_t ymra_crypto_tz_invoke(BroltObject app, uint32_t word, const void *req, uint32_t req_len, void *rsp,
                              uint32_t rsp_len, uint32_t *produced);
/* One command: 0 when Quillon answered; the loader's error;
 * YMRA_CRYPTO_E_TOO_LARGE for a request past Quillon's accept buffer and
 * YMRA_CRYPTO_E_ARGS for null buffers, a request under 4 bytes, a command
 * id Quillon does not dispatch (74 or more) or a response under 12 bytes
 * (nothing sent). A failed invoke of a well-formed request restarts the
 * module. */
int32_t ymra_crypto_tz_send(const void *req, uint32_t req_len, void *rsp, uint32_t rsp_len);
/* The loaded application object (the null object before). */
BroltObject ymra_crypto_tz_app(void);

/* The operation frame: builds nothing, sends req and reads the response:
 * 0 when the send failed or the status is non-zero, else the result byte
 * (signed). */
int32_t ymra_crypto_run(const void *req, uint32_t req_len, void *rsp, uint32_t rsp_len, const char *what);
/* The traces of a failed operation named what: the send's error, and a
 * response whose status is non-zero or whose result byte is not 1. */
void crypto_utility_log_tee_error(int32_t error, const char *what);
void crypto_utility_log_ta_error(int32_t status, int8_t result, const char *what);

/* A request for command cmd with a payload of size bytes and a response of
 * rsp_size bytes (the response block: echo, status, result, outputs), in
 * one zeroed buffer: the payload address, behind the two words command id
 * and payload size; null without memory or past Quillon's accept buffer.
 * ymra_crypto_request_send sends it (the request is the two words and the
 * payload); ymra_crypto_request_response gives the response block;
 * ymra_crypto_free_request wipes and frees the buffer (null passes). */
uint8_t *ymra_crypto_alloc_request(uint32_t cmd, uint32_t size, uint32_t rsp_size);
int32_t ymra_crypto_request_send(uint8_t *payload);
uint8_t *ymra_crypto_request_response(uint8_t *payload);
void ymra_crypto_free_request(uint8_t *payload);

/* ---- digests (ids 1 MD2 .. 8 SHA-512; 3 MD5) ------------------------------------------ */
typedef struct ymra_crypto_md_ctx {
  uint32_t id;  /* Quillon's context id */
  uint32_t alg;
} ymra_crypto_md_ctx;
int32_t ymra_crypto_md_init(ymra_crypto_md_ctx *ctx);
int32_t ymra_crypto_md_setup(ymra_crypto_md_ctx *ctx, uint32_t alg);
int32_t ymra_crypto_md_update(ymra_crypto_md_ctx *ctx, const void *data, uint32_t len);
int32_t ymra_crypto_md_final(ymra_crypto_md_ctx *ctx, uint8_t *out);
int32_t ymra_crypto_md_deinit(ymra_crypto_md_ctx *ctx);
/* One-shot digest of len bytes (at most the accept buffer less 12). */
int32_t ymra_crypto_md(uint32_t alg, const void *data, uint32_t len, uint8_t *out);

/* ---- MACs -------------------------------------------------------------------------------- */
/* HMAC with digest alg (as above) of n bytes (n > 0) under a key of klen
 * bytes (klen > 0): 1 with the MAC (the digest's length) in out. */
int32_t ymra_crypto_hmac(uint32_t alg, const void *key, uint32_t klen, const void *data, uint32_t n, uint8_t *out);
/* AES-CMAC (alg 1, 2, 3: a key of 16, 24, 32 bytes) of n bytes (n > 0):
 * 1 with the 16-byte MAC in out. */
int32_t ymra_crypto_cmac(uint32_t alg, const void *key, uint32_t klen, const void *data, uint32_t n,
                         uint8_t out[16]);

/* ---- RSA contexts ----------------------------------------------------------------------- */
/* Paddings: 0 PKCS#1 v1.5, 1 OAEP (encryption) or PSS (signatures); hash a
 * digest id above (0: none given). */
#define YMRA_CRYPTO_RSA_V15 0u
#define YMRA_CRYPTO_RSA_V21 1u
#define YMRA_CRYPTO_RSA_MAX_BYTES 512u
typedef struct ymra_crypto_rsa_ctx {
  uint32_t id;
  uint32_t key_size; /* modulus bytes once a key is imported */
} ymra_crypto_rsa_ctx;
int32_t ymra_crypto_rsa_init(ymra_crypto_rsa_ctx *ctx, uint32_t padding, uint32_t hash);
/* The public key (modulus n, exponent e, big-endian). */
int32_t ymra_crypto_rsa_import_public(ymra_crypto_rsa_ctx *ctx, const uint8_t *n, uint32_t ln, const uint8_t *e,
                                      uint32_t le);
/* A private key from its parts (big-endian), kept inside Quillon. */
int32_t ymra_crypto_rsa_import_key(ymra_crypto_rsa_ctx *ctx, uint32_t padding, const uint8_t *n, uint32_t ln,
                                   const uint8_t *p, uint32_t lp, const uint8_t *q, uint32_t lq, const uint8_t *e,
                                   uint32_t le, const uint8_t *d, uint32_t ld);
/* Signs the digest (hlen bytes of digest hash) with the private key: 1 with
 * key-size bytes in sig. */
int32_t ymra_crypto_rsa_sign(ymra_crypto_rsa_ctx *ctx, uint32_t hash, const uint8_t *digest, uint32_t hlen,
                             uint8_t *sig);
/* 1 when sig (key-size bytes) is the key's signature of the digest. */
int32_t ymra_crypto_rsa_verify(ymra_crypto_rsa_ctx *ctx, uint32_t hash, const uint8_t *digest, uint32_t hlen,
                               const uint8_t *sig);
/* Encrypts n bytes with the public key: 1 with key-size bytes in out. */
int32_t ymra_crypto_rsa_encrypt(ymra_crypto_rsa_ctx *ctx, const uint8_t *in, uint32_t n, uint8_t *out);
/* Decrypts key-size bytes with the private key into out (room for *len
 * bytes): 1 with *len the plain length. */
int32_t ymra_crypto_rsa_decrypt(ymra_crypto_rsa_ctx *ctx, const uint8_t *in, uint8_t *out, uint32_t *len);
int32_t ymra_crypto_rsa_deinit(ymra_crypto_rsa_ctx *ctx);

/* ---- symmetric contexts (AES in CBC) ----------------------------------------------------- */
typedef struct ymra_crypto_sym_ctx {
  uint32_t id;
} ymra_crypto_sym_ctx;
int32_t ymra_crypto_sym_init(ymra_crypto_sym_ctx *ctx);
/* A raw key of 16, 24 or 32 bytes. */
int32_t ymra_crypto_sym_import_key(ymra_crypto_sym_ctx *ctx, const void *key, uint32_t len);
/* A key blob that Quillon sealed. */
int32_t ymra_crypto_sym_import_blob(ymra_crypto_sym_ctx *ctx, const void *blob, uint32_t len);
/* direction 1 decrypts; len a multiple of 16; iv (16 bytes) updated. */
int32_t ymra_crypto_sym_enc_dec(ymra_crypto_sym_ctx *ctx, int direction, const void *in, void *out, uint32_t len,
                                uint8_t iv[16]);
int32_t ymra_crypto_sym_deinit(ymra_crypto_sym_ctx *ctx);
int32_t crypto_aes_free(ymra_crypto_sym_ctx *ctx);
uint32_t crypto_sym_output_len(uint32_t alg, uint32_t len);

/* ---- elliptic-curve contexts (Quillon's ECC commands) ------------------------------- */
typedef struct ymra_crypto_ecc_ctx {
  uint32_t id;
  uint32_t key_size; /* coordinate bytes once the curve is set */
} ymra_crypto_ecc_ctx;
int32_t ymra_crypto_ecc_init(ymra_crypto_ecc_ctx *ctx);
/* p, a, b, Gx, Gy, n as hexadecimal texts, cofactor 1. */
int32_t ymra_crypto_ecc_set_dp(ymra_crypto_ecc_ctx *ctx, const char *const dp[6]);
int32_t ymra_crypto_ecc_generate(ymra_crypto_ecc_ctx *ctx);
/* X and Y (key-size bytes each, at most 32). */
int32_t ymra_crypto_ecc_public(ymra_crypto_ecc_ctx *ctx, uint8_t x[32], uint8_t y[32]);
/* The ECDH secret with the peer's X and Y, sealed in a key blob: a null
 * blob asks for its length; *len is the capacity in and the length out. */
int32_t ymra_crypto_ecc_derive(ymra_crypto_ecc_ctx *ctx, const uint8_t x[32], const uint8_t y[32], uint8_t *blob,
                               uint16_t *len);
int32_t ymra_crypto_ecc_deinit(ymra_crypto_ecc_ctx *ctx);

/* The domain parameters of NIST P-256 as Quillon's ECC contexts take them:
 * p, a, b, Gx, Gy and n in 64 hexadecimal digits each (cofactor 1). */
extern const char *const ymra_crypto_p256[6];

/* Random bytes from Quillon: 1 with n bytes (n at most 512). */
int32_t ymra_crypto_prng(void *out, uint32_t n);

#ifdef __cplusplus
}
#endif
#endif
