// The serial data bridge brought up as the image has it, in the kernel
// harness: the modem stand-in with its AT parser, the G-Link serial bridge,
// the five virtual serial devices (whose far end the tests play, as the AT
// engine's forwarding does), the data multiplexer's logical ports and the
// bridge task. bring_up returns once the bridge holds device n on record n.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "ds_mux.h"
#include "dsm.h"
#include "dsr.h"
#include "glink.h"
#include "glink_sio.h"
#include "kernel_harness.h"
#include "m2m_vsd.h"
#include "modem/modem.h"
#include "modem/modem_at.h"
#include "rdevmap.h"
#include "ryx_bridge.h"
#include "sio.h"
#include "smem.h"

namespace bridge_harness {

constexpr uint64_t kTicksPerMs = hw::kCounterTicksPerMs;
inline std::string g_rx[RYX_BRIDGE_RECORDS];
inline std::vector<std::pair<uint8_t, sio_ioctl_cmd_type>> g_lines;
inline std::vector<size_t> g_line_at;  // bytes the device had received when each line command came

// The devices' far end, as the AT engine's forwarding uses it.
inline void device_tx(uint8_t d) {
  uint8_t buf[64];
  while (uint32_t n = m2m_vsd_tx_usr_data(d, buf, sizeof buf)) g_rx[d].append(reinterpret_cast<char *>(buf), n);
}
inline int device_ioctl(uint8_t d, sio_ioctl_cmd_type cmd, uint32_t, sio_ioctl_param_type *) {
  g_lines.emplace_back(d, cmd);
  g_line_at.push_back(g_rx[d].size());
  return cmd == SIO_IOCTL_DCD_ON || cmd == SIO_IOCTL_DCD_OFF ? 0 : 1;
}

// The modem answers on host threads; the simulated clock may run ahead
// of them, so the bound is host time.
template <typename F>
bool eventually(F cond, int host_ms = 30000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(host_ms);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    zelt_sleep_timetick(kTicksPerMs);
  }
  return cond();
}

inline std::function<void()> g_task_fn = [] { ryx_bridge_task(0); };

// A case that brings the bridge up stands for a fresh boot, and the modem
// it started stops with it (its threads and channel states would meet the
// next case).
class BridgeTest : public ktest::BootTest {
 protected:
  void TearDown() override { modem_stop(); }
};

inline void bring_up() {
  for (auto &s : g_rx) s.clear();
  g_lines.clear();
  g_line_at.clear();
  modem_config c;
  modem_config_default(&c);
  ASSERT_EQ(0, modem_start(&c));
  ASSERT_EQ(0, modem_at_start(nullptr));
  smem_init();
  dsr_init();
  dsm_init();
  sio_init();
  glink_init();
  glink_sio_init();
  xport_smem_init();
  m2m_vsd_driver_init(sio_register_device);
  ds_mux_dev_init(sio_register_device);
  ryx_bridge_init();
  ktest::spawn("ryx_bridge_task", 49, &g_task_fn);
  rdm_opens();
  ASSERT_TRUE(eventually([] {
    for (uint32_t i = 0; i < RYX_BRIDGE_RECORDS; i++)
      if (ryx_bridge_record(i)->phys_port != SIO_PORT_VSD_FIRST + i) return false;
    return true;
  }));
  for (uint8_t d = 0; d < M2M_VSD_DEV_COUNT; d++) {
    ASSERT_TRUE(m2m_vsd_register_tx_cb(d, device_tx));
    ASSERT_TRUE(m2m_vsd_register_ioctl_ind_cb(d, device_ioctl));
  }
}

inline void write(uint8_t d, const std::string &s) {
  ASSERT_EQ(s.size(), m2m_vsd_rx_usr_data(d, reinterpret_cast<const uint8_t *>(s.data()), static_cast<uint32_t>(s.size())));
}

}  // namespace bridge_harness
