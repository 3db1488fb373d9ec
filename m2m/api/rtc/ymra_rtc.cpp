// "/dev/rtc0" (ymra_rtc.h): the device's handles and its seven requests.
//
// Handles are numbers (0x52540001 + slot) into a table of contexts, since
// a 32-bit handle cannot carry a firmware pointer: a number that names no
// open slot is refused. Each context owns an NV handle and an event group;
// open and control do not hold the table lock while they wait for NV
// answers, so two handles may wait at once; close takes it.
//
// NV access: the item's size (ymra_nv_select), a buffer of that size, the
// read or write, then the wait for bit 1; the NV callback stores the
// outcome in the context before it sets the bit.
#include <cstring>

#include "pm.h"
#include "time_genoff.h"
#include "ymra_nv.h"
#include "ymra_os.h"
#include "ymra_rtc.h"
#include "zelt.h"

namespace {

constexpr uint32_t kSlots = 16;
constexpr int32_t kHandleBase = 0x52540001;
constexpr uint32_t kNvBit = 1u << 1;
constexpr uint32_t kNvWaitTicks = 200000;
constexpr uint32_t kTimeBaseUser = 1;

constexpr uint32_t kItemZone = 2843, kItemDst = 50108, kItemZoneFlag = 50123, kItemAlarm = 50044;
constexpr uint32_t kAlarmBytes = 45;
constexpr uint32_t kZoneItemMax = 2;
constexpr int32_t kSecondsPerQuarterHour = 900;

struct Context {
  bool open;
  YMRA_NV_HANDLE *nv;
  YMRA_OS_EV_HANDLE ev;
  volatile uint8_t nv_ok;
};

Context g_ctx[kSlots];
zelt_lazy_pimutex g_lock;
zelt_mutex_t *lock() { return g_lock.get(); }

Context *lookup(int32_t handle) {
  if (handle < kHandleBase || handle >= kHandleBase + (int32_t)kSlots) return nullptr;
  zelt_pimutex_guard g(lock());
  Context &c = g_ctx[handle - kHandleBase];
  return c.open ? &c : nullptr;
}

void nv_done(YMRA_NV_HANDLE *, uint32_t event, uint32_t, void *record, void *user) {
  auto *c = static_cast<Context *>(user);
  uint8_t ok = 0;
  if (event == YMRA_NV_EV_READ && record) ok = static_cast<YMRA_NV_READ_EVENT *>(record)->success;
  if (event == YMRA_NV_EV_WRITE && record) ok = static_cast<YMRA_NV_WRITE_EVENT *>(record)->success;
  c->nv_ok = ok;
  ymra_os_ev_set(c->ev, kNvBit, YMRA_OS_EV_SET);
}

// One NV access of the whole item: read into / write from buf (the item's
// size, at most cap bytes). True on success; *size gets the item's size.
bool nv_access(Context &c, uint32_t item, bool write, uint8_t *buf, uint32_t cap, uint32_t *size) {
  const uint32_t n = ymra_nv_select(c.nv, item) & 0xFFu;
  if (n == 0 || n > cap) return false;
  uint32_t bits = 0;
  ymra_os_ev_get(c.ev, kNvBit, YMRA_OS_EV_OR_CLEAR, &bits, 0);  // drop a stale answer
  c.nv_ok = 0;
  const int rc = write ? ymra_nv_write(c.nv, item, n, buf) : ymra_nv_read(c.nv, item, n, buf);
  if (rc != 1) return false;
  if (ymra_os_ev_get(c.ev, kNvBit, YMRA_OS_EV_OR_CLEAR, &bits, kNvWaitTicks) != 0) return false;
  if (size) *size = n;
  return c.nv_ok == 1;
}

bool read_zone(Context &c, int16_t *zone, uint32_t cap) {
  uint8_t b[4] = {};
  uint32_t n = 0;
  if (!nv_access(c, kItemZone, false, b, cap, &n)) return false;
  *zone = n >= 2 ? (int16_t)(b[0] | b[1] << 8) : (int16_t)(int8_t)b[0];
  return true;
}

bool write_small(Context &c, uint32_t item, int32_t value) {
  uint8_t b[4] = {(uint8_t)value, (uint8_t)(value >> 8), (uint8_t)(value >> 16), (uint8_t)(value >> 24)};
  return nv_access(c, item, true, b, sizeof b, nullptr);
}

void put32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (8 * i));
}

time_julian_type to_julian(const ymra_rtc_time &t) {
  time_julian_type j{};
  j.year = t.year;
  j.month = t.month;
  j.day = t.day;
  j.hour = t.hour;
  j.minute = t.minute;
  j.second = t.second;
  return j;
}

