// The system monitor's subsystem-control client against the modem
// stand-in's service (instance 34), on virtual time: a command keeps its
// subsystem busy until the subsystem's indication or the 9000 ms guard,
// commands the client does not send and subsystems without a server fail,
// and the subsystem-restart event table.
#include <gtest/gtest.h>

#include <cstring>

#include "bxp_client.h"
#include "kernel_harness.h"
#include "messaging_stack.h"
#include "modem/modem.h"
#include "sys_m.h"

namespace {

void boot() {
  ASSERT_EQ(0, modem_start(nullptr));
  testsupport::messaging_stack_init();
}

ssctl_subsys_event_req_msg_v02 event(const char *subsys, uint32_t ev) {
  ssctl_subsys_event_req_msg_v02 r{};
  r.subsys_name_len = (uint32_t)std::strlen(subsys);
  std::memcpy(r.subsys_name, subsys, r.subsys_name_len);
  r.event = ev;
  return r;
}

TEST(SysMSsctl, ClientBusyUntilIndicationOrGuardAndUnsentCommandsFail) {
  ASSERT_EQ(0, ktest::run_in_kernel([] {
    boot();
    const auto ev = event("modem", SSCTL_EVENT_AFTER_POWERUP_V02);
    // 0x23 brings no indication: the subsystem stays busy for the guard time.
    EXPECT_EQ(0, ssctl_v02_client_cmd(SSCTL_SUBSYS_MODEM, SSCTL_SUBSYS_EVENT_V02, &ev));
    EXPECT_EQ(2, ssctl_v02_client_cmd(SSCTL_SUBSYS_MODEM, SSCTL_SUBSYS_EVENT_V02, &ev));
    zelt_sleep_timetick(9001ull * hw::kCounterTicksPerMs);
    EXPECT_EQ(0, ssctl_v02_client_cmd(SSCTL_SUBSYS_MODEM, SSCTL_SUBSYS_EVENT_V02, &ev));
    zelt_sleep_timetick(9001ull * hw::kCounterTicksPerMs);
    // 0x24's indication clears the busy flag at once.
    EXPECT_EQ(0, ssctl_v02_client_cmd(SSCTL_SUBSYS_MODEM, SSCTL_HIBERNATION_V02, nullptr));
    bool free_again = false;
    for (int i = 0; i < 100 && !free_again; i++) {
      zelt_sleep_timetick(10ull * hw::kCounterTicksPerMs);
      free_again = ssctl_v02_client_cmd(SSCTL_SUBSYS_MODEM, SSCTL_HIBERNATION_V02, nullptr) == 0;
    }
    EXPECT_TRUE(free_again);
    zelt_sleep_timetick(100ull * hw::kCounterTicksPerMs);
    // A command the client does not send, and a subsystem with no server.
    EXPECT_EQ(1, ssctl_v02_client_cmd(SSCTL_SUBSYS_MODEM, SSCTL_GET_FAILURE_REASON_V02, nullptr));
    EXPECT_EQ(1, ssctl_v02_client_cmd(SSCTL_SUBSYS_OTHER, SSCTL_RESTART_V02, nullptr));
    EXPECT_EQ(1, ssctl_v02_client_cmd(7, SSCTL_RESTART_V02, nullptr));
  }));
}

TEST(SysMSsctl, SubsystemRestartEventNames) {
  const std::pair<const char *, int> cases[] = {
      {"ssr:modem:before_shutdown", 0}, {"ssr:adsp:after_powerup", 0}, {"ssr:modem:after_powerup", 0},
      {"ssr:modem:before_powerup", -1}, {"ssr:modem", -1},              {"", -1},
  };
  for (const auto &c : cases) EXPECT_EQ(c.second, sys_m_ssr_event_lookup(c.first)) << c.first;
  EXPECT_EQ(-1, sys_m_ssr_event_lookup(nullptr));
}

}  // namespace
