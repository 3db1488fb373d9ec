// The image's start-up table: every entry with its group, kind, function,
// priority and stack size, in run order within each group; the lookup table
// sorted by name (case-insensitive) and the policy table with "default".
// image_compose() hands the tables to the sequencer before boot.
//
// Adding a start-up task or init function is one row here (and, for a
// task, its priority and stack size in startup_tasks.h). A service that is
// not built yet has a placeholder row naming what it stands for: the
// sequencer runs a placeholder init as a no-op and a placeholder task as a
// well-mannered task of its group. The service that brings the real
// function turns its placeholder row into an init() or task() row.
//
// Everything here is computed at compile time from kRows: the ELF hashes,
// the task blocks (one per task entry, the only writable part), the eight
// group lists and the sorted lookup table. An owner-started task has no task
// main: the walker never starts it, its owner creates the thread with the
// priority, stack size and task block found here.
#include <algorithm>
#include <array>
#include <cstddef>

#include "image_parts.h"
#include "rcinit.h"
#include "rcinit_hash.h"
#include "rcinit_tables.h"
#include "startup_entries.h"
#include "startup_tasks.h"

namespace {

struct Row {
  uint32_t group;
  const char *name;
  uint32_t type;
  rcinit_entry_fn entry;
  int32_t prio;
  uint32_t stksz;
  const char *stands_for;  // placeholder rows: the service the row stands for
};

constexpr Row init(uint32_t group, const char *name, rcinit_initfn_t fn) {
  return {group, name, RCINIT_TASK_INITFN, {.init = fn}, RCINIT_NULL_PRIO, 0, nullptr};
}
// A task started by the walker with its main.
constexpr Row task(uint32_t group, const char *name, startup_task_params p, rcinit_task_t main) {
  return {group, name, RCINIT_TASK_ZELT, {.task = main}, p.prio, p.stksz, nullptr};
}
// A task whose owner creates the thread itself.
constexpr Row owner(uint32_t group, const char *name, startup_task_params p) {
  return {group, name, RCINIT_TASK_ZELT, {.task = nullptr}, p.prio, p.stksz, nullptr};
}
// A placeholder for the init function of a service not built yet.
constexpr Row placeholder_init(uint32_t group, const char *name, const char *stands_for) {
  return {group, name, RCINIT_TASK_INITFN, {.init = rcinit_placeholder_init}, RCINIT_NULL_PRIO, 0,
          stands_for};
}
// A placeholder for the task of a service not built yet.
constexpr Row placeholder_task(uint32_t group, const char *name, startup_task_params p,
                               const char *stands_for) {
  return {group, name, RCINIT_TASK_ZELT, {.task = rcinit_placeholder_task}, p.prio, p.stksz,
          stands_for};
}

// Within a group the init functions all run before the first task starts;
// the init functions are listed first, then the tasks, each in run order.
constexpr Row kRows[] = {
    // ---- group 0 ----
    init(0, "dalsys", dalsys_init),
    init(0, "smem", smem_init),
    init(0, "dsr", dsr_init),
    init(0, "glink", glink_startup_init),
    init(0, "xport_smem", xport_smem_init),
    init(0, "zelt_timer_task", zelt_timer_task),
    init(0, "scm", scm_startup),
    init(0, "dloadwritemagic", dloadwritemagic_init),
    init(0, "xport_rpm", xport_rpm_init),
    init(0, "plix_pwm", plix_pwm),
    init(0, "time", time_init),
    init(0, "timer_init", timer_init),
    init(0, "timer_slave1", timer_slave1),
    init(0, "timer_task", timer_task),
    init(0, "busywait", busywait_init),
    init(0, "npa", image_npa_init),
    init(0, "rpm", rpm_init),
    init(0, "smem_log", smem_log_init),
    init(0, "pm", image_pm_init),
    init(0, "vcs", vcs_init),
    init(0, "vcs_cpr", vcs_cpr_init),
    init(0, "rcinit_startup", nullptr),  // placeholder entry, never called
    init(0, "icbarb", icbarb_init),
    init(0, "core_cpu", dcvs_target_init),
    init(0, "gpioint", gpioint_init),
    init(0, "sio", sio_init),
    init(0, "ipc_router", ipc_router_init),
    init(0, "smsm", smsm_init),
    init(0, "smd", smd_init),
    init(0, "bxp_fw", bxp_fw),
    init(0, "dsm", dsm_init),
    init(0, "plix_gpioint", plix_gpioint_init),
    init(0, "clk_regime", clock_regime_init),
    init(0, "mpmint", mpmint_init),
    init(0, "sleep_init", sleep_init),
    init(0, "plix_tlmm", plix_tlmm_init),
    init(0, "plix_i2c", plix_i2c_init),
    init(0, "plix_spim", plix_spim_init),
    init(0, "plix_adc", plix_adc_init),
    init(0, "plix_tsens", plix_tsens_init),
    init(0, "bam_drv", bam_drv_init),
    init(0, "bam_dmux", bam_dmux_init),
    init(0, "image_vers", image_vers_init),
    init(0, "tms_utils_msg_init", tms_utils_msg_init),
    init(0, "rspcom", rspcom_init),
    init(0, "rspcom_xport_sio", rspcom_xport_sio),
    init(0, "vorx", vorx_rcinit),
    init(0, "tracer_simple", tracer_simple_rcinit),
    init(0, "smp2p", smp2p_init),
    init(0, "dog_init", dog_init),
    init(0, "init_location_hal_test", init_location_hal_test),
    init(0, "lldb_driver", lldb_driver_init),
    init(0, "glink_sio", glink_sio_init),
    init(0, "sys_m_gpio_init", sys_m_gpio_init),
    init(0, "version_diagpkt", version_diagpkt),
    init(0, "spmiclkstatus", spmiclkstatus),
    owner(0, "rcinit_worker", startup_task::rcinit_worker),
    owner(0, "rcinit", startup_task::rcinit),
    owner(0, "location_hal_test", startup_task::location_hal_test),
    owner(0, "glink_sio_task", startup_task::glink_sio_task),
    owner(0, "smdtask", startup_task::smdtask),
    owner(0, "dsr_isr_0", startup_task::dsr_isr_0),
    owner(0, "dsr_isr_1", startup_task::dsr_isr_1),
    task(0, "sys_m_bxp", startup_task::sys_m_bxp, sys_m_bxp_task),
    task(0, "fs", startup_task::fs, fs_task),
    task(0, "sys_m", startup_task::sys_m, sys_m_task),
    owner(0, "dsr_workloop_0", startup_task::dsr_workloop_0),
    owner(0, "dsr_workloop_1", startup_task::dsr_workloop_1),
    owner(0, "dsr_isr_2", startup_task::dsr_isr_2),
    owner(0, "dsr_isr_3", startup_task::dsr_isr_3),
    task(0, "sys_m_smp2p", startup_task::sys_m_smp2p, sys_m_smp2p_task),
    owner(0, "tmr_slave1", startup_task::tmr_slave1),
    task(0, "dog", startup_task::dog, dog_task),
    owner(0, "timer", startup_task::timer),
    task(0, "time_ipc", startup_task::time_ipc, time_ipc),

    // ---- group 1 ----
    init(1, "vcs_thermal", vcs_thermal_init),
    init(1, "zelt_txm_module_manager", zelt_txm_module_manager),
    init(1, "flash_module_source", flash_module_source_init),
    init(1, "platform_module_load", platform_module_load_init),
    init(1, "err_init", err_init),
    init(1, "vorx_err", vorx_err_rcinit),
    init(1, "veskcom_init", veskcom_startup),
    init(1, "diag_f3_trace_devcfg", diag_f3_trace_devcfg),
    init(1, "diag_f3_trace_nvcfg", diag_f3_trace_nvcfg),
    init(1, "diag_f3_trace", diag_f3_trace),
    init(1, "product_buffer_init", product_buffer_init),
    init(1, "vorx_control", vorx_control_rcinit),
    init(1, "vorx_bxp_ctrl_client", vorx_bxp_ctrl_client_rcinit),
    init(1, "bxp_fw_service", bxp_fw_service_init),
    init(1, "sys_m_init", sys_m_init),
    task(1, "psmd", startup_task::psmd, psmd_task),
    task(1, "thermal", startup_task::thermal, thermal_task),
    task(1, "diag", startup_task::diag, diag_task),
    task(1, "psm_client_cb", startup_task::psm_client_cb, psm_client_cb_task),
    task(1, "hsu_al_task", startup_task::hsu_al_task, hsu_al_task_main),
    task(1, "psm_event_task", startup_task::psm_event_task, psm_event_task_main),

    // ---- group 2 ----
    init(2, "lorn_log_driver", lorn_log_startup),
    init(2, "debugagentconfiginit", debugagent_rcinit),
    init(2, "bxp_time_client_init", bxp_time_client_init),
    init(2, "http_client_init", http_client_init),
    init(2, "hsusb", image_hsusb_init),
    init(2, "lorn_invoke", lorn_invoke_startup),
    init(2, "eic_rpm_init", eic_rpm_init),
    init(2, "tms_edl_init", tms_edl_init),
    init(2, "data_rudavudidazorad", data_rudavudidazorad_init),
    // The data services' start-up reads the update state record once.
    init(2, "fota_state_boot_probe", ymra_fota_state_boot_probe_init),
    init(2, "ulog_backend", ulog_backend_init),
    init(2, "tembo", tembo),
    init(2, "timer_post_init", timer_post_init),
    init(2, "time_init_conf", time_init_conf),
    init(2, "err_inject_crash_init", err_inject_crash_init),
    init(2, "ryx", ryx_init),
    task(2, "ryx_task", startup_task::ryx_task, ryx_task),
    task(2, "atfwd_daemon", startup_task::atfwd_daemon, atfwd_daemon_task),
    owner(2, "hs_usb_0", startup_task::hs_usb_0),
    task(2, "tembo_task", startup_task::tembo_task, tembo_task),

    // ---- group 3 ----
    init(3, "efs_rcinit_group_3_func", efs_rcinit_group_3_func),
    init(3, "plix_ssl", plix_ssl_startup),
    init(3, "fs_diag", fs_diag_init),
    init(3, "diagcomm_modem", diagcomm_modem_init),
    init(3, "ryx_bridge", ryx_bridge_init),
    init(3, "nettest", nettest_init),
    init(3, "plume_app_start", plume_init),
    task(3, "ryx_bridge_task", startup_task::ryx_bridge_task, ryx_bridge_task),
    task(3, "init_device_info_services_task", startup_task::init_device_info_services_task, init_device_info_services_task),
    task(3, "netmgr_dss", startup_task::netmgr_dss, netmgr_dss),

    // ---- group 4 ----
    init(4, "register_plix_sensor_mgr_txm", register_plix_sensor_mgr_txm),
    init(4, "register_plix_device_info_txm2", register_plix_device_info_txm2),

    // ---- group 5: empty ----

    // ---- group 6 ----
    init(6, "dcvs", dcvs_startup_init),

    // ---- group 7 ----
    init(7, "rdm_persistence", rdm_persistence),
    init(7, "rdm_opens", rdm_opens),
    init(7, "oem_app_load", oem_app_load),
    init(7, "lwm2mtest", lwm2mtest_init),
    init(7, "teetest", teetest_init),
    task(7, "m2m_app", startup_task::m2m_app, ymra_main_task),
    task(7, "psm_data_test_task", startup_task::psm_data_test_task, psm_data_test_task_main),
    task(7, "psm_test_app", startup_task::psm_test_app, psm_test_app_task),
};

constexpr size_t kCount = std::size(kRows);

constexpr size_t count_tasks() {
  size_t n = 0;
  for (const Row &r : kRows) n += r.type == RCINIT_TASK_ZELT;
  return n;
}

// The writable task blocks; each task entry points at its own.
rcinit_tcb_t g_task_blocks[count_tasks()];

constexpr std::array<rcinit_info_t, kCount> make_infos() {
  std::array<rcinit_info_t, kCount> a{};
  size_t t = 0;
  for (size_t i = 0; i < kCount; i++) {
    const Row &r = kRows[i];
    a[i] = rcinit_info_t{r.name,  rcinit_elf_hash(r.name), r.type,
                         r.entry, r.prio,                  r.stksz,
                         RCINIT_AFFINITY_ANY,
                         r.type == RCINIT_TASK_ZELT ? &g_task_blocks[t++] : nullptr};
  }
  return a;
}
constexpr std::array<rcinit_info_t, kCount> kInfos = make_infos();

constexpr size_t count_group(uint32_t g) {
  size_t n = 0;
  for (const Row &r : kRows) n += r.group == g;
  return n;
}

template <uint32_t G>
constexpr std::array<const rcinit_info_t *, count_group(G) + 1> make_group() {
  std::array<const rcinit_info_t *, count_group(G) + 1> a{};
  size_t k = 0;
  for (size_t i = 0; i < kCount; i++)
    if (kRows[i].group == G) a[k++] = &kInfos[i];
  a[k] = nullptr;
  return a;
}
constexpr auto kGroup0 = make_group<0>();
constexpr auto kGroup1 = make_group<1>();
constexpr auto kGroup2 = make_group<2>();
constexpr auto kGroup3 = make_group<3>();
constexpr auto kGroup4 = make_group<4>();
constexpr auto kGroup5 = make_group<5>();
constexpr auto kGroup6 = make_group<6>();
constexpr auto kGroup7 = make_group<7>();

constexpr rcinit_policy kPolicyDefault = {{kGroup0.data(), kGroup1.data(), kGroup2.data(),
                                           kGroup3.data(), kGroup4.data(), kGroup5.data(),
                                           kGroup6.data(), kGroup7.data()}};

constexpr std::array<rcinit_lookup_slot, kCount + 1> make_lookup() {
  std::array<rcinit_lookup_slot, kCount + 1> a{};
  for (size_t i = 0; i < kCount; i++) a[i] = {kInfos[i].name, &kInfos[i]};
  std::sort(a.begin(), a.begin() + kCount, [](const rcinit_lookup_slot &x, const rcinit_lookup_slot &y) {
    return rcinit_name_compare(x.name, y.name) < 0;
  });
  a[kCount] = {nullptr, nullptr};
  return a;
}
constexpr std::array<rcinit_lookup_slot, kCount + 1> kLookup = make_lookup();

constexpr bool strictly_sorted() {
  for (size_t i = 1; i < kCount; i++)
    if (rcinit_name_compare(kLookup[i - 1].name, kLookup[i].name) >= 0) return false;
  return true;
}
static_assert(strictly_sorted(), "start-up names must be unique and sorted");
static_assert(count_group(5) == 0, "group 5 is empty");
static_assert(rcinit_elf_hash("fs") == 0x6D3);

constexpr rcinit_policy_slot kPolicies[] = {{"default", &kPolicyDefault}, {nullptr, nullptr}};

}  // namespace

const rcinit_tables *image_startup_tables() {
  static constexpr rcinit_tables kTables = {kLookup.data(), static_cast<uint32_t>(kLookup.size()),
                                            kPolicies, static_cast<uint32_t>(std::size(kPolicies))};
  return &kTables;
}
