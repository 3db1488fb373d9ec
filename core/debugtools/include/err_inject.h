/*
 * Crash injection: a fatal error, a watchdog bite or a fault on demand,
 * started by the board's crash buttons (interrupt lines) or scheduled after
 * a delay in seconds. One injection can be pending at a time.
 */
#ifndef ERR_INJECT_H
#define ERR_INJECT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
  EIC_CRASH_FATAL = 0,
  EIC_CRASH_BITE = 1,
  EIC_CRASH_NULL_READ = 2,
  EIC_CRASH_DIV_ZERO = 3,
};

/* Start-up entry "err_inject_crash_init" (group 2): the crash timer and the
 * crash buttons' interrupt handlers. */
void err_inject_crash_init(void);
/* Marks an injection pending: 1, or 0 when one already is. */
int eic_claim(void);
int eic_pending(void);
/* Type 4 and above is refused (and clears the pending mark); delay 0
 * crashes at once, else after delay_s seconds. */
void eic_schedule(uint32_t type, uint32_t delay_s);
/* Runs the stored type; clears the pending mark for the types that return. */
void eic_crash(void);

#ifdef __cplusplus
}
#endif
#endif
