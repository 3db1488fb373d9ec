/*
 * The time service's module requests: the timer family (PLIX_TIMER_FIRST,
 * module timer handles and notification queues) and the counter family
 * (PLIX_TIMETICK_FIRST). timer_init registers both rows with the kernel's
 * handler table and the module-stop hook that gives a stopped module's
 * timers and queues back.
 */
#ifndef PLIX_TIMER_H
#define PLIX_TIMER_H

#include <stdint.h>

#include "plix.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PLIX_TIMER_HANDLE_BASE 0xDEAD0000u
#define PLIX_TIMER_HANDLES 128u

/* Both family rows and the module-stop hook: 0, or -1 when a row is
 * another handler's. */
int plix_timer_requests_register(void);

int32_t plix_timer_handler(uint32_t request, uintptr_t p0, uintptr_t p1, uintptr_t a0,
                           uintptr_t a1, uintptr_t a2, uintptr_t a3, uintptr_t a4, uintptr_t a5,
                           uintptr_t a6, uintptr_t a7, uintptr_t a8, uintptr_t a9);
int32_t time_module_request_handler(uint32_t request, uintptr_t p0, uintptr_t p1, uintptr_t a0,
                                    uintptr_t a1, uintptr_t a2, uintptr_t a3, uintptr_t a4, uintptr_t a5,
                                    uintptr_t a6, uintptr_t a7, uintptr_t a8, uintptr_t a9);
/* The module goes away: its timers are stopped and deleted, its handles
 * and notification queues freed. */
void plix_timer_release_module(uint32_t module_id);
uint32_t plix_timer_handles_used(void);
uint32_t plix_timer_queues_live(void);

#ifdef __cplusplus
}
#endif
#endif
