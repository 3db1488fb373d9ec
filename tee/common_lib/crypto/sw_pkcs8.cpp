// Unencrypted PKCS#8 private keys (RFC 5208 PrivateKeyInfo, DER) holding an
// RSA key (RFC 8017 RSAPrivateKey) or a P-256 key (RFC 5915 ECPrivateKey).
// The result points into the caller's buffer; nothing is copied.
//
// The reader is a cursor with an explicit end: every element's header and
// content must lie inside what its parent has left, and an indefinite-length
// element is bounded by its parent's end, so no read goes past the given
// length. The grammar is walked without recursion and descends at most four
// levels (PrivateKeyInfo, privateKey's SEQUENCE, the [1] wrapper, its BIT
// STRING), which bounds nesting whatever the input claims.
#include <string.h>

#include "farrow_rsa.h"

namespace {

enum : uint32_t { kOk = 0, kMismatch = 1, kEnd = 2, kBad = 3 };
enum : uint32_t { kStSpan = 1, kStUnsupported = 4, kStNull = 0x10, kStMalformed = 0x15 };

constexpr uint32_t kAny = 0xFFFFFFFFu;
constexpr uint32_t kTagInteger = 2, kTagBitString = 3, kTagOctetString = 4, kTagOid = 6, kTagSequence = 0x10;
constexpr uint32_t kTagContext1 = 0xA1;
constexpr uint32_t kMaxModulusBytes = 512;

const uint8_t kOidRsa[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01};
const uint8_t kOidEcPublicKey[] = {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01};
const uint8_t kOidP256[] = {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};

struct Cursor {
  const uint8_t *p;
  const uint8_t *end;
  bool indefinite;  // ends with 00 00 somewhere before `end`
};

struct Element {
  uint32_t tag;
  const uint8_t *content;
  uint32_t len;      // definite length; 0 for indefinite
  bool indefinite;
  Cursor inner() const { return {content, indefinite ? end : content + len, indefinite}; }
  const uint8_t *end;  // the parent's end, for an indefinite element
};

bool at_eoc(const Cursor &c) { return c.indefinite && c.end - c.p >= 2 && c.p[0] == 0 && c.p[1] == 0; }

// One element at the cursor, with an expected tag or kAny.
uint32_t read(Cursor &c, uint32_t expected, Element *e) {
  if (c.p >= c.end || at_eoc(c)) return kEnd;
  const uint8_t *p = c.p;
  const uint8_t id = *p++;
  uint32_t tag;
  switch (id >> 6) {
    case 0: tag = id & 0x1Fu; break;  // universal; the constructed bit ignored
    case 2: tag = id; break;          // context-specific: the whole octet
    default: tag = 0; break;
  }
  if ((id & 0x1Fu) == 0x1Fu) {  // high tag number: one more octet, or two at most
    if (p >= c.end) return kBad;
    const uint8_t o1 = *p++;
    if (o1 & 0x80) {
      if (p >= c.end || (*p & 0x80)) return kBad;
      p++;
    }
    tag = 0x100u | o1;
  }
  if (expected != kAny && tag != expected) return kMismatch;
  if (p >= c.end) return kBad;
  const uint8_t l0 = *p++;
  uint32_t len = 0;
  bool indefinite = false;
  if (l0 < 0x80) {
    len = l0;
  } else if (l0 == 0x81 || l0 == 0x82) {
    const uint32_t n = l0 & 0x7Fu;
    if ((uint32_t)(c.end - p) < n) return kBad;
    for (uint32_t i = 0; i < n; i++) len = len << 8 | *p++;
  } else if (l0 == 0x80 && (expected == kAny || expected == kTagSequence)) {
    indefinite = true;
  } else {
    return kBad;
  }
  if (!indefinite && (uint32_t)(c.end - p) < len) return kBad;
  *e = {tag, p, len, indefinite, c.end};
  c.p = indefinite ? p : p + len;
  return kOk;
}

// Closes a child read from `inner` back into its parent: a definite child
// must be read to its end; an indefinite one must stop at 00 00, which the
// parent then skips.
uint32_t close(Cursor &parent, const Element &e, const Cursor &inner) {
  if (!e.indefinite) return inner.p == inner.end ? kOk : kBad;
  if (!at_eoc(inner)) return kBad;
  parent.p = inner.p + 2;
  return kOk;
}

uint32_t small_int(Cursor &c, uint8_t *v) {
  Element e;
  if (read(c, kTagInteger, &e) != kOk || e.indefinite || e.len != 1) return kStMalformed;
  *v = e.content[0];
  return kOk;
}

bool same(const Element &e, const uint8_t *oid, uint32_t n) { return e.len == n && memcmp(e.content, oid, n) == 0; }

// An INTEGER's content with leading zero bytes removed: all of them
// (limit 0), or only while it is longer than `limit`.
uint32_t integer(Cursor &c, uint32_t limit, bool strip_all, const uint8_t **v, uint16_t *len) {
  Element e;
  if (read(c, kTagInteger, &e) != kOk || e.indefinite) return kStMalformed;
  const uint8_t *p = e.content;
  uint32_t n = e.len;
  if (strip_all) {
    while (n && *p == 0) p++, n--;
  } else {
    while (n > limit) {
      if (*p != 0) return kStMalformed;
      p++, n--;
    }
  }
  *v = p;
  *len = (uint16_t)n;
  return kOk;
}

uint32_t parse_rsa(Cursor &c, vesk_pkcs8_key *out) {
  if (small_int(c, &out->key_version) != kOk || out->key_version != 0) return kStMalformed;
  auto &r = out->u.rsa;
  uint32_t s;
  if ((s = integer(c, 0, true, &r.n, &r.n_len)) != kOk) return s;
  if (r.n_len == 0 || r.n_len > kMaxModulusBytes) return kStMalformed;
  if ((s = integer(c, r.n_len, false, &r.e, &r.e_len)) != kOk) return s;
  if ((s = integer(c, r.n_len, false, &r.d, &r.d_len)) != kOk) return s;
  if ((s = integer(c, 0, true, &r.p, &r.p_len)) != kOk) return s;
  if (r.p_len == 0 || r.p_len > r.n_len) return kStMalformed;
  if ((s = integer(c, 0, true, &r.q, &r.q_len)) != kOk) return s;
  if (r.q_len == 0 || r.q_len > r.n_len) return kStMalformed;
  if ((s = integer(c, r.p_len, false, &r.dp, &r.dp_len)) != kOk) return s;
  if ((s = integer(c, r.q_len, false, &r.dq, &r.dq_len)) != kOk) return s;
  if ((s = integer(c, r.p_len, false, &r.qinv, &r.qinv_len)) != kOk) return s;
  return kOk;
}

uint32_t parse_ec(Cursor &c, vesk_pkcs8_key *out) {
  if (small_int(c, &out->key_version) != kOk) return kStMalformed;
  if (out->key_version != 1) return kStUnsupported;
  auto &k = out->u.ec;
  Element e;
  if (read(c, kTagOctetString, &e) != kOk) return kStMalformed;
  k.priv = e.content;
  k.priv_len = (uint16_t)e.len;
  k.curve = PKCS8_CURVE_P256;
  // The public key [1] is required; the [0] parameters are not accepted.
  Element wrap, bits;
  if (read(c, kTagContext1, &wrap) != kOk) return kStMalformed;
  Cursor w = wrap.inner();
  if (read(w, kTagBitString, &bits) != kOk || bits.indefinite || bits.len < 2) return kStMalformed;
  if (close(c, wrap, w) != kOk) return kStMalformed;
  const uint8_t *b = bits.content;
  if (b[0] == 0 && b[1] == 4) {
    const uint32_t half = (bits.len - 2) / 2;
    k.x = b + 2;
    k.y = b + 2 + half;
    k.x_len = k.y_len = (uint16_t)half;
    k.point_format = 4;
  } else if (b[0] == 0 && b[1] == 0) {
    k.x = k.y = nullptr;
    k.x_len = k.y_len = 0;
  } else {
    return kStMalformed;
  }
  return kOk;
}

uint32_t parse(const uint8_t *der, uint32_t len, vesk_pkcs8_key *out) {
  if (!der || !out) return kStNull;
  memset(out, 0, sizeof *out);
  Cursor top = {der, der + len, false};
  Element outer;
  if (read(top, kTagSequence, &outer) != kOk) return kStMalformed;
  // The outer SEQUENCE spans exactly the given length.
  if (!outer.indefinite && outer.content + outer.len != der + len) return kStSpan;
  Cursor c = outer.inner();
  if (small_int(c, &out->version) != kOk) return kStMalformed;
  if (out->version != 0) return kStUnsupported;

  Element alg, oid, params;
  if (read(c, kTagSequence, &alg) != kOk) return kStMalformed;
  Cursor a = alg.inner();
  if (read(a, kTagOid, &oid) != kOk) return kStMalformed;
  if (same(oid, kOidRsa, sizeof kOidRsa)) {
    out->key_type = PKCS8_KEY_RSA;
    if (read(a, kAny, &params) != kOk) return kStMalformed;
    if (params.indefinite) {  // only an empty indefinite element is skipped
      Cursor pc = params.inner();
      if (close(a, params, pc) != kOk) return kStMalformed;
    }
  } else if (same(oid, kOidEcPublicKey, sizeof kOidEcPublicKey)) {
    out->key_type = PKCS8_KEY_EC;
    if (read(a, kTagOid, &params) != kOk) return kStMalformed;
    if (!same(params, kOidP256, sizeof kOidP256)) return kStUnsupported;
  } else {
    return kStUnsupported;
  }
  if (close(c, alg, a) != kOk) return kStMalformed;

  Element key, seq;
  if (read(c, kTagOctetString, &key) != kOk) return kStMalformed;
  Cursor k = key.inner();
  if (read(k, kTagSequence, &seq) != kOk) return kStMalformed;
  Cursor s = seq.inner();
  const uint32_t st = out->key_type == PKCS8_KEY_RSA ? parse_rsa(s, out) : parse_ec(s, out);
  if (st != kOk) return st;
  // The key's SEQUENCE ends after its last element; whatever follows it
  // inside the OCTET STRING is not looked at.
  if (close(k, seq, s) != kOk) return kStMalformed;
  // No attributes after privateKey.
  if (close(top, outer, c) != kOk) return kStMalformed;
  if (outer.indefinite && top.p != der + len) return kStSpan;
  return kOk;
}

}  // namespace

int vesk_secpkcs8_parse(const uint8_t *der, uint32_t len, vesk_pkcs8_key *out) { return -(int)parse(der, len, out); }
