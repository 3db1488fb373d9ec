/*
 * What Morvane's files share: the CBOR codec, the parameter vocabulary,
 * the operation context km_operation, the key-blob layout and protection,
 * the algorithm table and the handle tables.
 *
 * Keys never stay here: a key lives in its caller's blob, sealed under a
 * key derived from the hardware key, the blob's key id and the caller's
 * identity, and is opened again for each request.
 */
#ifndef MORVANE_INTERNAL_H
#define MORVANE_INTERNAL_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "farrow.h"
#include "farrow_crypto.h"
#include "farrow_rsa.h"

/* ---- codes ----------------------------------------------------------------------------- */
enum KmError : int32_t {
  KM_OK = 0,
  KM_E_UNSUPPORTED_PURPOSE = -2,
  KM_E_INCOMPATIBLE_PURPOSE = -3,
  KM_E_UNSUPPORTED_ALGORITHM = -4,
  KM_E_UNSUPPORTED_KEY_SIZE = -6,
  KM_E_UNSUPPORTED_BLOCK_MODE = -7,
  KM_E_INCOMPATIBLE_BLOCK_MODE = -8,
  KM_E_UNSUPPORTED_MAC_LENGTH = -9,
  KM_E_UNSUPPORTED_PADDING = -10,
  KM_E_INCOMPATIBLE_PADDING = -11,
  KM_E_UNSUPPORTED_DIGEST = -12,
  KM_E_INCOMPATIBLE_DIGEST = -13,
  KM_E_UNSUPPORTED_KEY_FORMAT = -17,
  KM_E_INCOMPATIBLE_KEY_FORMAT = -18,
  KM_E_INVALID_INPUT_LENGTH = -21,
  KM_E_INVALID_OPERATION_HANDLE = -28,
  KM_E_INSUFFICIENT_BUFFER = -29,
  KM_E_VERIFICATION_FAILED = -30,
  KM_E_TOO_MANY_OPERATIONS = -31,
  KM_E_INVALID_KEY_BLOB = -33,
  KM_E_INVALID_ARGUMENT = -38,
  KM_E_UNSUPPORTED_TAG = -40,
  KM_E_MEMORY = -41,
  KM_E_IMPORT_PARAMETER_MISMATCH = -44,
  KM_E_UNKNOWN = -49,
  KM_E_INVALID_NONCE = -52,
  KM_E_CALLER_NONCE_PROHIBITED = -55,
  KM_E_KEY_MAX_OPS_EXCEEDED = -56,
  KM_E_INVALID_MAC_LENGTH = -57,
  KM_E_MISSING_MIN_MAC_LENGTH = -58,
  KM_E_UNSUPPORTED_MIN_MAC_LENGTH = -59,
  KM_E_UNSUPPORTED_EC_CURVE = -61,
  KM_E_KEY_REQUIRES_UPGRADE = -62,
};

/* A refusal line: function, line, code. */
#define KM_FAIL(code) km_log_fail(__func__, __LINE__, (int32_t)(code))
void km_log_fail(const char *fn, unsigned line, int32_t code);
#define KM_LOG(...) vesk_log(8, __VA_ARGS__)

/* ---- helpers ----------------------------------------------------------------------------- */
void *km_zalloc(uint32_t n);
void km_wipe(void *p, size_t n);
void km_wipe_free(void *p, size_t n);
bool km_random(void *out, uint32_t n);
uint32_t km_digest_bits(uint32_t digest);
uint32_t km_digest_hash_id(uint32_t digest); /* 0 for an unknown digest */
int32_t km_hmac_sha256(const uint8_t *key, uint32_t key_len, const uint8_t *data, uint32_t len, uint8_t out[32]);
int32_t km_hash(uint32_t digest, const uint8_t *data, uint32_t len, uint8_t *out);

