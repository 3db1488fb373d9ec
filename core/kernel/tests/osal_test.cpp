// The services' OS layers where they do more than rename: the condition
// waits of the power-saving daemon (the mutex released while waiting and
// held again on return, the timed form ending on time), the data services'
// wait for all bits and their logging forms, and the mutex object that is
// freed with its deletion.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

#include "kernel_harness.h"
#include "memheap.h"
#include "osal.h"
#include "rcinit_harness.h"
#include "zelt.h"

using ktest::run_in_kernel;
using ktest::spawn;

namespace {

constexpr uint64_t kTicksPerMs = hw::kCounterTicksPerMs;

TEST(ServiceOsLayers, ConditionWaitReleasesTheMutexAndHoldsItAgainOnReturn) {
  EXPECT_EQ(run_in_kernel([] {
              static zelt_mutex_t m;
              static zelt_signal_t s;
              static bool notifier_had_mutex = false;
              ASSERT_EQ(psm_os_mutex_init(&m), 0);
              ASSERT_EQ(psm_os_signal_init(&s), 0);
              static std::function<void()> notifier = [] {
                // Runs only while the waiter waits: it can take the mutex.
                notifier_had_mutex = zelt_pimutex_lock(&m) == 0;
                psm_os_cond_notify(&s);
                zelt_pimutex_unlock(&m);
              };
              ASSERT_EQ(psm_os_mutex_lock(&m), 0);
              spawn("notifier", 150, &notifier);
              EXPECT_EQ(psm_os_cond_wait(&s, &m), PSM_OS_COND_BIT);
              EXPECT_TRUE(notifier_had_mutex);
              EXPECT_EQ(zelt_signal_get(&s) & PSM_OS_COND_BIT, 0u);  // consumed
              EXPECT_EQ(m.m.owner, rtos_thread_identify());            // held again

              // Nobody notifies: the timed form ends after its time, mutex held.
              const uint64_t t0 = hw_clock_now();
              EXPECT_EQ(psm_os_cond_timed_wait(&s, &m, 30), ZELT_ETIMEOUT);
              const uint64_t waited = hw_clock_now() - t0;
              EXPECT_EQ(m.m.owner, rtos_thread_identify());
              EXPECT_GE(waited, 30 * kTicksPerMs);
              EXPECT_LE(waited, 40 * kTicksPerMs);
              EXPECT_EQ(psm_os_mutex_unlock(&m), 0);
            }),
            0);
}

TEST(ServiceOsLayers, DataServicesWaitForAllBitsAndLogTheSignal) {
  EXPECT_EQ(run_in_kernel([] {
              static zelt_signal_t s;
              static bool woke = false;
              ASSERT_EQ(ds_os_signal_init_log(&s), 0);
              static std::function<void()> waiter = [] {
                ds_os_signal_wait_all_log(&s, 0x3);
                woke = true;
              };
              spawn("waiter", 50, &waiter);
              ds_os_signal_set_log(&s, 0x1);
              EXPECT_FALSE(woke);  // one of two bits
              ds_os_signal_set_log(&s, 0x2);
              EXPECT_TRUE(woke);
              EXPECT_EQ(ds_os_signal_clear(&s, 0x3), 0);
              EXPECT_EQ(ds_os_signal_destroy_log(&s), 0);
              char addr[32];
              std::snprintf(addr, sizeof addr, "%p", static_cast<void *>(&s));
              for (const char *what : {"init", "set", "wait", "destroy"})
                EXPECT_GE(rctest::console_count(std::string(what) + " signal " + addr), 1u) << what;

              // A mutex object of its own memory goes with its deletion.
              mem_heap_stats before{}, after{};
              mem_heap_stats_get(mem_default_heap(), &before);
              auto *m = static_cast<zelt_mutex_t *>(zelt_malloc(sizeof(zelt_mutex_t)));
              ASSERT_NE(m, nullptr);
              ASSERT_EQ(ds_os_mutex_object_init(m), 0);
              EXPECT_EQ(ds_os_mutex_lock(m), 0);
              EXPECT_EQ(ds_os_mutex_unlock(m), 0);
              EXPECT_EQ(ds_os_mutex_object_delete(m), 0);
              mem_heap_stats_get(mem_default_heap(), &after);
              EXPECT_EQ(after.used_blocks, before.used_blocks);
            }),
            0);
}

}  // namespace
