// The PWM block (hw/pwm.h): the enable word, each instance's written and
// taken counts, and the control command "pwm". One record under one leaf
// lock. An update is taken at once, so the update register reads 0 on the
// firmware's first poll.
#include "hw/pwm.h"

#include <mutex>
#include <string>
#include <vector>

#include "hw/hw.h"
#include "run/control.h"

namespace {

constexpr uint32_t kEnableKeep = 0xFC00u;  // bits 10-15 hold what was written
constexpr uint32_t kEnableBits = (1u << HW_PWM_INSTANCES) - 1;

// Written counts are held apart from the running ones, so new high and period values take effect
// together at the update, not one by one.
struct Instance {
  uint32_t high = 0, zero = 0, period = 0;  // as written
  uint32_t run_high = 0, run_period = 0;    // as taken by the last update
};

struct Model {
  std::mutex lock;
  uint32_t enable = 0;
  Instance inst[HW_PWM_INSTANCES];
} g;

// The first 0x1000 bytes hold the enable word and each instance has the next 0x1000 in turn, so
// offset 0x2000 + HW_PWM_HIGH is instance 1. Below 0x1000 the subtraction wraps, which is why off
// is checked too. The update register falls to the default and reads 0.
uint32_t reg_read(void *, uint32_t off) {
  std::lock_guard<std::mutex> l(g.lock);
  if (off == HW_PWM_ENABLE) return g.enable;
  const uint32_t n = off / 0x1000u - 1;
  if (off < 0x1000u || n >= HW_PWM_INSTANCES) return 0;
  const Instance &i = g.inst[n];
  switch (off % 0x1000u) {
    case HW_PWM_HIGH: return i.high;
    case HW_PWM_ZERO: return i.zero;
    case HW_PWM_PERIOD: return i.period;
    default: return 0;
  }
}

void reg_write(void *, uint32_t off, uint32_t v) {
  std::lock_guard<std::mutex> l(g.lock);
  if (off == HW_PWM_ENABLE) {
    // Takes effect at once, with no update needed; bits outside the two masks are dropped.
    g.enable = v & (kEnableBits | kEnableKeep);
    return;
  }
  const uint32_t n = off / 0x1000u - 1;
  if (off < 0x1000u || n >= HW_PWM_INSTANCES) return;
  Instance &i = g.inst[n];
  switch (off % 0x1000u) {
    case HW_PWM_HIGH: i.high = v & 0xFFFFu; break;
    case HW_PWM_ZERO: i.zero = v & 0xFFFFu; break;
    case HW_PWM_PERIOD: i.period = v & 0xFFFFu; break;
    case HW_PWM_UPDATE:
      // Only bit 0 triggers the update. The zero count is stored and read back but not taken.
      if (v & 1u) {
        i.run_high = i.high;
        i.run_period = i.period;
      }
      break;
    default: break;
  }
}

// Fields are reset one by one because Model holds the mutex and cannot be assigned whole.
void power_on() {
  std::lock_guard<std::mutex> l(g.lock);
  g.enable = 0;
  for (Instance &i : g.inst) i = Instance{};
}

std::string pwm_command(const std::vector<std::string> &a, std::string &err) {
  if (!a.empty()) {
    err = "usage: pwm";
    return std::string();
  }
  // Held while all rows are built, so they show one moment. The rows give the taken counts, so a
  // written value is not seen here before its update.
  std::lock_guard<std::mutex> l(g.lock);
  std::string rows;
  for (uint32_t n = 0; n < HW_PWM_INSTANCES; n++) {
    const Instance &i = g.inst[n];
    if (!rows.empty()) rows += ",";
    rows += "{\"instance\":" + std::to_string(n) + ",\"enabled\":" + ((g.enable >> n & 1u) ? "true" : "false") +
            ",\"period\":" + std::to_string(i.run_period) + ",\"high\":" + std::to_string(i.run_high) + "}";
  }
  return "\"input_hz\":" + std::to_string(HW_PWM_INPUT_HZ) + ",\"instances\":[" + rows + "]";
}

}  // namespace

extern "C" {

// power_on is only hooked, not called, since the record already starts out zeroed.
void hw_pwm_install(void) {
  static std::once_flag once;
  std::call_once(once, [] {
    hw_mmio_add(HW_PWM_BASE, HW_PWM_WINDOW_BYTES, reg_read, reg_write, nullptr);
    hw_power_on_hook_add(power_on);
    control::register_command("pwm", "the PWM block: pwm (each instance's taken period and high counts)", pwm_command);
  });
}

// Returns -1 and leaves the outputs untouched for an instance out of range or any null pointer.
// Otherwise gives the taken counts, read together with the enable bit under the lock.
int hw_pwm_instance(uint32_t n, uint32_t *period, uint32_t *high, int *enabled) {
  if (n >= HW_PWM_INSTANCES || !period || !high || !enabled) return -1;
  std::lock_guard<std::mutex> l(g.lock);
  *period = g.inst[n].run_period;
  *high = g.inst[n].run_high;
  *enabled = (g.enable >> n) & 1;
  return 0;
}

}  // extern "C"
