// A corrupt board configuration: the GPIO interrupt controller names what
// is wrong, refuses its clients and every pin call, and the caller runs on.
#include <gtest/gtest.h>

#include <cstring>

#include "DALProp.h"
#include "DALSys.h"
#include "gpioint.h"
#include "gpioint_board.h"
#include "gpioint_dal.h"
#include "hw/hw.h"
#include "kernel_harness.h"
#include "ULogCore.h"
#include "ULogFront.h"

extern const DalPropInfoEntry gpioint_corrupt_devcfg_table[];

namespace {

const DalDriverRecord *const kDrivers[] = {&gpioint_dal_driver};
const DalDriverList kList{1, kDrivers};

void isr(uintptr_t) {}

TEST(GpioIntCorrupt, TooManyDirectLinesRefuseTheClientsAndEveryPin) {
  EXPECT_EQ(0, ktest::run_in_kernel([] {
    ASSERT_EQ(0, gpioint_test::boot_board(gpioint_corrupt_devcfg_table, &kList));
    gpioint_init();
    EXPECT_EQ(0, gpioint_is_ready());
    DalDeviceHandle *h = nullptr;
    EXPECT_NE(0, DAL_DeviceAttach(nullptr, DALDEVICEID_GPIOINT, &h));
    uint32_t out = 0;
    EXPECT_EQ(-1, GPIOIntr_RegisterIsr(5, GPIOINT_TRIGGER_RISING, isr, 0));
    EXPECT_EQ(-1, GPIOIntr_EnableInterrupt(5));
    EXPECT_EQ(-1, GPIOIntr_IsInterruptPending(5, &out));
    char text[1024] = "";
    ulog_text_snapshot(ULogCore_FindLog("GPIOInt Log"), text, sizeof text);
    EXPECT_NE(nullptr, std::strstr(text, "GPIO Interrupt Controller: Invalid Config Data ")) << text;
  }));
}

}  // namespace
