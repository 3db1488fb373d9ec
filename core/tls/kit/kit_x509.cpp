// The kit library's X.509 parsing, chain check and signature check behind
// tls_kit.h. The library's own date checks use the host clock, so they are
// masked here: the port judges validity by the module's time of day.
#include <mbedtls/oid.h>
#include <mbedtls/pk.h>
#include <mbedtls/rsa.h>
#include <mbedtls/x509_crt.h>

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <vector>

#include "tls_kit.h"

// Certificates are parsed into one linked list whose head sits inside the handle, and the
// accessors walk that list by index, the leaf being entry 0. A caller creates a handle, adds DER
// or PEM to it, queries it and frees it; the peer's chain and the CA list are both such handles.
// Pointers handed out for DER and names point into the list, so they last only until the handle is
// freed. The suite queries at the end use no chain and answer from static tables.
struct kit_chain {
  mbedtls_x509_crt crt;
  size_t count;
};

namespace {

// Days from 1970-01-01 to a civil date (proleptic Gregorian).
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
  // Years are counted from March, so a leap day falls at the end of its year. For 1970-01-01, y
  // becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 584388 + 135080 - 719468 gives 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

int64_t seconds_of(const mbedtls_x509_time &t) {
  return days_from_civil(t.year, t.mon, t.day) * 86400 + t.hour * 3600 + t.min * 60 + t.sec;
}

const mbedtls_x509_crt *nth(const kit_chain *c, size_t i) {
  const mbedtls_x509_crt *p = &c->crt;
  for (; p && i; --i) p = p->next;
  // An empty chain still has its embedded head, with no raw data, so index 0 must give null there
  // too.
  return (p && p->raw.p) ? p : nullptr;
}

// Any value other than the first two selects SHA-512.
mbedtls_md_type_t md_of(int alg) {
  return alg == KIT_SHA256 ? MBEDTLS_MD_SHA256 : alg == KIT_SHA384 ? MBEDTLS_MD_SHA384 : MBEDTLS_MD_SHA512;
}

mbedtls_ecp_group_id curve_of(uint16_t group) {
  return group == 23 ? MBEDTLS_ECP_DP_SECP256R1
         : group == 24 ? MBEDTLS_ECP_DP_SECP384R1
         : group == 25 ? MBEDTLS_ECP_DP_SECP521R1
                       : MBEDTLS_ECP_DP_NONE;
}

}  // namespace

