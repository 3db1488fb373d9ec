// The bus layer's test double for tests that run the real OS layer, device
// core and controller driver on the controller model inside the kernel: it
// hands out the controller's resources, answers the bus notifications, and
// serves the controller's interrupt from the test's thread (pump), where
// the test body holds the stack lock. One test binary includes it once.
#pragma once

#include "hsu_dcd.h"
#include "hw/hw.h"
#include "hw/usb_dcd.h"
#include "tests/host_side.h"

struct jbus_resource {
  int type;
};

namespace {

struct Bus {
  jinterrupt_isr isr = nullptr;
  jinterrupt_dsr dsr = nullptr;
  void *isr_arg = nullptr, *dsr_arg = nullptr;
  uint32_t vbus_flags = 0;
  jbus_resource res[2] = {{SYS_RES_MEMORY}, {SYS_RES_IRQ}};
};
Bus g_bus;

}  // namespace

extern "C" {
jbus_resource_h hsu_os_bus_alloc_resource(jdevice_t, int type, int) {
  return type == SYS_RES_MEMORY ? &g_bus.res[0] : &g_bus.res[1];
}
void hsu_os_bus_release_resource(jdevice_t, jbus_resource_h) {}
volatile uint32_t *j_bus_resource_vbus_flags(jbus_resource_h) { return &g_bus.vbus_flags; }
int jinterrupt_setup(jbus_resource_h, jinterrupt_isr isr, void *isr_arg, jinterrupt_dsr dsr, void *dsr_arg,
                     void **handle) {
  g_bus.isr = isr;
  g_bus.isr_arg = isr_arg;
  g_bus.dsr = dsr;
  g_bus.dsr_arg = dsr_arg;
  *handle = &g_bus;
  return 0;
}
void jinterrupt_teardown(jbus_resource_h, void *) { g_bus.isr = nullptr; }
hsu_lpm_fn hsu_os_bus_lpm_enter_fn(uint32_t) { return nullptr; }
hsu_lpm_fn hsu_os_bus_lpm_exit_fn(uint32_t) { return nullptr; }
void hsu_lpm_snps_set_hs_phy_suspend_L2_transition(int) {}
int hsu_os_notify(uint32_t, uint32_t) { return 0; }
}

namespace {

// The deferred half runs here as the stack thread would run it: under the
// stack lock, which the test body holds. Events still counted in the
// controller also call it: the kernel takes a pending line that has no
// handler of its own when a busy-wait lets it run.
void pump() {
  for (int i = 0; i < 64 && g_bus.isr; i++) {
    if (!hw_intc_is_pending(HW_USB_DCD_IRQ) && !hw_intc_is_pending(HW_USB_PWR_EVT_IRQ) &&
        (hw_read32(HW_USB_DCD_BASE + HW_USB_GEVNTCOUNT(0)) & 0xFFFF) == 0)
      return;
    hw_intc_clear(HW_USB_DCD_IRQ);
    hw_intc_clear(HW_USB_PWR_EVT_IRQ);
    if (g_bus.isr(g_bus.isr_arg)) g_bus.dsr(g_bus.dsr_arg);
  }
}

// One control transfer from the host's side, the interrupt served between
// its stages: 0, or the model's stall or error code.
[[maybe_unused]] int host_control(uint8_t type, uint8_t req, uint16_t value, uint16_t index, uint16_t length,
                                  uint8_t *data, uint32_t *len) {
  const uint8_t setup[8] = {type, req, (uint8_t)value, (uint8_t)(value >> 8), (uint8_t)index, (uint8_t)(index >> 8),
                            (uint8_t)length, (uint8_t)(length >> 8)};
  return hostside::control(setup, data, len, pump);
}

}  // namespace
