// Voltage ADC driver (vadc.h): one conversion through the peripheral's
// registers (polled, or waiting for its end-of-conversion interrupt), the scaling of its code, and the averaged
// channels built of three range conversions (tables in vadc_tables.cpp).
//
// Lock: the driver's mutex covers a whole conversion (the conversion block
// is one per peripheral); SPMI's own bus mutex is taken inside it.
//
// CPU latency: while a read runs the driver holds a request of 1 us on
// "/core/cpu/latency/usec" through its client "VADC", so the processor does
// not enter a deep sleep in the middle of a conversion's busy-waits (the
// PMIC's own timing is then kept). The client is made on the first read
// that finds the resource (start-up may run before the sleep code defines
// it); until then reads run without the vote.
#include "vadc.h"

#include <atomic>
#include <climits>
#include <cstring>

#include "DalSpmi.h"
#include "diag.h"
#include "event_ring.h"
#include "msg.h"
#include "npa.h"
#include "timetick.h"
#include "vadc_internal.h"
#include "zelt.h"
#include "zelt_boot.h"
#include "zelt_bytes.h"

namespace {

using vadc::Averaged;
using vadc::Channel;
using vadc::kFullScale;
using vadc::kRefUv;
using vadc::Scale;

constexpr uint32_t kSlave = 0, kPmic = 0;
constexpr uint32_t kPeripheral = 0x31;
constexpr uint32_t kMaxPollUs = 500000;
constexpr uint32_t kAddedWaitUs = 17;
constexpr uint32_t kReadTries = 5;
constexpr uint16_t kInvalidCode = 0x8000;
constexpr uint8_t kRegStatus = 0x08, kRegConv = 0x42, kRegEnable = 0x46, kRegResult = 0x50;
constexpr uint8_t kRegIrqType = 0x11, kRegIrqClear = 0x14, kRegIrqEnable = 0x15, kRegIrqSetting = 0x1A;
// End of conversion is bit 0: edge-triggered, on the rising edge.
constexpr uint8_t kIrqEoc = 0x01, kIrqTypeEdgeRising[3] = {kIrqEoc, kIrqEoc, 0};
constexpr uint8_t kIrqSetting = 0;
constexpr uint64_t kTicksPerUs = 19200000ull / 1000000ull + 1;  // rounded up: the bound is never shorter
constexpr uint16_t kConvLogCode = VADC_LOG_CODE;
constexpr int64_t kBlendScale = 1000;
constexpr const char *kLatencyResource = "/core/cpu/latency/usec";
constexpr npa_resource_state kLatencyUs = 1;

struct Driver {
  bool init = false;
  zelt_mutex_t lock;
  SpmiHandle *spmi = nullptr;
  std::atomic<npa_client_handle> latency{nullptr};
  bool eoc_interrupt = false;
  zelt_signal_t eoc{};
  uint8_t rev_minor = 0, rev_major = 0;
  // The range channels of each averaged channel, resolved at start.
  struct {
    uint32_t low, med, high;
  } avg[4] = {};
} g;

adc::EventRing<vadc_event, VADC_EVENTS> g_events;

// The set-up and the interrupt's are made once per boot: the bus client,
// the latency client and the interrupt belong to the boot that made them.
// The once lock is taken again by its owner (the interrupt's set-up runs
// the driver's).
struct BootOnce {
  bool done = false;
  int rc = 0;
};
BootOnce g_init_once, g_eoc_once;
zelt_lazy_pimutex g_once_lock;
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  g_init_once = g_eoc_once = BootOnce{};
  g.init = false;
  g.spmi = nullptr;
  g.latency.store(nullptr);
  g.eoc_interrupt = false;
});

void event(uint32_t kind, int32_t channel, const vadc_result *r, const char *text) {
  g_events.add(vadc_event{kind, timetick_get(), channel, r ? *r : vadc_result{}, text});
}

// An error: into the ring and out as a debug message of the same text
// (formatted on the device: the texts are the ring's own).
void error(int32_t channel, const char *text) {
  MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "%s", text);
  event(VADC_EV_ERROR, channel, nullptr, text);
}

uint32_t channel_count() { return (uint32_t)vadc::kChannels.size(); }

