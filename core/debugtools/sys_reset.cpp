// System reset driver (sys_reset.h). The list is filled during start-up
// and read at the end of the run; its mutex is created on first use from
// whichever thread comes first (interrupts masked around the creation).
#include "sys_reset.h"

#include "HALdog.h"
#include "crash_dump.h"
#include "hw/hw.h"
#include "hw/power.h"
#include "rtos/rtos.h"
#include "scm.h"
#include "zelt.h"

namespace {

struct Callback {
  sys_reset_cb fn;
  uintptr_t arg;
};

Callback g_list[SYS_RESET_CALLBACKS_MAX] = {};
uint32_t g_count = 0;
zelt_mutex_t g_lock{};
bool g_lock_ready = false;

zelt_mutex_t *list_lock() {
  const uint32_t prev = rtos_interrupt_control(RTOS_INT_DISABLE);
  if (!g_lock_ready) {
    zelt_pimutex_init(&g_lock);
    g_lock_ready = true;
  }
  rtos_interrupt_control(prev);
  return &g_lock;
}

void run_callbacks(uint32_t kind) {
  zelt_pimutex_guard g(list_lock());
  for (uint32_t i = 0; i < g_count; i++) g_list[i].fn(g_list[i].arg, kind, 0, 0);
}

}  // namespace

extern "C" {

int sys_reset_register_callback(sys_reset_cb fn, uintptr_t arg) {
  if (!fn) return -1;
  zelt_pimutex_guard g(list_lock());
  if (g_count == SYS_RESET_CALLBACKS_MAX) return -1;
  g_list[g_count++] = {fn, arg};
  return 0;
}

void sys_reset_reset(void) {
  run_callbacks(SYS_RESET_KIND_RESET);
  // The power-management driver's preparation for a reset: the reset type.
  hw_write32(HW_PSHOLD_BASE + HW_PSHOLD_RESET_TYPE, HW_PSHOLD_TYPE_RESET);
  sys_reset_hard();
}

void sys_reset_power_off(void) {
  run_callbacks(SYS_RESET_KIND_POWER_OFF);
  hw_write32(HW_PSHOLD_BASE + HW_PSHOLD_RESET_TYPE, HW_PSHOLD_TYPE_SHUTDOWN);
  sys_reset_hard();
}

void sys_reset_hard(void) {
  rtos_interrupt_control(RTOS_INT_DISABLE);
  // A normal boot next time: no dump collection.
  hw_write32(BOOT_DUMP_COOKIE_PA, BOOT_DUMP_COOKIE_NORMAL);
  // Armed in the watchdog service's order, without the bark interrupt:
  // should the hold not drop, the bite resets the chip.
  HALdog_set_bark_time();
  HALdog_enable();
  static const uint32_t kSmallCall[2] = {1, 0};
  scm_call_small(kSmallCall);
  hw_write32(HW_PSHOLD_BASE + HW_PSHOLD_HOLD, 0);
  for (;;) HALdog_kick_locked();
}

}  // extern "C"
