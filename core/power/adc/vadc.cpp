// Voltage ADC driver (vadc.h): the channel table, one polled conversion
// through the peripheral's registers, and the scaling of its code.
//
// Lock: the driver's mutex covers a whole conversion (the conversion block
// is one per peripheral); SPMI's own bus mutex is taken inside it.
#include "vadc.h"

#include <climits>
#include <cstring>

#include "DalSpmi.h"
#include "timetick.h"
#include "zelt.h"

namespace {

constexpr uint32_t kSlave = 0;
constexpr uint32_t kPeripheral = 0x31;
constexpr int64_t kFullScale = 28900;
constexpr int64_t kRefUv = 1875000;
constexpr uint32_t kMaxPollUs = 500000;
constexpr uint32_t kAddedWaitUs = 17;
constexpr uint32_t kReadTries = 5;
constexpr uint16_t kInvalidCode = 0x8000;
constexpr uint8_t kRegStatus = 0x08, kRegConv = 0x42, kRegEnable = 0x46, kRegResult = 0x50;

enum class Scale : uint8_t { kMillivolts = 0, kDieTemp = 1, kResistance = 5 };

struct Channel {
  const char *name;
  uint8_t amux;
  uint8_t settle;
  uint8_t avg;
  uint8_t decimation;
  uint8_t cal;
  uint32_t divisor, multiplier;
  Scale scale;
  uint32_t pull_up_ohm;
};

constexpr Channel kChannels[] = {
    {"VPH_PWR", 0x83, 0, 0, 2, 2, 1, 3, Scale::kMillivolts, 0},
    {"VBATT", 0x83, 0, 0, 2, 2, 1, 3, Scale::kMillivolts, 0},
    {"PMIC_THERM", 0x06, 0, 0, 2, 2, 1, 1, Scale::kDieTemp, 0},
    {"BATT_ID", 0x4D, 1, 0, 2, 1, 1, 1, Scale::kResistance, 100000},
};
constexpr uint32_t kCount = sizeof kChannels / sizeof kChannels[0];

struct Driver {
  bool init = false;
  zelt_mutex_t lock;
  SpmiHandle *spmi = nullptr;
  uint8_t rev_minor = 0, rev_major = 0;
} g;

int64_t div_nearest(int64_t num, int64_t den) { return num >= 0 ? (num + den / 2) / den : -((-num + den / 2) / den); }

bool read_reg(uint8_t reg, uint8_t *buf, uint32_t n) {
  for (uint32_t t = 0; t < kReadTries; t++) {
    uint32_t got = 0;
    if (Spmi_ReadLong(g.spmi, kSlave, 0, kPeripheral << 8 | reg, buf, n, &got) == 0) return true;
  }
  return false;
}

bool write_reg(uint8_t reg, const uint8_t *buf, uint32_t n) {
  return Spmi_WriteLong(g.spmi, kSlave, 0, kPeripheral << 8 | reg, buf, n) == 0;
}

uint32_t decimation_us(uint8_t idx) { return idx == 0 ? 142 : idx == 1 ? 283 : 567; }
uint32_t samples(uint8_t idx) { return idx >= 1 && idx <= 4 ? 1u << idx : 1; }

// Settling time of an index, and the code written for it, by the
// peripheral's revision (older ones take the index itself).
uint32_t settle_us(uint8_t idx, uint8_t *code) {
  static constexpr uint32_t kOldLong[] = {2000, 4000, 6000, 8000};
  static constexpr uint32_t kNewLong[] = {2000, 4000, 8000, 8000, 16000, 16000, 32000, 64000, 128000};
  static constexpr uint8_t kNewCode[] = {9, 10, 11, 11, 12, 12, 13, 14, 15};
  const bool old = g.rev_major < 5 && g.rev_minor < 3;
  if (idx == 0 || idx > 19) {
    *code = 0;
    return 50;
  }
  if (old) {
    *code = idx > 15 ? 15 : idx;
    if (idx <= 10) return 100u * idx;
    return idx <= 14 ? kOldLong[idx - 11] : 10000;
  }
  if (idx <= 7) {
    *code = idx;
    return 100u * idx;
  }
  if (idx <= 10) {
    *code = 8;
    return 1000;
  }
  *code = kNewCode[idx - 11];
  return kNewLong[idx - 11];
}

bool convert(const Channel &c, uint16_t *code) {
  uint8_t settle_code = 0;
  const uint32_t settle = settle_us(c.settle, &settle_code);
  const uint32_t dec = decimation_us(c.decimation);
  const uint32_t wait = settle + dec + (samples(c.avg) - 1) * dec / 2 + kAddedWaitUs;
  const uint8_t block[6] = {(uint8_t)((c.cal & 3) << 4 | (c.decimation & 3) << 2), (uint8_t)((c.avg & 7) | 0x80), c.amux,
                            settle_code, 0x80, 0x80};
  const uint8_t off = 0;
  bool ok = write_reg(kRegConv, block, sizeof block);
  if (ok) {
    busywait_us(wait);
    uint32_t waited = wait;
    uint8_t status = 0;
    while ((ok = read_reg(kRegStatus, &status, 1)) && (status & 3) != 1) {
      if (waited >= kMaxPollUs) {
        ok = false;
        break;
      }
      busywait_us(wait / 5);
      waited += wait / 5;
    }
  }
  uint8_t raw[2] = {};
  if (ok) ok = read_reg(kRegResult, raw, 2);
  write_reg(kRegEnable, &off, 1);
  if (!ok) return false;
  const int16_t v = (int16_t)(raw[0] | raw[1] << 8);
  if ((uint16_t)v == kInvalidCode) return false;
  *code = v < 0 ? 0 : (uint16_t)v;
  return true;
}

}  // namespace

