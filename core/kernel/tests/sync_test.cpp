// Mutexes, signals, semaphores and the kernel state queries, driven from
// kernel threads of different priorities.
#include <gtest/gtest.h>

#include <functional>

#include "kernel_harness.h"
#include "osal.h"
#include "zelt.h"
#include "zelt_report.h"

using ktest::run_in_kernel;
using ktest::spawn;

namespace {

// Timed calls take their limit in counter ticks while rtos_time_get counts kernel ticks; this
// constant converts between the two.
constexpr uint64_t kOneTick = hw::kCounterTicksPerKernelTick;

// Priority inheritance in three steps: low (200) owns the mutex, high (50) blocks on it and lifts
// low to 50, and low's unlock drops it back to 200. The body runs at 100, between the two, so low
// cannot run past it unless it has been lifted.
TEST(ZeltMutex, LowOwnerRunsAtTheWaitersPriorityWhileItHoldsTheMutex) {
  EXPECT_EQ(run_in_kernel([] {
              zelt_mutex_t m{};
              zelt_signal_t release{};
              ASSERT_EQ(zelt_pimutex_init(&m), 0);
              ASSERT_EQ(zelt_signal_init(&release), 0);
              bool high_got_it = false;
              std::function<void()> low_fn = [&] {
                EXPECT_EQ(zelt_pimutex_lock(&m), 0);
                // Option 4 returns on any awaited bit and clears it, so bit 1 is used up here and
                // the later wait for bit 2 starts from a clean word.
                zelt_signal_wait(&release, 1, 4);
                EXPECT_EQ(zelt_pimutex_unlock(&m), 0);
                zelt_signal_wait(&release, 2, 4);  // stay alive to be looked at
              };
              std::function<void()> high_fn = [&] {
                EXPECT_EQ(zelt_pimutex_lock(&m), 0);
                high_got_it = true;
                zelt_pimutex_unlock(&m);
              };
              zelt_thread_t low = spawn("low", 200, &low_fn);
              // At 200 low is less urgent than the body, so it gets the processor only while the
              // body sleeps.
              zelt_sleep(1);  // low runs and takes the mutex
              EXPECT_EQ(zelt_thread_get_priority(low), 200);
              spawn("high", 50, &high_fn);  // blocks on the mutex at once
              EXPECT_FALSE(high_got_it);
              EXPECT_EQ(zelt_thread_get_priority(low), 50);
              zelt_signal_set(&release, 1);  // low (now at 50) runs, unlocks
              // Both threads have moved by now without a sleep: low at 50 preempts the body and
              // unlocks, then high takes the mutex, sets the flag and unlocks.
              EXPECT_TRUE(high_got_it);
              EXPECT_EQ(zelt_thread_get_priority(low), 200);
              // Low is back at 200, so this time the body must sleep to let it finish. It has to
              // end before the mutex and the signal are destroyed, since both live in the body's
              // frame.
              zelt_signal_set(&release, 2);
              zelt_sleep(1);
              zelt_pimutex_destroy(&m);
              zelt_signal_destroy(&release);
            }),
            0);
}

TEST(ZeltMutex, TimedLockTimesOutAndADestroyedMutexFailsFast) {
  EXPECT_EQ(run_in_kernel([] {
              zelt_mutex_t m{};
              ASSERT_EQ(zelt_pimutex_init(&m), 0);
              zelt_signal_t done{};
              zelt_signal_init(&done);
              std::function<void()> holder = [&] {
                zelt_pimutex_lock(&m);
                zelt_signal_wait(&done, 1, 4);
                zelt_pimutex_unlock(&m);
              };
              // More urgent than the body, so it owns the mutex and is waiting on the signal by
              // the time spawn returns.
              spawn("holder", 50, &holder);
              const uint32_t t0 = rtos_time_get();
              EXPECT_EQ(zelt_pimutex_lock_timed(&m, 3 * kOneTick), ZELT_ETIMEOUT);
              // The limit of three ticks' worth of counter ticks must last exactly three kernel
              // ticks. The unsigned difference stays right even if the tick count wraps in
              // between.
              EXPECT_EQ(rtos_time_get() - t0, 3u);
              EXPECT_EQ(zelt_pimutex_lock_timed_ext(&m, kOneTick), ZELT_ETIMEOUT);
              // The timed lock answers null with an error code, whereas the plain
              // zelt_pimutex_lock treats null as fatal.
              EXPECT_EQ(zelt_pimutex_lock_timed(nullptr, kOneTick), ZELT_EINVALID);
              // The holder at 50 wakes and unlocks before this call returns to the body, so the
              // next timed lock finds the mutex free.
              zelt_signal_set(&done, 1);
              EXPECT_EQ(zelt_pimutex_lock_timed(&m, kOneTick), ZELT_EOK);
              EXPECT_EQ(zelt_pimutex_unlock(&m), 0);

              EXPECT_EQ(zelt_pimutex_destroy(&m), 0);
              EXPECT_EQ(zelt_pimutex_destroy(nullptr), 0);
              EXPECT_NE(zelt_pimutex_lock(&m), 0);  // cleared: the kernel refuses it
              zelt_signal_destroy(&done);
            }),
            0);
}

// Masked interrupts forbid waiting, not locking: a free mutex can be taken and given back without
// blocking. The taken mutex is the fatal case, tested separately below.
TEST(ZeltMutex, IrqMaskedLockTakesAFreeMutexWithoutWaiting) {
  EXPECT_EQ(run_in_kernel([] {
              zelt_mutex_t m{};
              ASSERT_EQ(zelt_pimutex_init(&m), 0);
              EXPECT_EQ(zelt_irq_masked(), 0);
              EXPECT_EQ(zelt_in_isr_context(), 0);
              // The earlier state is kept and put back at the end, so the body leaves the kernel
              // with interrupts as it found them.
              const uint32_t old = rtos_interrupt_control(RTOS_INT_DISABLE);
              EXPECT_EQ(zelt_irq_masked(), 1);
              EXPECT_EQ(zelt_irq_masked(), 1);  // reading did not change it
              EXPECT_EQ(zelt_pimutex_lock(&m), 0);
              EXPECT_EQ(zelt_pimutex_unlock(&m), 0);
              rtos_interrupt_control(old);
              EXPECT_EQ(zelt_irq_masked(), 0);
            }),
            0);
}

// Runs in the child process of the death test. The mutex and signal are static because the lambdas
// here capture nothing and the holder goes on using them from its own thread.
void lock_taken_mutex_with_irqs_masked() {
  static zelt_mutex_t m;
  static zelt_signal_t never;
  run_in_kernel([] {
    zelt_pimutex_init(&m);
    zelt_signal_init(&never);
    static std::function<void()> holder = [] {
      zelt_pimutex_lock(&m);
      // Nothing sets this bit, so the holder keeps the mutex for good and the body's lock would
      // have to wait.
      zelt_signal_wait(&never, 1, 1);
    };
    spawn("holder", 50, &holder);
    // Masked only after the holder has run and taken the mutex; the lock that follows then meets
    // both conditions of the fatal case at once.
    rtos_interrupt_control(RTOS_INT_DISABLE);
    zelt_pimutex_lock(&m);
  });
}

// A service's lazy mutex asked for first from a thread outside the kernel
// (a test's or a host's thread, where it cannot be made) is made on its
// first use inside, not taken as made and left unusable.
TEST(ZeltMutex, ALazyMutexFirstAskedForOutsideTheKernelIsMadeOnItsFirstUseInside) {
  // Static, so one object is seen both by the call outside the kernel and by the body inside. The
  // outside call must come first, as it is the one that could leave the mutex wrongly marked as
  // made.
  static zelt_lazy_pimutex lazy;
  (void)lazy.get();
  EXPECT_EQ(run_in_kernel([] {
              EXPECT_EQ(zelt_pimutex_lock(lazy.get()), 0);
              EXPECT_EQ(zelt_pimutex_unlock(lazy.get()), 0);
            }),
            0);
}

TEST(ZeltMutexDeath, LockWithIrqsMaskedOnATakenMutexIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child must both exit with the fatal code and print the place named by the pattern. The
  // second check tells this failure from any other fatal one.
  EXPECT_EXIT(
      {
        ktest::echo_console();
        lock_taken_mutex_with_irqs_masked();
      },
      testing::ExitedWithCode(ERR_FATAL_EXIT_CODE), "zelt_pimutex:92");
}

TEST(ZeltMutexDeath, NullMutexLockIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ktest::echo_console();
        run_in_kernel([] { zelt_pimutex_lock(nullptr); });
      },
      testing::ExitedWithCode(ERR_FATAL_EXIT_CODE), "zelt_pimutex:81");
}

