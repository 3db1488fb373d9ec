// The maker's VSD API asking the modem about the data port the bridge binds
// to a device: the booted image's requests 12, 13, 15 and 16 reach the
// modem stand-in's data-port service, which keeps the port's state.
#include <gtest/gtest.h>

#include <vector>

#include "at_pty.h"
#include "dport_service_v01.h"
#include "m2m_vsd.h"
#include "modem/modem_bxp.h"
#include "ymra_vsd.h"
#include "zelt.h"

namespace {

using attest::AtPty;

struct Step {
  const char *what;
  uint32_t request;  // 12: read the state into the byte
  int result;
  uint8_t state;     // the state read afterwards (12), as the modem keeps it
};

TEST(VsdPortRequests, TheBoundModemPortAnswersItsStateAndTheRequests) {
  const Step steps[] = {
      {"closed at first", 12, 0, DPORT_STATE_CLOSED_V01},
      {"hold refused while closed", 15, -1, DPORT_STATE_CLOSED_V01},
      {"open", 13, 0, DPORT_STATE_OPEN_V01},
      {"open again", 13, 0, DPORT_STATE_OPEN_V01},
      {"hold", 15, 0, DPORT_STATE_HELD_V01},
      {"close", 16, 0, DPORT_STATE_CLOSED_V01},
  };
  std::vector<int> results;
  std::vector<int> states;
  int null_state = 0, modem_set = -1;
  sio_port_id_type port = 0;
  AtPty pty([&] {
    YMRA_VSD_HANDLE h = nullptr;
    for (int i = 0; i < 2000 && !(h = ymra_vsd_init(1)); i++) zelt_sleep(1);
    for (int i = 0; i < 2000 && !m2m_vsd_vsd2smd(1, &port); i++) zelt_sleep(1);
    if (!h || !port) return;
    for (const Step &s : steps) {
      uint8_t byte = 0xEE;
      results.push_back(ymra_vsd_ioctl(h, s.request, &byte, 0));
      uint8_t state = 0xEE;
      ymra_vsd_ioctl(h, YMRA_VSD_IOCTL_GET_PORT_STATE, &state, 0);
      states.push_back(state);
    }
    null_state = ymra_vsd_ioctl(h, YMRA_VSD_IOCTL_GET_PORT_STATE, nullptr, 0);
    // The modem changes the port itself: the next read sees it.
    modem_dport_set_state(port, DPORT_STATE_HELD_V01);
    uint8_t state = 0;
    modem_set = ymra_vsd_ioctl(h, YMRA_VSD_IOCTL_GET_PORT_STATE, &state, 0) == 0 ? state : -1;
    ymra_vsd_deinit(h);
  });
  ASSERT_TRUE(pty.ok());
  ASSERT_NE(port, 0u) << "the bridge binds no modem port to device 1";
  ASSERT_EQ(results.size(), std::size(steps));
  for (size_t i = 0; i < std::size(steps); i++) {
    SCOPED_TRACE(steps[i].what);
    EXPECT_EQ(results[i], steps[i].result);
    EXPECT_EQ(states[i], steps[i].state);
  }
  EXPECT_EQ(null_state, -1);
  EXPECT_EQ(modem_set, DPORT_STATE_HELD_V01);
  EXPECT_EQ(modem_dport_state(port), DPORT_STATE_HELD_V01);
}

}  // namespace
