// The engine's timers on the timer service (virtual time): one-shot and
// repeating expiry on the timer task, refusals, and no expiry for a timer
// that is gone.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "loc_clock.h"
#include "loc_timer.h"
#include "time_genoff.h"
#include "rtos/rtos.h"
#include "time_harness.h"

namespace {

struct Fired {
  int count = 0;
  uint32_t at = 0;  // kernel ticks of the last expiry
  bool on_timer_task = false;
};

void on_util(void *arg) {
  auto *f = static_cast<Fired *>(arg);
  f->count++;
  f->at = rtos_time_get();
  char name[32] = {};
  zelt_thread_get_name(name, sizeof name);
  f->on_timer_task = std::strcmp(name, "location") == 0;
}

TEST(LocTimer, UtilTimerFiresOncePerStartOnTheTimerTask) {
  EXPECT_EQ(ttest::run([] {
              Fired f;
              LocUtilTimer t("locnetiface_start_timer");
              t.stop();  // never started: nothing happens
              EXPECT_FALSE(t.isStarted());
              t.set(2, on_util, &f);
              const uint32_t start = rtos_time_get();
              t.start();
              ttest::sleep_ms(1000);
              t.start();  // already running: the first expiry stays
              ttest::sleep_ms(1500);
              EXPECT_EQ(f.count, 1);
              EXPECT_TRUE(f.on_timer_task);
              EXPECT_NEAR(static_cast<double>(f.at - start), 200.0, 2.0);
              EXPECT_FALSE(t.isStarted());
              ttest::sleep_ms(5000);
              EXPECT_EQ(f.count, 1);  // once per start
              t.start();
              ttest::sleep_ms(1000);
              t.stop();
              ttest::sleep_ms(3000);
              EXPECT_EQ(f.count, 1);  // stopped before its expiry
            }),
            0);
}

struct Target : LocTimerTarget {
  MsgTask task{"LocHalWorker", true};
  int fired = 0;
  void *shared = nullptr;
  MsgTask *timerTargetTask() override { return &task; }
  void onTimer(void *s) override {
    fired++;
    shared = s;
  }
};

TEST(LocTimer, AdapterTimerOneShotRepeatingAndZero) {
  EXPECT_EQ(ttest::run([] {
              Target target;
              int shared = 0;
              LocAdapterTimer once(&target, 1);
              once.start();  // time-out 0: refused
              EXPECT_FALSE(once.isStarted());
              once.setPeriod(1);
              once.setShared(&shared);
              once.start();
              ttest::sleep_ms(1100);
              EXPECT_EQ(target.fired, 1);
              EXPECT_EQ(target.shared, &shared);
              EXPECT_FALSE(once.isStarted());
              ttest::sleep_ms(3000);
              EXPECT_EQ(target.fired, 1);
              LocAdapterTimer every(&target, 1);
              every.setPeriod(1);
              every.setRepeating(true);
              every.start();
              ttest::sleep_ms(3100);
              EXPECT_EQ(target.fired, 4);
              EXPECT_TRUE(every.isStarted());
              every.stop();
              ttest::sleep_ms(3000);
              EXPECT_EQ(target.fired, 4);
              // Another kind only reaches the target's task, not its handler.
              LocAdapterTimer other(&target, 2);
              other.setPeriod(1);
              other.start();
              ttest::sleep_ms(1100);
              EXPECT_EQ(target.fired, 4);
            }),
            0);
}

struct Gate : LocEngineMsg {
  explicit Gate(volatile bool *open) : open(open) {}
  void proc() const override {
    while (!*open) zelt_sleep(1);
  }
  volatile bool *open;
};

// An expiry already queued on the timer task when its timer is destroyed
// does nothing; the next timer, on the same kernel timer, fires as its own.
TEST(LocTimer, QueuedExpiryOfADestroyedTimerIsDropped) {
  EXPECT_EQ(ttest::run([] {
              Fired f, g;
              auto *t = new LocUtilTimer("gone");
              t->set(1, on_util, &f);
              volatile bool open = false;
              LocTaskTimer::timerTask()->post(new Gate(&open));
              t->start();
              ttest::sleep_ms(1500);  // expired; its message waits behind the gate
              delete t;
              LocUtilTimer next("next");
              next.set(1, on_util, &g);
              open = true;
              ttest::sleep_ms(100);
              EXPECT_EQ(f.count, 0);
              EXPECT_EQ(g.count, 0);
              next.start();
              ttest::sleep_ms(1100);
              EXPECT_EQ(g.count, 1);
              EXPECT_EQ(f.count, 0);
            }),
            0);
}

}  // namespace

namespace {

int g_source_rc = 0;
LocGnssTime g_source_time{};
int gnss_source(void *context, LocGnssTime *out) {
  EXPECT_EQ(out->week, 0u);  // zeroed before the call
  *static_cast<int *>(context) += 1;
  *out = g_source_time;
  return g_source_rc;
}

// The GNSS time wins only when preferred, when the source succeeds and
// when it is plausible (past 315,360,000 ms); else the system time.
TEST(LocClock, GnssOrSystemTime) {
  int calls = 0;
  const uint64_t system = time_get_ms();
  EXPECT_NEAR(static_cast<double>(loc_engine_time_ms(true)), static_cast<double>(system), 1000.0);
  loc_clock_register_gnss_source(gnss_source, &calls);
  struct Case {
    bool preferred;
    int rc;
    uint16_t week;
    uint32_t tow;
    uint64_t want;  // 0: the system time
  } cases[] = {
      {true, 0, 2000, 1234, 2000ull * 604800000ull + 1234},
      {false, 0, 2000, 1234, 0},
      {true, -1, 2000, 1234, 0},
      {true, 0, 0, 315360000, 0},
      {true, 0, 0, 315360001, 315360001},
  };
  for (const auto &c : cases) {
    g_source_rc = c.rc;
    g_source_time = LocGnssTime{};
    g_source_time.week = c.week;
    g_source_time.time_of_week_ms = c.tow;
    const uint64_t got = loc_engine_time_ms(c.preferred);
    if (c.want) {
      EXPECT_EQ(got, c.want);
    }
    else EXPECT_NEAR(static_cast<double>(got), static_cast<double>(time_get_ms()), 1000.0);
  }
  EXPECT_EQ(calls, 4);
  loc_clock_register_gnss_source(nullptr, nullptr);
}

}  // namespace
