// The PMIC's real-time clock, its alarm service and GPIO enable
// (pm_rtc.h), over the records discovery builds.
//
// Lock: g.alarm_lock guards the stored request; the service's task reads
// the clock outside it.
#include "pm_rtc.h"

#include <atomic>

#include "pm.h"
#include "pm_comm.h"
#include "memheap.h"
#include "pm_pon.h"
#include "zelt.h"
#include "zelt_boot.h"
#include "zelt_bytes.h"
#include "zelt_report.h"

namespace {

constexpr uint16_t kRtcBase = 0x6000;
constexpr uint16_t kRtcCtrl = 0x46, kTimeSecs = 0x48, kTimeMs = 0x62;
constexpr uint16_t kAlarmSecs = 0x140, kAlarmMs = 0x144, kAlarmCtrl = 0x147;
constexpr uint8_t kEnableBit = 0x80;
constexpr uint16_t kGpioModeCtl = 0x40;
constexpr uint8_t kGpioModeAnalog = 0x40;  // mode 4 in bits 4-6: analog pass-through
constexpr uint32_t kModelClearsAlarmCtrl = 0x24;
constexpr uint32_t kNoRequest = 0xFFFFFFFFu;
constexpr uint32_t kRequestBit = 1;
constexpr uint64_t kTicksPerSecond = 19200000ull;
constexpr uint64_t kRecheckSeconds = 1;
constexpr uint32_t kAlarmReplyBytes = 8;
constexpr int kAlarmReplyNotSent = 3;

struct GpioRecord {
  bool made = false;
  pm_slave_record slave{};
  pm_gpio_layout layout{};
  uint8_t count = 0;
  uint8_t newer = 0;
};

}  // namespace

struct pm_rtc_record {
  bool made = false;
  pm_slave_record slave{};
  uint8_t count = 0;
};

namespace {

using RtcRecord = pm_rtc_record;

struct State {
  pm_mpp_record *mpp[PM_MAX_PMICS] = {};
  pm_vbus_record *vbus[PM_MAX_PMICS] = {};
  GpioRecord gpio[PM_MAX_PMICS];
  RtcRecord rtc[PM_MAX_PMICS];
  zelt_lazy_pimutex alarm_lock;
  uint32_t requested = kNoRequest;
  std::atomic<void (*)(void)> action{nullptr};
  std::atomic<pm_rtc_alarm_reply_fn> reply{nullptr};
  zelt_signal_t wake{};
  bool started = false;
  zelt_thread_t task = nullptr;
} g;
// The records (some in the boot's heap), the alarm request and the alarm
// task belong to one boot; the action and reply hooks stay with the side
// that installed them.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  for (uint32_t i = 0; i < PM_MAX_PMICS; i++) {
    g.mpp[i] = nullptr;
    g.vbus[i] = nullptr;
    g.gpio[i] = GpioRecord{};
    g.rtc[i] = RtcRecord{};
  }
  g.requested = kNoRequest;
  g.wake = zelt_signal_t{};
  g.started = false;
  g.task = nullptr;
});

uint32_t le(const uint8_t *b, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; i++) v |= (uint32_t)b[i] << (8 * i);
  return v;
}

const RtcRecord *rtc(uint32_t pmic) { return pmic < PM_MAX_PMICS && g.rtc[pmic].made ? &g.rtc[pmic] : nullptr; }

int read_pair(uint32_t pmic, uint16_t secs, uint16_t ms, pm_rtc_time *out) {
  const RtcRecord *r = rtc(pmic);
  if (!r) return PM_ERR_NOT_SUPPORTED;
  if (!out) return PM_ERR_INVALID;
  uint8_t s[4] = {}, m[2] = {};
  const int rc = pm_comm_read_byte_array(r->slave.slave_id, kRtcBase + secs, 4, s, 0) |
                 pm_comm_read_byte_array(r->slave.slave_id, kRtcBase + ms, 2, m, 0);
  out->sec = le(s, 4);
  out->msec = le(m, 2);
  return rc;
}

// Missing configuration while the records are built stops the system.
#define PM_RECORD_FATAL(module) ZELT_FATAL_AT(module, __LINE__, pmic, 0, 0)

