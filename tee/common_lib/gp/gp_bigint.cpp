/*
 * GP big integers (TEE_BigInt) on libcrypto's BIGNUM. A TEE_BigInt is the
 * caller's array of 32-bit words: word 0 the header (capacity in words,
 * bits 20-31; words in use, 8-19; a field kept at 2, 4-7; sign, 3; the
 * capacity mark, 1; the last operation's failure, 0), then the magnitude,
 * least significant word first. Every function reads its operands into
 * BIGNUMs, computes and writes the result back; a result longer than its
 * capacity is cut to it and the failure bit set. Fast modular
 * multiplication keeps numbers in their plain form reduced modulo n.
 */
#include <openssl/bn.h>
#include <string.h>

#include "gp_crypto_internal.h"

namespace {

// 0xFFC is 4092 words, or 130944 bits, the largest capacity TEE_BigIntInit records. The three
// flags are header bits 3, 1 and 0.
constexpr uint32_t kMaxCapacity = 0xFFC, kSign = 1u << 3, kMark = 1u << 1, kFail = 1u;
// Panic code for arithmetic with no defined answer: a modulus below 2, a zero divisor or the
// inverse of zero.
constexpr TEE_Result kPanicMath = 0xFFFF3024u;

uint32_t capacity(const TEE_BigInt *b) { return b[0] >> 20; }
// The count is clamped to the capacity, so a header with an inconsistent count can't make a reader
// run past the words the header declares.
uint32_t used(const TEE_BigInt *b) {
  const uint32_t n = (b[0] >> 8) & 0xFFF;
  return n < capacity(b) ? n : capacity(b);
}

// A scoped BIGNUM set; each read gives a fresh number.
struct Bn {
  // The context is scratch space for the calls that multiply, divide or reduce; it lives as long
  // as the set.
  BN_CTX *ctx = BN_CTX_new();
  BIGNUM *v[8] = {};
  int n = 0;
  ~Bn() {
    // The numbers are cleared as they are freed, since operands may be secret.
    for (int i = 0; i < n; i++) BN_clear_free(v[i]);
    BN_CTX_free(ctx);
  }
  BIGNUM *fresh() {
    BIGNUM *b = BN_new();
    // Eight slots cover the largest user here, the extended GCD with six; a function that needs
    // more than eight must enlarge the array or it panics.
    if (!b || n == 8) TEE_Panic(TEE_ERROR_OUT_OF_MEMORY);
    return v[n++] = b;
  }
  // A null operand reads as zero. The words are taken as little-endian bytes, which matches the
  // word order only on a little-endian CPU. Zero is never marked negative, whatever the header's
  // sign bit says.
  BIGNUM *read(const TEE_BigInt *b) {
    BIGNUM *r = fresh();
    if (!b) return r;
    if (!BN_lebin2bn(reinterpret_cast<const unsigned char *>(b + 1), (int)(used(b) * 4), r))
      TEE_Panic(TEE_ERROR_OUT_OF_MEMORY);
    BN_set_negative(r, (b[0] & kSign) && !BN_is_zero(r));
    return r;
  }
};

// Stores a result in a number that is already initialised, as the capacity comes from its own
// header. A null destination is skipped, which lets TEE_BigIntDiv and the extended GCD have
// optional outputs. Callers read their operands into BIGNUMs first, so the destination may also be
// an operand.
void write(TEE_BigInt *d, const BIGNUM *v) {
  if (!d) return;
  const uint32_t cap = capacity(d);
  const uint32_t need = ((uint32_t)BN_num_bytes(v) + 3) / 4;
  // Capacity, mark and the constant field survive; the length, sign and failure bit of the
  // previous value are dropped, so the failure bit tells only of the latest operation.
  uint32_t h = d[0] & ~(0xFFFu << 8 | kSign | kFail);
  if (need > cap) h |= kFail;
  // The low capacity words; the rest of a longer result is cut.
  BIGNUM *low = BN_dup(v);
  // BN_mask_bits fails on a number already shorter than the mask, so it is called only when there
  // is something to cut.
  if (!low || (need > cap && !BN_mask_bits(low, (int)(cap * 32)))) TEE_Panic(TEE_ERROR_OUT_OF_MEMORY);
  BN_set_negative(low, 0);
  // Padding to the full capacity also zeroes words left over from a longer earlier value.
  BN_bn2lebinpad(low, reinterpret_cast<unsigned char *>(d + 1), (int)(cap * 4));
  // The length is counted again after the cut, because the low words may be zero: 2^32 written to
  // a capacity of one word needs two, so it leaves magnitude 0, length 0, no sign and the failure
  // bit.
  const uint32_t len = ((uint32_t)BN_num_bytes(low) + 3) / 4;
  BN_clear_free(low);
  h |= len << 8;
  if (BN_is_negative(v) && len) h |= kSign;
  d[0] = h;
}

// Negative numbers, 0 and 1 all count as below two; 2 is the first value with two bits.
bool below_two(const BIGNUM *n) { return BN_is_negative(n) || BN_num_bits(n) < 2; }

void check_modulus(const BIGNUM *n) {
  if (below_two(n)) TEE_Panic(kPanicMath);
}

}  // namespace

