// Quillon's key commands in the booted image against libcrypto: P-256 ECDH
// and ECDSA on Farrow's curves, RSA signatures and OAEP, key blobs of both,
// and the secure-script command's buffers and items.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include "quillon_test_util.h"
#include "tee_cmd.h"

namespace {

using namespace quillontest;

// A P-256 context with a fresh key pair.
uint32_t p256_context() {
  const uint32_t c = create(36, 0, true);
  EXPECT_EQ(0, status(send(dp_init(c), 12)));
  EXPECT_EQ(0, status(send(Req(38).u32(c), 12)));
  return c;
}

// The external point form {flag 0, L 32, X, Y}.
Bytes ext_point(const Bytes &xy) { return Req(0).u32(32).bytes(xy).b; }

Bytes p256_xy(EVP_PKEY *k) {
  Bytes xy = bn_param(k, OSSL_PKEY_PARAM_EC_PUB_X, 32), y = bn_param(k, OSSL_PKEY_PARAM_EC_PUB_Y, 32);
  xy.insert(xy.end(), y.begin(), y.end());
  return xy;
}
// A public P-256 key of X || Y.
void p256_public(const Bytes &xy, Pkey *out) {
  Bytes pub{0x04};
  pub.insert(pub.end(), xy.begin(), xy.end());
  OSSL_PARAM_BLD *b = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(b, OSSL_PKEY_PARAM_GROUP_NAME, "P-256", 0);
  OSSL_PARAM_BLD_push_octet_string(b, OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size());
  OSSL_PARAM *p = OSSL_PARAM_BLD_to_param(b);
  EVP_PKEY_CTX *c = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY_fromdata_init(c);
  EVP_PKEY_fromdata(c, &out->k, EVP_PKEY_PUBLIC_KEY, p);
  EVP_PKEY_CTX_free(c);
  OSSL_PARAM_free(p);
  OSSL_PARAM_BLD_free(b);
}
Bytes derive(EVP_PKEY *mine, EVP_PKEY *peer) {
  EVP_PKEY_CTX *c = EVP_PKEY_CTX_new(mine, nullptr);
  EVP_PKEY_derive_init(c);
  EVP_PKEY_derive_set_peer(c, peer);
  size_t n = 64;
  Bytes z(n);
  EVP_PKEY_derive(c, z.data(), &n);
  z.resize(n);
  EVP_PKEY_CTX_free(c);
  return z;
}
// r || s as a DER ECDSA signature.
Bytes der_sig(const Bytes &rs) {
  ECDSA_SIG *s = ECDSA_SIG_new();
  ECDSA_SIG_set0(s, BN_bin2bn(rs.data(), 32, nullptr), BN_bin2bn(rs.data() + 32, 32, nullptr));
  unsigned char *der = nullptr;
  const int n = i2d_ECDSA_SIG(s, &der);
  Bytes out(der, der + n);
  OPENSSL_free(der);
  ECDSA_SIG_free(s);
  return out;
}
Bytes raw_sig(const Bytes &der) {
  const unsigned char *p = der.data();
  ECDSA_SIG *s = d2i_ECDSA_SIG(nullptr, &p, (long)der.size());
  Bytes out(64);
  BN_bn2binpad(ECDSA_SIG_get0_r(s), out.data(), 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(s), out.data() + 32, 32);
  ECDSA_SIG_free(s);
  return out;
}
// A digest's signature by key k, or its check: the EVP_PKEY_sign/verify
// result.
Bytes pk_sign(EVP_PKEY *k, const Bytes &digest) {
  EVP_PKEY_CTX *c = EVP_PKEY_CTX_new(k, nullptr);
  EVP_PKEY_sign_init(c);
  size_t n = 0;
  EVP_PKEY_sign(c, nullptr, &n, digest.data(), digest.size());
  Bytes sig(n);
  EVP_PKEY_sign(c, sig.data(), &n, digest.data(), digest.size());
  sig.resize(n);
  EVP_PKEY_CTX_free(c);
  return sig;
}

TEST(QuillonKeys, P256EcdhAndEcdsaAgainstLibcrypto) {
  boot([] {
    const uint32_t c = p256_context();
    Bytes r = send(Req(45).u32(c), 20 + 64);
    ASSERT_EQ(0, status(r));
    EXPECT_EQ(32u, rd32(r, 16));
    const Bytes mine = slice(r, 20, 64);
    Pkey peer, quillon;
    peer.k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    p256_public(mine, &quillon);
    ASSERT_NE(nullptr, quillon.k);

    // ECDH: a size query, then the secret sealed; as an AES-256 key it
    // encrypts a block as the secret itself does under libcrypto.
    r = send(Req(39).u32(c).bytes({0, 0}).bytes(ext_point(p256_xy(peer.k))), 16);
    EXPECT_EQ(0, status(r));
    const uint32_t blob_len = r[12] | r[13] << 8;
    EXPECT_EQ(32u + 48, blob_len);
    r = send(Req(39).u32(c).bytes({(uint8_t)blob_len, 0}).bytes(ext_point(p256_xy(peer.k))), 14 + blob_len);
    ASSERT_EQ(0, status(r));
    const Bytes blob = slice(r, 14, blob_len);
    const Bytes zz = derive(peer.k, quillon.k);
    ASSERT_EQ(32u, zz.size());
    const uint32_t aes = create(49);
    ASSERT_EQ(0, status(send(Req(54).u32(aes).u32(blob_len).bytes(blob), 12)));
    const Bytes block = pattern(16, 5);
    r = send(Req(52).u32(aes).u32(0).u32(16).u32(0).bytes(Bytes(16, 0)).bytes(block), 28 + 16);
    EXPECT_EQ(oracle_cipher(EVP_aes_256_ecb(), true, zz, {}, block), slice(r, 28, 16));

    // Points off the curve, or too long, never reach the key.
    struct Bad {
      const char *what;
      Bytes point;
    };
    Bytes off = ext_point(p256_xy(peer.k));
    off.back() ^= 1;
    Bytes l33 = Req(0).u32(33).bytes(Bytes(66, 1)).b;
    for (const Bad &b : {Bad{"off the curve", off}, Bad{"L = 33", l33}}) {
      r = send(Req(39).u32(c).bytes({(uint8_t)blob_len, 0}).bytes(b.point), 14 + blob_len);
      EXPECT_EQ(-1, result(r)) << b.what;
      EXPECT_EQ(-1, status(r)) << b.what;
      const uint32_t f = create(36, 0, true);
      send(dp_init(f), 12);
      EXPECT_NE(1, result(send(Req(42).u32(f).bytes(b.point), 12))) << b.what;
    }
    // A context holding a key keeps its curve; a cofactor of 32768 is refused.
    EXPECT_NE(1, result(send(dp_init(c), 12)));
    const uint32_t big = create(36, 0, true);
    EXPECT_EQ(-1, result(send(dp_init(big, 32768), 12)));
    // The plain private key stays inside.
    r = send(Req(44).u32(c).bytes({32, 0}), 14 + 32);
    EXPECT_EQ(-1, status(r));
    EXPECT_EQ(Bytes(32, 0), slice(r, 14, 32));

    // ECDSA both ways over a SHA-256 digest; a capacity of 63 is refused.
    const Bytes digest = oracle_md(6, pattern(100, 1));
    r = send(Req(40).u32(c).u32(64).u32(32).bytes(digest), 12 + 64);
    ASSERT_EQ(0, status(r));
    EXPECT_EQ(1, pk_verify(quillon.k, digest, der_sig(slice(r, 12, 64))));
    EXPECT_EQ(0, result(send(Req(40).u32(c).u32(63).u32(32).bytes(digest), 12 + 64)));
    const Bytes theirs = raw_sig(pk_sign(peer.k, digest));
    // {ctx, u8 1 (an external point), d, g, digest, signature, point}
    auto verify = [&](const Bytes &d, const Bytes &sig) {
      Req t(41);
      t.u32(c).b.push_back(1);
      t.u32((uint32_t)d.size()).u32((uint32_t)sig.size()).bytes(d).bytes(sig).bytes(ext_point(p256_xy(peer.k)));
      return result(send(t, 12));
    };
    EXPECT_EQ(1, verify(digest, theirs));
    Bytes wrong = theirs;
    wrong[5] ^= 1;
    EXPECT_EQ(0, verify(digest, wrong));

    // The key pair sealed and restored into a fresh context signs alike.
    r = send(Req(47).u32(c).bytes({0, 0}), 16);
    const uint32_t kb = r[12] | r[13] << 8;
    EXPECT_EQ(224u + 48, kb);
    r = send(Req(47).u32(c).bytes({(uint8_t)kb, (uint8_t)(kb >> 8)}), 14 + kb);
    ASSERT_EQ(0, status(r));
    const Bytes key_blob = slice(r, 14, kb);
    const uint32_t f = create(36, 0, true);
    send(dp_init(f), 12);
    ASSERT_EQ(0, status(send(Req(46).u32(f).u32(kb).bytes(key_blob), 12)));
    r = send(Req(40).u32(f).u32(64).u32(32).bytes(digest), 12 + 64);
    EXPECT_EQ(1, pk_verify(quillon.k, digest, der_sig(slice(r, 12, 64))));
    Bytes bad_blob = key_blob;
    bad_blob[100] ^= 1;
    const uint32_t g = create(36, 0, true);
    send(dp_init(g), 12);
    EXPECT_EQ(0, result(send(Req(46).u32(g).u32(kb).bytes(bad_blob), 12)));
    EXPECT_EQ(1, result(send(Req(48).u32(c), 12)));
  });
}

// An RSA key of libcrypto from N and E.
void rsa_public(const Bytes &n, const Bytes &e, Pkey *out) {
  OSSL_PARAM_BLD *b = OSSL_PARAM_BLD_new();
  BIGNUM *bn = BN_bin2bn(n.data(), (int)n.size(), nullptr), *be = BN_bin2bn(e.data(), (int)e.size(), nullptr);
  OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_N, bn);
  OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_E, be);
  OSSL_PARAM *p = OSSL_PARAM_BLD_to_param(b);
  EVP_PKEY_CTX *c = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY_fromdata_init(c);
  EVP_PKEY_fromdata(c, &out->k, EVP_PKEY_PUBLIC_KEY, p);
  EVP_PKEY_CTX_free(c);
  OSSL_PARAM_free(p);
  OSSL_PARAM_BLD_free(b);
  BN_free(bn);
  BN_free(be);
}

