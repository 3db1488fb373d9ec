// The fixed-curve P-256 interface: the CAVP SigVer P-256 rows, the KAS
// ZZOnly P-256 rows for ECDH, signatures it makes verifying and tampered
// ones not, and the digest conversion and point check rules.
#include <gtest/gtest.h>

#include "farrow_crypto.h"
#include "vectors.h"

namespace {

using cryptotest::hex;
using cryptotest::Lib;
using cryptotest::read_records;
using Bytes = std::vector<uint8_t>;

// Left-pads the hex to 64 digits, so short values keep their magnitude: "1234" becomes 60 zeros
// and 1234, which is 0x1234. Strings over 64 digits get no padding, and the conversion then keeps
// their first 32 bytes rather than the low ones.
SwP256Bigval val(const std::string &h) {
  Bytes b = hex(std::string(64 - std::min<size_t>(64, h.size()), '0') + h);
  SwP256Bigval v{};
  vesk_ECC_hash_to_bigval(&v, b.data(), (uint32_t)b.size());
  return v;
}

SwP256Point pt(const std::string &x, const std::string &y) { return SwP256Point{val(x), val(y), 0}; }

// Word 0 is the least significant, so bytes are written from the end: i = 5 takes bits 8 to 15 of
// w[1] and stores them in out[26]. w[8] is left out, which is why tests check it separately.
Bytes be(const SwP256Bigval &v) {
  Bytes out(32);
  for (int i = 0; i < 32; i++) out[31 - i] = (uint8_t)(v.w[i / 4] >> (8 * (i % 4)));
  return out;
}

SwP256Bigval digest_of(const std::string &sha, const Bytes &msg) {
  // Any name other than the first four falls through to SHA-512, a misspelt one included.
  const uint32_t id = sha == "SHA-1" ? SW_HASH_SHA1 : sha == "SHA-224" ? SW_HASH_SHA224 : sha == "SHA-256" ? SW_HASH_SHA256
                    : sha == "SHA-384"                                  ? SW_HASH_SHA384
                                                                        : SW_HASH_SHA512;
  uint32_t ctx = 0;
  EXPECT_EQ(vesk_SW_Hash_Init(&ctx, id), SW_RES_OK);
  SwBufDesc in{const_cast<uint8_t *>(msg.data()), (uint32_t)msg.size()};
  EXPECT_EQ(vesk_SW_Hash_Update(ctx, &in, 1), SW_RES_OK);
  uint8_t d[64];
  SwBufDesc o{d, sizeof d};
  SwBufList l{&o, 1};
  EXPECT_EQ(vesk_SW_Hash_Final(ctx, &l), SW_RES_OK);
  EXPECT_EQ(vesk_SW_Hash_Deinit(&ctx), SW_RES_OK);
  // Indexed by hash id, so it relies on the ids' numeric values: 20 bytes at 2, 32 at 3, 28 at 4.
  // Renumbering the ids would pass a wrong length below.
  static const uint32_t kLen[] = {0, 0, 20, 32, 28, 48, 64};
  SwP256Bigval e;
  // The true digest length is needed, as the tail of d is uninitialised for the shorter hashes.
  vesk_ECC_hash_to_bigval(&e, d, kLen[id]);  // at most the leftmost 256 bits
  return e;
}

// The P-256 domain parameters: base point coordinates, field prime and group order.
const char *kGx = "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296";
const char *kGy = "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5";
const char *kP = "ffffffff00000001000000000000000000000000ffffffffffffffffffffffff";
const char *kN = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";

class SwP256 : public Lib {};

TEST_F(SwP256, SigVerRowsOfP256) {
  int rows = 0, valid = 0;
  for (const auto &r : read_records("asymmetric/ECDSA/FIPS_186-3/SigVer.rsp")) {
    if (r.section.rfind("P-256,", 0) != 0 || !r.has("Result")) continue;
    // Sections read like "P-256,SHA-224"; dropping six characters leaves the hash name.
    const SwP256Bigval e = digest_of(r.section.substr(6), hex(r["Msg"]));
    const SwP256Point q = pt(r["Qx"], r["Qy"]);
    const SwP256Signature sig{val(r["R"]), val(r["S"])};
    const bool pass = r["Result"][0] == 'P';
    EXPECT_EQ(vesk_SW_ECDSA_Verify(&e, &q, &sig), pass ? 0 : -1) << r.section << " " << r["Result"];
    rows++, valid += pass;
  }
  // The exact count catches rows lost in reading, and the second check makes sure that enough of
  // them were valid signatures.
  EXPECT_EQ(rows, 75);
  EXPECT_GT(valid, 10);
}

TEST_F(SwP256, EcdhZzOnlyRowsOfP256) {
  int rows = 0;
  for (const auto &r : read_records("asymmetric/ECDH/KASValidityTest_ECCStaticUnified_NOKC_ZZOnly_init.fax")) {
    if (r.section != "EC - SHA256" || !r.has("Z")) continue;
    const std::string &res = r["Result"];
    // Results carry a number in brackets after the letter, and stoi stops at the first character
    // that is not a digit.
    const int reason = std::stoi(res.substr(res.find('(') + 1));
    const SwP256Point peer = pt(r["QsCAVSx"], r["QsCAVSy"]), mine = pt(r["QsIUTx"], r["QsIUTy"]);
    const SwP256Bigval d = val(r["dsIUT"]);
    SwP256Point z{};
    const int got = vesk_SW_ECDH_Shared_Key_Derive(&z, &d, &peer);
    if (reason == 1 || reason == 2) {  // the peer's point is off the curve
      EXPECT_EQ(got, -1) << res;
    } else if (reason == 5 || reason == 6) {
      // Derive is never given our own public point, so a bad one can only be seen through the
      // point check.
      EXPECT_EQ(vesk_in_curveP(&mine), 0) << res;
    } else if (reason != 7) {
      ASSERT_EQ(got, 0) << res;
      // Only x is the shared secret. A row marked as failing must give a different Z, so the test
      // compares two booleans rather than expecting equality. Reason 7 rows assert nothing but are
      // still counted.
      EXPECT_EQ(be(z.x) == hex(r["Z"]), res[0] == 'P') << res;
    }
    rows++;
  }
  EXPECT_EQ(rows, 30);
}

TEST_F(SwP256, KeysSignaturesAndSharedPoints) {
  SwP256Point q{}, q2{};
  SwP256Bigval d{}, d2{};
  ASSERT_EQ(vesk_SW_ECC_PubPrivate_Key_generate(&q, &d), 0);
  ASSERT_EQ(vesk_SW_ECC_PubPrivate_Key_generate(&q2, &d2), 0);
  EXPECT_EQ(vesk_in_curveP(&q), 1);
  // The ninth word lies above the 256 bits of a scalar and has to stay zero.
  EXPECT_EQ(d.w[8], 0u);
  // Both sides of an ECDH reach the same point.
  SwP256Point s1{}, s2{};
  // d * q2 and d2 * q are both d * d2 * G, so x and y must both agree.
  ASSERT_EQ(vesk_SW_ECDH_Shared_Key_Derive(&s1, &d, &q2), 0);
  ASSERT_EQ(vesk_SW_ECDH_Shared_Key_Derive(&s2, &d2, &q), 0);
  EXPECT_EQ(be(s1.x), be(s2.x));
  EXPECT_EQ(be(s1.y), be(s2.y));
  // A signature verifies; another digest, another key or a changed half do not.
  const SwP256Bigval e = digest_of("SHA-256", {'a', 'b', 'c'});
  SwP256Signature sig{};
  ASSERT_EQ(vesk_SW_ECDSA_Sign(&e, &d, &sig), 0);
  EXPECT_EQ(vesk_SW_ECDSA_Verify(&e, &q, &sig), 0);
  const SwP256Bigval e2 = digest_of("SHA-256", {'a', 'b', 'd'});
  EXPECT_EQ(vesk_SW_ECDSA_Verify(&e2, &q, &sig), -1);
  EXPECT_EQ(vesk_SW_ECDSA_Verify(&e, &q2, &sig), -1);
  SwP256Signature bad = sig;
  bad.s.w[0] ^= 1;
  EXPECT_EQ(vesk_SW_ECDSA_Verify(&e, &q, &bad), -1);
  // r = 0 and s = n are not valid.
  const SwP256Bigval zero{}, n = val(kN);
  // r and s must lie in 1 to n - 1. Each signature here spoils one half and keeps the other from a
  // good signature.
  for (const SwP256Signature &s : {SwP256Signature{zero, sig.s}, SwP256Signature{sig.r, n}, SwP256Signature{n, sig.s}})
    EXPECT_EQ(vesk_SW_ECDSA_Verify(&e, &q, &s), -1);
  // d = 1 gives G back, d = n - 1 gives -G: the ladder's ends.
  SwP256Point g = pt(kGx, kGy), out{};
  // -G has the same x as G and y replaced by p - y, hence equal x and unequal y below.
  const SwP256Bigval one = val("01"), nm1 = val("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632550");
  ASSERT_EQ(vesk_SW_ECDH_Shared_Key_Derive(&out, &one, &g), 0);
  EXPECT_EQ(be(out.x), be(g.x));
  ASSERT_EQ(vesk_SW_ECDH_Shared_Key_Derive(&out, &nm1, &g), 0);
  EXPECT_EQ(be(out.x), be(g.x));
  EXPECT_NE(be(out.y), be(g.y));
  // n * G is the point at infinity: refused.
  EXPECT_EQ(vesk_SW_ECDH_Shared_Key_Derive(&out, &n, &g), -1);
  // A random source that falls short fails key generation and signing.
  short_random_ = true;
  // The flag stays set to the end of the test, so anything that needs random bytes has to come
  // earlier. The key and digest signed successfully above, which leaves the random draw as the
  // only difference.
  EXPECT_EQ(vesk_SW_ECC_PubPrivate_Key_generate(&q2, &d2), -1);
  EXPECT_EQ(vesk_SW_ECDSA_Sign(&e, &d, &sig), -1);
}

TEST_F(SwP256, PeerPointsDigestsAndThePointCheck) {
  const SwP256Point g = pt(kGx, kGy);
  SwP256Point inf{}, at_p = g, off = g, out{};
  inf.infinity = 1;
  at_p.x = val(kP);
  // For a given x only y and p - y are on the curve, so y + 1 is off it.
  off.y.w[0] += 1;
  SwP256Bigval d = val("1234");
  for (const SwP256Point *peer : {&inf, &at_p, &off}) EXPECT_EQ(vesk_SW_ECDH_Shared_Key_Derive(&out, &d, peer), -1);
  EXPECT_EQ(vesk_SW_ECDH_Shared_Key_Derive(&out, nullptr, &g), -1);
  EXPECT_EQ(vesk_in_curveP(&g), 1);
  EXPECT_EQ(vesk_in_curveP(&off), 0);
  SwP256Point flagged = off;
  flagged.infinity = 1;
  // The flag overrides the coordinates, as the same point without it gave 0. A result of 1
  // therefore does not rule out infinity, which Derive refuses separately.
  EXPECT_EQ(vesk_in_curveP(&flagged), 1);
  // A 48-byte digest keeps its first 32 bytes; a 20-byte one stays below 2^160.
  Bytes d48(48);
  for (int i = 0; i < 48; i++) d48[i] = (uint8_t)(i + 1);
  SwP256Bigval v;
  // The fill makes any word that the conversion leaves unwritten show up, w[8] included.
  memset(&v, 0xA5, sizeof v);
  vesk_ECC_hash_to_bigval(&v, d48.data(), 48);
  EXPECT_EQ(be(v), Bytes(d48.begin(), d48.begin() + 32));
  EXPECT_EQ(v.w[8], 0u);
  // v still holds the 32-byte value, so words 5 to 8 must be cleared. 20 bytes fill five words,
  // and the first four, 01 02 03 04, land in w[4].
  vesk_ECC_hash_to_bigval(&v, d48.data(), 20);
  for (int i = 5; i < 9; i++) EXPECT_EQ(v.w[i], 0u);
  EXPECT_EQ(v.w[4], 0x01020304u);
}

}  // namespace
