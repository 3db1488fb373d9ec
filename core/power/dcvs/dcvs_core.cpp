// CPU clock and voltage scaling for CPU 0: the MIPS table, the algorithms
// (Classic in full), the resource "/core/cpu" and its driver, and the
// timers that give the algorithms time.
//
// Locks: the update and driver of "/core/cpu" run under its resource lock;
// the Classic sample (timer thread) and the delayed enable take the same
// lock around every change of the algorithm's state and issue the
// re-aggregating request only after releasing it (the request takes the
// lock itself). Nothing here is freed: the records live for the run and
// are reset by the start-up entries.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "ULogCore.h"
#include "ULogFront.h"
#include "dcvs.h"
#include "dcvs_params.h"
#include "err.h"
#include "icbarb.h"
#include "npa.h"
#include "timer.h"
#include "timetick.h"
#include "zelt.h"
#include "zelt_tick.h"
#include "zelt_boot.h"

namespace {

constexpr dcvs_mips_entry kTable[] = {{403, 403200, 672}, {499, 499200, 1344}, {806, 806400, 1532}};
constexpr uint32_t kLevels = sizeof kTable / sizeof kTable[0];
constexpr uint32_t kTopMips = kTable[kLevels - 1].mips;
constexpr uint32_t kTicksPerSecond = 19200000;
constexpr uint32_t kDelayedEnableMs = 1000;
constexpr uint32_t kNoClock = 9999;

[[noreturn]] void dcvs_fatal(const char *module, uint32_t line) {
  static err_const_type rec;
  rec = err_const_type{(uint16_t)line, ERR_FATAL_FMT, module};
  err_fatal(&rec, 0, 0, 0);
}

// ---- configuration ----------------------------------------------------------------

const char kAlgorithmDefault[DCVS_TEXT_BYTES] = "Disab";
const char kAlgorithmClassic[DCVS_TEXT_BYTES] = "class";
const dcvs_param_desc kStartupDefaults[] = {{"Algorithm", DCVS_PARAM_TEXT, (uintptr_t)kAlgorithmDefault},
                                            {"LogSize", DCVS_PARAM_UINT, 0x4000},
                                            {"AVSEnable", DCVS_PARAM_UINT, 0},
                                            {nullptr, 0, 0}};
const dcvs_param_desc kStartupOverride[] = {{"Algorithm", DCVS_PARAM_TEXT, (uintptr_t)kAlgorithmClassic},
                                            {"LogSize", DCVS_PARAM_UINT, 0x4000},
                                            {nullptr, 0, 0}};
const dcvs_param_desc kClassicParams[] = {{"SamplePeriod", DCVS_PARAM_UINT, 50},
                                          {"SamplesToRaise", DCVS_PARAM_UINT, 1},
                                          {"SamplesToLower", DCVS_PARAM_UINT, 1},
                                          {nullptr, 0, 0}};

uint32_t dcvs_config_read_uint(const char *section, const dcvs_param_desc *params, const char *name) {
  for (const dcvs_param_desc *d = params; d->name; d++)
    if (std::strcmp(d->name, name) == 0) {
      uint32_t v = (uint32_t)d->value;
      dcvs_param_lookup(0, section, d, &v);
      return v;
    }
  return 0;
}

// A text parameter of a section under Core0, CoreAll, then Default: false
// when none of the three has it (out is then left as it was).
bool dcvs_config_read_text(const char *section, const char *name, char *out, size_t size) {
  for (const char *core : {"Core0", "CoreAll", "Default"}) {
    char group[DCVS_GROUP_MAX];
    if (dcvs_group(group, sizeof group, core, section) && dcvs_read_text(group, name, out, size)) return true;
  }
  return false;
}

// ---- state ---------------------------------------------------------------------------

struct Resource {
  bool ready = false;
  bool enabled = false;
  npa_client_handle change = nullptr;
  npa_client_handle startup = nullptr;
  npa_resource *resource = nullptr;
  npa_client_handle clock = nullptr;  // the node's "/clk/cpu" dependency
  uint32_t floor = 0;
  uint32_t isochronous = 0;
  bool impulse = false;
  // The reserved client's thread: its priority as 255 - the kernel's
  // priority (255 most urgent), taken at its first request; the flag is
  // set by each reserved request and cleared by "Disabled"'s decision.
  bool reserved = false;
  bool reserved_priority_recorded = false;
  uint32_t reserved_priority = 0;
};
Resource g_res;

constexpr uint32_t kPriorityInvert = 255;

// The clock-change notification: "/clk/cpu"'s change event, passed to the
// algorithms subscribed to event 1 (one subscriber per event).
constexpr uint32_t kClockChangeEvent = 1, kClockChangeEvents = 2;
struct ClockChange {
  npa_event_handle event = nullptr;
  void (*callback[kClockChangeEvents])(void *) = {};
  void *context[kClockChangeEvents] = {};
};
ClockChange g_clock_change;

// The subscribers run at the reserved client's priority at least (the
// thread that decides the CPU's level), so a low-priority thread that
// changed the clock does not hold the algorithm's reaction back. A thread
// already more urgent keeps its priority.
void dcvs_npa_clock_changed(void *, uint32_t event_type, void *, uint32_t) {
  if (event_type != NPA_EVENT_CHANGE) return;
  zelt_thread_t self = zelt_thread_get_id();
  const int had = zelt_thread_get_current_priority();
  const uint32_t reserved = kPriorityInvert - g_res.reserved_priority;
  const bool raise = self && had >= 0 && g_res.reserved_priority_recorded && reserved < (uint32_t)had;
  if (raise) zelt_thread_set_priority(self, reserved);
  const uint32_t i = kClockChangeEvent - 1;
  if (g_clock_change.callback[i]) g_clock_change.callback[i](g_clock_change.context[i]);
  if (raise) zelt_thread_set_priority(self, (uint32_t)had);
}

struct Algorithm;
struct Core {
  const Algorithm *algorithm = nullptr;
  uint32_t current_mips = kTopMips;
  ULogHandle log = nullptr;
  timer_type delayed{};
};
Core g_core;

struct Classic {
  uint32_t period_ms = 50, to_lower = 1, to_raise = 1;
  uint32_t lower_mask = 0, raise_mask = 0, lower_pattern = 0, raise_pattern = 0;
  uint32_t history = 0;
  uint32_t level = kLevels - 1;
  uint32_t lower[kLevels] = {}, upper[kLevels] = {};
  uint32_t mips = kTopMips;  // the level's MIPS
  uint32_t sample_mips = kTopMips;
  uint64_t idle_start = 0, sys_start = 0;
  uint64_t acc_time = 0, acc_busy_mips = 0;
  uint64_t avg = 0;  // the last average survives a window without time
  bool sampling = false;
  timer_type timer{};  // deferrable: an idle core is not woken to measure that it is idle
};
Classic g_classic;

uint32_t fixed_mips = DCVS_FIXED_MIPS_DEFAULT;

uint64_t idle_time() { return zelt_tick_state_get()->idle_time_total; }
uint64_t system_time() { return timetick_get(); }

uint32_t clock_mips() {
  npa_query_result r{};
  if (npa_query_by_name("/clk/cpu", NPA_QUERY_CURRENT_STATE, &r) != NPA_QUERY_SUCCESS) return kNoClock;
  return r.data.state / 1000;
}

void build_thresholds(Classic &c) {
  uint32_t mips[kLevels];
  for (uint32_t i = 0; i < kLevels; i++) mips[i] = kTable[i].mips;
  dcvs_classic_build_thresholds(mips, kLevels, c.lower, c.upper);
}

void build_masks(Classic &c) {
  c.lower_mask = c.lower_pattern = c.raise_mask = c.raise_pattern = 0;
  for (uint32_t i = 0; i < c.to_lower; i++) {
    c.lower_mask = c.lower_mask * 4 + 3;
    c.lower_pattern = c.lower_pattern * 4 + 2;
  }
  for (uint32_t i = 0; i < c.to_raise; i++) {
    c.raise_mask = c.raise_mask * 4 + 3;
    c.raise_pattern = c.raise_pattern * 4 + 1;
  }
}

void arm_sample(uint32_t ms) {
  g_classic.idle_start = idle_time();
  g_classic.sys_start = system_time();
  g_classic.sampling = true;
  timer_set_64(&g_classic.timer, ms, 0, TIME_UNIT_MSEC);
}

void stop_sample() { timer_clr(&g_classic.timer, TIME_UNIT_MSEC); }

void reaggregate() {
  if (g_res.change) npa_issue_internal_request(g_res.change);
}

// The busy time since the measurement began, at the MIPS it ran at, goes
// into the sample's accumulators; deltas of time and of idle time in ticks.
void classic_accumulate(uint64_t dt, uint64_t ds) {
  Classic &c = g_classic;
  if (dt > ds) c.acc_busy_mips += (uint64_t)c.sample_mips * (dt - ds);
  c.acc_time += dt;
}

// End of a sample (resource lock held): the average MIPS the busy time
// needed, one level down after SamplesToLower low samples, up after
// SamplesToRaise high ones; true when the level changed.
bool classic_end_sample_locked() {
  Classic &c = g_classic;
  bool changed = false;
  {
    const uint32_t now_mips = clock_mips();
    const uint64_t sys = system_time(), idle = idle_time();
    const uint64_t dt = sys - c.sys_start;
    const uint64_t ds = std::min(idle - c.idle_start, dt);
    if (now_mips != kNoClock) {
      classic_accumulate(dt, ds);
      c.sample_mips = now_mips;
    }
    if (c.acc_time) {
      c.avg = c.acc_busy_mips * 10 / c.acc_time;
      c.acc_time = c.acc_busy_mips = 0;
    }
    c.history = c.history * 4;
    if (c.avg <= c.lower[c.level]) c.history |= 2;
    else if (c.avg > c.upper[c.level]) c.history |= 1;
    if (c.level > 0 && (c.history & c.lower_mask) == c.lower_pattern) c.level--;
    else if (c.level + 1 < kLevels && (c.history & c.raise_mask) == c.raise_pattern) c.level++;
    const uint32_t new_mips = kTable[c.level].mips;
    ULogFront_RealTimePrintf(g_core.log, 7,
                             "CLASSIC_ALGO (AvgMipsWPrec: %d) (SysTime: %llu) (SleepTime: %llu) (DeltaTime: %d) "
                             "(DeltaSleep: %d) (CurMips: %d) (NewMips: %d)",
                             (int)c.avg, (unsigned long long)sys, (unsigned long long)idle, (int)dt, (int)ds,
                             (int)c.mips, (int)new_mips);
    if (new_mips != c.mips) {
      c.mips = new_mips;
      c.history = 0;
      changed = true;
    }
    arm_sample(c.period_ms);
  }
  return changed;
}

void classic_sample_expired(timer_cb_data_type) {
  bool changed = false;
  if (g_res.resource) npa_resource_lock(g_res.resource);
  if (g_classic.sampling) changed = classic_end_sample_locked();
  if (g_res.resource) npa_resource_unlock(g_res.resource);
  if (changed) reaggregate();
}

// The CPU clock changed (on the graph's event thread): a sample that still
// has more than a sixteenth of its period to run keeps going, the time so
// far counted at the old MIPS and the rest measured at the new; one nearly
// over ends at once.
void classic_clock_changed(void *) {
  Classic &c = g_classic;
  bool changed = false;
  if (g_res.resource) npa_resource_lock(g_res.resource);
  const uint32_t now_mips = clock_mips();
  if (c.sampling && now_mips != kNoClock && now_mips != c.sample_mips) {
    stop_sample();
    const uint64_t sys = system_time(), idle = idle_time();
    const uint64_t dt = sys - c.sys_start, ds = std::min(idle - c.idle_start, dt);
    const uint32_t elapsed_ms = (uint32_t)std::min<uint64_t>((c.acc_time + dt) * 1000 / kTicksPerSecond, ~0u);
    if (dcvs_classic_sample_continues(c.period_ms, elapsed_ms)) {
      classic_accumulate(dt, ds);
      c.sample_mips = now_mips;
      arm_sample(c.period_ms - elapsed_ms);
    } else {
      changed = classic_end_sample_locked();
    }
  }
  if (g_res.resource) npa_resource_unlock(g_res.resource);
  if (changed) reaggregate();
}

// ---- the CPU monitor "CPUMon0" --------------------------------------------------------

const dcvs_param_desc kMonitorParams[] = {{"SamplePeriod", DCVS_PARAM_UINT, 50},
                                          {"AutoEnable", DCVS_PARAM_UINT, 1},
                                          {"LogSize", DCVS_PARAM_UINT, 0x4000},
                                          {nullptr, 0, 0}};

struct Monitor {
  bool enabled = false;
  uint32_t period_ms = 50;
  ULogHandle log = nullptr;
  uint64_t sys_start = 0, idle_start = 0;
  timer_type timer{};
};
Monitor g_mon;

// One sample of the processor's load: the idle share since the last one
// and the MIPS the clock gave with and without it.
void monitor_sample(timer_cb_data_type) {
  Monitor &m = g_mon;
  if (!m.enabled) return;
  npa_resource *clk = npa_find_resource("/clk/cpu");
  if (clk) npa_resource_lock(clk);
  timer_clr(&m.timer, TIME_UNIT_MSEC);
  const uint64_t sys = system_time(), idle = idle_time();
  const int32_t sys_delta = (int32_t)(uint32_t)(sys - m.sys_start);
  const uint64_t idle_delta = idle - m.idle_start;
  int32_t idle_pct = 0;
  if (sys_delta > 0) idle_pct = (int32_t)std::min<uint64_t>(idle_delta * 100 / (uint32_t)sys_delta, 100);
  else if (sys_delta < 0) idle_pct = -1;
  const int32_t override_pct = 100;
  npa_query_result q{};
  const uint32_t state =
      npa_query_by_name("/clk/cpu", NPA_QUERY_CURRENT_STATE, &q) == NPA_QUERY_SUCCESS ? q.data.state : 65535;
  const int32_t mips = (int32_t)(state / 1000);
  const int32_t without = mips * (100 - idle_pct) / 100;
  const int32_t with = override_pct <= idle_pct ? mips * (100 - override_pct) / 100 : without;
  ULogFront_RealTimePrintf(m.log, 7,
                           "CPU_MONITOR (sysStartTick: %llu) (sysStopTick: %llu) (sysIdlePct: %d) (idleOverride: %d) "
                           "(clock state: %d) (mipsWithIdleOverride: %d) (mipsWithoutIdleOverride: %d)",
                           (unsigned long long)m.sys_start, (unsigned long long)sys, (int)idle_pct, (int)override_pct,
                           (int)state, (int)with, (int)without);
  m.sys_start = sys;
  m.idle_start = idle;
  timer_set_64(&m.timer, m.period_ms, 0, TIME_UNIT_MSEC);
  if (clk) npa_resource_unlock(clk);
}

void monitor_init() {
  dcvs_params_sync("Default", "Monitor", kMonitorParams);
  g_mon = Monitor{};
  const uint32_t size = dcvs_config_read_uint("Monitor", kMonitorParams, "LogSize");
  g_mon.enabled = size != 0;
  if (g_mon.enabled) {
    const int r = ULogFront_RealTimeInit(&g_mon.log, "CPUMon0", size, ULOG_MEM_HEAP, ULOG_LOCK_OS);
    if (r != 0 && r != 7) g_mon.enabled = false;
    if (g_mon.log) ULogCore_HeaderSet(g_mon.log, "Content-Type: text/tagged-log-1.0; title=CPU Monitor");
  }
  g_mon.period_ms = dcvs_config_read_uint("Monitor", kMonitorParams, "SamplePeriod");
  if (g_mon.period_ms == 0) g_mon.period_ms = 50;
  // Deferrable: the monitor records the load of a core that is awake and
  // never wakes an idle one to log that it is idle.
  timer_def_osal(&g_mon.timer, &timer_default_group, TIMER_NOTIFY_FUNC1, (void *)monitor_sample, 0);
  if (!g_mon.enabled) return;
  g_mon.sys_start = system_time();
  g_mon.idle_start = idle_time();
  timer_set_64(&g_mon.timer, g_mon.period_ms, 0, TIME_UNIT_MSEC);
}

// ---- algorithms ---------------------------------------------------------------------

struct Algorithm {
  const char *name;
  uint32_t (*init)();
  void (*configure)();
  uint32_t (*decide)();
  uint32_t (*enable)();
  uint32_t (*disable)();
};

uint32_t dcvs_core_max_mips() { return kTopMips; }
void nothing() {}

uint32_t disabled_decide() {
  g_res.reserved = false;
  return kTopMips;
}

uint32_t fixed_init() {
  fixed_mips = dcvs_config_read_uint("Fixed", dcvs_fixed_params, "MIPS");
  return fixed_mips;
}
uint32_t fixed_mips_now() { return fixed_mips; }

uint32_t dcvs_requests_current() { return g_res.floor; }

uint32_t dcvs_classic_init() {
  timer_def_osal(&g_classic.timer, nullptr, TIMER_NOTIFY_FUNC1, (void *)classic_sample_expired, 0);
  dcvs_npa_register_clock_change(kClockChangeEvent, classic_clock_changed, nullptr);
  return kTopMips;
}
void classic_configure() {
  Classic &c = g_classic;
  c.period_ms = dcvs_config_read_uint("Classic", kClassicParams, "SamplePeriod");
  c.to_lower = std::min<uint32_t>(dcvs_config_read_uint("Classic", kClassicParams, "SamplesToLower"), 8);
  c.to_raise = std::min<uint32_t>(dcvs_config_read_uint("Classic", kClassicParams, "SamplesToRaise"), 8);
  if (c.period_ms == 0) c.period_ms = 50;
  build_thresholds(c);
  build_masks(c);
  c.level = kLevels - 1;
  c.mips = c.sample_mips = kTopMips;
}
uint32_t classic_decide() {
  uint32_t mips = g_classic.mips;
  if (g_res.impulse) {
    g_res.impulse = false;
    g_classic.level = kLevels - 1;
    mips = g_classic.mips = kTopMips;
  }
  if (g_res.isochronous) mips = kTopMips;
  const uint32_t result = std::max(mips, g_res.floor);
  ULogFront_RealTimePrintf(g_core.log, 4,
                           "CLASSIC(mips: %d) (activeFloor: %d) (activeImpulse: %d) (activeIsochronous: %d) ",
                           (int)result, (int)g_res.floor, (int)g_res.impulse, (int)g_res.isochronous);
  return result;
}
uint32_t classic_enable() {
  g_classic.history = 0;
  g_classic.level = kLevels - 1;
  g_classic.mips = kTopMips;
  g_classic.acc_time = g_classic.acc_busy_mips = 0;
  arm_sample(g_classic.period_ms);
  return kTopMips;
}
uint32_t classic_disable() {
  stop_sample();
  g_classic.sampling = false;
  return kTopMips;
}

const Algorithm kAlgorithms[] = {
    {"Disabled", dcvs_core_max_mips, nothing, disabled_decide, dcvs_core_max_mips, dcvs_core_max_mips},
    {"Classic", dcvs_classic_init, classic_configure, classic_decide, classic_enable, classic_disable},
    {"Fixed", fixed_init, nothing, fixed_mips_now, fixed_mips_now, fixed_mips_now},
    {"Requests", dcvs_core_max_mips, nothing, dcvs_requests_current, dcvs_core_max_mips, dcvs_core_max_mips},
};

// The algorithm whose name matches the first five characters, ignoring case.
const Algorithm *select_algorithm(const char *text) {
  for (const Algorithm &a : kAlgorithms) {
    bool same = true;
    for (int i = 0; i < 5 && same; i++)
      same = std::tolower((unsigned char)a.name[i]) == std::tolower((unsigned char)text[i]);
    if (same) return &a;
  }
  return &kAlgorithms[0];
}

bool is_disabled_algorithm() { return g_core.algorithm == &kAlgorithms[0]; }

void dcvs_core_delayed_enable(timer_cb_data_type) {
  // The start-up floor ends (its request completed; the client stays).
  if (g_res.startup) npa_complete_request(g_res.startup);
  if (g_res.resource) npa_resource_lock(g_res.resource);
  g_core.current_mips = g_core.algorithm->enable();
  if (g_res.resource) npa_resource_unlock(g_res.resource);
  if (!is_disabled_algorithm()) reaggregate();
}

void dcvs_config_write_defaults() {
  dcvs_params_sync("CoreAll", "Classic", kClassicParams);
  dcvs_params_sync("CoreAll", "Startup", kStartupOverride);
  dcvs_params_sync("Default", "Startup", kStartupDefaults);
  dcvs_params_sync("Default", "Classic", kClassicParams);
  dcvs_params_sync("Default", "Fixed", dcvs_fixed_params);
}

void dcvs_core_init() {
  dcvs_config_write_defaults();
  const uint32_t log_size = dcvs_config_read_uint("Startup", kStartupDefaults, "LogSize");
  const int r = ULogFront_RealTimeInit(&g_core.log, "CPUDyn0", log_size, ULOG_MEM_HEAP, ULOG_LOCK_OS);
  if (r != 0 && r != 7) dcvs_fatal("dcvs_core", __LINE__);
  if (g_core.log) ULogCore_HeaderSet(g_core.log, "Content-Type: text/tagged-log-1.0; title=CPU Dynamics running history");
  char name[DCVS_TEXT_BYTES] = {};
  // The built-in default when no configuration names the algorithm.
  if (!dcvs_config_read_text("Startup", "Algorithm", name, DCVS_TEXT_BYTES))
    std::memcpy(name, kAlgorithmDefault, DCVS_TEXT_BYTES);
  g_core.algorithm = select_algorithm(name);
  g_core.current_mips = g_core.algorithm->init();
  g_core.algorithm->configure();
  monitor_init();
  // Deferrable like the samples: the floor ends at the first wake-up from
  // its time on, and an image idle since start-up is not woken for it.
  timer_def_osal(&g_core.delayed, nullptr, TIMER_NOTIFY_FUNC1, (void *)dcvs_core_delayed_enable, 0);
  timer_set_64(&g_core.delayed, kDelayedEnableMs, 0, TIME_UNIT_MSEC);
}

uint32_t dcvs_core_mips_update() {
  if (!g_res.enabled || !g_core.algorithm) return kTopMips;
  return g_core.current_mips = g_core.algorithm->decide();
}

// ---- "/core/cpu" ---------------------------------------------------------------------

npa_resource_state dcvs_npa_update(npa_resource *r, npa_client *c) {
  const npa_resource_state want = NPA_PENDING_REQUEST(c).state, had = NPA_ACTIVE_REQUEST(c).state;
  switch (c->type) {
    case NPA_CLIENT_RESERVED2:
      if (!g_res.reserved_priority_recorded) {
        const int p = zelt_thread_get_current_priority();
        if (p >= 0 && (uint32_t)p <= kPriorityInvert) {
          g_res.reserved_priority = kPriorityInvert - (uint32_t)p;
          g_res.reserved_priority_recorded = true;
        }
      }
      g_res.reserved = true;
      break;
    case NPA_CLIENT_REQUIRED:
      g_res.floor = g_res.floor + std::min<uint32_t>(want, kTopMips) - std::min<uint32_t>(had, kTopMips);
      break;
    case NPA_CLIENT_ISOCHRONOUS:
      if (want) g_res.isochronous++;
      else if (g_res.isochronous) g_res.isochronous--;
      break;
    case NPA_CLIENT_IMPULSE: g_res.impulse = true; break;
    default: break;
  }
  (void)r;
  return dcvs_core_mips_update();
}

const npa_resource_plugin kPlugin = {dcvs_npa_update,
                                     NPA_CLIENT_RESERVED2 | NPA_CLIENT_REQUIRED | NPA_CLIENT_ISOCHRONOUS |
                                         NPA_CLIENT_IMPULSE | NPA_CLIENT_VECTOR,
                                     nullptr, nullptr, nullptr, nullptr};

npa_node_dependency g_deps[2] = {{"/clk/cpu", NPA_CLIENT_REQUIRED, nullptr},
                                  {"/core/cpu/bus", NPA_CLIENT_REQUIRED, nullptr}};

// The level's CPU frequency, then its bus bandwidth.
npa_resource_state dcvs_npa_driver(npa_resource *, npa_client *c, npa_resource_state mips) {
  if (c && c->type == NPA_CLIENT_RESERVED1) mips = kTopMips;
  const dcvs_mips_entry &e = kTable[dcvs_core_level_for_mips(mips)];
  if (g_deps[0].handle) npa_issue_required_request(g_deps[0].handle, e.khz);
  if (g_deps[1].handle) npa_issue_required_request(g_deps[1].handle, e.mbps);
  return mips;
}

// ---- "/core/cpu/bus" -------------------------------------------------------------

constexpr npa_resource_state kBusMaxMbps = 3996;
npa_client_handle g_bus_client = nullptr;

// The CPU's bandwidth (MB/s) on the bus arbiter, for the pair {0, 0}: the
// processor to memory.
npa_resource_state dcvs_bus_driver(npa_resource *, npa_client *c, npa_resource_state mbps) {
  if (c && c->type == NPA_CLIENT_RESERVED1) {
    static const ICBArb_MasterSlaveType kPair[1] = {{0, 0}};
    g_bus_client = icb_arb_create_client("/node/core/cpu/bus", kPair, 1);
    if (!g_bus_client) dcvs_fatal("dcvs_target", __LINE__);
  }
  if (g_bus_client) {
    ICBArb_RequestType r{};
    r.type = 1;
    const uint64_t bytes = (uint64_t)mbps * 1000000u;
    r.w[0] = (uint32_t)bytes;
    r.w[1] = (uint32_t)(bytes >> 32);
    icb_arb_issue_request(g_bus_client, &r, 1);
  }
  return mbps;
}

npa_node_dependency g_bus_deps[1] = {{"/icb/arbiter", NPA_NO_CLIENT, nullptr}};
const npa_resource_definition kBusRes = {"/core/cpu/bus", "MB/s", kBusMaxMbps, &npa_plugin_identity, 0,
                                        nullptr, nullptr, nullptr, nullptr};
npa_resource_definition g_bus_res[1] = {kBusRes};
npa_node_definition g_bus_node = {"node/core/cpu/bus", dcvs_bus_driver, 0, nullptr, 1, g_bus_deps, 1, g_bus_res};

const npa_resource_definition kResDef = {"/core/cpu", "MIPS", kTopMips, &kPlugin, 0, nullptr, nullptr, nullptr, nullptr};
npa_resource_definition g_res_def[1] = {kResDef};
npa_node_definition g_node = {"/node/core/cpu", dcvs_npa_driver, 0, nullptr, 2, g_deps, 1, g_res_def};

// The resources, their clients and event, the algorithm's state and timers
// and what the graph wrote into the node definitions belong to one boot: a
// later boot kept the last one's clock-change event and never made its own,
// so the algorithm heard no clock change.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  g_res = Resource{};
  g_clock_change = ClockChange{};
  g_core = Core{};
  g_classic = Classic{};
  g_mon = Monitor{};
  fixed_mips = DCVS_FIXED_MIPS_DEFAULT;
  g_bus_client = nullptr;
  for (npa_node_dependency &d : g_deps) d.handle = nullptr;
  for (npa_node_dependency &d : g_bus_deps) d.handle = nullptr;
  g_bus_res[0] = kBusRes;
  g_res_def[0] = kResDef;
});

