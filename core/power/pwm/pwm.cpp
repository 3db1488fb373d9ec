// PWM driver (DalPWM.h): the id table, the instance records and the
// register writes of the PWM block (hw/pwm.h).
//
// Lock: g.lock guards the id table, the generation counter and the
// records, and is held across a commit's poll of an enabled instance.
//
// The ids, the records and the log belong to one boot; the generation
// counter runs on, so an id of an earlier boot in this process is refused.
#include "DalPWM.h"

#include <cstring>

#include "ULogFront.h"
#include "hw/hw.h"
#include "hw/pwm.h"
#include "timetick.h"
#include "zelt.h"
#include "zelt_boot.h"

namespace {

constexpr uint32_t kClockDivider = 1;
constexpr uint32_t kInputHz = HW_PWM_INPUT_HZ / kClockDivider;
constexpr uint32_t kInstances = PWM_MAX_INSTANCES;
constexpr uint32_t kCounterSpan = 65536;  // the counters are 16 bits
// The lowest frequency whose period still fits the 16-bit counter: the
// input over 65536, rounded up (292 Hz would need a period of 65752).
constexpr uint32_t kLowestHz = (kInputHz + kCounterSpan - 1) / kCounterSpan;
constexpr uint32_t kCommitPollUs = 5;
constexpr uint32_t kLogBytes = 512;

struct Record {
  uint32_t duty = 0;
  uint32_t hz = 0;
  uint16_t high = 0;
  uint16_t period = 0;
  bool enabled = false;
  bool hz_set = false;
};

struct Driver {
  zelt_lazy_pimutex lock;  // made again at each boot
  uint32_t ids[kInstances] = {};
  uint16_t generation = 0;
  Record rec[kInstances];
  ULogHandle log = nullptr;
} g;

// Clearing g.log makes init_once create a new log on the first call after a boot.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  std::memset(g.ids, 0, sizeof g.ids);
  for (Record &r : g.rec) r = Record{};
  g.log = nullptr;
});

// Takes g.lock itself, so the entry points call it before they take the lock.
void init_once() {
  zelt_pimutex_guard l(g.lock.get());
  if (g.log) return;
  ULogFront_RealTimeInit(&g.log, "PWM Log", kLogBytes, ULOG_MEM_HEAP, ULOG_LOCK_OS);
  ULogCore_HeaderSet(g.log, "Content-Type: text/tagged-log-1.0;");
}

// Can yield up to 255, so callers compare it with kInstances before indexing.
uint32_t instance_of(uint32_t id) { return (id >> 4) & 0xFF; }
uint32_t reg(uint32_t n, uint32_t off) { return HW_PWM_BASE + HW_PWM_INSTANCE(n) + off; }

// Called with g.lock held, after the new counts are written. For an enabled instance it returns
// only once bit 0 of the update register reads clear; for a disabled one it does not wait.
void commit(uint32_t n) {
  hw_write32(reg(n, HW_PWM_UPDATE), 1);
  if (!g.rec[n].enabled) return;
  while (hw_read32(reg(n, HW_PWM_UPDATE)) & 1u) busywait_us(kCommitPollUs);
}

// Needs n below kInstances and g.lock held. The first test keeps id 0 from matching a free slot,
// which also holds 0. The generation makes a stale id fail: instance 3 may go from 0x00010030 to
// 0x00020030 when reserved again.
bool owns(uint32_t n, uint32_t id) { return g.ids[n] && g.ids[n] == (id & ~0xFu); }

}  // namespace

