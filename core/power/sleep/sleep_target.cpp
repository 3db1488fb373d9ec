// The target's low-power resources and modes, the pre-synthesized resource
// "synth", the solver's lookup table and the target configuration, as data,
// with the enter and exit work of the CPU rail's modes.
//
// The CPU rail's power collapse: the secure world's suspend call resumes
// this core through the warm start at once on this host, so the time the
// core stays down is the wait for an interrupt that follows the collapse,
// still inside the mode and with interrupts masked.
//
// The hand-over to the power processor ("rpm.sync") writes the wake-up
// time into the wake-up record and flushes the sleep and next-active sets;
// the collapse then hands the core to the power processor, which wakes it
// at that time when the crystal stops, and leaves its wake-up in the
// statistics record the exit reads. The idle thread cannot wait: a flush
// that would (the client busy, an answer awaited) is not a hand-over, and
// the cycle collapses locally. When a flush sent something, the channel
// driver's interrupt of the power processor is suspended from the
// hand-over to the exit, which resumes it (raising it once); the answers
// are then taken through it, rather than waited for masked. The digital
// rail's init makes its two keys ready in the power processor's client.
#include <cstdlib>
#include <cstring>

#include "DALSys.h"
#include "DDIClock.h"
#include "hw/hw.h"
#include "hw/power_model.h"
#include "mpmint.h"
#include "rpm_wire.h"
#include "rpmclient.h"
#include "sleep.h"
#include "sleep_internal.h"
#include "smd.h"
#include "timer.h"
#include "zelt_boot.h"