void dcvs_start(void *, uint32_t, void *, uint32_t) {
  dcvs_core_init();
  g_res.enabled = true;
}

void node_created(void *, uint32_t, void *, uint32_t) {
  g_res.change = npa_create_sync_client("/core/cpu", "CPU_Dynamics_Mips_Changed", NPA_CLIENT_RESERVED2);
  g_res.startup = npa_create_sync_client("/core/cpu", "DCVS_Startup_Client", NPA_CLIENT_REQUIRED);
  g_res.resource = npa_find_resource("/core/cpu");
  if (!g_res.change || !g_res.startup || !g_res.resource) dcvs_fatal("dcvs_npa", __LINE__);
  g_res.ready = true;
  if (!g_clock_change.event)
    g_clock_change.event = npa_create_event("/clk/cpu", "Clock_Change_Event", NPA_TRIGGER_CHANGE_EVENT,
                                            dcvs_npa_clock_changed, nullptr);
  if (!g_clock_change.event) dcvs_fatal("dcvs_npa", __LINE__);
  npa_issue_required_request(g_res.startup, kTopMips);
  npa_resource_available_cb("/init/dcvs/startup", dcvs_start, nullptr);
}

// "/core/cpu" with its dependencies and initial request 0; the node's
// creation makes the clients and waits for the start-up marker.
void dcvs_npa_define_cpu_node() {
  const npa_resource_state initial[1] = {0};
  npa_define_node(&g_node, initial, node_created, nullptr);
}

}  // namespace

