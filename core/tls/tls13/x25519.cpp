// X25519 (RFC 7748): the Montgomery ladder over GF(2^255 - 19), u-coordinates
// only, for a 32-bit processor without a big-number library.
//
// A field element is ten signed limbs in radix 2^25.5: even limbs carry 26
// bits, odd limbs 25 once carried. Add and subtract do not carry; their
// results only feed a multiply or square (or one further add/subtract),
// whose 64-bit accumulators have room for that. Multiply, square and
// multiply-by-constant carry back to |h_i| of about 2^25/2^26, which bounds
// the next multiply's inputs.
//
// Nothing here depends on the secret scalar or the point: the ladder swaps
// by mask, the carries run in the same order for every input, the limb
// loops have constant bounds (the compiler unrolls them). Every temporary
// is on the stack.
#include "tls13.h"

#include <cstdint>
#include <cstring>

namespace {

using i64 = int64_t;

struct field_elem25519 {
  int32_t h[10];
};

constexpr int kWidth[10] = {26, 25, 26, 25, 26, 25, 26, 25, 26, 25};

uint64_t load3(const uint8_t *s) {
  return uint64_t(s[0]) | uint64_t(s[1]) << 8 | uint64_t(s[2]) << 16;
}
uint64_t load4(const uint8_t *s) { return load3(s) | uint64_t(s[3]) << 24; }

void fe_zero(field_elem25519 &f) { f = {}; }
void fe_one(field_elem25519 &f) {
  f = {};
  f.h[0] = 1;
}

field_elem25519 fe_add(const field_elem25519 &f, const field_elem25519 &g) {
  field_elem25519 r;
  for (int i = 0; i < 10; ++i) r.h[i] = f.h[i] + g.h[i];
  return r;
}
field_elem25519 fe_sub(const field_elem25519 &f, const field_elem25519 &g) {
  field_elem25519 r;
  for (int i = 0; i < 10; ++i) r.h[i] = f.h[i] - g.h[i];
  return r;
}

void fe_cswap(field_elem25519 &f, field_elem25519 &g, uint32_t b) {
  const int32_t mask = -int32_t(b);
  for (int i = 0; i < 10; ++i) {
    const int32_t t = mask & (f.h[i] ^ g.h[i]);
    f.h[i] ^= t;
    g.h[i] ^= t;
  }
}

// Rounding carry of one limb into the next; the carry out of h9 re-enters
// h0 times 19 (2^255 = 19 mod p).
inline void carry_at(i64 h[10], int i) {
  const int w = kWidth[i];
  const i64 c = (h[i] + (i64(1) << (w - 1))) >> w;
  h[i] -= c * (i64(1) << w);
  if (i == 9)
    h[0] += c * 19;
  else
    h[i + 1] += c;
}

// The same order for every input: two interleaved chains, then h9 -> h0.
field_elem25519 fe_carry(i64 h[10]) {
  static constexpr int kOrder[] = {0, 4, 1, 5, 2, 6, 3, 7, 4, 8, 9, 0};
  for (int i : kOrder) carry_at(h, i);
  field_elem25519 r;
  for (int i = 0; i < 10; ++i) r.h[i] = int32_t(h[i]);
  return r;
}

// Schoolbook product into 64-bit accumulators: terms that wrap past 2^255
// re-enter times 19 (2^255 = 19 mod p), and a product of two odd limbs is
// doubled (each sits half a bit low). A square merges the symmetric pairs.
template <bool kSquare>
field_elem25519 fe_product(const field_elem25519 &f, const field_elem25519 &g) {
  i64 h[10] = {};
  for (int i = 0; i < 10; ++i) {
    for (int j = kSquare ? i : 0; j < 10; ++j) {
      i64 p = i64(f.h[i]) * g.h[j];
      if (kSquare && i != j) p *= 2;
      if ((i & 1) && (j & 1)) p *= 2;
      const int k = i + j;
      if (k >= 10)
        h[k - 10] += p * 19;
      else
        h[k] += p;
    }
  }
  return fe_carry(h);
}

field_elem25519 fe_mul(const field_elem25519 &f, const field_elem25519 &g) {
  return fe_product<false>(f, g);
}
field_elem25519 fe_sq(const field_elem25519 &f) { return fe_product<true>(f, f); }

field_elem25519 fe_mul121666(const field_elem25519 &f) {
  i64 h[10];
  for (int i = 0; i < 10; ++i) h[i] = i64(f.h[i]) * 121666;
  return fe_carry(h);
}

field_elem25519 fe_sqn(field_elem25519 f, int n) {
  for (int i = 0; i < n; ++i) f = fe_sq(f);
  return f;
}

// z^(p-2) by the fixed chain; the inverse of 0 comes out as 0.
field_elem25519 fe_invert(const field_elem25519 &z) {
  const field_elem25519 z2 = fe_sq(z);
  const field_elem25519 z9 = fe_mul(fe_sqn(z2, 2), z);
  const field_elem25519 z11 = fe_mul(z9, z2);
  const field_elem25519 z5_0 = fe_mul(fe_sq(z11), z9);           // 2^5 - 1
  const field_elem25519 z10_0 = fe_mul(fe_sqn(z5_0, 5), z5_0);    // 2^10 - 1
  const field_elem25519 z20_0 = fe_mul(fe_sqn(z10_0, 10), z10_0); // 2^20 - 1
  const field_elem25519 z40_0 = fe_mul(fe_sqn(z20_0, 20), z20_0); // 2^40 - 1
  const field_elem25519 z50_0 = fe_mul(fe_sqn(z40_0, 10), z10_0); // 2^50 - 1
  const field_elem25519 z100_0 = fe_mul(fe_sqn(z50_0, 50), z50_0);
  const field_elem25519 z200_0 = fe_mul(fe_sqn(z100_0, 100), z100_0);
  const field_elem25519 z250_0 = fe_mul(fe_sqn(z200_0, 50), z50_0);
  return fe_mul(fe_sqn(z250_0, 5), z11);  // 2^255 - 21
}

// Bit 255 is ignored; values from p up to 2^255 - 1 are kept as they are
// and reduced by the arithmetic.
field_elem25519 fe_frombytes(const uint8_t s[32]) {
  i64 h[10] = {
      i64(load4(s)),
      i64(load3(s + 4) << 6),
      i64(load3(s + 7) << 5),
      i64(load3(s + 10) << 3),
      i64(load3(s + 13) << 2),
      i64(load4(s + 16)),
      i64(load3(s + 20) << 7),
      i64(load3(s + 23) << 5),
      i64(load3(s + 26) << 4),
      i64((load3(s + 29) & 0x7FFFFF) << 2),
  };
  static constexpr int kOrder[] = {9, 1, 3, 5, 7, 0, 2, 4, 6, 8};
  for (int i : kOrder) carry_at(h, i);
  field_elem25519 r;
  for (int i = 0; i < 10; ++i) r.h[i] = int32_t(h[i]);
  return r;
}

// The canonical representative in [0, p), little-endian.
void fe_tobytes(uint8_t s[32], const field_elem25519 &f) {
  int32_t h[10];
  std::memcpy(h, f.h, sizeof h);
  // q = 1 exactly when the value is at least p.
  int32_t q = (19 * h[9] + (int32_t(1) << 24)) >> 25;
  for (int i = 0; i < 10; ++i) q = (h[i] + q) >> kWidth[i];
  h[0] += 19 * q;
  for (int i = 0; i < 10; ++i) {
    const int32_t c = h[i] >> kWidth[i];
    h[i] -= c * (int32_t(1) << kWidth[i]);
    if (i < 9) h[i + 1] += c;  // the carry out of h9 is 2^255: dropped
  }
  // Pack the 255 bits: limb i starts at bit offset o_i.
  std::memset(s, 0, 32);
  int bit = 0;
  for (int i = 0; i < 10; ++i) {
    uint64_t v = uint32_t(h[i]);
    for (int b = 0; b < kWidth[i]; ++b, ++bit)
      s[bit >> 3] |= uint8_t(((v >> b) & 1u) << (bit & 7));
  }
}

}  // namespace

