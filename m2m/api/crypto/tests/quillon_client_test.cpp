// Quillon through the crypto client in the booted image: the image puts the
// build's Farrow.mbn and Quillon.mbn into /firmware/image/, the first
// command loads Quillon, and each case drives its commands as raw requests
// (ymra_crypto_tz_send) or through the client's operations, with libcrypto
// as the oracle.
#include <openssl/evp.h>

#include "quillon_test_util.h"
#include "trusted_os_sends.h"

namespace {

using namespace quillontest;

TEST(QuillonClient, DispatcherFrameAndLengthChecks) {
  boot([] {
    // The first command loads Quillon; the second does not load again.
    uint8_t rnd[32];
    ASSERT_EQ(1, ymra_crypto_prng(rnd, sizeof rnd));
    ASSERT_NE(nullptr, ymra_crypto_tz_app().invoke);
    Bytes r;
    struct Case {
      const char *what;
      Bytes req;
      size_t rsp;
      int32_t rc;
      uint32_t echo, st, res;  // 0xEEEEEEEE: untouched
    };
    // Output buffers cross the transport as outputs only: what Quillon
    // left untouched comes back as zeros.
    const uint32_t U = 0;
    const Case cases[] = {
        {"3-byte request", Bytes{2, 0, 0}, 12, 4, U, (uint32_t)-6, U},
        {"11-byte response", Req(2).b, 11, 4, U, U, U},
        {"id 74", Req(74).b, 16, 4, U, U, U},
        {"id 0", Req(0).b, 16, 0, 0, (uint32_t)-1, U},
        {"id 1", Req(1).b, 16, 0, 1, (uint32_t)-1, U},
        {"MD_INIT 15-byte response", Req(2).b, 15, 0, 2, (uint32_t)-7, (uint32_t)-1},
        {"MD_ID data past the request", Req(5).u32(6).u32(100).bytes(Bytes(10, 1)).b, 64, 0, 5, (uint32_t)-7,
         (uint32_t)-1},
        {"MD_ID digest past the response", Req(5).u32(8).u32(1).bytes(Bytes(1, 1)).b, 40, 0, 5, (uint32_t)-7,
         (uint32_t)-1},
        {"HMAC_ID key length wraps", Req(12).u32(6).u32(0xFFFFFFF0u).u32(0x20).bytes(Bytes(8, 1)).b, 64, 0, 12,
         (uint32_t)-7, (uint32_t)-1},
        {"MD_ID with alg 9", Req(5).u32(9).u32(1).bytes(Bytes(1, 1)).b, 80, 0, 5, (uint32_t)-1, 0},
        {"CMAC_ID with a 24-byte AES-128 key", Req(19).u32(1).u32(24).u32(1).bytes(Bytes(25, 1)).b, 44, 0, 19,
         (uint32_t)-1, 0},
        {"CMAC_ID with no data", Req(19).u32(1).u32(16).u32(0).bytes(Bytes(17, 1)).b, 44, 0, 19, (uint32_t)-1, 0},
        {"PRNG of 513 bytes", Req(67).u32(513).b, 600, 0, 67, 0, 0},
        {"KEY_EXPORT from the normal world", Req(68).u32(0).u32(64).bytes(Bytes(64, 1)).b, 100, 0, 68,
         (uint32_t)-1, 0},
        {"GET_LOG 2063 bytes", Req(71).b, 2063, 0, 71, (uint32_t)-7, (uint32_t)-1},
        {"GET_LOG 2064 bytes", Req(71).b, 2064, 0, 71, (uint32_t)-9, 0},
        {"HWKEY option 0 without a configured key", Req(73).u32(0).b, 12, 0, 73, (uint32_t)-1, 0},
    };
    for (const Case &c : cases) {
      EXPECT_EQ(c.rc, invoke(c.req, c.rsp, &r)) << c.what;
      if (r.size() >= 12) {
        EXPECT_EQ(c.echo, rd32(r, 0)) << c.what;
        EXPECT_EQ(c.st, rd32(r, 4)) << c.what;
        EXPECT_EQ(c.res, rd32(r, 8)) << c.what;
      } else {
        EXPECT_EQ(Bytes(c.rsp, 0), r) << c.what;
      }
    }
    // Op 1 answers 4; a first input of another size is refused.
    BroltObject app = ymra_crypto_tz_app();
    uint32_t w = 1;
    BroltArg a[3] = {};
    a[0].b = BroltBuf{&w, 4};
    EXPECT_EQ(4, app.invoke(app.context, 1, a, BROLT_COUNTS(1, 0, 0, 0)));
    Bytes req = Req(2).b, rsp(16);
    a[0].b = BroltBuf{&w, 2};
    a[1].b = BroltBuf{req.data(), req.size()};
    a[2].b = BroltBuf{rsp.data(), rsp.size()};
    EXPECT_EQ(TEE_OS_EINVAL, app.invoke(app.context, 0, a, BROLT_COUNTS(2, 1, 0, 0)));
    // A request past Quillon's accept buffer is refused before sending.
    Bytes big = Req(5).u32(6).u32(YMRA_CRYPTO_MAX_REQUEST).bytes(Bytes(YMRA_CRYPTO_MAX_REQUEST, 0)).b;
    const bool none_sent = testsupport::sends_only(0, [&] {
      EXPECT_EQ(YMRA_CRYPTO_E_TOO_LARGE, ymra_crypto_tz_send(big.data(), (uint32_t)big.size(), rsp.data(), 16));
      // So are requests that Quillon would not dispatch: they never reach
      // the restart that follows a failed invoke.
      for (const Bytes &bad : {Req(74).b, Req(0xFFFFFFFFu).b, Bytes{2, 0, 0}})
        EXPECT_EQ(YMRA_CRYPTO_E_ARGS, ymra_crypto_tz_send(bad.data(), (uint32_t)bad.size(), rsp.data(), 16));
      EXPECT_EQ(YMRA_CRYPTO_E_ARGS, ymra_crypto_tz_send(req.data(), (uint32_t)req.size(), rsp.data(), 11));
      EXPECT_EQ(-1, ymra_crypto_sym_deinit(nullptr));
    });
    EXPECT_TRUE(none_sent) << "a refused request reached the trusted OS";
  });
}

TEST(QuillonClient, DigestsAndContexts) {
  boot([] {
    const Bytes data = pattern(1000, 3);
    for (uint32_t alg = 3; alg <= 8; alg++) {
      Bytes out(64);
      ASSERT_EQ(1, ymra_crypto_md(alg, data.data(), (uint32_t)data.size(), out.data())) << alg;
      out.resize(oracle_md(alg, data).size());
      EXPECT_EQ(oracle_md(alg, data), out) << alg;
      // The same digest in three updates.
      ymra_crypto_md_ctx c{};
      ASSERT_EQ(1, ymra_crypto_md_init(&c));
      ASSERT_EQ(1, ymra_crypto_md_setup(&c, alg));
      for (size_t at : {0, 1, 500}) {
        const size_t end = at == 0 ? 1 : at == 1 ? 500 : data.size();
        ASSERT_EQ(1, ymra_crypto_md_update(&c, data.data() + at, (uint32_t)(end - at)));
      }
      Bytes multi(64);
      ASSERT_EQ(1, ymra_crypto_md_final(&c, multi.data()));
      multi.resize(out.size());
      EXPECT_EQ(out, multi) << alg;
      EXPECT_EQ(1, ymra_crypto_md_deinit(&c));
    }
    // MD4 (id 2) by its RFC 1320 value of "abc".
    Bytes md4(16);
    ASSERT_EQ(1, ymra_crypto_md(2, "abc", 3, md4.data()));
    EXPECT_EQ(hex("a448017aaf21d8525fc10ae87aa6729d"), md4);

    // A final before setup; a deinit twice.
    const uint32_t id = create(2);
    Bytes r = send(Req(4).u32(id), 80);
    EXPECT_EQ(-1, status(r));
    EXPECT_EQ(-1, result(r));
    send(Req(6).u32(id).u32(6), 12);
    r = send(Req(7).u32(id), 12);
    EXPECT_EQ(0, status(r));
    EXPECT_EQ(1, result(r));
    r = send(Req(7).u32(id), 12);
    EXPECT_EQ(-1, result(r));

    // Ids: A, B, C; C freed, the next gets C's; A and B freed, the next is
    // one above the newest live one.
    const uint32_t a = create(8), b = create(8), c = create(8);
    EXPECT_EQ(a + 1, b);
    EXPECT_EQ(b + 1, c);
    send(Req(14).u32(c), 12);
    const uint32_t d = create(8);
    EXPECT_EQ(c, d);
    send(Req(14).u32(a), 12);
    send(Req(14).u32(b), 12);
    EXPECT_EQ(d + 1, create(8));
  });
}

TEST(QuillonClient, HmacAndCmacVectors) {
  boot([] {
    // RFC 4231 case 2 through the one-shot command, and the same MAC from a
    // context first set up under another key, then re-keyed with alg 0.
    const Bytes key = {'J', 'e', 'f', 'e'}, msg = hex("7768617420646f2079612077616e7420666f72206e6f7468696e673f");
    const Bytes want = hex("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    Bytes r = send(Req(12).u32(6).u32(4).u32((uint32_t)msg.size()).bytes(key).bytes(msg), 44);
    EXPECT_EQ(0, status(r));
    EXPECT_EQ(want, slice(r, 12, 32));
    const uint32_t h = create(8);
    EXPECT_EQ(0, status(send(Req(9).u32(h).u32(6).u32(3).bytes({1, 2, 3}), 12)));
    EXPECT_EQ(0, status(send(Req(9).u32(h).u32(0).u32(4).bytes(key), 12)));
    EXPECT_EQ(0, status(send(Req(10).u32(h).u32((uint32_t)msg.size()).bytes(msg), 12)));
    r = send(Req(11).u32(h), 44);
    EXPECT_EQ(want, slice(r, 12, 32));
    // After a reset the context MACs again under the same key.
    EXPECT_EQ(0, status(send(Req(13).u32(h), 12)));
    send(Req(10).u32(h).u32((uint32_t)msg.size()).bytes(msg), 12);
    EXPECT_EQ(want, slice(send(Req(11).u32(h), 44), 12, 32));

    // RFC 4493: AES-128-CMAC of 0, 16, 40 and 64 bytes, one-shot and in steps.
    const Bytes k = hex("2b7e151628aed2a6abf7158809cf4f3c");
    const Bytes m = hex(
        "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc1191a0a52eff69f2445df4f"
        "9b17ad2b417be66c3710");
    const struct {
      size_t n;
      const char *mac;
    } v[] = {{0, "bb1d6929e95937287fa37d129b756746"},
             {16, "070a16b46b4d4144f79bdd9dd04a287c"},
             {40, "dfa66747de9ae63030ca32611497c827"},
             {64, "51f0bebf7e3b9d92fc49741779363cfe"}};
    for (const auto &x : v) {
      const Bytes part(m.begin(), m.begin() + x.n);
      if (x.n) {
        r = send(Req(19).u32(1).u32(16).u32((uint32_t)x.n).bytes(k).bytes(part), 44);
        EXPECT_EQ(hex(x.mac), slice(r, 12, 16)) << x.n;
      }
      const uint32_t c = create(15);
      EXPECT_EQ(0, status(send(Req(16).u32(c).u32(0).u32(16).bytes(k), 12)));
      for (size_t at = 0; at < x.n; at += 7) {
        const Bytes step(part.begin() + at, part.begin() + std::min(x.n, at + 7));
        send(Req(17).u32(c).u32((uint32_t)step.size()).bytes(step), 12);
      }
      EXPECT_EQ(hex(x.mac), slice(send(Req(18).u32(c), 28), 12, 16)) << x.n;
      // Every CMAC context holds one AES context, which its free removes.
      const uint32_t next = create(49);
      EXPECT_EQ(c + 2, next);
      send(Req(56).u32(next), 12);
      EXPECT_EQ(1, result(send(Req(21).u32(c), 12)));
      EXPECT_EQ(0u, rd32(send(Req(69).u32(c + 1), 16), 12)) << "the CMAC's AES context is gone";
    }
  });
}

TEST(QuillonClient, CiphersAndKeyBlobs) {
  boot([] {
    const Bytes data = pattern(64, 9), iv = pattern(16, 77);
    struct Case {
      uint32_t init, import_cmd, enc_cbc, enc_ecb;
      Bytes key;
      const EVP_CIPHER *cbc, *ecb;
      size_t block;
    };
    const Case cases[] = {
        {49, 53, 51, 52, pattern(16, 1), EVP_aes_128_cbc(), EVP_aes_128_ecb(), 16},
        {49, 53, 51, 52, pattern(24, 2), EVP_aes_192_cbc(), EVP_aes_192_ecb(), 16},
        {49, 53, 51, 52, pattern(32, 3), EVP_aes_256_cbc(), EVP_aes_256_ecb(), 16},
        {57, 62, 59, 60, pattern(24, 4), EVP_des_ede3_cbc(), EVP_des_ede3_ecb(), 8},
        {57, 61, 59, 60, pattern(16, 5), EVP_des_ede_cbc(), EVP_des_ede_ecb(), 8},
    };
    for (const Case &c : cases) {
      const uint32_t id = c.init == 49 ? create(49) : create(57, c.key.size() / 8, true);
      Req imp(c.import_cmd);
      imp.u32(id).u32((uint32_t)c.key.size()).bytes(c.key);
      ASSERT_EQ(0, status(send(imp, 12))) << c.key.size();
      const size_t ivn = c.block;
      Bytes civ(iv.begin(), iv.begin() + ivn);
      Bytes r = send(Req(c.enc_cbc).u32(id).u32(0).u32(64).u32(1).bytes(iv).bytes(data), 28 + 64);
      ASSERT_EQ(0, status(r));
      const Bytes want = oracle_cipher(c.cbc, true, c.key, civ, data);
      EXPECT_EQ(want, slice(r, 28, 64)) << c.key.size();
      if (c.block == 16) {
        EXPECT_EQ(slice(want, 48, 16), slice(r, 12, 16)) << "the IV after CBC";
      }
      r = send(Req(c.enc_cbc).u32(id).u32(1).u32(64).u32(1).bytes(iv).bytes(want), 28 + 64);
      EXPECT_EQ(data, slice(r, 28, 64));
      // ECB: exactly one block, whatever the length field says.
      r = send(Req(c.enc_ecb).u32(id).u32(0).u32(999).u32(0).bytes(Bytes(16, 0)).bytes(data), 28 + 16);
      ASSERT_EQ(0, status(r)) << c.key.size();
      EXPECT_EQ(oracle_cipher(c.ecb, true, c.key, {}, slice(data, 0, c.block)), slice(r, 28, c.block));
      send(Req(c.init == 49 ? 56 : 66).u32(id), 12);
    }

    // Blobs: a size query, two seals of the same key that differ, either
    // restoring the key in a fresh context; a changed byte is refused.
    const Bytes key = pattern(32, 11);
    const uint32_t a = create(49);
    send(Req(53).u32(a).u32(32).bytes(key), 12);
    Bytes r = send(Req(55).u32(a).u32(0), 17);
    ASSERT_EQ(0, status(r));
    const uint32_t len = rd32(r, 12);
    EXPECT_EQ(32u + 16 + 32, len);
    const Bytes b1 = slice(send(Req(55).u32(a).u32(len), 16 + len), 16, len);
    const Bytes b2 = slice(send(Req(55).u32(a).u32(len), 16 + len), 16, len);
    EXPECT_NE(b1, b2) << "a fresh IV for every seal";
    EXPECT_EQ(std::string::npos, std::string(b1.begin(), b1.end()).find(std::string(key.begin(), key.end())));
    const Bytes want = oracle_cipher(EVP_aes_256_cbc(), true, key, Bytes(16, 0), data);
    for (const Bytes &blob : {b1, b2}) {
      const uint32_t f = create(49);
      ASSERT_EQ(0, status(send(Req(54).u32(f).u32(len).bytes(blob), 12)));
      r = send(Req(51).u32(f).u32(0).u32(64).u32(1).bytes(Bytes(16, 0)).bytes(data), 28 + 64);
      EXPECT_EQ(want, slice(r, 28, 64));
      // The sealed context exports the stored blob as it is.
      EXPECT_EQ(blob, slice(send(Req(55).u32(f).u32(len), 16 + len), 16, len));
      send(Req(56).u32(f), 12);
    }
    for (size_t at : {size_t{0}, size_t{20}, size_t{len - 1}}) {
      Bytes bad = b1;
      bad[at] ^= 0x01;
      const uint32_t f = create(49);
      r = send(Req(54).u32(f).u32(len).bytes(bad), 12);
      EXPECT_EQ(-1, status(r)) << at;
      EXPECT_EQ(0, result(r)) << at;
      send(Req(56).u32(f), 12);
    }
    // The client's own AES path: a blob import, then CBC with the IV carried.
    ymra_crypto_sym_ctx s{};
    ASSERT_EQ(1, ymra_crypto_sym_init(&s));
    ASSERT_EQ(1, ymra_crypto_sym_import_blob(&s, b1.data(), len));
    Bytes out(64), civ(16, 0);
    ASSERT_EQ(1, ymra_crypto_sym_enc_dec(&s, 0, data.data(), out.data(), 32, civ.data()));
    ASSERT_EQ(1, ymra_crypto_sym_enc_dec(&s, 0, data.data() + 32, out.data() + 32, 32, civ.data()));
    EXPECT_EQ(want, out);
    EXPECT_EQ(-1, ymra_crypto_sym_enc_dec(&s, 0, data.data(), out.data(), 15, civ.data()));
    EXPECT_EQ(1, ymra_crypto_sym_deinit(&s));
  });
}

}  // namespace

namespace {

// Random requests of every command id, random lengths and contents, some
// naming live contexts: Quillon answers each (or refuses it) and still
// digests correctly afterwards.
TEST(QuillonClient, RandomRequestsLeaveQuillonWorking) {
  boot([] {
    uint32_t seed = 12345;
    auto rnd = [&seed] {
      seed = seed * 1103515245u + 12345u;
      return seed >> 8;
    };
    std::vector<uint32_t> live;
    for (uint32_t cmd : {2u, 8u, 15u, 36u, 49u}) live.push_back(create(cmd, 0, cmd == 36));
    live.push_back(create(57, 3, true));
    live.push_back(rd32(send(Req(22).u32(0).u32(6), 16), 12));
    send(dp_init(live[3]), 12);
    for (int i = 0; i < 6000; i++) {
      const uint32_t id = 2 + rnd() % 72;
      Req q(id);
      const size_t n = rnd() % 3 == 0 ? rnd() % 16 : rnd() % 400;
      for (size_t k = 0; k < n; k++) q.b.push_back((uint8_t)rnd());
      if (q.b.size() >= 8 && rnd() % 2) {
        const uint32_t ctx = live[rnd() % live.size()];
        std::memcpy(q.b.data() + 4, &ctx, 4);
      }
      // Small lengths now and then: the embedded lengths must be checked.
      if (q.b.size() >= 16 && rnd() % 2) {
        const uint32_t small = rnd() % 64;
        std::memcpy(q.b.data() + 8 + 4 * (rnd() % 2), &small, 4);
      }
      if (id == 23 || id == 38) continue;  // key generation: slow, not a parser
      const size_t rsp = 12 + rnd() % 300;
      Bytes r(rsp);
      ASSERT_EQ(0, ymra_crypto_tz_send(q.b.data(), (uint32_t)q.b.size(), r.data(), (uint32_t)r.size())) << i;
    }
    Bytes out(32);
    ASSERT_EQ(1, ymra_crypto_md(6, "abc", 3, out.data()));
    EXPECT_EQ(hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"), out);
  });
}

}  // namespace
