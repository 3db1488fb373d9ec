// Farrow's big numbers: digit-vector arithmetic, Montgomery exponentiation
// (public, and blinded for private exponents), the probable-prime tests and
// the exported BIGINT / s_bigint records.
//
// Records are caller memory of 129 digits. A record's `used` is trusted
// only within 0..129: every function refuses (or, for comparisons, bounds)
// a count outside it, so no record is read or written past its digits.
// Results of the signed functions are clamped (zero has used 0, sign 0);
// the byte readers leave at least one digit. Temporaries that may hold
// secrets are wiped before they go.
#include "sw_bn.h"

namespace bn {

int clamp(const uint32_t *d, int n) {
  while (n > 0 && d[n - 1] == 0) n--;
  return n;
}

int cmp(const uint32_t *a, int na, const uint32_t *b, int nb) {
  na = clamp(a, na);
  nb = clamp(b, nb);
  if (na != nb) return na > nb ? 1 : -1;
  for (int i = na - 1; i >= 0; i--)
    if (a[i] != b[i]) return a[i] > b[i] ? 1 : -1;
  return 0;
}

uint32_t add(uint32_t *r, const uint32_t *a, int na, const uint32_t *b, int nb) {
  const int n = na > nb ? na : nb;
  uint64_t c = 0;
  for (int i = 0; i < n; i++) {
    c += (uint64_t)(i < na ? a[i] : 0) + (i < nb ? b[i] : 0);
    r[i] = (uint32_t)c;
    c >>= 32;
  }
  return (uint32_t)c;
}

uint32_t sub(uint32_t *r, const uint32_t *a, int na, const uint32_t *b, int nb) {
  int64_t c = 0;
  for (int i = 0; i < na; i++) {
    c += (int64_t)a[i] - (i < nb ? b[i] : 0);
    r[i] = (uint32_t)c;
    c >>= 32;  // arithmetic: 0 or -1
  }
  return c ? 1u : 0u;
}

void mul(uint32_t *r, const uint32_t *a, int na, const uint32_t *b, int nb) {
  for (int i = 0; i < na + nb; i++) r[i] = 0;
  for (int i = 0; i < na; i++) {
    uint64_t c = 0;
    for (int j = 0; j < nb; j++) {
      c += (uint64_t)a[i] * b[j] + r[i + j];
      r[i + j] = (uint32_t)c;
      c >>= 32;
    }
    r[i + nb] = (uint32_t)c;
  }
}

uint32_t bit_length(const uint32_t *d, int n) {
  n = clamp(d, n);
  if (n == 0) return 0;
  return 32u * (uint32_t)(n - 1) + (32u - (uint32_t)__builtin_clz(d[n - 1]));
}

// Knuth's algorithm D with the divisor normalised so that its top bit is set.
int divmod(uint32_t *q, uint32_t *r, const uint32_t *a, int na, const uint32_t *b, int nb) {
  const int n = clamp(b, nb);
  if (n == 0 || na > kBnWork || nb > kBnWork) return -1;
  const int m = clamp(a, na);
  if (q)
    for (int i = 0; i < na - nb + 1; i++) q[i] = 0;
  if (m < n) {
    if (r)
      for (int i = 0; i < nb; i++) r[i] = i < m ? a[i] : 0;
    return 0;
  }
  if (r)
    for (int i = 0; i < nb; i++) r[i] = 0;
  if (n == 1) {
    uint64_t k = 0;
    for (int j = m - 1; j >= 0; j--) {
      const uint64_t t = k << 32 | a[j];
      if (q) q[j] = (uint32_t)(t / b[0]);
      k = t % b[0];
    }
    if (r) r[0] = (uint32_t)k;
    return 0;
  }
  uint32_t vn[kBnWork], un[kBnWork + 1];
  const int s = __builtin_clz(b[n - 1]);
  for (int i = n - 1; i > 0; i--) vn[i] = b[i] << s | (s ? b[i - 1] >> (32 - s) : 0);
  vn[0] = b[0] << s;
  un[m] = s ? a[m - 1] >> (32 - s) : 0;
  for (int i = m - 1; i > 0; i--) un[i] = a[i] << s | (s ? a[i - 1] >> (32 - s) : 0);
  un[0] = a[0] << s;
  for (int j = m - n; j >= 0; j--) {
    const uint64_t num = (uint64_t)un[j + n] << 32 | un[j + n - 1];
    uint64_t qhat = num / vn[n - 1], rhat = num % vn[n - 1];
    while (qhat >> 32 || qhat * vn[n - 2] > (rhat << 32 | un[j + n - 2])) {
      qhat--;
      rhat += vn[n - 1];
      if (rhat >> 32) break;
    }
    int64_t k = 0, t;
    for (int i = 0; i < n; i++) {
      const uint64_t p = qhat * vn[i];
      t = (int64_t)un[i + j] - k - (int64_t)(p & 0xFFFFFFFFu);
      un[i + j] = (uint32_t)t;
      k = (int64_t)(p >> 32) - (t >> 32);
    }
    t = (int64_t)un[j + n] - k;
    un[j + n] = (uint32_t)t;
    if (t < 0) {  // qhat was one too large: add the divisor back
      qhat--;
      uint64_t c = 0;
      for (int i = 0; i < n; i++) {
        c += (uint64_t)un[i + j] + vn[i];
        un[i + j] = (uint32_t)c;
        c >>= 32;
      }
      un[j + n] += (uint32_t)c;
    }
    if (q && j < na - nb + 1) q[j] = (uint32_t)qhat;
  }
  if (r) {
    for (int i = 0; i < n - 1; i++) r[i] = un[i] >> s | (s ? un[i + 1] << (32 - s) : 0);
    r[n - 1] = un[n - 1] >> s;
  }
  sw_wipe(un, sizeof un);
  sw_wipe(vn, sizeof vn);
  return 0;
}

namespace {

// -m0^-1 mod 2^32 for an odd m0, by Newton's iteration.
uint32_t mont_minv(uint32_t m0) {
  uint32_t x = m0;  // correct to 3 bits for odd m0
  for (int i = 0; i < 5; i++) x *= 2 - m0 * x;
  return (uint32_t)0 - x;
}

// A Montgomery setting for an odd modulus of L digits (R = 2^(32L)).
struct Mont {
  const uint32_t *m;
  int L;
  uint32_t minv;
  uint32_t rr[kBnWork / 2]; /* R^2 mod m */
};

// out = a * b / R mod m, fully reduced; out may alias a or b. The product
// and the reduction run in one pass over the digits (t stays below 2m).
void mont_mul(const Mont &M, uint32_t *out, const uint32_t *a, const uint32_t *b) {
  const int L = M.L;
  const uint32_t *m = M.m;
  uint32_t t[kBnWork / 2 + 2];
  for (int i = 0; i <= L; i++) t[i] = 0;
  for (int i = 0; i < L; i++) {
    const uint64_t ai = a[i];
    uint64_t s = ai * b[0] + t[0];
    const uint64_t u = (uint32_t)((uint32_t)s * M.minv);
    uint64_t r = u * m[0] + (uint32_t)s;
    uint64_t c1 = s >> 32, c2 = r >> 32;
    for (int j = 1; j < L; j++) {
      s = ai * b[j] + t[j] + c1;
      c1 = s >> 32;
      r = u * m[j] + (uint32_t)s + c2;
      c2 = r >> 32;
      t[j - 1] = (uint32_t)r;
    }
    s = (uint64_t)t[L] + c1 + c2;
    t[L - 1] = (uint32_t)s;
    t[L] = (uint32_t)(s >> 32);
  }
  // One subtraction brings t below m.
  const uint32_t borrow = sub(out, t, L, m, L);
  if (borrow && t[L] == 0)
    for (int i = 0; i < L; i++) out[i] = t[i];
  sw_wipe(t, (size_t)(L + 1) * 4);
}

int mont_init(Mont &M, const uint32_t *m, int L) {
  if (L < 1 || L > kBnWork / 2 - 2 || !(m[0] & 1) || m[L - 1] == 0) return -1;
  M.m = m;
  M.L = L;
  M.minv = mont_minv(m[0]);
  uint32_t r2[kBnWork + 1] = {};
  r2[2 * L] = 1;
  return divmod(nullptr, M.rr, r2, 2 * L + 1, m, L);
}

inline uint32_t bit_at(const uint32_t *e, uint32_t i) { return e[i / 32] >> (i % 32) & 1u; }

}  // namespace

int modexp(uint32_t *out, const uint32_t *c, const uint32_t *e, int ne, const uint32_t *m, int L) {
  Mont M;
  if (mont_init(M, m, L) != 0) return -1;
  const uint32_t bits = bit_length(e, ne);
  for (int i = 0; i < L; i++) out[i] = 0;
  if (bits == 0) {
    out[0] = 1;
    if (L == 1 && m[0] == 1) out[0] = 0;
    return 0;
  }
  // Fixed 2-bit window over bit pairs aligned to even positions.
  uint32_t tab[4][kBnWork / 2];
  uint32_t one[kBnWork / 2] = {1};
  mont_mul(M, tab[1], c, M.rr);
  mont_mul(M, tab[2], tab[1], tab[1]);
  mont_mul(M, tab[3], tab[2], tab[1]);
  uint32_t acc[kBnWork / 2];
  const uint32_t top = (bits + 1) / 2;  // number of 2-bit digits
  bool started = false;
  for (uint32_t dgt = top; dgt-- > 0;) {
    const uint32_t w = bit_at(e, 2 * dgt) | (2 * dgt + 1 < 32u * (uint32_t)ne ? bit_at(e, 2 * dgt + 1) << 1 : 0);
    if (started) {
      mont_mul(M, acc, acc, acc);
      mont_mul(M, acc, acc, acc);
      if (w) mont_mul(M, acc, acc, tab[w]);
    } else if (w) {
      for (int i = 0; i < L; i++) acc[i] = tab[w][i];
      started = true;
    }
  }
  mont_mul(M, out, acc, one);
  sw_wipe(tab, sizeof tab);
  sw_wipe(acc, sizeof acc);
  return 0;
}

int private_exp(uint32_t *out, const uint32_t *c, int nc, const uint32_t *d, int nd, const uint32_t *n, int L) {
  constexpr int kExtra = 3;
  if (L < 1 || L + kExtra > kBnWork / 2 - 2 || nc > L + 1 || !(n[0] & 1)) return -1;
  uint32_t rnd[2 * kExtra];
  if (vesk_prng_getdata(rnd, sizeof rnd) != sizeof rnd) return -1;
  uint32_t *r1 = rnd, *r2 = rnd + kExtra;
  r2[kExtra - 1] |= 0x80000000u;
  r2[0] |= 1u;
  const int Wmax = L + kExtra;
  // Working storage from the heap: N, c', the ladder's registers, the
  // product n * r1 and a reduction buffer.
  const uint32_t words = (uint32_t)(6 * (Wmax + 2));
  auto *mem = static_cast<uint32_t *>(vesk_malloc(words * 4));
  if (!mem) {
    sw_wipe(rnd, sizeof rnd);
    return -1;
  }
  uint32_t *N = mem, *cb = N + (Wmax + 2), *x0 = cb + (Wmax + 2), *x1 = x0 + (Wmax + 2), *nr1 = x1 + (Wmax + 2),
           *wide = nr1 + (Wmax + 2);
  mul(N, n, L, r2, kExtra);  // N = n * r2, odd; its length depends on n's top digit
  const int W = clamp(N, Wmax);
  mul(nr1, n, L, r1, kExtra);  // n * r1
  nr1[Wmax] = add(wide, nr1, Wmax, c, nc);
  for (int i = 0; i < Wmax; i++) nr1[i] = wide[i];
  int rc = divmod(nullptr, cb, nr1, Wmax + 1, N, W);  // c' = (c + n * r1) mod N
  Mont *M = static_cast<Mont *>(vesk_malloc(sizeof(Mont)));
  if (rc == 0 && M && mont_init(*M, N, W) == 0) {
    const uint32_t bits = bit_length(d, nd);
    uint32_t one[kBnWork / 2] = {1};
    if (bits == 0) {
      for (int i = 0; i < W; i++) x0[i] = M->rr[i];
      mont_mul(*M, x0, x0, one);  // R mod N, the Montgomery one
      // x0 now holds R mod N in Montgomery form of 1: convert below.
    } else {
      mont_mul(*M, x0, cb, M->rr);
      mont_mul(*M, x1, x0, x0);
      for (uint32_t i = bits - 1; i-- > 0;) {
        // Both branches cost one product and one square.
        if (bit_at(d, i)) {
          mont_mul(*M, x0, x0, x1);
          mont_mul(*M, x1, x1, x1);
        } else {
          mont_mul(*M, x1, x0, x1);
          mont_mul(*M, x0, x0, x0);
        }
      }
    }
    mont_mul(*M, x1, x0, one);  // out of Montgomery form: y mod N
    rc = divmod(nullptr, wide, x1, W, n, L);
    for (int i = 0; i < L; i++) out[i] = wide[i];
  } else {
    rc = -1;
  }
  if (M) {
    sw_wipe(M, sizeof *M);
    vesk_free(M);
  }
  sw_wipe(mem, words * 4);
  vesk_free(mem);
  sw_wipe(rnd, sizeof rnd);
  if (rc != 0)
    for (int i = 0; i < L; i++) out[i] = 0;
  return rc;
}

}  // namespace bn

