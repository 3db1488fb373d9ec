// The power-on peripheral (pm_pon.h): register sequences of PMIC 0's PON.
#include "pm_pon.h"

#include <atomic>
#include <iterator>

#include "DDISpmi.h"

#include "dsr.h"
#include "pm.h"
#include "pm_comm.h"
#include "pm_target.h"
#include "timer.h"
#include "timetick.h"
#include "zelt_boot.h"

namespace {

constexpr uint32_t kSid = 0;
constexpr uint16_t kBase = 0x800;
constexpr uint16_t kWarmReason = 0x80A, kIrqType = 0x811, kIrqHigh = 0x812, kIrqLow = 0x813;
constexpr uint16_t kIrqRt = 0x810, kIrqClear = 0x814, kIrqEnSet = 0x815, kIrqEnClear = 0x816;
constexpr uint16_t kIrqLatched = 0x818, kIrqPending = 0x819;
constexpr uint16_t kHoldType = 0x85A, kHoldCtrl = 0x85B, kTriggers = 0x880, kWarmFlag = 0x88D, kStatus = 0x8C4;
constexpr uint8_t kEnable = 0x80;
constexpr uint32_t kMaxIrq = 7;
constexpr uint32_t kMaxTrigger = 6;
constexpr uint32_t kPonSubtypeWithWarmReason = 1;

constexpr uint32_t kTimer1Ms[] = {0, 32, 56, 80, 128, 184, 272, 408, 608, 904, 1352, 2048, 3072, 4480, 6720, 10256};
constexpr uint32_t kTimer2Ms[] = {0, 10, 50, 100, 250, 500, 1000, 2000};

struct Source {
  uint16_t timer1, timer2, type, ctrl;
};

// Reset sources by number; 3 does not exist.
const Source *source_regs(uint32_t source) {
  static constexpr Source kSources[] = {
      {0x840, 0x841, 0x842, 0x843}, {0x844, 0x845, 0x846, 0x847}, {0x848, 0x849, 0x84A, 0x84B},
      {0, 0, 0, 0},                 {0x850, 0x851, 0x852, 0x853}, {0x84C, 0x84D, 0x84E, 0x84F},
  };
  return source < std::size(kSources) && source != 3 ? &kSources[source] : nullptr;
}

// The reset-type code of the source configuration; -1 for a type it does not take.
int source_type_code(uint32_t type) {
  static constexpr int kCodes[] = {1, 4, 5, 6, 7, 8, -1, 9, -1, -1, -1, -1, -1, -1, 15};
  return type < std::size(kCodes) ? kCodes[type] : -1;
}

// The hold-line reset's code (9..13 are not supported).
int hold_type_code(uint32_t type) {
  static constexpr int kCodes[] = {1, 4, 5, 6, 7, 8, 8, 9, 2, -1, -1, -1, -1, -1, 15};
  return type < std::size(kCodes) ? kCodes[type] : -1;
}

template <size_t N>
uint8_t index_for(const uint32_t (&table)[N], uint32_t ms) {
  for (size_t i = 0; i < N; i++)
    if (table[i] >= ms) return (uint8_t)i;
  return (uint8_t)(N - 1);
}

bool g_ready = false;

int ready() { return g_ready ? PM_ERR_NONE : pm_pon_init(); }

int set_bit(uint16_t reg, uint8_t mask, bool on) { return pm_comm_write_byte_mask(kSid, reg, mask, on ? 0xFF : 0, 0); }

// The power key: a press arms the long-press timer; a release before it
// runs out is a short press, a release after it calls the client's
// callback. The interrupt handler only schedules the deferred routine.
struct PwrKey {
  timer_type timer{};
  uint32_t long_press_ms = 0;
  std::atomic<bool> timer_running{false};
  std::atomic<void (*)(void)> cb{nullptr};
  bool initialised = false, timer_defined = false, registered = false;
  bool long_press = false, rearm = true;
  uint64_t pressed_at = 0;  // the counter when the press was taken
  DalDeviceHandle *spmi = nullptr;
  dsr_obj *dsr = nullptr;
  std::atomic<uint32_t> failed_schedules{0};
} g_key;

// The driver's readiness and the key's timer, handles and routine belong
// to one boot.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  g_ready = false;
  g_key.timer = timer_type{};
  g_key.long_press_ms = 0;
  g_key.timer_running = false;
  g_key.cb = nullptr;
  g_key.initialised = g_key.timer_defined = g_key.registered = false;
  g_key.long_press = false;
  g_key.rearm = true;
  g_key.pressed_at = 0;
  g_key.spmi = nullptr;
  g_key.dsr = nullptr;
  g_key.failed_schedules = 0;
});

