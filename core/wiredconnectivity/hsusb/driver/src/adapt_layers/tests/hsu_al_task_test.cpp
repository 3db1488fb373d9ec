// "hsu_al_task" running its command ring, and the stack timers whose
// callbacks it runs, on the kernel with the timer service started.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "hsusb_shared.h"
#include "jos_internal.h"
#include "kernel_harness.h"
#include "time_harness.h"

namespace {

std::vector<int> g_ran;
std::vector<uint32_t> g_nesting;

void note(uintptr_t id) {
  g_ran.push_back(static_cast<int>(id));
  g_nesting.push_back(hsu_al_lock_nesting());
}

std::function<void()> g_task_fn = [] { hsu_al_task_main(0); };

// The stack lock exists (and is free) and the task runs at a priority
// above the body, as in the start-up table.
void start_task() {
  g_ran.clear();
  g_nesting.clear();
  hsu_os_sync_init();
  hsu_al_lock_leave();
  ktest::spawn("hsu_al_task", ktest::kBodyPriority + 1, &g_task_fn);
}

int run(const std::function<void()> &body) {
  return ttest::run([&] {
    start_task();
    body();
  });
}

TEST(HsuAlTask, CommandsRunInOrderInsideTheStackLockWhenAsked) {
  ASSERT_EQ(run([] {
              hsu_al_task_enqueue_cmd(note, 1);
              hsu_al_task_enqueue_cmd_ex(note, 2, 0);
              hsu_al_task_enqueue_cmd_ex(note, 3, 1);
              ttest::sleep_ms(10);
              EXPECT_EQ(g_ran, (std::vector<int>{1, 2, 3}));
              EXPECT_EQ(g_nesting, (std::vector<uint32_t>{1, 0, 1}));
            }),
            0);
}

TEST(HsuTimer, SameTimerTwiceIsOneHandle) {
  ASSERT_EQ(run([] {
              const uint32_t a = hsu_timer_init(3, HSU_TIMER_AL_LOCKED, note, 7);
              const uint32_t b = hsu_timer_init(3, HSU_TIMER_AL_LOCKED, note, 7);
              const uint32_t c = hsu_timer_init(24, HSU_TIMER_AL_LOCKED, note, 7);
              EXPECT_NE(a, 0u);
              EXPECT_EQ(a, b);
              EXPECT_NE(a, c);
              EXPECT_EQ(hsu_timer_refs(a), 2u);
              const uint32_t none = 0;
              hsu_timer_cancel(&none);  // only logged
            }),
            0);
}

TEST(HsuTimer, ExpiryRunsOnTheTaskUnderTheLockAndRearmingRestarts) {
  ASSERT_EQ(run([] {
              const uint32_t h = hsu_timer_init(3, HSU_TIMER_AL_LOCKED, note, 5);
              hsu_timer_set(&h, 50, 2);
              ttest::sleep_ms(20);
              hsu_timer_set(&h, 50, 2);  // restarted: due 50 ms from now
              ttest::sleep_ms(40);
              EXPECT_TRUE(g_ran.empty());
              ttest::sleep_ms(30);
              EXPECT_EQ(g_ran, (std::vector<int>{5}));
              EXPECT_EQ(g_nesting, (std::vector<uint32_t>{1}));
              const uint32_t direct = hsu_timer_init(4, 0, note, 6);
              hsu_timer_set(&direct, 10, 2);
              hsu_timer_cancel(&direct);
              ttest::sleep_ms(30);
              EXPECT_EQ(g_ran.size(), 1u);  // the cancelled one never ran
            }),
            0);
}

struct FatalCase {
  const char *name;
  std::function<void()> body;
};

TEST(HsuAlTaskDeathTest, BrokenInvariantsStopTheSystem) {
  const FatalCase cases[] = {
      {"ring full",
       [] {
         for (uintptr_t i = 1; i <= 192; i++) hsu_al_task_enqueue_cmd(note, i);
       }},
      {"72nd timer",
       [] {
         for (uintptr_t i = 1; i <= 72; i++) hsu_timer_init(1, 0, note, i);
       }},
      {"arming a running timer that forbids it",
       [] {
         ttest::start_timer_service();
         const uint32_t h = hsu_timer_init(1, HSU_TIMER_NO_REARM, note, 1);
         hsu_timer_set(&h, 100, 2);
         hsu_timer_set(&h, 100, 2);
       }},
      {"null callback", [] { hsu_timer_init(1, 0, nullptr, 0); }},
  };
  ktest::expect_each_fatal_in_kernel(cases);
}

}  // namespace
