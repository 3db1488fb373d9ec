// The clock driver's client operations: clocks, domains, sources and power
// domains, keeping reference counts, source chains and voltage votes
// consistent. Every step here runs under the driver mutex (recursive).
#include <cstdlib>
#include <cstring>

#include "ClockDriver.h"
#include "vorx.h"

namespace {

// Number of one-unit waits before a poll gives up. The loops read the state, wait at most 150
// times, and then a last read decides the outcome.
constexpr uint32_t kPollOn = 150;
constexpr uint32_t kPlatformEmulation = 15;
// Trace events of the debug tracer.
constexpr uint32_t kTraceClock = 2, kTraceClockFreq = 3, kTraceSource = 4, kTraceSourceFreq = 5;

// Either flag is enough. The two bits are passed separately because they can differ: inversion
// uses bit 4 on a node but bit 12 in the global flags.
bool logs(const ClockDriverContext &c, uint32_t node_flags, uint32_t node_bit, uint32_t global_bit) {
  return (node_flags & node_bit) || (c.flags & global_bit);
}

// A null entry counts as level 0, so votes can be built from an active pointer that was never set.
uint8_t level_of(const ClockFreqPlanEntry *e) { return e ? (uint8_t)e->level : 0; }
uint8_t level_of(const ClockSourceFreqConfig *e) { return e ? (uint8_t)e->level : 0; }

// Does nothing for a source without a client, which lets the reference-counting code call it
// without checking what kind of source it has.
void issue(ClockSourceNode *s, uint32_t v) {
  if (s->client && s->client->issue) s->client->issue(s->client->ctx, v);
}

bool unmanaged(const ClockSourceNode *s) { return (s->flags & kSourceUnmanaged) != 0; }

bool hw_skipped(const ClockSourceNode *s) {
  // The emulation platform (type 15) never reaches this board; no source
  // is marked for it.
  return (s->flags & kSourceNoEmulation) && kPlatformEmulation == 0;
}

int32_t calibrate(ClockDriverContext &c, ClockSourceNode *s, bool suppressible);

// Runs while both reference counts are still zero, since callers count only after it succeeds;
// calibrate refuses a source that already has users. A failure of the hardware here is fatal and
// isn't returned.
int32_t switch_on(ClockDriverContext &c, ClockSourceNode *s, bool suppressible) {
  if (s->flags & kSourceExternal) return CLOCK_SUCCESS;
  if (!hw_skipped(s)) {
    // The first start of such a source goes through calibrate, which votes and enables the
    // hardware itself. Later starts find kSourceCalibrated set and take the plain path below.
    if ((s->flags & kSourceNeedsCalibration) && !(s->flags & kSourceCalibrated)) {
      if (calibrate(c, s, suppressible) != CLOCK_SUCCESS) Clock_Fatal("ClockSources", 720);
    } else {
      // The vote goes in before the source starts, and switch_off withdraws it after the source
      // has stopped, so the request covers the whole time it runs.
      if (!unmanaged(s)) Clock_VoltageVote(c, &s->vote, {level_of(s->active), (uint8_t)suppressible});
      if (!s->client) {
        if (s->bsp->flags & CLOCK_BSP_SOURCE_VOTED) {
          if (!HAL_clk_EnableSourceVote(s->id)) Clock_Fatal("ClockSources", 759);
        } else {
          // The saved word is offered only while kSourceCalibrated holds; otherwise the hardware
          // layer gets null and starts the source afresh.
          uint32_t *saved = (s->flags & kSourceCalibrated) ? &s->saved : nullptr;
          if (!HAL_clk_EnableSource(s->id, s->bsp->enable_mode, saved)) Clock_Fatal("ClockSources", 786);
          // The word is good for one restart, so it's cleared once used. The flag below then lets
          // the next disable and enable pass a new one.
          s->saved = 0;
          s->flags |= kSourceCalibrated;
        }
      } else {
        // A resource client is asked for 1 by required use and 0 by suppressible use.
        // Clock_EnableSourceInternal raises the request to 1 if a required user joins later.
        issue(s, suppressible ? 0 : 1);
      }
    }
  }
  if (logs(c, s->flags, kClockLogEnable, kClockLogSourceEnable)) Clock_Log(c, 1, "%s (Enabled: 1)", s->name);
  vorx_trace_event(kTraceSource, 2, s->id, 1u);
  return CLOCK_SUCCESS;
}

// Undoes switch_on in reverse order: hardware first, voltage last. External sources are left alone
// by both.
void switch_off(ClockDriverContext &c, ClockSourceNode *s, bool suppressible) {
  if (s->flags & kSourceExternal) return;
  if (!hw_skipped(s)) {
    if (!s->client) {
      if (s->bsp->flags & CLOCK_BSP_SOURCE_VOTED) {
        HAL_clk_DisableSourceVote(s->id);
      } else {
        // In mode 0 the calibrated state isn't kept across a stop, so the next switch_on
        // calibrates again if the source needs it, or enables it with no saved word.
        if (s->bsp->enable_mode == 0) s->flags &= ~kSourceCalibrated;
        HAL_clk_DisableSource(s->id, s->bsp->enable_mode, &s->saved);
      }
    } else {
      issue(s, 0);
    }
  }
  if (logs(c, s->flags, kClockLogEnable, kClockLogSourceEnable)) Clock_Log(c, 1, "%s (Enabled: 0)", s->name);
  if (!unmanaged(s)) Clock_VoltageVote(c, &s->vote, {0, (uint8_t)suppressible});
  vorx_trace_event(kTraceSource, 2, s->id, 0u);
}

// Starts the PLL on its calibration setting, then moves it to the active one while it runs. The
// voltage vote covers the higher of the two levels until the move is done. With calibration at
// level 5 and active at 3 it votes 5, enables, reprograms and then votes 3; with 3 and 5 it votes
// 5 once and leaves it.
int32_t calibrate(ClockDriverContext &c, ClockSourceNode *s, bool suppressible) {
  if (s->flags & kSourceCalibrated) return CLOCK_SUCCESS;
  if (s->ref_required || s->ref_suppressible || !s->calibration || !(s->flags & kSourceNeedsCalibration))
    return CLOCK_ERROR;
  // With no setting chosen yet the calibration one becomes active, and the second PLL programming
  // below is skipped because the pointers match.
  if (!s->active) s->active = s->calibration;
  // The later move happens on a running PLL, so both settings must share a VCO. Clock_ConfigSource
  // asks the same of a running source.
  if (s->active->pll.vco != s->calibration->pll.vco) return CLOCK_ERROR;
  const uint32_t f = s->bsp->flags;
  // The outputs are shut before the PLL is reprogrammed, so nothing downstream runs from it while
  // it passes through the calibration rate. Clock_SourceAfterCalibration is called once the final
  // setting is in.
  if (f & 0x2) HAL_clk_ConfigSource(s->id, HAL_CLK_CONFIG_SOURCE_OUT1_DISABLE);
  if (f & 0x4) HAL_clk_ConfigSource(s->id, HAL_CLK_CONFIG_SOURCE_OUT2_DISABLE);
  if (f & 0x8) HAL_clk_ConfigSource(s->id, HAL_CLK_CONFIG_SOURCE_OUT3_DISABLE);
  HAL_clk_ConfigSource(s->id, HAL_CLK_CONFIG_SOURCE_MAIN_DISABLE);
  if (!HAL_clk_ConfigPLL(s->id, &s->calibration->pll, 0)) return CLOCK_ERROR_HW;
  const uint8_t cal = level_of(s->calibration), act = level_of(s->active);
  // The vote is of the kind the source is switched on for.
  Clock_VoltageVote(c, &s->vote, {cal > act ? cal : act, (uint8_t)suppressible});
  if (!HAL_clk_EnableSource(s->id, 0, nullptr)) return CLOCK_ERROR_HW;
  if (s->active != s->calibration) {
    // The last argument is 1 for a change on a running PLL and 0 for one that is stopped, here as
    // in Clock_ConfigSource.
    if (!HAL_clk_ConfigPLL(s->id, &s->active->pll, 1)) return CLOCK_ERROR_HW;
    if (act < cal) Clock_VoltageVote(c, &s->vote, {act, (uint8_t)suppressible});
  }
  Clock_SourceAfterCalibration(s);
  s->flags |= kSourceCalibrated;
  return CLOCK_SUCCESS;
}

// An id is the node's address, cast straight back, so it must be one that get_clock_id returned.
// Zero turns into null, which the callers check for.
ClockNode *clock_of(uintptr_t id) { return reinterpret_cast<ClockNode *>(id); }

// Takes one use of a domain for a clock. Its source is referenced only when a count leaves zero:
// three required clocks give ref_required 3 but a single reference on the source. Counts rise
// last, so a failure leaves them unchanged.
int32_t enable_domain(ClockDriverContext &c, ClockDomainNode *d, const ClockNode *n) {
  if (!d) return CLOCK_ERROR;
  // A plan without an active entry means the rate, and so the level to vote for, is unknown. A
  // domain with no plan passes and simply casts no vote.
  if (d->plan && !d->active) return CLOCK_ERROR_NO_ACTIVE_CONFIG;
  // Either flag makes the use suppressible. release_domain works this out again, so the flags must
  // not change while a clock is held, or the wrong count would drop.
  const bool sup = (n && (n->flags & kNodeSuppressible)) || (d->flags & kNodeSuppressible);
  const bool vote = !(d->flags & kDomainNoVote) && d->active;
  if (sup) {
    if (d->ref_suppressible == 0) {
      if (d->source) {
        const int32_t r = Clock_EnableSourceInternal(c, d->source, true);
        if (r != CLOCK_SUCCESS) return r;
      }
      // If required users exist, their vote at the same level already stands and must not be
      // weakened to a suppressible one.
      if (d->ref_required == 0 && vote) Clock_VoltageVote(c, &d->vote, {level_of(d->active), 1});
    }
    d->ref_suppressible++;
  } else {
    if (d->ref_required == 0) {
      if (d->source) {
        const int32_t r = Clock_EnableSourceInternal(c, d->source, false);
        if (r != CLOCK_SUCCESS) return r;
      }
      // This also replaces a suppressible vote left by earlier users, turning it into a required
      // one.
      if (vote) Clock_VoltageVote(c, &d->vote, {level_of(d->active), 0});
    }
    d->ref_required++;
  }
  return CLOCK_SUCCESS;
}

// Gives back what enable_domain took. The source is released before the domain's vote falls, and
// the counts drop last.
int32_t release_domain(ClockDriverContext &c, ClockDomainNode *d, const ClockNode *n) {
  if (!d) return CLOCK_ERROR;
  // Applies to the last user of either kind. The caller has already stopped the clock, so the
  // domain should go off by itself; its source must not be cut before that, and a domain that
  // stays on is fatal.
  if (d->ref_required + d->ref_suppressible == 1 && (d->flags & kDomainWaitOff) && d->hw && d->hw->ops &&
      d->hw->ops->is_on) {
    uint32_t i = 0;
    while (HAL_clk_IsClockDomainOn(d->hw) && i++ < kPollOn) HAL_clk_BusyWait(1);
    if (HAL_clk_IsClockDomainOn(d->hw)) Clock_Fatal("ClockDriver", 1043);
  }
  const bool sup = (n && (n->flags & kNodeSuppressible)) || (d->flags & kNodeSuppressible);
  const bool vote = !(d->flags & kDomainNoVote);
  if (sup) {
    if (d->ref_suppressible == 1) {
      if (d->source) {
        const int32_t r = Clock_DisableSourceInternal(c, d->source, true, false);
        if (r != CLOCK_SUCCESS) return r;
      }
      if (d->ref_required == 0 && vote) Clock_VoltageVote(c, &d->vote, {0, 1});
    }
    if (d->ref_suppressible) d->ref_suppressible--;
  } else {
    if (d->ref_required == 1) {
      if (d->source) {
        const int32_t r = Clock_DisableSourceInternal(c, d->source, false, false);
        if (r != CLOCK_SUCCESS) return r;
      }
      // When the last required user goes but suppressible ones remain, the level stays and only
      // the kind of vote changes. With none left the vote drops to 0.
      if (vote && d->active) {
        if (d->ref_suppressible == 0) Clock_VoltageVote(c, &d->vote, {0, 0});
        else Clock_VoltageVote(c, &d->vote, {level_of(d->active), 1});
      }
    }
    if (d->ref_required) d->ref_required--;
  }
  return CLOCK_SUCCESS;
}

// The multiplier of a match's unit.
uint32_t unit_of(uint32_t match) { return match >= 32 ? 1000000u : match >= 16 ? 1000u : 1u; }

}  // namespace