// ---- exported records ------------------------------------------------------------------------
namespace {

using bn::kMaxDigits;

// A record's digit count, or -1 when it is outside 0..129.
int used_of(const BIGINT *a) { return a && a->used >= 0 && a->used <= kMaxDigits ? a->used : -1; }
int used_of(const s_bigint *a) { return used_of(reinterpret_cast<const BIGINT *>(a)); }

void set_clamped(s_bigint *out, const uint32_t *d, int n, int sign) {
  n = bn::clamp(d, n);
  for (int i = 0; i < kMaxDigits; i++) out->digits[i] = i < n ? d[i] : 0;
  out->used = n;
  out->sign = n ? sign : 0;
}

// Signed sum of a and (b with its sign flipped when negate_b).
int signed_add(const s_bigint *a, const s_bigint *b, s_bigint *out, bool negate_b) {
  const int na = used_of(a), nb = used_of(b);
  if (na < 0 || nb < 0 || !out) return 6;
  const int sa = a->sign ? 1 : 0, sb = (b->sign ? 1 : 0) ^ (negate_b ? 1 : 0);
  uint32_t t[kMaxDigits + 1];
  int n, sign;
  if (sa == sb) {
    n = na > nb ? na : nb;
    t[n] = bn::add(t, a->digits, na, b->digits, nb);
    n++;
    sign = sa;
  } else if (bn::cmp(a->digits, na, b->digits, nb) >= 0) {
    bn::sub(t, a->digits, na, b->digits, nb);
    n = na;
    sign = sa;
  } else {
    bn::sub(t, b->digits, nb, a->digits, na);
    n = nb;
    sign = sb;
  }
  if (bn::clamp(t, n) > kMaxDigits) return 1;
  set_clamped(out, t, n > kMaxDigits ? kMaxDigits : n, sign);
  sw_wipe(t, sizeof t);
  return 0;
}

// Product without the 128-digit rule, for the library's own use: 4 when it
// does not fit 129 digits.
int mul_raw(const s_bigint *a, const s_bigint *b, s_bigint *out) {
  const int na = bn::clamp(a->digits, used_of(a)), nb = bn::clamp(b->digits, used_of(b));
  if (na + nb > kMaxDigits + 1) return 4;
  uint32_t t[2 * kMaxDigits + 1];
  bn::mul(t, a->digits, na, b->digits, nb);
  if (bn::clamp(t, na + nb) > kMaxDigits) return 4;
  set_clamped(out, t, na + nb > kMaxDigits ? kMaxDigits : na + nb, (a->sign ? 1 : 0) ^ (b->sign ? 1 : 0));
  sw_wipe(t, sizeof t);
  return 0;
}

// Inverse of a modulo m > 0 by the extended Euclidean algorithm, in 0..m-1:
// 0, or 1 when gcd(a, m) != 1.
int inverse(const uint32_t *a, int na, const uint32_t *m, int nm, s_bigint *out) {
  s_bigint *w = static_cast<s_bigint *>(vesk_malloc(6 * sizeof(s_bigint)));
  if (!w) return 1;
  s_bigint &r0 = w[0], &r1 = w[1], &t0 = w[2], &t1 = w[3], &q = w[4], &tmp = w[5];
  set_clamped(&r0, m, nm, 0);
  uint32_t red[kMaxDigits];
  bn::divmod(nullptr, red, a, na, m, nm);  // a mod m
  set_clamped(&r1, red, nm, 0);
  set_clamped(&t0, red, 0, 0);
  const uint32_t one = 1;
  set_clamped(&t1, &one, 1, 0);
  int rc = 0;
  while (r1.used != 0) {
    uint32_t qd[kMaxDigits + 1], rd[kMaxDigits];
    bn::divmod(qd, rd, r0.digits, r0.used, r1.digits, r1.used);
    set_clamped(&q, qd, r0.used - r1.used + 1, 0);
    r0 = r1;
    set_clamped(&r1, rd, r1.used, 0);
    if ((rc = mul_raw(&q, &t1, &tmp)) != 0 || (rc = signed_add(&t0, &tmp, &tmp, true)) != 0) break;
    t0 = t1;
    t1 = tmp;
  }
  if (rc == 0 && !(r0.used == 1 && r0.digits[0] == 1)) rc = 1;
  if (rc == 0 && t0.sign) {
    set_clamped(&tmp, m, nm, 0);
    rc = signed_add(&t0, &tmp, &t0, false);
  }
  if (rc == 0) *out = t0;
  sw_wipe(w, 6 * sizeof(s_bigint));
  vesk_free(w);
  sw_wipe(red, sizeof red);
  return rc ? 1 : 0;
}

}  // namespace

