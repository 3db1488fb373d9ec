// The power-management chip (hw/pmic.h, hw/spmi.h): its real-time clock
// and alarm, the power-on (PON) peripheral with the power key, GPIOs and
// MPPs, as two SPMI slaves behind the arbiter, and the same clock and
// status through the older 32-bit window the stand-ins use. One record
// under one leaf lock; the arbiter calls the slaves under its own lock,
// which comes first.
//
// Slave 0: revision (peripheral 0x01; type byte 0x51 at 0x104, the model
// at 0x105, major 0x103, minor 0x102), PON (0x08), RTC (0x60: control
// 0x6046 bit 7, seconds 0x6048..0x604B, milliseconds 0x6062..0x6063) and
// its alarm (0x61: seconds 0x6140..0x6143, milliseconds 0x6144..0x6145,
// enable 0x6146 bit 7, control 0x6147), the voltage ADC (0x31, the model of
// hw/vadc.h), MPPs (0xA0..0xA3), GPIOs
// (0xC0..0xC3). Slave 1: its revision peripheral. Every present
// peripheral has its type at +4 and its subtype at +5. A peripheral's
// interrupt registers sit at +0x10 (real-time status), +0x14 (latched
// clear), +0x15 / +0x16 (enable set / clear), +0x18 (latched status).
// Writes of the clock's seconds are taken when the top byte (0x604B) is
// written, so a four-byte write sets the clock once.
//
// The clock: seconds since 1970 = the seconds it held at power-on plus the
// counter's seconds since then. A new state folder starts it from the host
// clock; "<state>/rtc" keeps its value across runs (written at power-on,
// at power-off and whenever it is set, with the host's time of the write),
// and the next power-on adds the host time since, as a clock with its own
// battery runs on while the board is off or its process was killed.
// Without a state folder it keeps its value for the process (from the host
// clock at the first power-on), so a test may set it before it boots the
// image.
//
// Control socket: "rtc" shows it, "rtc set <seconds>" sets it, "power pon
// <hex>" sets the status word the next reads give (default 0; its four
// bytes at 0x8C0..0x8C3), "pmic" lists the slaves' peripherals. The power
// key ("key") is PON interrupt 0 on both edges: a press holds it down (its
// real-time status bit 0 set) until the board's clock has run 1100 ms from
// the firmware's first read of it (the firmware's 1000 ms long press and a
// margin), then lets it go. The release is a deadline of the clock
// (hw_model_deadline_hook), so virtual time jumps to it as to a timer and a
// loaded host only delays it.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "board_internal.h"
#include "hw/hw.h"
#include "hw/pmic.h"
#include "hw/power.h"
#include "hw/charger.h"
#include "hw/spmi.h"
#include "hw/usb_dcd.h"
#include "hw/vadc.h"
#include "run/control.h"