int find_plain(const char *name) {
  for (uint32_t i = 0; i < channel_count(); i++)
    if (std::strcmp(vadc::kChannels[i].name, name) == 0) return (int)i;
  return -1;
}

int64_t div_nearest(int64_t num, int64_t den) { return num >= 0 ? (num + den / 2) / den : -((-num + den / 2) / den); }

bool read_reg(uint8_t reg, uint8_t *buf, uint32_t n, int32_t channel = -1) {
  for (uint32_t t = 0; t < kReadTries; t++) {
    uint32_t got = 0;
    if (Spmi_ReadLong(g.spmi, kSlave, 0, kPeripheral << 8 | reg, buf, n, &got) == 0) return true;
    if (t + 1 < kReadTries) error(channel, "VAdc - SPMI read failed, try again");
  }
  error(channel, "VAdc - SPMI read failed repeatedly");
  return false;
}

bool write_reg(uint8_t reg, const uint8_t *buf, uint32_t n, int32_t channel = -1) {
  if (Spmi_WriteLong(g.spmi, kSlave, 0, kPeripheral << 8 | reg, buf, n) == 0) return true;
  error(channel, "VAdc - SPMI write failed");
  return false;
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

// The peripheral's registers after a failure, as debug messages of seven
// each (the list padded with 0x00 to 35 reads).
void dump_registers() {
  static constexpr uint8_t kDump[35] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x08, 0x09, 0x10, 0x11, 0x12, 0x13,
                                        0x15, 0x16, 0x18, 0x19, 0x1A, 0x1B, 0x42, 0x43, 0x44, 0x45, 0x46, 0x50, 0x51};
  uint8_t v[35] = {};
  for (uint32_t i = 0; i < 35; i++) {
    uint32_t got = 0;
    (void)Spmi_ReadLong(g.spmi, kSlave, 0, kPeripheral << 8 | kDump[i], &v[i], 1, &got);
  }
  for (uint32_t i = 0; i < 35; i += 7)
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "VAdc - reg 0x%02x: %02x %02x %02x %02x %02x %02x %02x", kDump[i], v[i],
                v[i + 1], v[i + 2], v[i + 3], v[i + 4], v[i + 5], v[i + 6]);
}

bool convert(int32_t ch, const Channel &c, uint16_t *code) {
  uint8_t settle_code = 0;
  const uint32_t settle = settle_us(c.settle, &settle_code);
  const uint32_t dec = decimation_us(c.decimation);
  const uint32_t wait = settle + dec + (samples(c.avg) - 1) * dec / 2 + kAddedWaitUs;
  const uint8_t block[6] = {(uint8_t)((c.cal & 3) << 4 | (c.decimation & 3) << 2), (uint8_t)((c.avg & 7) | 0x80), c.amux,
                            settle_code, 0x80, 0x80};
  const uint8_t off = 0;
  event(VADC_EV_REQUEST, ch, nullptr, nullptr);
  if (g.eoc_interrupt) zelt_signal_clear(&g.eoc, 1);
  bool ok = write_reg(kRegConv, block, sizeof block, ch);
  if (ok && g.eoc_interrupt) {
    // The interrupt's handler sets the signal; the status is checked once.
    uint32_t bits = 0;
    if (zelt_signal_wait_timed(&g.eoc, 1, ZELT_SIGNAL_ANY | ZELT_SIGNAL_CLEAR, &bits, kMaxPollUs * kTicksPerUs) == 0)
      event(VADC_EV_INTERRUPT, ch, nullptr, nullptr);
    uint8_t status = 0;
    ok = read_reg(kRegStatus, &status, 1, ch);
    if (ok && (status & 3) != 1) {
      error(ch, "VAdc - conversion timed out");
      ok = false;
    }
    if (ok) event(VADC_EV_EOC, ch, nullptr, nullptr);
    const uint8_t clear = kIrqEoc;
    write_reg(kRegIrqClear, &clear, 1, ch);
  } else if (ok) {
    busywait_us(wait);
    uint32_t waited = wait;
    uint8_t status = 0;
    while ((ok = read_reg(kRegStatus, &status, 1, ch)) && (status & 3) != 1) {
      if (waited >= kMaxPollUs) {
        error(ch, "VAdc - conversion timed out");
        ok = false;
        break;
      }
      busywait_us(wait / 5);
      waited += wait / 5;
    }
    if (ok) event(VADC_EV_EOC, ch, nullptr, nullptr);
  }
  uint8_t raw[2] = {};
  if (ok) ok = read_reg(kRegResult, raw, 2, ch);
  if (!ok) dump_registers();
  write_reg(kRegEnable, &off, 1, ch);
  if (!ok) return false;
  const int16_t v = (int16_t)(raw[0] | raw[1] << 8);
  if ((uint16_t)v == kInvalidCode) {
    error(ch, "VAdc - invalid ADC code read");
    return false;
  }
  *code = v < 0 ? 0 : (uint16_t)v;
  return true;
}