extern "C" int x25519_mul(uint8_t out[32], const uint8_t scalar[32], const uint8_t point[32]) {
  uint8_t e[32];
  std::memcpy(e, scalar, 32);
  e[0] &= 248;
  e[31] &= 127;
  e[31] |= 64;

  const field_elem25519 x1 = fe_frombytes(point);
  field_elem25519 x2, z2, x3 = x1, z3;
  fe_one(x2);
  fe_zero(z2);
  fe_one(z3);
  uint32_t swap = 0;
  for (int t = 254; t >= 0; --t) {
    const uint32_t k = (e[t >> 3] >> (t & 7)) & 1u;
    swap ^= k;
    fe_cswap(x2, x3, swap);
    fe_cswap(z2, z3, swap);
    swap = k;
    const field_elem25519 D = fe_sub(x3, z3), B = fe_sub(x2, z2);
    const field_elem25519 A = fe_add(x2, z2), C = fe_add(x3, z3);
    const field_elem25519 DA = fe_mul(D, A), CB = fe_mul(C, B);
    const field_elem25519 BB = fe_sq(B), AA = fe_sq(A);
    x3 = fe_sq(fe_add(DA, CB));
    z3 = fe_mul(x1, fe_sq(fe_sub(DA, CB)));
    x2 = fe_mul(AA, BB);
    const field_elem25519 E = fe_sub(AA, BB);
    z2 = fe_mul(E, fe_add(BB, fe_mul121666(E)));
  }
  fe_cswap(x2, x3, swap);
  fe_cswap(z2, z3, swap);
  fe_tobytes(out, fe_mul(x2, fe_invert(z2)));
  tls13_wipe(e, sizeof e);
  return 0;
}

extern "C" void x25519_mul_base(uint8_t out[32], const uint8_t scalar[32]) {
  static constexpr uint8_t kBase[32] = {9};
  x25519_mul(out, scalar, kBase);
}