int vesk_util_init_s_bigint(s_bigint **out) {
  if (!out) return -6;
  *out = static_cast<s_bigint *>(vesk_malloc(sizeof(s_bigint)));
  return *out ? 0 : -5;
}

void vesk_util_free_s_bigint(s_bigint *a) {
  if (a) vesk_free(a);
}

uint32_t _ce_util_count_bits(const s_bigint *a) {
  const int n = used_of(a);
  if (n <= 0) return 0;
  const uint32_t bits = bn::bit_length(a->digits, n);
  return (bits + 7) / 8 * 8;
}

uint32_t vesk_util_count_bytes(const s_bigint *a) { return (_ce_util_count_bits(a) + 7) / 8; }

int _ce_util_cmp(const s_bigint *a, const s_bigint *b) {
  auto bounded = [](const s_bigint *x) { return !x || x->used < 0 ? 0 : x->used > kMaxDigits ? kMaxDigits : x->used; };
  static const uint32_t kZero = 0;
  return bn::cmp(a ? a->digits : &kZero, bounded(a), b ? b->digits : &kZero, bounded(b));
}

int _ce_util_add(const s_bigint *a, const s_bigint *b, s_bigint *out) { return signed_add(a, b, out, false); }
int _ce_util_sub(const s_bigint *a, const s_bigint *b, s_bigint *out) { return signed_add(a, b, out, true); }