namespace {

struct Pmic {
  std::mutex m;
  bool started = false;
  std::string file;     // "<state>/rtc", "" for none
  uint64_t base_secs = 0;  // the clock at base_ticks
  uint64_t base_ticks = 0;
  uint32_t alarm = 0;
  uint32_t alarm_set_at = 0;  // the clock when the alarm time was written
  uint32_t alarm_ctrl = 0;
  uint32_t pon = 0;
  uint32_t pon_ctrl = 0;  // register 0x880
  uint8_t rtc_ctrl = 0;   // 0x6046
  uint8_t alarm_misc = 0;  // 0x6147
  uint32_t secs_shadow = 0;  // bytes of a seconds write not yet taken
  uint16_t alarm_ms = 0;
  uint8_t gpio[4][0x100] = {};  // the GPIO and MPP peripherals' plain registers
  uint8_t mpp[4][0x100] = {};
  uint8_t irq_en[256] = {};     // per peripheral of slave 0
  uint8_t irq_latched[256] = {};
  bool key_down = false;
  bool key_seen = false;  // the firmware has read the key down since the press
};

Pmic &p() {
  static Pmic *x = new Pmic;  // device models live for the process
  return *x;
}

uint64_t now_locked(Pmic &s) { return s.base_secs + hw::ticks_to_ms(hw_clock_now() - s.base_ticks) / 1000; }

void set_locked(Pmic &s, uint64_t secs) {
  s.base_secs = secs;
  s.base_ticks = hw_clock_now();
}

// Milliseconds since 1970 of the host, the clock's own supply while the
// board is off.
uint64_t host_ms() {
  return (uint64_t)std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// "<seconds> <host ms at the save> <ms past the second>": the time the
// clock held and when, so the next power-on adds the time the board was
// off (or killed) to it.
void save_locked(Pmic &s) {
  if (s.file.empty()) return;
  const std::string tmp = s.file + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    const uint64_t run_ms = hw::ticks_to_ms(hw_clock_now() - s.base_ticks);
    out << s.base_secs + run_ms / 1000 << " " << host_ms() << " " << run_ms % 1000 << "\n";
    if (!out.flush()) return;
  }
  std::rename(tmp.c_str(), s.file.c_str());
}

// The seconds "<state>/rtc" gives at power-on: what it held plus the host
// time since it was written (rounded to the second). A file of one number
// (written before the host time was kept) gives that number; a damaged one
// nothing.
bool load_locked(const Pmic &s, uint64_t *secs) {
  std::ifstream in(s.file);
  unsigned long long kept = 0, saved_ms = 0, frac_ms = 0;
  if (!(in >> kept) || kept > 0xFFFFFFFFull) return false;
  if (in >> saved_ms >> frac_ms && frac_ms < 1000) {
    const uint64_t now = host_ms();
    const uint64_t off_ms = now > saved_ms ? now - saved_ms : 0;  // a host clock set back adds nothing
    kept += (frac_ms + off_ms + 500) / 1000;
    if (kept > 0xFFFFFFFFull) return false;
  }
  *secs = kept;
  return true;
}

uint32_t reg_read(void *, uint32_t off) {
  Pmic &s = p();
  std::lock_guard<std::mutex> l(s.m);
  switch (off) {
    case HW_PMIC_RTC_SECS: return (uint32_t)now_locked(s);
    case HW_PMIC_ALARM_SECS: return s.alarm;
    case HW_PMIC_ALARM_CTRL:
      return s.alarm_ctrl | ((s.alarm_ctrl & HW_PMIC_ALARM_ENABLE) && now_locked(s) >= s.alarm ? HW_PMIC_ALARM_REACHED : 0);
    case HW_PMIC_PON_STATUS: return s.pon;
    case HW_PMIC_PON_CTRL: return s.pon_ctrl;
    default: return 0;
  }
}

void reg_write(void *, uint32_t off, uint32_t v) {
  Pmic &s = p();
  std::lock_guard<std::mutex> l(s.m);
  if (off == HW_PMIC_RTC_SECS) {
    set_locked(s, v);
    save_locked(s);
  } else if (off == HW_PMIC_ALARM_SECS) {
    s.alarm = v;
    s.alarm_set_at = (uint32_t)now_locked(s);
  } else if (off == HW_PMIC_ALARM_CTRL) {
    s.alarm_ctrl = v & HW_PMIC_ALARM_ENABLE;
  } else if (off == HW_PMIC_PON_CTRL) {
    s.pon_ctrl = v & 0xFFu;
  }
}

constexpr uint8_t kPmicModel = 3;
constexpr uint8_t kPmicMajor = 2;
constexpr uint8_t kPmicMinor = 0;
constexpr uint8_t kRevType = 0x51;
constexpr uint8_t kPeriphRev = 0x01, kPeriphPon = 0x08, kPeriphRtc = 0x60, kPeriphAlarm = 0x61;
constexpr uint8_t kPeriphMpp0 = 0xA0, kPeriphGpio0 = 0xC0, kPins = 4;
constexpr uint8_t kPonSubtype = 4;
// The peripheral whose interrupt reports the USB port's VBUS (both edges).
constexpr uint8_t kPeriphUsbIn = kPeriphGpio0;
constexpr uint8_t kIrqRt = 0x10, kIrqClear = 0x14, kIrqEnSet = 0x15, kIrqEnClear = 0x16, kIrqLatched = 0x18;

struct PeriphType {
  uint8_t type, subtype;
};

// Type and subtype of slave sid's peripheral p; type 0 when absent.
PeriphType periph_type(uint8_t sid, uint8_t p) {
  if (p == kPeriphRev) return {kRevType, kPmicModel};
  if (sid != 0) return {0, 0};
  if (p == kPeriphPon) return {0x01, kPonSubtype};
  if (p == HW_VADC_PERIPHERAL) return {hw_vadc_read(4), hw_vadc_read(5)};
  if (p == kPeriphRtc) return {0x07, 0x01};
  if (p == kPeriphAlarm) return {0x07, 0x02};
  if (p >= kPeriphMpp0 && p < kPeriphMpp0 + kPins) return {0x11, 0x01};
  if (p >= kPeriphGpio0 && p < kPeriphGpio0 + kPins) return {0x10, 0x01};
  return {0, 0};
}

bool alarm_reached_locked(Pmic &s) {
  return (s.alarm_ctrl & HW_PMIC_ALARM_ENABLE) && now_locked(s) >= s.alarm;
}

void key_seen_locked(Pmic &s);

uint8_t rt_status_locked(Pmic &s, uint8_t p) {
  if (p == kPeriphPon) {
    key_seen_locked(s);
    return s.key_down ? 1 : 0;
  }
  if (p == kPeriphAlarm) return alarm_reached_locked(s) ? 1 : 0;
  // The USB port's VBUS is the first input's real-time status bit 0.
  if (p == kPeriphUsbIn) return hw_usb_host_vbus_level() ? 1 : 0;
  return 0;
}

uint8_t slave_read_locked(Pmic &s, uint8_t sid, uint16_t addr) {
  const uint8_t p = (uint8_t)(addr >> 8), r = (uint8_t)addr;
  const PeriphType t = periph_type(sid, p);
  if (!t.type) return 0;
  if (r == 4) return t.type;
  if (r == 5) return t.subtype;
  if (p == kPeriphRev) return r == 2 ? kPmicMinor : r == 3 ? kPmicMajor : 0;
  switch (r) {
    case kIrqRt: return rt_status_locked(s, p);
    case kIrqEnSet:
    case kIrqEnClear: return s.irq_en[p];
    case kIrqLatched: return s.irq_latched[p];
    default: break;
  }
  if (p == kPeriphPon) {
    if (r >= 0xC0 && r < 0xC4) return (uint8_t)(s.pon >> (8 * (r - 0xC0)));
    if (r == 0x80) return (uint8_t)s.pon_ctrl;
    return 0;
  }
  if (p == kPeriphRtc) {
    if (r == 0x46) return s.rtc_ctrl;
    if (r >= 0x48 && r < 0x4C) return (uint8_t)(now_locked(s) >> (8 * (r - 0x48)));
    return 0;  // milliseconds: the clock counts whole seconds
  }
  if (p == kPeriphAlarm) {
    if (r >= 0x40 && r < 0x44) return (uint8_t)(s.alarm >> (8 * (r - 0x40)));
    if (r == 0x44 || r == 0x45) return (uint8_t)(s.alarm_ms >> (8 * (r - 0x44)));
    if (r == 0x46) return (s.alarm_ctrl & HW_PMIC_ALARM_ENABLE) ? 0x80 : 0;
    if (r == 0x47) return s.alarm_misc;
    return 0;
  }
  if (p >= kPeriphGpio0 && p < kPeriphGpio0 + kPins) return s.gpio[p - kPeriphGpio0][r];
  if (p >= kPeriphMpp0 && p < kPeriphMpp0 + kPins) return s.mpp[p - kPeriphMpp0][r];
  return 0;
}

void slave_write_locked(Pmic &s, uint8_t sid, uint16_t addr, uint8_t v) {
  const uint8_t p = (uint8_t)(addr >> 8), r = (uint8_t)addr;
  if (sid != 0 || !periph_type(sid, p).type || p == kPeriphRev || r == 4 || r == 5) return;
  switch (r) {
    case kIrqEnSet:
      s.irq_en[p] |= v;
      // A bit latched while it was disabled is passed on once enabled
      // (the arbiter raises its line after this write returns).
      if (s.irq_latched[p] & v) hw_spmi_peripheral_irq(sid, p, s.irq_latched[p] & v);
      return;
    case kIrqEnClear: s.irq_en[p] &= (uint8_t)~v; return;
    case kIrqClear: s.irq_latched[p] &= (uint8_t)~v; return;
    default: break;
  }
  if (p == kPeriphPon) {
    if (r == 0x80) s.pon_ctrl = v;
  } else if (p == kPeriphRtc) {
    if (r == 0x46) s.rtc_ctrl = v & 0x80;
    if (r >= 0x48 && r < 0x4C) {
      const uint32_t shift = 8 * (r - 0x48);
      s.secs_shadow = (s.secs_shadow & ~(0xFFu << shift)) | (uint32_t)v << shift;
      if (r == 0x4B) {
        set_locked(s, s.secs_shadow);
        save_locked(s);
      }
    }
  } else if (p == kPeriphAlarm) {
    if (r >= 0x40 && r < 0x44) {
      const uint32_t shift = 8 * (r - 0x40);
      s.alarm = (s.alarm & ~(0xFFu << shift)) | (uint32_t)v << shift;
      s.alarm_set_at = (uint32_t)now_locked(s);
    } else if (r == 0x44 || r == 0x45) {
      const uint32_t shift = 8 * (r - 0x44);
      s.alarm_ms = (uint16_t)((s.alarm_ms & ~(0xFFu << shift)) | (uint32_t)v << shift);
    } else if (r == 0x46) {
      s.alarm_ctrl = (v & 0x80) ? HW_PMIC_ALARM_ENABLE : 0;
    } else if (r == 0x47) {
      s.alarm_misc = v;
    }
  } else if (p >= kPeriphGpio0 && p < kPeriphGpio0 + kPins) {
    s.gpio[p - kPeriphGpio0][r] = v;
  } else if (p >= kPeriphMpp0 && p < kPeriphMpp0 + kPins) {
    s.mpp[p - kPeriphMpp0][r] = v;
  }
}

template <uint8_t Sid>
const hw_spmi_slave_ops kSlaveOps = {
    [](void *, uint8_t periph) -> int { return periph_type(Sid, periph).type != 0; },
    [](void *, uint16_t addr) -> uint8_t {
      if (Sid == 0 && addr >> 8 == HW_VADC_PERIPHERAL) return hw_vadc_read((uint8_t)addr);
      Pmic &s = p();
      std::lock_guard<std::mutex> l(s.m);
      return slave_read_locked(s, Sid, addr);
    },
    [](void *, uint16_t addr, uint8_t v) {
      if (Sid == 0 && addr >> 8 == HW_VADC_PERIPHERAL) return hw_vadc_write((uint8_t)addr, v);
      Pmic &s = p();
      std::lock_guard<std::mutex> l(s.m);
      slave_write_locked(s, Sid, addr, v);
    },
    nullptr};

// Latches an interrupt bit of a peripheral of slave 0 and passes it to the
// arbiter when its enable bit is set. The power key's presses (PON bit 0)
// and the USB port's VBUS edges come here.
void periph_irq(uint8_t periph, uint8_t bit) {
  Pmic &s = p();
  bool pass = false;
  {
    std::lock_guard<std::mutex> l(s.m);
    s.irq_latched[periph] |= bit;
    pass = (s.irq_en[periph] & bit) != 0;
  }
  if (pass) hw_spmi_peripheral_irq(0, periph, bit);
}
void pon_irq(uint8_t bit) { periph_irq(kPeriphPon, bit); }

// The hold is a deadline of the board's clock: the firmware's 1000 ms long
// press, plus 100 ms to spare. The firmware judges the press by its own
// counter reading, so the margin carries no ordering with its timer. As a
// clock deadline it also bounds a virtual-time jump, so a press is released
// at the same board time on a quiet host, a loaded one and virtual time.
constexpr uint64_t kKeyHoldTicks = 1100 * HW_COUNTER_TICKS_PER_MS;
std::atomic<uint64_t> g_key_release_at{UINT64_MAX};

uint64_t key_release_next() { return g_key_release_at.load(std::memory_order_acquire); }

void key_release_poll() {
  uint64_t at = g_key_release_at.load(std::memory_order_acquire);
  if (at == UINT64_MAX || at > hw_clock_now()) return;
  if (!g_key_release_at.compare_exchange_strong(at, UINT64_MAX)) return;  // another poll took it
  Pmic &s = p();
  {
    std::lock_guard<std::mutex> l(s.m);
    if (!s.key_down) return;  // a power-on reset let it go already
    s.key_down = false;
  }
  pon_irq(1);
}

// The power key goes down; the release is the deadline above, counted
// from the firmware's first read of the key while it is down (from the
// press itself when nothing has read it by the time its interrupt is
// raised): a firmware that takes the press late on a loaded host still
// sees it held for its whole long press. The deadline is set only once the
// interrupt is pending: set before it, an idle kernel on virtual time could
// jump the clock to the release in between, and the firmware then read a
// key already up and never saw the press.
void key_press() {
  Pmic &s = p();
  {
    std::lock_guard<std::mutex> l(s.m);
    if (s.key_down) return;  // still held
    s.key_down = true;
    s.key_seen = false;
    g_key_release_at.store(UINT64_MAX, std::memory_order_release);  // none left from a press a reset cut short
  }
  pon_irq(1);
  std::lock_guard<std::mutex> l(s.m);
  if (s.key_down && !s.key_seen) g_key_release_at.store(hw_clock_now() + kKeyHoldTicks, std::memory_order_release);
}

void key_seen_locked(Pmic &s) {
  if (!s.key_down || s.key_seen) return;
  s.key_seen = true;
  g_key_release_at.store(hw_clock_now() + kKeyHoldTicks, std::memory_order_release);
}

std::string inventory() {
  std::string out;
  for (uint8_t sid = 0; sid < 2; sid++) {
    for (uint32_t n = 0; n < 256; n++) {
      const PeriphType t = periph_type(sid, (uint8_t)n);
      if (!t.type) continue;
      char row[80];
      std::snprintf(row, sizeof row, "%s{\"slave\":%u,\"peripheral\":\"0x%02x\",\"type\":\"0x%02x\",\"subtype\":\"0x%02x\"}",
                    out.empty() ? "" : ",", sid, n, t.type, t.subtype);
      out += row;
    }
  }
  char head[64];
  std::snprintf(head, sizeof head, "\"model\":%u,\"revision\":\"%u.%u\",", kPmicModel, kPmicMajor, kPmicMinor);
  return head + std::string("\"peripherals\":[") + out + "]";
}

bool parse_u32(const std::string &t, int base, uint32_t &out) {
  if (t.empty() || t.size() > 12) return false;
  char *end = nullptr;
  const unsigned long long v = std::strtoull(t.c_str(), &end, base);
  if (*end || v > 0xFFFFFFFFull) return false;
  out = (uint32_t)v;
  return true;
}

}  // namespace

