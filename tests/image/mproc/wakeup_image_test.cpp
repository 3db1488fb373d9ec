// The wake-up record the booted image keeps in the power processor's
// message RAM, and its notification.
#include <gtest/gtest.h>

#include <atomic>

#include <cstring>

#include "hw/hw.h"
#include "in_process_image.h"
#include "gpioint.h"
#include "mpmint.h"
#include "rpm/rpm_standin.h"
#include "zelt.h"
#include "smem_layout.h"

using testsupport::run_in_process_image;

TEST(WakeupImage, GpioFiveRisingEdgeIsLineFourOfTheRecord) {
  EXPECT_EQ(0, run_in_process_image([] {
    const auto *rec = static_cast<const uint8_t *>(hw_phys_ptr(MPM_RECORD_PHYS, MPM_RECORD_SIZE));
    ASSERT_NE(nullptr, rec);
    EXPECT_EQ(0u, smem_le32(rec + MPM_OFF_ENABLE) | smem_le32(rec + MPM_OFF_ENABLE + 4));
    const uint32_t notified = rpm_standin_wakeup_notifications();
    GPIOIntr_SetWakeupTrigger(5, GPIOINT_TRIGGER_RISING);
    const uint8_t expect[40] = {0, 0, 0, 0, 0, 0, 0, 0,     // not this processor's
                                0x10, 0, 0, 0, 0, 0, 0, 0,  // enable: line 4
                                0, 0, 0, 0, 0, 0, 0, 0,     // detect bit 0
                                0x10, 0, 0, 0, 0, 0, 0, 0,  // detect bit 1: rising edge
                                0, 0, 0, 0, 0, 0, 0, 0};    // polarity
    EXPECT_EQ(0, std::memcmp(expect, rec, sizeof expect));
    // Told with {target 8, interrupt 1}; the booted image's sleep code may
    // tell it of its own changes and send other interrupts meanwhile.
    EXPECT_LT(notified, rpm_standin_wakeup_notifications());
  }));
}

TEST(WakeupImage, LinesThePowerProcessorReportsAreRaisedAgainAfterTheSleep) {
  EXPECT_EQ(0, run_in_process_image([] {
    static std::atomic<int> served{0};
    // The GPIO interrupt controller serves pin 5 (its trigger goes to line 4).
    ASSERT_EQ(0, GPIOIntr_RegisterIsr(5, GPIOINT_TRIGGER_RISING, [](uintptr_t) { served++; }, 0));
    mpmint_enable_int(41);                           // interrupt 216
    const uint32_t raised = hw_intc_raise_count(216);
    const uint32_t lines[3] = {4, 41, 42};           // 42 is not enabled
    ASSERT_EQ(0, rpm_standin_wake(lines, 3));
    // Interrupt 201 wakes the idle core; its sleep exit reads the record.
    for (int i = 0; i < 200 && hw_intc_raise_count(216) == raised; i++) zelt_sleep(1);
    EXPECT_EQ(raised + 1, hw_intc_raise_count(216));
    for (int i = 0; i < 200 && served == 0; i++) zelt_sleep(1);
    EXPECT_EQ(1, served.load()) << "the kept wake-up reaches the pin's handler";
    EXPECT_EQ(0, GPIOIntr_TakeSoftPending(5)) << "taken by the controller";
    const auto *rec = static_cast<const uint8_t *>(hw_phys_ptr(MPM_RECORD_PHYS, MPM_RECORD_SIZE));
    EXPECT_EQ(0u, smem_le32(rec + MPM_OFF_PENDING) | smem_le32(rec + MPM_OFF_PENDING + 4));
  }));
}
