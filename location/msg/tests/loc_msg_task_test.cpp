// Message tasks and location threads: order, the pending warning, a
// foreign message ending the loop, failed starts, and session ids.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "kernel_harness.h"
#include "loc_msg_task.h"

namespace {

std::vector<int> g_ran;
int g_deleted = 0;

struct Recorded : LocEngineMsg {
  explicit Recorded(int n) : n(n) {}
  ~Recorded() override { g_deleted++; }
  void proc() const override { g_ran.push_back(n); }
  int n;
};

// Holds the task until the body lets it go, so messages pile up.
struct Gate : LocEngineMsg {
  explicit Gate(volatile bool *open) : open(open) {}
  void proc() const override {
    while (!*open) zelt_sleep(1);
  }
  volatile bool *open;
};

void settle(MsgTask &task) {
  for (int i = 0; i < 1000 && task.pending() != 0; i++) zelt_sleep(1);
}

TEST(LocMsgTask, RunsInOrderAndWarnsFromElevenPending) {
  EXPECT_EQ(ktest::run_in_kernel([] {
              g_ran.clear();
              g_deleted = 0;
              auto *task = new MsgTask("LocHalWorker", true);
              ASSERT_TRUE(task->started());
              volatile bool open = false;
              task->post(new Gate(&open));
              zelt_sleep(1);  // the gate is in hand: nothing else is received
              for (int i = 1; i <= 11; i++) task->post(new Recorded(i));
              EXPECT_EQ(task->pending(), 12u);
              EXPECT_EQ(task->warnings(), 2u);  // the 11th and the 12th pending
              open = true;
              settle(*task);
              EXPECT_EQ(g_ran, std::vector<int>({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
              EXPECT_EQ(g_deleted, 11);
              // Deleting the task deletes what is still queued.
              open = false;
              task->post(new Gate(&open));
              zelt_sleep(1);
              task->post(new Recorded(99));
              task->post(new Recorded(98));
              open = true;
              delete task;
              EXPECT_EQ(g_deleted, 13);
            }),
            0);
}

TEST(LocMsgTask, NullAndForeignMessages) {
  EXPECT_EQ(ktest::run_in_kernel([] {
              g_ran.clear();
              g_deleted = 0;
              MsgTask task("worker", true);
              task.post(nullptr);
              EXPECT_EQ(task.dropped(), 1u);
              // A message whose task pointer was overwritten before it ran
              // ends the loop: it is not run, and nothing after it is.
              volatile bool open = false;
              task.post(new Gate(&open));
              zelt_sleep(1);
              auto *foreign = new Recorded(1);
              task.post(foreign);
              task.post(new Recorded(2));
              foreign->msgTask = nullptr;
              open = true;
              zelt_sleep(5);
              EXPECT_TRUE(g_ran.empty());
              delete foreign;
            }),
            0);
}

int refuse_thread(const char *, void (*)(void *), void *) { return -1; }

std::string g_created_name;
int record_thread(const char *name, void (*)(void *), void *) {
  g_created_name = name;
  return 0;
}

TEST(LocMsgTask, FailedStartDropsPostsAndNamesAreCut) {
  EXPECT_EQ(ktest::run_in_kernel([] {
              g_deleted = 0;
              MsgTask dead(refuse_thread, "LocTimerMsgTask", false);
              EXPECT_FALSE(dead.started());
              dead.post(new Recorded(1));
              EXPECT_EQ(dead.dropped(), 1u);
              EXPECT_EQ(g_deleted, 1);
              // The runner keeps at most 15 characters of the name.
              LocThread thread;
              struct Idle : LocRunnable {
                bool run() override { return false; }
              } idle;
              ASSERT_TRUE(thread.start(record_thread, "PravoNtpDownloadMsgTask", &idle, false));
              EXPECT_EQ(g_created_name, "PravoNtpDownloa");
              EXPECT_STREQ(thread.runner()->name, "PravoNtpDownloa");
              EXPECT_FALSE(thread.start(record_thread, "again", &idle, false));
              // The recorded creator never runs the body: drop its reference.
              const_cast<LocThreadRunner *>(thread.runner())->refs--;
            }),
            0);
}

// The body's steps: a run that asks for no more still gets beforeLoop and
// afterLoop; an owner clearing the runnable during a run ends the loop
// after it and skips afterLoop. The thread ends either way.
TEST(LocThread, BodyStepsAndAnOwnerStoppingIt) {
  struct Steps : LocRunnable {
    std::atomic<LocThreadRunner *> record{nullptr};
    bool clear_in_run = false;
    std::atomic<int> before{0}, runs{0}, after{0};
    bool run() override {
      while (record.load() == nullptr) zelt_sleep(1);
      runs++;
      if (clear_in_run) record.load()->runnable = nullptr;
      return clear_in_run;
    }
    void beforeLoop() override { before++; }
    void afterLoop() override { after++; }
  };
  for (const bool clear : {false, true}) {
    EXPECT_EQ(ktest::run_in_kernel([clear] {
                Steps steps;
                steps.clear_in_run = clear;
                LocThread thread;
                ASSERT_TRUE(thread.start(nullptr, "LocThread", &steps, true));
                steps.record = const_cast<LocThreadRunner *>(thread.runner());
                for (int i = 0; i < 1000 && thread.running(); i++) zelt_sleep(1);
                EXPECT_FALSE(thread.running());
                EXPECT_EQ(steps.before.load(), 1);
                EXPECT_EQ(steps.runs.load(), 1);
                EXPECT_EQ(steps.after.load(), clear ? 0 : 1);
              }),
              0)
        << clear;
  }
  EXPECT_EQ(loc_thread_has_runnable(nullptr), 0);
  EXPECT_EQ(loc_thread_main(nullptr), 0);
}

TEST(LocSessionId, NeverHandsOutAllOnes) {
  struct Case {
    uint32_t counter, next;
  } cases[] = {{0, 1}, {41, 42}, {0xFFFFFFFDu, 0xFFFFFFFEu}, {0xFFFFFFFEu, 2}};
  for (const auto &c : cases) {
    loc_session_id_set(c.counter);
    EXPECT_EQ(loc_session_id_next(), c.next) << c.counter;
  }
  EXPECT_EQ(loc_session_id_next(), 3u);
}

}  // namespace
