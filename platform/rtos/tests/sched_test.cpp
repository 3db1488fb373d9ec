// Scheduling: priorities, preemption inside the readying call, FIFO among
// equals, preemption threshold, suspend/resume, terminate/delete, and
// running the kernel twice in one process.
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "hw/host_thread.h"

#include "rtos_harness.h"

namespace {

using rtos_test::Log;
using rtos_test::Thread;

TEST(Sched, MoreUrgentThreadRunsInsideTheReadyingCall) {
  Log log;
  Thread h;
  rtos_semaphore s;
  rtos_test::run([&] {
    ASSERT_EQ(rtos_semaphore_create(&s, "s", 0), RTOS_SUCCESS);
    ASSERT_EQ(h.start("urgent", 5, [&] {
      log.add("h-start");
      rtos_semaphore_get(&s, RTOS_WAIT_FOREVER);
      log.add("h-woken");
    }), RTOS_SUCCESS);
    log.add("after-create");
    rtos_semaphore_put(&s);
    log.add("after-put");
  });
  EXPECT_EQ(log.str(), "h-start after-create h-woken after-put");
}

TEST(Sched, EqualPrioritiesTakeTurnsInFifoOrder) {
  Log log;
  Thread a, b, c;
  rtos_test::run([&] {
    for (auto *t : {&a, &b, &c}) {
      static const char *names[] = {"a", "b", "c"};
      const char *n = names[t == &a ? 0 : t == &b ? 1 : 2];
      t->start(n, 20, [&log, n] {
        for (int i = 0; i < 2; i++) {
          log.add(n);
          rtos_thread_relinquish();
        }
      });
    }
    log.add("main");  // none of them preempts the more urgent main thread
    rtos_thread_sleep(1);
  });
  EXPECT_EQ(log.str(), "main a b c a b c");
}

TEST(Sched, PreemptionThresholdKeepsOutAllButMoreUrgentThreads) {
  Log log;
  Thread mid, top;
  rtos_test::run([&] {
    uint32_t old = 99;
    rtos_thread *self = rtos_thread_identify();
    ASSERT_EQ(rtos_thread_preemption_change(self, 5, &old), RTOS_SUCCESS);
    EXPECT_EQ(old, rtos_test::kMainPriority);
    mid.start("mid", 7, [&] { log.add("mid"); });
    log.add("main-1");
    top.start("top", 3, [&] { log.add("top"); });
    log.add("main-2");
    ASSERT_EQ(rtos_thread_preemption_change(self, rtos_test::kMainPriority, &old), RTOS_SUCCESS);
    log.add("main-3");
    EXPECT_EQ(rtos_thread_preemption_change(self, rtos_test::kMainPriority + 1, &old), RTOS_THRESH_ERROR);
  });
  EXPECT_EQ(log.str(), "main-1 top main-2 mid main-3");
}

TEST(Sched, ThreadPreemptedUnderThresholdResumesBeforeThoseItKeptOut) {
  Log log;
  Thread low, mid, top;
  rtos_semaphore go;
  rtos_test::run([&] {
    rtos_semaphore_create(&go, "go", 0);
    // low (30, threshold 10) runs; mid (20) is kept out; top (5) preempts.
    low.start("low", 30, [&] {
      uint32_t old;
      rtos_thread_preemption_change(rtos_thread_identify(), 10, &old);
      mid.start("mid", 20, [&] { log.add("mid"); });
      top.start("top", 5, [&] { log.add("top"); });
      log.add("low");
    });
    rtos_thread_sleep(1);
  });
  EXPECT_EQ(log.str(), "top low mid");
}

TEST(Sched, PriorityChangeReordersAndPreempts) {
  Log log;
  Thread a;
  rtos_test::run([&] {
    a.start("a", 20, [&] { log.add("a"); });
    uint32_t old = 0;
    EXPECT_EQ(rtos_thread_priority_change(&a.t, 256, &old), RTOS_PRIORITY_ERROR);
    log.add("main");
    ASSERT_EQ(rtos_thread_priority_change(&a.t, 3, &old), RTOS_SUCCESS);
    EXPECT_EQ(old, 20u);
    log.add("main-after");
  });
  EXPECT_EQ(log.str(), "main a main-after");
}

TEST(Sched, CreatedSuspendedUntilResumedAndSuspendOfWaiterIsDeferred) {
  Log log;
  Thread a;
  rtos_semaphore s;
  rtos_test::run([&] {
    rtos_semaphore_create(&s, "s", 0);
    ASSERT_EQ(a.start("a", 5, [&] {
      log.add("a-run");
      rtos_semaphore_get(&s, RTOS_WAIT_FOREVER);
      log.add("a-got");
    }, RTOS_DONT_START), RTOS_SUCCESS);
    EXPECT_EQ(a.t.state, (uint32_t)RTOS_SUSPENDED);
    log.add("main");
    EXPECT_EQ(rtos_thread_resume(&a.t), RTOS_SUCCESS);
    EXPECT_EQ(rtos_thread_resume(&a.t), RTOS_RESUME_ERROR);  // waiting, nothing pending
    EXPECT_EQ(a.t.state, (uint32_t)RTOS_SEMAPHORE_SUSP);
    // Suspending a waiter takes effect when its wait ends.
    EXPECT_EQ(rtos_thread_suspend(&a.t), RTOS_SUCCESS);
    rtos_semaphore_put(&s);
    EXPECT_EQ(a.t.state, (uint32_t)RTOS_SUSPENDED);
    log.add("main-2");
    EXPECT_EQ(rtos_thread_resume(&a.t), RTOS_SUCCESS);
    log.add("main-3");
  });
  EXPECT_EQ(log.str(), "main a-run main-2 a-got main-3");
}

TEST(Sched, TerminateBlockedThreadThenDeleteIt) {
  Thread a, b;
  rtos_semaphore s;
  rtos_mutex m;
  uint32_t exits = 0, exit_state = 0;
  static uint32_t *exits_p, *state_p;
  exits_p = &exits;
  state_p = &exit_state;
  rtos_test::run([&] {
    rtos_thread_exit_hook_set([](rtos_thread *, uint32_t st) {
      (*exits_p)++;
      *state_p = st;
    });
    rtos_semaphore_create(&s, "s", 0);
    rtos_mutex_create(&m, "m", RTOS_INHERIT);
    a.start("a", 5, [&] {
      rtos_mutex_get(&m, RTOS_WAIT_FOREVER);
      rtos_semaphore_get(&s, 1000);
      ADD_FAILURE() << "a must not come back from a terminated wait";
    });
    EXPECT_EQ(rtos_thread_delete(&a.t), RTOS_DELETE_ERROR);
    EXPECT_EQ(m.owner, &a.t);
    ASSERT_EQ(rtos_thread_terminate(&a.t), RTOS_SUCCESS);
    EXPECT_EQ(a.t.state, (uint32_t)RTOS_TERMINATED);
    EXPECT_EQ(s.susp_count, 0u);
    EXPECT_EQ(m.owner, nullptr);  // the terminated owner's mutex is released
    EXPECT_EQ(exits, 1u);
    EXPECT_EQ(exit_state, (uint32_t)RTOS_TERMINATED);
    EXPECT_EQ(rtos_thread_terminate(&a.t), RTOS_SUCCESS);
    ASSERT_EQ(rtos_thread_delete(&a.t), RTOS_SUCCESS);
    EXPECT_EQ(rtos_thread_resume(&a.t), RTOS_THREAD_ERROR);
    // Self-termination and a returning entry end the same way.
    b.start("b", 5, [&] { rtos_thread_terminate(rtos_thread_identify()); });
    EXPECT_EQ(b.t.state, (uint32_t)RTOS_TERMINATED);
    EXPECT_EQ(rtos_thread_delete(&b.t), RTOS_SUCCESS);
    b.start("b2", 5, [] {});
    EXPECT_EQ(b.t.state, (uint32_t)RTOS_COMPLETED);
    EXPECT_EQ(exit_state, (uint32_t)RTOS_COMPLETED);
    EXPECT_EQ(rtos_thread_delete(&b.t), RTOS_SUCCESS);
    // Re-creating a live control block is refused.
    b.start("b3", 50, [] {});
    EXPECT_EQ(b.start("b4", 50, [] {}), RTOS_THREAD_ERROR);
  });
}

TEST(Sched, CreateChecksItsArguments) {
  Thread a;
  rtos_test::run([&] {
    EXPECT_EQ(a.start("p", 256, [] {}), RTOS_PRIORITY_ERROR);
    EXPECT_EQ(rtos_thread_create(&a.t, "x", nullptr, 0, nullptr, 0, 5, 5, 0, 1), RTOS_PTR_ERROR);
    EXPECT_EQ(rtos_thread_create(&a.t, "x", Thread::entry, 0, nullptr, 0, 5, 6, 0, 1), RTOS_THRESH_ERROR);
    EXPECT_EQ(rtos_thread_create(nullptr, "x", Thread::entry, 0, nullptr, 0, 5, 5, 0, 1), RTOS_THREAD_ERROR);
    EXPECT_EQ(a.start("ok", 255, [] {}), RTOS_SUCCESS);
  });
}

TEST(Sched, KernelRunsTwiceInOneProcess) {
  for (int run = 0; run < 2; run++) {
    Thread a;
    rtos_semaphore s;
    int seen = 0;
    EXPECT_EQ(rtos_system_state(), RTOS_STATE_INITIALIZE_IN_PROGRESS);
    int code = rtos_test::run([&] {
      EXPECT_EQ(rtos_system_state(), 0u);
      EXPECT_EQ(rtos_time_get(), 0u);  // state starts afresh
      rtos_semaphore_create(&s, "s", 0);
      // a stays blocked when the kernel stops: it is parked for good.
      a.start("blocked", 5, [&] {
        seen++;
        rtos_semaphore_get(&s, RTOS_WAIT_FOREVER);
      });
      rtos_thread_sleep(3);
      EXPECT_EQ(rtos_time_get(), 3u);
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(seen, 1);
  }
}

// The simulated core is one host CPU: every thread runs on the one the
// kernel's caller (the idle context) was put on, the CPU kept for the core
// (the platform's host threads keep off it), whichever thread had the CPU
// before, and the caller gets its own placement back when the run ends.
TEST(Sched, EveryContextRunsOnOneHostCpuForTheRun) {
  cpu_set_t before;
  ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof before, &before), 0);
  std::vector<int> cpus;
  Thread a, b;
  rtos_test::run([&] {
    cpus.push_back(sched_getcpu());
    a.start("a", 5, [&] { cpus.push_back(sched_getcpu()); });
    b.start("b", rtos_test::kMainPriority + 1, [&] { cpus.push_back(sched_getcpu()); });
    rtos_thread_sleep(2);  // b runs, then the idle context waits out the time
    cpus.push_back(sched_getcpu());
  });
  ASSERT_EQ(cpus.size(), 4u);
  EXPECT_EQ(cpus[0], hw_host_core_cpu());
  for (int c : cpus) EXPECT_EQ(c, cpus[0]);
  cpu_set_t after;
  ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof after, &after), 0);
  EXPECT_TRUE(CPU_EQUAL(&before, &after));
}

