// Priority and stack size of every task of the start-up table
// (startup_table.cpp), the one place they are written. Tasks that their
// owner creates itself read them back through the start-up look-ups
// (rcinit_lookup_prio, rcinit_lookup_stksz) by name.
#pragma once

#include <cstdint>

struct startup_task_params {
  int32_t prio;
  uint32_t stksz;  // bytes
};

namespace startup_task {

inline constexpr startup_task_params rcinit_worker{70, 6144};  // the sequencer's worker
inline constexpr startup_task_params rcinit{71, 6144};  // RCINIT itself (coremain_main)
inline constexpr startup_task_params location_hal_test{121, 2048};
inline constexpr startup_task_params glink_sio_task{47, 8192};  // spawned by init function glink_sio
inline constexpr startup_task_params smdtask{47, 8192};
inline constexpr startup_task_params dsr_isr_0{4, 2048};
inline constexpr startup_task_params dsr_isr_1{4, 2048};
inline constexpr startup_task_params sys_m_bxp{20, 4096};
inline constexpr startup_task_params fs{145, 8192};
inline constexpr startup_task_params sys_m{20, 4096};
inline constexpr startup_task_params dsr_workloop_0{147, 2048};
inline constexpr startup_task_params dsr_workloop_1{147, 2048};
inline constexpr startup_task_params dsr_isr_2{4, 2048};
inline constexpr startup_task_params dsr_isr_3{4, 2048};
inline constexpr startup_task_params sys_m_smp2p{20, 4096};
inline constexpr startup_task_params tmr_slave1{15, 4096};
inline constexpr startup_task_params dog{10, 4096};
inline constexpr startup_task_params timer{11, 4096};
inline constexpr startup_task_params time_ipc{140, 4096};
inline constexpr startup_task_params psmd{148, 8192};
inline constexpr startup_task_params thermal{110, 8192};
inline constexpr startup_task_params diag{226, 16384};
inline constexpr startup_task_params psm_client_cb{148, 8192};
inline constexpr startup_task_params hsu_al_task{44, 4096};
inline constexpr startup_task_params psm_event_task{148, 8192};
inline constexpr startup_task_params ryx_task{48, 8192};
inline constexpr startup_task_params atfwd_daemon{148, 8192};
inline constexpr startup_task_params hs_usb_0{40, 8192};
inline constexpr startup_task_params tembo_task{60, 16384};
inline constexpr startup_task_params ryx_bridge_task{49, 8192};
inline constexpr startup_task_params init_device_info_services_task{149, 4096};
inline constexpr startup_task_params netmgr_dss{149, 8192};
inline constexpr startup_task_params m2m_app{230, 6144};
inline constexpr startup_task_params lwm2m{220, 10240};  // started by m2m_app (the LWM2M agents' start)
inline constexpr startup_task_params psm_data_test_task{148, 8192};
inline constexpr startup_task_params psm_test_app{148, 8192};

}  // namespace startup_task
