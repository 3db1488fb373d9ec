// Time bases of the time of day and the calendar conversions.
//
// The thirteen base records are static. The time mutex guards every base
// record, the platform operation table and the sync hooks; update callbacks
// run with it held (it is recursive), so a callback may read bases but must
// not block. Base 0 is the real-time-clock base; bases 1..12 stack on it
// (a change of base 0 moves them all) and are persisted in item files.
#include <cstdio>
#include <cstring>

#include "err.h"
#include "msg.h"
#include "rcinit.h"
#include "time_genoff.h"
#include "timer.h"
#include "timetick.h"
#include "zelt.h"
#include "zelt_boot.h"

namespace {

constexpr const char *kErrFile = "time_genoff";
constexpr uint32_t kFileNameSize = 20;
constexpr uint64_t kPersistThresholdMs = 10;
constexpr uint64_t kRemoteThresholdMs = 10;
constexpr int64_t kRtcUsableMs = 60000;  // below one minute the clock gave no usable time
constexpr uint64_t kTicksPerMs = hw::kCounterTicksPerMs;
constexpr uint32_t kItemCreateFlags = 0x80040;
constexpr uint32_t kItemMode = 0777;
constexpr uint32_t kTsFracPerUnit = 49152;  // 1/49,152 of a 1.25 ms unit
constexpr uint32_t kFirstMirroredBase = 7;
constexpr uint32_t kMirrorTarget = 1;
constexpr uint32_t kUserBase = 1;  // the time of day that users set and read
constexpr uint32_t kBaseStoppingMirror = 8, kBaseLosingMirror = 12;
constexpr uint32_t kSecsFrom1Jan1980To6Jan = 432000;  // five days
constexpr uint32_t kDaysPer4Years = 1461;
constexpr uint16_t kBaseYear = 1980;
constexpr uint32_t kSecsPerDay = 86400;

constexpr uint16_t kYearStart[5] = {0, 366, 731, 1096, 1461};
constexpr uint16_t kCommonMonth[13] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365};
constexpr uint16_t kLeapMonth[13] = {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366};
constexpr uint8_t kDowByYear[4] = {1, 3, 4, 5};

struct UpdateCb {
  time_genoff_update_cb fn;
  uint32_t arg;
};

struct Base {
  int64_t offset;
  int64_t sum;
  uint8_t initialized, valid;
  uint32_t base_id;
  void (*init_callback)(Base &);
  uint8_t has_parent;
  uint32_t parent_id;
  UpdateCb cbs[TIME_MAX_UPDATE_CBS];
  uint8_t cb_count;
  uint8_t persistent;
  char file_name[kFileNameSize + 1];
  uint64_t persist_threshold;
  uint32_t mirror_id;
};

Base g_bases[TIME_BASE_COUNT];
zelt_mutex_t g_mutex;
bool g_mutex_ready = false;
uint64_t g_start_count = 0;
time_osal_ops_type g_provided{};
time_osal_ops_type g_ops{};
time_sync_hooks_type g_hooks{};
void (*g_diag_cb)(void) = nullptr;
timer_type g_diag_timer;
uint32_t g_reset_mask = 0;
bool g_base8_set = false;
// The mutex is a kernel object of one boot: the next boot's start makes it
// again. The bases are set up afresh by each boot's configuration step.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  g_mutex = zelt_mutex_t{};
  g_mutex_ready = false;
});

Base &base_at(uint32_t id) {
  if (id >= TIME_BASE_COUNT) ERR_FATAL_AT(kErrFile, 180, id, 0, 0);
  return g_bases[id];
}

uint64_t ticks_since_start() {
  const uint64_t c = timetick_get();
  return c == ~0ull ? 0 : c - g_start_count;
}

uint64_t abs64(int64_t v) { return v < 0 ? (uint64_t)(-v) : (uint64_t)v; }

int64_t compute_sum(const Base &b) {
  int64_t s = b.offset;
  uint32_t hops = 0;
  for (const Base *p = &b; p->has_parent && hops < TIME_BASE_COUNT; hops++) {
    p = &base_at(p->parent_id);
    s += p->offset;
  }
  return s;
}

