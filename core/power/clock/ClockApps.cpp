// What this processor adds to the clock driver: the CPU clock with its
// performance levels published as "/clk/cpu" (and "/clk/cpu.test"), the
// crystal oscillator's resource "/xo/cxo" and its client, the clock
// resources the power processor owns ("/clk/vorx", "/clk/qpic",
// "/clk/bimc", "/clk/pcnoc", "/clk/dcvs.ena"), the rail clients of the
// driver's vote tables, and the apps start-up.
//
// The CPU's voltage goes through its own suppressible client "CPU" on the
// board's rail, never through the driver's vote tables. "/clk/cpu" exists
// once the rail does; its first call switches the CPU from the boot level
// to the initial level.
#include <cstring>

#include "ClockDriver.h"
#include "ULogFront.h"
#include "zelt_boot.h"
#include "kvp.h"
#include "npa.h"
#include "sleep.h"
#include "rcevt.h"
#include "rpm_wire.h"
#include "rpmclient.h"

struct ClockAppsContext {
  ClockNode *cpu;
  const ClockFreqPlanEntry *current;
  ClockCPUPerfConfig perf;
  const ClockFreqPlanEntry *saved;
  uint32_t flags;
  npa_client_handle impulse;
  const ClockImageBSP *bsp;
  npa_client_handle cpu_rail;   // "CPU" on the rail
  npa_client_handle xo;         // "/clock" on "/xo/cxo"
  npa_client_handle lpr;        // "/clock" on "/sleep/lpr"
  npa_client_handle dcvs;       // "/clock" on "/clk/dcvs.ena"
  kvp_t *xo_on, *xo_off;
};

