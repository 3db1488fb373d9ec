// The trusted OS's crypto-engine services a TA opens by class: ciphers
// (35 AES-128, 36 AES-256, 37 three-key triple DES), hashes (38 SHA-1,
// 39 SHA-256, 40 SHA-224, 46 SHA-384, 47 SHA-512), HMAC (41 SHA-1,
// 42 SHA-256, 60 SHA-384, 61 SHA-512) and CMAC over AES (op 0 of the
// crypto-device class 11). The work is mbedTLS's.
//
// Cipher parameters: 0 key and 1 IV (byte strings), 2 mode (0 ECB, 1 CBC,
// 2 CTR); the other value parameters (3, 6, 7, 8, 9) are kept and not
// used. After a CBC or CTR call the IV parameter holds the value that
// continues the stream. The combined hash-and-cipher calls on a hash run
// the given cipher over the input and digest the ciphertext (the input
// when decrypting, the output when encrypting), writing the digest of
// everything hashed so far.
#include <mbedtls/aes.h>
#include <mbedtls/cipher.h>
#include <mbedtls/cmac.h>
#include <mbedtls/des.h>
#include <mbedtls/md.h>
#include <mbedtls/platform_util.h>

#include <cstring>
#include <vector>

#include "secure_tee_internal.h"

namespace trusted_os {
namespace {

enum : uint32_t {
  kClassAes128 = 35, kClassAes256 = 36, kClass3Des = 37,
  kClassSha1 = 38, kClassSha256 = 39, kClassSha224 = 40, kClassSha384 = 46, kClassSha512 = 47,
  kClassHmacSha1 = 41, kClassHmacSha256 = 42, kClassHmacSha384 = 60, kClassHmacSha512 = 61,
};
enum : uint32_t { kParamKey = 0, kParamIv = 1, kParamMode = 2 };
enum : uint32_t { kModeEcb = 0, kModeCbc = 1, kModeCtr = 2 };

bool counts_are(uint32_t counts, uint32_t want) { return counts == want; }
uint32_t u32_at(const Arg &a) { return a.ptr && a.size >= 4 ? rd32(static_cast<const uint8_t *>(a.ptr)) : 0xFFFFFFFFu; }
bool value_param(uint32_t p) { return p == 2 || p == 3 || (p >= 6 && p <= 9); }

class CipherService final : public Obj {
 public:
  explicit CipherService(uint32_t cls) : des3_(cls == kClass3Des), key_len_(cls == kClassAes128 ? 16 : cls == kClassAes256 ? 32 : 24) {}
  ~CipherService() override { wipe(); }

  int32_t invoke(const Caller &, uint32_t op, Arg *a, uint32_t counts) override {
    switch (op) {
      case 0:  // set a value parameter {parameter, value}
        if (!counts_are(counts, 0x1) || !a[0].ptr || a[0].size != 8) return TEE_OS_EINVAL;
        return set_value(u32_at(a[0]), rd32(static_cast<const uint8_t *>(a[0].ptr) + 4));
      case 1:  // read a value parameter
        if (!counts_are(counts, 0x11) || a[0].size != 4 || !a[1].ptr || a[1].size < 4) return TEE_OS_EINVAL;
        if (!value_param(u32_at(a[0]))) return TEE_OS_EINVAL;
        wr32(static_cast<uint8_t *>(a[1].ptr), u32_at(a[0]) == kParamMode ? mode_ : values_[u32_at(a[0])]);
        a[1].size = 4;
        return TEE_OS_OK;
      case 2:  // set a byte-string parameter
        if (!counts_are(counts, 0x2) || a[0].size != 4) return TEE_OS_EINVAL;
        return set_bytes(u32_at(a[0]), static_cast<const uint8_t *>(a[1].ptr), a[1].size);
      case 3: {  // read a byte-string parameter (only the IV leaves)
        if (!counts_are(counts, 0x11) || a[0].size != 4 || u32_at(a[0]) != kParamIv || !a[1].ptr) return TEE_OS_EINVAL;
        const size_t n = std::min(a[1].size, iv_.size());
        std::memcpy(a[1].ptr, iv_.data(), n);
        a[1].size = n;
        return TEE_OS_OK;
      }
      case 4:
      case 5:
        if (!counts_are(counts, 0x11)) return TEE_OS_EINVAL;
        return run(op == 4, static_cast<const uint8_t *>(a[0].ptr), a[0].size, static_cast<uint8_t *>(a[1].ptr),
                   &a[1].size);
      case 6:
        if (!counts_are(counts, 0)) return TEE_OS_EINVAL;
        iv_.assign(block(), 0);
        have_iv_ = false;
        return TEE_OS_OK;
      default: return TEE_OS_EINVAL;
    }
  }

