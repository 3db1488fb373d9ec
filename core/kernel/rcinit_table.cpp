// The image's start-up table: every entry with its group, kind, function,
// priority and stack size, in run order within each group; the lookup table
// sorted by name (case-insensitive) and the policy table with "default".
//
// Everything here is computed at compile time from kRows: the ELF hashes,
// the task blocks (one per task entry, the only writable part), the eight
// group lists and the sorted lookup table. An owner-started task has no task
// main: the walker never starts it, its owner creates the thread with the
// priority, stack size and task block found here.
#include <algorithm>
#include <array>
#include <cstddef>

#include "rcinit.h"
#include "rcinit_entries.h"
#include "rcinit_hash.h"
#include "rcinit_tables.h"

namespace {

struct Row {
  uint32_t group;
  const char *name;
  uint32_t type;
  rcinit_entry_fn entry;
  int32_t prio;
  uint32_t stksz;
};

constexpr Row init(uint32_t group, const char *name, rcinit_initfn_t fn) {
  return {group, name, RCINIT_TASK_INITFN, {.init = fn}, RCINIT_NULL_PRIO, 0};
}
// A task started by the walker with its main.
constexpr Row task(uint32_t group, const char *name, int32_t prio, uint32_t stksz,
                   rcinit_task_t main) {
  return {group, name, RCINIT_TASK_ZELT, {.task = main}, prio, stksz};
}
// A task whose owner creates the thread itself.
constexpr Row owner(uint32_t group, const char *name, int32_t prio, uint32_t stksz) {
  return {group, name, RCINIT_TASK_ZELT, {.task = nullptr}, prio, stksz};
}

// Within a group the init functions all run before the first task starts;
// the init functions are listed first, then the tasks, each in run order.
constexpr Row kRows[] = {
    // ---- group 0 ----
    init(0, "dalsys", dalsys_init),
    init(0, "smem", smem_init),
    init(0, "dsr", dsr_init),
    init(0, "glink", glink_init),
    init(0, "xport_smem", xport_smem_init),
    init(0, "zelt_timer_task", zelt_timer_task),
    init(0, "scm", scm_startup),
    init(0, "dloadwritemagic", dloadwritemagic),
    init(0, "xport_rpm", xport_rpm_init),
    init(0, "plix_pwm", plix_pwm_init),
    init(0, "time", time_init),
    init(0, "timer_init", timer_init),
    init(0, "timer_slave1", timer_slave1),
    init(0, "timer_task", timer_task),
    init(0, "busywait", busywait_init),
    init(0, "npa", npa_init),
    init(0, "rpm", rpm_init),
    init(0, "smem_log", smem_log_init),
    init(0, "pm", pm_init),
    init(0, "vcs", vcs_init),
    init(0, "vcs_cpr", vcs_cpr_init),
    init(0, "rcinit_startup", nullptr),  // placeholder entry, never called
    init(0, "icbarb", icbarb_init),
    init(0, "core_cpu", core_cpu_init),
    init(0, "gpioint", gpioint_init),
    init(0, "sio", sio_init),
    init(0, "ipc_router", ipc_router_init),
    init(0, "smsm", smsm_init),
    init(0, "smd", smd_init),
    init(0, "bxp_fw", bxp_fw_init),
    init(0, "dsm", dsm_init),
    init(0, "plix_gpioint", plix_gpioint_init),
    init(0, "clk_regime", clk_regime_init),
    init(0, "mpmint", mpmint_init),
    init(0, "sleep_init", sleep_init),
    init(0, "plix_tlmm", plix_tlmm_init),
    init(0, "bam_drv", bam_drv_init),
    init(0, "bam_dmux", bam_dmux_init),
    init(0, "image_vers", image_vers_init),
    init(0, "tms_utils_msg_init", tms_utils_msg_init),
    init(0, "rspcom", rspcom_init),
    init(0, "rspcom_xport_sio", rspcom_xport_sio_init),
    init(0, "vorx", vorx_init),
    init(0, "tracer_simple", tracer_simple),
    init(0, "smp2p", smp2p_init),
    init(0, "dog_init", dog_init),
    init(0, "init_location_hal_test", init_location_hal_test),
    init(0, "lldb_driver", lldb_driver),
    init(0, "glink_sio", glink_sio_init),
    init(0, "sys_m_gpio_init", sys_m_gpio_init),
    init(0, "version_diagpkt", version_diagpkt_init),
    init(0, "spmiclkstatus", spmiclkstatus_init),
    owner(0, "rcinit_worker", 70, 6144),  // the sequencer's worker
    owner(0, "rcinit", 71, 6144),         // RCINIT itself (coremain_main)
    owner(0, "location_hal_test", 121, 2048),
    owner(0, "glink_sio_task", 47, 8192),  // spawned by init function glink_sio
    owner(0, "smdtask", 47, 8192),
    owner(0, "dsr_isr_0", 4, 2048),
    owner(0, "dsr_isr_1", 4, 2048),
    task(0, "sys_m_bxp", 20, 4096, sys_m_bxp_task),
    task(0, "fs", 145, 8192, fs_task),
    task(0, "sys_m", 20, 4096, sys_m_task),
    owner(0, "dsr_workloop_0", 147, 2048),
    owner(0, "dsr_workloop_1", 147, 2048),
    owner(0, "dsr_isr_2", 4, 2048),
    owner(0, "dsr_isr_3", 4, 2048),
    task(0, "sys_m_smp2p", 20, 4096, sys_m_smp2p_task),
    owner(0, "tmr_slave1", 15, 4096),
    task(0, "dog", 10, 4096, dog_task),
    owner(0, "timer", 11, 4096),
    task(0, "time_ipc", 140, 4096, time_ipc_task),

    // ---- group 1 ----
    init(1, "vcs_thermal", vcs_thermal_init),
    init(1, "zelt_txm_module_manager", zelt_txm_module_manager),
    init(1, "platform_module_load", platform_module_load_init),
    init(1, "err_init", err_init),
    init(1, "vorx_err", vorx_err_init),
    init(1, "veskcom_init", veskcom_init),
    init(1, "diag_f3_trace_devcfg", diag_f3_trace_devcfg),
    init(1, "diag_f3_trace_nvcfg", diag_f3_trace_nvcfg),
    init(1, "diag_f3_trace", diag_f3_trace),
    init(1, "product_buffer_init", product_buffer_init),
    init(1, "vorx_control", vorx_control),
    init(1, "vorx_bxp_ctrl_client", vorx_bxp_ctrl_client),
    init(1, "bxp_fw_service", bxp_fw_service_init),
    init(1, "sys_m_init", sys_m_init),
    task(1, "psmd", 148, 8192, psmd_task),
    task(1, "thermal", 110, 8192, thermal_task),
    task(1, "diag", 226, 16384, diag_task),
    task(1, "psm_client_cb", 148, 8192, psm_client_cb_task),
    task(1, "hsu_al_task", 44, 4096, hsu_al_task),
    task(1, "psm_event_task", 148, 8192, psm_event_task),

    // ---- group 2 ----
    init(2, "lorn_log_driver", lorn_log_driver_init),
    init(2, "debugagentconfiginit", debugagentconfiginit),
    init(2, "bxp_time_client_init", bxp_time_client_init),
    init(2, "http_client_init", http_client_init),
    init(2, "hsusb", hsusb_init),
    init(2, "lorn_invoke", lorn_invoke_init),
    init(2, "eic_rpm_init", eic_rpm_init),
    init(2, "tms_edl_init", tms_edl_init),
    init(2, "data_rudavudidazorad", data_rudavudidazorad),
    init(2, "ulog_backend", ulog_backend_init),
    init(2, "tembo", tembo_init),
    init(2, "timer_post_init", timer_post_init),
    init(2, "time_init_conf", time_init_conf),
    init(2, "err_inject_crash_init", err_inject_crash_init),
    init(2, "ryx", ryx_init),
    task(2, "ryx_task", 48, 8192, ryx_task),
    task(2, "atfwd_daemon", 148, 8192, atfwd_daemon_task),
    owner(2, "hs_usb_0", 40, 8192),
    task(2, "tembo_task", 60, 16384, tembo_task),

    // ---- group 3 ----
    init(3, "efs_rcinit_group_3_func", efs_rcinit_group_3_func),
    init(3, "ryx_bridge", ryx_bridge_init),
    init(3, "plume_app_start", plume_app_start),
    task(3, "ryx_bridge_task", 49, 8192, ryx_bridge_task),
    task(3, "init_device_info_services_task", 149, 4096, init_device_info_services_task),
    task(3, "netmgr_dss", 149, 8192, netmgr_dss_task),

    // ---- group 4 ----
    init(4, "register_plix_sensor_mgr_txm", register_plix_sensor_mgr_txm),
    init(4, "register_plix_device_info_txm2", register_plix_device_info_txm2),

    // ---- group 5: empty ----

    // ---- group 6 ----
    init(6, "dcvs", dcvs_init),

    // ---- group 7 ----
    init(7, "rdm_persistence", rdm_persistence),
    init(7, "rdm_opens", rdm_opens),
    init(7, "oem_app_load", oem_app_load),
    task(7, "m2m_app", 230, 6144, ymra_main_task),
    task(7, "psm_data_test_task", 148, 8192, psm_data_test_task),
    task(7, "psm_test_app", 148, 8192, psm_test_app_task),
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

const rcinit_tables rcinit_image_tables = {kLookup.data(), static_cast<uint32_t>(kLookup.size()),
                                           kPolicies, static_cast<uint32_t>(std::size(kPolicies))};
