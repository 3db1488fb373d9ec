// The threshold monitor over the mitigation devices, on the test's thread:
// sections on a sensor of the test's own, evaluated after each sample, with
// the devices' combined values read back.
#include <gtest/gtest.h>

#include <cstring>

#include "devices_manager.h"
#include "sensors_manager.h"
#include "thermal_config.h"
#include "thermal_monitor.h"

namespace {

// Drives the threshold monitor with a temperature the test controls: both fake sensors read
// g_reading, reach() changes it, and value() and level() read back what the monitor did. The
// fixture registers devices and sensors, builds three sections and runs the first pass once for
// the whole suite. Monitor state therefore carries over from one reading to the next, and the
// expected levels hold for the order in which the readings are given. A temperature meant for one
// section also reaches the others.
int32_t g_reading = 30000;
int32_t fake_read(void *) { return g_reading; }

struct Thr {
  int32_t trig, clr;
  const char *device;
  int32_t value;
};

// The fixture does not run validate_settings, so num_thresholds is filled in here and the
// thresholds must be passed least severe first. The entry stays allocated, because the suite's
// list links to it.
setting_info *section(const char *desc, const char *sensor, bool descending, std::initializer_list<Thr> ts) {
  auto *s = new setting_info{};
  init_setting(s);
  // init_setting has zeroed the entry, so copying one byte less than the field leaves the
  // terminating NUL in place for a name of any length.
  std::strncpy(s->desc, desc, THERMAL_NAME_MAX - 1);
  std::strncpy(s->sensor, sensor, THERMAL_NAME_MAX - 1);
  s->algo_type = ALGO_MONITOR;
  tm_setting &tm = s->data.tm;
  tm.sampling_period_ms = 1000;
  tm.descending = descending;
  for (const Thr &t : ts) {
    tm_threshold &x = tm.t[tm.num_thresholds++];
    x.lvl_trig = t.trig;
    x.lvl_clr = t.clr;
    std::strncpy(x.actions[0].device, t.device, THERMAL_NAME_MAX - 1);
    x.actions[0].info = t.value;
    x.num_actions = 1;
  }
  return s;
}

int32_t value(const char *device) {
  // Starts at a number no test expects, so a lookup that writes nothing is not taken for level 0.
  int32_t v = -99;
  devices_manager_value(device, &v);
  return v;
}

uint32_t level(const char *desc) {
  uint32_t l = 99;
  thermal_monitor_state(desc, &l, nullptr);
  return l;
}

// Sets the reading, samples the sensor (its clients' requests fire) and
// runs the monitor's evaluation of what became pending.
void reach(int32_t milli_c) {
  g_reading = milli_c;
  // THREE listens on fake0 and COLD on fake1, so both are sampled whichever section the test looks
  // at.
  sensors_manager_sample("fake0");
  sensors_manager_sample("fake1");
  thermal_monitor_pass(0);
}

class Monitor : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(devices_add_generic(), 0);
    const sensor_ops ops{fake_read, nullptr, nullptr, nullptr};
    ASSERT_EQ(sensors_manager_add_sensor("fake0", &ops), 0);
    ASSERT_EQ(sensors_manager_add_sensor("fake1", &ops), 0);
    static setting_list list;
    init_settings(&list);
    // Added at the head: the list runs in the reverse order.
    add_setting(&list, section("BROKEN", "fake1", false, {{50000, 45000, "fan", 1}}));
    add_setting(&list, section("COLD", "fake1", true, {{5000, 10000, "vdd_restriction", 1}}));
    add_setting(&list, section("THREE", "fake0", false,
                               {{60000, 55000, "modem", 1}, {70000, 65000, "modem", 2}, {80000, 75000, "modem", 3}}));
    ASSERT_EQ(thermal_monitor_setup(&list), 0);
    // The first pass is given 1, the later ones in reach() 0. The hysteresis test counts on this
    // pass having run at 30000.
    thermal_monitor_pass(1);
  }
};

