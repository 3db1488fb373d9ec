// Stand-ins for the start-up entries whose services are not built yet, so
// the whole start-up table runs today. Each is one line: the service that
// brings the real function deletes its line here (the declaration in
// rcinit_entries.h stays and must match).
//
// The stand-ins are weak: while a line is still here, a real definition
// linked into the image takes precedence, and nothing breaks in between.
//
// A stand-in init function does nothing. A stand-in task behaves as a
// well-mannered task of its group: it hand-shakes, registers for its group's
// termination event and acknowledges it once on "rci:trmack", and otherwise
// stays blocked for ever.
#include <cstdio>

#include "rcevt.h"
#include "rcinit.h"
#include "rcinit_entries.h"
#include "rcinit_internal.h"
#include "zelt.h"

namespace {

constexpr uint32_t kTermMask = 1u << 0;
constexpr uint32_t kNeverMask = 1u << 31;

[[noreturn]] void block_for_ever(zelt_signal_t *sig) {
  for (;;) zelt_signal_wait(sig, kNeverMask, ZELT_SIGNAL_ANY);
}

// Task main of every stand-in task.
void placeholder_task() {
  zelt_signal_t sig;
  zelt_signal_init(&sig);
  RCINIT_INFO self = rcinit_self();
  const uint32_t group = self ? rcinit_lookup_group(self->name) : RCINIT_GROUP_NONE;
  char event[16] = {};
  rcevt_sigex_zelt term{&sig, kTermMask};
  if (group < RCINIT_GROUP_MAX) {
    std::snprintf(event, sizeof event, "rci:term:%u", group);
    rcevt_register_sigex_name(event, RCEVT_SIGEX_TYPE_SIGZELT, &term);
  }
  rcinit_handshake_startup();
  if (group < RCINIT_GROUP_MAX) {
    zelt_signal_wait(&sig, kTermMask, ZELT_SIGNAL_ANY | ZELT_SIGNAL_CLEAR);
    rcevt_signal_name("rci:trmack");
  }
  block_for_ever(&sig);
}

}  // namespace

#define RCINIT_PLACEHOLDER_INIT(fn) \
  extern "C" __attribute__((weak)) void fn(void) {}
#define RCINIT_PLACEHOLDER_TASK(fn) \
  extern "C" __attribute__((weak)) void fn(uintptr_t) { placeholder_task(); }

// ---- group 0 ----
RCINIT_PLACEHOLDER_INIT(dalsys_init)             // device-access framework (power, clocks and buses)
RCINIT_PLACEHOLDER_INIT(dloadwritemagic)         // download-mode magic (core/debugtools)
RCINIT_PLACEHOLDER_INIT(xport_rpm_init)          // G-Link power-processor transport (IPC)
RCINIT_PLACEHOLDER_INIT(plix_pwm_init)           // module-request family: PWM (core/kernel)
RCINIT_PLACEHOLDER_INIT(npa_init)                // power-resource framework (power drivers)
RCINIT_PLACEHOLDER_INIT(rpm_init)                // power-processor client (IPC)
RCINIT_PLACEHOLDER_INIT(pm_init)                 // PMIC driver (power drivers)
RCINIT_PLACEHOLDER_INIT(vcs_init)                // voltage control (power drivers)
RCINIT_PLACEHOLDER_INIT(vcs_cpr_init)            // voltage control, CPR (power drivers)
RCINIT_PLACEHOLDER_INIT(icbarb_init)             // bus arbiter (power drivers)
RCINIT_PLACEHOLDER_INIT(core_cpu_init)           // CPU clock (power drivers)
RCINIT_PLACEHOLDER_INIT(gpioint_init)            // GPIO interrupts (drivers)
RCINIT_PLACEHOLDER_INIT(smsm_init)               // shared state bits (IPC)
RCINIT_PLACEHOLDER_INIT(smd_init)                // shared-memory driver (IPC)
RCINIT_PLACEHOLDER_INIT(plix_gpioint_init)       // module-request family: GPIO interrupts (core/kernel)
RCINIT_PLACEHOLDER_INIT(clk_regime_init)         // clock regimes (power drivers)
RCINIT_PLACEHOLDER_INIT(mpmint_init)             // wake-up interrupt controller (IPC)
RCINIT_PLACEHOLDER_INIT(sleep_init)              // sleep (power drivers)
RCINIT_PLACEHOLDER_INIT(plix_tlmm_init)          // module-request family: pins (core/kernel)
RCINIT_PLACEHOLDER_INIT(bam_drv_init)            // BAM DMA driver (data bridges)
RCINIT_PLACEHOLDER_INIT(bam_dmux_init)           // BAM data multiplexer (data bridges)
RCINIT_PLACEHOLDER_INIT(tms_utils_msg_init)      // system-monitor utilities (core/debugtools)
RCINIT_PLACEHOLDER_INIT(rspcom_init)             // remote serial protocol transport (IPC)
RCINIT_PLACEHOLDER_INIT(rspcom_xport_sio_init)   // remote serial protocol over sio (IPC)
RCINIT_PLACEHOLDER_INIT(vorx_init)               // trace subsystem (core/debugtools)
RCINIT_PLACEHOLDER_INIT(tracer_simple)           // software tracer (core/debugtools)
RCINIT_PLACEHOLDER_INIT(smp2p_init)              // point-to-point state bits (IPC)
RCINIT_PLACEHOLDER_INIT(dog_init)                // application watchdog clients (core/debugtools)
RCINIT_PLACEHOLDER_INIT(init_location_hal_test)  // location HAL test (location)
RCINIT_PLACEHOLDER_INIT(lldb_driver)             // remote debug agent (core/kernel)
RCINIT_PLACEHOLDER_INIT(sys_m_gpio_init)         // system-monitor pins (core/debugtools)
RCINIT_PLACEHOLDER_INIT(spmiclkstatus_init)      // SPMI clock status (power drivers)
RCINIT_PLACEHOLDER_TASK(sys_m_bxp_task)          // system-monitor messaging (core/debugtools)
RCINIT_PLACEHOLDER_TASK(sys_m_smp2p_task)        // system-monitor state bits (core/debugtools)
RCINIT_PLACEHOLDER_TASK(dog_task)                // application watchdog (core/debugtools)
RCINIT_PLACEHOLDER_TASK(time_ipc_task)           // remote time service (core/services/time)