namespace {

constexpr uint32_t kCpuTest = 1u << 3, kCpuPinned = 1u << 4;
constexpr uint32_t kQueryLevelFreq = 4096, kQueryLevels = 4128, kQueryMaxAtVoltage = 4129, kQueryLowest = 4161,
                   kQueryVoltage = 4162, kQueryWord = 4163;
constexpr uint32_t kClk0 = RPM_FOURCC('c', 'l', 'k', '0'), kEnab = RPM_FOURCC('E', 'n', 'a', 'b');
constexpr uint32_t kSetActive = 0, kSetSleep = 1;

ClockAppsContext g_apps;

const ClockFreqPlanEntry *level_entry(const ClockAppsContext &a, uint32_t level) {
  if (!a.bsp || !a.perf.levels) return nullptr;
  return &a.bsp->cpu_plan[a.perf.levels[level]];
}
uint32_t khz(const ClockFreqPlanEntry *e) { return e ? e->freq / 1000 : 0; }
uint32_t current_khz() { return khz(g_apps.current); }

void cpu_level_request(ClockAppsContext &a, uint32_t level) {
  if (!a.cpu_rail) Clock_Fatal("ClockAppsDCVS", 1000, level);
  npa_issue_required_request(a.cpu_rail, level);
}

int32_t set_cpu_config(ClockDriverContext &c, ClockAppsContext &a, const ClockFreqPlanEntry *e) {
  if (!e) return CLOCK_ERROR_NO_CONFIG;
  ClockLock lock(c);
  if (e == a.current) return CLOCK_SUCCESS;
  ClockDomainNode *d = a.cpu->domain;
  ClockSourceNode *next = Clock_MappedSource(c, e->mux.source), *prev = d->source;
  if (!next) return CLOCK_ERROR_HW;
  if (next != prev && Clock_EnableSourceInternal(c, next, true) != CLOCK_SUCCESS) return CLOCK_ERROR_HW;
  if (e->level > d->vote.level) cpu_level_request(a, e->level);
  if (e->source_config && Clock_ConfigSource(c, next, e->source_config) != CLOCK_SUCCESS) return CLOCK_ERROR_HW;
  if (HAL_clk_ConfigClockMux(d->hw, &e->mux) != 0) return CLOCK_ERROR_HW;
  if (e->level < d->vote.level) cpu_level_request(a, e->level);
  if (next != prev && prev && Clock_DisableSourceInternal(c, prev, true, false) != CLOCK_SUCCESS)
    return CLOCK_ERROR_HW;
  d->source = next;
  d->active = e;
  d->vote.level = (uint8_t)e->level;
  a.current = e;
  return CLOCK_SUCCESS;
}

// The first performance level whose frequency is at least the target, or
// the highest; under a ceiling (cap_hz), never a level above it: the
// highest level not above the ceiling (the lowest level when none is).
int32_t Clock_SetCPUFrequency(ClockDriverContext &c, ClockAppsContext &a, uint32_t hz, uint32_t cap_hz = UINT32_MAX) {
  const ClockFreqPlanEntry *e = nullptr;
  for (uint32_t l = a.perf.min_level; l <= a.perf.max_level; l++) {
    e = level_entry(a, l);
    if (e->freq >= hz) break;
  }
  if (e && e->freq > cap_hz) {
    const ClockFreqPlanEntry *below = level_entry(a, a.perf.min_level);
    for (uint32_t l = a.perf.min_level; l <= a.perf.max_level; l++) {
      const ClockFreqPlanEntry *k = level_entry(a, l);
      if (k->freq > cap_hz) break;
      below = k;
    }
    e = below;
  }
  return set_cpu_config(c, a, e);
}

int32_t Clock_InitCPU(ClockDriverContext &c, ClockAppsContext &a) {
  if (Clock_FindClock(c, "dunmore_clk_internal", &a.cpu) != CLOCK_SUCCESS || !a.cpu->domain) return CLOCK_ERROR_HW;
  ClockDomainNode *d = a.cpu->domain;
  const ClockFreqPlanEntry *boot = level_entry(a, a.bsp->boot_level);
  if (!boot) return CLOCK_ERROR_HW;
  {
    ClockLock lock(c);
    if (!HAL_clk_EnableSourceVote(boot->mux.source)) return CLOCK_ERROR_HW;
    if (HAL_clk_ConfigClockMux(d->hw, &boot->mux) != 0) return CLOCK_ERROR_HW;
    cpu_level_request(a, boot->level);
    HAL_clk_DisableSource(HAL_CLK_SOURCE_APCSPLL0, 0, nullptr);
    d->source = Clock_MappedSource(c, boot->mux.source);
    d->active = boot;
    d->vote.level = (uint8_t)boot->level;
    a.current = boot;
  }
  // The CPU's clock stops whenever the core waits or collapses, so it uses
  // its sources as a suppressible user, from this first enable on (every
  // later switch moves a suppressible reference): the boot source it leaves
  // and the crystal under the CPU PLL are not held on through sleep.
  a.cpu->flags |= kNodeSuppressible;
  if (Clock_EnableClockNode(c, a.cpu) != CLOCK_SUCCESS) return CLOCK_ERROR_HW;
  return set_cpu_config(c, a, level_entry(a, a.bsp->initial_level)) == CLOCK_SUCCESS ? CLOCK_SUCCESS
                                                                                       : CLOCK_ERROR_HW;
}

// ---- "/clk/cpu" -----------------------------------------------------------------

npa_resource_state Clock_NPACPUTestDriver(npa_resource *r, npa_client *client, npa_resource_state req);

npa_resource_state Clock_NPACPUDriver(npa_resource *r, npa_client *client, npa_resource_state req) {
  ClockDriverContext &c = Clock_Context();
  ClockAppsContext &a = g_apps;
  if (r->index == 1) return Clock_NPACPUTestDriver(r, client, req);
  if (client->type == NPA_CLIENT_RESERVED1) {
    a.cpu_rail = npa_create_sync_client(a.bsp->rail, "CPU", NPA_CLIENT_SUPPRESSIBLE);
    if (!a.cpu_rail) Clock_Fatal("ClockAppsDCVS", 1033);
    if (Clock_InitCPU(c, a) != CLOCK_SUCCESS) Clock_Fatal("ClockAppsDCVS", 1047);
    return current_khz();
  }
  if (a.flags & kCpuTest) return current_khz();
  uint32_t hz = req == NPA_MAX_STATE ? NPA_MAX_STATE : req * 1000u;
  if (a.flags & ~kCpuTest) hz = level_entry(a, a.perf.max_level)->freq;
  // A limit-max client's ceiling (a thermal limit) holds on a pinned board
  // too, and rounding a request up must not step over it.
  const uint32_t cap = r->active_max < r->definition->max ? r->active_max * 1000u : UINT32_MAX;
  if (Clock_SetCPUFrequency(c, a, hz, cap) != CLOCK_SUCCESS) Clock_Fatal("ClockAppsDCVS", 1090, hz);
  return current_khz();
}

npa_resource_definition g_cpu_resources[2];

npa_resource_state Clock_NPACPUTestDriver(npa_resource *r, npa_client *client, npa_resource_state req) {
  ClockAppsContext &a = g_apps;
  if (client->type == NPA_CLIENT_RESERVED1) return r->active_state;
  if (req != 0) {
    a.flags |= kCpuTest;
    const uint32_t hz = req == NPA_MAX_STATE ? NPA_MAX_STATE : req * 1000u;
    if (Clock_SetCPUFrequency(Clock_Context(), a, hz) != CLOCK_SUCCESS) Clock_Fatal("ClockAppsDCVS", 1166, hz);
    if (g_cpu_resources[0].handle) npa_assign_resource_state(g_cpu_resources[0].handle, current_khz());
  } else {
    a.flags &= ~kCpuTest;
    if (a.impulse) npa_issue_impulse_request(a.impulse);
  }
  return req;
}

// The highest level whose voltage is at most v: its plan entry, or null.
const ClockFreqPlanEntry *Clock_FindCPUMaxConfigAtVoltage(const ClockAppsContext &a, uint32_t v) {
  const ClockFreqPlanEntry *found = nullptr;
  for (uint32_t l = a.perf.min_level; l <= a.perf.max_level; l++) {
    const ClockFreqPlanEntry *e = level_entry(a, l);
    if (e->level > v) break;
    found = e;
  }
  return found;
}

uint32_t Clock_NPACPUQuery(npa_resource *, uint32_t id, npa_query_result *out) {
  const ClockAppsContext &a = g_apps;
  if (!out || !a.bsp) return 1;
  const uint32_t levels = a.perf.max_level - a.perf.min_level + 1;
  uint32_t v;
  if (id >= kQueryLevelFreq && id < kQueryLevelFreq + 32) {
    if (id - kQueryLevelFreq >= levels) return 1;
    v = khz(level_entry(a, a.perf.min_level + id - kQueryLevelFreq));
  } else if (id == kQueryLevels) {
    v = levels;
  } else if (id >= kQueryMaxAtVoltage && id < kQueryMaxAtVoltage + 10) {
    const ClockFreqPlanEntry *e = Clock_FindCPUMaxConfigAtVoltage(a, id - kQueryMaxAtVoltage);
    if (!e) return 1;
    v = khz(e);
  } else if (id == kQueryLowest) {
    v = khz(level_entry(a, a.perf.min_level));
  } else if (id == kQueryVoltage) {
    v = a.current ? a.current->level : 0;
  } else if (id == kQueryWord) {
    v = (a.bsp->word >> 8) & 0xFF;
  } else {
    return 1;
  }
  out->type = NPA_QUERY_TYPE_VALUE;
  out->data.value = v;
  return 0;
}

npa_node_dependency g_cpu_deps[1];
npa_node_definition g_cpu_node;

void Clock_CreateCPUImpulseClient(void *, uint32_t, void *, uint32_t) {
  g_apps.impulse = npa_create_sync_client("/clk/cpu", "/clk/cpu/impulse", NPA_CLIENT_IMPULSE);
  if (!g_apps.impulse) Clock_Fatal("ClockAppsDCVS", 1297);
}

// ---- the power processor's clocks ----------------------------------------------

npa_remote_resource_definition g_remote[] = {
    {"/clk/vorx", "clk0\x01\x00\x00\x00", NPA_RPM_PROTOCOL, &npa_max_plugin,
     npa_remote_resource_local_aggregation_driver_fcn, "STATE", NPA_MAX_STATE, 0, nullptr, nullptr},
    {"/clk/qpic", "qpic\x00\x00\x00\x00", NPA_RPM_PROTOCOL, &npa_max_plugin,
     npa_remote_resource_local_aggregation_driver_fcn, "KHz", NPA_MAX_STATE, 0, nullptr, nullptr},
    {"/clk/bimc", "clk2\x00\x00\x00\x00", NPA_RPM_PROTOCOL, &npa_max_plugin,
     npa_remote_resource_local_aggregation_driver_fcn, "KHz", NPA_MAX_STATE, 0, nullptr, nullptr},
    {"/clk/pcnoc", "clk1\x00\x00\x00\x00", NPA_RPM_PROTOCOL, &npa_max_plugin,
     npa_remote_resource_local_aggregation_driver_fcn, "KHz", NPA_MAX_STATE, 0, nullptr, nullptr},
    {"/clk/dcvs.ena", "clk0\x02\x00\x00\x00", NPA_RPM_PROTOCOL, &npa_max_plugin,
     npa_remote_resource_local_aggregation_driver_fcn, "Enable", NPA_MAX_STATE, 0, nullptr, nullptr},
};
npa_remote_resource_definition g_xo_remote = {
    "/clkregim/apps/xo/cxo", "clk0\x00\x00\x00\x00", NPA_RPM_PROTOCOL, &npa_max_plugin,
    npa_remote_resource_local_aggregation_driver_fcn, "Enable/Disable", 1, 0, nullptr, nullptr};

// Once every start-up group has run: the power processor may scale its clocks.
void Clock_EnableDCVSOnRPM() {
  g_apps.dcvs = npa_create_sync_client("/clk/dcvs.ena", "/clock", NPA_CLIENT_REQUIRED);
  if (!g_apps.dcvs) Clock_Fatal("ClockAppsDCVS", 1489);
  npa_issue_required_request(g_apps.dcvs, 1);
}

// ---- the crystal ---------------------------------------------------------------

void xo_issue(void *, uint32_t value) {
  if (g_apps.xo) npa_issue_required_request(g_apps.xo, value);
}
ClockResourceClient g_xo_client{xo_issue, nullptr};

// The sleep set tells the power processor whether the crystal may stop.
npa_resource_state xo_driver(npa_resource *, npa_client *, npa_resource_state state) {
  ClockAppsContext &a = g_apps;
  if (!a.lpr) return state;
  kvp_t *k = state ? a.xo_on : a.xo_off;
  kvp_rewind(k);
  rpm_post_request(kSetSleep, kClk0, 0, k);
  if (state) npa_complete_request(a.lpr);
  else npa_issue_required_request(a.lpr, 1);
  return state;
}

npa_resource_definition g_xo_resource[1];
npa_node_definition g_xo_node;

void xo_node_created(void *, uint32_t, void *, uint32_t) {
  g_apps.xo = npa_create_sync_client("/xo/cxo", "/clock", NPA_CLIENT_REQUIRED);
}

void lpr_available(void *, uint32_t, void *, uint32_t) {
  g_apps.lpr = npa_create_sync_client("/sleep/lpr", "/clock", NPA_CLIENT_REQUIRED);
  if (!g_apps.lpr) Clock_Fatal("ClockAppsXO", 289);
  // The crystal's low-power resource: its mode "shutdown" follows this
  // client's mask (1 while the crystal may stop).
  sleep_lpr_register_by_name("cxo", g_apps.lpr);
  if (npa_resource *r = g_xo_resource[0].handle) {
    npa_resource_lock(r);
    npa_assign_resource_state(r, xo_driver(r, nullptr, r->active_state));
    npa_resource_unlock(r);
  }
}

int32_t Clock_InitXO(ClockDriverContext &c) {
  // The crystal is switched only through its resource from now on.
  ClockSourceNode *xo = Clock_MappedSource(c, HAL_CLK_SOURCE_XO);
  if (!xo) return CLOCK_ERROR;
  xo->client = &g_xo_client;
  uint32_t one = 1, zero = 0;
  g_apps.xo_on = kvp_create(12);
  g_apps.xo_off = kvp_create(12);
  if (!g_apps.xo_on || !g_apps.xo_off) return CLOCK_ERROR;
  kvp_put(g_apps.xo_on, kEnab, 4, &one);
  kvp_put(g_apps.xo_off, kEnab, 4, &zero);
  g_xo_resource[0] = npa_resource_definition{"/xo/cxo", "on/off", 1, &npa_max_plugin, 0, nullptr, nullptr, nullptr,
                                             nullptr};
  g_xo_node = npa_node_definition{"/node/xo/cxo", xo_driver, 0, nullptr, 0, nullptr, 1, g_xo_resource};
  npa_define_node(&g_xo_node, nullptr, xo_node_created, nullptr);
  npa_remote_define_resource_cb(&g_xo_remote, nullptr, nullptr);
  npa_resource_available_cb("/sleep/lpr", lpr_available, nullptr);
  return CLOCK_SUCCESS;
}

// ---- the vote tables' rail clients -----------------------------------------------

void vdd_available(void *, uint32_t, void *, uint32_t) {
  ClockDriverContext &c = Clock_Context();
  ClockLock lock(c);
  if (!c.required.client) c.required.client = npa_create_sync_client("/vdd/cx", "clock", NPA_CLIENT_REQUIRED);
  if (!c.suppressible.client)
    c.suppressible.client = npa_create_sync_client("/vdd/cx", "clock", NPA_CLIENT_SUPPRESSIBLE);
  if (c.required.client) npa_issue_required_request(static_cast<npa_client_handle>(c.required.client), c.required.level);
  if (c.suppressible.client)
    npa_issue_required_request(static_cast<npa_client_handle>(c.suppressible.client), c.suppressible.level);
}

void Clock_InitCPUResources(ClockAppsContext &a) {
  if (a.bsp->follow_requests != 1) a.flags |= kCpuPinned;
  rcecb_register_name("initgroups", Clock_EnableDCVSOnRPM);
  for (npa_remote_resource_definition &r : g_remote) npa_remote_define_resource_cb(&r, nullptr, nullptr);
  const uint32_t max_khz = khz(level_entry(a, a.perf.max_level));
  g_cpu_resources[0] = npa_resource_definition{"/clk/cpu", "KHz", max_khz, &npa_max_plugin,
                                               NPA_RESOURCE_IMPULSE_UNCONDITIONAL, nullptr, Clock_NPACPUQuery, nullptr,
                                               nullptr};
  g_cpu_resources[1] = npa_resource_definition{"/clk/cpu.test", "KHz", max_khz, &npa_max_plugin,
                                               NPA_RESOURCE_SINGLE_CLIENT, nullptr, Clock_NPACPUQuery, nullptr, nullptr};
  g_cpu_deps[0] = npa_node_dependency{a.bsp->rail, NPA_NO_CLIENT, nullptr};
  g_cpu_node = npa_node_definition{"/node/clk/cpu", Clock_NPACPUDriver, 0, nullptr, 1, g_cpu_deps, 2, g_cpu_resources};
  const npa_resource_state initial[2] = {max_khz, 0};
  npa_define_node(&g_cpu_node, initial, Clock_CreateCPUImpulseClient, nullptr);
}

}  // namespace

