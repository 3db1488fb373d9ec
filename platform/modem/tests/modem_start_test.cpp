// The modem stand-in's start and stop as the board's power cycle drives
// them: nothing of one modem boot is left for the next.
#include <gtest/gtest.h>

#include <cstdint>

#include "modem/modem.h"
#include "modem/modem_bxp.h"
#include "temp_dir.h"

namespace {

// Output the router node queued for a peer that never opened its channel
// goes with the stop: the next boot's peer would receive the last one's
// packets, and each one marks the device busy until it is sent.
TEST(ModemStart, StopDropsWhatTheRouterQueuedForTheLastBoot) {
  const testsupport::TempDir state("modem_start_");
  modem_config c;
  modem_config_default(&c);
  c.state_dir = state.path().c_str();
  for (int boot = 0; boot < 2; boot++) {
    ASSERT_EQ(0, modem_start(&c)) << "boot " << boot;
    const uint8_t packet[8] = {1, 0, 0, 0, 2, 0, 0, 0};
    ASSERT_EQ(0, modem_router_send_raw(packet, sizeof packet));
    EXPECT_EQ(0, modem_router_wait_idle(0)) << "the channel is not open: the packet waits";
    modem_stop();
    EXPECT_EQ(1, modem_router_wait_idle(0)) << "boot " << boot;
  }
}

}  // namespace