void Clock_SourceAfterCalibration(ClockSourceNode *s) {
  const uint32_t f = s->bsp->flags;
  if (f & 0x2) {
    HAL_clk_ConfigSource(s->id, HAL_CLK_CONFIG_SOURCE_OUT1_ENABLE);
    return;
  }
  if (f & 0x4) HAL_clk_ConfigSource(s->id, HAL_CLK_CONFIG_SOURCE_OUT2_ENABLE);
  if (f & 0x8) HAL_clk_ConfigSource(s->id, HAL_CLK_CONFIG_SOURCE_OUT3_ENABLE);
  else HAL_clk_ConfigSource(s->id, HAL_CLK_CONFIG_SOURCE_MAIN_ENABLE);
}

// Counts one use of the given kind and acts only when that count leaves zero. An error returns
// before the count is raised.
int32_t Clock_EnableSourceInternal(ClockDriverContext &c, ClockSourceNode *s, bool suppressible) {
  if (!s) return CLOCK_ERROR;
  if (!suppressible) {
    if (s->ref_required == 0) {
      // The parent comes first, since a source can't start without its input. Recursion repeats
      // this up the chain with the same kind of use.
      if (!unmanaged(s) && s->parent) {
        const int32_t r = Clock_EnableSourceInternal(c, s->parent, false);
        if (r != CLOCK_SUCCESS) return r;
      }
      if (s->ref_suppressible == 0) {
        const int32_t r = switch_on(c, s, false);
        if (r != CLOCK_SUCCESS) return r;
      } else {
        // The source already runs for suppressible users, so nothing is switched on; the resource
        // request and the vote are raised to the required kind.
        issue(s, 1);
        if (!unmanaged(s)) Clock_VoltageVote(c, &s->vote, {level_of(s->active), 0});
      }
    }
    s->ref_required++;
  } else {
    if (s->ref_suppressible == 0) {
      if (!unmanaged(s) && s->parent) {
        const int32_t r = Clock_EnableSourceInternal(c, s->parent, true);
        if (r != CLOCK_SUCCESS) return r;
      }
      // If required users already keep the source running, a suppressible one is only counted,
      // because the stronger vote covers it.
      if (s->ref_required == 0) {
        const int32_t r = switch_on(c, s, true);
        if (r != CLOCK_SUCCESS) return r;
      }
    }
    s->ref_suppressible++;
  }
  return CLOCK_SUCCESS;
}

