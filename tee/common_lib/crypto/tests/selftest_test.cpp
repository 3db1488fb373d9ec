// The crypto self-tests and their gate, against a status service (class
// 133) of the test's own: known answers, lite and full runs, results kept
// and taken over, FIPS mode with the image's integrity record, and the
// refusal of RSA and ECC once a test has failed.
#include <gtest/gtest.h>

#include "farrow_integrity.h"
#include "farrow_rsa.h"
#include "sw_selftest.h"
#include "vectors.h"

extern "C" FarrowIntegrityRecord farrow_integrity_record;
extern "C" const char __ehdr_start[];

namespace selftest {

// The status service: the stored state, the FIPS flag, and what was asked.
struct StatusService {
  uint32_t stored = 0, fips = 0;
  std::vector<uint32_t> ops, stores;
  void install(teetest::FarrowHost &host) {
    host.classes[0x85] = [this](uint32_t op, BroltArg *a, uint32_t counts) -> int32_t {
      ops.push_back(op);
      auto *p = static_cast<uint8_t *>(a[0].b.ptr);
      if (op == 0 && counts == BROLT_COUNTS(1, 0, 0, 0)) {
        stored = farrow_rd32(p);
        stores.push_back(stored);
        return 0;
      }
      if ((op == 1 || op == 2) && counts == BROLT_COUNTS(0, 1, 0, 0)) {
        farrow_wr32(p, op == 1 ? stored : fips);
        a[0].b.size = 4;
        return 0;
      }
      return TEE_OS_EINVAL;
    };
  }
};

// The record teesign would write, made here over the test program's first
// page (mapped and never changed), with the library's own HMAC.
void fill_integrity_record() {
  FarrowIntegrityRecord &r = farrow_integrity_record;
  r.covered_start = 0;
  r.covered_end = 4096;
  r.value_start = FARROW_INTEGRITY_OFF_VALUE;
  r.value_end = FARROW_INTEGRITY_OFF_VALUE + FARROW_INTEGRITY_VALUE_BYTES;
  SwBufDesc in = {const_cast<char *>(__ehdr_start), 4096}, out = {r.value, 32};
  SwBufList ol = {&out, 1};
  ASSERT_EQ(vesk_SW_Hmac(kFarrowIntegrityKey, 32, &in, 1, &ol, SW_HASH_SHA256), SW_RES_OK);
}

class SelfTest : public cryptotest::Lib {
 protected:
  void SetUp() override {
    status_.install(host_);
    Lib::SetUp();
    host_.svc_answer = 0;
    vesk_log_set_mask(0x1F);  // the self-test's own level too
  }
  void TearDown() override {
    farrow_integrity_record.covered_end = 0;
    Lib::TearDown();
  }
  // An RSA public operation and an ECC set-up, each through the gate.
  int rsa_verify() {
    s_bigint n{}, e{};
    const uint8_t one = 1;
    _ce_util_read_unsigned_bin(&n, &one, 1);
    vesk_rsa_key key{RSA_KEY_PUBLIC, 0, &e, nullptr, &n, nullptr, nullptr, nullptr, nullptr, nullptr};
    uint8_t sig[1] = {0};
    return vesk_rsa_verify_signature(&key, RSA_PAD_PKCS1_SIGN, nullptr, SW_HASH_SHA256, sig, 1, sig, 1);
  }
  StatusService status_;
};

TEST_F(SelfTest, EveryKnownAnswerPasses) {
  EXPECT_EQ(selftest_hmac(), 0u);
  EXPECT_EQ(selftest_aes(), 0u);
  EXPECT_EQ(selftest_tdes(), 0u);
  EXPECT_EQ(selftest_ecdh(), 0u);
  EXPECT_EQ(selftest_ecdsa(), 0u);
  EXPECT_EQ(selftest_rsa(), 0u);
}

TEST_F(SelfTest, DisabledGateAllowsEverythingAndTestsNothing) {
  EXPECT_EQ(crypto_selftest_enabled(), 0u);
  for (uint32_t kind = 0; kind < 9; kind++) EXPECT_EQ(crypto_selftest_check(kind), 1u) << kind;
  EXPECT_EQ(crypto_selftest_get_state(), CRYPTO_SELFTEST_NOT_RUN);
  EXPECT_TRUE(status_.stores.empty());
  EXPECT_NE(rsa_verify(), RSA_ERR_REFUSED);
}

TEST_F(SelfTest, FipsModeRunsTheFullTestOnceWithTheIntegrityCheck) {
  fill_integrity_record();  // before FIPS mode: the HMAC it uses is gated then
  status_.fips = 1;
  EXPECT_EQ(crypto_selftest_check(SW_CLASS_RSA), 1u);
  EXPECT_EQ(crypto_selftest_get_state(), CRYPTO_SELFTEST_FULL_PASSED);
  EXPECT_EQ(status_.stores, std::vector<uint32_t>{CRYPTO_SELFTEST_FULL_PASSED});
  EXPECT_TRUE(host_.logged("Running full mode crypto selftest"));
  // Later operations take the result as it is.
  EXPECT_EQ(crypto_selftest_check(SW_CLASS_ECC), 1u);
  EXPECT_EQ(crypto_selftest_check(SW_CLASS_HASH), 1u);
  EXPECT_EQ(status_.stores.size(), 1u);
  uint8_t mac[32];
  size_t written = 0;
  ASSERT_EQ(integrity_get_module_mac(mac, sizeof mac, &written), 0);
  EXPECT_EQ(written, 32u);
}

TEST_F(SelfTest, AChangedImageFailsTheRunAndRsaAndEccAreRefused) {
  fill_integrity_record();  // before FIPS mode: the HMAC it uses is gated then
  status_.fips = 1;
  farrow_integrity_record.value[7] ^= 0x10;
  EXPECT_EQ(crypto_selftest_full(), CRYPTO_SELFTEST_FAILED);
  EXPECT_EQ(integrity_check_module(), 20u);
  EXPECT_TRUE(host_.logged("integrity_check_module() failed"));
  EXPECT_TRUE(host_.logged("Farrow full mode crypto selftest failed"));
  EXPECT_TRUE(host_.logged("SW crypto selftest failed"));
  EXPECT_EQ(status_.stored, CRYPTO_SELFTEST_FAILED);
  EXPECT_EQ(rsa_verify(), RSA_ERR_REFUSED);
  SwEccContext ctx;
  EXPECT_EQ(vesk_SW_GENERIC_ECC_init(&ctx, "17", "1", "1", "1", "1", "13", 1), -1);
}

TEST_F(SelfTest, StoredResultsAreTakenOver) {
  host_.context()->props->crypto_self_test = 1;  // the library's copy of the TA's properties
  // A stored lite pass does not satisfy RSA: the full test runs (no integrity check outside FIPS mode).
  status_.stored = CRYPTO_SELFTEST_LITE_PASSED;
  host_.context()->selftest_state = 0;
  EXPECT_EQ(crypto_selftest_check(SW_CLASS_RSA), 1u);
  EXPECT_EQ(status_.stored, CRYPTO_SELFTEST_FULL_PASSED);
  // A stored failure refuses without testing.
  status_.stored = CRYPTO_SELFTEST_FAILED;
  status_.stores.clear();
  host_.context()->selftest_state = 0;
  EXPECT_EQ(crypto_selftest_check(SW_CLASS_ECC), 0u);
  EXPECT_EQ(crypto_selftest_check(SW_CLASS_AES), 0u);
  EXPECT_TRUE(status_.stores.empty());
  EXPECT_EQ(rsa_verify(), RSA_ERR_REFUSED);
  // A lite run for the hash class from nothing stored.
  status_.stored = 0;
  host_.context()->selftest_state = 0;
  EXPECT_EQ(crypto_selftest_check(SW_CLASS_HASH), 1u);
  EXPECT_EQ(status_.stored, CRYPTO_SELFTEST_LITE_PASSED);
}

// Start-up runs the full test when the TA asks for it.
class SelfTestAtStart : public SelfTest {
 protected:
  void SetUp() override {
    init_.info.props.crypto_self_test = 1;
    SelfTest::SetUp();
  }
};

TEST_F(SelfTestAtStart, FarrowInitRunsTheFullTest) {
  EXPECT_EQ(crypto_selftest_get_state(), CRYPTO_SELFTEST_FULL_PASSED);
  EXPECT_EQ(status_.stored, CRYPTO_SELFTEST_FULL_PASSED);
}

}  // namespace selftest
