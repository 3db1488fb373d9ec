// The interrupt controller through its device-access handle: a routine
// registered on a line runs with its argument when the line is raised and
// no longer after the deregistration; lines beyond the controller answer -1.
#include <gtest/gtest.h>

#include <atomic>

#include "DALSys.h"
#include "hw/hw.h"
#include "intc_dal.h"
#include "kernel_harness.h"

namespace {

const DalDriverRecord *const kDrivers[] = {&intc_dal_driver};
const DalDriverList kList{1, kDrivers};

std::atomic<int> g_hits{0};
std::atomic<uintptr_t> g_arg{0};
void isr(uintptr_t arg) {
  g_arg = arg;
  g_hits++;
}

void wait_hits(int n) {
  for (int i = 0; i < 100 && g_hits < n; i++) zelt_sleep(1);
}

TEST(IntcDal, RoutinesRunOnTheirLineUntilDeregistered) {
  EXPECT_EQ(0, ktest::run_in_kernel([] {
    DALSYS_Init();
    ASSERT_GE(DALSYS_RegisterDriverList(&kList), 0);
    DalDeviceHandle *h = nullptr;
    ASSERT_EQ(0, DAL_DeviceAttach(nullptr, DALDEVICEID_INTC, &h));
    constexpr uint32_t line = 77;
    ASSERT_EQ(0, intc_register(h, line, isr, 0x77));
    hw_intc_raise(line);
    wait_hits(1);
    EXPECT_EQ(1, g_hits.load());
    EXPECT_EQ(0x77u, g_arg.load());
    // Disabled, a raise waits; enabled again, it is taken.
    ASSERT_EQ(0, h->table[INTC_SLOT_DISABLE](reinterpret_cast<uintptr_t>(h), line, 0, 0));
    hw_intc_raise(line);
    zelt_sleep(5);
    EXPECT_EQ(1, g_hits.load());
    ASSERT_EQ(0, h->table[INTC_SLOT_ENABLE](reinterpret_cast<uintptr_t>(h), line, 0, 0));
    wait_hits(2);
    EXPECT_EQ(2, g_hits.load());
    EXPECT_EQ(0, intc_deregister(h, line));
    hw_intc_raise(line);
    zelt_sleep(5);
    EXPECT_EQ(2, g_hits.load());
    hw_intc_clear(line);

    EXPECT_EQ(-1, intc_register(h, HW_IRQ_LINES, isr, 0));
    EXPECT_EQ(-1, intc_register(h, line, nullptr, 0));
    EXPECT_EQ(-1, intc_deregister(h, HW_IRQ_LINES));
    EXPECT_EQ(-1, intc_register(nullptr, line, isr, 0));
    EXPECT_EQ(0, DAL_DeviceDetach(h));
  }));
}

}  // namespace
