// The temperature sensor controller (hw/tsens.h): sensor temperatures set
// from outside, their codes, the threshold words and the one interrupt line.
#include "hw/tsens.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "hw/hw.h"
#include "run/control.h"

namespace {

// Turns sensor temperatures in milli-degrees into register codes, compares them with the
// thresholds firmware wrote, and raises one interrupt line when a new crossing appears. A register
// write in ctl_write and a temperature change in hw_tsens_set_temp take the same path: store under
// g.lock, call update_locked, drop the lock, then call finish. hw_tsens_install has to run first,
// since it sets the starting temperatures and maps the register windows.
struct Model {
  std::mutex lock;
  int32_t milli_c[HW_TSENS_SENSORS];
  uint32_t threshold[HW_TSENS_SENSORS];
  uint32_t threshold2[HW_TSENS_SENSORS];
  uint32_t ctrl;
  uint32_t crossed;  // bit 2n lower, 2n + 1 upper: unmasked and crossed while enabled
  uint32_t fuse[3];
};
Model g;

// Rounds to the nearest integer with halves away from zero, for a positive den: -7 over 4 gives
// -((7 + 2) / 4) = -2, where plain division would give -1.
int64_t div_nearest(int64_t num, int64_t den) {
  return num >= 0 ? (num + den / 2) / den : -((-num + den / 2) / den);
}

uint32_t code_for(int32_t milli_c) {
  const int64_t code =
      div_nearest(32768ll * (milli_c - HW_TSENS_T1 * 1000ll), HW_TSENS_DEFAULT_SLOPE * 1000ll) + HW_TSENS_DEFAULT_P1;
  // Clamped at both ends so that the code fits the 10-bit threshold fields it is compared with.
  return code < 0 ? 0u : code > HW_TSENS_MAX_CODE ? HW_TSENS_MAX_CODE : (uint32_t)code;
}

// Needs g.lock held. Both comparisons include equality, so a code equal to its threshold counts as
// crossed; sensor 2 reports in bits 4 (lower) and 5 (upper).
uint32_t crossed_locked() {
  if (!(g.ctrl & 1u)) return 0;
  uint32_t bits = 0;
  for (uint32_t n = 0; n < HW_TSENS_SENSORS; n++) {
    const uint32_t code = code_for(g.milli_c[n]), t = g.threshold[n];
    if (!(t & HW_TSENS_LOWER_MASK) && code <= (t & 0x3FFu)) bits |= 1u << (2 * n);
    if (!(t & HW_TSENS_UPPER_MASK) && code >= (t >> 10 & 0x3FFu)) bits |= 1u << (2 * n + 1);
  }
  return bits;
}

// Re-evaluates the thresholds after any change; a crossing that was not
// there before raises the line.
void update_locked(bool &raise) {
  // With crossed at 0x1, a result of 0x3 raises for the new bit 0x2, while 0x1 again stays quiet.
  // A bit that clears and comes back raises again.
  const uint32_t now = crossed_locked();
  raise = (now & ~g.crossed) != 0;
  g.crossed = now;
}

// Called after g.lock is released, so the interrupt controller is never entered with this model's
// lock held.
void finish(bool raise) {
  if (raise) hw_intc_raise(HW_TSENS_IRQ);
}

uint32_t ctl_read(void *, uint32_t off) {
  off += HW_TSENS_WINDOW_OFFSET;
  std::lock_guard<std::mutex> l(g.lock);
  if (off == HW_TSENS_CTRL) return g.ctrl;
  // A conversion always reads as finished, because the status codes are computed from the current
  // temperature at the moment of the read.
  if (off == HW_TSENS_CYCLE_DONE) return 1;
  for (uint32_t n = 0; n < HW_TSENS_SENSORS; n++) {
    if (off == HW_TSENS_THRESHOLD(n)) return g.threshold[n];
    if (off == HW_TSENS_THRESHOLD2(n)) return g.threshold2[n];
    if (off == HW_TSENS_STATUS(n)) return code_for(g.milli_c[n]);
  }
  return 0;
}

void ctl_write(void *, uint32_t off, uint32_t v) {
  off += HW_TSENS_WINDOW_OFFSET;
  bool raise = false;
  {
    std::lock_guard<std::mutex> l(g.lock);
    // Disabling empties the crossed set, so enabling again while a threshold is still crossed
    // counts as a new crossing and raises.
    if (off == HW_TSENS_CTRL) g.ctrl = v & 1u;
    for (uint32_t n = 0; n < HW_TSENS_SENSORS; n++) {
      if (off == HW_TSENS_THRESHOLD(n)) g.threshold[n] = v & HW_TSENS_THRESHOLD_BITS;
      // Kept for read-back only; crossed_locked compares against threshold alone.
      if (off == HW_TSENS_THRESHOLD2(n)) g.threshold2[n] = v & HW_TSENS_THRESHOLD_BITS;
    }
    update_locked(raise);
  }
  finish(raise);
}

uint32_t fuse_read(void *, uint32_t off) {
  off += HW_TSENS_FUSE_WINDOW_OFFSET;
  std::lock_guard<std::mutex> l(g.lock);
  if (off >= HW_TSENS_FUSE0 && off <= HW_TSENS_FUSE2 && off % 4 == 0) return g.fuse[(off - HW_TSENS_FUSE0) / 4];
  return 0;
}

void fuse_write(void *, uint32_t, uint32_t) {}  // fuses are read-only to firmware

// The registers return to their power-on values; the temperatures and the
// fuses belong to the board and its surroundings, and stay.
void power_on() {
  std::lock_guard<std::mutex> l(g.lock);
  // Both comparisons start masked, so enabling the controller raises nothing until firmware writes
  // a threshold with a mask bit clear.
  for (uint32_t n = 0; n < HW_TSENS_SENSORS; n++)
    g.threshold[n] = g.threshold2[n] = HW_TSENS_MAX_CODE << 10 | HW_TSENS_LOWER_MASK | HW_TSENS_UPPER_MASK;
  g.ctrl = 0;
  g.crossed = 0;
}

// Takes g.lock itself, and the mutex is not recursive, so callers must not hold it.
std::string sensor_json(uint32_t n) {
  std::lock_guard<std::mutex> l(g.lock);
  const uint32_t t = g.threshold[n];
  char row[200];
  std::snprintf(row, sizeof row,
                "{\"sensor\":%u,\"milli_c\":%d,\"code\":%u,\"lower\":%u,\"upper\":%u,\"lower_masked\":%s,"
                "\"upper_masked\":%s}",
                n, g.milli_c[n], code_for(g.milli_c[n]), t & 0x3FFu, t >> 10 & 0x3FFu,
                t & HW_TSENS_LOWER_MASK ? "true" : "false", t & HW_TSENS_UPPER_MASK ? "true" : "false");
  return row;
}

std::string thermal_command(const std::vector<std::string> &args, std::string &error) {
  if (!args.empty()) {
    char *end = nullptr, *end2 = nullptr;
    const long n = args.size() == 3 ? std::strtol(args[1].c_str(), &end, 10) : -1;
    const long mc = args.size() == 3 ? std::strtol(args[2].c_str(), &end2, 10) : 0;
    // The count is tested first, which keeps the args[1] and args[2] accesses in bounds. The range
    // is checked on the long values, before the casts narrow them.
    if (args.size() != 3 || args[0] != "tsens" || !end || *end || !end2 || *end2 || args[1].empty() ||
        args[2].empty() || n < 0 || n >= (long)HW_TSENS_SENSORS || mc < -273000 || mc > 1000000) {
      error = "usage: thermal [tsens <0-4> <milli-degrees C>]";
      return "";
    }
    hw_tsens_set_temp((uint32_t)n, (int32_t)mc);
  }
  std::string list;
  for (uint32_t n = 0; n < HW_TSENS_SENSORS; n++) list += (n ? "," : "") + sensor_json(n);
  uint32_t ctrl;
  {
    std::lock_guard<std::mutex> l(g.lock);
    ctrl = g.ctrl;
  }
  return "\"interrupt\":" + std::string(ctrl ? "true" : "false") +
         ",\"raised\":" + std::to_string(hw_intc_raise_count(HW_TSENS_IRQ)) + ",\"tsens\":[" + list + "]";
}

}  // namespace

