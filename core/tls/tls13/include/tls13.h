/*
 * The platform's TLS 1.3 client engine: sans-I/O. It never touches a
 * socket, a file or a clock; the port hands it the bytes received from the
 * peer and sends what it appends to an output buffer. Everything from the
 * environment (random bytes, time, certificate checks and signing, ticket
 * storage, the key log) comes in through the callbacks of a `tls13_config`.
 *
 * Ownership: the port allocates and frees the configuration; it outlives
 * its connection and serves one connection at a time (the engine writes a
 * few fields into it: the max-fragment-length switch at creation,
 * `max_fragment_length` when the server does not acknowledge the offer,
 * and the two certificate-type bytes from EncryptedExtensions). A
 * connection is made and freed with tls13_conn_create/tls13_conn_destroy;
 * everything it allocates is freed (and every secret wiped) by destroy.
 *
 * Concurrency: no locks and no global mutable state apart from constant
 * tables and the two wipe/compare operation pointers; one connection and
 * its configuration are driven by one thread at a time, and the callbacks
 * run on that thread.
 *
 * Results: 0 success, 1..255 the RFC 8446 alert description of the
 * failure, 256 + d the peer sent alert d, 512.. the engine's own (below).
 */
#ifndef TLS13_H
#define TLS13_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- results ------------------------------------------------------------ */
enum {
  TLS13_OK = 0,
  TLS13_EXT_REJECTED = 1,
  TLS13_UNEXPECTED_MESSAGE = 10,
  TLS13_BAD_RECORD_MAC = 20,
  TLS13_RECORD_OVERFLOW = 22,
  TLS13_HANDSHAKE_FAILURE = 40,
  TLS13_ILLEGAL_PARAMETER = 47,
  TLS13_DECODE_ERROR = 50,
  TLS13_DECRYPT_ERROR = 51,
  TLS13_PROTOCOL_VERSION = 70,
  TLS13_INTERNAL_ERROR = 80,
  TLS13_MISSING_EXTENSION = 109,
  TLS13_UNSUPPORTED_EXTENSION = 110,
  TLS13_PEER_ALERT = 256,
  TLS13_MISSING_ARG = 512,
  TLS13_NO_MEMORY = 513,
  TLS13_IN_PROGRESS = 514,
  TLS13_BAD_CONFIG = 515,
  TLS13_BAD_FRAGMENT_LENGTH = 521,
};

/* Handshake states of the client role (8..13 and 15 belong to a server role
 * that has no message handling). */
enum {
  TLS13_ST_START = 0,
  TLS13_ST_WAIT_SH = 1,
  TLS13_ST_WAIT_SH2 = 2,
  TLS13_ST_WAIT_EE = 3,
  TLS13_ST_WAIT_CERT_CR = 4,
  TLS13_ST_WAIT_CERT = 5,
  TLS13_ST_WAIT_CV = 6,
  TLS13_ST_WAIT_FINISHED = 7,
  TLS13_ST_SERVER_START = 8,
  TLS13_ST_CONNECTED = 14,
};

typedef struct tls13_conn tls13_conn;
typedef struct tls13_schedule tls13_schedule;
typedef struct tls13_msg_writer tls13_msg_writer;

/* A byte string handed in, and a heap block handed out (the receiver wipes
 * it with tls13_wipe and frees it with free). */
typedef struct tls13_bytes {
  const uint8_t *ptr;
  size_t len;
} tls13_bytes;
typedef struct tls13_block {
  uint8_t *ptr;
  size_t len;
} tls13_block;

/* ---- growable buffer ---------------------------------------------------- */
/* Starts on a caller's small array (never null); the first growth moves it
 * to the heap (1024 bytes at least, doubling). */
typedef struct tls13_buf {
  uint8_t *base;
  size_t capacity;
  size_t length;
  uint8_t allocated;
} tls13_buf;

void tls13_buf_setup(tls13_buf *b, uint8_t *small, size_t size);
int tls13_buf_grow(tls13_buf *b, size_t extra);
int tls13_buf_append(tls13_buf *b, const void *bytes, size_t count);
void tls13_buf_wipe_free(tls13_buf *b);
void tls13_buf_reset(tls13_buf *b);

