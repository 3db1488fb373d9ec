// Generic elliptic-curve code over short-Weierstrass curves y^2 = x^3 + ax + b
// mod p given by their domain parameters: the context, conversions, field
// and point arithmetic (Montgomery multiplication, Jacobian coordinates),
// ECDSA, ECDH and key pairs, and random values in a range.
//
// Secret scalars go through a double-and-add-always ladder with
// constant-time swaps over the order's full bit length; inversions of
// secrets are blinded. Every point that comes from outside (a peer's or a
// verifier's) is checked to lie on the curve before it is used.
#include "sw_ecc_ops.h"

namespace {

constexpr uint32_t W = SW_ECC_WORDS;
typedef uint32_t Big[W];

struct Mod {
  uint32_t words;  // words used by values modulo m: (top bit index + 56) / 32
  uint32_t bits;   // bit length of m
  Big m;
  Big r1;          // R mod m, R = 2^(32 words): the Montgomery form of 1
  Big r2;          // R^2 mod m
  uint32_t minv;   // -m^-1 mod 2^32
};

}  // namespace

struct SwEccModulus : Mod {};

namespace {

struct Ctx {
  uint32_t state;       // 1 once set up
  const Ctx *self;      // the context's own address: a moved copy is refused
  SwEccModulus p, n;
  Big a, b, am, bm;     // coefficients, plain and in Montgomery form
  Big gx, gy, gxm, gym; // generator, plain and in Montgomery form
  uint64_t cofactor;
};
static_assert(sizeof(Ctx) <= sizeof(SwEccContext), "the caller's context holds the curve");

// A point in Jacobian coordinates, Montgomery form; Z = 0 is infinity.
struct SwEccPoint {
  Big x, y, z;
};

// ---- words -------------------------------------------------------------------------------------
void bclear(uint32_t *a, uint32_t n) { memset(a, 0, n * 4); }
void bcopy(uint32_t *d, const uint32_t *s, uint32_t n) { memmove(d, s, n * 4); }
int ecc_is_zero(const uint32_t *a, uint32_t n) {
  uint32_t acc = 0;
  for (uint32_t i = 0; i < n; i++) acc |= a[i];
  return acc == 0;
}
// a < b over n words, constant time.
uint32_t bless_ct(const uint32_t *a, const uint32_t *b, uint32_t n) {
  uint64_t borrow = 0;
  for (uint32_t i = 0; i < n; i++) borrow = ((uint64_t)a[i] - b[i] - borrow) >> 63;
  return (uint32_t)borrow;
}
uint32_t ecc_sub(uint32_t *r, const uint32_t *a, const uint32_t *b, uint32_t n) {
  uint64_t borrow = 0;
  for (uint32_t i = 0; i < n; i++) {
    const uint64_t d = (uint64_t)a[i] - b[i] - borrow;
    r[i] = (uint32_t)d;
    borrow = d >> 63;
  }
  return (uint32_t)borrow;
}
uint32_t ecc_add(uint32_t *r, const uint32_t *a, const uint32_t *b, uint32_t n) {
  uint64_t c = 0;
  for (uint32_t i = 0; i < n; i++) {
    c += (uint64_t)a[i] + b[i];
    r[i] = (uint32_t)c;
    c >>= 32;
  }
  return (uint32_t)c;
}
// r = mask ? a : r, constant time.
void bselect(uint32_t *r, const uint32_t *a, uint32_t mask, uint32_t n) {
  for (uint32_t i = 0; i < n; i++) r[i] = (a[i] & mask) | (r[i] & ~mask);
}
uint32_t top_bit(const uint32_t *a, uint32_t n) {  // index + 1 of the top set bit, 0 for zero
  for (uint32_t i = n; i-- > 0;)
    if (a[i]) return i * 32 + 32 - (uint32_t)__builtin_clz(a[i]);
  return 0;
}
uint32_t bit_at(const uint32_t *a, uint32_t i) { return a[i / 32] >> (i % 32) & 1; }

// ---- arithmetic modulo m (values below m, m.words words) -------------------------------------
void mod_add(uint32_t *r, const uint32_t *a, const uint32_t *b, const Mod &m) {
  Big t, u;
  const uint32_t carry = ecc_add(t, a, b, m.words);
  const uint32_t borrow = ecc_sub(u, t, m.m, m.words);
  // Subtract m when the sum carried out or is not below m.
  bcopy(r, t, m.words);
  bselect(r, u, 0u - (carry | (borrow ^ 1)), m.words);
}
void mod_sub(uint32_t *r, const uint32_t *a, const uint32_t *b, const Mod &m) {
  Big t, u;
  const uint32_t borrow = ecc_sub(t, a, b, m.words);
  ecc_add(u, t, m.m, m.words);
  bcopy(r, t, m.words);
  bselect(r, u, 0u - borrow, m.words);
}
// Montgomery product a*b/R mod m (CIOS) over n words; the word counts of
// the usual curves get their own unrolled copies.
template <uint32_t kN>
inline void mont_mul_words(uint32_t *r, const uint32_t *a, const uint32_t *b, const Mod &m, uint32_t rn) {
  const uint32_t n = kN ? kN : rn;
  uint32_t t[W + 2] = {};
  for (uint32_t i = 0; i < n; i++) {
    uint64_t c = 0;
    const uint64_t bi = b[i];
    for (uint32_t j = 0; j < n; j++) {
      c += (uint64_t)a[j] * bi + t[j];
      t[j] = (uint32_t)c;
      c >>= 32;
    }
    c += t[n];
    t[n] = (uint32_t)c;
    t[n + 1] = (uint32_t)(c >> 32);
    const uint64_t q = (uint32_t)(t[0] * m.minv);
    c = (q * m.m[0] + t[0]) >> 32;
    for (uint32_t j = 1; j < n; j++) {
      c += q * m.m[j] + t[j];
      t[j - 1] = (uint32_t)c;
      c >>= 32;
    }
    c += t[n];
    t[n - 1] = (uint32_t)c;
    t[n] = t[n + 1] + (uint32_t)(c >> 32);
  }
  uint32_t u[W];
  const uint32_t borrow = ecc_sub(u, t, m.m, n);
  const uint32_t mask = 0u - (t[n] | (borrow ^ 1));
  for (uint32_t i = 0; i < n; i++) r[i] = (u[i] & mask) | (t[i] & ~mask);
  // The products of secret values leave nothing on the stack.
  sw_wipe(t, 4 * (n + 2));
  sw_wipe(u, 4 * n);
}

void ecc_mont_mul(uint32_t *r, const uint32_t *a, const uint32_t *b, const Mod &m) {
  switch (m.words) {
    case 7: return mont_mul_words<7>(r, a, b, m, 7);
    case 8: return mont_mul_words<8>(r, a, b, m, 8);
    case 9: return mont_mul_words<9>(r, a, b, m, 9);
    case 13: return mont_mul_words<13>(r, a, b, m, 13);
    case 18: return mont_mul_words<18>(r, a, b, m, 18);
    default: return mont_mul_words<0>(r, a, b, m, m.words);
  }
}
void to_mont(uint32_t *r, const uint32_t *a, const Mod &m) { ecc_mont_mul(r, a, m.r2, m); }
void ecc_from_mont(uint32_t *r, const uint32_t *a, const Mod &m) {
  Big one = {1};
  ecc_mont_mul(r, a, one, m);
}
// Plain product mod m.
void mod_mul(uint32_t *r, const uint32_t *a, const uint32_t *b, const Mod &m) {
  Big t;
  ecc_mont_mul(t, a, b, m);
  ecc_mont_mul(r, t, m.r2, m);
}
// a^(m-2) in Montgomery form: the inverse for a prime m. Fixed exponent,
// so the running time does not depend on a.
void mont_inv(uint32_t *r, const uint32_t *a, const Mod &m) {
  Big e, two = {2}, acc;
  ecc_sub(e, m.m, two, m.words);
  bcopy(acc, m.r1, m.words);
  for (uint32_t i = m.bits; i-- > 0;) {
    ecc_mont_mul(acc, acc, acc, m);
    Big t;
    ecc_mont_mul(t, acc, a, m);
    bselect(acc, t, 0u - bit_at(e, i), m.words);
  }
  bcopy(r, acc, m.words);
}
// Plain inverse mod m.
void ecc_mod_inverse(uint32_t *r, const uint32_t *a, const Mod &m) {
  Big t;
  to_mont(t, a, m);
  mont_inv(t, t, m);
  ecc_from_mont(r, t, m);
}
// Reduction of a value of any size below 2^(32 W) modulo m (variable time: public values).
void ecc_general_reduce(uint32_t *r, const uint32_t *a, const Mod &m) {
  Big acc = {};
  for (uint32_t i = top_bit(a, W); i-- > 0;) {
    mod_add(acc, acc, acc, m);
    if (bit_at(a, i)) {
      Big one = {1};
      mod_add(acc, acc, one, m);
    }
  }
  bcopy(r, acc, W);
}

bool mod_setup(Mod &m) {
  const uint32_t bits = top_bit(m.m, W);
  if (bits < 41) return false;
  m.bits = bits;
  // At least 24 bits of headroom above m: a value's top used word is never negative.
  m.words = (bits - 1 + 56) / 32;
  if (m.words > W) return false;
  if (!(m.m[0] & 1)) return false;  // p and n are odd primes
  uint32_t x = m.m[0];
  for (int i = 0; i < 5; i++) x *= 2 - m.m[0] * x;
  m.minv = 0u - x;
  // R mod m and R^2 mod m by doubling 1.
  Big v = {1};
  for (uint32_t i = 0; i < 64 * m.words; i++) {
    mod_add(v, v, v, m);
    if (i + 1 == 32 * m.words) bcopy(m.r1, v, W);
  }
  bcopy(m.r2, v, W);
  return true;
}

// ---- points -------------------------------------------------------------------------------------
// r = a where mask is all ones, r unchanged where it is 0, in constant time.
void ecc_point_select(SwEccPoint &r, const SwEccPoint &a, uint32_t mask) {
  bselect(r.x, a.x, mask, W);
  bselect(r.y, a.y, mask, W);
  bselect(r.z, a.z, mask, W);
}
// A point that held secret values leaves nothing behind.
void ecc_point_wipe(SwEccPoint &p) { sw_wipe(&p, sizeof p); }

// Doubling in Jacobian coordinates for any a.
void ecc_point_double(SwEccPoint &r, const SwEccPoint &p, const Ctx &c) {
  const Mod &m = c.p;
  Big xx, yy, yyyy, zz, s, mm, t, u;
  ecc_mont_mul(xx, p.x, p.x, m);
  ecc_mont_mul(yy, p.y, p.y, m);
  ecc_mont_mul(yyyy, yy, yy, m);
  ecc_mont_mul(zz, p.z, p.z, m);
  mod_add(s, p.x, yy, m);
  ecc_mont_mul(s, s, s, m);
  mod_sub(s, s, xx, m);
  mod_sub(s, s, yyyy, m);
  mod_add(s, s, s, m);                     // S = 2((X+YY)^2 - XX - YYYY)
  ecc_mont_mul(u, zz, zz, m);
  ecc_mont_mul(u, u, c.am, m);
  mod_add(mm, xx, xx, m);
  mod_add(mm, mm, xx, m);
  mod_add(mm, mm, u, m);                   // M = 3XX + a ZZ^2
  ecc_mont_mul(t, mm, mm, m);
  mod_sub(t, t, s, m);
  mod_sub(t, t, s, m);                     // T = M^2 - 2S
  Big z3;
  mod_add(z3, p.y, p.z, m);
  ecc_mont_mul(z3, z3, z3, m);
  mod_sub(z3, z3, yy, m);
  mod_sub(z3, z3, zz, m);                  // Z3 = (Y+Z)^2 - YY - ZZ
  mod_sub(u, s, t, m);
  ecc_mont_mul(u, mm, u, m);
  mod_add(yyyy, yyyy, yyyy, m);
  mod_add(yyyy, yyyy, yyyy, m);
  mod_add(yyyy, yyyy, yyyy, m);
  mod_sub(r.y, u, yyyy, m);                // Y3 = M(S - T) - 8 YYYY
  bcopy(r.x, t, W);
  bcopy(r.z, z3, W);
}

// Addition in Jacobian coordinates, with the special cases.
void ecc_point_add(SwEccPoint &r, const SwEccPoint &p, const SwEccPoint &q, const Ctx &c) {
  const Mod &m = c.p;
  const uint32_t n = m.words;
  if (ecc_is_zero(p.z, n)) {
    r = q;
    return;
  }
  if (ecc_is_zero(q.z, n)) {
    r = p;
    return;
  }
  Big z1z1, z2z2, u1, u2, s1, s2, h, i, j, rr, v, t;
  ecc_mont_mul(z1z1, p.z, p.z, m);
  ecc_mont_mul(z2z2, q.z, q.z, m);
  ecc_mont_mul(u1, p.x, z2z2, m);
  ecc_mont_mul(u2, q.x, z1z1, m);
  ecc_mont_mul(s1, p.y, q.z, m);
  ecc_mont_mul(s1, s1, z2z2, m);
  ecc_mont_mul(s2, q.y, p.z, m);
  ecc_mont_mul(s2, s2, z1z1, m);
  mod_sub(h, u2, u1, m);
  mod_sub(rr, s2, s1, m);
  if (ecc_is_zero(h, n)) {
    if (ecc_is_zero(rr, n)) {
      ecc_point_double(r, p, c);
    } else {
      memset(&r, 0, sizeof r);
    }
    return;
  }
  mod_add(rr, rr, rr, m);
  mod_add(i, h, h, m);
  ecc_mont_mul(i, i, i, m);
  ecc_mont_mul(j, h, i, m);
  ecc_mont_mul(v, u1, i, m);
  Big x3, y3, z3;
  ecc_mont_mul(x3, rr, rr, m);
  mod_sub(x3, x3, j, m);
  mod_sub(x3, x3, v, m);
  mod_sub(x3, x3, v, m);
  mod_sub(t, v, x3, m);
  ecc_mont_mul(y3, rr, t, m);
  ecc_mont_mul(t, s1, j, m);
  mod_add(t, t, t, m);
  mod_sub(y3, y3, t, m);
  mod_add(z3, p.z, q.z, m);
  ecc_mont_mul(z3, z3, z3, m);
  mod_sub(z3, z3, z1z1, m);
  mod_sub(z3, z3, z2z2, m);
  ecc_mont_mul(z3, z3, h, m);
  bcopy(r.x, x3, W);
  bcopy(r.y, y3, W);
  bcopy(r.z, z3, W);
}

void pt_cswap(SwEccPoint &a, SwEccPoint &b, uint32_t bit) {
  const uint32_t mask = 0u - bit;
  uint32_t *pa = a.x, *pb = b.x;
  static_assert(sizeof(SwEccPoint) == 3 * sizeof(Big), "points are three values");
  for (uint32_t i = 0; i < 3 * W; i++) {
    const uint32_t t = (pa[i] ^ pb[i]) & mask;
    pa[i] ^= t;
    pb[i] ^= t;
  }
}

// k * P over `bits` bits of k: the same doublings and additions for every k.
void pt_mul(SwEccPoint &r, const uint32_t *k, uint32_t bits, const SwEccPoint &p, const Ctx &c) {
  SwEccPoint r0, r1;
  memset(&r0, 0, sizeof r0);
  r1 = p;
  vesk_cy_wait(1);
  for (uint32_t i = bits; i-- > 0;) {
    const uint32_t b = bit_at(k, i);
    pt_cswap(r0, r1, b);
    ecc_point_add(r1, r0, r1, c);
    ecc_point_double(r0, r0, c);
    pt_cswap(r0, r1, b);
    if ((i & 31) == 0) vesk_cy_wait(0);
  }
  r = r0;
  ecc_point_wipe(r0);
  ecc_point_wipe(r1);
}

// Entry `want` of a 16-point table, read by scanning every entry with a
// mask so that the index does not show in the memory accesses.
void ecc_table_select(SwEccPoint &sel, const SwEccPoint *t, uint32_t want) {
  memset(&sel, 0, sizeof sel);
  for (uint32_t e = 0; e < 16; e++) {
    const uint32_t mask = 0u - (uint32_t)(e == want);
    ecc_point_select(sel, t[e], mask);
  }
}

// k * P over `bits` bits of k with a fixed 4-bit window: 4 doublings and
// one addition per digit for every k. The table entry is read by scanning
// all 16 entries, and a zero digit adds entry 1 and keeps the old sum, so
// neither the digit's value nor its being zero shows in the operations.
// The table (3.5 KB) comes from the TA's heap; without it the ladder runs.
void pt_mul_window(SwEccPoint &r, const uint32_t *k, uint32_t bits, const SwEccPoint &p, const Ctx &c) {
  constexpr uint32_t kTableBytes = 16 * sizeof(SwEccPoint);
  SwEccPoint *t = static_cast<SwEccPoint *>(vesk_malloc(kTableBytes));
  if (!t) {
    pt_mul(r, k, bits, p, c);
    return;
  }
  memset(&t[0], 0, sizeof t[0]);
  t[1] = p;
  for (int i = 2; i < 16; i++) {
    if (i % 2) ecc_point_add(t[i], t[i - 1], p, c);
    else ecc_point_double(t[i], t[i / 2], c);
  }
  const uint32_t digits = (bits + 3) / 4;
  auto digit = [&](uint32_t d) { return (k[(4 * d) / 32] >> ((4 * d) % 32)) & 15u; };
  SwEccPoint sel, sum;
  vesk_cy_wait(1);
  ecc_table_select(sel, t, digit(digits - 1));
  r = sel;
  for (uint32_t d = digits - 1; d-- > 0;) {
    for (int i = 0; i < 4; i++) ecc_point_double(r, r, c);
    const uint32_t v = digit(d), zero = (uint32_t)(v == 0);
    ecc_table_select(sel, t, v | zero);
    ecc_point_add(sum, r, sel, c);
    const uint32_t keep = 0u - (zero ^ 1);
    ecc_point_select(r, sum, keep);
    if ((d & 7) == 0) vesk_cy_wait(0);
  }
  sw_wipe(t, kTableBytes);
  vesk_free(t);
  ecc_point_wipe(sel);
  ecc_point_wipe(sum);
}

// k * P for a secret k (below n, P of order n): the window runs on k + n or
// k + 2n, whichever has bit n.bits set, so every k has the same n.bits + 1
// bits and a non-zero top digit; P's projective coordinates are blinded by
// a random factor. False when no random bytes could be had.
int ecc_random_below(uint32_t *out, uint32_t min, const Mod &m);
bool pt_mul_secret(SwEccPoint &r, const uint32_t *k, const SwEccPoint &p, const Ctx &c) {
  const Mod &n = c.n, &f = c.p;
  Big k1, k2, lambda, l2, l3;
  const uint32_t w = n.words;  // headroom: k + 2n fits
  ecc_add(k1, k, n.m, w);
  ecc_add(k2, k1, n.m, w);
  for (uint32_t i = w; i < W; i++) k1[i] = k2[i] = 0;
  bselect(k1, k2, 0u - (bit_at(k1, n.bits) ^ 1), w);
  if (ecc_random_below(lambda, 1, f) != 0) {
    sw_wipe(k1, sizeof k1);
    sw_wipe(k2, sizeof k2);
    return false;
  }
  to_mont(lambda, lambda, f);
  ecc_mont_mul(l2, lambda, lambda, f);
  ecc_mont_mul(l3, l2, lambda, f);
  SwEccPoint q;
  ecc_mont_mul(q.x, p.x, l2, f);
  ecc_mont_mul(q.y, p.y, l3, f);
  ecc_mont_mul(q.z, p.z, lambda, f);
  for (uint32_t i = f.words; i < W; i++) q.x[i] = q.y[i] = q.z[i] = 0;
  pt_mul_window(r, k1, n.bits + 1, q, c);
  sw_wipe(k1, sizeof k1);
  sw_wipe(k2, sizeof k2);
  sw_wipe(lambda, sizeof lambda);
  ecc_point_wipe(q);
  return true;
}

// Affine plain coordinates of a point; false for infinity.
bool ecc_point_to_affine(uint32_t *x, uint32_t *y, const SwEccPoint &p, const Ctx &c) {
  const Mod &m = c.p;
  bclear(x, W);
  if (y) bclear(y, W);
  if (ecc_is_zero(p.z, m.words)) return false;
  Big zi, z2, t;
  mont_inv(zi, p.z, m);
  ecc_mont_mul(z2, zi, zi, m);
  ecc_mont_mul(t, p.x, z2, m);
  ecc_from_mont(x, t, m);
  if (y) {
    ecc_mont_mul(z2, z2, zi, m);
    ecc_mont_mul(t, p.y, z2, m);
    ecc_from_mont(y, t, m);
  }
  return true;
}

// The external form: plain affine coordinates, or the infinity flag alone.
void ecc_point_export(SwEccAffinePoint *out, const SwEccPoint &p, const Ctx &c) {
  memset(out, 0, sizeof *out);
  if (!ecc_point_to_affine(out->x.data, out->y.data, p, c)) out->flags = SW_ECC_POINT_INFINITY;
}

bool ctx_valid(const SwEccContext *ctx) {
  const Ctx *c = reinterpret_cast<const Ctx *>(ctx);
  return c && c->state == 1 && c->self == c && c->p.words && c->p.words <= W && c->n.words && c->n.words <= W;
}
const Ctx &C(const SwEccContext *ctx) { return *reinterpret_cast<const Ctx *>(ctx); }

bool ecc_check_below_modulus(const uint32_t *v, const Mod &m) {
  for (uint32_t i = m.words; i < W; i++)
    if (v[i]) return false;
  return bless_ct(v, m.m, m.words) == 1;
}

// 0 when min <= v < m (a private key or nonce: min 1), else -1.
int ecc_check_scalar(const uint32_t *v, uint32_t min, const Mod &m) {
  const Big lo = {min};
  return ecc_check_below_modulus(v, m) && !bless_ct(v, lo, m.words) ? 0 : -1;
}

// y^2 == x^3 + ax + b for plain x, y below p.
bool ecc_point_on_curve(const uint32_t *x, const uint32_t *y, const Ctx &c) {
  const Mod &m = c.p;
  Big xm, ym, l, r, t;
  to_mont(xm, x, m);
  to_mont(ym, y, m);
  ecc_mont_mul(l, ym, ym, m);
  ecc_mont_mul(r, xm, xm, m);
  mod_add(r, r, c.am, m);
  ecc_mont_mul(r, r, xm, m);
  mod_add(r, r, c.bm, m);
  mod_sub(t, l, r, m);
  return ecc_is_zero(t, m.words);
}

// Imports an outside point: coordinates below p and on the curve.
bool ecc_point_import(SwEccPoint &out, const SwEccAffinePoint *a, const Ctx &c) {
  if (a->flags & SW_ECC_POINT_INFINITY) return false;
  if (!ecc_check_below_modulus(a->x.data, c.p) || !ecc_check_below_modulus(a->y.data, c.p) ||
      !ecc_point_on_curve(a->x.data, a->y.data, c))
    return false;
  memset(&out, 0, sizeof out);
  to_mont(out.x, a->x.data, c.p);
  to_mont(out.y, a->y.data, c.p);
  bcopy(out.z, c.p.r1, W);
  return true;
}

void generator(SwEccPoint &g, const Ctx &c) {
  memset(&g, 0, sizeof g);
  bcopy(g.x, c.gxm, W);
  bcopy(g.y, c.gym, W);
  bcopy(g.z, c.p.r1, W);
}

// ---- random values ------------------------------------------------------------------------------
uint32_t ecc_random_bytes(void *buf, uint32_t len) {
  if (!buf || len == 0) return 0x10;
  return vesk_prng_getdata(buf, len) == len ? 0 : 1;
}

// A value uniformly in [min, m - 1] by rejection.
int ecc_random_below(uint32_t *out, uint32_t min, const Mod &m) {
  const uint32_t j = (m.bits - 1) / 32;
  const uint32_t top_mask = (m.bits % 32) ? (1u << (m.bits % 32)) - 1 : 0xFFFFFFFFu;
  bclear(out, W);
  for (;;) {
    if (ecc_random_bytes(out, 4 * (j + 1)) != 0) return -1;
    out[j] &= top_mask;
    if (!bless_ct(out, m.m, m.words)) continue;
    Big mn = {min};
    if (bless_ct(out, mn, m.words)) continue;
    return 0;
  }
}

// ---- conversions --------------------------------------------------------------------------------
int ecc_bytes_to_words(uint32_t *out, const uint8_t *in, uint32_t len, uint32_t words) {
  bclear(out, W);
  for (uint32_t i = 0; i < len; i++) {
    const uint32_t pos = len - 1 - i;  // byte significance
    const uint8_t byte = in[i];
    if (pos >= 4 * words) {
      if (byte) return -1;
      continue;
    }
    out[pos / 4] |= (uint32_t)byte << (8 * (pos % 4));
  }
  return (words == W && (out[W - 1] >> 31)) ? -1 : 0;
}

int ecc_words_to_bytes(uint8_t *out, uint32_t len, const uint32_t *v, uint32_t words) {
  memset(out, 0, len);
  if (words == 0 || words > W || (v[words - 1] >> 31)) return -1;
  for (uint32_t pos = 0; pos < 4 * words; pos++) {
    const uint8_t byte = (uint8_t)(v[pos / 4] >> (8 * (pos % 4)));
    if (pos >= len) {
      if (byte) {
        memset(out, 0, len);
        return -1;
      }
      continue;
    }
    out[len - 1 - pos] = byte;
  }
  return 0;
}

int hex_digit(int ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

int ecc_str_to_bigval(uint32_t *out, const void *in, uint32_t len, uint32_t radix) {
  if (!out) return -1;
  bclear(out, W);
  if (!in) return -1;
  if (radix == 256) return ecc_bytes_to_words(out, static_cast<const uint8_t *>(in), len, W);
  const char *s = static_cast<const char *>(in);
  const size_t n = strlen(s);
  if (radix == 16) {
    uint32_t pos = 0;
    for (size_t i = n; i-- > 0;) {
      if (s[i] == ' ' || s[i] == '\t') continue;
      const int d = hex_digit((unsigned char)s[i]);
      if (d < 0) goto fail;
      if (pos >= 8 * W) {
        if (d) goto fail;
      } else {
        out[pos / 8] |= (uint32_t)d << (4 * (pos % 8));
      }
      pos++;
    }
    if (out[W - 1] >> 31) goto fail;
    return 0;
  }
  if (radix == 10) {
    for (size_t i = 0; i < n; i++) {
      if (s[i] == ' ' || s[i] == '\t') continue;
      if (s[i] < '0' || s[i] > '9') goto fail;
      uint64_t c = (uint64_t)(s[i] - '0');
      for (uint32_t w = 0; w < W; w++) {
        c += (uint64_t)out[w] * 10;
        out[w] = (uint32_t)c;
        c >>= 32;
      }
      if (c || (out[W - 1] >> 31)) goto fail;
    }
    return 0;
  }
fail:
  bclear(out, W);
  return -1;
}

// The digest rule: the leftmost bits of the digest, as many as the order has.
int ecc_digest_to_scalar(uint32_t *out, const uint8_t *digest, uint32_t len, const Ctx &c) {
  const uint32_t nbits = c.n.bits;
  if (8 * len <= nbits) return ecc_bytes_to_words(out, digest, len, c.n.words);
  const uint32_t take = (nbits + 7) / 8;
  if (ecc_bytes_to_words(out, digest, take, c.n.words) != 0) return -1;
  const uint32_t shift = 8 * take - nbits;
  if (shift) {
    for (uint32_t i = 0; i < c.n.words; i++)
      out[i] = out[i] >> shift | (i + 1 < W ? out[i + 1] << (32 - shift) : 0);
  }
  return 0;
}

// Fixed-length big-endian bytes of a value whose word count comes from its
// kind: 0 to 4 are field values, 5 to 9 values modulo the order.
int ecc_value_to_bytes(uint8_t *out, const uint32_t *value, uint32_t len, const Ctx &c, uint32_t kind) {
  if (c.p.words > W) {
    memset(out, 0, len);
    return -1;
  }
  const uint32_t words = kind <= 4 ? c.p.words : kind <= 9 ? c.n.words : 0;
  if (!words) return -1;
  return ecc_words_to_bytes(out, len, value, words);
}

// ---- set-up -------------------------------------------------------------------------------------
// Set-up in three steps, so that a caller holding the parameters as big
// values can fill the slots itself: clear, copy into ecc_param_ptr's
// slots, finish. Only a finished context carries its own address.
int ecc_ctx_clear(SwEccContext *ctx) {
  if (!ctx) return -1;
  memset(ctx, 0, sizeof *ctx);
  reinterpret_cast<Ctx *>(ctx)->state = 1;
  return 0;
}

// The slot of parameter `index`: 0 p, 1 Gx, 2 Gy, 3 a, 4 b, 5 n.
uint32_t *ecc_param_ptr(SwEccContext *ctx, uint32_t index) {
  if (!ctx) return nullptr;
  Ctx *c = reinterpret_cast<Ctx *>(ctx);
  switch (index) {
    case 0: return c->p.m;
    case 1: return c->gx;
    case 2: return c->gy;
    case 3: return c->a;
    case 4: return c->b;
    case 5: return c->n.m;
    default: return nullptr;
  }
}

int ecc_ctx_finish(SwEccContext *ctx, uint32_t cofactor_lo, uint32_t cofactor_hi) {
  if (!ctx) return -1;
  Ctx *c = reinterpret_cast<Ctx *>(ctx);
  if (c->state != 1 || !mod_setup(c->p) || !mod_setup(c->n)) return -1;
  if (!ecc_check_below_modulus(c->a, c->p) || !ecc_check_below_modulus(c->b, c->p) ||
      !ecc_check_below_modulus(c->gx, c->p) || !ecc_check_below_modulus(c->gy, c->p))
    return -1;
  const uint64_t cofactor = (uint64_t)cofactor_hi << 32 | cofactor_lo;
  if (cofactor == 0) return -1;
  to_mont(c->am, c->a, c->p);
  to_mont(c->bm, c->b, c->p);
  to_mont(c->gxm, c->gx, c->p);
  to_mont(c->gym, c->gy, c->p);
  c->cofactor = cofactor;
  if (!ecc_point_on_curve(c->gx, c->gy, *c)) return -1;
  c->self = c;
  return 0;
}

int ecc_ctx_setup(SwEccContext *ctx, const char *p, const char *a, const char *b, const char *gx, const char *gy,
                  const char *n, uint32_t cofactor_lo, uint32_t cofactor_hi, uint32_t radix) {
  if (!ctx || !p || !a || !b || !gx || !gy || !n || (radix != 16 && radix != 10)) return -1;
  ecc_ctx_clear(ctx);
  // Parse errors are collected: every slot is written either way.
  const char *text[6] = {p, gx, gy, a, b, n};
  int bad = 0;
  for (uint32_t i = 0; i < 6; i++) bad |= ecc_str_to_bigval(ecc_param_ptr(ctx, i), text[i], 0, radix);
  return ecc_ctx_finish(ctx, cofactor_lo, cofactor_hi) != 0 || bad ? -1 : 0;
}

// ---- operations ---------------------------------------------------------------------------------
uint32_t ecdsa_sign(const uint8_t *digest, uint32_t len, const SwEccBigval *priv, SwEccSignature *sig,
                    const Ctx &c) {
  const Mod &n = c.n;
  Big e, k, bl, t, ti, r, s, mk, x, dm;
  if (ecc_check_scalar(priv->data, 1, n) != 0) return 1;
  if (ecc_digest_to_scalar(e, digest, len, c) != 0) return 1;
  Big ez;
  bcopy(ez, e, W);
  bclear(e, W);
  ecc_general_reduce(e, ez, n);
  uint32_t status = 1;
  SwEccPoint g, R;
  generator(g, c);
  for (;;) {
    if (ecc_random_below(k, 1, n) != 0 || !pt_mul_secret(R, k, g, c)) break;
    if (ecc_random_below(bl, 1, n) != 0) break;
    mod_mul(t, k, bl, n);  // t = k b
    sw_wipe(k, sizeof k);
    ecc_mod_inverse(ti, t, n);  // (k b)^-1
    if (!ecc_point_to_affine(x, nullptr, R, c)) continue;
    ecc_general_reduce(r, x, n);
    if (ecc_is_zero(r, n.words)) continue;
    if (ecc_random_below(mk, 0, n) != 0) break;
    mod_add(dm, priv->data, mk, n);
    mod_mul(s, r, dm, n);  // r(d + m)
    mod_mul(t, r, mk, n);  // r m
    mod_sub(s, s, t, n);   // r d
    mod_add(s, s, e, n);
    mod_mul(s, s, bl, n);
    mod_mul(s, s, ti, n);  // (e + r d) k^-1
    if (ecc_is_zero(s, n.words)) continue;
    memset(sig, 0, sizeof *sig);
    bcopy(sig->r.data, r, n.words);
    bcopy(sig->s.data, s, n.words);
    status = 0;
    break;
  }
  sw_wipe(k, sizeof k);
  sw_wipe(bl, sizeof bl);
  sw_wipe(t, sizeof t);
  sw_wipe(ti, sizeof ti);
  sw_wipe(mk, sizeof mk);
  sw_wipe(dm, sizeof dm);
  ecc_point_wipe(R);
  return status;
}

uint32_t ecdsa_verify(const uint8_t *digest, uint32_t len, const SwEccAffinePoint *pub, const SwEccSignature *sig,
                      const Ctx &c) {
  const Mod &n = c.n;
  Big e, ez, w, u1, u2, x, r;
  if (ecc_digest_to_scalar(ez, digest, len, c) != 0) return 0x15;
  if (!ecc_check_below_modulus(sig->r.data, n) || !ecc_check_below_modulus(sig->s.data, n) ||
      ecc_is_zero(sig->r.data, n.words) || ecc_is_zero(sig->s.data, n.words))
    return 1;
  SwEccPoint q, g, p1, p2, R;
  if (!ecc_point_import(q, pub, c)) return 1;
  ecc_general_reduce(e, ez, n);
  ecc_mod_inverse(w, sig->s.data, n);
  mod_mul(u1, e, w, n);
  mod_mul(u2, sig->r.data, w, n);
  generator(g, c);
  pt_mul_window(p1, u1, n.bits, g, c);
  pt_mul_window(p2, u2, n.bits, q, c);
  ecc_point_add(R, p1, p2, c);
  if (!ecc_point_to_affine(x, nullptr, R, c)) return 1;
  ecc_general_reduce(r, x, n);
  return memcmp(r, sig->r.data, 4 * n.words) == 0 ? 0 : 1;
}

uint32_t ecdh(SwEccBigval *secret, const SwEccBigval *priv, const SwEccAffinePoint *peer, const Ctx &c) {
  memset(secret, 0, sizeof *secret);
  SwEccPoint q, s;
  if (!ecc_point_import(q, peer, c)) return 1;
  if (ecc_check_scalar(priv->data, 1, c.n) != 0) return 1;
  if (c.cofactor != 1) {
    SwEccPoint t;
    pt_mul(t, c.n.m, c.n.bits, q, c);
    if (!ecc_is_zero(t.z, c.p.words)) return 1;
  }
  if (!pt_mul_secret(s, priv->data, q, c)) return 1;
  Big x;
  const bool finite = ecc_point_to_affine(x, nullptr, s, c);
  ecc_point_wipe(s);
  if (!finite) return 1;
  bcopy(secret->data, x, c.p.words);
  sw_wipe(x, sizeof x);
  return 0;
}

bool pub_from_priv(SwEccAffinePoint *pub, const uint32_t *d, const Ctx &c) {
  SwEccPoint g, q;
  generator(g, c);
  memset(pub, 0, sizeof *pub);
  if (!pt_mul_secret(q, d, g, c)) return false;
  ecc_point_export(pub, q, c);
  ecc_point_wipe(q);
  return true;
}

// A fresh key pair: d uniformly in [1, n - 1] and its public point d * G.
bool ecc_keypair_core(uint32_t *d, SwEccAffinePoint *pub, const Ctx &c) {
  return ecc_random_below(d, 1, c.n) == 0 && pub_from_priv(pub, d, c);
}

uint32_t pairwise(const SwEccBigval *d, const SwEccAffinePoint *q, const Ctx &c) {
  uint8_t digest[32];
  for (int i = 0; i < 32; i++) digest[i] = (uint8_t)(0xA5 ^ i);
  SwEccSignature sig;
  memset(&sig, 0, sizeof sig);
  if (ecdsa_sign(digest, 32, d, &sig, c) != 0 || ecdsa_verify(digest, 32, q, &sig, c) != 0) return 1;
  return 0;
}

int wrap(uint32_t status) { return status == 0 ? 0 : -1; }

}  // namespace

// ---- exports ------------------------------------------------------------------------------------
int vesk_SW_GENERIC_ECC_init(SwEccContext *ctx, const char *p, const char *a, const char *b, const char *gx,
                             const char *gy, const char *n, uint32_t cofactor) {
  if (crypto_algorithm_permitted(SW_CLASS_ECC) != 1) return -1;
  return ecc_ctx_setup(ctx, p, a, b, gx, gy, n, cofactor, 0, 16);
}

int vesk_SW_GENERIC_ECDSA_sign(const uint8_t *digest, uint32_t digest_len, const SwEccBigval *priv,
                               SwEccSignature *sig, const SwEccContext *ctx) {
  if (crypto_algorithm_permitted(SW_CLASS_ECC) != 1) return -1;  // the self-test gate
  if (!digest || !digest_len || !priv || !sig || !ctx) return -1;
  if (!ctx_valid(ctx)) {
    memset(sig, 0, sizeof *sig);
    return -1;
  }
  return wrap(ecdsa_sign(digest, digest_len, priv, sig, C(ctx)));
}

int vesk_SW_GENERIC_ECDSA_sign_ex(uint32_t hash_id, const uint8_t *msg, uint32_t msg_len, const SwEccBigval *priv,
                                  SwEccSignature *sig, const SwEccContext *ctx) {
  const uint32_t dlen = sw_digest_length(hash_id);
  if (dlen == 0) return -1;
  uint8_t digest[64];
  if (sw_hash_oneshot(hash_id, msg, msg_len, digest, dlen) != SW_RES_OK) return -1;
  const int r = vesk_SW_GENERIC_ECDSA_sign(digest, dlen, priv, sig, ctx);
  sw_wipe(digest, sizeof digest);
  return r;
}

int vesk_SW_GENERIC_ECDSA_verify(const uint8_t *digest, uint32_t digest_len, const SwEccAffinePoint *pub,
                                 const SwEccSignature *sig, const SwEccContext *ctx) {
  if (!digest || !digest_len || !pub || !sig || !ctx || !ctx_valid(ctx)) return -1;
  return wrap(ecdsa_verify(digest, digest_len, pub, sig, C(ctx)));
}

int vesk_SW_GENERIC_ECDSA_verify_ex(uint32_t hash_id, const uint8_t *msg, uint32_t msg_len,
                                    const SwEccAffinePoint *pub, const SwEccSignature *sig,
                                    const SwEccContext *ctx) {
  const uint32_t dlen = sw_digest_length(hash_id);
  if (dlen == 0) return -1;
  uint8_t digest[64];
  if (sw_hash_oneshot(hash_id, msg, msg_len, digest, dlen) != SW_RES_OK) return -1;
  return vesk_SW_GENERIC_ECDSA_verify(digest, dlen, pub, sig, ctx);
}

int vesk_SW_GENERIC_ECDH_shared_key_derive(SwEccBigval *secret, const SwEccBigval *priv,
                                           const SwEccAffinePoint *peer, const SwEccContext *ctx) {
  if (crypto_algorithm_permitted(SW_CLASS_ECC) != 1) return -1;  // the self-test gate
  if (!secret || !priv || !peer || !ctx) return -1;
  memset(secret, 0, sizeof *secret);
  if (!ctx_valid(ctx)) return -1;
  return wrap(ecdh(secret, priv, peer, C(ctx)));
}

int vesk_SW_GENERIC_ECC_keypair_generate(SwEccBigval *priv, SwEccAffinePoint *pub, const SwEccContext *ctx) {
  if (crypto_algorithm_permitted(SW_CLASS_ECC) != 1) return -1;  // the self-test gate
  if (!priv || !pub || !ctx || !ctx_valid(ctx)) return -1;
  const Ctx &c = C(ctx);
  memset(priv, 0, sizeof *priv);
  if (!ecc_keypair_core(priv->data, pub, c)) return -1;
  if (fips_pairwise_test_enabled() == 1 && pairwise(priv, pub, c) != 0) {
    crypto_selftest_set_state(3);
    return -1;
  }
  return 0;
}

int vesk_SW_GENERIC_ECC_pubkey_generate(const SwEccBigval *priv, SwEccAffinePoint *pub, const SwEccContext *ctx) {
  if (!priv || !pub || !ctx || !ctx_valid(ctx)) return -1;
  const Ctx &c = C(ctx);
  const bool in_range = ecc_check_scalar(priv->data, 1, c.n) == 0;
  if (!pub_from_priv(pub, priv->data, c) || !in_range) return -1;
  if (fips_pairwise_test_enabled() == 1 && pairwise(priv, pub, c) != 0) {
    crypto_selftest_set_state(3);
    return -1;
  }
  return 0;
}

int vesk_SW_GENERIC_ECC_binary_to_bigval(SwEccBigval *out, const uint8_t *bytes, uint32_t len,
                                         const SwEccContext *ctx, uint32_t kind) {
  if (!out || !bytes || !len || !ctx) return -1;
  if (kind == SW_ECC_KIND_DIGEST) {
    if (!ctx_valid(ctx)) {
      memset(out, 0, sizeof *out);
      return -1;
    }
    return ecc_digest_to_scalar(out->data, bytes, len, C(ctx));
  }
  return ecc_bytes_to_words(out->data, bytes, len, W);
}

int vesk_SW_GENERIC_ECC_bigval_to_binary(uint8_t *out, uint32_t len, const SwEccBigval *value,
                                         const SwEccContext *ctx, uint32_t kind) {
  if (!out || !len || !value || !ctx) return -1;
  return ecc_value_to_bytes(out, value->data, len, C(ctx), kind);
}

int vesk_SW_GENERIC_ECC_compare(const SwEccBigval *a, const SwEccBigval *b, const SwEccModulus *m) {
  if (!a || !b || !m) return -1;
  const uint32_t n = m->words <= W ? m->words : W;
  for (uint32_t i = n; i-- > 0;) {
    const int32_t x = i + 1 == n ? (int32_t)a->data[i] : 0, y = i + 1 == n ? (int32_t)b->data[i] : 0;
    if (i + 1 == n && x != y) return x < y ? -1 : 0;
    if (a->data[i] != b->data[i]) return a->data[i] < b->data[i] ? -1 : 0;
  }
  return 0;
}

int vesk_SW_GENERIC_ECC_string_to_bigval(SwEccBigval *out, const void *in, uint32_t len, uint32_t radix) {
  if (!out || !in || !len) return -1;
  return ecc_str_to_bigval(out->data, in, len, radix);
}

int vesk_SW_GENERIC_ECC_affine_point_on_curve(const SwEccAffinePoint *point, const SwEccContext *ctx) {
  if (!point || !ctx || !ctx_valid(ctx)) return 0;
  SwEccPoint q;
  return ecc_point_import(q, point, C(ctx)) ? 1 : 0;
}

// ---- for the engine's SM2 back end ----------------------------------------------------------------
int ecc_point_mul(const SwEccContext *ctx, const SwEccBigval *k, const SwEccAffinePoint *p, SwEccAffinePoint *out) {
  if (!ctx_valid(ctx) || !k || !out || !ecc_check_below_modulus(k->data, C(ctx).n)) return -1;
  const Ctx &c = C(ctx);
  SwEccPoint q, r;
  if (p) {
    if (!ecc_point_import(q, p, c)) return -1;
  } else {
    generator(q, c);
  }
  if (!pt_mul_secret(r, k->data, q, c)) return -1;
  ecc_point_export(out, r, c);
  ecc_point_wipe(r);
  return 0;
}

int sw_ecc_point_mul_add(const SwEccContext *ctx, const SwEccBigval *u1, const SwEccAffinePoint *p1,
                         const SwEccBigval *u2, const SwEccAffinePoint *p2, SwEccAffinePoint *out) {
  if (!ctx_valid(ctx) || !u1 || !u2 || !out) return -1;
  const Ctx &c = C(ctx);
  if (!ecc_check_below_modulus(u1->data, c.n) || !ecc_check_below_modulus(u2->data, c.n)) return -1;
  SwEccPoint a, b, ra, rb, s;
  if (p1 ? !ecc_point_import(a, p1, c) : (generator(a, c), false)) return -1;
  if (p2 ? !ecc_point_import(b, p2, c) : (generator(b, c), false)) return -1;
  pt_mul_window(ra, u1->data, c.n.bits, a, c);
  pt_mul_window(rb, u2->data, c.n.bits, b, c);
  ecc_point_add(s, ra, rb, c);
  ecc_point_export(out, s, c);
  return 0;
}

int sw_ecc_mod_n(const SwEccContext *ctx, uint32_t op, const SwEccBigval *a, const SwEccBigval *b, SwEccBigval *out) {
  if (!ctx_valid(ctx) || !a || !out) return -1;
  const Mod &n = C(ctx).n;
  if (op == SW_ECC_N_REDUCE) {
    Big r;
    ecc_general_reduce(r, a->data, n);
    bcopy(out->data, r, W);
    return 0;
  }
  if (!ecc_check_below_modulus(a->data, n) || (op != SW_ECC_N_INV && (!b || !ecc_check_below_modulus(b->data, n))))
    return -1;
  Big r = {};
  switch (op) {
    case SW_ECC_N_ADD: mod_add(r, a->data, b->data, n); break;
    case SW_ECC_N_SUB: mod_sub(r, a->data, b->data, n); break;
    case SW_ECC_N_MUL: mod_mul(r, a->data, b->data, n); break;
    case SW_ECC_N_INV: ecc_mod_inverse(r, a->data, n); break;
    default: return -1;
  }
  memset(out, 0, sizeof *out);
  bcopy(out->data, r, n.words);
  sw_wipe(r, sizeof r);
  return 0;
}

uint32_t sw_ecc_bits(const SwEccContext *ctx, uint32_t which) {
  if (!ctx_valid(ctx)) return 0;
  return which ? C(ctx).n.bits : C(ctx).p.bits;
}