// Waits up to secs for a new request: 1 when one came.
bool wait_request(uint64_t secs) {
  uint32_t bits = 0;
  return zelt_signal_wait_timed(&g.wake, kRequestBit, ZELT_SIGNAL_ANY | ZELT_SIGNAL_CLEAR, &bits,
                                secs * kTicksPerSecond) == 0;
}

// alarm_wait_task: waits for a request, then for its time, then runs the
// power action of an expired alarm once. A clock that cannot be read, or
// an alarm not yet expired at its time (its registers rewritten since),
// is looked at again a second later.
void alarm_wait_task(void *) {
  for (;;) {
    uint32_t at = kNoRequest;
    {
      zelt_pimutex_guard l(g.alarm_lock.get());
      at = g.requested;
    }
    if (at == kNoRequest) {
      zelt_signal_wait(&g.wake, kRequestBit, ZELT_SIGNAL_ANY | ZELT_SIGNAL_CLEAR);
      continue;
    }
    pm_rtc_time now{};
    const uint32_t left = pm_rtc_get_time(0, &now) == PM_ERR_NONE && at > now.sec ? at - now.sec : 0;
    if (left && wait_request(left)) continue;  // a new request: wait for its time instead
    uint8_t set = 0;
    uint32_t expired = 0;
    const int rc = pm_rtc_alarm_status(&set, &expired);
    if (rc != PM_ERR_NONE || (set && !expired)) {
      (void)wait_request(kRecheckSeconds);
      continue;
    }
    if (!set) continue;
    {
      zelt_pimutex_guard l(g.alarm_lock.get());
      if (g.requested != at) continue;
      g.requested = kNoRequest;
    }
    ZELT_MSG(MSG_SSID_DFLT, MSG_LEGACY_HIGH, "pm: rtc alarm at %u", at);
    if (void (*f)(void) = g.action.load()) f();
  }
}

}  // namespace