extern "C" {

kit_chain *kit_chain_new(void) {
  auto *c = static_cast<kit_chain *>(std::calloc(1, sizeof(kit_chain)));
  if (c) mbedtls_x509_crt_init(&c->crt);
  return c;
}

void kit_chain_free(kit_chain *c) {
  if (!c) return;
  mbedtls_x509_crt_free(&c->crt);
  std::free(c);
}

int kit_chain_add_der(kit_chain *c, const uint8_t *der, size_t len) {
  // The first certificate fills the embedded head and later ones are linked behind it; the library
  // copies the DER, so the caller keeps its buffer.
  if (!der || !len || mbedtls_x509_crt_parse_der(&c->crt, der, len) != 0) return -1;
  c->count += 1;
  return 0;
}

int kit_chain_add_list(kit_chain *c, const uint8_t *data, size_t len) {
  if (!data || !len) return 0;
  const size_t before = c->count;
  if (len > 10 && std::memcmp(data, "-----BEGIN", 10) == 0) {
    // PEM needs its terminating NUL inside the given length.
    std::vector<uint8_t> text(data, data + len);
    text.push_back(0);
    // A positive result counts PEM certificates that failed to parse while others were kept, so
    // only a negative one means nothing usable.
    if (mbedtls_x509_crt_parse(&c->crt, text.data(), text.size()) < 0) return 0;
    // The parser doesn't report how many it added, hence the recount: with 1 certificate held and
    // 2 added, n is 3 and the call returns 2.
    size_t n = 0;
    for (const mbedtls_x509_crt *p = &c->crt; p && p->raw.p; p = p->next) ++n;
    c->count = n;
  } else if (kit_chain_add_der(c, data, len) != 0) {
    return 0;
  }
  return int(c->count - before);
}

size_t kit_chain_count(const kit_chain *c) { return c ? c->count : 0; }

int kit_chain_der(const kit_chain *c, size_t i, const uint8_t **der, size_t *len) {
  const mbedtls_x509_crt *p = c ? nth(c, i) : nullptr;
  if (!p || !p->raw.p) return -1;
  *der = p->raw.p;
  *len = p->raw.len;
  return 0;
}

int kit_chain_name_der(const kit_chain *c, size_t i, int which, const uint8_t **der, size_t *len) {
  const mbedtls_x509_crt *p = c ? nth(c, i) : nullptr;
  if (!p) return -1;
  const mbedtls_x509_buf &n = which ? p->issuer_raw : p->subject_raw;
  if (!n.p) return -1;
  *der = n.p;
  *len = n.len;
  return 0;
}

int kit_chain_leaf_public_der(const kit_chain *c, uint8_t *out, size_t cap, size_t *len) {
  const mbedtls_x509_crt *p = c ? nth(c, 0) : nullptr;
  if (!p) return -1;
  const int n = mbedtls_pk_write_pubkey_der(const_cast<mbedtls_pk_context *>(&p->pk), out, cap);
  if (n <= 0) return -1;
  // The ranges can overlap, so this has to be memmove: with cap 512 and n 300 the key starts at
  // offset 212.
  std::memmove(out, out + cap - size_t(n), size_t(n));  // the library writes at the end
  *len = size_t(n);
  return 0;
}

int kit_chain_trusted(kit_chain *c, kit_chain *ca) {
  if (!c || !ca || !c->count || !ca->count) return 0;
  uint32_t flags = 0;
  // The return value is nonzero for date failures too, so the decision rests on the flags once the
  // date bits are cleared. No CRL or expected host name is passed.
  mbedtls_x509_crt_verify(&c->crt, &ca->crt, nullptr, nullptr, &flags, nullptr, nullptr);
  flags &= ~uint32_t(MBEDTLS_X509_BADCERT_EXPIRED | MBEDTLS_X509_BADCERT_FUTURE);
  return flags == 0;
}

int kit_chain_validity(const kit_chain *c, size_t i, int64_t *not_before, int64_t *not_after) {
  const mbedtls_x509_crt *p = nth(c, i);
  if (!p) return -1;
  *not_before = seconds_of(p->valid_from);
  *not_after = seconds_of(p->valid_to);
  return 0;
}

void kit_chain_leaf_names(const kit_chain *c, void (*fn)(void *, int, const char *, size_t), void *arg) {
  kit_chain_names(c, 0, fn, arg);
}

// Passes DNS alternative names as kind 0, then subject common names as kind 1. The text comes with
// a length; don't rely on a terminating NUL.
void kit_chain_names(const kit_chain *c, size_t i, void (*fn)(void *, int, const char *, size_t), void *arg) {
  const mbedtls_x509_crt *p = nth(c, i);
  if (!p) return;
  for (const mbedtls_x509_sequence *s = &p->subject_alt_names; s && s->buf.p; s = s->next)
    if (s->buf.tag == (MBEDTLS_ASN1_CONTEXT_SPECIFIC | MBEDTLS_X509_SAN_DNS_NAME))
      fn(arg, 0, reinterpret_cast<const char *>(s->buf.p), s->buf.len);
  for (const mbedtls_x509_name *n = &p->subject; n; n = n->next)
    if (n->oid.p && MBEDTLS_OID_CMP(MBEDTLS_OID_AT_CN, &n->oid) == 0)
      fn(arg, 1, reinterpret_cast<const char *>(n->val.p), n->val.len);
}

// Returns 0 for a good signature, -1 for one that fails, and -2 when there is no leaf or its key
// doesn't fit the requested scheme.
int kit_chain_leaf_verify(const kit_chain *c, int pss, int hash_alg, uint16_t ec_group,
                          const uint8_t *digest, size_t digest_len, const uint8_t *sig, size_t sig_len) {
  const mbedtls_x509_crt *p = nth(c, 0);
  if (!p) return -2;
  auto *pk = const_cast<mbedtls_pk_context *>(&p->pk);
  if (pss) {
    if (!mbedtls_pk_can_do(pk, MBEDTLS_PK_RSA)) return -2;
    // The same hash serves for MGF1, and the expected salt is as long as the digest.
    mbedtls_pk_rsassa_pss_options opt{md_of(hash_alg), int(digest_len)};
    return mbedtls_pk_verify_ext(MBEDTLS_PK_RSASSA_PSS, &opt, pk, md_of(hash_alg), digest, digest_len, sig,
                                 sig_len) == 0
               ? 0
               : -1;
  }
  // The key type is tested first because the EC context may be read only from an EC key. An
  // unlisted group maps to no curve and so ends in -2.
  if (!mbedtls_pk_can_do(pk, MBEDTLS_PK_ECDSA) || mbedtls_pk_ec(*pk)->grp.id != curve_of(ec_group))
    return -2;
  return mbedtls_pk_verify(pk, md_of(hash_alg), digest, digest_len, sig, sig_len) == 0 ? 0 : -1;
}

}  // extern "C"

#include <mbedtls/ssl_ciphersuites.h>

extern "C" int kit_suite_known(uint16_t id) { return mbedtls_ssl_ciphersuite_from_id(id) != nullptr; }

namespace {
constexpr uint16_t kSuites[] = {0xC02C, 0xC02B, 0xC030, 0xC02F, 0x009F, 0xC09F,
                                0x009E, 0xC09E, 0xCC14, 0xCC13, 0xCC15};
constexpr uint16_t kPskSuites[] = {
    0x00AE, 0x008C, 0xC0A8, 0xC02C, 0xC024, 0xC02B, 0xC023, 0xC00A, 0xC009, 0xC02E, 0xC026,
    0xC02D, 0xC025, 0xC005, 0xC004, 0xC030, 0xC028, 0xC02F, 0xC027, 0xC014, 0xC013, 0xC032,
    0xC02A, 0xC031, 0xC029, 0xC00F, 0xC00E, 0x009F, 0xC09F, 0xC0A3, 0x006B, 0x0039, 0x009E,
    0xC09E, 0xC0A2, 0x0067, 0x0033, 0x009D, 0xC09D, 0xC0A1, 0x003D, 0x0035, 0x009C, 0xC09C,
    0xC0A0, 0x003C, 0x002F, 0xCC14, 0xCC13, 0xCC15, 0xC0AE, 0xC02C, 0xC02B, 0xC030, 0xC02F};
}  // namespace

// The returned array is static and has no terminator, so callers must use the count.
extern "C" const uint16_t *kit_tls12_suites(int with_psk, size_t *count) {
  *count = with_psk ? std::size(kPskSuites) : std::size(kSuites);
  return with_psk ? kPskSuites : kSuites;
}
