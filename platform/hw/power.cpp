// Power management IC model: power key (an interrupt line) and power hold.
#include "hw/power.h"

#include <atomic>

#include "hw/hw.h"

namespace {
std::atomic<void (*)(int)> g_off_handler{nullptr};
std::atomic<int> g_off_requested{0};
}  // namespace

extern "C" void hw_power_key_press(void) { hw_intc_raise(HW_IRQ_POWER_KEY); }

extern "C" void hw_set_power_off_handler(void (*handler)(int)) { g_off_handler = handler; }

extern "C" int hw_power_off_requested(void) { return g_off_requested.load(); }

extern "C" void hw_power_off(int code) {
  g_off_requested = 1;
  if (auto h = g_off_handler.load()) h(code);
}