/* ---- hashes and AEADs (supplied by the crypto port) ---------------------- */
enum { TLS13_HASH_FREE = 0, TLS13_HASH_RESET = 1, TLS13_HASH_SNAPSHOT = 2 };
enum { TLS13_MAX_DIGEST = 64 };

typedef struct tls13_hash tls13_hash;
typedef struct tls13_hash_kind tls13_hash_kind;
struct tls13_hash {
  void (*update)(tls13_hash *h, const uint8_t *data, size_t len);
  /* mode 0: write the digest when out is given, then release the context;
   * 1: write it and restart empty; 2: write the digest so far and go on. */
  void (*final)(tls13_hash *h, uint8_t *out, int mode);
  tls13_hash *(*clone)(const tls13_hash *h);
};
struct tls13_hash_kind {
  uint32_t block_size;
  uint32_t digest_size;
  tls13_hash *(*create)(const tls13_hash_kind *kind);
  const uint8_t *empty_digest;
};

typedef struct tls13_aead tls13_aead;
typedef struct tls13_aead_kind {
  const char *name;
  const void *cipher_a; /* unused by the engine */
  const void *cipher_b;
  uint32_t key_len;
  uint32_t nonce_len;
  uint32_t tag_len;
  uint32_t ctx_size;
  /* Fills the operations of a zeroed context of ctx_size bytes: 0 or 513. */
  int (*setup)(tls13_aead *ctx, int encrypt, const uint8_t *key);
} tls13_aead_kind;
struct tls13_aead {
  const tls13_aead_kind *alg;
  uint8_t static_iv[16];
  void (*dispose)(tls13_aead *a); /* releases what setup took, not the context */
  void (*encrypt_init)(tls13_aead *a, const uint8_t *nonce, const uint8_t *ad, size_t ad_len);
  size_t (*encrypt_update)(tls13_aead *a, uint8_t *out, const uint8_t *in, size_t len);
  size_t (*encrypt_final)(tls13_aead *a, uint8_t *out);
  /* plaintext length, or SIZE_MAX when the input does not authenticate */
  size_t (*decrypt)(tls13_aead *a, uint8_t *out, const uint8_t *in, size_t len,
                    const uint8_t *nonce, const uint8_t *ad, size_t ad_len);
};

typedef struct tls13_suite {
  uint16_t id;
  const tls13_aead_kind *aead;
  const tls13_hash_kind *hash;
} tls13_suite;

/* ---- key-exchange groups ------------------------------------------------- */
typedef struct tls13_group tls13_group;
typedef struct tls13_group_keys tls13_group_keys;
struct tls13_group {
  uint16_t id;
  int (*generate)(const tls13_group *g, tls13_group_keys **ctx);
  int (*respond)(const tls13_group *g, tls13_block *public_out, tls13_block *secret_out,
                 tls13_bytes peer);
  uintptr_t data;
};
struct tls13_group_keys {
  const tls13_group *alg;
  tls13_bytes public_key; /* points into the context */
  /* With a secret asked for: checks the peer value and computes the shared
   * secret into a fresh block. With release set: wipes the private value,
   * frees the context and nulls *ctx, whatever the outcome. */
  int (*complete)(tls13_group_keys **ctx, int release, tls13_block *secret, tls13_bytes peer);
};

extern const tls13_group tls13_group_x25519;
/* The release half of a group's complete: wipes the context's size bytes
 * (private value included), frees it and nulls *ctx. */
void tls13_group_keys_free(tls13_group_keys **ctx, size_t size);
/* The responder's one-shot exchange of any group, over its generate and
 * complete: a fresh key pair, the shared secret with the peer value, the
 * public value in a fresh block. */
int tls13_group_respond(const tls13_group *g, tls13_block *public_out, tls13_block *secret_out,
                        tls13_bytes peer);
/* Random bytes from the platform's random-byte service (length taken as 16
 * bits); the configuration's default random callback and the key source of
 * the x25519 group. */
void tls13_fill_random(uint8_t *buf, size_t len);

/* ---- X25519 (RFC 7748) --------------------------------------------------- */
int x25519_mul(uint8_t out[32], const uint8_t scalar[32], const uint8_t point[32]);
void x25519_mul_base(uint8_t out[32], const uint8_t scalar[32]);

/* ---- configuration callbacks ----------------------------------------------
 * A callback is a record whose first member is the operation; the engine
 * calls it with the record itself, so its owner can keep data behind it. */
