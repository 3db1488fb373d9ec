// Time: sleeps and wait timeouts in virtual time, application timers on the
// wheel (order, periodic, long, deactivate/change), the wheel convention
// the kernel layer relies on, and the expired list.
#include <vector>

#include "rtos_harness.h"

namespace {

using rtos_test::Log;
using rtos_test::Thread;

// Counter units of hw_clock_now() in one kernel tick, used to compare clock readings with tick
// counts.
constexpr uint64_t kTickCounter = hw::kCounterTicksPerKernelTick;

TEST(Time, LongTimeoutCostsNoHostTimeInVirtualTime) {
  rtos_semaphore s;
  uint64_t c0 = 0, c1 = 0;
  rtos_status st = 0;
  rtos_test::run([&] {
    rtos_semaphore_create(&s, "s", 0);
    c0 = hw_clock_now();
    uint32_t t0 = rtos_time_get();
    // Nobody puts the semaphore, so the wait runs its full length. With main blocked and no other
    // test thread, virtual time can move on to the timeout.
    st = rtos_semaphore_get(&s, 3000);  // 30 s
    c1 = hw_clock_now();
    EXPECT_EQ(rtos_time_get() - t0, 3000u);
    t0 = rtos_time_get();
    EXPECT_EQ(rtos_thread_sleep(250), RTOS_SUCCESS);
    EXPECT_EQ(rtos_time_get() - t0, 250u);
  });
  EXPECT_EQ(st, RTOS_NO_INSTANCE);
  // The tick count must match exactly, but the counter may be one tick off either way, between
  // 2999 and 3001 ticks' worth, because a wait can begin partway through a tick.
  EXPECT_GE(c1 - c0, 3000 * kTickCounter - kTickCounter);
  EXPECT_LE(c1 - c0, 3000 * kTickCounter + kTickCounter);
}

TEST(Time, WaitAbortEndsSleepAndWaits) {
  Thread a;
  rtos_status st = 0;
  rtos_test::run([&] {
    a.start("a", 5, [&] { st = rtos_thread_sleep(RTOS_WAIT_FOREVER); });
    EXPECT_EQ(a.t.state, (uint32_t)RTOS_SLEEP);
    EXPECT_EQ(rtos_thread_wait_abort(&a.t), RTOS_SUCCESS);
    // a is more urgent than main, so it woke, stored its status and finished inside the first
    // abort. No wait is left to end.
    EXPECT_EQ(rtos_thread_wait_abort(&a.t), RTOS_WAIT_ABORT_ERROR);
  });
  EXPECT_EQ(st, RTOS_WAIT_ABORTED);
}

// Passed to on_expiry through the timer's integer argument as a pointer, so it must outlive the
// timer's last expiry.
struct Fired {
  Log *log;
  const char *name;
  uint32_t *at;
};

void on_expiry(uintptr_t arg) {
  auto *f = reinterpret_cast<Fired *>(arg);
  // The time is read inside the callback, so an entry such as t3@3 shows the tick at which it
  // really ran.
  f->log->add(std::string(f->name) + "@" + std::to_string(rtos_time_get()));
}

TEST(Timer, FireInOrderPeriodicAndLong) {
  Log log;
  rtos_timer t5, t3, per, lng;
  Fired f5{&log, "t5", nullptr}, f3{&log, "t3", nullptr}, fp{&log, "per", nullptr}, fl{&log, "long", nullptr};
  rtos_test::run([&] {
    auto in = [](Fired &f) { return reinterpret_cast<uintptr_t>(&f); };
    ASSERT_EQ(rtos_timer_create(&t5, "t5", on_expiry, in(f5), 5, 0, RTOS_AUTO_ACTIVATE), RTOS_SUCCESS);
    ASSERT_EQ(rtos_timer_create(&t3, "t3", on_expiry, in(f3), 3, 0, RTOS_AUTO_ACTIVATE), RTOS_SUCCESS);
    // The first expiry comes after 4 ticks and later ones every 30: 4, 34 and 64. The next, at 94,
    // lies beyond the end of the test.
    ASSERT_EQ(rtos_timer_create(&per, "per", on_expiry, in(fp), 4, 30, RTOS_AUTO_ACTIVATE), RTOS_SUCCESS);
    // 70 ticks is more than one turn of the 32-slot wheel, yet the time left must still read
    // correctly: 70 at first, 30 after the 40-tick sleep.
    ASSERT_EQ(rtos_timer_create(&lng, "long", on_expiry, in(fl), 70, 0, RTOS_AUTO_ACTIVATE), RTOS_SUCCESS);
    uint32_t active = 0, left = 0, reload = 0;
    rtos_timer_info(&lng, &active, &left, &reload);
    EXPECT_EQ(active, 1u);
    EXPECT_EQ(left, 70u);
    rtos_thread_sleep(40);
    rtos_timer_info(&lng, &active, &left, &reload);
    EXPECT_EQ(left, 30u);
    rtos_timer_info(&t5, &active, &left, &reload);
    EXPECT_EQ(active, 0u);  // one-shot done
    // This sleep ends at tick 70, just when the long timer is due, so its callback must run before
    // main finishes.
    rtos_thread_sleep(30);
    rtos_timer_deactivate(&per);
  });
  EXPECT_EQ(log.str(), "t3@3 per@4 t5@5 per@34 per@64 long@70");
}

TEST(Timer, DeactivateKeepsWhatWasLeftAndChangeRearms) {
  Log log;
  rtos_timer t;
  Fired f{&log, "t", nullptr};
  rtos_test::run([&] {
    EXPECT_EQ(rtos_timer_create(&t, "t", on_expiry, 0, 0, 0, 0), RTOS_TICK_ERROR);
    ASSERT_EQ(rtos_timer_create(&t, "t", on_expiry, reinterpret_cast<uintptr_t>(&f), 10, 0, RTOS_NO_ACTIVATE),
              RTOS_SUCCESS);
    rtos_thread_sleep(5);
    EXPECT_EQ(rtos_timer_activate(&t), RTOS_SUCCESS);  // at 5, due at 15
    EXPECT_EQ(rtos_timer_activate(&t), RTOS_ACTIVATE_ERROR);
    rtos_thread_sleep(4);
    // At tick 9 a timer due at 15 has 6 ticks left. Deactivating keeps that remainder, and the
    // next activate continues from it instead of the original 10: 29 + 6 = 35.
    EXPECT_EQ(rtos_timer_deactivate(&t), RTOS_SUCCESS);  // 6 left
    rtos_thread_sleep(20);
    EXPECT_EQ(rtos_timer_activate(&t), RTOS_SUCCESS);  // at 29, due at 35
    rtos_thread_sleep(10);
    // With no reload an expired timer has nothing left to count, so it needs a change before it
    // can be activated again.
    EXPECT_EQ(rtos_timer_activate(&t), RTOS_ACTIVATE_ERROR);  // expired one-shot
    EXPECT_EQ(rtos_timer_change(&t, 2, 0), RTOS_SUCCESS);
    EXPECT_EQ(rtos_timer_activate(&t), RTOS_SUCCESS);  // at 39, due at 41
    // Changing an active timer replaces its due time: 39 + 7 = 46, and no expiry is logged at 41.
    EXPECT_EQ(rtos_timer_change(&t, 7, 0), RTOS_SUCCESS);  // active: re-armed, due at 46
    rtos_thread_sleep(10);
    EXPECT_EQ(rtos_timer_delete(&t), RTOS_SUCCESS);
    EXPECT_EQ(rtos_timer_activate(&t), RTOS_TIMER_ERROR);
  });
  EXPECT_EQ(log.str(), "t@35 t@46");
}

// The documented convention: k slots past the current slot with remaining
// count r expires in k + 1 ticks (r <= 32) or r - (32 - k) + 1 ticks.
uint32_t left_by_wheel(const rtos_timer_internal *ti) {
  // Valid only while the timer is on the wheel, because its slot number comes from where list_head
  // points within the slot array.
  rtos_timer_internal **wheel = rtos_timer_wheel();
  uint32_t slot = (uint32_t)(ti->list_head - wheel);
  // Adding the slot count first keeps the unsigned difference from dropping below zero when the
  // slot lies before the current one.
  uint32_t k = (slot + RTOS_TIMER_WHEEL_SLOTS - rtos_timer_current_slot()) % RTOS_TIMER_WHEEL_SLOTS;
  uint32_t r = ti->remaining_ticks;
  // With k = 11, a remaining count of 33 gives 33 - 21 + 1 = 13 ticks, and 100 gives 80.
  return r <= RTOS_TIMER_WHEEL_SLOTS ? k + 1 : r - (RTOS_TIMER_WHEEL_SLOTS - k) + 1;
}

TEST(Timer, WheelConventionPredictsExpiry) {
  Log log;
  // Both vectors get their final size here, since active timers and their arguments are referred
  // to by address and must not move.
  std::vector<rtos_timer> timers(6);
  std::vector<Fired> fired(6);
  // 31, 32 and 33 lie on either side of a full turn of the wheel, and 100 needs several turns.
  const uint32_t ticks[6] = {1, 2, 31, 32, 33, 100};
  std::vector<std::string> names = {"1", "2", "31", "32", "33", "100"};
  std::vector<uint32_t> predicted;
  rtos_test::run([&] {
    rtos_thread_sleep(7);  // any phase of the wheel
    uint32_t start = rtos_time_get();
    for (int i = 0; i < 6; i++) {
      fired[i] = Fired{&log, names[i].c_str(), nullptr};
      rtos_timer_create(&timers[i], names[i].c_str(), on_expiry, reinterpret_cast<uintptr_t>(&fired[i]), ticks[i], 0,
                        RTOS_AUTO_ACTIVATE);
    }
    rtos_thread_sleep(20);
    // These two were set for more than 32 ticks, so they test the longer form of the convention.
    // At tick 27 they have 13 and 80 ticks left, giving 40 and 107.
    for (int i = 4; i < 6; i++) predicted.push_back(start + 20 + left_by_wheel(&timers[i].internal));
    rtos_thread_sleep(100);
  });
  EXPECT_EQ(predicted, (std::vector<uint32_t>{7 + 33, 7 + 100}));
  EXPECT_EQ(log.str(), "1@8 2@9 31@38 32@39 33@40 100@107");
}

// Moving a timer to the expired list and processing it there, as the
// kernel layer's sleep adjustment and tick restart do.
TEST(Timer, ExpiredListProcessedOnTheCaller) {
  Log log;
  rtos_timer t, per;
  Fired f{&log, "t", nullptr}, fp{&log, "per", nullptr};
  rtos_test::run([&] {
    rtos_timer_create(&t, "t", on_expiry, reinterpret_cast<uintptr_t>(&f), 50, 0, RTOS_AUTO_ACTIVATE);
    rtos_timer_create(&per, "per", on_expiry, reinterpret_cast<uintptr_t>(&fp), 50,
                      5 | RTOS_TIMER_NONDEFERRABLE_BIT, RTOS_AUTO_ACTIVATE);
    // Interrupts stay disabled until the list is empty again, so the tick cannot get at it between
    // the moves and the checks.
    uint32_t posture = rtos_interrupt_control(RTOS_INT_DISABLE);
    rtos_timer_move_to_expired(&t.internal);
    rtos_timer_move_to_expired(&per.internal);
    EXPECT_EQ(*rtos_timer_expired_list(), &t.internal);
    EXPECT_EQ(t.internal.remaining_ticks, 0u);
    // The callbacks run here on the calling thread, in the order the timers were moved. Both
    // therefore log at tick 0, ahead of "processed", although they were due at 50.
    rtos_timer_process_expired();
    EXPECT_EQ(*rtos_timer_expired_list(), nullptr);
    rtos_interrupt_control(posture);
    log.add("processed");
    rtos_thread_sleep(5);  // the periodic one re-armed with its reload, top bit masked
    rtos_timer_deactivate(&per);
  });
  EXPECT_EQ(log.str(), "t@0 per@0 processed per@5");
}

}  // namespace