TEST(ZeltSignal, OptionsSelectAnyOrAllAndClearing) {
  EXPECT_EQ(run_in_kernel([] {
              zelt_signal_t s{};
              ASSERT_EQ(zelt_signal_init(&s), 0);
              uint32_t got = 0;
              bool back = false;
              // The waiter runs at 50, so whenever a set completes its mask it finishes before the
              // body's next line. That is why the flag can be checked right after each set without
              // a sleep.
              std::function<void()> waiter = [&] {
                got = zelt_signal_wait(&s, 0x3, ZELT_SIGNAL_ALL | ZELT_SIGNAL_CLEAR);
                back = true;
              };
              spawn("waiter", 50, &waiter);
              // Bit 0x100 lies outside the awaited mask 0x3. It must neither help to end the wait
              // nor be lost when the wait clears its own bits.
              EXPECT_EQ(zelt_signal_set(&s, 0x1 | 0x100), 0);
              EXPECT_FALSE(back);  // both bits needed
              EXPECT_EQ(zelt_signal_set(&s, 0x2), 0);
              EXPECT_TRUE(back);
              // Compares the awaited bits alone and leaves open whether the returned word also
              // carries others, such as 0x100.
              EXPECT_EQ(got & 0x3u, 0x3u);
              EXPECT_EQ(zelt_signal_get(&s), 0x100u);  // satisfying bits cleared

              // Option 1: any bit, nothing cleared; option 4: any bit, cleared.
              uint32_t bits = 0;
              // Only 0x100 of the mask 0x101 is set, which is enough for "any", so this returns
              // without using its limit. The word keeps 0x100, and the wait with option 4 then
              // takes it, leaving 0.
              EXPECT_EQ(zelt_signal_wait_timed(&s, 0x101, 1, &bits, kOneTick), ZELT_EOK);
              EXPECT_EQ(bits & 0x101u, 0x100u);
              EXPECT_EQ(zelt_signal_get(&s), 0x100u);
              EXPECT_EQ(zelt_signal_wait(&s, 0x100, 4) & 0x100u, 0x100u);
              EXPECT_EQ(zelt_signal_get(&s), 0u);

              // All of a mask not complete times out; clear takes bits away.
              zelt_signal_set(&s, 0x30);
              // Option 2 needs the whole mask: 0x30 is set and 0x40 is missing from 0x70, so the
              // wait runs out. The bits already there stay, and clearing 0x10 from 0x30 leaves
              // 0x20.
              EXPECT_EQ(zelt_signal_wait_timed(&s, 0x70, 2, &bits, kOneTick), ZELT_ETIMEOUT);
              EXPECT_EQ(zelt_signal_clear(&s, 0x10), 0);
              EXPECT_EQ(zelt_signal_get(&s), 0x20u);

              EXPECT_EQ(zelt_signal_wait_timed(nullptr, 1, 1, &bits, kOneTick), ZELT_EINVALID);
              // The untimed wait has no status to return, so for null it answers 0, which is no
              // bits at all.
              EXPECT_EQ(zelt_signal_wait(nullptr, 1, 1), 0u);
              EXPECT_EQ(zelt_signal_destroy(&s), 0);
              EXPECT_EQ(zelt_signal_destroy(nullptr), 0);
            }),
            0);
}