  // The cipher call of a combined hash-and-cipher request.
  int32_t run(bool encrypt, const uint8_t *in, size_t len, uint8_t *out, size_t *out_len) {
    if ((!in && len) || (!out && len) || *out_len < len) return TEE_OS_EINVAL;
    if (key_.size() != key_len_) return TEE_OS_ERROR;
    if (mode_ != kModeEcb && !have_iv_) return TEE_OS_ERROR;
    if (mode_ != kModeCtr && len % block()) return TEE_OS_EINVAL;
    int rc = 0;
    if (des3_) {
      mbedtls_des3_context c;
      mbedtls_des3_init(&c);
      rc = encrypt ? mbedtls_des3_set3key_enc(&c, key_.data()) : mbedtls_des3_set3key_dec(&c, key_.data());
      for (size_t at = 0; !rc && mode_ == kModeEcb && at < len; at += 8) rc = mbedtls_des3_crypt_ecb(&c, in + at, out + at);
      if (!rc && mode_ == kModeCbc)
        rc = mbedtls_des3_crypt_cbc(&c, encrypt ? MBEDTLS_DES_ENCRYPT : MBEDTLS_DES_DECRYPT, len, iv_.data(), in, out);
      if (mode_ == kModeCtr) rc = -1;  // no counter mode for triple DES
      mbedtls_des3_free(&c);
    } else {
      mbedtls_aes_context c;
      mbedtls_aes_init(&c);
      const bool enc_key = encrypt || mode_ == kModeCtr;
      rc = enc_key ? mbedtls_aes_setkey_enc(&c, key_.data(), (unsigned)key_len_ * 8)
                   : mbedtls_aes_setkey_dec(&c, key_.data(), (unsigned)key_len_ * 8);
      const int m = encrypt ? MBEDTLS_AES_ENCRYPT : MBEDTLS_AES_DECRYPT;
      for (size_t at = 0; !rc && mode_ == kModeEcb && at < len; at += 16) rc = mbedtls_aes_crypt_ecb(&c, m, in + at, out + at);
      if (!rc && mode_ == kModeCbc) rc = mbedtls_aes_crypt_cbc(&c, m, len, iv_.data(), in, out);
      if (!rc && mode_ == kModeCtr) {
        // Whole calls continue the counter; a partial last block ends the stream.
        size_t off = 0;
        unsigned char stream[16];
        rc = mbedtls_aes_crypt_ctr(&c, len, &off, iv_.data(), stream, in, out);
        mbedtls_platform_zeroize(stream, sizeof stream);
      }
      mbedtls_aes_free(&c);
    }
    if (rc) return TEE_OS_ERROR;
    *out_len = len;
    return TEE_OS_OK;
  }

 private:
  size_t block() const { return des3_ ? 8 : 16; }
  int32_t set_value(uint32_t p, uint32_t v) {
    if (!value_param(p)) return TEE_OS_EINVAL;
    if (p == kParamMode) {
      if (v > kModeCtr) return TEE_OS_EINVAL;
      mode_ = v;
      return TEE_OS_OK;
    }
    values_[p] = v;
    return TEE_OS_OK;
  }
  int32_t set_bytes(uint32_t p, const uint8_t *v, size_t n) {
    if (!v) return TEE_OS_EINVAL;
    if (p == kParamKey) {
      if (n != key_len_) return TEE_OS_EINVAL;
      wipe();
      key_.assign(v, v + n);
      return TEE_OS_OK;
    }
    if (p == kParamIv) {
      if (n != block()) return TEE_OS_EINVAL;
      iv_.assign(v, v + n);
      have_iv_ = true;
      return TEE_OS_OK;
    }
    return TEE_OS_EINVAL;
  }
  void wipe() {
    if (!key_.empty()) mbedtls_platform_zeroize(key_.data(), key_.size());
    key_.clear();
  }