/* ---- CBOR ---------------------------------------------------------------------------------- */
enum CborType : uint8_t {
  CBOR_INT = 2, CBOR_UINT64 = 3, CBOR_ARRAY = 4, CBOR_MAP = 5, CBOR_BYTES = 6, CBOR_TEXT = 7,
  CBOR_POS_BIGNUM = 9, CBOR_NEG_BIGNUM = 10, CBOR_DATE_STRING = 11, CBOR_EPOCH_DATE = 12, CBOR_SIMPLE = 13,
  CBOR_FALSE = 20, CBOR_TRUE = 21, CBOR_NULL = 22, CBOR_UNDEF = 23,
};
#define CBOR_MAX_NEST 10u
struct CborValue {
  int64_t i;  /* integers (type 3: the unsigned bits), counts, simple values */
  const uint8_t *ptr;
  uint32_t len;
};
struct CborItem {
  uint8_t type;
  uint8_t nesting;
  uint8_t label_type; /* 0 none, else a CborType */
  CborValue value;
  CborValue label;
  uint64_t tags;
};
struct CborDecoder {
  const uint8_t *p;
  uint32_t len, pos;
  bool err;
  uint8_t level;
  struct {
    uint16_t left;
    uint8_t major;
  } stack[CBOR_MAX_NEST];
};
void cbor_decode_open(CborDecoder *d, const uint8_t *p, uint32_t len);
int cbor_get_next(CborDecoder *d, CborItem *out); /* 0 or a decoder code */

struct CborEncoder {
  uint8_t *p;
  uint32_t used, cap;
  bool out_err;
  uint8_t error;
  uint8_t level;
  struct {
    uint32_t start;
    uint16_t items;
    uint8_t major;
  } stack[CBOR_MAX_NEST];
  uint16_t top_items;
};
#define CBOR_NO_LABEL INT64_MIN
void cbor_encode_open(CborEncoder *e, uint8_t *p, uint32_t cap);
void cbor_open_array(CborEncoder *e, int64_t label);
void cbor_open_map(CborEncoder *e, int64_t label);
void cbor_add_int(CborEncoder *e, int64_t label, int64_t v);
void cbor_add_bytes(CborEncoder *e, int64_t label, const uint8_t *p, uint32_t n);
void cbor_close(CborEncoder *e);
int cbor_finish(CborEncoder *e, uint32_t *size);

/* ---- parameters ---------------------------------------------------------------------------- */
enum KmTag : uint32_t {
  KM_TAG_APPLICATION_ID = 0x90000259u,
  KM_TAG_ALGORITHM = 0x10000002u,
  KM_TAG_KEY_SIZE = 0x30000003u,
  KM_TAG_PURPOSE = 0x20000001u,
  KM_TAG_DIGEST = 0x20000005u,
  KM_TAG_PADDING = 0x20000006u,
  KM_TAG_BLOCK_MODE = 0x20000004u,
  KM_TAG_EC_CURVE = 0x1000000Au,
  KM_TAG_NONCE = 0x900003E9u,
  KM_TAG_RSA_PUBLIC_EXPONENT = 0x500000C8u,
  KM_TAG_MIN_MAC_LENGTH = 0x30000008u,
  KM_TAG_APPLICATION_DATA = 0x900002BCu,
  KM_TAG_CALLER_NONCE = 0x70000007u,
};
enum KmAlgorithm : uint32_t { KM_ALG_RSA = 1, KM_ALG_EC = 3, KM_ALG_AES = 32, KM_ALG_HMAC = 128 };
enum KmPurpose : uint32_t { KM_PURPOSE_ENCRYPT = 0, KM_PURPOSE_DECRYPT = 1, KM_PURPOSE_SIGN = 2, KM_PURPOSE_VERIFY = 3 };
enum KmMode : uint32_t { KM_MODE_ECB = 1, KM_MODE_CBC = 2, KM_MODE_CTR = 3, KM_MODE_GCM = 32 };
enum KmPad : uint32_t { KM_PAD_NONE = 1, KM_PAD_OAEP = 2, KM_PAD_PSS = 3, KM_PAD_PKCS1_ENC = 4, KM_PAD_PKCS1_SIGN = 5, KM_PAD_PKCS7 = 64 };

struct KmParam {
  uint32_t tag;
  uint32_t u32;
  uint64_t u64;
  const uint8_t *ptr;
  uint32_t len;
};
/* One parameter: 0, a decoder code (6: no more), 12, -38 or -40. */
int km_next_param(CborDecoder *d, CborItem *cur, bool *have_label, KmParam *out);

struct KmBytes {
  uint8_t *data;
  uint32_t len;
};
struct KmOpt32 {
  uint8_t present;
  uint32_t v;
};
struct KmOpt64 {
  uint8_t present;
  uint64_t v;
};

#define KM_MAX_PURPOSES 5u
#define KM_MAX_MODES 5u
#define KM_MAX_DIGESTS 8u
#define KM_MAX_PADDINGS 8u
#define KM_MAX_SIDS 5u
#define KM_HEADER_BYTES 395u
#define KM_ROT_BYTES 76u
#define KM_NONCE_MAX 16u