// Record 0x158C after the header: words {channel index, physical,
// percent, microvolts, code, decimation index}, the rest zero.
void log_conversion(uint32_t index, const vadc_result &r) {
  if (!log_status(kConvLogCode)) return;
  auto *rec = static_cast<uint8_t *>(log_alloc(kConvLogCode, VADC_LOG_BYTES));
  if (!rec) return;
  uint8_t *b = rec + LOG_HDR_SIZE;
  std::memset(b, 0, VADC_LOG_BYTES - LOG_HDR_SIZE);
  const uint32_t words[6] = {index, (uint32_t)r.physical, r.percent, r.microvolts, r.code,
                             vadc::kChannels[index].decimation};
  for (uint32_t i = 0; i < 6; i++) zelt_put_le32(b + 4 * i, words[i]);
  log_commit(rec);
}

// A result: into the ring, out as a debug message and as record 0x158C.
void log_result(uint32_t index, const vadc_result &r) {
  event(VADC_EV_RESULT, (int32_t)index, &r, nullptr);
  MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH,
              "VADC conv result for %s: eStatus %i, nPhysical %i, uPercent %u, uMicrovolts %u, uCode %u",
              index < channel_count() ? vadc::kChannels[index].name : vadc::kAveraged[index - channel_count()].name,
              (int)r.status, (int)r.physical, (unsigned)r.percent, (unsigned)r.microvolts, (unsigned)r.code);
  if (index < channel_count()) log_conversion(index, r);
}

// One plain conversion and its scaling, under the driver's mutex; the
// result also goes out as log record 0x158C.
int read_plain(uint32_t index, vadc_result *out) {
  uint16_t code = 0;
  bool ok;
  {
    zelt_pimutex_guard l(&g.lock);
    ok = convert((int32_t)index, vadc::kChannels[index], &code);
  }
  if (!ok) {
    out->status = VADC_RESULT_INVALID;
    return -1;
  }
  vadc_scale_result(index, code, out);
  out->status = VADC_RESULT_VALID;
  log_result(index, *out);
  return 0;
}

// Between two range channels: the medium reading x inside (lo, hi)
// weights b by how far x lies into the range.
vadc_result blend(int32_t x, const vadc_result &a, const vadc_result &b, int32_t lo, int32_t hi) {
  if (x <= lo) return a;
  if (x >= hi) return b;
  const int64_t w = div_nearest(kBlendScale * (x - lo), hi - lo);
  vadc_result r = a;
  r.physical = (int32_t)div_nearest((kBlendScale - w) * a.physical + w * b.physical, kBlendScale);
  r.percent = (uint32_t)(((uint64_t)a.percent + b.percent) / 2);
  r.microvolts = (uint32_t)(((uint64_t)a.microvolts + b.microvolts) / 2);
  r.code = (uint32_t)(((uint64_t)a.code + b.code) / 2);
  return r;
}

// An averaged channel: the medium range first; the high or the low range
// only when the medium reading lies outside its own.
int read_averaged(uint32_t n, vadc_result *out) {
  const Averaged &a = vadc::kAveraged[n];
  const auto &ch = g.avg[n];
  vadc_result med{}, other{};
  if (read_plain(ch.med, &med) != 0) return *out = med, -1;
  const int32_t x = med.physical;
  if (x > a.med_upper) {
    if (read_plain(ch.high, &other) != 0) return *out = other, -1;
    *out = other.physical >= a.high_limit ? other : blend(x, med, other, a.med_upper, a.high_limit);
  } else if (x >= a.med_lower) {
    *out = med;
  } else {
    if (read_plain(ch.low, &other) != 0) return *out = other, -1;
    *out = other.physical <= a.low_limit ? other : blend(x, other, med, a.low_limit, a.med_lower);
  }
  log_result(channel_count() + n, *out);
  return 0;
}

