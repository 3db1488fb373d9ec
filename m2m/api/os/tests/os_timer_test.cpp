// Ticks, precise and software timers, timer utilities and sleeps.
#include <cstring>

#include "os_harness.h"

namespace {

using V = uintptr_t;

// Milliseconds round up to whole ticks of 10.185 ms: 11 / 10.185 is 1.08 and gives 2, 5000 /
// 10.185 is 490.9 and gives 491. The way back counts 10180 us a tick, so 100 ticks are 1018000 us
// and not 1018500.
TEST(OsTicks, MsToTicks) {
  const struct { uint32_t ms, ticks; } cases[] = {{0, 0}, {1, 1}, {10, 1}, {11, 2}, {1000, 99}, {5000, 491}};
  for (const auto &c : cases) EXPECT_EQ(ymra_os_ms2ticks(c.ms), c.ticks) << c.ms;
  EXPECT_EQ(ymra_os_ticks2us(100), 1018000u);
  EXPECT_FLOAT_EQ(ymra_os_tick_scale(), 10.185f);
}

TEST(OsTimer, GenSleepLastsTheConvertedTime) {
  EXPECT_EQ(ostest::run([] {
    EXPECT_EQ(ymra_os_genSleep(0), 0u);
    const uint64_t t0 = timetick_get();
    EXPECT_EQ(ymra_os_genSleep(100), 0u);
    // The timetick counter measures the sleep independently of the OS tick. The sleep may not end
    // early; the 20000 us allowed on top are about two ticks.
    const uint64_t us = hw::ticks_to_us(timetick_get() - t0);
    EXPECT_GE(us, 1018000u);
    EXPECT_LT(us, 1018000u + 20000u);
    EXPECT_EQ(ymra_os_taskSleep(1), 0u);
  }), 0);
}

// Tasks ended by another while they sleep, for a time and without end:
// nothing of their sleeps stays (timer records, the pool's blocks), a wait
// without end arms no timer at all, and the 64 records of the timer pool
// are never used up however many such tasks come and go.
TEST(OsTimer, ATaskEndedInItsSleepLeavesNothing) {
  EXPECT_EQ(ostest::run([] {
    // Both baselines are taken before the task exists, so the checks in each round also cover what
    // creating the task allocated. A leak shows in the round that causes it.
    const uint32_t records = timer_records_in_use(), blocks = ymra_os_mem_blocks_in_use();
    for (int round = 0; round < 80; round++) {
      const bool forever = round % 2 == 1;
      void *ta = nullptr;
      // The count comes first, then that many item ids, then one value for each id in the same
      // order: id 2 takes "sleeper", id 5 takes 4096, id 6 takes 90.
      ASSERT_EQ(ymra_os_taskSetAttrItem(&ta, 5, 0, 2, 5, 6, 9, V(0), V("sleeper"), V(4096), V(90), V(1)), 0u);
      void *task = nullptr;
      ASSERT_EQ(ymra_os_taskCreate(&task, &ta, [](uintptr_t forever) {
        ymra_os_taskSleep(forever ? YMRA_OS_WAIT_FOREVER : ymra_os_ms2ticks(3600 * 1000));
      }, forever), 0u);
      // Gives the new task time to enter its sleep; until then its timer record would not be
      // counted.
      ymra_os_genSleep(1);
      ASSERT_EQ(timer_records_in_use(), records + (forever ? 0u : 1u)) << round;
      ASSERT_EQ(ymra_os_taskTerminate(task), 0u);
      ASSERT_EQ(ymra_os_taskDelete(task), 0u);
      ASSERT_EQ(timer_records_in_use(), records) << round;
      ASSERT_EQ(ymra_os_mem_blocks_in_use(), blocks) << round;
    }
  }), 0);
}

TEST(OsTimer, SoftwareTimerLifecycleAndAttributes) {
  EXPECT_EQ(ostest::run([] {
    // Static because the callback is passed as a plain function pointer and so cannot capture. It
    // adds its argument 3 at each expiry: 3 means one expiry, 6 would mean two.
    static int fired = 0;
    void *a = nullptr;
    ASSERT_EQ(ymra_os_tmr_setAttrItem(&a, 5, 0, 2, 4, 5, 6, V(0), V("tmr_m2m_run"),
                                      V(+[](uintptr_t arg) { fired += (int)arg; }), V(3), V(1000)),
              0u);
    void *t = nullptr;
    ASSERT_EQ(ymra_os_tmr_init(&t, &a), 0u);
    // Starts at 7 so that reading 0 proves the call wrote the value.
    uint32_t v = 7;
    EXPECT_EQ(ymra_os_tmr_getAttrItem(t, 7, &v, 0), 0u);
    EXPECT_EQ(v, 0u);  // never started
    EXPECT_EQ(ymra_os_tmr_getAttrItem(t, 10, &v, 0), 0u);
    EXPECT_EQ(v, 0u);
    // Shorter than the name: the copy is cut to four bytes with no terminator, hence memcmp.
    char name[4];
    EXPECT_EQ(ymra_os_tmr_getAttrItem(t, 2, name, sizeof name), 0u);
    EXPECT_EQ(std::memcmp(name, "tmr_", 4), 0);
    char big[16];
    // With the buffer full of 'x', the string compare holds only if the terminator was copied too.
    std::memset(big, 'x', sizeof big);
    EXPECT_EQ(ymra_os_tmr_getAttrItem(t, 3, big, sizeof big), 0u);
    EXPECT_STREQ(big, "tmr_m2m_run");  // user name defaults to the name
    EXPECT_EQ(ymra_os_tmr_getAttrItem(t, 11, &v, 0), 254u);
    EXPECT_EQ(ymra_os_tmr_stop(t), 21u);  // not started
    EXPECT_EQ(ymra_os_tmr_start(t), 0u);
    ymra_os_genSleep(ymra_os_ms2ticks(5000));
    EXPECT_EQ(ymra_os_tmr_getAttrItem(t, 7, &v, 0), 0u);
    // 5000 ms are 491 ticks, so about 509 of the 1000 remain, give or take one.
    EXPECT_NEAR((double)v, 1000.0 - ymra_os_ms2ticks(5000), 1.0);
    EXPECT_EQ(ymra_os_tmr_getAttrItem(t, 10, &v, 0), 0u);
    EXPECT_EQ(v, 1u);
    EXPECT_EQ(fired, 0);
    // Longer than the 509 ticks left, so the expiry falls within this sleep.
    ymra_os_genSleep(600);
    EXPECT_EQ(fired, 3);  // one-shot: once
    // Item 10 has now gone through its three values: 0 before the start, 1 while running, 2 after
    // the expiry.
    EXPECT_EQ(ymra_os_tmr_getAttrItem(t, 10, &v, 0), 0u);
    EXPECT_EQ(v, 2u);
    EXPECT_EQ(ymra_os_tmr_stop(t), 21u);  // already stopped
    EXPECT_EQ(ymra_os_tmr_deinit(t), 0u);
    // No period: 22, the attribute stays with the caller.
    ASSERT_EQ(ymra_os_tmr_setAttrItem(&a, 1, 0, V(0)), 0u);
    EXPECT_EQ(ymra_os_tmr_init(&t, &a), 22u);
    EXPECT_NE(a, nullptr);
    // Id 1 gives back the attribute that the failed init did not consume.
    EXPECT_EQ(ymra_os_tmr_setAttrItem(&a, 1, 1, V(0)), 0u);
  }), 0);
}

TEST(OsTimer, PeriodicPreciseTimerAndUtilities) {
  EXPECT_EQ(ostest::run([] {
    static int ticks = 0;
    void *a = nullptr;
    ASSERT_EQ(ymra_hwTmr_setAttrItem(&a, 4, 0, 4, 8, 9, V(0), V(+[](uintptr_t) { ticks++; }), V(100000), V(1)), 0u);
    void *h = nullptr;
    ASSERT_EQ(ymra_hwTmr_init(&h, &a), 0u);
    EXPECT_EQ(ymra_hwTmr_stop(h), 27u);  // never started
    EXPECT_EQ(ymra_hwTmr_start(h), 0u);
    // 1050 ms round up to 104 ticks, about 1058720 us: the tenth 100000 us period has ended, the
    // eleventh has not.
    ymra_os_genSleep(ymra_os_ms2ticks(1050));
    EXPECT_EQ(ticks, 10);
    EXPECT_EQ(ymra_hwTmr_stop(h), 0u);
    // A second stop answers 28, distinct from the 27 of a timer that was never started.
    EXPECT_EQ(ymra_hwTmr_stop(h), 28u);
    EXPECT_EQ(ymra_hwTmr_deinit(h), 0u);

    EXPECT_EQ(ymra_os_utils_tmr_create(nullptr, 10, nullptr, 0), 254u);
    EXPECT_EQ(ymra_os_utils_tmr_delete(nullptr), 254u);
    static int once = 0;
    void *t = nullptr;
    ASSERT_EQ(ymra_os_utils_tmr_create(&t, 100, [](uintptr_t) { once++; }, 0), 0u);
    uint32_t state = 0;
    EXPECT_EQ(ymra_os_tmr_getAttrItem(t, 10, &state, 0), 0u);
    // Already running with no start call: the utility creates and starts in one step.
    EXPECT_EQ(state, 1u);
    ymra_os_genSleep(20);
    EXPECT_EQ(once, 1);
    EXPECT_EQ(ymra_os_utils_tmr_delete(t), 0u);  // stop fails (expired), delete succeeds
  }), 0);
}

}  // namespace