TEST(QuillonKeys, RsaSignaturesOaepAndBlobs) {
  boot([] {
    const Bytes digest = oracle_md(6, pattern(77, 2));
    struct Case {
      uint32_t padding;
      int ossl;
    };
    for (const Case &k : {Case{0, RSA_PKCS1_PADDING}, Case{1, RSA_PKCS1_PSS_PADDING}}) {
      Bytes r = send(Req(22).u32(k.padding).u32(6), 16);
      ASSERT_EQ(0, status(r));
      const uint32_t c = rd32(r, 12);
      ASSERT_EQ(0, status(send(Req(23).u32(c).u32(128).u32(65537), 12)));
      r = send(Req(32).u32(c).u32(0).u32(0), 21);
      EXPECT_EQ(128u + 4, rd32(r, 12));
      EXPECT_EQ(3u + 4, rd32(r, 16));
      r = send(Req(32).u32(c).u32(132).u32(7), 20 + 132 + 7);
      ASSERT_EQ(0, status(r));
      EXPECT_EQ(Bytes(4, 0), slice(r, 20, 4)) << "four leading zeros";
      Pkey pub;
      rsa_public(slice(r, 20, 132), slice(r, 152, 7), &pub);
      ASSERT_NE(nullptr, pub.k);
      // A Quillon signature verifies with libcrypto.
      r = send(Req(28).u32(c).u32(1).u32(6).u32(32).bytes(digest), 12 + 128);
      ASSERT_EQ(0, status(r)) << k.padding;
      EXPECT_EQ(1, pk_verify(pub.k, digest, slice(r, 12, 128), k.ossl, EVP_sha256())) << k.padding;
      // RSA_VERIFY takes it back; one bit off and it fails.
      Bytes sig = slice(r, 12, 128);
      EXPECT_EQ(1, result(send(Req(29).u32(c).u32(6).u32(32).u32(0).bytes(digest).bytes(sig), 12)));
      sig[3] ^= 1;
      EXPECT_EQ(0, result(send(Req(29).u32(c).u32(6).u32(32).u32(0).bytes(digest).bytes(sig), 12)));
      // Mode 2 is refused.
      EXPECT_EQ(0, result(send(Req(26).u32(c).u32(2).u32(4).bytes({1, 2, 3, 4}), 12 + 128)));

      if (k.padding == 1) {
        // OAEP (SHA-256) from libcrypto, opened by Quillon's private key.
        EVP_PKEY_CTX *e = EVP_PKEY_CTX_new(pub.k, nullptr);
        EVP_PKEY_encrypt_init(e);
        EVP_PKEY_CTX_set_rsa_padding(e, RSA_PKCS1_OAEP_PADDING);
        EVP_PKEY_CTX_set_rsa_oaep_md(e, EVP_sha256());
        EVP_PKEY_CTX_set_rsa_mgf1_md(e, EVP_sha256());
        const Bytes msg = pattern(20, 9);
        size_t n = 128;
        Bytes ct(n);
        EVP_PKEY_encrypt(e, ct.data(), &n, msg.data(), msg.size());
        EVP_PKEY_CTX_free(e);
        r = send(Req(27).u32(c).u32(1).u32(64).bytes(ct), 16 + 64);
        ASSERT_EQ(0, status(r));
        EXPECT_EQ(20u, rd32(r, 12));
        EXPECT_EQ(msg, slice(r, 16, 20));
      }

      // The key sealed and restored signs alike; a changed blob is refused.
      r = send(Req(33).u32(c).u32(0), 17);
      const uint32_t bl = rd32(r, 12);
      r = send(Req(33).u32(c).u32(bl), 16 + bl);
      ASSERT_EQ(0, status(r));
      const Bytes blob = slice(r, 16, bl);
      const uint32_t f = rd32(send(Req(22).u32(k.padding).u32(6), 16), 12);
      ASSERT_EQ(0, status(send(Req(34).u32(f).u32(bl).bytes(blob), 12)));
      r = send(Req(28).u32(f).u32(1).u32(6).u32(32).bytes(digest), 12 + 128);
      EXPECT_EQ(1, pk_verify(pub.k, digest, slice(r, 12, 128), k.ossl, EVP_sha256()));
      Bytes bad = blob;
      bad[bl / 2] ^= 1;
      EXPECT_EQ(0, result(send(Req(34).u32(f).u32(bl).bytes(bad), 12)));
      send(Req(35).u32(c), 12);
      send(Req(35).u32(f), 12);
    }
  });
}

