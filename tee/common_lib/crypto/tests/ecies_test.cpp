// ECIES both ways against a python3-cryptography composition of the same
// scheme (tools/diag/gpcheck_lib.py run as a script), over every curve,
// KDF, MAC and key size, and the layout, length and tampering rules of the
// ciphertext.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <sstream>

#include "farrow_crypto.h"
#include "vectors.h"

namespace {

using cryptotest::hex;
using cryptotest::Lib;
using Bytes = std::vector<uint8_t>;

std::string to_hex(const Bytes &b) {
  std::string s;
  char t[3];
  for (uint8_t x : b) snprintf(t, sizeof t, "%02x", x), s += t;
  return s.empty() ? "" : s;
}

std::string run(const std::string &args) {
  const std::string cmd = "/usr/bin/python3 " ECIES_PEER " " + args;
  std::unique_ptr<FILE, int (*)(FILE *)> p(popen(cmd.c_str(), "r"), pclose);
  std::string out;
  char buf[4096];
  while (p && fgets(buf, sizeof buf, p.get())) out += buf;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

const uint32_t kLen[5] = {28, 32, 48, 66, 32};
const uint32_t kMac[7] = {0, 16, 20, 28, 32, 48, 64};

class SwEcies : public Lib {
 protected:
  struct Keys {
    SwEccBigval d{};
    SwEccAffinePoint q{};
  };
  Keys keys(const SwEciesContext &c) {
    Keys k;
    EXPECT_EQ(vesk_SW_GENERIC_ECC_keypair_generate(&k.d, &k.q, &c.ecc), 0);
    return k;
  }
  static std::string coord(const SwEciesContext &c, const SwEccBigval &v, uint32_t len, uint32_t kind) {
    Bytes b(len);
    EXPECT_EQ(vesk_SW_GENERIC_ECC_bigval_to_binary(b.data(), len, &v, &c.ecc, kind), 0);
    return to_hex(b);
  }
  static uint32_t enc(const SwEciesContext &c, const SwEccAffinePoint &q, const Bytes &msg, const Bytes &aad, Bytes &out) {
    const void *key = &q;
    const uint8_t *a = aad.data();
    uint32_t alen = (uint32_t)aad.size(), olen = (uint32_t)out.size();
    const uint32_t r = vesk_SW_ECIES_update(&c, &key, SW_ECIES_ENCRYPT, msg.data(), (uint32_t)msg.size(), &a, &alen,
                                            out.data(), &olen);
    out.resize(olen);
    return r;
  }
  static uint32_t dec(const SwEciesContext &c, const SwEccBigval &d, const Bytes &in, Bytes &out) {
    const void *key = &d;
    const uint8_t *a = nullptr;
    uint32_t alen = 0, olen = (uint32_t)out.size();
    const uint32_t r = vesk_SW_ECIES_update(&c, &key, SW_ECIES_DECRYPT, in.data(), (uint32_t)in.size(), &a, &alen,
                                            out.data(), &olen);
    out.resize(olen);
    return r;
  }
  std::unique_ptr<SwEciesContext> ctx_ = std::make_unique<SwEciesContext>();
};

TEST_F(SwEcies, BothWaysAgainstThePeer) {
  struct Row {
    uint32_t curve, kdf, mac, key;
  } rows[] = {{1, 1, 4, 0}, {0, 2, 2, 1}, {2, 3, 5, 2}, {3, 4, 6, 2}, {4, 5, 1, 0}, {1, 1, 6, 2}, {1, 3, 3, 1}};
  const Bytes aad = {'h', 'e', 'a', 'd'};
  for (const Row &r : rows) {
    const SwEciesParams params{r.curve, r.kdf, r.mac, r.key};
    ASSERT_EQ(vesk_SW_ECIES_init(ctx_.get(), &params), 0u);
    const Keys k = keys(*ctx_);
    const uint32_t L = kLen[r.curve];
    const std::string p = std::to_string(r.curve) + " " + std::to_string(r.kdf) + " " + std::to_string(r.mac) + " " +
                          std::to_string(r.key);
    for (size_t mlen : {16, 33}) {  // a whole padding block; several blocks and a partial one
      Bytes msg(mlen);
      for (size_t i = 0; i < mlen; i++) msg[i] = (uint8_t)(i * 7 + r.curve);
      // The library encrypts, the peer decrypts.
      Bytes ct(2 * L + 8 + aad.size() + 64 + kMac[r.mac]);
      ASSERT_EQ(enc(*ctx_, k.q, msg, aad, ct), 0u);
      EXPECT_EQ(ct.size(), 2 * L + 8 + aad.size() + (mlen / 16 + 1) * 16 + kMac[r.mac]);
      EXPECT_EQ(run("dec " + p + " " + coord(*ctx_, k.d, L, SW_ECC_KIND_PRIVATE) + " " + to_hex(ct)),
                to_hex(aad) + " " + to_hex(msg))
          << p << " len " << mlen;
      // The peer encrypts, the library decrypts.
      const Bytes theirs = hex(run("enc " + p + " " + coord(*ctx_, k.q.x, L, SW_ECC_KIND_X) + " " +
                                   coord(*ctx_, k.q.y, L, SW_ECC_KIND_Y) + " " + to_hex(aad) + " " + to_hex(msg)));
      Bytes plain(64);
      ASSERT_EQ(dec(*ctx_, k.d, theirs, plain), 0u) << p << " len " << mlen;
      EXPECT_EQ(plain, msg) << p;
    }
    EXPECT_EQ(vesk_SW_ECIES_finish(ctx_.get()), 0u);
  }
}

TEST_F(SwEcies, LengthsLayoutAndTampering) {
  const SwEciesParams params{1, 1, 4, 0};
  ASSERT_EQ(vesk_SW_ECIES_init(ctx_.get(), &params), 0u);
  const Keys k = keys(*ctx_);
  const Bytes aad = {1, 2, 3}, msg(16, 0x5A);
  // 16 bytes take a whole padding block: P = 32; total 64 + 8 + 3 + 32 + 32.
  const uint32_t total = 64 + 8 + 3 + 32 + 32;
  Bytes small(total - 1, 0xEE);
  EXPECT_EQ(enc(*ctx_, k.q, msg, aad, small), 0x11u);
  EXPECT_EQ(small.size(), total);  // the length needed
  for (size_t i = 0; i < total - 1; i++) ASSERT_EQ(small[i], 0xEE);
  Bytes ct(total);
  ASSERT_EQ(enc(*ctx_, k.q, msg, aad, ct), 0u);
  EXPECT_EQ(Bytes(ct.begin() + 64, ct.begin() + 68), (Bytes{0, 0, 0, 3}));
  EXPECT_EQ(Bytes(ct.begin() + 68, ct.begin() + 71), aad);
  EXPECT_EQ(Bytes(ct.begin() + 71, ct.begin() + 75), (Bytes{0, 0, 0, 32}));
  // Decrypting reports where the associated data lies.
  {
    const void *key = &k.d;
    const uint8_t *a = nullptr;
    uint32_t alen = 0, olen = 32;
    Bytes out(32);
    ASSERT_EQ(vesk_SW_ECIES_update(ctx_.get(), &key, 1, ct.data(), total, &a, &alen, out.data(), &olen), 0u);
    EXPECT_EQ(a, ct.data() + 68);
    EXPECT_EQ(alen, 3u);
    EXPECT_EQ(olen, 16u);
    // A capacity below P: P is reported.
    olen = 31;
    EXPECT_EQ(vesk_SW_ECIES_update(ctx_.get(), &key, 1, ct.data(), total, &a, &alen, out.data(), &olen), 0x15u);
    EXPECT_EQ(olen, 32u);
  }
  // A changed byte of the data, the ciphertext or the tag: the tag check
  // fails; a changed length field moves the pieces and fails too.
  for (size_t at : {69u, 80u, 100u, total - 1u}) {
    Bytes bad = ct, out(64);
    bad[at] ^= 0x01;
    EXPECT_EQ(dec(*ctx_, k.d, bad, out), 0x15u) << at;
    EXPECT_EQ(out, Bytes(64, 0)) << at;
  }
  for (size_t at : {64u, 67u, 71u, 74u}) {
    Bytes bad = ct, out(64);
    bad[at] ^= 0x01;
    EXPECT_NE(dec(*ctx_, k.d, bad, out), 0u) << at;
  }
  // The ephemeral point: off the curve (0x10) or, rarely, another point (0x15).
  Bytes bad = ct, out(64);
  bad[10] ^= 0x01;
  const uint32_t r = dec(*ctx_, k.d, bad, out);
  EXPECT_TRUE(r == 0x10u || r == 0x15u) << r;
  // A length field over the limit, an empty message, an unknown operation, null pieces.
  bad = ct;
  bad[71] = 0x80;
  EXPECT_EQ(dec(*ctx_, k.d, bad, out), 0x14u);
  Bytes o2(total);
  EXPECT_EQ(enc(*ctx_, k.q, {}, aad, o2), 0x10u);
  const void *key = &k.q;
  uint32_t olen = total, alen = 0;
  const uint8_t *a = nullptr;
  EXPECT_EQ(vesk_SW_ECIES_update(ctx_.get(), &key, 2, msg.data(), 16, &a, &alen, o2.data(), &olen), 0x11u);
  EXPECT_EQ(vesk_SW_ECIES_update(ctx_.get(), nullptr, 0, msg.data(), 16, &a, &alen, o2.data(), &olen), 0x10u);
  EXPECT_EQ(vesk_SW_ECIES_update(nullptr, &key, 0, msg.data(), 16, &a, &alen, o2.data(), &olen), 0x10u);
  // A recipient point off the curve.
  SwEccAffinePoint off = k.q;
  off.y.data[0] ^= 1;
  EXPECT_EQ(enc(*ctx_, off, msg, aad, o2), 0x10u);
  // Bad parameters.
  for (SwEciesParams p : {SwEciesParams{5, 1, 4, 0}, SwEciesParams{1, 0, 4, 0}, SwEciesParams{1, 6, 4, 0},
                          SwEciesParams{1, 1, 7, 0}, SwEciesParams{1, 1, 4, 3}})
    EXPECT_EQ(vesk_SW_ECIES_init(ctx_.get(), &p), 0x10u);
  EXPECT_EQ(vesk_SW_ECIES_finish(nullptr), 0x10u);
  EXPECT_EQ(vesk_SW_ECIES_finish(ctx_.get()), 0u);
}

TEST_F(SwEcies, P521StartsWith132BytesOfPointAndHkdfFillsFourBlocks) {
  const SwEciesParams params{3, 1, 6, 2};  // 32 + 16 + 64 = 112 bytes of HKDF: four blocks
  ASSERT_EQ(vesk_SW_ECIES_init(ctx_.get(), &params), 0u);
  const Keys k = keys(*ctx_);
  Bytes ct(132 + 8 + 16 + 64), out(16);
  ASSERT_EQ(enc(*ctx_, k.q, {9}, {}, ct), 0u);
  EXPECT_EQ(ct.size(), 132u + 8 + 16 + 64);
  EXPECT_EQ(Bytes(ct.begin() + 132, ct.begin() + 140), (Bytes{0, 0, 0, 0, 0, 0, 0, 16}));
  ASSERT_EQ(dec(*ctx_, k.d, ct, out), 0u);
  EXPECT_EQ(out, Bytes{9});
}

}  // namespace
