/*
 * What Quillon's files share: the command buffers, the handler frame's
 * length check, the context list and the key blobs.
 *
 * Crypto library: the digests, HMAC and the block ciphers run on the host's
 * mbedTLS 2.28 (the Debian build). That build has no platform memory
 * hooks, so mbedTLS's own allocations (digest and cipher states) come from
 * the host allocator, not from the TA heap; every context Quillon itself
 * keeps (list nodes, context records, key buffers) is on the TA heap.
 */
#ifndef QUILLON_INTERNAL_H
#define QUILLON_INTERNAL_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "farrow.h"

#define QUILLON_CMD_COUNT 74u
#define QUILLON_RSP_HEADER 12u

enum QuillonCmd : uint32_t {
  MD_INIT_ID = 2, MD_UPDATE_ID, MD_FINAL_ID, MD_ID, MD_SETUP_ID, MD_DEINIT_ID,
  HMAC_INIT_ID, HMAC_SETUP_ID, HMAC_UPDATE_ID, HMAC_FINAL_ID, HMAC_ID, HMAC_RESET_ID, HMAC_DEINIT_ID,
  CMAC_INIT_ID, CMAC_SETUP_ID, CMAC_UPDATE_ID, CMAC_FINAL_ID, CMAC_ID, CMAC_RESET_ID, CMAC_DEINIT_ID,
  RSA_INIT_ID, RSA_GENERATE_KEY_ID, RSA_PUBLIC_ID, RSA_PRIVATE_ID, RSA_ENCRYPT_ID, RSA_DECRYPT_ID, RSA_SIGN_ID,
  RSA_VERIFY_ID, RSA_EXTERNAL_KEY_IMPORT_ID, RSA_PUBLIC_KEY_IMPORT_ID, RSA_PUBLIC_KEY_EXPORT_ID,
  RSA_KEYBLOB_EXPORT_ID, RSA_KEYBLOB_IMPORT_ID, RSA_DEINIT_ID,
  ECC_INIT_ID, ECC_DP_INIT_ID, ECC_KEYPAIR_GENERATE_ID, ECDH_SHAREDKEY_DERIVE_ID, ECDSA_SIGN_ID, ECDSA_VERIFY_ID,
  ECC_PUBLIC_KEY_IMPORT_ID, ECC_PRIVATE_KEY_IMPORT_ID, ECC_PRIVATE_KEY_EXPORT_ID, ECC_PUBLIC_KEY_EXPORT_ID,
  ECC_KEYBLOB_IMPORT_ID, ECC_KEYBLOB_EXPORT_ID, ECC_DEINIT_ID,
  AES_INIT_ID, AES_GENERATE_KEY_ID, AES_CBC_ENCDEC_ID, AES_ECB_ENCDEC_ID, AES_EXTERNAL_KEY_IMPORT_ID,
  AES_KEYBLOB_IMPORT_ID, AES_KEYBLOB_EXPORT_ID, AES_FREE_ID,
  DES_INIT_ID, DES_GENERATE_KEY_ID, DES_CBC_ENCDEC_ID, DES_ECB_ENCDEC_ID, DES_3_2_EXTERNAL_KEY_IMPORT_ID,
  DES_3_3_EXTERNAL_KEY_IMPORT_ID, DES_EXTERNAL_KEY_IMPORT_ID, DES_KEYBLOB_IMPORT_ID, DES_KEYBLOB_EXPORT_ID,
  DES_DEINIT_ID, PRNG_ID, KEY_EXPORT_ID, GET_ALGO_ID, ECC_DP_IMPORT_ID, GET_LOG_ID, SECURE_MS_ID,
  HWKEY_OPTION_ID,
};

/* Context kinds (the second word of every context). */
enum QuillonKind : uint32_t { KIND_HMAC = 9, KIND_CMAC = 10, KIND_RSA = 11, KIND_ECC = 12, KIND_AES = 13, KIND_DES = 14 };