std::atomic<vadc_static_gpio_fn> g_static_gpio{nullptr};

bool reads_amux(uint8_t amux) {
  for (const Channel &c : vadc::kChannels)
    if (c.amux == amux) return true;
  return false;
}

// The GPIOs that carry a channel, set up as static analog inputs.
bool static_gpios() {
  const vadc_static_gpio_fn configure = g_static_gpio.load();
  if (!configure) return true;
  for (const vadc::StaticGpio &s : vadc::kStaticGpios) {
    bool used = false;
    for (uint8_t a : s.amux) used = used || reads_amux(a);
    if (used && configure(kPmic, s.gpio) != 0) {
      error(-1, "VAdc - failed to configure static GPIO");
      return false;
    }
  }
  return true;
}

// The latency vote of one read (vadc_open and vadc_close in one guard).
npa_client_handle latency_client() {
  npa_client_handle c = g.latency.load();
  if (c || !npa_resource_available(kLatencyResource)) return c;
  zelt_pimutex_guard l(&g.lock);
  c = g.latency.load();
  if (!c) {
    c = npa_create_sync_client(kLatencyResource, "VADC", NPA_CLIENT_REQUIRED);
    g.latency.store(c);
  }
  return c;
}

struct LatencyVote {
  npa_client_handle c = latency_client();
  LatencyVote() {
    if (c) npa_issue_required_request(c, kLatencyUs);
  }
  ~LatencyVote() {
    if (c) npa_complete_request(c);
  }
};

}  // namespace

