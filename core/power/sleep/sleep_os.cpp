// The sleep driver's idle path: the hook the kernel layer's Idle calls, the
// three idle-plugin entries it runs (the full sleep cycle, a clock-gated
// wait, the kernel idle step alone), the five sleep logs, the wake-up
// statistics and the driver's start-up.
//
// Idle enters the hook with interrupts disabled after programming the
// kernel timer's compare value to the next kernel timer (or disabling the
// timer when none is armed). Every wait stops the tick: the kernel's tick
// count and its timers stand still until the wake-up, and the exit applies
// the ticks missed in one step, so each path marks that adjustment pending
// before it waits. The hook returns with interrupts enabled. Everything
// here runs on Idle only, and nothing here may block: the timer service is
// deferred only when its mutex is free at once, the CPU frequency and the
// latency budget are read from their resources' state words, and a new
// frequency entry is added only when the solver lock is free.
//
// The timer service's deferrable timers (its default group, made
// deferrable at start-up) do not wake the core: before the wait the
// service's compare register is moved to the first non-deferrable expiry,
// and after the wake-up it is moved back, which expires the deferrable
// timers that came due meanwhile. That first non-deferrable expiry is the
// timer-service duration of the cycle.
#include <cstdarg>
#include <cstdio>

#include "DALSys.h"
#include "DDIClock.h"
#include "ULogCore.h"
#include "ULogFront.h"
#include "err.h"
#include "efs.h"
#include "hw/hw.h"
#include "hw/power_model.h"
#include "mpmint.h"
#include "power_log.h"
#include "rcevt.h"
#include "rtos/rtos.h"
#include "sleep.h"
#include "sleep_internal.h"
#include "timer.h"
#include "timetick.h"
#include "zelt_boot.h"
#include "zelt_tick.h"

