/*
 * The application watchdog: handles that application modules create, each
 * watching a list of the application's tasks that must kick it within
 * their time-outs. Ticks come from the task "wDog" (one a second) or from
 * the edges of a module pin the application names. A handle checks its
 * tasks every P-th tick; a task of time-out T not kicked expires at the
 * (T + 1)-th check. An expiry escalates one step per check: the
 * application's callback (first check of L), then the stop of the
 * application through the application manager, and when that fails (or a
 * pin-ticked handle has no callback, or the loop detector gives up) a
 * reboot of the system.
 *
 * Ownership: handles are allocated by create and freed by delete (or by
 * the router's release when the application stops); the watchdog lock
 * guards both lists, every handle and its tasks. The pin-tick path runs in
 * interrupt context: it never takes the lock, tests it instead, and hands
 * callbacks and stops to the module API's service task. Requests that
 * change a pin-ticked handle mask interrupts around the change.
 *
 * Decisions:
 *  - Handles and tasks live in plain lists of this file (creation order),
 *    not in the module API's handle lists; at most YMRA_WDOG_MAX_HANDLES
 *    handles and YMRA_WDOG_MAX_TASKS tasks per handle.
 *  - A repeated enable answers 0 and leaves the handle running.
 *  - The deferred calls of the pin path go to the service task
 *    ("TaskSrvc", ymra_rm_service_post) with no time-out.
 *  - The loop detector sees the interrupted thread only where the kernel
 *    names it; an interrupt of this kernel names none, which counts as
 *    "the application is not running".
 *  - The stop of the owner is the application manager's stop, handed in
 *    at registration (the manager's priority is not changed).
 *  - The callback of the internal tick runs under the watchdog lock, as the
 *    pin path's deferred one does: a delete of the handle waits until its
 *    event is handed on (the application's handler runs later, on its own
 *    callback thread).
 */
#ifndef YMRA_WDOG_H
#define YMRA_WDOG_H

#include <stdint.h>

#include "rtos/rtos_module.h"

#ifdef __cplusplus
extern "C" {
#endif

#define YMRA_WDOG_MAX_HANDLES 16u
#define YMRA_WDOG_MAX_TASKS 16u
#define YMRA_WDOG_TICK_MS 1000u
#define YMRA_WDOG_PRIORITY 10u
#define YMRA_WDOG_STACK_BYTES 2048u
#define YMRA_WDOG_LOCKED_TICKS_MAX 5u

typedef struct YMRA_WDOG_CTX YMRA_WDOG_CTX;
/* callback(handle, 0, 0, 0, user_data): the application's event. */
typedef void (*ymra_wdog_cb)(YMRA_WDOG_CTX *h, uint32_t, uint32_t, uint32_t, uintptr_t user_data);
/* Stops the application: 1 stopped, 0 failed. */
typedef int (*ymra_wdog_stop_fn)(rtos_module_instance *owner);

/* Requests (the sub ids of router module 35). */
YMRA_WDOG_CTX *ymra_wdog_create(ymra_wdog_cb cb, uintptr_t user_data, rtos_module_instance *owner);
int ymra_wdog_release(YMRA_WDOG_CTX *h);
int ymra_wdog_enable(YMRA_WDOG_CTX *h, uint32_t period, uint32_t escalation);
int ymra_wdog_disable(YMRA_WDOG_CTX *h);
int ymra_wdog_kick_all(YMRA_WDOG_CTX *h);
int ymra_wdog_attach_gpio(YMRA_WDOG_CTX *h, const char *path, uint32_t trigger);
int ymra_wdog_add_task(YMRA_WDOG_CTX *h, uint32_t task, uint32_t timeout);
int ymra_wdog_remove_task(YMRA_WDOG_CTX *h, uint32_t task);
int ymra_wdog_kick_task(YMRA_WDOG_CTX *h, uint32_t task);
/* Selector 0 ticks, 1 escalation length, 2 checks countdown, 3 check
 * reload, 4 a pin source, 5 enabled, 6 tick length, 7 the task's
 * countdown, 8 its time-out, 9 the expired task, 10 the task with the
 * smallest countdown. -1 for an unknown handle, selector or task. */
int ymra_wdog_get_info(YMRA_WDOG_CTX *h, uint32_t selector, uint32_t task, uint32_t *value);

/* The engine. */
int ymra_wdog_timer_tick(void);
int ymra_wdog_count_down(uintptr_t source);
int ymra_wdog_gpio_tick(uintptr_t gpio);
/* 1 while the "wDog" task runs. */
int ymra_wdog_running(void);
/* The reboot; tests replace it (null: the error-fatal path). */
void ymra_wdog_reboot_hook_set(void (*fn)(uintptr_t source));

/* Router module YMRA_SVC_WDOG_MODULE_ID: the main task registers it once
 * with the application manager's stop. */
int32_t ymra_wdog_api_register(ymra_wdog_stop_fn stop);
/* The stop the engine uses (tests). */
void ymra_wdog_stop_set(ymra_wdog_stop_fn stop);

#ifdef __cplusplus
}
#endif
#endif
