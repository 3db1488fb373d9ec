// DER (X.690): a cursor reader with a sticky error state for PKCS#8 EC
// keys, and the writer of SubjectPublicKeyInfo for exported public keys.
// The reader never reads past its limit and never recurses.
#include "morvane_internal.h"

namespace {

// Identifiers are kept as read_id builds them: class and constructed bits in the top byte, tag
// number below. The byte 0x30 gives 0x20000000 | 16.
constexpr uint32_t kSeq = 0x20000000u | 16, kInt = 2, kBits = 3, kOctets = 4, kNull = 5, kOid = 6;
constexpr uint32_t kCtx0 = 0xA0000000u, kCtx1 = 0xA0000000u | 1;

struct Cursor {
  const uint8_t *p;
  uint32_t limit;
  uint32_t pos;  // 0xFFFFFFFF: failed
  bool failed() const { return pos == 0xFFFFFFFFu; }
  void fail() { pos = 0xFFFFFFFFu; }
  // Zero once failed, so the reads that test it fail as well and the sentinel pos is never used as
  // an index.
  uint32_t left() const { return failed() ? 0 : limit - pos; }
};

bool read_id(Cursor &c, uint32_t *id) {
  if (c.left() < 1) return c.fail(), false;
  const uint8_t b = c.p[c.pos++];
  uint32_t num = b & 0x1F;
  if (num == 31) {
    num = 0;
    // Tag numbers from 31 up may take two bytes of seven bits each, without a leading zero group.
    // After the first byte, 0x81 0x00 gives 1 << 7 | 0 = 128.
    for (int i = 0;; i++) {
      if (i == 2 || c.left() < 1) return c.fail(), false;
      const uint8_t x = c.p[c.pos++];
      if (i == 0 && x == 0x80) return c.fail(), false;
      num = num << 7 | (x & 0x7F);
      if (!(x & 0x80)) break;
    }
    if (num < 31) return c.fail(), false;
  }
  *id = (uint32_t)(b & 0xE0) << 24 | num;
  return true;
}

bool read_len(Cursor &c, uint32_t *len) {
  if (c.left() < 1) return c.fail(), false;
  const uint8_t b = c.p[c.pos++];
  uint64_t n = b;
  if (b >= 0x80) {
    const uint32_t k = b & 0x7F;
    if (k == 0 || k > 8 || c.left() < k) return c.fail(), false;
    n = 0;
    for (uint32_t i = 0; i < k; i++) {
      if (n >> 56) return c.fail(), false;
      n = n << 8 | c.p[c.pos++];
    }
  }
  // Bounding n by the bytes left makes the cast lossless and lets callers add len to pos without
  // passing limit.
  if (n > c.left()) return c.fail(), false;
  *len = (uint32_t)n;
  return true;
}

// Returns 0 for an empty element as well as for a failure, so callers have to ask failed() instead
// of testing the length.
uint32_t expect(Cursor &c, uint32_t want) {
  uint32_t id = 0, len = 0;
  if (!read_id(c, &id) || !read_len(c, &len)) return 0;
  if (id != want) return c.fail(), 0;
  return len;
}

// Narrows limit to the element's content and hands back the outer limit for the matching leave.
// Calls have to nest, with the inner leave first.
uint32_t enter(Cursor &c, uint32_t want) {
  const uint32_t len = expect(c, want);
  if (c.failed()) return 0;
  const uint32_t saved = c.limit;
  c.limit = c.pos + len;
  return saved;
}

void leave(Cursor &c, uint32_t saved) {
  if (c.failed()) return;
  // Content left unread fails the parse: an element must hold exactly what was read from it.
  if (c.pos != c.limit) return c.fail();
  c.limit = saved;
}

KmSpan span(Cursor &c, uint32_t want) {
  const uint32_t len = expect(c, want);
  if (c.failed()) return {nullptr, 0};
  KmSpan s{c.p + c.pos, len};
  c.pos += len;
  return s;
}

// An all-zero value ends up with length 0, which is how pkcs8_parse recognises a zero d.
KmSpan strip(KmSpan s) {
  while (s.len && s.p[0] == 0) s.p++, s.len--;
  return s;
}

bool same(KmSpan s, const uint8_t *oid, uint32_t n) { return s.len == n && memcmp(s.p, oid, n) == 0; }

const uint8_t kOidRsa[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
const uint8_t kOidEc[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
const uint8_t kOidP224[] = {0x2B, 0x81, 0x04, 0x00, 0x21};
const uint8_t kOidP256[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
const uint8_t kOidP384[] = {0x2B, 0x81, 0x04, 0x00, 0x22};
const uint8_t kOidP521[] = {0x2B, 0x81, 0x04, 0x00, 0x23};
struct CurveOid {
  const uint8_t *oid;
  uint32_t len, bits;
};
// The index is the curve number. pkcs8_parse returns it, the export looks rows up by it and
// kCurves in the EC code repeats it, so the order is fixed.
const CurveOid kCurveOids[] = {
    {kOidP224, sizeof kOidP224, 224}, {kOidP256, sizeof kOidP256, 256},
    {kOidP384, sizeof kOidP384, 384}, {kOidP521, sizeof kOidP521, 521}};

// Writer: DER head then content, into a bounded buffer.
struct Writer {
  uint8_t *p;
  uint32_t cap, n = 0;
  bool over = false;
  void byte(uint8_t b) {
    if (n < cap) p[n] = b; else over = true;
    // Advances even when nothing is stored, so a Writer with cap 0 measures the length a real one
    // needs.
    n++;
  }
  void bytes(const uint8_t *b, uint32_t k) {
    for (uint32_t i = 0; i < k; i++) byte(b[i]);
  }
  void head(uint8_t id, uint32_t len) {
    byte(id);
    if (len < 128) return byte((uint8_t)len);
    const uint32_t k = len < 256 ? 1 : len < 65536 ? 2 : 3;
    byte((uint8_t)(0x80 | k));
    for (uint32_t i = k; i-- > 0;) byte((uint8_t)(len >> (8 * i)));
  }
};
// Has to agree with what Writer::head emits, or enclosing lengths come out wrong. For 300, head
// writes the id, 0x82, 0x01 and 0x2C, and this returns 4.
uint32_t head_len(uint32_t len) { return 1 + (len < 128 ? 1 : len < 256 ? 2 : len < 65536 ? 3 : 4); }

}  // namespace

// The spans in out point into in, which has to outlive them. As cursor failures stick, several
// reads run in a row before one failed() test covers them.
int32_t pkcs8_parse(const uint8_t *in, uint32_t len, KmEcKey *out) {
  memset(out, 0, sizeof *out);
  if (!in) return -1;
  Cursor c{in, len, 0};
  const uint32_t outer = enter(c, kSeq);
  span(c, kInt);
  const uint32_t alg = enter(c, kSeq);
  const KmSpan oid = span(c, kOid);
  if (c.failed()) return KM_FAIL(-1), -1;
  if (same(oid, kOidRsa, sizeof kOidRsa)) {
    out->type = 1;
    span(c, kNull);
  } else if (same(oid, kOidEc, sizeof kOidEc)) {
    out->type = 3;
    const KmSpan curve = span(c, kOid);
    if (c.failed()) return KM_FAIL(-1), -1;
    bool known = false;
    for (uint32_t i = 0; i < 4; i++)
      if (same(curve, kCurveOids[i].oid, kCurveOids[i].len)) {
        out->curve = i;
        out->key_size = kCurveOids[i].bits;
        known = true;
      }
    if (!known) return KM_E_UNSUPPORTED_EC_CURVE;
  } else {
    return KM_E_UNSUPPORTED_ALGORITHM;
  }
  leave(c, alg);
  const KmSpan priv = span(c, kOctets);
  leave(c, outer);
  if (c.failed()) return KM_FAIL(-1), -1;
  if (out->type != 3) return 0;  // an RSA key: the EC import refuses it
  // The octet string holds DER of its own, so it gets a separate cursor bounded by its bytes.
  // After d only the [1] point may follow; anything else stays unread and makes leave fail.
  Cursor k{priv.p, priv.len, 0};
  const uint32_t inner = enter(k, kSeq);
  span(k, kInt);
  const KmSpan d = span(k, kOctets);
  KmSpan point{nullptr, 0};
  // The identifier is only peeked at here. failed() and left() come first because pos may be the
  // sentinel or sit at the end.
  if (!k.failed() && k.left() && k.p[k.pos] == (kCtx1 >> 24 | 1)) {
    const uint32_t tagged = enter(k, kCtx1);
    const KmSpan bits = span(k, kBits);
    leave(k, tagged);
    // The first content byte of a BIT STRING counts its unused bits, which is 0 for a point made
    // of whole bytes.
    if (!k.failed() && bits.len >= 1 && bits.p[0] == 0) point = {bits.p + 1, bits.len - 1};
    else if (!k.failed()) k.fail();
  }
  leave(k, inner);
  (void)kCtx0;
  if (k.failed()) return KM_FAIL(-1), -1;
  const uint32_t l = (out->key_size + 7) / 8;
  // A leading 4 marks an uncompressed point, with x and y of equal length: 65 bytes for P-256 make
  // half 32. A key without a point has len 0 here and is refused.
  if (point.len < 3 || point.p[0] != 4 || (point.len - 1) % 2) return KM_E_INVALID_ARGUMENT;
  const uint32_t half = (point.len - 1) / 2;
  out->d = strip(d);
  out->x = strip(KmSpan{point.p + 1, half});
  out->y = strip(KmSpan{point.p + 1 + half, half});
  // build_material right-aligns by subtracting these lengths from L, so a longer value would start
  // before its field.
  if (out->d.len > l || out->x.len > l || out->y.len > l || !out->d.len) return KM_E_INVALID_ARGUMENT;
  return 0;
}

namespace {
// An INTEGER of big-endian unsigned bytes: leading zeros removed, a zero
// byte in front when the top bit is set.
uint32_t int_body(const uint8_t *v, uint32_t n, const uint8_t **start) {
  while (n > 1 && v[0] == 0) v++, n--;
  *start = v;
  // The bytes 00 00 80 are stripped to 80, and its top bit makes the body two bytes, 00 80;
  // without the zero it would read as negative.
  return n + (n && (v[0] & 0x80) ? 1 : 0);
}
void put_int(Writer &w, const uint8_t *v, uint32_t n) {
  const uint8_t *s;
  const uint32_t body = int_body(v, n, &s);
  w.head(kInt, body);
  if (body > n - (uint32_t)(s - v)) w.byte(0);
  w.bytes(s, n - (uint32_t)(s - v));
}

// The public-key part, AlgorithmIdentifier then BIT STRING: for RSA
// (part 1 the modulus, part 2 the exponent) the NULL parameters and
// RSAPublicKey; for EC (parts x and y, both key-size long) the curve's OID
// and the uncompressed point. A writer without a buffer only counts.
void X509SubKeyInfo_write(Writer &w, uint32_t key_type, const CurveOid *curve, const uint8_t *p1, uint32_t l1,
                          const uint8_t *p2, uint32_t l2) {
  if (key_type == KM_ALG_RSA) {
    const uint8_t *s;
    const uint32_t nb = int_body(p1, l1, &s), eb = int_body(p2, l2, &s);
    const uint32_t key_body = head_len(nb) + nb + head_len(eb) + eb;
    // The identifier is spelled out because kSeq is in the cursor's wide form and doesn't fit a
    // byte. The final 2 is the NULL element, so the length is 2 + 9 + 2 = 13.
    w.head(0x30, head_len(sizeof kOidRsa) + sizeof kOidRsa + 2);
    w.head(kOid, sizeof kOidRsa);
    w.bytes(kOidRsa, sizeof kOidRsa);
    w.head(kNull, 0);
    w.head(kBits, 1 + head_len(key_body) + key_body);
    w.byte(0);
    w.head(0x30, key_body);
    put_int(w, p1, l1);
    put_int(w, p2, l2);
    return;
  }
  w.head(0x30, head_len(sizeof kOidEc) + sizeof kOidEc + head_len(curve->len) + curve->len);
  w.head(kOid, sizeof kOidEc);
  w.bytes(kOidEc, sizeof kOidEc);
  w.head(kOid, curve->len);
  w.bytes(curve->oid, curve->len);
  // The two ones are the unused-bits byte and the 4 in front of the point; P-256 gives 66.
  w.head(kBits, 1 + 1 + l1 + l2);
  w.byte(0);
  w.byte(4);
  w.bytes(p1, l1);
  w.bytes(p2, l2);
}
}  // namespace

int32_t X509SubKeyInfo_write_noCert(uint32_t key_type, uint32_t curve, const uint8_t *p1, uint32_t l1,
                                    const uint8_t *p2, uint32_t l2, uint8_t *out, uint32_t cap, uint32_t *written) {
  // Guards the index into kCurveOids; an RSA key has no curve, so its value is ignored.
  if (key_type != KM_ALG_RSA && curve > 3) return KM_E_UNSUPPORTED_EC_CURVE;
  const CurveOid *co = key_type == KM_ALG_RSA ? nullptr : &kCurveOids[curve];
  // The outer length stands before the content, so a first pass only counts. For P-256 the
  // algorithm takes 21 bytes and the bit string 68, so count.n is 89 and the result is 91 bytes
  // long.
  Writer count{nullptr, 0};
  X509SubKeyInfo_write(count, key_type, co, p1, l1, p2, l2);
  Writer w{out, cap};
  w.head(0x30, count.n);
  X509SubKeyInfo_write(w, key_type, co, p1, l1, p2, l2);
  if (w.over || !out) return KM_E_INSUFFICIENT_BUFFER;
  *written = w.n;
  return 0;
}
