// Deferred service routines: creation rules, ordering, single queueing,
// cancellation, interrupt-level queueing and the rotation over busy workers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "dsr.h"
#include "heap_harness.h"
#include "rtos/rtos.h"

namespace {

// Checks deferred routines by letting them run on their real worker threads and looking at what
// they left in global vectors. A test body starts the framework, creates its objects, queues them
// and then sleeps, which gives the less urgent workers the processor; the results are read after
// that sleep. The order matters, because an enqueue before the framework is started is refused.
// The fixture empties the shared run list before each of its cases.
constexpr uint32_t kTestIrqLine = 201;

struct Run {
  std::string thread;
  int priority;
  uintptr_t context;
  uintptr_t payload;
};
std::vector<Run> g_runs;

// Runs on the worker, so the name and priority it reads are the worker's own and show which class
// of thread served the object.
void record(dsr_obj *, uintptr_t context, uintptr_t payload) {
  char name[ZELT_THREAD_NAME_SIZE] = {};
  zelt_thread_get_name(name, sizeof name);
  g_runs.push_back({name, zelt_thread_get_current_priority(), context, payload});
}

// Lets every worker of lower priority than the test body run.
void settle() { zelt_sleep(2); }

uint32_t used_blocks() {
  mem_heap_stats s{};
  mem_heap_stats_get(mem_default_heap(), &s);
  return s.used_blocks;
}

// Each case starts from nothing recorded, whatever ran before it in this
// process.
class Dsr : public ::testing::Test {
 protected:
  void SetUp() override { g_runs.clear(); }
};

TEST_F(Dsr, CreationRulesAndEnqueueBeforeStartUp) {
  htest::run([] {
    dsr_obj *d = nullptr;
    const uint32_t before = used_blocks();
    // Each of these four calls breaks one rule and keeps the other arguments valid, so a missing
    // check cannot hide behind another.
    EXPECT_EQ(0, dsr_create(&d, record, 0, 3, DSR_CLASS_ISR)) << "priority 3 is refused";
    EXPECT_EQ(0, dsr_create(nullptr, record, 0, 0, DSR_CLASS_ISR));
    EXPECT_EQ(0, dsr_create(&d, nullptr, 0, 0, DSR_CLASS_ISR));
    EXPECT_EQ(0, dsr_create(&d, record, 0, 0, 2));
    EXPECT_EQ(before, used_blocks()) << "refusals take no memory";
    ASSERT_EQ(1, dsr_create(&d, record, 7, 2, DSR_CLASS_WORKLOOP));
    // This body skips dsr_init on purpose: creating and destroying work without it, queueing does
    // not.
    EXPECT_EQ(0, dsr_enqueue(d, 1)) << "framework not started";
    EXPECT_EQ(0, dsr_enqueue(nullptr, 1));
    EXPECT_EQ(1, dsr_object_destroy(d));
    EXPECT_EQ(0, dsr_object_destroy(nullptr));
    EXPECT_EQ(before, used_blocks());
  });
}

TEST_F(Dsr, WorkLoopRunsByPriorityThenEnqueueOrder) {
  htest::run([] {
    dsr_init();
    dsr_obj *a, *b, *c;
    ASSERT_EQ(1, dsr_create(&a, record, 'a', DSR_PRIORITY_LOW, DSR_CLASS_WORKLOOP));
    ASSERT_EQ(1, dsr_create(&b, record, 'b', DSR_PRIORITY_LOW, DSR_CLASS_WORKLOOP));
    ASSERT_EQ(1, dsr_create(&c, record, 'c', DSR_PRIORITY_HIGH, DSR_CLASS_WORKLOOP));
    // The work-loop workers are less urgent than this thread: all three
    // are queued before any runs.
    EXPECT_EQ(1, dsr_enqueue(a, 1));
    EXPECT_EQ(1, dsr_enqueue(b, 2));
    EXPECT_EQ(1, dsr_enqueue(c, 3));
    // The refused call must leave the queued entry as it was: a still runs once, with payload 1
    // and not 99.
    EXPECT_EQ(0, dsr_enqueue(a, 99)) << "already pending";
    settle();
    ASSERT_EQ(3u, g_runs.size());
    EXPECT_EQ('c', g_runs[0].context);
    EXPECT_EQ('a', g_runs[1].context);
    EXPECT_EQ(1u, g_runs[1].payload) << "the first payload is kept";
    EXPECT_EQ('b', g_runs[2].context);
    // rfind with position 0 returns 0 only when the name starts with the prefix, so any worker
    // number is accepted.
    EXPECT_EQ(0u, g_runs[0].thread.rfind("DSR_WORKLOOP_", 0));
    EXPECT_EQ(147, g_runs[0].priority);
    EXPECT_EQ(1, dsr_enqueue(a, 5)) << "idle again after running";
    settle();
    ASSERT_EQ(4u, g_runs.size());
    EXPECT_EQ(5u, g_runs[3].payload);
  });
}

TEST_F(Dsr, DestroyCancelsAPendingDsr) {
  htest::run([] {
    dsr_init();
    dsr_obj *a, *b;
    ASSERT_EQ(1, dsr_create(&a, record, 'a', 0, DSR_CLASS_WORKLOOP));
    ASSERT_EQ(1, dsr_create(&b, record, 'b', 0, DSR_CLASS_WORKLOOP));
    dsr_enqueue(a, 0);
    dsr_enqueue(b, 0);
    // Both objects are still queued here. That b runs afterwards shows that taking a out leaves
    // the rest of the queue linked.
    EXPECT_EQ(1, dsr_object_destroy(a));
    settle();
    ASSERT_EQ(1u, g_runs.size());
    EXPECT_EQ('b', g_runs[0].context);
  });
}

dsr_obj *g_isr_dsr;
int g_isr_result;
// The handler receives a single word, so the object and the result pass through globals; the
// result is checked later, in the thread.
void enqueue_from_isr(uintptr_t payload) { g_isr_result = dsr_enqueue(g_isr_dsr, payload); }

TEST_F(Dsr, InterruptHandlerHandsWorkToAnIsrWorker) {
  htest::run([] {
    dsr_init();
    ASSERT_EQ(1, dsr_create(&g_isr_dsr, record, 0xC0, 1, DSR_CLASS_ISR));
    rtos_isr_install(kTestIrqLine, enqueue_from_isr, 0x77);
    hw_intc_enable(kTestIrqLine, 1);
    // 0x77 travels from the installation through the handler's argument into the enqueue and
    // returns as the payload, while 0xC0 is the context fixed at creation.
    hw_intc_raise(kTestIrqLine);
    settle();
    EXPECT_EQ(1, g_isr_result);
    ASSERT_EQ(1u, g_runs.size());
    EXPECT_EQ("DSR_ISR_0", g_runs[0].thread);
    EXPECT_EQ(4, g_runs[0].priority);
    EXPECT_EQ(0xC0u, g_runs[0].context);
    EXPECT_EQ(0x77u, g_runs[0].payload);
  });
}

rtos_semaphore g_gate;
std::vector<uintptr_t> g_done;
void block_on_gate(dsr_obj *, uintptr_t context, uintptr_t) {
  rtos_semaphore_get(&g_gate, RTOS_WAIT_FOREVER);
  // Recorded after the wait, so the vector holds finished callbacks and not merely started ones.
  g_done.push_back(context);
}
void note_done(dsr_obj *, uintptr_t context, uintptr_t) { g_done.push_back(context); }

TEST_F(Dsr, BusyIsrWorkersAreSignalledInTurnFromTheRotatingIndex) {
  htest::run([] {
    dsr_init();
    rtos_semaphore_create(&g_gate, "gate", 0);
    dsr_obj *blockers[DSR_ISR_WORKERS];
    for (uintptr_t i = 0; i < DSR_ISR_WORKERS; i++) {
      ASSERT_EQ(1, dsr_create(&blockers[i], block_on_gate, i, 0, DSR_CLASS_ISR));
      ASSERT_EQ(1, dsr_enqueue(blockers[i], 0));  // worker i takes it and blocks
    }
    EXPECT_EQ(0u, dsr_worker_signals(DSR_CLASS_ISR));
    // All four busy; the last idle pick (worker 3) is the rotating index.
    const uint32_t expected_bits[] = {0x8, 0x9, 0xB, 0xF};
    dsr_obj *extra[5];
    for (uintptr_t i = 0; i < 5; i++) {
      ASSERT_EQ(1, dsr_create(&extra[i], note_done, 100 + i, 0, DSR_CLASS_ISR));
      ASSERT_EQ(1, dsr_enqueue(extra[i], 0));
      // The bits add up: 0x8 is worker 3, then 0x9, 0xB and 0xF add workers 0, 1 and 2, so the
      // turn wraps from 3 to 0. The fifth enqueue is left out because no new bit could show.
      if (i < 4) {
        EXPECT_EQ(expected_bits[i], dsr_worker_signals(DSR_CLASS_ISR)) << i;
      }
    }
    // One put for each blocked worker; with fewer, a blocker would stay at the gate and the count
    // below would miss nine, four blockers plus five extras.
    for (uint32_t i = 0; i < DSR_ISR_WORKERS; i++) rtos_semaphore_put(&g_gate);
    settle();
    EXPECT_EQ(9u, g_done.size());
    for (uintptr_t i = 0; i < 5; i++)
      EXPECT_EQ(1, std::count(g_done.begin(), g_done.end(), 100 + i)) << "each runs once";
    EXPECT_EQ(0u, dsr_worker_signals(DSR_CLASS_ISR));
  });
}

// The payload ends the chain: the run with 0 queues 1, and the run with 1 queues nothing. The
// enqueue can succeed because the object no longer counts as pending once its callback runs.
void requeue_once(dsr_obj *d, uintptr_t context, uintptr_t payload) {
  g_runs.push_back({"", 0, context, payload});
  if (payload == 0) {
    EXPECT_EQ(1, dsr_enqueue(d, 1)) << "may queue itself again";
  }
}

TEST_F(Dsr, CallbackMayQueueItsOwnDsrAgain) {
  htest::run([] {
    dsr_init();
    dsr_obj *d;
    ASSERT_EQ(1, dsr_create(&d, requeue_once, 0, 0, DSR_CLASS_WORKLOOP));
    dsr_enqueue(d, 0);
    settle();
    ASSERT_EQ(2u, g_runs.size());
    EXPECT_EQ(1u, g_runs[1].payload);
  });
}

TEST(DsrDeath, CorruptClassIsFatal) {
  EXPECT_FATAL_AT(([] {
                    dsr_init();
                    dsr_obj *d;
                    dsr_create(&d, record, 0, 0, DSR_CLASS_ISR);
                    // Creation refuses a bad class, so the field is overwritten afterwards to get
                    // one as far as the enqueue.
                    d->dsr_class = 5;
                    dsr_enqueue(d, 0);
                  }),
                  "dsr_framework:737");
}

}  // namespace