// One script operation: {u16 code, u16 length, payload padded to 4}.
struct Script {
  Bytes ops;
  Script &op(uint16_t code, const Bytes &payload) {
    ops.push_back((uint8_t)code), ops.push_back((uint8_t)(code >> 8));
    ops.push_back((uint8_t)payload.size()), ops.push_back((uint8_t)(payload.size() >> 8));
    ops.insert(ops.end(), payload.begin(), payload.end());
    while (ops.size() % 4) ops.push_back(0);
    return *this;
  }
  Script &u32(uint16_t code, uint32_t v) { return op(code, Req(v).b); }
  Script &u8(uint16_t code, uint8_t v) { return op(code, Bytes{v}); }
  // The response: {echo, success, code, output size, output}.
  Bytes run(size_t out = 128) const { return send(Req(72).u32((uint32_t)ops.size()).bytes(ops), 16 + out); }
};
uint32_t success(const Bytes &r) { return rd32(r, 4); }
uint32_t code(const Bytes &r) { return rd32(r, 8); }

TEST(QuillonKeys, SecureScriptBuffersAndItems) {
  boot([] {
    EXPECT_EQ(5u, code(Script{}.run()));
    EXPECT_EQ(0u, success(Script{}.run()));
    Bytes r = Script{}.u32(25, 0).run();
    EXPECT_EQ(0u, success(r));
    EXPECT_EQ(1774u, code(r));
    // The store's version table (operation 24): a command past 1, or
    // entries not whole, are refused.
    for (const Bytes &bad : {Bytes{2}, Bytes{1, 0, 0}, Bytes{1, 0, 0, 0, 1, 0, 3}})
      EXPECT_EQ(1792u, code(Script{}.op(24, bad).run())) << bad.size();

    // Sixteen buffers fill the slots; the seventeenth is refused.
    std::vector<uint8_t> slots;
    for (int i = 0; i < 16; i++) {
      r = Script{}.op(10, {64, 0}).run();
      ASSERT_EQ(1u, success(r)) << i;
      slots.push_back(r[16]);
    }
    r = Script{}.op(10, {64, 0}).run();
    EXPECT_EQ(0u, success(r));
    EXPECT_EQ(6u, code(r));
    for (size_t i = 1; i < slots.size(); i++) EXPECT_EQ(1u, success(Script{}.u8(21, slots[i]).run()));
    const uint8_t buf = slots[0];

    const uint32_t main = create(49);
    send(Req(53).u32(main).u32(16).bytes(pattern(16, 4)), 12);
    // An item sealed (encrypted) and opened into a buffer gives the data back.
    const Bytes data = pattern(21, 3);
    const Bytes header = {1, 2, 3, 4, 0x20, 0, (uint8_t)data.size(), 0};
    Bytes payload(32, 0);
    payload.insert(payload.end(), header.begin(), header.end());
    payload.insert(payload.end(), data.begin(), data.end());
    r = Script{}.u32(0, main).op(9, payload).run(40 + 32);
    ASSERT_EQ(1u, success(r));
    const Bytes item = slice(r, 16, 40 + 32);
    EXPECT_EQ(header, slice(item, 32, 8));
    EXPECT_EQ(std::string::npos, std::string(item.begin(), item.end()).find(std::string(data.begin(), data.end())));
    r = Script{}.u32(0, main).u8(5, buf).u32(7, 0).op(13, item).u8(20, buf).run(64);
    ASSERT_EQ(1u, success(r)) << code(r);
    EXPECT_EQ(data, slice(r, 16, data.size()));
    // One changed byte anywhere: the item is refused before use.
    for (size_t at : {size_t{0}, size_t{33}, size_t{45}}) {
      Bytes bad = item;
      bad[at] ^= 0x40;
      r = Script{}.u32(0, main).u8(5, buf).u32(7, 0).op(13, bad).run(64);
      EXPECT_EQ(0u, success(r)) << at;
      EXPECT_EQ(10u, code(r)) << at;
    }
    // A search for text the buffer lacks writes 0.
    r = Script{}.u8(4, buf).u32(6, 0).op(23, {'z', 'z', 'q', 0}).run(8);
    EXPECT_EQ(1u, success(r));
    EXPECT_EQ(0u, rd32(r, 16));
    // A buffer holding a key is never read out, and what comes from it is
    // secret too.
    const uint32_t k = create(49);
    send(Req(53).u32(k).u32(32).bytes(pattern(32, 8)), 12);
    const uint32_t bl = rd32(send(Req(55).u32(k).u32(0), 17), 12);
    const Bytes key_blob = slice(send(Req(55).u32(k).u32(bl), 16 + bl), 16, bl);
    const uint8_t other = Script{}.op(10, {64, 0}).run()[16];
    r = Script{}.u8(5, buf).u32(7, 0).op(12, key_blob).u8(20, buf).run(64);
    EXPECT_EQ(0u, success(r));
    EXPECT_EQ(2u, code(r));
    EXPECT_EQ(Bytes(32, 0), slice(r, 16, 32));
    r = Script{}.u8(4, buf).u8(5, other).u32(6, 0).u32(7, 0).u32(17, 16).u8(20, other).run(64);
    EXPECT_EQ(0u, success(r)) << "an XOR from a secret buffer is secret";
    EXPECT_EQ(2u, code(r));
    // bfr_read copies no more than the buffer holds.
    r = Script{}.op(10, {4, 0}).run();
    const uint8_t small = r[16];
    r = Script{}.u8(5, small).u32(7, 0).op(11, {9, 8, 7, 6}).u32(6, 0).u8(20, small).run(64);
    ASSERT_EQ(1u, success(r));
    EXPECT_EQ((Bytes{9, 8, 7, 6, 0, 0, 0, 0}), slice(r, 16, 8));
  });
}

}  // namespace

