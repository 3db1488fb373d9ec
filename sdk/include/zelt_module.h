/*
 * Application-module interface: what a module's code uses to reach the
 * firmware.
 *
 * A module is position-independent code built for the host, with the
 * 128-byte module preamble at its start (the SDK's linker script writes it;
 * see zelt_add_module in cmake/ZeltModule.cmake). The firmware's module
 * manager loads it into a memory range of its own and runs
 * `module_main(void)` on the module's start thread. The module reaches the
 * firmware only through the kernel-call entry:
 *
 *     int32_t zm_call(uint32_t request, uintptr_t p0, uintptr_t p1, uintptr_t p2);
 *
 * Requests 1 to 96 are kernel services; requests from 0x10000 up are
 * platform requests. A platform request takes p0, p1 and, as p2, either
 * the address of a block of ten argument words in module memory or
 * ZM_NO_ARGS. Every pointer a module passes must point into the module's
 * own memory; anything else is refused.
 *
 * Words are pointer-sized (uintptr_t). Results are signed 32-bit values.
 */
#ifndef ZELT_MODULE_H
#define ZELT_MODULE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t (*zm_kernel_call_fn)(uint32_t request, uintptr_t p0, uintptr_t p1, uintptr_t p2);

/* The entry the start-up code received (set before module_main runs). */
extern zm_kernel_call_fn zm_kernel_call __attribute__((visibility("hidden")));
/* The module's own instance word (an opaque value). */
extern uintptr_t zm_instance __attribute__((visibility("hidden")));

/* The module's main function: runs on the start thread. */
void module_main(void);

#define ZM_NO_ARGS 0x4E415247u
#define ZM_ARG_WORDS 10

/* Results the kernel-call entry itself gives. */
#define ZM_NOT_A_MODULE 0xF2   /* the caller is no module thread */
#define ZM_UNKNOWN 29          /* no such service, or an empty request slot */
#define ZM_NO_STACK (-5)       /* every request stack is in use: try again */

/* Kernel services. */
#define ZM_SVC_SLEEP 1u        /* p0: kernel ticks of 10 ms */
#define ZM_SVC_RELINQUISH 2u
#define ZM_SVC_TIME_GET 3u     /* result: kernel tick count */
#define ZM_SVC_THREAD_CREATE 4u /* p0 zm_thread_params, p1 out uint32_t handle */
#define ZM_SVC_THREAD_DELETE 5u /* p0 handle */
#define ZM_SVC_THREAD_STATE 6u  /* p0 handle: 1 exists, 0 its code has returned */

/* Results of the kernel services beside 0 and ZM_UNKNOWN. */
#define ZM_INVALID 0xF0          /* not a handle of this module's threads */
#define ZM_CALLER_ERROR 0xF7     /* a thread deleting itself */
#define ZM_INVALID_MEMORY 0xF4   /* a record, entry, stack or name outside the module */
#define ZM_INVALID_PRIORITY 0xF3 /* 256 or more */
#define ZM_NO_ROOM 0xF6          /* every thread slot of the module is taken */

/* A further thread of the module: runs entry(input) on its stack, which
 * must lie in the module's data (at least 256 bytes); lower priorities run
 * first, and the firmware runs a module's threads no more urgently than 240
 * (a smaller number asked for runs at 240, below the firmware's own tasks);
 * the name (at most 31 characters kept) may be null. The module may
 * have 16 such threads at a time; they all end when the module stops, and
 * one whose entry returns is reclaimed at the next creation. */
typedef struct zm_thread_params {
  uintptr_t entry;      /* void entry(uintptr_t input) */
  uintptr_t input;
  uintptr_t stack;
  uint32_t stack_size;
  uint32_t priority;
  uintptr_t name;
} zm_thread_params;

/* Timer and time requests (w0 = p0, w1 = p1, w2.. = argument words). */
#define ZM_TIMER_CREATE 0x100FAu  /* out handle, attributes, notification queue */
#define ZM_TIMER_START 0x100FBu   /* handle, start arguments */
#define ZM_TIMER_STOP 0x100FCu    /* handle */
#define ZM_TIMER_DELETE 0x100FDu  /* handle */
#define ZM_TIMER_QUERY 0x100FEu   /* handle, query arguments, out uint64_t */
#define ZM_TIMER_SLEEP 0x100FFu   /* time high, time low, unit, non-deferrable */
#define ZM_TIME_OF_DAY 0x10100u   /* format, out 16 bytes */
#define ZM_TIMER_WAIT 0x10101u    /* queue, out {func1, data} */
#define ZM_TIMER_QUEUE 0x10102u   /* out queue */
#define ZM_TIMETICK_GET 0x1045Cu  /* out high, out low */
#define ZM_TIME_TO_TICKS 0x1045Du /* out high, out low, input low, input high, unit */
#define ZM_TICKS_TO_TIME 0x1045Eu

#define ZM_UNIT_TICK 0
#define ZM_UNIT_USEC 1
#define ZM_UNIT_MSEC 2
#define ZM_UNIT_SEC 3

#define ZM_TOD_TIMESTAMP 16
#define ZM_TOD_MSEC 17
#define ZM_TOD_SECS 18
#define ZM_TOD_JULIAN 19

#define ZM_NOTIFY_NONE 0
#define ZM_NOTIFY_SIGNAL 1
#define ZM_NOTIFY_CALLBACK 2