int _ce_util_mul(const s_bigint *a, const s_bigint *b, s_bigint *out) {
  if (used_of(a) < 0 || used_of(b) < 0 || !out) return 6;
  if (a->used + b->used > (int)BIGINT_MAX_DIGITS - 1) return 4;
  return mul_raw(a, b, out);
}

int _ce_util_div(const s_bigint *a, const s_bigint *b, s_bigint *quotient, s_bigint *remainder) {
  const int na = used_of(a), nb = b ? bn::clamp(b->digits, used_of(b) < 0 ? 0 : b->used) : 0;
  if (na < 0 || !b || nb == 0 || used_of(b) < 1) return 1;
  uint32_t q[kMaxDigits + 1] = {}, r[kMaxDigits] = {};
  bn::divmod(q, r, a->digits, na, b->digits, nb);
  const int sa = a->sign ? 1 : 0, sb = b->sign ? 1 : 0;
  if (quotient) set_clamped(quotient, q, na >= nb ? na - nb + 1 : 0, sa ^ sb);
  if (remainder) set_clamped(remainder, r, nb, sa);
  sw_wipe(r, sizeof r);
  return 0;
}

int _ce_util_mod(const s_bigint *a, const s_bigint *m, s_bigint *out) {
  s_bigint r;
  if (!out || _ce_util_div(a, m, nullptr, &r) != 0) return 1;
  int rc = 0;
  if (r.used && (r.sign ? 1 : 0) != (m->sign ? 1 : 0)) rc = signed_add(&r, m, &r, false);
  if (rc == 0) *out = r;
  sw_wipe(&r, sizeof r);
  return rc ? 1 : 0;
}

