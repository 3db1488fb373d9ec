// The fixed-curve P-256 interface (FIPS 186-4): key pairs, ECDH giving the
// shared point, ECDSA over a digest value, the digest conversion and the
// point check. It has its own arithmetic and shares only the random source
// and the self-test gate with the generic curve code.
//
// Field and scalar arithmetic is Montgomery multiplication with a masked
// final subtraction; inversions are exponentiations by m - 2. Scalar
// multiplication is a Montgomery ladder over all 288 bits of the scalar,
// with the two accumulators swapped by masks and the special cases of the
// addition (either side at infinity, equal points) chosen by masks too, so
// neither the time nor the memory accesses depend on the scalar's bits.
#include "sw_internal.h"

namespace {

constexpr uint32_t kOk = 0, kFail = 1, kNotPermitted = 2, kBadArg = 0x10;
constexpr int W = 8;  // words of a reduced value

struct Mod {
  uint32_t m[W];
  uint32_t r2[W];   // 2^512 mod m
  uint32_t one[W];  // 2^256 mod m: 1 in Montgomery form
  uint32_t ninv;    // -m^-1 mod 2^32
};

uint32_t add(uint32_t *r, const uint32_t *a, const uint32_t *b) {
  uint64_t c = 0;
  for (int i = 0; i < W; i++) {
    c += (uint64_t)a[i] + b[i];
    r[i] = (uint32_t)c;
    c >>= 32;
  }
  return (uint32_t)c;
}

uint32_t sub(uint32_t *r, const uint32_t *a, const uint32_t *b) {
  int64_t c = 0;
  for (int i = 0; i < W; i++) {
    c += (int64_t)a[i] - b[i];
    r[i] = (uint32_t)c;
    c >>= 32;
  }
  return (uint32_t)(c & 1);
}

// r = mask ? a : r, for a mask of all ones or zero.
void select(uint32_t *r, const uint32_t *a, uint32_t mask) {
  for (int i = 0; i < W; i++) r[i] = (r[i] & ~mask) | (a[i] & mask);
}

uint32_t is_zero_mask(const uint32_t *a) {
  uint32_t x = 0;
  for (int i = 0; i < W; i++) x |= a[i];
  return (uint32_t)(((uint64_t)x - 1) >> 32);  // all ones when x == 0
}

uint32_t equal_mask(const uint32_t *a, const uint32_t *b) {
  uint32_t d[W];
  for (int i = 0; i < W; i++) d[i] = a[i] ^ b[i];
  return is_zero_mask(d);
}

bool below(const uint32_t *a, const uint32_t *m) {
  uint32_t t[W];
  return sub(t, a, m) != 0;
}

void mod_add(uint32_t *r, const uint32_t *a, const uint32_t *b, const Mod &M) {
  uint32_t t[W], d[W];
  const uint32_t carry = add(t, a, b);
  const uint32_t borrow = sub(d, t, M.m);
  select(t, d, -(carry | (borrow ^ 1)));
  memcpy(r, t, sizeof t);
}

void mod_sub(uint32_t *r, const uint32_t *a, const uint32_t *b, const Mod &M) {
  uint32_t t[W], m[W];
  const uint32_t borrow = sub(t, a, b);
  for (int i = 0; i < W; i++) m[i] = M.m[i] & -borrow;
  add(r, t, m);
}

void mont_mul(uint32_t *r, const uint32_t *a, const uint32_t *b, const Mod &M) {
  uint32_t t[W + 2] = {0};
  for (int i = 0; i < W; i++) {
    uint64_t c = 0;
    for (int j = 0; j < W; j++) {
      c += (uint64_t)t[j] + (uint64_t)a[j] * b[i];
      t[j] = (uint32_t)c;
      c >>= 32;
    }
    c += t[W];
    t[W] = (uint32_t)c;
    t[W + 1] = (uint32_t)(c >> 32);
    const uint32_t q = t[0] * M.ninv;
    c = ((uint64_t)t[0] + (uint64_t)q * M.m[0]) >> 32;
    for (int j = 1; j < W; j++) {
      c += (uint64_t)t[j] + (uint64_t)q * M.m[j];
      t[j - 1] = (uint32_t)c;
      c >>= 32;
    }
    c += t[W];
    t[W - 1] = (uint32_t)c;
    t[W] = t[W + 1] + (uint32_t)(c >> 32);
  }
  uint32_t d[W];
  const uint32_t borrow = sub(d, t, M.m);
  select(t, d, -(t[W] | (borrow ^ 1)));
  memcpy(r, t, W * 4);
  sw_wipe(t, sizeof t);
  sw_wipe(d, sizeof d);
}

void to_mont(uint32_t *r, const uint32_t *a, const Mod &M) { mont_mul(r, a, M.r2, M); }
void from_mont(uint32_t *r, const uint32_t *a, const Mod &M) {
  static const uint32_t kOne[W] = {1};
  mont_mul(r, a, kOne, M);
}

// a^(m-2) in Montgomery form: the inverse for a prime m (0 stays 0). The
// exponent is public, so the square-and-multiply may follow its bits.
void mont_inv(uint32_t *r, const uint32_t *a, const Mod &M) {
  uint32_t e[W], two[W] = {2}, acc[W];
  sub(e, M.m, two);
  memcpy(acc, M.one, sizeof acc);
  for (int i = 255; i >= 0; i--) {
    mont_mul(acc, acc, acc, M);
    if (e[i / 32] >> (i % 32) & 1) mont_mul(acc, acc, a, M);
  }
  memcpy(r, acc, sizeof acc);
  sw_wipe(acc, sizeof acc);
}

Mod make_mod(const uint32_t (&m)[W]) {
  Mod M{};
  memcpy(M.m, m, sizeof M.m);
  uint32_t inv = 1;
  for (int i = 0; i < 5; i++) inv *= 2 - m[0] * inv;
  M.ninv = 0 - inv;
  uint32_t r[W] = {1};
  for (int i = 0; i < 256; i++) mod_add(r, r, r, M);
  memcpy(M.one, r, sizeof r);
  for (int i = 0; i < 256; i++) mod_add(r, r, r, M);
  memcpy(M.r2, r, sizeof r);
  return M;
}

// Little-endian words of the curve's constants.
const uint32_t kP[W] = {0xffffffff, 0xffffffff, 0xffffffff, 0x00000000, 0x00000000, 0x00000000, 0x00000001, 0xffffffff};
const uint32_t kN[W] = {0xfc632551, 0xf3b9cac2, 0xa7179e84, 0xbce6faad, 0xffffffff, 0xffffffff, 0x00000000, 0xffffffff};
const uint32_t kB[W] = {0x27d2604b, 0x3bce3c3e, 0xcc53b0f6, 0x651d06b0, 0x769886bc, 0xb3ebbd55, 0xaa3a93e7, 0x5ac635d8};
const uint32_t kGx[W] = {0xd898c296, 0xf4a13945, 0x2deb33a0, 0x77037d81, 0x63a440f2, 0xf8bce6e5, 0xe12c4247, 0x6b17d1f2};
const uint32_t kGy[W] = {0x37bf51f5, 0xcbb64068, 0x6b315ece, 0x2bce3357, 0x7c0f9e16, 0x8ee7eb4a, 0xfe1a7f9b, 0x4fe342e2};

const Mod &field() {
  static const Mod m = make_mod(kP);
  return m;
}
const Mod &order() {
  static const Mod m = make_mod(kN);
  return m;
}

// A point in Jacobian coordinates, Montgomery form; Z = 0 is infinity.
struct Jac {
  uint32_t x[W], y[W], z[W];
};

void jac_select(Jac &r, const Jac &a, uint32_t mask) {
  select(r.x, a.x, mask);
  select(r.y, a.y, mask);
  select(r.z, a.z, mask);
}

void jac_cswap(Jac &a, Jac &b, uint32_t bit) {
  const uint32_t mask = 0 - bit;
  for (int i = 0; i < W; i++) {
    uint32_t t = (a.x[i] ^ b.x[i]) & mask;
    a.x[i] ^= t, b.x[i] ^= t;
    t = (a.y[i] ^ b.y[i]) & mask;
    a.y[i] ^= t, b.y[i] ^= t;
    t = (a.z[i] ^ b.z[i]) & mask;
    a.z[i] ^= t, b.z[i] ^= t;
  }
}

// Doubling with a = -3: M = 3(X - Z^2)(X + Z^2). Infinity stays infinity.
void jac_double(Jac &r, const Jac &p) {
  const Mod &F = field();
  uint32_t delta[W], gamma[W], beta[W], alpha[W], t[W], u[W];
  mont_mul(delta, p.z, p.z, F);
  mont_mul(gamma, p.y, p.y, F);
  mont_mul(beta, p.x, gamma, F);
  mod_sub(t, p.x, delta, F);
  mod_add(u, p.x, delta, F);
  mont_mul(alpha, t, u, F);
  mod_add(t, alpha, alpha, F);
  mod_add(alpha, t, alpha, F);
  Jac o;
  // Z3 = (Y + Z)^2 - gamma - delta
  mod_add(t, p.y, p.z, F);
  mont_mul(t, t, t, F);
  mod_sub(t, t, gamma, F);
  mod_sub(o.z, t, delta, F);
  // X3 = alpha^2 - 8 beta
  mod_add(beta, beta, beta, F);
  mod_add(beta, beta, beta, F);  // 4 beta
  mont_mul(t, alpha, alpha, F);
  mod_sub(t, t, beta, F);
  mod_sub(o.x, t, beta, F);
  // Y3 = alpha (4 beta - X3) - 8 gamma^2
  mod_sub(t, beta, o.x, F);
  mont_mul(t, alpha, t, F);
  mont_mul(u, gamma, gamma, F);
  mod_add(u, u, u, F);
  mod_add(u, u, u, F);
  mod_add(u, u, u, F);
  mod_sub(o.y, t, u, F);
  r = o;
}

// The sum for every pair of inputs: the general formula, with infinity on
// either side, equal points (doubling) and opposite points (Z3 = 0) chosen
// by masks.
void jac_add(Jac &r, const Jac &p, const Jac &q) {
  const Mod &F = field();
  uint32_t z1z1[W], z2z2[W], u1[W], u2[W], s1[W], s2[W], h[W], rr[W], hh[W], hhh[W], v[W], t[W];
  mont_mul(z1z1, p.z, p.z, F);
  mont_mul(z2z2, q.z, q.z, F);
  mont_mul(u1, p.x, z2z2, F);
  mont_mul(u2, q.x, z1z1, F);
  mont_mul(s1, p.y, q.z, F);
  mont_mul(s1, s1, z2z2, F);
  mont_mul(s2, q.y, p.z, F);
  mont_mul(s2, s2, z1z1, F);
  mod_sub(h, u2, u1, F);
  mod_sub(rr, s2, s1, F);
  mont_mul(hh, h, h, F);
  mont_mul(hhh, hh, h, F);
  mont_mul(v, u1, hh, F);
  Jac o;
  mont_mul(t, rr, rr, F);
  mod_sub(t, t, hhh, F);
  mod_sub(t, t, v, F);
  mod_sub(o.x, t, v, F);
  mod_sub(t, v, o.x, F);
  mont_mul(t, rr, t, F);
  mont_mul(s1, s1, hhh, F);
  mod_sub(o.y, t, s1, F);
  mont_mul(t, p.z, q.z, F);
  mont_mul(o.z, t, h, F);
  Jac d;
  jac_double(d, p);
  const uint32_t p_inf = is_zero_mask(p.z), q_inf = is_zero_mask(q.z);
  const uint32_t same = is_zero_mask(h) & is_zero_mask(rr) & ~p_inf & ~q_inf;
  jac_select(o, d, same);
  jac_select(o, q, p_inf);
  jac_select(o, p, q_inf & ~p_inf);
  r = o;
}

// k * P for a 288-bit scalar (word 8 included): the ladder keeps R1 - R0 = P.
void ladder(Jac &r, const uint32_t k[9], const Jac &p) {
  const Mod &F = field();
  Jac r0{}, r1 = p;
  memcpy(r0.x, F.one, sizeof r0.x);
  memcpy(r0.y, F.one, sizeof r0.y);
  for (int i = 9 * 32 - 1; i >= 0; i--) {
    const uint32_t bit = k[i / 32] >> (i % 32) & 1;
    jac_cswap(r0, r1, bit);
    jac_add(r1, r0, r1);
    jac_double(r0, r0);
    jac_cswap(r0, r1, bit);
  }
  r = r0;
  sw_wipe(&r0, sizeof r0);
  sw_wipe(&r1, sizeof r1);
}

void jac_from_affine(Jac &r, const SwP256Point &a) {
  const Mod &F = field();
  to_mont(r.x, a.x.w, F);
  to_mont(r.y, a.y.w, F);
  memcpy(r.z, F.one, sizeof r.z);
}

void to_affine(SwP256Point &out, const Jac &p) {
  const Mod &F = field();
  memset(&out, 0, sizeof out);
  if (is_zero_mask(p.z)) {
    out.infinity = 1;
    return;
  }
  uint32_t zi[W], zi2[W], t[W];
  mont_inv(zi, p.z, F);
  mont_mul(zi2, zi, zi, F);
  mont_mul(t, p.x, zi2, F);
  from_mont(out.x.w, t, F);
  mont_mul(zi2, zi2, zi, F);
  mont_mul(t, p.y, zi2, F);
  from_mont(out.y.w, t, F);
  sw_wipe(zi, sizeof zi);
  sw_wipe(zi2, sizeof zi2);
  sw_wipe(t, sizeof t);
}

// k * P, affine; a negative or zero k gives the point at infinity.
void scalar_mul(SwP256Point &out, const SwP256Bigval &k, const SwP256Point &p) {
  if ((int32_t)k.w[8] < 0 || p.infinity) {
    memset(&out, 0, sizeof out);
    out.infinity = 1;
    return;
  }
  Jac j, r;
  jac_from_affine(j, p);
  ladder(r, k.w, j);
  to_affine(out, r);
  sw_wipe(&r, sizeof r);
}

const SwP256Point &generator() {
  static const SwP256Point g = [] {
    SwP256Point p{};
    memcpy(p.x.w, kGx, sizeof kGx);
    memcpy(p.y.w, kGy, sizeof kGy);
    return p;
  }();
  return g;
}

// y^2 = x^3 - 3x + b (mod p), for reduced coordinates.
bool on_curve(const uint32_t *x, const uint32_t *y) {
  const Mod &F = field();
  uint32_t xm[W], ym[W], l[W], r[W], t[W], b[W];
  to_mont(xm, x, F);
  to_mont(ym, y, F);
  to_mont(b, kB, F);
  mont_mul(l, ym, ym, F);
  mont_mul(r, xm, xm, F);
  mont_mul(r, r, xm, F);
  mod_add(t, xm, xm, F);
  mod_add(t, t, xm, F);
  mod_sub(r, r, t, F);
  mod_add(r, r, b, F);
  return equal_mask(l, r) != 0;
}

// A random scalar in [1, n - 1]; false when the random source fails.
bool random_scalar(SwP256Bigval &k) {
  for (;;) {
    k.w[8] = 0;
    if (vesk_get_random_bytes(k.w, 32) != 0) return false;
    if (!is_zero_mask(k.w) && below(k.w, kN)) return true;
  }
}

uint32_t keypair(SwP256Point *pub, SwP256Bigval *priv) {
  if (!pub || !priv) return kBadArg;
  if (crypto_algorithm_permitted(SW_CLASS_ECC) != 1) return kNotPermitted;
  if (!random_scalar(*priv)) return kFail;
  scalar_mul(*pub, *priv, generator());
  return pub->infinity ? kFail : kOk;
}

// a mod n for a 256-bit a (a < 2^256 < 2n).
void reduce_n(uint32_t *r, const uint32_t *a) {
  uint32_t d[W];
  memcpy(r, a, W * 4);
  const uint32_t borrow = sub(d, a, kN);
  select(r, d, borrow - 1);
}

// a * b mod n for reduced inputs.
void mul_n(uint32_t *r, const uint32_t *a, const uint32_t *b) {
  const Mod &N = order();
  uint32_t am[W];
  to_mont(am, a, N);
  mont_mul(r, am, b, N);  // (a R)(b) / R = a b
  sw_wipe(am, sizeof am);
}

// 1 / a mod n for a reduced, non-zero a.
void inv_n(uint32_t *r, const uint32_t *a) {
  const Mod &N = order();
  uint32_t am[W];
  to_mont(am, a, N);
  mont_inv(am, am, N);
  from_mont(r, am, N);
  sw_wipe(am, sizeof am);
}

uint32_t ecdh(SwP256Point *shared, const SwP256Bigval *d, const SwP256Point *q) {
  if (!shared || !d || !q) return kBadArg;
  if (crypto_algorithm_permitted(SW_CLASS_ECC) != 1) return kNotPermitted;
  if (q->infinity || q->x.w[8] || q->y.w[8] || !below(q->x.w, kP) || !below(q->y.w, kP) || !on_curve(q->x.w, q->y.w))
    return kFail;
  scalar_mul(*shared, *d, *q);
  if (shared->infinity || !on_curve(shared->x.w, shared->y.w)) return kFail;
  return kOk;
}

uint32_t sign(const SwP256Bigval *e, const SwP256Bigval *d, SwP256Signature *sig) {
  if (!e || !d || !sig) return kBadArg;
  uint32_t en[W], dn[W], t[W];
  reduce_n(en, e->w);
  reduce_n(dn, d->w);
  for (;;) {
    SwP256Bigval k{};
    SwP256Point r{};
    const uint32_t st = keypair(&r, &k);
    if (st != kOk) {
      sw_wipe(&k, sizeof k);
      return st;
    }
    memset(sig, 0, sizeof *sig);
    reduce_n(sig->r.w, r.x.w);
    if (is_zero_mask(sig->r.w)) continue;
    mul_n(t, dn, sig->r.w);
    mod_add(t, t, en, order());
    inv_n(sig->s.w, k.w);
    mul_n(sig->s.w, t, sig->s.w);
    sw_wipe(&k, sizeof k);
    if (!is_zero_mask(sig->s.w)) break;
  }
  sw_wipe(dn, sizeof dn);
  sw_wipe(t, sizeof t);
  return kOk;
}

uint32_t verify(const SwP256Bigval *e, const SwP256Point *q, const SwP256Signature *sig) {
  if (!e || !q || !sig) return kBadArg;
  const uint32_t *r = sig->r.w, *s = sig->s.w;
  if (sig->r.w[8] || sig->s.w[8] || is_zero_mask(r) || is_zero_mask(s) || !below(r, kN) || !below(s, kN))
    return kFail;
  uint32_t w[W], en[W];
  SwP256Bigval u1{}, u2{};
  inv_n(w, s);
  reduce_n(en, e->w);
  mul_n(u1.w, en, w);
  mul_n(u2.w, r, w);
  SwP256Point p1, p2;
  scalar_mul(p1, u1, generator());
  scalar_mul(p2, u2, *q);
  if (p1.infinity && p2.infinity) return kFail;
  Jac j1{}, j2{}, sum;
  if (!p1.infinity) jac_from_affine(j1, p1);
  if (!p2.infinity) jac_from_affine(j2, p2);
  jac_add(sum, j2, j1);
  SwP256Point x;
  to_affine(x, sum);
  if (x.infinity) return kFail;
  uint32_t v[W];
  reduce_n(v, x.x.w);
  return equal_mask(v, r) ? kOk : kFail;
}

int wrap(uint32_t status) { return status == kOk ? 0 : -1; }

}  // namespace

