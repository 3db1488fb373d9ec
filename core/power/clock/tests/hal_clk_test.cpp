// The clock hardware layer against the clock controller's model: every
// sequence is checked by what the model then reports (rates, states), not by
// the register values the layer wrote.
#include <gtest/gtest.h>

#include <cstring>

#include "HALclk.h"
#include "hw/clock_ctrl.h"
#include "hw/hw.h"

namespace {

void no_wait(uint32_t) {}

class HalClk : public ::testing::Test {
 protected:
  void SetUp() override {
    hw_board_init();
    hw_power_on_reset();
    const HAL_clk_PlatformType p{no_wait, 0x10000, 388, 99};
    HAL_clk_Init(&p);
  }
  static HAL_clk_ClockDesc *clock(const char *name) {
    for (HAL_clk_ClockDomainDesc *d = HAL_clk_GetNextClockDomain(nullptr); d; d = HAL_clk_GetNextClockDomain(d))
      for (uint32_t i = 0; HAL_clk_ClockDesc *c = HAL_clk_GetNextClockInDomain(d, i); i++)
        if (std::strcmp(c->name, name) == 0) return c;
    return nullptr;
  }
  static hw_clock_state model(const char *name) {
    hw_clock_state s{};
    EXPECT_EQ(0, hw_clock_get(name, &s)) << name;
    return s;
  }
};

TEST_F(HalClk, InstallsTheWholeTreeOnceAndCountsItAgainOnASecondInit) {
  EXPECT_EQ(40u, HAL_clk_GetNumberOfClockDomains());
  EXPECT_EQ(52u, HAL_clk_GetNumberOfClocks());
  EXPECT_EQ(0u, HAL_clk_GetNumberOfPowerDomains());
  HAL_clk_Init(nullptr);
  EXPECT_EQ(40u, HAL_clk_GetNumberOfClockDomains());
  // Every clock of the model's controller is in the tree, and the CPU's.
  for (uint32_t i = 0; i < hw_clock_count(); i++) EXPECT_NE(nullptr, clock(hw_clock_name(i))) << hw_clock_name(i);
  EXPECT_NE(nullptr, clock("dunmore_clk_internal"));
  EXPECT_EQ(0u, HAL_clk_GetClockDebugId(clock("dunmore_clk_internal")));
}

TEST_F(HalClk, BranchEnableVoteResetAndDivider) {
  HAL_clk_ClockDesc *uart = clock("gcc_blsp1_uart2_apps_clk");
  ASSERT_NE(nullptr, uart);
  EXPECT_FALSE(HAL_clk_IsClockOn(uart));
  HAL_clk_EnableClock(uart);
  EXPECT_TRUE(HAL_clk_IsClockEnabled(uart));
  EXPECT_TRUE(HAL_clk_IsClockOn(uart));
  EXPECT_EQ(HW_XO_HZ, model("gcc_blsp1_uart2_apps_clk").hz);
  HAL_clk_SetClockDivider(uart, 4);
  EXPECT_EQ(4u, HAL_clk_GetClockDivider(uart));
  EXPECT_EQ(HW_XO_HZ / 4, model("gcc_blsp1_uart2_apps_clk").hz);
  HAL_clk_SetClockDivider(uart, 0);  // 0 and 1 both mean undivided
  EXPECT_EQ(1u, HAL_clk_GetClockDivider(uart));
  HAL_clk_ResetClock(uart, 1);
  EXPECT_TRUE(HAL_clk_IsClockReset(uart));
  HAL_clk_ResetClock(uart, 0);
  EXPECT_FALSE(HAL_clk_IsClockReset(uart));
  HAL_clk_DisableClock(uart);
  EXPECT_FALSE(model("gcc_blsp1_uart2_apps_clk").on);
  // The model logged the writes, the last one the disable of the branch.
  hw_clock_write_rec last{};
  ASSERT_EQ(1u, hw_clock_write_log(&last, 1));
  EXPECT_EQ(0u, last.block);
  EXPECT_EQ(0x302Cu, last.offset);
  EXPECT_EQ(0u, last.value & 1);

  // A voted clock goes through the vote register, not its branch bit.
  HAL_clk_ClockDesc *prng = clock("gcc_prng_ahb_clk");
  EXPECT_TRUE(HAL_clk_IsClockEnabled(prng));
  HAL_clk_DisableClock(prng);
  EXPECT_FALSE(HAL_clk_IsClockEnabled(prng));
  EXPECT_FALSE(model("gcc_prng_ahb_clk").on);
  HAL_clk_EnableClock(prng);
  EXPECT_TRUE(model("gcc_prng_ahb_clk").on);
  EXPECT_EQ(50000000u, model("gcc_prng_ahb_clk").hz);

  // A read-only clock has no enable, and its enable does nothing.
  HAL_clk_ClockDesc *spmi = clock("gcc_spmi_ser_clk");
  EXPECT_FALSE(HAL_clk_IsClockSupported(spmi, HAL_CLK_CLOCK_API_ENABLE));
  EXPECT_TRUE(HAL_clk_IsClockSupported(spmi, HAL_CLK_CLOCK_API_ISON));
  HAL_clk_DisableClock(spmi);
  EXPECT_TRUE(model("gcc_spmi_ser_clk").on);
}

struct MuxCase {
  HAL_clk_ClockMuxConfigType cfg;
  uint32_t hz;
  bool counter;  // the M/N registers are used
};

TEST_F(HalClk, MultiplexerSettingsGiveTheModelsRateAndDetectBack) {
  const MuxCase cases[] = {
      {{HAL_CLK_SOURCE_XO, 2, 0, 0, 0}, 19200000, false},
      {{HAL_CLK_SOURCE_GPLL0, 32, 0, 0, 0}, 50000000, false},
      {{HAL_CLK_SOURCE_GPLL0, 2, 3, 50, 50}, 48000000, true},
      {{HAL_CLK_SOURCE_XO, 2, 24, 125, 125}, 3686400, true},
      // M = 0 or M >= N: no counter mode, the divider alone.
      {{HAL_CLK_SOURCE_GPLL0, 8, 0, 10, 10}, 200000000, false},
      {{HAL_CLK_SOURCE_GPLL0, 8, 10, 10, 10}, 200000000, false},
      {{HAL_CLK_SOURCE_GPLL0, 8, 12, 10, 10}, 200000000, false},
  };
  HAL_clk_ClockDesc *gp1 = clock("gcc_gp1_clk");
  HAL_clk_EnableClock(gp1);
  for (const MuxCase &c : cases) {
    SCOPED_TRACE(c.hz);
    hw_power_on_reset();  // fresh M/N/D registers
    HAL_clk_EnableClock(gp1);
    ASSERT_EQ(0, HAL_clk_ConfigClockMux(gp1->domain, &c.cfg));
    EXPECT_EQ(c.hz, model("gcc_gp1_clk").hz);
    HAL_clk_ClockMuxConfigType got{};
    HAL_clk_DetectClockMuxConfig(gp1->domain, &got);
    EXPECT_EQ(c.cfg.source, got.source);
    EXPECT_EQ(c.cfg.div2x, got.div2x);
    if (c.counter) {
      EXPECT_EQ(c.cfg.m, got.m);
      EXPECT_EQ(c.cfg.n, got.n);
      EXPECT_EQ(c.cfg.n2d, got.n2d);
    } else {
      EXPECT_EQ(0u, got.m);
      EXPECT_EQ(0u, hw_read32(HW_GCC_BASE + gp1->domain->cmd + 8)) << "M untouched";
    }
  }
  // An unknown source changes nothing.
  const HAL_clk_ClockMuxConfigType unknown{9, 2, 0, 0, 0};
  EXPECT_EQ(0, HAL_clk_ConfigClockMux(gp1->domain, &unknown));
  EXPECT_EQ(200000000u, model("gcc_gp1_clk").hz);
}

TEST_F(HalClk, AMultiplexerThatNeverTakesItsSettingTimesOutWithMinusThree) {
  HAL_clk_ClockDesc *gp2 = clock("gcc_gp2_clk");
  ASSERT_EQ(0, hw_clock_fault("gcc_gp2_clk", HW_CLOCK_FAULT_STUCK_UPDATE));
  const HAL_clk_ClockMuxConfigType cfg{HAL_CLK_SOURCE_GPLL0, 32, 0, 0, 0};
  EXPECT_EQ(HAL_CLK_TIMEOUT, HAL_clk_ConfigClockMux(gp2->domain, &cfg));
  hw_clock_fault("gcc_gp2_clk", HW_CLOCK_FAULT_OFF);
}

TEST_F(HalClk, PllsLockConfigureAndVote) {
  // The CPU PLL: static configuration at 806.4 MHz, then mode-0 enable.
  const HAL_clk_PLLConfigType cpu{HAL_CLK_SOURCE_XO, 0, 1, 1, 42, 0, 0, 0, 0, 0};
  EXPECT_EQ(1, HAL_clk_ConfigPLL(HAL_CLK_SOURCE_APCSPLL0, &cpu, 0));
  HAL_clk_ConfigSource(HAL_CLK_SOURCE_APCSPLL0, HAL_CLK_CONFIG_SOURCE_MAIN_ENABLE);
  EXPECT_FALSE(HAL_clk_IsSourceEnabled(HAL_CLK_SOURCE_APCSPLL0));
  EXPECT_EQ(1, HAL_clk_EnableSource(HAL_CLK_SOURCE_APCSPLL0, 0, nullptr));
  EXPECT_TRUE(HAL_clk_IsSourceEnabled(HAL_CLK_SOURCE_APCSPLL0));
  HAL_clk_PLLConfigType got{};
  HAL_clk_DetectPLLConfig(HAL_CLK_SOURCE_APCSPLL0, &got);
  EXPECT_EQ(42u, got.l);
  EXPECT_EQ(1u, got.pre_div);
  EXPECT_EQ(1u, got.post_div);
  // The CPU's domain onto the PLL (selection 5 in the CPU map).
  HAL_clk_ClockDesc *cpu_clk = clock("dunmore_clk_internal");
  const HAL_clk_ClockMuxConfigType mux{HAL_CLK_SOURCE_APCSPLL0, 2, 0, 0, 0};
  ASSERT_EQ(0, HAL_clk_ConfigClockMux(cpu_clk->domain, &mux));
  EXPECT_EQ(806400000u, model(HW_CLOCK_CPU_NAME).hz);
  // A dynamic change with update to 499.2 MHz; the CPU PLL refuses post-divider 4.
  const HAL_clk_PLLConfigType slow{HAL_CLK_SOURCE_XO, 0, 1, 1, 26, 0, 0, 0, 0, 0};
  EXPECT_EQ(1, HAL_clk_ConfigPLL(HAL_CLK_SOURCE_APCSPLL0, &slow, 1));
  EXPECT_EQ(499200000u, model(HW_CLOCK_CPU_NAME).hz);
  const HAL_clk_PLLConfigType div4{HAL_CLK_SOURCE_XO, 0, 1, 4, 26, 0, 0, 0, 0, 0};
  EXPECT_EQ(0, HAL_clk_ConfigPLL(HAL_CLK_SOURCE_APCSPLL0, &div4, 1));
  HAL_clk_DisableSource(HAL_CLK_SOURCE_APCSPLL0, 0, nullptr);
  EXPECT_FALSE(model(HW_CLOCK_CPU_NAME).on);

  // The global PLL is voted: this processor's vote comes and goes (the
  // power processor's keeps the buses running), voting again is acknowledged.
  EXPECT_TRUE(HAL_clk_IsSourceVoteEnabled(HAL_CLK_SOURCE_GPLL0));
  HAL_clk_DisableSourceVote(HAL_CLK_SOURCE_GPLL0);
  EXPECT_FALSE(HAL_clk_IsSourceVoteEnabled(HAL_CLK_SOURCE_GPLL0));
  EXPECT_EQ(1, HAL_clk_EnableSourceVote(HAL_CLK_SOURCE_GPLL0));
  EXPECT_EQ(50000000u, model("gcc_blsp1_ahb_clk").hz);

  // Identifiers without hardware, and those past the table, do nothing.
  for (uint32_t src : {1u, 14u, 23u, 200u}) {
    EXPECT_EQ(0, HAL_clk_EnableSource(src, 0, nullptr)) << src;
    EXPECT_EQ(0, HAL_clk_IsSourceEnabled(src));
    EXPECT_EQ(0, HAL_clk_ConfigPLL(src, &cpu, 0));
  }
}

TEST_F(HalClk, TheCounterMeasuresWhatTheModelRuns) {
  uint32_t hz = 1;
  HAL_clk_ClockDesc *uart = clock("gcc_blsp1_uart3_apps_clk");
  EXPECT_EQ(0, HAL_clk_CalcClockFreq(uart, &hz));
  EXPECT_EQ(0u, hz) << "a clock that reports itself off measures 0";
  HAL_clk_EnableClock(uart);
  EXPECT_EQ(0, HAL_clk_CalcClockFreq(uart, &hz));
  EXPECT_EQ(19200000u, hz);
  EXPECT_EQ(0, HAL_clk_CalcClockFreq(clock("gcc_crypto_clk"), &hz));
  EXPECT_EQ(100000000u, hz);
  // The sleep clock's 32,768 Hz reads as the nearest 4 kHz step.
  EXPECT_EQ(0, HAL_clk_CalcClockFreq(clock("gcc_blsp1_sleep_clk"), &hz));
  EXPECT_EQ(32000u, hz);
  EXPECT_EQ(0, HAL_clk_CalcClockFreq(clock("dunmore_clk_internal"), &hz));
  EXPECT_EQ(0u, hz) << "not measurable";
  // The counter clock and the debug selection are put back.
  EXPECT_EQ(0u, hw_read32(HW_GCC_BASE + 0x30034) & 1);
}

}  // namespace
