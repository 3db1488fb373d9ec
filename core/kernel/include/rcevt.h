/*
 * Named events of the start-up framework.
 *
 * A signal event (rcevt_) counts how often it was signalled; registrants are
 * kernel-layer signal objects that get their mask set on every signal once
 * the count has reached their threshold, and a thread can wait until the
 * count reaches a value. A callback event (rcecb_) holds functions that are
 * all called, newest registration first, when it is signalled, optionally
 * under a time limit. A signal event and a callback event of the same name
 * are the same record. Events live for the whole run; counts only grow.
 *
 * Name-based calls create the event when it does not exist, except the
 * search and the count queries.
 */
#ifndef RCEVT_H
#define RCEVT_H

#include <stdint.h>

#include "zelt.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct rcevt_record *RCEVT_HANDLE;
typedef struct rcevt_record *RCECB_HANDLE;

/* Registrant kinds. */
#define RCEVT_SIGEX_TYPE_SIGZELT 0x23u /* kernel-layer signal object ('#') */
#define RCEVT_SIGEX_TYPE_SIGALT 0x20u  /* second form: counted, never signalled */

typedef struct rcevt_sigex_zelt {
  zelt_signal_t *signal;
  uint32_t mask;
} rcevt_sigex_zelt;

/* ---- signal events ---------------------------------------------------- */
RCEVT_HANDLE rcevt_create_name(const char *name);
RCEVT_HANDLE rcevt_search_name(const char *name);
RCEVT_HANDLE rcevt_signal_name(const char *name);
RCEVT_HANDLE rcevt_signal_handle(RCEVT_HANDLE h);
uint32_t rcevt_getcount_name(const char *name);
uint32_t rcevt_getcount_handle(RCEVT_HANDLE h);
uint32_t rcevt_getregistrants_name(const char *name);
uint32_t rcevt_getregistrants_handle(RCEVT_HANDLE h);
/* Registers sigex->signal (threshold 1) or updates the mask of its existing
 * registration; null when type is not RCEVT_SIGEX_TYPE_SIGZELT. */
RCEVT_HANDLE rcevt_register_sigex_name(const char *name, uint32_t type, const void *sigex);
RCEVT_HANDLE rcevt_register_sigex_handle(RCEVT_HANDLE h, uint32_t type, const void *sigex);
/* Removes the registration of sigex->signal; null when none was found. */
RCEVT_HANDLE rcevt_unregister_sigex_name(const char *name, uint32_t type, const void *sigex);
RCEVT_HANDLE rcevt_unregister_sigex_handle(RCEVT_HANDLE h, uint32_t type, const void *sigex);
/* Returns at once when the count is at least count, else blocks until it is. */
RCEVT_HANDLE rcevt_wait_count_name(const char *name, uint32_t count);
RCEVT_HANDLE rcevt_wait_count_handle(RCEVT_HANDLE h, uint32_t count);

/* ---- callback events ---------------------------------------------------- */
/* Time limit of a callback round: milliseconds on entry, milliseconds left
 * on return. A limit of 0 runs the round without a limit. */
typedef struct rcecb_timeout {
  uint32_t ms;
} rcecb_timeout;
#define RCECB_TIMED_LIMIT_MS 10000u

RCECB_HANDLE rcecb_create_name(const char *name);
RCECB_HANDLE rcecb_search_name(const char *name);
/* Adds a callback without argument; registering the same function again adds nothing. */
RCECB_HANDLE rcecb_register_name(const char *name, void (*fn)(void));
uint32_t rcecb_getcontexts_name(const char *name);
/* Calls every callback of the event; the handle when at least one ran,
 * else null. A round that overruns its limit is a fatal error. */
RCECB_HANDLE rcecb_signal_name(const char *name, rcecb_timeout *limit);
/* rcecb_signal_name with a limit of RCECB_TIMED_LIMIT_MS (time left dropped). */
RCECB_HANDLE rcecb_signal_name_timed(const char *name);

#ifdef __cplusplus
}
#endif
#endif
