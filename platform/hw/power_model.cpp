// The core's power model (hw/power_model.h): time, entries and charge per
// core state, from the counter.
//
// The lock is a leaf; listeners are called after it is dropped. Charge is
// summed in microampere-ticks as each state ends and whenever the rails'
// levels change, so each stretch is counted at the levels in force during
// it; running charge uses the CPU rate sampled when running began.
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "hw/clock_ctrl.h"
#include "hw/hw.h"
#include "hw/power_model.h"
#include "run/control.h"

namespace {

// Totals cover the time from origin up to since; the stretch after since is still open and belongs
// to state. Whatever changes the current drawn (state, rate, rail levels, crystal) must call
// close_locked first, or the open stretch would be charged at the new current.
struct Model {
  hw_core_state state = HW_CORE_RUNNING;
  uint64_t since = 0, origin = 0;
  uint32_t run_hz = 0;  // the CPU rate while running, sampled when running began
  bool run_sampled = false;
  bool xo_off = false;
  uint32_t logic_level = HW_POWER_RAIL_NOMINAL_LEVEL, memory_level = HW_POWER_RAIL_NOMINAL_LEVEL;
  uint64_t ticks[HW_CORE_STATES] = {};
  uint32_t entries[HW_CORE_STATES] = {};
  uint32_t xo_off_entries = 0;
  long double charge = 0;  // microampere-ticks
  hw_power_listener listener{};
};

std::mutex g_lock;
Model g;

// Gives 0 when the clock cannot be read or is off, which leaves only the floor current in ua_of.
// Called without g_lock held.
uint32_t cpu_hz() {
  hw_clock_state c{};
  return hw_clock_get(HW_CLOCK_CPU_NAME, &c) == 0 && c.on ? c.hz : 0;
}

// The current of a state at a CPU rate and the rails' levels now; lock held.
uint32_t ua_of(hw_core_state s, uint32_t hz) {
  const uint64_t logic_mv = hw_power_rail_mv(g.logic_level), memory_mv = hw_power_rail_mv(g.memory_level);
  const uint64_t nominal_mv = hw_power_rail_mv(HW_POWER_RAIL_NOMINAL_LEVEL);
  // The crystal matters only in collapse. Wait and running share the wait floor, and running adds
  // the core's own current on top of it.
  const uint64_t floor_ua = s == HW_CORE_COLLAPSE ? (g.xo_off ? HW_POWER_COLLAPSE_XO_OFF_UA : HW_POWER_COLLAPSE_UA)
                                                  : HW_POWER_WAIT_UA;
  // Only the rail share of the floor follows the voltages, by the mean of the two rails against
  // nominal. With both at nominal the second term is floor_ua * share / 100, so the sum is
  // floor_ua again, apart from rounding. The nominal level must have a nonzero voltage in the
  // table, as it is a divisor.
  const uint64_t floor = floor_ua * (100 - HW_POWER_RAIL_SHARE_PCT) / 100 +
                         floor_ua * HW_POWER_RAIL_SHARE_PCT * (logic_mv + memory_mv) / (200 * nominal_mv);
  if (s != HW_CORE_RUNNING) return (uint32_t)floor;
  // Scales linearly with the rate and the logic voltage: at the top rate and top level it is
  // HW_POWER_RUN_UA_AT_TOP, at half that rate about half. Multiplying in 64 bits before dividing
  // keeps the precision.
  const uint64_t core = (uint64_t)HW_POWER_RUN_UA_AT_TOP * hz / HW_POWER_TOP_HZ * logic_mv /
                        hw_power_rail_mv(HW_POWER_RAIL_TOP_LEVEL);
  return (uint32_t)(core + floor);
}

// Ends the current stretch at now; lock held.
void close_locked(uint64_t now) {
  // Callers read the counter before they take the lock, so another thread may have closed a later
  // stretch by then. Such a reading counts as zero ticks instead of wrapping to a huge unsigned
  // span.
  const uint64_t d = now > g.since ? now - g.since : 0;
  g.ticks[g.state] += d;
  g.charge += (long double)d * ua_of(g.state, g.run_hz);
  g.since = now;
}

// The old stretch is closed while state, run_hz and xo_off still hold their old values, so a
// collapse with the crystal off is charged at that lower floor before the flag is cleared.
// Entering the same state again also counts as an entry.
void switch_to(hw_core_state s, uint32_t run_hz) {
  const uint64_t now = hw_clock_now();
  std::lock_guard<std::mutex> l(g_lock);
  close_locked(now);
  if (s != HW_CORE_COLLAPSE) g.xo_off = false;
  g.state = s;
  g.run_hz = run_hz;
  g.run_sampled = s == HW_CORE_RUNNING;
  g.entries[s]++;
}

}  // namespace