namespace {

constexpr uint32_t kClockDeviceId = 0x02000145u;
constexpr uint32_t kSlowClockToTicks = 586;
constexpr uint32_t kEnterExitMarginTicks = 3000;
constexpr const char *kEnableItem = "/nv/item_files/sleep/enable";

struct LogDef {
  const char *name;
  uint32_t bytes;
  uint32_t lock;
};
constexpr LogDef kLogs[5] = {{"Sleep WarningError", 256, ULOG_LOCK_NONE},
                             {"Sleep Requests", 1024, ULOG_LOCK_OS},
                             {"Sleep Info", 4096, ULOG_LOCK_NONE},
                             {"Sleep Profiling", 4096, ULOG_LOCK_NONE},
                             {"Sleep Debug", 1024, ULOG_LOCK_NONE}};
ULogHandle g_logs[5];

struct SleepOsState {
  volatile uint8_t enabled = 0;
  uint32_t cycle = 0;
  sleep_plugin_fn plugin_entry = nullptr;
  const sleep_target_config *config = nullptr;
  npa_resource *latency = nullptr;
  npa_resource *cpu_clock = nullptr;
  CLprm *chosen = nullptr;
  uint64_t kernel_timer_duration = ~0ull;
  uint64_t kernel_timer_base = 0;  // the time the kernel measured its duration from
  uint64_t hard_deadline = 0;
  uint64_t hard_duration = ~0ull;
  sleep_lpr_enter_fn lpr_enter = nullptr;
  sleep_lpr_exit_fn lpr_exit = nullptr;
  DalDeviceHandle *clock = nullptr;
  npa_client_handle dcvs_test = nullptr;
  sleep_os_counts counts{};
  uint64_t idle_since = 0;  // the open idle period's start (0: none open)
};
SleepOsState g_os;

// The kernel's idle statistics (the CPU load the scaling algorithms
// measure): an idle period runs from the hook's entry to the wake-up and
// is counted before the interrupts that ended it are taken, since their
// handlers and the threads they release run ahead of the idle thread's
// return, and a load sample among them must not see the sleep as busy.
void idle_time_close() {
  if (g_os.idle_since == 0) return;
  zelt_tick_state_get()->idle_time_total += timetick_get() - g_os.idle_since;
  g_os.idle_since = 0;
}

struct WakeupStats {
  uint64_t time[3];
  uint32_t reason[2];
};
WakeupStats g_stats;

uint64_t sat_add(uint64_t a, uint64_t b) { return a > ~0ull - b ? ~0ull : a + b; }

// The time left from t to a deadline: all ones stays "none", and a deadline
// already behind t leaves 0, never a wrapped difference that would read as
// a very long sleep.
uint64_t until(uint64_t deadline, uint64_t t) {
  if (deadline == ~0ull) return ~0ull;
  return deadline > t ? deadline - t : 0;
}

// The clock-gated wait: the clock driver stops the core's clock until an
// interrupt is pending (a plain wait before the clock device is attached).
void sleep_os_swfi() {
  if (g_os.clock) DalClock_ProcessorSleep(g_os.clock, 0, 0);
  else zelt_wait_for_interrupt();
}

// The wait of every entry: the tick adjustment marked, then the core stops
// until an interrupt is pending (clock-gated when asked for).
void idle_wait(bool clock_gated) {
  zelt_sleep_mark_pending_adjust();
  hw_power_core_enter(HW_CORE_WAIT, 0);
  if (clock_gated) sleep_os_swfi();
  else zelt_wait_for_interrupt();
  hw_power_core_exit();
}

// The way out of every entry, still masked until the tick resynchronises:
// the timer service back on its earliest expiry before any handler or
// thread runs, the watchdog resumed, interrupts latched by the wake-up
// controller re-raised, then the missed ticks and interrupts enabled.
void idle_leave(bool deferred) {
  idle_time_close();
  if (deferred) timer_undefer_match();
  if (g_os.lpr_exit) g_os.lpr_exit();
  mpmint_retrigger_pending();
  zelt_sleep_resync_tick();
}

// A whole wait: the timer service deferred when it can be, the wait, the
// way out.
void idle_entry(bool clock_gated) {
  const bool deferred = timer_defer_match_nowait(nullptr) != 0;
  (clock_gated ? g_os.counts.swfi : g_os.counts.wait_only)++;
  idle_wait(clock_gated);
  idle_leave(deferred);
}

const char *reason_name(uint32_t r) {
  switch (r) {
    case 0: case 4: return "Rude";
    case 1: case 3: return "Timer";
    default: return "Unknown";
  }
}

void report_wakeup(uint64_t actual, uint32_t reason, uint64_t hard_deadline, uint64_t exit_time, uint64_t expected) {
  // Reasons 0 to 2 come from a hand-over: the power processor's record.
  if (reason <= 2) {
    sleep_rpm_stats r{};
    if (!sleep_rpm_stats_read(&r)) sleep_fatal("sleep_stats", __LINE__);
    sleep_log_printf(kLogProfiling, 5,
                     "RPM stats (wakeup_ind: 0x%llx) (bringup_req: 0x%llx) (bringup_ack: 0x%llx) (sleep trans time: %d) "
                     "(wake trans time: %d)",
                     (unsigned long long)r.wakeup_ind, (unsigned long long)r.bringup_req,
                     (unsigned long long)r.bringup_ack, (int)r.sleep_trans, (int)r.wake_trans);
  }
  sleep_log_printf(kLogInfo, 5,
                   "Master wakeup stats (reason: %s) (interrupts pending: %u) (Actual: 0x%llx) (Expected: 0x%llx) "
                   "(Err: %lld)",
                   reason_name(reason), 0xFFFFFFFFu, (unsigned long long)actual, (unsigned long long)expected,
                   (long long)(actual - expected));
  if (exit_time > hard_deadline) {
    const long long diff = (long long)(exit_time - hard_deadline);
    sleep_log_printf(kLogWarningError, 4,
                     "WARNING (message: \"Late sleep exit\") (Actual: 0x%llx) (Expected: 0x%llx) (diff ticks: %lld) "
                     "(diff us: %lld)",
                     (unsigned long long)exit_time, (unsigned long long)hard_deadline, diff, diff * 10 / 192);
  }
}

void swfi_logged(uint64_t hard, uint64_t soft, uint32_t budget) {
  sleep_log_printf(kLogDebug, 3, "Short SWFI (hard duration: 0x%llx) (soft duration: 0x%llx) (latency budget: 0x%08x)",
                   (unsigned long long)hard, (unsigned long long)soft, budget);
  g_os.counts.swfi++;
  idle_wait(true);
}

}  // namespace