int _ce_util_invmod(const s_bigint *a, const s_bigint *m, s_bigint *out) {
  const int na = used_of(a), nm = m ? bn::clamp(m->digits, used_of(m) < 0 ? 0 : m->used) : 0;
  if (na < 0 || nm == 0 || m->sign || !out) return 1;
  s_bigint r;
  if (inverse(a->digits, na, m->digits, nm, &r) != 0) return 1;
  // The inverse of |a|, with a's sign: -(|a|^-1) is the inverse of -|a|.
  r.sign = r.used && a->sign ? 1 : 0;
  *out = r;
  return 0;
}

int _ce_util_invmod_slow(const s_bigint *a, const s_bigint *m, s_bigint *out) {
  const int nm = m ? bn::clamp(m->digits, used_of(m) < 0 ? 0 : m->used) : 0;
  if (used_of(a) < 0 || nm == 0 || m->sign || !out) return 1;
  s_bigint am;
  if (_ce_util_mod(a, m, &am) != 0) return 1;
  const int rc = inverse(am.digits, am.used, m->digits, nm, out);
  sw_wipe(&am, sizeof am);
  return rc;
}

namespace {

int read_bytes(BIGINT *a, const uint8_t *bytes, uint32_t len) {
  if (!a || !bytes || len == 0) return 6;
  if (len > BIGINT_MAX_BYTES) return 4;
  for (int i = 0; i < kMaxDigits; i++) a->digits[i] = 0;
  for (uint32_t i = 0; i < len; i++) a->digits[i / 4] |= (uint32_t)bytes[len - 1 - i] << (8 * (i % 4));
  const int n = bn::clamp(a->digits, (int)((len + 3) / 4));
  a->used = n ? n : 1;
  return 0;
}

}  // namespace