extern "C" {

int vadc_init(void) {
  static const int rc = [] {
    if (zelt_pimutex_init(&g.lock) != 0) return -1;
    if (Spmi_DeviceAttach(SPMI_DEVICE_NAME, &g.spmi) != 0) return -1;
    if (Spmi_DeviceInit(g.spmi) != 0 || Spmi_DeviceOpen(g.spmi) != 0) return -1;
    uint8_t rev[6] = {};
    if (!read_reg(0x00, rev, sizeof rev)) return -1;
    g.rev_minor = rev[0];
    g.rev_major = rev[1];
    g.init = true;
    return 0;
  }();
  return rc;
}

int vadc_get_channel(const char *name) {
  if (!name) return -1;
  for (uint32_t i = 0; i < kCount; i++)
    if (std::strcmp(kChannels[i].name, name) == 0) return (int)i;
  return -1;
}

uint32_t vadc_get_channel_count(void) { return kCount; }

void vadc_scale_result(uint32_t index, uint32_t code, vadc_result *out) {
  const Channel &c = kChannels[index < kCount ? index : 0];
  out->code = code;
  out->percent = (uint32_t)(code * 65535ull / kFullScale);
  const int64_t uv = (int64_t)code * kRefUv / kFullScale * c.multiplier / c.divisor;
  out->microvolts = (uint32_t)uv;
  switch (c.scale) {
    case Scale::kMillivolts: out->physical = (int32_t)div_nearest(uv, 1000); break;
    case Scale::kDieTemp: out->physical = (int32_t)(div_nearest(uv, 2) - 273150); break;
    case Scale::kResistance: {
      const int64_t k = code > kFullScale ? kFullScale : code;
      out->physical = k >= kFullScale ? INT_MAX : (int32_t)(c.pull_up_ohm * k / (kFullScale - k));
      break;
    }
  }
}

int vadc_read_channel(uint32_t index, vadc_result *out) {
  if (!out) return -1;
  std::memset(out, 0, sizeof *out);
  out->status = VADC_RESULT_VALID;
  if (index >= kCount) {
    out->status = VADC_RESULT_BAD_CHANNEL;
    return -1;
  }
  if (!g.init && vadc_init() != 0) {
    out->status = VADC_RESULT_INVALID;
    return -1;
  }
  uint16_t code = 0;
  bool ok;
  {
    zelt_pimutex_guard l(&g.lock);
    ok = convert(kChannels[index], &code);
  }
  if (!ok) {
    out->status = VADC_RESULT_INVALID;
    return -1;
  }
  vadc_scale_result(index, code, out);
  out->status = VADC_RESULT_VALID;
  return 0;
}

}  // extern "C"
