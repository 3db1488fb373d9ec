// Temperature sensor controller model: codes, threshold words, the
// interrupt on a new crossing, and the control command.
#include <gtest/gtest.h>

#include "hw/hw.h"
#include "hw/tsens.h"
#include "run/control.h"

namespace {

uint32_t reg(uint32_t off) { return HW_TSENS_MPM_BASE + off; }
// Packs a threshold word: lower code in bits 0-9, upper in bits 10-19, mask bits passed in already
// positioned. Nothing is clamped, so an upper code above 1023 would spill into the bits above its
// field.
uint32_t thresholds(uint32_t lower, uint32_t upper, uint32_t masks) { return lower | upper << 10 | masks; }

class TsensModel : public ::testing::Test {
 protected:
  void SetUp() override {
    hw_board_init();
    hw_power_on_reset();
    // Tests leave sensors at other temperatures, so each one starts again from the default, 30 °C
    // (code 480).
    for (uint32_t n = 0; n < HW_TSENS_SENSORS; n++) hw_tsens_set_temp(n, HW_TSENS_DEFAULT_MILLI_C);
  }
  // A running count: tests save it first and check the difference.
  uint32_t raised() { return hw_intc_raise_count(HW_TSENS_IRQ); }
};

TEST_F(TsensModel, CodesFollowTheDefaultCalibration) {
  // The slope is about 2.6 codes per degree: 4 °C lies 26 degrees below 30 °C, and 480 - 68 = 412.
  // The last two rows fall outside the ten-bit range and clamp to 0 and 1023.
  const struct {
    int32_t milli_c;
    uint32_t code;
  } cases[] = {
      {30000, 480}, {4000, 412}, {99000, 659}, {95000, 649}, {-300000, 0}, {500000, 1023},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.milli_c);
    hw_tsens_set_temp(2, c.milli_c);
    EXPECT_EQ(hw_read32(reg(HW_TSENS_STATUS(2))) & 0x3FFu, c.code);
  }
  EXPECT_EQ(hw_read32(reg(HW_TSENS_CYCLE_DONE)) & 1u, 1u);
  // Valid indices end at HW_TSENS_SENSORS - 1, so the count itself is the first one refused.
  EXPECT_EQ(hw_tsens_set_temp(HW_TSENS_SENSORS, 1000), -1);
}

TEST_F(TsensModel, ThresholdWordsKeepTheirTwentyTwoBits) {
  hw_write32(reg(HW_TSENS_THRESHOLD(4)), 0xFFFFFFFFu);
  EXPECT_EQ(hw_read32(reg(HW_TSENS_THRESHOLD(4))), HW_TSENS_THRESHOLD_BITS);
  // Bits 22-31 are set here and must be dropped, leaving 0x123.
  hw_write32(reg(HW_TSENS_THRESHOLD2(1)), 0xFFC00123u);
  EXPECT_EQ(hw_read32(reg(HW_TSENS_THRESHOLD2(1))), 0x123u);
  hw_tsens_set_fuse(HW_TSENS_FUSE2, 0x00300000u);
  hw_write32(HW_SECURITY_CONTROL_BASE + HW_TSENS_FUSE2, 0);  // read-only to firmware
  EXPECT_EQ(hw_read32(HW_SECURITY_CONTROL_BASE + HW_TSENS_FUSE2), 0x00300000u);
  hw_tsens_set_fuse(HW_TSENS_FUSE2, 0);
}

TEST_F(TsensModel, UnmaskedCrossingRaisesTheLineOnce) {
  // Upper at the code of 90 °C on sensor 4, lower masked; interrupt enabled.
  const uint32_t up = hw_tsens_code_for(90000);
  hw_write32(reg(HW_TSENS_THRESHOLD(4)), thresholds(0, up, HW_TSENS_LOWER_MASK));
  hw_write32(reg(HW_TSENS_CTRL), 1);
  uint32_t before = raised();
  hw_tsens_set_temp(4, 89000);
  EXPECT_EQ(raised(), before);
  hw_tsens_set_temp(4, 91000);
  EXPECT_EQ(raised(), before + 1);
  hw_tsens_set_temp(4, 92000);  // still crossed: no new edge
  EXPECT_EQ(raised(), before + 1);

  // The driver masks what it handled; a crossing of the lower then fires.
  hw_write32(reg(HW_TSENS_THRESHOLD(4)), thresholds(hw_tsens_code_for(80000), up, HW_TSENS_UPPER_MASK));
  hw_tsens_set_temp(4, 79000);
  EXPECT_EQ(raised(), before + 2);

  // Masked thresholds, or the interrupt disabled, raise nothing; enabling
  // with a crossing already there raises it.
  hw_write32(reg(HW_TSENS_THRESHOLD(4)), thresholds(0, 1023, HW_TSENS_LOWER_MASK | HW_TSENS_UPPER_MASK));
  hw_tsens_set_temp(4, 200000);
  EXPECT_EQ(raised(), before + 2);
  hw_write32(reg(HW_TSENS_CTRL), 0);
  // The sensor is still at 200 °C, so this unmasks an upper that is already crossed; the disabled
  // interrupt holds it back until the next control write.
  hw_write32(reg(HW_TSENS_THRESHOLD(4)), thresholds(0, up, HW_TSENS_LOWER_MASK));
  EXPECT_EQ(raised(), before + 2);
  hw_write32(reg(HW_TSENS_CTRL), 1);
  EXPECT_EQ(raised(), before + 3);
}

TEST_F(TsensModel, ControlCommandSetsAndShowsTheSensors) {
  hw_tsens_register_control_commands();
  const std::string r = control::execute("thermal tsens 0 4000");
  EXPECT_NE(r.find("\"ok\":true"), std::string::npos) << r;
  EXPECT_NE(r.find("{\"sensor\":0,\"milli_c\":4000,\"code\":412"), std::string::npos) << r;
  EXPECT_EQ(hw_tsens_temp(0), 4000);
  // Only sensor 0 was changed, so sensor 4 still shows the default.
  EXPECT_NE(control::execute("thermal").find("{\"sensor\":4,\"milli_c\":30000,\"code\":480"), std::string::npos);
  for (const char *bad : {"thermal tsens 5 1000", "thermal tsens 0", "thermal tsens x 1", "thermal tsens 0 12a",
                          "thermal probe 0 1"}) {
    SCOPED_TRACE(bad);
    EXPECT_NE(control::execute(bad).find("\"ok\":false"), std::string::npos);
  }
  // "12a" must be refused whole, not applied as 12.
  EXPECT_EQ(hw_tsens_temp(0), 4000);
}

}  // namespace