extern "C" {

int vadc_init(void) {
  zelt_pimutex_guard once(g_once_lock.get());
  BootOnce &o = g_init_once;
  if (o.done) return o.rc;
  o.done = true;
  o.rc = [] {
    if (zelt_pimutex_init(&g.lock) != 0) return -1;
    static_assert(sizeof g.avg / sizeof g.avg[0] >= 1);
    for (uint32_t n = 0; n < vadc::kAveraged.size(); n++) {
      const Averaged &a = vadc::kAveraged[n];
      const int lo = find_plain(a.low), med = find_plain(a.med), hi = find_plain(a.high);
      if (n >= sizeof g.avg / sizeof g.avg[0]) return -1;
      if (lo < 0) error(-1, "VAdc - low averaged channel not found");
      if (med < 0) error(-1, "VAdc - med averaged channel not found");
      if (hi < 0) error(-1, "VAdc - high averaged channel not found");
      if (lo < 0 || med < 0 || hi < 0) return -1;
      g.avg[n] = {(uint32_t)lo, (uint32_t)med, (uint32_t)hi};
    }
    if (Spmi_DeviceAttach(SPMI_DEVICE_NAME, &g.spmi) != 0) {
      error(-1, "VAdc - failed to attach to SPMI");
      return -1;
    }
    if (Spmi_DeviceInit(g.spmi) != 0 || Spmi_DeviceOpen(g.spmi) != 0) {
      error(-1, "VAdc - failed to open VAdc in init");
      return -1;
    }
    uint8_t rev[6] = {};
    if (!read_reg(0x00, rev, sizeof rev)) return -1;
    g.rev_minor = rev[0];
    g.rev_major = rev[1];
    if (!static_gpios()) return -1;
    g.init = true;
    return 0;
  }();
  return o.rc;
}

void vadc_set_static_gpio_config(vadc_static_gpio_fn fn) { g_static_gpio.store(fn); }

int vadc_use_eoc_interrupt(void) {
  zelt_pimutex_guard once(g_once_lock.get());
  BootOnce &o = g_eoc_once;
  if (o.done) return o.rc;
  o.done = true;
  o.rc = [] {
    if (!g.init && vadc_init() != 0) return -1;
    zelt_pimutex_guard l(&g.lock);
    if (zelt_signal_init(&g.eoc) != 0 ||
        Spmi_RegisterIsr(g.spmi, kSlave << 8 | kPeripheral, kIrqEoc,
                         [](void *, uint32_t) { zelt_signal_set(&g.eoc, 1); }, nullptr) != 0) {
      error(-1, "VAdc - failed to register ISR");
      return -1;
    }
    const uint8_t setting = kIrqSetting & 3, clear = kIrqEoc, enable = kIrqEoc;
    if (!write_reg(kRegIrqType, kIrqTypeEdgeRising, sizeof kIrqTypeEdgeRising) ||
        !write_reg(kRegIrqSetting, &setting, 1) || !write_reg(kRegIrqClear, &clear, 1) ||
        !write_reg(kRegIrqEnable, &enable, 1))
      return -1;
    g.eoc_interrupt = true;
    return 0;
  }();
  return o.rc;
}

int vadc_get_channel(const char *name) {
  if (!name) return -1;
  const int plain = find_plain(name);
  if (plain >= 0) return plain;
  for (uint32_t n = 0; n < vadc::kAveraged.size(); n++)
    if (std::strcmp(vadc::kAveraged[n].name, name) == 0) return (int)(channel_count() + n);
  return -1;
}

uint32_t vadc_events(vadc_event *out, uint32_t max) { return g_events.copy(out, max); }

uint32_t vadc_get_channel_count(void) { return channel_count() + (uint32_t)vadc::kAveraged.size(); }

void vadc_scale_result(uint32_t index, uint32_t code, vadc_result *out) {
  const Channel &c = vadc::kChannels[index < channel_count() ? index : 0];
  out->code = code;
  out->percent = (uint32_t)(code * 65535ull / kFullScale);
  const int64_t uv = (int64_t)code * kRefUv / kFullScale * c.multiplier / c.divisor;
  out->microvolts = (uint32_t)uv;
  switch (c.scale) {
    case Scale::kMillivolts: out->physical = (int32_t)div_nearest(uv, 1000); break;
    case Scale::kDieTemp: out->physical = (int32_t)(div_nearest(uv, 2) - 273150); break;
    case Scale::kDieTempAlt: out->physical = (int32_t)(377500 - div_nearest(uv, 4)); break;
    case Scale::kTableMv: out->physical = vadc::map_linear(c.table, (int32_t)div_nearest(uv, 1000)); break;
    case Scale::kThermistor:
    case Scale::kResistance: {
      const int64_t k = code > kFullScale ? kFullScale : code;
      const int32_t ohm = k >= kFullScale ? INT_MAX : (int32_t)(c.pull_up_ohm * k / (kFullScale - k));
      out->physical = c.scale == Scale::kResistance ? ohm : vadc::map_linear(c.table, ohm);
      break;
    }
  }
}

int vadc_read_channel(uint32_t index, vadc_result *out) {
  if (!out) return -1;
  std::memset(out, 0, sizeof *out);
  out->status = VADC_RESULT_VALID;
  if (index >= vadc_get_channel_count()) {
    out->status = VADC_RESULT_BAD_CHANNEL;
    return -1;
  }
  if (!g.init && vadc_init() != 0) {
    out->status = VADC_RESULT_INVALID;
    return -1;
  }
  LatencyVote vote;
  return index < channel_count() ? read_plain(index, out) : read_averaged(index - channel_count(), out);
}

}  // extern "C"

namespace vadc {

int32_t map_linear(std::span<const MapPoint> t, int32_t x) {
  if (t.empty()) return 0;
  if (t.size() == 1) return t[0].y;
  const bool ascending = t[0].x < t[1].x;
  const auto before = [ascending](int32_t a, int32_t b) { return ascending ? a < b : a > b; };
  if (!before(t[0].x, x)) return t[0].y;
  for (size_t i = 1; i < t.size(); i++) {
    if (before(x, t[i].x)) {
      const int64_t dx = (int64_t)t[i].x - t[i - 1].x;
      return (int32_t)(t[i - 1].y + ((int64_t)x - t[i - 1].x) * (t[i].y - t[i - 1].y) / dx);
    }
    if (x == t[i].x) return t[i].y;
  }
  return t.back().y;
}

}  // namespace vadc
