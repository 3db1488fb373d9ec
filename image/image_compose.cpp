// Composition of the image: hands each service the image's table it runs
// from. The tables themselves are constant data in the files beside this.
#include "image.h"

#include "at_services.h"
#include "bxp_fs_svc.h"
#include "bxp_hosted.h"
#include "diag.h"
#include "dog.h"
#include "dss.h"
#include "netmgr.h"
#include "err.h"
#include "err_inject.h"
#include "fota_api.h"
#include "fs_golden.h"
#include "image_parts.h"
#include "ipstack.h"
#include "lwm2m_client.h"
#include "lwm2mtest.h"
#include "ostrel_lwm2m_agent_task.h"
#include "startup_tasks.h"
#include "rcinit.h"
#include "vorx.h"
#include "ymra_info.h"
#include "msg.h"
#include "net_link_seams.h"
#include "net_nipd.h"
#include "plix_net.h"
#include "plix_ssl.h"
#include "rpmclient.h"
#include "secure_module_cipher.h"
#include "secure_store.h"
#include "ryx.h"
#include "ryx_bridge.h"
#include "tembo.h"
#include "sleep.h"
#include "sys_m.h"
#include "smem_log.h"
#include "timer.h"
#include "ymra_pdp.h"
#include "ymra_power.h"
#include "ymra_lwm2m.h"
#include "ymra_rm.h"
#include "ymra_appmng.h"
#include "ymra_cred.h"
#include "ymra_sim.h"
#include "ymra_uart_rts.h"
#include "zuk_credentials.h"

namespace {

// The LWM2M agents' start task ("lwm2m") with the priority and stack of
// the image's table; its agent tasks run the agent main loop.
// Router module 25 (the LWM2M API for applications) comes with them.
void lwm2m_start_hook() {
  ymra_lwm2m_api_register();
  lwm2m_start(startup_task::lwm2m.prio, startup_task::lwm2m.stksz);
}
constexpr ymra_main_lwm2m_hooks kLwm2mHooks = {lwm2m_start_hook, lwm2m_fota_agent_enable_check};

// The virtual SIM: router module 8, its AT commands on the application
// commands' AT task (registration value 7) and its client of the modem's
// AT service before the ports answer (so a host that sees them answer can
// ask the modem to select it), its start-up task.
constexpr uint32_t kVsimAtFlags = 7;
void vsim_at_register(ymra_atp_handle_t h) {
  atvsim_register(h, ymra_appmng_at_task(), kVsimAtFlags);
  vsim_at_client_start();
}
constexpr ymra_main_vsim_hooks kVsimHooks = {ymra_sim_api_register, vsim_at_register, vsimStart};

// The serial data bridge's RTS forwarding goes through the module API's
// UART forwarding client; the record does not matter to it.
void rts_client_init() { ymra_uart_rts_client_init(); }
void rts_forward(uint32_t, uint32_t asserted) { ymra_uart_rts_forward(asserted); }

// The start-up sequencer's trace events go out on the tracer's event path.
void rcinit_trace_event(uint32_t event, uint32_t nargs, uint32_t a0, uint32_t a1) {
  vorx_trace_event(event, nargs, a0, a1);
}

}  // namespace

