/*
 * The server-chain check the TLS 1.3 engine calls (its check_server_chain
 * callback) and the CertificateVerify verifier it installs, over the kit's
 * X.509 parsing and signature checks.
 *
 * The chain must lead to a certificate of the CA list (else unknown_ca,
 * 48), every certificate must be valid at the module's time of day (else
 * certificate_expired, 45) and, when a host name is given, the leaf must
 * name it (else bad_certificate, 42); a certificate that does not parse is
 * unsupported_certificate (43). The verifier then owns the parsed chain
 * until the CertificateVerify is checked (or the connection goes).
 */
#ifndef TLS13_CERT_PORT_H
#define TLS13_CERT_PORT_H

#include "tls13.h"
#include "tls_kit.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct tls13_port_verifier {
  tls13_check_chain_cb head; /* op: hal_cert_verify */
  kit_chain *ca;
  char host[256];       /* empty: no name check */
  tls13_clock_cb *clock; /* the module's time, ms since 1970 */
  int result;            /* the last check's answer */
} tls13_port_verifier;

/* 0, or -1 when the CA list holds no certificate the kit can use (the
 * caller then refuses certificate handshakes instead of skipping the
 * check). */
int tls13_port_verifier_init(tls13_port_verifier *v, const uint8_t *ca_list, size_t len,
                             const char *host, tls13_clock_cb *clock);
void tls13_port_verifier_release(tls13_port_verifier *v);

int hal_cert_verify(tls13_check_chain_cb *self, tls13_conn *c, tls13_cv_verifier *verifier,
                    void **verifier_ctx, const tls13_bytes *certs, size_t count);

/* The client's CertificateVerify signer (the engine's sign_client_verify):
 * the first of the server's schemes that fits the key (RSA: 0x0804..0x0806;
 * P-256/384/521: 0x0403/0x0503/0x0603), else handshake_failure (40). */
typedef struct tls13_port_signer {
  tls13_sign_cb head; /* op: hal_cert_sign */
  kit_key *key;
} tls13_port_signer;
int tls13_port_signer_init(tls13_port_signer *s, const uint8_t *key, size_t len);
void tls13_port_signer_release(tls13_port_signer *s);
int hal_cert_sign(tls13_sign_cb *self, tls13_conn *c, uint16_t *scheme, tls13_buf *out,
                  const uint8_t *data, size_t len, const uint16_t *schemes, size_t nschemes);

/* The client-certificate choice (the engine's choose_client_certificate),
 * over the SSL object's stored items: type 1 ('C' '1', count u16, per
 * certificate u32 length and DER, key u32 length and DER) and type 5 ('R'
 * '1', public key u32 length and DER, key u32 length and DER), big-endian
 * lengths. The items stay the caller's while the selector lives.
 *
 * X.509: each item scores 2^24 when its key fits one of the server's
 * schemes (an EC key its curve's ECDSA scheme, an RSA key any RSA-PSS
 * scheme), plus 2^28 when the server named certificate authorities and the
 * leaf's issuer is one of them (an item matching none of named ones scores
 * 0); the highest nonzero score wins, the first on a tie. A raw public key:
 * the first item alone, when its key kind fits a scheme. The taken item's
 * certificates (at most 10) become the engine's client chain and its key
 * the signer (hal_cert_sign); with none taken an earlier chain is dropped
 * and the engine sends no certificate. 0, or -1 (bad arguments, no memory,
 * an item that does not parse). */
#define TLS13_PORT_MAX_ITEMS 8
typedef struct tls13_port_selector {
  tls13_choose_cert_cb head; /* op: hal_cert_select */
  const uint8_t *items[TLS13_PORT_MAX_ITEMS];
  uint32_t item_lens[TLS13_PORT_MAX_ITEMS];
  size_t nitems;
  const uint8_t *rpks[TLS13_PORT_MAX_ITEMS];
  uint32_t rpk_lens[TLS13_PORT_MAX_ITEMS];
  size_t nrpks;
  /* the taken item, as handed to the engine */
  tls13_bytes chain[10];
  tls13_port_signer signer;
  int signer_made;
  int taken; /* index of the taken item, -1 none */
} tls13_port_selector;
void tls13_port_selector_init(tls13_port_selector *s);
void tls13_port_selector_release(tls13_port_selector *s);
int hal_cert_select(tls13_choose_cert_cb *self, tls13_conn *c, const uint16_t *schemes, size_t nschemes,
                    const tls13_bytes *authorities, size_t nauthorities, int raw_public_key);

/* RFC 6125 matching of one presented DNS name: ASCII case ignored, '*'
 * only as the whole left-most label, standing for exactly one non-empty
 * label. 1 when host matches. */
int tls13_port_name_match(const char *host, const char *pattern, size_t len);

#ifdef __cplusplus
}
#endif

#endif