int _ce_util_read_unsigned_bin(s_bigint *a, const uint8_t *bytes, uint32_t len) {
  return read_bytes(reinterpret_cast<BIGINT *>(a), bytes, len);
}

int vesk_BIGINT_read_unsigned_bin(BIGINT *a, const uint8_t *bytes, uint32_t len) { return -read_bytes(a, bytes, len); }

int _ce_util_to_unsigned_bin(const s_bigint *a, uint8_t *out, const uint32_t *capacity) {
  if (used_of(a) < 0 || !out || !capacity) return 6;
  const uint32_t n = vesk_util_count_bytes(a);
  for (uint32_t i = 0; i < n; i++) {
    if (i >= *capacity) return 5;
    const uint32_t bi = n - 1 - i;  // byte index from the least significant end
    out[i] = (uint8_t)(a->digits[bi / 4] >> (8 * (bi % 4)));
  }
  return 0;
}

int vesk_BIGINT_read_radix(BIGINT *a, const char *text, uint32_t radix) {
  if (!a || !text || radix != 16 || text[0] == '-' || text[0] == 0) return -1;
  // The length that decides the alignment is counted up to 1033 characters.
  uint32_t len = 0;
  while (len < 2 * BIGINT_MAX_BYTES + 1 && text[len]) len++;
  const uint32_t digits = len > 2 * BIGINT_MAX_BYTES ? 2 * BIGINT_MAX_BYTES - 1 : len;
  for (uint32_t i = 0; i < digits; i++) {
    const char c = text[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return -1;
  }
  for (int i = 0; i < kMaxDigits; i++) a->digits[i] = 0;
  for (uint32_t i = 0; i < digits; i++) {
    const char c = text[digits - 1 - i];
    const uint32_t v = c <= '9' ? (uint32_t)(c - '0') : (uint32_t)((c | 0x20) - 'a' + 10);
    a->digits[i / 8] |= v << (4 * (i % 8));
  }
  const int n = bn::clamp(a->digits, (int)((digits + 7) / 8));
  a->used = n ? n : 1;
  return 0;
}

int _secmath_BIGINT_to_unsigned_bin(const BIGINT *a, uint8_t *out, uint32_t out_len) {
  if (!a || !out || a->used < 1 || a->used > kMaxDigits) return 6;
  const uint32_t n = (uint32_t)a->used * 4;
  if (n > out_len) return 4;
  for (uint32_t i = 0; i < n; i++) {
    const uint32_t bi = n - 1 - i;
    out[i] = (uint8_t)(a->digits[bi / 4] >> (8 * (bi % 4)));
  }
  return 0;
}

int _secmath_BIGINT_modexp(BIGINT *out, const BIGINT *base, const BIGINT *exponent, const BIGINT *modulus) {
  const int nm = used_of(modulus), nb = used_of(base), ne = used_of(exponent);
  if (!out || nm < 0 || nb < 0 || ne < 0) return 1;
  const int L = bn::clamp(modulus->digits, nm);
  // Any odd modulus of two digits or more; the base below it.
  if (L < 2 || !(modulus->digits[0] & 1) || bn::cmp(base->digits, nb, modulus->digits, L) >= 0) {
    for (int i = 0; i < kMaxDigits; i++) out->digits[i] = 0;
    return 1;
  }
  auto *scratch = static_cast<uint32_t *>(vesk_malloc(2 * kMaxDigits * 4));
  if (!scratch) return 5;
  uint32_t *b = scratch, *r = scratch + kMaxDigits;
  for (int i = 0; i < L; i++) b[i] = i < nb ? base->digits[i] : 0;
  const int rc = bn::modexp(r, b, exponent->digits, ne, modulus->digits, L);
  for (int i = 0; i < kMaxDigits; i++) out->digits[i] = rc == 0 && i < L ? r[i] : 0;
  out->used = nm;
  sw_wipe(scratch, 2 * kMaxDigits * 4);
  vesk_free(scratch);
  return rc == 0 ? 0 : 1;
}

uint32_t _bignum_mod_uint32(const uint32_t *digits, uint32_t divisor, uint32_t count) {
  if (!digits || divisor == 0) return 0;
  uint64_t r = 0;
  for (uint32_t i = count; i-- > 0;) r = (r << 32 | digits[i]) % divisor;
  return (uint32_t)r;
}

// ---- probable primes ------------------------------------------------------------------------
namespace {

// The 2048 odd primes from 3 to 17881.
struct SmallPrimes {
  uint16_t p[2048];
  constexpr SmallPrimes() : p() {
    int k = 0;
    for (uint32_t c = 3; k < 2048; c += 2) {
      bool prime = true;
      for (uint32_t d = 3; d * d <= c; d += 2)
        if (c % d == 0) {
          prime = false;
          break;
        }
      if (prime) p[k++] = (uint16_t)c;
    }
  }
};
constexpr SmallPrimes kSmallPrimes;
static_assert(kSmallPrimes.p[2047] == 17881, "the trial-division table ends at 17881");

// Miller-Rabin rounds on an odd n > 3 of L digits: 0 with *prime set, or 1
// when the test could not run to a verdict.
int miller_rabin(const uint32_t *n, int L, uint32_t rounds, uint32_t *prime) {
  *prime = 0;
  uint32_t *mem = static_cast<uint32_t *>(vesk_malloc(5 * kMaxDigits * 4));
  if (!mem) return 5;
  uint32_t *nm1 = mem, *t = nm1 + kMaxDigits, *a = t + kMaxDigits, *y = a + kMaxDigits, *tmp = y + kMaxDigits;
  const uint32_t one = 1, two = 2;
  bn::sub(nm1, n, L, &one, 1);
  // n - 1 = 2^s * t, t odd (n > 1 so n - 1 > 0).
  uint32_t s = 0;
  while (!(nm1[s / 32] >> (s % 32) & 1u)) s++;
  for (int i = 0; i < L; i++) {
    const uint32_t lo = s / 32 + i < (uint32_t)L ? nm1[s / 32 + i] : 0;
    const uint32_t hi = s / 32 + i + 1 < (uint32_t)L ? nm1[s / 32 + i + 1] : 0;
    t[i] = s % 32 ? lo >> (s % 32) | hi << (32 - s % 32) : lo;
  }
  const int top_bits = 32 - __builtin_clz(n[L - 1]);
  const uint32_t top_mask = top_bits == 32 ? 0xFFFFFFFFu : (1u << top_bits) - 1;
  int rc = 0;
  bool composite = false;
  for (uint32_t round = 0; round < rounds && !composite && rc == 0; round++) {
    // A base 2 <= a <= n - 2, drawn with n's bit width in the top digit.
    for (;;) {
      if (vesk_prng_getdata(a, (uint32_t)L * 4) != (uint32_t)L * 4) {
        rc = 1;
        break;
      }
      a[L - 1] &= top_mask;
      if (bn::cmp(a, L, &two, 1) >= 0 && bn::cmp(a, L, nm1, L) < 0) break;
    }
    if (rc) break;
    if (bn::modexp(y, a, t, L, n, L) != 0) {
      rc = 1;
      break;
    }
    if (bn::cmp(y, L, &one, 1) == 0 || bn::cmp(y, L, nm1, L) == 0) continue;
    bool passed = false;
    for (uint32_t j = 1; j < s && !passed; j++) {
      bn::modexp(tmp, y, &two, 1, n, L);
      for (int i = 0; i < L; i++) y[i] = tmp[i];
      if (bn::cmp(y, L, &one, 1) == 0) break;
      passed = bn::cmp(y, L, nm1, L) == 0;
    }
    if (!passed) composite = true;
  }
  if (rc == 0 && !composite) *prime = 1;
  sw_wipe(mem, 5 * kMaxDigits * 4);
  vesk_free(mem);
  return rc;
}

}  // namespace

int _secmath_BIGINT_prime_test(const BIGINT *n, uint32_t rounds, uint32_t *result) {
  if (!result) return 1;
  *result = 0;
  const int u = n ? n->used : -1;
  if (u < 0 || u > kMaxDigits) return 1;
  const int L = bn::clamp(n->digits, u);
  if (L == 0 || !(n->digits[0] & 1)) return 0;
  for (uint16_t p : kSmallPrimes.p)
    if (_bignum_mod_uint32(n->digits, p, (uint32_t)L) == 0) return 0;
  // One digit is below the exponentiation's reach (and n = 1 has no n - 1 = 2^s * t).
  if (L < 2) return 1;
  const int rc = miller_rabin(n->digits, L, rounds, result);
  return rc ? 1 : 0;
}

int _secmath_BIGINT_is_prime(const BIGINT *n, uint32_t rounds, uint8_t *result) {
  if (!n || !result) return 1;
  *result = 0;
  if (n->used < 0 || n->used > kMaxDigits) return 1;
  const int L = bn::clamp(n->digits, n->used);
  if (L == 0 || !(n->digits[0] & 1)) return 0;
  if (L < 2) return 1;
  uint32_t prime = 0;
  const int rc = miller_rabin(n->digits, L, rounds, &prime);
  *result = (uint8_t)prime;
  return rc;
}