void image_compose() {
  rcinit_tables_set_image(image_startup_tables());
  // The sequencer reads its termination settings ("tms_rcinit") before
  // its first group, so the device configuration is in place first.
  image_dal_properties_set();
  rcinit_devcfg_reader_set(image_devcfg_u32);
  rcinit_trace_set(rcinit_trace_event);
  rcinit_hw_config_reader_set(ymra_hw_config_get_byte);
  rcinit_term_timers_set(timer_rcinit_term_ops());
  uint32_t features = 0;
  const ymra_feature_init_fn *inits = image_feature_inits(&features);
  ymra_main_set_features(inits, features);
  uint32_t erasers = 0;
  const ymra_nv_eraser_fn *nv_erasers = image_nv_erasers(&erasers);
  ymra_main_set_nv_erasers(nv_erasers, erasers);
  lwm2m_set_agent_entry(ostrel_lwm2m_agent_task);
  ymra_main_set_lwm2m(&kLwm2mHooks);
  lwm2mtest_set_start_gate(lwm2m_start_finished);
  ymra_main_set_vsim(&kVsimHooks);
  ymra_main_set_store_prepare(secure_ms_init);
  sio_driver_list_set(image_sio_drivers());
  uint32_t golden = 0;
  const char *const *golden_files = image_golden_copy_files(&golden);
  fs_golden_copy_set_list0(golden_files, golden);
  // The services that take over the kernel layer's reports and module
  // requests, before the kernel's first instruction: boot-time fatal
  // errors already write their crash record, and modules started at
  // start-up reach the request router before the main task runs.
  err_kernel_handler_install();
  err_set_smem_log_writer(smem_event_log_write);
  diag_msg_kernel_sink_install();
  ymra_rm_kernel_hooks_install();
  // The system monitor asks the firmware update's record before a restart.
  sys_m_set_update_idle_query(ymra_fota_state_is_idle);
  // The watchdog rests while the core sleeps with nothing due before the
  // next pet, and while a diagnostic stress flood (which never gives the
  // processor up) runs.
  sleep_set_lpr_hooks(dog_idle_enter, dog_idle_exit);
  // The diagnostic service's sleep vote holds the CPU rail through the
  // sleep driver's client.
  diag_set_sleep_vote_sink(sleep_diag_vdd_vote);
  diagdiag_set_stress_vote(sleep_diag_test_vdd_vote);
  diagdiag_set_stress_pause(dog_hw_set_paused);
  // Crash injection's power-processor abort goes out through its client.
  eic_set_rpm_abort(rpm_msg_to_misc_resource_to_abort);
  // The handlers of the services hosted for the modem that other
  // subsystems own.
  bxp_at_parser_svc_set_handler(bxp_at_parser_svc_invoke);
  bxp_fs_svc_set_handlers(bxp_fs_svc_handlers(), BXP_FS_SVC_MESSAGES);
  // The data-call API's module requests and module clean-up, which the
  // network manager's start-up registers.
  netmgr_set_request_handler(dss_module_request_handler);
  netmgr_set_module_gone(dss_module_gone);
  // The kernel's socket and DNS request families call the IP stack, whose
  // start-up registers them.
  plix_net_calls_set(net_plix_calls());
  // Sockets take their local ports from the network manager's range for
  // the applications when "/datatx/apps_emb_port_filter_list" gives one.
  net_apps_port_range_source_set(netmgr_get_apps_emb_port_filter);
  // The secure-socket family calls the secure-socket service.
  plix_net_ssl_calls_set(plix_ssl_module_calls());
  // Non-IP data sockets ride on the data calls' non-IP service.
  net_nipd_calls_set(dss_nipd_socket_calls());
  // A USB network port the control bridge finds in Ethernet mode goes to
  // the mobile access point (the bridge's own task posts everything else).
  ryx_set_ecm_port_handler(tembo_ecm_port_up);
  ryx_bridge_set_rts_client_init(rts_client_init);
  ryx_bridge_set_rts_forwarder(rts_forward);
  // A reboot first adds the running calls' counters to the PDP contexts'
  // lifetime files.
  ymra_power_set_backup(ymra_pdp_backup_stats);
  // The IP stack's link drivers (the data links over the data multiplexer
  // with their state from the packet pipe, the USB Ethernet interface over
  // the USB stack), unless a test installed drivers of its own before the
  // boot; later compositions keep what is installed.
  if (net_link_drivers_get() == nullptr) net_link_drivers_set(net_link_seam_drivers());
  // The kernel's module reader decrypts encrypted application files
  // through the secure item store's keys and the crypto client.
  zelt_module_cipher_set(secure_ms_module_cipher());
  // The credential manager (the LWM2M SMS key, the agent's personalised
  // keys) reads the device-management credentials file first.
  static_assert(ZUK_BS_RECORD_BYTES == YMRA_CRED_LWM2M_RECORD_BYTES, "the record the credential manager fills");
  ymra_cred_file_reader_set(zuk_credentials_get_lwm2m_bs);
  // What the diagnostic port's file commands may not read or change.
  image_fs_diag_access_register();
}