void Clock_RequestVoltage(void *client, uint32_t level, bool lowering) {
  auto *h = static_cast<npa_client_handle>(client);
  if (lowering) npa_set_request_attribute(h, NPA_REQUEST_FIRE_AND_FORGET);
  npa_issue_required_request(h, level);
}

void Clock_RegisterVddClients() { npa_resource_available_cb("/vdd/cx", vdd_available, nullptr); }

int32_t Clock_InitImage(ClockDriverContext &c) {
  ClockAppsContext &a = g_apps;
  c.image = &a;
  a = ClockAppsContext{};
  a.bsp = static_cast<const ClockImageBSP *>(Clock_GetPropertyValue("ClockImageBSP"));
  if (!a.bsp) {
    Clock_Log(c, 0, "Unable to get Clock BSP Property: ClockImageBSP.");
    return CLOCK_ERROR;
  }
  bool chosen = false;
  for (uint32_t i = 0; i < a.bsp->perf_count; i++)
    if (Clock_IsBSPSupported(&a.bsp->perf[i].range)) {
      a.perf = a.bsp->perf[i];
      chosen = true;
      break;
    }
  if (!chosen) Clock_Fatal("ClockApps", 185);
  if (Clock_InitXO(c) != CLOCK_SUCCESS) Clock_Fatal("ClockApps", 198);
  // The CPU PLL at its first rate, its outputs on.
  ClockSourceNode *pll = Clock_MappedSource(c, HAL_CLK_SOURCE_APCSPLL0);
  if (!pll || Clock_ConfigSource(c, pll, &pll->bsp->configs[0]) != CLOCK_SUCCESS) Clock_Fatal("ClockApps", 211);
  Clock_SourceAfterCalibration(pll);
  if (pll->bsp->flags & CLOCK_BSP_SOURCE_VOTED) HAL_clk_ConfigSource(pll->id, HAL_CLK_CONFIG_SOURCE_VOTE_MODE_ENABLE);
  Clock_InitCPUResources(a);
  // The CPU's self-test, when the board asks for it, once "/clk/cpu" exists.
  const auto *bist = static_cast<const uint32_t *>(Clock_GetPropertyValue("ClockNPABISTEnable"));
  if (bist && *bist)
    npa_resource_available_cb("/clk/cpu", [](void *, uint32_t, void *, uint32_t) { (void)Clock_NPABIST(); }, nullptr);
  return CLOCK_SUCCESS;
}