extern "C" {

void hw_tsens_install(void) {
  static std::once_flag once;
  std::call_once(once, [] {
    for (auto &t : g.milli_c) t = HW_TSENS_DEFAULT_MILLI_C;
    // Runs before the windows are mapped, so firmware cannot read thresholds that were not yet
    // set.
    power_on();
    hw_mmio_add(HW_TSENS_MPM_BASE + HW_TSENS_WINDOW_OFFSET, HW_TSENS_WINDOW_BYTES, ctl_read, ctl_write, nullptr);
    hw_mmio_add(HW_SECURITY_CONTROL_BASE + HW_TSENS_FUSE_WINDOW_OFFSET, HW_TSENS_FUSE_WINDOW_BYTES, fuse_read,
                fuse_write, nullptr);
    hw_power_on_hook_add(power_on);
  });
}

int hw_tsens_set_temp(uint32_t sensor, int32_t milli_c) {
  if (sensor >= HW_TSENS_SENSORS) return -1;
  bool raise = false;
  {
    std::lock_guard<std::mutex> l(g.lock);
    g.milli_c[sensor] = milli_c;
    update_locked(raise);
  }
  finish(raise);
  return 0;
}

int32_t hw_tsens_temp(uint32_t sensor) {
  if (sensor >= HW_TSENS_SENSORS) return 0;
  std::lock_guard<std::mutex> l(g.lock);
  return g.milli_c[sensor];
}

uint32_t hw_tsens_code_for(int32_t milli_c) { return code_for(milli_c); }

// The way to change a fuse word, as firmware writes are discarded; offsets outside the fuse words
// or not a multiple of 4 are ignored.
void hw_tsens_set_fuse(uint32_t offset, uint32_t value) {
  if (offset < HW_TSENS_FUSE0 || offset > HW_TSENS_FUSE2 || offset % 4) return;
  std::lock_guard<std::mutex> l(g.lock);
  g.fuse[(offset - HW_TSENS_FUSE0) / 4] = value;
}

void hw_tsens_register_control_commands(void) {
  control::register_command("thermal", "temperature sensors: thermal | thermal tsens <0-4> <milli-degrees C>",
                            thermal_command);
}

}  // extern "C"