int ymra_rtc_read_datetime(Context &c, ymra_rtc_time *t) {
  time_julian_type j{};
  time_genoff_get(kTimeBaseUser, &j, TIME_FMT_JULIAN);
  t->year = j.year;
  t->month = (uint8_t)j.month;
  t->day = (uint8_t)j.day;
  t->hour = (uint8_t)j.hour;
  t->minute = (uint8_t)j.minute;
  t->second = (uint8_t)j.second;
  int16_t zone = 0;
  if (!read_zone(c, &zone, sizeof(uint32_t))) return 0;
  t->zone = zone;
  uint8_t dst[4] = {};
  if (!nv_access(c, kItemDst, false, dst, sizeof dst, nullptr)) return 0;
  t->dst = dst[0];
  return 1;
}

int ymra_rtc_write_datetime(Context &c, const ymra_rtc_time *t) {
  if (!ymra_rtc_time_valid(t)) return 0;
  const time_julian_type j = to_julian(*t);
  time_genoff_set(kTimeBaseUser, &j, TIME_FMT_JULIAN);
  if (!write_small(c, kItemZone, t->zone)) return 0;
  if (t->dst <= 2 && !write_small(c, kItemDst, t->dst)) return 0;
  return 1;
}

int ymra_rtc_clear_suspend(Context &c, uint8_t mode) {
  if (mode != 1) return 0;
  uint8_t rec[kAlarmBytes] = {};
  return nv_access(c, kItemAlarm, true, rec, sizeof rec, nullptr) ? 1 : 0;
}

int ymra_rtc_store_suspend(Context &c, const ymra_rtc_time *t, uint8_t mode) {
  if (mode != 1 || !ymra_rtc_time_valid(t)) return 0;
  if (!ymra_rtc_clear_suspend(c, 1)) return 0;
  time_julian_type now_j{};
  time_genoff_get(kTimeBaseUser, &now_j, TIME_FMT_JULIAN);
  const uint32_t now = time_julian_to_secs(&now_j);
  const time_julian_type at_j = to_julian(*t);
  const uint32_t at = time_julian_to_secs(&at_j);
  if (at <= now) return 0;
  if (pm_rtc_alarm_in(at - now) != 0) return 0;
  uint8_t rec[kAlarmBytes] = {};
  if (!nv_access(c, kItemAlarm, false, rec, sizeof rec, nullptr)) return 0;
  rec[1] = 2;
  rec[22] = rec[23] = 0;
  put32(rec + 25, at - now);
  put32(rec + 29, 0xFFFFFFFFu);
  put32(rec + 33, at);
  rec[37] = rec[38] = 0;
  put32(rec + 39, 1);
  rec[43] = 1;
  rec[44] = 1;
  return nv_access(c, kItemAlarm, true, rec, sizeof rec, nullptr) ? 1 : 0;
}

int ymra_rtc_read_epoch(ymra_rtc_unix *u) {
  const uint64_t ms = time_get_ms();
  u->seconds = (uint32_t)(ms / 1000 + YMRA_RTC_GPS_EPOCH_UNIX);
  u->milliseconds = (uint32_t)(ms % 1000);
  return 1;
}

int ymra_rtc_write_epoch(const uint32_t *secs) {
  if (*secs < YMRA_RTC_GPS_EPOCH_UNIX) return -1;
  const uint32_t s = *secs - YMRA_RTC_GPS_EPOCH_UNIX;
  time_genoff_set(kTimeBaseUser, &s, TIME_FMT_SECS);
  return 1;
}

int ymra_rtc_read_zone(Context &c, ymra_rtc_unix *u) {
  int16_t zone = 0;
  if (!read_zone(c, &zone, kZoneItemMax)) return 0;
  uint8_t flag[kZoneItemMax] = {};
  uint32_t n = 0;
  if (!nv_access(c, kItemZoneFlag, false, flag, sizeof flag, &n)) return 0;
  const uint16_t f = n >= 2 ? (uint16_t)(flag[0] | flag[1] << 8) : flag[0];
  std::memset(u, 0, sizeof *u);
  int64_t secs = (int64_t)(time_get_ms() / 1000) + YMRA_RTC_GPS_EPOCH_UNIX;
  if (f == 0) secs -= (int64_t)zone * kSecondsPerQuarterHour;
  u->seconds = (uint32_t)secs;
  return 1;
}

