/*
 * The power-on peripheral (PON, peripheral 8 of PMIC 0's first slave):
 * its interrupts (bit n = interrupt n; 0 the power key), reset sources,
 * the hold-line reset, power-on triggers and status bytes. Every call
 * first runs the PON initialisation when it has not succeeded yet and
 * fails with its result. Argument errors touch no register; bus errors are
 * PM_ERR_BUS (or the OR of several results).
 */
#ifndef PM_PON_H
#define PM_PON_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PM_ERR_INDEX 16
#define PM_ERR_TIMER1 17
#define PM_ERR_TIMER2 18
#define PM_ERR_RESET_TYPE 19
#define PM_ERR_TRIGGER 132
#define PM_ERR_PWRKEY_IRQ 101
#define PM_ERR_PWRKEY_DSR 129

enum { PM_PON_IRQ_STATUS_RT = 0, PM_PON_IRQ_STATUS_LATCHED = 1, PM_PON_IRQ_STATUS_PENDING = 2 };
enum {
  PM_PON_TRIGGER_LEVEL_LOW = 0,
  PM_PON_TRIGGER_LEVEL_HIGH = 1,
  PM_PON_TRIGGER_RISING = 2,
  PM_PON_TRIGGER_FALLING = 3,
  PM_PON_TRIGGER_BOTH = 4,
};

int pm_pon_init(void);
int pm_pon_irq_clear(uint32_t pmic, uint32_t irq);
int pm_pon_irq_enable(uint32_t pmic, uint32_t irq, int enable);
int pm_pon_irq_set_trigger(uint32_t pmic, uint32_t irq, uint32_t trigger);
int pm_pon_irq_status(uint32_t pmic, uint32_t irq, uint32_t kind, int *set);
/* Reset type 0..14 to the hardware code; 9..13 are refused (23). */
int pm_pon_hold_reset_config(uint32_t pmic, uint32_t reset_type);
/* Sources 0 (the power key), 1, 2, 4, 5. Each timer takes the first table
 * entry not below it. */
int pm_pon_reset_source_config(uint32_t pmic, uint32_t source, uint32_t timer1_ms, uint32_t timer2_ms,
                               uint32_t reset_type);
int pm_pon_reset_source_enable(uint32_t pmic, uint32_t source, int on);
/* Trigger 0..6: bit (2 << trigger) of the trigger enables. */
int pm_pon_trigger_enable(uint32_t pmic, uint32_t trigger, int on);
int pm_pon_get_warm_reset(uint32_t pmic, int *warm);
int pm_pon_read_status(uint32_t pmic, uint8_t *status);
/* The power-key service: reset source 0 off, PON interrupt 0 on both
 * edges, cleared and enabled, and a handler on the PON peripheral's SPMI
 * interrupt that schedules the key's deferred routine. A press arms the
 * long-press timer (target property 0x17, ms); a release after it ran out
 * calls cb (from the deferred routine); a shorter press does not. The
 * first release of a short press re-arms reset source 0 (10256 ms, 2000
 * ms, type 1), as does a start-up after a power-on by the key or the
 * alarm. 0 (also on a virtual platform), PM_ERR_NULL for a null cb or
 * without the long-press time, the first failing step's code,
 * PM_ERR_PWRKEY_IRQ when the handler cannot be registered,
 * PM_ERR_PWRKEY_DSR without the deferred routine. A later call only
 * changes cb. */
int pm_pon_pwrkey_init(void (*cb)(void));

#ifdef __cplusplus
}
#endif
#endif
