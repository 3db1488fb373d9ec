// Precise timers, software timers, the timer utilities and the sleeps.
//
// A precise timer counts in microseconds on a timer of the timer service;
// its expiry runs in the timer service's callback task. A software timer is
// a precise timer with a period in module-API ticks (10.185 ms each). The
// sleeps block the caller on a binary semaphore that a one-shot precise
// timer gives, so a sleeping task waits on a kernel object; a task ended
// mid-sleep leaves neither behind (see sleep_on).
//
// The expiry path reads the records without a lock: deleting a timer whose
// callback is running is the caller's responsibility, as for any handle.
#include <cstring>
#include <new>

#include "os_internal.h"
#include "timetick.h"
#include "ymra_trace.h"

namespace ymra_os {
namespace {

constexpr float kTickMs = 10.185f;
constexpr uint64_t kUsPerMs = 1000;
constexpr uint64_t kCounterPerMs = hw::kCounterTicksPerMs;
// States of a precise timer. They are kept apart from the YMRA_OS_TMR_STATE values that a software
// timer holds in its flags. Stopping tells "never started" from "already stopped", so the two need
// separate values.
constexpr uint8_t kHwNever = 0, kHwRunning = 1, kHwStopped = 2;
constexpr uint64_t kLow32 = 0xFFFFFFFFull;
constexpr const char *kUtilsFile = "ymra_os_utils";

uint64_t now_ms() { return timetick_get() / kCounterPerMs; }
// Start time of a timer: 0 stands for "never started", so a start in the
// first millisecond of the run counts as 1.
uint64_t start_stamp() {
  const uint64_t t = now_ms();
  return t ? t : 1;
}

// Called by the timer service with the record as its data. The magic test drops an expiry for a
// record that is not yet, or no longer, a valid timer.
void hw_expired(timer_cb_data_type data) {
  auto *r = reinterpret_cast<HwTmrRecord *>(data);
  if (r->magic != YMRA_HWTMR_MAGIC) return;
  // A periodic timer is re-armed by the timer service before this runs.
  if (!r->periodic) r->state = kHwStopped;
  // The callback comes last, after the state is updated, so a one-shot timer restarted from its
  // own callback keeps the running state that the restart gives it.
  if (r->cb) r->cb(r->arg);
}

// This is the callback of the precise timer beneath a software timer, so hw_expired has already
// updated that timer's state. A one-shot is marked stopped. A periodic timer gets a new start
// time, so the remaining time is counted from this expiry.
void tmr_expired(uintptr_t arg) {
  auto *r = reinterpret_cast<YMRA_OS_TMR *>(arg);
  if (r->h.magic != YMRA_OS_TMR_MAGIC) return;
  if (!(r->flags & kTmrPeriodicBit))
    r->flags = static_cast<uint8_t>((r->flags & ~kTmrStateMask) | YMRA_OS_TMR_STATE_STOPPED);
  else
    r->start_ms = start_stamp();
  if (r->cb) r->cb(r->arg);
}

void sleep_release(uintptr_t sem) { ymra_os_sem_put(reinterpret_cast<void *>(sem)); }

// Arms a precise timer; a wait arming ends the calling thread's own wait
// and is dropped by the timer service should the thread end first.
YMRA_OS_RESULT_E hw_arm(HwTmrRecord *r, bool wait) {
  // Set before arming because a short timeout may expire before the arming call returns. Set
  // afterwards, it would overwrite the stopped state that hw_expired leaves.
  r->state = kHwRunning;
  // A wait arming is one-shot. Otherwise the second duration is the reload: the same usec for a
  // periodic timer, 0 for a one-shot.
  const timer_error_type rc = wait ? timer_set_wait_64(&r->timer, r->usec, TIME_UNIT_USEC)
                                   : timer_set_64(&r->timer, r->usec, r->periodic ? r->usec : 0, TIME_UNIT_USEC);
  if (rc != TE_SUCCESS) {
    r->state = kHwStopped;
    return YMRA_OS_ERR_TIMER;
  }
  return YMRA_OS_SUCCESS;
}

// The sleep both sleeps share: semaphore named sem_name, one-shot precise
// timer. While it sleeps, a task of this layer keeps the two in its record,
// so ending the task mid-sleep frees them (ymra_os_taskTerminate); another
// thread keeps them here. A wait without end arms no timer: nothing but a
// record armed for 2^32 ticks would ever end it.
YMRA_OS_RESULT_E sleep_on(uint32_t ticks, const char *sem_name) {
  // A sleep of 0 ticks returns at once, without creating anything or giving up the processor.
  if (ticks == 0) return YMRA_OS_SUCCESS;
  TaskRecord *self = current_task();
  SleepObjects local{};
  // All later steps work through this reference, so both objects land in the task's record the
  // moment they exist, where ymra_os_taskTerminate and ymra_os_taskDelete can find them.
  SleepObjects &so = self ? self->sleep : local;
  void *sattr = nullptr;
  // The item list comes first, then one value per item in the same order. The initial count of 0
  // is what makes the get below block until the timer gives.
  if (ymra_os_sem_setAttrItem(&sattr, 4, YMRA_OS_ATTR_CREATE, YMRA_OS_SEM_ATTR_INITIAL, YMRA_OS_SEM_ATTR_TYPE,
                              YMRA_OS_ATTR_NAME, YMRA_OS_V(0), YMRA_OS_V(0), YMRA_OS_V(YMRA_OS_SEM_BINARY),
                              YMRA_OS_V(sem_name)) != YMRA_OS_SUCCESS ||
      ymra_os_sem_init(&so.sem, &sattr) != YMRA_OS_SUCCESS) {
    // A successful init has consumed the attribute; on failure it may still exist and is destroyed
    // here. release_sleep skips whichever objects were never made.
    ymra_os_sem_setAttrItem(&sattr, 1, YMRA_OS_ATTR_DESTROY, YMRA_OS_V(0));
    release_sleep(take_sleep(so));
    return YMRA_OS_ERR_SLEEP_SEM;
  }
  if (ticks != YMRA_OS_WAIT_FOREVER) {
    const uint64_t us = ymra_os_ticks2us(ticks);
    void *tattr = nullptr;
    YMRA_OS_RESULT_E rc = ymra_hwTmr_setAttrItem(
        &tattr, 5, YMRA_OS_ATTR_CREATE, YMRA_HWTMR_ATTR_CALLBACK, YMRA_HWTMR_ATTR_ARG, YMRA_HWTMR_ATTR_USEC,
        YMRA_HWTMR_ATTR_PERIODIC, YMRA_OS_V(0), YMRA_OS_V(&sleep_release), YMRA_OS_V(so.sem),
        YMRA_OS_V(us & kLow32), YMRA_OS_V(0));
    // The USEC item carries only the low 32 bits, so a longer time is written again in full. This
    // starts at 421696 ticks: they make 4294973000 us, above the 32-bit limit of 4294967295.
    if (rc == YMRA_OS_SUCCESS && us > kLow32) rc = ymra_hwTmr_setTimeout64(tattr, us);
    if (rc == YMRA_OS_SUCCESS) rc = ymra_hwTmr_init(&so.tmr, &tattr);
    // Armed directly rather than through the START attribute or ymra_hwTmr_start, since both of
    // those would use the ordinary arming instead of the wait arming.
    if (rc == YMRA_OS_SUCCESS) rc = hw_arm(static_cast<HwTmrRecord *>(so.tmr), true);
    if (rc != YMRA_OS_SUCCESS) {
      ymra_hwTmr_setAttrItem(&tattr, 1, YMRA_OS_ATTR_DESTROY, YMRA_OS_V(0));
      release_sleep(take_sleep(so));
      return YMRA_OS_ERR_TIMER;
    }
  }
  // The semaphore wait has no limit of its own; the length of the sleep comes from the timer
  // alone.
  const YMRA_OS_RESULT_E rc = ymra_os_sem_get(so.sem, YMRA_OS_WAIT_FOREVER);
  // take_sleep empties the slot with interrupts off, so of this path and a task termination only
  // one gets the objects, and neither is deleted twice.
  release_sleep(take_sleep(so));
  return rc;
}

// Copies a string into size bytes: "abc" into 8 bytes is padded with zeros, while a string of 8
// characters fills them with no terminator. With size 0 or a null s, the pointer value itself is
// written instead, so out must have room for a pointer whatever size says.
void copy_string(const char *s, void *out, uint32_t size) {
  if (size && s) {
    auto *dst = static_cast<char *>(out);
    const size_t len = std::strlen(s);
    if (len < size) {
      std::memset(dst, 0, size);
      std::memcpy(dst, s, len);
    } else {
      std::memcpy(dst, s, size);  // cut to size bytes, no terminator
    }
    return;
  }
  const auto p = reinterpret_cast<uintptr_t>(s);
  std::memcpy(out, &p, sizeof p);
}

// These two write through memcpy so that out may have any alignment. The caller's buffer size is
// not known here.
void put32(void *out, uint32_t v) { std::memcpy(out, &v, sizeof v); }
void put_word(void *out, uintptr_t v) { std::memcpy(out, &v, sizeof v); }

}  // namespace

// The timer goes first: its expiry gives the semaphore, so the semaphore must outlive it. Either
// member may be null after a partly failed setup or a sleep without end.
void release_sleep(SleepObjects o) {
  if (o.tmr) ymra_hwTmr_deinit(o.tmr);
  if (o.sem) ymra_os_sem_deinit(o.sem);
}

}  // namespace ymra_os

