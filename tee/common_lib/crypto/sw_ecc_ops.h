/*
 * Point arithmetic and arithmetic modulo the order on a set-up generic
 * curve context, for the engine's SM2 back end. Points coming in are
 * validated (below p, on the curve, finite); a null point is the
 * generator. Results: 0, or -1 for a bad context, a refused point or a
 * failed random source. A product at infinity is returned flagged.
 */
#ifndef FARROW_SW_ECC_OPS_H
#define FARROW_SW_ECC_OPS_H

#include "sw_internal.h"

/* k * P for a secret k below n (constant-time, blinded). */
FARROW_HIDDEN int ecc_point_mul(const SwEccContext *ctx, const SwEccBigval *k, const SwEccAffinePoint *p,
                                SwEccAffinePoint *out);
/* u1 * P1 + u2 * P2 for public scalars below n. */
FARROW_HIDDEN int sw_ecc_point_mul_add(const SwEccContext *ctx, const SwEccBigval *u1, const SwEccAffinePoint *p1,
                                       const SwEccBigval *u2, const SwEccAffinePoint *p2, SwEccAffinePoint *out);

/* Modulo n, inputs below n except for the reduction. */
#define SW_ECC_N_ADD 0u
#define SW_ECC_N_SUB 1u
#define SW_ECC_N_MUL 2u
#define SW_ECC_N_INV 3u    /* a^(n-2): n is prime */
#define SW_ECC_N_REDUCE 4u /* a of any size below 2^576 */
FARROW_HIDDEN int sw_ecc_mod_n(const SwEccContext *ctx, uint32_t op, const SwEccBigval *a, const SwEccBigval *b,
                               SwEccBigval *out);
/* A row of the built-in curve table (0 P-224, 1 P-256, 2 P-384, 3 P-521, 4
 * brainpoolP256r1), or null. */
typedef struct SwEccBuiltinCurve {
  const char *p, *a, *b, *gx, *gy, *n;
  uint32_t len; /* coordinate bytes */
} SwEccBuiltinCurve;
FARROW_HIDDEN const SwEccBuiltinCurve *sw_ecc_builtin_curve(uint32_t row);

/* A heap context for curve selector 1 (P-384) or 2 (P-521), and its release. */
FARROW_HIDDEN uint32_t ecc_builtin_ctx_create(SwEccContext **out, uint32_t selector);
FARROW_HIDDEN uint32_t ecc_builtin_ctx_destroy(SwEccContext **ctx);

/* Bit lengths of p (which 0) and n (which 1); 0 for a bad context. */
FARROW_HIDDEN uint32_t sw_ecc_bits(const SwEccContext *ctx, uint32_t which);

#endif