int vesk_SW_ECC_PubPrivate_Key_generate(SwP256Point *pub, SwP256Bigval *priv) { return wrap(keypair(pub, priv)); }

int vesk_SW_ECDH_Shared_Key_Derive(SwP256Point *shared, const SwP256Bigval *priv, const SwP256Point *peer) {
  return wrap(ecdh(shared, priv, peer));
}

int vesk_SW_ECDSA_Sign(const SwP256Bigval *digest, const SwP256Bigval *priv, SwP256Signature *sig) {
  return wrap(sign(digest, priv, sig));
}

int vesk_SW_ECDSA_Verify(const SwP256Bigval *digest, const SwP256Point *pub, const SwP256Signature *sig) {
  return wrap(verify(digest, pub, sig));
}

void vesk_ECC_hash_to_bigval(SwP256Bigval *out, const uint8_t *digest, uint32_t len) {
  if (!out) return;
  memset(out, 0, sizeof *out);
  if (!digest) return;
  const uint32_t n = len < 32 ? len : 32;
  for (uint32_t i = 0; i < n; i++) out->w[(n - 1 - i) / 4] |= (uint32_t)digest[i] << (8 * ((n - 1 - i) % 4));
}

int vesk_in_curveP(const SwP256Point *p) {
  if (!p) return 0;
  if (p->infinity) return 1;
  if (p->x.w[8] || p->y.w[8]) return 0;
  uint32_t x[W], y[W];
  // Coordinates below 2^256 are taken modulo p (one subtraction at most).
  uint32_t d[W];
  memcpy(x, p->x.w, sizeof x);
  select(x, d, sub(d, p->x.w, kP) - 1);
  memcpy(y, p->y.w, sizeof y);
  select(y, d, sub(d, p->y.w, kP) - 1);
  return on_curve(x, y) ? 1 : 0;
}
