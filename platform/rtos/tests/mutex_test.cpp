// Mutexes: ownership, recursion, hand-over order and priority inheritance.
#include "rtos_harness.h"

namespace {

using rtos_test::Log;
using rtos_test::Thread;

TEST(Mutex, RecursiveOwnershipAndNonOwnerPut) {
  rtos_mutex m;
  Thread other;
  rtos_status other_put = 0, other_get = 0;
  rtos_test::run([&] {
    ASSERT_EQ(rtos_mutex_create(&m, "m", RTOS_NO_INHERIT), RTOS_SUCCESS);
    EXPECT_EQ(rtos_mutex_create(&m, "m", RTOS_NO_INHERIT), RTOS_MUTEX_ERROR);
    EXPECT_EQ(rtos_mutex_get(&m, RTOS_NO_WAIT), RTOS_SUCCESS);
    EXPECT_EQ(rtos_mutex_get(&m, RTOS_WAIT_FOREVER), RTOS_SUCCESS);
    EXPECT_EQ(m.ownership_count, 2u);
    EXPECT_EQ(m.owner, rtos_thread_identify());
    other.start("other", 5, [&] {
      other_put = rtos_mutex_put(&m);
      other_get = rtos_mutex_get(&m, RTOS_NO_WAIT);
    });
    EXPECT_EQ(other_put, RTOS_NOT_OWNED);
    EXPECT_EQ(other_get, RTOS_NOT_AVAILABLE);
    EXPECT_EQ(rtos_mutex_put(&m), RTOS_SUCCESS);
    EXPECT_EQ(m.ownership_count, 1u);
    EXPECT_EQ(rtos_mutex_put(&m), RTOS_SUCCESS);
    EXPECT_EQ(m.owner, nullptr);
    EXPECT_EQ(rtos_mutex_put(&m), RTOS_NOT_OWNED);
    EXPECT_EQ(rtos_mutex_delete(&m), RTOS_SUCCESS);
    EXPECT_EQ(rtos_mutex_get(&m, RTOS_NO_WAIT), RTOS_MUTEX_ERROR);
  });
}

TEST(Mutex, TimedGetTimesOutAndDeleteWakesWaiters) {
  rtos_mutex m;
  rtos_semaphore never;
  Thread owner, waiter, quitter;
  rtos_status timed = 0, deleted = 0;
  rtos_test::run([&] {
    rtos_mutex_create(&m, "m", RTOS_INHERIT);
    rtos_semaphore_create(&never, "never", 0);
    owner.start("owner", 20, [&] {
      rtos_mutex_get(&m, RTOS_WAIT_FOREVER);
      rtos_semaphore_get(&never, RTOS_WAIT_FOREVER);
    });
    rtos_thread_sleep(1);
    uint32_t t0 = rtos_time_get();
    timed = rtos_mutex_get(&m, 7);
    EXPECT_EQ(rtos_time_get() - t0, 7u);
    waiter.start("waiter", 5, [&] { deleted = rtos_mutex_get(&m, RTOS_WAIT_FOREVER); });
    rtos_mutex_delete(&m);
    // A thread that ends while owning a mutex lets go of it.
    rtos_mutex_create(&m, "m2", RTOS_INHERIT);
    quitter.start("quitter", 5, [&] { rtos_mutex_get(&m, RTOS_WAIT_FOREVER); });
    EXPECT_EQ(quitter.t.state, (uint32_t)RTOS_COMPLETED);
    EXPECT_EQ(m.owner, nullptr);
    EXPECT_EQ(rtos_mutex_get(&m, RTOS_NO_WAIT), RTOS_SUCCESS);
  });
  EXPECT_EQ(timed, RTOS_NOT_AVAILABLE);
  EXPECT_EQ(deleted, RTOS_DELETED);
}

// low takes the mutex; urgent blocks on it; mid becomes ready in between.
// With inheritance low runs at urgent's priority ahead of mid and drops back
// when it releases the mutex.
TEST(Mutex, OwnerInheritsWaiterPriorityUntilPut) {
  for (uint32_t inherit : {RTOS_INHERIT, RTOS_NO_INHERIT}) {
    SCOPED_TRACE(inherit);
    Log log;
    rtos_mutex m;
    rtos_semaphore held;
    Thread low, mid, urgent;
    uint32_t low_prio_while_held = 0, low_prio_after = 0;
    rtos_test::run([&] {
      rtos_mutex_create(&m, "m", inherit);
      rtos_semaphore_create(&held, "held", 0);
      low.start("low", 30, [&] {
        rtos_mutex_get(&m, RTOS_WAIT_FOREVER);
        rtos_semaphore_put(&held);  // main (more urgent) goes on
        log.add("low-work");
        low_prio_while_held = low.t.priority;
        rtos_mutex_put(&m);
        low_prio_after = low.t.priority;
        log.add("low-after");
      });
      rtos_semaphore_get(&held, RTOS_WAIT_FOREVER);
      urgent.start("urgent", 5, [&] {
        rtos_mutex_get(&m, RTOS_WAIT_FOREVER);
        log.add("urgent");
        rtos_mutex_put(&m);
      });
      mid.start("mid", 15, [&] { log.add("mid"); });
      rtos_thread_sleep(1);  // let them run
    }, 2);
    if (inherit == RTOS_INHERIT) {
      EXPECT_EQ(log.str(), "low-work urgent mid low-after");
      EXPECT_EQ(low_prio_while_held, 5u);
    } else {
      EXPECT_EQ(log.str(), "mid low-work urgent low-after");
      EXPECT_EQ(low_prio_while_held, 30u);
    }
    EXPECT_EQ(low_prio_after, 30u);
    EXPECT_EQ(low.t.user_priority, 30u);
  }
}

// l1 owns m1; l2 owns m2 and waits for m1; urgent waits for m2: both owners
// along the chain are raised, and each drops back when it lets go.
TEST(Mutex, InheritanceFollowsChainsAndWaitersLeaving) {
  rtos_mutex m1, m2;
  rtos_semaphore step;
  Thread l1, l2, urgent;
  rtos_test::run([&] {
    rtos_mutex_create(&m1, "m1", RTOS_INHERIT);
    rtos_mutex_create(&m2, "m2", RTOS_INHERIT);
    rtos_semaphore_create(&step, "step", 0);
    l1.start("l1", 40, [&] {
      rtos_mutex_get(&m1, RTOS_WAIT_FOREVER);
      rtos_semaphore_get(&step, RTOS_WAIT_FOREVER);
      rtos_mutex_put(&m1);
    });
    rtos_thread_sleep(1);
    l2.start("l2", 30, [&] {
      rtos_mutex_get(&m2, RTOS_WAIT_FOREVER);
      rtos_mutex_get(&m1, RTOS_WAIT_FOREVER);
      rtos_mutex_put(&m1);
      rtos_mutex_put(&m2);
    });
    rtos_thread_sleep(1);
    EXPECT_EQ(l1.t.priority, 30u);
    rtos_status urgent_got = 0;
    urgent.start("urgent", 5, [&] { urgent_got = rtos_mutex_get(&m2, 10); });
    rtos_thread_sleep(1);
    EXPECT_EQ(l2.t.priority, 5u);
    EXPECT_EQ(l1.t.priority, 5u);
    // The urgent waiter times out: the lent priority is taken back.
    rtos_thread_sleep(10);
    EXPECT_EQ(urgent_got, RTOS_NOT_AVAILABLE);
    EXPECT_EQ(l2.t.priority, 30u);
    EXPECT_EQ(l1.t.priority, 30u);
    rtos_semaphore_put(&step);
    rtos_thread_sleep(1);
    EXPECT_EQ(l1.t.priority, 40u);
    EXPECT_EQ(l1.t.state, (uint32_t)RTOS_COMPLETED);
    EXPECT_EQ(l2.t.state, (uint32_t)RTOS_COMPLETED);
    EXPECT_EQ(m1.owner, nullptr);
    EXPECT_EQ(m2.owner, nullptr);
  }, 1);
}

TEST(Mutex, WaitersServedByPriorityWithInheritFifoWithout) {
  for (uint32_t inherit : {RTOS_INHERIT, RTOS_NO_INHERIT}) {
    SCOPED_TRACE(inherit);
    Log log;
    rtos_mutex m;
    Thread w[3];
    const char *names[3] = {"w30", "w20", "w25"};
    const uint32_t prios[3] = {30, 20, 25};
    rtos_test::run([&] {
      rtos_mutex_create(&m, "m", inherit);
      rtos_mutex_get(&m, RTOS_WAIT_FOREVER);
      for (int i = 0; i < 3; i++) {
        const char *n = names[i];
        w[i].start(n, prios[i], [&, n] {
          rtos_mutex_get(&m, RTOS_WAIT_FOREVER);
          log.add(n);
          rtos_mutex_put(&m);
        });
        rtos_thread_sleep(1);  // each one blocks in turn
      }
      rtos_mutex_put(&m);
      rtos_thread_sleep(1);
    }, 2);
    EXPECT_EQ(log.str(), inherit == RTOS_INHERIT ? "w20 w25 w30" : "w30 w20 w25");
  }
}

// While the kernel initialises nothing can wait, so the init context may
// take and give back a free mutex; a host thread outside the kernel may not.
TEST(Mutex, UsableWhileInitialisingNotOutsideTheKernel) {
  rtos_mutex m;
  rtos_config cfg{1, 0};
  static rtos_mutex *mp;
  static rtos_status got, again, put, put_again;
  static uint32_t count;
  static bool owned, released;
  mp = &m;
  rtos_kernel_run(&cfg, [](void *) {
    rtos_mutex_create(mp, "m", RTOS_INHERIT);
    got = rtos_mutex_get(mp, RTOS_WAIT_FOREVER);
    again = rtos_mutex_get(mp, RTOS_NO_WAIT);
    count = mp->ownership_count;
    owned = mp->owner != nullptr;
    put = rtos_mutex_put(mp);
    put_again = rtos_mutex_put(mp);
    released = mp->owner == nullptr;
    rtos_kernel_stop(0);
  }, nullptr);
  EXPECT_EQ(got, RTOS_SUCCESS);
  EXPECT_EQ(again, RTOS_SUCCESS);
  EXPECT_EQ(count, 2u);
  EXPECT_TRUE(owned);
  EXPECT_EQ(put, RTOS_SUCCESS);
  EXPECT_EQ(put_again, RTOS_SUCCESS);
  EXPECT_TRUE(released);
  EXPECT_EQ(rtos_mutex_get(&m, RTOS_NO_WAIT), RTOS_CALLER_ERROR);
}

// Objects in static storage outlive a run; the next run (the next boot)
// finds them free and empty, not held or waited on by the last run's
// threads, which stay parked for good.
rtos_mutex g_held;
rtos_event_flags g_flags;
rtos_queue g_queue;
uint32_t g_queue_words[4];

TEST(Mutex, StaticObjectsAreLeftFreeAndEmptyForTheNextRun) {
  static Thread waiter;
  rtos_test::run([] {
    ASSERT_EQ(rtos_mutex_create(&g_held, "held", RTOS_INHERIT), RTOS_SUCCESS);
    ASSERT_EQ(rtos_event_flags_create(&g_flags, "flags"), RTOS_SUCCESS);
    ASSERT_EQ(rtos_queue_create(&g_queue, "queue", 1, g_queue_words, sizeof g_queue_words), RTOS_SUCCESS);
    ASSERT_EQ(rtos_mutex_get(&g_held, RTOS_NO_WAIT), RTOS_SUCCESS);
    ASSERT_EQ(rtos_event_flags_set(&g_flags, 0x5, RTOS_OR), RTOS_SUCCESS);
    const uint32_t msg = 7;
    ASSERT_EQ(rtos_queue_send(&g_queue, &msg, RTOS_NO_WAIT), RTOS_SUCCESS);
    waiter.start("waiter", rtos_test::kMainPriority - 1, [] {
      uint32_t got = 0;
      (void)rtos_event_flags_get(&g_flags, 0x8, RTOS_AND, &got, RTOS_WAIT_FOREVER);
    });
    EXPECT_EQ(g_flags.susp_count, 1u);
    // The run ends with the mutex held, a waiter and a message in place.
  });
  rtos_test::run([] {
    EXPECT_EQ(g_held.owner, nullptr);
    EXPECT_EQ(rtos_mutex_get(&g_held, RTOS_NO_WAIT), RTOS_SUCCESS);
    EXPECT_EQ(g_held.owner, rtos_thread_identify());
    EXPECT_EQ(rtos_mutex_put(&g_held), RTOS_SUCCESS);
    uint32_t got = 0;
    EXPECT_EQ(rtos_event_flags_get(&g_flags, 0x5, RTOS_OR, &got, RTOS_NO_WAIT), RTOS_NO_EVENTS);
    EXPECT_EQ(g_flags.susp_count, 0u);
    uint32_t msg = 0;
    EXPECT_EQ(rtos_queue_receive(&g_queue, &msg, RTOS_NO_WAIT), RTOS_QUEUE_EMPTY);
    // Made again, as a service that does make them at each boot would.
    EXPECT_EQ(rtos_mutex_create(&g_held, "held", RTOS_INHERIT), RTOS_SUCCESS);
    EXPECT_EQ(rtos_event_flags_create(&g_flags, "flags"), RTOS_SUCCESS);
  });
}

// A service that makes its lock once and keeps using it boot after boot:
// every stop leaves it free, not only the stop of the run that made it. A
// lock left waited on by a parked thread would have the next waiter join a
// list of a thread that never runs again. Deleting it in a later run leaves
// that run's list alone, though the run that made it listed it beside an
// object long gone.
rtos_mutex g_kept;

TEST(Mutex, StaticObjectMadeOnceIsLeftFreeAtEveryLaterStop) {
  static Thread holder, waiter;
  // Made beside a heap object of the run, which goes with the run.
  static rtos_mutex *gone = new rtos_mutex{};
  rtos_test::run([] {
    ASSERT_EQ(rtos_mutex_create(&g_kept, "kept", RTOS_INHERIT), RTOS_SUCCESS);
    ASSERT_EQ(rtos_mutex_create(gone, "gone", RTOS_INHERIT), RTOS_SUCCESS);
  });
  delete gone;
  for (int run = 0; run < 2; run++) {
    rtos_test::run([] {
      ASSERT_EQ(g_kept.owner, nullptr);
      ASSERT_EQ(g_kept.susp_list, nullptr);
      // Ends held by one thread and waited on by another.
      holder.start("holder", rtos_test::kMainPriority - 2, [] {
        (void)rtos_mutex_get(&g_kept, RTOS_WAIT_FOREVER);
        rtos_thread_suspend(rtos_thread_identify());
      });
      waiter.start("waiter", rtos_test::kMainPriority - 1,
                   [] { (void)rtos_mutex_get(&g_kept, RTOS_WAIT_FOREVER); });
      EXPECT_EQ(g_kept.susp_count, 1u);
    });
  }
  rtos_test::run([] {
    rtos_mutex other{};
    ASSERT_EQ(rtos_mutex_create(&other, "other", RTOS_INHERIT), RTOS_SUCCESS);
    EXPECT_EQ(g_kept.owner, nullptr);
    EXPECT_EQ(g_kept.susp_list, nullptr);
    EXPECT_EQ(rtos_mutex_get(&g_kept, RTOS_NO_WAIT), RTOS_SUCCESS);
    EXPECT_EQ(rtos_mutex_put(&g_kept), RTOS_SUCCESS);
    EXPECT_EQ(rtos_mutex_delete(&g_kept), RTOS_SUCCESS);
    // The run's own list still holds what it made, and only that.
    EXPECT_EQ(rtos_mutex_create(&other, "other", RTOS_INHERIT), RTOS_MUTEX_ERROR);
    EXPECT_EQ(rtos_mutex_delete(&other), RTOS_SUCCESS);
  });
}

}  // namespace