TEST(ZeltSignalDeath, WaitWithIrqsMaskedIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A limit does not make the wait acceptable: even a timed wait is fatal while interrupts are
  // masked.
  EXPECT_EXIT(
      {
        ktest::echo_console();
        run_in_kernel([] {
          static zelt_signal_t s;
          zelt_signal_init(&s);
          rtos_interrupt_control(RTOS_INT_DISABLE);
          uint32_t bits;
          zelt_signal_wait_timed(&s, 1, 1, &bits, kOneTick);
        });
      },
      testing::ExitedWithCode(ERR_FATAL_EXIT_CODE), "zelt_signal:123");
}

// An interrupt line no device model of these tests uses.
constexpr uint32_t kTestIrq = 7;

// Carries the signal into the handler and its findings back out, through the handler's single
// integer argument. The two answers start at -1 so that a handler that did not run cannot pass for
// one that read 0.
struct IsrSeen {
  zelt_signal_t *signal;
  int in_isr;
  int masked;
};

TEST(ZeltSignal, InterruptHandlerSetsBitsAndIsSeenAsInterruptContext) {
  EXPECT_EQ(run_in_kernel([] {
              static zelt_signal_t s;
              ASSERT_EQ(zelt_signal_init(&s), 0);
              static IsrSeen seen{&s, -1, -1};
              rtos_isr_install(
                  kTestIrq,
                  [](uintptr_t arg) {
                    auto *v = reinterpret_cast<IsrSeen *>(arg);
                    v->in_isr = zelt_in_isr_context();
                    v->masked = zelt_irq_masked();
                    // Set last, after both answers are stored: the body reads them as soon as this
                    // bit lets it through.
                    zelt_signal_set(v->signal, 0x8);
                  },
                  reinterpret_cast<uintptr_t>(&seen));
              hw_intc_raise(kTestIrq);
              // Works whether the handler has already run or runs during the wait, because a set
              // bit stays in the word until it is cleared. Once this returns, the handler's
              // answers are there to read.
              EXPECT_EQ(zelt_signal_wait(&s, 0x8, ZELT_SIGNAL_CLEAR) & 0x8u, 0x8u);
              EXPECT_EQ(seen.in_isr, 1);
              EXPECT_EQ(seen.masked, 1);
              EXPECT_EQ(zelt_in_isr_context(), 0);
              zelt_signal_destroy(&s);
            }),
            0);
}

