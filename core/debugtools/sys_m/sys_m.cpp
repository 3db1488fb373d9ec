// System monitor request task "sys_m": turns a restart or shutdown request
// (sys_m_reset / sys_m_shutdown, the power key, the module API's
// sys_m_request_restart / _shutdown, the modem's subsystem-control 0x20 /
// 0x21) into one fixed sequence, run once per boot:
//   1. ask the modem (subsystem 18) over subsystem control: 0x20 for a
//      restart, 0x21 for a shutdown;
//   2. wait for the modem's acknowledgement (its "slave-kernel" state bit 7,
//      which the state-bit watcher turns into 0x100) or 9500 ms, whichever
//      comes first; the wait is always bounded, so a silent modem cannot
//      hold the restart. A modem that could not be asked (no subsystem-
//      control server, a failed command) is not waited for; nor is it
//      while no state-bit watcher listens for the acknowledgement;
//   3. tell the local clients: "ssr:shutdown", then the start-up
//      sequencer's "ssr:ack" once the termination groups have run;
//   4. the final step (sys_m_final): the completion indication of a pending
//      subsystem-control command, then the reset or the power-off.
//
// State: the restart flag is written before the request bit and never
// cleared; the taken flag makes later requests no-ops. Everything else is
// the task's own.
#include "sys_m.h"

#include "hw/hw.h"
#include "hw/power.h"
#include "msg.h"
#include "rcevt.h"
#include "rcinit.h"
#include "sys_reset.h"
#include "zelt.h"

namespace {

constexpr uint32_t kAckTimeoutMs = 9500;
// The completion indication leaves through the router and G-Link's
// transmit thread, which run below this task's priority: the final step
// gives them this long before the reset or the power-off cuts them off.
constexpr uint32_t kFinalDrainMs = 100;
constexpr uint32_t kModemSubsystem = SSCTL_SUBSYS_MODEM;

zelt_signal_t g_sig;
volatile uint32_t g_restart;
volatile int g_taken;
volatile int g_ready;
volatile int g_ack_watch;  // the state-bit watcher reports the modem's acknowledgement

void power_key_isr(uintptr_t) { sys_m_shutdown(); }

// Waits for the modem's acknowledgement, at most kAckTimeoutMs.
void wait_modem_ack() {
  uint32_t bits = 0;
  const int rc = zelt_signal_wait_timed(&g_sig, SYS_M_EVT_SHUTDOWN_GO, ZELT_SIGNAL_ANY | ZELT_SIGNAL_CLEAR, &bits,
                                        (uint64_t)kAckTimeoutMs * hw::kCounterTicksPerMs);
  MSG_SPRINTF(MSG_SSID_TMS, MSG_LEGACY_HIGH, "sys_m: %s", rc == ZELT_EOK ? "modem acknowledged" : "no modem ack");
}

void notify_shutdown() {
  rcecb_signal_name_timed("ssr:shutdown");
  rcevt_signal_name("ssr:shutdown");
  rcevt_wait_count_name("ssr:ack", 1);
}

}  // namespace

extern "C" {

void sys_m_reset(void) {
  g_restart = 1;
  if (g_ready) zelt_signal_set(&g_sig, SYS_M_EVT_SHUTDOWN_REQ);
}

void sys_m_shutdown(void) {
  if (g_ready) zelt_signal_set(&g_sig, SYS_M_EVT_SHUTDOWN_REQ);
}

void sys_m_request_restart(void) { sys_m_reset(); }

void sys_m_request_shutdown(void) { sys_m_shutdown(); }

int sys_m_request_taken(void) { return g_taken; }

void sys_m_modem_ack(void) {
  if (g_ready) zelt_signal_set(&g_sig, SYS_M_EVT_SHUTDOWN_GO);
}

void sys_m_set_ack_watch(int on) { g_ack_watch = on; }

void sys_m_final(int restart) {
  if (ssctl_v02_send_completion_ind()) zelt_sleep_timetick_nondeferrable((uint64_t)kFinalDrainMs * hw::kCounterTicksPerMs);
  MSG_SPRINTF(MSG_SSID_TMS, MSG_LEGACY_HIGH, "sys_m: %s", restart ? "restarting" : "powering off");
  if (restart) sys_reset_reset();
  sys_reset_power_off();
}

void sys_m_task(uintptr_t) {
  zelt_signal_init(&g_sig);
  g_ready = 1;
  rtos_isr_install(HW_IRQ_POWER_KEY, power_key_isr, 0);
  hw_intc_enable(HW_IRQ_POWER_KEY, 1);
  rcinit_handshake_startup();
  for (;;) {
    zelt_signal_wait(&g_sig, SYS_M_EVT_SHUTDOWN_REQ, ZELT_SIGNAL_ANY | ZELT_SIGNAL_CLEAR);
    if (g_taken) continue;  // only the first request of a boot is handled
    g_taken = 1;
    const int restart = g_restart != 0;
    MSG_SPRINTF(MSG_SSID_TMS, MSG_LEGACY_HIGH, "sys_m: %s requested", restart ? "restart" : "shutdown");
    zelt_signal_clear(&g_sig, SYS_M_EVT_SHUTDOWN_GO);
    const int asked =
        ssctl_v02_client_cmd(kModemSubsystem, restart ? SSCTL_RESTART_V02 : SSCTL_SHUTDOWN_V02, nullptr) == 0;
    if (asked && g_ack_watch) wait_modem_ack();
    notify_shutdown();
    sys_m_final(restart);
  }
}

}  // extern "C"
