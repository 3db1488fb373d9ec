// The charger's queries in the booted image go over I2C bus 2 to the
// charger at 0x12: the set-up's writes land in its registers, a query
// reads its register back, and a charger that does not answer counts as
// absent without harm to the battery level.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hw/charger.h"
#include "hw/serial_engine.h"
#include "in_process_image.h"
#include "pm.h"
#include "pm_charger.h"

using testsupport::run_in_process_image;

namespace {

std::string i2c_log() {
  std::string s(hw_se_i2c_log_json(nullptr, 0) + 1, '\0');
  s.resize(hw_se_i2c_log_json(s.data(), s.size()));
  return s;
}

TEST(ChargerImage, QueriesReadTheChargerOverTheBus) {
  EXPECT_EQ(0, run_in_process_image([] {
              hw_charger_power_on();
              hw_charger_write(0x38, 0x44);
              hw_se_logs_clear();
              pm_charger_use_i2c();
              uint8_t v = 0xFF;
              ASSERT_EQ(pm_charger_get_input_state(&v), PM_ERR_NONE);
              EXPECT_EQ(v, 1);
              // The set-up: each register read back, its bits ORed in and written.
              EXPECT_EQ(hw_charger_read(0x30) & 0x80, 0x80);
              EXPECT_EQ(hw_charger_read(0x06), 0x03);
              EXPECT_EQ(hw_charger_read(0x09), 0x20);
              const std::string log = i2c_log();
              EXPECT_NE(log.find("\"byte\":\"0x24\",\"ack\":true"), std::string::npos) << log;
              EXPECT_NE(log.find("\"byte\":\"0x25\",\"ack\":true"), std::string::npos) << log;
              EXPECT_NE(log.find("\"bytes\":\"0920\""), std::string::npos) << log;  // {register, value}
              hw_charger_write(0x3D, 0x02);
              ASSERT_EQ(pm_charger_get_flag_3d(&v), PM_ERR_NONE);
              EXPECT_EQ(v, 1);
            }));
}

TEST(ChargerImage, AChargerThatDoesNotAnswerIsAbsent) {
  EXPECT_EQ(0, run_in_process_image([] {
              ASSERT_EQ(hw_se_i2c_remove(HW_SE_CHARGER_BUS, HW_SE_CHARGER_ADDR), 0);
              pm_charger_use_i2c();
              uint8_t v = 0;
              EXPECT_EQ(pm_charger_get_charge_state(&v), PM_ERR_CHARGER_UNAVAILABLE);
              EXPECT_EQ(pm_module_battery_request(PM_REQ_RESERVED, &v), PM_MODULE_CHARGER_UNAVAILABLE);
              uint32_t level = 999;
              EXPECT_EQ(pm_charger_get_battery_level(&level), PM_ERR_NONE);
              EXPECT_LE(level, 100u);
              EXPECT_NE(i2c_log().find("\"byte\":\"0x24\",\"ack\":false"), std::string::npos) << i2c_log();
            }));
}

}  // namespace