typedef struct tls13_clock_cb tls13_clock_cb;
struct tls13_clock_cb {
  uint64_t (*op)(tls13_clock_cb *self);
};
typedef int (*tls13_cv_verifier)(void *ctx, uint16_t scheme, const uint8_t *input, size_t input_len,
                                 const uint8_t *sig, size_t sig_len);
typedef struct tls13_check_chain_cb tls13_check_chain_cb;
struct tls13_check_chain_cb {
  int (*op)(tls13_check_chain_cb *self, tls13_conn *c, tls13_cv_verifier *verifier,
            void **verifier_ctx, const tls13_bytes *certs, size_t count);
};
typedef struct tls13_choose_cert_cb tls13_choose_cert_cb;
struct tls13_choose_cert_cb {
  int (*op)(tls13_choose_cert_cb *self, tls13_conn *c, const uint16_t *schemes, size_t nschemes,
            const tls13_bytes *authorities, size_t nauthorities, int raw_public_key);
};
typedef struct tls13_write_cert_cb tls13_write_cert_cb;
struct tls13_write_cert_cb {
  int (*op)(tls13_write_cert_cb *self, tls13_conn *c, tls13_msg_writer *w, tls13_schedule *s,
            tls13_bytes request_context);
};
typedef struct tls13_sign_cb tls13_sign_cb;
struct tls13_sign_cb {
  /* Chooses a scheme of the offered list, appends the signature to out. */
  int (*op)(tls13_sign_cb *self, tls13_conn *c, uint16_t *scheme, tls13_buf *out,
            const uint8_t *data, size_t len, const uint16_t *schemes, size_t nschemes);
};
typedef struct tls13_store_ticket_cb tls13_store_ticket_cb;
struct tls13_store_ticket_cb {
  int (*op)(tls13_store_ticket_cb *self, tls13_conn *c, const uint8_t *blob, size_t len);
};
typedef struct tls13_key_log_cb tls13_key_log_cb;
struct tls13_key_log_cb {
  void (*op)(tls13_key_log_cb *self, tls13_conn *c, const char *label, const char *fmt,
             const char *hex);
};
typedef struct tls13_count_cb tls13_count_cb;
struct tls13_count_cb {
  void (*op)(tls13_count_cb *self, int delta);
};
typedef struct tls13_export_cb tls13_export_cb;
struct tls13_export_cb {
  int (*op)(tls13_export_cb *self, tls13_conn *c, int encrypt, uint32_t epoch,
            const uint8_t *secret, size_t len);
};
typedef struct tls13_observe_cb tls13_observe_cb;
struct tls13_observe_cb {
  int (*op)(tls13_observe_cb *self, tls13_conn *c, uint8_t msg_type, uint16_t ext,
            const uint8_t *data, size_t len);
};

/* External pre-shared keys: the two head fields, then the entries (each a
   u16 identity length, the identity, a u16 key length, the key), all
   big-endian. The configuration points at the table's first byte and gives
   its length; entries are read against that length. */
typedef struct tls13_psk_table {
  uint8_t reserved[2]; /* not read */
  uint8_t count[2];    /* number of entries */
  /* the entries follow */
} tls13_psk_table;

/* Bits of tls13_config.flags. */
enum { psk_with_dhe_only = 1u << 0, compat_ccs = 1u << 2 };

typedef struct tls13_config {
  void (*fill_random)(uint8_t *buf, size_t len);
  tls13_clock_cb *clock_ms;
  const tls13_group *const *groups; /* null-terminated, in preference order */
  const tls13_suite *const *suites; /* null-terminated, in preference order */
  const tls13_bytes *client_chain;
  uint32_t client_chain_count;
  const tls13_psk_table *psk_table;
  size_t psk_table_len; /* the table is read against this length */
  tls13_write_cert_cb *write_client_certificate;
  tls13_sign_cb *sign_client_verify;
  tls13_check_chain_cb *check_server_chain;
  const char *label_prefix;
  uint32_t flags;
  tls13_store_ticket_cb *store_ticket;
  tls13_key_log_cb *key_log;
  tls13_count_cb *count_connections;
  tls13_export_cb *export_traffic_secret;
  tls13_observe_cb *observe_extension;
  tls13_choose_cert_cb *choose_client_certificate;
  uint16_t max_fragment_length;
  uint8_t max_fragment_length_disabled;
  uint8_t stored_session_id[32];
  uint8_t use_stored_session_id;
  uint32_t ticket_lifetime_limit; /* seconds */
  uint8_t client_cert_type;       /* 0 X.509, 2 raw public key; 0xFF unset */
  uint8_t server_cert_type;
  uint8_t offer_server_cert_type;
  uint8_t renegotiation_mode; /* 0 SCSV only, 1 extension only, else both */
  uint8_t offer_psk_suites;
  void *port_handle;
  uint32_t stored_session_id_len;
} tls13_config;

