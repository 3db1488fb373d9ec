// The diagnostic OS layer in the booted image: the thread table's limit of
// 30, a slot coming free again, the started signal, and both kinds of timer.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "diag_osal.h"
#include "in_process_image.h"

namespace {

void wait_for_go(void *arg) { osal_wait_sigs(static_cast<osal_tcb_t *>(arg), 0x1, nullptr); }

TEST(DiagOsal, ThreadTableHoldsThirtyAndTimersFire) {
  ASSERT_EQ(testsupport::run_in_process_image([] {
    const uint32_t before = osal_thread_count();
    ASSERT_LT(before, OSAL_MAX_THREADS);
    std::vector<osal_tcb_t> tcbs(OSAL_MAX_THREADS + 1);
    osal_thread_attr_t attr{8192, wait_for_go, nullptr, "osal_test", 150};
    EXPECT_EQ(osal_create_thread(nullptr, &attr), 2);
    EXPECT_EQ(osal_create_thread(&tcbs[0], nullptr), 2);
    const uint32_t room = OSAL_MAX_THREADS - before;
    for (uint32_t i = 0; i < room; i++) {
      attr.arg = &tcbs[i];
      ASSERT_EQ(osal_create_thread(&tcbs[i], &attr), 0) << i;
    }
    attr.arg = &tcbs[room];
    EXPECT_EQ(osal_create_thread(&tcbs[room], &attr), 1);  // the 31st
    EXPECT_EQ(osal_thread_started(&tcbs[0]), 0);
    EXPECT_EQ(osal_thread_started(&tcbs[0]), 2);  // cleared by the first look
    // One ends and leaves the table: a new thread fits again.
    osal_set_sigs(&tcbs[0], 0x1, nullptr);
    zelt_sleep(10);
    EXPECT_EQ(osal_delete_thread(&tcbs[0]), 0);
    EXPECT_EQ(osal_delete_thread(&tcbs[0]), 1);
    attr.arg = &tcbs[room];
    EXPECT_EQ(osal_create_thread(&tcbs[room], &attr), 0);
    for (uint32_t i = 1; i <= room; i++) osal_set_sigs(&tcbs[i], 0x1, nullptr);
    zelt_sleep(10);
    for (uint32_t i = 1; i <= room; i++) EXPECT_EQ(osal_delete_thread(&tcbs[i]), 0) << i;
    EXPECT_EQ(osal_thread_count(), before);

    // A signal timer ends a timed wait; a callback timer calls back.
    osal_tcb_t self{};
    osal_register_thread(osal_thread_self(), &self);
    ASSERT_EQ(zelt_signal_init(&self.sigs), 0);
    osal_timer_t t{};
    ASSERT_EQ(osal_create_signal_timer(&t, &self, 0x4), 0);
    EXPECT_EQ(osal_timer_remaining(&t), 0u);
    uint32_t bits = 0;
    EXPECT_EQ(osal_timed_wait(&self, 0x4, &t, 20, TIME_UNIT_MSEC, &bits), 0);
    EXPECT_EQ(bits & 0x4, 0x4u);
    static std::atomic<uintptr_t> called{0};
    osal_timer_t cb{};
    ASSERT_EQ(osal_create_timer(&cb, [](uintptr_t ctx) { called = ctx; }, 77), 0);
    EXPECT_EQ(osal_set_timer(&cb, 10), 0);
    EXPECT_GT(osal_timer_remaining(&cb), 0u);
    for (int i = 0; i < 200 && !called.load(); i++) zelt_sleep(1);
    EXPECT_EQ(called.load(), 77u);
    osal_reset_timer(&t);
    EXPECT_EQ(osal_delete_thread(&self), 0);
  }), 0);
}

}  // namespace
