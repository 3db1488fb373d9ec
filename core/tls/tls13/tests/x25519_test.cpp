// X25519 against RFC 7748 (sections 5.2 and 6.1) and the input forms the
// function must treat alike.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "tls13_test_util.h"

using t13::Bytes;
using t13::hex;
using t13::to_hex;

namespace {

// Checks raw multiplication, public key derivation and the key-exchange group built on them
// against fixed answers and against each other. The helper asserts a zero return and hands back
// lower-case hex, so expected strings must be in lower case too. The tests share no state: each
// builds its own 32-byte little-endian scalars and points.
std::string mul(const Bytes &k, const Bytes &u) {
  uint8_t out[32];
  EXPECT_EQ(x25519_mul(out, k.data(), u.data()), 0);
  return to_hex(out, 32);
}

TEST(X25519, Rfc7748Vectors) {
  EXPECT_EQ(mul(hex("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4"),
                hex("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c")),
            "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");
  EXPECT_EQ(mul(hex("4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d"),
                hex("e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493")),
            "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957");
}

TEST(X25519, Rfc7748IteratedOnceAndThousandTimes) {
  uint8_t k[32] = {9}, u[32] = {9}, r[32];
  for (int i = 1; i <= 1000; ++i) {
    x25519_mul(r, k, u);
    // The old scalar must become the next point before the result overwrites it; with the two
    // copies swapped, the result would serve as both.
    std::memcpy(u, k, 32);
    std::memcpy(k, r, 32);
    if (i == 1) {
      EXPECT_EQ(to_hex(k, 32), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
    }
  }
  EXPECT_EQ(to_hex(k, 32), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

TEST(X25519, Rfc7748DiffieHellman) {
  const Bytes a = hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const Bytes b = hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  uint8_t pa[32], pb[32];
  x25519_mul_base(pa, a.data());
  x25519_mul_base(pb, b.data());
  EXPECT_EQ(to_hex(pa, 32), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(to_hex(pb, 32), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const std::string shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  EXPECT_EQ(mul(a, Bytes(pb, pb + 32)), shared);
  EXPECT_EQ(mul(b, Bytes(pa, pa + 32)), shared);
}

// Inputs that differ only where the function ignores or reduces them.
TEST(X25519, EquivalentInputsAgree) {
  const Bytes k = hex("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4");
  Bytes u = hex("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c");
  const std::string base = mul(k, u);
  u[31] |= 0x80;  // bit 255 is masked off
  EXPECT_EQ(mul(k, u), base);
  Bytes k2 = k;  // the clamped bits
  // Clamping clears the low three bits of byte 0 and bit 7 of byte 31, and sets bit 6 there. So
  // 0xa5 and the flipped 0xa2 both become 0xa0, and 0xc4 and 0x04 both become 0x44.
  k2[0] ^= 0x07;
  k2[31] ^= 0xC0;
  EXPECT_EQ(mul(k2, hex("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c")), base);
  // u = p + 9 (2^255 - 10) is the base point.
  Bytes p9(32, 0xff);
  // p is 2^255 - 19 with lowest byte 0xed, so adding 9 gives 0xf6 without a carry.
  p9[0] = 0xf6;
  p9[31] = 0x7f;
  Bytes nine(32, 0);
  nine[0] = 9;
  EXPECT_EQ(mul(k, p9), mul(k, nine));
}

TEST(X25519, SmallOrderPointsGiveZero) {
  const Bytes k = hex("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4");
  const std::string zero(64, '0');
  // The points u = 0 and u = 1 have orders dividing 8 and a clamped scalar is a multiple of 8, so
  // the product encodes as zero. The multiplication still returns 0 here; refusing the zero secret
  // is left to the group's steps.
  EXPECT_EQ(mul(k, Bytes(32, 0)), zero);
  Bytes one(32, 0);
  one[0] = 1;
  EXPECT_EQ(mul(k, one), zero);
}

// The group's responder step agrees with the initiator's, and refuses a
// share of the wrong length or one that gives the all-zero secret.
TEST(X25519, RespondAgreesWithTheInitiator) {
  const tls13_group *g = &tls13_group_x25519;
  tls13_group_keys *ctx = nullptr;
  ASSERT_EQ(g->generate(g, &ctx), 0);
  tls13_block pub{}, resp_secret{}, init_secret{};
  ASSERT_EQ(g->respond(g, &pub, &resp_secret, ctx->public_key), 0);
  ASSERT_EQ(pub.len, 32u);
  ASSERT_EQ(ctx->complete(&ctx, 1, &init_secret, {pub.ptr, pub.len}), 0);
  EXPECT_EQ(to_hex(resp_secret.ptr, resp_secret.len), to_hex(init_secret.ptr, init_secret.len));
  std::free(pub.ptr);
  std::free(resp_secret.ptr);
  std::free(init_secret.ptr);
  const uint8_t zero[32] = {};
  tls13_block out{}, secret{};
  EXPECT_EQ(g->respond(g, &out, &secret, {zero, 31}), TLS13_DECRYPT_ERROR);
  EXPECT_EQ(g->respond(g, &out, &secret, {zero, 32}), TLS13_DECRYPT_ERROR);
  // A refused share leaves no public key behind, so there is nothing to free.
  EXPECT_EQ(out.ptr, nullptr);
}

}  // namespace