namespace board_internal {

void pmic_power_on(const char *state_dir) {
  static const bool mapped = [] {
    hw_spmi_install();
    hw_spmi_slave_add(0, &kSlaveOps<0>);
    hw_spmi_slave_add(1, &kSlaveOps<1>);
    hw_power_key_set_sink(key_press);
    hw_model_deadline_hook(key_release_next, key_release_poll);
    hw_usb_host_set_vbus_observer([](int) { periph_irq(kPeriphUsbIn, 1); });
    return hw_mmio_add(HW_PMIC_BASE, HW_PMIC_WINDOW_BYTES, reg_read, reg_write, nullptr) == 0;
  }();
  (void)mapped;
  hw_spmi_map_channels();
  Pmic &s = p();
  std::lock_guard<std::mutex> l(s.m);
  s.file = state_dir ? std::string(state_dir) + "/rtc" : std::string();
  // A later power-on in the process keeps the running clock as it is: set
  // again from its whole seconds, it lost the part of a second each boot
  // had run, and a test binary of many boots fell seconds behind the host.
  bool set = !s.started;
  uint64_t secs = s.started ? 0 : (uint64_t)std::time(nullptr);
  s.started = true;
  if (!s.file.empty()) {
    uint64_t kept = 0;
    if (load_locked(s, &kept)) {  // a damaged file keeps the clock (the host's at the first power-on)
      secs = kept;
      set = true;
    }
  }
  if (set) set_locked(s, secs);
  s.alarm = 0;
  s.alarm_ctrl = 0;
  s.pon_ctrl = 0;
  s.rtc_ctrl = 0x80;  // the clock runs from the first power-on
  s.alarm_misc = 0;
  s.alarm_ms = 0;
  std::memset(s.gpio, 0, sizeof s.gpio);
  std::memset(s.mpp, 0, sizeof s.mpp);
  std::memset(s.irq_en, 0, sizeof s.irq_en);
  std::memset(s.irq_latched, 0, sizeof s.irq_latched);
  s.key_down = false;
  g_key_release_at.store(UINT64_MAX, std::memory_order_release);
  hw_vadc_power_on();
  hw_charger_power_on();
  save_locked(s);
}

void pmic_power_off() {
  Pmic &s = p();
  std::lock_guard<std::mutex> l(s.m);
  save_locked(s);
}

bool pmic_alarm(uint32_t *at, uint32_t *now, uint32_t *set_at) {
  Pmic &s = p();
  std::lock_guard<std::mutex> l(s.m);
  *at = s.alarm;
  *now = (uint32_t)now_locked(s);
  *set_at = s.alarm_set_at;
  return (s.alarm_ctrl & HW_PMIC_ALARM_ENABLE) != 0;
}

uint32_t pmic_pon_ctrl() {
  Pmic &s = p();
  std::lock_guard<std::mutex> l(s.m);
  return s.pon_ctrl;
}

void pmic_keep_time(uint32_t secs) {
  Pmic &s = p();
  std::lock_guard<std::mutex> l(s.m);
  set_locked(s, secs);
  save_locked(s);
}

}  // namespace board_internal