// The threads take turns on one host thread: a thread word keeps each
// one's value through its waits while the others write theirs, and a host
// thread outside the kernel has its own.
TEST(Sched, ThreadWordsFollowEachThreadThroughItsWaits) {
  static const uint32_t key = rtos_thread_word_key();
  ASSERT_NE(key, RTOS_NO_THREAD_WORD);
  Thread a, b;
  rtos_semaphore to_a, to_b;
  Log log;
  uintptr_t outside = 1;
  rtos_test::run([&] {
    *rtos_thread_word(key) = 100;
    rtos_semaphore_create(&to_a, "to a", 0);
    rtos_semaphore_create(&to_b, "to b", 0);
    b.start("b", 5, [&] {
      EXPECT_EQ(*rtos_thread_word(key), 0u);  // zero in a new thread
      *rtos_thread_word(key) = 20;
      for (uintptr_t round = 0; round < 3; round++) {
        rtos_semaphore_get(&to_b, RTOS_WAIT_FOREVER);
        log.add("b" + std::to_string(*rtos_thread_word(key)));
        *rtos_thread_word(key) = 21 + round;
        rtos_semaphore_put(&to_a);
      }
    });
    a.start("a", 5, [&] {
      EXPECT_EQ(*rtos_thread_word(key), 0u);
      for (uintptr_t round = 0; round < 3; round++) {
        *rtos_thread_word(key) = 10 + round;
        rtos_semaphore_put(&to_b);
        rtos_semaphore_get(&to_a, RTOS_WAIT_FOREVER);
        log.add("a" + std::to_string(*rtos_thread_word(key)));
      }
    });
    std::thread([&] { outside = *rtos_thread_word(key); }).join();
    rtos_thread_sleep(1);
    EXPECT_EQ(*rtos_thread_word(key), 100u);
  });
  EXPECT_EQ(log.str(), "b20 a10 b21 a11 b22 a12");
  EXPECT_EQ(outside, 0u);
}