constexpr uint32_t kKeyDsrPriority = 2;
constexpr uint32_t kReasonSubtype1 = 0x808, kReasonOther = 0x8C0;

void long_press_over(timer_cb_data_type) { g_key.timer_running = false; }

void on_pon(void *, uint32_t) {
  if (!g_key.dsr || dsr_enqueue(g_key.dsr, 0) != 1) g_key.failed_schedules++;
}

// Reset source 0 (the key) as it stands after a key release: on, 10256 ms
// and 2000 ms, reset type 1.
void arm_reset_source() {
  pm_pon_reset_source_enable(0, 0, 1);
  pm_pon_reset_source_config(0, 0, 10256, 2000, 1);
}

// The power-on reason: register 0x808 for PON subtype 1, else 0x8C0.
int pon_reason(uint8_t *reason) {
  uint8_t info[7] = {};
  const int rc = pm_comm_read_byte_array(kSid, kBase, sizeof info, info, 0);
  if (rc != PM_ERR_NONE) return rc;
  return pm_comm_read_byte(kSid, info[5] == kPonSubtypeWithWarmReason ? kReasonSubtype1 : kReasonOther, reason, 0);
}

void key_work(dsr_obj *, uintptr_t, uintptr_t) {
  PwrKey &k = g_key;
  // Taken before the key is read: the press lasted at least from here.
  const uint64_t now = timetick_get();
  pm_pon_irq_clear(0, 0);
  int pressed = 0;
  if (pm_pon_irq_status(0, 0, PM_PON_IRQ_STATUS_RT, &pressed) != PM_ERR_NONE) return;
  // A key held the long-press time is a long press even when the timer's
  // callback has not run yet (a loaded host can hold it back past the
  // release): the counter decides, the timer only marks the time.
  const bool held_long =
      k.timer_running && now - k.pressed_at >= zelt_time_to_ticks(k.long_press_ms, TIME_UNIT_MSEC);
  if (pressed) {
    k.timer_running = true;
    k.long_press = true;
    k.pressed_at = now;
    timer_set_64(&k.timer, k.long_press_ms, 0, TIME_UNIT_MSEC);
  } else if (k.timer_running && !held_long) {
    timer_clr_64(&k.timer, TIME_UNIT_MSEC);
    k.timer_running = false;
    k.long_press = false;
  } else if (k.long_press) {
    if (k.timer_running) {
      timer_clr_64(&k.timer, TIME_UNIT_MSEC);
      k.timer_running = false;
    }
    if (void (*f)(void) = k.cb.load()) f();  // the flag stays until the next short press
  } else if (k.rearm) {
    arm_reset_source();
    k.rearm = false;
  }
}

}  // namespace

