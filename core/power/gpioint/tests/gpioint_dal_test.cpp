// The GPIO interrupt controller through its device-access handle: a
// routine registered with its context in the two-word record runs on a
// software trigger and on a real edge of the pin, and the slots the
// controller does not serve answer -1.
#include <gtest/gtest.h>

#include <atomic>

#include "DALSys.h"
#include "gpioint.h"
#include "gpioint_dal.h"
#include "hw/gpio.h"
#include "kernel_harness.h"

namespace {

const DalDriverRecord *const kDrivers[] = {&gpioint_dal_driver};
const DalDriverList kList{1, kDrivers};

std::atomic<int> g_hits{0};
uintptr_t g_ctx_seen;
void isr(uintptr_t ctx) {
  g_ctx_seen = ctx;
  g_hits++;
}

int32_t slot(DalDeviceHandle *h, uint32_t n, uintptr_t a, uintptr_t b = 0, uintptr_t c = 0) {
  return h->table[n](reinterpret_cast<uintptr_t>(h), a, b, c);
}

TEST(GpioIntDal, RoutinesRunThroughTheHandlesSlots) {
  EXPECT_EQ(0, ktest::run_in_kernel([] {
              DALSYS_Init();
              ASSERT_GE(DALSYS_RegisterDriverList(&kList), 0);
              DalDeviceHandle *h = nullptr;
              EXPECT_NE(0, DAL_DeviceAttachEx(nullptr, DALDEVICEID_GPIOINT, 0x00010000, &h))
                  << "no client before the start-up entry";
              gpioint_init();
              ASSERT_EQ(0, DAL_DeviceAttachEx(nullptr, DALDEVICEID_GPIOINT, 0x00010000, &h));
              DalDeviceHandle *newer = nullptr;
              EXPECT_EQ(-83, DAL_DeviceAttachEx(nullptr, DALDEVICEID_GPIOINT_ALT, 0x00010001, &newer));
              constexpr uint32_t pin = 40;
              const uintptr_t rec[2] = {reinterpret_cast<uintptr_t>(isr), 0x5A5A};
              ASSERT_EQ(0, slot(h, GPIOINT_SLOT_REGISTER, pin, GPIOINT_TRIGGER_RISING, reinterpret_cast<uintptr_t>(rec)));
              EXPECT_EQ(-1, slot(h, GPIOINT_SLOT_REGISTER, pin, GPIOINT_TRIGGER_RISING, 0)) << "no record";
              ASSERT_EQ(0, slot(h, GPIOINT_SLOT_TRIGGER, pin));
              for (int i = 0; i < 100 && g_hits == 0; i++) zelt_sleep(1);
              EXPECT_EQ(1, g_hits.load());
              EXPECT_EQ(0x5A5Au, g_ctx_seen);
              hw_gpio_drive(pin, 0);
              hw_gpio_drive(pin, 1);
              for (int i = 0; i < 100 && g_hits < 2; i++) zelt_sleep(1);
              EXPECT_EQ(2, g_hits.load());
              for (uint32_t unserved : {14u, 18u, 19u, 21u}) EXPECT_EQ(-1, slot(h, unserved, pin)) << unserved;
              uint32_t on = 9;
              EXPECT_EQ(0, slot(h, GPIOINT_SLOT_IS_ENABLED, pin, reinterpret_cast<uintptr_t>(&on)));
              EXPECT_EQ(1u, on);
              ASSERT_EQ(0, slot(h, GPIOINT_SLOT_DISABLE, pin));
              EXPECT_EQ(0, slot(h, GPIOINT_SLOT_IS_ENABLED, pin, reinterpret_cast<uintptr_t>(&on)));
              EXPECT_EQ(0u, on);
              ASSERT_EQ(0, slot(h, GPIOINT_SLOT_ENABLE, pin));
              EXPECT_EQ(-1, slot(h, GPIOINT_SLOT_IS_ENABLED, GPIOINT_PIN_COUNT, reinterpret_cast<uintptr_t>(&on)));
              EXPECT_EQ(-1, slot(h, GPIOINT_SLOT_MAP_MPM, GPIOINT_PIN_COUNT, 3));
              EXPECT_EQ(0, slot(h, GPIOINT_SLOT_NOP, pin));
              EXPECT_EQ(0, slot(h, GPIOINT_SLOT_DEREGISTER, pin, reinterpret_cast<uintptr_t>(isr)));
              EXPECT_EQ(0, DAL_DeviceDetach(h));
            }));
}

}  // namespace
