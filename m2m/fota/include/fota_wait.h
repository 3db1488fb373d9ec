/*
 * The firmware-update agent's start-up waits: before it runs, the agent
 * waits, with two module-API timers of 5,000 ms, until the AT parser is
 * there (at most the AT-parser retry count of expiries) and until its
 * parameters are due (the parameter countdown of expiries). Each expiry
 * callback gives the semaphore the agent waits on when its wait is over,
 * else restarts its timer.
 *
 * The counters and the semaphore belong to the waiting thread; the
 * callbacks run in the module API's timer context and touch only their own
 * counter, their timer and the semaphore.
 */
#ifndef FOTA_WAIT_H
#define FOTA_WAIT_H

#include <stdint.h>

#include "ymra_os.h"

#ifdef __cplusplus
extern "C" {
#endif

#define FOTA_WAIT_TICK_MS 5000u

/* What a timer callback gets as its argument. */
typedef struct fota_wait_ctx {
  YMRA_OS_TMR_HANDLE timer;
  YMRA_OS_SEM_HANDLE sem;
  uint8_t count; /* the AT-parser retry count or the parameter countdown */
  uintptr_t arg; /* the waiter's word for a callback of its own */
} fota_wait_ctx;

/* Expiry of "mytmrFotaDelayParser": the parser there, or the retries used
 * up, gives the semaphore; otherwise the timer runs again. */
void fota_parser_wait_tick(uintptr_t ctx);
/* Expiry of "mytmrFotaParameters": the countdown at 0 gives the semaphore. */
void fota_parameters_tick(uintptr_t ctx);

/* The two waits in order, on the calling thread: 0 when both ended, or the
 * module API's error of a timer or semaphore that could not be made. A
 * count of 0 is taken as 1 (one expiry). */
uint32_t fota_startup_wait(uint8_t parser_retries, uint8_t parameter_countdown);
/* Each wait alone, as the update agent runs them: before its update run
 * (the semaphore "SleepFotaParser") and in the reporting states that wait
 * for the parameters ("SleepFotaSemParameters"). */
uint32_t fota_parser_wait(uint8_t retries);
uint32_t fota_parameters_wait(uint8_t countdown);
/* A wait of the same kind with a callback of the caller's: the timer
 * `timer` of FOTA_WAIT_TICK_MS, restarted by the callback until it gives
 * the semaphore `sem`; `arg` is the context's for the callback. */
uint32_t fota_wait_on(const char *timer, const char *sem, YMRA_OS_TMR_CB cb, uint8_t count, uintptr_t arg);

#ifdef __cplusplus
}
#endif
#endif
