// The power-management chip's real-time clock and power-on status
// (hw/pmic.h). One record under one leaf lock; the firmware reaches it
// only through the register window.
//
// The clock: seconds since 1970 = the seconds it held at power-on plus the
// counter's seconds since then. A new state folder starts it from the host
// clock; "<state>/rtc" keeps its value across runs (written at power-off
// and whenever it is set), as a clock with its own battery would, except
// that it does not run while the board is off. Without a state folder it
// keeps its value for the process (from the host clock at the first
// power-on), so a test may set it before it boots the image.
//
// Control socket: "rtc" shows it, "rtc set <seconds>" sets it, "power pon
// <hex>" sets the status word the next reads give (default 0).
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "board_internal.h"
#include "hw/hw.h"
#include "hw/pmic.h"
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

void save_locked(Pmic &s) {
  if (s.file.empty()) return;
  const std::string tmp = s.file + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << now_locked(s) << "\n";
    if (!out.flush()) return;
  }
  std::rename(tmp.c_str(), s.file.c_str());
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
  static const bool mapped = hw_mmio_add(HW_PMIC_BASE, HW_PMIC_WINDOW_BYTES, reg_read, reg_write, nullptr) == 0;
  (void)mapped;
  Pmic &s = p();
  std::lock_guard<std::mutex> l(s.m);
  s.file = state_dir ? std::string(state_dir) + "/rtc" : std::string();
  uint64_t secs = s.started ? now_locked(s) : (uint64_t)std::time(nullptr);
  s.started = true;
  if (!s.file.empty()) {
    std::ifstream in(s.file);
    unsigned long long kept = 0;
    if (in >> kept && kept <= 0xFFFFFFFFull) secs = kept;  // a damaged file restarts from the host clock
  }
  set_locked(s, secs);
  s.alarm = 0;
  s.alarm_ctrl = 0;
  s.pon_ctrl = 0;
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
