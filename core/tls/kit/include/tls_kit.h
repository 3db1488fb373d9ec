/*
 * The TLS kit's primitives as the rest of core/tls sees them. This folder is
 * the only one that includes the kit library's headers; the TLS 1.3 crypto
 * port and (later) the kit adapter call these functions.
 *
 * Contexts are heap objects made and freed here. Every random value the kit
 * draws comes from vesk_prng_get_data; the kit creates no generator or
 * entropy object of its own.
 */
#ifndef TLS_KIT_H
#define TLS_KIT_H

#include <stddef.h>
#include <stdint.h>

#include "tee_random.h"

#ifdef __cplusplus
extern "C" {
#endif



/* ---- hashes ---- */
enum { KIT_SHA256 = 0, KIT_SHA384 = 1, KIT_SHA512 = 2 };
void *kit_hash_new(int alg);
void kit_hash_update(void *h, const uint8_t *data, size_t len);
/* Writes the digest (32, 48 or 64 bytes) and restarts the context empty. */
void kit_hash_finish(void *h, uint8_t *out);
void *kit_hash_clone(const void *h);
void kit_hash_free(void *h);

/* ---- AEADs (one call a record) ---- */
enum { KIT_AES_GCM = 0, KIT_CHACHA20_POLY1305 = 1 };
void *kit_aead_new(int kind, const uint8_t *key, size_t key_len);
/* 12-byte nonce, 16-byte tag; 0 or -1. */
int kit_aead_seal(void *a, const uint8_t *nonce, const uint8_t *ad, size_t ad_len,
                  const uint8_t *in, size_t len, uint8_t *out, uint8_t *tag);
int kit_aead_open(void *a, const uint8_t *nonce, const uint8_t *ad, size_t ad_len,
                  const uint8_t *in, size_t len, const uint8_t *tag, uint8_t *out);
void kit_aead_free(void *a);

/* ---- NIST curves (TLS group ids 23, 24, 25) ---- */
/* Private scalar bytes (32, 48, 66) and uncompressed public length (65, 97,
 * 133) of a group; 0 for another id. */
size_t kit_ec_private_len(uint16_t group);
size_t kit_ec_public_len(uint16_t group);
/* A fresh key pair: 0, or -1 when the kit fails. */
int kit_ec_keypair(uint16_t group, uint8_t *priv, uint8_t *pub);
/* The shared X coordinate with a peer's uncompressed point: 0; -1 when the
 * point is not on the curve (coordinates at or above p, off the curve, the
 * point at infinity); -2 when the kit fails otherwise. */
int kit_ec_shared(uint16_t group, const uint8_t *priv, const uint8_t *peer, size_t peer_len,
                  uint8_t *secret);

#ifdef __cplusplus
}
#endif




