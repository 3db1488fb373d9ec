// The stack thread "HS_USB_0" and its jtasks, sleep channels and the stack
// lock, driven as the stack's other threads drive them: the test body is
// such a thread, holding the stack lock as the stack start leaves it.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "hsusb_shared.h"
#include "jos_internal.h"
#include "kernel_harness.h"
#include "zelt.h"

namespace {

// Each case stands for a boot: the boot resets run before it.
using JosTask = ktest::BootTest;
using JosSleep = ktest::BootTest;
using JosSync = ktest::BootTest;
using JosSyncDeathTest = ktest::BootTest;

constexpr uint32_t kPoolBytes = 73936;

void start_layer() {
  void *v = nullptr;
  uint32_t p = 0;
  ASSERT_TRUE(usb_alloc_memory(kPoolBytes, &v, &p));
  jos_mem_options_t o{};
  o.pool0_virt = reinterpret_cast<uintptr_t>(v);
  o.pool0_phys = p;
  o.pool0_size = kPoolBytes;
  ASSERT_EQ(jos_init(&o), 0);
  ASSERT_EQ(hsu_al_lock_nesting(), 1u);
}

void in_stack(const std::function<void()> &body) {
  ASSERT_EQ(ktest::run_in_kernel([&] {
              start_layer();
              body();
            }),
            0);
}

struct Rec {
  std::vector<int> order;
  int runs = 0;
  bool under_lock = true;
  zelt_thread_t thread = nullptr;
};

void record(Rec *r, int id) {
  r->order.push_back(id);
  r->under_lock = r->under_lock && hsu_al_lock_nesting() == 1;
  r->thread = zelt_thread_get_id();
}

TEST_F(JosTask, SameDueTimeRunsInScheduleOrderOnTheStackThreadUnderTheLock) {
  in_stack([] {
    static Rec rec;
    jtask_t *tasks[3] = {};
    for (auto &t : tasks) ASSERT_EQ(jtask_init(&t, 0), 0);
    jtask_schedule(tasks[0], 5, [](void *) { record(&rec, 0); }, nullptr);
    jtask_schedule(tasks[1], 5, [](void *) { record(&rec, 1); }, nullptr);
    jtask_schedule(tasks[2], 1, [](void *) { record(&rec, 2); }, nullptr);
    EXPECT_TRUE(rec.order.empty());  // the body holds the stack lock
    hsu_os_delay_ms(20);
    EXPECT_EQ(rec.order, (std::vector<int>{2, 0, 1}));
    EXPECT_TRUE(rec.under_lock);
    EXPECT_NE(rec.thread, zelt_thread_get_id());
    for (auto *t : tasks) EXPECT_EQ(jtask_state(t), 0);
  });
}

TEST_F(JosTask, SchedulingFromItsOwnCallbackRunsItAgainLater) {
  in_stack([] {
    static jtask_t *task = nullptr;
    static int runs = 0;
    static uint8_t state_inside = 0;
    ASSERT_EQ(jtask_init(&task, 0), 0);
    jtask_schedule(task, 1,
                   [](void *) {
                     if (++runs == 1) {
                       jtask_schedule(task, 30, [](void *) { runs++; }, nullptr);
                       state_inside = jtask_state(task);
                     }
                   },
                   nullptr);
    hsu_os_delay_ms(10);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(state_inside, 3);
    EXPECT_EQ(jtask_state(task), 2);
    hsu_os_delay_ms(40);
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(jtask_state(task), 0);
  });
}

TEST_F(JosTask, StoppingARunningTaskWaitsForItsCallback) {
  in_stack([] {
    static jtask_t *task = nullptr;
    static bool done = false;
    static int reschedule_rc = 0;
    ASSERT_EQ(jtask_init(&task, 0), 0);
    jtask_schedule(task, 1,
                   [](void *) {
                     hsu_os_delay_ms(30);  // gives the stack lock up meanwhile
                     reschedule_rc = jtask_schedule(task, 1, [](void *) {}, nullptr);
                     done = true;
                   },
                   nullptr);
    hsu_os_delay_ms(10);
    ASSERT_EQ(jtask_state(task), 1);
    jtask_stop(task);
    EXPECT_TRUE(done);
    EXPECT_EQ(reschedule_rc, HSU_EINVAL);  // a stopping task takes no new schedule
    EXPECT_EQ(jtask_state(task), 0);
    hsu_os_delay_ms(10);
    EXPECT_EQ(jtask_state(task), 0);
  });
}

TEST_F(JosTask, StoppingItselfReturnsAtOnce) {
  in_stack([] {
    static jtask_t *task = nullptr;
    static int runs = 0;
    ASSERT_EQ(jtask_init(&task, 0), 0);
    jtask_schedule(task, 1,
                   [](void *) {
                     runs++;
                     jtask_stop(task);
                   },
                   nullptr);
    hsu_os_delay_ms(10);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(jtask_state(task), 0);
    EXPECT_EQ(jtask_schedule(task, 1, [](void *) { runs++; }, nullptr), 0);
    hsu_os_delay_ms(10);
    EXPECT_EQ(runs, 2);
    jtask_uninit(task);
  });
}

TEST_F(JosTask, PendingTaskStoppedNeverRuns) {
  in_stack([] {
    static jtask_t *task = nullptr;
    static int runs = 0;
    ASSERT_EQ(jtask_init(&task, 0), 0);
    jtask_schedule(task, 20, [](void *) { runs++; }, nullptr);
    EXPECT_EQ(jtask_state(task), 2);
    jtask_stop(task);
    hsu_os_delay_ms(40);
    EXPECT_EQ(runs, 0);
    EXPECT_EQ(jtask_schedule_d(nullptr, 1, [](void *) {}, nullptr, HSU_HERE), HSU_EINVAL);
  });
}

uint32_t ch = 0;
int pending_rc = 1;
int timeout_rc = 1;
int woken_rc = 1;
uint64_t slept_ms = 0;

// On the stack thread: a remembered wake-up, a time-out, then a wake-up.
void sleeper(void *) {
  pending_rc = hsu_os_msleep(ch, 0);
  os_time_t a;
  os_time_t b;
  hsu_os_get_time(&a);
  timeout_rc = hsu_os_msleep(ch, 10);
  hsu_os_get_time(&b);
  slept_ms = (b.tv_sec - a.tv_sec) * 1000ull + b.tv_usec / 1000 - a.tv_usec / 1000;
  woken_rc = hsu_os_msleep(ch, 1000);
}

TEST_F(JosSleep, StackThreadSleepsUntilWokenOrTimedOut) {
  in_stack([] {
    ASSERT_EQ(hsu_os_msleep_init(&ch), 0);
    hsu_os_wakeup(ch);  // nobody sleeps: remembered
    jtask_t *t = nullptr;
    ASSERT_EQ(jtask_init(&t, 0), 0);
    jtask_schedule(t, 1, sleeper, nullptr);
    hsu_os_delay_ms(100);
    EXPECT_EQ(pending_rc, 0);
    EXPECT_EQ(timeout_rc, HSU_EAGAIN);
    EXPECT_GE(slept_ms, 10u);
    hsu_os_wakeup(ch);
    hsu_os_delay_ms(10);
    EXPECT_EQ(woken_rc, 0);
    hsu_os_msleep_uninit(ch);
  });
}

TEST_F(JosSleep, OtherThreadsCannotWaitButLetTheStackRun) {
  in_stack([] {
    uint32_t ch = 0;
    ASSERT_EQ(hsu_os_msleep_init(&ch), 0);
    static int ran = 0;
    jtask_t *t = nullptr;
    ASSERT_EQ(jtask_init(&t, 0), 0);
    jtask_schedule(t, 0, [](void *) { ran++; }, nullptr);
    hsu_al_lock_enter(HSU_HERE);
    EXPECT_EQ(hsu_os_msleep(ch, 0), HSU_ECORRUPT);
    EXPECT_EQ(hsu_al_lock_nesting(), 2u);
    hsu_os_wakeup(ch);
    EXPECT_EQ(hsu_os_msleep(ch, 0), 0);
    hsu_os_delay_ms(5);
    EXPECT_EQ(hsu_al_lock_nesting(), 2u);
    EXPECT_EQ(ran, 1);
    hsu_al_lock_leave();
    hsu_os_msleep_uninit(ch);
  });
}

TEST_F(JosSync, FlagMutexesAndChannelsAreBounded) {
  in_stack([] {
    uint32_t a = 0, b = 0, c = 0;
    // The stack thread holds one channel, the device list one mutex.
    ASSERT_EQ(hsu_os_msleep_init(&a), 0);
    EXPECT_EQ(hsu_os_msleep_init(&b), HSU_ENOMEM);
    hsu_os_msleep_uninit(a);
    ASSERT_EQ(hsu_os_mutex_init(&c), 0);
    hsu_os_mutex_lock(c);
    hsu_os_mutex_unlock(c);
    hsu_os_mutex_uninit(c);
  });
}

struct FatalCase {
  const char *name;
  std::function<void()> body;
};

TEST_F(JosSyncDeathTest, MisuseStopsTheSystem) {
  const FatalCase cases[] = {
      {"leave without enter",
       [] {
         start_layer();
         hsu_al_lock_leave();
         hsu_al_lock_leave();
       }},
      {"second stack thread",
       [] {
         start_layer();
         void *h = nullptr;
         hsu_os_thread_create([](void *) {}, nullptr, 0, &h);
       }},
      {"sleep on a free channel",
       [] {
         start_layer();
         hsu_os_msleep(1, 0);
       }},
      {"task of another thread index",
       [] {
         start_layer();
         jtask_t *t = nullptr;
         jtask_init(&t, 1);
       }},
  };
  ktest::expect_each_fatal_in_kernel(cases);
}

}  // namespace