int64_t base_ms(const Base &b) {
  if (!b.initialized) return 0;
  int64_t s, ms;
  do {
    s = __atomic_load_n(&b.sum, __ATOMIC_ACQUIRE);
    ms = s + (int64_t)(ticks_since_start() / kTicksPerMs);
  } while (s != __atomic_load_n(&b.sum, __ATOMIC_ACQUIRE));
  return ms;
}

uint64_t base_timestamp(const Base &b) {
  if (!b.initialized) return 0;
  int64_t s;
  uint64_t ts;
  do {
    s = __atomic_load_n(&b.sum, __ATOMIC_ACQUIRE);
    ts = time_timestamp_add_ticks(time_ms_to_timestamp(s < 0 ? 0 : (uint64_t)s),
                                  ticks_since_start());
  } while (s != __atomic_load_n(&b.sum, __ATOMIC_ACQUIRE));
  return ts;
}

void item_path(char *out, size_t size, const char *file) {
  std::snprintf(out, size, "/nvm/alpha/item_file/time/%s", file);
}

void encode_le64(uint8_t *p, int64_t v) {
  for (int i = 0; i < 8; i++) p[i] = (uint8_t)((uint64_t)v >> (8 * i));
}

int64_t decode_le64(const uint8_t *p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v |= (uint64_t)p[i] << (8 * i);
  return (int64_t)v;
}

int write_offset(const Base &b) {
  if (!g_ops.item_put) return -1;
  char path[64];
  item_path(path, sizeof path, b.file_name);
  uint8_t buf[8];
  encode_le64(buf, b.offset);
  return g_ops.item_put(path, buf, sizeof buf, kItemCreateFlags, kItemMode);
}

void persist(const Base &b) {
  int r;
  if (g_hooks.queue_persist) r = g_hooks.queue_persist(b.base_id, b.offset);
  else r = write_offset(b);  // no synchronisation task yet: write it here
  if (r != 0)
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "time_genoff: persisting base %u failed (%d)",
                (unsigned)b.base_id, r);
}

// Persists and sends a base after a change of delta.
void propagate(Base &b, int64_t delta) {
  if (b.persistent && abs64(delta) > b.persist_threshold) persist(b);
  if (abs64(delta) > kRemoteThresholdMs && g_hooks.send_remote)
    g_hooks.send_remote(b.base_id, (uint64_t)base_ms(b));
}

void run_callbacks(Base &b, int64_t delta) {
  for (uint8_t i = 0; i < b.cb_count; i++)
    if (b.cbs[i].fn) b.cbs[i].fn(b.cbs[i].arg, delta);
}

// Update callback of base 0 for each stacked base: its sum follows.
void child_sum(uint32_t base, int64_t) {
  Base &b = base_at(base);
  __atomic_store_n(&b.sum, compute_sum(b), __ATOMIC_RELEASE);
}

void rtc_seed(Base &b) {
  uint32_t s = 0, m = 0;
  if (!g_ops.rtc_read || g_ops.rtc_read(&s, &m) != 0) return;
  // The offset is against the ticks since the service started, the same
  // count base_ms adds back.
  const int64_t old = b.offset;
  b.offset = (int64_t)s * 1000 + m - (int64_t)(ticks_since_start() / kTicksPerMs);
  __atomic_store_n(&b.sum, compute_sum(b), __ATOMIC_RELEASE);
  b.valid = 1;
  run_callbacks(b, b.offset - old);
}

