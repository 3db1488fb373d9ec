// Functions the image's start-up table refers to: the init functions and
// task mains of the services started from it. Each is defined by its owning
// service, or by rcinit_placeholders.cpp until that service is built.
#pragma once

#include <cstdint>

extern "C" {

// ---- group 0 init functions ----
void dalsys_init(void);
void smem_init(void);
void dsr_init(void);
void glink_init(void);
void xport_smem_init(void);
void zelt_timer_task(void);  // zelt_tick.h
void scm_startup(void);  // scm.h
void dloadwritemagic(void);
void xport_rpm_init(void);
void plix_pwm_init(void);
void time_init(void);
void timer_init(void);
void timer_slave1(void);
void timer_task(void);
void busywait_init(void);
void npa_init(void);
void rpm_init(void);
void smem_log_init(void);
void pm_init(void);
void vcs_init(void);
void vcs_cpr_init(void);
void icbarb_init(void);
void core_cpu_init(void);
void gpioint_init(void);
void sio_init(void);
void ipc_router_init(void);
void smsm_init(void);
void smd_init(void);
void bxp_fw_init(void);
void dsm_init(void);
void plix_gpioint_init(void);
void clk_regime_init(void);
void mpmint_init(void);
void sleep_init(void);
void plix_tlmm_init(void);
void bam_drv_init(void);
void bam_dmux_init(void);
void image_vers_init(void);
void tms_utils_msg_init(void);
void rspcom_init(void);
void rspcom_xport_sio_init(void);
void vorx_init(void);
void tracer_simple(void);
void smp2p_init(void);
void dog_init(void);
void init_location_hal_test(void);
void lldb_driver(void);
void glink_sio_init(void);
void sys_m_gpio_init(void);
void version_diagpkt_init(void);
void spmiclkstatus_init(void);

// ---- group 0 tasks ----
void sys_m_bxp_task(uintptr_t);
void fs_task(uintptr_t);
void sys_m_task(uintptr_t);  // sys_m.h
void sys_m_smp2p_task(uintptr_t);
void dog_task(uintptr_t);
void time_ipc_task(uintptr_t);

// ---- group 1 ----
void vcs_thermal_init(void);
void zelt_txm_module_manager(void);
void platform_module_load_init(void);
void err_init(void);
void vorx_err_init(void);
void veskcom_init(void);
void diag_f3_trace_devcfg(void);
void diag_f3_trace_nvcfg(void);
void diag_f3_trace(void);
void product_buffer_init(void);
void vorx_control(void);
void vorx_bxp_ctrl_client(void);
void bxp_fw_service_init(void);
void sys_m_init(void);
void psmd_task(uintptr_t);
void thermal_task(uintptr_t);
void diag_task(uintptr_t);
void psm_client_cb_task(uintptr_t);
void hsu_al_task(uintptr_t);
void psm_event_task(uintptr_t);

// ---- group 2 ----
void lorn_log_driver_init(void);
void debugagentconfiginit(void);
void bxp_time_client_init(void);
void http_client_init(void);
void hsusb_init(void);
void lorn_invoke_init(void);
void eic_rpm_init(void);
void tms_edl_init(void);
void data_rudavudidazorad(void);
void ulog_backend_init(void);
void tembo_init(void);
void timer_post_init(void);
void time_init_conf(void);
void err_inject_crash_init(void);
void ryx_init(void);
void ryx_task(uintptr_t);
void atfwd_daemon_task(uintptr_t);
void tembo_task(uintptr_t);

// ---- group 3 ----
void efs_rcinit_group_3_func(void);
void ryx_bridge_init(void);
void plume_app_start(void);
void ryx_bridge_task(uintptr_t);
void init_device_info_services_task(uintptr_t);
void netmgr_dss_task(uintptr_t);

// ---- group 4 ----
void register_plix_sensor_mgr_txm(void);
void register_plix_device_info_txm2(void);

// ---- group 6 ----
void dcvs_init(void);

// ---- group 7 ----
void rdm_persistence(void);
void rdm_opens(void);
void oem_app_load(void);
void ymra_main_task(uintptr_t);
void psm_data_test_task(uintptr_t);
void psm_test_app_task(uintptr_t);

}  // extern "C"