struct KmTeeParams {
  uint32_t purposes[KM_MAX_PURPOSES], n_purposes;
  KmOpt32 algorithm, key_size;
  uint32_t modes[KM_MAX_MODES], n_modes;
  uint32_t digests[KM_MAX_DIGESTS], n_digests;
  uint32_t paddings[KM_MAX_PADDINGS], n_paddings;
  uint8_t caller_nonce;
  KmOpt32 min_mac_length, ec_curve;
  KmOpt64 rsa_exponent;
  KmOpt32 usage, min_seconds_between_ops, max_uses_per_boot;
  uint8_t all_users;
  uint64_t sids[KM_MAX_SIDS];
  uint32_t n_sids;
  uint8_t no_auth_required;
  KmOpt32 user_auth_type, auth_timeout;
  uint8_t all_applications;
  KmOpt32 origin;
  uint8_t rollback_resistant;
  KmOpt32 os_version, os_patch;
  KmOpt64 active_date, origination_expire, usage_expire;
  KmOpt32 user_id;
  KmOpt64 creation_date;
};

struct KmKeyblob {
  uint8_t format[16];
  uint64_t key_id;
  KmTeeParams p;
  KmBytes key_material;
  KmBytes plugin;
};

struct KmAlgCtx {
  KmOpt32 purpose, mode, padding, digest;
  KmBytes nonce;
  uint32_t mac_length;
  /* working state of the algorithm */
  uint8_t *buf;
  uint32_t buf_cap, buf_fill;
  uint32_t cipher;   /* Farrow cipher handle */
  uint32_t hash;     /* Farrow hash handle */
  uint32_t hmac;     /* Farrow HMAC handle */
};

struct km_operation {
  KmKeyblob keyblob;
  KmAlgCtx alg;
  KmOpt32 begin_user_id;
  uint8_t app_id_present;
  KmBytes app_id;
  uint8_t app_data_present;
  KmBytes app_data;
  uint8_t rot[KM_ROT_BYTES];
  uint8_t auth_token[69];
  uint64_t handle;
  uint8_t authenticated;
};

km_operation *km_operation_new(void);
void km_operation_release(km_operation *op);
int32_t parseGenImportKey(const uint8_t *map, uint32_t len, km_operation *op);
int32_t parseBeginInputs(const uint8_t *map, uint32_t len, km_operation *op);
/* The caller's identity from the credentials object into op->app_id. */
int32_t getAppId(BroltObject creds, km_operation *op);

/* ---- crypto helpers bound to an operation record ------------------------------------------- */
/* HMAC over the record's digest (1..6) and key material; the library's
 * status, the context freed on any failure and after the final. */
int32_t km2_hmac_init(km_operation *op);
int32_t km2_hmac_update(km_operation *op, const uint8_t *data, uint32_t len);
int32_t km2_hmac_final(km_operation *op, uint8_t *out, uint32_t out_len);
void km2_hmac_free(km_operation *op);
/* One shot; -12 for a digest outside 1..6, else the library's status. */
int32_t km2_hmac(uint32_t digest, const uint8_t *msg, uint32_t len, const uint8_t *key, uint32_t key_len, uint8_t *out,
                 uint32_t out_len);
/* A big integer (allocated when *out is null) from big-endian bytes,
 * positive: 0 or -1. */
int km2_rsa_init_key(s_bigint **out, const uint8_t *bytes, uint32_t len);

/* Plugin data of a presented blob (its 8-byte kind, then the plugin's
 * bytes): the secure-processor kind ("_esu", 197 bytes) is attached to the
 * record; the second kind ("_hsm") has no reader (-100); any other -33. */
int32_t km_plugin_read(const uint8_t *section, uint32_t len, km_operation *op);
int32_t spu_plugin_deserialize(const uint8_t *data, uint32_t len, km_operation *op);
void spu_plugin_free(km_operation *op);
/* 1 for a key of the secure processor (its plugin data, byte 12 set). */
int km_is_spu_key(const km_operation *op);
/* The secure processor's sign and decrypt: there is none, always -10008. */
int32_t spu_sign_decrypt(km_operation *op);

