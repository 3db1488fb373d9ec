/*
 * The real-time clock device "/dev/rtc0" of the module API: open, control
 * and close. The date and time are the time of day (base 1 of the time
 * service); the time zone, the daylight-saving state, the zone flag and
 * the wake-up alarm record live in the modem's NV items 2843, 50108,
 * 50123 and 50044, reached through the handle's own NV handle; each NV
 * access waits for its answer on bit 1 of the handle's event group for at
 * most 200,000 module-API ticks, and the modem leaving ends the wait.
 *
 * Control requests (ymra_rtc_ioctl):
 *   0 YMRA_RTC_GET_TIME       ymra_rtc_time *      date, time, zone, DST
 *   1 YMRA_RTC_SET_TIME       ymra_rtc_time *      checked; sets them
 *   2 YMRA_RTC_SET_ALARM      ymra_rtc_time *, u8 mode (1)
 *   3 YMRA_RTC_CLEAR_ALARM    u8 mode (1)
 *   4 YMRA_RTC_GET_UNIX_TIME  ymra_rtc_unix *      seconds since 1970, ms
 *   5 YMRA_RTC_SET_UNIX_TIME  uint32_t *           from 6 January 1980 on
 *   6 YMRA_RTC_GET_UTC_TIME   ymra_rtc_unix *      UTC seconds (zone, flag)
 * Results: 0 success, -1 on any failure.
 *
 * The board's real-time clock (PMIC) is a separate clock: the time service
 * seeds base 0 from it at start-up (core/power/pmic). The modem's time
 * service (0xEA) can take its answers from the same time of day once it
 * runs here: it reads and sets base 1 exactly as requests 4 and 5 do.
 */
#ifndef YMRA_RTC_H
#define YMRA_RTC_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define YMRA_RTC_GET_TIME 0u
#define YMRA_RTC_SET_TIME 1u
#define YMRA_RTC_SET_ALARM 2u
#define YMRA_RTC_CLEAR_ALARM 3u
#define YMRA_RTC_GET_UNIX_TIME 4u
#define YMRA_RTC_SET_UNIX_TIME 5u
#define YMRA_RTC_GET_UTC_TIME 6u

#define YMRA_RTC_GPS_EPOCH_UNIX 315964800u /* 6 January 1980 00:00 UTC */
#define YMRA_RTC_DST_NOT_GIVEN 255u

/* 12 bytes: the caller's calendar record. */
typedef struct ymra_rtc_time {
  uint8_t second;
  uint8_t minute;
  uint8_t hour;
  uint8_t day;
  uint8_t month;
  uint8_t unused;
  uint16_t year;
  int16_t zone; /* quarter hours east of UTC */
  uint8_t dst;  /* 0..2, 255 not given */
  uint8_t unused2;
} ymra_rtc_time;

typedef struct ymra_rtc_unix {
  uint32_t seconds;
  uint32_t milliseconds;
} ymra_rtc_unix;

/* A handle (never 0 or -1), or -1. */
int32_t ymra_rtc_open(const char *path, uint32_t flags);
/* The request's argument words: a pointer (requests 0, 1, 4, 5, 6), a
 * pointer and a mode (2), a mode (3). */
int32_t ymra_rtc_ioctl(int32_t handle, uint32_t request, uintptr_t arg1, uintptr_t arg2);
int32_t ymra_rtc_close(int32_t handle);

/* Registers module 17 with the request router; 0 or -1. */
int32_t ymra_rtc_api_register(void);
/* The record check of requests 1 and 2. */
int ymra_rtc_time_valid(const ymra_rtc_time *t);

#ifdef __cplusplus
}
#endif
#endif