/* ---- one command's buffers ------------------------------------------------------------ */
struct QIo {
  const uint8_t *req;
  uint32_t req_len;
  uint8_t *rsp;
  uint32_t rsp_len;
};
typedef void (*QHandler)(const uint8_t *req, uint32_t req_len, uint8_t *rsp, uint32_t rsp_len);

inline uint32_t q_rd32(const uint8_t *p) { return farrow_rd32(p); }
inline uint16_t q_rd16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }
inline void q_wr32(uint8_t *p, uint32_t v) { farrow_wr32(p, v); }
inline void q_wr16(uint8_t *p, uint16_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
}
inline void q_status(const QIo &io, int32_t s) { q_wr32(io.rsp + 4, (uint32_t)s); }
inline void q_result(const QIo &io, int32_t r) { q_wr32(io.rsp + 8, (uint32_t)r); }
inline int32_t q_get_status(const QIo &io) { return (int32_t)q_rd32(io.rsp + 4); }

/* The handler frame's length check, the one place every handler checks its
 * buffers: the request must reach req_end and the response rsp_end (both
 * computed in 64 bits from the command's minimum and the lengths the
 * request itself carries). On failure status -7 and result -1 are written
 * and false is answered; a null buffer answers false with nothing written. */
bool q_fits(const QIo &io, uint64_t req_end, uint64_t rsp_end);
/* 1 when none of the count pointers that follow is null, else -1. */
int32_t ymra_utility_gen_checkPointers(int count, ...);

/* A key-blob import's request {ctx, u32 b, b bytes of blob}: true with *b;
 * a length of 0 answers -7 and -1 like a short request. */
bool q_blob_request(const QIo &io, uint32_t *b);
/* Create frame: status 0 and the id on result 1, else -1 and 0xFFFFFFFF. */
void q_answer_create(const QIo &io, int32_t result, uint32_t id);
/* Ordinary frame: status -1 first, the result, status 0 on result 1. */
void q_answer(const QIo &io, int32_t result);
/* Free frame through a scratch record: -10/0 when it cannot be had, else
 * the result, status 0 only on result 1 (the status as sent otherwise). */
void q_answer_free(const QIo &io, int32_t (*op)(uint32_t id), uint32_t scratch_bytes);

/* ---- context list ---------------------------------------------------------------------- */
struct QCtxHead {
  uint32_t id;
  uint32_t kind;
};
int tz_crypto_create_new_ymra_node(void *ctx);
void *tz_crypto_find_ctx_by_id(uint32_t id);
uint32_t tz_crypto_find_alg_by_id(uint32_t id);
uint32_t ymra_crypto_get_algo(const uint32_t *id);
void *ymra_crypto_retrieve_ctx(const uint32_t *id);
int tz_crypto_free_ymra_node(void *ctx);
/* The context of that id when its kind is kind. */
void *q_find(uint32_t id, uint32_t kind);

/* ---- random bytes, wiping -------------------------------------------------------------- */
bool q_random(void *out, uint32_t n);
void q_wipe(void *p, size_t n);
/* Zeroes n bytes and frees them (null passes). */
void q_wipe_free(void *p, size_t n);

/* ---- key blobs ----------------------------------------------------------------------- */
/* A blob: 16-byte random IV, the content padded with zeros to a multiple
 * of 16 and encrypted in AES-128-CBC, then a 32-byte HMAC-SHA-256 tag over
 * IV and ciphertext. The encryption and MAC keys are two derivations of
 * the hardware key (or of the configured fixed key, HWKEY_OPTION_ID). */
#define QBLOB_IV 16u
#define QBLOB_TAG 32u
#define QBLOB_OVERHEAD (QBLOB_IV + QBLOB_TAG)
uint32_t q_blob_len(uint32_t content_len);
/* Seal: 1 with *blob_len the blob's length (a null blob: the length only);
 * -1 when *blob_len is too small; 0 on failure. */
int secure_blob_encapsulate(const uint8_t *data, uint32_t len, uint8_t *blob, uint32_t *blob_len);
/* Open: 1 with *out_len the padded content's length (a null out: that
 * length only); 0 for a blob whose tag does not verify, a malformed length,
 * a short output or a failure. */