extern "C" {

uint32_t dcvs_mips_table(const dcvs_mips_entry **out) {
  if (out) *out = kTable;
  return kLevels;
}

void dcvs_npa_register_clock_change(uint32_t event, void (*callback)(void *), void *context) {
  if (event == 0 || event > kClockChangeEvents) return;
  g_clock_change.callback[event - 1] = callback;
  g_clock_change.context[event - 1] = context;
}

int dcvs_classic_sample_continues(uint32_t period_ms, uint32_t elapsed_ms) {
  return period_ms >= elapsed_ms && period_ms - elapsed_ms > period_ms / 16 ? 1 : 0;
}

uint32_t dcvs_core_level_for_mips(uint32_t mips) {
  for (uint32_t i = 0; i < kLevels; i++)
    if (kTable[i].mips >= mips) return i;
  return kLevels - 1;
}

void dcvs_classic_build_thresholds(const uint32_t *mips, uint32_t levels, uint32_t *lower, uint32_t *upper) {
  for (uint32_t i = levels; i-- > 0;) {
    const uint32_t m = mips[i];
    upper[i] = m * 9;
    if (i == 0) {
      lower[i] = 0;
    } else {
      const uint32_t step = m ? 100 * (m - mips[i - 1]) / m : 0;
      lower[i] = (100 - (step + 10)) * (m * 10) / 100;
    }
  }
}

const char *dcvs_algorithm_for(const char *text) {
  char name[DCVS_TEXT_BYTES] = {};
  if (text) std::strncpy(name, text, DCVS_TEXT_BYTES - 1);
  return select_algorithm(name)->name;
}

void dcvs_get_state(dcvs_state *out) {
  if (!out) return;
  out->enabled = g_res.enabled;
  out->algorithm = g_core.algorithm ? g_core.algorithm->name : "";
  out->current_mips = g_core.current_mips;
  out->active_floor = g_res.floor;
  out->isochronous = g_res.isochronous;
  out->reserved = g_res.reserved;
  out->reserved_priority = g_res.reserved_priority_recorded ? (int)(kPriorityInvert - g_res.reserved_priority) : -1;
}

void dcvs_target_init(void) {
  g_res = Resource{};
  g_core = Core{};
  g_classic = Classic{};
  g_clock_change = ClockChange{};
  g_deps[0].handle = g_deps[1].handle = nullptr;
  g_res_def[0].handle = nullptr;
  g_bus_client = nullptr;
  g_bus_deps[0].handle = nullptr;
  g_bus_res[0].handle = nullptr;
  const npa_resource_state initial[1] = {0};
  npa_define_node(&g_bus_node, initial, nullptr, nullptr);
  dcvs_npa_define_cpu_node();
}

void dcvs_startup_init(void) {
  dcvs_init();
  npa_define_marker("/init/dcvs/startup");
}

}  // extern "C"