extern "C" {

// The state is switched before the listener is told, so time spent in the callback counts towards
// the new state. A collapse with HW_CORE_HANDOVER calls handover; wait, or a collapse without the
// flag, calls idle; running calls nothing.
void hw_power_core_enter(hw_core_state state, uint32_t flags) {
  if (state >= HW_CORE_STATES) return;
  switch_to(state, 0);
  hw_power_listener l;
  {
    std::lock_guard<std::mutex> lk(g_lock);
    l = g.listener;
  }
  if (state == HW_CORE_COLLAPSE && (flags & HW_CORE_HANDOVER)) {
    if (l.handover) l.handover(l.ctx);
  } else if (state != HW_CORE_RUNNING && l.idle) {
    l.idle(l.ctx);
  }
}

void hw_power_core_exit(void) {
  hw_power_listener l;
  bool handed;
  {
    std::lock_guard<std::mutex> lk(g_lock);
    l = g.listener;
    handed = g.state == HW_CORE_COLLAPSE;
  }
  // Wake runs while the model still says collapse, so its time is charged there, and the CPU rate
  // is sampled only after it returns.
  if (handed && l.wake) l.wake(l.ctx);
  // The clock model's rate is read without the model's lock held.
  switch_to(HW_CORE_RUNNING, cpu_hz());
}

// The last row at or below the level wins, so the table must be in ascending order of level. A
// level below the first row gives 0. It takes no lock, which lets ua_of call it with g_lock held.
uint32_t hw_power_rail_mv(uint32_t level) {
  uint32_t mv = 0;
  for (const hw_power_rail_row &r : hw_power_rail_table)
    if (r.level <= level) mv = r.mv;
  return mv;
}

void hw_power_set_rail_levels(uint32_t logic_level, uint32_t memory_level) {
  const uint64_t now = hw_clock_now();
  std::lock_guard<std::mutex> l(g_lock);
  if (g.logic_level == logic_level && g.memory_level == memory_level) return;
  close_locked(now);
  g.logic_level = logic_level;
  g.memory_level = memory_level;
}

hw_core_state hw_power_core_state(void) {
  std::lock_guard<std::mutex> l(g_lock);
  return g.state;
}

void hw_power_set_crystal_off(int off) {
  const uint64_t now = hw_clock_now();
  std::lock_guard<std::mutex> l(g_lock);
  // Ignored outside collapse, and a repeated value is not counted as another entry.
  if (g.state != HW_CORE_COLLAPSE || g.xo_off == (off != 0)) return;
  close_locked(now);
  g.xo_off = off != 0;
  if (g.xo_off) g.xo_off_entries++;
}

void hw_power_set_listener(const hw_power_listener *l) {
  std::lock_guard<std::mutex> lk(g_lock);
  g.listener = l ? *l : hw_power_listener{};
}

void hw_power_get_stats(hw_power_stats *out) {
  if (!out) return;
  const uint32_t hz = cpu_hz();
  const uint64_t now = hw_clock_now();
  std::lock_guard<std::mutex> l(g_lock);
  // No switch_to has sampled a rate yet, so the one read before the lock stands in for the whole
  // stretch since power-on.
  if (g.state == HW_CORE_RUNNING && !g.run_sampled) {  // running since power-on
    g.run_hz = hz;
    g.run_sampled = true;
  }
  close_locked(now);
  for (int i = 0; i < HW_CORE_STATES; i++) {
    out->ticks[i] = g.ticks[i];
    out->entries[i] = g.entries[i];
  }
  out->xo_off_entries = g.xo_off_entries;
  const uint64_t span = now > g.origin ? now - g.origin : 0;
  out->current_ua = ua_of(g.state, g.run_hz);
  // Charge over elapsed ticks: 1000 ticks at 300 uA and 1000 at 100 uA make 400000 / 2000 = 200
  // uA. With no time elapsed the present current is given.
  out->average_ua = span ? (uint32_t)(g.charge / span) : out->current_ua;
  out->logic_level = g.logic_level;
  out->memory_level = g.memory_level;
}

// Clears ticks, entries and charge but keeps what describes the present: state, rate, crystal,
// rail levels and listener. The entry into the current state is not counted again.
void hw_power_stats_reset(void) {
  const uint64_t now = hw_clock_now();
  std::lock_guard<std::mutex> l(g_lock);
  Model fresh{};
  fresh.state = g.state;
  fresh.run_hz = g.run_hz;
  fresh.run_sampled = g.run_sampled;
  fresh.xo_off = g.xo_off;
  fresh.logic_level = g.logic_level;
  fresh.memory_level = g.memory_level;
  fresh.listener = g.listener;
  g = fresh;
  g.since = g.origin = now;
}

const char *hw_power_state_name(hw_core_state s) {
  static const char *const kNames[HW_CORE_STATES] = {"running", "wait", "collapse"};
  return s < HW_CORE_STATES ? kNames[s] : "?";
}

}  // extern "C"

