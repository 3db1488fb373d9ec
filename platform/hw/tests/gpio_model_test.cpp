// GPIO model: levels, pulls, outputs and interrupt triggers.
#include <gtest/gtest.h>

#include "hw/gpio.h"
#include "hw/hw.h"

namespace {

uint32_t reg(uint32_t pin, uint32_t off) { return HW_GPIO_BASE + pin * HW_GPIO_STRIDE + off; }

class GpioModel : public ::testing::Test {
 protected:
  void SetUp() override {
    hw_board_init();
    hw_power_on_reset();
    hw_gpio_release(49);
    hw_gpio_release(30);
  }
};

TEST_F(GpioModel, PullOutputAndOutsideDrive) {
  hw_write32(reg(49, HW_GPIO_CFG), 3);  // input, pull up
  EXPECT_EQ(hw_read32(reg(49, HW_GPIO_IO)) & HW_GPIO_IO_IN, 1u);
  hw_gpio_drive(49, 0);
  EXPECT_EQ(hw_read32(reg(49, HW_GPIO_IO)) & HW_GPIO_IO_IN, 0u);
  hw_gpio_release(49);
  EXPECT_EQ(hw_gpio_level(49), 1);

  hw_write32(reg(30, HW_GPIO_CFG), HW_GPIO_CFG_OE);
  hw_write32(reg(30, HW_GPIO_IO), HW_GPIO_IO_OUT);
  EXPECT_EQ(hw_gpio_level(30), 1);
  EXPECT_TRUE(hw_gpio_is_output(30));
  hw_write32(reg(30, HW_GPIO_IO), 0);
  EXPECT_EQ(hw_gpio_level(30), 0);
  EXPECT_EQ(hw_gpio_level(HW_GPIO_PINS), 0);  // out of range reads 0
}

TEST_F(GpioModel, TriggersLatchStatusAndRaiseTheSummaryLine) {
  struct Case {
    uint32_t trig;
    int from, to;
    bool fires;
  } cases[] = {
      {HW_GPIO_TRIG_RISING, 0, 1, true},   {HW_GPIO_TRIG_RISING, 1, 0, false},
      {HW_GPIO_TRIG_FALLING, 1, 0, true},  {HW_GPIO_TRIG_FALLING, 0, 1, false},
      {HW_GPIO_TRIG_BOTH, 1, 0, true},     {HW_GPIO_TRIG_LEVEL_HIGH, 0, 1, true},
  };
  for (const Case &c : cases) {
    hw_gpio_drive(49, c.from);
    hw_write32(reg(49, HW_GPIO_INTR_CFG), 0);
    hw_write32(reg(49, HW_GPIO_INTR_STATUS), 1);
    hw_write32(reg(49, HW_GPIO_INTR_CFG), 1 | (c.trig << 1));
    hw_write32(reg(49, HW_GPIO_INTR_STATUS), 1);
    const uint32_t before = hw_intc_raise_count(HW_GPIO_SUMMARY_IRQ);
    hw_gpio_drive(49, c.to);
    EXPECT_EQ(hw_read32(reg(49, HW_GPIO_INTR_STATUS)), c.fires ? 1u : 0u) << c.trig;
    EXPECT_EQ(hw_intc_raise_count(HW_GPIO_SUMMARY_IRQ) > before, c.fires) << c.trig;
  }
}

}  // namespace
