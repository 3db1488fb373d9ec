// The disable-radio period and the send gate (ostrel_lwm2m_radio.h).
#include "ostrel_lwm2m_radio.h"

#include "ostrel_lwm2m_init.h"
#include "ostrel_lwm2m_os.h"
#include "ostrel_lwm2m_state_machine.h"
#include "ostrel_lwm2m_utils.h"
#include "ymra_rtc.h"
#include "zelt.h"
#include "zelt_boot.h"

namespace {

constexpr char kLwm2mSrc[] = "ostrel_lwm2m_utils";

// The period's shared state, under agent mutex 1.
struct Period {
  uint16_t minutes = 0;
  int32_t clock = -1;
  YMRA_OS_TMR_HANDLE timer = nullptr;
  uint32_t start = 0;
  uint32_t end = 0;
  uintptr_t timerTask = 0;
};
Period g;

// Agent mutex 1, taken for the scope; ok() false when it cannot be had.
class AgentsLock {
 public:
  AgentsLock() : m_(ostrel_lwm2m_static_get_mutex()) {
    ok_ = m_ && ostrel_lwm2m_utils_mtx_lock(kLwm2mSrc, __LINE__, m_) == 0;
  }
  ~AgentsLock() {
    if (ok_ && ostrel_lwm2m_utils_mtx_unlock(kLwm2mSrc, __LINE__, m_) != 0) LWM2M_ERROR("error releasing mtxAgents!");
  }
  AgentsLock(const AgentsLock &) = delete;
  AgentsLock &operator=(const AgentsLock &) = delete;
  bool ok() const { return ok_; }

 private:
  YMRA_OS_MTX_HANDLE m_;
  bool ok_ = false;
};

// The timers' records: the OS timer hands its callback one word, the
// record, which gives the callback its own timer and argument back.
// Records are reused, never freed, so a callback in flight always finds
// its record.
struct TimerRecord {
  Lwm2mTimerCb callback;
  uintptr_t argument;
  YMRA_OS_TMR_HANDLE handle;
  bool used;
};
constexpr size_t kTimerRecords = 4;
TimerRecord g_records[kTimerRecords];
zelt_lazy_pimutex g_records_lock;

// The period and the timer records belong to one boot (their timers to its
// handle table).
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  g = {};
  for (TimerRecord &r : g_records) r = {};
});

void trampoline(uintptr_t word) {
  auto *r = reinterpret_cast<TimerRecord *>(word);
  Lwm2mTimerCb cb = nullptr;
  YMRA_OS_TMR_HANDLE h = nullptr;
  uintptr_t arg = 0;
  {
    zelt_pimutex_guard l(g_records_lock.get());
    if (!r->used) return;
    cb = r->callback;
    h = r->handle;
    arg = r->argument;
  }
  if (cb) cb(h, arg);
}

}  // namespace

