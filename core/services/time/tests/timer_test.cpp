// Timer service in virtual time: expiry order, signals and callbacks,
// re-arm, stop and query, groups, deferral for sleep, periodic phase.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "err.h"
#include "rcevt.h"
#include "rcinit.h"
#include "time_harness.h"
#include "timer.h"
#include "timer_internal.h"

namespace {

// Each case stands for a fresh boot.
using TimerDeath = ktest::BootTest;
using TimerLatency = ktest::BootTest;

using ttest::kTicksPerMs;

struct Fired {
  int id;
  uint64_t at;
};
std::vector<Fired> g_fired;

void record(timer_cb_data_type id) { g_fired.push_back({(int)id, timetick_get()}); }

// Each case stands for a fresh boot, with nothing fired yet.
class Timer : public ktest::BootTest {
 protected:
  void SetUp() override {
    BootTest::SetUp();
    g_fired.clear();
  }
};

std::vector<int> ids() {
  std::vector<int> v;
  for (const Fired &f : g_fired) v.push_back(f.id);
  return v;
}

TEST_F(Timer, CallbacksFireInDeadlineOrderAndSameExpiryInArmingOrder) {
  ASSERT_EQ(0, ttest::run([] {
    static timer_type t[4];
    const uint32_t ms[4] = {30, 10, 20, 20};
    // Armed back to back: virtual time does not move while this thread runs,
    // so timers 2 and 3 share one expiry.
    const uint64_t t0 = timetick_get();
    for (int i = 0; i < 4; i++) {
      ASSERT_EQ(TE_SUCCESS, timer_def_osal(&t[i], nullptr, TIMER_FUNC1_CB_TYPE,
                                           reinterpret_cast<void *>(record), (uintptr_t)i));
      ASSERT_EQ(TE_SUCCESS, timer_set_64(&t[i], ms[i], 0, TIME_UNIT_MSEC));
    }
    ttest::sleep_ms(50);
    ASSERT_EQ(ids(), (std::vector<int>{1, 2, 3, 0}));
    for (const Fired &f : g_fired) {
      const uint64_t due = t0 + ms[f.id] * kTicksPerMs;
      EXPECT_GE(f.at + 1920, due) << f.id;        // never more than 100 µs early
      EXPECT_LE(f.at, due + kTicksPerMs) << f.id;  // and promptly
      EXPECT_EQ(t[f.id].state, TIMER_STATE_EXPIRED);
      EXPECT_EQ(t[f.id].handle, TIMER_NO_HANDLE);
    }
  }));
}

TEST_F(Timer, SignalTimerSetsBitsFromTheTimerTaskWhileTheSlaveIsBusy) {
  ASSERT_EQ(0, ttest::run([] {
    static zelt_signal_t sig, release;
    zelt_signal_init(&sig);
    zelt_signal_init(&release);
    static timer_type busy, sigt;
    static uint64_t woke = 0;
    // A callback that holds the slave task until the body lets it go.
    timer_def_osal(&busy, nullptr, TIMER_FUNC1_CB_TYPE,
                   reinterpret_cast<void *>(+[](timer_cb_data_type) {
                     zelt_signal_wait(&release, 1, ZELT_SIGNAL_ANY);
                   }),
                   0);
    timer_def_osal(&sigt, nullptr, TIMER_NATIVE_OS_SIGNAL_TYPE, &sig, 0x10);
    zelt_signal_set(&sig, 0x10);  // stale bit: arming clears it
    const uint64_t t0 = timetick_get();
    timer_set_64(&busy, 5, 0, TIME_UNIT_MSEC);
    timer_set_64(&sigt, 10, 0, TIME_UNIT_MSEC);
    EXPECT_EQ(zelt_signal_get(&sig) & 0x10, 0u);
    static std::function<void()> waiter = [] {
      zelt_signal_wait(&sig, 0x10, ZELT_SIGNAL_ANY);
      woke = timetick_get();
    };
    ttest::spawn("waiter", 50, &waiter);
    ttest::sleep_ms(100);
    ASSERT_NE(woke, 0u);
    EXPECT_GE(woke + 1920, t0 + 10 * kTicksPerMs);
    EXPECT_LE(woke, t0 + 11 * kTicksPerMs);
    zelt_signal_set(&release, 1);
  }));
}

TEST_F(Timer, RearmStopAndQuery) {
  ASSERT_EQ(0, ttest::run([] {
    static timer_type t;
    ASSERT_EQ(TE_SUCCESS, timer_def_osal(&t, nullptr, TIMER_FUNC1_CB_TYPE,
                                         reinterpret_cast<void *>(record), 7));
    EXPECT_EQ(t.state, TIMER_STATE_DEFINED);
    EXPECT_EQ(timer_get_64(&t, TIME_UNIT_MSEC), 0u);  // not armed

    timer_set_64(&t, 100, 0, TIME_UNIT_MSEC);
    const uint32_t h1 = t.handle;
    EXPECT_EQ(timer_get_64(&t, TIME_UNIT_MSEC), 100u);
    timer_set_64(&t, 40, 0, TIME_UNIT_MSEC);  // re-arm replaces the expiry
    EXPECT_NE(t.handle, h1);
    EXPECT_EQ(timer_get_64(&t, TIME_UNIT_TICK), 40 * kTicksPerMs);
    ttest::sleep_ms(30);
    EXPECT_EQ(timer_get_64(&t, TIME_UNIT_MSEC), 10u);
    EXPECT_EQ(timer_get_64(&t, TIME_UNIT_SEC), 1u);  // less than one unit left reports 1

    uint64_t rem = 12345;
    EXPECT_EQ(TE_SUCCESS, timer_stop(&t, TIME_UNIT_SEC, &rem));
    EXPECT_EQ(rem, 1u);
    EXPECT_EQ(t.state, TIMER_STATE_CLEARED);
    rem = 12345;
    EXPECT_EQ(TE_TIMER_NOT_ACTIVE, timer_stop(&t, TIME_UNIT_MSEC, &rem));
    EXPECT_EQ(rem, 12345u);  // untouched by the second stop
    ttest::sleep_ms(50);
    EXPECT_TRUE(g_fired.empty());

    // 32-bit forms: unit 0 counts sleep-clock ticks of 586 counter ticks.
    timer_set(&t, 1, 0, TIME_UNIT_TICK);
    EXPECT_EQ(timer_get_64(&t, TIME_UNIT_TICK), 586u);
    EXPECT_EQ(timer_get(&t, TIME_UNIT_TICK), 1u);
    timer_set(&t, 5, 0, TIME_UNIT_MSEC);
    EXPECT_EQ(timer_clr(&t, TIME_UNIT_MSEC), 5u);

    // Undefine clears the record; a null timer is refused.
    timer_set_64(&t, 5, 0, TIME_UNIT_MSEC);
    EXPECT_EQ(TE_SUCCESS, timer_undef(&t));
    EXPECT_EQ(t.state, TIMER_STATE_UNDEFINED);
    EXPECT_EQ(t.group, nullptr);
    EXPECT_EQ(TE_INVALID_PARAMETERS, timer_undef(nullptr));
    ttest::sleep_ms(20);
    EXPECT_TRUE(g_fired.empty());
  }));
}

TEST_F(Timer, DefinitionRefusesBadArguments) {
  ASSERT_EQ(0, ttest::run([] {
    static timer_type t;
    static zelt_signal_t sig;
    EXPECT_EQ(TE_INVALID_PARAMETERS, timer_def_osal(nullptr, nullptr, 1, &sig, 1));
    for (uint32_t bad : {3u, 5u, 64u, 0x81u})
      EXPECT_EQ(TE_INVALID_PARAMETERS, timer_def_osal(&t, nullptr, bad, &sig, 1)) << bad;
    EXPECT_EQ(TE_INVALID_PARAMETERS, timer_def_osal(&t, nullptr, TIMER_NATIVE_OS_SIGNAL_TYPE,
                                                    nullptr, 1));
    EXPECT_EQ(t.state, 0u);  // nothing touched
    for (uint32_t ok : {0u, 1u, 2u, 4u, 8u, 16u, 32u})
      EXPECT_EQ(TE_SUCCESS, timer_def_osal(&t, nullptr, ok, &sig, 0)) << ok;
  }));
}

TEST_F(Timer, UndefinedTimerIsArmedSilentlyWithAMessage) {
  ASSERT_EQ(0, ttest::run([] {
    hw_console_clear();
    static timer_type t;  // never defined
    t.notify_type = TIMER_FUNC1_CB_TYPE;
    t.func1 = record;
    timer_set_64(&t, 5, 0, TIME_UNIT_MSEC);
    EXPECT_NE(ttest::console().find("[timer_set] : timer_def was not called for timer"),
              std::string::npos);
    ttest::sleep_ms(10);
    EXPECT_TRUE(g_fired.empty());
    EXPECT_EQ(t.handle, TIMER_NO_HANDLE);
  }));
}

TEST_F(Timer, GroupDisableHoldsTimersAndEnableExpiresTheDueOnesFirst) {
  ASSERT_EQ(0, ttest::run([] {
    static timer_group_type g;
    static timer_type a, b, later, other, after;
    timer_def_osal(&a, &g, TIMER_FUNC1_CB_TYPE, reinterpret_cast<void *>(record), 1);
    timer_def_osal(&b, &g, TIMER_FUNC1_CB_TYPE, reinterpret_cast<void *>(record), 2);
    timer_def_osal(&later, &g, TIMER_FUNC1_CB_TYPE, reinterpret_cast<void *>(record), 3);
    timer_def_osal(&other, nullptr, TIMER_FUNC1_CB_TYPE, reinterpret_cast<void *>(record), 4);
    timer_def_osal(&after, nullptr, TIMER_FUNC1_CB_TYPE, reinterpret_cast<void *>(record), 5);
    const uint64_t t0 = timetick_get();
    timer_set_64(&b, 20, 0, TIME_UNIT_MSEC);
    timer_set_64(&a, 10, 0, TIME_UNIT_MSEC);
    timer_set_64(&later, 100, 0, TIME_UNIT_MSEC);
    timer_set_64(&other, 15, 0, TIME_UNIT_MSEC);
    timer_group_disable(&g);
    timer_group_disable(&g);  // a second disable changes nothing
    EXPECT_EQ(timer_get_64(&a, TIME_UNIT_MSEC), 10u);  // held, still reported
    ttest::sleep_ms(30);
    ASSERT_EQ(ids(), (std::vector<int>{4}));
    // Armed while disabled: goes into the group's own list.
    timer_set_64(&a, 5, 0, TIME_UNIT_MSEC);  // due at 35 ms, before "after"
    timer_set_64(&after, 1, 0, TIME_UNIT_MSEC);
    ttest::sleep_ms(10);  // now 40 ms: "after" fired, a is due but held
    ASSERT_EQ(ids(), (std::vector<int>{4, 5}));
    timer_group_enable(&g);
    ttest::sleep_ms(1);
    // The timers that came due while disabled, in their group order.
    ASSERT_EQ(ids(), (std::vector<int>{4, 5, 2, 1}));
    ttest::sleep_ms(80);
    ASSERT_EQ(ids(), (std::vector<int>{4, 5, 2, 1, 3}));
    EXPECT_GE(g_fired.back().at + 1920, t0 + 100 * kTicksPerMs);
    EXPECT_LE(g_fired.back().at, t0 + 101 * kTicksPerMs);
  }));
}

TEST_F(Timer, PeriodicTimerKeepsItsPhaseWhenThePassIsLate) {
  ASSERT_EQ(0, ttest::run([] {
    hw_console_clear();
    busywait_init();
    static timer_type p;
    static std::vector<uint32_t> elapsed;
    timer_def_osal(&p, nullptr, TIMER_FUNC2_CB_TYPE,
                   reinterpret_cast<void *>(+[](uint32_t ms, timer_cb_data_type) {
                     elapsed.push_back(ms);
                   }),
                   0);
    const uint64_t t0 = timetick_get();
    timer_set_64(&p, 10, 10, TIME_UNIT_MSEC);
    time_sleep_ms(15);  // first expiry at 10 ms
    ASSERT_EQ(elapsed.size(), 1u);
    EXPECT_EQ(elapsed[0], 10u);
    EXPECT_EQ(timer_get_expiry(&p), t0 + 20 * kTicksPerMs);
    // A thread more urgent than the timer task holds the CPU for 35 ms
    // across the expiry at 20 ms.
    static std::function<void()> hog = [] { busywait_us(35000); };
    ttest::spawn("hog", 5, &hog);
    // The late pass (at 50 ms) expires once; next expiry 60 ms, in phase.
    ASSERT_EQ(elapsed.size(), 2u);
    EXPECT_EQ(elapsed[1], 40u);  // since the re-arm at the first expiry
    EXPECT_EQ(timer_get_expiry(&p), t0 + 60 * kTicksPerMs);
    EXPECT_NE(ttest::console().find("late interrupt"), std::string::npos);
    EXPECT_EQ(timer_clr_64(&p, TIME_UNIT_MSEC), 10u);
  }));
}

TEST_F(Timer, CallbackRearmingForZeroIsNotifiedPromptly) {
  ASSERT_EQ(0, ttest::run([] {
    static timer_type t;
    static int count = 0;
    timer_def_osal(&t, nullptr, TIMER_FUNC1_CB_TYPE,
                   reinterpret_cast<void *>(+[](timer_cb_data_type) {
                     if (++count < 5) timer_set_64(&t, 0, 0, TIME_UNIT_TICK);
                   }),
                   0);
    const uint64_t t0 = timetick_get();
    timer_set_64(&t, 0, 0, TIME_UNIT_TICK);
    ttest::sleep_ms(10);
    EXPECT_EQ(count, 5);
    (void)t0;
  }));
}

TEST_F(Timer, DeferralMovesTheCompareToTheFirstNonDeferrableExpiry) {
  ASSERT_EQ(0, ttest::run([] {
    static timer_type d1, d2, nd;
    timer_group_set_deferrable(&timer_default_group, 1);
    timer_group_set_deferrable(&timer_default_group, 0);   // refused
    timer_group_set_deferrable(&timer_non_defer_group, 1); // refused
    EXPECT_EQ(timer_default_group.deferrable, 1);
    EXPECT_EQ(timer_non_defer_group.deferrable, 0);
    timer_def_osal(&d1, nullptr, TIMER_FUNC1_CB_TYPE, reinterpret_cast<void *>(record), 1);
    timer_def_osal(&d2, nullptr, TIMER_FUNC1_CB_TYPE, reinterpret_cast<void *>(record), 2);
    timer_def_osal(&nd, &timer_non_defer_group, TIMER_FUNC1_CB_TYPE,
                   reinterpret_cast<void *>(record), 3);
    timer_set_64(&d1, 10, 0, TIME_UNIT_MSEC);
    // Only deferrable timers armed: the distance to the "never" value.
    uint64_t now = timetick_get();
    EXPECT_EQ(timer_defer_match(), TIMER_MAX_EXPIRY - now);
    timer_undefer_match();

    timer_set_64(&nd, 50, 0, TIME_UNIT_MSEC);
    now = timetick_get();
    EXPECT_EQ(timer_defer_match_sclk(), (uint32_t)(50 * kTicksPerMs / 586));
    const uint32_t writes = hw_timer_frame_compare_writes(Timetick_FrameBase());
    // While deferred, an earlier deferrable timer does not move the register.
    timer_set_64(&d2, 1, 0, TIME_UNIT_MSEC);
    EXPECT_EQ(hw_timer_frame_compare_writes(Timetick_FrameBase()), writes);
    timer_undefer_match();
    EXPECT_GT(hw_timer_frame_compare_writes(Timetick_FrameBase()), writes);
    ttest::sleep_ms(60);
    EXPECT_EQ(ids(), (std::vector<int>{2, 1, 3}));
    (void)now;
  }));
}

TEST_F(Timer, TimerSleepBlocksForTheTime) {
  ASSERT_EQ(0, ttest::run([] {
    const uint64_t t0 = timetick_get();
    time_sleep_ms(25);
    const uint64_t t1 = timetick_get();
    EXPECT_GE(t1 + 1920, t0 + 25 * kTicksPerMs);
    EXPECT_LT(t1, t0 + 26 * kTicksPerMs);
    timer_sleep(2, TIME_UNIT_SEC, 0);
    EXPECT_GE(timetick_get() + 1920, t1 + 2 * hw::kCounterHz);
  }));
}

// A thread ended by another takes its wait arming with it: the pool is
// back to where it was at once and the expiry never comes, while a timer
// the thread armed plainly stays armed and fires. 70 rounds: more than the
// pool has records.
TEST_F(Timer, AWaitArmingEndsWithItsThread) {
  ASSERT_EQ(0, ttest::run([] {
    static timer_type kept, wait[70];
    static zelt_signal_t never;
    static int round;
    zelt_signal_init(&never);
    timer_def_osal(&kept, nullptr, TIMER_FUNC1_CB_TYPE, reinterpret_cast<void *>(record), 100);
    const uint32_t before = timer_records_in_use();
    static std::function<void()> waiter = [] {
      if (round == 0) timer_set_64(&kept, 1, 0, TIME_UNIT_SEC);
      timer_def_osal(&wait[round], nullptr, TIMER_FUNC1_CB_TYPE, reinterpret_cast<void *>(record), round);
      timer_set_wait_64(&wait[round], 500, TIME_UNIT_MSEC);
      zelt_signal_wait(&never, 1, ZELT_SIGNAL_ANY);
    };
    for (round = 0; round < 70; round++) {
      zelt_thread_t t = ktest::spawn("waiter", 50, &waiter);
      ttest::sleep_ms(2);
      ASSERT_EQ(timer_records_in_use(), before + 2) << round;
      ASSERT_EQ(zelt_thread_stop(t), 0);
      zelt_thread_reap_exited();
      ASSERT_EQ(timer_records_in_use(), before + 1) << round;
    }
    ttest::sleep_ms(1500);
    EXPECT_EQ(ids(), std::vector<int>{100});
    EXPECT_EQ(timer_records_in_use(), before);
    // A wait arming of a thread that lives on expires as any other.
    timer_set_wait_64(&wait[0], 5, TIME_UNIT_MSEC);
    ttest::sleep_ms(10);
    EXPECT_EQ(ids(), (std::vector<int>{100, 0}));
  }));
}

// The kernel's event-flag objects, counted through a probe linked in
// among them.
size_t kernel_signal_objects() {
  zelt_signal_t probe;
  EXPECT_EQ(zelt_signal_init(&probe), 0);
  size_t n = 0;
  for (const rtos_event_flags *g = probe.g.created_next; g != &probe.g; g = g->created_next) ++n;
  EXPECT_EQ(zelt_signal_destroy(&probe), 0);
  return n;
}

// A thread ended inside timer_sleep leaves no object of that sleep among
// the kernel's: its signal lay on the thread's stack, which is gone once
// the thread is, and every object created or deleted afterwards would
// link through it. 70 rounds: more than there are engine records.
TEST_F(Timer, AThreadEndedInItsSleepLeavesNoObjectAmongTheKernels) {
  ASSERT_EQ(0, ttest::run([] {
    static std::function<void()> sleeper = [] { time_sleep_ms(60000); };
    const uint32_t records = timer_records_in_use();
    const size_t objects = kernel_signal_objects();
    for (int round = 0; round < 70; round++) {
      zelt_thread_t t = ktest::spawn("sleeper", 50, &sleeper);
      ttest::sleep_ms(2);
      ASSERT_EQ(kernel_signal_objects(), objects + 1) << round;
      ASSERT_EQ(zelt_thread_stop(t), 0);
      zelt_thread_reap_exited();
      ASSERT_EQ(timer_records_in_use(), records) << round;
      ASSERT_EQ(kernel_signal_objects(), objects) << round;
    }
    // A sleep after all that still lasts its time.
    const uint64_t t0 = timetick_get();
    time_sleep_ms(25);
    EXPECT_GE(timetick_get() + 1920, t0 + 25 * kTicksPerMs);
  }));
}

TEST_F(Timer, ManyTimersAcrossBinsExpireSorted) {
  ASSERT_EQ(0, ttest::run([] {
    // 60 timers spread over several 250 ms bins, armed in a shuffled order.
    static timer_type t[60];
    for (int i = 0; i < 60; i++) {
      const int k = (i * 37) % 60;
      timer_def_osal(&t[k], nullptr, TIMER_FUNC1_CB_TYPE, reinterpret_cast<void *>(record),
                     (uintptr_t)k);
      timer_set_64(&t[k], 5 + (uint64_t)k * 23, 0, TIME_UNIT_MSEC);
    }
    timer_clr(&t[30], TIME_UNIT_MSEC);
    ttest::sleep_ms(1500);
    std::vector<int> want;
    for (int k = 0; k < 60; k++)
      if (k != 30) want.push_back(k);
    EXPECT_EQ(ids(), want);
  }));
}

// The start-up sequencer's termination on this service's timers: a task of
// group 7 that never acknowledges holds the termination exactly for the
// group's limit; with no group limit the bailout ends it.
TEST_F(Timer, TheTerminationsLimitsRunOnTheService) {
  ASSERT_EQ(0, ttest::run([] {
    static zelt_signal_t never;
    zelt_signal_init(&never);
    static std::function<void()> silent = [] {
      rcevt_sigex_zelt sx{&never, 1};
      rcevt_register_sigex_name("rci:term:7", RCEVT_SIGEX_TYPE_SIGZELT, &sx);
      zelt_signal_wait(&never, 1u << 30, ZELT_SIGNAL_ANY);
    };
    ttest::spawn("silent", 60, &silent);
    // The service's operations, counted: the termination must take them.
    static uint32_t defined, armed;
    static const rcinit_term_timer_ops counted = {
        [](void *t, zelt_signal_t *sig, uint32_t mask) {
          const int rc = timer_rcinit_term_ops()->define(t, sig, mask);
          defined += rc == 0;
          return rc;
        },
        [](void *t, uint32_t ms) {
          armed++;
          timer_rcinit_term_ops()->arm_ms(t, ms);
        },
        [](void *t) { return timer_rcinit_term_ops()->stop_ms(t); },
        [](void *t) { timer_rcinit_term_ops()->undefine(t); },
    };
    rcinit_term_timers_set(&counted);
    for (uint32_t g = 0; g < 7; g++) rcinit_term_timeout_group_set(g, 0);  // only group 7 is timed
    struct Case {
      uint32_t bailout_ms, group7_ms, waited_ms;
      const char *message;
    } cases[] = {
        {0, 30, 30, "group timer expire missing handshake group 7"},
        {40, 0, 40, "bailout timer expire group 7"},
    };
    for (const Case &c : cases) {
      rcinit_term_timeout_set(c.bailout_ms);
      rcinit_term_timeout_group_set(7, c.group7_ms);
      const uint64_t t0 = timetick_get();
      rcinit_term();
      const uint64_t waited = timetick_get() - t0;
      EXPECT_GE(waited + 1920, c.waited_ms * kTicksPerMs) << c.message;
      EXPECT_LE(waited, (c.waited_ms + 1) * kTicksPerMs) << c.message;
      EXPECT_NE(ttest::console().find(c.message), std::string::npos) << c.message;
    }
    EXPECT_EQ(defined, 4u);  // both timers, at each termination
    EXPECT_EQ(armed, 2u);    // the one limit of each case
    rcinit_term_timers_set(nullptr);
  }));
}

TEST_F(TimerDeath, ArmingAnUnsupportedKindIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(ttest::run([] {
                ktest::echo_console();
                static timer_type t;
                static zelt_signal_t sig;
                zelt_signal_init(&sig);
                timer_def_osal(&t, nullptr, TIMER_NATIVE_OS_SIGNAL2_TYPE, &sig, 1);
                timer_set_64(&t, 1, 0, TIME_UNIT_MSEC);
              }),
              ::testing::ExitedWithCode(ERR_FATAL_EXIT_CODE), "ERR_FATAL timer:650 ");
}

}  // namespace

namespace {

// The latency check's verdict: an interrupt taken before the compare's
// programming belongs to an earlier compare value and is not reported as
// late by the wrapped difference.
TEST_F(TimerLatency, VerdictsAroundTheProgramming) {
  using timer_svc::Latency;
  constexpr uint64_t kLate = 192000;
  struct Case {
    const char *what;
    uint64_t isr, set, compare;
    Latency want;
  } const kCases[] = {
      {"on time", 1000, 500, 1000, Latency::kOnTime},
      {"just inside the allowance", 1000 + kLate, 500, 1000, Latency::kOnTime},
      {"late", 1001 + kLate, 500, 1000, Latency::kLate},
      {"early", 900, 500, 1000, Latency::kEarly},
      {"before the programming", 400, 500, 1000, Latency::kOnTime},
      {"before the programming, compare long past", 400, 500, 450, Latency::kOnTime},
  };
  for (const Case &k : kCases) EXPECT_EQ(timer_svc::latency_verdict(k.isr, k.set, k.compare, kLate), k.want) << k.what;
}

}  // namespace