// Drops one use and acts when that count reaches zero. The source stops before its parent is
// released, the reverse of enabling.
int32_t Clock_DisableSourceInternal(ClockDriverContext &c, ClockSourceNode *s, bool suppressible, bool keep) {
  if (!s) return CLOCK_ERROR;
  // A source that must stay on still has its counts lowered; only the hardware, the request and
  // the vote are left as they are.
  keep = keep || (s->flags & kNodeNeverOff) || (c.flags & kClockSourceNeverOff);
  if (!suppressible) {
    if (s->ref_required) s->ref_required--;
    if (s->ref_required > 0) return CLOCK_SUCCESS;
    if (!keep) {
      if (s->ref_suppressible == 0) {
        switch_off(c, s, false);
      } else {
        // Suppressible users still need the source, so it keeps running while its request falls to
        // 0 and its vote becomes suppressible at the same level.
        issue(s, 0);
        if (!unmanaged(s)) Clock_VoltageVote(c, &s->vote, {level_of(s->active), 1});
      }
    }
    // keep is passed on, because a source left running needs its whole chain of inputs left
    // running too.
    if (!unmanaged(s) && s->parent) return Clock_DisableSourceInternal(c, s->parent, false, keep);
  } else {
    if (s->ref_suppressible) s->ref_suppressible--;
    if (s->ref_suppressible > 0) return CLOCK_SUCCESS;
    if (!keep && s->ref_required == 0) switch_off(c, s, true);
    if (!unmanaged(s) && s->parent) return Clock_DisableSourceInternal(c, s->parent, true, keep);
  }
  return CLOCK_SUCCESS;
}

