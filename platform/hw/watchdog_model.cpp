// Watchdog timer model and the board's crash buttons.
//
// State lives in g_wd under g_lock (a leaf lock: nothing is called while it
// is held). The count is not ticked: it is the sleep-clock time since the
// last kick or enable, computed from the system counter when asked. Bark and
// bite are checked on every register access and, while a stage is armed, by
// one watch thread started on first use, which sleeps until the next stage
// falls due (on virtual time, whose counter moves only when the kernel moves
// it, it looks every few milliseconds instead); a write wakes it only when it
// brings that time forward, so the firmware's kicks and its rests around
// idle cost no host wake-up. The bite itself (hw_reset) and the bark
// interrupt are raised after the lock is dropped.
//
// The register window is added when the program starts, so every firmware
// build that links this model has its watchdog, board laid out or not: the
// fatal path's forced bite must always end the run.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <thread>

#include "hw/host_thread.h"
#include "hw/hw.h"
#include "hw/watchdog.h"

namespace {

struct Watchdog {
  uint32_t enable = 0;
  uint32_t bark_time = 0;
  uint32_t bite_time = 0;
  uint64_t start = 0;  // system-counter time of the last kick or enable
  bool barked = false; // bark raised in this count period
  bool bitten = false; // the chip resets once: a bite is raised a single time
  uint32_t kicks = 0, enable_writes = 0, bite_time_writes = 0, barks = 0, bites = 0;
};

constexpr auto kWatchPeriod = std::chrono::milliseconds(2);

// Never destroyed: the watch thread may still wait on them while the
// process exits.
std::mutex &g_lock = *new std::mutex;
std::condition_variable &g_armed_cv = *new std::condition_variable;
Watchdog g_wd;
bool g_watcher_started = false;
uint64_t g_watch_until = UINT64_MAX;  // counter time the watch thread sleeps until

enum class Due { kNothing, kBark, kBite };

// Caller holds g_lock.
uint32_t count_locked() {
  if (!g_wd.enable) return 0;
  const uint64_t now = hw_clock_now();
  const uint64_t ticks = now > g_wd.start ? now - g_wd.start : 0;
  const uint64_t c = ticks * HW_WDOG_CLOCK_HZ / HW_COUNTER_HZ;
  return c > 0xFFFFFFFFull ? 0xFFFFFFFFu : (uint32_t)c;
}

bool armed_locked() { return g_wd.enable && (g_wd.bark_time || g_wd.bite_time); }

// What falls due now. A stage at `time` counts fires once the count reaches
// time - 1: the next count edge is at most one count away, and a forced bite
// (time 1) must not let the writing thread run on.
// On the host's clock a stage later than count 1 (the forced bite) waits
// out the host's slack as well, the bite a second more than the bark.
uint64_t due_at(uint32_t time, bool bite) {
  if (time <= 1 || hw_clock_is_virtual()) return time;
  return (uint64_t)time + HW_WDOG_HOST_SLACK_COUNTS + (bite ? HW_WDOG_HOST_BITE_EXTRA_COUNTS : 0);
}

Due check_locked() {
  if (!g_wd.enable) return Due::kNothing;
  const uint64_t c = (uint64_t)count_locked() + 1;
  if (g_wd.bitten) return Due::kNothing;
  if (g_wd.bite_time && c >= due_at(g_wd.bite_time, true)) {
    g_wd.bitten = true;  // the write path and the watch thread may both see it due
    g_wd.bites++;
    return Due::kBite;
  }
  if (g_wd.bark_time && !g_wd.barked && c >= due_at(g_wd.bark_time, false)) {
    g_wd.barked = true;
    g_wd.barks++;
    return Due::kBark;
  }
  return Due::kNothing;
}

// Counter time at which the next stage falls due (check_locked's rule);
// UINT64_MAX when none is armed.
uint64_t next_due_locked() {
  if (!armed_locked() || g_wd.bitten) return UINT64_MAX;
  const auto at = [](uint32_t time, bool bite) {
    const uint64_t counts = due_at(time, bite) - 1;
    return g_wd.start + (counts * HW_COUNTER_HZ + HW_WDOG_CLOCK_HZ - 1) / HW_WDOG_CLOCK_HZ;
  };
  uint64_t due = UINT64_MAX;
  if (g_wd.bite_time) due = at(g_wd.bite_time, true);
  if (g_wd.bark_time && !g_wd.barked) due = std::min<uint64_t>(due, at(g_wd.bark_time, false));
  return due;
}

void act(Due d) {
  if (d == Due::kBark) hw_intc_raise(HW_IRQ_WDOG_BARK);
  if (d == Due::kBite) {
    // A bite the firmware did not force (the fatal path writes bite time 1)
    // says so: it is the one reset the firmware's own log cannot explain.
    uint32_t time, count;
    {
      std::lock_guard<std::mutex> g(g_lock);
      time = g_wd.bite_time;
      count = count_locked();
    }
    if (time > 1) {
      char line[128];
      snprintf(line, sizeof line, "watchdog bite: no kick for %u ms (bite time %u ms)",
               (unsigned)((uint64_t)count * 1000 / HW_WDOG_CLOCK_HZ), (unsigned)((uint64_t)time * 1000 / HW_WDOG_CLOCK_HZ));
      hw_console_write(line);
    }
    hw_reset(HW_WDOG_BITE_EXIT_CODE);
  }
}

void watch() {
  hw_host_thread_begin("hw_watchdog");
  std::unique_lock<std::mutex> l(g_lock);
  for (;;) {
    Due d = check_locked();
    if (d != Due::kNothing) {
      l.unlock();
      act(d);
      l.lock();
      continue;
    }
    const uint64_t due = next_due_locked();
    g_watch_until = due;
    const uint64_t now = hw_clock_now();
    if (due == UINT64_MAX)
      g_armed_cv.wait(l);
    else if (hw_clock_is_virtual())
      g_armed_cv.wait_for(l, kWatchPeriod);
    else if (due > now)
      // Counter ticks to nanoseconds: 1e9 / 19.2e6 = 625 / 12 (rounded up).
      g_armed_cv.wait_for(l, std::chrono::nanoseconds(((due - now) * 625 + 11) / 12));
  }
}

// Caller holds g_lock.
void start_watcher_locked() {
  if (g_watcher_started || !armed_locked()) return;
  g_watcher_started = true;
  std::thread(watch).detach();
}

uint32_t wd_read(void *, uint32_t off) {
  std::lock_guard<std::mutex> g(g_lock);
  switch (off) {
    case HW_WDOG_ENABLE: return g_wd.enable;
    case HW_WDOG_BARK_TIME: return g_wd.bark_time;
    case HW_WDOG_BITE_TIME: return g_wd.bite_time;
    default: return 0;
  }
}

void wd_write(void *, uint32_t off, uint32_t v) {
  Due d = Due::kNothing;
  bool wake = false;
  {
    std::lock_guard<std::mutex> g(g_lock);
    switch (off) {
      case HW_WDOG_RESET:
        if (v & 1u) {
          g_wd.kicks++;
          g_wd.start = hw_clock_now();
          g_wd.barked = false;
        }
        break;
      case HW_WDOG_ENABLE: {
        const uint32_t on = v & 1u;
        g_wd.enable_writes++;
        if (on && !g_wd.enable) {
          g_wd.start = hw_clock_now();
          g_wd.barked = false;
        }
        g_wd.enable = on;
        break;
      }
      case HW_WDOG_BARK_TIME: g_wd.bark_time = v; break;
      case HW_WDOG_BITE_TIME:
        g_wd.bite_time = v;
        g_wd.bite_time_writes++;
        break;
      default: return;
    }
    d = check_locked();
    start_watcher_locked();
    wake = next_due_locked() < g_watch_until;
  }
  if (wake) g_armed_cv.notify_all();
  act(d);
}

void wd_power_on() {
  {
    std::lock_guard<std::mutex> g(g_lock);
    g_wd = Watchdog{};
  }
  g_armed_cv.notify_all();
}

[[maybe_unused]] const bool g_added = [] {
  hw_mmio_add(HW_WDOG_BASE, HW_WDOG_WINDOW_BYTES, wd_read, wd_write, nullptr);
  hw_power_on_hook_add(wd_power_on);
  return true;
}();

}  // namespace

extern "C" {

void hw_watchdog_state_get(hw_watchdog_state *out) {
  if (!out) return;
  std::lock_guard<std::mutex> g(g_lock);
  *out = hw_watchdog_state{g_wd.enable,        g_wd.bark_time,        g_wd.bite_time,
                           count_locked(),     g_wd.kicks,            g_wd.enable_writes,
                           g_wd.bite_time_writes, g_wd.barks,         g_wd.bites};
}

void hw_crash_button_press(uint32_t line) {
  if (line == HW_IRQ_CRASH_BUTTON_FATAL || line == HW_IRQ_CRASH_BUTTON_BITE) hw_intc_raise(line);
}

}  // extern "C"
