// Reading the configuration file from the file system: missing, too large
// for its buffer, and a file that changes a built-in section; the names it
// may use are those the sensors and devices managers list.
#include <string>

#include "devices_manager.h"
#include "efs_api_harness.h"
#include "parsed_sections.h"
#include "sensors_manager.h"
#include "thermal_config.h"

namespace {

struct Loaded {
  setting_list list{};
  int rc;
  explicit Loaded(const char *path) {
    init_settings(&list);
    thermal_builtin_settings(&list);
    rc = load_config(&list, path);
  }
  ~Loaded() { free_parsed_sections(list); }
  int32_t trigger(const char *name) { return find_setting(&list, name)->data.tm.t[0].lvl_trig; }
};

TEST(ThermalLoad, MissingOversizeAndGoodFiles) {
  efsapi::run([] {
    EXPECT_EQ(Loaded(nullptr).rc, -5) << "no file: the built-ins alone";

    const std::string change = "[CPU-MONITOR0]\nthresholds 90000";
    struct Case {
      std::string text;
      int rc;
      int32_t trigger;
    } cases[] = {
        {change, 0, 90000},
        // Padded to the buffer's 2,047 bytes of text: read whole.
        {change + std::string(THERMAL_CONFIG_BUF - 1 - change.size(), ' '), 0, 90000},
        // One byte more cannot be read whole: refused, nothing changed.
        {change + std::string(THERMAL_CONFIG_BUF - change.size(), ' '), -5, 95000},
        {std::string(THERMAL_CONFIG_BUF + 1, '\n'), -5, 95000},
        {"[CPU-MONITOR0\nthresholds 90000\n", -14, 95000},
    };
    for (const Case &c : cases) {
      SCOPED_TRACE(c.text.size());
      ASSERT_EQ(efsapi::put_file("/thermal.conf", c.text), 0);
      Loaded l("/thermal.conf");
      EXPECT_EQ(l.rc, c.rc);
      EXPECT_EQ(l.trigger("CPU-MONITOR0"), c.trigger);
      EXPECT_EQ(l.trigger("CPU-MONITOR2"), 99000);
    }
  });
}

int32_t analog_read(void *) { return 25000; }

TEST(ThermalLoad, SectionsNameWhatTheManagersList) {
  ASSERT_EQ(devices_add_generic(), 0);
  const sensor_ops ops{analog_read, nullptr, nullptr, nullptr};
  ASSERT_EQ(sensors_manager_add_sensor("late_analog", &ops), 0);
  efsapi::run([] {
    ASSERT_EQ(efsapi::put_file("/thermal.conf",
                               "[ANALOG]\nalgo_type monitor\nsensor late_analog\nthresholds 50000\n"
                               "thresholds_clr 45000\nactions modem+fan\naction_info 2+1\n"
                               "[NOWHERE]\nalgo_type monitor\nsensor tsens_tz_sensor4\nthresholds 50000\n"
                               "thresholds_clr 45000\nactions cpu\naction_info 800000\n"),
              0);
    Loaded l("/thermal.conf");
    ASSERT_EQ(l.rc, 0);
    const setting_info *analog = find_setting(&l.list, "ANALOG");
    ASSERT_NE(analog, nullptr);
    EXPECT_FALSE(analog->disable) << "a sensor registered with the manager may be named";
    EXPECT_STREQ(analog->sensor, "late_analog");
    EXPECT_STREQ(analog->data.tm.t[0].actions[0].device, "modem");
    EXPECT_STREQ(analog->data.tm.t[0].actions[1].device, "") << "no device of that name: the action keeps no name";
    // Only the sensors the manager has are nameable; the TSENS ones are not
    // registered in this process.
    const setting_info *nowhere = find_setting(&l.list, "NOWHERE");
    ASSERT_NE(nowhere, nullptr);
    EXPECT_TRUE(nowhere->disable);
  });
}

}  // namespace
