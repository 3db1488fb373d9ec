// Random bytes and the key-master client, driven on a kernel thread against
// the secure monitor stand-in's services.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "hw/hw.h"
#include "kernel_harness.h"
#include "km_client.h"
#include "scm.h"
#include "secure/secure.h"
#include "secure/secure_km.h"
#include "tee_random.h"

namespace {

constexpr uint32_t kRandomFn = 0x02000A01u;

std::vector<secure_call_record> calls() {
  std::vector<secure_call_record> v(SECURE_CALL_LOG_SIZE);
  v.resize(secure_call_log(v.data(), (uint32_t)v.size()));
  return v;
}

uint32_t fn_of(const secure_call_record &r) { return r.args[0] & ~SECURE_FN_FAST_BIT; }

void in_kernel(secure_convention conv, std::function<void()> body) {
  hw_board_init();
  secure_set_convention(conv);
  scm_reset_state();
  ASSERT_EQ(0, secure_km_start(nullptr));
  ASSERT_EQ(0, ktest::run_in_kernel([&body] {
              secure_reset();
              body();
            }));
}

struct Heap {
  uint8_t *p = nullptr;
  uint32_t len = 0;
  ~Heap() { std::free(p); }
};

// Each convention in its own case: a case is a process, with a fresh kernel.
class TeeRandom : public ::testing::TestWithParam<secure_convention> {};

TEST_P(TeeRandom, BoundsAndTheSharedBufferIsClearedAfterEveryCall) {
  {
    const secure_convention conv = GetParam();
    in_kernel(conv, [conv] {
      std::vector<uint8_t> out(513, 0);
      EXPECT_EQ(0, vesk_prng_get_data(512, out.data()));
      EXPECT_NE(std::vector<uint8_t>(512, 0), std::vector<uint8_t>(out.begin(), out.begin() + 512));
      EXPECT_EQ(0, vesk_prng_get_data(0, out.data()));
      const uint32_t before = secure_call_count();
      EXPECT_EQ(-1, vesk_prng_get_data(513, out.data()));
      EXPECT_EQ(-1, vesk_prng_get_data(4, nullptr));
      EXPECT_EQ(before, secure_call_count()) << "refused without a secure call";
      // Where the secure world wrote holds zeros again.
      uint32_t pa = 0;
      for (const auto &r : calls()) {
        if (conv == SECURE_CONVENTION_NEW && fn_of(r) == kRandomFn) pa = r.args[2];
        if (conv == SECURE_CONVENTION_LEGACY && r.args[0] == SECURE_LEGACY_CALL) {
          const auto *cmd = static_cast<const uint8_t *>(hw_phys_ptr(r.args[2], 20));
          ASSERT_NE(nullptr, cmd);
          uint32_t v;
          std::memcpy(&v, cmd + 16, 4);  // the request's first word: the buffer
          pa = v;
        }
      }
      ASSERT_NE(0u, pa);
      const auto *buf = static_cast<const uint8_t *>(hw_phys_ptr(pa, 512));
      ASSERT_NE(nullptr, buf);
      EXPECT_EQ(std::vector<uint8_t>(512, 0), std::vector<uint8_t>(buf, buf + 512));
      // A failing secure call fails the draw.
      secure_inject_answer(SECURE_E_FAILURE, 1);
      EXPECT_EQ(-1, vesk_prng_get_data(16, out.data()));
      EXPECT_EQ(0, vesk_prng_get_data(16, out.data()));
    });
  }
}
INSTANTIATE_TEST_SUITE_P(Conventions, TeeRandom, ::testing::Values(SECURE_CONVENTION_NEW, SECURE_CONVENTION_LEGACY));

TEST(KmClient, EncryptsInChunksAndDecryptsBack) {
  in_kernel(SECURE_CONVENTION_NEW, [] {
    Heap blob;
    ASSERT_EQ(0, km_generate_key_blob(&blob.p, &blob.len));
    EXPECT_EQ(SECURE_KM_BLOB_BYTES, blob.len);
    std::vector<uint8_t> plain(1300);
    for (size_t i = 0; i < plain.size(); i++) plain[i] = (uint8_t)(i * 7);
    const uint8_t nonce[KM_NONCE_BYTES] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    secure_reset();
    Heap sealed;
    ASSERT_EQ(0, km_cipher_with_blob(blob.p, blob.len, nonce, plain.data(), 1300, &sealed.p, &sealed.len,
                                     KM_MODE_ENCRYPT));
    ASSERT_EQ(1316u, sealed.len);
    EXPECT_NE(0, std::memcmp(sealed.p, plain.data(), 64));
    // Three updates of 512, 512 and 276 input bytes, then one finish.
    std::vector<uint32_t> updates;
    uint32_t finishes = 0;
    for (const auto &r : calls()) {
      if (fn_of(r) == SECURE_FN_KM_UPDATE) updates.push_back(r.args[4]);  // argument 2: input length
      if (fn_of(r) == SECURE_FN_KM_FINISH) finishes++;
    }
    EXPECT_EQ((std::vector<uint32_t>{512, 512, 276}), updates);
    EXPECT_EQ(1u, finishes);

    Heap opened;
    ASSERT_EQ(0, km_cipher_with_blob(blob.p, blob.len, nonce, sealed.p, sealed.len, &opened.p, &opened.len,
                                     KM_MODE_DECRYPT));
    ASSERT_EQ(1300u, opened.len);
    EXPECT_EQ(0, std::memcmp(opened.p, plain.data(), 1300));

    // Another nonce, or a changed byte: the tag does not verify.
    uint8_t other[KM_NONCE_BYTES] = {};
    Heap bad;
    EXPECT_EQ(SECURE_KM_E_VERIFICATION,
              km_cipher_with_blob(blob.p, blob.len, other, sealed.p, sealed.len, &bad.p, &bad.len, KM_MODE_DECRYPT));
    sealed.p[700] ^= 1;
    EXPECT_EQ(SECURE_KM_E_VERIFICATION,
              km_cipher_with_blob(blob.p, blob.len, nonce, sealed.p, sealed.len, &bad.p, &bad.len, KM_MODE_DECRYPT));
    EXPECT_EQ(nullptr, bad.p);
    secure_km_stats st;
    secure_km_stats_get(&st);
    EXPECT_EQ(0u, st.open) << "every operation ended";
  });
}

TEST(KmClient, RefusalsAndTheServiceCodePassThrough) {
  in_kernel(SECURE_CONVENTION_NEW, [] {
    Heap blob, out;
    ASSERT_EQ(0, km_generate_key_blob(&blob.p, &blob.len));
    const uint8_t nonce[KM_NONCE_BYTES] = {};
    const uint8_t in[20] = {};
    // Bad arguments, and a mode of 2, without a service call.
    const uint32_t before = secure_call_count();
    EXPECT_EQ(-1, km_cipher_with_blob(blob.p, blob.len, nonce, in, sizeof in, &out.p, &out.len, 2));
    EXPECT_EQ(-1, km_cipher_with_blob(blob.p, 0, nonce, in, sizeof in, &out.p, &out.len, 0));
    EXPECT_EQ(-1, km_cipher_with_blob(blob.p, blob.len, nullptr, in, sizeof in, &out.p, &out.len, 0));
    EXPECT_EQ(-1, km_cipher_with_blob(blob.p, blob.len, nonce, in, 0, &out.p, &out.len, 0));
    EXPECT_EQ(-1, km_generate_key_blob(nullptr, &out.len));
    EXPECT_EQ(before, secure_call_count());
    // A blob from another board (a changed byte) or a rejection: -33 as it is.
    std::vector<uint8_t> foreign(blob.p, blob.p + blob.len);
    foreign[20] ^= 0x80;
    EXPECT_EQ(KM_E_INVALID_KEY_BLOB, km_cipher_with_blob(foreign.data(), blob.len, nonce, in, sizeof in, &out.p,
                                                         &out.len, KM_MODE_ENCRYPT));
    secure_km_reject(1);
    EXPECT_EQ(KM_E_INVALID_KEY_BLOB,
              km_cipher_with_blob(blob.p, blob.len, nonce, in, sizeof in, &out.p, &out.len, KM_MODE_ENCRYPT));
    EXPECT_EQ(nullptr, out.p);
    EXPECT_EQ(0, km_cipher_with_blob(blob.p, blob.len, nonce, in, sizeof in, &out.p, &out.len, KM_MODE_ENCRYPT));
    EXPECT_EQ(36u, out.len);
  });
}

}  // namespace
