/*
 * Sleep: the idle thread's hook into the power code. The kernel layer's
 * Idle computes how long the core may sleep (the next kernel timer) and
 * programs the kernel timer's compare value to it; the hook installed here
 * stops the core until an interrupt arrives and resynchronises the kernel
 * tick on the way out, so an idle image gets no periodic tick.
 */
#ifndef SLEEP_H
#define SLEEP_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Start-up init function "sleep_init" (group 0): makes the timer service's
 * default group deferrable and installs the idle hook. */
void sleep_init(void);

/* The kernel layer's sleep hook: called by Idle with interrupts disabled,
 * the time to the next kernel timer in counter ticks (all-ones: none) and
 * 0; returns after wake-up with interrupts enabled. */
void sleep_os_idle_hook(uint64_t duration, uint32_t arg);

/* Idle-plugin entries: 2 is the kernel idle step alone (defer the timer
 * service's deferrable timers, wait for an interrupt, undefer, then
 * resynchronise the tick). Each returns 0. */
int sleep_os_wait_only(void);

/* Low-power hooks of the idle wait (the watchdog's pause): enter is called
 * with interrupts masked and the time to the next kernel timer; when it
 * answers nonzero it stopped timers, and Idle computes its wait again
 * before sleeping. exit is called on the wake-up, still masked, before any
 * handler or thread runs. Null hooks: none. */
typedef int (*sleep_lpr_enter_fn)(uint64_t duration_ticks);
typedef void (*sleep_lpr_exit_fn)(void);
void sleep_set_lpr_hooks(sleep_lpr_enter_fn enter, sleep_lpr_exit_fn exit);

/* The kernel timer duration of the last idle entry, in counter ticks. */
uint64_t sleep_os_last_duration(void);

#ifdef __cplusplus
}
#endif
#endif
