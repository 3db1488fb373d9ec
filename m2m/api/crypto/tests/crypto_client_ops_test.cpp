// The crypto client's HMAC, CMAC and RSA operations and its request
// allocator in the booted image, each against libcrypto.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rsa.h>

#include "quillon_test_util.h"

namespace {

using namespace quillontest;

Bytes oracle_hmac(uint32_t alg, const Bytes &key, const Bytes &data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned n = 0;
  HMAC(evp_md(alg), key.data(), (int)key.size(), data.data(), data.size(), out.data(), &n);
  out.resize(n);
  return out;
}

Bytes oracle_cmac(const Bytes &key, const Bytes &data) {
  const char *cipher = key.size() == 16 ? "AES-128-CBC" : key.size() == 24 ? "AES-192-CBC" : "AES-256-CBC";
  EVP_MAC *mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
  EVP_MAC_CTX *c = EVP_MAC_CTX_new(mac);
  OSSL_PARAM p[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, const_cast<char *>(cipher), 0),
                    OSSL_PARAM_construct_end()};
  EVP_MAC_init(c, key.data(), key.size(), p);
  EVP_MAC_update(c, data.data(), data.size());
  Bytes out(16);
  size_t n = 0;
  EVP_MAC_final(c, out.data(), &n, out.size());
  EVP_MAC_CTX_free(c);
  EVP_MAC_free(mac);
  return out;
}

TEST(CryptoClientOps, HmacAndCmacMatchLibcrypto) {
  boot([] {
    // Keys shorter than, as long as and longer than the digest's block.
    for (uint32_t alg = 3; alg <= 8; alg++) {
      for (size_t klen : {size_t{1}, size_t{20}, size_t{64}, size_t{131}}) {
        const Bytes key = pattern(klen, (uint8_t)alg), data = pattern(300, (uint8_t)klen);
        const Bytes want = oracle_hmac(alg, key, data);
        Bytes out(64, 0);
        ASSERT_EQ(1, ymra_crypto_hmac(alg, key.data(), (uint32_t)key.size(), data.data(), (uint32_t)data.size(),
                                      out.data()))
            << alg << "/" << klen;
        EXPECT_EQ(want, slice(out, 0, want.size())) << alg << "/" << klen;
      }
    }
    for (uint32_t alg = 1; alg <= 3; alg++) {
      const Bytes key = pattern(8 + 8 * alg, 3), data = pattern(4000, (uint8_t)alg);
      uint8_t out[16];
      ASSERT_EQ(1, ymra_crypto_cmac(alg, key.data(), (uint32_t)key.size(), data.data(), (uint32_t)data.size(), out));
      EXPECT_EQ(oracle_cmac(key, data), Bytes(out, out + 16)) << alg;
    }
    // A key that does not fit the algorithm (refused by Quillon), an
    // unknown digest or an empty key (refused before sending).
    uint8_t out[64];
    const Bytes key(24, 1);
    EXPECT_EQ(0, ymra_crypto_cmac(1, key.data(), 24, key.data(), 24, out));
    EXPECT_EQ(-1, ymra_crypto_hmac(9, key.data(), 24, key.data(), 24, out));
    EXPECT_EQ(-1, ymra_crypto_hmac(6, key.data(), 0, key.data(), 24, out));
  });
}

struct Rsa {
  Pkey key;
  Bytes n, e, d, p, q;
};
void rsa_key(Rsa *r) {
  r->key.k = EVP_RSA_gen(2048);
  ASSERT_NE(nullptr, r->key.k);
  r->n = bn_param(r->key.k, OSSL_PKEY_PARAM_RSA_N, 256);
  r->e = bn_param(r->key.k, OSSL_PKEY_PARAM_RSA_E, 3);
  r->d = bn_param(r->key.k, OSSL_PKEY_PARAM_RSA_D, 256);
  r->p = bn_param(r->key.k, OSSL_PKEY_PARAM_RSA_FACTOR1, 128);
  r->q = bn_param(r->key.k, OSSL_PKEY_PARAM_RSA_FACTOR2, 128);
}

