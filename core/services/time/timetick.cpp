// The counter device "SystemTimer": the timer service's own frame of the
// generic timer (count, compare value, control), and the conversions
// between counter ticks and time units.
//
// The device record is static and attached once; after that every field
// but the compare register is read-only, so reads and conversions take no
// lock. The compare register is written under the device mutex.
#include <cstring>

#include "hw/hw.h"
#include "msg.h"
#include "rtos/rtos.h"
#include "timetick.h"
#include "zelt.h"

struct Timetick_Device {
  uint32_t frequency;
  uint32_t frame;     // counter frame of the timer block
  uint32_t irq;
  zelt_mutex_t mutex; // compare register
  bool attached;
};

namespace {

// Where the timer block puts the frame that the timer service owns, and its
// compare interrupt. The frame model has no frequency register: the
// counter runs at the one rate of this chip.
constexpr uint32_t kTimerFrameBase = 0x0B023000u;
constexpr uint32_t kTimerIrq = 38u;
constexpr uint32_t kCountHighMask = 0x00FFFFFFu;
constexpr uint32_t kCtlEnable = 0x1u;
constexpr uint32_t kCtlMask = 0x2u;
constexpr uint64_t kUsecPerSec = 1000000ull;
constexpr uint64_t kMsecPerSec = 1000ull;
constexpr uint64_t kSecPerMin = 60ull;
constexpr uint64_t kSecPerHour = 3600ull;
constexpr uint64_t kUsecPerMin = 60000000ull;
constexpr uint64_t kUsecPerHour = 3600000000ull;
// Busy-wait counts 19,200 ticks per millisecond, whatever the device says.
constexpr uint64_t kBusywaitTicksPerMs = hw::kCounterTicksPerMs;

Timetick_Device g_dev{};
uint32_t g_busywait_cnt_addr = 0;  // 0 until the "busywait" init function ran

Timetick_Device *dev_or_default(Timetick_Device *dev) { return dev ? dev : &g_dev; }

uint64_t freq_of(Timetick_Device *dev) {
  Timetick_Device *d = dev_or_default(dev);
  return d->frequency ? d->frequency : TIMETICK_FREQ_HZ;
}

// floor(a * b / c) without overflowing 64 bits for large a.
uint64_t mul_div(uint64_t a, uint64_t b, uint64_t c) {
  return (a / c) * b + ((a % c) * b) / c;
}

void log_invalid(const char *op, uint32_t unit) {
  MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "%s: Invalid timetick conversion %d", op,
              (int)unit);
}

void attach_once() {
  if (g_dev.attached) return;
  // The board may already carry the frame (an image restarted in the same
  // process); a second add is refused, which is fine.
  hw_timer_frame_add(kTimerFrameBase, kTimerIrq);
  g_dev.frequency = TIMETICK_FREQ_HZ;
  g_dev.frame = kTimerFrameBase;
  g_dev.irq = kTimerIrq;
  zelt_pimutex_init(&g_dev.mutex);
  g_dev.attached = true;
}

uint64_t read_count(uint32_t frame) {
  uint32_t hi, lo, hi2;
  do {
    hi = hw_read32(frame + HW_TIMER_CNT_HI) & kCountHighMask;
    lo = hw_read32(frame + HW_TIMER_CNT_LO);
    hi2 = hw_read32(frame + HW_TIMER_CNT_HI) & kCountHighMask;
  } while (hi != hi2);
  return ((uint64_t)hi << 32) | lo;
}

}  // namespace

