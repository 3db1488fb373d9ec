// The GPIO interrupt controller's direct-connect lines on a board with two
// of them: the interrupt controller's trigger per platform, a pin routed to
// its own line (not the summary), both edges armed from the pin's level and
// re-armed each time, the flag that requires a line, and -1 for pins
// beyond the controller.
#include <gtest/gtest.h>

#include <atomic>

#include "DALProp.h"
#include "DALSys.h"
#include "gpioint.h"
#include "gpioint_board.h"
#include "gpioint_dal.h"
#include "hw/gpio.h"
#include "intc_dal.h"
#include "kernel_harness.h"
#include "mpmint.h"
#include "tlmm.h"

extern const DalPropInfoEntry gpioint_board_devcfg_table[];

namespace {

const InterruptRegisterTable kRegs = {HW_GICD_BASE, 0, HW_GICC_BASE - HW_GICD_BASE, {0, 0}};
const InterruptInitEntry kInit[] = {{INTC_INVALID_ID, 0, nullptr}};

const DalDriverRecord *const kDrivers[] = {&gpioint_dal_driver, &intc_dal_driver};
const DalDriverList kList{2, kDrivers};


std::atomic<int> g_hits{0};
void isr(uintptr_t) { g_hits++; }
void other(uintptr_t) {}

void wait_hits(int n) {
  for (int i = 0; i < 100 && g_hits < n; i++) zelt_sleep(1);
}

TEST(GpioIntDirect, TriggersPerPlatform) {
  const struct {
    uint32_t trigger, platform, intc;
  } cases[] = {
      {GPIOINT_TRIGGER_HIGH, 0, INTC_TRIGGER_LEVEL_HIGH},   {GPIOINT_TRIGGER_LOW, 0, INTC_TRIGGER_LEVEL_LOW},
      {GPIOINT_TRIGGER_RISING, 0, INTC_TRIGGER_RISING},     {GPIOINT_TRIGGER_FALLING, 0, INTC_TRIGGER_FALLING},
      {GPIOINT_TRIGGER_LOW, 1, INTC_TRIGGER_LEVEL_HIGH},    {GPIOINT_TRIGGER_FALLING, 1, INTC_TRIGGER_RISING},
      {GPIOINT_TRIGGER_LOW, 2, INTC_TRIGGER_LEVEL_HIGH},    {GPIOINT_TRIGGER_FALLING, 2, INTC_TRIGGER_RISING},
      {GPIOINT_TRIGGER_LOW, 3, INTC_TRIGGER_LEVEL_LOW},     {GPIOINT_TRIGGER_HIGH, 1, INTC_TRIGGER_LEVEL_HIGH},
      {GPIOINT_TRIGGER_BOTH, 0, 1},                         {9, 0, 1},
  };
  for (const auto &c : cases)
    EXPECT_EQ(c.intc, gpioint_direct_trigger(c.trigger, c.platform)) << c.trigger << " on " << c.platform;
}

TEST(GpioIntDirect, PinsTakeTheirLinesAndBothEdgesRearm) {
  EXPECT_EQ(0, ktest::run_in_kernel([] {
    ASSERT_EQ(0, gpioint_test::boot_board(gpioint_board_devcfg_table, &kList));
    TLMM_DeviceInit();
    gpioint_init();

    // Rising on pin 12: the first free line, register 0, interrupt 240.
    hw_gpio_drive(12, 0);
    ASSERT_EQ(0, GPIOIntr_RegisterIsrEx(12, GPIOINT_TRIGGER_RISING, isr, 0, GPIOINT_FLAG_DIRECT));
    EXPECT_EQ(0, gpioint_direct_line(12));
    const uint32_t summary = hw_intc_raise_count(HW_GPIO_SUMMARY_IRQ);
    hw_gpio_drive(12, 1);
    wait_hits(1);
    EXPECT_EQ(1, g_hits.load());
    EXPECT_EQ(summary, hw_intc_raise_count(HW_GPIO_SUMMARY_IRQ)) << "not through the summary";
    EXPECT_EQ(0u, gpioint_enabled_count()) << "no crystal vote for a direct pin";
    uint32_t on = 9;
    EXPECT_EQ(0, GPIOIntr_IsInterruptEnabled(12, &on));
    EXPECT_EQ(1u, on) << "asked of the interrupt controller";
    ASSERT_EQ(0, GPIOIntr_DisableInterrupt(12));
    EXPECT_EQ(0, GPIOIntr_IsInterruptEnabled(12, &on));
    EXPECT_EQ(0u, on);
    hw_gpio_drive(12, 0);
    hw_gpio_drive(12, 1);
    zelt_sleep(5);
    EXPECT_EQ(1, g_hits.load()) << "disabled: the edge reaches nothing";
    hw_gpio_drive(12, 0);  // routed again while high, the line would see a rise
    ASSERT_EQ(0, GPIOIntr_EnableInterrupt(12));

    // Both edges on pin 20 standing high: armed for the fall, then the rise.
    hw_gpio_drive(20, 1);
    ASSERT_EQ(0, GPIOIntr_RegisterIsr(20, GPIOINT_TRIGGER_BOTH, isr, 0));
    EXPECT_EQ(1, gpioint_direct_line(20));
    EXPECT_EQ(0u, hw_read32(HW_GPIO_BASE + HW_GPIO_DIRECT_OFFSET + 4) & HW_GPIO_DIRECT_POLARITY);
    hw_gpio_drive(20, 0);
    wait_hits(2);
    EXPECT_EQ(2, g_hits.load());
    EXPECT_EQ(HW_GPIO_DIRECT_POLARITY, hw_read32(HW_GPIO_BASE + HW_GPIO_DIRECT_OFFSET + 4) & HW_GPIO_DIRECT_POLARITY);
    hw_gpio_drive(20, 1);
    wait_hits(3);
    EXPECT_EQ(3, g_hits.load());

    // Both lines taken: a pin that requires one is refused, another one goes
    // through the summary, and the crystal vote counts it unless it has a
    // wake-up line.
    uint32_t plain = 25;
    while (mpmint_gpio_line(plain) >= 0) plain++;
    EXPECT_EQ(-1, GPIOIntr_RegisterIsrEx(plain, GPIOINT_TRIGGER_RISING, isr, 0, GPIOINT_FLAG_DIRECT));
    EXPECT_EQ(0, GPIOIntr_RegisterIsr(plain, GPIOINT_TRIGGER_RISING, isr, 0));
    EXPECT_EQ(-1, gpioint_direct_line(plain));
    EXPECT_EQ(1u, gpioint_enabled_count());
    EXPECT_EQ(0, GPIOIntr_DeregisterIsr(plain, isr));
    EXPECT_EQ(0u, gpioint_enabled_count());
    EXPECT_EQ(-1, GPIOIntr_RegisterIsr(12, GPIOINT_TRIGGER_RISING, other, 0)) << "a second routine";

    // Deregistered, pin 12's line is free again and its edges reach nothing.
    EXPECT_EQ(0, GPIOIntr_DeregisterIsr(12, isr));
    EXPECT_EQ(-1, gpioint_direct_line(12));
    hw_gpio_drive(12, 0);
    hw_gpio_drive(12, 1);
    zelt_sleep(5);
    EXPECT_EQ(3, g_hits.load());
    EXPECT_EQ(0, GPIOIntr_RegisterIsrEx(40, GPIOINT_TRIGGER_RISING, isr, 0, GPIOINT_FLAG_DIRECT));
    EXPECT_EQ(0, gpioint_direct_line(40));

    // Pins beyond the controller.
    uint32_t out = 0;
    for (uint32_t pin : {GPIOINT_PIN_COUNT, 0xFFFFFFFFu}) {
      EXPECT_EQ(-1, GPIOIntr_RegisterIsr(pin, GPIOINT_TRIGGER_RISING, isr, 0));
      EXPECT_EQ(-1, GPIOIntr_SetTrigger(pin, GPIOINT_TRIGGER_RISING));
      EXPECT_EQ(-1, GPIOIntr_EnableInterrupt(pin));
      EXPECT_EQ(-1, GPIOIntr_DisableInterrupt(pin));
      EXPECT_EQ(-1, GPIOIntr_TriggerInterrupt(pin));
      EXPECT_EQ(-1, GPIOIntr_ClearInterrupt(pin));
      EXPECT_EQ(-1, GPIOIntr_IsInterruptPending(pin, &out));
      EXPECT_EQ(-1, GPIOIntr_DeregisterIsr(pin, isr));
    }
    for (uint32_t pin : {20u, 40u}) EXPECT_EQ(0, GPIOIntr_DeregisterIsr(pin, isr));
  }));
}

}  // namespace

const InterruptConfigData g_gpioint_test_intc = {0, HW_IRQ_LINES, kInit, &kRegs};
