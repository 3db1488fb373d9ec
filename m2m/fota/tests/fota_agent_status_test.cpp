// The agent's bit removal (the bits below stay, the bits above move down,
// out-of-range positions change nothing) and its status mutex, made once
// on first use and usable from then on.
#include <gtest/gtest.h>

#include "fota_main.h"
#include "kernel_harness.h"
#include "zelt.h"

namespace {

TEST(FotaAgentStatus, BitsRemove) {
  struct Case {
    uint32_t value, position, want;
    int was_set;
  };
  for (const Case &k : {Case{0b1011, 0, 0b101, 1}, Case{0b1011, 2, 0b111, 0}, Case{0b1011, 3, 0b011, 1},
                        Case{0x80000000u, 31, 0, 1}, Case{0xFFFFFFFFu, 31, 0x7FFFFFFFu, 1},
                        Case{0xFFFFFFFFu, 0, 0x7FFFFFFFu, 1}, Case{0x80000001u, 4, 0x40000001u, 0},
                        Case{0xDEADBEEFu, 32, 0xDEADBEEFu, 0}, Case{0xDEADBEEFu, 200, 0xDEADBEEFu, 0},
                        Case{0, 5, 0, 0}}) {
    uint32_t out = 0x5A5A5A5A;
    EXPECT_EQ(bits_remove(&out, k.value, k.position), k.was_set) << k.value << " @" << k.position;
    EXPECT_EQ(out, k.want) << k.value << " @" << k.position;
  }
  EXPECT_EQ(bits_remove(nullptr, 1, 0), 1);
}

TEST(FotaAgentStatus, StatusMutexMadeOnce) {
  ASSERT_EQ(ktest::run_in_kernel([] {
              EXPECT_EQ(fota_status_mutex(), nullptr);
              fota_status_mutex_init();
              zelt_mutex_t *m = fota_status_mutex();
              ASSERT_NE(m, nullptr);
              fota_status_mutex_init();
              EXPECT_EQ(fota_status_mutex(), m);
              zelt_pimutex_lock(m);
              zelt_pimutex_unlock(m);
            }),
            0);
}

}  // namespace
