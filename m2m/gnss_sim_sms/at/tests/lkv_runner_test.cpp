// The LKV service's task runner on a fresh kernel: the bounds of a task's
// creation, the 32 slots, messages reaching the handler in order with their
// three words, and sends and destroys on ids that name no task.
#include <gtest/gtest.h>

#include <vector>

#include "lkv_runner.h"
#include "os_harness.h"
#include "ymra_os.h"

namespace {

std::vector<uint32_t> g_seen;  // the words each message brought, in order
volatile int g_count = 0;

void record(uint32_t type, uint32_t p1, uint32_t p2) {
  g_seen.insert(g_seen.end(), {type, p1, p2});
  g_count = g_count + 1;
}

bool wait_count(int n) {
  for (int i = 0; i < 500 && g_count < n; i++) ymra_os_taskSleep(1);
  return g_count >= n;
}

TEST(LkvRunner, TasksTheirBoundsAndTheirMessages) {
  EXPECT_EQ(ostest::run([] {
    EXPECT_EQ(lkv_task_create("x", 4096, 2, 10, record), -1) << "not initialised";
    EXPECT_EQ(lkv_task_send(1, 0, 0, 0), -1);
    EXPECT_EQ(lkv_runner_init(), -1) << "the test's thread is no module-API task";

    struct Bad {
      uint32_t stack, level, queue;
      int want;
    };
    const Bad bad[] = {{4096, 0, 10, -2},   {4096, 33, 10, -2}, {1023, 2, 10, -3},
                       {32769, 2, 10, -3}, {4096, 2, 0, -4},   {4096, 2, 101, -4}};
    for (const Bad &b : bad)
      EXPECT_EQ(lkv_task_create("bad", b.stack, b.level, b.queue, record), b.want)
          << b.stack << " " << b.level << " " << b.queue;

    const int id = lkv_task_create(nullptr, 1024, 1, 1, record);
    ASSERT_EQ(id, 1);
    EXPECT_EQ(lkv_task_find("Task1"), 0) << "an unnamed task is Task<id>";
    EXPECT_EQ(lkv_task_send(id, 7, 8, 9), 1);
    ASSERT_TRUE(wait_count(1));
    EXPECT_EQ(lkv_task_send(id, 1, 2, 3), 1);
    EXPECT_EQ(lkv_task_send(id, 4, 5, 6), 1);
    ASSERT_TRUE(wait_count(3));
    EXPECT_EQ(g_seen, (std::vector<uint32_t>{7, 8, 9, 1, 2, 3, 4, 5, 6}));

    // The other 31 slots, then none.
    for (int i = 2; i <= 32; i++) ASSERT_EQ(lkv_task_create("many", 1024, 32, 100, record), i);
    EXPECT_EQ(lkv_task_create("one more", 1024, 2, 10, record), -5);
    EXPECT_EQ(lkv_task_find("many"), 1) << "the first slot of that name";
    EXPECT_EQ(lkv_task_find("none"), -1);

    EXPECT_EQ(lkv_task_send(0, 0, 0, 0), -20);
    EXPECT_EQ(lkv_task_send(33, 0, 0, 0), -20);
    EXPECT_EQ(lkv_task_destroy(5), 0);
    EXPECT_EQ(lkv_task_send(5, 0, 0, 0), -21) << "a free slot";
    EXPECT_EQ(lkv_task_destroy(5), -21);
    EXPECT_EQ(lkv_task_create("again", 2048, 2, 10, record), 5) << "the freed slot is taken again";
    for (int i = 1; i <= 32; i++) EXPECT_EQ(lkv_task_destroy(i), 0) << i;
  }), 0);
}

}  // namespace
