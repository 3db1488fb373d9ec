// The temperature sensor driver (tsens.h) over the controller's registers
// (hw/tsens.h): calibration, conversions, combined thresholds and the
// interrupt's deferred work.
#include "tsens.h"

#include <algorithm>

#include "hw/hw.h"
#include "hw/tsens.h"
#include "zelt.h"

namespace {

constexpr uint32_t kSensors = HW_TSENS_SENSORS;
constexpr uint32_t kEnableMask = 0x1F;
// tsens_init takes context 0 itself, so tsens_attach has two to give out, 1 and 2.
constexpr uint32_t kContexts = 3;
constexpr int32_t kT1 = 30, kT2 = 120;
// Slopes are degrees per code scaled by 32768: 12603 is about 0.385 degrees a code, with code 480
// standing for 30 degrees.
constexpr int32_t kDefaultP1 = 480, kDefaultSlope = 12603;
// A threshold fires once: the worker moves it from kArmed to kFired, and only another
// tsens_set_threshold arms it again.
enum : uint8_t { kOff = 0, kArmed = 1, kFired = 2 };
enum { kStateReady = 2, kStateWorker = 3 };

struct Threshold {
  int32_t deg_c = TSENS_DISARM;
  uint8_t state = kOff;
  uint32_t code = 0;
  tsens_cb cb = nullptr;
  void *data = nullptr;
};

struct Context {
  // A disabled context keeps its thresholds and their states; the programming and the worker's
  // scan just pass over it.
  bool in_use = false, enabled = true;
  Threshold t[kSensors][2];
};

struct Driver {
  zelt_lazy_pimutex lock;
  bool started = false;
  int state = 0;
  int32_t p1[kSensors], slope[kSensors];
  bool calibrated[kSensors];
  tsens_range range[kSensors];
  Context ctx[kContexts];
};
Driver g;

uint32_t rd(uint32_t off) { return hw_read32(HW_TSENS_MPM_BASE + off); }
void wr(uint32_t off, uint32_t v) { hw_write32(HW_TSENS_MPM_BASE + off, v); }
uint32_t fuse(uint32_t off) { return hw_read32(HW_SECURITY_CONTROL_BASE + off); }
uint32_t bits(uint32_t w, uint32_t lo, uint32_t n) { return w >> lo & ((1u << n) - 1); }

// Nearest integer, halves away from zero.
int64_t div_round(int64_t num, int64_t den) {
  // Half the divisor is added to the magnitude before the truncating division: -3 / 2 becomes -((3
  // + 1) / 2) = -2.
  const int64_t half = den / 2;
  return num >= 0 ? (num + half) / den : -((-num + half) / den);
}

void calibrate() {
  const uint32_t f0 = fuse(HW_TSENS_FUSE0), f1 = fuse(HW_TSENS_FUSE1), f2 = fuse(HW_TSENS_FUSE2);
  // Mode 3 has two calibration points per sensor, mode 4 only the first, and any other value falls
  // back to the defaults.
  const uint32_t mode = bits(f2, 20, 3);
  const int32_t base0 = (int32_t)bits(f0, 0, 8) * 4, base1 = (int32_t)bits(f2, 12, 8) * 4;
  const int32_t first[kSensors] = {(int32_t)bits(f0, 8, 6) * 4, (int32_t)bits(f0, 20, 6) * 4,
                                   (int32_t)bits(f1, 0, 6) * 4, (int32_t)bits(f1, 12, 6) * 4,
                                   (int32_t)bits(f2, 0, 6) * 4};
  const int32_t second[kSensors] = {(int32_t)bits(f0, 14, 6) * 4, (int32_t)bits(f0, 26, 6) * 4,
                                    (int32_t)bits(f1, 6, 6) * 4, (int32_t)bits(f1, 18, 6) * 4,
                                    (int32_t)bits(f2, 6, 6) * 4};
  for (uint32_t n = 0; n < kSensors; n++) {
    if (mode == 3) {
      const int32_t p1 = base0 + first[n], p2 = base1 + second[n];
      g.p1[n] = p1;
      // Ninety degrees over the distance in codes: points 480 and 714 give 32768 * 90 / 234 =
      // 12603. Equal points store slope 0 instead of dividing by zero, and to_code tests for it.
      g.slope[n] = p2 == p1 ? 0 : (int32_t)(32768ll * (kT2 - kT1) / (p2 - p1));
    } else if (mode == 4) {
      g.p1[n] = base0 + first[n];
      g.slope[n] = kDefaultSlope;
    } else {
      g.p1[n] = kDefaultP1;
      g.slope[n] = kDefaultSlope;
    }
    g.calibrated[n] = true;
  }
}

// With the default calibration, code 649 gives 12603 * 169 / 32768, rounded to 65, plus 30 is 95
// degrees. A slope of 0 reads as 30 degrees for every code.
int32_t to_temp(uint32_t n, uint32_t code) {
  return (int32_t)div_round((int64_t)g.slope[n] * ((int32_t)code - g.p1[n]), 32768) + kT1;
}

// The inverse of to_temp, clamped to the valid codes: for 95 degrees with the defaults, 32768 * 65
// / 12603 rounds to 169, plus 480 is 649.
uint32_t to_code(uint32_t n, int32_t deg_c) {
  if (g.slope[n] == 0) return (uint32_t)std::max(0, std::min<int32_t>(g.p1[n], HW_TSENS_MAX_CODE));
  const int64_t code = div_round(32768ll * (deg_c - kT1), g.slope[n]) + g.p1[n];
  return code < 0 ? 0u : code > HW_TSENS_MAX_CODE ? HW_TSENS_MAX_CODE : (uint32_t)code;
}

// Callers hold the lock; n is bounded before it serves as a shift count and an index.
int check_sensor(uint32_t n) {
  if (!g.started) return TSENS_BAD_ARG;
  if (n >= kSensors || !(kEnableMask & 1u << n)) return TSENS_NO_SENSOR;
  return g.calibrated[n] ? TSENS_OK : TSENS_UNCALIBRATED;
}

// Writes the combined thresholds: per sensor the highest armed lower and
// the lowest armed upper over the enabled contexts; the rest stay masked.
void tsens_program_thresholds(bool in_worker) {
  // The worker writes 0 before its scan and 1 after this call itself, so it passes true.
  if (!in_worker) wr(HW_TSENS_CTRL, 0);
  for (uint32_t n = 0; n < kSensors; n++) {
    bool has_lo = false, has_hi = false;
    int32_t lo = 0, hi = 0;
    for (const Context &c : g.ctx) {
      if (!c.in_use || !c.enabled) continue;
      const Threshold &l = c.t[n][TSENS_LOWER], &u = c.t[n][TSENS_UPPER];
      // Warming reaches the lowest upper limit first and cooling the highest lower one: uppers of
      // 70 and 90 program 70, lowers of 10 and 20 program 20.
      if (l.state == kArmed && (!has_lo || l.deg_c > lo)) lo = l.deg_c, has_lo = true;
      if (u.state == kArmed && (!has_hi || u.deg_c < hi)) hi = u.deg_c, has_hi = true;
    }
    // The lower code sits in bits 0-9, the upper in 10-19. Both sides start masked; an armed one
    // replaces its own code and clears its own mask bit.
    uint32_t w = HW_TSENS_MAX_CODE << 10 | HW_TSENS_LOWER_MASK | HW_TSENS_UPPER_MASK;
    if (has_lo) w = (w & ~(0x3FFu | HW_TSENS_LOWER_MASK)) | to_code(n, lo);
    if (has_hi) w = (w & ~(0x3FFu << 10 | HW_TSENS_UPPER_MASK)) | to_code(n, hi) << 10;
    wr(HW_TSENS_THRESHOLD(n), w);
  }
  if (!in_worker) wr(HW_TSENS_CTRL, 1);
}

bool valid_ctx(int ctx) { return ctx >= 0 && ctx < (int)kContexts && g.ctx[ctx].in_use; }

}  // namespace

