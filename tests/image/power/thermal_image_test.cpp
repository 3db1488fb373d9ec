// The thermal task in the booted image: the built-in sections on this
// board's chip, and configuration files refused or read through the file
// system, with their lines in the thermal log.
#include <gtest/gtest.h>

#include <string>

#include "ULogCore.h"
#include "ULogFront.h"
#include "efs.h"
#include "in_process_image.h"
#include "DALSys.h"
#include "devices_manager.h"
#include "sensors_manager.h"
#include "thermal.h"
#include "thermal_log.h"
#include "tsens_dal.h"
#include "zelt.h"
#include "npa.h"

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

// The CPU device's clients combine to the lowest ceiling, and the CPU takes
// the highest level not above it; withdrawing every request lifts it.
TEST(ThermalImage, CpuCeilingTakesTheLevelBelowIt) {
  EXPECT_EQ(0, run_in_process_image([] {
    for (int i = 0; i < 300 && !thermal_settings(); i++) zelt_sleep(10);
    ASSERT_NE(thermal_settings(), nullptr);
    device_client *a = devices_manager_reg_clnt("cpu"), *b = devices_manager_reg_clnt("cpu");
    ASSERT_TRUE(a && b);
    const int32_t high = 1190400, low = 800000;
    EXPECT_EQ(device_clnt_request(a, &high), 1190400);
    EXPECT_EQ(device_clnt_request(b, &low), 800000);
    auto cpu_khz = [] {
      npa_query_result q{};
      npa_query_by_name("/clk/cpu", NPA_QUERY_CURRENT_STATE, &q);
      return q.data.state;
    };
    EXPECT_EQ(cpu_khz(), 499200u) << "800 MHz rounds down, never up to 806.4 MHz";
    EXPECT_EQ(device_clnt_cancel_request(b), 0);
    EXPECT_EQ(cpu_khz(), 806400u);
    devices_manager_dereg_clnt(a);
    devices_manager_dereg_clnt(b);
    int32_t v = 0;
    ASSERT_EQ(devices_manager_value("cpu", &v), 0);
    EXPECT_EQ(v, 2147483647) << "no ceiling";
  }));
}

// The task enables all four channels; enabling again keeps their lines,
// and a channel past the last is dropped.
TEST(ThermalImage, LogChannelsAreEnabledOnce) {
  EXPECT_EQ(0, run_in_process_image([] {
    for (int i = 0; i < 300 && !thermal_settings(); i++) zelt_sleep(10);
    for (const char *name : {"therm WarningError", "therm Info", "therm Debug", "therm Stats"}) {
      ULogHandle h = ULogCore_FindLog(name);
      ASSERT_NE(nullptr, h) << name;
      EXPECT_EQ(1, ulog_buffer_attached(h, ULOG_BUFFER_DATA)) << name;
      EXPECT_EQ(3u, ulog_status(h) & 3u) << name << " created and enabled";
    }
    thermal_log_printf(THERM_LOG_STATS, 1, "marker %d", 7);
    thermal_log_enable(THERM_LOG_STATS);
    thermal_log_enable(40);
    thermal_log_printf(4, 1, "lost %d", 1);
    std::string text(8192, '\0');
    ulog_text_snapshot(ULogCore_FindLog("therm Stats"), text.data(), (uint32_t)text.size());
    EXPECT_NE(std::string::npos, text.find("marker 7"));
  }));
}

// The driver's device: one client context is the engine's, so one attach
// succeeds and the next fails until the first is detached.
TEST(ThermalImage, TsensDeviceHasTwoClientContexts) {
  EXPECT_EQ(0, run_in_process_image([] {
    for (int i = 0; i < 300 && !thermal_settings(); i++) zelt_sleep(10);
    DalDeviceHandle *h = nullptr, *third = nullptr;
    ASSERT_EQ(DAL_DeviceAttach(nullptr, DALDEVICEID_TSENS, &h), 0);
    ASSERT_NE(h, nullptr);
    EXPECT_NE(DAL_DeviceAttach(nullptr, DALDEVICEID_TSENS, &third), 0);
    EXPECT_EQ(third, nullptr);
    uint32_t n = 0;
    EXPECT_EQ(h->table[TSENS_SLOT_NUM_SENSORS]((uintptr_t)h, (uintptr_t)&n, 0, 0), 0);
    EXPECT_EQ(n, 5u);
    int32_t deg = 0;
    EXPECT_EQ(h->table[TSENS_SLOT_GET_TEMP]((uintptr_t)h, 4, (uintptr_t)&deg, 0), 0);
    EXPECT_EQ(deg, 30);
    EXPECT_EQ(h->table[TSENS_SLOT_CHECK_SENSOR]((uintptr_t)h, 5, 0, 0), TSENS_NO_SENSOR);
    const tsens_dal_threshold out_of_range{500, nullptr, nullptr};
    EXPECT_EQ(h->table[TSENS_SLOT_SET_THRESHOLD]((uintptr_t)h, 0, TSENS_UPPER, (uintptr_t)&out_of_range),
              TSENS_BAD_ARG);
    EXPECT_EQ(DAL_DeviceDetach(h), 0);
    EXPECT_EQ(DAL_DeviceAttach(nullptr, DALDEVICEID_TSENS, &third), 0) << "the context is free again";
    DAL_DeviceDetach(third);
  }));
}

}  // namespace
