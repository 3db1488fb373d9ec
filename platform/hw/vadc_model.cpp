// The power chip's voltage ADC (hw/vadc.h): the simulated world's supply,
// die temperature, battery-id resistor and two thermistors, and the codes
// a conversion of each gives. One record under one leaf lock; the board's power chip calls
// the register functions under the SPMI arbiter's lock.
#include "hw/vadc.h"

#include <cmath>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "hw/spmi.h"
#include "run/control.h"

namespace {

constexpr uint8_t kRevMinor = 1, kRevMajor = 3, kType = 0x08, kSubtype = 0x22;
constexpr uint32_t kSupplyDivider = 3;
constexpr int64_t kZeroCelsiusMilliK = 273150;
constexpr uint8_t kIrqLatched = 0x10, kIrqClear = 0x14, kIrqEnable = 0x15, kIrqEoc = 0x01;

// The board's 100 kOhm NTC thermistors: Steinhart-Hart coefficients
// (1/T = A + B ln R + C ln^3 R, T in kelvin) of the part that reads
// 4251 kOhm at -40 C, 100 kOhm at 25 C and 2.56 kOhm at 125 C.
constexpr double kShA = 8.40951336511683e-4, kShB = 2.0819936762110915e-4, kShC = 7.606855604139849e-8;

// The thermistor's resistance at a temperature (the closed-form inverse
// of Steinhart-Hart).
double thermistor_ohm(int64_t milli_c) {
  const double t = (double)(milli_c + kZeroCelsiusMilliK) / 1000.0;
  const double x = (kShA - 1.0 / t) / kShC;
  const double y = std::sqrt(std::pow(kShB / (3 * kShC), 3) + x * x / 4);
  return std::exp(std::cbrt(y - x / 2) - std::cbrt(y + x / 2));
}

// The code of a resistor under a pull-up to the reference.
int64_t divider_code(double ohm, double pull_up_ohm) {
  return (int64_t)std::llround(HW_VADC_FULL_SCALE * ohm / (pull_up_ohm + ohm));
}

struct World {
  std::mutex lock;
  int64_t vbatt_mv = 3800;
  int64_t die_milli_c = 25000;
  int64_t batt_id_ohm = 10000;
  int64_t xo_milli_c = 25000;
  int64_t pa_milli_c = 25000;
  uint8_t regs[0x100] = {};
  bool converted = false;
  uint8_t irq_latched = 0;
  bool stalled = false;  // requested conversions never end
};

World &w() {
  static World *x = new World;  // device models live for the process
  return *x;
}

int64_t div_nearest(int64_t num, int64_t den) { return num >= 0 ? (num + den / 2) / den : -((-num + den / 2) / den); }

int64_t code_for_uv(int64_t uv) { return div_nearest(uv * HW_VADC_FULL_SCALE, HW_VADC_REF_UV); }

// The code of a conversion of amux, clamped to what the 16-bit result holds.
uint16_t convert_locked(World &s, uint8_t amux) {
  int64_t code = 0;
  if (amux == HW_VADC_AMUX_VBATT) {
    // Rounded up, so the firmware's truncating scaling gives back the
    // millivolts set (a code is about 0.58 mV of supply).
    const int64_t den = (int64_t)kSupplyDivider * HW_VADC_REF_UV;
    code = (s.vbatt_mv * 1000 * HW_VADC_FULL_SCALE + den - 1) / den;
  } else if (amux == HW_VADC_AMUX_DIE_TEMP) {
    code = code_for_uv(2 * (s.die_milli_c + kZeroCelsiusMilliK));
  } else if (amux == HW_VADC_AMUX_BATT_ID) {
    code = div_nearest((int64_t)HW_VADC_FULL_SCALE * s.batt_id_ohm, HW_VADC_BATT_ID_PULL_UP_OHM + s.batt_id_ohm);
  } else if (amux == HW_VADC_AMUX_XO_THERM) {
    code = divider_code(thermistor_ohm(s.xo_milli_c), 100000);
  } else if (amux == HW_VADC_AMUX_XO_THERM_LOW) {
    code = divider_code(thermistor_ohm(s.xo_milli_c), 400000);
  } else if (amux == HW_VADC_AMUX_XO_THERM_HIGH) {
    code = divider_code(thermistor_ohm(s.xo_milli_c), 30000);
  } else if (amux == HW_VADC_AMUX_PA_THERM) {
    code = divider_code(thermistor_ohm(s.pa_milli_c), 100000);
  }
  return (uint16_t)(code < 0 ? 0 : code > 0x7FFF ? 0x7FFF : code);
}

bool parse(const std::string &t, int64_t lo, int64_t hi, int64_t &out) {
  if (t.empty() || t.size() > 12) return false;
  char *end = nullptr;
  const long long v = std::strtoll(t.c_str(), &end, 10);
  if (*end || v < lo || v > hi) return false;
  out = v;
  return true;
}

}  // namespace

