// Random bytes, driven on a kernel thread against the secure monitor
// stand-in's service. The key-master client is tested in the booted image
// with Morvane (tests/image/keymaster).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "hw/hw.h"
#include "kernel_harness.h"
#include "scm.h"
#include "secure/secure.h"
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

}  // namespace