/* Per handshake call, owned by the port. */
typedef struct tls13_extra_ext {
  uint16_t type; /* 0xFFFF ends the list */
  const uint8_t *data;
  size_t len;
} tls13_extra_ext;
typedef struct tls13_hello_options {
  tls13_bytes session_ticket; /* a tls13_ticket_blob or none */
  uint8_t skip_key_share;     /* bit 0 */
  uint16_t versions[4];
  uint16_t legacy_suites[8];
  const tls13_extra_ext *extra;
} tls13_hello_options;

/* ---- connection ------------------------------------------------------------ */
tls13_conn *tls13_conn_create(tls13_config *cfg, int server);
void tls13_conn_destroy(tls13_conn *c);
tls13_config *tls13_conn_config(tls13_conn *c);
tls13_bytes tls13_conn_client_random(tls13_conn *c);
int tls13_set_sni_name(tls13_conn *c, const char *name, size_t len);
int tls13_is_established(const tls13_conn *c);
int tls13_is_idle(const tls13_conn *c);
int tls13_used_psk(const tls13_conn *c);
void tls13_restart(tls13_conn *c);
uint32_t tls13_conn_state(const tls13_conn *c);
uint8_t tls13_last_alert_level(const tls13_conn *c);
uint8_t tls13_last_alert_description(const tls13_conn *c);
void tls13_set_last_alert_level(tls13_conn *c, uint8_t v);
void tls13_set_last_alert_description(tls13_conn *c, uint8_t v);

/* The ClientHello (state 0, no input) or the server's flight. *in_len is
 * replaced by the bytes consumed. 0 complete, 514 more input needed. */
int tls13_drive_handshake(tls13_conn *c, tls13_buf *out, const uint8_t *in, size_t *in_len,
                          const tls13_hello_options *opts);
/* After the handshake: appends decrypted application data to out (one
 * record's worth per call at most); post-handshake messages are handled. */
int tls13_read_records(tls13_conn *c, tls13_buf *out, const uint8_t *in, size_t *in_len);
int tls13_write_data(tls13_conn *c, tls13_buf *out, const uint8_t *data, size_t len);
int tls13_write_alert(tls13_conn *c, tls13_buf *out, uint8_t level, uint8_t description);
int tls13_record_pending(const tls13_conn *c);
uint8_t tls13_record_allowance(const tls13_conn *c);

void tls13_to_hex(char *out, const uint8_t *bytes, size_t count);

/* Wipe and constant-time compare, through operation pointers so that no
 * compiler drops a wipe of memory that is freed right after. */
extern void (*volatile tls13_wipe)(void *p, size_t n);
extern int (*volatile tls13_equal_ct)(const void *a, const void *b, size_t n);

/* ---- hooks the engine calls in the port -------------------------------------
 * Defined by whoever drives the engine (the TLS 1.3 port; the tests). */
void tls13_port_drop_session(tls13_conn *c);
int tls13_port_cert_type_enabled(tls13_conn *c, int type);

/* ---- key schedule primitives (also used by the tests' scripted peer) ---- */
tls13_hash *tls13_hmac_new(const tls13_hash_kind *h, const uint8_t *key, size_t key_len);
int tls13_hkdf_extract(const tls13_hash_kind *h, uint8_t *out, tls13_bytes salt, tls13_bytes ikm);
int tls13_hkdf_expand(const tls13_hash_kind *h, uint8_t *out, size_t out_len, tls13_bytes prk,
                      tls13_bytes info);
int tls13_hkdf_expand_label(const tls13_hash_kind *h, uint8_t *out, size_t out_len,
                            tls13_bytes secret, const char *label, tls13_bytes context,
                            const char *prefix);

#ifdef __cplusplus
}
#endif

#endif
