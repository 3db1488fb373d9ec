// Reading the configuration file from the file system: missing, too large
// for its buffer, and a file that changes a built-in section.
#include <string>

#include "efs_api_harness.h"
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

}  // namespace
