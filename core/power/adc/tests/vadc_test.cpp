// The voltage ADC driver against the ADC model behind the SPMI arbiter:
// the world's values come back through the scaling, retried reads, and the
// channel lookups.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "hw/hw.h"
#include "hw/spmi.h"
#include "hw/vadc.h"
#include "kernel_harness.h"
#include "run/control.h"
#include "vadc.h"

namespace {

const hw_spmi_slave_ops kSlave0 = {[](void *, uint8_t p) -> int { return p == HW_VADC_PERIPHERAL; },
                                   [](void *, uint16_t a) -> uint8_t { return hw_vadc_read((uint8_t)a); },
                                   [](void *, uint16_t a, uint8_t v) { hw_vadc_write((uint8_t)a, v); }, nullptr};

void in_kernel(const std::function<void()> &body) {
  hw_board_init();
  hw_power_on_reset();
  hw_vadc_power_on();
  hw_spmi_slave_add(0, &kSlave0);
  hw_spmi_map_channels();
  hw_vadc_register_control_commands();
  ASSERT_EQ(ktest::run_in_kernel([&] {
              ASSERT_EQ(vadc_init(), 0);
              body();
            }),
            0);
}

int32_t read(const char *name) {
  vadc_result r{};
  EXPECT_EQ(vadc_read_channel((uint32_t)vadc_get_channel(name), &r), 0) << name;
  EXPECT_EQ(r.status, VADC_RESULT_VALID);
  return r.physical;
}

TEST(Vadc, TheWorldsValuesReadBackThroughTheScaling) {
  in_kernel([] {
    const struct {
      const char *set, *channel;
      int32_t want, tolerance;
    } cases[] = {
        {"adc set vbatt 3550", "VBATT", 3550, 1},       {"adc set vbatt 2300", "VBATT", 2300, 1},
        {"adc set vph_pwr 4800", "VPH_PWR", 4800, 1},   {"adc set pmic_therm 25000", "PMIC_THERM", 25000, 40},
        {"adc set pmic_therm -30000", "PMIC_THERM", -30000, 40}, {"adc set batt_id 47000", "BATT_ID", 47000, 10},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.set);
      ASSERT_NE(control::execute(c.set).find("\"ok\":true"), std::string::npos);
      EXPECT_NEAR(read(c.channel), c.want, c.tolerance);
    }
    for (const char *bad : {"adc set vbatt 6000", "adc set batt_id x", "adc set xo 1", "adc get"})
      EXPECT_NE(control::execute(bad).find("\"ok\":false"), std::string::npos) << bad;
  });
}

TEST(Vadc, ReadsAreTriedFiveTimes) {
  in_kernel([] {
    control::execute("adc set vbatt 3700");
    const uint32_t vbatt = (uint32_t)vadc_get_channel("VBATT");
    vadc_result r{};
    hw_spmi_fail_next_reads(HW_SPMI_STATUS_DONE | HW_SPMI_STATUS_FAILURE, 4);
    EXPECT_EQ(vadc_read_channel(vbatt, &r), 0);
    EXPECT_NEAR(r.physical, 3700, 1);
    hw_spmi_fail_next_reads(HW_SPMI_STATUS_DONE | HW_SPMI_STATUS_FAILURE, 5);
    EXPECT_EQ(vadc_read_channel(vbatt, &r), -1);
    EXPECT_EQ(r.status, VADC_RESULT_INVALID);
    hw_spmi_fail_next(HW_SPMI_STATUS_DONE | HW_SPMI_STATUS_FAILURE, 1);  // a write fails at once
    EXPECT_EQ(vadc_read_channel(vbatt, &r), -1);
    EXPECT_NEAR(read("VBATT"), 3700, 1);
  });
}

TEST(Vadc, ChannelNamesAndScalingLimits) {
  EXPECT_EQ(vadc_get_channel("VBAT"), -1);
  EXPECT_EQ(vadc_get_channel("VBATT_"), -1);
  EXPECT_EQ(vadc_get_channel(nullptr), -1);
  EXPECT_EQ(vadc_get_channel_count(), 4u);
  vadc_result r{};
  EXPECT_EQ(vadc_read_channel(4, &r), -1);
  EXPECT_EQ(r.status, VADC_RESULT_BAD_CHANNEL);
  const uint32_t id = (uint32_t)vadc_get_channel("BATT_ID");
  vadc_scale_result(id, HW_VADC_FULL_SCALE, &r);
  EXPECT_EQ(r.physical, INT_MAX);
  EXPECT_EQ(r.percent, 65535u);
  vadc_scale_result(id, HW_VADC_FULL_SCALE / 2, &r);
  EXPECT_EQ(r.physical, 100000);  // half scale: the resistor equals the pull-up
  vadc_scale_result((uint32_t)vadc_get_channel("VBATT"), HW_VADC_FULL_SCALE, &r);
  EXPECT_EQ(r.physical, 5625);
  EXPECT_EQ(r.microvolts, 5625000u);
}

}  // namespace
