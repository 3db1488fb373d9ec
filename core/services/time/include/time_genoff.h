/*
 * Time of day: thirteen time bases, each an offset in milliseconds added to
 * the time since the time service started, stacked on the real-time-clock
 * base 0, persisted in item files and mirrored into base 1.
 *
 * Timestamps are 64-bit: bits 16..63 count 1.25 ms units, bits 0..15 count
 * 1/49,152 of such a unit. Seconds and calendar records count from
 * 6 January 1980 00:00.
 */
#ifndef TIME_GENOFF_H
#define TIME_GENOFF_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TIME_BASE_COUNT 13u
#define TIME_BASE_RTC 0u
#define TIME_MIRROR_NONE 0x10000000u
#define TIME_MAX_UPDATE_CBS 16u

/* Get (and set) formats. */
typedef enum {
  TIME_FMT_TIMESTAMP = 0, /* uint64_t timestamp */
  TIME_FMT_MSEC = 1,      /* uint64_t milliseconds */
  TIME_FMT_SECS = 2,      /* uint32_t seconds */
  TIME_FMT_JULIAN = 3,    /* time_julian_type */
  TIME_FMT_TS20 = 4,      /* uint64_t timestamp >> 20 */
} time_genoff_format;

typedef struct time_julian_type {
  uint16_t year;
  uint16_t month;       /* 1..12 */
  uint16_t day;         /* 1..31 */
  uint16_t hour;
  uint16_t minute;
  uint16_t second;
  uint16_t day_of_week; /* 0 Monday .. 6 Sunday */
} time_julian_type;

/* Platform operations installed by time_init_conf; any may be null. */
typedef struct time_osal_ops_type {
  int (*rtc_read)(uint32_t *secs, uint32_t *msecs);            /* 0 on success */
  int (*rtc_alarm)(uint32_t secs_ahead);
  int (*item_get)(const char *path, void *buf, uint32_t size); /* bytes read, <0 error */
  int (*item_put)(const char *path, const void *buf, uint32_t size, uint32_t flags,
                  uint32_t mode);                              /* 0 on success */
} time_osal_ops_type;
/* The table time_init_conf installs (platform start-up or tests call it before). */
void time_osal_ops_provide(const time_osal_ops_type *ops);

/* Where a changed base goes: its item file (asynchronously) and the
 * modem's time service; installed by the time synchronisation task. */
typedef struct time_sync_hooks_type {
  int (*queue_persist)(uint32_t base, int64_t offset_ms); /* 0 when queued */
  void (*send_remote)(uint32_t base, uint64_t value_ms);
} time_sync_hooks_type;
void time_sync_hooks_set(const time_sync_hooks_type *hooks);

/* A base as the modem has it (its time service's indication): the offset
 * is replaced, the base is valid and its callbacks run; it is neither
 * persisted nor sent back. 0, or -1 for a base of 13 or more. */
int time_genoff_remote_update(uint32_t base, int64_t offset_ms);
/* The installed item-put operation; -1 when there is none. */
int time_osal_item_put(const char *path, const void *buf, uint32_t size, uint32_t flags, uint32_t mode);
/* The item-file name of a persisted base, null for the others. */
const char *time_genoff_file_name(uint32_t base);

/* Callback of the 1 s periodic timer armed by time_init_conf. */
void time_diag_periodic_cb_set(void (*cb)(void));

typedef void (*time_genoff_update_cb)(uint32_t arg, int64_t delta_ms);

/* Sets a base from a value in format 1 (ms), 2 (secs) or 3 (calendar). 0 or -1. */
int time_genoff_set(uint32_t base, const void *value, uint32_t format);
/* Reads a base in any get format. 0 or -1. */
int time_genoff_get(uint32_t base, void *out, uint32_t format);
int time_genoff_reg_cb(uint32_t base, time_genoff_update_cb cb, uint32_t arg);
/* Offset of a base (milliseconds) and whether it is valid, for tests and status. */
int64_t time_genoff_offset(uint32_t base);
int time_genoff_is_valid(uint32_t base);

uint32_t time_julian_to_secs(const time_julian_type *julian);
void time_julian_from_secs(uint32_t secs, time_julian_type *julian);

uint64_t time_ms_to_timestamp(uint64_t ms);
uint64_t time_timestamp_to_ms(uint64_t ts);
uint64_t time_timestamp_add_ticks(uint64_t ts, uint64_t ticks);

void time_get(uint64_t *ts);
uint64_t time_get_ms(void);
uint32_t time_get_secs(void);
void time_get_julian(time_julian_type *julian);
/* Sets base 1 (the user's time of day) from a calendar record. 0 or -1. */
int time_set_julian(const time_julian_type *julian);
/* 1 for a Gregorian leap year (divisible by 4 and not by 100, or by 400). */
int time_is_leap_year(uint32_t year);
void time_get_uptime_ms(uint64_t *ms);
uint32_t time_get_uptime_secs(void);

/* Start-up init functions: "time" (group 0) and "time_init_conf" (group 2). */
void time_init(void);
void time_init_conf(void);
/* Termination callback of group 7: saves every base to its item file. */
void time_genoff_save_all(void);

#ifdef __cplusplus
}
#endif
#endif
