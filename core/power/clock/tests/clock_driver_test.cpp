// The clock driver through its device handle, over the clock controller's
// model: start-up matches the running settings and lifts the CPU to its
// initial level, frequency plans pick by the match rules, reference counts
// move clocks and their sources, and every result is checked against what
// the model then runs.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ClockDriver.h"
#include "DDIClock.h"
#include "ULogFront.h"
#include "clock_board.h"
#include "hw/clock_ctrl.h"
#include "hw/hw.h"
#include "kernel_harness.h"
#include "npa.h"

namespace {

const DalDriverRecord *const kDrivers[] = {&clock_dal_driver};
const DalDriverList kList{1, kDrivers};

hw_clock_state model(const char *name) {
  hw_clock_state s{};
  EXPECT_EQ(0, hw_clock_get(name, &s)) << name;
  return s;
}

// The board's rail, as far as the CPU's node needs it: a corner resource
// that keeps its requests, noting the driver's required level and what the
// watched domain's configuration register held when each request arrived.
uint32_t g_watched_cfg = 0;  // a domain's configuration register (0: none)
struct RailCall {
  uint32_t level, cfg;
};
std::vector<RailCall> g_rail_calls;
npa_resource_state rail_driver(npa_resource *, npa_client *, npa_resource_state s) {
  if (g_watched_cfg) g_rail_calls.push_back({Clock_Context().required.level, hw_read32(g_watched_cfg)});
  return s;
}
npa_resource_definition g_rail_resource[] = {
    {"/vdd/cx", "corner", 9, &npa_max_plugin, 0, nullptr, nullptr, nullptr, nullptr}};
npa_node_definition g_rail = {"/node/vdd/cx", rail_driver, 0, nullptr, 0, nullptr, 1, g_rail_resource};

// The CPU's node waits for the rail.
template <typename F>
void with_clocks(F body) {
  ktest::with_clocks(kList, {&g_rail}, body);
}

uint32_t query(const char *resource, uint32_t id) {
  npa_query_result r{};
  if (npa_query_by_name(resource, id, &r) != NPA_QUERY_SUCCESS) return 0xFFFFFFFFu;
  return r.data.value;
}

ClockIdType id_of(DalDeviceHandle *h, const char *name) {
  ClockIdType id = 0;
  EXPECT_EQ(CLOCK_SUCCESS, DalClock_GetClockId(h, name, &id)) << name;
  return id;
}

TEST(ClockDriver, StartUpRunsTheCpuAtItsInitialLevelAndMatchesTheRunningSettings) {
  with_clocks([](DalDeviceHandle *h) {
    EXPECT_EQ(806400000u, model(HW_CLOCK_CPU_NAME).hz);
    // The CPU left its boot source and holds the crystal under its PLL only
    // as a suppressible user: nothing keeps the crystal on through sleep.
    EXPECT_EQ(0u, query("/xo/cxo", NPA_QUERY_CURRENT_STATE));
    ClockSourceNode *gpll0 = nullptr;
    ASSERT_EQ(CLOCK_SUCCESS, Clock_FindSource(Clock_Context(), "GPLL0", &gpll0));
    EXPECT_EQ(0u, gpll0->ref_required + gpll0->ref_suppressible) << "the boot source has no user left";
    // A bus clock the boot left running is found at its rate without a plan.
    uint32_t hz = 0;
    EXPECT_EQ(CLOCK_SUCCESS, DalClock_GetClockFrequency(h, id_of(h, "gcc_blsp1_ahb_clk"), &hz));
    EXPECT_EQ(50000000u, hz);
    // A switchable domain left on the crystal: its plan's 19.2 MHz entry.
    EXPECT_EQ(CLOCK_SUCCESS, DalClock_GetClockFrequency(h, id_of(h, "gcc_blsp1_uart2_apps_clk"), &hz));
    EXPECT_EQ(19200000u, hz);
    // A domain whose running rate is no plan entry has no active setting.
    EXPECT_EQ(CLOCK_ERROR_NO_ACTIVE_CONFIG, DalClock_GetClockFrequency(h, id_of(h, "gcc_ecc_core_clk"), &hz));
    ClockIdType id = 7;
    EXPECT_EQ(CLOCK_ERROR_NOT_FOUND, DalClock_GetClockId(h, "no_such_clk", &id));
    EXPECT_EQ(0u, id);
    EXPECT_EQ(CLOCK_ERROR_NULL, DalClock_GetClockId(h, nullptr, &id));
    // The start-up log's first line, and the unmatched CPU PLL noted.
    char text[4096];
    ulog_text_snapshot(ULogCore_FindLog("Clock Log"), text, sizeof text);
    EXPECT_NE(nullptr, std::strstr(text, "Content-Type: text/tagged-log-1.0;")) << text;
    EXPECT_NE(nullptr, std::strstr(text, "Unable to match source[APCSPLL0]")) << text;
  });
}

struct PlanCase {
  uint32_t freq, match;
  int32_t code;
  uint32_t want;  // the chosen entry's frequency (0: none)
};

TEST(ClockDriver, PlanLookUpFollowsTheMatchRules) {
  const ClockHWVersionRange any{};
  const ClockFreqPlanEntry plan[] = {
      {100000000, {1, 2, 0, 0, 0}, 3, any, nullptr},
      {200000000, {2, 8, 0, 0, 0}, 5, any, nullptr},
      {300000000, {15, 2, 0, 0, 0}, 5, any, nullptr},  // fed by an external source
      {0, {}, 0, any, nullptr},
  };
  const PlanCase cases[] = {
      {150000000, CLOCK_FREQUENCY_HZ_AT_LEAST, CLOCK_SUCCESS, 200000000},
      {150000000, CLOCK_FREQUENCY_HZ_AT_MOST, CLOCK_SUCCESS, 100000000},
      {150000000, CLOCK_FREQUENCY_HZ_CLOSEST, CLOCK_SUCCESS, 100000000},  // a tie: the lower
      {160000000, CLOCK_FREQUENCY_HZ_CLOSEST, CLOCK_SUCCESS, 200000000},
      {150000000, CLOCK_FREQUENCY_HZ_EXACT, CLOCK_ERROR, 0},
      {200000000, CLOCK_FREQUENCY_HZ_EXACT, CLOCK_SUCCESS, 200000000},
      {250000000, CLOCK_FREQUENCY_HZ_AT_LEAST, CLOCK_ERROR, 0},  // never the external entry
      {300000000, CLOCK_FREQUENCY_HZ_EXACT, CLOCK_ERROR, 0},
      {50000000, CLOCK_FREQUENCY_HZ_CLOSEST, CLOCK_SUCCESS, 100000000},
      {50000000, CLOCK_FREQUENCY_HZ_AT_MOST, CLOCK_ERROR, 0},
  };
  for (const PlanCase &c : cases) {
    const ClockFreqPlanEntry *e = &plan[0];
    EXPECT_EQ(c.code, Clock_FindClockConfig(plan, c.freq, c.match, &e)) << c.freq << " rule " << c.match;
    EXPECT_EQ(c.want, e ? e->freq : 0u) << c.freq << " rule " << c.match;
  }
  // A version range the chip does not pass hides its entry.
  const uint32_t other_chip[] = {12, 389};
  const ClockFreqPlanEntry filtered[] = {
      {100000000, {1, 2, 0, 0, 0}, 3, ClockHWVersionRange{0, 0, 0, 0, 0, other_chip}, nullptr},
      {0, {}, 0, any, nullptr},
  };
  const ClockFreqPlanEntry *e = nullptr;
  EXPECT_EQ(CLOCK_ERROR, Clock_FindClockConfig(filtered, 100000000, CLOCK_FREQUENCY_HZ_EXACT, &e));
}

TEST(ClockDriver, FrequencyChangesProgramTheModelInTheCallersUnit) {
  with_clocks([](DalDeviceHandle *h) {
    const ClockIdType uart = id_of(h, "gcc_blsp1_uart1_apps_clk");
    ASSERT_EQ(CLOCK_SUCCESS, DalClock_EnableClock(h, uart));
    uint32_t result = 0;
    // 48,000 kHz, closest: an M/N entry from the global PLL; again when active.
    for (int round = 0; round < 2; round++) {
      EXPECT_EQ(CLOCK_SUCCESS, DalClock_SetClockFrequency(h, uart, 48000, 16 + CLOCK_FREQUENCY_HZ_CLOSEST, &result));
      EXPECT_EQ(48000u, result);
      EXPECT_EQ(48000000u, model("gcc_blsp1_uart1_apps_clk").hz);
    }
    EXPECT_EQ(CLOCK_SUCCESS, DalClock_SetClockFrequency(h, uart, 7, 32 + CLOCK_FREQUENCY_HZ_AT_LEAST, &result));
    EXPECT_EQ(7u, result) << "7.3728 MHz reported in MHz";
    EXPECT_EQ(7372800u, model("gcc_blsp1_uart1_apps_clk").hz);
    EXPECT_EQ(CLOCK_ERROR, DalClock_SetClockFrequency(h, uart, 5000000, CLOCK_FREQUENCY_HZ_EXACT, &result));
    EXPECT_EQ(0u, result);
    uint32_t hz = 0;
    EXPECT_EQ(CLOCK_SUCCESS, DalClock_CalcClockFrequency(h, uart, &hz));
    EXPECT_NEAR(7372800.0, hz, 1000.0);
    // A clock without a plan cannot change; a null clock is refused.
    EXPECT_EQ(CLOCK_ERROR_NO_PLAN,
              DalClock_SetClockFrequency(h, id_of(h, "gcc_blsp1_ahb_clk"), 1, CLOCK_FREQUENCY_HZ_AT_LEAST, &result));
    EXPECT_EQ(CLOCK_ERROR_NULL, DalClock_SetClockFrequency(h, 0, 1, CLOCK_FREQUENCY_HZ_AT_LEAST, &result));
    // A multiplexer that never takes its setting: -3, the old rate kept.
    const ClockIdType gp3 = id_of(h, "gcc_gp3_clk");
    ASSERT_EQ(CLOCK_SUCCESS, DalClock_EnableClock(h, gp3));
    ASSERT_EQ(0, hw_clock_fault("gcc_gp3_clk", HW_CLOCK_FAULT_STUCK_UPDATE));
    EXPECT_EQ(CLOCK_ERROR_HW, DalClock_SetClockFrequency(h, gp3, 100, 32 + CLOCK_FREQUENCY_HZ_EXACT, &result));
    EXPECT_EQ(0u, result);
    EXPECT_EQ(19200000u, model("gcc_gp3_clk").hz);
    hw_clock_fault("gcc_gp3_clk", HW_CLOCK_FAULT_OFF);
    EXPECT_EQ(CLOCK_SUCCESS, DalClock_DisableClock(h, gp3));
    EXPECT_EQ(CLOCK_SUCCESS, DalClock_DisableClock(h, uart));
  });
}

TEST(ClockDriver, ReferenceCountsResetsAndCodes) {
  with_clocks([](DalDeviceHandle *h) {
    const ClockIdType gp1 = id_of(h, "gcc_gp1_clk");
    uint32_t on = 9, result = 0;
    ASSERT_EQ(CLOCK_SUCCESS, DalClock_SetClockFrequency(h, gp1, 100, 32 + CLOCK_FREQUENCY_HZ_EXACT, &result));
    EXPECT_FALSE(model("gcc_gp1_clk").on);
    ASSERT_EQ(CLOCK_SUCCESS, DalClock_EnableClock(h, gp1));
    ASSERT_EQ(CLOCK_SUCCESS, DalClock_EnableClock(h, gp1));
    ASSERT_EQ(CLOCK_SUCCESS, DalClock_DisableClock(h, gp1));
    EXPECT_EQ(CLOCK_SUCCESS, DalClock_IsClockOn(h, gp1, &on));
    EXPECT_EQ(1u, on) << "two enables, one disable: still running";
    EXPECT_EQ(100000000u, model("gcc_gp1_clk").hz);
    ASSERT_EQ(CLOCK_SUCCESS, DalClock_DisableClock(h, gp1));
    EXPECT_FALSE(model("gcc_gp1_clk").on);
    EXPECT_EQ(CLOCK_SUCCESS, DalClock_IsClockEnabled(h, gp1, &on));
    EXPECT_EQ(0u, on);
    ASSERT_EQ(CLOCK_SUCCESS, DalClock_DisableClock(h, gp1));  // a count never goes below 0

    const ClockIdType uart = id_of(h, "gcc_blsp1_uart4_apps_clk");
    EXPECT_EQ(CLOCK_SUCCESS, DalClock_ResetClock(h, uart, CLOCK_RESET_ASSERT));
    EXPECT_EQ(1u, hw_read32(HW_GCC_BASE + 0x5038) & 1);
    EXPECT_EQ(CLOCK_SUCCESS, DalClock_ResetClock(h, uart, 3));  // an unknown kind does nothing
    EXPECT_EQ(1u, hw_read32(HW_GCC_BASE + 0x5038) & 1);
    EXPECT_EQ(CLOCK_SUCCESS, DalClock_ResetClock(h, uart, CLOCK_RESET_PULSE));
    EXPECT_EQ(0u, hw_read32(HW_GCC_BASE + 0x5038) & 1);
    for (uint32_t v : {0u, 12u}) EXPECT_EQ(CLOCK_ERROR_OUT_OF_RANGE, DalClock_ConfigClock(h, uart, v));
    EXPECT_EQ(CLOCK_ERROR_NULL, DalClock_EnableClock(h, 0));
    EXPECT_EQ(CLOCK_ERROR_NULL, DalClock_IsClockOn(h, uart, nullptr));

    // A clock the hardware never turns on is still counted enabled.
    const ClockIdType uart3 = id_of(h, "gcc_blsp1_uart3_apps_clk");
    ASSERT_EQ(0, hw_clock_fault("gcc_blsp1_uart3_apps_clk", HW_CLOCK_FAULT_STUCK_OFF));
    EXPECT_EQ(CLOCK_SUCCESS, DalClock_EnableClock(h, uart3));
    EXPECT_EQ(CLOCK_SUCCESS, DalClock_IsClockOn(h, uart3, &on));
    EXPECT_EQ(0u, on);
    char text[8192];
    ulog_text_snapshot(ULogCore_FindLog("Clock Log"), text, sizeof text);
    EXPECT_NE(nullptr, std::strstr(text, "WARNING:Unable to turn ON clock: gcc_blsp1_uart3_apps_clk.")) << text;
    hw_clock_fault("gcc_blsp1_uart3_apps_clk", HW_CLOCK_FAULT_OFF);
    EXPECT_EQ(CLOCK_SUCCESS, DalClock_DisableClock(h, uart3));
  });
}

TEST(ClockDriver, TheCpuFollowsRequestsAndItsTestResourceSelectsLevels) {
  with_clocks([](DalDeviceHandle *) {
    ASSERT_TRUE(npa_resource_available("/clk/cpu"));
    EXPECT_EQ(806400u, query("/clk/cpu", NPA_QUERY_CURRENT_STATE));
    // Each request takes the first level at or above it; the highest vote wins.
    npa_client_handle low = npa_create_sync_client("/clk/cpu", "low", NPA_CLIENT_REQUIRED);
    npa_client_handle mid = npa_create_sync_client("/clk/cpu", "mid", NPA_CLIENT_REQUIRED);
    const uint32_t votes[][3] = {{100000, 0, 403200000}, {100000, 450000, 499200000}, {100000, 499201, 806400000},
                                 {403200, 0, 403200000}, {403201, 0, 499200000}};
    for (const auto &v : votes) {
      npa_issue_required_request(low, v[0]);
      if (v[1]) npa_issue_required_request(mid, v[1]);
      else npa_complete_request(mid);
      EXPECT_EQ(v[2], model(HW_CLOCK_CPU_NAME).hz) << v[0] << " " << v[1];
      EXPECT_EQ(v[2] / 1000, query("/clk/cpu", NPA_QUERY_CURRENT_STATE)) << v[0] << " " << v[1];
      EXPECT_EQ(v[2] / 1000 == 403200 ? 5u : v[2] / 1000 == 499200 ? 7u : 9u, query("/clk/cpu", 4162));
    }
    npa_complete_request(low);
    EXPECT_EQ(403200000u, model(HW_CLOCK_CPU_NAME).hz) << "no vote: the lowest level";
    npa_issue_required_request(low, 806400);
    // The test resource holds the CPU at the first level at or above it.
    npa_client_handle t = npa_create_sync_client("/clk/cpu.test", "t", NPA_CLIENT_REQUIRED);
    const uint32_t cases[][2] = {{450000, 499200000}, {900000, 806400000}, {400000, 403200000}, {1, 403200000}};
    for (const auto &c : cases) {
      npa_issue_required_request(t, c[0]);
      EXPECT_EQ(c[1], model(HW_CLOCK_CPU_NAME).hz) << c[0];
      EXPECT_EQ(c[1] / 1000, query("/clk/cpu", NPA_QUERY_CURRENT_STATE)) << c[0];
    }
    // Releasing it lets "/clk/cpu" apply its own aggregate again.
    npa_issue_required_request(t, 0);
    EXPECT_EQ(806400000u, model(HW_CLOCK_CPU_NAME).hz);
    npa_complete_request(low);
    EXPECT_EQ(403200000u, model(HW_CLOCK_CPU_NAME).hz);
    // The levels the queries report.
    EXPECT_EQ(3u, query("/clk/cpu", 4128));
    EXPECT_EQ(403200u, query("/clk/cpu", 4096));
    EXPECT_EQ(806400u, query("/clk/cpu", 4098));
    EXPECT_EQ(0xFFFFFFFFu, query("/clk/cpu", 4099)) << "only three levels";
    EXPECT_EQ(403200u, query("/clk/cpu", 4129 + 5));
    EXPECT_EQ(0xFFFFFFFFu, query("/clk/cpu", 4129 + 4)) << "no level at voltage 4";
    EXPECT_EQ(5u, query("/clk/cpu", 4162));
    EXPECT_EQ(1u, query("/clk/cpu", 4163));
    npa_destroy_client(t);
    npa_destroy_client(low);
  });
}

TEST(ClockDriver, VoltageVotesAggregatePerTable) {
  static ClockDriverContext c;  // tables of their own, without rail clients
  ClockVoltageVote a{}, b{};
  EXPECT_EQ(CLOCK_ERROR, Clock_VoltageVote(c, &a, {10, 0}));
  EXPECT_EQ(0u, a.level) << "a level of 10 changes nothing";
  EXPECT_EQ(0u, c.required.counts[0] + c.required.level);
  ASSERT_EQ(CLOCK_SUCCESS, Clock_VoltageVote(c, &a, {7, 0}));
  ASSERT_EQ(CLOCK_SUCCESS, Clock_VoltageVote(c, &b, {6, 0}));
  EXPECT_EQ(7u, c.required.level);
  ASSERT_EQ(CLOCK_SUCCESS, Clock_VoltageVote(c, &a, {5, 0}));
  EXPECT_EQ(6u, c.required.level) << "the vote at 6 still holds";
  // Moving a vote to the suppressible table takes it out of the required one.
  ASSERT_EQ(CLOCK_SUCCESS, Clock_VoltageVote(c, &b, {6, 1}));
  EXPECT_EQ(5u, c.required.level);
  EXPECT_EQ(6u, c.suppressible.level);
  ASSERT_EQ(CLOCK_SUCCESS, Clock_VoltageVote(c, &a, {0, 0}));
  ASSERT_EQ(CLOCK_SUCCESS, Clock_VoltageVote(c, &b, {0, 1}));
  EXPECT_EQ(0u, c.required.level);
  EXPECT_EQ(0u, c.suppressible.level);
}

TEST(ClockDriver, TheStateDumpWritesOneLinePerClock) {
  with_clocks([](DalDeviceHandle *h) {
    EXPECT_EQ(CLOCK_ERROR_NULL, DalClock_LogState(h, nullptr, 1));
    ULogHandle log = nullptr;
    ASSERT_EQ(0, ULogFront_RealTimeInit(&log, "clock state test", 0x4000, ULOG_MEM_HEAP, ULOG_LOCK_OS));
    ASSERT_EQ(CLOCK_SUCCESS, DalClock_LogState(h, log, 1));
    std::string text(0x8000, '\0');
    text.resize(ulog_text_snapshot(log, text.data(), text.size()));
    EXPECT_EQ(0u, text.find(",CLOCK,ON,ENABLED,RESET,REF COUNT,FREQ CONFIG,FREQ CALC,VOLTAGE,SOURCE\n")) << text;
    // name, on, enabled, reset, count, configured, measured, voltage, source
    EXPECT_NE(text.find(",gcc_blsp1_ahb_clk,1,1,0,0,0,50000000,0,2\n"), std::string::npos) << text;
    EXPECT_NE(text.find(",dunmore_clk_internal,-1,-1,-1,1,806400000,-1,9,12\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\n\n\n,POWER DOMAIN,ON,ENABLED,REF COUNT\n"), std::string::npos) << text;
  });
}

TEST(ClockDriver, BaudClocksSleepLevelsAndExternalSources) {
  with_clocks([](DalDeviceHandle *h) {
    // 16 x 115,200 baud from the crystal: 48/500 reduces to M/N 12/125.
    const ClockIdType uart = id_of(h, "gcc_blsp1_uart2_apps_clk");
    ASSERT_EQ(CLOCK_SUCCESS, DalClock_EnableClock(h, uart));
    uint32_t hz = 0;
    ASSERT_EQ(CLOCK_SUCCESS, DalClock_SetUARTBaudClock(h, uart, uart, 3, 500, &hz));
    EXPECT_EQ(1843200u, hz);
    EXPECT_EQ(1843200u, model("gcc_blsp1_uart2_apps_clk").hz);
    EXPECT_EQ(CLOCK_ERROR_NULL, DalClock_SetUARTBaudClock(h, uart, 0, 3, 500, &hz));
    // A plan entry replaces the computed one (which is freed).
    uint32_t result = 0;
    ASSERT_EQ(CLOCK_SUCCESS, DalClock_SetClockFrequency(h, uart, 19200000, CLOCK_FREQUENCY_HZ_EXACT, &result));
    EXPECT_EQ(19200000u, model("gcc_blsp1_uart2_apps_clk").hz);
    EXPECT_EQ(CLOCK_SUCCESS, DalClock_DisableClock(h, uart));

    // Processor sleep with bit 0 runs the CPU at its sleep level until the restore.
    EXPECT_EQ(CLOCK_SUCCESS, DalClock_ProcessorRestore(h, 2, 0)) << "nothing saved: nothing happens";
    EXPECT_EQ(806400000u, model(HW_CLOCK_CPU_NAME).hz);
    EXPECT_EQ(CLOCK_SUCCESS, DalClock_ProcessorSleep(h, 2, 1));
    EXPECT_EQ(403200000u, model(HW_CLOCK_CPU_NAME).hz);
    EXPECT_EQ(CLOCK_SUCCESS, DalClock_ProcessorRestore(h, 2, 0));
    EXPECT_EQ(806400000u, model(HW_CLOCK_CPU_NAME).hz);
    EXPECT_EQ(CLOCK_SUCCESS, DalClock_SetCPUMaxFrequencyAtCurrentVoltage(h, 1, &hz));
    EXPECT_EQ(806400000u, hz);

    // An external source: the domain gives up its own and its setting.
    const ClockIdType uart3 = id_of(h, "gcc_blsp1_uart3_apps_clk");
    EXPECT_EQ(CLOCK_ERROR_NULL, DalClock_SelectExternalSource(h, uart3, 0, 4, 2, 0, 0, 0));
    EXPECT_EQ(CLOCK_SUCCESS, DalClock_SelectExternalSource(h, uart3, 0, 1, 2, 0, 0, 0));
    EXPECT_EQ(CLOCK_ERROR_NO_ACTIVE_CONFIG, DalClock_GetClockFrequency(h, uart3, &hz));
    ASSERT_EQ(CLOCK_SUCCESS, DalClock_SetClockFrequency(h, uart3, 19200000, CLOCK_FREQUENCY_HZ_EXACT, &result));
  });
}

TEST(ClockDriver, AHigherLevelIsVotedBeforeTheSwitchAndALowerOneAfter) {
  with_clocks([](DalDeviceHandle *h) {
    const ClockIdType gp1 = id_of(h, "gcc_gp1_clk");
    uint32_t result = 0;
    ASSERT_EQ(CLOCK_SUCCESS, DalClock_SetClockFrequency(h, gp1, 19200000, CLOCK_FREQUENCY_HZ_EXACT, &result));
    ASSERT_EQ(CLOCK_SUCCESS, DalClock_EnableClock(h, gp1));
    const uint32_t cfg = HW_GCC_BASE + 0x08004 + 4;
    const uint32_t xo_sel = hw_read32(cfg) & 0x700;
    g_watched_cfg = cfg;
    g_rail_calls.clear();
    ASSERT_EQ(CLOCK_SUCCESS, DalClock_SetClockFrequency(h, gp1, 200000000, CLOCK_FREQUENCY_HZ_EXACT, &result));
    ASSERT_EQ(CLOCK_SUCCESS, DalClock_SetClockFrequency(h, gp1, 19200000, CLOCK_FREQUENCY_HZ_EXACT, &result));
    g_watched_cfg = 0;
    // Level 7 (200 MHz) arrived while the crystal was still selected; the
    // return to level 3 arrived once it was selected again.
    bool raised = false, lowered = false;
    for (const RailCall &c : g_rail_calls) {
      if (c.level == 7) raised = (c.cfg & 0x700) == xo_sel;
      if (raised && c.level < 7) lowered = (c.cfg & 0x700) == xo_sel;
    }
    std::string seen;
    for (const RailCall &c : g_rail_calls) seen += " " + std::to_string(c.level) + "@" + std::to_string(c.cfg);
    EXPECT_TRUE(raised) << seen;
    EXPECT_TRUE(lowered) << seen;
    EXPECT_EQ(CLOCK_SUCCESS, DalClock_DisableClock(h, gp1));
  });
}

TEST(ClockDriver, ANeverOffClockCountsDownButKeepsRunning) {
  with_clocks([](DalDeviceHandle *h) {
    ClockNode *n = nullptr;
    ASSERT_EQ(CLOCK_SUCCESS, Clock_FindClock(Clock_Context(), "gcc_pdm2_clk", &n));
    n->flags |= 1u << 8;
    const ClockIdType id = reinterpret_cast<ClockIdType>(n);
    ASSERT_EQ(CLOCK_SUCCESS, DalClock_EnableClock(h, id));
    ASSERT_EQ(CLOCK_SUCCESS, DalClock_DisableClock(h, id));
    EXPECT_EQ(0u, n->refs);
    EXPECT_TRUE(model("gcc_pdm2_clk").on);
    EXPECT_EQ(1u, n->domain->ref_required) << "its domain keeps the user";
  });
}

TEST(ClockDriverDeathTest, ADomainThatNeverStopsEndsInTheFatalError) {
  EXPECT_EXIT(with_clocks([](DalDeviceHandle *h) {
                ClockNode *n = nullptr;
                ASSERT_EQ(CLOCK_SUCCESS, Clock_FindClock(Clock_Context(), "gcc_gp2_clk", &n));
                n->domain->flags |= 1u << 20;  // wait for the domain to report off
                const ClockIdType id = reinterpret_cast<ClockIdType>(n);
                ASSERT_EQ(CLOCK_SUCCESS, DalClock_EnableClock(h, id));
                hw_clock_fault("gcc_gp2_clk", HW_CLOCK_FAULT_STUCK_ON);
                DalClock_DisableClock(h, id);
                std::exit(0);  // not reached: the fatal error ends the run
              }),
              [](int status) { return !WIFEXITED(status) || WEXITSTATUS(status) != 0; }, "ClockDriver:1043");
}

TEST(ClockDriver, SourcesByName) {
  with_clocks([](DalDeviceHandle *h) {
    ClockIdType pll = 0;
    ASSERT_EQ(CLOCK_SUCCESS, DalClock_GetSourceId(h, "GPLL0", &pll));
    uint32_t hz = 0;
    EXPECT_EQ(CLOCK_SUCCESS, DalClock_GetSourceFrequency(h, pll, &hz));
    EXPECT_EQ(800000000u, hz);
    ClockIdType cpu_pll = 0;
    ASSERT_EQ(CLOCK_SUCCESS, DalClock_GetSourceId(h, "APCSPLL0", &cpu_pll));
    EXPECT_EQ(CLOCK_SUCCESS, DalClock_GetSourceFrequency(h, cpu_pll, &hz));
    EXPECT_EQ(806400000u, hz);
    uint32_t result = 0;
    EXPECT_EQ(CLOCK_ERROR_NO_PLAN, DalClock_SetSourceFrequency(h, pll, 1, CLOCK_FREQUENCY_HZ_EXACT, &result));
    EXPECT_EQ(CLOCK_ERROR_NOT_FOUND, DalClock_GetSourceId(h, "GPLL9", &pll));
  });
}

}  // namespace