// Programs a new PLL setting. An idle source takes any setting with a mapped input, while a
// running one accepts only changes the hardware can make live. Settings are compared by address,
// so cfg must come from a table that stays in place.
int32_t Clock_ConfigSource(ClockDriverContext &c, ClockSourceNode *s, const ClockSourceFreqConfig *cfg) {
  if (!s || !cfg) return CLOCK_ERROR;
  if (s->active == cfg) return CLOCK_SUCCESS;
  // Looked up before the hardware is touched, so an unmapped input is refused with the old setting
  // still in force.
  ClockSourceNode *input = Clock_MappedSource(c, cfg->pll.source);
  if (!input) return CLOCK_ERROR;
  const bool running = s->ref_required || s->ref_suppressible;
  if (!running) {
    if (!HAL_clk_ConfigPLL(s->id, &cfg->pll, 0)) return CLOCK_ERROR_HW;
  } else {
    const auto alpha = [](const ClockSourceFreqConfig *f) { return f && (f->pll.alpha || f->pll.alpha_u); };
    // A live change needs a calibrated PLL, the same VCO, and fractional parts that are used in
    // both settings or in neither.
    const bool ok = (s->flags & kSourceNeedsCalibration) && (s->flags & kSourceCalibrated) && s->active &&
                    s->active->pll.vco == cfg->pll.vco && alpha(s->active) == alpha(cfg);
    if (!ok) return CLOCK_ERROR;
    // Voltage goes up before the rate and comes down after it. From level 3 to 6 the vote of 6
    // precedes the PLL change; from 6 to 3 the vote of 3 follows it.
    if (level_of(cfg) > s->vote.level) Clock_VoltageVote(c, &s->vote, {level_of(cfg), s->vote.suppressible});
    if (!HAL_clk_ConfigPLL(s->id, &cfg->pll, 1)) return CLOCK_ERROR_HW;
    if (level_of(cfg) < s->vote.level) Clock_VoltageVote(c, &s->vote, {level_of(cfg), s->vote.suppressible});
  }
  s->parent = input;
  s->active = cfg;
  if (logs(c, s->flags, kClockLogFreq, kClockLogSourceConfig)) Clock_Log(c, 2, "%s (Freq: %lu)", s->name, cfg->freq);
  return CLOCK_SUCCESS;
}

// Moves a domain to another plan entry in a fixed order: set up the new source, enable it, raise
// the voltage, switch the mux, lower the voltage, release the old source. A domain in use
// therefore keeps a running input throughout.
int32_t Clock_SetClockConfig(ClockDriverContext &c, ClockDomainNode *d, const ClockFreqPlanEntry *e) {
  if (!d || !e || e->mux.source >= HAL_CLK_NUM_SOURCES) return CLOCK_ERROR;
  ClockSourceNode *next = Clock_MappedSource(c, e->mux.source), *prev = d->source;
  const bool voting = (d->ref_required || d->ref_suppressible) && !(d->flags & kDomainNoVote);
  // The vote is suppressible only when no required user holds the domain.
  const ClockVoltageVote vote{level_of(e), (uint8_t)(d->ref_required == 0)};
  if (e->source_config) {
    const int32_t r = Clock_ConfigSource(c, next, e->source_config);
    if (r != CLOCK_SUCCESS) return r;
  }
  if (next != prev && next) {
    // The new source gets one reference for each kind of use the domain has, matching what
    // enable_domain took from the old one. An idle domain takes none.
    if (d->ref_required && Clock_EnableSourceInternal(c, next, false) != CLOCK_SUCCESS) return CLOCK_ERROR_HW;
    if (d->ref_suppressible && Clock_EnableSourceInternal(c, next, true) != CLOCK_SUCCESS) return CLOCK_ERROR_HW;
  }
  if (voting && vote.level > d->vote.level) Clock_VoltageVote(c, &d->vote, vote);
  if (HAL_clk_ConfigClockMux(d->hw, &e->mux) != 0) return CLOCK_ERROR_HW;
  if (voting && vote.level < d->vote.level) Clock_VoltageVote(c, &d->vote, vote);
  if (next != prev && prev) {
    if (d->ref_required && Clock_DisableSourceInternal(c, prev, false, false) != CLOCK_SUCCESS) return CLOCK_ERROR_HW;
    if (d->ref_suppressible && Clock_DisableSourceInternal(c, prev, true, false) != CLOCK_SUCCESS)
      return CLOCK_ERROR_HW;
  }
  d->source = next;
  // The heap entry is freed only after the mux has left it. Setting the same entry again must not
  // free it, as it stays active.
  if ((d->flags & kDomainAllocated) && d->active != e) {
    d->flags &= ~kDomainAllocated;
    std::free(const_cast<ClockFreqPlanEntry *>(d->active));
  }
  d->active = e;
  return CLOCK_SUCCESS;
}

// Scans the table for an exact, case-sensitive match. On a miss the output is null, which
// get_clock_id passes on as id 0.
int32_t Clock_FindClock(ClockDriverContext &c, const char *name, ClockNode **out) {
  if (!name || !out) return CLOCK_ERROR_NULL;
  *out = nullptr;
  for (uint32_t i = 0; i < c.clock_count; i++)
    if (std::strcmp(c.clocks[i].name, name) == 0) {
      *out = &c.clocks[i];
      return CLOCK_SUCCESS;
    }
  return CLOCK_ERROR_NOT_FOUND;
}

int32_t Clock_FindSource(ClockDriverContext &c, const char *name, ClockSourceNode **out) {
  if (!name || !out) return CLOCK_ERROR_NULL;
  *out = nullptr;
  for (uint32_t i = 0; i < c.source_count; i++)
    if (std::strcmp(c.sources[i].name, name) == 0) {
      *out = &c.sources[i];
      return CLOCK_SUCCESS;
    }
  return CLOCK_ERROR_NOT_FOUND;
}

