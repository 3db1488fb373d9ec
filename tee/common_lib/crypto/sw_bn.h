/*
 * Inside Farrow's big numbers: digit-vector arithmetic that the RSA code
 * shares with the exported records (farrow_rsa.h).
 *
 * Digit vectors are 32-bit digits, least significant first, with an
 * explicit count; none of these routines allocates or keeps state, and
 * none reads or writes past the counts it is given. kBnWork digits bound
 * every intermediate value (a 132-digit working modulus squared, plus a
 * carry digit).
 */
#ifndef FARROW_SW_BN_H
#define FARROW_SW_BN_H

#include <stdint.h>

#include "farrow_rsa.h"
#include "sw_internal.h"

namespace bn {

constexpr int kMaxDigits = (int)BIGINT_MAX_DIGITS;
constexpr int kBnWork = 2 * 141 + 2;

int clamp(const uint32_t *d, int n);
int cmp(const uint32_t *a, int na, const uint32_t *b, int nb);
// r = a + b over max(na, nb) digits; returns the carry. r may alias a or b.
uint32_t add(uint32_t *r, const uint32_t *a, int na, const uint32_t *b, int nb);
// r = a - b over na digits (na >= nb); returns the borrow. r may alias a or b.
uint32_t sub(uint32_t *r, const uint32_t *a, int na, const uint32_t *b, int nb);
// r = a * b over na + nb digits; r must not alias a or b.
void mul(uint32_t *r, const uint32_t *a, int na, const uint32_t *b, int nb);
// Long division: q gets na - nb + 1 digits, r gets nb digits (either may be
// null). -1 for a zero divisor, else 0. na, nb <= kBnWork.
int divmod(uint32_t *q, uint32_t *r, const uint32_t *a, int na, const uint32_t *b, int nb);
// Exact bit length of a clamped vector.
uint32_t bit_length(const uint32_t *d, int n);

// c^e mod m for an odd m of L >= 1 digits, c < m (L digits). 0, or -1 when m
// is even or zero.
int modexp(uint32_t *out, const uint32_t *c, const uint32_t *e, int ne, const uint32_t *m, int L);
// c^d mod n for a private exponent, with the base blinded by a random
// multiple of n and the modulus widened by a random odd factor, on a
// ladder with one product and one square per exponent bit. c has nc <= L + 1
// digits; out gets L digits. 0, or -1 (random source, memory, even n).
int private_exp(uint32_t *out, const uint32_t *c, int nc, const uint32_t *d, int nd, const uint32_t *n, int L);

}  // namespace bn

#endif