TEST(ZeltSignalDeath, WaitInAnInterruptHandlerIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ktest::echo_console();
        run_in_kernel([] {
          static zelt_signal_t s;
          zelt_signal_init(&s);
          rtos_isr_install(
              kTestIrq, [](uintptr_t) { zelt_signal_wait(&s, 1, 1); }, 0);
          hw_intc_raise(kTestIrq);
          // Gives the interrupt time to be taken if raising it did not enter the handler at once.
          zelt_sleep(1);
        });
      },
      testing::ExitedWithCode(ERR_FATAL_EXIT_CODE), "zelt_signal:91");
}

TEST(ZeltSemaphore, InitOnceAndWaitUnderAMutex) {
  EXPECT_EQ(run_in_kernel([] {
              zelt_sem_mutex_t sm{};
              // Init relies on the zeroed object to tell a new semaphore from a created one. A
              // second init is refused rather than resetting a semaphore that may have waiters.
              ASSERT_EQ(zelt_sem_init(&sm.sem), ZELT_EOK);
              EXPECT_EQ(zelt_sem_init(&sm.sem), ZELT_EINVALID);  // already created
              EXPECT_EQ(zelt_sem_init(nullptr), ZELT_EINVALID);
              ASSERT_EQ(zelt_pimutex_init(&sm.mutex), 0);

              // A value the wait is not expected to return, so 99 later means the consumer is
              // still inside it.
              int wait_rc = 99;
              bool owned_after = false;
              std::function<void()> consumer = [&] {
                zelt_pimutex_lock(&sm.mutex);
                // Gives up the mutex while it waits and owns it again on return. The owner field
                // is read straight afterwards, before the unlock, to prove the second half.
                wait_rc = zelt_sem_wait_mutex(&sm.sem, &sm.mutex);
                owned_after = sm.mutex.m.owner == rtos_thread_identify();
                zelt_pimutex_unlock(&sm.mutex);
              };
              spawn("consumer", 50, &consumer);
              // The consumer waits and has given the mutex up.
              EXPECT_EQ(zelt_pimutex_lock_timed(&sm.mutex, 0), ZELT_EOK);
              EXPECT_EQ(zelt_pimutex_unlock(&sm.mutex), 0);
              EXPECT_EQ(wait_rc, 99);

              EXPECT_EQ(zelt_sem_signal_mutex(&sm), ZELT_EOK);
              // The consumer at 50 has already run to its end here, so its results can be read
              // without a sleep.
              EXPECT_EQ(wait_rc, ZELT_EOK);
              EXPECT_TRUE(owned_after);

              EXPECT_EQ(zelt_sem_wait_mutex(nullptr, &sm.mutex), ZELT_EINVALID);
              EXPECT_EQ(zelt_sem_destroy(&sm.sem), ZELT_EOK);
              // Destroy puts the semaphore back to "not created": further calls get an error code,
              // and a new init is accepted, as the one below shows.
              EXPECT_EQ(zelt_sem_destroy(&sm.sem), ZELT_EINVALID);
              EXPECT_EQ(zelt_sem_signal(&sm.sem), ZELT_EINVALID);
              EXPECT_EQ(zelt_sem_wait_mutex(&sm.sem, &sm.mutex), ZELT_EINVALID);
              // Waiting on a mutex the caller does not hold fails without
              // leaving it owned.
              ASSERT_EQ(zelt_sem_init(&sm.sem), ZELT_EOK);
              EXPECT_EQ(zelt_sem_wait_mutex(&sm.sem, &sm.mutex), ZELT_EFATAL);
              EXPECT_EQ(sm.mutex.m.owner, nullptr);
              zelt_sem_destroy(&sm.sem);
              zelt_pimutex_destroy(&sm.mutex);
            }),
            0);
}