extern "C" {

uint8_t hw_vadc_read(uint8_t reg) {
  World &s = w();
  std::lock_guard<std::mutex> l(s.lock);
  switch (reg) {
    case 0x00: return kRevMinor;
    case 0x01: return kRevMajor;
    case 0x04: return kType;
    case 0x05: return kSubtype;
    case 0x08: return s.converted ? 0x01 : 0x00;
    case kIrqLatched: return s.irq_latched;
    default: return s.regs[reg];
  }
}

void hw_vadc_write(uint8_t reg, uint8_t value) {
  World &s = w();
  bool raise = false;
  {
    std::lock_guard<std::mutex> l(s.lock);
    if (reg < 0x08) return;
    if (reg == kIrqClear) {
      s.irq_latched &= (uint8_t)~value;
      return;
    }
    s.regs[reg] = value;
    if (reg == 0x46 && !(value & 0x80)) s.converted = false;
    if (reg == 0x47 && (value & 0x80) && (s.regs[0x46] & 0x80)) {
      const uint16_t code = convert_locked(s, s.regs[0x44]);
      s.regs[0x50] = (uint8_t)code;
      s.regs[0x51] = (uint8_t)(code >> 8);
      s.converted = !s.stalled;
      if (s.converted) {
        s.irq_latched |= kIrqEoc;
        raise = (s.regs[kIrqEnable] & kIrqEoc) != 0;
      }
    }
  }
  if (raise) hw_spmi_peripheral_irq(0, HW_VADC_PERIPHERAL, kIrqEoc);
}

void hw_vadc_power_on(void) {
  World &s = w();
  std::lock_guard<std::mutex> l(s.lock);
  std::fill(std::begin(s.regs), std::end(s.regs), 0);
  s.converted = s.stalled = false;
  s.irq_latched = 0;
  s.vbatt_mv = 3800;
  s.batt_id_ohm = 10000;
  s.die_milli_c = s.xo_milli_c = s.pa_milli_c = 25000;
}

// Slave 0 with the ADC peripheral alone: a test's power chip without the
// board's other peripherals.
const hw_spmi_slave_ops kAdcOnlySlave = {[](void *, uint8_t p) -> int { return p == HW_VADC_PERIPHERAL; },
                                         [](void *, uint16_t a) -> uint8_t { return hw_vadc_read((uint8_t)a); },
                                         [](void *, uint16_t a, uint8_t v) { hw_vadc_write((uint8_t)a, v); }, nullptr};

void hw_vadc_attach_alone(void) {
  hw_vadc_power_on();
  hw_spmi_slave_add(0, &kAdcOnlySlave);
  hw_spmi_map_channels();
  hw_vadc_register_control_commands();
}

void hw_vadc_register_control_commands(void) {
  control::register_command(
      "adc", "the analog world: adc | adc set vbatt|vph_pwr <mV> | adc set batt_id <ohm> | "
      "adc set xo_therm|pa_therm|pmic_therm <milli-C> | adc stall on|off",
      [](const std::vector<std::string> &a, std::string &err) {
        World &s = w();
        std::lock_guard<std::mutex> l(s.lock);
        if (a.size() == 2 && a[0] == "stall" && (a[1] == "on" || a[1] == "off")) {
          s.stalled = a[1] == "on";
        } else if (a.size() == 3 && a[0] == "set") {
          int64_t v = 0;
          bool ok = false;
          if (a[1] == "vbatt" || a[1] == "vph_pwr") {
            // One supply channel: the phone-power rail is the battery here.
            ok = parse(a[2], 0, 5625, v);
            if (ok) s.vbatt_mv = v;
          } else if (a[1] == "batt_id") {
            ok = parse(a[2], 0, 100000000, v);
            if (ok) s.batt_id_ohm = v;
          } else if (a[1] == "pmic_therm" || a[1] == "xo_therm" || a[1] == "pa_therm") {
            ok = parse(a[2], -200000, 300000, v);
            if (ok) (a[1] == "pmic_therm" ? s.die_milli_c : a[1] == "xo_therm" ? s.xo_milli_c : s.pa_milli_c) = v;
          }
          if (!ok) {
            err = "usage: adc set vbatt|vph_pwr <0-5625 mV> | batt_id <ohm> | xo_therm|pa_therm|pmic_therm <milli-C>";
            return std::string();
          }
        } else if (!a.empty()) {
          err = "usage: adc | adc set <what> <value> | adc stall on|off";
          return std::string();
        }
        return "\"vbatt_mv\":" + std::to_string(s.vbatt_mv) + ",\"batt_id_ohm\":" + std::to_string(s.batt_id_ohm) +
               ",\"pmic_therm_milli_c\":" + std::to_string(s.die_milli_c) +
               ",\"xo_therm_milli_c\":" + std::to_string(s.xo_milli_c) + ",\"pa_therm_milli_c\":" + std::to_string(s.pa_milli_c) +
               ",\"stalled\":" + (s.stalled ? "true" : "false");
      });
}

}  // extern "C"