  bool des3_;
  size_t key_len_;
  std::vector<uint8_t> key_, iv_ = std::vector<uint8_t>(16, 0);
  bool have_iv_ = false;
  uint32_t mode_ = kModeEcb;
  uint32_t values_[10] = {};
};

const mbedtls_md_info_t *md_of(uint32_t cls) {
  switch (cls) {
    case kClassSha1:
    case kClassHmacSha1: return mbedtls_md_info_from_type(MBEDTLS_MD_SHA1);
    case kClassSha256:
    case kClassHmacSha256: return mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
    case kClassSha224: return mbedtls_md_info_from_type(MBEDTLS_MD_SHA224);
    case kClassSha384:
    case kClassHmacSha384: return mbedtls_md_info_from_type(MBEDTLS_MD_SHA384);
    case kClassSha512:
    case kClassHmacSha512: return mbedtls_md_info_from_type(MBEDTLS_MD_SHA512);
    default: return nullptr;
  }
}

// A hash or an HMAC: one running context.
class DigestService final : public Obj {
 public:
  DigestService(const mbedtls_md_info_t *md, bool hmac) : md_(md), hmac_(hmac) {
    mbedtls_md_init(&ctx_);
    ok_ = mbedtls_md_setup(&ctx_, md_, hmac ? 1 : 0) == 0;
    if (ok_ && !hmac) ok_ = mbedtls_md_starts(&ctx_) == 0;
  }
  ~DigestService() override {
    mbedtls_md_free(&ctx_);
    if (!key_.empty()) mbedtls_platform_zeroize(key_.data(), key_.size());
  }

  int32_t invoke(const Caller &, uint32_t op, Arg *a, uint32_t counts) override {
    if (!ok_) return TEE_OS_ERROR;
    const size_t dlen = mbedtls_md_get_size(md_);
    switch (op) {
      case 0:
        if (!counts_are(counts, 0x1) || (!a[0].ptr && a[0].size)) return TEE_OS_EINVAL;
        return update(static_cast<const uint8_t *>(a[0].ptr), a[0].size);
      case 1: {
        if (!counts_are(counts, 0x10) || !a[0].ptr || a[0].size < dlen) return TEE_OS_EINVAL;
        if (!started()) return TEE_OS_ERROR;
        const int rc = hmac_ ? mbedtls_md_hmac_finish(&ctx_, static_cast<uint8_t *>(a[0].ptr))
                             : mbedtls_md_finish(&ctx_, static_cast<uint8_t *>(a[0].ptr));
        a[0].size = dlen;
        restart();
        return rc ? TEE_OS_ERROR : TEE_OS_OK;
      }
      case 2:
        if (hmac_) {  // HMAC: {parameter}, {value}; parameter 1 is the key
          if (!counts_are(counts, 0x2) || a[0].size != 4 || !a[1].ptr) return TEE_OS_EINVAL;
          if (u32_at(a[0]) != 1) return TEE_OS_OK;
          if (!key_.empty()) mbedtls_platform_zeroize(key_.data(), key_.size());
          key_.assign(static_cast<const uint8_t *>(a[1].ptr), static_cast<const uint8_t *>(a[1].ptr) + a[1].size);
          return mbedtls_md_hmac_starts(&ctx_, key_.data(), key_.size()) ? TEE_OS_ERROR : (keyed_ = true, TEE_OS_OK);
        }
        return counts_are(counts, 0x1) && a[0].size == 8 ? TEE_OS_OK : TEE_OS_EINVAL;
      case 3: return !hmac_ && counts_are(counts, 0x2) && a[0].size == 4 ? TEE_OS_OK : TEE_OS_EINVAL;
      case 4:
      case 5: {
        if (hmac_ || !counts_are(counts, 0x121)) return TEE_OS_EINVAL;
        auto *cipher = dynamic_cast<CipherService *>(a[3].obj);
        if (!cipher || !a[2].ptr || a[2].size < dlen) return TEE_OS_EINVAL;
        const bool encrypt = op == 4;
        const auto *in = static_cast<const uint8_t *>(a[0].ptr);
        if (!encrypt && update(in, a[0].size) != TEE_OS_OK) return TEE_OS_ERROR;
        int32_t r = cipher->run(encrypt, in, a[0].size, static_cast<uint8_t *>(a[1].ptr), &a[1].size);
        if (r != TEE_OS_OK) return r;
        if (encrypt && update(static_cast<const uint8_t *>(a[1].ptr), a[1].size) != TEE_OS_OK) return TEE_OS_ERROR;
        mbedtls_md_context_t copy;
        mbedtls_md_init(&copy);
        r = mbedtls_md_setup(&copy, md_, 0) || mbedtls_md_clone(&copy, &ctx_) ||
                    mbedtls_md_finish(&copy, static_cast<uint8_t *>(a[2].ptr))
                ? TEE_OS_ERROR
                : TEE_OS_OK;
        mbedtls_md_free(&copy);
        a[2].size = dlen;
        return r;
      }
      case 6:
        if (!counts_are(counts, 0)) return TEE_OS_EINVAL;
        restart();
        return TEE_OS_OK;
      default: return TEE_OS_EINVAL;
    }
  }

