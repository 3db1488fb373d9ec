// A UART's clock record over the clock driver and the clock controller's
// model: set-up refuses incomplete vote properties, the rate step lands on
// the branch (and can be taken again from its own result), and a fixed
// input clock takes a divider only when it divides closely enough.
#include <gtest/gtest.h>

#include "DDIClock.h"
#include "clock_board.h"
#include "hw/clock_ctrl.h"
#include "hw/hw.h"
#include "kernel_harness.h"
#include "npa.h"
#include "uart_board.h"
#include "uart_clock.h"

namespace {

const DalDriverRecord *const kDrivers[] = {&clock_dal_driver};
const DalDriverList kList{1, kDrivers};

npa_resource_state rail_driver(npa_resource *, npa_client *, npa_resource_state s) { return s; }
npa_resource_definition g_rail_resource[] = {
    {"/vdd/cx", "corner", 9, &npa_max_plugin, 0, nullptr, nullptr, nullptr, nullptr}};
npa_node_definition g_rail = {"/node/vdd/cx", rail_driver, 0, nullptr, 0, nullptr, 1, g_rail_resource};

template <typename F>
void with_clocks(F body) {
  ktest::with_clocks(kList, {&g_rail}, body);
}

constexpr const char *kUart1 = "gcc_blsp1_uart1_apps_clk";

uint32_t branch_hz() {
  hw_clock_state s{};
  EXPECT_EQ(0, hw_clock_get(kUart1, &s));
  return s.on ? s.hz : 0;
}

TEST(UartClock, SetUpRefusesIncompleteProperties) {
  struct Case {
    const char *what;
    uart_board::ClockProps props;
    int rc;
  };
  const Case cases[] = {
      {"no core clock", {"", nullptr, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, -1},
      {"unknown core clock", {"no_such_clk", nullptr, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, -1},
      {"unknown bus-interface clock", {kUart1, "no_such_clk", 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, -1},
      {"votes without a master", {kUart1, nullptr, 0, 0, 0, 1, 1000, 1000, 0, 512, 0, 0, 0, 0}, -1},
      {"votes without a bandwidth", {kUart1, nullptr, 0, 0, 0, 1, 0, 1000, 1, 512, 0, 0, 0, 0}, -1},
      {"managed bus-interface clock unnamed", {kUart1, nullptr, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0},
  };
  with_clocks([&] {
    for (const Case &c : cases) {
      uart_clock_record *r = reinterpret_cast<uart_clock_record *>(1);
      EXPECT_EQ(c.rc, uart_clock_setup(&r, &c.props)) << c.what;
      if (c.rc != 0) {
        EXPECT_EQ(nullptr, r) << c.what;
        continue;
      }
      ASSERT_NE(nullptr, r);
      EXPECT_EQ(0u, r->pclk) << c.what;
      EXPECT_EQ(nullptr, r->pnoc_client);
      uart_clock_teardown(r);
    }
  });
}

TEST(UartClock, RateStepSetsTheBranchAgainAndAgain) {
  const uart_board::ClockProps props{kUart1, nullptr, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  with_clocks([&] {
    uart_clock_record *r = nullptr;
    ASSERT_EQ(0, uart_clock_setup(&r, &props));
    ASSERT_EQ(CLOCK_SUCCESS, DalClock_EnableClock(r->clock, r->core_clock));
    // 14,745,600 Hz = 19.2 MHz x 6 x 16 / 125; then back, and once more.
    const struct {
      uint32_t hz, num, den;
    } steps[] = {{14745600, 6, 125}, {7372800, 3, 125}, {14745600, 6, 125}};
    for (const auto &s : steps) {
      ASSERT_EQ(0, uart_clock_set_rate(r, s.hz, s.num, s.den)) << s.hz;
      EXPECT_EQ(s.hz, branch_hz());
    }
    EXPECT_TRUE(r->core_configured);
    // A ratio the clock cannot give exactly is refused.
    EXPECT_EQ(-1, uart_clock_set_rate(r, 14745601, 6, 125));
    DalClock_DisableClock(r->clock, r->core_clock);
    uart_clock_teardown(r);
  });
}

TEST(UartClock, FixedInputClockTakesACloseDivider) {
  const uart_board::ClockProps props{kUart1, nullptr, 0, 0, 14745600, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  with_clocks([&] {
    uart_clock_record *r = nullptr;
    ASSERT_EQ(0, uart_clock_setup(&r, &props));
    EXPECT_EQ(-1, uart_clock_set_rate(r, 7000000, 0, 0));  // remainder 745,600 is not below the divider 2
    EXPECT_FALSE(r->core_configured);
    EXPECT_EQ(-1, uart_clock_set_rate(r, 20000000, 0, 0));  // no divider at all
    uart_clock_teardown(r);
  });
}

}  // namespace