// ---- group 1 ----
RCINIT_PLACEHOLDER_INIT(vcs_thermal_init)        // voltage control, thermal (power drivers)
RCINIT_PLACEHOLDER_INIT(vorx_err_init)           // trace on error (core/debugtools)
RCINIT_PLACEHOLDER_INIT(veskcom_init)            // trusted-OS client (TEE client)
RCINIT_PLACEHOLDER_INIT(vorx_control)            // trace control (core/debugtools)
RCINIT_PLACEHOLDER_INIT(vorx_bxp_ctrl_client)    // trace control client (core/debugtools)
RCINIT_PLACEHOLDER_INIT(sys_m_init)              // system monitor (core/debugtools)
RCINIT_PLACEHOLDER_TASK(psmd_task)               // power-saving daemon (power)
RCINIT_PLACEHOLDER_TASK(thermal_task)            // thermal manager (power)
RCINIT_PLACEHOLDER_TASK(psm_client_cb_task)      // power-saving client callbacks (power)
RCINIT_PLACEHOLDER_TASK(hsu_al_task)             // USB adaptation layer (usb)
RCINIT_PLACEHOLDER_TASK(psm_event_task)          // power-saving events (power)

// ---- group 2 ----
RCINIT_PLACEHOLDER_INIT(lorn_log_driver_init)    // flash log driver (core/debugtools)
RCINIT_PLACEHOLDER_INIT(debugagentconfiginit)    // debug-agent configuration (core/debugtools)
RCINIT_PLACEHOLDER_INIT(bxp_time_client_init)    // remote time client (core/services/time)
RCINIT_PLACEHOLDER_INIT(http_client_init)        // HTTP client (networking)
RCINIT_PLACEHOLDER_INIT(hsusb_init)              // USB device stack (usb)
RCINIT_PLACEHOLDER_INIT(lorn_invoke_init)        // flash log invocation (core/debugtools)
RCINIT_PLACEHOLDER_INIT(eic_rpm_init)            // error injection, power processor (core/debugtools)
RCINIT_PLACEHOLDER_INIT(tms_edl_init)            // emergency download command (core/debugtools)
RCINIT_PLACEHOLDER_INIT(data_rudavudidazorad)    // IP stack (ip)
RCINIT_PLACEHOLDER_INIT(ulog_backend_init)       // ULog reader commands (core/debugtools)
RCINIT_PLACEHOLDER_INIT(tembo_init)              // data services (data)
RCINIT_PLACEHOLDER_INIT(ryx_init)                // data services bridge (data)
RCINIT_PLACEHOLDER_TASK(ryx_task)                // data services bridge (data)
RCINIT_PLACEHOLDER_TASK(tembo_task)              // data services (data)

// ---- group 3 ----
RCINIT_PLACEHOLDER_INIT(plume_app_start)         // flash log service (core/debugtools)
RCINIT_PLACEHOLDER_TASK(init_device_info_services_task) // device information clients (core/kernel)
RCINIT_PLACEHOLDER_TASK(netmgr_dss_task)         // network manager (networking)

// ---- group 4 ----
RCINIT_PLACEHOLDER_INIT(register_plix_sensor_mgr_txm)   // module-request family: sensors (core/kernel)
RCINIT_PLACEHOLDER_INIT(register_plix_device_info_txm2) // module-request family: device info (core/kernel)

// ---- group 6 ----
RCINIT_PLACEHOLDER_INIT(dcvs_init)               // DCVS parameters (core/debugtools)

// ---- group 7 ----
RCINIT_PLACEHOLDER_TASK(psm_data_test_task)      // power-saving data test (power)
RCINIT_PLACEHOLDER_TASK(psm_test_app_task)       // power-saving test application (power)