extern "C" int hw_power_status_json(char *buf, unsigned size) {
  hw_power_stats st{};
  hw_power_get_stats(&st);
  int n = std::snprintf(buf, size, "{");
  // snprintf returns the length it wanted, so n reaching size means the text was cut. Stopping
  // there keeps size - n from wrapping.
  for (int i = 0; i < HW_CORE_STATES && n > 0 && (unsigned)n < size; i++)
    n += std::snprintf(buf + n, size - n, "\"%s\":{\"ms\":%llu,\"entries\":%u},", hw_power_state_name((hw_core_state)i),
                       (unsigned long long)hw::ticks_to_ms(st.ticks[i]), st.entries[i]);
  if (n > 0 && (unsigned)n < size) n += std::snprintf(buf + n, size - n, "\"average_ua\":%u}", st.average_ua);
  return n;
}

extern "C" void hw_power_register_control_commands(void) {
  control::register_command(
      "power", "the core's power model: power stats", [](const std::vector<std::string> &args, std::string &err) {
        if (args.size() != 1 || args[0] != "stats") {
          err = "usage: power stats";
          return std::string();
        }
        char buf[512];
        hw_power_status_json(buf, sizeof buf);
        hw_power_stats st{};
        hw_power_get_stats(&st);
        char more[384];
        std::snprintf(more, sizeof more,
                      ",\"state\":\"%s\",\"crystal_off_entries\":%u,\"now_ua\":%u,"
                      "\"rails\":{\"logic\":{\"level\":%u,\"mv\":%u},\"memory\":{\"level\":%u,\"mv\":%u}},"
                      "\"current_ua\":{\"running_at_top\":%u,\"wait\":%u,\"collapse\":%u,\"collapse_crystal_off\":%u}",
                      hw_power_state_name(hw_power_core_state()), st.xo_off_entries, st.current_ua, st.logic_level,
                      hw_power_rail_mv(st.logic_level), st.memory_level, hw_power_rail_mv(st.memory_level),
                      HW_POWER_RUN_UA_AT_TOP + HW_POWER_WAIT_UA, HW_POWER_WAIT_UA, HW_POWER_COLLAPSE_UA,
                      HW_POWER_COLLAPSE_XO_OFF_UA);
        // The text is a run of JSON members without outer braces; more starts with a comma because
        // it follows the closed power object.
        return "\"power\":" + std::string(buf) + more;
      });
}
