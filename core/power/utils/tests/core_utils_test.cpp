// The power code's small pieces: pools that grow or run dry, work queues
// that add and let go of workers, and the shared do-nothing lock.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "CoreUtils.h"
#include "dsr.h"
#include "kernel_harness.h"
#include "memheap.h"
#include "zelt.h"

namespace {

TEST(CorePool, GrowsByItsStepOrRunsDryWithoutOne) {
  EXPECT_EQ(0, ktest::run_in_kernel([] {
    CorePool fixed{}, growing{};
    const CorePoolConfig no_growth{16, 3, 0}, step{16, 2, 4};
    CorePool_Init(&fixed, &no_growth);
    CorePool_Init(&growing, &step);
    std::vector<void *> got;
    for (int i = 0; i < 3; i++) got.push_back(CorePool_Alloc(&fixed));
    for (void *p : got) EXPECT_NE(nullptr, p);
    EXPECT_EQ(nullptr, CorePool_Alloc(&fixed)) << "growth 0: no more than the first block";
    CorePool_Free(&fixed, got.back());
    EXPECT_EQ(got.back(), CorePool_Alloc(&fixed)) << "a freed element comes back";
    for (int i = 0; i < 7; i++) EXPECT_NE(nullptr, CorePool_Alloc(&growing)) << i;
    EXPECT_EQ(3u, growing.block_count) << "2, then blocks of 4";
    EXPECT_EQ(10u, growing.element_count);
  }));
}

TEST(CoreMutex, TheNoLockKindIsOneSharedHandle) {
  EXPECT_EQ(0, ktest::run_in_kernel([] {
    CoreMutex *a = CoreMutex_Create(CORE_MUTEX_KIND_NONE, 0);
    EXPECT_EQ(a, CoreMutex_Create(CORE_MUTEX_KIND_NONE, 0));
    CoreMutex_Destroy(a);
    EXPECT_EQ(0, Core_MutexTryLock(a)) << "destroying the shared handle did nothing";
    CoreMutex *m = CoreMutex_Create(CORE_MUTEX_KIND_OS, 0);
    ASSERT_NE(nullptr, m);
    EXPECT_EQ(0, Core_MutexTryLock(m));
    Core_MutexUnlock(m);
    CoreMutex_Destroy(m);
    EXPECT_EQ(-4, Core_MutexTryLock(nullptr));
  }));
}

std::atomic<int> g_handled{0};
zelt_signal_t g_gate;
int slow_handler(void *) {
  zelt_signal_wait(&g_gate, 1, ZELT_SIGNAL_ANY);
  g_handled++;
  return 0;
}

TEST(CoreObjectQueue, ElevenPostsBeforeAnyRunsMakeASecondBatch) {
  EXPECT_EQ(0, ktest::run_in_kernel([] {
    dsr_init();
    zelt_signal_init(&g_gate);
    CoreObjectQueue *q = nullptr;
    CoreObjectQueue_Create(&q, slow_handler);
    for (int i = 0; i < 11; i++) EXPECT_EQ(0, CoreObjectQueue_Post(q, zelt_malloc(8)));
    uint32_t c[4];
    CoreObjectQueue_Counts(q, c);
    EXPECT_EQ(20u, c[0]) << "ever created";
    EXPECT_EQ(9u, c[2]) << "free";
    zelt_signal_set(&g_gate, 1);
    for (int i = 0; i < 500 && g_handled < 11; i++) zelt_sleep(1);
    EXPECT_EQ(11, g_handled.load());
    CoreObjectQueue_Counts(q, c);
    // Surplus workers go as they finish while more than ten are free.
    EXPECT_GT(c[3], 0u) << "destroyed";
    EXPECT_EQ(c[0] - c[3], c[1]);
    EXPECT_EQ(c[1], c[2]) << "all idle again";
  }));
}

std::vector<int> g_order;
void note_a(uint32_t, void *, void *ctx) { g_order.push_back(static_cast<int>(reinterpret_cast<uintptr_t>(ctx))); }

TEST(CoreEventNotification, PrioritiesInTurnLatestFirst) {
  EXPECT_EQ(0, ktest::run_in_kernel([] {
    EXPECT_EQ(nullptr, CoreEventNotification_Init(nullptr, 0));
    CoreEventNotification *o = CoreEventNotification_Init(nullptr, 2);
    ASSERT_NE(nullptr, o);
    auto ctx = [](int n) { return reinterpret_cast<void *>(static_cast<uintptr_t>(n)); };
    EXPECT_EQ(1, CoreEventNotification_Register(o, 1, note_a, 1, ctx(10)));
    EXPECT_EQ(1, CoreEventNotification_Register(o, 1, note_a, 0, ctx(20)));
    EXPECT_EQ(0, CoreEventNotification_Register(o, 1, note_a, 0, ctx(20))) << "already listed";
    EXPECT_EQ(0, CoreEventNotification_Register(o, 1, note_a, 3, ctx(30))) << "priority 3";
    EXPECT_EQ(0, CoreEventNotification_Register(o, 2, note_a, 0, ctx(30))) << "id above the highest";
    EXPECT_EQ(1, CoreEventNotification_Register(o, 1, note_a, 1, ctx(11)));
    EXPECT_EQ(3u, CoreEventNotification_Notify(o, 1, nullptr));
    EXPECT_EQ((std::vector<int>{20, 11, 10}), g_order) << "priority 0 first; the latest of a priority first";
    // One record per list in all (2 ids x 3 priorities), no growth.
    for (int n = 0; n < 3; n++) EXPECT_EQ(1, CoreEventNotification_Register(o, 0, note_a, 2, ctx(40 + n)));
    EXPECT_EQ(0, CoreEventNotification_Register(o, 0, note_a, 2, ctx(50))) << "the pool is empty";
    EXPECT_EQ(0u, CoreEventNotification_Notify(o, 5, nullptr));
  }));
}

}  // namespace
