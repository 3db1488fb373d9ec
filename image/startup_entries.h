// Functions the image's start-up table refers to: the init functions and
// task mains of the services started from it, each defined by its owning
// service. Services not built yet have placeholder rows and no function.
#pragma once

#include <cstdint>

extern "C" {

// ---- group 0 init functions ----
void dalsys_init(void);  // dal_driver_table.cpp
void vorx_rcinit(void);           // vorx_startup.h
void tracer_simple_rcinit(void);  // vorx_startup.h
void plix_tlmm_init(void);  // plix_tlmm.h
void smem_init(void);
void dsr_init(void);
void glink_startup_init(void);  // glink.h
void xport_smem_init(void);
void zelt_timer_task(void);  // zelt_tick.h
void scm_startup(void);  // scm.h
void time_init(void);
void pm_init(void);  // pm.h
void plix_pwm(void);  // plix_pwm.h
void spmiclkstatus(void);  // SpmiBus.h
void timer_init(void);
void timer_slave1(void);
void timer_task(void);
void busywait_init(void);
void smem_log_init(void);
void sio_init(void);
void ipc_router_init(void);
void bxp_fw(void);
void dsm_init(void);
void sleep_init(void);  // sleep.h
void image_vers_init(void);
void glink_sio_init(void);
void smsm_init(void);
void smp2p_init(void);
void smd_init(void);
void mpmint_init(void);
void xport_rpm_init(void);
void rpm_init(void);
void vcs_init(void);  // vcs.h
void vcs_cpr_init(void);
void vcs_thermal_init(void);
void icbarb_init(void);  // icbarb.h
void version_diagpkt(void);  // smem_log.h
void tms_utils_msg_init(void);  // err_action.h
void bam_drv_init(void);  // bam.h
void bam_dmux_init(void);  // bam_dmux.h
void rspcom_init(void);  // rspcom.h
void rspcom_xport_sio(void);  // rspcom.h
void lldb_driver_init(void);  // lldb.h
void dog_init(void);  // dog.h
void dloadwritemagic_init(void);  // err_action.h

// ---- group 0 tasks ----
void fs_task(uintptr_t);
void sys_m_task(uintptr_t);  // sys_m.h
void sys_m_bxp_task(uintptr_t);  // sys_m.h
void sys_m_smp2p_task(uintptr_t);  // sys_m.h
void time_ipc(uintptr_t);  // time_ipc.h
void dog_task(uintptr_t);  // dog.h

// ---- group 1 ----
void zelt_txm_module_manager(void);
void platform_module_load_init(void);
void err_init(void);
void diag_f3_trace_devcfg(void);
void diag_f3_trace_nvcfg(void);
void diag_f3_trace(void);
void product_buffer_init(void);
void sys_m_init(void);  // sys_m.h
void sys_m_gpio_init(void);  // sys_m.h
void flash_module_source_init(void);  // flash_module_source.h
void vorx_err_rcinit(void);      // vorx_startup.h
void vorx_control_rcinit(void);  // vorx_startup.h
void vorx_bxp_ctrl_client_rcinit(void);  // vorx_startup.h
void bxp_fw_service_init(void);
void veskcom_startup(void);  // veskcom.h
void diag_task(uintptr_t);

// ---- group 2 ----
void ryx_init(void);  // ryx.h
void ryx_task(uintptr_t);  // ryx.h
void tembo(void);     // tembo.h
void tembo_task(uintptr_t);
void timer_post_init(void);
void ulog_backend_init(void);  // ULogFront.h
void debugagent_rcinit(void);  // debugagent.h
void plume_init(void);         // plume.h
void time_init_conf(void);
void bxp_time_client_init(void);  // time_ipc.h
void err_inject_crash_init(void);
void eic_rpm_init(void);  // err_inject.h
void tms_edl_init(void);  // err_action.h
void data_rudavudidazorad_init(void);  // ipstack.h
void ymra_fota_state_boot_probe_init(void);  // fota_api.h
void http_client_init(void);  // httpc.h
void lorn_log_startup(void);     // lorn_log.h
void lorn_invoke_startup(void);  // lorn_invoke.h
void atfwd_daemon_task(uintptr_t);

// ---- power saving (groups 1 and 7) ----
void psmd_task(uintptr_t);                // psm.h
void hsu_al_task_main(uintptr_t);         // hsusb_shared.h
void image_hsusb_init(void);              // usb_stack.cpp
void thermal_task(uintptr_t);             // thermal.h
void psm_client_cb_task(uintptr_t);       // psm.h
void psm_event_task_main(uintptr_t);      // psm.h
void psm_data_test_task_main(uintptr_t);  // psm.h
void psm_test_app_task(uintptr_t);        // psm.h

// ---- group 3 ----
void efs_rcinit_group_3_func(void);
void plix_ssl_startup(void);  // plix_ssl.h
void ryx_bridge_init(void);
void nettest_init(void);  // nettest.h
void lwm2mtest_init(void);  // lwm2mtest.h
void teetest_init(void);    // teetest.h
void fs_diag_init(void);  // fs_diag.h
void diagcomm_modem_init(void);  // diagcomm_modem.h
void gpioint_init(void);       // gpioint.h
void clock_regime_init(void);  // DDIClock.h
void plix_gpioint_init(void);  // plix_gpioint.h
void plix_i2c_init(void);      // plix_i2c.cpp
void plix_spim_init(void);     // plix_spim.cpp
void plix_adc_init(void);      // plix_adc.cpp
void plix_tsens_init(void);    // plix_tsens.cpp
void init_location_hal_test(void);  // plix_loc.h
void ryx_bridge_task(uintptr_t);
void netmgr_dss(uintptr_t);  // netmgr.h
void init_device_info_services_task(uintptr_t);  // device_info.h

// ---- group 4 ----
void register_plix_sensor_mgr_txm(void);  // sensor_mgr.h
void register_plix_device_info_txm2(void);  // device_info.h

// ---- group 6 ----
void dcvs_init(void);  // dcvs_params.h
void dcvs_target_init(void);   // dcvs.h
void dcvs_startup_init(void);  // dcvs.h

// ---- group 7 ----
void rdm_persistence(void);
void rdm_opens(void);
void oem_app_load(void);
void ymra_main_task(uintptr_t);

}  // extern "C"
