// The sensors manager: requests of several clients combined, invalid
// requests refused, and each request firing once.
#include <gtest/gtest.h>

#include <vector>

#include "sensors_manager.h"

namespace {

// Drives the manager with a fake sensor whose reading the test sets and whose threshold hook
// records what it is given. Readings are delivered by explicit sample and notify calls, as no test
// here calls sensors_manager_init. Callbacks append to a shared event list, which a test clears
// before the step it checks. Each test registers its own sensor name, because the registry
// outlives a test and a lookup returns the first match.
struct Fake {
  int32_t reading = 30000;
  std::vector<std::pair<int32_t, int32_t>> programmed;  // (high, low)
};

int32_t fake_read(void *ctx) { return static_cast<Fake *>(ctx)->reading; }
void fake_program(void *ctx, const thresh_level *hi, const thresh_level *lo) {
  static_cast<Fake *>(ctx)->programmed.push_back({hi->level, lo->level});
}

std::vector<int> g_events;
// Packs one event into a number: a high event (2) with data 2 at 92000 gives 2000000 + 200000 + 92
// = 2200092.
void on_event(sensor_client *, int event, int32_t reading, uint32_t data) {
  g_events.push_back(event * 1000000 + (int)data * 100000 + reading / 1000);
}

// A zero argument marks that level as not requested, so this helper cannot ask for a threshold at
// 0.
sensor_thresh_req req(int32_t hi, int32_t lo, uint32_t data = 0, int32_t interval = 0) {
  return sensor_thresh_req{on_event, data, {hi != 0, hi}, {lo != 0, lo}, {interval != 0, interval}};
}

TEST(SensorsManager, RequestsCombineAndFireOnce) {
  Fake f;
  const sensor_ops ops{fake_read, fake_program, &f};
  ASSERT_EQ(sensors_manager_add_sensor("combine0", &ops), 0);
  sensor_client *a = sensors_manager_reg_clnt("combine0"), *b = sensors_manager_reg_clnt("combine0");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(sensors_manager_reg_clnt("nowhere"), nullptr);

  // The second request lies inside the first, so both of its levels win the combination.
  const sensor_thresh_req ra = req(95000, 80000, 1), rb = req(90000, 85000, 2);
  ASSERT_EQ(sensors_manager_set_thresh_lvl(a, &ra), 0);
  ASSERT_EQ(sensors_manager_set_thresh_lvl(b, &rb), 0);
  sensor_active act{};
  ASSERT_EQ(sensors_manager_active("combine0", &act), 0);
  EXPECT_EQ(act.high.level, 90000);
  EXPECT_EQ(act.low.level, 85000);
  EXPECT_TRUE(act.active);
  EXPECT_EQ(f.programmed.back(), (std::pair<int32_t, int32_t>{90000, 85000}));

  // Low not below high: refused, the earlier request stays.
  const sensor_thresh_req bad = req(90000, 90000, 2);
  EXPECT_EQ(thresh_req_valid(&bad), -22);
  // The result is not checked; what matters is that the combined high is still 90000 afterwards.
  sensors_manager_set_thresh_lvl(b, &bad);
  sensors_manager_active("combine0", &act);
  EXPECT_EQ(act.high.level, 90000);

  // 92000 reaches b's high of 90000 but not a's 95000, and is above both lows.
  f.reading = 92000;
  g_events.clear();
  EXPECT_EQ(sensors_manager_sample("combine0"), 92000);
  EXPECT_EQ(g_events, (std::vector<int>{2000000 + 200000 + 92})) << "client b's high only";
  sensors_manager_active("combine0", &act);
  EXPECT_EQ(act.high.level, 95000) << "a's request alone is left";
  // The same reading again reaches nothing in a's request of 95000/80000, so the event count stays
  // at one.
  sensors_manager_sample("combine0");
  EXPECT_EQ(g_events.size(), 1u) << "b's request fired once";

  // 70000 is at or below a's low of 80000; a low event is 0, so the packed value is 100070.
  f.reading = 70000;
  sensors_manager_sample("combine0");
  EXPECT_EQ(g_events.back(), 0 + 100000 + 70) << "a's low";
  sensors_manager_active("combine0", &act);
  EXPECT_FALSE(act.active) << "no request left";

  EXPECT_EQ(sensors_manager_dereg_clnt(a), 0);
  EXPECT_EQ(sensors_manager_dereg_clnt(b), 0);
  // The client is checked before the request, so a null client is an error even though a null
  // request means clear.
  EXPECT_EQ(sensors_manager_set_thresh_lvl(nullptr, nullptr), -24);
}

TEST(SensorsManager, IntervalOnlyProgramsNoHardware) {
  Fake f;
  const sensor_ops ops{fake_read, fake_program, &f};
  ASSERT_EQ(sensors_manager_add_sensor("interval0", &ops), 0);
  sensor_client *c = sensors_manager_reg_clnt("interval0");
  const sensor_thresh_req r = req(0, 0, 0, 1000);
  ASSERT_EQ(sensors_manager_set_thresh_lvl(c, &r), 0);
  sensor_active act{};
  sensors_manager_active("interval0", &act);
  // With neither a high nor a low the sensor is not active, so the hook is never called, while the
  // interval is still kept.
  EXPECT_FALSE(act.active);
  EXPECT_TRUE(act.interval.valid);
  EXPECT_TRUE(f.programmed.empty());
  uint32_t n = 0;
  ASSERT_EQ(sensors_manager_get_list(nullptr, &n), 0);
  EXPECT_GE(n, 1u);
  EXPECT_EQ(sensors_manager_dereg_clnt(c), 0);
}

// The threshold notifier other subsystems call with a value of their own:
// at or above a high gives 2, else at or below a low 0, each request once.
TEST(SensorsManager, NotifierFiresReachedRequestsOnce) {
  Fake f;
  // The threshold hook is optional; with none, the levels are only combined and compared.
  const sensor_ops ops{fake_read, nullptr, &f};
  ASSERT_EQ(sensors_manager_add_sensor("notify0", &ops), 0);
  sensor_client *hi = sensors_manager_reg_clnt("notify0"), *lo = sensors_manager_reg_clnt("notify0");
  // Each client asks for one side only, so an event from one leaves the other armed.
  const sensor_thresh_req rh = req(90000, 0, 1), rl = req(0, 10000, 2);
  ASSERT_EQ(sensors_manager_set_thresh_lvl(hi, &rh), 0);
  ASSERT_EQ(sensors_manager_set_thresh_lvl(lo, &rl), 0);
  // The order matters, as requests fired by one row stay fired for the next: 95000 gives nothing
  // only because 90000 came before it.
  const struct {
    int32_t value;
    std::vector<int> events;
  } cases[] = {
      {50000, {}},
      {90000, {2000000 + 100000 + 90}},
      {95000, {}},  // the high request has fired already
      {10000, {0 + 200000 + 10}},
      {5000, {}},
  };
  for (const auto &c : cases) {
    g_events.clear();
    EXPECT_EQ(sensor_notify_clients("notify0", c.value), 0);
    EXPECT_EQ(g_events, c.events) << c.value;
  }
  EXPECT_EQ(sensor_notify_clients("nowhere", 1), -14);
  sensor_active act{};
  sensors_manager_active("notify0", &act);
  EXPECT_FALSE(act.active) << "both requests fired";
  sensors_manager_dereg_clnt(hi);
  sensors_manager_dereg_clnt(lo);
}

}  // namespace
