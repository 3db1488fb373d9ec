// The real USB stack and controller driver on the controller model, inside
// the kernel, for the host sides' tests: one vendor function (class
// ff/ff/30, its interface named by the manufacturer string "Ostrel") with a
// bulk IN and a bulk OUT pipe. The bus layer is a test double that serves
// the interrupt from the test's thread (pump). One test binary includes it
// once.
#pragma once

#include <gtest/gtest.h>

#include "core_harness.h"
#include "hsu_dcd.h"
#include "hw/hw.h"
#include "hw/usb_dcd.h"
#include "tests/bus_double.h"
#include "usbhost/usb_host.h"

namespace {

using namespace usbtest;

const usbhost::Wait kPump = [] {
  pump();
  return true;
};

const jdriver_register_fn kDriverRegistrations[] = {snps_usb3_dcd_register, nullptr};

// The stack started on the model with VBUS on and the device on the bus.
inline void start_on_the_model() {
  g_bus = Bus{};
  start_stack_with(kDriverRegistrations);
  if (::testing::Test::HasFatalFailure()) return;
  ASSERT_NE(g_bus.isr, nullptr);
  g_iface.if_string = 2;
  // The function takes its class requests without a data stage.
  g_fn.on_class = [](const usb_ctrlrequest &) {
    core_t *core = core_get_by_idx(0);
    return post_command_reply(core, 0, 0, core_ep0_seq(core));
  };
  hw_usb_host_vbus(1);
  core_allow_enumeration(0);
}

}  // namespace
