// The clock self-tests in the booted image (one boot): every plan entry of
// every clock is set and measured by the clock controller's counter, a
// clock the hardware keeps off fails alone and the run goes on; the CPU's
// levels are walked through "/clk/cpu".
#include <gtest/gtest.h>

#include "npa.h"
#include "zelt.h"

#include <cstdio>
#include <string>
#include <vector>

#include "DDIClock.h"
#include "ULogFront.h"
#include "hw/clock_ctrl.h"
#include "hw/hw.h"
#include "in_process_image.h"

using testsupport::run_in_process_image;

namespace {

std::string log_text(const char *name) {
  std::vector<char> text(1u << 20);
  ulog_text_snapshot(ULogCore_FindLog(name), text.data(), text.size());
  return text.data();
}

bool has(const std::string &s, const std::string &t) { return s.find(t) != std::string::npos; }

TEST(ClockBistImage, EveryPlanEntryIsMeasuredAClockStuckOffFailsAloneAndTheCpuWalksItsLevels) {
  EXPECT_EQ(0, run_in_process_image([] {
    // The engine's AHB clock is read-only here: its owner switches it off,
    // so the self-test meets a clock it can neither find on nor enable.
    hw_write32(HW_GCC_BASE + 0x16024, 0);
    ASSERT_EQ(CLOCK_SUCCESS, Clock_BIST());
    std::string bist = log_text("Clock BIST Log");
    EXPECT_TRUE(has(bist, "Content-Type: text/tagged-log-1.0;"));
    EXPECT_TRUE(has(bist, "Clock BIST Passed!\n")) << bist;
    // An M/N rate off the counter's 4 kHz steps: inside the tolerance.
    EXPECT_TRUE(has(bist, "Testing gcc_blsp1_uart1_apps_clk...\n")) << bist;
    EXPECT_TRUE(has(bist, "   SetClockFrequency:  1843200 Hz\n   CalcClockFrequency: 1844000 Hz\n")) << bist;
    EXPECT_TRUE(has(bist, "   Frequency error 800 Hz is within error tolerance of 1000 Hz\n")) << bist;
    EXPECT_TRUE(has(bist, "   CalcClockFrequency: 64000000 Hz\n")) << bist;
    // A clock without an enable (read-only) and one already running.
    EXPECT_TRUE(has(bist, "Testing gcc_crypto_ahb_clk...\n   EnableClock: NOT SUPPORTED\n   Clock gcc_crypto_ahb_clk BIST Passed!\n")) << bist;
    EXPECT_TRUE(has(bist, "Testing gcc_blsp1_ahb_clk...\n   IsClockEnabled: 1\n   IsClockOn: 1\n"
                          "   CalcClockFrequency: 50000000 Hz\n"))
        << bist;
    hw_clock_state s{};
    ASSERT_EQ(0, hw_clock_get("gcc_blsp1_uart1_apps_clk", &s));
    EXPECT_FALSE(s.on) << "the self-test switches what it enabled off again";

    ASSERT_EQ(0, hw_clock_fault("gcc_blsp1_uart1_apps_clk", HW_CLOCK_FAULT_STUCK_OFF));
    EXPECT_EQ(CLOCK_ERROR, Clock_BIST());
    bist = log_text("Clock BIST Log");
    EXPECT_TRUE(has(bist, "   Clock gcc_blsp1_uart1_apps_clk BIST Failed!\n")) << bist;
    EXPECT_TRUE(has(bist, "Clock BIST Failed 1 out of 52 tests!\n")) << bist;
    // The run went on past it.
    const size_t failed = bist.rfind("   Clock gcc_blsp1_uart1_apps_clk BIST Failed!");
    EXPECT_NE(bist.find("   Clock gcc_blsp1_uart2_apps_clk BIST Passed!", failed), std::string::npos) << bist;
    EXPECT_TRUE(has(log_text("Clock Log"), "WARNING:Unable to turn ON clock: gcc_blsp1_uart1_apps_clk.\n"));
    hw_clock_fault("gcc_blsp1_uart1_apps_clk", HW_CLOCK_FAULT_OFF);

    // The CPU's self-test walks every level through "/clk/cpu" and puts the
    // request back. CPU scaling votes the top level for its first second:
    // the walk waits until the idle image has scaled down to the bottom.
    // CPU scaling still runs during the walk: a level change late in one of
    // its samples ends the sample, and a busy walk may raise its vote a
    // level, so each level's resource state is at least the level asked.
    for (int i = 0; i < 500; i++) {
      npa_query_result q{};
      if (npa_query_by_name("/core/cpu", NPA_QUERY_CURRENT_STATE, &q) == NPA_QUERY_SUCCESS && q.data.state == 403) break;
      zelt_sleep(10);
    }
    ASSERT_EQ(CLOCK_SUCCESS, Clock_NPABIST());
    const std::string log = log_text("Clock NPA BIST Log");
    for (unsigned long hz : {403200000ul, 499200000ul, 806400000ul}) {
      const std::string asked = "Testing T5 clock for frequency: " + std::to_string(hz) + " Hz\n";
      const size_t at = log.find(asked);
      ASSERT_NE(std::string::npos, at) << log;
      unsigned long state = 0;
      ASSERT_EQ(1, std::sscanf(log.c_str() + at + asked.size(), "CPU resource state frequency   : %lu Hz", &state)) << log;
      EXPECT_GE(state, hz) << log;
    }
    EXPECT_TRUE(has(log, "CPU resource state frequency   : 806400000 Hz\n")) << log;
    // The walk's request is gone: the idle image's CPU scaling brings the
    // CPU down from the top level the walk asked last (a request left
    // behind would hold it there).
    for (int i = 0; i < 500; i++) {
      ASSERT_EQ(0, hw_clock_get(HW_CLOCK_CPU_NAME, &s));
      if (s.hz < 806400000u) break;
      zelt_sleep(10);
    }
    EXPECT_LT(s.hz, 806400000u) << "back at the level CPU scaling asks for";
  }));
}

}  // namespace