int32_t Clock_EnableClockNode(ClockDriverContext &c, ClockNode *n) {
  if (!n) return CLOCK_ERROR_NULL;
  // The mutex is recursive, so this may be called by code that already holds it.
  ClockLock lock(c);
  // Only the first user touches the hardware. The domain, with its source and voltage, has to be
  // up before the clock itself is enabled.
  if (n->refs == 0) {
    if (enable_domain(c, n->domain, n) != CLOCK_SUCCESS) return CLOCK_ERROR_HW;
    HAL_clk_EnableClock(n->hw);
    if (logs(c, n->flags, kClockLogEnable, kClockLogEnable)) Clock_Log(c, 1, "%s (Enabled: 1)", n->name);
    if (HAL_clk_IsClockSupported(n->hw, HAL_CLK_CLOCK_API_ISON)) {
      uint32_t i = 0;
      while (!HAL_clk_IsClockOn(n->hw) && i++ < kPollOn) HAL_clk_BusyWait(1);
      // A clock that doesn't report on is logged but still counted, and the call returns success.
      if (!HAL_clk_IsClockOn(n->hw)) Clock_Log(c, 1, "WARNING:Unable to turn ON clock: %s.", n->name);
    }
  }
  n->refs++;
  vorx_trace_event(kTraceClock, 3, HAL_clk_GetClockDebugId(n->hw), 1u, n->refs);
  return CLOCK_SUCCESS;
}

// ---- the operations behind the device's slots ----------------------------------

