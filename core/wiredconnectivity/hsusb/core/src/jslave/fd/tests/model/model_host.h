// The PC's side of a function on the controller model, shared by the model
// tests: enumeration with one configuration laid in, the configuration set
// and its endpoints, and reads of an IN endpoint. Include after
// tests/bus_double.h (pump, host_control and the bus double).
#ifndef FD_MODEL_HOST_H
#define FD_MODEL_HOST_H

#include <gtest/gtest.h>

#include <vector>

#include "core_harness.h"
#include "hsu_dcd.h"
#include "hw/usb_dcd.h"

namespace modelhost {

inline const jdriver_register_fn kDriverRegistrations[] = {snps_usb3_dcd_register, nullptr};

struct Device {
  std::vector<uint8_t> config;  // the configuration set
  uint8_t intr = 0, in = 0, out = 0;  // the last endpoint of each kind in it
};

// Starts the stack with cfg, enumerates at address 3 and selects
// configuration 1.
inline Device enumerate(config_param_t *cfg) {
  Device dev;
  g_bus = Bus{};
  static config_param_t *laid_in;
  laid_in = cfg;
  usbtest::start_stack_with(kDriverRegistrations, [](device_params_t &p) { p.config_param = laid_in; });
  if (::testing::Test::HasFatalFailure()) return dev;
  hw_usb_host_vbus(1);
  core_allow_enumeration(0);
  EXPECT_EQ(hw_usb_host_reset(), 0);
  pump();
  uint32_t len = 0;
  EXPECT_EQ(host_control(0x00, 5, 3, 0, 0, nullptr, &len), 0);
  std::vector<uint8_t> d(512);
  EXPECT_EQ(host_control(0x80, 6, 0x0200, 0, 512, d.data(), &len), 0);
  d.resize(len);
  for (uint32_t i = 0; i + 3 < len && d[i] != 0; i += d[i]) {
    if (d[i + 1] != 5) continue;
    const uint8_t addr = d[i + 2];
    if (d[i + 3] == PIPE_INTR) dev.intr = addr;
    else if (addr & 0x80) dev.in = addr;
    else dev.out = addr;
  }
  dev.config = std::move(d);
  EXPECT_EQ(host_control(0x00, 9, 1, 0, 0, nullptr, &len), 0);
  return dev;
}

// What the host reads from an IN endpoint until the device ends a transfer.
inline std::vector<uint8_t> read_in(uint8_t ep, uint32_t cap) {
  std::vector<uint8_t> got(cap);
  uint32_t n = 0;
  int done = 0;
  for (int i = 0; i < 64 && !done; i++) {
    const int r = hw_usb_host_in(ep, got.data() + n, cap - n, &done);
    pump();
    if (r > 0) n += static_cast<uint32_t>(r);
    else if (r != HW_USB_NAK) break;
  }
  got.resize(n);
  return got;
}

}  // namespace modelhost

#endif