extern "C" {

Timetick_Device *Timetick_Attach(const char *name) {
  if (!name || std::strcmp(name, "SystemTimer") != 0) return nullptr;
  attach_once();
  return &g_dev;
}

uint32_t Timetick_FrameBase(void) { return kTimerFrameBase; }
uint32_t Timetick_IrqLine(void) { return kTimerIrq; }
uint32_t Timetick_GetFreq(Timetick_Device *dev) { return (uint32_t)freq_of(dev); }

int Timetick_CvtToTimetick64(Timetick_Device *dev, uint64_t value, uint32_t unit, uint64_t *out) {
  const uint64_t f = freq_of(dev);
  uint64_t r;
  switch (unit) {
    case TIME_UNIT_TICK: r = value; break;
    case TIME_UNIT_USEC: r = mul_div(value, f, kUsecPerSec); break;
    case TIME_UNIT_MSEC: r = mul_div(value, f, kMsecPerSec); break;
    case TIME_UNIT_SEC: r = f * value; break;
    case TIME_UNIT_MIN: r = f * value * kSecPerMin; break;
    case TIME_UNIT_HOUR: r = f * value * kSecPerHour; break;
    default:
      log_invalid("Timetick_CvtToTimetick64", unit);
      r = value;
      break;
  }
  if (out) *out = r;
  return 0;
}

int Timetick_CvtToTimetick32(Timetick_Device *dev, uint32_t value, uint32_t unit, uint32_t *out) {
  if (unit > TIME_UNIT_HOUR) {
    log_invalid("Timetick_CvtToTimetick32", unit);
    if (out) *out = value;
    return 0;
  }
  uint64_t r = 0;
  Timetick_CvtToTimetick64(dev, value, unit, &r);
  if (out) *out = (uint32_t)r;
  return 0;
}

uint32_t timetick_ticks_to_ms(uint64_t ticks, uint64_t freq) {
  return (uint32_t)((ticks * kMsecPerSec + freq / 2) / freq);
}

uint64_t timetick_ticks_to_ms64(uint64_t ticks, uint64_t freq) {
  // Whole seconds apart, so the product cannot overflow.
  const uint64_t whole = ticks >= freq ? (ticks / freq) * kMsecPerSec : 0;
  return whole + ((ticks % freq) * kMsecPerSec + freq / 2) / freq;
}

int Timetick_CvtFromTimetick64(Timetick_Device *dev, uint64_t ticks, uint32_t unit,
                               uint64_t *out) {
  const uint64_t f = freq_of(dev);
  uint64_t r;
  switch (unit) {
    case TIME_UNIT_TICK: r = ticks; break;
    case TIME_UNIT_USEC: r = mul_div(ticks, kUsecPerSec, f); break;
    case TIME_UNIT_MSEC: r = timetick_ticks_to_ms64(ticks, f); break;
    case TIME_UNIT_SEC: r = ticks / f; break;
    case TIME_UNIT_MIN: r = ticks / (f * kSecPerMin); break;
    case TIME_UNIT_HOUR: r = ticks / (f * kSecPerHour); break;
    default:
      log_invalid("Timetick_CvtFromTimetick64", unit);
      r = ticks;
      break;
  }
  if (out) *out = r;
  return 0;
}

int Timetick_CvtFromTimetick32(Timetick_Device *dev, uint32_t ticks, uint32_t unit,
                               uint32_t *out) {
  const uint64_t f = freq_of(dev);
  const uint64_t t = ticks;
  uint64_t r;
  switch (unit) {
    case TIME_UNIT_TICK: r = t; break;
    // 100 µs resolution, rounded to the nearest step.
    case TIME_UNIT_USEC: r = (uint64_t)timetick_ticks_to_ms(t * 10, f) * 100; break;
    case TIME_UNIT_MSEC: r = timetick_ticks_to_ms(t, f); break;
    case TIME_UNIT_SEC: r = t / f; break;
    case TIME_UNIT_MIN: r = t / (f * kSecPerMin); break;
    case TIME_UNIT_HOUR: r = t / (f * kSecPerHour); break;
    default:
      log_invalid("Timetick_CvtFromTimetick32", unit);
      r = t;
      break;
  }
  if (out) *out = (uint32_t)r;
  return 0;
}

int Timetick_CvtFromUsec(Timetick_Device *dev, uint64_t usec, uint32_t unit, uint32_t *out) {
  const uint64_t f = freq_of(dev);
  uint64_t r;
  switch (unit) {
    case TIME_UNIT_TICK: r = mul_div(usec, f, kUsecPerSec); break;
    case TIME_UNIT_USEC: r = usec; break;
    case TIME_UNIT_MSEC: r = usec / 1000; break;
    case TIME_UNIT_SEC: r = usec / kUsecPerSec; break;
    case TIME_UNIT_MIN: r = usec / kUsecPerMin; break;
    case TIME_UNIT_HOUR: r = usec / kUsecPerHour; break;
    default:
      log_invalid("Timetick_CvtFromUsec", unit);
      r = 0;
      break;
  }
  if (out) *out = (uint32_t)r;
  return 0;
}

int Timetick_CvtToUsec(Timetick_Device *dev, uint32_t value, uint32_t unit, uint64_t *out) {
  const uint64_t f = freq_of(dev);
  const uint64_t v = value;
  uint64_t r;
  switch (unit) {
    case TIME_UNIT_TICK: r = v * kUsecPerSec / f; break;
    case TIME_UNIT_USEC: r = v; break;
    case TIME_UNIT_MSEC: r = v * 1000; break;
    case TIME_UNIT_SEC: r = v * kUsecPerSec; break;
    case TIME_UNIT_MIN: r = v * kUsecPerMin; break;
    case TIME_UNIT_HOUR: r = v * kUsecPerHour; break;
    default:
      log_invalid("Timetick_CvtToUsec", unit);
      r = v;
      break;
  }
  if (out) *out = r;
  return 0;
}

int Timetick_GetTimetick64(Timetick_Device *dev, uint64_t *count) {
  Timetick_Device *d = dev_or_default(dev);
  if (!count) return -1;
  *count = d->attached ? read_count(d->frame) : 0;
  return 0;
}

int Timetick_SetCompare(Timetick_Device *dev, uint64_t value, uint64_t now, uint64_t *written) {
  (void)now;
  Timetick_Device *d = dev_or_default(dev);
  if (!d->attached) return -1;
  zelt_pimutex_lock(&d->mutex);
  // High word first: with the low word last the frame never sees a compare
  // value below both the old and the new one.
  hw_write32(d->frame + HW_TIMER_CVAL_HI, (uint32_t)(value >> 32));
  hw_write32(d->frame + HW_TIMER_CVAL_LO, (uint32_t)value);
  zelt_pimutex_unlock(&d->mutex);
  if (written) *written = value;
  return 0;
}

int Timetick_Enable(Timetick_Device *dev, int enable) {
  Timetick_Device *d = dev_or_default(dev);
  if (!d->attached) return -1;
  uint32_t ctl = hw_read32(d->frame + HW_TIMER_CTL) & ~0x4u;  // status is read-only
  ctl = enable ? ((ctl | kCtlEnable) & ~kCtlMask) : (ctl & ~kCtlEnable);
  hw_write32(d->frame + HW_TIMER_CTL, ctl);
  return 0;
}

int Timetick_GetMinRearm(Timetick_Device *dev, uint64_t *ticks) {
  (void)dev;
  if (ticks) *ticks = 0;
  return 0;
}

uint64_t timetick_get(void) {
  if (!g_dev.attached) return ~0ull;
  return read_count(g_dev.frame);
}

uint64_t time_get_timetick64(void) { return timetick_get(); }

uint32_t timetick_get_sclk(void) {
  attach_once();
  return (uint32_t)(read_count(g_dev.frame) / TIMETICK_SCLK_DIVISOR);
}

uint64_t zelt_time_to_ticks(uint64_t value, uint32_t unit) {
  if (unit > TIME_UNIT_SEC) return ~0ull;
  uint64_t r = 0;
  Timetick_CvtToTimetick64(nullptr, value, unit, &r);
  return r;
}

uint64_t timetick_to_unit(uint64_t ticks, uint32_t unit) {
  if (unit == TIME_UNIT_TICK) return ticks;
  if (unit > TIME_UNIT_SEC) return ~0ull;
  uint64_t r = 0;
  Timetick_CvtFromTimetick64(nullptr, ticks, unit, &r);
  return r;
}

void busywait_init(void) {
  attach_once();
  g_busywait_cnt_addr = g_dev.frame + HW_TIMER_CNT_LO;
}

void busywait_us(uint32_t microseconds) {
  if (!g_busywait_cnt_addr) return;
  const uint64_t ticks = (uint64_t)microseconds * kBusywaitTicksPerMs / 1000;
  const uint32_t start = hw_read32(g_busywait_cnt_addr);
  // The kernel charges the spin to the clock first (on virtual time the
  // counter stands still while a thread runs).
  rtos_spin_ticks(ticks);
  // The 32-bit difference survives one wrap of the low word.
  while ((uint64_t)(uint32_t)(hw_read32(g_busywait_cnt_addr) - start) < ticks) {
  }
}

}  // extern "C"
