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

/* RFC 6125 matching of one presented DNS name: ASCII case ignored, '*'
 * only as the whole left-most label, standing for exactly one non-empty
 * label. 1 when host matches. */
int tls13_port_name_match(const char *host, const char *pattern, size_t len);

#ifdef __cplusplus
}
#endif

#endif