namespace {

// Moves the CPU's domain to entry without a voltage request: the new
// source on first, the old one released after. A source the domain keeps
// is not reprogrammed: only the multiplexer moves, so the PLL keeps its
// rate and its voltage vote (raising it here would wait on the power
// processor from the idle thread), and the way back finds it unchanged.
int32_t switch_cpu(ClockDriverContext &c, ClockAppsContext &a, const ClockFreqPlanEntry *e) {
  ClockDomainNode *d = a.cpu->domain;
  ClockSourceNode *next = Clock_MappedSource(c, e->mux.source), *prev = d->source;
  if (!next) return CLOCK_ERROR_HW;
  if (next != prev && Clock_EnableSourceInternal(c, next, true) != CLOCK_SUCCESS) return CLOCK_ERROR_HW;
  if (next != prev && e->source_config && Clock_ConfigSource(c, next, e->source_config) != CLOCK_SUCCESS)
    return CLOCK_ERROR_HW;
  if (HAL_clk_ConfigClockMux(d->hw, &e->mux) != 0) return CLOCK_ERROR_HW;
  d->active = e;
  if (next != prev && prev && Clock_DisableSourceInternal(c, prev, true, false) != CLOCK_SUCCESS)
    return CLOCK_ERROR_HW;
  d->source = next;
  return CLOCK_SUCCESS;
}

// The driver mutex taken without waiting: the idle thread (interrupts
// masked) cannot wait for it. A thread holding it is blocked inside a
// change of the driver, so the idle thread then leaves the CPU's clock
// as it is.
struct ClockTryLock {
  zelt_mutex_t *m;
  bool held;
  explicit ClockTryLock(ClockDriverContext &c) : m(c.mutex.get()), held(rtos_mutex_get(&m->m, RTOS_NO_WAIT) == RTOS_SUCCESS) {}
  ~ClockTryLock() {
    if (held) zelt_pimutex_unlock(m);
  }
  ClockTryLock(const ClockTryLock &) = delete;
  ClockTryLock &operator=(const ClockTryLock &) = delete;
};

}  // namespace