int secure_blob_decapsulate(const uint8_t *blob, uint32_t len, uint8_t *out, uint32_t *out_len);
/* Option 0 selects the fixed key: 0, or -1 when no fixed key is configured. */
int32_t ymra_crypto_set_hwkey_option(uint32_t option);

/* ---- AES and DES contexts (quillon_sym.cpp) --------------------------------------------- */
/* 1 success, 0 failure, -1 a bad argument (per operation). Direction 0
 * encrypts, 1 decrypts; CBC takes an IV (16 bytes AES, 8 DES) that it
 * leaves as the chain's last block, ECB exactly one block. */
int32_t ymra_crypto_aes_init(uint32_t *out_id);
int32_t ymra_crypto_des_init(uint32_t *out_id, uint32_t variant);
int32_t ymra_crypto_aes_generate_key(uint32_t id, uint32_t bits);
int32_t ymra_crypto_des_generate_key(uint32_t id, uint32_t bits);
int32_t ymra_crypto_aes_externalkey_import(uint32_t id, const uint8_t *key, uint32_t len);
int32_t ymra_crypto_des_externalkey_import(uint32_t id, const uint8_t *key);
int32_t ymra_crypto_3des_2externalkey_import(uint32_t id, const uint8_t *key);
int32_t ymra_crypto_3des_3externalkey_import(uint32_t id, const uint8_t *key);
/* A key blob into an AES or DES context, held sealed. */
int32_t ymra_crypto_aes_des_keyblob_import(uint32_t id, bool des, const uint8_t *blob, uint32_t b);
int32_t ymra_crypto_aes_keyblob_export(uint32_t id, uint8_t *blob, uint32_t *len);
int32_t ymra_crypto_des_keyblob_export(uint32_t id, uint8_t *blob, uint32_t *len);
int32_t ymra_crypto_aes_ecb_encdec(uint32_t id, uint32_t direction, const uint8_t *in, uint8_t *out);
int32_t ymra_crypto_aes_cbc_encdec(uint32_t id, uint32_t direction, const uint8_t *in, uint8_t *out, uint32_t n,
                                   uint8_t *iv);
int32_t ymra_crypto_des_ecb_encdec(uint32_t id, uint32_t direction, const uint8_t *in, uint8_t *out);
int32_t ymra_crypto_des_cbc_encdec(uint32_t id, uint32_t direction, const uint8_t *in, uint8_t *out, uint32_t n,
                                   uint8_t *iv);
int32_t ymra_crypto_aes_deinit(uint32_t id);
int32_t ymra_crypto_des_deinit(uint32_t id);
/* Random bytes (at most 512): the count delivered, 0 on failure. */
uint32_t ymra_crypto_prng_get_data(uint8_t *out, uint32_t n);
/* The log text into out: its length, or -9 (Quillon keeps none). */
int32_t ymra_get_log(uint8_t *out, uint32_t size);

/* ---- digests, HMAC and CMAC (quillon_md.cpp) ------------------------------------------ */
/* The digest length of a digest id 1..8, 0 for another. */
uint32_t q_md_len(uint32_t alg);
/* One-shot digest, HMAC and AES-CMAC (CMAC ids 1..3: AES-128/192/256):
 * true on success. A failed CMAC leaves its error code in last_err. */
bool ymra_crypto_md(uint32_t alg, const uint8_t *data, uint32_t n, uint8_t *out);
bool ymra_crypto_hmac(uint32_t alg, const uint8_t *key, uint32_t k, const uint8_t *data, uint32_t n, uint8_t *out);
bool ymra_crypto_cmac(uint32_t alg, const uint8_t *key, uint32_t k, const uint8_t *data, uint32_t n, uint8_t *out);
extern int32_t last_err;
/* Contexts that live between commands: 1 success, 0 failure, -1 a missing
 * argument or an unknown context (per operation). Digest contexts are set
 * up once; HMAC setup with algorithm 0 keeps the digest and changes the key. */