namespace {

TEST(QuillonKeys, TeeSendCombinedBuffer) {
  // The response block sits at the first 32-byte boundary at or after 8 + L.
  EXPECT_EQ(32u, tee_buf_response_offset(0));
  EXPECT_EQ(32u, tee_buf_response_offset(24));
  EXPECT_EQ(64u, tee_buf_response_offset(25));
  boot([] {
    int32_t result = 7;
    EXPECT_EQ(0, tee_send(nullptr, nullptr, &result));
    EXPECT_EQ(-1, result);
    // bfr_alloc of 8 bytes: success and the slot in the output.
    const Bytes script = Script{}.op(10, {8, 0}).ops;
    uint8_t *p = tee_buf_alloc((uint32_t)script.size(), 4);
    ASSERT_NE(nullptr, p);
    std::memcpy(p, script.data(), script.size());
    uint8_t out[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(1, tee_send(p, out, &result));
    EXPECT_EQ(0, result);
    EXPECT_LT(out[0], 16);
    // An empty script fails with its start state; no output is copied.
    p = tee_buf_alloc(0, 4);
    uint8_t none[4] = {0xAB, 0xAB, 0xAB, 0xAB};
    EXPECT_EQ(0, tee_send(p, none, &result));
    EXPECT_EQ(5, result);
    EXPECT_EQ(0xAB, none[0]);
  });
}

}  // namespace
