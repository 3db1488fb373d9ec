// Update-package signatures in the secure monitor stand-in, driven through
// the raw monitor call as the package check makes it: the state folder's
// key, a signature that verifies, one over another digest, one by another
// key, and a key file that is there but broken.
#include <gtest/gtest.h>
#include <mbedtls/ecdsa.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>

#include "hw/hw.h"
#include "secure/secure.h"
#include "secure/secure_pkgsig.h"

namespace {

constexpr uint32_t kRam = 0x80000000, kRamSize = 0x1000;

int test_random(void *state, unsigned char *out, size_t n) {
  auto *g = static_cast<std::mt19937 *>(state);
  for (size_t i = 0; i < n; i++) out[i] = static_cast<unsigned char>((*g)());
  return 0;
}

// A P-256 key made from a seed: its point as a key file's text, and
// signatures of digests.
struct Key {
  std::mt19937 rng;
  mbedtls_ecdsa_context k;
  explicit Key(unsigned seed) : rng(seed) {
    mbedtls_ecdsa_init(&k);
    EXPECT_EQ(0, mbedtls_ecdsa_genkey(&k, MBEDTLS_ECP_DP_SECP256R1, test_random, &rng));
  }
  ~Key() { mbedtls_ecdsa_free(&k); }
  std::string text() const {
    uint8_t p[65];
    size_t n = 0;
    EXPECT_EQ(0, mbedtls_ecp_point_write_binary(&k.grp, &k.Q, MBEDTLS_ECP_PF_UNCOMPRESSED, &n, p, sizeof p));
    std::string s = "# a maker's package key\n";
    char b[3];
    for (size_t i = 0; i < n; i++) {
      std::snprintf(b, sizeof b, "%02x", p[i]);
      s += b;
      if (i == 32) s += "\n";  // split over lines
    }
    return s + "\n";
  }
  void sign(const uint8_t digest[32], uint8_t out[64]) {
    mbedtls_mpi r, s;
    mbedtls_mpi_init(&r);
    mbedtls_mpi_init(&s);
    EXPECT_EQ(0, mbedtls_ecdsa_sign(&k.grp, &r, &s, &k.d, digest, 32, test_random, &rng));
    mbedtls_mpi_write_binary(&r, out, 32);
    mbedtls_mpi_write_binary(&s, out + 32, 32);
    mbedtls_mpi_free(&r);
    mbedtls_mpi_free(&s);
  }
};

class SecurePkgsig : public ::testing::Test {
 protected:
  void SetUp() override {
    hw_phys_add_ram(kRam, kRamSize);
    secure_reset();
    secure_set_convention(SECURE_CONVENTION_NEW);
    char tmpl[] = "/tmp/secure_pkgsig_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_EQ(mkdir((dir_ + "/secure").c_str(), 0700), 0);
  }
  void TearDown() override {
    std::remove((dir_ + "/" + SECURE_PKGSIG_KEY_FILE).c_str());
    rmdir((dir_ + "/secure").c_str());
    rmdir(dir_.c_str());
  }
  // The call over a record in RAM: the verdict word, or the call's error.
  int32_t verify(const uint8_t digest[32], const uint8_t signature[64], uint32_t length = SECURE_PKGSIG_RECORD_BYTES) {
    auto *record = static_cast<uint8_t *>(hw_phys_ptr(kRam, SECURE_PKGSIG_RECORD_BYTES));
    std::memcpy(record, digest, 32);
    std::memcpy(record + 32, signature, 64);
    uint32_t in[6] = {SECURE_FN_PKGSIG_VERIFY, 2, kRam, length, 0, 0}, res[SECURE_SMC_RESULTS] = {};
    const int32_t rc = secure_smc(in, res);
    return rc == SECURE_OK ? (int32_t)res[0] : rc;
  }
  std::string dir_;
};

TEST_F(SecurePkgsig, OnlyTheStateFoldersKeyVerifies) {
  Key maker(1), other(2);
  std::ofstream(dir_ + "/" + SECURE_PKGSIG_KEY_FILE) << maker.text();
  ASSERT_EQ(0, secure_pkgsig_start(dir_.c_str()));
  uint8_t digest[32], sig[64], by_other[64];
  for (int i = 0; i < 32; i++) digest[i] = (uint8_t)(i * 7 + 1);
  maker.sign(digest, sig);
  other.sign(digest, by_other);
  EXPECT_EQ(1, verify(digest, sig));
  EXPECT_EQ(0, verify(digest, by_other));
  uint8_t changed[32];
  std::memcpy(changed, digest, 32);
  changed[31] ^= 1;
  EXPECT_EQ(0, verify(changed, sig));
  uint8_t zero[64] = {};
  EXPECT_EQ(0, verify(digest, zero));
  EXPECT_EQ(SECURE_E_INVALID, verify(digest, sig, 95));
  // A key file that is there but broken refuses everything, with no fall
  // back to the build's key.
  std::ofstream(dir_ + "/" + SECURE_PKGSIG_KEY_FILE) << "04abc\n";
  EXPECT_EQ(-1, secure_pkgsig_start(dir_.c_str()));
  EXPECT_EQ(0, verify(digest, sig));
}

}  // namespace