extern "C" {

int pm_pon_init(void) {
  uint8_t info[7] = {};
  int rc = pm_comm_read_byte_array(kSid, kBase, sizeof info, info, 0);
  if (rc == PM_ERR_NONE && info[5] == kPonSubtypeWithWarmReason) {
    uint8_t warm[2] = {};
    rc = pm_comm_read_byte_array(kSid, kWarmReason, 2, warm, 0);
    if (rc == PM_ERR_NONE && (warm[0] || warm[1])) rc = set_bit(kWarmFlag, 0x01, true);
  }
  if (rc == PM_ERR_NONE) g_ready = true;
  return rc;
}

int pm_pon_irq_clear(uint32_t pmic, uint32_t irq) {
  if (pmic != 0) return PM_ERR_INVALID;
  if (irq > kMaxIrq) return PM_ERR_NOT_SUPPORTED;
  if (const int rc = ready()) return rc;
  return pm_comm_write_byte(kSid, kIrqClear, (uint8_t)(1u << irq), 0);
}

int pm_pon_irq_enable(uint32_t pmic, uint32_t irq, int enable) {
  if (pmic != 0) return PM_ERR_INVALID;
  if (irq > kMaxIrq) return PM_ERR_NOT_SUPPORTED;
  if (const int rc = ready()) return rc;
  return pm_comm_write_byte(kSid, enable ? kIrqEnSet : kIrqEnClear, (uint8_t)(1u << irq), 0);
}

int pm_pon_irq_set_trigger(uint32_t pmic, uint32_t irq, uint32_t trigger) {
  static constexpr bool kBits[][3] = {{0, 0, 1}, {0, 1, 0}, {1, 1, 0}, {1, 0, 1}, {1, 1, 1}};  // edge, high, low
  if (pmic != 0) return PM_ERR_INVALID;
  if (irq > kMaxIrq || trigger >= std::size(kBits)) return PM_ERR_NOT_SUPPORTED;
  if (const int rc = ready()) return rc;
  const uint8_t bit = (uint8_t)(1u << irq);
  return set_bit(kIrqType, bit, kBits[trigger][0]) | set_bit(kIrqHigh, bit, kBits[trigger][1]) |
         set_bit(kIrqLow, bit, kBits[trigger][2]);
}

int pm_pon_irq_status(uint32_t pmic, uint32_t irq, uint32_t kind, int *set) {
  if (pmic != 0) return PM_ERR_INVALID;
  if (!set) return PM_ERR_NULL;
  if (irq > kMaxIrq || kind > PM_PON_IRQ_STATUS_PENDING) return PM_ERR_NOT_SUPPORTED;
  if (const int rc = ready()) return rc;
  static constexpr uint16_t kRegs[] = {kIrqRt, kIrqLatched, kIrqPending};
  uint8_t b = 0;
  const int rc = pm_comm_read_byte_mask(kSid, kRegs[kind], (uint8_t)(1u << irq), &b, 0);
  *set = rc == PM_ERR_NONE && b;
  return rc;
}

int pm_pon_hold_reset_config(uint32_t pmic, uint32_t reset_type) {
  if (pmic != 0) return PM_ERR_INVALID;
  if (reset_type >= 15) return PM_ERR_INDEX;
  const int code = hold_type_code(reset_type);
  if (code < 0) return PM_ERR_NOT_SUPPORTED;
  if (const int rc = ready()) return rc;
  pm_comm_write_byte(kSid, kHoldCtrl, 0, 0);
  busywait_us(300);
  return pm_comm_write_byte(kSid, kHoldType, (uint8_t)code, 0) | pm_comm_write_byte(kSid, kHoldCtrl, kEnable, 0);
}

int pm_pon_reset_source_config(uint32_t pmic, uint32_t source, uint32_t timer1_ms, uint32_t timer2_ms,
                               uint32_t reset_type) {
  if (pmic != 0) return PM_ERR_INVALID;
  if (timer1_ms > kTimer1Ms[std::size(kTimer1Ms) - 1]) return PM_ERR_TIMER1;
  if (timer2_ms > kTimer2Ms[std::size(kTimer2Ms) - 1]) return PM_ERR_TIMER2;
  if (reset_type >= 15) return PM_ERR_RESET_TYPE;
  const Source *s = source_regs(source);
  if (!s) return PM_ERR_INDEX;
  const int code = source_type_code(reset_type);
  if (code < 0) return PM_ERR_RESET_TYPE;
  if (const int rc = ready()) return rc;
  uint8_t ctrl = 0;
  int rc = pm_comm_read_byte(kSid, s->ctrl, &ctrl, 0);
  if (rc != PM_ERR_NONE) return rc;
  const bool was_on = (ctrl & kEnable) != 0;
  if (was_on) {
    set_bit(s->ctrl, kEnable, false);
    busywait_us(300);
  }
  if (source == 0) {
    set_bit(kTriggers, 0x80, false);
    busywait_us(150);
  }
  pm_comm_write_byte_mask(kSid, s->timer1, 0x0F, index_for(kTimer1Ms, timer1_ms), 0);
  if (source == 0) set_bit(kTriggers, 0x80, true);
  pm_comm_write_byte_mask(kSid, s->timer2, 0x07, index_for(kTimer2Ms, timer2_ms), 0);
  rc = pm_comm_write_byte_mask(kSid, s->type, 0x0F, (uint8_t)code, 0);
  if (was_on) rc = set_bit(s->ctrl, kEnable, true);
  return rc;
}

int pm_pon_reset_source_enable(uint32_t pmic, uint32_t source, int on) {
  if (pmic != 0) return PM_ERR_INVALID;
  const Source *s = source_regs(source);
  if (!s) return PM_ERR_INDEX;
  if (const int rc = ready()) return rc;
  return set_bit(s->ctrl, kEnable, on != 0);
}

int pm_pon_trigger_enable(uint32_t pmic, uint32_t trigger, int on) {
  if (pmic != 0 || trigger > kMaxTrigger) return PM_ERR_TRIGGER;
  if (const int rc = ready()) return rc;
  busywait_us(100);
  return set_bit(kTriggers, (uint8_t)(2u << trigger), on != 0);
}

int pm_pon_get_warm_reset(uint32_t pmic, int *warm) {
  if (!warm) return PM_ERR_NULL;
  if (pmic != 0) return PM_ERR_INVALID;
  if (const int rc = ready()) return rc;
  uint8_t b = 0;
  const int rc = pm_comm_read_byte_mask(kSid, kWarmFlag, 0x01, &b, 0);
  *warm = rc == PM_ERR_NONE && b;
  return rc;
}

int pm_pon_read_status(uint32_t pmic, uint8_t *status) {
  if (!status) return PM_ERR_NULL;
  if (pmic != 0) return PM_ERR_INVALID;
  if (const int rc = ready()) return rc;
  return pm_comm_read_byte(kSid, kStatus, status, 0);
}

int pm_pon_pwrkey_init(void (*cb)(void)) {
  PwrKey &k = g_key;
  if (!cb) return PM_ERR_NULL;
  if (k.initialised) {
    k.cb = cb;  // a later call only changes the callback
    return PM_ERR_NONE;
  }
  const uint32_t *press = pm_target_get_property(PM_PROP_PWRKEY_LONG_PRESS_MS, nullptr);
  // A boot in this mode keeps the key's reset off and takes no key at all.
  if (kernel_boot_mode(0) == KERNEL_BOOT_MODE_NO_KEY_RESET) {
    (void)pm_pon_reset_source_enable(0, 0, 0);
    return PM_ERR_NONE;
  }
  if (pm_is_virtual_platform()) return PM_ERR_NONE;
  if (!press) return PM_ERR_NULL;
  k.cb = cb;
  if (!k.timer_defined) {
    k.long_press_ms = *press;
    timer_def_osal(&k.timer, &timer_non_defer_group, TIMER_FUNC1_CB_TYPE, reinterpret_cast<void *>(long_press_over),
                   0);
    k.timer_defined = true;
  }
  int rc = pm_pon_reset_source_enable(0, 0, 0);
  if (rc == PM_ERR_NONE) rc = pm_pon_irq_set_trigger(0, 0, PM_PON_TRIGGER_BOTH);
  if (rc == PM_ERR_NONE) rc = pm_pon_irq_clear(0, 0);
  if (rc == PM_ERR_NONE) rc = pm_pon_irq_enable(0, 0, 1);
  if (rc == PM_ERR_NONE && !k.registered) {
    if (!k.spmi && DAL_StringDeviceAttach(SPMI_DEVICE_NAME, &k.spmi) == 0 && DalSpmi_Open(k.spmi) != 0) {
      DAL_DeviceDetach(k.spmi);  // attached but not usable: the next call starts again
      k.spmi = nullptr;
    }
    if (!k.spmi) {
      rc = PM_ERR_PWRKEY_IRQ;
    } else if (DalSpmi_RegisterIsr(k.spmi, kSid << 8 | (kBase >> 8), 0xFF, on_pon, &k.timer) != 0) {
      rc = PM_ERR_PWRKEY_IRQ;
    } else {
      k.registered = true;
    }
  }
  // The deferred routine whatever the steps gave, as the key's handler needs it.
  if (!k.dsr && dsr_create(&k.dsr, key_work, 0, kKeyDsrPriority, 0) != 1) {
    k.dsr = nullptr;
    return PM_ERR_PWRKEY_DSR;
  }
  if (rc != PM_ERR_NONE) return rc;
  k.initialised = true;
  // A key not pressed at start-up while the power-on came from the key or
  // the alarm (reason bits 0, 2): its reset source is armed at once.
  int pressed = 0;
  uint8_t reason = 0;
  if (pm_pon_irq_status(0, 0, PM_PON_IRQ_STATUS_RT, &pressed) == PM_ERR_NONE && !pressed &&
      pon_reason(&reason) == PM_ERR_NONE && (reason & 0x05u)) {
    arm_reset_source();
    k.rearm = false;
  }
  return PM_ERR_NONE;
}

}  // extern "C"