Bytes ossl_rsa(EVP_PKEY *k, bool sign, int padding, const Bytes &in) {
  EVP_PKEY_CTX *c = EVP_PKEY_CTX_new(k, nullptr);
  sign ? EVP_PKEY_sign_init(c) : EVP_PKEY_encrypt_init(c);
  EVP_PKEY_CTX_set_rsa_padding(c, padding);
  if (sign) EVP_PKEY_CTX_set_signature_md(c, EVP_sha256());
  if (padding == RSA_PKCS1_OAEP_PADDING) {
    EVP_PKEY_CTX_set_rsa_oaep_md(c, EVP_sha256());
    EVP_PKEY_CTX_set_rsa_mgf1_md(c, EVP_sha256());
  }
  size_t n = 512;
  Bytes out(n);
  const int rc = sign ? EVP_PKEY_sign(c, out.data(), &n, in.data(), in.size())
                      : EVP_PKEY_encrypt(c, out.data(), &n, in.data(), in.size());
  EVP_PKEY_CTX_free(c);
  out.resize(rc == 1 ? n : 0);
  return out;
}

Bytes ossl_decrypt(EVP_PKEY *k, const Bytes &in) {
  EVP_PKEY_CTX *c = EVP_PKEY_CTX_new(k, nullptr);
  EVP_PKEY_decrypt_init(c);
  EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PADDING);
  size_t n = 512;
  Bytes out(n);
  const int rc = EVP_PKEY_decrypt(c, out.data(), &n, in.data(), in.size());
  EVP_PKEY_CTX_free(c);
  out.resize(rc == 1 ? n : 0);
  return out;
}