using namespace ymra_os;

extern "C" {

/* ---- ticks ---- */
float ymra_os_tick_scale(void) { return kTickMs; }

// Cuts to whole ticks and adds one, so that a wait is not shortened: 100 ms / 10.185 is 9.8, which
// gives 10 ticks, and 1 ms gives 1. Zero stays zero. The value passes through a float, so above
// 2^24 ms the lowest digits are rounded.
uint32_t ymra_os_ms2ticks(uint32_t ms) {
  if (ms == 0) return 0;
  const double product = static_cast<double>(static_cast<float>(ms)) * (1.0 / static_cast<double>(kTickMs));
  return static_cast<uint32_t>(static_cast<float>(product)) + 1;
}

// The product is cut to whole milliseconds before scaling: 1 tick gives 10000 us, and 10 ticks are
// 101.85 ms, which gives 101000 us.
uint64_t ymra_os_ticks2us(uint32_t ticks) {
  return static_cast<uint64_t>(static_cast<double>(ticks) * static_cast<double>(kTickMs)) * kUsPerMs;
}

/* ---- precise timers ---- */
YMRA_OS_RESULT_E ymra_hwTmr_init(YMRA_HWTMR_HANDLE *handle, YMRA_HWTMR_ATTR_HANDLE *attr) {
  if (!handle || !attr) return YMRA_OS_ERR_NULL;
  *handle = nullptr;
  AttrRecord *a = nullptr;
  if (const auto rc = check_attr(attr, YMRA_HWTMR_ATTR_MAGIC, &a)) return rc;
  // The timeout is taken from the 64-bit usec member and not from the field array, so values
  // beyond 32 bits survive. Zero is refused before anything is allocated.
  if (a->usec == 0) return YMRA_OS_ERR_PRECISE_TIMEOUT;
  void *mem = ymra_os_calloc(sizeof(HwTmrRecord));
  if (!mem) return YMRA_OS_ERR_NULL;
  auto *r = new (mem) HwTmrRecord{};
  r->cb = reinterpret_cast<YMRA_HWTMR_CB>(a->field[YMRA_HWTMR_ATTR_CALLBACK]);
  r->arg = a->field[YMRA_HWTMR_ATTR_ARG];
  r->usec = a->usec;
  r->periodic = a->field[YMRA_HWTMR_ATTR_PERIODIC] ? 1 : 0;
  r->flag12 = a->field[YMRA_HWTMR_ATTR_FLAG12] ? 1 : 0;
  r->kcb = &r->timer;
  if (timer_def_osal(&r->timer, &timer_non_defer_group, TIMER_FUNC1_CB_TYPE, reinterpret_cast<void *>(&hw_expired),
                     reinterpret_cast<uintptr_t>(r)) != TE_SUCCESS) {
    ymra_os_free(r);
    return YMRA_OS_ERR_TIMER;
  }
  // Must precede the start below, because ymra_hwTmr_start checks the magic word, as does the
  // expiry.
  r->magic = YMRA_HWTMR_MAGIC;
  // Read now because the attribute record is gone after consume_attr.
  const bool start = a->field[YMRA_HWTMR_ATTR_START] != 0;
  consume_attr(attr);
  *handle = r;
  // If this start fails, the error is returned although *handle is already set and the attribute
  // consumed. The timer exists and still needs a deinit.
  if (start) return ymra_hwTmr_start(r);
  return YMRA_OS_SUCCESS;
}

// The state is not tested, so starting a running timer arms it again with its full time.
YMRA_OS_RESULT_E ymra_hwTmr_start(YMRA_HWTMR_HANDLE handle) {
  if (const auto rc = check_record(handle, YMRA_HWTMR_MAGIC)) return rc;
  return hw_arm(static_cast<HwTmrRecord *>(handle), false);
}

YMRA_OS_RESULT_E ymra_hwTmr_stop(YMRA_HWTMR_HANDLE handle) {
  if (const auto rc = check_record(handle, YMRA_HWTMR_MAGIC)) return rc;
  auto *r = static_cast<HwTmrRecord *>(handle);
  // A one-shot that has expired counts as stopped, so stopping it yields
  // YMRA_OS_ERR_ALREADY_STOPPED. Callers that only want the timer idle have to accept that result.
  if (r->state == kHwNever) return YMRA_OS_ERR_NOT_STARTED;
  if (r->state == kHwStopped) return YMRA_OS_ERR_ALREADY_STOPPED;
  timer_stop(&r->timer, TIME_UNIT_USEC, nullptr);
  r->state = kHwStopped;
  return YMRA_OS_SUCCESS;
}

YMRA_OS_RESULT_E ymra_hwTmr_deinit(YMRA_HWTMR_HANDLE handle) {
  if (const auto rc = check_record(handle, YMRA_HWTMR_MAGIC)) return rc;
  auto *r = static_cast<HwTmrRecord *>(handle);
  // The stop's result is ignored: should the timer expire between the test and the stop, it is
  // idle either way.
  if (r->state == kHwRunning) ymra_hwTmr_stop(r);
  timer_undef(&r->timer);
  release_record(r);
  return YMRA_OS_SUCCESS;
}

/* ---- software timers ---- */
YMRA_OS_RESULT_E ymra_os_tmr_init(YMRA_OS_TMR_HANDLE *handle, YMRA_OS_TMR_ATTR_HANDLE *attr) {
  if (!handle || !attr) return YMRA_OS_ERR_NULL;
  *handle = nullptr;
  AttrRecord *a = nullptr;
  if (const auto rc = check_attr(attr, YMRA_OS_TMR_ATTR_MAGIC, &a)) return rc;
  const uint32_t period = static_cast<uint32_t>(a->field[YMRA_OS_TMR_ATTR_PERIOD]);
  if (period == 0) return YMRA_OS_ERR_NO_PERIOD;
  void *mem = ymra_os_calloc(sizeof(YMRA_OS_TMR));
  if (!mem) return YMRA_OS_ERR_NO_MEMORY;
  auto *r = new (mem) YMRA_OS_TMR{};
  fill_names(r->h, *a);
  r->cb = reinterpret_cast<YMRA_OS_TMR_CB>(a->field[YMRA_OS_TMR_ATTR_CALLBACK]);
  r->arg = a->field[YMRA_OS_TMR_ATTR_ARG];
  r->period_ticks = period;
  const bool periodic = a->field[YMRA_OS_TMR_ATTR_PERIODIC] != 0;
  const bool start = a->field[YMRA_OS_TMR_ATTR_START] != 0;
  r->flags = static_cast<uint8_t>((periodic ? kTmrPeriodicBit : 0) | (start ? kTmrStartBit : 0));
  void *hattr = nullptr;
  void *hw = nullptr;
  // Builds the precise timer underneath, with this record as the callback argument. The record
  // must therefore stay in place for as long as that timer exists.
  YMRA_OS_RESULT_E rc = ymra_hwTmr_setAttrItem(&hattr, 5, YMRA_OS_ATTR_CREATE, YMRA_HWTMR_ATTR_CALLBACK,
                                               YMRA_HWTMR_ATTR_ARG, YMRA_HWTMR_ATTR_TICKS, YMRA_HWTMR_ATTR_PERIODIC,
                                               YMRA_OS_V(0), YMRA_OS_V(&tmr_expired), YMRA_OS_V(r),
                                               YMRA_OS_V(period), YMRA_OS_V(periodic));
  if (rc == YMRA_OS_SUCCESS) rc = ymra_hwTmr_init(&hw, &hattr);
  // Whatever went wrong below, the caller sees YMRA_OS_ERR_TIMER. Only the inner attribute is
  // destroyed; the caller's own is not consumed and stays with the caller.
  if (rc != YMRA_OS_SUCCESS) {
    ymra_hwTmr_setAttrItem(&hattr, 1, YMRA_OS_ATTR_DESTROY, YMRA_OS_V(0));
    ymra_os_free(r);
    return YMRA_OS_ERR_TIMER;
  }
  r->hw = static_cast<HwTmrRecord *>(hw);
  r->h.kcb = r->hw;
  r->h.magic = YMRA_OS_TMR_MAGIC;
  consume_attr(attr);
  *handle = r;
  if (start) {
    r->start_ms = start_stamp();
    if (ymra_hwTmr_start(r->hw) == YMRA_OS_SUCCESS)
      r->flags = static_cast<uint8_t>((r->flags & ~kTmrStateMask) | YMRA_OS_TMR_STATE_RUNNING);
  }
  return YMRA_OS_SUCCESS;
}

YMRA_OS_RESULT_E ymra_os_tmr_start(YMRA_OS_TMR_HANDLE handle) {
  if (const auto rc = check_record(handle, YMRA_OS_TMR_MAGIC)) return rc;
  auto *r = static_cast<YMRA_OS_TMR *>(handle);
  if (!r->hw) return YMRA_OS_ERR_NO_PERIOD;
  // Taken anew on each start, so a restart also restarts the remaining time that
  // ymra_os_tmr_getAttrItem reports.
  r->start_ms = start_stamp();
  // Marked running before arming, so that a very early expiry can still turn a one-shot to
  // stopped. The failure branch below takes the mark back.
  r->flags = static_cast<uint8_t>((r->flags & ~kTmrStateMask) | YMRA_OS_TMR_STATE_RUNNING);
  if (ymra_hwTmr_start(r->hw) != YMRA_OS_SUCCESS) {
    r->flags = static_cast<uint8_t>((r->flags & ~kTmrStateMask) | YMRA_OS_TMR_STATE_STOPPED);
    return YMRA_OS_ERR_TIMER;
  }
  return YMRA_OS_SUCCESS;
}

YMRA_OS_RESULT_E ymra_os_tmr_stop(YMRA_OS_TMR_HANDLE handle) {
  if (const auto rc = check_record(handle, YMRA_OS_TMR_MAGIC)) return rc;
  auto *r = static_cast<YMRA_OS_TMR *>(handle);
  // Any refusal by the precise timer becomes YMRA_OS_ERR_TIMER, including a timer that was never
  // started and a one-shot that has already run out.
  if (!r->hw || ymra_hwTmr_stop(r->hw) != YMRA_OS_SUCCESS) return YMRA_OS_ERR_TIMER;
  r->flags = static_cast<uint8_t>((r->flags & ~kTmrStateMask) | YMRA_OS_TMR_STATE_STOPPED);
  return YMRA_OS_SUCCESS;
}

YMRA_OS_RESULT_E ymra_os_tmr_deinit(YMRA_OS_TMR_HANDLE handle) {
  if (const auto rc = check_record(handle, YMRA_OS_TMR_MAGIC)) return rc;
  auto *r = static_cast<YMRA_OS_TMR *>(handle);
  r->h.magic = 0;  // the expiry path ignores the timer from here on
  // The precise timer is removed before the record is released, since its callback argument points
  // at this record.
  if (r->hw) ymra_hwTmr_deinit(r->hw);
  release_record(r);
  return YMRA_OS_SUCCESS;
}

// Only the two name items use size. The others write 4 bytes or one pointer-sized word, and out
// must have room for that.
YMRA_OS_RESULT_E ymra_os_tmr_getAttrItem(YMRA_OS_TMR_HANDLE handle, uint32_t item, void *out, uint32_t size) {
  if (const auto rc = check_record(handle, YMRA_OS_TMR_MAGIC)) return rc;
  if (!out) return YMRA_OS_ERR_NULL;
  auto *r = static_cast<YMRA_OS_TMR *>(handle);
  switch (item) {
    // An empty name is passed as null, so the caller gets a zero word. With size 0 a set name
    // yields a pointer into the record, good only until the deinit.
    case YMRA_OS_ATTR_NAME: copy_string(r->h.name[0] ? r->h.name : nullptr, out, size); break;
    case YMRA_OS_ATTR_USER_NAME: copy_string(r->h.user_name && r->h.user_name[0] ? r->h.user_name : nullptr, out, size); break;
    case YMRA_OS_TMR_ATTR_CALLBACK: put_word(out, reinterpret_cast<uintptr_t>(r->cb)); break;
    case YMRA_OS_TMR_ATTR_ARG: put_word(out, r->arg); break;
    case YMRA_OS_TMR_ATTR_PERIOD: put32(out, r->period_ticks); break;
    case YMRA_OS_TMR_ATTR_REMAINING: {
      uint32_t left = 0;
      // Elapsed time is rounded up to ticks: with a period of 10 ticks and 50 ms gone, 4.9 becomes
      // 5 and 5 are left. The result stops at 0 once the period has passed, and a timer never
      // started also gives 0.
      if (r->start_ms) {
        const uint32_t elapsed = static_cast<uint32_t>(now_ms() - r->start_ms);
        const uint32_t gone = ymra_os_ms2ticks(elapsed);
        left = r->period_ticks > gone ? r->period_ticks - gone : 0;
      }
      put32(out, left);
      break;
    }
    case YMRA_OS_TMR_ATTR_PERIODIC: put32(out, (r->flags & kTmrPeriodicBit) ? 1 : 0); break;
    // Reports the start choice made at creation, which later starts and stops do not change.
    // Whether the timer is running now is the STATE item.
    case YMRA_OS_TMR_ATTR_START: put32(out, (r->flags & kTmrStartBit) ? 1 : 0); break;
    case YMRA_OS_TMR_ATTR_STATE: put32(out, r->flags & kTmrStateMask); break;
    default: return YMRA_OS_ERR_MAGIC;
  }
  return YMRA_OS_SUCCESS;
}

/* ---- timer utilities ---- */
YMRA_OS_RESULT_E ymra_os_utils_tmr_create(YMRA_OS_TMR_HANDLE *out, uint32_t ms, YMRA_OS_TMR_CB callback,
                                          uintptr_t arg) {
  if (!out) {
    ymra_trace_log(kUtilsFile, __LINE__, TC_GENERIC, YMRA_TRACE_LEVEL_ERROR, "TMR handler NULL");
    return YMRA_OS_ERR_MAGIC;
  }
  void *attr = nullptr;
  // Sets up a one-shot timer. A time of 100 ms becomes a period of 10 ticks; 0 ms becomes a period
  // of 0, which is refused.
  YMRA_OS_RESULT_E rc = ymra_os_tmr_setAttrItem(
      &attr, 5, YMRA_OS_ATTR_CREATE, YMRA_OS_TMR_ATTR_CALLBACK, YMRA_OS_TMR_ATTR_ARG, YMRA_OS_TMR_ATTR_PERIOD,
      YMRA_OS_TMR_ATTR_PERIODIC, YMRA_OS_V(0), YMRA_OS_V(callback), arg, YMRA_OS_V(ymra_os_ms2ticks(ms)), YMRA_OS_V(0));
  if (rc != YMRA_OS_SUCCESS) {
    ymra_trace_log(kUtilsFile, __LINE__, TC_GENERIC, YMRA_TRACE_LEVEL_ERROR, "TMR create attribute %d", (int)rc);
    // A failed destroy is logged only if attr is set, since otherwise there was no attribute to
    // destroy. The first error is the one returned.
    if (const auto rc2 = ymra_os_tmr_setAttrItem(&attr, 1, YMRA_OS_ATTR_DESTROY, YMRA_OS_V(0)); rc2 && attr)
      ymra_trace_log(kUtilsFile, __LINE__, TC_GENERIC, YMRA_TRACE_LEVEL_ERROR, "TMR remove attribute %d", (int)rc2);
    return rc;
  }
  void *h = nullptr;
  rc = ymra_os_tmr_init(&h, &attr);
  if (rc != YMRA_OS_SUCCESS) {
    ymra_trace_log(kUtilsFile, __LINE__, TC_GENERIC, YMRA_TRACE_LEVEL_ERROR, "TMR init %d", (int)rc);
    ymra_os_tmr_setAttrItem(&attr, 1, YMRA_OS_ATTR_DESTROY, YMRA_OS_V(0));
    return rc;
  }
  // Started by an explicit call rather than the START attribute, so that a failure comes back here
  // and the timer can be removed again. *out is written only after this succeeds and is left
  // untouched on every error.
  rc = ymra_os_tmr_start(h);
  if (rc != YMRA_OS_SUCCESS) {
    const auto rc2 = ymra_os_tmr_deinit(h);
    ymra_trace_log(kUtilsFile, __LINE__, TC_GENERIC, YMRA_TRACE_LEVEL_ERROR, "TMR start %d", (int)rc);
    if (rc2) ymra_trace_log(kUtilsFile, __LINE__, TC_GENERIC, YMRA_TRACE_LEVEL_ERROR, "TMR deinit %d", (int)rc2);
    return rc;
  }
  *out = h;
  return YMRA_OS_SUCCESS;
}

YMRA_OS_RESULT_E ymra_os_utils_tmr_delete(YMRA_OS_TMR_HANDLE handle) {
  if (!handle) {
    ymra_trace_log(kUtilsFile, __LINE__, TC_GENERIC, YMRA_TRACE_LEVEL_ERROR, "TMR handler NULL");
    return YMRA_OS_ERR_MAGIC;
  }
  // A failed stop is logged but does not end the delete: a one-shot that has already expired fails
  // here and must still be freed. The result is that of the deinit.
  if (const auto rc = ymra_os_tmr_stop(handle))
    ymra_trace_log(kUtilsFile, __LINE__, TC_GENERIC, YMRA_TRACE_LEVEL_ERROR, "TMR stop %d", (int)rc);
  const YMRA_OS_RESULT_E rc = ymra_os_tmr_deinit(handle);
  if (rc) ymra_trace_log(kUtilsFile, __LINE__, TC_GENERIC, YMRA_TRACE_LEVEL_ERROR, "TMR deinit %d", (int)rc);
  return rc;
}

/* ---- sleeping ---- */
YMRA_OS_RESULT_E ymra_os_genSleep(uint32_t ticks) { return sleep_on(ticks, "GenSleepSem"); }
// Differs from ymra_os_genSleep only in the name given to the semaphore.
YMRA_OS_RESULT_E ymra_os_taskSleep(uint32_t ticks) { return sleep_on(ticks, "SleepSem"); }

}  // extern "C"