extern "C" {

void pm_gpio_driver_init(const pm_slave_record *slave, const pm_periph_info *info, uint32_t pmic) {
  if (!slave || !info || pmic >= PM_MAX_PMICS) PM_RECORD_FATAL("pm_gpio_driver");
  GpioRecord &r = g.gpio[pmic];
  if (r.made) return;
  uint32_t n = 0;
  const uint32_t *layout = pm_common_get_property(PM_PROP_GPIO_LAYOUT, &n);
  const uint32_t count = pm_target_get_pmic_property(PM_PROP_GPIO_COUNT, pmic);
  if (!layout || n < 3 || !count) PM_RECORD_FATAL("pm_gpio_driver");
  r.slave = *slave;
  r.layout = {layout[0], layout[1], layout[2]};
  r.count = (uint8_t)count;
  r.newer = info->subtype > 0x0F;
  r.made = true;
}

void pm_mpp_driver_init(const pm_slave_record *slave, const pm_periph_info *, uint32_t pmic) {
  if (!slave || pmic >= PM_MAX_PMICS) PM_RECORD_FATAL("pm_mpp_driver");
  if (g.mpp[pmic]) return;
  uint32_t nl = 0, nc = 0;
  const uint32_t *layout = pm_common_get_property(PM_PROP_MPP_LAYOUT, &nl);
  const uint32_t *config = pm_target_get_property(PM_PROP_MPP_CONFIG, &nc);
  const uint32_t count = pm_target_get_pmic_property(PM_PROP_MPP_COUNT, pmic);
  if (!layout || !config || !nc || !count) PM_RECORD_FATAL("pm_mpp_driver");
  const uint8_t buses = (uint8_t)(config[0] >> 16);  // the record's third byte
  auto *r = static_cast<pm_mpp_record *>(zelt_calloc(1, sizeof(pm_mpp_record)));
  uint32_t *bus = static_cast<uint32_t *>(zelt_calloc(buses ? buses : 1, sizeof(uint32_t)));
  uint32_t *mpp = static_cast<uint32_t *>(zelt_calloc(count, sizeof(uint32_t)));
  if (!r || !bus || !mpp) PM_RECORD_FATAL("pm_mpp_driver");
  for (uint32_t b = 0; b < buses; b++) bus[b] = count;
  *r = {*slave, layout, config, bus, mpp, (uint8_t)count, buses};
  g.mpp[pmic] = r;
}

void pm_vbus_driver_init(const pm_slave_record *slave, const pm_periph_info *, uint32_t pmic) {
  if (!slave || pmic >= PM_MAX_PMICS) PM_RECORD_FATAL("pm_vbus_driver");
  if (g.vbus[pmic]) return;
  const uint32_t *layout = pm_common_get_property(PM_PROP_VBUS_LAYOUT, nullptr);
  const uint32_t count = pm_target_get_pmic_property(PM_PROP_VBUS_COUNT, pmic);
  if (!layout || !count) PM_RECORD_FATAL("pm_vbus_driver");
  auto *r = static_cast<pm_vbus_record *>(zelt_calloc(1, sizeof(pm_vbus_record)));
  if (!r) PM_RECORD_FATAL("pm_vbus_driver");
  *r = {*slave, layout, (uint8_t)count};
  g.vbus[pmic] = r;
}

const pm_mpp_record *pm_mpp_get_record(uint32_t pmic) { return pmic < PM_MAX_PMICS ? g.mpp[pmic] : nullptr; }
const pm_vbus_record *pm_vbus_get_record(uint32_t pmic) { return pmic < PM_MAX_PMICS ? g.vbus[pmic] : nullptr; }

void pm_rtc_driver_init(const pm_slave_record *slave, const pm_periph_info *, uint32_t pmic) {
  if (!slave || pmic >= PM_MAX_PMICS) PM_RECORD_FATAL("pm_rtc_driver");
  RtcRecord &r = g.rtc[pmic];
  if (r.made) return;
  const uint32_t count = pm_target_get_pmic_property(PM_PROP_RTC_COUNT, pmic);
  if (!count) PM_RECORD_FATAL("pm_rtc_driver");
  r.slave = *slave;
  r.count = (uint8_t)count;
  r.made = true;
}

int pm_gpio_enable(uint32_t pmic, uint32_t gpio, uint32_t enable) {
  if (pmic >= PM_MAX_PMICS || !g.gpio[pmic].made) return PM_ERR_NOT_SUPPORTED;
  const GpioRecord &r = g.gpio[pmic];
  if (gpio >= r.count) return PM_ERR_INDEX;
  if (enable > 1) return PM_ERR_INVALID;
  const uint32_t addr = r.layout.base + gpio * r.layout.stride + r.layout.enable;
  return pm_comm_write_byte_mask(r.slave.slave_id, (uint16_t)addr, kEnableBit, enable ? kEnableBit : 0, 0);
}

int pm_gpio_set_static_analog(uint32_t pmic, uint32_t gpio) {
  if (pmic >= PM_MAX_PMICS || !g.gpio[pmic].made) return PM_ERR_NOT_SUPPORTED;
  const GpioRecord &r = g.gpio[pmic];
  if (gpio >= r.count) return PM_ERR_INDEX;
  const uint32_t base = r.layout.base + gpio * r.layout.stride;
  return pm_comm_write_byte(r.slave.slave_id, (uint16_t)(base + kGpioModeCtl), kGpioModeAnalog, 0) |
         pm_gpio_enable(pmic, gpio, 1);
}

const pm_rtc_record *pm_rtc_get_record(uint32_t pmic) { return rtc(pmic); }

int pm_rtc_get_time(uint32_t pmic, pm_rtc_time *out) { return read_pair(pmic, kTimeSecs, kTimeMs, out); }

int pm_rtc_get_alarm(uint32_t pmic, pm_rtc_time *out) { return read_pair(pmic, kAlarmSecs, kAlarmMs, out); }

int pm_rtc_set_alarm(uint32_t pmic, const pm_rtc_time *t) {
  const RtcRecord *r = rtc(pmic);
  if (!r) return PM_ERR_NOT_SUPPORTED;
  if (!t) return PM_ERR_INVALID;
  const uint8_t s[4] = {(uint8_t)t->sec, (uint8_t)(t->sec >> 8), (uint8_t)(t->sec >> 16), (uint8_t)(t->sec >> 24)};
  const uint8_t m[2] = {(uint8_t)t->msec, (uint8_t)(t->msec >> 8)};
  return pm_comm_write_byte_array(r->slave.slave_id, kRtcBase + kAlarmSecs, 4, s, 0) |
         pm_comm_write_byte_array(r->slave.slave_id, kRtcBase + kAlarmMs, 2, m, 0);
}

int pm_rtc_enable(uint32_t pmic, int on) {
  const RtcRecord *r = rtc(pmic);
  if (!r) return PM_ERR_NOT_SUPPORTED;
  const int rc = pm_comm_write_byte_mask(r->slave.slave_id, kRtcBase + kRtcCtrl, kEnableBit, on ? kEnableBit : 0, 0);
  if (rc == PM_ERR_NONE && pm_get_pmic_model(pmic) == kModelClearsAlarmCtrl)
    return pm_comm_write_byte(r->slave.slave_id, kRtcBase + kAlarmCtrl, 0, 0);
  return rc;
}

int pm_rtc_alarm_after(const pm_rtc_time *t) {
  if (!t) return PM_ERR_INVALID;
  pm_rtc_time now{};
  int rc = pm_rtc_get_time(0, &now);
  if (rc != PM_ERR_NONE) return rc;
  const uint32_t ms = now.msec + t->msec;
  const pm_rtc_time at{now.sec + t->sec + (ms >= 1000 ? 1 : 0), ms % 1000};
  rc = pm_rtc_set_alarm(0, &at);
  return rc != PM_ERR_NONE ? rc : pm_rtc_enable(0, 1);
}

int pm_rtc_alarm_arm(const uint32_t *seconds) {
  if (!seconds || !*seconds) return -1;
  pm_rtc_time now{};
  if (pm_rtc_get_time(0, &now) != PM_ERR_NONE) return -1;
  const pm_rtc_time after{*seconds, 0};
  if (pm_rtc_alarm_after(&after) != PM_ERR_NONE) return -1;
  {
    // The alarm's own seconds: what the clock is compared against.
    zelt_pimutex_guard l(g.alarm_lock.get());
    g.requested = now.sec + *seconds;
  }
  if (g.started) zelt_signal_set(&g.wake, kRequestBit);
  return 1;
}

void pm_rtc_alarm_reply_set(pm_rtc_alarm_reply_fn send) { g.reply.store(send); }

int pm_rtc_alarm_request(void *client, uint32_t msg, const uint32_t *seconds) {
  if (!seconds) ZELT_MSG(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "pm: rtc alarm request without a request");
  else if (!*seconds) ZELT_MSG(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "pm: rtc alarm request for 0 seconds");
  else ZELT_MSG(MSG_SSID_DFLT, MSG_LEGACY_HIGH, "pm: rtc alarm request for %u seconds", *seconds);
  const int32_t status = pm_rtc_alarm_arm(seconds);
  uint8_t reply[kAlarmReplyBytes];
  zelt_put_le32(reply, msg);
  zelt_put_le32(reply + 4, (uint32_t)status);
  const pm_rtc_alarm_reply_fn send = g.reply.load();
  const int rc = send ? send(client, msg, reply, sizeof reply) : -1;
  if (rc != 0) {
    ZELT_MSG(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "pm: rtc alarm reply not sent %d", rc);
    return kAlarmReplyNotSent;
  }
  return 0;
}

int pm_rtc_alarm_status(uint8_t *set, uint32_t *expired) {
  if (!set || !expired) return PM_ERR_NULL;
  zelt_pimutex_guard l(g.alarm_lock.get());
  *set = g.requested != kNoRequest;
  *expired = 0;
  if (!*set) return PM_ERR_NONE;
  pm_rtc_time alarm{}, now{};
  const int a = pm_rtc_get_alarm(0, &alarm), n = pm_rtc_get_time(0, &now);
  if (a == PM_ERR_NONE && n == PM_ERR_NONE && alarm.sec <= now.sec) *expired = 1;
  return a | n;
}

void pm_rtc_alarm_action_set(void (*action)(void)) { g.action = action; }

void pm_rtc_alarm_service_start(void) {
  if (g.started) return;
  zelt_signal_init(&g.wake);
  zelt_thread_attr_t attr;
  zelt_thread_attr_init(&attr);
  zelt_thread_attr_set_name(&attr, "pm_alarm");
  zelt_thread_attr_set_priority(&attr, (uint32_t)zelt_thread_get_current_priority());
  zelt_thread_attr_set_stack_size(&attr, 16384);
  if (zelt_thread_create(&g.task, &attr, alarm_wait_task, nullptr) != 0) ZELT_FATAL_AT("pm_rtc_driver", __LINE__, 0, 0, 0);
  g.started = true;
}

}  // extern "C"