int32_t ymra_crypto_md_init(uint32_t *id);
int32_t ymra_crypto_md_setup(uint32_t id, uint32_t alg);
int32_t ymra_crypto_md_update(uint32_t id, const uint8_t *d, uint32_t n);
int32_t ymra_crypto_md_final(uint32_t id, uint8_t *out);
int32_t ymra_crypto_md_deinit(uint32_t id);
int32_t ymra_crypto_hmac_init(uint32_t *id);
int32_t ymra_crypto_hmac_setup(uint32_t id, uint32_t alg, const uint8_t *key, uint32_t k);
int32_t ymra_crypto_hmac_update(uint32_t id, const uint8_t *d, uint32_t n);
int32_t ymra_crypto_hmac_final(uint32_t id, uint8_t *out);
int32_t ymra_crypto_hmac_reset(uint32_t id);
int32_t ymra_crypto_hmac_deinit(uint32_t id);
int32_t ymra_crypto_cmac_init(uint32_t *id);
int32_t ymra_crypto_cmac_setup(uint32_t id, const uint8_t *key, uint32_t k);
int32_t ymra_crypto_cmac_update(uint32_t id, const uint8_t *d, uint32_t n);
int32_t ymra_crypto_cmac_final(uint32_t id, uint8_t *out);
int32_t ymra_crypto_cmac_reset(uint32_t id);
int32_t ymra_crypto_cmac_deinit(uint32_t id);

/* ---- what the secure-script command calls of the families --------------------------- */
/* Finishes a digest, HMAC or CMAC context into out (cap bytes): 1 with
 * *len, 0 on failure, -1 for another kind or too little room. */
int32_t q_final_ctx(uint32_t id, uint8_t *out, uint32_t cap, uint32_t *len);
/* DES context variant changes by the key's length (8, 16, 24 bytes). */
int32_t q_des_set_variant(uint32_t id, uint32_t variant);
/* ECC context imports (quillon_ecc.cpp): a public key as an external
 * point {flag, L, x, y} of len bytes, a private key of k bytes, and domain
 * parameter index (0..6: p, a, b, Gx, Gy, n, cofactor), which sets the
 * curve up once all seven are there. */
int32_t ymra_crypto_ecc_public_key_import(uint32_t id, const uint8_t *ext, uint32_t len);
int32_t ymra_crypto_ecc_private_key_import(uint32_t id, const uint8_t *key, uint32_t k);
int32_t ymra_crypto_ecc_dp_import(uint32_t id, uint32_t index, const uint8_t *bytes, uint32_t n);

/* The secure item store's version table (quillon_versions.cpp), reached
 * through script operation 24. Entries are {u8 list, u8 flags, u16 id, u32
 * counter}; results 0 or one of QSTORE_VERSIONS_*. */
#define QSTORE_VERSIONS_MAX 512u
#define QSTORE_STATE_DAMAGED 3u
enum : uint32_t { QSTORE_VERSIONS_UNAVAILABLE = 1, QSTORE_VERSIONS_NO_ROOM = 2, QSTORE_VERSIONS_REFUSED = 3 };
/* The table into out: u32 state (0 none yet, 1 and 2 as filed,
 * QSTORE_STATE_DAMAGED when its object fails its checks), u32 count, the
 * entries. */
uint32_t q_store_versions_read(uint8_t *out, uint32_t cap);
/* Raises the counters of count entries (an entry above its counter sets
 * counter and flags; one not above leaves both) and the state to at least state, making the table when there is
 * none, and files it. A damaged table is refused. */
uint32_t q_store_versions_raise(uint32_t state, const uint8_t *entries, uint32_t count);

/* Handler registration of each family into the table. */
void q_register_md(QHandler *table);
void q_register_sym(QHandler *table);
void q_register_ecc(QHandler *table);
void q_register_rsa(QHandler *table);
void q_register_script(QHandler *table);
#endif
