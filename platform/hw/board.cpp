// The board: which RAM ranges and device models exist and where, and the
// return of every model to its power-on state.
#include <atomic>
#include <mutex>

#include "hw/bam.h"
#include "hw/bus_qos.h"
#include "hw/gpio.h"
#include "hw/clock_ctrl.h"
#include "hw/hw.h"
#include "hw/pkt_pipe.h"
#include "hw/serial_engine.h"
#include "hw/pwm.h"
#include "hw/spmi.h"
#include "hw/tsens.h"
#include "hw/uart.h"
#include "hw/usb_dcd.h"
#include "hw_internal.h"

namespace {

constexpr uint32_t kMaxPowerOnHooks = 32;

std::mutex g_hook_lock;
void (*g_hooks[kMaxPowerOnHooks])(void);
uint32_t g_hook_count = 0;

}  // namespace

extern "C" {

void hw_board_init(void) {
  // Once per process: a reset restarts the image on the same board.
  static std::once_flag once;
  std::call_once(once, [] {
    hw_phys_add_ram(HW_RAM_BASE, HW_RAM_SIZE);
    hw_timer_frame_add(HW_KERNEL_TIMER_FRAME, HW_KERNEL_TIMER_IRQ);
    hw_internal::timer_ctrl_install();
    hw_intc_model_add();
    hw_gpio_model_add();
    hw_uart_models_add();
    hw_bam_dmux_add();
    hw_pkt_pipe_install();
    hw_clock_ctrl_install();
    hw_bus_qos_install();
    hw_tsens_install();
    hw_serial_engine_install();
    hw_spmi_install();
    hw_pwm_install();
    hw_usb_dcd_install();
    hw_bam_usb_trace_add();
  });
}

int hw_power_on_hook_add(void (*fn)(void)) {
  if (!fn) return -1;
  std::lock_guard<std::mutex> g(g_hook_lock);
  for (uint32_t i = 0; i < g_hook_count; i++)
    if (g_hooks[i] == fn) return 0;
  if (g_hook_count >= kMaxPowerOnHooks) return -1;
  g_hooks[g_hook_count++] = fn;
  return 0;
}

void hw_power_on_reset(void) {
  hw_internal::phys_power_on();
  hw_internal::timer_frames_power_on();
  hw_internal::sysreg_power_on();
  hw_internal::intc_power_on();
  void (*hooks[kMaxPowerOnHooks])(void);
  uint32_t n;
  {
    std::lock_guard<std::mutex> g(g_hook_lock);
    n = g_hook_count;
    for (uint32_t i = 0; i < n; i++) hooks[i] = g_hooks[i];
  }
  for (uint32_t i = 0; i < n; i++) hooks[i]();
}

}  // extern "C"