TEST(Sched, StopCodeComesBackFromKernelRun) {
  rtos_config cfg{1, 0};
  int code = rtos_kernel_run(&cfg, [](void *) { rtos_kernel_stop(42); }, nullptr);
  EXPECT_EQ(code, 42);
  EXPECT_EQ(rtos_kernel_running(), 0);
}

}  // namespace

// The stack figures name each live thread once, with a high-water mark that
// grows with what the thread touched and stays within what is reserved.
TEST(Sched, HostStackFiguresShowEachThreadsHighWaterMark) {
  constexpr uint32_t kDeepBytes = 64 * 1024;
  auto figures_of = [](const char *name) {
    std::vector<rtos_stack_figures> f(64);
    f.resize(std::min<size_t>(rtos_thread_host_stacks(f.data(), (uint32_t)f.size()), f.size()));
    std::vector<rtos_stack_figures> named;
    for (const auto &x : f)
      if (std::string(x.name) == name) named.push_back(x);
    return named;
  };
  Thread deep, shallow;
  rtos_semaphore s;
  std::vector<rtos_stack_figures> d, sh;
  rtos_test::run([&] {
    ASSERT_EQ(rtos_semaphore_create(&s, "s", 0), RTOS_SUCCESS);
    ASSERT_EQ(deep.start("deep", 5, [&] {
      volatile uint8_t big[kDeepBytes];
      for (uint32_t i = 0; i < kDeepBytes; i += 512) big[i] = (uint8_t)i;
      (void)big[0];
      rtos_semaphore_get(&s, RTOS_WAIT_FOREVER);
    }), RTOS_SUCCESS);
    ASSERT_EQ(shallow.start("shallow", 5, [&] { rtos_semaphore_get(&s, RTOS_WAIT_FOREVER); }), RTOS_SUCCESS);
    d = figures_of("deep");
    sh = figures_of("shallow");
    rtos_semaphore_put(&s);
    rtos_semaphore_put(&s);
  });
  ASSERT_EQ(d.size(), 1u);
  ASSERT_EQ(sh.size(), 1u);
  EXPECT_GE(d[0].used_bytes, kDeepBytes);
  EXPECT_LE(d[0].used_bytes, d[0].reserved_bytes);
  EXPECT_LT(sh[0].used_bytes, kDeepBytes);
  EXPECT_GT(sh[0].used_bytes, 0u);
}