TEST_F(Monitor, DevicesCombineTheMostSevereRequest) {
  device_client *a = devices_manager_reg_clnt("modem_cx"), *b = devices_manager_reg_clnt("modem_cx");
  ASSERT_TRUE(a && b);
  const int32_t one = 1, three = 3, seven = 7, minus = -1;
  EXPECT_EQ(device_clnt_request(a, &one), 1);
  EXPECT_EQ(device_clnt_request(b, &three), 3);
  EXPECT_EQ(device_clnt_cancel_request(b), 0);
  EXPECT_EQ(value("modem_cx"), 1) << "withdrawing level 3 leaves level 1";
  // The 7 is cut to 3, so client a now holds the top level; the -1 that follows is refused and
  // dereg_clnt withdraws what a still held.
  EXPECT_EQ(device_clnt_request(a, &seven), 3) << "at most the highest level";
  EXPECT_EQ(device_clnt_request(a, &minus), -22);
  EXPECT_EQ(devices_manager_dereg_clnt(a), 0);
  EXPECT_EQ(devices_manager_dereg_clnt(b), 0);
  EXPECT_EQ(value("modem_cx"), 0);

  device_client *cx = devices_manager_reg_clnt("cx_min_request");
  ASSERT_NE(cx, nullptr);
  EXPECT_EQ(device_clnt_request(cx, &one), -1) << "not on this chip's target";
  EXPECT_EQ(value("cx_min_request"), 0);
  devices_manager_dereg_clnt(cx);

  EXPECT_EQ(devices_manager_reg_clnt("fan"), nullptr);
  EXPECT_EQ(devices_manager_reg_clnt(nullptr), nullptr);
  EXPECT_EQ(device_clnt_request(nullptr, &one), -24);
  uint32_t n = 0;
  EXPECT_EQ(devices_manager_get_list(nullptr, &n), 0);
  EXPECT_EQ(n, 9u);
  device_info info[9];
  ASSERT_EQ(devices_manager_get_list(info, &n), 0);
  EXPECT_STREQ(info[0].name, "cpu");
  EXPECT_EQ(info[0].dev_type, DEVICE_OP_VALUE);
  EXPECT_STREQ(info[8].name, "none");
}

TEST_F(Monitor, HysteresisStepsAndTheHighestRaisedThresholdActs) {
  int disabled = 0;
  ASSERT_EQ(thermal_monitor_state("BROKEN", nullptr, &disabled), 0);
  EXPECT_TRUE(disabled) << "a device missing from the table disables its section";
  EXPECT_EQ(value("vdd_restriction"), 0) << "the start-up level is dropped after the first pass";

  struct Step {
    int32_t reading;
    uint32_t level;
    int32_t modem;
    int32_t armed_high, armed_low;  // 0: not valid
  };
  // The steps depend on their order: 77000 keeps level 3 only because 85000 raised it before;
  // coming from 30000 it would pass just the first two triggers.
  const Step steps[] = {
      {30000, 0, 0, 60000, 0},
      {85000, 3, 3, 0, 75000},      // above all three at once: only the third acts
      {77000, 3, 3, 0, 75000},      // between the third's clear and trigger: stays
      {60000, 1, 1, 70000, 55000},  // below the second clear, above the first: the first acts again
      {72000, 2, 2, 80000, 65000},
      {50000, 0, 0, 60000, 0},      // every alarm clears: the request is cancelled
  };
  for (const Step &s : steps) {
    reach(s.reading);
    EXPECT_EQ(level("THREE"), s.level) << s.reading;
    EXPECT_EQ(value("modem"), s.modem) << s.reading;
    sensor_active a{};
    ASSERT_EQ(sensors_manager_active("fake0", &a), 0);
    // The armed pair is the next trigger above and the clear level of the highest raised
    // threshold. At 72000 the second is raised, which gives 80000 and 65000.
    EXPECT_EQ(a.high.valid ? a.high.level : 0, s.armed_high) << s.reading;
    EXPECT_EQ(a.low.valid ? a.low.level : 0, s.armed_low) << s.reading;
  }
}

TEST_F(Monitor, DescendingSectionRestrictsWhenCold) {
  // Exactly the trigger counts as reached, and exactly the clear level (10000 below) releases it.
  reach(5000);
  EXPECT_EQ(level("COLD"), 1u);
  EXPECT_EQ(value("vdd_restriction"), 1);
  reach(9000);
  EXPECT_EQ(value("vdd_restriction"), 1) << "below the clear level: held";
  reach(10000);
  EXPECT_EQ(level("COLD"), 0u);
  EXPECT_EQ(value("vdd_restriction"), 0);
}

}  // namespace
