// The multiplexer's low-power check (which DLCs make it busy, and what it
// does without a low-power handle) and the names of the escape guard
// timers.
#include <gtest/gtest.h>

#include <string>

#include "cmux.h"
#include "cmux_internal.h"
#include "dsr.h"
#include "kernel_harness.h"
#include "zelt_timer.h"

namespace {

// The mode and return value that query() hands to the low-power check. Both outlive a test, so a
// test that changes g_answer sets it back to 0.
uint32_t g_mode = 0;
int g_answer = 0;
int query(uint32_t *mode) {
  *mode = g_mode;
  return g_answer;
}

// Equal read and write indices make a transmit ring empty. Other DLC fields are left as they are.
void clear_dlcs() {
  for (auto &d : cmux::g_dlc) {
    d.tx_read = d.tx_write = 0;
    d.local_v24 = 0;
  }
}

TEST(CmuxLowPower, BusyInSleepModeWhileChannelsOneToThreeHoldDataOrRing) {
  clear_dlcs();
  CMUX_SetLowPowerModeQuery(nullptr);
  // Starts from 1 because a check that wrongly cleared the flag would go unnoticed from 0.
  cmux::g.low_power_busy = 1;
  CMUX_LowPowerCheck();
  EXPECT_EQ(1, CMUX_LowPowerBusy()) << "no handle: the flag stays";

  CMUX_SetLowPowerModeQuery(query);
  g_mode = CMUX_LOW_POWER_MODE_SLEEP;
  CMUX_LowPowerCheck();
  EXPECT_EQ(0, CMUX_LowPowerBusy());
  struct Case {
    int dlci;
    bool data, ring;
    int busy;
  } cases[] = {{1, true, false, 1}, {3, false, true, 1}, {2, true, true, 1},
               {0, true, true, 0},  {4, true, false, 0}, {4, false, true, 0}};
  for (const Case &c : cases) {
    clear_dlcs();
    // tx_read is 0 after clear_dlcs(), so a tx_write of 5 leaves five octets waiting.
    cmux::g_dlc[c.dlci].tx_write = c.data ? 5 : 0;
    cmux::g_dlc[c.dlci].local_v24 = c.ring ? CMUX_V24_IC : 0;
    CMUX_LowPowerCheck();
    EXPECT_EQ(c.busy, CMUX_LowPowerBusy()) << "dlci " << c.dlci;
  }
  // Outside sleep mode, and when the handle cannot be opened, nothing changes.
  g_mode = 0;
  clear_dlcs();
  CMUX_LowPowerCheck();
  EXPECT_EQ(0, CMUX_LowPowerBusy());
  // One waiting octet on DLC 1 would give busy 1 in sleep mode, so the 0 below shows that the mode
  // was honoured.
  cmux::g_dlc[1].tx_write = 1;
  CMUX_LowPowerCheck();
  EXPECT_EQ(0, CMUX_LowPowerBusy());
  g_mode = CMUX_LOW_POWER_MODE_SLEEP;
  // DLC 1 still holds its octet and the mode is sleep again, so only the failed query keeps the
  // flag at 0.
  g_answer = -1;
  CMUX_LowPowerCheck();
  EXPECT_EQ(0, CMUX_LowPowerBusy());
  g_answer = 0;
  clear_dlcs();
  CMUX_SetLowPowerModeQuery(nullptr);
}

TEST(CmuxLowPower, GuardTimersAreNamedByTheirDlci) {
  ASSERT_EQ(0, ktest::run_in_kernel([] {
    dsr_init();
    for (int dlci = 0; dlci < CMUX_DLC_COUNT; dlci++) {
      ASSERT_EQ(0, CMUX_EscapeSetup(dlci, 1));
      zelt_timer_attr_t a;
      ASSERT_EQ(ZELT_EOK, zelt_timer_get_attr(cmux::g_dlc[dlci].esc.timer, &a));
      EXPECT_EQ("CmxT" + std::to_string(dlci), std::string(a.name));
      EXPECT_EQ(0, CMUX_EscapeSetup(dlci, 0));
    }
    // Valid DLCIs end at CMUX_DLC_COUNT - 1, so this is the first index without a name.
    EXPECT_EQ(nullptr, CMUX_GuardTimerName(CMUX_DLC_COUNT));
  }));
}

}  // namespace
