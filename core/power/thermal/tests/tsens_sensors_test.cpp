// The TSENS sensors through the sensors manager: readings in
// milli-degrees and requests programmed into the controller in degrees;
// an analog table handed in beside them that fails part way.
#include <gtest/gtest.h>

#include "hw/hw.h"
#include "hw/tsens.h"
#include "sensors_manager.h"
#include "tsens.h"
#include "tsens_sensors.h"

namespace {

void ignore(sensor_client *, int, int32_t, uint32_t) {}

int32_t analog_read(void *) { return 25000; }
// Like an analog table whose second channel cannot be resolved: the first
// sensor is added, the table stops at the second.
int analog_table() {
  const sensor_ops ops{analog_read, nullptr, nullptr, nullptr};
  if (sensors_manager_add_sensor("analog_first", &ops) != 0) return -14;
  return -14;
}

TEST(TsensSensors, ReadingsAndRequestsInMilliDegrees) {
  hw_board_init();
  hw_power_on_reset();
  hw_tsens_set_temp(4, 30000);
  sensors_adc_table_register(analog_table);
  EXPECT_EQ(sensors_init(0), -14) << "the analog table failed";
  uint32_t n = 0;
  ASSERT_EQ(sensors_manager_get_list(nullptr, &n), 0);
  EXPECT_EQ(n, 6u) << "five TSENS sensors and the analog one added before the failure";
  sensor_client *c = sensors_manager_reg_clnt("tsens_tz_sensor4");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(sensors_manager_read(c), 30000);

  const sensor_thresh_req r{ignore, 0, {1, 95500}, {1, -400000}, {0, 0}};
  ASSERT_EQ(sensors_manager_set_thresh_lvl(c, &r), 0);
  const uint32_t w = hw_read32(HW_TSENS_MPM_BASE + HW_TSENS_THRESHOLD(4));
  EXPECT_EQ(w >> 10 & 0x3FFu, tsens_temp_to_code(4, 95)) << "95500 programs 95 degrees";
  EXPECT_EQ(w & 0x3FFu, 0u) << "a low below the range is raised to its minimum";
  EXPECT_FALSE(w & (HW_TSENS_UPPER_MASK | HW_TSENS_LOWER_MASK));
  EXPECT_EQ(hw_read32(HW_TSENS_MPM_BASE + HW_TSENS_CTRL), 1u);
  EXPECT_EQ(sensors_manager_dereg_clnt(c), 0);

  sensor_client *a = sensors_manager_reg_clnt("analog_first");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(sensors_manager_read(a), 25000);
  EXPECT_EQ(sensors_manager_dereg_clnt(a), 0);
}

}  // namespace
