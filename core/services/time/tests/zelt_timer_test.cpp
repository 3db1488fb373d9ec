// Kernel-layer timers on the kernel's 10 ms timers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "time_harness.h"
#include "zelt_timer.h"

namespace {

TEST(ZeltTimer, DurationsBecomeKernelTicksRoundingHalfUp) {
  zelt_timer_attr_t a;
  zelt_timer_attr_init(&a);
  EXPECT_EQ(zelt_timer_attr_set_duration(&a, 95999), 0u);
  EXPECT_EQ(zelt_timer_attr_set_duration(&a, 96000), 1u);
  EXPECT_EQ(zelt_timer_attr_set_duration(&a, hw::kCounterTicksPerKernelTick * 5), 5u);
  // Only the low 32 bits count.
  EXPECT_EQ(zelt_timer_attr_set_duration(&a, (1ull << 32) + hw::kCounterTicksPerKernelTick), 1u);
  EXPECT_EQ(a.duration, 1u);
  zelt_timer_attr_set_reload(&a, 288000);
  EXPECT_EQ(a.reload, 2u);
  EXPECT_EQ(sizeof(zelt_timer_attr_t), 128u);
}

TEST(ZeltTimer, CounterTicksConvertToTheNearestKernelTick) {
  struct Case {
    uint64_t counter;
    uint32_t kernel;
  } const cases[] = {{0, 0}, {95999, 0}, {96000, 1}, {192000, 1}, {287999, 1}, {288000, 2},
                     {0xFFFFFFFFull, 22370}, {(1ull << 32) + 96000, 1}};
  for (const Case &c : cases) EXPECT_EQ(zelt_timer_ticks_from_timetick(c.counter), c.kernel) << c.counter;
}

// Created with option bit 2 (through the options name): nothing until a
// restart, which then runs it for the restart's duration.
TEST(ZeltTimer, StoppedTimerRunsOnlyAfterARestart) {
  ASSERT_EQ(0, ttest::run([] {
    static zelt_signal_t sig;
    zelt_signal_init(&sig);
    zelt_timer_attr_t a;
    zelt_timer_attr_init(&a);
    zelt_timer_attr_set_duration(&a, hw::kCounterTicksPerKernelTick);
    zelt_timer_attr_set_signal(&a, &sig, 0x8);
    zelt_timer_attr_set_options(&a, ZELT_TIMER_OPT_ONESHOT | ZELT_TIMER_OPT_STOPPED);
    EXPECT_EQ(a.option, ZELT_TIMER_OPT_ONESHOT | ZELT_TIMER_OPT_STOPPED);
    zelt_timer_t t = nullptr;
    ASSERT_EQ(zelt_timer_create(&t, &a), ZELT_EOK);
    zelt_timer_attr_t out;
    ASSERT_EQ(zelt_timer_get_attr(t, &out), ZELT_EOK);
    EXPECT_EQ(out.remaining, 0u);  // not running
    EXPECT_EQ(zelt_signal_get(&sig) & 0x8, 0u);
    ASSERT_EQ(zelt_timer_restart(t, hw::kCounterTicksPerKernelTick * 3), ZELT_EOK);
    ASSERT_EQ(zelt_timer_get_attr(t, &out), ZELT_EOK);
    EXPECT_GT(out.remaining, 0u);
    zelt_signal_wait(&sig, 0x8, ZELT_SIGNAL_ANY | ZELT_SIGNAL_CLEAR);  // expires once restarted
    EXPECT_EQ(zelt_timer_delete(t), ZELT_EOK);
  }, false));
}

TEST(ZeltTimer, CreateRefusals) {
  ASSERT_EQ(0, ttest::run([] {
    zelt_timer_attr_t a;
    zelt_timer_attr_init(&a);
    zelt_timer_t t = nullptr;
    EXPECT_EQ(zelt_timer_create(nullptr, &a), ZELT_EINVALID);
    EXPECT_EQ(zelt_timer_create(&t, nullptr), ZELT_EINVALID);
    zelt_timer_attr_set_duration(&a, hw::kCounterTicksPerKernelTick);
    zelt_timer_attr_set_reload(&a, hw::kCounterTicksPerKernelTick);
    zelt_timer_attr_set_option(&a, ZELT_TIMER_OPT_ONESHOT);
    EXPECT_EQ(zelt_timer_create(&t, &a), ZELT_EINVALID);
    // Below half a kernel tick: 0 ticks, which the kernel refuses.
    zelt_timer_attr_init(&a);
    zelt_timer_attr_set_duration(&a, 95999);
    EXPECT_EQ(zelt_timer_create(&t, &a), ZELT_EFATAL);
    EXPECT_EQ(t, nullptr);
    // A record that is not a timer is not deleted.
    alignas(16) uint8_t fake[256] = {};
    EXPECT_EQ(zelt_timer_delete(reinterpret_cast<zelt_timer_t>(fake)), ZELT_EINVALID);
    EXPECT_EQ(zelt_timer_delete(nullptr), ZELT_EINVALID);
    EXPECT_EQ(zelt_timer_start(nullptr), ZELT_EINVALID);
  }, false));
}

TEST(ZeltTimer, CallbackRunsOnTheDeferredWorkerAndSignalsSetBits) {
  ASSERT_EQ(0, ttest::run([] {
    static int calls = 0;
    static std::string where;
    zelt_timer_attr_t a;
    zelt_timer_attr_init(&a);
    zelt_timer_attr_set_duration(&a, hw::kCounterTicksPerKernelTick * 3);
    zelt_timer_attr_set_callback(&a, [](uintptr_t arg) {
      calls += (int)arg;
      rtos_thread *self = rtos_thread_identify();
      where = self && self->name ? self->name : "";
    }, 1);
    zelt_timer_t t = nullptr;
    ASSERT_EQ(zelt_timer_create(&t, &a), ZELT_EOK);
    ttest::sleep_ms(50);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(where.rfind("DSR_ISR_", 0), 0u) << where;  // an interrupt-class worker

    static zelt_signal_t sig;
    zelt_signal_init(&sig);
    zelt_timer_attr_t s;
    zelt_timer_attr_init(&s);
    zelt_timer_attr_set_duration(&s, hw::kCounterTicksPerKernelTick * 2);
    zelt_timer_attr_set_reload(&s, hw::kCounterTicksPerKernelTick * 2);
    zelt_timer_attr_set_signal(&s, &sig, 0x4);
    zelt_timer_attr_set_option(&s, ZELT_TIMER_OPT_STOPPED);
    zelt_timer_t p = nullptr;
    ASSERT_EQ(zelt_timer_create(&p, &s), ZELT_EOK);
    ttest::sleep_ms(50);
    EXPECT_EQ(zelt_signal_get(&sig) & 0x4, 0u);  // created stopped
    ASSERT_EQ(zelt_timer_start(p), ZELT_EOK);
    for (int i = 0; i < 3; i++) {
      zelt_signal_wait(&sig, 0x4, ZELT_SIGNAL_ANY | ZELT_SIGNAL_CLEAR);  // periodic
    }
    EXPECT_EQ(zelt_timer_stop(p), ZELT_EOK);
    EXPECT_EQ(zelt_timer_delete(p), ZELT_EOK);
    EXPECT_EQ(zelt_timer_delete(t), ZELT_EOK);
  }, false));
}

TEST(ZeltTimer, RestartKeepsTheStoredAttributesAndRefusesZero) {
  ASSERT_EQ(0, ttest::run([] {
    zelt_timer_attr_t a;
    zelt_timer_attr_init(&a);
    zelt_timer_attr_set_duration(&a, hw::kCounterTicksPerKernelTick * 10);
    zelt_timer_attr_set_reload(&a, hw::kCounterTicksPerKernelTick * 10);
    zelt_timer_attr_set_callback(&a, [](uintptr_t) {}, 0);
    zelt_timer_t t = nullptr;
    ASSERT_EQ(zelt_timer_create(&t, &a), ZELT_EOK);
    ASSERT_EQ(zelt_timer_restart(t, hw::kCounterTicksPerKernelTick * 4), ZELT_EOK);
    zelt_timer_attr_t out;
    zelt_timer_attr_init(&out);
    ASSERT_EQ(zelt_timer_get_attr(t, &out), ZELT_EOK);
    EXPECT_EQ(out.duration, 10u);  // the creation's duration
    EXPECT_EQ(out.reload, 10u);
    EXPECT_LE(out.remaining, 4u * hw::kCounterTicksPerKernelTick);
    EXPECT_GT(out.remaining, 0u);
    EXPECT_EQ(zelt_timer_restart(t, 1000), ZELT_EFATAL);
    ASSERT_EQ(zelt_timer_get_attr(t, &out), ZELT_EOK);
    EXPECT_EQ(out.remaining, 0u);  // left stopped
    EXPECT_EQ(zelt_timer_get_attr(nullptr, &out), ZELT_EINVALID);
    EXPECT_EQ(zelt_timer_delete(t), ZELT_EOK);
  }, false));
}

TEST(ZeltTimer, OneShotMillisecondConvenience) {
  ASSERT_EQ(0, ttest::run([] {
    static int calls = 0;
    zelt_timer_t t = zelt_timer_create_oneshot_ms(30, [](uintptr_t) { calls++; }, 0);
    ASSERT_NE(t, nullptr);
    ttest::sleep_ms(100);
    EXPECT_EQ(calls, 1);
    zelt_timer_delete(t);
  }, false));
}

}  // namespace
