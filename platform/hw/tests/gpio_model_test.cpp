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
    // An outside level left on these pins by an earlier case would override the pulls and outputs
    // under test.
    hw_gpio_release(49);
    hw_gpio_release(30);
  }
};

TEST_F(GpioModel, PullOutputAndOutsideDrive) {
  hw_write32(reg(49, HW_GPIO_CFG), 3);  // input, pull up
  EXPECT_EQ(hw_read32(reg(49, HW_GPIO_IO)) & HW_GPIO_IO_IN, 1u);
  // The outside level wins over the pull-up. Releasing it brings the 1 back with no new write to
  // the configuration.
  hw_gpio_drive(49, 0);
  EXPECT_EQ(hw_read32(reg(49, HW_GPIO_IO)) & HW_GPIO_IO_IN, 0u);
  hw_gpio_release(49);
  EXPECT_EQ(hw_gpio_level(49), 1);

  hw_write32(reg(30, HW_GPIO_CFG), HW_GPIO_CFG_OE);
  // With output enabled, the pin's level follows the OUT bit, first 1 and then 0.
  hw_write32(reg(30, HW_GPIO_IO), HW_GPIO_IO_OUT);
  EXPECT_EQ(hw_gpio_level(30), 1);
  EXPECT_TRUE(hw_gpio_is_output(30));
  hw_write32(reg(30, HW_GPIO_IO), 0);
  EXPECT_EQ(hw_gpio_level(30), 0);
  EXPECT_EQ(hw_gpio_level(HW_GPIO_PINS), 0);  // out of range reads 0
}

TEST_F(GpioModel, TriggersLatchStatusAndRaiseTheSummaryLine) {
  constexpr uint32_t kHigh = HW_GPIO_INTR_POLARITY;
  // Each row arms one trigger and moves the pin once. The BOTH rows fire on either edge whatever
  // the polarity; for LEVEL, polarity 0 makes low the active level, so 1 to 0 fires and 0 to 1
  // does not.
  struct Case {
    uint32_t detect, polarity;
    int from, to;
    bool fires;
  } cases[] = {
      {HW_GPIO_DETECT_RISING, kHigh, 0, 1, true},   {HW_GPIO_DETECT_RISING, kHigh, 1, 0, false},
      {HW_GPIO_DETECT_FALLING, kHigh, 1, 0, true},  {HW_GPIO_DETECT_FALLING, kHigh, 0, 1, false},
      {HW_GPIO_DETECT_BOTH, 0, 1, 0, true},         {HW_GPIO_DETECT_BOTH, kHigh, 0, 1, true},
      {HW_GPIO_DETECT_LEVEL, kHigh, 0, 1, true},    {HW_GPIO_DETECT_LEVEL, 0, 1, 0, true},
      {HW_GPIO_DETECT_LEVEL, 0, 0, 1, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.detect << "/" << c.polarity << " " << c.from << "->" << c.to);
    // The order matters: the pin takes its starting level while the old trigger may still react,
    // then the trigger is turned off and set anew. Status is cleared and the count read last, so
    // only the move to c.to is judged. In the last row the pin is already at its active level when
    // armed.
    hw_gpio_drive(49, c.from);
    hw_write32(reg(49, HW_GPIO_INTR_CFG), 0);
    hw_write32(reg(49, HW_GPIO_INTR_CFG), HW_GPIO_INTR_ENABLE | c.polarity | c.detect << HW_GPIO_INTR_DETECT_SHIFT);
    hw_write32(reg(49, HW_GPIO_INTR_STATUS), 0);
    const uint32_t before = hw_intc_raise_count(HW_GPIO_SUMMARY_IRQ);
    hw_gpio_drive(49, c.to);
    EXPECT_EQ(hw_read32(reg(49, HW_GPIO_INTR_STATUS)), c.fires ? 1u : 0u);
    EXPECT_EQ(hw_intc_raise_count(HW_GPIO_SUMMARY_IRQ) > before, c.fires);
  }
  // Written 1, the status latches and raises the line (a software trigger).
  hw_write32(reg(49, HW_GPIO_INTR_STATUS), 0);
  // The last row left a low-level trigger on a high pin, so only the write of 1 can account for
  // the raise.
  const uint32_t before = hw_intc_raise_count(HW_GPIO_SUMMARY_IRQ);
  hw_write32(reg(49, HW_GPIO_INTR_STATUS), 1);
  EXPECT_EQ(hw_read32(reg(49, HW_GPIO_INTR_STATUS)), 1u);
  EXPECT_EQ(hw_intc_raise_count(HW_GPIO_SUMMARY_IRQ), before + 1);
}

TEST_F(GpioModel, DirectConnectLineCarriesItsPinInsteadOfTheSummary) {
  const uint32_t dc = HW_GPIO_BASE + HW_GPIO_DIRECT_OFFSET + 4 * 3;
  const uint32_t line = HW_GPIO_DIRECT_IRQ(3);
  // The pin starts low so that connecting it as active high does not find it active already.
  hw_gpio_drive(30, 0);
  hw_write32(reg(30, HW_GPIO_INTR_CFG), HW_GPIO_INTR_RAW_STATUS | HW_GPIO_INTR_ENABLE |
                                            HW_GPIO_DETECT_RISING << HW_GPIO_INTR_DETECT_SHIFT |
                                            HW_GPIO_INTR_POLARITY);
  // The register holds the pin number together with the polarity flag, and both read back.
  hw_write32(dc, 30 | HW_GPIO_DIRECT_POLARITY);
  EXPECT_EQ(hw_read32(dc), 30u | HW_GPIO_DIRECT_POLARITY);
  const uint32_t summary = hw_intc_raise_count(HW_GPIO_SUMMARY_IRQ), before = hw_intc_raise_count(line);
  hw_gpio_drive(30, 1);
  EXPECT_EQ(hw_intc_raise_count(line), before + 1);
  EXPECT_EQ(hw_intc_raise_count(HW_GPIO_SUMMARY_IRQ), summary) << "not through the summary";
  // Going low is the inactive direction here, so the line's count stays at before + 1.
  hw_gpio_drive(30, 0);
  EXPECT_EQ(hw_intc_raise_count(line), before + 1);
  // Active low: the line follows the pin going low.
  hw_write32(dc, 30);
  // The write above finds the pin low and raises at once, making before + 2. Going high adds
  // nothing, and the fall makes before + 3.
  hw_gpio_drive(30, 1);
  hw_gpio_drive(30, 0);
  EXPECT_EQ(hw_intc_raise_count(line), before + 3) << "at the write (low already) and on the fall";
  // Without raw status the pin is the summary's again.
  hw_write32(reg(30, HW_GPIO_INTR_CFG), HW_GPIO_INTR_ENABLE | HW_GPIO_DETECT_RISING << HW_GPIO_INTR_DETECT_SHIFT |
                                            HW_GPIO_INTR_POLARITY);
  // The pin was left low, so this is a rising edge. The summary count has not moved since it was
  // read, hence exactly one more.
  hw_gpio_drive(30, 1);
  EXPECT_EQ(hw_intc_raise_count(HW_GPIO_SUMMARY_IRQ), summary + 1);
}

}  // namespace
