/*
 * Kernel-layer timers: a light timer API on the kernel's application timers
 * (10 ms tick). Durations are given in 19.2 MHz counter ticks and stored in
 * kernel ticks (rounded half up, low 32 bits of the duration only). At
 * expiry a timer sets bits on a signal object or has its callback run on an
 * interrupt-level deferred worker, never in the kernel's timer context.
 */
#ifndef ZELT_TIMER_H
#define ZELT_TIMER_H

#include <stdint.h>

#include "zelt.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ZELT_TIMER_OPT_ONESHOT 0x1u
#define ZELT_TIMER_OPT_STOPPED 0x4u
#define ZELT_TIMER_NOTIFY_CALLBACK 1u
#define ZELT_TIMER_NOTIFY_SIGNAL 2u

#define ZELT_TIMER_NAME_BYTES 16u
/* Attribute record: 128 bytes, owned by the caller. The last two words are
 * pointer-sized here (32-bit words on the chip). */
typedef struct zelt_timer_attr_t {
  uint64_t duration;  /* kernel ticks */
  uint64_t reload;    /* kernel ticks, 0 one-shot */
  uint64_t remaining; /* counter ticks, filled by zelt_timer_get_attr */
  uint32_t option;
  uint32_t type;
  uintptr_t func_or_signal;
  uintptr_t arg_or_mask;
  char name[ZELT_TIMER_NAME_BYTES]; /* NUL-terminated; empty: "zelt_timer" */
  uint8_t reserved[128 - 3 * 8 - 2 * 4 - 2 * sizeof(uintptr_t) - ZELT_TIMER_NAME_BYTES];
} zelt_timer_attr_t;

typedef void (*zelt_timer_cb_t)(uintptr_t arg);
typedef struct zelt_timer_obj *zelt_timer_t;

/* Kernel ticks of 10 ms in the low word of a 19.2 MHz tick count, rounded
 * to the nearest. */
uint32_t zelt_timer_ticks_from_timetick(uint64_t counter_ticks);

void zelt_timer_attr_init(zelt_timer_attr_t *attr);
uint32_t zelt_timer_attr_set_duration(zelt_timer_attr_t *attr, uint64_t duration_ticks);
void zelt_timer_attr_set_reload(zelt_timer_attr_t *attr, uint64_t reload_ticks);
void zelt_timer_attr_set_callback(zelt_timer_attr_t *attr, zelt_timer_cb_t fn, uintptr_t arg);
void zelt_timer_attr_set_signal(zelt_timer_attr_t *attr, zelt_signal_t *signal, uint32_t mask);
void zelt_timer_attr_set_option(zelt_timer_attr_t *attr, uint32_t option);
/* The same call under the name the data multiplexer's timers use. */
void zelt_timer_attr_set_options(zelt_timer_attr_t *attr, uint32_t options);
/* The timer's name as the kernel lists it (cut to 15 characters). */
void zelt_timer_attr_set_name(zelt_timer_attr_t *attr, const char *name);

int zelt_timer_create(zelt_timer_t *out, const zelt_timer_attr_t *attr);
int zelt_timer_start(zelt_timer_t timer);
int zelt_timer_stop(zelt_timer_t timer);
int zelt_timer_restart(zelt_timer_t timer, uint64_t duration_ticks);
int zelt_timer_get_attr(zelt_timer_t timer, zelt_timer_attr_t *out);
int zelt_timer_delete(zelt_timer_t timer);

/* One-shot callback timer of the given milliseconds, started; null on failure. */
zelt_timer_t zelt_timer_create_oneshot_ms(uint32_t ms, zelt_timer_cb_t fn, uintptr_t arg);
/* One-shot timer of the given milliseconds that sets mask on signal,
 * created stopped (zelt_timer_restart arms it); null on failure. */
zelt_timer_t zelt_timer_create_signal_ms(const char *name, uint32_t ms, zelt_signal_t *signal, uint32_t mask);

#ifdef __cplusplus
}
#endif
#endif