#ifdef __cplusplus
extern "C" {
#endif


/* ---- TLS 1.2 and DTLS suites ---- */
/* 1 when the kit can run cipher suite id (TLS up to 1.2), else 0. */
int kit_suite_known(uint16_t id);
/* The kit's TLS 1.2 cipher-suite table, in its order: 11 ids, or 55 with
 * the PSK suites (the last four of those repeat earlier ids). A TLS 1.3
 * ClientHello that also offers TLS 1.2 lists these after its own suites. */
const uint16_t *kit_tls12_suites(int with_psk, size_t *count);

/* ---- DTLS 1.2 client and server with pre-shared keys (sans-I/O) ----
 * One context per session. Datagrams the session makes go out through the
 * configured send function (handshake flights) or into the caller's buffer
 * (kit_dtls_seal); datagrams received are handed in by the caller. Nothing
 * here blocks or reads a clock: the caller decides when a flight is resent
 * (kit_dtls_resend) and when to give up. A datagram that fails record
 * processing (not DTLS, bad MAC, replayed, wrong epoch) is dropped and
 * counted; the session ends only on the peer's fatal alert or close_notify,
 * or on a failed handshake. Key material is wiped when it is no longer
 * needed and never logged. */
typedef struct kit_dtls kit_dtls;
typedef struct kit_dtls_config {
  const uint16_t *suites; /* cipher suite ids in order of preference; null: 0xC0A8, 0x008C */
  size_t suite_count;
  const uint8_t *identity; /* copied */
  size_t identity_len;
  const uint8_t *key; /* copied; at most 32 bytes */
  size_t key_len;
  uint16_t mtu; /* largest datagram; 0: 1280 */
  /* Sends one datagram: 0, or -1 (the datagram counts as lost). */
  int (*send)(void *arg, const uint8_t *datagram, size_t len);
  void *arg;
  /* 1: this side accepts (a DTLS server for one client): the client must
   * name the identity above, and its first hello gets a cookie bound to
   * client_id (its transport address, at most 32 bytes). */
  uint8_t accept;
  const uint8_t *client_id;
  size_t client_id_len;
} kit_dtls_config;
enum {
  KIT_DTLS_FAILED = -1,   /* session over: handshake failed, peer's fatal alert or close_notify */
  KIT_DTLS_WAIT = 0,      /* handshake under way, or nothing usable came in */
  KIT_DTLS_CONNECTED = 1, /* handshake complete, no plain data */
  KIT_DTLS_DATA = 2,      /* plain data came out */
};
/* 1 when id is one of the four suites this face runs (0x008C, 0xC0A8,
 * 0xC037, 0xC0AC). */
int kit_dtls_suite_known(uint16_t id);
/* A new session, or null (bad configuration, no suite known, memory). */
kit_dtls *kit_dtls_new(const kit_dtls_config *config);
void kit_dtls_free(kit_dtls *d);
/* One handshake step on a received datagram (or none): starts the
 * handshake on first use. When connected, the datagram's application data
 * goes into plain (up to cap; *plain_len its length). KIT_DTLS_* result. */
int kit_dtls_input(kit_dtls *d, const uint8_t *datagram, size_t len, uint8_t *plain, size_t cap,
                   size_t *plain_len);
/* Sends the last flight again: 0, or -1 when no flight is waiting. */
int kit_dtls_resend(kit_dtls *d);
/* 1 when the handshake completed (and the session did not end). */
int kit_dtls_connected(const kit_dtls *d);
/* 1 when the last completed handshake was abbreviated (a resumed session). */
int kit_dtls_resumed(const kit_dtls *d);
/* Encrypts plain data into one datagram in out: 0 with *out_len, or -1
 * (not connected, or it does not fit cap). */
int kit_dtls_seal(kit_dtls *d, const uint8_t *plain, size_t len, uint8_t *out, size_t cap, size_t *out_len);
/* The negotiated suite id, 0 before. */
uint16_t kit_dtls_suite(const kit_dtls *d);
/* The last alert the peer sent (level 1 warning, 2 fatal; 0 none) and the
 * number of alerts received; datagrams dropped by record processing. */
void kit_dtls_last_alert(const kit_dtls *d, uint8_t *level, uint8_t *description);
uint32_t kit_dtls_alerts(const kit_dtls *d);
uint32_t kit_dtls_dropped(const kit_dtls *d);
/* The library's error that ended the session or the handshake (0 none):
 * for the log. */
int kit_dtls_last_error(const kit_dtls *d);
/* Starts over with a fresh handshake (nothing offered for resumption when
 * forget is set; else the session of the last handshake is offered). */
int kit_dtls_restart(kit_dtls *d, int forget);
/* Tells the peer the session ends (close_notify) and ends it: 0, or -1
 * when it was not connected. */
int kit_dtls_close(kit_dtls *d);
/* The session of the completed handshake as an opaque record (session id,
 * suite, master secret, creation time): 0 with *len, -1 none, -2 too small.
 * The caller seals it wherever it keeps it and wipes its buffer. */
int kit_dtls_session_export(const kit_dtls *d, uint8_t *out, size_t cap, size_t *len);
/* Offers an exported session on the next handshake (after a restart or
 * before the first step): 0, or -1 when the record does not load. */
int kit_dtls_session_import(kit_dtls *d, const uint8_t *record, size_t len);
/* Offers a session kept as its fields (a session id of 1-32 bytes, the
 * 48-byte master secret, the suite, the start in seconds) on the next
 * handshake, as kit_dtls_session_import does: 0, or -1. */
int kit_dtls_session_offer(kit_dtls *d, const uint8_t *id, size_t id_len, const uint8_t master[48], int suite,
                           int64_t start);
/* The session id and master secret of the completed handshake: 0, or -1. */
int kit_dtls_session_fields(const kit_dtls *d, uint8_t id[32], size_t *id_len, uint8_t master[48]);
/* The kit's clock (seconds since 1970; 0 when the time is not known):
 * the start of each fresh DTLS session, which its exported record
 * carries. Unset, the start is the library's own time. */
void kit_set_clock(uint32_t (*now_s)(void));
/* The start of the session of the last handshake (a resumed one keeps the
 * start of the session it resumed), or -1 when there is none. */
int64_t kit_dtls_session_start(const kit_dtls *d);

/* ---- X.509 chains ---- */
typedef struct kit_chain kit_chain;
kit_chain *kit_chain_new(void);
void kit_chain_free(kit_chain *c);
/* Appends one DER certificate: 0, or -1 when it does not parse. */
int kit_chain_add_der(kit_chain *c, const uint8_t *der, size_t len);
/* Appends a CA list given as PEM text or as DER: the number of
 * certificates taken (0 when none parses). */
int kit_chain_add_list(kit_chain *c, const uint8_t *data, size_t len);
size_t kit_chain_count(const kit_chain *c);
/* The DER bytes of certificate i (owned by the chain): 0, or -1. */
int kit_chain_der(const kit_chain *c, size_t i, const uint8_t **der, size_t *len);
/* The DER Name of certificate i's issuer (which 1) or subject (which 0),
 * owned by the chain: 0, or -1. */
int kit_chain_name_der(const kit_chain *c, size_t i, int which, const uint8_t **der, size_t *len);
/* The leaf's public key as SubjectPublicKeyInfo DER: 0, or -1. */
int kit_chain_leaf_public_der(const kit_chain *c, uint8_t *out, size_t cap, size_t *len);
/* 1 when the chain from its first certificate leads to a certificate of
 * ca with every signature good; 0 otherwise. Validity dates are not judged
 * here (the caller judges them by the module's time). */
int kit_chain_trusted(kit_chain *c, kit_chain *ca);
/* Validity of certificate i, seconds since 1970: 0, or -1. */
int kit_chain_validity(const kit_chain *c, size_t i, int64_t *not_before, int64_t *not_after);
/* The leaf's names: each DNS subject-alternative name (kind 0) and each
 * common name (kind 1), in certificate order. */
void kit_chain_leaf_names(const kit_chain *c, void (*fn)(void *arg, int kind, const char *name, size_t len),
                          void *arg);
/* The same for certificate i. */
void kit_chain_names(const kit_chain *c, size_t i, void (*fn)(void *arg, int kind, const char *name, size_t len),
                     void *arg);
/* Checks a signature over a digest with the leaf's public key: ECDSA on
 * curve ec_group (23, 24, 25) or RSA-PSS with the salt as long as the
 * digest. 0 good, -1 bad signature, -2 the key does not fit the scheme. */
int kit_chain_leaf_verify(const kit_chain *c, int pss, int hash_alg, uint16_t ec_group,
                          const uint8_t *digest, size_t digest_len, const uint8_t *sig, size_t sig_len);

/* ---- private keys (the client's signing key) ---- */
typedef struct kit_key kit_key;
/* A PEM or DER private key (unencrypted): the key, or null. */
kit_key *kit_key_parse(const uint8_t *data, size_t len);
void kit_key_free(kit_key *k);
/* Conversion failures, the codes the store names in its log line. */
enum {
  KIT_CONV_MEMORY = 0, KIT_CONV_KEY_PARSING = 1, KIT_CONV_WRONG_IV = 2, KIT_CONV_PASSPHRASE = 4,
  KIT_CONV_UNSUPPORTED_KEY = 6, KIT_CONV_NOT_RELATED = 9, KIT_CONV_UNRECOGNIZED_CERT = 10, KIT_CONV_INTERNAL = 13,
};
/* A private key (PEM or DER, decrypted with password when given) as DER:
 * 0 with *der a heap copy (the caller wipes and frees it) and, when pub is
 * given, the key's public half as SubjectPublicKeyInfo DER; else a
 * KIT_CONV_* code. */
int kit_key_convert(const uint8_t *data, size_t len, const char *password, uint8_t **der, size_t *der_len,
                    uint8_t *pub, size_t pub_cap, size_t *pub_len);
/* A public key (PEM or DER SubjectPublicKeyInfo) as DER: 0, or -1. */
int kit_public_key_der(const uint8_t *data, size_t len, uint8_t *out, size_t cap, size_t *out_len);
/* 0 RSA, 1 elliptic curve (its TLS group id in *ec_group), -1 other. */
int kit_key_kind(const kit_key *k, uint16_t *ec_group);
/* The largest signature the key can make, bytes. */
size_t kit_key_max_signature(const kit_key *k);
/* Signs a digest: ECDSA (DER) or RSA-PSS with the salt as long as the
 * digest. 0 with *sig_len set, or -1. */
int kit_key_sign(kit_key *k, int pss, int hash_alg, const uint8_t *digest, size_t digest_len,
                 uint8_t *sig, size_t *sig_len);

#ifdef __cplusplus
}
#endif

#endif