// ---- logs and statistics ----------------------------------------------------------

// The logs are created without buffers; sleep_log_set_level gives them theirs.
void sleep_log_init() {
  for (uint32_t i = 0; i < 5; i++) {
    if (g_logs[i]) continue;
    const int rc = ULogFront_RealTimeInit(&g_logs[i], kLogs[i].name, 0, ULOG_MEM_HEAP, kLogs[i].lock);
    if ((rc != 0 && rc != ULOG_ERR_NOT_INIT) || !g_logs[i]) sleep_fatal("sleep_log", __LINE__);
    char header[80];
    std::snprintf(header, sizeof header, "Content-Type: text/dyn-sleep-log-1.0; title=:%s", kLogs[i].name);
    ULogCore_HeaderSet(g_logs[i], header);
  }
}

extern "C" void sleep_log_set_level(uint32_t level) {
  if (level > kLogDebug) return;
  for (uint32_t i = 0; i <= level; i++) {
    if (power_log_give_buffer(g_logs[i], kLogs[i].bytes) == 1) ULogCore_ResetLog(g_logs[i]);
  }
}

extern "C" void sleep_log_printf(uint32_t level, uint32_t nargs, const char *fmt, ...) {
  if (level > kLogDebug || !g_logs[level]) return;
  va_list ap;
  va_start(ap, fmt);
  ULogFront_RealTimeVprintf(g_logs[level], nargs, fmt, ap);
  va_end(ap);
}

[[noreturn]] void sleep_fatal(const char *module, uint32_t line) {
  static err_const_type rec;
  rec = err_const_type{(uint16_t)line, ERR_FATAL_FMT, module};
  err_fatal(&rec, 0, 0, 0);
}

void sleep_stats_wakeup_set(uint64_t value, uint32_t slot) {
  if (slot > 2) sleep_fatal("sleep_stats", __LINE__);
  g_stats.time[slot] = value;
}
uint64_t sleep_stats_wakeup_take(uint32_t slot) {
  if (slot > 2) sleep_fatal("sleep_stats", __LINE__);
  const uint64_t v = g_stats.time[slot];
  g_stats.time[slot] = 0;
  return v;
}
void sleep_stats_reason_set(uint32_t reason, uint32_t slot) {
  if (slot > 1) sleep_fatal("sleep_stats", __LINE__);
  g_stats.reason[slot] = reason;
}
uint32_t sleep_stats_reason_get(uint32_t slot) {
  if (slot > 1) sleep_fatal("sleep_stats", __LINE__);
  return g_stats.reason[slot];
}

int sleep_os_too_short(uint64_t min_duration, uint32_t budget, uint32_t min_mode_latency) {
  const sleep_target_config *c = g_os.config;
  const uint64_t entry = c ? c->entry_overhead : 0, exit = c ? c->exit_overhead : 0;
  if (min_duration <= entry + exit + min_mode_latency) return 1;
  if (min_duration <= entry + 10) return 1;
  if (exit + min_mode_latency >= budget) return 1;
  return 0;
}

int sleep_os_enabled_flag() { return g_os.enabled; }

// ---- plugin entries -----------------------------------------------------------------