/* ---- blobs ---------------------------------------------------------------------------------- */
struct km_out_buffer {
  uint8_t *data;
  uint32_t data_length;
  uint32_t buffer_size;
};
void km_write_key_header(const km_operation *op, uint8_t *hdr);
void km_boot_state(uint8_t rot[KM_ROT_BYTES], uint32_t *os_version, uint32_t *os_patch);
int32_t serializeKeyBlob(uint8_t *out, uint32_t cap, km_operation *op, uint32_t *written);
int32_t deserializeKeyBlobCommon(const uint8_t *blob, uint32_t len, km_operation *op);
/* Keys of the application by role: the blob MAC key (derived from the
 * hardware key) and the authorisation-token MAC key (32 random bytes per
 * start). 0, -29 for a token key of another length, -40 another role. */
enum : uint32_t { KM_KEY_BLOB_MAC = 0, KM_KEY_AUTH_TOKEN_MAC = 1 };
int32_t getDerivedKey(uint32_t role, uint8_t *out, uint32_t out_len);
/* HMAC-SHA256 of data under the blob MAC key: written to mac (verify 0) or
 * compared with it in constant time (verify 1; -33 on a mismatch). */
int32_t hmacVerifyKeyBlob(uint32_t verify, const uint8_t *data, uint32_t len, uint8_t *mac, uint32_t mac_len);
/* AES-GCM in place under key (16 or 32 bytes), the IV also fed as AAD;
 * direction 0 writes the tag, 1 checks it. */
int32_t KM2_Cipher_keyBlob(uint32_t direction, const uint8_t *key, uint32_t key_len, uint8_t *iv, uint32_t iv_len,
                           uint8_t *tag, uint32_t tag_len, uint8_t *data, uint32_t len);
/* The key-material cipher: direction 0 seals in place, 1 opens. */
int32_t encryptDecryptKeyBlob(uint32_t direction, uint8_t *data, uint32_t len, uint8_t *iv, uint32_t iv_len,
                              uint8_t *tag, uint32_t tag_len, const km_operation *op);
uint32_t get_enable_set_bandwidth(void);
uint32_t get_use_128_256(void);
uint32_t get_enable_throttle_iterations(void);
uint64_t km_current_date(void);

/* ---- algorithms ----------------------------------------------------------------------------- */
struct KmAlgorithmEntry {
  uint32_t algorithm;
  int32_t (*generate)(km_operation *);
  int32_t (*begin)(km_operation *);
  int32_t (*update)(km_operation *, const uint8_t *in, uint32_t in_len, uint8_t *out, uint32_t *out_len,
                    uint32_t *consumed);
  int32_t (*finish)(km_operation *, const uint8_t *in, uint32_t in_len, const uint8_t *sig, uint32_t sig_len,
                    uint8_t *out, uint32_t *out_len);
  int32_t (*abort)(km_operation *);
  int32_t (*import)(uint32_t format, km_operation *, const uint8_t *data, uint32_t len);
  int32_t (*export_key)(uint32_t format, km_operation *, uint8_t *out, uint32_t cap, uint32_t *written);
  int32_t (*is_public_operation)(km_operation *, uint8_t *flag);
  int32_t (*encrypt_decrypt_secret)(km_operation *, uint32_t direction, uint8_t *iv, uint8_t *tag);
};
const KmAlgorithmEntry *km_find_algorithm(uint32_t algorithm);
extern const KmAlgorithmEntry km_aes_entry, km_hmac_entry, km_ec_entry, km_rsa_entry;
bool km_list_has(const uint32_t *list, uint32_t n, uint32_t v);
/* The abort slot of the signature algorithms: frees the hash context. */
int32_t km_hash_abort(km_operation *op);

/* ---- DER ------------------------------------------------------------------------------------- */
struct KmSpan {
  const uint8_t *p;
  uint32_t len;
};
struct KmEcKey {
  uint32_t type, curve, key_size;
  KmSpan d, x, y;
};
int32_t pkcs8_parse(const uint8_t *in, uint32_t len, KmEcKey *out);
/* SubjectPublicKeyInfo of a public key into out: key type KM_ALG_RSA with
 * the big-endian modulus and exponent, or KM_ALG_EC with curve (0..3) and
 * the big-endian x and y. 0 with *written, -29 when it does not fit, -61
 * an unknown curve. */
int32_t X509SubKeyInfo_write_noCert(uint32_t key_type, uint32_t curve, const uint8_t *p1, uint32_t l1,
                                    const uint8_t *p2, uint32_t l2, uint8_t *out, uint32_t cap, uint32_t *written);

