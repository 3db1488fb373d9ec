// The core's power model (hw/power_model.h): time, entries and charge per
// core state, from the counter.
//
// The lock is a leaf; listeners are called after it is dropped. Charge is
// summed in microampere-ticks as each state ends; running charge uses the
// CPU rate sampled when running began.
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "hw/clock_ctrl.h"
#include "hw/hw.h"
#include "hw/power_model.h"
#include "run/control.h"

namespace {

struct Model {
  hw_core_state state = HW_CORE_RUNNING;
  uint64_t since = 0, origin = 0;
  uint32_t state_ua = 0;
  bool xo_off = false;
  uint64_t ticks[HW_CORE_STATES] = {};
  uint32_t entries[HW_CORE_STATES] = {};
  uint32_t xo_off_entries = 0;
  long double charge = 0;  // microampere-ticks
  hw_power_listener listener{};
};

std::mutex g_lock;
Model g;

uint32_t running_ua() {
  hw_clock_state c{};
  const uint32_t hz = hw_clock_get(HW_CLOCK_CPU_NAME, &c) == 0 && c.on ? c.hz : 0;
  return (uint32_t)((uint64_t)HW_POWER_RUN_UA_AT_TOP * hz / HW_POWER_TOP_HZ) + HW_POWER_WAIT_UA;
}

uint32_t ua_of(hw_core_state s, uint32_t run_ua) {
  switch (s) {
    case HW_CORE_WAIT: return HW_POWER_WAIT_UA;
    case HW_CORE_COLLAPSE: return g.xo_off ? HW_POWER_COLLAPSE_XO_OFF_UA : HW_POWER_COLLAPSE_UA;
    default: return run_ua;
  }
}

// Ends the current state at now; lock held.
void close_locked(uint64_t now) {
  const uint64_t d = now > g.since ? now - g.since : 0;
  g.ticks[g.state] += d;
  g.charge += (long double)d * ua_of(g.state, g.state_ua);
  g.since = now;
}

void switch_to(hw_core_state s, uint32_t run_ua) {
  const uint64_t now = hw_clock_now();
  std::lock_guard<std::mutex> l(g_lock);
  close_locked(now);
  if (s != HW_CORE_COLLAPSE) g.xo_off = false;
  g.state = s;
  g.state_ua = run_ua;
  g.entries[s]++;
}

}  // namespace

extern "C" {

void hw_power_core_enter(hw_core_state state, uint32_t flags) {
  if (state >= HW_CORE_STATES) return;
  switch_to(state, 0);
  hw_power_listener l;
  {
    std::lock_guard<std::mutex> lk(g_lock);
    l = g.listener;
  }
  if (state == HW_CORE_COLLAPSE && (flags & HW_CORE_HANDOVER) && l.handover) l.handover(l.ctx);
}

void hw_power_core_exit(void) {
  hw_power_listener l;
  bool handed;
  {
    std::lock_guard<std::mutex> lk(g_lock);
    l = g.listener;
    handed = g.state == HW_CORE_COLLAPSE;
  }
  if (handed && l.wake) l.wake(l.ctx);
  // The clock model's rate is read without the model's lock held.
  const uint32_t ua = running_ua();
  switch_to(HW_CORE_RUNNING, ua);
}

hw_core_state hw_power_core_state(void) {
  std::lock_guard<std::mutex> l(g_lock);
  return g.state;
}

void hw_power_set_crystal_off(int off) {
  const uint64_t now = hw_clock_now();
  std::lock_guard<std::mutex> l(g_lock);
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
  const uint32_t run_ua = running_ua();
  const uint64_t now = hw_clock_now();
  std::lock_guard<std::mutex> l(g_lock);
  if (g.state == HW_CORE_RUNNING && g.state_ua == 0) g.state_ua = run_ua;  // running since power-on
  close_locked(now);
  for (int i = 0; i < HW_CORE_STATES; i++) {
    out->ticks[i] = g.ticks[i];
    out->entries[i] = g.entries[i];
  }
  out->xo_off_entries = g.xo_off_entries;
  const uint64_t span = now > g.origin ? now - g.origin : 0;
  out->average_ua = span ? (uint32_t)(g.charge / span) : ua_of(g.state, g.state_ua);
}

void hw_power_stats_reset(void) {
  const uint64_t now = hw_clock_now();
  std::lock_guard<std::mutex> l(g_lock);
  const hw_core_state s = g.state;
  const uint32_t ua = g.state_ua;
  const bool xo = g.xo_off;
  const hw_power_listener keep = g.listener;
  g = Model{};
  g.state = s;
  g.state_ua = ua;
  g.xo_off = xo;
  g.listener = keep;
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
        char more[256];
        std::snprintf(more, sizeof more,
                      ",\"state\":\"%s\",\"crystal_off_entries\":%u,\"current_ua\":{\"running_at_top\":%u,"
                      "\"wait\":%u,\"collapse\":%u,\"collapse_crystal_off\":%u}",
                      hw_power_state_name(hw_power_core_state()), st.xo_off_entries,
                      HW_POWER_RUN_UA_AT_TOP + HW_POWER_WAIT_UA, HW_POWER_WAIT_UA, HW_POWER_COLLAPSE_UA,
                      HW_POWER_COLLAPSE_XO_OFF_UA);
        return "\"power\":" + std::string(buf) + more;
      });
}