 private:
  bool started() const { return !hmac_ || keyed_; }
  int32_t update(const uint8_t *p, size_t n) {
    if (!started()) return TEE_OS_ERROR;
    const int rc = hmac_ ? mbedtls_md_hmac_update(&ctx_, p, n) : mbedtls_md_update(&ctx_, p, n);
    return rc ? TEE_OS_ERROR : TEE_OS_OK;
  }
  void restart() {
    if (hmac_) {
      if (keyed_) mbedtls_md_hmac_reset(&ctx_);
    } else {
      mbedtls_md_starts(&ctx_);
    }
  }

  const mbedtls_md_info_t *md_;
  bool hmac_, ok_ = false, keyed_ = false;
  mbedtls_md_context_t ctx_;
  std::vector<uint8_t> key_;
};

}  // namespace

Obj *crypto_engine_service(uint32_t cls) {
  switch (cls) {
    case kClassAes128:
    case kClassAes256:
    case kClass3Des: return new CipherService(cls);
    case kClassSha1:
    case kClassSha256:
    case kClassSha224:
    case kClassSha384:
    case kClassSha512: return new DigestService(md_of(cls), false);
    case kClassHmacSha1:
    case kClassHmacSha256:
    case kClassHmacSha384:
    case kClassHmacSha512: return new DigestService(md_of(cls), true);
    default: return nullptr;
  }
}

int32_t crypto_cmac(Arg *a) {
  const uint32_t alg = u32_at(a[0]);
  if (a[0].size != 4 || (alg != 1 && alg != 2) || (!a[1].ptr && a[1].size) || !a[2].ptr || !a[3].ptr)
    return TEE_OS_EINVAL;
  const size_t key_len = alg == 1 ? 16 : 32;
  if (a[2].size != key_len || a[3].size < 16) return TEE_OS_EINVAL;
  const mbedtls_cipher_info_t *info =
      mbedtls_cipher_info_from_type(alg == 1 ? MBEDTLS_CIPHER_AES_128_ECB : MBEDTLS_CIPHER_AES_256_ECB);
  uint8_t mac[16], empty = 0;  // mbedTLS wants an input pointer even for no data
  const auto *data = a[1].size ? static_cast<const uint8_t *>(a[1].ptr) : &empty;
  const int rc = mbedtls_cipher_cmac(info, static_cast<const uint8_t *>(a[2].ptr), key_len * 8, data, a[1].size, mac);
  if (rc) return TEE_OS_ERROR;
  std::memcpy(a[3].ptr, mac, 16);
  a[3].size = 16;
  return TEE_OS_OK;
}

}  // namespace trusted_os
