// The core's power model against the virtual clock: every state's current
// follows the rails' levels the power processor holds, and a change of
// levels splits the charge at the moment it happens.
#include <gtest/gtest.h>

#include "hw/hw.h"
#include "hw/power_model.h"

namespace {

constexpr uint64_t kSecondTicks = 19200000;

class PowerModel : public ::testing::Test {
 protected:
  void SetUp() override {
    hw_clock_set_virtual(1);
    hw_power_set_rail_levels(HW_POWER_RAIL_NOMINAL_LEVEL, HW_POWER_RAIL_NOMINAL_LEVEL);
    hw_power_stats_reset();
  }
  void TearDown() override {
    if (hw_power_core_state() != HW_CORE_RUNNING) hw_power_core_exit();
    hw_power_set_rail_levels(HW_POWER_RAIL_NOMINAL_LEVEL, HW_POWER_RAIL_NOMINAL_LEVEL);
  }
  static void advance(uint64_t ticks) { hw_clock_advance_to(hw_clock_now() + ticks); }
  static hw_power_stats stats() {
    hw_power_stats s{};
    hw_power_get_stats(&s);
    return s;
  }
  // The current of a state at the given rails' levels.
  static uint32_t current(hw_core_state state, uint32_t logic, uint32_t memory) {
    hw_power_set_rail_levels(logic, memory);
    if (state != HW_CORE_RUNNING) hw_power_core_enter(state, 0);
    const uint32_t ua = stats().current_ua;
    if (state != HW_CORE_RUNNING) hw_power_core_exit();
    return ua;
  }
};

TEST_F(PowerModel, LevelsBetweenRowsTakeTheLowerRow) {
  struct {
    uint32_t level, mv;
  } const cases[] = {{0, 0}, {15, 0}, {16, 500}, {200, 800}, {256, 900}, {383, 950}, {384, 1050}, {1000, 1050}};
  for (const auto &c : cases) EXPECT_EQ(c.mv, hw_power_rail_mv(c.level)) << c.level;
}

// Lower rails lower every state's current, and the rails show in the stats.
TEST_F(PowerModel, EveryStateFollowsTheRails) {
  for (hw_core_state s : {HW_CORE_RUNNING, HW_CORE_WAIT, HW_CORE_COLLAPSE}) {
    const uint32_t top = current(s, 384, 384), nominal = current(s, 256, 256), low = current(s, 128, 128);
    EXPECT_GT(top, nominal) << hw_power_state_name(s);
    EXPECT_GT(nominal, low) << hw_power_state_name(s);
    const uint32_t off = current(s, 0, 0);
    EXPECT_GT(off, 0u) << hw_power_state_name(s) << ": the always-on domain stays with both rails off";
    EXPECT_LT(off, low) << hw_power_state_name(s);
    EXPECT_LT(current(s, 256, 16), nominal) << hw_power_state_name(s) << ": the memory rail at retention";
  }
  EXPECT_EQ(HW_POWER_COLLAPSE_UA, current(HW_CORE_COLLAPSE, 256, 256)) << "the table's current is at nominal";
  hw_power_set_rail_levels(320, 48);
  const hw_power_stats s = stats();
  EXPECT_EQ(320u, s.logic_level);
  EXPECT_EQ(48u, s.memory_level);
}

// One second at nominal, then one second at retention, both collapsed: the
// average is the mean of the two currents, each stretch at its own levels.
TEST_F(PowerModel, ALevelChangeSplitsTheCharge) {
  hw_power_core_enter(HW_CORE_COLLAPSE, 0);
  hw_power_stats_reset();
  const uint32_t nominal = stats().current_ua;
  advance(kSecondTicks);
  hw_power_set_rail_levels(16, 16);
  const uint32_t retention = stats().current_ua;
  advance(kSecondTicks);
  ASSERT_LT(retention, nominal);
  const hw_power_stats s = stats();
  EXPECT_NEAR((nominal + retention) / 2.0, s.average_ua, 1.0);
  EXPECT_EQ(2 * kSecondTicks, s.ticks[HW_CORE_COLLAPSE]);
}

}  // namespace