/* ---- handles and usage records --------------------------------------------------------------------------------- */
#define KM_MAX_HANDLES 16u
#define KM_MAX_USAGE 16u
uint64_t km_add_handle(km_operation *op);
km_operation *km_find_operation(uint64_t handle);
void km_remove_operation(uint64_t handle);
/* Uses of one key since the application started. */
struct KmUsage {
  uint64_t key_id;
  uint64_t time_last_op; /* milliseconds of uptime; 0: not recorded */
  uint32_t num_uses;
};
/* Takes the first free entry and ownership of rec: its random tag, or 0
 * (no free entry, or no random tag) with rec still the caller's. */
uint64_t km_add_handle_velocity(uint64_t key_id, KmUsage *rec);
KmUsage *km_find_usage(uint64_t key_id);
/* Frees every record whose last operation lies before now. */
void km_purge_usage(uint64_t now);
/* Empties both tables (the application's shutdown). */
void km_clear_tables(void);

/* ---- the rollback-resistance store (morvane_rpmb.cpp) ---------------------------------------- */
/* Regions of the replay-protected partition, in 512-byte sectors: 0 (8 at
 * 0), 1 (8 at 8), 2 (24 at 16, the key-id table). Closed, as it always is
 * here: reads and writes answer 0 untouched (a missing buffer -38), a key
 * id is neither recorded nor looked for (0). */
#define KM_RPMB_REGIONS 3u
int32_t km_rpmb_read_sectors(uint32_t region, void *buf, uint32_t len, uint32_t sector_offset);
int32_t km_rpmb_write_sectors(uint32_t region, const void *buf, uint32_t len, uint32_t sector_offset);
int km_rpmb_opened(void);
/* Opened store: 0 when recorded, -33 when not; 0, -56 (full) or a storage
 * code for an addition; a failed cache load's code for both. */
int32_t km_check_key_id_rpmb(uint64_t key_id);
int32_t km_add_key_id_rpmb(uint64_t key_id);
/* The cache of the key-id table: loaded on first use (-41, or the read's
 * code), freed at shutdown. */
int32_t rpmb_alloc_read(void);
void km_rpmb_release(void);
/* A rollback-resistant key's id is still recorded (skip: a public
 * operation): 0 or the store's code. */
int32_t km_check_key_id(km_operation *op, uint8_t skip);

/* ---- use checks (morvane_auth.cpp) ---------------------------------------------------------- */
/* At begin: the user binding, the token, the use limits and the dates;
 * at update and finish the token. Nothing for a public operation. */
int32_t user_auth_begin(km_operation *op, uint8_t is_public);
int32_t user_auth_update(km_operation *op, uint8_t is_public);
int32_t user_auth_finish(km_operation *op, uint8_t is_public);
/* kind 0 begin, 1 update, 2 finish: 0 or -26. */
int32_t validateAuthToken(uint32_t kind, km_operation *op);

/* ---- handlers --------------------------------------------------------------------------------- */
int32_t genKeyHandler(const uint8_t *params, uint32_t plen, BroltObject creds, km_out_buffer *rsp);
int32_t importKeyHandler(const uint8_t *params, uint32_t plen, uint32_t format, const uint8_t *data, uint32_t dlen,
                         BroltObject creds, km_out_buffer *rsp);
int32_t exportKeyHandler(const uint8_t *blob, uint32_t blen, uint32_t format, BroltObject creds, km_out_buffer *rsp);
int32_t getKeyCharacteristics(const uint8_t *blob, uint32_t blen, BroltObject creds, km_out_buffer *rsp);
int32_t operation_begin_handler(uint32_t purpose, const uint8_t *blob, uint32_t blen, const uint8_t *params,
                                uint32_t plen, BroltObject creds, km_out_buffer *rsp, uint64_t *handle);
int32_t operation_update_handler(uint64_t handle, const uint8_t *data, uint32_t len, km_out_buffer *rsp,
                                 uint32_t *consumed);
int32_t operation_finish_handler(uint64_t handle, const uint8_t *data, uint32_t len, const uint8_t *sig,
                                 uint32_t sig_len, km_out_buffer *rsp);
int32_t operation_abort_handler(uint64_t handle);

inline uint32_t km_rd32(const uint8_t *p) { return farrow_rd32(p); }
inline void km_wr32(uint8_t *p, uint32_t v) { farrow_wr32(p, v); }
inline uint64_t km_rd64(const uint8_t *p) { return farrow_rd64(p); }
inline void km_wr64(uint8_t *p, uint64_t v) { farrow_wr64(p, v); }
#endif
