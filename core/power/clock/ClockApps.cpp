// What this processor adds to the clock driver: the CPU clock with its
// performance levels, the crystal oscillator's resource client and the
// apps start-up.
//
// The CPU's voltage goes through its own rail client and the crystal's
// switching through its own resource client, never through the driver's
// vote tables. Both are kept here as the level and state last asked for;
// the power-resource graph's clients take them over once the graph has its
// resources ("/clk/cpu", "/xo/cxo", the rail).
#include <cstring>

#include "ClockDriver.h"

struct ClockAppsContext {
  ClockNode *cpu;
  const ClockFreqPlanEntry *current;
  ClockCPUPerfConfig perf;
  const ClockFreqPlanEntry *saved;
  uint32_t flags;
  const ClockImageBSP *bsp;
  uint32_t cpu_level; /* the CPU rail client's request */
  uint32_t xo_state;  /* the crystal resource client's request */
};

namespace {

constexpr uint32_t kCpuPinned = 1u << 4;

ClockAppsContext g_apps;

void xo_issue(void *ctx, uint32_t value) { static_cast<ClockAppsContext *>(ctx)->xo_state = value; }
ClockResourceClient g_xo_client{xo_issue, &g_apps};

const ClockFreqPlanEntry *level_entry(const ClockAppsContext &a, uint32_t level) {
  if (!a.bsp || !a.perf.levels) return nullptr;
  return &a.bsp->cpu_plan[a.perf.levels[level]];
}

void cpu_level_request(ClockAppsContext &a, uint32_t level) { a.cpu_level = level; }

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

int32_t init_cpu(ClockDriverContext &c, ClockAppsContext &a) {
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
  if (Clock_EnableClockNode(c, a.cpu) != CLOCK_SUCCESS) return CLOCK_ERROR_HW;
  return set_cpu_config(c, a, level_entry(a, a.bsp->initial_level)) == CLOCK_SUCCESS ? CLOCK_SUCCESS
                                                                                       : CLOCK_ERROR_HW;
}

}  // namespace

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
  // The crystal is switched through its resource client.
  ClockSourceNode *xo = Clock_MappedSource(c, HAL_CLK_SOURCE_XO);
  if (!xo) Clock_Fatal("ClockApps", 198);
  xo->client = &g_xo_client;
  // The CPU PLL at its first rate, its outputs on.
  ClockSourceNode *pll = Clock_MappedSource(c, HAL_CLK_SOURCE_APCSPLL0);
  if (!pll || Clock_ConfigSource(c, pll, &pll->bsp->configs[0]) != CLOCK_SUCCESS) Clock_Fatal("ClockApps", 211);
  Clock_SourceAfterCalibration(pll);
  if (pll->bsp->flags & CLOCK_BSP_SOURCE_VOTED) HAL_clk_ConfigSource(pll->id, HAL_CLK_CONFIG_SOURCE_VOTE_MODE_ENABLE);
  if (a.bsp->follow_requests != 1) a.flags |= kCpuPinned;
  if (init_cpu(c, a) != CLOCK_SUCCESS) Clock_Fatal("ClockApps", 225);
  return CLOCK_SUCCESS;
}

uint32_t Clock_CpuFrequency() { return g_apps.current ? g_apps.current->freq : 0; }
