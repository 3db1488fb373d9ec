// Server authentication for the TLS 1.3 engine: chain, validity by the
// module's time, host name, and the CertificateVerify signature.
#include <cstdlib>
#include <cstring>

#include "msg.h"
#include "tls13_cert_port.h"

namespace {

// TLS alert numbers. check() returns one of these or 0, and hal_cert_verify both stores the value
// in result and returns it unchanged.
constexpr int kBadCertificate = 42, kUnsupportedCertificate = 43, kCertificateExpired = 45,
              kUnknownCa = 48;

char lower(char ch) { return (ch >= 'A' && ch <= 'Z') ? char(ch - 'A' + 'a') : ch; }

bool equal_nocase(const char *a, size_t an, const char *b, size_t bn) {
  if (an != bn) return false;
  for (size_t i = 0; i < an; ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// An address literal is matched only against IP-address names, which this
// check does not read: such a host never matches a DNS name or a CN.
bool is_address_literal(const char *h) {
  if (std::strchr(h, ':')) return true;
  int dots = 0;
  for (const char *p = h; *p; ++p) {
    if (*p == '.')
      ++dots;
    else if (*p < '0' || *p > '9')
      return false;
  }
  return dots == 3;
}

// Collects the outcome over all on_name calls for one leaf. Matches are or-ed in, so a later name
// that differs cannot undo an earlier match.
struct Names {
  const char *host;
  bool any_dns = false, dns_match = false, cn_match = false;
};

void on_name(void *arg, int kind, const char *name, size_t len) {
  auto *n = static_cast<Names *>(arg);
  const bool m = tls13_port_name_match(n->host, name, len) != 0;
  if (kind == 0) {
    n->any_dns = true;
    n->dns_match |= m;
  } else {
    n->cn_match |= m;
  }
}

// Splits a signature scheme into hash index, curve and digest length, or returns -1 for one it
// does not take. RSA-PSS carries the hash in the low byte: 0x0805 gives 5 - 4 = 1, SHA-384 with 48
// bytes. ECDSA carries it in the high byte and needs a low byte of 3: 0x0403 gives 4 - 4 = 0,
// SHA-256 on curve 23. The curve is filled in for PSS as well.
int scheme_hash(uint16_t scheme, int *pss, uint16_t *curve, size_t *dlen) {
  *pss = (scheme >> 8) == 0x08;
  const int i = *pss ? (scheme & 0xFF) - 4 : (scheme >> 8) - 4;
  if (i < 0 || i > 2 || (!*pss && (scheme & 0xFF) != 3)) return -1;
  static constexpr uint16_t kCurves[] = {23, 24, 25};
  static constexpr size_t kLens[] = {32, 48, 64};
  *curve = kCurves[i];
  *dlen = kLens[i];
  return i;  // KIT_SHA256, KIT_SHA384, KIT_SHA512
}

// The CertificateVerify verifier: owns the parsed chain; called once, or
// with everything empty when the connection goes first.
int cv_verify(void *ctx, uint16_t scheme, const uint8_t *input, size_t len, const uint8_t *sig,
              size_t sig_len) {
  auto *chain = static_cast<kit_chain *>(ctx);
  int r = 0;
  // A null input means there is nothing to verify: the call then only frees the chain and returns
  // 0.
  if (input) {
    int pss = 0;
    uint16_t curve = 0;
    size_t dlen = 0;
    const int alg = scheme_hash(scheme, &pss, &curve, &dlen);
    if (alg < 0) {
      MSG_HASH(MSG_SSID_DFLT, MSG_LEGACY_HIGH, "CertificateVerify scheme %x refused", scheme);
      r = TLS13_HANDSHAKE_FAILURE;
    } else {
      uint8_t digest[64];
      void *h = kit_hash_new(alg);
      if (!h) {
        r = TLS13_NO_MEMORY;
      } else {
        kit_hash_update(h, input, len);
        kit_hash_finish(h, digest);
        kit_hash_free(h);
        const int v = kit_chain_leaf_verify(chain, pss, alg, curve, digest, dlen, sig, sig_len);
        // A -2 from the kit becomes a handshake failure, while every other nonzero result is
        // reported as a decrypt error.
        r = v == 0 ? 0 : v == -2 ? TLS13_HANDSHAKE_FAILURE : TLS13_DECRYPT_ERROR;
        tls13_wipe(digest, sizeof digest);
      }
    }
  }
  // Reached on every path, so the chain must not be used through ctx after this call.
  kit_chain_free(chain);
  return r;
}

// Runs the checks in order and stops at the first failure, which decides the alert: parsing, then
// trust against the configured CAs, then dates, then the host name.
int check(tls13_port_verifier *v, kit_chain *chain, const tls13_bytes *certs, size_t count) {
  for (size_t i = 0; i < count; ++i)
    if (kit_chain_add_der(chain, certs[i].ptr, certs[i].len) != 0) return kUnsupportedCertificate;
  if (!kit_chain_trusted(chain, v->ca)) return kUnknownCa;
  const int64_t now = int64_t(v->clock->op(v->clock) / 1000);
  // Every certificate in the chain must be in date, not just the leaf. Both ends of the period are
  // inclusive.
  for (size_t i = 0; i < kit_chain_count(chain); ++i) {
    int64_t from = 0, to = 0;
    if (kit_chain_validity(chain, i, &from, &to) != 0 || now < from || now > to) return kCertificateExpired;
  }
  // With an empty host the name check is skipped and the chain passes on trust and dates alone.
  if (v->host[0]) {
    Names n{v->host};
    if (!is_address_literal(v->host)) kit_chain_leaf_names(chain, on_name, &n);
    // The CN counts only when the certificate has no DNS names.
    if (!(n.any_dns ? n.dns_match : n.cn_match)) return kBadCertificate;
  }
  return 0;
}

}  // namespace

extern "C" {

// The pattern is measured by len and need not end in a zero byte; one with a zero byte inside
// cannot equal a host, whose length comes from strlen.
int tls13_port_name_match(const char *host, const char *pattern, size_t len) {
  const size_t hl = std::strlen(host);
  if (len == 0 || hl == 0) return 0;
  if (pattern[0] != '*') return equal_nocase(host, hl, pattern, len);
  // "*.rest": the host is one non-empty label, then ".rest" exactly.
  if (len < 3 || pattern[1] != '.') return 0;
  // For "*.example.com", host "a.example.com" leaves ".example.com" and matches; "a.b.example.com"
  // leaves ".b.example.com" and does not, so the star covers one label.
  const char *dot = std::strchr(host, '.');
  if (!dot || dot == host) return 0;
  return equal_nocase(dot, hl - size_t(dot - host), pattern + 1, len - 1);
}

int tls13_port_verifier_init(tls13_port_verifier *v, const uint8_t *ca_list, size_t len,
                             const char *host, tls13_clock_cb *clock) {
  // Zeroing first keeps host terminated, since strncpy below copies at most one byte less than the
  // array holds.
  std::memset(v, 0, sizeof *v);
  v->head.op = hal_cert_verify;
  v->clock = clock;
  if (host) std::strncpy(v->host, host, sizeof v->host - 1);
  v->ca = kit_chain_new();
  // A CA list that yields no certificate is an error too, so a verifier that was initialised has
  // at least one CA.
  if (!v->ca || kit_chain_add_list(v->ca, ca_list, len) <= 0) {
    tls13_port_verifier_release(v);
    return -1;
  }
  return 0;
}

void tls13_port_verifier_release(tls13_port_verifier *v) {
  kit_chain_free(v->ca);
  v->ca = nullptr;
}

int hal_cert_verify(tls13_check_chain_cb *self, tls13_conn *, tls13_cv_verifier *verifier,
                    void **verifier_ctx, const tls13_bytes *certs, size_t count) {
  // The cast back relies on head being the first member of tls13_port_verifier.
  auto *v = reinterpret_cast<tls13_port_verifier *>(self);
  if (!v || !v->ca || (count && !certs)) return TLS13_BAD_CONFIG;
  kit_chain *chain = kit_chain_new();
  if (!chain) return TLS13_NO_MEMORY;
  // The chain belongs to this function until the checks pass; then it goes to cv_verify through
  // verifier_ctx, and cv_verify frees it.
  v->result = check(v, chain, certs, count);
  if (v->result != 0) {
    MSG_HASH(MSG_SSID_DFLT, MSG_LEGACY_HIGH, "server chain refused: alert %d", v->result);
    kit_chain_free(chain);
    return v->result;
  }
  *verifier = cv_verify;
  *verifier_ctx = chain;
  return 0;
}

}  // extern "C"
