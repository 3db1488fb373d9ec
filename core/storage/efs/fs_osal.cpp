// The file system's OS layer: its mutexes, the fs task's signal object,
// timers that set signals, the calling task's name and the timetick, over
// the kernel layer and the timer service. A null handle or an empty mask
// here is a programming error of the file system itself, so each call
// stops the system with a record rather than hand it to the kernel.
//
// The timetick's device handle is attached once at file-system start and
// only read afterwards.
#include "efs_internal.h"
#include "err.h"
#include "fs_counters.h"
#include "msg.h"
#include "timetick.h"

namespace {

constexpr const char *kFile = "fs_osal";
constexpr const char *kTimerName = "SystemTimer";

Timetick_Device *g_ticks;

void check_handle(const void *handle, uint32_t line) {
  if (!handle) ERR_FATAL_AT(kFile, line, 0, 0, 0);
}

void check_mask(uint32_t mask, uint32_t line) {
  if (mask == 0) ERR_FATAL_AT(kFile, line, 0, 0, 0);
}

}  // namespace

void fs_osal_mutex_init(zelt_mutex_t *mutex) {
  check_handle(mutex, __LINE__);
  zelt_pimutex_init(mutex);
}

void fs_osal_mutex_lock(zelt_mutex_t *mutex) {
  check_handle(mutex, __LINE__);
  zelt_pimutex_lock(mutex);
}

void fs_osal_mutex_unlock(zelt_mutex_t *mutex) {
  check_handle(mutex, __LINE__);
  zelt_pimutex_unlock(mutex);
}

void fs_osal_signal_init(zelt_signal_t *signal) {
  check_handle(signal, __LINE__);
  zelt_signal_init(signal);
}

void fs_osal_signal_set(zelt_signal_t *signal, uint32_t mask) {
  check_handle(signal, __LINE__);
  check_mask(mask, __LINE__);
  zelt_signal_set(signal, mask);
}

void fs_osal_signal_clear(zelt_signal_t *signal, uint32_t mask) {
  check_handle(signal, __LINE__);
  check_mask(mask, __LINE__);
  zelt_signal_clear(signal, mask);
}

uint32_t fs_osal_signal_wait(zelt_signal_t *signal, uint32_t mask) {
  check_handle(signal, __LINE__);
  check_mask(mask, __LINE__);
  return zelt_signal_wait(signal, mask, ZELT_SIGNAL_ANY);
}

void fs_osal_task_name(char *buf, size_t size) {
  check_handle(buf, __LINE__);
  zelt_thread_get_name(buf, size);
}

void fs_osal_timer_define(timer_type *timer, zelt_signal_t *signal, uint32_t mask) {
  check_handle(timer, __LINE__);
  check_handle(signal, __LINE__);
  check_mask(mask, __LINE__);
  if (timer_def_osal(timer, &timer_non_defer_group, TIMER_NOTIFY_SIGNAL, signal, mask) != TE_SUCCESS)
    ERR_FATAL_AT(kFile, __LINE__, mask, 0, 0);
}

void fs_osal_timer_set(timer_type *timer, uint32_t ms) {
  check_handle(timer, __LINE__);
  if (timer_set(timer, ms, 0, TIME_UNIT_MSEC) != TE_SUCCESS) ERR_FATAL_AT(kFile, __LINE__, ms, 0, 0);
}

void fs_osal_sleep(timer_type *timer, uint32_t ms, zelt_signal_t *signal, uint32_t mask) {
  check_handle(timer, __LINE__);
  check_handle(signal, __LINE__);
  check_mask(mask, __LINE__);
  fs_osal_signal_clear(signal, mask);
  fs_osal_timer_set(timer, ms);
  fs_osal_signal_wait(signal, mask);
  fs_osal_signal_clear(signal, mask);
}

extern "C" void fs_ticks_init(void) {
  if (g_ticks != nullptr) return;
  g_ticks = Timetick_Attach(kTimerName);
  if (g_ticks == nullptr)
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "EFS: no timetick device %s: transfers go untimed", kTimerName);
}

extern "C" uint64_t fs_ticks_now(void) {
  if (g_ticks == nullptr) return 0;
  uint64_t t = 0;
  if (Timetick_GetTimetick64(g_ticks, &t) != 0) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "EFS: timetick read failed");
    return 0;
  }
  return t;
}

extern "C" uint64_t fs_ticks_to_us(uint64_t ticks) {
  if (g_ticks == nullptr) return 0;
  uint64_t us = 0;
  if (Timetick_CvtFromTimetick64(g_ticks, ticks, TIME_UNIT_USEC, &us) != 0) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "EFS: timetick conversion failed");
    return 0;
  }
  return us;
}