TEST(CryptoClientOps, RsaAgainstLibcrypto) {
  boot([] {
    Rsa k;
    rsa_key(&k);
    const Bytes digest = oracle_md(6, pattern(99, 5));
    struct Case {
      uint32_t padding;
      int ossl;
    };
    for (const Case &c : {Case{YMRA_CRYPTO_RSA_V15, RSA_PKCS1_PADDING}, Case{YMRA_CRYPTO_RSA_V21, RSA_PKCS1_PSS_PADDING}}) {
      ymra_crypto_rsa_ctx priv{}, pub{};
      ASSERT_EQ(1, ymra_crypto_rsa_init(&priv, c.padding, 6));
      ASSERT_EQ(1, ymra_crypto_rsa_import_key(&priv, c.padding, k.n.data(), 256, k.p.data(), 128, k.q.data(), 128,
                                              k.e.data(), 3, k.d.data(), 256));
      ASSERT_EQ(1, ymra_crypto_rsa_init(&pub, c.padding, 6));
      ASSERT_EQ(1, ymra_crypto_rsa_import_public(&pub, k.n.data(), 256, k.e.data(), 3));
      // Quillon's signature verifies with libcrypto, and libcrypto's with
      // Quillon's public key; a flipped bit does not.
      Bytes sig(256);
      ASSERT_EQ(1, ymra_crypto_rsa_sign(&priv, 6, digest.data(), 32, sig.data())) << c.padding;
      EXPECT_EQ(1, pk_verify(k.key.k, digest, sig, c.ossl, EVP_sha256())) << c.padding;
      Bytes theirs = ossl_rsa(k.key.k, true, c.ossl, digest);
      ASSERT_EQ(256u, theirs.size());
      EXPECT_EQ(1, ymra_crypto_rsa_verify(&pub, 6, digest.data(), 32, theirs.data())) << c.padding;
      theirs[100] ^= 4;
      EXPECT_EQ(0, ymra_crypto_rsa_verify(&pub, 6, digest.data(), 32, theirs.data())) << c.padding;
      // A digest of the wrong length for its hash is refused before sending.
      EXPECT_EQ(-1, ymra_crypto_rsa_sign(&priv, 6, digest.data(), 20, sig.data()));
      ASSERT_EQ(1, ymra_crypto_rsa_deinit(&priv));
      ASSERT_EQ(1, ymra_crypto_rsa_deinit(&pub));
    }
    // v1.5 encryption by Quillon opens with libcrypto; OAEP (SHA-256) from
    // libcrypto opens inside Quillon, also into a buffer just long enough.
    const Bytes msg = pattern(40, 1);
    ymra_crypto_rsa_ctx v15{}, oaep{};
    ASSERT_EQ(1, ymra_crypto_rsa_init(&v15, YMRA_CRYPTO_RSA_V15, 6));
    ASSERT_EQ(1, ymra_crypto_rsa_import_public(&v15, k.n.data(), 256, k.e.data(), 3));
    Bytes ct(256);
    ASSERT_EQ(1, ymra_crypto_rsa_encrypt(&v15, msg.data(), (uint32_t)msg.size(), ct.data()));
    EXPECT_EQ(msg, ossl_decrypt(k.key.k, ct));
    ASSERT_EQ(1, ymra_crypto_rsa_init(&oaep, YMRA_CRYPTO_RSA_V21, 6));
    ASSERT_EQ(1, ymra_crypto_rsa_import_key(&oaep, YMRA_CRYPTO_RSA_V21, k.n.data(), 256, k.p.data(), 128,
                                            k.q.data(), 128, k.e.data(), 3, k.d.data(), 256));
    const Bytes oct = ossl_rsa(k.key.k, false, RSA_PKCS1_OAEP_PADDING, msg);
    ASSERT_EQ(256u, oct.size());
    Bytes plain(40);
    uint32_t len = (uint32_t)plain.size();
    ASSERT_EQ(1, ymra_crypto_rsa_decrypt(&oaep, oct.data(), plain.data(), &len));
    EXPECT_EQ(40u, len);
    EXPECT_EQ(msg, plain);
    len = 39;
    EXPECT_NE(1, ymra_crypto_rsa_decrypt(&oaep, oct.data(), plain.data(), &len)) << "no room for the plain text";
    ymra_crypto_rsa_deinit(&v15);
    ymra_crypto_rsa_deinit(&oaep);
  });
}

TEST(CryptoClientOps, RequestAllocator) {
  boot([] {
    // The two words in front of the payload: a secure script of one
    // operation that Quillon does not know, answered with code 5.
    uint8_t *p = ymra_crypto_alloc_request(YMRA_SECURE_MS_ID, 8, 16 + 4);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(p - 8) % 32);
    EXPECT_EQ(Req(YMRA_SECURE_MS_ID).u32(8).b, Bytes(p - 8, p));
    const Bytes op = {0xFF, 0x7F, 4, 0, 1, 2, 3, 4};
    std::memcpy(p, op.data(), op.size());
    ASSERT_EQ(0, ymra_crypto_request_send(p));
    const uint8_t *rsp = ymra_crypto_request_response(p);
    EXPECT_EQ(p - 8 + 32, rsp);
    EXPECT_EQ((uint32_t)YMRA_SECURE_MS_ID, rd32(Bytes(rsp, rsp + 12), 0));
    EXPECT_EQ(0u, rd32(Bytes(rsp, rsp + 12), 4)) << "the script failed";
    ymra_crypto_free_request(p);
    // Past Quillon's accept buffer, or with no room for a response header.
    EXPECT_EQ(nullptr, ymra_crypto_alloc_request(YMRA_SECURE_MS_ID, YMRA_CRYPTO_MAX_REQUEST - 7, 12));
    EXPECT_EQ(nullptr, ymra_crypto_alloc_request(YMRA_SECURE_MS_ID, 8, 11));
    EXPECT_EQ(YMRA_CRYPTO_E_ARGS, ymra_crypto_request_send(nullptr));
    ymra_crypto_free_request(nullptr);
  });
}

}  // namespace