bool leap(uint32_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

extern "C" {

int ymra_rtc_time_valid(const ymra_rtc_time *t) {
  static constexpr uint8_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (!t || t->year < 2000 || t->year > 2099 || t->month < 1 || t->month > 12) return 0;
  const uint32_t days = kDays[t->month - 1] + (t->month == 2 && leap(t->year) ? 1 : 0);
  if (t->day < 1 || t->day > days || t->hour >= 24 || t->minute >= 60 || t->second >= 60) return 0;
  if (t->zone < -96 || t->zone > 96) return 0;
  return t->dst <= 2 || t->dst == YMRA_RTC_DST_NOT_GIVEN;
}

int32_t ymra_rtc_open(const char *path, uint32_t) {
  constexpr const char kPrefix[] = "/dev/rtc";
  if (!path || std::strncmp(path, kPrefix, sizeof kPrefix - 1) != 0) return -1;
  // The rest reads as a number; a rest without digits reads as 0.
  const char *p = path + sizeof kPrefix - 1;
  uint32_t unit = 0;
  while (*p >= '0' && *p <= '9' && unit < 1000) unit = unit * 10 + (uint32_t)(*p++ - '0');
  if (*p != 0 || unit != 0) return -1;
  uint32_t slot = kSlots;
  {
    zelt_pimutex_guard g(lock());
    for (uint32_t i = 0; i < kSlots && slot == kSlots; i++)
      if (!g_ctx[i].open && !g_ctx[i].nv) slot = i;
    if (slot == kSlots) return -1;
    g_ctx[slot].nv = reinterpret_cast<YMRA_NV_HANDLE *>(1);  // reserved while it opens
  }
  Context &c = g_ctx[slot];
  YMRA_NV_HANDLE *nv = nullptr;
  YMRA_OS_EV_ATTR_HANDLE attr = nullptr;
  YMRA_OS_EV_HANDLE ev = nullptr;
  bool ok = ymra_nv_init(&nv, nv_done, &c) == 1;
  if (ok && (ymra_os_ev_setAttrItem(&attr, 1, YMRA_OS_ATTR_CREATE, YMRA_OS_V(0)) != 0 ||
             ymra_os_ev_init(&ev, &attr) != 0))
    ok = false;
  if (attr) ymra_os_ev_setAttrItem(&attr, 1, YMRA_OS_ATTR_DESTROY, YMRA_OS_V(0));
  zelt_pimutex_guard g(lock());
  if (!ok) {
    if (nv) ymra_nv_deinit(nv);
    c.nv = nullptr;
    return -1;
  }
  c.nv = nv;
  c.ev = ev;
  c.open = true;
  return kHandleBase + (int32_t)slot;
}

int32_t ymra_rtc_ioctl(int32_t handle, uint32_t request, uintptr_t arg1, uintptr_t arg2) {
  Context *c = lookup(handle);
  if (!c || request > YMRA_RTC_GET_UTC_TIME) return -1;
  int rc = 0;
  switch (request) {
    case YMRA_RTC_GET_TIME:
      rc = arg1 ? ymra_rtc_read_datetime(*c, reinterpret_cast<ymra_rtc_time *>(arg1)) : -1;
      break;
    case YMRA_RTC_SET_TIME:
      rc = arg1 ? ymra_rtc_write_datetime(*c, reinterpret_cast<const ymra_rtc_time *>(arg1)) : -1;
      break;
    case YMRA_RTC_SET_ALARM:
      rc = arg1 && (uint8_t)arg2
               ? ymra_rtc_store_suspend(*c, reinterpret_cast<const ymra_rtc_time *>(arg1), (uint8_t)arg2)
               : -1;
      break;
    case YMRA_RTC_CLEAR_ALARM:
      rc = (uint8_t)arg1 ? ymra_rtc_clear_suspend(*c, (uint8_t)arg1) : -1;
      break;
    case YMRA_RTC_GET_UNIX_TIME:
      rc = arg1 ? ymra_rtc_read_epoch(reinterpret_cast<ymra_rtc_unix *>(arg1)) : -1;
      break;
    case YMRA_RTC_SET_UNIX_TIME:
      rc = arg1 ? ymra_rtc_write_epoch(reinterpret_cast<const uint32_t *>(arg1)) : -1;
      break;
    default:
      rc = arg1 ? ymra_rtc_read_zone(*c, reinterpret_cast<ymra_rtc_unix *>(arg1)) : -1;
      break;
  }
  return rc == 1 ? 0 : -1;
}

int32_t ymra_rtc_close(int32_t handle) {
  if (handle < kHandleBase || handle >= kHandleBase + (int32_t)kSlots) return -1;
  YMRA_NV_HANDLE *nv;
  YMRA_OS_EV_HANDLE ev;
  {
    zelt_pimutex_guard g(lock());
    Context &c = g_ctx[handle - kHandleBase];
    if (!c.open) return -1;
    c.open = false;
    nv = c.nv;
    ev = c.ev;
    c.ev = nullptr;
  }
  ymra_nv_deinit(nv);
  ymra_os_ev_deinit(ev);
  zelt_pimutex_guard g(lock());
  g_ctx[handle - kHandleBase].nv = nullptr;
  return 0;
}

}  // extern "C"