extern "C" {

int sleep_os_wait_only(void) {
  idle_entry(false);
  return 0;
}

int sleep_os_swfi_only(void) {
  if (g_os.plugin_entry != sleep_os_swfi_only) return sleep_os_wait_only();
  idle_entry(true);
  return 0;
}

int sleep_os_perform_lpm(void) {
  if (!g_os.enabled || g_os.plugin_entry != sleep_os_perform_lpm) return sleep_os_wait_only();
  sleep_log_printf(kLogProfiling, 0, "Sleep entry");
  // Both durations are taken to the same now: each was measured from its
  // own earlier or later instant, and adding it to a later now would put
  // the deadline after the timer (the wake-up late by the gap). The
  // deferral runs after now, so its duration only ever ends early.
  const uint64_t now = sleep_timetick();
  uint64_t ats = ~0ull;
  const bool deferred = timer_defer_match_nowait(&ats) != 0;
  // The timer service's "nothing may wake the core" is its never expiry
  // (high word 0x00FFFFFF), not a time: no timer-service deadline.
  if (ats != ~0ull && sat_add(now, ats) >= TIMER_MAX_EXPIRY) ats = ~0ull;
  const uint64_t tx = g_os.kernel_timer_duration == ~0ull
                          ? ~0ull
                          : until(sat_add(g_os.kernel_timer_base, g_os.kernel_timer_duration), now);
  sleep_log_printf(kLogDebug, 2, "Hard wakeup durations (ATS Timer Duration: 0x%llx) (TX Timer Duration: 0x%llx)",
                   (unsigned long long)ats, (unsigned long long)tx);
  const uint64_t hard = ats < tx ? ats : tx, soft = ~0ull;
  uint64_t budget64 = g_os.latency ? (uint64_t)g_os.latency->active_state * kSlowClockToTicks : ~0ull;
  const uint32_t budget = budget64 > 0xFFFFFFFFull ? 0xFFFFFFFFu : (uint32_t)budget64;
  const uint64_t hard_deadline = sat_add(now, hard), soft_deadline = sat_add(now, soft);
  const uint64_t min_duration = hard < soft ? hard : soft;
  g_os.hard_duration = hard;
  bool report = false, add_frequency = false;
  uint32_t khz = 0;
  sleep_freq_entry *entry = nullptr;
  CLprm *mode = nullptr;
  uint64_t backoff_deadline = 0, exit_time = 0;
  const bool pending = hw_intc_any_pending() != 0;
  if (!deferred) {
    // A thread holds the timer service: its deferral, and so the duration,
    // is unknown this time.
    swfi_logged(hard, soft, budget);
  } else if (g_os.plugin_entry != sleep_os_perform_lpm) {
    sleep_log_printf(kLogDebug, 0, "Sleep cycle skipped (reason: Idle Plugin state changed)");
    idle_wait(false);
  } else if (min_duration == 0 || pending) {
    sleep_log_printf(kLogDebug, 2, "Early wakeup (min_duration: 0x%llx) (ints pending: %s)",
                     (unsigned long long)min_duration, pending ? "true" : "false");
    g_os.counts.early++;
  } else {
    CLprRegistry *registry = sleep_registry();
    if (!registry) sleep_fatal("sleep_os", __LINE__);
    if (++g_os.cycle == 0) g_os.cycle = 1;
    if (g_os.cpu_clock) khz = g_os.cpu_clock->active_state;
    if (!sleep_freq_lookup(khz, &entry)) {
      // First time at this frequency: no wait at all, the entry comes after.
      add_frequency = true;
    } else {
      const int enabled = CLprRegistry_hasEnabledModes(registry, 0);
      const uint32_t min_latency = CLprRegistry_minModeLatency(registry, 0, min_duration, entry, g_os.cycle);
      if (!enabled || sleep_os_too_short(min_duration, budget, min_latency)) {
        sleep_log_printf(kLogDebug, 4,
                         "Short SWFI (hard duration: 0x%llx) (soft duration: 0x%llx) (latency budget: 0x%08x) "
                         "(Enabled LPRs: %d)",
                         (unsigned long long)hard, (unsigned long long)soft, budget, enabled);
        g_os.counts.swfi++;
        idle_wait(true);
      } else {
        const uint64_t t = sleep_timetick();
        sleep_solver_input in{budget, until(hard_deadline, t), until(soft_deadline, t), registry, g_os.cycle, entry};
        sleep_solver_output out{};
        sleep_log_printf(kLogInfo, 4,
                         "Solver entry (cpu frequency: %u) (hard duration: 0x%llx) (soft duration: 0x%llx) (latency "
                         "budget: 0x%x)",
                         khz, (unsigned long long)in.hard_duration, (unsigned long long)in.soft_duration, budget);
        sleep_solve(&in, &out);
        sleep_log_printf(kLogInfo, 0, "Solver exit");
        if (out.count == 0) {
          swfi_logged(in.hard_duration, in.soft_duration, budget);
        } else if (hw_intc_any_pending()) {
          sleep_log_printf(kLogDebug, 0, "Early wakeup (ints pending: true)");
          g_os.counts.early++;
        } else {
          const uint64_t n = sleep_timetick();
          const uint64_t left = until(hard_deadline, n);
          const uint32_t enter = out.enter_latency, exit = out.exit_latency;
          if (left <= (uint64_t)enter + exit + kEnterExitMarginTicks) {
            sleep_log_printf(kLogDebug, 3,
                             "Short SWFI (reason: not enough time to enter & exit) (enter time: 0x%08x) (exit time: "
                             "0x%08x) (time til deadline: 0x%llx)",
                             enter, exit, (unsigned long long)left);
            g_os.counts.swfi++;
            idle_wait(true);
          } else {
            if (out.count != 1) sleep_fatal("sleep_os", __LINE__);
            mode = out.modes[0];
            g_os.chosen = mode;
            backoff_deadline = hard_deadline - out.backoff;
            const uint64_t n2 = sleep_timetick();
            if (!hw_intc_any_pending()) {
              sleep_log_printf(kLogInfo, 4,
                               "Entering modes (hard deadline: 0x%llx) (backoff deadline: 0x%llx) (backoff: 0x%llx) "
                               "(sleep duration: 0x%llx)",
                               (unsigned long long)hard_deadline, (unsigned long long)backoff_deadline,
                               (unsigned long long)out.backoff, (unsigned long long)(backoff_deadline - n2));
              zelt_sleep_mark_pending_adjust();
              CLprm_enter(mode, backoff_deadline, (int32_t)entry->data_index);
              g_os.chosen = nullptr;
              sleep_log_printf(kLogInfo, 0, "Exiting modes");
              CLprm_exit(mode, (int32_t)entry->data_index);
              g_os.counts.modes++;
              report = true;
            } else {
              sleep_log_printf(kLogDebug, 0, "Early wakeup (ints pending: true)");
              g_os.counts.early++;
            }
          }
        }
      }
    }
  }
  exit_time = sleep_timetick();
  sleep_log_printf(kLogProfiling, 0, "Sleep exit");
  idle_leave(deferred);
  if (report)
    report_wakeup(sleep_stats_wakeup_take(0), sleep_stats_reason_get(0), hard_deadline, exit_time, backoff_deadline);
  if (add_frequency) sleep_freq_add(entry, khz, sleep_registry(), true);
  g_os.hard_deadline = hard_deadline;
  return 0;
}

void sleep_os_idle_hook(uint64_t duration, uint32_t) {
  g_os.idle_since = timetick_get();
  g_os.kernel_timer_duration = duration;
  // Idle measured the duration at its entry.
  g_os.kernel_timer_base = zelt_tick_state_get()->last_idle_entry_time;
  // A low-power hook that stopped a timer changed the wait.
  if (g_os.plugin_entry && g_os.lpr_enter && g_os.lpr_enter(duration)) {
    g_os.kernel_timer_base = timetick_get();
    g_os.kernel_timer_duration = zelt_idle_reprogram_wakeup();
  }
  // The period closes at the plugin's way out of its wait (idle_leave),
  // here for a plugin that had none, and before the unmask without one.
  if (g_os.plugin_entry) {
    g_os.plugin_entry();
    idle_time_close();
    return;
  }
  idle_time_close();
  rtos_interrupt_control(RTOS_INT_ENABLE);
}

uint64_t sleep_os_last_duration(void) { return g_os.kernel_timer_duration; }
uint64_t sleep_os_hard_duration(void) { return g_os.hard_duration; }

void sleep_set_lpr_hooks(sleep_lpr_enter_fn enter, sleep_lpr_exit_fn exit) {
  g_os.lpr_enter = enter;
  g_os.lpr_exit = exit;
}

int sleep_os_enabled(void) { return g_os.enabled; }
uint32_t sleep_os_plugin_index(void) {
  if (g_os.plugin_entry == sleep_os_perform_lpm) return 0;
  if (g_os.plugin_entry == sleep_os_swfi_only) return 1;
  return 2;
}
void sleep_os_get_counts(sleep_os_counts *out) {
  if (out) *out = g_os.counts;
}

void dcvs_test_set_sleep(int enable) {
  g_os.enabled = enable ? 1 : 0;
  if (!g_os.dcvs_test && npa_resource_available("/clk/cpu"))
    g_os.dcvs_test = npa_create_sync_client("/clk/cpu", "DCVS_TEST", NPA_CLIENT_REQUIRED);
  if (g_os.dcvs_test) npa_issue_required_request(g_os.dcvs_test, enable ? 403200 : 806400);
}

// Reads the enable item once the file system serves (start-up's end), then
// decides the holdoff.
void sleep_startup_done(void) {
  // An item is read at its own size: one byte.
  char v[1] = {};
  const int n = efs_get(kEnableItem, v, sizeof v);
  if (n >= 1 && (v[0] == '1' || v[0] == 1)) g_os.enabled = 1;
  sleep_log_printf(kLogDebug, 2, "Enable item (read: %d) (enabled: %d)", n, (int)g_os.enabled);
  sleep_holdoff_release();
}

void sleep_init(void) {
  const sleep_lpr_enter_fn enter = g_os.lpr_enter;
  const sleep_lpr_exit_fn exit = g_os.lpr_exit;
  g_os = SleepOsState{};
  g_os.lpr_enter = enter;
  g_os.lpr_exit = exit;
  g_stats = WakeupStats{};
  for (ULogHandle &h : g_logs) h = nullptr;
  sleep_registry_reset();
  sleep_solver_reset();
  sleep_target_reset();
  sleep_npa_reset();
  sleep_log_init();
  sleep_log_set_level(kLogDebug);
  sleep_idle_plugin_define();
  sleep_npa_define_cpu_nodes();
  sleep_registry_create();
  sleep_npa_define_lpr_node();
  sleep_solver_set(&sleep_lut_solver);
  g_os.config = sleep_target_init();
  if (!g_os.config) sleep_fatal("sleep_os", __LINE__);
  if (DAL_DeviceAttach(nullptr, kClockDeviceId, &g_os.clock) != 0) g_os.clock = nullptr;
  rcecb_register_name("initgroups", sleep_startup_done);
  g_os.latency = npa_find_resource("/core/cpu/latency");
  if (!g_os.latency) sleep_fatal("sleep_os", __LINE__);
  npa_resource_available_cb(
      "/clk/cpu", [](void *, uint32_t, void *, uint32_t) { g_os.cpu_clock = npa_find_resource("/clk/cpu"); }, nullptr);
  npa_client_handle os_latency =
      npa_create_sync_client("/sleep/idle/plugin", "SleepOsLatencyClient", NPA_CLIENT_CUSTOM3);
  if (!os_latency) sleep_fatal("sleep_os", __LINE__);
  npa_issue_required_request(os_latency, g_os.config->entry_overhead + g_os.config->exit_overhead);
  if (!g_os.plugin_entry) g_os.plugin_entry = sleep_os_wait_only;
  zelt_set_sleep_hook(sleep_os_idle_hook);
}

}  // extern "C"

void sleep_os_set_plugin(uint32_t index) {
  static constexpr sleep_plugin_fn kEntries[3] = {sleep_os_perform_lpm, sleep_os_swfi_only, sleep_os_wait_only};
  g_os.plugin_entry = kEntries[index < 3 ? index : 2];
}
