// The device-management credentials in the booted image: the key as staged
// item 3 of the secure item store, the file encrypted by libcrypto as the
// production tool does (AES-256-CBC, the build's ZUK_PERSO_IV, text ||
// SHA-256 || padding), read through Quillon.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

#include "efs.h"
#include "in_process_image.h"
#include "secure_store.h"
#include "ymra_cred.h"
#include "zuk_credentials.h"

namespace {

using Bytes = std::vector<uint8_t>;

const Bytes kKey(32, 0x42);

Bytes hex(const std::string &h) {
  Bytes v;
  for (size_t i = 0; i + 1 < h.size(); i += 2) v.push_back((uint8_t)std::stoul(h.substr(i, 2), nullptr, 16));
  return v;
}

// The production tool's file: text, its SHA-256 (or another digest), padding.
Bytes perso_file(const std::string &text, bool good_digest = true) {
  Bytes plain(text.begin(), text.end());
  uint8_t d[32];
  unsigned n = 0;
  EVP_Digest(plain.data(), plain.size(), d, &n, EVP_sha256(), nullptr);
  if (!good_digest) d[0] ^= 1;
  plain.insert(plain.end(), d, d + 32);
  const Bytes iv = hex(ZUK_PERSO_IV);
  EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, EVP_aes_256_cbc(), nullptr, kKey.data(), iv.data());
  Bytes out(plain.size() + 32);
  int a = 0, b = 0;
  EVP_EncryptUpdate(c, out.data(), &a, plain.data(), (int)plain.size());
  EVP_EncryptFinal_ex(c, out.data() + a, &b);
  EVP_CIPHER_CTX_free(c);
  out.resize(a + b);
  return out;
}

void put(const Bytes &file) {
  const int fd = efs_open(ZUK_PERSO_FILE, EFS_O_WRONLY | EFS_O_CREAT | EFS_O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ((int32_t)file.size(), efs_write(fd, file.data(), (uint32_t)file.size()));
  efs_close(fd);
}

const std::string kId = "0123456789abcdef0123456789ABCDEF", kPsk = "PSKPSKPSKPSKPSKPSKPSKPSKPSKPSK01",
                  kSms = "sms-key-sms-key-sms-key-sms-key!";
const std::string ini = "[zuk_vrk_lwm2m_bs]\ndtls_identity=" + kId + "\ndtls_psk=" + kPsk + "\nsms_psk=" + kSms + "\n";

// The file's key as staged item 3 of a prepared store.
void stage_key() {
  ASSERT_EQ(1, ymra_secure_ms_prepare());
  ASSERT_EQ(1, secure_ms_write(SECURE_MS_STAGED, ZUK_PERSO_KEY_ITEM, SECURE_MS_CREATE | SECURE_MS_RESTRICTED,
                               kKey.data(), (uint32_t)kKey.size(), nullptr));
}

TEST(ZukCredentials, ThreeValuesFromTheEncryptedFile) {
  testsupport::InProcessImageOptions opt;
  opt.tee_images = QUILLON_TEE_IMAGES_DIR;
  ASSERT_EQ(0, testsupport::run_in_process_image(
                   [] {
                     stage_key();
                     put(perso_file(ini));
                     uint8_t rec[ZUK_BS_RECORD_BYTES];
                     std::memset(rec, 0x55, sizeof rec);
                     ASSERT_EQ(1, zuk_credentials_get_lwm2m_bs(rec));
                     EXPECT_EQ(kId, std::string((const char *)rec));
                     EXPECT_EQ(kPsk, std::string((const char *)rec + 33));
                     EXPECT_EQ(kSms, std::string((const char *)rec + 66));

                     // A wrong digest, a missing section, a short last value:
                     // the record stays cleared.
                     const struct {
                       const char *what;
                       Bytes file;
                     } bad[] = {
                         {"wrong digest", perso_file(ini, false)},
                         {"no section", perso_file("dtls_identity=" + kId + "\ndtls_psk=" + kPsk + "\nsms_psk=" + kSms)},
                         {"short value", perso_file(ini.substr(0, ini.size() - 5))},
                         {"too short to hold a digest", Bytes(16, 1)},
                     };
                     for (const auto &b : bad) {
                       put(b.file);
                       std::memset(rec, 0x55, sizeof rec);
                       EXPECT_EQ(0, zuk_credentials_get_lwm2m_bs(rec)) << b.what;
                       EXPECT_EQ(Bytes(ZUK_BS_RECORD_BYTES, 0), Bytes(rec, rec + sizeof rec)) << b.what;
                     }
                     // The key item is restricted: it is never read out.
                     uint8_t out[SECURE_MS_MAX_DATA];
                     uint32_t n = 0;
                     EXPECT_EQ(0, secure_ms_read(SECURE_MS_STAGED, ZUK_PERSO_KEY_ITEM, out, &n));
                   },
                   opt));
}

// The credential manager that the LWM2M SMS key and the agent's
// personalised keys are read through (installed by the secure-data
// service's start-up): the file's values when it holds them; a file that
// does not pass leaves the record cleared (no secure-world record here).
TEST(ZukCredentials, TheCredentialManagerReadsTheFile) {
  testsupport::InProcessImageOptions opt;
  opt.tee_images = QUILLON_TEE_IMAGES_DIR;
  ASSERT_EQ(0, testsupport::run_in_process_image(
                   [] {
                     stage_key();
                     uint8_t rec[YMRA_CRED_LWM2M_RECORD_BYTES];
                     put(perso_file(ini));
                     std::memset(rec, 0x55, sizeof rec);
                     ASSERT_EQ(1, ymra_cred_get_lwm2m_keys(rec));
                     EXPECT_EQ(kId, std::string((const char *)rec + YMRA_CRED_LWM2M_IDENTITY_AT));
                     EXPECT_EQ(kPsk, std::string((const char *)rec + YMRA_CRED_LWM2M_PSK_AT));
                     EXPECT_EQ(kSms, std::string((const char *)rec + YMRA_CRED_LWM2M_SMS_KEY_AT));
                     put(perso_file(ini, false));
                     std::memset(rec, 0x55, sizeof rec);
                     EXPECT_EQ(0, ymra_cred_get_lwm2m_keys(rec));
                     EXPECT_EQ(Bytes(sizeof rec, 0), Bytes(rec, rec + sizeof rec));
                   },
                   opt));
}

}  // namespace