typedef struct zm_timer_attr {
  uint32_t deferrable;   /* 1: may be deferred by sleep */
  uint8_t notify;        /* ZM_NOTIFY_* */
  uintptr_t func;        /* callback (in the module's code) */
  uintptr_t data;        /* its argument */
} zm_timer_attr;

typedef struct zm_timer_start {
  uint64_t time;
  uint64_t reload;       /* 0: one-shot */
  uint8_t unit;
} zm_timer_start;

typedef struct zm_timer_query {
  uint8_t op;            /* 0 expiry (ticks), 1 armed duration, 2 remaining */
  uint8_t unit;
} zm_timer_query;

typedef struct zm_timer_notice {
  uintptr_t func;        /* void func(uintptr_t data) */
  uintptr_t data;
} zm_timer_notice;

/* Diagnostic requests (0 or -1; every address in the module's memory). */
#define ZM_DIAG_TABLE_ADD 0x10096u    /* p0 zm_diag_cmd_table: the module's commands */
#define ZM_DIAG_TABLE_REMOVE 0x10099u /* p0 the same table */
#define ZM_DIAG_DELAY_ID 0x10097u     /* p0: out uint16_t, the next delayed-response id */
#define ZM_DIAG_RESPONSE 0x10098u     /* p0 packet (0x4B or 0x80 first), p1 length */
#define ZM_LOG 0x100A6u               /* text message: p0 text, p1 length (200 kept) */
#define ZM_DIAG_FORMAT 0x100A7u       /* p0 format, args: ten words (a %s word is a text here) */
#define ZM_DIAG_LOG_SUBMIT 0x100B6u   /* p0 log record {u16 length, u16 code, u64 time, data} */
#define ZM_DIAG_LOG_LENGTH 0x100B7u   /* p0 record, p1 length */
#define ZM_DIAG_LOG_CODE 0x100B8u     /* p0 record, p1 log code */
#define ZM_DIAG_LOG_TIME 0x100B9u     /* p0 record, p1 low word, args[0] high word */
#define ZM_DIAG_LOG_STATUS 0x100BAu   /* p0 log code: 0 enabled, -1 not */
#define ZM_DIAG_EVENT 0x100C6u        /* p0 event id */
#define ZM_DIAG_EVENT_PAYLOAD 0x100C7u /* p0 id, p1 length (0-255), args[0] payload */

#include "zm_diag_table.h"

/* Callback self-test family. */
#define ZM_CB_SELFTEST_TWO 0x10537u   /* p1 module code (0), a0 handler */
#define ZM_CB_SELFTEST_FIVE 0x10538u  /* a0 module code (0), a1 handler */
#define ZM_CB_SELFTEST_TICK 0x10539u
#define ZM_CB_SELFTEST_QUERY 0x1053Au /* p0: out uint32_t */

/* Callback handlers get the eight words of a delivery. */
typedef void (*zm_callback_fn)(uintptr_t w0, uintptr_t w1, uintptr_t w2, uintptr_t w3, uintptr_t w4,
                               uintptr_t w5, uintptr_t w6, uintptr_t w7);

static inline int32_t zm_call(uint32_t request, uintptr_t p0, uintptr_t p1, uintptr_t p2) {
  return zm_kernel_call(request, p0, p1, p2);
}

/* Platform request with argument words (at most ten). */
static inline int32_t zm_request(uint32_t request, uintptr_t p0, uintptr_t p1, const uintptr_t *args) {
  return zm_kernel_call(request, p0, p1, args ? (uintptr_t)args : ZM_NO_ARGS);
}

/* ---- the small C runtime ------------------------------------------------- */
size_t zm_strlen(const char *s);
void *memcpy(void *dst, const void *src, size_t n);
void *memset(void *dst, int c, size_t n);
void *memmove(void *dst, const void *src, size_t n);
int memcmp(const void *a, const void *b, size_t n);
/* Formats unsigned and signed decimal and hex numbers, strings and
 * characters (%u %d %x %s %c, with an 'l' size accepted); returns the length. */
int zm_snprintf(char *buf, size_t size, const char *fmt, ...);

int32_t zm_log(const char *text);
int32_t zm_logf(const char *fmt, ...);
void zm_sleep_ticks(uint32_t ticks);
/* A further thread (see zm_thread_params): 0 and its handle, or the
 * service's result. */
int32_t zm_thread_create(uint32_t *handle, void (*entry)(uintptr_t), uintptr_t input, void *stack,
                         uint32_t stack_size, uint32_t priority, const char *name);
int32_t zm_thread_delete(uint32_t handle);
int32_t zm_thread_state(uint32_t handle);
uint64_t zm_timetick(void);
int32_t zm_time_of_day(uint32_t format, void *out16);
int32_t zm_timer_queue_create(uintptr_t *queue);
int32_t zm_timer_create(uint32_t *handle, const zm_timer_attr *attr, uintptr_t queue);
int32_t zm_timer_start_ms(uint32_t handle, uint64_t ms, uint64_t reload_ms);
int32_t zm_timer_stop(uint32_t handle);
int32_t zm_timer_delete(uint32_t handle);
/* Waits for the next callback notice on the queue and runs it. */
int32_t zm_timer_wait_and_run(uintptr_t queue);

#ifdef __cplusplus
}
#endif
#endif
