/*
 * The diagnostic OS layer: threads, signals and timers of the diagnostic
 * tasks over the kernel layer, with a table of at most 30 threads.
 * Results: 0 success, 2 a missing argument, 1 a kernel failure (unless a
 * function says otherwise).
 *
 * Ownership: the caller owns each thread record and timer record; the
 * layer keeps {thread id, record} in its table under its lock (a kernel
 * mutex made on first use). A record created or registered again (the
 * image booted again in the same process) first gives up its old entry.
 *
 * The forwarding task, the compression task and "diagcomm_udp" run on this
 * layer: their records' signals are the ones the path raises.
 */
#ifndef DIAG_OSAL_H
#define DIAG_OSAL_H

#include <stdint.h>

#include "osal.h"
#include "timer.h"
#include "zelt.h"

#ifdef __cplusplus
extern "C" {
#endif

#define OSAL_MAX_THREADS 30u
#define OSAL_THREAD_STARTED_SIG 0x8000u

typedef struct osal_tcb_t {
  zelt_thread_t thread_id;
  zelt_signal_t sigs;
  zelt_mutex_t mutex;
} osal_tcb_t;

typedef struct osal_thread_attr_t {
  uint32_t stack_size;
  void (*start_func)(void *arg);
  void *arg;
  const char *name;
  uint16_t priority;
} osal_thread_attr_t;

typedef struct osal_timer_t {
  timer_type timer;
  int32_t err; /* the kernel's error code of the last definition */
} osal_timer_t;

/* At 30 threads prints " osal_create_thread() failed since we reached
 * maximum thread count \n" on the console and answers 1. The new thread's
 * record gets signal 0x8000 ("started"). */
int osal_create_thread(osal_tcb_t *tcb, const osal_thread_attr_t *attr);
/* An already running thread (the diagnostic task itself); nothing when the
 * table is full. */
void osal_register_thread(zelt_thread_t id, osal_tcb_t *tcb);
/* 1 when the record is not in the table. */
int osal_delete_thread(osal_tcb_t *tcb);
/* 2 unless signal 0x8000 is set; clears it. */
int osal_thread_started(osal_tcb_t *tcb);
uint32_t osal_thread_count(void);

int osal_set_sigs(osal_tcb_t *tcb, uint32_t mask, uint32_t *prev);
int osal_reset_sigs(osal_tcb_t *tcb, uint32_t mask, uint32_t *prev);
int osal_get_sigs(osal_tcb_t *tcb, uint32_t *result);
/* Waits until any bit of the mask is set; *result (may be null) the bits. */
int osal_wait_sigs(osal_tcb_t *tcb, uint32_t mask, uint32_t *result);
/* Arms the timer (a signal timer of this record), then waits. */
int osal_timed_wait(osal_tcb_t *tcb, uint32_t mask, osal_timer_t *timer, uint32_t time, uint32_t unit,
                    uint32_t *result);

/* Timers of the diagnostic timer group: a callback with its context, or
 * the mask set on a record. 1 on failure (the kernel's code in err). */
int osal_create_timer(osal_timer_t *timer, void (*callback)(uintptr_t ctx), uintptr_t ctx);
int osal_create_signal_timer(osal_timer_t *timer, osal_tcb_t *tcb, uint32_t mask);
int osal_set_timer(osal_timer_t *timer, uint32_t ms);
int osal_reset_timer(osal_timer_t *timer);
/* Remaining ms; 0 for no timer. */
uint32_t osal_timer_remaining(osal_timer_t *timer);

zelt_thread_t osal_thread_self(void);
int osal_thread_join(osal_tcb_t *tcb, int *status);
/* The calling thread's new priority; answers the old one. */
int osal_thread_set_priority(uint32_t priority);
/* Has no effect: the name is set in a discarded attribute set. */
void osal_set_thread_name(const char *name);

#ifdef __cplusplus
}
#endif
#endif