// Wake order goes by priority, not by arrival: lo (60) waits first, yet the first signal must wake
// hi (40), recorded as 1, and the release after it wakes lo, recorded as 2.
TEST(ZeltSemaphore, SignalWakesTheMostUrgentWaiter) {
  EXPECT_EQ(run_in_kernel([] {
              zelt_sem_t s{};
              ASSERT_EQ(zelt_sem_init(&s), ZELT_EOK);
              zelt_mutex_t m{};
              zelt_pimutex_init(&m);
              int order[2] = {0, 0};
              int n = 0;
              std::function<void()> lo = [&] {
                zelt_pimutex_lock(&m);
                zelt_sem_wait_mutex(&s, &m);
                // The index is moved on while the mutex is held, so the two waiters cannot write
                // the same slot.
                order[n++] = 2;
                zelt_pimutex_unlock(&m);
              };
              std::function<void()> hi = [&] {
                zelt_pimutex_lock(&m);
                zelt_sem_wait_mutex(&s, &m);
                order[n++] = 1;
                zelt_pimutex_unlock(&m);
              };
              spawn("lo", 60, &lo);  // waits first
              spawn("hi", 40, &hi);
              EXPECT_EQ(zelt_sem_signal(&s), ZELT_EOK);
              EXPECT_EQ(n, 1);
              EXPECT_EQ(order[0], 1);
              EXPECT_EQ(zelt_sem_release(&s), ZELT_EOK);
              EXPECT_EQ(n, 2);
              zelt_sem_destroy(&s);
              zelt_pimutex_destroy(&m);
            }),
            0);
}

// The table has 192,000 counter ticks to a kernel tick, so the half is 96,000. For example 287,999
// is one tick and 95,999 over, which rounds down to 1, while 288,000 is one and a half and rounds
// up to 2.
TEST(ZeltCond, TimedWaitRoundsToKernelTicksHalfUp) {
  struct Case {
    uint32_t timeout;
    uint32_t kernel_ticks;
  } cases[] = {
      {0, 0}, {95999, 0}, {96000, 1}, {192000, 1}, {287999, 1}, {288000, 2}, {192000u * 50, 50},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(run_in_kernel([&] {
                zelt_cond cv{};
                zelt_mutex_t m{};
                // A condition variable is made by the semaphore's init; its wait, signal and
                // destroy calls are its own.
                ASSERT_EQ(zelt_sem_init(&cv), ZELT_EOK);
                zelt_pimutex_init(&m);
                zelt_pimutex_lock(&m);
                const uint32_t t0 = rtos_time_get();
                // Running out is reported as ZELT_EFATAL here, unlike the timed mutex and signal
                // calls, which answer ZELT_ETIMEOUT.
                EXPECT_EQ(zelt_cond_wait_timed(&cv, &m, c.timeout), ZELT_EFATAL) << c.timeout;
                EXPECT_EQ(rtos_time_get() - t0, c.kernel_ticks) << c.timeout;
                // The timed-out caller does not hold the mutex.
                EXPECT_EQ(m.m.owner, nullptr) << c.timeout;
                zelt_cond_destroy(&cv);
                zelt_pimutex_destroy(&m);
              }),
              0);
  }
}

