// Controller and PHY bring-up on the clock controller and controller
// models; the clock manager's steps are recorded where they fall among the
// clock controller's register writes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hsu_bringup.h"
#include "hw/clock_ctrl.h"
#include "hw/hw.h"
#include "hw/usb_dcd.h"

namespace {

std::vector<std::string> g_steps;  // "clk on", "ctrl reset 1", ... in the order they happened
std::vector<std::string> g_log;
uint32_t g_gcc_seen = 0;

// Appends the clock controller's writes since the last look.
void take_gcc_writes() {
  hw_clock_write_rec recs[HW_CLOCK_LOG];
  const uint32_t n = hw_clock_write_log(recs, HW_CLOCK_LOG);
  for (uint32_t i = g_gcc_seen; i < n; i++)
    if (recs[i].block == 0 && (recs[i].offset == HW_USB_GCC_BLOCK_RESET || recs[i].offset == HW_USB_GCC_PHY_RESET))
      g_steps.push_back((recs[i].offset == HW_USB_GCC_BLOCK_RESET ? "ctrl reset " : "phy reset ") +
                        std::to_string(recs[i].value & 1));
  g_gcc_seen = n;
}
void step(const char *what) {
  take_gcc_writes();
  g_steps.push_back(what);
}

// The clock manager's and the low-power module's steps, recorded.
const hsu_bringup_clock_ops_t kClockSteps = {
    [](uint32_t) { step("clk on"); },
    [](uint32_t) { step("clk off"); },
    [](uint32_t) { step("clk second on"); },
    [] { step("utmi"); },
    [] { step("phy table"); },
    [](int allow) { step(allow ? "l2 allow" : "l2 forbid"); },
};

}  // namespace

extern "C" {
void hsu_ulog_1(uint32_t, const char *fmt, const char *) { g_log.push_back(fmt); }
void hsu_ulog_2(uint32_t, const char *fmt, const char *, uintptr_t) { g_log.push_back(fmt); }
}

namespace {

class UsbBringup : public ::testing::Test {
 protected:
  void SetUp() override {
    hw_board_init();
    hw_power_on_reset();
    hsu_bringup_set_clock_ops(&kClockSteps);
    g_steps.clear();
    g_log.clear();
    hw_clock_write_rec recs[HW_CLOCK_LOG];
    g_gcc_seen = hw_clock_write_log(recs, HW_CLOCK_LOG);
  }
};

// On silicon both resets act with the clocks off, the controller's released
// before the PHY's is asserted.
TEST_F(UsbBringup, SiliconResetsRunUnclockedControllerFirst) {
  int hook_calls = 0;
  static int *calls;
  calls = &hook_calls;
  hsu_usb_bringup_start(0, [] { ++*calls; });
  take_gcc_writes();
  EXPECT_EQ(hook_calls, 1);
  const std::vector<std::string> want = {"clk on",     "clk off",       "ctrl reset 1", "ctrl reset 0",
                                         "phy reset 1", "phy reset 0",  "clk second on", "clk on",
                                         "utmi",        "phy table",     "l2 forbid"};
  EXPECT_EQ(g_steps, want);
  const uint32_t mask = hw_read32(HW_USB_WRAPPER_BASE + 0x85C);
  EXPECT_EQ(mask, 0x30u);
}

// The kind-4 board's PHY: a measured UTMI clock below 60 MHz is a failed
// attempt, 60,000 kHz succeeds at once, and five failures only log.
TEST_F(UsbBringup, EmulationPhyChecksTheUtmiClock) {
  struct Case {
    uint32_t khz, attempts;
  } cases[] = {{60000, 1}, {60999, 1}, {59999, 0}, {61000, 0}};
  for (const Case &c : cases) {
    g_log.clear();
    hw_write32(HW_USB_DCD_BASE + 0xCD10, c.khz);
    EXPECT_EQ(hsu_conf_sel_usb_rumi_bu_init(), c.attempts) << c.khz;
    const bool failed = !g_log.empty() && g_log.back() == "%s, rumi_phy_init_failed_after_attempt, %u";
    EXPECT_EQ(failed, c.attempts == 0) << c.khz;
    EXPECT_EQ(hw_read32(HW_USB_DCD_BASE + 0xCD14), 9u);
  }
}

// On the emulation boards the controller is put into device mode and its
// core soft reset waits until the controller clears it.
TEST_F(UsbBringup, EmulationBoardsSoftResetTheCore) {
  hw_write32(HW_USB_DCD_BASE + 0xCD10, 60000);
  hsu_usb_bringup_start(HSU_PLATFORM_EMU, nullptr);
  EXPECT_EQ((hw_read32(HW_USB_DCD_BASE + HW_USB_GCTL) >> 12) & 3, 2u);
  EXPECT_EQ(hw_read32(HW_USB_DCD_BASE + HW_USB_DCTL) & (1u << 30), 0u);
  take_gcc_writes();
  EXPECT_EQ(g_steps, (std::vector<std::string>{"phy reset 1", "phy reset 0"}));
}

}  // namespace
