// The library built with one known answer broken on purpose
// (FARROW_SELFTEST_BREAK_KAT): the full run fails, the failed state is
// stored, and RSA and ECC are refused from then on.
#include <gtest/gtest.h>

#include "farrow_rsa.h"
#include "vectors.h"

namespace {

class BrokenKat : public cryptotest::Lib {
 protected:
  void SetUp() override {
    host_.classes[0x85] = [this](uint32_t op, BroltArg *a, uint32_t) -> int32_t {
      auto *p = static_cast<uint8_t *>(a[0].b.ptr);
      if (op == 0) stored_ = farrow_rd32(p);
      if (op == 1 || op == 2) farrow_wr32(p, op == 1 ? stored_ : 0), a[0].b.size = 4;
      return 0;
    };
    Lib::SetUp();
    host_.context()->props->crypto_self_test = 1;
  }
  uint32_t stored_ = 0;
};

TEST_F(BrokenKat, FullRunFailsAndRsaAndEccAreRefused) {
  EXPECT_EQ(crypto_selftest_full(), CRYPTO_SELFTEST_FAILED);
  EXPECT_TRUE(host_.logged("selftest_aes() failed"));
  EXPECT_TRUE(host_.logged("Farrow full mode crypto selftest failed"));
  EXPECT_EQ(stored_, CRYPTO_SELFTEST_FAILED);
  EXPECT_EQ(crypto_algorithm_permitted(5), 0u);
  EXPECT_EQ(crypto_algorithm_permitted(1), 0u);
  s_bigint n{}, e{};
  const uint8_t one = 1;
  _ce_util_read_unsigned_bin(&n, &one, 1);
  vesk_rsa_key key{RSA_KEY_PUBLIC, 0, &e, nullptr, &n, nullptr, nullptr, nullptr, nullptr, nullptr};
  uint8_t buf[1] = {0};
  uint32_t len = 1;
  EXPECT_EQ(vesk_rsa_encrypt(&key, RSA_PAD_PKCS1_ENCRYPT, nullptr, buf, 1, buf, &len), RSA_ERR_REFUSED);
  SwEccContext ctx;
  EXPECT_EQ(vesk_SW_GENERIC_ECC_init(&ctx, "17", "1", "1", "1", "1", "13", 1), -1);
}

}  // namespace
