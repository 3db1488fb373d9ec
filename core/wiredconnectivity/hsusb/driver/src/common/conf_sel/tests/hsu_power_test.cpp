// The USB clocks, bus votes and oscillator vote through the real clock
// driver and power-resource graph on the clock model, and the PHY's
// registers (its initialisation table, the L2 transition, the link speed)
// on plain memory standing in for the controller's register windows.
#include <gtest/gtest.h>

#include <vector>

#include "DDIClock.h"
#include "clock_board.h"
#include "hsu_conf_sel.h"
#include "hsu_lpm.h"
#include "hsu_power.h"
#include "hw/clock_ctrl.h"
#include "hw/gpio.h"
#include "hw/hw.h"
#include "kernel_harness.h"
#include "tlmm_dal.h"
#include "npa.h"

namespace {

const DalDriverRecord *const kDrivers[] = {&clock_dal_driver, &tlmm_dal_driver};
const DalDriverList kList{2, kDrivers};

int platform0(uint32_t *chip, uint32_t *word) {
  *chip = 388;
  *word = 0;
  return 0;
}

bool clock_on(const char *name) {
  hw_clock_state s{};
  EXPECT_EQ(0, hw_clock_get(name, &s)) << name;
  return s.on != 0;
}

uint32_t query(const char *resource) {
  npa_query_result r{};
  if (npa_query_by_name(resource, NPA_QUERY_CURRENT_STATE, &r) != NPA_QUERY_SUCCESS) return 0xFFFFFFFFu;
  return r.data.value;
}

// The power processor's bus resources, which the clock driver reaches over
// its messaging: here local resources that keep the highest vote.
npa_resource_state keep(npa_resource *, npa_client *, npa_resource_state s) { return s; }
npa_resource_definition g_bus_resources[] = {
    {"/clk/pcnoc", "KHz", 0xFFFFFFFFu, &npa_max_plugin, 0, nullptr, nullptr, nullptr, nullptr},
    {"/clk/bimc", "KHz", 0xFFFFFFFFu, &npa_max_plugin, 0, nullptr, nullptr, nullptr, nullptr}};
npa_node_definition g_bus = {"/node/test/bus", keep, 0, nullptr, 0, nullptr, 2, g_bus_resources};
npa_resource_definition g_xo_resource[] = {
    {"/xo/cxo", "on/off", 1, &npa_max_plugin, 0, nullptr, nullptr, nullptr, nullptr}};
npa_node_definition g_xo = {"/node/test/xo", keep, 0, nullptr, 0, nullptr, 1, g_xo_resource};

template <typename F>
void with_clocks(F body) {
  ktest::with_clocks(kList, {&g_bus, &g_xo}, [&] {
    hsu_platform_set_source(platform0);
    hsu_platform_init();
    body();
  });
}

const char *const kSwitched[] = {"gcc_usb_hs_phy_cfg_ahb_clk", "gcc_usb_hs_system_clk",
                                 "gcc_usb_hs_inactivity_timers_clk", "gcc_pcnoc_usb_clk"};

TEST(HsuClocks, OnAndOffSwitchTheControllerClocksAndVotes) {
  with_clocks([] {
    hsu_clkmgr_init();
    hsu_xo_init();
    EXPECT_TRUE(hsu_xo_vote_held());
    EXPECT_EQ(query("/xo/cxo"), 1u);

    hsu_clkmgr_bus_votes_on(0);
    EXPECT_GE(query("/clk/pcnoc"), 100000u);
    EXPECT_GE(query("/clk/bimc"), 240000u);
    hsu_clkmgr_clocks_on(0);
    for (const char *c : kSwitched) EXPECT_TRUE(clock_on(c)) << c;
    EXPECT_TRUE(clock_on("gcc_usb2a_phy_sleep_clk"));
    hw_clock_state sys{};
    ASSERT_EQ(0, hw_clock_get("gcc_usb_hs_system_clk", &sys));
    EXPECT_EQ(sys.hz, 100000000u);  // the board's fastest below 133 MHz

    hsu_clkmgr_clocks_off(0);
    hsu_clkmgr_bus_votes_off(0);
    for (const char *c : kSwitched) EXPECT_FALSE(clock_on(c)) << c;
    // The PHY's sleep clock is turned on once and stays on.
    EXPECT_TRUE(clock_on("gcc_usb2a_phy_sleep_clk"));
    EXPECT_EQ(query("/clk/bimc"), 0u);
    hsu_xo_vote(0);
    EXPECT_EQ(query("/xo/cxo"), 0u);

    // On again after off: the same clocks come back.
    hsu_clkmgr_clocks_on(0);
    for (const char *c : kSwitched) EXPECT_TRUE(clock_on(c)) << c;
    hsu_clkmgr_clocks_off(0);
  });
}

constexpr uint32_t kPhyBase = 0x0006C000u, kCtrlBase = 0x01A0C000u;
constexpr uint32_t kPhyCfg = 0x01A0C200u, kDsts = 0x01A0C70Cu, kWrapBase = 0x01AF8000u;

// The tests set the link state and speed the driver reads, and watch the
// PHY's registers: they lay plain memory over the PHY, the controller's
// global and device registers and the wrapper before the board is laid
// out, which then leaves the controller model's windows out.
class RegistersAsMemory : public ::testing::Environment {
 public:
  void SetUp() override {
    for (uint32_t base : {kPhyBase, kCtrlBase, kWrapBase}) ASSERT_EQ(hw_phys_add_ram(base, 0x1000), 0);
  }
};
const auto *const kRegs = ::testing::AddGlobalTestEnvironment(new RegistersAsMemory);

void map_regs() { hw_phys_zero(kPhyBase, 0x1000); }

uint8_t byte_at(uint32_t pa) { return static_cast<uint8_t>(hw_read32(pa & ~3u) >> (8 * (pa & 3u))); }

TEST(HsuPhy, InitialisationTableWritesItsBytesInOrder) {
  with_clocks([] {
    map_regs();
    hsu_phy_init();
    // Addresses written more than once keep the last value.
    const struct {
      uint32_t addr;
      uint8_t value;
    } want[] = {{0x0006C0C4, 0x05}, {0x0006C074, 0x10}, {0x0006C078, 0x89}, {0x0006C090, 0x60},
                {0x0006C060, 0x02}, {0x0006C0A0, 0x1D}, {0x0006C07C, 0xDB}};
    for (const auto &w : want) EXPECT_EQ(byte_at(w.addr), w.value) << std::hex << w.addr;

    // The walk stops at address 0 and skips all-ones.
    hw_phys_zero(kPhyBase, 0x1000);
    const uint32_t addr[] = {0x0006C001, 0xFFFFFFFFu, 0x0006C003, 0, 0x0006C004};
    const uint8_t value[] = {0x11, 0x22, 0x33, 0x44, 0x55};
    hsu_dci_phy_reg_array_process(addr, value, 0, 5);
    EXPECT_EQ(hw_read32(kPhyBase), 0x33001100u);
    EXPECT_EQ(hw_read32(kPhyBase + 4), 0u);
    hsu_dci_phy_reg_array_process(addr, value, 0, 0);  // refused: nothing written
    hsu_dci_phy_reg_array_process(nullptr, value, 0, 5);
  });
}

TEST(HsuPhy, L2TransitionAndLinkSpeed) {
  with_clocks([] {
    map_regs();
    const uint32_t stray = (1u << 14) | (1u << 16) | (1u << 25) | 1u;
    hw_write32(kPhyCfg, stray);
    hsu_lpm_snps_set_hs_phy_suspend_L2_transition(1);
    EXPECT_EQ(hw_read32(kPhyCfg), 1u | (1u << 6) | (1u << 8));
    hsu_lpm_snps_set_hs_phy_suspend_L2_transition(0);
    EXPECT_EQ(hw_read32(kPhyCfg), 1u);

    const uint8_t speeds[8] = {SPEED_HIGH,  SPEED_FULL,    SPEED_LOW,     SPEED_FULL,
                               SPEED_SUPER, SPEED_UNKNOWN, SPEED_UNKNOWN, SPEED_UNKNOWN};
    for (uint32_t s = 0; s < 8; ++s) {
      hw_write32(kDsts, (0xAu << 18) | s);  // the link state does not count
      EXPECT_EQ(hsu_lpm_snps_get_curr_speed_from_hw(), speeds[s]) << s;
    }
    EXPECT_EQ(hsu_is_ss_disabled(), 1);
  });
}

// Power init: the regulator's control pin (pin 29 of word 0x2007C1D0)
// driven high, the clocks' clients made and the oscillator voted on; the
// regulator off drives the pin low, on again high.
TEST(HsuPower, InitTurnsTheRegulatorOnThroughItsControlPin) {
  with_clocks([] {
    hsu_power_init();
    EXPECT_TRUE(hsu_vregmgr_is_on());
    EXPECT_TRUE(hw_gpio_is_output(29));
    EXPECT_EQ(hw_gpio_level(29), 1);
    EXPECT_TRUE(hsu_xo_vote_held());
    hsu_vregmgr_turn_off(0);
    EXPECT_FALSE(hsu_vregmgr_is_on());
    EXPECT_EQ(hw_gpio_level(29), 0);
    hsu_vregmgr_turn_on(1);  // another core: nothing
    EXPECT_EQ(hw_gpio_level(29), 0);
    hsu_vregmgr_turn_on(0);
    EXPECT_EQ(hw_gpio_level(29), 1);
  });
}

// The bus layer as the low-power module sees it.
int g_vbus = 1, g_irq_inits = 0, g_irq_uninits = 0;
std::vector<uint32_t> g_masked;  // interrupts masked now
void mask(uint32_t irq, int masked) {
  std::erase(g_masked, irq);
  if (masked) g_masked.push_back(irq);
}
const hsu_lpm_ops_t kLpmOps = {[] { g_irq_inits++; }, [] { g_irq_uninits++; }, [] { return g_vbus; },
                               mask};

void lpm_start(int vbus) {
  map_regs();
  hsu_power_init();
  hsu_clkmgr_bus_votes_on(0);
  hsu_clkmgr_clocks_on(0);
  g_vbus = vbus;
  g_irq_inits = g_irq_uninits = 0;
  g_masked.clear();
  hsu_lpm_init(&kLpmOps);
}

TEST(HsuLpm, DisconnectedEntryReleasesEverythingAndExitTakesItBack) {
  with_clocks([] {
    lpm_start(0);
    hsu_lpm_snps_enter(HSU_PWR_EVNT_SW);
    EXPECT_EQ(hsu_lpm_status()->in_low_power_mode, 1);
    EXPECT_FALSE(hsu_clkmgr_clocks_are_on());
    EXPECT_FALSE(hsu_clkmgr_bus_votes_are_on());
    EXPECT_FALSE(hsu_vregmgr_is_on());
    EXPECT_FALSE(hsu_xo_vote_held());
    EXPECT_EQ(g_irq_uninits, 1);
    EXPECT_EQ(g_masked.size(), 2u);  // both stay masked until the exit
    EXPECT_EQ(hw_read32(kPhyCfg) & 0x140u, 0x140u);  // L2 transition enabled
    EXPECT_FALSE(clock_on("gcc_usb_hs_system_clk"));
    // Already in low power: a second entry is filtered.
    hsu_lpm_snps_enter(HSU_PWR_EVNT_SW);
    EXPECT_EQ(g_irq_uninits, 1);
    // A PHY event without the cable is discarded while in low power.
    hsu_lpm_snps_exit(HSU_PWR_EVNT_PHY_L2);
    EXPECT_FALSE(hsu_vregmgr_is_on());

    g_vbus = 1;
    hsu_lpm_snps_exit(HSU_PWR_EVNT_SW);
    EXPECT_EQ(hsu_lpm_status()->in_low_power_mode, 0);
    EXPECT_TRUE(hsu_vregmgr_is_on());
    EXPECT_TRUE(hsu_clkmgr_clocks_are_on());
    EXPECT_TRUE(clock_on("gcc_usb_hs_system_clk"));
    EXPECT_TRUE(hsu_xo_vote_held());
    EXPECT_EQ(g_irq_inits, 1);
    EXPECT_TRUE(g_masked.empty());
    EXPECT_EQ(hsu_lpm_l2(), 0);
    EXPECT_EQ(hsu_lpm_sw_vote(), 0);
  });
}

TEST(HsuLpm, SuspendedInU3EntersOnTheVoteAndThePhyEvent) {
  with_clocks([] {
    lpm_start(1);
    hw_write32(kDsts, 3u << 18);  // high speed, link in U3
    // Not suspended on the bus yet: the software vote is refused.
    hsu_bus_mode_changed(0, HSU_BUS_MODE_CONFIGURED);
    hsu_lpm_snps_enter(HSU_PWR_EVNT_SW);
    EXPECT_EQ(hsu_lpm_sw_vote(), 0);
    EXPECT_TRUE(hsu_clkmgr_clocks_are_on());
    EXPECT_TRUE(g_masked.empty());  // unmasked again on the way out

    hsu_bus_mode_changed(0, HSU_BUS_MODE_SUSPENDED);
    hsu_lpm_snps_enter(HSU_PWR_EVNT_SW);
    EXPECT_EQ(hsu_lpm_sw_vote(), 1);
    EXPECT_EQ(hsu_lpm_status()->in_low_power_mode, 0);  // the PHY is not in L2 yet
    hsu_lpm_snps_enter(HSU_PWR_EVNT_PHY_L2);
    EXPECT_EQ(hsu_lpm_l2(), 1);
    EXPECT_EQ(hsu_lpm_status()->in_low_power_mode, 1);
    EXPECT_FALSE(hsu_clkmgr_clocks_are_on());
    EXPECT_FALSE(hsu_xo_vote_held());
    EXPECT_TRUE(hsu_vregmgr_is_on());  // the regulator stays on while suspended
    EXPECT_EQ(hw_read32(0x0006C0D0), 0x01010101u);
    EXPECT_EQ(hw_read32(0x0006C0D4), 0x02020202u);

    hw_write32(0x0006C03C, 0x5A);
    hsu_lpm_snps_exit(HSU_PWR_EVNT_PHY_L2);
    EXPECT_EQ(hsu_lpm_l2(), 0);
    EXPECT_TRUE(hsu_clkmgr_clocks_are_on());
    EXPECT_TRUE(hsu_xo_vote_held());
    EXPECT_EQ(hw_read32(0x0006C0D4), 0u);
    EXPECT_EQ(hw_read32(0x0006C0DC), 0x5Au);
    EXPECT_EQ(g_irq_inits, 1);
    EXPECT_EQ(hw_read32(kPhyCfg) & 0x140u, 0u);  // L2 transition disabled again
  });
}

TEST(HsuLpm, EventsOutsideTheirStateStop) {
  const struct {
    const char *name;
    void (*body)();
  } cases[] = {
      {"PHY event while disconnected", [] {
         static const hsu_lpm_ops_t no_cable = {nullptr, nullptr, nullptr, mask};
         hsu_lpm_init(&no_cable);
         hsu_lpm_snps_enter(HSU_PWR_EVNT_PHY_L2);
       }},
      {"generic wake-up event while connected", [] {
         static const hsu_lpm_ops_t cable = {nullptr, nullptr, [] { return 1; }, mask};
         hsu_lpm_init(&cable);
         hsu_lpm_snps_enter(HSU_GENERIC_WAKEUP_EVNT);
       }},
  };
  ktest::expect_each_fatal_in_kernel(cases);
}

std::vector<int> g_modes;

TEST(HsuBusMode, ChangesReachEveryRegistrationUntilUnregistered) {
  with_clocks([] {
    int a = 1, b = 2;
    const auto cb = [](uint8_t mode, void *arg) { g_modes.push_back(*static_cast<int *>(arg) * 10 + mode); };
    ASSERT_EQ(hsu_bus_mode_register(cb, &a), 1);
    ASSERT_EQ(hsu_bus_mode_register(cb, &b), 1);
    hsu_bus_mode_changed(0, HSU_BUS_MODE_CONFIGURED);
    EXPECT_EQ(hsu_bus_mode_get(0), HSU_BUS_MODE_CONFIGURED);
    hsu_bus_mode_unregister(0, cb, &a);
    hsu_bus_mode_unregister(0, cb, &a);  // no match: nothing
    hsu_bus_mode_changed(0, HSU_BUS_MODE_SUSPENDED);
    EXPECT_EQ(g_modes, (std::vector<int>{14, 24, 20}));
    hsu_bus_mode_unregister(0, cb, &b);
  });
}

TEST(HsuClocks, OtherCoresAndBlocksStop) {
  const struct {
    const char *name;
    void (*body)();
  } cases[] = {
      {"clocks on core 1", [] { hsu_clkmgr_clocks_on(1); }},
      {"bus mode of core 1", [] { hsu_bus_mode_get(1); }},
      {"block 2", [] { hsu_clkmgr_block_reset(1, 2); }},
  };
  ktest::expect_each_fatal_in_kernel(cases);
}

}  // namespace