namespace clock_ops {

int32_t get_clock_id(const char *name, ClockIdType *id) {
  if (!name || !id) return CLOCK_ERROR_NULL;
  ClockNode *n = nullptr;
  const int32_t r = Clock_FindClock(Clock_Context(), name, &n);
  *id = reinterpret_cast<ClockIdType>(n);
  return r;
}

int32_t enable_clock(ClockIdType id) { return Clock_EnableClockNode(Clock_Context(), clock_of(id)); }

int32_t disable_clock(ClockIdType id) {
  ClockNode *n = clock_of(id);
  if (!n) return CLOCK_ERROR_NULL;
  ClockDriverContext &c = Clock_Context();
  ClockLock lock(c);
  if (n->refs == 1 && !(n->flags & kNodeNeverOff) && !(c.flags & kClockNeverOff)) {
    // The clock stops before its domain is released, because release_domain may wait for the
    // domain to read off.
    HAL_clk_DisableClock(n->hw);
    if (logs(c, n->flags, kClockLogEnable, kClockLogEnable)) Clock_Log(c, 1, "%s (Enabled: 0)", n->name);
    if (release_domain(c, n->domain, n) != CLOCK_SUCCESS) return CLOCK_ERROR_HW;
  }
  // A disable without a matching enable leaves the count at 0 and doesn't wrap it.
  if (n->refs) n->refs--;
  vorx_trace_event(kTraceClock, 3, HAL_clk_GetClockDebugId(n->hw), 0u, n->refs);
  return CLOCK_SUCCESS;
}

// Finds the plan entry that suits the request under the match rule and switches the domain to it.
// The result is the rate really set, in the caller's unit, and may differ from the one asked for.
// All clocks of the domain change with it.
int32_t set_clock_frequency(ClockIdType id, uint32_t freq, uint32_t match, uint32_t *result) {
  if (result) *result = 0;
  ClockNode *n = clock_of(id);
  if (!n || !result) return CLOCK_ERROR_NULL;
  ClockDomainNode *d = n->domain;
  if (!d) return CLOCK_ERROR_HW;
  if (!d->plan) return CLOCK_ERROR_NO_PLAN;
  // A match from 16 to 31 counts in kHz and one from 32 up in MHz. A request of 19200 in kHz is
  // looked up as 19200000 Hz, and the entry's rate is divided by 1000 again for the result.
  const uint32_t unit = unit_of(match);
  const ClockFreqPlanEntry *e = nullptr;
  if (Clock_FindClockConfig(d->plan, freq * unit, match, &e) != CLOCK_SUCCESS) return CLOCK_ERROR;
  ClockDriverContext &c = Clock_Context();
  ClockLock lock(c);
  // If the entry is already active, the hardware, the log and the trace are skipped, but the rate
  // is still reported.
  if (d->active != e) {
    if (Clock_SetClockConfig(c, d, e) != CLOCK_SUCCESS) return CLOCK_ERROR_HW;
    if (logs(c, n->flags, kClockLogFreq, kClockLogFreq)) Clock_Log(c, 2, "%s (Freq: %lu)", n->name, e->freq);
    vorx_trace_event(kTraceClockFreq, 2, HAL_clk_GetClockDebugId(n->hw), e->freq);
  }
  *result = e->freq / unit;
  return CLOCK_SUCCESS;
}

int32_t set_clock_divider(ClockIdType id, uint32_t div) {
  ClockNode *n = clock_of(id);
  if (!n) return CLOCK_ERROR_NULL;
  ClockDriverContext &c = Clock_Context();
  ClockLock lock(c);
  HAL_clk_SetClockDivider(n->hw, div);
  if (logs(c, n->flags, kClockLogDivider, kClockLogDivider)) Clock_Log(c, 2, "%s (Divider: %lu)", n->name, div);
  return CLOCK_SUCCESS;
}

int32_t invert_clock(ClockIdType id, uint32_t invert) {
  ClockNode *n = clock_of(id);
  if (!n) return CLOCK_ERROR_NULL;
  if (!HAL_clk_IsClockSupported(n->hw, HAL_CLK_CLOCK_API_INVERT)) return CLOCK_ERROR_NO_PLAN;
  ClockDriverContext &c = Clock_Context();
  ClockLock lock(c);
  HAL_clk_InvertClock(n->hw, invert != 0);
  if (logs(c, n->flags, kNodeLogInvert, kClockLogInvert)) Clock_Log(c, 2, "%s (Inverted: %lu)", n->name, invert);
  return CLOCK_SUCCESS;
}

int32_t reset_clock(ClockIdType id, uint32_t kind) {
  ClockNode *n = clock_of(id);
  if (!n) return CLOCK_ERROR_NULL;
  ClockDriverContext &c = Clock_Context();
  ClockLock lock(c);
  const bool log = logs(c, n->flags, kClockLogReset, kClockLogReset);
  // A pulse passes through both blocks, asserting and then releasing the reset with no wait in
  // between. Any other kind does nothing and succeeds.
  if (kind == CLOCK_RESET_ASSERT || kind == CLOCK_RESET_PULSE) {
    HAL_clk_ResetClock(n->hw, 1);
    if (log) Clock_Log(c, 1, "%s (Reset: 1)", n->name);
  }
  if (kind == CLOCK_RESET_DEASSERT || kind == CLOCK_RESET_PULSE) {
    HAL_clk_ResetClock(n->hw, 0);
    if (log) Clock_Log(c, 1, "%s (Reset: 0)", n->name);
  }
  return CLOCK_SUCCESS;
}

int32_t is_clock_enabled(ClockIdType id, uint32_t *on) {
  if (on) *on = 0;
  ClockNode *n = clock_of(id);
  if (!n || !on) return CLOCK_ERROR_NULL;
  ClockLock lock(Clock_Context());
  *on = HAL_clk_IsClockEnabled(n->hw) ? 1 : 0;
  return CLOCK_SUCCESS;
}

int32_t is_clock_on(ClockIdType id, uint32_t *on) {
  if (on) *on = 0;
  ClockNode *n = clock_of(id);
  if (!n || !on) return CLOCK_ERROR_NULL;
  ClockLock lock(Clock_Context());
  *on = HAL_clk_IsClockOn(n->hw) ? 1 : 0;
  return CLOCK_SUCCESS;
}

int32_t get_clock_frequency(ClockIdType id, uint32_t *hz) {
  if (hz) *hz = 0;
  ClockNode *n = clock_of(id);
  if (!n || !hz) return CLOCK_ERROR_NULL;
  ClockDriverContext &c = Clock_Context();
  ClockLock lock(c);
  ClockDomainNode *d = n->domain;
  if (!d) return CLOCK_ERROR_HW;
  // Without a plan there is no recorded rate, so it's worked out from the mux setting read back
  // from the hardware. Source 0 is taken as the crystal.
  if (!d->plan) {
    HAL_clk_ClockMuxConfigType mux{};
    HAL_clk_DetectClockMuxConfig(d->hw, &mux);
    if (mux.source == 0) mux.source = HAL_CLK_SOURCE_XO;
    bool mapped = false;
    *hz = Clock_MuxFrequency(c, mux, &mapped);
    return mapped ? CLOCK_SUCCESS : CLOCK_ERROR_HW;
  }
  if (!d->active) return CLOCK_ERROR_NO_ACTIVE_CONFIG;
  *hz = d->active->freq;
  return CLOCK_SUCCESS;
}

// Asks the hardware layer for the rate, where get_clock_frequency reports the active plan entry.
int32_t calc_clock_frequency(ClockIdType id, uint32_t *hz) {
  if (hz) *hz = 0;
  ClockNode *n = clock_of(id);
  if (!n || !hz) return CLOCK_ERROR_NULL;
  return HAL_clk_CalcClockFreq(n->hw, hz) == 0 ? CLOCK_SUCCESS : CLOCK_ERROR_HW;
}

int32_t config_clock(ClockIdType id, uint32_t value) {
  ClockNode *n = clock_of(id);
  if (!n) return CLOCK_ERROR_NULL;
  if (value < 1 || value > 11) return CLOCK_ERROR_OUT_OF_RANGE;
  ClockLock lock(Clock_Context());
  HAL_clk_ConfigClock(n->hw, value);
  return CLOCK_SUCCESS;
}

int32_t get_power_domain_id(const char *name, ClockIdType *id) {
  if (!name || !id) return CLOCK_ERROR_NULL;
  *id = 0;
  ClockDriverContext &c = Clock_Context();
  for (uint32_t i = 0; i < c.power_domain_count; i++)
    if (std::strcmp(c.power_domains[i].name, name) == 0) {
      *id = reinterpret_cast<ClockIdType>(&c.power_domains[i]);
      return CLOCK_SUCCESS;
    }
  return CLOCK_ERROR_NOT_FOUND;
}

int32_t enable_power_domain(ClockIdType id) {
  auto *p = reinterpret_cast<ClockPowerDomainNode *>(id);
  if (!p) return CLOCK_ERROR_NULL;
  ClockDriverContext &c = Clock_Context();
  ClockLock lock(c);
  // This chip's hardware layer installs no power domain with operations.
  if (p->refs == 0 && !p->on) {
    p->on = 1;
    if (logs(c, p->flags, 1u, kClockLogPowerEnable)) Clock_Log(c, 1, "%s (Enabled: 1)", p->name);
  }
  p->refs++;
  return CLOCK_SUCCESS;
}

int32_t disable_power_domain(ClockIdType id) {
  auto *p = reinterpret_cast<ClockPowerDomainNode *>(id);
  if (!p) return CLOCK_ERROR_NULL;
  ClockDriverContext &c = Clock_Context();
  ClockLock lock(c);
  // Below 2 covers the last user and also a domain that is on without users, so a disable can turn
  // off one that was never counted.
  if (p->refs < 2 && !(p->flags & kNodeNeverOff) && !(c.flags & kClockPowerNeverOff) && p->on) {
    p->on = 0;
    if (logs(c, p->flags, 1u, kClockLogPowerEnable)) Clock_Log(c, 1, "%s (Enabled: 0)", p->name);
  }
  if (p->refs) p->refs--;
  return CLOCK_SUCCESS;
}

int32_t get_source_id(const char *name, ClockIdType *id) {
  if (!name || !id) return CLOCK_ERROR_NULL;
  ClockSourceNode *s = nullptr;
  const int32_t r = Clock_FindSource(Clock_Context(), name, &s);
  *id = reinterpret_cast<ClockIdType>(s);
  return r;
}

int32_t enable_source(ClockIdType id) {
  auto *s = reinterpret_cast<ClockSourceNode *>(id);
  if (!s) return CLOCK_ERROR_NULL;
  ClockDriverContext &c = Clock_Context();
  // Unmanaged sources are handled without the driver mutex, in the other source calls below as
  // well.
  if (!unmanaged(s)) zelt_pimutex_lock(c.mutex.get());
  int32_t r = CLOCK_SUCCESS;
  // Only the first client takes a reference in the driver; later ones raise clients alone. If the
  // enable fails, the count stays 0 and the next call tries again.
  if (s->clients == 0 && Clock_EnableSourceInternal(c, s, false) != CLOCK_SUCCESS) r = CLOCK_ERROR_HW;
  if (r == CLOCK_SUCCESS) s->clients++;
  if (!unmanaged(s)) zelt_pimutex_unlock(c.mutex.get());
  return r;
}

int32_t disable_source(ClockIdType id) {
  auto *s = reinterpret_cast<ClockSourceNode *>(id);
  if (!s) return CLOCK_ERROR_NULL;
  ClockDriverContext &c = Clock_Context();
  if (!unmanaged(s)) zelt_pimutex_lock(c.mutex.get());
  int32_t r = CLOCK_SUCCESS;
  // The driver's reference goes back with the last client. On failure the count is kept, so the
  // release can be repeated.
  if (s->clients == 1 && Clock_DisableSourceInternal(c, s, false, false) != CLOCK_SUCCESS) r = CLOCK_ERROR_HW;
  if (r == CLOCK_SUCCESS && s->clients) s->clients--;
  if (!unmanaged(s)) zelt_pimutex_unlock(c.mutex.get());
  return r;
}

int32_t set_source_frequency(ClockIdType id, uint32_t freq, uint32_t match, uint32_t *result) {
  if (result) *result = 0;
  auto *s = reinterpret_cast<ClockSourceNode *>(id);
  if (!s || !result) return CLOCK_ERROR_NULL;
  const uint32_t unit = unit_of(match);
  const ClockSourceFreqConfig *cfg = nullptr;
  if (Clock_FindSourceConfig(s->bsp->configs, freq * unit, match, &cfg) != CLOCK_SUCCESS) return CLOCK_ERROR_NO_PLAN;
  ClockDriverContext &c = Clock_Context();
  if (!unmanaged(s)) zelt_pimutex_lock(c.mutex.get());
  int32_t r = CLOCK_SUCCESS;
  if (s->active != cfg) {
    if (Clock_ConfigSource(c, s, cfg) != CLOCK_SUCCESS) {
      r = CLOCK_ERROR_HW;
    } else {
      if (logs(c, s->flags, kClockLogFreq, kClockLogFreq)) Clock_Log(c, 2, "%s (Freq: %lu)", s->name, cfg->freq);
      vorx_trace_event(kTraceSourceFreq, 2, s->id, cfg->freq);
    }
  }
  if (r == CLOCK_SUCCESS) *result = cfg->freq / unit;
  if (!unmanaged(s)) zelt_pimutex_unlock(c.mutex.get());
  return r;
}

// Feeds a domain from one of the four external inputs with divider values given by the caller. The
// plan is used only to find the voltage level and the rate to record.
int32_t select_external_source(ClockIdType id, uint32_t freq, uint32_t number, uint32_t div2x, uint32_t m, uint32_t n,
                               uint32_t n2d) {
  ClockNode *node = clock_of(id);
  if (!node || number > 3) return CLOCK_ERROR_NULL;
  ClockDomainNode *d = node->domain;
  if (!d) return CLOCK_ERROR_HW;
  ClockDriverContext &c = Clock_Context();
  ClockLock lock(c);
  const ClockFreqPlanEntry *e = nullptr;
  // With a rate of 0 no entry is chosen, so the vote is level 0 and the domain is left without an
  // active entry.
  if (freq != 0) {
    // Among the entries fed by the external sources: the first at or above
    // the rate, else the last one.
    for (const ClockFreqPlanEntry *p = d->plan; p && p->freq; p++) {
      // With external entries of 10, 20 and 40 MHz, a request of 25 MHz takes the 40 MHz one, and
      // so does a request of 50 MHz, as the last one seen.
      if (!Clock_IsBSPSupported(&p->range) || p->mux.source < HAL_CLK_SOURCE_EXTERNAL1 ||
          p->mux.source > HAL_CLK_SOURCE_EXTERNAL4)
        continue;
      e = p;
      if (p->freq >= freq) break;
    }
  }
  const bool voting = (d->ref_required || d->ref_suppressible) && !(d->flags & kDomainNoVote);
  const ClockVoltageVote vote{level_of(e), (uint8_t)(d->ref_required == 0)};
  if (voting && vote.level > d->vote.level) Clock_VoltageVote(c, &d->vote, vote);
  // A number from 0 to 3 maps to EXTERNAL1 to EXTERNAL4, which is why larger ones are refused at
  // the top.
  const HAL_clk_ClockMuxConfigType mux{HAL_CLK_SOURCE_EXTERNAL1 + number, div2x, m, n, n2d};
  if (HAL_clk_ConfigClockMux(d->hw, &mux) != 0) return CLOCK_ERROR_HW;
  if (voting && vote.level < d->vote.level) Clock_VoltageVote(c, &d->vote, vote);
  if (d->source && d->ref_required)
    Clock_DisableSourceInternal(c, d->source, (d->flags & kNodeSuppressible) != 0, false);
  // External inputs aren't tracked as the domain's source, so later enables of this domain
  // reference no source.
  d->source = nullptr;
  d->active = e;
  return CLOCK_SUCCESS;
}

// Euclid's method: 48 and 18 leave 12, then 6, then 0, which gives 6. If b is 0 the result is a.
uint32_t gcd(uint32_t a, uint32_t b) {
  while (b) {
    const uint32_t t = a % b;
    a = b;
    b = t;
  }
  return a;
}

// Derives a clock of 16 * num / den times the reference rate, the reference being the source of
// ref's domain after its pre-divider. The setting is built on the heap, as no plan holds it, and
// the domain keeps it until its next change.
int32_t set_uart_baud_clock(ClockIdType id, ClockIdType ref_id, uint32_t num, uint32_t den, uint32_t *result) {
  if (result) *result = 0;
  ClockNode *node = clock_of(id), *ref = clock_of(ref_id);
  if (!node || !ref || !result) return CLOCK_ERROR_NULL;
  const auto *levels = static_cast<const ClockFreqPlanEntry *>(Clock_GetPropertyValue("UARTClockConfig"));
  if (!node->domain || !ref->domain || !ref->domain->active || !levels) return CLOCK_ERROR_HW;
  ClockDriverContext &c = Clock_Context();
  ClockLock lock(c);
  const ClockFreqPlanEntry *r = ref->domain->active;
  ClockSourceNode *src = Clock_MappedSource(c, r->mux.source);
  if (!src || !src->active || num == 0 || den == 0) return CLOCK_SUCCESS;
  // A setting this step made carries no pre-divider (field 0): it divides
  // by one, so the step can be taken again from its own result.
  const uint32_t div2x = r->mux.div2x ? r->mux.div2x : 2u;
  // The pre-divider is held as twice its value, hence the division by 2. With num 3, den 625 and
  // div2x 2 this gives 48/625, and a 19.2 MHz source yields 1474560 Hz. With div2x 4 it gives
  // 48/1250, reduced to 24/625, and half that rate.
  const uint64_t m0 = (uint64_t)num * 16u, n0 = (uint64_t)den * div2x / 2u;
  const uint32_t g = gcd((uint32_t)m0, (uint32_t)n0);
  if (g == 0 || n0 == 0) return CLOCK_SUCCESS;
  const uint32_t m = (uint32_t)(m0 / g), n = (uint32_t)(n0 / g);
  // The product needs 64 bits: 48 times 600 MHz is already far beyond 32.
  const uint32_t hz = (uint32_t)((uint64_t)m * src->active->freq / n);
  auto *e = static_cast<ClockFreqPlanEntry *>(std::calloc(1, sizeof(ClockFreqPlanEntry)));
  if (!e) Clock_Fatal("ClockDriver", 1955);
  e->freq = hz;
  e->mux = HAL_clk_ClockMuxConfigType{r->mux.source, 0, m, n, n};
  // Used when hz is above the whole table; otherwise the first entry at or above hz supplies the
  // level. The table ends at a rate of 0.
  e->level = 7;
  for (const ClockFreqPlanEntry *p = levels; p->freq; p++)
    if (p->freq >= hz) {
      e->level = p->level;
      break;
    }
  if (Clock_SetClockConfig(c, node->domain, e) != CLOCK_SUCCESS) {
    // A failed change never stores the entry in the domain, so it still belongs to this function.
    std::free(e);
    return CLOCK_ERROR_HW;
  }
  // Set only after the change succeeds. Clock_SetClockConfig reads this flag as describing the
  // previous entry and clears it, so setting it earlier could make it free an entry of the static
  // plan.
  node->domain->flags |= kDomainAllocated;
  if (logs(c, node->flags, kClockLogFreq, kClockLogFreq)) Clock_Log(c, 2, "%s (Freq: %lu)", node->name, hz);
  *result = hz;
  return CLOCK_SUCCESS;
}

int32_t get_source_frequency(ClockIdType id, uint32_t *hz) {
  if (hz) *hz = 0;
  auto *s = reinterpret_cast<ClockSourceNode *>(id);
  if (!s || !hz) return CLOCK_ERROR_NULL;
  ClockDriverContext &c = Clock_Context();
  if (!unmanaged(s)) zelt_pimutex_lock(c.mutex.get());
  // With no recorded setting, the PLL is read back and compared with the source's table by its
  // dividers and its L, M and N values. If nothing matches, the rate stays 0 and the call still
  // succeeds.
  if (s->active) {
    *hz = s->active->freq;
  } else {
    HAL_clk_PLLConfigType hw{};
    HAL_clk_DetectPLLConfig(s->id, &hw);
    for (const ClockSourceFreqConfig *f = s->bsp->configs; f && f->freq; f++)
      if (f->pll.pre_div == hw.pre_div && f->pll.post_div == hw.post_div && f->pll.l == hw.l && f->pll.m == hw.m &&
          f->pll.n == hw.n) {
        *hz = f->freq;
        break;
      }
  }
  if (!unmanaged(s)) zelt_pimutex_unlock(c.mutex.get());
  return CLOCK_SUCCESS;
}

}  // namespace clock_ops