extern "C" {

// A 2048-bit modulus takes 64 words, so its context takes 64 * 3 + 25 = 217.
uint32_t TEE_BigIntFMMContextSizeInU32(uint32_t modulusSizeInBits) { return (modulusSizeInBits + 31) / 32 * 3 + 25; }
// The two extra words match the two that TEE_BigIntInit takes off: 2048 bits give 66 words, which
// initialise to a capacity of 64.
uint32_t TEE_BigIntFMMSizeInU32(uint32_t modulusSizeInBits) { return (modulusSizeInBits + 31) / 32 + 2; }

// The capacity is two less than the array length although the header takes one word, so one word
// stays spare. A length of 34 gives capacity 32 and zeroes the 33 words after the header. Lengths
// below 2 are ignored, since the subtraction would wrap.
void TEE_BigIntInit(TEE_BigInt *bigInt, uint32_t len) {
  if (!bigInt || len < 2) return;
  // An array too long for the header field is used up to the limit and marked; words beyond the
  // first 4094 are left untouched.
  if (len - 2 > kMaxCapacity) {
    bigInt[0] = kMaxCapacity << 20 | 0x20 | kMark;
    memset(bigInt + 1, 0, (kMaxCapacity + 1) * 4);
    return;
  }
  bigInt[0] = (len - 2) << 20 | 0x20;
  memset(bigInt + 1, 0, (len - 1) * 4);
}

void TEE_BigIntInitFMM(TEE_BigIntFMM *bigIntFMM, uint32_t len) { TEE_BigIntInit(bigIntFMM, len); }

TEE_Result TEE_BigIntConvertFromOctetString(TEE_BigInt *dest, const uint8_t *buffer, uint32_t bufferLen, int32_t sign) {
  // The limit is on the buffer's length, leading zero bytes included, so the write below never has
  // to cut the value.
  if (!dest || (!buffer && bufferLen) || bufferLen > capacity(dest) * 4) return TEE_ERROR_OVERFLOW;
  Bn b;
  BIGNUM *v = b.fresh();
  if (bufferLen && !BN_bin2bn(buffer, (int)bufferLen, v)) TEE_Panic(TEE_ERROR_OUT_OF_MEMORY);
  BN_set_negative(v, sign < 0);
  write(dest, v);
  return TEE_SUCCESS;
}

// The output is the magnitude, big-endian and right-aligned over the whole buffer: 0x1234 in 8
// bytes becomes six zero bytes, then 12 34. The buffer must hold the number's full capacity, not
// just the bytes in use.
TEE_Result TEE_BigIntConvertToOctetString(uint8_t *buffer, uint32_t *bufferLen, const TEE_BigInt *bigInt) {
  if (!buffer || !bufferLen || !bigInt || *bufferLen < capacity(bigInt) * 4) return TEE_ERROR_SHORT_BUFFER;
  Bn b;
  BIGNUM *v = b.read(bigInt);
  BN_set_negative(v, 0);
  memset(buffer, 0, *bufferLen);
  return BN_bn2binpad(v, buffer, (int)*bufferLen) < 0 ? TEE_ERROR_SHORT_BUFFER : TEE_SUCCESS;
}

void TEE_BigIntConvertFromS32(TEE_BigInt *dest, int32_t shortVal) {
  if (!dest || capacity(dest) < 1) return;
  Bn b;
  BIGNUM *v = b.fresh();
  // Negating in unsigned arithmetic avoids overflow for the smallest value: -2147483648 gives the
  // magnitude 0x80000000.
  BN_set_word(v, shortVal < 0 ? 0u - (uint32_t)shortVal : (uint32_t)shortVal);
  BN_set_negative(v, shortVal < 0);
  write(dest, v);
}

TEE_Result TEE_BigIntConvertToS32(int32_t *dest, const TEE_BigInt *src) {
  if (!dest || !src || used(src) > 1) return TEE_ERROR_OVERFLOW;
  const uint32_t m = used(src) ? src[1] : 0;
  const bool neg = (src[0] & kSign) != 0;
  // The negative range reaches one further than the positive one: magnitude 0x80000000 converts
  // with a minus sign and overflows without one.
  if ((!neg && m > 0x7FFFFFFFu) || (neg && m > 0x80000000u)) return TEE_ERROR_OVERFLOW;
  *dest = neg ? (int32_t)(0u - m) : (int32_t)m;
  return TEE_SUCCESS;
}

// The order is signed, with a result of -1, 0 or 1. A null operand gives 0, the same as equality.
int32_t TEE_BigIntCmp(const TEE_BigInt *op1, const TEE_BigInt *op2) {
  if (!op1 || !op2) return 0;
  Bn b;
  return BN_cmp(b.read(op1), b.read(op2));
}

int32_t TEE_BigIntCmpS32(const TEE_BigInt *op, int32_t shortVal) {
  if (!op) return 0;
  Bn b;
  BIGNUM *s = b.fresh();
  BN_set_word(s, shortVal < 0 ? 0u - (uint32_t)shortVal : (uint32_t)shortVal);
  BN_set_negative(s, shortVal < 0);
  return BN_cmp(b.read(op), s);
}

// Shifting the magnitude rounds toward zero: -5 shifted by one is -2, not the -3 of an arithmetic
// shift. A shift to zero loses its sign.
void TEE_BigIntShiftRight(TEE_BigInt *dest, const TEE_BigInt *op, size_t bits) {
  if (!dest || !op) return;
  Bn b;
  BIGNUM *r = b.fresh(), *a = b.read(op);
  const bool neg = BN_is_negative(a);
  BN_set_negative(a, 0);  // the magnitude shifts; the sign stays
  // BN_rshift takes an int; the clamped count is still far above the bits a number can have, so
  // the result is zero as it should be.
  if (!BN_rshift(r, a, bits > 0x7FFFFFFF ? 0x7FFFFFFF : (int)bits)) TEE_Panic(TEE_ERROR_OUT_OF_MEMORY);
  BN_set_negative(r, neg);
  write(dest, r);
}

// Reads the magnitude directly, ignoring the sign: bit 37 is bit 5 of the second magnitude word.
// Positions past the words in use read as 0.
bool TEE_BigIntGetBit(const TEE_BigInt *src, uint32_t bitIndex) {
  if (!src || bitIndex >= used(src) * 32) return false;
  return (src[1 + bitIndex / 32] >> (bitIndex % 32)) & 1;
}

uint32_t TEE_BigIntGetBitCount(const TEE_BigInt *src) {
  if (!src) return 0;
  Bn b;
  return (uint32_t)BN_num_bits(b.read(src));
}

// Defines one function per operation. The call argument is an expression over the locals r, x, y
// and b of the body, so renaming those breaks the uses below. A product that doesn't fit the
// destination is cut by write.
#define FARROW_BN_BINARY(name, call)                                                       \
  void name(TEE_BigInt *dest, const TEE_BigInt *op1, const TEE_BigInt *op2) {             \
    if (!dest || !op1 || !op2) return;                                                    \
    Bn b;                                                                                 \
    BIGNUM *r = b.fresh(), *x = b.read(op1), *y = b.read(op2);                            \
    if (!(call)) TEE_Panic(TEE_ERROR_OUT_OF_MEMORY);                                      \
    write(dest, r);                                                                       \
  }
FARROW_BN_BINARY(TEE_BigIntAdd, BN_add(r, x, y))
FARROW_BN_BINARY(TEE_BigIntSub, BN_sub(r, x, y))
FARROW_BN_BINARY(TEE_BigIntMul, BN_mul(r, x, y, b.ctx))
#undef FARROW_BN_BINARY

void TEE_BigIntNeg(TEE_BigInt *dest, const TEE_BigInt *op) {
  if (!dest || !op) return;
  Bn b;
  BIGNUM *a = b.read(op);
  BN_set_negative(a, !BN_is_negative(a) && !BN_is_zero(a));
  write(dest, a);
}

void TEE_BigIntSquare(TEE_BigInt *dest, const TEE_BigInt *op) {
  if (!dest || !op) return;
  Bn b;
  BIGNUM *r = b.fresh(), *a = b.read(op);
  if (!BN_sqr(r, a, b.ctx)) TEE_Panic(TEE_ERROR_OUT_OF_MEMORY);
  write(dest, r);
}

// Either output may be null, but not both. For -7 / 2 the quotient is -3 and the remainder -1.
void TEE_BigIntDiv(TEE_BigInt *dest_q, TEE_BigInt *dest_r, const TEE_BigInt *op1, const TEE_BigInt *op2) {
  if (!dest_q && !dest_r) {
    vesk_log(VESK_LOG_FATAL, "[%s] dest_q AND dest_r are NULL", __func__);
    TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  }
  if (!op1 || !op2) return;
  Bn b;
  BIGNUM *q = b.fresh(), *r = b.fresh(), *x = b.read(op1), *y = b.read(op2);
  // Tested ahead of BN_div, whose failure is reported as lack of memory.
  if (BN_is_zero(y)) TEE_Panic(kPanicMath);
  // Truncating division: the quotient rounds toward zero, the remainder
  // has the dividend's sign.
  if (!BN_div(q, r, x, y, b.ctx)) TEE_Panic(TEE_ERROR_OUT_OF_MEMORY);
  write(dest_q, q);
  write(dest_r, r);
}

// The result lies in 0 to n - 1 even for a negative operand: -7 mod 5 is 3, where TEE_BigIntDiv
// leaves the remainder -2.
void TEE_BigIntMod(TEE_BigInt *dest, const TEE_BigInt *op, const TEE_BigInt *n) {
  if (!dest || !op || !n) return;
  Bn b;
  BIGNUM *r = b.fresh(), *a = b.read(op), *m = b.read(n);
  check_modulus(m);
  if (!BN_nnmod(r, a, m, b.ctx)) TEE_Panic(TEE_ERROR_OUT_OF_MEMORY);
  write(dest, r);
}

// As with the binary operations, the call uses the body's locals, here with m for the modulus.
// Operands need not be reduced beforehand, and results are never negative: 3 - 5 mod 7 is 5.
#define FARROW_BN_MODULAR(name, call)                                                                   \
  void name(TEE_BigInt *dest, const TEE_BigInt *op1, const TEE_BigInt *op2, const TEE_BigInt *n) {     \
    if (!dest || !op1 || !op2 || !n) return;                                                           \
    Bn b;                                                                                              \
    BIGNUM *r = b.fresh(), *x = b.read(op1), *y = b.read(op2), *m = b.read(n);                         \
    check_modulus(m);                                                                                  \
    if (!(call)) TEE_Panic(TEE_ERROR_OUT_OF_MEMORY);                                                   \
    write(dest, r);                                                                                    \
  }
FARROW_BN_MODULAR(TEE_BigIntAddMod, BN_mod_add(r, x, y, m, b.ctx))
FARROW_BN_MODULAR(TEE_BigIntSubMod, BN_mod_sub(r, x, y, m, b.ctx))
FARROW_BN_MODULAR(TEE_BigIntMulMod, BN_mod_mul(r, x, y, m, b.ctx))
#undef FARROW_BN_MODULAR

void TEE_BigIntSquareMod(TEE_BigInt *dest, const TEE_BigInt *op, const TEE_BigInt *n) {
  if (!dest || !op || !n) return;
  Bn b;
  BIGNUM *r = b.fresh(), *a = b.read(op), *m = b.read(n);
  check_modulus(m);
  if (!BN_mod_sqr(r, a, m, b.ctx)) TEE_Panic(TEE_ERROR_OUT_OF_MEMORY);
  write(dest, r);
}

void TEE_BigIntInvMod(TEE_BigInt *dest, const TEE_BigInt *op, const TEE_BigInt *n) {
  if (!dest || !op || !n) return;
  Bn b;
  BIGNUM *r = b.fresh(), *a = b.read(op), *m = b.read(n);
  check_modulus(m);
  // Only a literal zero panics. A nonzero operand that shares a factor with n, such as 6 with 9,
  // goes through the no-inverse path below.
  if (BN_is_zero(a)) TEE_Panic(kPanicMath);
  if (!BN_mod_inverse(r, a, m, b.ctx)) {  // no inverse: 0 and the failure bit
    BN_zero(r);
    write(dest, r);
    // Set after the write, which clears the failure bit.
    dest[0] |= kFail;
    return;
  }
  write(dest, r);
}

bool TEE_BigIntRelativePrime(const TEE_BigInt *op1, const TEE_BigInt *op2) {
  if (!op1 || !op2) return false;
  Bn b;
  BIGNUM *g = b.fresh();
  if (!BN_gcd(g, b.read(op1), b.read(op2), b.ctx)) TEE_Panic(TEE_ERROR_OUT_OF_MEMORY);
  // Two zeros have gcd 0 and so aren't relatively prime.
  return BN_is_one(g);
}

// For (6, 4) the quotients are 1 and 2, ending with gcd 2, u = 1 and v = -1, and 6 - 4 = 2. With
// op2 zero the loop doesn't run and the gcd is the magnitude of op1. The outputs u and v may be
// null.
void TEE_BigIntComputeExtendedGcd(TEE_BigInt *gcd, TEE_BigInt *u, TEE_BigInt *v, const TEE_BigInt *op1,
                                  const TEE_BigInt *op2) {
  if (!gcd || !op1 || !op2) return;
  // Euclid on (op1, op2) keeping u*op1 + v*op2 = r for both remainders.
  Bn b;
  BIGNUM *r0 = b.read(op1), *r1 = b.read(op2), *s0 = b.fresh(), *s1 = b.fresh(), *t0 = b.fresh(), *t1 = b.fresh();
  BN_CTX_start(b.ctx);
  BIGNUM *q = BN_CTX_get(b.ctx), *tmp = BN_CTX_get(b.ctx), *rem = BN_CTX_get(b.ctx);
  // Once BN_CTX_get fails, later calls fail too, so testing the last of the three covers them all.
  if (!rem) TEE_Panic(TEE_ERROR_OUT_OF_MEMORY);
  BN_one(s0), BN_zero(s1), BN_zero(t0), BN_one(t1);
  while (!BN_is_zero(r1)) {
    // The remainder goes to its own number because the old divisor must still move into r0. Its
    // magnitude shrinks each round, so the loop ends for negative operands too.
    bool ok = BN_div(q, rem, r0, r1, b.ctx) && BN_copy(r0, r1) && BN_copy(r1, rem);
    ok = ok && BN_mul(tmp, q, s1, b.ctx) && BN_sub(tmp, s0, tmp) && BN_copy(s0, s1) && BN_copy(s1, tmp);
    ok = ok && BN_mul(tmp, q, t1, b.ctx) && BN_sub(tmp, t0, tmp) && BN_copy(t0, t1) && BN_copy(t1, tmp);
    if (!ok) TEE_Panic(TEE_ERROR_OUT_OF_MEMORY);
  }
  if (BN_is_negative(r0)) {  // the gcd is positive
    BN_set_negative(r0, 0);
    // Flipping both coefficients along with the gcd keeps u*op1 + v*op2 equal to it.
    BN_set_negative(s0, !BN_is_negative(s0));
    BN_set_negative(t0, !BN_is_negative(t0));
  }
  BN_CTX_end(b.ctx);
  write(gcd, r0);
  write(u, s0);
  write(v, t0);
}

// The confidence argument is ignored; BN_check_prime picks its own number of rounds. The result is
// 1 for a probable prime and 0 for a composite.
int32_t TEE_BigIntIsProbablePrime(const TEE_BigInt *op, uint32_t) {
  if (!op) return 0;
  Bn b;
  const int r = BN_check_prime(b.read(op), b.ctx, nullptr);
  if (r < 0) TEE_Panic(TEE_ERROR_OUT_OF_MEMORY);
  return r;
}

void TEE_BigIntInitFMMContext(TEE_BigIntFMMContext *context, uint32_t len, const TEE_BigInt *modulus) {
  // The size is judged by the modulus's capacity, not by its current value; a context that is too
  // short is left untouched.
  if (!context || !modulus || len < TEE_BigIntFMMContextSizeInU32(capacity(modulus) * 32)) return;
  // Fast modular multiplication works on plain residues: the context only
  // records the modulus's length.
  memset(context, 0, len * 4);
  context[0] = capacity(modulus);
}

void TEE_BigIntConvertToFMM(TEE_BigIntFMM *dest, const TEE_BigInt *src, const TEE_BigInt *n,
                            const TEE_BigIntFMMContext *) {
  TEE_BigIntMod(dest, src, n);
}

// A reduced value comes back unchanged, since there is no special form to undo.
void TEE_BigIntConvertFromFMM(TEE_BigInt *dest, const TEE_BigIntFMM *src, const TEE_BigInt *n,
                              const TEE_BigIntFMMContext *) {
  TEE_BigIntMod(dest, src, n);
}

// With plain residues no correction factor is needed: for n = 7, 3 and 5 give 15 mod 7 = 1.
void TEE_BigIntComputeFMM(TEE_BigIntFMM *dest, const TEE_BigIntFMM *op1, const TEE_BigIntFMM *op2,
                          const TEE_BigInt *n, const TEE_BigIntFMMContext *) {
  TEE_BigIntMulMod(dest, op1, op2, n);
}

}  // extern "C"
