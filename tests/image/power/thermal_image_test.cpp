// The thermal task in the booted image: the built-in sections on this
// board's chip, and configuration files refused or read through the file
// system, with their lines in the thermal log.
#include <gtest/gtest.h>

#include <string>

#include "ULogCore.h"
#include "ULogFront.h"
#include "efs.h"
#include "in_process_image.h"
#include "sensors_manager.h"
#include "thermal.h"
#include "zelt.h"

using testsupport::run_in_process_image;

namespace {

TEST(ThermalImage, BuiltInsRunAndBadFilesAreRefused) {
  EXPECT_EQ(0, run_in_process_image([] {
    std::string text(8192, '\0');
    auto log_text = [&text](const char *name) {
      ulog_text_snapshot(ULogCore_FindLog(name), text.data(), (uint32_t)text.size());
      return std::string(text.c_str());
    };
    for (int i = 0; i < 300 && !thermal_settings(); i++) zelt_sleep(10);
    const setting_list *s = thermal_settings();
    ASSERT_NE(s, nullptr) << "the thermal task built its configuration";
    int sections = 0;
    for (const setting_info *i = s->list; i; i = i->next) sections++;
    EXPECT_EQ(sections, 5) << "no file on the board: the built-ins alone";
    sensor_client *c = sensors_manager_reg_clnt("tsens_tz_sensor4");
    ASSERT_NE(c, nullptr) << "the TSENS sensors are registered";
    EXPECT_EQ(sensors_manager_read(c), 30000);
    sensors_manager_dereg_clnt(c);

    const std::string big(THERMAL_CONFIG_BUF + 1, '\n');
    ASSERT_EQ(efs_put("/thermal-big.conf", big.data(), (uint32_t)big.size(), EFS_O_CREAT | EFS_O_TRUNC, 0644), 0);
    static setting_list list;  // its sections live for the whole run, as the task's do
    init_settings(&list);
    thermal_monitor_init_data(&list);
    EXPECT_EQ(load_config(&list, "/thermal-big.conf"), -5);
    EXPECT_NE(log_text("therm WarningError").find("Config file too large (2049 bytes), max 2047"), std::string::npos);

    const std::string bad = "[NEW]\nalgo_type monitor\nsensor tsens_tz_sensor7\n";
    ASSERT_EQ(efs_put("/thermal-bad.conf", bad.data(), (uint32_t)bad.size(), EFS_O_CREAT | EFS_O_TRUNC, 0644), 0);
    EXPECT_EQ(load_config(&list, "/thermal-bad.conf"), 0);
    EXPECT_NE(log_text("therm WarningError").find("Unknown sensor tsens_tz_sensor7"), std::string::npos);
    EXPECT_NE(log_text("therm Info").find("Create section 'NEW'"), std::string::npos);
  }));
}

}  // namespace
