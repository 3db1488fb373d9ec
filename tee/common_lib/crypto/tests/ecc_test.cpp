// The generic elliptic-curve code through vesk_SW_GENERIC_*: the CAVP
// ECDSA SigVer, PKV and KeyPair files, the KAS ZZOnly ECDH file (peer
// points off the curve refused), and the context and conversion rules.
#include <gtest/gtest.h>

#include <memory>

#include "farrow_crypto.h"
#include "sw_ecc_ops.h"
#include "vectors.h"

namespace {

using cryptotest::hex;
using cryptotest::Lib;
using cryptotest::read_records;

// Domain parameters as big-endian hex digits. bytes is the length of one coordinate, rounded up:
// 521 bits need 66.
struct Curve {
  const char *name, *p, *a, *b, *gx, *gy, *n;
  uint32_t bytes;
};

// The strings go to the set-up call as they are, so they carry no 0x prefix, which it refuses. In
// each row a is p - 3. Adjacent literals join into one string, so a comma between the halves of a
// P-521 value would shift every later field.
const Curve kCurves[] = {
    {"P-192", "fffffffffffffffffffffffffffffffeffffffffffffffff", "fffffffffffffffffffffffffffffffefffffffffffffffc",
     "64210519e59c80e70fa7e9ab72243049feb8deecc146b9b1", "188da80eb03090f67cbf20eb43a18800f4ff0afd82ff1012",
     "07192b95ffc8da78631011ed6b24cdd573f977a11e794811", "ffffffffffffffffffffffff99def836146bc9b1b4d22831", 24},
    {"P-224", "ffffffffffffffffffffffffffffffff000000000000000000000001",
     "fffffffffffffffffffffffffffffffefffffffffffffffffffffffe",
     "b4050a850c04b3abf54132565044b0b7d7bfd8ba270b39432355ffb4",
     "b70e0cbd6bb4bf7f321390b94a03c1d356c21122343280d6115c1d21",
     "bd376388b5f723fb4c22dfe6cd4375a05a07476444d5819985007e34",
     "ffffffffffffffffffffffffffff16a2e0b8f03e13dd29455c5c2a3d", 28},
    {"P-256", "ffffffff00000001000000000000000000000000ffffffffffffffffffffffff",
     "ffffffff00000001000000000000000000000000fffffffffffffffffffffffc",
     "5ac635d8aa3a93e7b3ebbd55769886bc651d06b0cc53b0f63bce3c3e27d2604b",
     "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296",
     "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5",
     "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551", 32},
    {"P-384",
     "fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffeffffffff0000000000000000ffffffff",
     "fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffeffffffff0000000000000000fffffffc",
     "b3312fa7e23ee7e4988e056be3f82d19181d9c6efe8141120314088f5013875ac656398d8a2ed19d2a85c8edd3ec2aef",
     "aa87ca22be8b05378eb1c71ef320ad746e1d3b628ba79b9859f741e082542a385502f25dbf55296c3a545e3872760ab7",
     "3617de4a96262c6f5d9e98bf9292dc29f8f41dbd289a147ce9da3113b5f0b8c00a60b1ce1d7e819d7a431d7c90ea0e5f",
     "ffffffffffffffffffffffffffffffffffffffffffffffffc7634d81f4372ddf581a0db248b0a77aecec196accc52973", 48},
    {"P-521",
     "01ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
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
};

// The reference points into the static table and stays valid. An unknown name throws, which gtest
// reports as a failure of the running test.
const Curve &curve(const std::string &name) {
  for (const Curve &c : kCurves)
    if (name == c.name) return c;
  throw std::runtime_error("no curve " + name);
}

// Holds the one context that the helpers convert with. setup must run before big, point or bytes,
// and values made for one curve should not be carried over to the next.
class SwEcc : public Lib {
 protected:
  SwEccContext *setup(const Curve &c) {
    // The old context is destroyed here, so a pointer returned by an earlier setup no longer
    // holds. The checks in these helpers are EXPECT because ASSERT cannot be used in a function
    // that returns a value.
    ctx_ = std::make_unique<SwEccContext>();
    EXPECT_EQ(vesk_SW_GENERIC_ECC_init(ctx_.get(), c.p, c.a, c.b, c.gx, c.gy, c.n, 1), 0) << c.name;
    return ctx_.get();
  }
  // Hex with an odd number of digits gets a leading zero, "abc" becoming "0abc", since bytes need
  // digit pairs. Coordinates and signature halves go in with the private kind as well, unless the
  // caller names another.
  SwEccBigval big(const std::string &h, uint32_t kind = SW_ECC_KIND_PRIVATE) {
    std::string even = h.size() % 2 ? "0" + h : h;
    const auto b = hex(even);
    SwEccBigval v{};
    EXPECT_EQ(vesk_SW_GENERIC_ECC_binary_to_bigval(&v, b.data(), (uint32_t)b.size(), ctx_.get(), kind), 0) << h;
    return v;
  }
  // Converts without any curve check, so the tests can build bad points on purpose. The flags stay
  // 0, meaning not infinity.
  SwEccAffinePoint point(const std::string &x, const std::string &y) {
    SwEccAffinePoint p{};
    p.x = big(x);
    p.y = big(y);
    return p;
  }
  // Writes exactly n bytes, with leading zeros for small values, so two results can be compared as
  // vectors. If the conversion fails the test is marked failed, but a vector still comes back.
  std::vector<uint8_t> bytes(const SwEccBigval &v, uint32_t n) {
    std::vector<uint8_t> out(n);
    EXPECT_EQ(vesk_SW_GENERIC_ECC_bigval_to_binary(out.data(), n, &v, ctx_.get(), SW_ECC_KIND_X), 0);
    return out;
  }
  std::unique_ptr<SwEccContext> ctx_;
};

// Any name not listed counts as SHA-512, so a new hash in a vector file needs its own line here.
uint32_t hash_id(const std::string &name) {
  if (name == "SHA-1") return SW_HASH_SHA1;
  if (name == "SHA-224") return SW_HASH_SHA224;
  if (name == "SHA-256") return SW_HASH_SHA256;
  if (name == "SHA-384") return SW_HASH_SHA384;
  return SW_HASH_SHA512;
}

// Every P-256 row, and the SHA-256 and SHA-512 rows of the other prime curves.
TEST_F(SwEcc, SigVerRowsPassAndFailAsTheFileSays) {
  int checked = 0;
  std::string set;
  for (const auto &r : read_records("asymmetric/ECDSA/FIPS_186-3/SigVer.rsp")) {
    const std::string &sec = r.section;
    const size_t comma = sec.find(',');
    // The comma test comes first and keeps sec[0] from being read on an empty section.
    // "P-256,SHA-1" splits at 5 into the curve "P-256" and the hash "SHA-1".
    if (comma == std::string::npos || sec[0] != 'P' || !r.has("Msg")) continue;
    const std::string cname = sec.substr(0, comma), hname = sec.substr(comma + 1);
    if (cname != "P-256" && hname != "SHA-256" && hname != "SHA-512") continue;
    // The context is rebuilt only when the section changes. This must come before the point and
    // signature conversions, which use it.
    if (set != sec) setup(curve(cname)), set = sec;
    const auto msg = hex(r["Msg"]);
    const SwEccAffinePoint q = point(r["Qx"], r["Qy"]);
    SwEccSignature sig{};
    sig.r = big(r["R"]);
    sig.s = big(r["S"]);
    const bool pass = r["Result"][0] == 'P';
    // The message goes in unhashed, and the call applies the section's hash itself. A bad
    // signature must give exactly -1, not just some failure.
    EXPECT_EQ(vesk_SW_GENERIC_ECDSA_verify_ex(hash_id(hname), msg.data(), (uint32_t)msg.size(), &q, &sig, ctx_.get()),
              pass ? 0 : -1)
        << sec << " Msg=" << r["Msg"].substr(0, 16) << " " << r["Result"];
    checked++;
  }
  // At least 75 rows for P-256 and 30 for each of the other four curves, 195 in all. A filter that
  // dropped rows by mistake would otherwise go unnoticed.
  EXPECT_GE(checked, 75 + 4 * 30);
}

TEST_F(SwEcc, PublicKeyValidationAndKeyPairsOfThePrimeCurves) {
  for (const auto &r : read_records("asymmetric/ECDSA/FIPS_186-3/PKV.rsp")) {
    if (r.section[0] != 'P' || !r.has("Qx")) continue;
    setup(curve(r.section));
    // Coordinates wider than the field do not convert at all; the rest go to the point check.
    SwEccAffinePoint q{};
    const auto x = hex(r["Qx"].size() % 2 ? "0" + r["Qx"] : r["Qx"]), y = hex(r["Qy"].size() % 2 ? "0" + r["Qy"] : r["Qy"]);
    ASSERT_EQ(vesk_SW_GENERIC_ECC_binary_to_bigval(&q.x, x.data(), (uint32_t)x.size(), ctx_.get(), 1), 0);
    ASSERT_EQ(vesk_SW_GENERIC_ECC_binary_to_bigval(&q.y, y.data(), (uint32_t)y.size(), ctx_.get(), 2), 0);
    // The point check answers 1 or 0, unlike the calls around it that return 0 for success.
    EXPECT_EQ(vesk_SW_GENERIC_ECC_affine_point_on_curve(&q, ctx_.get()), r["Result"][0] == 'P' ? 1 : 0)
        << r.section << " " << r["Qx"] << " " << r["Result"];
  }
  int pairs = 0;
  for (const auto &r : read_records("asymmetric/ECDSA/FIPS_186-3/KeyPair.rsp")) {
    const std::string &cn = r.parent;  // the curve's section, then the method's
    if (cn != "P-256" && cn != "P-384" && cn != "P-521") continue;
    if (!r.has("d")) continue;
    setup(curve(cn));
    const SwEccBigval d = big(r["d"]);
    SwEccAffinePoint q{};
    // The public key is recomputed from the file's private key, so a match checks the scalar
    // multiplication against known results.
    ASSERT_EQ(vesk_SW_GENERIC_ECC_pubkey_generate(&d, &q, ctx_.get()), 0);
    const uint32_t n = curve(cn).bytes;
    // The file's value is padded on the left to the full width: 130 digits on P-521 get two zeros
    // to make 132. It must not be longer than that, as the unsigned difference would wrap.
    EXPECT_EQ(bytes(q.x, n), hex(std::string(2 * n - r["Qx"].size(), '0') + r["Qx"])) << r["d"];
    EXPECT_EQ(bytes(q.y, n), hex(std::string(2 * n - r["Qy"].size(), '0') + r["Qy"])) << r["d"];
    pairs++;
  }
  EXPECT_EQ(pairs, 30);
}

// The KAS file's rows: a peer point that fails validation is refused and
// leaves the secret zero; Z matches for the good rows and not for the
// changed ones; a changed private key gives another public key.
TEST_F(SwEcc, EcdhZzOnlyRowsOfP256AndP384) {
  int rows = 0;
  for (const auto &r : read_records("asymmetric/ECDH/KASValidityTest_ECCStaticUnified_NOKC_ZZOnly_init.fax")) {
    const bool p256 = r.section == "EC - SHA256", p384 = r.section == "ED - SHA384";
    if ((!p256 && !p384) || !r.has("Z")) continue;
    const Curve &c = curve(p256 ? "P-256" : "P-384");
    setup(c);
    const std::string &res = r["Result"];
    // The reason is the number after the bracket: for a result starting "F (7" the bracket is at 2
    // and stoi reads 7 from there. The switch below depends on it.
    const int reason = std::stoi(res.substr(res.find('(') + 1));
    const SwEccAffinePoint peer = point(r["QsCAVSx"], r["QsCAVSy"]);
    const SwEccAffinePoint mine = point(r["QsIUTx"], r["QsIUTy"]);
    const SwEccBigval d = big(r["dsIUT"]);
    SwEccBigval z;
    // Filled with a nonzero pattern first, so the zeros expected after a refusal can only come
    // from the derivation call.
    memset(&z, 0xA5, sizeof z);
    // Called for every row, but its result matters only for reasons 1 and 2 and the default case.
    // Reasons 5 to 7 concern our own key pair, which this call never sees as a pair.
    const int got = vesk_SW_GENERIC_ECDH_shared_key_derive(&z, &d, &peer, ctx_.get());
    switch (reason) {
      // The peer's point is bad here: the call must fail and must also overwrite the secret.
      case 1:
      case 2:
        EXPECT_EQ(got, -1) << res;
        EXPECT_EQ(bytes(z, c.bytes), std::vector<uint8_t>(c.bytes, 0));
        break;
      case 5:
      // Our own public point is the damaged one, so it is checked directly instead of through the
      // derivation.
      case 6: EXPECT_EQ(vesk_SW_GENERIC_ECC_affine_point_on_curve(&mine, ctx_.get()), 0) << res; break;
      // The private key no longer belongs to the public one. Each half may look fine alone, so the
      // public key is computed again and the x coordinates have to differ.
      case 7: {
        SwEccAffinePoint q{};
        ASSERT_EQ(vesk_SW_GENERIC_ECC_pubkey_generate(&d, &q, ctx_.get()), 0);
        EXPECT_NE(bytes(q.x, c.bytes), bytes(mine.x, c.bytes));
        break;
      }
      default:
        ASSERT_EQ(got, 0) << res;
        // In both branches the derivation itself succeeds; the failing rows reaching this point
        // differ only in that the file's Z is not the value computed.
        if (res[0] == 'P') {
          EXPECT_EQ(bytes(z, c.bytes), hex(r["Z"])) << res;
        }
        else EXPECT_NE(bytes(z, c.bytes), hex(r["Z"])) << res;
    }
    rows++;
  }
  EXPECT_EQ(rows, 60);
}

TEST_F(SwEcc, GeneratedKeysSignAndVerifyAndTamperingFails) {
  SwEccContext *ctx = setup(curve("P-256"));
  SwEccBigval d{}, z1{}, z2{};
  SwEccAffinePoint q{}, q2{};
  ASSERT_EQ(vesk_SW_GENERIC_ECC_keypair_generate(&d, &q, ctx), 0);
  EXPECT_EQ(vesk_SW_GENERIC_ECC_affine_point_on_curve(&q, ctx), 1);
  // sizeof counts the closing NUL, so the signed message is 12 bytes. The shortened check below
  // drops that byte alone, and the signature must already fail.
  const uint8_t msg[] = "the message";
  SwEccSignature sig{};
  ASSERT_EQ(vesk_SW_GENERIC_ECDSA_sign_ex(SW_HASH_SHA256, msg, sizeof msg, &d, &sig, ctx), 0);
  EXPECT_EQ(vesk_SW_GENERIC_ECDSA_verify_ex(SW_HASH_SHA256, msg, sizeof msg, &q, &sig, ctx), 0);
  EXPECT_EQ(vesk_SW_GENERIC_ECDSA_verify_ex(SW_HASH_SHA256, msg, sizeof msg - 1, &q, &sig, ctx), -1);
  EXPECT_EQ(vesk_SW_GENERIC_ECDSA_verify_ex(SW_HASH_SHA1, msg, sizeof msg, &q, &sig, ctx), -1);
  // A SHA-512 digest is cut to the order's leftmost 256 bits.
  ASSERT_EQ(vesk_SW_GENERIC_ECDSA_sign_ex(SW_HASH_SHA512, msg, sizeof msg, &d, &sig, ctx), 0);
  EXPECT_EQ(vesk_SW_GENERIC_ECDSA_verify_ex(SW_HASH_SHA512, msg, sizeof msg, &q, &sig, ctx), 0);
  EXPECT_EQ(vesk_SW_GENERIC_ECDSA_sign_ex(SW_HASH_SM3, msg, sizeof msg, &d, &sig, ctx), -1);
  EXPECT_EQ(vesk_SW_GENERIC_ECDSA_sign_ex(9, msg, sizeof msg, &d, &sig, ctx), -1);
  // r or s of 0 or n is not valid; nor is a point flagged as infinity.
  const SwEccBigval n = big(curve("P-256").n), zero{};
  // Both halves must lie between 1 and n - 1. Each pair spoils one half and keeps the other from
  // the signature, so each bound is tried on r and on s separately.
  for (const auto &[r, s] : {std::pair{zero, sig.s}, {sig.r, zero}, {n, sig.s}, {sig.r, n}}) {
    SwEccSignature bad{r, s};
    EXPECT_EQ(vesk_SW_GENERIC_ECDSA_verify_ex(SW_HASH_SHA512, msg, sizeof msg, &q, &bad, ctx), -1);
  }
  // The coordinates are still those of the real public key, so the flag is the only thing changed.
  SwEccAffinePoint inf = q;
  inf.flags = SW_ECC_POINT_INFINITY;
  EXPECT_EQ(vesk_SW_GENERIC_ECDSA_verify_ex(SW_HASH_SHA512, msg, sizeof msg, &inf, &sig, ctx), -1);
  // Both sides of an ECDH agree.
  SwEccBigval d2{};
  ASSERT_EQ(vesk_SW_GENERIC_ECC_keypair_generate(&d2, &q2, ctx), 0);
  // Each side multiplies the other's public point by its own private key, and both reach the same
  // point, d times d2 times the generator.
  ASSERT_EQ(vesk_SW_GENERIC_ECDH_shared_key_derive(&z1, &d, &q2, ctx), 0);
  ASSERT_EQ(vesk_SW_GENERIC_ECDH_shared_key_derive(&z2, &d2, &q, ctx), 0);
  EXPECT_EQ(bytes(z1, 32), bytes(z2, 32));
  // A point moved off the curve is refused.
  SwEccAffinePoint off = q2;
  // Flips the lowest bit of y. For one x only y and p - y lie on the curve, so a neighbouring
  // value does not fit.
  off.y.data[0] ^= 1;
  EXPECT_EQ(vesk_SW_GENERIC_ECDH_shared_key_derive(&z1, &d, &off, ctx), -1);
  // z1 held the agreed secret a moment ago, so zeros here show that a refusal wipes the output
  // rather than leaving an old secret in it.
  EXPECT_EQ(bytes(z1, 32), std::vector<uint8_t>(32, 0));
  EXPECT_EQ(vesk_SW_GENERIC_ECC_affine_point_on_curve(&off, ctx), 0);
  EXPECT_EQ(vesk_SW_GENERIC_ECC_affine_point_on_curve(&q, nullptr), 0);
}

TEST_F(SwEcc, ContextCopiesAndShortRandomnessAreRefused) {
  SwEccContext *ctx = setup(curve("P-256"));
  SwEccBigval d{};
  SwEccAffinePoint q{};
  ASSERT_EQ(vesk_SW_GENERIC_ECC_keypair_generate(&d, &q, ctx), 0);
  auto copy = std::make_unique<SwEccContext>();
  // The copy has the same bytes at another address, and signing, key generation and derivation all
  // refuse it. A context therefore has to be set up where it will be used; it cannot be moved or
  // cloned with memcpy.
  memcpy(copy.get(), ctx, sizeof *ctx);
  SwEccSignature sig{};
  const uint8_t digest[32] = {1, 2, 3};
  EXPECT_EQ(vesk_SW_GENERIC_ECDSA_sign(digest, 32, &d, &sig, copy.get()), -1);
  EXPECT_EQ(vesk_SW_GENERIC_ECC_keypair_generate(&d, &q, copy.get()), -1);
  SwEccBigval z{};
  EXPECT_EQ(vesk_SW_GENERIC_ECDH_shared_key_derive(&z, &d, &q, copy.get()), -1);
  // While this flag is set the random source comes up short. Key generation and signing both need
  // fresh randomness and must fail rather than go on with less.
  short_random_ = true;
  EXPECT_EQ(vesk_SW_GENERIC_ECC_keypair_generate(&d, &q, ctx), -1);
  EXPECT_EQ(vesk_SW_GENERIC_ECDSA_sign(digest, 32, &d, &sig, ctx), -1);
  EXPECT_EQ(vesk_get_random_bytes(&z, 8), -1);
  // Must be cleared before the bit toggle below, which draws on the same source.
  short_random_ = false;
  uint8_t one = 0x5C;
  ASSERT_EQ(vesk_toggle_random_bit(&one, 1), 0);
  // XOR with the starting value leaves the changed bits, and there must be exactly one, whichever
  // it was.
  EXPECT_EQ(__builtin_popcount(one ^ 0x5C), 1);
  EXPECT_EQ(vesk_get_random_bytes(&one, 0), -1);
}

TEST_F(SwEcc, BuiltInContextsOfTheSelfTestsAndTheirArgumentErrors) {
  SwEccContext *ctx = nullptr;
  EXPECT_EQ(ecc_builtin_ctx_create(nullptr, 1), 0x10u);
  // Only 1 and 2 are valid selectors, so the values just outside on both sides are tried.
  for (uint32_t bad : {0u, 3u}) EXPECT_EQ(ecc_builtin_ctx_create(&ctx, bad), 0x10u) << bad;
  for (uint32_t selector : {1u, 2u}) {
    ASSERT_EQ(ecc_builtin_ctx_create(&ctx, selector), 0u) << selector;
    // Selector 1 gives a 384-bit curve and selector 2 a 521-bit one.
    EXPECT_EQ(sw_ecc_bits(ctx, 0), selector == 1 ? 384u : 521u);
    SwEccBigval d{};
    SwEccAffinePoint q{};
    EXPECT_EQ(vesk_SW_GENERIC_ECC_keypair_generate(&d, &q, ctx), 0) << selector;
    // Destroying takes the address of the pointer so that it can clear it. That is why the second
    // destroy after the loop finds nothing and still succeeds, while a null address is an argument
    // error.
    EXPECT_EQ(ecc_builtin_ctx_destroy(&ctx), 0u);
    EXPECT_EQ(ctx, nullptr);
  }
  EXPECT_EQ(ecc_builtin_ctx_destroy(&ctx), 0u);  // nothing held
  EXPECT_EQ(ecc_builtin_ctx_destroy(nullptr), 0x10u);
}

TEST_F(SwEcc, SetUpAndConversionRules) {
  const Curve &p256 = curve("P-256");
  auto ctx = std::make_unique<SwEccContext>();
  // Only p, Gx and the cofactor vary; a, b, Gy and n remain those of P-256. The rows share one
  // context, so each refusal comes after a set-up that worked.
  struct Row {
    const char *what, *p, *gx;
    uint32_t cofactor;
    int want;
  };
  const Row rows[] = {
      {"spaces and tabs between digits", "ffffffff 00000001 00000000\t00000000 00000000 ffffffff ffffffff ffffffff",
       p256.gx, 1, 0},
      {"a 0x prefix", "0xffffffff00000001000000000000000000000000ffffffffffffffffffffffff", p256.gx, 1, -1},
      {"Gx not below p", p256.p, p256.p, 1, -1},
      {"a cofactor of 0", p256.p, p256.gx, 0, -1},
      {"an even p", "ffffffff00000001000000000000000000000000fffffffffffffffffffffffe", p256.gx, 1, -1},
      {"a 40-bit p", "ffffffffff", p256.gx, 1, -1},
  };
  for (const Row &r : rows)
    EXPECT_EQ(vesk_SW_GENERIC_ECC_init(ctx.get(), r.p, p256.a, p256.b, r.gx, p256.gy, p256.n, r.cofactor), r.want)
        << r.what;
  SwEccBigval v{};
  // 144 hex digits are 576 bits, or 18 words of 32. A 145th digit is refused when it is 1 but
  // accepted as a leading zero, so the value counts and not the string's length.
  EXPECT_EQ(vesk_SW_GENERIC_ECC_string_to_bigval(&v, ("1" + std::string(144, '0')).c_str(), 1, 16), -1);
  EXPECT_EQ(vesk_SW_GENERIC_ECC_string_to_bigval(&v, ("0" + std::string(144, '1')).c_str(), 1, 16), 0);
  EXPECT_EQ(vesk_SW_GENERIC_ECC_string_to_bigval(&v, ("8" + std::string(143, '0')).c_str(), 1, 16), -1);  // top word negative
  EXPECT_EQ(vesk_SW_GENERIC_ECC_string_to_bigval(&v, "12345678901234567890", 1, 10), 0);
  // The words run from the least significant up: the decimal number is AB54A98CEB1F0AD2 in hex,
  // and its low half is in word 0.
  EXPECT_EQ(v.data[0], 0xEB1F0AD2u);
  EXPECT_EQ(v.data[1], 0xAB54A98Cu);
  // The last argument is the number base, and "a" is no digit in base 10.
  EXPECT_EQ(vesk_SW_GENERIC_ECC_string_to_bigval(&v, "12a", 1, 10), -1);
  // P-521 coordinates: 66 bytes fit, 65 only when the top byte is zero.
  setup(curve("P-521"));
  SwEccBigval x = big(curve("P-521").gx, SW_ECC_KIND_X);
  uint8_t out[66];
  EXPECT_EQ(vesk_SW_GENERIC_ECC_bigval_to_binary(out, 66, &x, ctx_.get(), SW_ECC_KIND_X), 0);
  EXPECT_EQ(vesk_SW_GENERIC_ECC_bigval_to_binary(out, 65, &x, ctx_.get(), SW_ECC_KIND_X), 0);  // Gx's top byte is 0
  SwEccBigval top = big(curve("P-521").gy, SW_ECC_KIND_Y);
  // Gy begins with the byte 01, so 65 bytes would lose a set bit. The call refuses instead of
  // truncating.
  EXPECT_EQ(vesk_SW_GENERIC_ECC_bigval_to_binary(out, 65, &top, ctx_.get(), SW_ECC_KIND_Y), -1);
  EXPECT_EQ(vesk_SW_GENERIC_ECC_bigval_to_binary(out, 66, &top, ctx_.get(), 10), -1);
  // A 66-byte digest keeps its leftmost 521 bits.
  std::vector<uint8_t> dg(66, 0xFF);
  SwEccBigval e{};
  // 66 bytes are 528 bits, so the digest kind shifts out the low 7 and leaves 521 ones. Words 0 to
  // 15 take 512 of them, and the remaining 9 make 0x1FF in word 16.
  ASSERT_EQ(vesk_SW_GENERIC_ECC_binary_to_bigval(&e, dg.data(), 66, ctx_.get(), SW_ECC_KIND_DIGEST), 0);
  EXPECT_EQ(e.data[15], 0xFFFFFFFFu);
  EXPECT_EQ(e.data[16], 0x1FFu);
  EXPECT_EQ(e.data[17], 0u);
}

}  // namespace