extern "C" {

int32_t PWM_GetPWMId(uint32_t instance, uint32_t *id) {
  if (!id || instance >= PWM_MAX_INSTANCES) return PWM_ERR_ARG;
  if (instance >= kInstances) return PWM_ERR_RANGE;
  init_once();
  zelt_pimutex_guard l(g.lock.get());
  if (g.ids[instance]) {
    *id = 0;
    ULogFront_RealTimePrintf(g.log, 1,
                             "PWM_GetPWMId: PWM ID for instance %d is already allocated to another       client.", instance);
    return -1;
  }
  g.generation++;
  g.ids[instance] = instance << 4 | (uint32_t)g.generation << 16;
  // Clears hz_set, so the new holder can choose its own frequency.
  g.rec[instance] = Record{};
  *id = g.ids[instance];
  return 0;
}

int32_t pwm_release_id(uint32_t id) {
  if (!id) return PWM_ERR_ARG;
  const uint32_t n = instance_of(id);
  if (n >= kInstances) return PWM_ERR_ARG;
  init_once();
  zelt_pimutex_guard l(g.lock.get());
  if (!owns(n, id)) return -1;
  // Only the id is dropped: no register is written, and the record stays until the next
  // reservation resets it.
  g.ids[n] = 0;
  return 0;
}

int32_t PWM_SetFrequency(uint32_t id, uint32_t hz) {
  const uint32_t n = instance_of(id);
  init_once();
  if (n >= kInstances) {
    ULogFront_RealTimePrintf(g.log, 1, "PWM_SetFrequency: Invalid instance %d requetsed.", n);
    return PWM_ERR_ARG;
  }
  zelt_pimutex_guard l(g.lock.get());
  if (!owns(n, id)) {
    ULogFront_RealTimePrintf(g.log, 1, "PWM_SetFrequency: Instance %d ID locked by another client.", n);
    return PWM_ERR_REFUSED;
  }
  if (hz > kInputHz / 2 || hz < kLowestHz) {
    ULogFront_RealTimePrintf(g.log, 2, "PWM_SetFrequency: Invalid frequency %d requested for instance %d.", hz, n);
    return PWM_ERR_REFUSED;
  }
  Record &r = g.rec[n];
  // The requested value is compared, not the period: with a 19.2 MHz input, 9000000 and 9600000 Hz
  // both divide to 2, yet changing from one to the other is refused.
  if (r.hz_set) {
    if (r.hz == hz) return 0;
    ULogFront_RealTimePrintf(g.log, 1, "PWM_SetFrequency: Frequency cannot be changed for instance %d.", n);
    return PWM_ERR_REFUSED;
  }
  r.hz = hz;
  // The range check above keeps the cast lossless. With a 19.2 MHz input, 1000 Hz takes 19200
  // counts and gives a period of 19199; the lowest, 293 Hz, gives 65528.
  r.period = (uint16_t)(kInputHz / hz - 1);
  r.hz_set = true;
  hw_write32(reg(n, HW_PWM_PERIOD), r.period);
  commit(n);
  return 0;
}

int32_t PWM_SetDutyCycle(uint32_t id, uint32_t percent) {
  const uint32_t n = instance_of(id);
  init_once();
  if (n >= kInstances || percent == 0 || percent >= 100) {
    ULogFront_RealTimePrintf(g.log, 2, "PWM_SetDutyCycle: Invalid duty %d or invalid instance %d.", percent, n);
    return PWM_ERR_ARG;
  }
  zelt_pimutex_guard l(g.lock.get());
  if (!owns(n, id)) {
    ULogFront_RealTimePrintf(g.log, 1, "PWM_SetDutyCycle: Instance %d ID locked by another client.", n);
    return PWM_ERR_REFUSED;
  }
  Record &r = g.rec[n];
  // hz is 0 until a frequency is set, so without this check the division below would be by zero.
  if (!r.hz_set) {
    ULogFront_RealTimePrintf(g.log, 1, "PWM_SetDutyCycle: Frequency not set for instance %d.", n);
    return PWM_ERR_REFUSED;
  }
  // Takes the share of the whole count, period + 1, rounded down. With a 19.2 MHz input, 25
  // percent at 1000 Hz gives 4800; at 9.6 MHz there are 2 counts, so 49 percent gives 0 and is
  // refused, while 50 gives 1.
  const uint32_t high = (kInputHz / r.hz) * percent / 100;
  if (!high) {
    ULogFront_RealTimePrintf(
        g.log, 1, "PWM_SetDutyCycle: Duty cycle %d requested is lesser than the least       possible duty cycle for instance.",
        percent);
    return PWM_ERR_REFUSED;
  }
  r.duty = percent;
  r.high = (uint16_t)high;
  hw_write32(reg(n, HW_PWM_HIGH), r.high);
  hw_write32(reg(n, HW_PWM_ZERO), 0);
  commit(n);
  return 0;
}

int32_t PWM_Enable(uint32_t id, uint32_t enable) {
  const uint32_t n = instance_of(id);
  if (n >= kInstances || enable > 1) return PWM_ERR_ARG;
  init_once();
  zelt_pimutex_guard l(g.lock.get());
  if (!owns(n, id)) return PWM_ERR_REFUSED;
  Record &r = g.rec[n];
  if (r.enabled == (enable == 1)) return 0;
  // The instances share this register, so the read, change and write stay under g.lock; otherwise
  // two callers could lose each other's bit.
  const uint32_t bits = hw_read32(HW_PWM_BASE + HW_PWM_ENABLE) & 0xFFFFu;
  hw_write32(HW_PWM_BASE + HW_PWM_ENABLE, enable ? (bits | 1u << n) : (bits & ~(1u << n)));
  r.enabled = enable == 1;
  return 0;
}

// Reports the block's input clock, not the frequency set for the instance; id need only name an
// instance in range.
int32_t PWM_GetClockFrequency(uint32_t id, uint32_t *hz) {
  const uint32_t n = instance_of(id);
  init_once();
  if (n >= kInstances || !hz) {
    ULogFront_RealTimePrintf(g.log, 1, "PWM_GetClockFrequency: Invalid instance %d or pointer to frequency NULL.", n);
    return PWM_ERR_ARG;
  }
  *hz = kInputHz;
  return 0;
}

}  // extern "C"
