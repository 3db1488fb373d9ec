// The clock self-test ("Clock BIST Log": every clock switched through every
// plan entry valid for this chip, each rate checked by the frequency
// counter) and the state dump into a caller's log. Both use only the
// driver's own operations and the hardware layer's capability queries;
// neither stops the system.
#include <cstdlib>

#include "ClockDriver.h"
#include "ULogFront.h"
#include "vorx.h"

namespace clock_ops {
int32_t enable_clock(ClockIdType id);
int32_t disable_clock(ClockIdType id);
int32_t set_clock_frequency(ClockIdType id, uint32_t freq, uint32_t match, uint32_t *result);
int32_t is_clock_enabled(ClockIdType id, uint32_t *on);
int32_t is_clock_on(ClockIdType id, uint32_t *on);
int32_t calc_clock_frequency(ClockIdType id, uint32_t *hz);
}  // namespace clock_ops

namespace {

// Upper bound on status reads in poll_on. Each read that misses is followed by
// HAL_clk_BusyWait(1), so a clock that never reaches the wanted state costs 151 such waits before
// the poll gives up.
constexpr uint32_t kPolls = 151;
constexpr uint32_t kTraceState = 7, kTraceStateMeasured = 8;
// In Hz. An error of up to and including 1000 Hz passes whatever the rate; a larger one is judged
// against a margin that grows with the rate (see test_frequency).
constexpr int32_t kTolerance = 1000;
constexpr const char *kLogHeader = "Content-Type: text/tagged-log-1.0;";

// Carries the log through the test steps. n must equal the number of conversions in fmt, since it
// selects how many arguments are passed on; strings travel as their address cast to uintptr_t.
struct Bist {
  ULogHandle log;
  void line(uint32_t n, const char *fmt, uintptr_t a = 0, uintptr_t b = 0) {
    if (n == 0) ULogFront_RealTimePrintf(log, 0, fmt);
    else if (n == 1) ULogFront_RealTimePrintf(log, 1, fmt, a);
    else ULogFront_RealTimePrintf(log, 2, fmt, a, b);
  }
};

// The id the clock operations take is the node's address itself, so the test reaches a clock
// straight from the driver's table without looking it up by name.
ClockIdType id_of(ClockNode *n) { return reinterpret_cast<ClockIdType>(n); }

// Polls the running state until it is want: false on an error or when it
// never gets there.
bool poll_on(ClockNode *n, uint32_t want, uint32_t *on) {
  // The state is read before the first wait, so a clock already in the wanted state costs no
  // delay.
  for (uint32_t i = 0; i < kPolls; i++) {
    if (clock_ops::is_clock_on(id_of(n), on) != CLOCK_SUCCESS) return false;
    if (*on == want) return true;
    HAL_clk_BusyWait(1);
  }
  // After a timeout *on still holds the last state read, which test_frequency logs when a clock
  // does not stop.
  return false;
}

// Measures and logs; false on an error.
bool measure(Bist &b, ClockNode *n, bool can_measure, uint32_t *hz) {
  *hz = 0;
  // A clock that cannot be measured is no failure: the result is true with *hz left at 0. Callers
  // must therefore test can_measure themselves before comparing *hz with a wanted rate.
  if (!can_measure) {
    b.line(0, "   CalcClockFrequency: NOT SUPPORTED");
    return true;
  }
  if (clock_ops::calc_clock_frequency(id_of(n), hz) != CLOCK_SUCCESS) {
    b.line(0, "   CalcClockFrequency: ERROR");
    return false;
  }
  b.line(1, "   CalcClockFrequency: %d Hz", *hz);
  return true;
}

// Asks (and logs) whether an enabled clock runs: false on an error or when
// it does not.
bool check_running(Bist &b, ClockNode *n, bool can_on) {
  if (!can_on) {
    b.line(0, "   IsClockOn: NOT SUPPORTED");
    return true;
  }
  uint32_t on = 0;
  if (clock_ops::is_clock_on(id_of(n), &on) != CLOCK_SUCCESS) {
    b.line(0, "   IsClockOn: ERROR");
    return false;
  }
  b.line(1, "   IsClockOn: %d", on);
  if (!on) b.line(0, "   IsClockOn: status mismatch");
  return on != 0;
}

// Sets a plan entry exactly; false on an error or another rate.
bool set_entry(Bist &b, ClockNode *n, const ClockFreqPlanEntry *e) {
  uint32_t got = 0;
  // An exact match is requested and the returned rate is compared as well, so a rate other than
  // the plan's fails here, before anything is measured.
  if (clock_ops::set_clock_frequency(id_of(n), e->freq, CLOCK_FREQUENCY_HZ_EXACT, &got) != CLOCK_SUCCESS) {
    b.line(0, "   SetClockFrequency: ERROR");
    return false;
  }
  b.line(1, "   SetClockFrequency:  %d Hz", got);
  if (got != e->freq) {
    b.line(2, "   Frequency mismatch -- wanted: %d Hz vs got: %d Hz", e->freq, got);
    return false;
  }
  return true;
}

// Takes a clock that is currently disabled through enable, the sweep of its plan, and disable.
// Once the enable has succeeded, a failure only clears ok and falls through to the disable, so the
// reference taken here is given back; returning early in between would leave the clock on.
bool test_frequency(Bist &b, ClockNode *n, bool can_on, bool can_measure) {
  ClockDomainNode *d = n->domain;
  bool ok = true;
  // A domain with a plan but no active entry is given its first entry valid for this chip before
  // the clock is enabled. The plan ends at the entry whose frequency is 0. A failure here does not
  // skip the enable and disable, only the sweep.
  if (d && d->plan && !d->active) {
    b.line(0, "   Initializing clock domain");
    for (const ClockFreqPlanEntry *e = d->plan; e->freq; e++)
      if (Clock_IsBSPSupported(&e->range)) {
        ok = set_entry(b, n, e);
        break;
      }
  }
  if (clock_ops::enable_clock(id_of(n)) != CLOCK_SUCCESS) {
    b.line(0, "   EnableClock: ERROR");
    return false;
  }
  b.line(0, "   EnableClock: SUCCESS");
  uint32_t on = 0;
  if (clock_ops::is_clock_enabled(id_of(n), &on) != CLOCK_SUCCESS) {
    b.line(0, "   IsClockEnabled: ERROR");
    ok = false;
  } else {
    b.line(1, "   IsClockEnabled: %d", on);
    ok = ok && on;
  }
  if (!check_running(b, n, can_on)) ok = false;
  // Without a domain or a plan there is no rate to choose or compare with, so the clock is only
  // measured and any rate read is accepted.
  if (ok && (!d || !d->plan)) {
    b.line(0, "   SetClockFrequency: NOT SUPPORTED");
    uint32_t hz = 0;
    ok = measure(b, n, can_measure, &hz);
  } else if (ok) {
    // The sweep stops at the first failing entry. It does not return to the earlier rate: the
    // domain stays at the last entry that was set.
    for (const ClockFreqPlanEntry *e = d->plan; e->freq && ok; e++) {
      if (!Clock_IsBSPSupported(&e->range)) continue;
      if (!set_entry(b, n, e)) {
        ok = false;
        break;
      }
      if (can_on && !poll_on(n, 1, &on)) {
        b.line(1, "   Unable to turn ON clock: %s.", reinterpret_cast<uintptr_t>(n->name));
        ok = false;
        break;
      }
      uint32_t hz = 0;
      if (!measure(b, n, can_measure, &hz)) {
        ok = false;
        break;
      }
      if (!can_measure) continue;
      // The unsigned difference wraps when the measured rate is the higher one, and the cast turns
      // it back into a signed value: 19200000 wanted and 19201500 measured gives -1500, so err is
      // 1500.
      const int32_t err = std::abs((int32_t)(e->freq - hz));
      if (err < kTolerance + 1) {
        b.line(2, "   Frequency error %d Hz is within error tolerance of %d Hz", (uint32_t)err, (uint32_t)kTolerance);
      } else {
        // 100 Hz for each whole MHz, the division dropping the fraction first: 19200000 Hz gives
        // 19 * 100 = 1900, so an error of 1500 passes and one of 2000 fails. Below 11 MHz the
        // margin is at most 1000, so there an error that missed the fixed tolerance fails here
        // too.
        const uint32_t margin = (e->freq / 1000000u) * 100u;
        if ((uint32_t)err > margin) {
          b.line(2, "   Frequency error %d Hz exceeds error margin of %d Hz", (uint32_t)err, margin);
          ok = false;
        } else {
          b.line(2, "   Frequency error %d Hz is within error margin of %d Hz", (uint32_t)err, margin);
        }
      }
    }
  }
  if (clock_ops::disable_clock(id_of(n)) != CLOCK_SUCCESS) {
    b.line(0, "   DisableClock: ERROR");
    return false;
  }
  b.line(0, "   DisableClock: SUCCESS");
  if (clock_ops::is_clock_enabled(id_of(n), &on) != CLOCK_SUCCESS) {
    b.line(0, "   IsClockEnabled: ERROR");
    ok = false;
  } else {
    b.line(1, "   IsClockEnabled: %d", on);
    // test_clock comes here only for a clock that read as not enabled, so dropping the one
    // reference taken above must bring it back to that state.
    if (on) ok = false;
  }
  if (can_on) {
    const bool stopped = poll_on(n, 0, &on);
    b.line(1, "   IsClockOn: %d", on);
    if (!stopped) {
      b.line(1, "   Unable to turn OFF clock: %s.", reinterpret_cast<uintptr_t>(n->name));
      ok = false;
    }
  }
  return ok;
}

// One clock: 1 passed, 0 failed.
bool test_clock(Bist &b, ClockNode *n) {
  if (!n) {
    b.line(0, "   INVALID CONFIGURATION DETECTED -- test aborted");
    return false;
  }
  b.line(1, "Testing %s...", reinterpret_cast<uintptr_t>(n->name));
  const bool can_enable = HAL_clk_IsClockSupported(n->hw, HAL_CLK_CLOCK_API_ENABLE);
  const bool can_on = HAL_clk_IsClockSupported(n->hw, HAL_CLK_CLOCK_API_ISON);
  const bool can_measure = HAL_clk_IsClockSupported(n->hw, HAL_CLK_CLOCK_API_CALCFREQ);
  uint32_t enabled = 0, on = 0, hz = 0;
  bool ok = true;
  if (clock_ops::is_clock_enabled(id_of(n), &enabled) != CLOCK_SUCCESS) {
    b.line(0, "   IsClockEnabled: ERROR");
    ok = false;
  } else if (enabled) {
    // Enabled by hardware or another master: only looked at.
    b.line(1, "   IsClockEnabled: %d", enabled);
    if (!check_running(b, n, can_on)) ok = false;
    if (ok) ok = measure(b, n, can_measure, &hz);
  } else if (!can_enable) {
    // Not a failure: ok stays true and the clock counts as passed.
    b.line(0, "   EnableClock: NOT SUPPORTED");
  } else {
    if (can_on) {
      if (clock_ops::is_clock_on(id_of(n), &on) != CLOCK_SUCCESS) {
        b.line(0, "   IsClockOn: ERROR");
        ok = false;
      } else {
        b.line(1, "   IsClockOn: %d", on);
        // The clock runs although it reads as not enabled, so a later check that it stops would
        // prove nothing. It is left alone and not counted as failed, and the closing passed or
        // failed line is not written.
        if (on) {
          b.line(0, "   IsClockOn: status mismatch -- test aborted");
          return true;
        }
      }
    }
    if (ok) ok = test_frequency(b, n, can_on, can_measure);
  }
  b.line(1, ok ? "   Clock %s BIST Passed!" : "   Clock %s BIST Failed!", reinterpret_cast<uintptr_t>(n->name));
  return ok;
}

}  // namespace

