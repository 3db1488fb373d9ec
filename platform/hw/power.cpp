// Power management IC model: power key (an interrupt line) and power hold.
#include "hw/power.h"

#include <atomic>

#include "hw/hw.h"

namespace {
std::atomic<void (*)(int)> g_off_handler{nullptr};
std::atomic<int> g_off_requested{0};
std::atomic<uint32_t> g_reset_type{HW_PSHOLD_TYPE_RESET};

uint32_t pshold_read(void *, uint32_t off) {
  return off == HW_PSHOLD_RESET_TYPE ? g_reset_type.load() : 1;  // the hold reads held
}

void pshold_write(void *, uint32_t off, uint32_t v) {
  if (off == HW_PSHOLD_RESET_TYPE) g_reset_type = v;
  if (off != HW_PSHOLD_HOLD || v != 0) return;
  if (g_reset_type.load() == HW_PSHOLD_TYPE_SHUTDOWN) {
    hw_power_off(0);
    return;
  }
  hw_reset(HW_PSHOLD_RESET_EXIT_CODE);
}

[[maybe_unused]] const bool g_added = [] {
  hw_mmio_add(HW_PSHOLD_BASE, HW_PSHOLD_WINDOW_BYTES, pshold_read, pshold_write, nullptr);
  hw_power_on_hook_add([] { g_reset_type = HW_PSHOLD_TYPE_RESET; });
  return true;
}();

}  // namespace

std::atomic<void (*)(void)> g_key_sink{nullptr};

// The key belongs to the power chip once the board has one (its PON
// peripheral); a bare board raises the key's own line.
extern "C" void hw_power_key_press(void) {
  if (void (*sink)(void) = g_key_sink.load()) {
    sink();
    return;
  }
  hw_intc_raise(HW_IRQ_POWER_KEY);
}

extern "C" void hw_power_key_set_sink(void (*sink)(void)) { g_key_sink = sink; }

extern "C" void hw_set_power_off_handler(void (*handler)(int)) { g_off_handler = handler; }

extern "C" int hw_power_off_requested(void) { return g_off_requested.load(); }

extern "C" void hw_power_off(int code) {
  g_off_requested = 1;
  if (auto h = g_off_handler.load()) h(code);
}
