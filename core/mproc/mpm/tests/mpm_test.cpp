// The wake-up record in the power processor's message RAM: trigger types,
// GPIO lines, the notification, and the re-raise of pending lines.
#include <gtest/gtest.h>

#include <string>

#include "ULogFront.h"
#include "err.h"
#include "hw/gpio.h"
#include "kernel_harness.h"
#include "modem/modem.h"
#include "mpmint.h"
#include "smem_layout.h"

namespace {

// Each case stands for a fresh boot.
using Mpm = ktest::BootTest;
using MpmDeathTest = ktest::BootTest;

uint8_t *record() { return static_cast<uint8_t *>(hw_phys_ptr(MPM_RECORD_PHYS, MPM_RECORD_SIZE)); }
uint32_t rec(uint32_t off, uint32_t w = 0) { return smem_le32(record() + off + 4 * w); }

int run(const std::function<void()> &body) {
  return ktest::run_in_kernel([&] {
    modem_hw_install();  // the message RAM and the interrupt register
    mpmint_init();
    body();
  });
}

std::string mpm_log() {
  static char buf[4096];
  ulog_text_snapshot(ULogCore_FindLog("MPM Driver log"), buf, sizeof buf);
  return buf;
}

TEST_F(Mpm, GpioFiveRisingSetsLineFourAndRingsThePowerProcessor) {
  EXPECT_EQ(0, run([] {
    EXPECT_EQ(0u, rec(MPM_OFF_ENABLE) | rec(MPM_OFF_ENABLE, 1));
    const uint32_t before = modem_ipcint_write_count();
    GPIOIntr_SetWakeupTrigger(5, GPIOINT_TRIGGER_RISING);
    EXPECT_EQ(1u << 4, rec(MPM_OFF_ENABLE));
    EXPECT_EQ(0u, rec(MPM_OFF_DETECT0));
    EXPECT_EQ(1u << 4, rec(MPM_OFF_DETECT1));
    EXPECT_EQ(0u, rec(MPM_OFF_POLARITY));
    EXPECT_EQ(before + 2, modem_ipcint_write_count());  // the type, then the enable
    EXPECT_EQ(0x2u, modem_ipcint_last_write());          // target 8, interrupt 1
    mpmint_disable_gpio_wakeup(5);
    EXPECT_EQ(0u, rec(MPM_OFF_ENABLE));
    // A GPIO without a wake-up line only logs.
    mpmint_config_gpio_wakeup(3, MPM_DETECT_EDGE, MPM_POLARITY_RISING);
    EXPECT_EQ(0u, rec(MPM_OFF_ENABLE));
    EXPECT_NE(std::string::npos, mpm_log().find("WARNING: Invalid GPIO config request (GPIO id: 3)"));
  }));
}

TEST_F(Mpm, TriggerTypesWriteTheirThreeBits) {
  EXPECT_EQ(0, run([] {
    struct Case {
      uint32_t detection, polarity, d0, d1, pol;
    };
    const Case cases[] = {{0, 0, 0, 0, 0}, {0, 1, 0, 0, 1}, {1, 0, 1, 0, 0}, {1, 1, 0, 1, 0}, {1, 2, 1, 1, 0}};
    for (const Case &c : cases) {
      mpmint_config_int(62, c.detection, c.polarity);  // line 62 is word 1, bit 30
      const uint32_t bit = 1u << 30;
      EXPECT_EQ(c.d0 ? bit : 0u, rec(MPM_OFF_DETECT0, 1)) << c.detection << c.polarity;
      EXPECT_EQ(c.d1 ? bit : 0u, rec(MPM_OFF_DETECT1, 1)) << c.detection << c.polarity;
      EXPECT_EQ(c.pol ? bit : 0u, rec(MPM_OFF_POLARITY, 1)) << c.detection << c.polarity;
    }
    // Lines without a local interrupt are left alone.
    mpmint_config_int(3, 1, 1);
    mpmint_enable_int(3);
    EXPECT_EQ(0u, rec(MPM_OFF_ENABLE));
    // Through the interrupt controller: mapped interrupts only.
    EXPECT_EQ(0, InterruptController_SetWakeupTrigger(216, INTC_TRIGGER_FALLING));
    EXPECT_EQ(1u << 9, rec(MPM_OFF_DETECT0, 1) & (1u << 9));  // line 41, falling: detect bit 0
    EXPECT_EQ(-1, InterruptController_SetWakeupTrigger(100, INTC_TRIGGER_RISING));
    EXPECT_EQ(-1, InterruptController_SetWakeupTrigger(216, 6));
  }));
}

TEST_F(Mpm, PendingEnabledLinesAreRaisedAgainHighestFirst) {
  EXPECT_EQ(0, run([] {
    GPIOIntr_SetWakeupTrigger(5, GPIOINT_TRIGGER_RISING);  // line 4
    mpmint_enable_int(41);                           // interrupt 216
    const uint32_t raised216 = hw_intc_raise_count(216), raised214 = hw_intc_raise_count(214);
    const uint32_t summary = hw_intc_raise_count(HW_GPIO_SUMMARY_IRQ);
    // What the power processor reports: lines 4, 41 and 42 (42 not enabled).
    smem_put32(record() + MPM_OFF_PENDING, 1u << 4);
    smem_put32(record() + MPM_OFF_PENDING + 4, (1u << 9) | (1u << 10));
    const uint32_t prev = rtos_interrupt_control(RTOS_INT_DISABLE);
    mpmint_retrigger_pending();
    rtos_interrupt_control(prev);
    EXPECT_EQ(raised216 + 1, hw_intc_raise_count(216));
    EXPECT_EQ(raised214, hw_intc_raise_count(214));
    EXPECT_EQ(summary + 1, hw_intc_raise_count(HW_GPIO_SUMMARY_IRQ));
    EXPECT_EQ(1, GPIOIntr_TakeSoftPending(5));
    EXPECT_EQ(0, GPIOIntr_TakeSoftPending(5));
    EXPECT_EQ(0u, rec(MPM_OFF_PENDING) | rec(MPM_OFF_PENDING, 1));
    const std::string log = mpm_log();
    const size_t irq = log.find("(type: \"IRQ\") (num: 216)"), gpio = log.find("(type: \"GPIO\") (num: 5)");
    ASSERT_NE(std::string::npos, irq) << log;
    ASSERT_NE(std::string::npos, gpio) << log;
    EXPECT_LT(irq, gpio);  // line 41 before line 4
  }));
}

TEST_F(MpmDeathTest, LevelTriggerOnBothEdgesStopsTheSystem) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run([] {
                ktest::echo_console();
                mpmint_config_int(41, MPM_DETECT_LEVEL, MPM_POLARITY_BOTH);
              }),
              ::testing::ExitedWithCode(ERR_FATAL_EXIT_CODE), "mpmint");
}

}  // namespace