TEST(ZeltCond, SignalWithoutWaiterIsLostAndBroadcastWakesEveryWaiter) {
  EXPECT_EQ(run_in_kernel([] {
              zelt_cond cv{};
              zelt_mutex_t m{};
              ASSERT_EQ(zelt_sem_init(&cv), ZELT_EOK);
              zelt_pimutex_init(&m);
              // Nobody waits: the signal changes nothing, a later wait blocks.
              EXPECT_EQ(zelt_cond_signal(&cv), ZELT_EOK);
              EXPECT_EQ(zelt_cond_broadcast(&cv), ZELT_EOK);
              zelt_pimutex_lock(&m);
              // Proves that the two wakes above were not stored: a kept one would end this wait
              // with ZELT_EOK. The mutex is not held after the timeout, so the waiters below can
              // take it without an unlock by the body.
              EXPECT_EQ(zelt_cond_wait_timed(&cv, &m, 3 * (uint32_t)kOneTick), ZELT_EFATAL);
              int woken = 0;
              std::function<void()> waiter = [&] {
                zelt_pimutex_lock(&m);
                if (zelt_cond_wait(&cv, &m) == ZELT_EOK) woken++;
                zelt_pimutex_unlock(&m);
              };
              spawn("w1", 60, &waiter);
              spawn("w2", 50, &waiter);
              spawn("w3", 70, &waiter);
              // One signal wakes one of the three waiters, making the count 1; the broadcast then
              // wakes the two that are left, making it 3.
              EXPECT_EQ(zelt_cond_signal(&cv), ZELT_EOK);
              zelt_sleep(1);
              EXPECT_EQ(woken, 1);
              EXPECT_EQ(zelt_cond_broadcast(&cv), ZELT_EOK);
              zelt_sleep(1);
              EXPECT_EQ(woken, 3);
              // A wait with no limit is woken by the next signal, and keeps the mutex.
              std::function<void()> late = [&] {
                zelt_pimutex_lock(&m);
                // All ones is the value for no limit. The body's sleep of 100 ticks must therefore
                // leave this thread waiting and the count at 3.
                EXPECT_EQ(zelt_cond_wait_timed_ext(&cv, &m, 0xFFFFFFFFu), ZELT_EOK);
                EXPECT_EQ(m.m.owner, rtos_thread_identify());
                woken++;
                zelt_pimutex_unlock(&m);
              };
              spawn("late", 60, &late);
              zelt_sleep(100);
              EXPECT_EQ(woken, 3);
              EXPECT_EQ(zelt_cond_signal(&cv), ZELT_EOK);
              zelt_sleep(1);
              EXPECT_EQ(woken, 4);
              // Destroyed (or never made): every operation answers -4.
              EXPECT_EQ(zelt_cond_destroy(&cv), ZELT_EOK);
              // Held so that the two waits below are refused because of the destroyed condition
              // variable, not because the caller lacks the mutex.
              zelt_pimutex_lock(&m);
              for (int rc : {zelt_cond_destroy(&cv), zelt_cond_signal(&cv), zelt_cond_broadcast(&cv),
                             zelt_cond_wait(&cv, &m), zelt_cond_wait_timed(&cv, &m, 1), zelt_cond_signal(nullptr)})
                EXPECT_EQ(rc, ZELT_EINVALID);
              zelt_pimutex_unlock(&m);
              zelt_pimutex_destroy(&m);
            }),
            0);
}

TEST(Osal, WrappersForwardAndTolerateNull) {
  EXPECT_EQ(run_in_kernel([] {
              zelt_mutex_t m{};
              zelt_pimutex_init(&m);
              EXPECT_EQ(osal_lock_mutex(&m), 0);
              EXPECT_EQ(m.m.owner, rtos_thread_identify());
              EXPECT_EQ(osal_unlock_mutex(&m), 0);
              EXPECT_EQ(m.m.owner, nullptr);
              // Null counts as nothing to lock and succeeds, where the kernel call underneath
              // would be fatal.
              EXPECT_EQ(osal_lock_mutex(nullptr), 0);
              EXPECT_EQ(osal_unlock_mutex(nullptr), 0);
              EXPECT_NE(osal_unlock_mutex(&m), 0);  // not owned: the kernel's status
              zelt_pimutex_destroy(&m);
            }),
            0);
}

}  // namespace
