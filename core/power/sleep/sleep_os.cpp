// The sleep driver's idle path: the hook the kernel layer's Idle calls, the
// idle-plugin entry it runs and the exit that resynchronises the tick.
//
// What is built is the plugin the image runs from start-up: "kernel idle
// step only" (plugin state 2). The idle-plugin resource starts there, held
// by the start-up holdoff, and stays there while sleep is not enabled, which
// it never is on this target without an outside control. The full sleep
// cycle (low-power modes, the solver, power-processor votes) and the
// clock-gated wait come with the power-resource framework and the clock
// driver; until then the plugin entry is fixed.
//
// Idle enters the hook with interrupts disabled after programming the
// kernel timer's compare value to the next kernel timer (or disabling the
// timer when none is armed). The wait stops the tick: the kernel's tick
// count and its timers stand still until the wake-up, and the exit applies
// the ticks missed in one step, so the hook marks that adjustment pending
// before it waits. Everything here runs on Idle only.
//
// The timer service's deferrable timers (its default group, made
// deferrable here at start-up) do not wake the core: before the wait the
// service's compare register is moved to the first non-deferrable expiry,
// and after the wake-up it is moved back, which expires the deferrable
// timers that came due meanwhile. The wake-up is whatever else comes first:
// an interrupt, a kernel timer, a non-deferrable timer.
#include "sleep.h"

#include "mpmint.h"

#include "rtos/rtos.h"
#include "timer.h"
#include "zelt_boot.h"
#include "zelt_tick.h"

namespace {

using plugin_entry_fn = int (*)(void);

struct SleepOsState {
  plugin_entry_fn plugin_entry = nullptr;
  uint64_t kernel_timer_duration = ~0ull;
  sleep_lpr_enter_fn lpr_enter = nullptr;
  sleep_lpr_exit_fn lpr_exit = nullptr;
};
SleepOsState g_os;

// Exit of the plugin's sleep: the missed ticks, the tick rhythm restarted
// and interrupts enabled again.
void idle_plugin_exit() { zelt_sleep_resync_tick(); }

}  // namespace

extern "C" {

int sleep_os_wait_only(void) {
  const bool deferred = timer_defer_match_nowait(nullptr) != 0;
  zelt_sleep_mark_pending_adjust();
  zelt_wait_for_interrupt();
  // Still masked: the timer service's register is back on its earliest
  // expiry before any handler or thread runs.
  if (deferred) timer_undefer_match();
  if (g_os.lpr_exit) g_os.lpr_exit();
  // Interrupts that fired while the controller slept come back from the
  // wake-up record.
  mpmint_retrigger_pending();
  idle_plugin_exit();
  return 0;
}

void sleep_os_idle_hook(uint64_t duration, uint32_t) {
  g_os.kernel_timer_duration = duration;
  // A low-power hook that stopped a timer changed the wait.
  if (g_os.plugin_entry && g_os.lpr_enter && g_os.lpr_enter(duration))
    g_os.kernel_timer_duration = zelt_idle_reprogram_wakeup();
  if (g_os.plugin_entry) {
    g_os.plugin_entry();
    return;
  }
  rtos_interrupt_control(RTOS_INT_ENABLE);
}

uint64_t sleep_os_last_duration(void) { return g_os.kernel_timer_duration; }

void sleep_set_lpr_hooks(sleep_lpr_enter_fn enter, sleep_lpr_exit_fn exit) {
  g_os.lpr_enter = enter;
  g_os.lpr_exit = exit;
}

void sleep_init(void) {
  timer_group_set_deferrable(&timer_default_group, 1);
  g_os.plugin_entry = sleep_os_wait_only;
  zelt_set_sleep_hook(sleep_os_idle_hook);
}

}  // extern "C"
