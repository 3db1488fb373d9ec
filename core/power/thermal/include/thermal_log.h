/*
 * The thermal log: four real-time logs, one per channel: 0 "therm
 * WarningError", 1 "therm Info", 2 "therm Debug", 3 "therm Stats".
 * Messages to channels 4 and above, or to a channel not enabled, are
 * dropped. Each message is formatted when it is logged and kept as text
 * (its strings are copied).
 */
#ifndef THERMAL_LOG_H
#define THERMAL_LOG_H

#include <stdint.h>

#include "zelt.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { THERM_LOG_ERR = 0, THERM_LOG_INFO = 1, THERM_LOG_DEBUG = 2, THERM_LOG_STATS = 3 };

/* Creates the four logs, without buffers, and their headers (once). */
void thermal_log_init(void);
/* Gives each log of channels 0..n that has none its buffer and enables it;
 * a channel above n keeps nothing. */
void thermal_log_enable(uint32_t n);
void thermal_log_printf(uint32_t channel, uint32_t nargs, const char *fmt, ...);
/* The attributes of every engine thread: the name, the calling thread's
 * priority and a 4096-byte stack. */
void thermal_thread_attr_init(zelt_thread_attr_t *attr, const char *name);
/* Stops the system: an engine thread that cannot be started. */
void thermal_fatal(const char *what) __attribute__((noreturn));

#ifdef __cplusplus
}
#endif
#endif
