// Image authentication of the secure monitor stand-in, driven through the
// raw monitor call as the module manager makes it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "hw/hw.h"
#include "secure/secure.h"
#include "secure/secure_auth.h"

namespace {

constexpr uint32_t kRam = 0x80000000, kRamSize = 0x10000;
constexpr uint32_t kMeta = kRam + 0x1000, kCode = kRam + 0x4000;
constexpr uint32_t kImage = 25, kHeaderBytes = 52 + 2 * 32, kCodeBytes = 600;
constexpr uint32_t kRounded = 4096;

std::string hex(const uint8_t *p, size_t n) {
  std::string s;
  char b[3];
  for (size_t i = 0; i < n; i++) {
    std::snprintf(b, sizeof b, "%02x", p[i]);
    s += b;
  }
  return s;
}

void wr32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (8 * i));
}

TEST(SecureAuth, HmacMatchesKnownAnswers) {
  uint8_t mac[32];
  const std::string k2 = "Jefe", d2 = "what do ya want ", d2b = "for nothing?";
  secure_auth_hmac(reinterpret_cast<const uint8_t *>(k2.data()), k2.size(), reinterpret_cast<const uint8_t *>(d2.data()),
                   d2.size(), reinterpret_cast<const uint8_t *>(d2b.data()), d2b.size(), mac);
  EXPECT_EQ(hex(mac, 32), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  const std::vector<uint8_t> k6(131, 0xaa);
  const std::string d6 = "Test Using Larger Than Block-Size Key - Hash Key First";
  secure_auth_hmac(k6.data(), k6.size(), reinterpret_cast<const uint8_t *>(d6.data()), d6.size(), nullptr, 0, mac);
  EXPECT_EQ(hex(mac, 32), "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

TEST(SecureAuth, KeyFileText) {
  const std::string k64(64, 'a');
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {k64, true},
      {"# comment with digits 0123\n" + k64.substr(0, 32) + "\n  " + k64.substr(32) + "\r\n", true},
      {k64.substr(0, 62), false},          // short
      {k64 + "aa", false},                 // long
      {k64.substr(0, 63) + "g", false},    // not hexadecimal
      {k64.substr(0, 63), false},          // half a byte
      {"", false},
  };
  for (const Case &c : cases) {
    uint8_t key[SECURE_AUTH_KEY_BYTES];
    EXPECT_EQ(secure_auth_parse_key(c.text.c_str(), key) == 0, c.ok) << c.text;
  }
}

class SecureAuthImage : public ::testing::Test {
 protected:
  void SetUp() override {
    hw_phys_add_ram(kRam, kRamSize);
    std::memset(hw_phys_ptr(kRam, kRamSize), 0, kRamSize);
    secure_reset();
    secure_set_convention(SECURE_CONVENTION_NEW);
    ASSERT_EQ(secure_auth_start(nullptr), 0);
    ASSERT_EQ(secure_auth_set_key(key_, sizeof key_), 0);
    build();
  }
  // A signed image: metadata at kMeta (header, hash and loadable program
  // headers, MAC), code at kCode beginning with a module preamble.
  void build(uint32_t stated_code = kCodeBytes) {
    meta_ = static_cast<uint8_t *>(hw_phys_ptr(kMeta, kHeaderBytes + 32));
    code_ = static_cast<uint8_t *>(hw_phys_ptr(kCode, kRounded));
    std::memset(meta_, 0, kHeaderBytes + 32);
    wr32(meta_, 0x464C457F);
    meta_[4] = 1;
    wr32(meta_ + 28, 52);
    meta_[44] = 2;
    uint8_t *hash = meta_ + 52, *load = meta_ + 84;
    wr32(hash + 16, 32);
    wr32(hash + 24, 2u << 24);
    wr32(load, 1);
    wr32(load + 4, 256);
    wr32(load + 16, kCodeBytes);
    wr32(load + 20, kCodeBytes);
    for (uint32_t i = 0; i < kCodeBytes; i++) code_[i] = (uint8_t)(i * 13);
    wr32(code_, 0x4D4F4455);
    wr32(code_ + 56, stated_code);
    wr32(code_ + 68, 0);
    secure_auth_hmac(key_, sizeof key_, meta_, kHeaderBytes, code_, kCodeBytes, meta_ + kHeaderBytes);
  }
  int32_t call(uint32_t fn, uint32_t desc, uint32_t a0, uint32_t a1 = 0, uint32_t a2 = 0) {
    uint32_t in[6] = {fn, desc, a0, a1, a2, 0};
    return secure_smc(in, res_);
  }
  // The module manager's four steps: -> the verdict word, or the first
  // step's non-zero answer.
  int32_t authenticate() {
    if (int32_t rc = call(SECURE_FN_AUTH_INIT, 130, kImage, kMeta)) return rc;
    if (int32_t rc = call(SECURE_FN_AUTH_MEM, 3, kImage, kCode, kRounded)) return rc;
    if (int32_t rc = call(SECURE_FN_AUTH_RESET, 1, kImage)) return rc;
    if (int32_t rc = call(SECURE_FN_AUTH_CHECK, 1, kImage)) return rc;
    return (int32_t)res_[0];
  }
  uint8_t key_[SECURE_AUTH_KEY_BYTES] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  uint8_t *meta_ = nullptr, *code_ = nullptr;
  uint32_t res_[3] = {};
};

TEST_F(SecureAuthImage, SignedImagePassesAndEveryChangeIsRefused) {
  EXPECT_EQ(authenticate(), 0);
  code_[kCodeBytes - 1] ^= 0x80;  // the code
  EXPECT_EQ(authenticate(), 1);
  build();
  meta_[84 + 24] ^= 1;  // a program header's flags
  EXPECT_EQ(authenticate(), 1);
  build();
  meta_[kHeaderBytes] ^= 1;  // the MAC
  EXPECT_EQ(authenticate(), 1);
  build();
  key_[0] ^= 1;  // another key
  ASSERT_EQ(secure_auth_set_key(key_, sizeof key_), 0);
  EXPECT_EQ(authenticate(), 1);
  key_[0] ^= 1;
  ASSERT_EQ(secure_auth_set_key(key_, sizeof key_), 0);
  // A preamble that states more code than the signed bytes: the loader
  // would run bytes nobody signed.
  build(kCodeBytes + 4);
  EXPECT_EQ(authenticate(), 1);
  secure_auth_stats st{};
  secure_auth_stats_get(&st);
  EXPECT_EQ(st.passed, 1u);
  EXPECT_EQ(st.refused, 5u);
}

TEST_F(SecureAuthImage, BadArgumentsAndOrderAreRefused) {
  // Out of order: no verdict without the steps before it.
  EXPECT_EQ(call(SECURE_FN_AUTH_MEM, 3, kImage, kCode, kRounded), SECURE_E_FAILURE);
  EXPECT_EQ(call(SECURE_FN_AUTH_RESET, 1, kImage), SECURE_E_FAILURE);
  EXPECT_EQ(call(SECURE_FN_AUTH_CHECK, 1, kImage), SECURE_OK);
  EXPECT_EQ(res_[0], 1u);
  // Bad buffers and numbers.
  EXPECT_EQ(call(SECURE_FN_AUTH_INIT, 130, kImage, 0x10), SECURE_E_INVALID);
  EXPECT_EQ(call(SECURE_FN_AUTH_INIT, 130, kImage, kRam + kRamSize - 20), SECURE_E_INVALID);
  EXPECT_EQ(call(SECURE_FN_AUTH_INIT, 130, SECURE_AUTH_IMAGES, kMeta), SECURE_E_INVALID);
  EXPECT_EQ(call(SECURE_FN_AUTH_INIT, 0, kImage), SECURE_E_INVALID);  // no arguments
  ASSERT_EQ(call(SECURE_FN_AUTH_INIT, 130, kImage, kMeta), SECURE_OK);
  EXPECT_EQ(call(SECURE_FN_AUTH_MEM, 3, kImage, kCode, kCodeBytes - 1), SECURE_E_INVALID);  // segment does not fit
  EXPECT_EQ(call(SECURE_FN_AUTH_MEM, 3, kImage, kRam + kRamSize - 16, kRounded), SECURE_E_INVALID);
  // Metadata without a hash segment, or with a hash of another size.
  wr32(meta_ + 52 + 24, 0);
  EXPECT_EQ(call(SECURE_FN_AUTH_INIT, 130, kImage, kMeta), SECURE_E_INVALID);
  build();
  wr32(meta_ + 52 + 16, 20);
  EXPECT_EQ(call(SECURE_FN_AUTH_INIT, 130, kImage, kMeta), SECURE_E_INVALID);
  build();
  wr32(meta_ + 28, 64);  // program headers not behind the header
  EXPECT_EQ(call(SECURE_FN_AUTH_INIT, 130, kImage, kMeta), SECURE_E_INVALID);
  build();
  meta_[44] = 200;  // more program headers than an image has
  EXPECT_EQ(call(SECURE_FN_AUTH_INIT, 130, kImage, kMeta), SECURE_E_INVALID);
  build();
  EXPECT_EQ(authenticate(), 0);
}

TEST_F(SecureAuthImage, KeyComesFromTheStateFolder) {
  char tmpl[] = "/tmp/secure_auth_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl, sub = dir + "/secure", file = dir + "/" + SECURE_AUTH_KEY_FILE;
  ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
  secure_auth_stats st{};
  // No key file: the development key, which did not sign this image.
  EXPECT_EQ(secure_auth_start(dir.c_str()), 0);
  secure_auth_stats_get(&st);
  EXPECT_EQ(st.key_from_state, 0u);
  EXPECT_EQ(authenticate(), 1);
  // The state folder's key signed it.
  std::ofstream(file) << "# this device's module key\n" << hex(key_, sizeof key_) << "\n";
  EXPECT_EQ(secure_auth_start(dir.c_str()), 0);
  secure_auth_stats_get(&st);
  EXPECT_EQ(st.key_from_state, 1u);
  EXPECT_EQ(authenticate(), 0);
  // A broken key file never falls back to the development key.
  std::ofstream(file) << "not a key\n";
  EXPECT_EQ(secure_auth_start(dir.c_str()), -1);
  EXPECT_EQ(authenticate(), 1);
  std::remove(file.c_str());
  rmdir(sub.c_str());
  rmdir(dir.c_str());
}

}  // namespace
