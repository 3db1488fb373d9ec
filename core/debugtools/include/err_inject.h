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

/* Start-up entry "err_inject_crash_init" (group 2): the crash timer, the
 * command 0x1003 (subsystem 37: optional type byte, 0 when absent, and
 * delay in seconds, 1 when absent; answered with its header), the crash
 * buttons' interrupt handlers and the configured start-up injection. */
void err_inject_crash_init(void);
/* Marks an injection pending: 1, or 0 when one already is. */
int eic_claim(void);
int eic_pending(void);
/* Type 4 and above is refused (and clears the pending mark); delay 0
 * crashes at once, else after delay_s seconds. */
void eic_schedule(uint32_t type, uint32_t delay_s);
/* Runs the stored type; clears the pending mark for the types that return. */
void eic_crash(void);
/* The start-up injection of the "tms_eic" configuration: when enabled, its
 * type (4 and above refused) after its delay, raised to at least 60 s.
 * eic_set_config replaces the image's configuration (tests), before
 * err_inject_crash_init reads it. */
void eic_read_config(void);
void eic_set_config(uint32_t enable, uint32_t type, uint32_t delay_s);

/* Start-up entry "eic_rpm_init" (group 2): command 0x100D and its timer.
 * Type 0 is the one abort; another type is refused. Delay 0 aborts at once,
 * else after delay_s seconds. */
void eic_rpm_init(void);
void eic_rpm_schedule(uint32_t type, uint32_t delay_s);
void eic_rpm_abort(void);
/* The post of the power processor's abort request ("misc" 0, key "abrt");
 * null (the default) only logs the request. */
void eic_set_rpm_abort(void (*post)(void));
int eic_rpm_pending(void);

#ifdef __cplusplus
}
#endif
#endif
