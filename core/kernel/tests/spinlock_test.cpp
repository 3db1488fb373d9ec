// Spinlocks over a fake hardware driver: nesting, the priority raise, local
// exclusion of other threads, and the fatal misuses.
#include <gtest/gtest.h>

#include <functional>

#include "kernel_harness.h"
#include "zelt.h"
#include "zelt_report.h"

using ktest::run_in_kernel;
using ktest::spawn;

namespace {

// Hardware spinlocks of the fake driver: one bit each while this processor
// holds it.
uint32_t g_held;
// Runs up over the whole process and is not set back between tests, so an exact count covers every
// lock taken since the process began.
uint32_t g_lock_calls;
uint32_t g_release_calls;

void fake_lock(uint32_t i) {
  g_held |= 1u << i;
  ++g_lock_calls;
}
void fake_release(uint32_t i) {
  g_held &= ~(1u << i);
  ++g_release_calls;
}
int fake_held(uint32_t i) { return (g_held >> i) & 1u; }

// Four locks, numbered 0 to 3, so 4 is the first index out of range.
void install_driver() {
  const zelt_spinlock_driver d{4, fake_lock, fake_release, fake_held};
  zelt_spinlock_set_driver(&d);
}

TEST(Spinlock, NestedLocksRestoreThePriorityOnlyAtTheLastUnlock) {
  EXPECT_EQ(run_in_kernel([] {
              install_driver();
              EXPECT_EQ(zelt_thread_get_current_priority(), 100);
              spin_lock(0);
              EXPECT_EQ(zelt_thread_get_current_priority(), 0);
              spin_lock(2);
              // Locks 0 and 2 are bits 0x1 and 0x4, together 0x5. The inner unlock takes away 0x4
              // alone, and the priority must stay at 0 while 0x1 is left.
              EXPECT_EQ(g_held, 0x5u);
              spin_unlock(2);
              EXPECT_EQ(zelt_thread_get_current_priority(), 0);
              EXPECT_EQ(g_held, 0x1u);
              spin_unlock(0);
              EXPECT_EQ(zelt_thread_get_current_priority(), 100);
              EXPECT_EQ(g_held, 0u);
              EXPECT_EQ(g_lock_calls, 2u);
              EXPECT_EQ(g_release_calls, 2u);
            }),
            0);
}

TEST(Spinlock, OtherThreadsOfThisProcessorWaitForTheOwner) {
  EXPECT_EQ(run_in_kernel([] {
              install_driver();
              bool other_in = false;
              // Takes lock 1 while the body holds lock 0: the lock it wants is free, so what keeps
              // it out is the exclusion between threads of one processor.
              std::function<void()> other = [&] {
                spin_lock(1);
                other_in = true;
                spin_unlock(1);
              };
              spin_lock(0);
              spawn("other", 50, &other);  // more urgent, but must wait
              // Gives the processor away with the lock still held. Without this the other thread
              // could be kept out by the body's priority 0 alone, and the check would prove less.
              zelt_sleep(1);
              EXPECT_FALSE(other_in);
              spin_unlock(0);
              // No sleep is needed: the unlock puts the body back at 100, and the thread at 50
              // runs through before the body goes on.
              EXPECT_TRUE(other_in);
              EXPECT_EQ(zelt_thread_get_current_priority(), 100);
            }),
            0);
}

TEST(SpinlockDeath, MisuseIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    void (*body)();
    const char *where;
  };
  const Case cases[] = {
      {[] { spin_unlock(1); }, "spinlock:218"},  // not held by this processor
      {[] { spin_lock(4); }, "spinlock:174"},
      {[] { spin_unlock(4); }, "spinlock:211"},
      // Held by this processor, but another thread took it.
      {[] {
         // Takes the lock at 50, ahead of the body at 100, and ends without unlocking. The driver
         // then reports lock 3 as held, so only the owner check can refuse the body's unlock.
         static std::function<void()> taker = [] { spin_lock(3); };
         spawn("taker", 50, &taker);
         spin_unlock(3);
       },
       "spinlock:218"},
  };
  for (const Case &c : cases) {
    // Each case needs a child process of its own, because the misuse ends the process. The body
    // pointer is static so that the lambda without captures can reach it.
    EXPECT_EXIT(
        {
          ktest::echo_console();
          static void (*body)();
          body = c.body;
          run_in_kernel([] {
            install_driver();
            body();
          });
        },
        testing::ExitedWithCode(ERR_FATAL_EXIT_CODE), c.where);
  }
}

}  // namespace