int32_t Clock_ProcessorSleep(uint32_t mode, uint32_t flags) {
  ClockDriverContext &c = Clock_Context();
  ClockAppsContext &a = g_apps;
  if (flags & 0x1) {
    ClockTryLock lock(c);
    const ClockFreqPlanEntry *sleep = a.bsp ? level_entry(a, a.bsp->sleep_level) : nullptr;
    if (!sleep || !a.current || !a.cpu) return CLOCK_ERROR_HW;
    if (!lock.held) {
      a.saved = nullptr;
    } else {
      if (sleep != a.current && switch_cpu(c, a, sleep) != CLOCK_SUCCESS) return CLOCK_ERROR_HW;
      a.saved = a.current;
      a.current = sleep;
    }
  } else {
    a.saved = nullptr;
  }
  if (mode == 0) return zelt_wait_for_interrupt() == 0 ? CLOCK_SUCCESS : CLOCK_ERROR_HW;
  if (mode == 1)
    return zelt_power_collapse_enter((flags & 0x2) ? 2 : 1, 0, flags & 0x10) == 0 ? CLOCK_SUCCESS : CLOCK_ERROR_HW;
  return CLOCK_SUCCESS;
}

int32_t Clock_ProcessorRestore(uint32_t, uint32_t) {
  ClockDriverContext &c = Clock_Context();
  ClockAppsContext &a = g_apps;
  if (!a.saved) return CLOCK_SUCCESS;
  // Free: the sleep took it, and no other thread ran since.
  ClockTryLock lock(c);
  if (!lock.held) return CLOCK_ERROR_HW;
  if (switch_cpu(c, a, a.saved) != CLOCK_SUCCESS) return CLOCK_ERROR_HW;
  a.current = a.saved;
  a.saved = nullptr;
  return CLOCK_SUCCESS;
}