extern "C" {

int tsens_init(void) {
  zelt_pimutex_guard l(g.lock.get());
  for (Context &c : g.ctx) c = Context{};
  g.ctx[0].in_use = true;
  calibrate();
  // Needs the calibration just done; tsens_set_threshold checks against these limits. With the
  // default calibration, code 0 is -155 degrees.
  for (uint32_t n = 0; n < kSensors; n++) g.range[n] = {to_temp(n, 0), to_temp(n, HW_TSENS_MAX_CODE)};
  wr(HW_TSENS_CTRL, 0);
  for (uint32_t n = 0; n < kSensors; n++)
    wr(HW_TSENS_THRESHOLD(n), HW_TSENS_MAX_CODE << 10 | HW_TSENS_LOWER_MASK | HW_TSENS_UPPER_MASK);
  g.started = true;
  g.state = kStateReady;
  return TSENS_OK;
}

int tsens_attach(void) {
  zelt_pimutex_guard l(g.lock.get());
  for (int i = 1; i < (int)kContexts; i++)
    if (!g.ctx[i].in_use) {
      g.ctx[i] = Context{};
      g.ctx[i].in_use = true;
      return i;
    }
  return -1;
}

void tsens_detach(int ctx) {
  zelt_pimutex_guard l(g.lock.get());
  if (ctx <= 0 || !valid_ctx(ctx)) return;
  g.ctx[ctx] = Context{};
  g.ctx[ctx].enabled = false;
  tsens_program_thresholds(false);
}

int tsens_get_num_sensors(uint32_t *count) {
  if (!count) return TSENS_BAD_ARG;
  *count = kSensors;
  return TSENS_OK;
}

int tsens_get_temp(uint32_t sensor, int32_t *deg_c) {
  // Numbers from 32 up are bad arguments; after start-up, 5 to 31 get TSENS_NO_SENSOR from
  // check_sensor instead.
  if (sensor >= 32 || !deg_c) return TSENS_BAD_ARG;
  zelt_pimutex_guard l(g.lock.get());
  const int r = check_sensor(sensor);
  if (r != TSENS_OK) return r;
  *deg_c = to_temp(sensor, rd(HW_TSENS_STATUS(sensor)) & 0x3FFu);
  return TSENS_OK;
}

int tsens_get_temp_range(uint32_t sensor, tsens_range *range) {
  if (!range) return TSENS_BAD_ARG;
  zelt_pimutex_guard l(g.lock.get());
  const int r = check_sensor(sensor);
  if (r == TSENS_OK) *range = g.range[sensor];
  return r;
}

int tsens_set_threshold(int ctx, uint32_t sensor, uint32_t type, int32_t deg_c, tsens_cb cb, void *data) {
  if (type > TSENS_UPPER) return TSENS_BAD_ARG;
  zelt_pimutex_guard l(g.lock.get());
  const int r = check_sensor(sensor);
  if (r != TSENS_OK) return r;
  if (!valid_ctx(ctx)) return TSENS_BAD_ARG;
  // TSENS_DISARM is a marker and not a temperature, so it skips the range check.
  if (deg_c != TSENS_DISARM && (deg_c < g.range[sensor].min_c || deg_c > g.range[sensor].max_c)) return TSENS_BAD_ARG;
  Threshold &t = g.ctx[ctx].t[sensor][type];
  t.deg_c = deg_c;
  t.state = deg_c == TSENS_DISARM ? kOff : kArmed;
  t.code = deg_c == TSENS_DISARM ? 0 : to_code(sensor, deg_c);
  t.cb = cb;
  t.data = data;
  tsens_program_thresholds(false);
  return TSENS_OK;
}

int tsens_set_enable_thresholds(int ctx, int enable) {
  zelt_pimutex_guard l(g.lock.get());
  if (!valid_ctx(ctx)) return TSENS_BAD_ARG;
  g.ctx[ctx].enabled = enable != 0;
  tsens_program_thresholds(false);
  return TSENS_OK;
}

void tsens_worker(void) {
  // Callbacks are copied here under the lock so that they can run after it is released. Room for 3
  // * 5 * 2 = 30 entries covers every threshold firing in one pass.
  struct Fired {
    tsens_cb cb;
    void *data;
    tsens_event ev;
  } fired[kContexts * kSensors * 2];
  uint32_t nfired = 0;
  {
    zelt_pimutex_guard l(g.lock.get());
    if (!g.started) return;
    g.state = kStateWorker;
    wr(HW_TSENS_CTRL, 0);
    for (uint32_t n = 0; n < kSensors; n++) {
      if (check_sensor(n) != TSENS_OK) continue;
      const int32_t deg = to_temp(n, rd(HW_TSENS_STATUS(n)) & 0x3FFu);
      for (Context &c : g.ctx) {
        if (!c.in_use || !c.enabled) continue;
        Threshold &u = c.t[n][TSENS_UPPER], &lo = c.t[n][TSENS_LOWER];
        // Each context's own limit is compared, so at 75 degrees an upper of 70 fires while one of
        // 90 stays armed and is programmed next.
        if (u.state == kArmed && deg >= u.deg_c) {
          u.state = kFired;
          fired[nfired++] = {u.cb, u.data, {TSENS_UPPER, n, deg}};
        }
        if (lo.state == kArmed && deg <= lo.deg_c) {
          lo.state = kFired;
          fired[nfired++] = {lo.cb, lo.data, {TSENS_LOWER, n, deg}};
        }
      }
    }
  }
  // The worker holds no lock here, so a callback may call the driver, for instance to arm its
  // threshold again.
  for (uint32_t i = 0; i < nfired; i++)
    if (fired[i].cb) fired[i].cb(&fired[i].ev, fired[i].data);
  zelt_pimutex_guard l(g.lock.get());
  // Runs after the callbacks, so that thresholds they armed are counted and those that stay fired
  // are left out.
  tsens_program_thresholds(true);
  wr(HW_TSENS_CTRL, 1);
  g.state = kStateReady;
}

int tsens_check_sensor(uint32_t sensor) {
  zelt_pimutex_guard l(g.lock.get());
  return check_sensor(sensor);
}

int32_t tsens_code_to_temp(uint32_t sensor, uint32_t code) { return sensor < kSensors ? to_temp(sensor, code) : 0; }
uint32_t tsens_temp_to_code(uint32_t sensor, int32_t deg_c) { return sensor < kSensors ? to_code(sensor, deg_c) : 0; }

}  // extern "C"
