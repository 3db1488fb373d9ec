// The ADC sensors through the sensors manager, over the front driver and
// the ADC model: readings in milli-degrees, and the board's table, which
// stops at "PA_THERM1".
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "DDIAdc.h"
#include "adc_sensors.h"
#include "hw/hw.h"
#include "hw/vadc.h"
#include "kernel_harness.h"
#include "run/control.h"
#include "sensors_manager.h"

namespace {

// Registers the ADC driver with DAL in a simulated kernel, runs the board's ADC sensor setup, then
// sets the modelled thermistor to several temperatures and reads each back through a sensors
// manager client.
const DalDriverRecord *const kDrivers[] = {&adc_dal_driver};
const DalDriverList kDriverList{1, kDrivers};

// n goes in as the capacity of 64 and comes back as the number of names filled in.
bool listed(const char *name) {
  char names[64][32] = {};
  uint32_t n = 64;
  if (sensors_manager_get_list(names, &n) != 0) return false;
  for (uint32_t i = 0; i < n; i++)
    if (std::strcmp(names[i], name) == 0) return true;
  return false;
}

TEST(AdcSensors, PaThermReadsInMilliDegreesAndTheTableStopsAtPaTherm1) {
  hw_board_init();
  hw_power_on_reset();
  hw_vadc_attach_alone();
  ASSERT_EQ(ktest::run_in_kernel([] {
              DALSYS_Init();
              ASSERT_GE(DALSYS_RegisterDriverList(&kDriverList), 0);
              // Setup reports failure, yet the sensor added before the failing entry stays
              // registered and usable.
              EXPECT_EQ(adc_sensors_setup(), -14);
              EXPECT_TRUE(listed("PA_THERM"));
              EXPECT_FALSE(listed("PA_THERM1"));
              EXPECT_FALSE(listed("XO_THERM"));
              sensor_client *c = sensors_manager_reg_clnt("PA_THERM");
              ASSERT_NE(c, nullptr);
              // The model is set to -55000 but the reading is expected at -40000, the low end of
              // what is reported; the tolerance is one degree.
              for (const auto &[set, want] : {std::pair{"25000", 25000}, {"-55000", -40000}, {"71000", 71000}}) {
                control::execute(std::string("adc set pa_therm ") + set);
                EXPECT_NEAR(sensors_manager_read(c), want, 1000) << set;
              }
              EXPECT_EQ(sensors_manager_dereg_clnt(c), 0);
            }),
            0);
}

}  // namespace