extern "C" void board_register_control_commands(void) {
  board_internal::secure_control_register();
  board_internal::flash_control_register();
  control::register_command("rtc", "the board's real-time clock: rtc | rtc set <seconds since 1970>",
                            [](const std::vector<std::string> &a, std::string &err) {
                              Pmic &s = p();
                              std::lock_guard<std::mutex> l(s.m);
                              if (a.size() == 2 && a[0] == "set") {
                                uint32_t v = 0;
                                if (!parse_u32(a[1], 10, v)) {
                                  err = "usage: rtc set <seconds since 1970>";
                                  return std::string();
                                }
                                set_locked(s, v);
                                s.started = true;
                                save_locked(s);
                              } else if (!a.empty()) {
                                err = "usage: rtc | rtc set <seconds since 1970>";
                                return std::string();
                              }
                              return "\"rtc\":" + std::to_string(now_locked(s));
                            });
  hw_vadc_register_control_commands();
  hw_charger_register_control_commands();
  control::register_command("pmic", "the power chip's SPMI slaves and their peripherals: pmic",
                            [](const std::vector<std::string> &a, std::string &err) {
                              if (!a.empty()) {
                                err = "usage: pmic";
                                return std::string();
                              }
                              return inventory();
                            });
  control::register_command("power", "the power chip's status word: power pon <hex>",
                            [](const std::vector<std::string> &a, std::string &err) {
                              uint32_t v = 0;
                              if (a.size() != 2 || a[0] != "pon" || !parse_u32(a[1], 16, v)) {
                                err = "usage: power pon <hex>";
                                return std::string();
                              }
                              Pmic &s = p();
                              std::lock_guard<std::mutex> l(s.m);
                              s.pon = v;
                              return "\"pon\":" + std::to_string(v);
                            });
}