int32_t Clock_BIST(void) {
  ClockDriverContext &c = Clock_Context();
  if (!c.initialised) return CLOCK_ERROR;
  // The log is created on the first run and kept in the driver context, so later runs append to it
  // and the header is written once.
  if (!c.bist_log) {
    ULogFront_RealTimeInit(&c.bist_log, "Clock BIST Log", c.bist_log_size, ULOG_MEM_HEAP, ULOG_LOCK_OS);
    ULogFront_RealTimePrintf(c.bist_log, 0, kLogHeader);
  }
  Bist b{c.bist_log};
  uint32_t failed = 0;
  // A failing clock does not end the run; it is counted and the next one is tested.
  for (uint32_t i = 0; i < c.clock_count; i++)
    if (!test_clock(b, &c.clocks[i])) failed++;
  if (failed == 0) b.line(0, "Clock BIST Passed!");
  else b.line(2, "Clock BIST Failed %d out of %d tests!", failed, c.clock_count);
  return failed ? CLOCK_ERROR : CLOCK_SUCCESS;
}

// Writes two comma-separated tables, clocks and then power domains, one record per row. The first
// record the log refuses ends the dump with CLOCK_ERROR_HW, leaving the rows already written.
int32_t Clock_LogState(ULogHandle log, uint32_t flags) {
  if (!log) return CLOCK_ERROR_NULL;
  ClockDriverContext &c = Clock_Context();
  if (ULogFront_RealTimePrintf(log, 0, ",CLOCK,ON,ENABLED,RESET,REF COUNT,FREQ CONFIG,FREQ CALC,VOLTAGE,SOURCE") != 0)
    return CLOCK_ERROR_HW;
  for (uint32_t i = 0; i < c.clock_count; i++) {
    ClockNode *n = &c.clocks[i];
    uint32_t v = 0;
    // -1 marks a state the hardware layer cannot report or whose query failed, which keeps it
    // apart from a real 0 for off. The next two columns use -1 the same way for an unsupported
    // query.
    const int32_t on = HAL_clk_IsClockSupported(n->hw, HAL_CLK_CLOCK_API_ISON)
                           ? (clock_ops::is_clock_on(id_of(n), &v) == CLOCK_SUCCESS ? (int32_t)v : -1)
                           : -1;
    const int32_t en = HAL_clk_IsClockSupported(n->hw, HAL_CLK_CLOCK_API_ISENABLED)
                           ? (clock_ops::is_clock_enabled(id_of(n), &v) == CLOCK_SUCCESS ? (int32_t)v : -1)
                           : -1;
    const int32_t reset = HAL_clk_IsClockSupported(n->hw, HAL_CLK_CLOCK_API_RESET) ? HAL_clk_IsClockReset(n->hw) : -1;
    const ClockDomainNode *d = n->domain;
    // 0 when the clock has no domain or its domain has no active entry yet.
    const uint32_t cfg = d && d->active ? d->active->freq : 0;
    const uint32_t level = d ? d->vote.level : 0, source = d && d->source ? d->source->id : 0;
    const uintptr_t name = reinterpret_cast<uintptr_t>(n->name);
    int r;
    uint32_t hz = 0;
    // Bit 0 of flags asks for measured rates; clocks that cannot be measured still get a row, in
    // the shorter form below.
    const bool measured = (flags & 1) && HAL_clk_IsClockSupported(n->hw, HAL_CLK_CLOCK_API_CALCFREQ);
    if (measured) clock_ops::calc_clock_frequency(id_of(n), &hz);
    const uint32_t test_id = HAL_clk_GetClockDebugId(n->hw);
    if (measured) vorx_trace_event(kTraceStateMeasured, 4, test_id, (uint32_t)on, (uint32_t)reset, hz);
    else vorx_trace_event(kTraceState, 3, test_id, (uint32_t)on, (uint32_t)reset);
    if (measured) {
      r = ULogFront_RealTimePrintf(log, 9, ",%s,%d,%d,%d,%d,%u,%u,%d,%d", name, on, en, reset, n->refs, cfg, hz, level,
                                   source);
    } else {
      // The literal -1 fills the FREQ CALC column so the row keeps the header's layout, hence 8
      // arguments instead of 9.
      r = ULogFront_RealTimePrintf(log, 8, ",%s,%d,%d,%d,%d,%u,-1,%d,%d", name, on, en, reset, n->refs, cfg, level,
                                   source);
    }
    if (r != 0) return CLOCK_ERROR_HW;
  }
  if (ULogFront_RealTimePrintf(log, 0, "") != 0 || ULogFront_RealTimePrintf(log, 0, "") != 0 ||
      ULogFront_RealTimePrintf(log, 0, ",POWER DOMAIN,ON,ENABLED,REF COUNT") != 0)
    return CLOCK_ERROR_HW;
  for (uint32_t i = 0; i < c.power_domain_count; i++) {
    const ClockPowerDomainNode &p = c.power_domains[i];
    // A power domain's node has a single on flag, which fills both the ON and the ENABLED column.
    if (ULogFront_RealTimePrintf(log, 4, ",%s,%d,%d,%d", reinterpret_cast<uintptr_t>(p.name), (uint32_t)p.on,
                                 (uint32_t)p.on, p.refs) != 0)
      return CLOCK_ERROR_HW;
  }
  return CLOCK_SUCCESS;
}