int32_t Clock_SetCPUMaxFrequencyAtCurrentVoltage(bool direct, uint32_t *hz) {
  if (hz) *hz = 0;
  if (!hz) return CLOCK_ERROR_NULL;
  ClockAppsContext &a = g_apps;
  if (!direct) {
    if (a.impulse) npa_issue_impulse_request(a.impulse);
    *hz = Clock_CpuFrequency();
    return CLOCK_SUCCESS;
  }
  const ClockFreqPlanEntry *e = a.current ? Clock_FindCPUMaxConfigAtVoltage(a, a.current->level) : nullptr;
  if (!e || set_cpu_config(Clock_Context(), a, e) != CLOCK_SUCCESS) return CLOCK_ERROR_HW;
  if (g_cpu_resources[0].handle) npa_assign_resource_state(g_cpu_resources[0].handle, khz(e));
  *hz = e->freq;
  return CLOCK_SUCCESS;
}

int32_t Clock_NPABIST(void) {
  ClockAppsContext &a = g_apps;
  if (!a.bsp || !npa_resource_available("/clk/cpu")) return CLOCK_ERROR;
  static ULogHandle log = nullptr;
  if (!log) {
    ULogFront_RealTimeInit(&log, "Clock NPA BIST Log", 0x10000, ULOG_MEM_HEAP, ULOG_LOCK_OS);
    ULogFront_RealTimePrintf(log, 0, "Content-Type: text/tagged-log-1.0;");
  }
  const uint32_t flags = a.flags;
  a.flags = 0;
  static npa_client_handle client = nullptr;
  if (!client) client = npa_create_sync_client("/clk/cpu", "CPU_BIST", NPA_CLIENT_SUPPRESSIBLE);
  npa_query_result q{};
  npa_query_by_name("/clk/cpu", NPA_QUERY_CURRENT_STATE, &q);
  const npa_resource_state before = q.data.state;
  for (uint32_t l = a.perf.min_level; l <= a.perf.max_level && client; l++) {
    const uint32_t hz = level_entry(a, l)->freq;
    ULogFront_RealTimePrintf(log, 1, "Testing T5 clock for frequency: %d Hz", hz);
    npa_issue_required_request(client, hz / 1000);
    npa_query_by_name("/clk/cpu", NPA_QUERY_CURRENT_STATE, &q);
    const uint32_t state = q.data.state == NPA_MAX_STATE ? 0xFFFFFFFFu : q.data.state * 1000u;
    ULogFront_RealTimePrintf(log, 1, "CPU resource state frequency   : %d Hz", state);
    uint32_t measured = 0;
    if (HAL_clk_CalcClockFreq(a.cpu ? a.cpu->hw : nullptr, &measured) != 0)
      ULogFront_RealTimePrintf(log, 0, "Clock_CalcClockFrequency failed for CPU clock");
    else if (measured == state)
      ULogFront_RealTimePrintf(log, 0, "CPU clock set frequency: SUCCESS");
    else
      ULogFront_RealTimePrintf(log, 1, "CPU calculated frequency       : %d Hz", measured);
  }
  if (client) npa_issue_required_request(client, before);
  a.flags = flags;
  return client ? CLOCK_SUCCESS : CLOCK_ERROR;
}

uint32_t Clock_CpuFrequency() { return g_apps.current ? g_apps.current->freq : 0; }
