// Helpers of Quillon's tests in the booted image: the image booted with the
// build's trusted-environment images, raw commands through the crypto
// client, and libcrypto as the oracle.
#pragma once

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "in_process_image.h"
#include "lorn_invoke.h"
#include "ymra_atp.h"
#include "ymra_crypto.h"
#include "zelt.h"

namespace quillontest {

using Bytes = std::vector<uint8_t>;

// The scenario starts once the AT ports answer: the main task's feature
// start-up (the secure store's preparation among it) sends Quillon commands
// of its own after the start-up groups, and the cases count contexts.
inline void boot(const std::function<void()> &scenario) {
  testsupport::InProcessImageOptions opt;
  opt.tee_images = QUILLON_TEE_IMAGES_DIR;
  ASSERT_EQ(testsupport::run_in_process_image(
                [&] {
                  ymra_atp_handle_t h = nullptr;
                  for (int i = 0; i < 10000 && ymra_atp_get_atp_handle(&h) != 1; i++) zelt_sleep(1);
                  ASSERT_NE(nullptr, h) << "the AT ports never answered";
                  scenario();
                },
                opt),
            0);
}

struct Req {
  Bytes b;
  explicit Req(uint32_t cmd) { u32(cmd); }
  Req &u32(uint32_t v) {
    for (int i = 0; i < 4; i++) b.push_back((uint8_t)(v >> (8 * i)));
    return *this;
  }
  Req &bytes(const Bytes &x) {
    b.insert(b.end(), x.begin(), x.end());
    return *this;
  }
};
inline uint32_t rd32(const Bytes &v, size_t at) {
  return (uint32_t)v[at] | v[at + 1] << 8 | v[at + 2] << 16 | (uint32_t)v[at + 3] << 24;
}
inline int32_t status(const Bytes &r) { return (int32_t)rd32(r, 4); }
inline int32_t result(const Bytes &r) { return (int32_t)rd32(r, 8); }

// One command; the response of rsp_len bytes, pre-filled with 0xEE so that
// what Quillon left untouched shows.
inline Bytes send(const Req &q, size_t rsp_len) {
  Bytes r(rsp_len, 0xEE);
  EXPECT_EQ(0, ymra_crypto_tz_send(q.b.data(), (uint32_t)q.b.size(), r.data(), (uint32_t)r.size()));
  return r;
}
// The raw invoke: its result, the response in *out.
inline int32_t invoke(const Bytes &req, size_t rsp_len, Bytes *out) {
  Bytes r(rsp_len, 0xEE);
  const int32_t rc = ymra_crypto_tz_invoke(ymra_crypto_tz_app(), 1, req.data(), (uint32_t)req.size(), r.data(),
                                           (uint32_t)r.size(), nullptr);
  *out = r;
  return rc;
}
inline Bytes slice(const Bytes &v, size_t at, size_t n) { return Bytes(v.begin() + at, v.begin() + at + n); }
inline Bytes hex(const std::string &h) {
  Bytes v;
  for (size_t i = 0; i + 1 < h.size(); i += 2) v.push_back((uint8_t)std::stoul(h.substr(i, 2), nullptr, 16));
  return v;
}
inline Bytes pattern(size_t n, uint8_t seed) {
  Bytes v(n);
  for (size_t i = 0; i < n; i++) v[i] = (uint8_t)(seed + i * 7);
  return v;
}

inline const EVP_MD *evp_md(uint32_t alg) {
  switch (alg) {
    case 3: return EVP_md5();
    case 4: return EVP_sha1();
    case 5: return EVP_sha224();
    case 6: return EVP_sha256();
    case 7: return EVP_sha384();
    case 8: return EVP_sha512();
  }
  return nullptr;
}
inline Bytes oracle_md(uint32_t alg, const Bytes &d) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned n = 0;
  EVP_Digest(d.data(), d.size(), out.data(), &n, evp_md(alg), nullptr);
  out.resize(n);
  return out;
}
inline Bytes oracle_cipher(const EVP_CIPHER *c, bool enc, const Bytes &key, const Bytes &iv, const Bytes &in) {
  EVP_CIPHER_CTX *x = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(x, c, nullptr, key.data(), iv.empty() ? nullptr : iv.data(), enc ? 1 : 0);
  EVP_CIPHER_CTX_set_padding(x, 0);
  Bytes out(in.size() + 32);
  int n = 0, m = 0;
  EVP_CipherUpdate(x, out.data(), &n, in.data(), (int)in.size());
  EVP_CipherFinal_ex(x, out.data() + n, &m);
  EVP_CIPHER_CTX_free(x);
  out.resize(n + m);
  return out;
}

// Creates a context through an INIT command: its id.
inline uint32_t create(uint32_t cmd, uint32_t arg = 0, bool with_arg = false) {
  Req q(cmd);
  if (with_arg) q.u32(arg);
  const Bytes r = send(q, 16);
  EXPECT_EQ(0, status(r));
  return rd32(r, 12);
}

// ECC_DP_INIT_ID of NIST P-256 for context ctx.
inline Req dp_init(uint32_t ctx, uint32_t cofactor = 1) {
  Req q(37);
  q.u32(ctx);
  for (const char *s : ymra_crypto_p256) q.u32((uint32_t)strlen(s));
  q.u32(4);
  for (const char *s : ymra_crypto_p256) q.bytes(Bytes(s, s + strlen(s)));
  return q.u32(cofactor);
}

struct Pkey {
  EVP_PKEY *k = nullptr;
  ~Pkey() { EVP_PKEY_free(k); }
};

inline Bytes bn_param(EVP_PKEY *k, const char *name, int len) {
  BIGNUM *bn = nullptr;
  EVP_PKEY_get_bn_param(k, name, &bn);
  Bytes out(len);
  BN_bn2binpad(bn, out.data(), len);
  BN_free(bn);
  return out;
}
inline int pk_verify(EVP_PKEY *k, const Bytes &digest, const Bytes &sig, int padding = 0, const EVP_MD *md = nullptr) {
  EVP_PKEY_CTX *c = EVP_PKEY_CTX_new(k, nullptr);
  EVP_PKEY_verify_init(c);
  if (padding) EVP_PKEY_CTX_set_rsa_padding(c, padding);
  if (md) EVP_PKEY_CTX_set_signature_md(c, md);
  const int r = EVP_PKEY_verify(c, sig.data(), sig.size(), digest.data(), digest.size());
  EVP_PKEY_CTX_free(c);
  return r;
}
}  // namespace quillontest