void base_init(uint32_t id) {
  Base &b = g_bases[id];
  std::memset(&b, 0, sizeof b);
  b.mirror_id = TIME_MIRROR_NONE;
  b.base_id = id;
  if (id == TIME_BASE_RTC) {
    b.init_callback = rtc_seed;
  } else {
    b.has_parent = 1;
    b.parent_id = TIME_BASE_RTC;
    b.persistent = 1;
    std::snprintf(b.file_name, sizeof b.file_name, "ats_%u", (unsigned)id);
    b.persist_threshold = kPersistThresholdMs;
  }
  if (b.init_callback) b.init_callback(b);
  if (b.persistent) {
    char path[64];
    item_path(path, sizeof path, b.file_name);
    uint8_t buf[8] = {};
    const int n = g_ops.item_get ? g_ops.item_get(path, buf, sizeof buf) : -1;
    if (n == (int)sizeof buf) b.offset = decode_le64(buf);
    else
      MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_MED, "time_genoff: no stored offset for base %u",
                  (unsigned)id);
  }
  if (id != TIME_BASE_RTC) {
    if (g_bases[TIME_BASE_RTC].offset < kRtcUsableMs) {
      b.offset = 0;
      b.sum = 0;
      g_reset_mask |= 1u << id;
      write_offset(b);
      MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH,
                  "time_genoff: real-time clock unusable, base %u reset", (unsigned)id);
    }
    time_genoff_reg_cb(TIME_BASE_RTC, child_sum, id);
  }
  __atomic_store_n(&b.sum, compute_sum(b), __ATOMIC_RELEASE);
  b.initialized = 1;
}

void diag_tick(timer_cb_data_type) {
  if (g_diag_cb) g_diag_cb();
}

}  // namespace

extern "C" {

void time_osal_ops_provide(const time_osal_ops_type *ops) {
  zelt_pimutex_guard g(&g_mutex, g_mutex_ready);
  g_provided = ops ? *ops : time_osal_ops_type{};
}

void time_sync_hooks_set(const time_sync_hooks_type *hooks) {
  zelt_pimutex_guard g(&g_mutex, g_mutex_ready);
  g_hooks = hooks ? *hooks : time_sync_hooks_type{};
}

void time_diag_periodic_cb_set(void (*cb)(void)) { g_diag_cb = cb; }

int time_genoff_reg_cb(uint32_t base, time_genoff_update_cb cb, uint32_t arg) {
  Base &b = base_at(base);
  if (!cb) return -1;
  zelt_pimutex_guard g(&g_mutex, g_mutex_ready);
  if (b.cb_count >= TIME_MAX_UPDATE_CBS) return -1;
  b.cbs[b.cb_count++] = {cb, arg};
  return 0;
}

int64_t time_genoff_offset(uint32_t base) { return base_at(base).offset; }
int time_genoff_is_valid(uint32_t base) { return base_at(base).valid; }

int time_genoff_set(uint32_t base, const void *value, uint32_t format) {
  Base &b = base_at(base);
  if (!value) return -1;
  int64_t new_ms;
  switch (format) {
    case TIME_FMT_MSEC: {
      uint64_t v;
      std::memcpy(&v, value, sizeof v);
      new_ms = (int64_t)v;
      break;
    }
    case TIME_FMT_SECS: {
      uint32_t v;
      std::memcpy(&v, value, sizeof v);
      new_ms = (int64_t)v * 1000;
      break;
    }
    case TIME_FMT_JULIAN:
      new_ms = (int64_t)time_julian_to_secs(static_cast<const time_julian_type *>(value)) * 1000;
      break;
    default:
      return -1;
  }
  zelt_pimutex_guard g(&g_mutex, g_mutex_ready);
  const int64_t delta = new_ms - base_ms(b);
  if (delta < 0)
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_MED, "time_genoff: base %u set back by %lld ms",
                (unsigned)base, (long long)-delta);
  b.offset += delta;
  run_callbacks(b, delta);
  __atomic_store_n(&b.sum, compute_sum(b), __ATOMIC_RELEASE);
  propagate(b, delta);
  b.valid = 1;
  if (base == kBaseStoppingMirror && !g_base8_set) {
    g_base8_set = true;
    g_bases[kBaseLosingMirror].mirror_id = TIME_MIRROR_NONE;
  }
  if (b.mirror_id != TIME_MIRROR_NONE && b.mirror_id < TIME_BASE_COUNT && b.mirror_id != base) {
    Base &m = g_bases[b.mirror_id];
    m.offset = b.offset;
    __atomic_store_n(&m.sum, b.sum, __ATOMIC_RELEASE);
    propagate(m, delta);
    m.valid = 1;
  }
  return 0;
}

