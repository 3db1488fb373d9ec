// The built-in curve table: NIST P-224, P-256, P-384, P-521 (FIPS 186-4)
// and brainpoolP256r1 (RFC 5639), as hexadecimal text in the order p, a, b,
// Gx, Gy, n, with the coordinate length in bytes. All have cofactor 1.
#include "sw_ecc_ops.h"

namespace {

// Holds the fixed curve parameters and hands them out in two ways: as a pointer to a table row, or
// as a heap context initialised from one. Row lookup returns static storage that callers must not
// free, while a context from the create function belongs to the caller until it is passed to the
// destroy function. Both paths depend on row order, so inserting or moving a row changes which
// curve a given number selects.
const SwEccBuiltinCurve kCurves[] = {
    {"ffffffffffffffffffffffffffffffff000000000000000000000001",
     "fffffffffffffffffffffffffffffffefffffffffffffffffffffffe",
     "b4050a850c04b3abf54132565044b0b7d7bfd8ba270b39432355ffb4",
     "b70e0cbd6bb4bf7f321390b94a03c1d356c21122343280d6115c1d21",
     "bd376388b5f723fb4c22dfe6cd4375a05a07476444d5819985007e34",
     "ffffffffffffffffffffffffffff16a2e0b8f03e13dd29455c5c2a3d", 28},
    {"ffffffff00000001000000000000000000000000ffffffffffffffffffffffff",
     "ffffffff00000001000000000000000000000000fffffffffffffffffffffffc",
     "5ac635d8aa3a93e7b3ebbd55769886bc651d06b0cc53b0f63bce3c3e27d2604b",
     "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296",
     "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5",
     "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551", 32},
    {"fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffeffffffff0000000000000000ffffffff",
     "fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffeffffffff0000000000000000fffffffc",
     "b3312fa7e23ee7e4988e056be3f82d19181d9c6efe8141120314088f5013875ac656398d8a2ed19d2a85c8edd3ec2aef",
     "aa87ca22be8b05378eb1c71ef320ad746e1d3b628ba79b9859f741e082542a385502f25dbf55296c3a545e3872760ab7",
     "3617de4a96262c6f5d9e98bf9292dc29f8f41dbd289a147ce9da3113b5f0b8c00a60b1ce1d7e819d7a431d7c90ea0e5f",
     "ffffffffffffffffffffffffffffffffffffffffffffffffc7634d81f4372ddf581a0db248b0a77aecec196accc52973", 48},
    {"01ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
     "ffffffffffffffffffffff",
     "01ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
     "fffffffffffffffffffffc",
     "0051953eb9618e1c9a1f929a21a0b68540eea2da725b99b315f3b8b489918ef109e156193951ec7e937b1652c0bd3bb1bf073573df883d"
     "2c34f1ef451fd46b503f00",
     "00c6858e06b70404e9cd9e3ecb662395b4429c648139053fb521f828af606b4d3dbaa14b5e77efe75928fe1dc127a2ffa8de3348b3c185"
     "6a429bf97e7e31c2e5bd66",
     "011839296a789a3bc0045c8a5fb42c7d1bd998f54449579b446817afbd17273e662c97ee72995ef42640c550b9013fad0761353c7086a2"
     "72c24088be94769fd16650",
     "01fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffa51868783bf2f966b7fcc0148f709a5d03bb5c9b889"
     "9c47aebb6fb71e91386409",
     66},
    {"a9fb57dba1eea9bc3e660a909d838d726e3bf623d52620282013481d1f6e5377",
     "7d5a0975fc2c3057eef67530417affe7fb8055c126dc5c6ce94a4b44f330b5d9",
     "26dc5c6ce94a4b44f330b5d9bbd77cbf958416295cf7e1ce6bccdc18ff8c07b6",
     "8bd2aeb9cb7e57cb2c4b482ffc81b7afb9de27e1e3bd23c23a4453bd9ace3262",
     "547ef835c3dac4fd97f8461a14611dc9c27745132ded8e545c1d54c72f046997",
     "a9fb57dba1eea9bc3e660a909d838d718c397aa3b561a6f7901e0e82974856a7", 32},
};

}  // namespace

// Rows count from 0, so 0 is P-224 and 4 is brainpoolP256r1. Row 5 and above give nullptr, which
// lets a caller walk the table without knowing its size.
const SwEccBuiltinCurve *sw_ecc_builtin_curve(uint32_t row) {
  return row < sizeof kCurves / sizeof kCurves[0] ? &kCurves[row] : nullptr;
}

// A heap context for one of the self-tests' curves: selector 1 P-384, 2
// P-521. 0, 2 when ECC is not permitted, 0x10 for a bad argument, 0xF
// without memory, 1 when the curve does not set up (nothing is kept).
uint32_t ecc_builtin_ctx_create(SwEccContext **out, uint32_t selector) {
  // Tested before the arguments, so a null out also yields 2 while ECC is not permitted.
  if (crypto_algorithm_permitted(SW_CLASS_ECC) != 1) return 2;
  // This and the other early returns leave *out unwritten; only a failed curve setup sets it to
  // null.
  if (!out || (selector != 1 && selector != 2)) return 0x10;
  auto *ctx = static_cast<SwEccContext *>(vesk_malloc(sizeof(SwEccContext)));
  if (!ctx) return 0xF;
  // The offset skips P-224 and P-256: selector 1 reads row 2 (P-384) and selector 2 reads row 3
  // (P-521). The range check above keeps the index within the table.
  const SwEccBuiltinCurve &c = kCurves[selector + 1];
  if (vesk_SW_GENERIC_ECC_init(ctx, c.p, c.a, c.b, c.gx, c.gy, c.n, 1) != 0) {
    vesk_free(ctx);
    *out = nullptr;
    return 1;
  }
  *out = ctx;
  return 0;
}

// Takes the address of the caller's pointer so it can be nulled, which makes a second call through
// the same variable return 0 without freeing again. Other copies of the pointer are left dangling.
uint32_t ecc_builtin_ctx_destroy(SwEccContext **ctx) {
  if (!ctx) return 0x10;
  if (*ctx) {
    // Must come before the free, while the memory is still owned. The size is that of the whole
    // context, not of a pointer.
    sw_wipe(*ctx, sizeof **ctx);
    vesk_free(*ctx);
  }
  *ctx = nullptr;
  return 0;
}