namespace {

constexpr uint32_t kClockDeviceId = 0x02000145u;
constexpr uint32_t kClockSleepCollapse = 1;
constexpr uint32_t kFlagsNoRetention = 3, kFlagsRetention = 1, kFlagRpmHandOver = 0x10;

const sleep_target_config kConfig = {2072, 1224, 10000, 300000};

// Latency tables, one column each (ticks).
constexpr uint32_t kPcNoRetEnter[] = {30000}, kPcRetEnter[] = {15000}, kCpuExit[] = {35000};
constexpr uint32_t kCxoEnter[] = {524}, kCxoExit[] = {265};
constexpr uint32_t kRpmEnter[] = {48000}, kRpmExit[] = {48000}, kRpmBackoff[] = {148};
constexpr uint32_t kDigEnter[] = {649}, kDigExit[] = {126};

constexpr sleep_latency_desc table(const uint32_t *t) { return {LatencyKind::kTable, t, nullptr}; }

DalDeviceHandle *g_clock = nullptr;
// The device handles belong to one boot: the next attaches afresh.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] { g_clock = nullptr; });
bool g_rpm_hand_over = false;
bool g_rpm_usable = false;
npa_client_handle g_polling = nullptr;
npa_client_handle g_lpr_client = nullptr;

void cpu_vdd_enter(uint64_t wakeup, uint32_t flags) {
  if (g_rpm_hand_over) flags |= kFlagRpmHandOver;
  if (g_clock) DalClock_ProcessorSleep(g_clock, kClockSleepCollapse, flags);
  hw_power_core_enter(HW_CORE_COLLAPSE, flags);
  zelt_wait_for_interrupt();
  hw_power_core_exit();
  const uint64_t now = sleep_timetick();
  if (!g_rpm_hand_over) {
    if (now <= wakeup) {
      sleep_stats_reason_set(4, 0);
      sleep_stats_wakeup_set(now, 0);
    } else {
      sleep_stats_reason_set(3, 0);
      sleep_stats_wakeup_set(wakeup, 0);
    }
  }
}

void lpr_cpu_vdd_pc_no_ret_enter(uint64_t wakeup) { cpu_vdd_enter(wakeup, kFlagsNoRetention); }
void lpr_cpu_vdd_pc_ret_enter(uint64_t wakeup) { cpu_vdd_enter(wakeup, kFlagsRetention); }

void lpr_cpu_vdd_exit() {
  if (g_polling) npa_issue_required_request(g_polling, 1);
  if (g_clock) DalClock_ProcessorRestore(g_clock, kClockSleepCollapse, 0);
  if (g_polling) npa_complete_request(g_polling);
}

void lpr_cpu_vdd_init() {
  npa_resource_available_cb(
      "/protocol/rpm/polling_mode",
      [](void *, uint32_t, void *, uint32_t) {
        g_polling = npa_create_sync_client("/protocol/rpm/polling_mode", "sleep_rpm_polling_mode_client",
                                           NPA_CLIENT_REQUIRED);
        if (!g_polling) sleep_fatal("lpr_definition_cpu_vdd", __LINE__);
      },
      nullptr);
  if (!g_clock && DAL_DeviceAttach(nullptr, kClockDeviceId, &g_clock) != 0) sleep_fatal("lpr_definition_cpu_vdd", __LINE__);
}

uint32_t g_sleep_msg = 0, g_next_msg = 0;
bool g_irq_suspended = false;
// The power processor's index among the channel driver's processors.
constexpr uint32_t kRpmHost = 6;
constexpr uint32_t kDigCornerLdo = 10, kDigSwitchLdo = 12, kKeyBytes = 4;

const uint8_t *sleep_stats_rpm_record() {
  return static_cast<const uint8_t *>(hw_phys_ptr(RPM_MSG_RAM_PHYS + RPM_SLEEP_STATS_OFFSET, 52));
}

uint64_t le64(const uint8_t *p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = v << 8 | p[i];
  return v;
}

void lpr_rpm_sync_init() { g_rpm_usable = rpm_is_up() != 0; }

void lpr_rpm_sync_enter(uint64_t wakeup) {
  // The link may come up after the node was created.
  if (!g_rpm_usable) g_rpm_usable = rpm_is_up() != 0;
  if (!g_rpm_usable) return;
  if (!rpm_no_msg_in_flight()) return;
  mpm_set_wakeup_time(wakeup);
  if (rpm_force_sync_nowait(RPM_SLEEP_SET, &g_sleep_msg) != 0) return;
  sleep_log_printf(kLogInfo, 1, "Sleep set sent (wakeup time requested: 0x%llx)", (unsigned long long)wakeup);
  if (rpm_force_sync_nowait(RPM_NEXT_ACTIVE_SET, &g_next_msg) != 0) g_next_msg = 0;
  // The answers to what was just sent must not end the collapse: the
  // channel's interrupt stays off until the exit.
  g_irq_suspended = g_sleep_msg != 0 || g_next_msg != 0;
  if (g_irq_suspended && smd_irq_suspend(kRpmHost) != 0) sleep_fatal("lpr_definition_rpm_sync", __LINE__);
  g_rpm_hand_over = true;
}

void lpr_rpm_sync_exit() {
  if (!g_rpm_hand_over) return;
  const uint8_t *rec = sleep_stats_rpm_record();
  if (rec == nullptr) sleep_fatal("lpr_definition_rpm_sync", __LINE__);
  uint32_t reason = 0;
  std::memcpy(&reason, rec + RPM_STATS_OFF_REASON, 4);
  sleep_stats_reason_set(reason, 0);
  sleep_stats_wakeup_set(le64(rec + RPM_STATS_OFF_BRINGUP_ACK), 0);
  if (g_irq_suspended && smd_irq_resume(kRpmHost) != 0) sleep_fatal("lpr_definition_rpm_sync", __LINE__);
  g_irq_suspended = false;
  g_rpm_hand_over = false;
}

// The digital rail's keys at the power processor, made ready once so that
// no sleep-set request for them allocates later: "corn" (the rail's
// corner) of "ldoa" 10 and "swen" (its switch enable) of "ldoa" 12.
void lpr_vdd_dig_init() {
  constexpr uint32_t kLdoa = RPM_FOURCC('l', 'd', 'o', 'a');
  rpm_preallocate_resource_kvp(kLdoa, kDigCornerLdo, RPM_FOURCC('c', 'o', 'r', 'n'), kKeyBytes);
  rpm_preallocate_resource_kvp(kLdoa, kDigSwitchLdo, RPM_FOURCC('s', 'w', 'e', 'n'), kKeyBytes);
}

// Interrupts latched by the wake-up controller while the crystal was off.
void lpr_cxo_exit() { mpmint_retrigger_pending(); }

sleep_lprm g_cpu_vdd_modes[2] = {
    {"pc_no_ret", table(kPcNoRetEnter), table(kCpuExit), lpr_cpu_vdd_pc_no_ret_enter, lpr_cpu_vdd_exit,
     table(kCpuExit), 0, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, {}, 0},
    {"pc_ret", table(kPcRetEnter), table(kCpuExit), lpr_cpu_vdd_pc_ret_enter, lpr_cpu_vdd_exit, table(kCpuExit), 0,
     0, 0, 0, 0, 0, nullptr, nullptr, nullptr, {}, 0},
};
sleep_lprm g_cxo_modes[1] = {{"shutdown", table(kCxoEnter), table(kCxoExit), nullptr, lpr_cxo_exit,
                              table(kCxoExit), 0, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, {}, 0}};
sleep_lprm g_rpm_modes[1] = {{"sync", table(kRpmEnter), table(kRpmExit), lpr_rpm_sync_enter, lpr_rpm_sync_exit,
                              table(kRpmBackoff), 0, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, {}, 0}};
sleep_lprm g_dig_modes[1] = {{"min", table(kDigEnter), table(kDigExit), nullptr, nullptr, table(kDigExit), 0, 0, 0,
                              0, 0, 0, nullptr, nullptr, nullptr, {}, 0}};

sleep_lpr g_lprs[4] = {
    {"cpu_vdd", 2, g_cpu_vdd_modes, 1, lpr_cpu_vdd_init, 0, 0},
    {"cxo", 1, g_cxo_modes, 1, nullptr, 0, 0},
    {"rpm", 1, g_rpm_modes, 1, lpr_rpm_sync_init, 0, 0},
    {"vdd_dig", 1, g_dig_modes, 1, lpr_vdd_dig_init, 0, 0},
};

sleep_lprm *const kSynth0[] = {&g_cxo_modes[0], &g_dig_modes[0], &g_rpm_modes[0], &g_cpu_vdd_modes[0]};
sleep_lprm *const kSynth1[] = {&g_cxo_modes[0], &g_rpm_modes[0], &g_cpu_vdd_modes[0]};
sleep_lprm *const kSynth2[] = {&g_cpu_vdd_modes[0]};
const sleep_synth_lprm kSynthModesDef[3] = {
    {"cxo.shutdown + vdd_dig.min + rpm.sync + cpu_vdd.pc_no_ret", 4, kSynth0},
    {"cxo.shutdown + rpm.sync + cpu_vdd.pc_no_ret", 3, kSynth1},
    {"cpu_vdd.pc_no_ret", 1, kSynth2},
};

}  // namespace

