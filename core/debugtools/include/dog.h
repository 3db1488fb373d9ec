/*
 * Watchdog service: keeps the hardware watchdog from resetting a healthy
 * chip and turns two kinds of sickness into a fatal error with a name: a
 * registered client that stopped reporting, and a start-up that never
 * finishes.
 *
 * Start-up entry "dog_init" clears the client table; task "dog" (priority
 * 10) programs the hardware (bark at 375 ms on interrupt 19, bite at about
 * 390 ms), pets it every 100 ms, allows start-up 40 s to signal
 * "initgroups" and then checks the clients once a second.
 *
 * Clients: fifteen records. A client registers with its id and a timeout,
 * gets a handle and reports (diag_slot_rewind) at least once per timeout; one
 * whose countdown runs out stops the system with a fatal error that names
 * the registering task. A timeout under 500 ms is never checked.
 */
#ifndef DOG_H
#define DOG_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DOG_MAX_CLIENTS 15u
#define DOG_NAME_CHARS 20u
#define DOG_PET_PERIOD_MS 100u
#define DOG_STARTUP_LIMIT_MS 40000u

/* Signal bits of the "dog" task. */
#define DOG_SIG_PET 0x800u
#define DOG_SIG_STARTUP_DONE 0x8000u
#define DOG_SIG_STARTUP_SLOW 0x10000u

/* Start-up init "dog_init": the client-table mutex and fifteen free records. */
void dog_init(void);
/* Task "dog": hardware set-up, start-up watch, then the monitoring loop. */
void dog_task(uintptr_t arg);

/* Registers the calling task as client `client_id` (the same id again
 * reuses its record and handle) with a timeout rounded to whole seconds;
 * `unused` is ignored. No free record is fatal. */
uint32_t dog_register(uint32_t client_id, uint32_t timeout_ms, uint32_t unused);
/* Reports for the client and returns how often it should report, in ms.
 * A handle that names no record is fatal. */
uint32_t dog_get_report_period(uint32_t handle);
/* The client's regular report: reloads its countdown. A bad handle is ignored. */
void diag_slot_rewind(uint32_t handle);
/* A client that blocks waiting for work brackets the wait: 1 before it,
 * 0 after it (which also reports). While its thread is blocked inside the
 * bracket the client counts as reporting and does not keep an idle core
 * awake; once the thread is ready again it is checked as usual. A bad
 * handle is ignored. */
void dog_set_waiting(uint32_t handle, int waiting);
/* Frees the client's record (a task that ends); a bad handle is ignored. */
void dog_deregister(uint32_t handle);

/* Around low-power modes: 1 disables the hardware watchdog and stops the
 * pet timer, keeping its remaining time; 0 brings both back. */
void dog_hw_set_paused(int paused);
/* Stops or resumes the 100 ms pet timer (only on a change). */
void dog_pet_timer_pause(int paused);
/* The idle wait, with interrupts masked. When the core is about to sleep
 * and the next kernel timer (duration_ticks away, in counter ticks) is not
 * earlier than the pet, nothing can run before the pet; with no monitored
 * client (whose countdown must keep running) nothing can starve either:
 * the hardware watchdog is disabled and the pet timer stopped with its
 * remaining time, so an idle image sleeps until its next real event.
 * Returns 1 when it paused (the caller computes its wait again), else 0.
 * dog_idle_exit, on the wake-up, brings both back; it does nothing unless
 * the idle wait paused. */
int dog_idle_enter(uint64_t duration_ticks);
void dog_idle_exit(void);
/* Bark interrupt handler: the dog task missed its pet. */
void dog_bark_isr(uintptr_t arg);
/* Immediate bite that no later pet can hold off (crash injection). */
void dog_force_bite(void);

/* A client record, for tests and the dump. */
typedef struct dog_client_view {
  char name[DOG_NAME_CHARS + 1];
  int32_t countdown;
  int32_t timeout;
  int32_t client_id;
  uint8_t paused;
} dog_client_view;
/* 1 and the record of slot `slot`, 0 for a slot of 15 or more. */
int dog_client_get(uint32_t slot, dog_client_view *out);

#ifdef __cplusplus
}
#endif
#endif