int time_genoff_remote_update(uint32_t base, int64_t offset_ms) {
  if (base >= TIME_BASE_COUNT) return -1;
  Base &b = g_bases[base];
  zelt_pimutex_guard g(&g_mutex, g_mutex_ready);
  const int64_t delta = offset_ms - b.offset;
  b.offset = offset_ms;
  __atomic_store_n(&b.sum, compute_sum(b), __ATOMIC_RELEASE);
  b.valid = 1;
  run_callbacks(b, delta);
  return 0;
}

int time_osal_item_put(const char *path, const void *buf, uint32_t size, uint32_t flags, uint32_t mode) {
  int (*put)(const char *, const void *, uint32_t, uint32_t, uint32_t);
  {
    zelt_pimutex_guard g(&g_mutex, g_mutex_ready);
    put = g_ops.item_put;
  }
  return put ? put(path, buf, size, flags, mode) : -1;
}

const char *time_genoff_file_name(uint32_t base) {
  return base < TIME_BASE_COUNT && g_bases[base].persistent ? g_bases[base].file_name : nullptr;
}

int time_genoff_get(uint32_t base, void *out, uint32_t format) {
  Base &b = base_at(base);
  if (!out) return -1;
  switch (format) {
    case TIME_FMT_TIMESTAMP: {
      const uint64_t ts = base_timestamp(b);
      std::memcpy(out, &ts, sizeof ts);
      return 0;
    }
    case TIME_FMT_MSEC: {
      const int64_t ms = base_ms(b);
      std::memcpy(out, &ms, sizeof ms);
      return 0;
    }
    case TIME_FMT_SECS: {
      const uint32_t s = (uint32_t)(base_ms(b) / 1000);
      std::memcpy(out, &s, sizeof s);
      return 0;
    }
    case TIME_FMT_JULIAN:
      time_julian_from_secs((uint32_t)(base_ms(b) / 1000), static_cast<time_julian_type *>(out));
      return 0;
    case TIME_FMT_TS20: {
      const uint64_t ts = base_timestamp(b) >> 20;
      std::memcpy(out, &ts, sizeof ts);
      return 0;
    }
    default:
      return -1;
  }
}

uint32_t time_julian_to_secs(const time_julian_type *j) {
  if (!j) return 0;
  const uint32_t year = j->year;
  uint32_t days = (year - kBaseYear) / 4 * kDaysPer4Years;
  const bool month_ok = j->month >= 1 && j->month <= 13;
  if (year % 4 != 0) {
    days += kYearStart[year % 4];
    if (month_ok) days += kCommonMonth[j->month - 1];
  } else if (month_ok) {
    days += kLeapMonth[j->month - 1];
  }
  return (((days - 1 + j->day) * 24 + j->hour) * 60 + j->minute) * 60 + j->second -
         kSecsFrom1Jan1980To6Jan;
}

void time_julian_from_secs(uint32_t secs, time_julian_type *j) {
  if (!j) return;
  // The count from 1 January 1980; 64-bit so the last seconds of the
  // 32-bit range do not wrap.
  const uint64_t s = (uint64_t)secs + kSecsFrom1Jan1980To6Jan;
  j->second = (uint16_t)(s % 60);
  j->minute = (uint16_t)((s / 60) % 60);
  j->hour = (uint16_t)((s / 3600) % 24);
  const uint64_t days = s / kSecsPerDay;
  const uint32_t blocks = (uint32_t)(days / kDaysPer4Years);
  const uint32_t d = (uint32_t)(days % kDaysPer4Years);
  uint32_t y = 0;
  while (y < 3 && kYearStart[y + 1] <= d) y++;
  j->year = (uint16_t)(kBaseYear + 4 * blocks + y);
  const uint32_t yday = d - kYearStart[y];
  j->day_of_week = (uint16_t)((5 * blocks + yday + kDowByYear[y]) % 7);
  const uint16_t *table = y == 0 ? kLeapMonth : kCommonMonth;
  uint32_t m = 0;
  while (m < 11 && table[m + 1] <= yday) m++;
  j->month = (uint16_t)(m + 1);
  j->day = (uint16_t)(yday - table[m] + 1);
}