bool sleep_rpm_stats_read(sleep_rpm_stats *out) {
  const uint8_t *rec = sleep_stats_rpm_record();
  if (rec == nullptr || out == nullptr) return false;
  out->wakeup_ind = le64(rec + RPM_STATS_OFF_WAKEUP_IND);
  out->bringup_req = le64(rec + RPM_STATS_OFF_BRINGUP_REQ);
  out->bringup_ack = le64(rec + RPM_STATS_OFF_BRINGUP_ACK);
  std::memcpy(&out->sleep_trans, rec + RPM_STATS_OFF_SLEEP_TRANS, 4);
  std::memcpy(&out->wake_trans, rec + RPM_STATS_OFF_WAKE_TRANS, 4);
  return true;
}

const sleep_presynth_lpr sleep_target_synth = {"synth", 3, kSynthModesDef, 1};

sleep_lut_row sleep_target_lut[] = {
    {177275, {0, 1, 2}, {}, 0, 0, 0, 0},
    {170369, {0, 2, -1}, {}, 0, 0, 0, 0},
    {65000, {2, -1, -1}, {}, 0, 0, 0, 0},
};
const uint32_t sleep_target_lut_rows = 3;

void sleep_target_reset() {
  g_clock = nullptr;
  g_rpm_hand_over = g_rpm_usable = false;
  g_sleep_msg = g_next_msg = 0;
  g_irq_suspended = false;
  g_polling = g_lpr_client = nullptr;
  for (sleep_lpr &l : g_lprs) {
    l.registered = 0;
    l.entry_count = 0;
    for (uint32_t i = 0; i < l.mode_count; i++) {
      sleep_lprm &m = l.modes[i];
      m.enabled = m.disabled_by_config = 0;
      m.last_enter_or_stay = m.total_time = 0;
      m.entry_count = 0;
      // The registry gave these at the last boot's registration.
      delete m.freq_counts;
      m.freq_counts = nullptr;
      std::free(m.cache);
      m.cache = nullptr;
      m.parent = nullptr;
      m.synth_count = 0;
    }
  }
  for (sleep_lut_row &r : sleep_target_lut) {
    r.hits = 0;
    r.total = r.longest = 0;
    r.shortest = ~0ull;
  }
}

sleep_lpr *sleep_target_lpr_by_name(const char *name) {
  for (sleep_lpr &l : g_lprs)
    if (name && std::strcmp(l.name, name) == 0) return &l;
  return nullptr;
}

void sleep_target_define_nodes() {
  sleep_npa_define_rail_nodes();
  g_lpr_client = npa_create_sync_client("/sleep/lpr", "core/power/sleep", NPA_CLIENT_REQUIRED);
  if (!g_lpr_client) sleep_fatal("sleep_target", __LINE__);
  sleep_lpr_register_by_name("rpm", g_lpr_client);
  npa_issue_required_request(g_lpr_client, 0xFFFFFFFFu);
}

const sleep_target_config *sleep_target_init() {
  if (!g_clock && DAL_DeviceAttach(nullptr, kClockDeviceId, &g_clock) != 0) sleep_fatal("sleep_target", __LINE__);
  timer_group_set_deferrable(&timer_default_group, 1);
  npa_resource_available_cb("/sleep/lpr", [](void *, uint32_t, void *, uint32_t) { sleep_target_define_nodes(); },
                            nullptr);
  return &kConfig;
}
