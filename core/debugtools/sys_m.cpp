// System monitor task, least form: it takes restart and shutdown requests
// (from sys_m_reset / sys_m_shutdown, and from the power key), runs the
// orderly shutdown through "ssr:shutdown" / "ssr:ack" once, and then drops
// the power hold (shutdown) or resets (restart).
#include "sys_m.h"
#include "sys_reset.h"

#include "hw/hw.h"
#include "hw/power.h"
#include "msg.h"
#include "rcevt.h"
#include "rcinit.h"
#include "zelt.h"

namespace {
zelt_signal_t g_sig;
volatile uint32_t g_restart;  // written before the event bit, never cleared
volatile int g_taken;
volatile int g_ready;

void power_key_isr(uintptr_t) { sys_m_shutdown(); }
}  // namespace

extern "C" {

void sys_m_reset(void) {
  g_restart = 1;
  if (g_ready) zelt_signal_set(&g_sig, SYS_M_EVT_SHUTDOWN_REQ);
}

void sys_m_shutdown(void) {
  if (g_ready) zelt_signal_set(&g_sig, SYS_M_EVT_SHUTDOWN_REQ);
}

// The module API's requests. Until the subsystem-control round to the modem
// exists, the monitor carries them out itself: the same orderly shutdown,
// then the reset or the power-off.
void sys_m_request_restart(void) { sys_m_reset(); }

void sys_m_request_shutdown(void) { sys_m_shutdown(); }

int sys_m_request_taken(void) { return g_taken; }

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
    int restart = g_restart != 0;
    MSG_SPRINTF(MSG_SSID_TMS, MSG_LEGACY_HIGH, "sys_m: %s requested", restart ? "restart" : "shutdown");
    rcecb_signal_name_timed("ssr:shutdown");
    rcevt_signal_name("ssr:shutdown");
    rcevt_wait_count_name("ssr:ack", 1);
    MSG_SPRINTF(MSG_SSID_TMS, MSG_LEGACY_HIGH, "sys_m: %s", restart ? "restarting" : "powering off");
    if (restart) sys_reset_reset();
    sys_reset_power_off();
  }
}

}  // extern "C"