uint64_t time_ms_to_timestamp(uint64_t ms) { return ((ms * 4) / 5) << 16; }

uint64_t time_timestamp_to_ms(uint64_t ts) {
  return ((ts >> 16) * 5 + (ts & 0xFFFF) / 9831 + 2) / 4;
}

uint64_t time_timestamp_add_ticks(uint64_t ts, uint64_t ticks) {
  uint64_t upper = ts >> 16;
  uint64_t low = (ts & 0xFFFF) + ticks * 256 / 125;
  upper += low / kTsFracPerUnit;
  low %= kTsFracPerUnit;
  return (upper << 16) | low;
}

void time_get(uint64_t *ts) {
  if (!ts) return;
  const uint32_t base = g_bases[1].offset != 0 ? 1 : 2;
  *ts = base_timestamp(g_bases[base]);
}

uint64_t time_get_ms(void) {
  uint64_t ts = 0;
  time_get(&ts);
  return time_timestamp_to_ms(ts);
}

uint32_t time_get_secs(void) {
  uint64_t ts = 0;
  time_get(&ts);
  return (uint32_t)((ts >> 21) / 25);
}

void time_get_julian(time_julian_type *j) { time_julian_from_secs(time_get_secs(), j); }

int time_set_julian(const time_julian_type *j) { return time_genoff_set(kUserBase, j, TIME_FMT_JULIAN); }

int time_is_leap_year(uint32_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

void time_get_uptime_ms(uint64_t *ms) {
  if (!ms) return;
  *ms = time_timestamp_to_ms(time_timestamp_add_ticks(0, ticks_since_start()));
}

uint32_t time_get_uptime_secs(void) {
  uint64_t ms = 0;
  time_get_uptime_ms(&ms);
  return (uint32_t)(ms / 1000);
}

void time_init(void) {
  // The configuration flags of the time service are read back by nothing
  // in this system; there is no configuration entry to read them from.
  if (!g_mutex_ready) {
    zelt_pimutex_init(&g_mutex);
    g_mutex_ready = true;
  }
  if (!Timetick_Attach("SystemTimer")) ERR_FATAL_AT("timetick_sclk64", 90, 0, 0, 0);
  g_start_count = timetick_get();
}

void time_init_conf(void) {
  {
    zelt_pimutex_guard g(&g_mutex, g_mutex_ready);
    g_ops = g_provided;
    g_reset_mask = 0;
    g_base8_set = false;
    for (uint32_t id = 0; id < TIME_BASE_COUNT; id++) base_init(id);
    for (uint32_t id = kFirstMirroredBase; id < TIME_BASE_COUNT; id++)
      g_bases[id].mirror_id = kMirrorTarget;
  }
  rcinit_register_termfn_group(7, time_genoff_save_all);
  // The default group: once the sleep code has made it deferrable, the
  // diagnostic second does not wake an idle core; it runs at the next
  // wake-up instead.
  timer_def_osal(&g_diag_timer, nullptr, TIMER_FUNC1_CB_TYPE, reinterpret_cast<void *>(diag_tick),
                 0);
  timer_set_64(&g_diag_timer, 1, 1, TIME_UNIT_SEC);
}

void time_genoff_save_all(void) {
  zelt_pimutex_guard g(&g_mutex, g_mutex_ready);
  if (!g_ops.item_put) return;
  for (uint32_t id = 0; id < TIME_BASE_COUNT; id++) {
    Base b = g_bases[id];
    std::snprintf(b.file_name, sizeof b.file_name, "ats_%u", (unsigned)id);  // base 0 included
    const int r = write_offset(b);
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_LOW, "time_genoff: saved base %u: %d", (unsigned)id, r);
  }
}

}  // extern "C"