extern "C" {

int32_t ostrel_lwm2m_utils_tmr_start(YMRA_OS_TMR_HANDLE *out, uint32_t ms, Lwm2mTimerCb callback, uintptr_t argument) {
  if (!out || !callback) return -1;
  TimerRecord *r = nullptr;
  {
    zelt_pimutex_guard l(g_records_lock.get());
    for (TimerRecord &t : g_records)
      if (!r && !t.used) r = &t;
    if (!r) return -1;
    *r = {callback, argument, nullptr, true};
  }
  YMRA_OS_TMR_HANDLE h = nullptr;
  // The record holds the handle before the timer can fire.
  zelt_pimutex_guard l(g_records_lock.get());
  if (ymra_os_utils_tmr_create(&h, ms, trampoline, reinterpret_cast<uintptr_t>(r)) != YMRA_OS_SUCCESS || !h) {
    r->used = false;
    return -1;
  }
  r->handle = h;
  *out = h;
  return 0;
}

int32_t ostrel_lwm2m_utils_tmr_stop(YMRA_OS_TMR_HANDLE timer) {
  if (!timer) return -1;
  if (ymra_os_utils_tmr_delete(timer) != YMRA_OS_SUCCESS) return -1;
  zelt_pimutex_guard l(g_records_lock.get());
  for (TimerRecord &t : g_records)
    if (t.used && t.handle == timer) t = {};
  return 0;
}

int32_t ostrel_lwm2m_utils_tmr_restart(YMRA_OS_TMR_HANDLE timer) {
  return timer && ymra_os_tmr_start(timer) == YMRA_OS_SUCCESS ? 0 : -1;
}

// ---- the period's clock -------------------------------------------------------------------

int32_t ostrel_lwm2m_utils_radio_rtc_open(void) {
  if (g.clock != -1) return -1;
  const int32_t d = ymra_rtc_open("/dev/rtc0", 0);
  if (d == -1) return -1;
  g.clock = d;
  return 0;
}

int32_t ostrel_lwm2m_utils_radio_rtc_get_time(uint32_t out[2]) {
  if (!out) return -2;
  if (g.clock == -1) ostrel_lwm2m_utils_radio_rtc_open();
  ymra_rtc_unix t{};
  if (g.clock == -1 || ymra_rtc_ioctl(g.clock, YMRA_RTC_GET_UNIX_TIME, reinterpret_cast<uintptr_t>(&t), 0) != 0)
    return -1;
  out[0] = t.seconds;
  out[1] = t.milliseconds;
  return 0;
}

int32_t ostrel_lwm2m_utils_radio_rtc_close(void) {
  if (g.clock == -1) return -1;
  const int32_t rc = ymra_rtc_close(g.clock);
  g.clock = -1;
  return rc == 0 ? 0 : -1;
}

int32_t ostrel_lwm2m_utils_radio_rtc_descriptor(void) {
  AgentsLock l;
  return g.clock;
}

void ostrel_lwm2m_utils_disable_radio_times(uint32_t *start, uint32_t *end) {
  AgentsLock l;
  if (start) *start = g.start;
  if (end) *end = g.end;
}

// ---- the period --------------------------------------------------------------------------------

int32_t ostrel_lwm2m_utils_disable_radio_set_period(uint16_t minutes) {
  uint32_t now[2] = {};
  if (ostrel_lwm2m_utils_radio_rtc_get_time(now) != 0) return -1;
  g.start = now[0];
  g.end = now[0] + uint32_t(minutes) * 60u;
  return 0;
}

int32_t ostrel_lwm2m_utils_disable_radio_timer_start(uintptr_t task) {
  // The poll runs on the timer service: it needs the task's own handle.
  g.timerTask = task ? task : ostrel_lwm2m_get_current_task();
  return ostrel_lwm2m_utils_tmr_start(&g.timer, LWM2M_RADIO_POLL_MS, ostrel_lwm2m_utils_disable_radio_timer_cbk,
                                      reinterpret_cast<uintptr_t>(&g.timerTask));
}

int32_t ostrel_lwm2m_utils_disable_radio(uintptr_t task, uint16_t minutes) {
  AgentsLock l;
  if (!l.ok()) return -1;
  g.minutes = minutes;
  Lwm2mOperatingMode wanted{0, 0};
  int32_t rc = 0;
  if (minutes > 0) {
    wanted = {1, 0};
    if (ostrel_lwm2m_utils_disable_radio_set_period(minutes) != 0) return -1;
    if (!g.timer) rc = ostrel_lwm2m_utils_disable_radio_timer_start(task);
  } else {
    g.start = g.end = 0;
    if (g.timer) {
      rc = ostrel_lwm2m_utils_tmr_stop(g.timer);
      if (rc == 0) g.timer = nullptr;
    }
  }
  if (rc != 0) return rc;
  return setOperatingMode(task, wanted);
}

int32_t ostrel_lwm2m_utils_disable_radio_state(uintptr_t task) {
  AgentsLock l;
  if (!l.ok()) return -1;
  if (g.start == 0 || g.start > g.end) return 4;
  uint32_t now[2] = {};
  if (ostrel_lwm2m_utils_radio_rtc_get_time(now) != 0) return -1;
  if (now[0] < g.end) return now[0] >= g.start ? 2 : 3;
  const int32_t ended = ostrel_lwm2m_utils_disable_radio(task, 0);
  const int32_t closed = ostrel_lwm2m_utils_radio_rtc_close();
  return ended == 0 && closed == 0 ? 1 : -1;
}

int32_t ostrel_lwm2m_utils_get_disable_radio_period(uint16_t *minutes) {
  if (!minutes) return -2;
  AgentsLock l;
  if (!l.ok()) return -1;
  *minutes = g.minutes;
  return 0;
}

void ostrel_lwm2m_utils_disable_radio_timer_cbk(YMRA_OS_TMR_HANDLE timer, uintptr_t argument) {
  AgentsLock l;
  if (!l.ok()) return;
  if (!timer || timer != g.timer || argument != reinterpret_cast<uintptr_t>(&g.timerTask)) {
    LWM2M_ERROR("ostrel_lwm2m_utils_disable_radio_timer_cbk error!");
    return;
  }
  if (ostrel_lwm2m_utils_disable_radio_state(g.timerTask) == 2) {
    if (ostrel_lwm2m_utils_tmr_restart(g.timer) != 0) LWM2M_ERROR("ostrel_lwm2m_utils_tmr_restart error!");
  } else if (g.timer) {
    if (ostrel_lwm2m_utils_tmr_stop(g.timer) == 0) g.timer = nullptr;
    else LWM2M_ERROR("ostrel_lwm2m_utils_tmr_stop error!");
  }
}

// ---- the send gate ---------------------------------------------------------------------------

// An interactive agent sends only inside a session (ACTIVE) or while it
// de-registers; what falls due outside one wakes it first (the
// registration's and the observations' rings), and is sent once the
// host's acknowledgement made it ACTIVE. A running disable-radio period
// holds every agent.
int32_t ostrel_lwm2m_utils_send_allowed(void) {
  const LwM2MStateMachine *sm = ostrel_lwm2m_sm_get_record();
  if (!sm) return 1;
  if (!sm->autonomous && sm->state != LWM2M_SM_ACTIVE && sm->state != LWM2M_SM_DEREGISTERING) return 0;
  return ostrel_lwm2m_utils_disable_radio_state(0) == 2 ? 0 : 1;
}

}  // extern "C"
